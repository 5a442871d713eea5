#pragma once

// Runs the real vex-pkg-install in a private device tree: stand-in
// "mount"/"umount"/"df" on PATH, a product id file, no boot parameter
// block unless a test writes one, and VEX_QUIT_WHEN_DONE=1.

#include "support/sandbox.h"
#include "support/stand_ins.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

struct RunResult {
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
};

class E2eSandbox
{
public:
    E2eSandbox() : standIns(sandbox)
    {
        sandbox.setEnv("VEX_FAT_ATTRIBUTES", QStringLiteral("xattr"));
        sandbox.setEnv("VEX_QUIT_WHEN_DONE", QStringLiteral("1"));
        sandbox.setEnv("VEX_BOOT_PARAMS_DEVICE", sandbox.path(QStringLiteral("ocm_ram")));
        sandbox.setEnv("VEX_POWER_OFF_COMMAND", sandbox.path(QStringLiteral("bin/power_off")));
        QDir().mkpath(sandbox.path(QStringLiteral("xdg")));
        QFile::setPermissions(sandbox.path(QStringLiteral("xdg")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        sandbox.setEnv("XDG_RUNTIME_DIR", sandbox.path(QStringLiteral("xdg")));
        setProductId(QStringLiteral("5\n"));
        // Every partition starts mounted read-only, as on the instrument.
        QStringList table;
        for (const char *p : {"boot", "service", "update", "kernel", "rootfs", "tarn_sys", "tarn_usr",
                              "qsm_pcm", "bkp_pcm"})
            table << StandIns::mountLine(emmc(QLatin1String("/") + QLatin1String(p)), false);
        standIns.setMountTable(table);
    }

    QString emmc(const QString &relative = QString()) const { return sandbox.emmc() + relative; }
    QString path(const QString &relative) const { return sandbox.path(relative); }
    QString logDir() const { return emmc(QStringLiteral("/update/LOG")); }

    void setProductId(const QString &id)
    {
        const QString file = sandbox.path(QStringLiteral("board_product_id"));
        if (id.isNull())
            QFile::remove(file);
        else
            Sandbox::writeFile(file, id.toLatin1());
        sandbox.setEnv("VEX_PRODUCT_ID_FILE", file);
    }

    RunResult run(const QStringList &arguments, int timeoutMs = 120000) const
    {
        QProcess process;
        process.setProgram(QStringLiteral(VEX_BIN_DIR "/vex-pkg-install"));
        process.setArguments(arguments);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(sandbox.root());
        process.start();
        RunResult result;
        if (!process.waitForStarted(30000))
            return result;
        result.finished = process.waitForFinished(timeoutMs);
        if (!result.finished) {
            process.kill();
            process.waitForFinished();
        }
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
        result.err = QString::fromLocal8Bit(process.readAllStandardError());
        return result;
    }

    RunResult install(const QString &package) const { return run({QStringLiteral("-p"), package}); }

    QStringList logFiles() const
    {
        return QDir(logDir()).entryList(QDir::Files, QDir::Name);
    }

    // The lines of one log file with their "yyyy/MM/dd hh:mm:ss - " prefix removed.
    QStringList logLines(const QString &name) const
    {
        static const QRegularExpression stamp(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d - "));
        const QString text = Sandbox::readFile(logDir() + QLatin1Char('/') + name);
        QStringList lines;
        for (QString line : text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
            EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
            lines << line.remove(stamp);
        }
        return lines;
    }

    QStringList calls() const { return standIns.calls(); }

    static QString fatAttributes(const QString &path)
    {
        char value[16] = {};
        const ssize_t n = ::getxattr(QFile::encodeName(path).constData(), "user.vex.fat_attributes", value,
                                     sizeof(value) - 1);
        return n < 0 ? QString() : QString::fromLatin1(value, int(n));
    }

    Sandbox sandbox;
    StandIns standIns;
};
