/*
 * Creates a temporary directory tree, points environment variables into it and puts the old values
 * back on destruction. Every change goes through setEnv, which saves the previous value first and
 * reloads the settings afterwards. The environment belongs to the whole process, so sandboxes that
 * overlap must be destroyed in reverse order of creation.
 */
#include "support/sandbox.h"

#include "core/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
const char *const PartitionDirs[] = {"boot", "service", "update", "kernel", "rootfs",
                                     "tarn_sys", "tarn_usr", "qsm_pcm", "bkp_pcm"};
// An environment value cannot contain a zero byte, so this marker differs from every real value,
// the empty one included. The explicit length keeps the zero from ending the array early.
const QByteArray Unset("\0", 1);
}

Sandbox::Sandbox()
{
    QDir d(dir.path());
    for (const char *name : PartitionDirs)
        d.mkpath(QStringLiteral("emmc/") + QLatin1String(name));
    d.mkpath(QStringLiteral("emmc/update/LOG"));
    d.mkpath(QStringLiteral("tmp"));
    d.mkpath(QStringLiteral("bin"));
    setEnv("VEX_EMMC_ROOT", emmc());
    setEnv("VEX_TEMP_ROOT", temp());
    setEnv("PATH", binDir() + QLatin1Char(':') + qEnvironmentVariable("PATH"));
}

Sandbox::~Sandbox()
{
    for (auto it = saved.crbegin(); it != saved.crend(); ++it) {
        if (it->second == Unset)
            qunsetenv(it->first.constData());
        else
            qputenv(it->first.constData(), it->second);
    }
    Settings::reload();
}

QString Sandbox::root() const { return dir.path(); }
QString Sandbox::emmc() const { return dir.path() + QStringLiteral("/emmc"); }
QString Sandbox::temp() const { return dir.path() + QStringLiteral("/tmp"); }
QString Sandbox::binDir() const { return dir.path() + QStringLiteral("/bin"); }

void Sandbox::addStandIn(const QString &name, const QString &script) const
{
    const QString file = binDir() + QLatin1Char('/') + name;
    writeFile(file, script.toUtf8());
    // A newly written file has no execute permission, so mode 0755 is set afterwards.
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                    QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

void Sandbox::setEnv(const char *name, const QString &value)
{
    bool known = false;
    // Only the value from before the first change is saved: after setting a variable to 1 and then
    // to 2, the destructor still restores what it held before the sandbox.
    for (const auto &entry : saved)
        known = known || entry.first == name;
    if (!known)
        saved.append({QByteArray(name), qEnvironmentVariableIsSet(name) ? qgetenv(name) : Unset});
    if (value.isEmpty())
        qunsetenv(name);
    else
        qputenv(name, value.toLocal8Bit());
    Settings::reload();
}

QString Sandbox::readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    // Latin-1 maps each byte to one character, so bytes that are not valid UTF-8 survive.
    return QString::fromLatin1(f.readAll());
}

QByteArray Sandbox::readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool Sandbox::writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}
