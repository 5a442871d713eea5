#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A private device tree for one test: VEX_EMMC_ROOT and VEX_TEMP_ROOT point
// into a temporary directory (with the nine partition directories and the
// log directory), and a bin/ directory for stand-in commands goes first on PATH.
// The previous environment is restored when the sandbox is destroyed.
class Sandbox
{
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    QString root() const;     // the temporary directory
    QString emmc() const;     // VEX_EMMC_ROOT
    QString temp() const;     // VEX_TEMP_ROOT
    QString binDir() const;   // first on PATH
    QString path(const QString &relative) const { return root() + QLatin1Char('/') + relative; }

    // Writes an executable stand-in script named `name` into binDir().
    void addStandIn(const QString &name, const QString &script) const;
    // Sets (or with an empty value unsets) an environment variable and re-reads the settings.
    void setEnv(const char *name, const QString &value);

    // The file's bytes as Latin-1 text, or as bytes; empty when it cannot be read.
    static QString readFile(const QString &path);
    static QByteArray readBytes(const QString &path);
    static bool writeFile(const QString &path, const QByteArray &data);

private:
    QTemporaryDir dir;
    QList<QPair<QByteArray, QByteArray>> saved; // name, previous value ("\0" marks unset)
};
