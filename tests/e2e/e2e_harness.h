#pragma once

// Runs the real vex-pkg-install in a private device tree: stand-in
// "mount"/"umount"/"df" on PATH, a product id file, no boot parameter
// block unless a test writes one, and VEX_QUIT_WHEN_DONE=1.

#include "support/log_lines.h"
#include "support/project_program.h"
#include "support/qt_print.h"
#include "support/sandbox.h"
#include "support/stand_ins.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <utime.h>
#include <unistd.h>

#include <functional>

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

    // whileRunning, when given, is called once the program has started.
    RunResult run(const QStringList &arguments, const std::function<void()> &whileRunning = {},
                  int timeoutMs = 120000) const
    {
        QProcess process;
        setProjectProgram(process, QStringLiteral("vex-pkg-install"), arguments);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(sandbox.root());
        process.start();
        RunResult result;
        if (!process.waitForStarted(30000))
            return result;
        if (whileRunning)
            whileRunning();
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
    QStringList logLines(const QString &name) const { return logTexts(logDir() + QLatin1Char('/') + name); }

    QStringList calls() const { return standIns.calls(); }

    // The hand-over of the update launcher: the boot parameter block in a
    // sparse file standing in for physical memory.
    static constexpr qint64 BootBlockAddress = 0x40200000;
    static constexpr qint64 BootBlockMapped = 0x10000;

    bool writeBootParameters(const QString &pkgFile, const QString &logName, qint32 flags) const
    {
        QByteArray block("UPDATE_2ND_PHASE");
        block += QByteArray(4, '\0');
        for (int i = 0; i < 4; ++i)
            block += char((quint32(flags) >> (8 * i)) & 0xff);
        block += pkgFile.toLatin1() + '\0' + logName.toLatin1() + '\0';
        QFile file(bootParamsDevice());
        return file.open(QIODevice::ReadWrite | QIODevice::Truncate) &&
               file.resize(BootBlockAddress + BootBlockMapped) && file.seek(BootBlockAddress) &&
               file.write(block) == block.size();
    }

    QByteArray bootParameterBytes(int count) const
    {
        QFile file(bootParamsDevice());
        if (!file.open(QIODevice::ReadOnly) || !file.seek(BootBlockAddress))
            return QByteArray();
        return file.read(count);
    }

    QString bootParamsDevice() const { return sandbox.path(QStringLiteral("ocm_ram")); }

    // The update configuration file with one "DATE_TIME" element.
    QString writeConfig(const QString &dateTime) const
    {
        const QString file = sandbox.path(QStringLiteral("vex-pkg-install.xml"));
        Sandbox::writeFile(file, "<CONFIG><DATE_TIME>" + dateTime.toLatin1() + "</DATE_TIME></CONFIG>\n");
        return file;
    }

    static struct stat lstatOf(const QString &path)
    {
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            info.st_mode = 0;
        return info;
    }
    static int permissions(const QString &path) { return int(lstatOf(path).st_mode & 07777); }
    static time_t modified(const QString &path)
    {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mtime : 0;
    }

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

// The stand-in calls of remounting a read-only partition for writing ("mount"
// to look, then "umount" and "mount -w") and of giving it back afterwards.
inline QStringList remount(const E2eSandbox &box, const QString &partition)
{
    const QString point = box.emmc(partition);
    return {QStringLiteral("mount"), QStringLiteral("umount ") + point, QStringLiteral("mount -w ") + point};
}

inline QStringList giveBack(const E2eSandbox &box, const QString &partition)
{
    const QString point = box.emmc(partition);
    return {QStringLiteral("umount ") + point, QStringLiteral("mount -r ") + point};
}

// The lines every run writes from the package open to the bytes walk's title.
inline QStringList openingLines(const QString &pkg, int chunks, int dateTimeMode = 0, bool firstInstall = true)
{
    QStringList lines;
    if (firstInstall)
        lines << QStringLiteral("First system install from file '") + pkg + QLatin1Char('\'');
    else
        lines << QString(49, QLatin1Char('-')) << QStringLiteral("Continue installation.")
              << QStringLiteral("pkg file: ") + pkg;
    lines << QStringLiteral("Verifying .pkg integrity...") << QStringLiteral("OK.")
          << QStringLiteral("Searching for header chunk...") << QStringLiteral("Extracting header chunk...")
          << QStringLiteral("OK.") << QStringLiteral("File '") + pkg + QStringLiteral("' successfully opened and verified.")
          << QStringLiteral("Selected date/time mode: ") + QString::number(dateTimeMode) + QLatin1Char('.')
          << QStringLiteral("Counting total chunks number...") << QStringLiteral("Searching for total chunk count...")
          << QStringLiteral("    found ") + QString::number(chunks) + QStringLiteral(" chunks.") << QStringLiteral("OK.")
          << QStringLiteral("Calculating bytes to process...");
    return lines;
}

// Replaces "MM/dd/yyyy - hh:mm" texts that fall between two instants
// (to the minute) by "<now>", so that lines stamped during a run compare.
inline QStringList maskNow(QStringList lines, const QDateTime &from, const QDateTime &to)
{
    static const QRegularExpression stamp(QStringLiteral("(\\d\\d/\\d\\d/\\d{4}) - (\\d\\d:\\d\\d)"));
    const QDateTime first(from.date(), QTime(from.time().hour(), from.time().minute()));
    for (QString &line : lines) {
        const QRegularExpressionMatch m = stamp.match(line);
        if (!m.hasMatch())
            continue;
        const QDateTime when = QDateTime::fromString(m.captured(1) + m.captured(2), QStringLiteral("MM/dd/yyyyhh:mm"));
        if (when >= first && when <= to)
            line.replace(m.capturedStart(), m.capturedLength(), QStringLiteral("<now>"));
    }
    return lines;
}

// Fills "{emmc}" and "{tmp}" in expected lines with the sandbox's directories.
inline QStringList expand(const QStringList &lines, const E2eSandbox &box)
{
    QStringList out;
    for (QString line : lines)
        out << line.replace(QStringLiteral("{emmc}"), box.emmc()).replace(QStringLiteral("{tmp}"), box.sandbox.temp());
    return out;
}

// Compares whole line lists and names the first line that differs.
inline void expectLines(const QStringList &actual, const QStringList &expected)
{
    const qsizetype n = qMin(actual.size(), expected.size());
    qsizetype i = 0;
    while (i < n && actual.at(i) == expected.at(i))
        ++i;
    if (i == n && actual.size() == expected.size())
        return;
    ADD_FAILURE() << "first difference at line " << i << "\n  actual:   "
                  << (i < actual.size() ? actual.at(i).toStdString() : std::string("<end>")) << "\n  expected: "
                  << (i < expected.size() ? expected.at(i).toStdString() : std::string("<end>")) << "\nactual lines:\n"
                  << joined(actual);
}

// Expects `block` to appear in `lines` as consecutive lines, starting at the
// first line equal to block's first one.
inline void expectBlock(const QStringList &lines, const QStringList &block)
{
    ASSERT_FALSE(block.isEmpty());
    const qsizetype at = lines.indexOf(block.first());
    ASSERT_GE(at, 0) << "missing line " << block.first().toStdString() << " in\n" << joined(lines);
    expectLines(lines.mid(at, block.size()), block);
}

// The lines from the first one equal to `first` to the end.
inline QStringList linesFrom(const QStringList &lines, const QString &first)
{
    const qsizetype at = lines.indexOf(first);
    return at < 0 ? QStringList() : lines.mid(at);
}
