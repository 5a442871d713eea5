/*
 * Takes a test from source files to an installed tree: sources go below src/, writeManifest wraps
 * the entries, build runs the tool, and install unpacks the package below emmc(). treeDifferences
 * can then compare the result with the sources. The Sandbox is the shared state that these paths
 * come from, so sources and manifest must be written before build, and destinations that no entry
 * creates before install.
 */
#pragma once

// What the packaging tool's tests share: a sandbox holding the sources, a
// manifest and the package, the tool run in-process, the installer's own
// phases to install what it built, and a comparison of two trees.

#include "core/install_log.h"
#include "core/paths.h"
#include "package/pkg.h"
#include "package/pkg_verifier.h"
#include "core/bytes_to_process.h"
#include "core/condition_table.h"
#include "core/partition_table.h"
#include "support/sandbox.h"
#include "tools/command_line.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <string>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

struct ToolRun {
    // Stays at -1 until the tool has returned, so it cannot be taken for success.
    int status = -1;
    QString out;
    QString err;
};

inline ToolRun runTool(const QStringList &arguments)
{
    // A QTextStream on a QString writes straight into it, so both texts are complete when run is
    // returned.
    ToolRun run;
    QTextStream out(&run.out);
    QTextStream err(&run.err);
    run.status = runPkgTool(arguments, out, err);
    return run;
}

inline std::string str(const QString &text) { return text.toStdString(); }

// Failure messages show Qt texts as text.
inline void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }
// One entry to a line, so a failed treeDifferences check reads as a list.
inline void PrintTo(const QStringList &list, std::ostream *os) { *os << list.join(QLatin1Char('\n')).toStdString(); }

// The link text itself, not what it resolves to.
inline QString readLink(const QString &path)
{
    // readlink does not end the text with a zero byte, so the length comes from its result. On
    // failure a null string is returned.
    char target[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(target, int(n)));
}

// Seconds since the epoch of a local date "MM/dd/yyyy" and time "hh:mm".
inline qint64 localTime(const QString &date, const QString &time)
{
    // The result depends on the time zone of the running process. The month comes first:
    // "03/04/2021" is the fourth of March.
    return QDateTime(QDate::fromString(date, QStringLiteral("MM/dd/yyyy")),
                     QTime::fromString(time, QStringLiteral("hh:mm")))
        .toSecsSinceEpoch();
}

// Describes a link itself, not its target, which the checks on a link's owner need.
inline struct stat lstatOf(const QString &path)
{
    struct stat info {};
    // An existing entry has type bits in its mode, so 0 can mean that there is none;
    // treeDifferences relies on this.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        info.st_mode = 0;
    return info;
}

// Sets access and modification time alike, in whole seconds, and follows links, so callers must
// leave links out.
inline void setTimes(const QString &path, qint64 seconds)
{
    const struct utimbuf times{time_t(seconds), time_t(seconds)};
    ::utime(QFile::encodeName(path).constData(), &times);
}

inline QString fatXattr(const QString &path)
{
    // Holds up to 31 characters. A missing attribute gives a null string, which differs from every
    // value a test expects.
    char value[32] = {};
    const ssize_t n = ::getxattr(QFile::encodeName(path).constData(), "user.vex.fat_attributes", value, sizeof value - 1);
    return n < 0 ? QString() : QString::fromLatin1(value, int(n));
}

class ToolTest : public ::testing::Test
{
protected:
    // Set in the constructor, because derived fixtures override SetUp without calling the base.
    // fatXattr depends on attributes being stored this way.
    ToolTest() { sandbox.setEnv("VEX_FAT_ATTRIBUTES", QStringLiteral("xattr")); }

    // The manifest lies in the sandbox root and names these same files as src/...
    QString src(const QString &relative) const { return sandbox.path(QStringLiteral("src/") + relative); }
    // A plain join: relative must begin with a slash.
    QString emmc(const QString &relative) const { return sandbox.emmc() + relative; }
    QString package(const QString &name = QStringLiteral("update.pkg")) const { return sandbox.path(name); }

    // Returns the full path, so a caller can collect what it has written for a later change of
    // times.
    QString writeSource(const QString &relative, const QByteArray &content) const
    {
        EXPECT_TRUE(Sandbox::writeFile(src(relative), content));
        return src(relative);
    }

    // The manifest with the given entries after the header element. With the
    // default (type 2) header, the scripts a type 2 package must carry follow
    // the entries, unless the entries name them.
    QString writeManifest(const QString &entries, const QString &header = defaultHeader()) const
    {
        QString all = entries;
        // The headers are compared as text. A test that passes a header of its own gets no scripts
        // added and has to name them itself.
        if (header == defaultHeader()) {
            for (const char *name : {"pre.sh", "clean.sh", "post.sh"}) {
                // Looks for the attribute exactly as written, such as name="pre.sh", with double
                // quotes and no spaces around the equals sign.
                if (entries.contains(QStringLiteral("name=\"%1\"").arg(QLatin1String(name))))
                    continue;
                // Kept in a directory of their own so that they do not overwrite a script the test
                // wrote as src/pre.sh.
                writeSource(QStringLiteral("sequence/") + QLatin1String(name), "#!/bin/sh\nexit 0\n");
                all += QStringLiteral("  <script name=\"%1\" source=\"src/sequence/%1\"/>\n").arg(QLatin1String(name));
            }
        }
        // The path is fixed, so a second call replaces the manifest of the first.
        const QString path = sandbox.path(QStringLiteral("manifest.xml"));
        EXPECT_TRUE(Sandbox::writeFile(path, (QStringLiteral("<package>\n") + header + all + QStringLiteral("</package>\n")).toUtf8()));
        return path;
    }

    // The creation time is fixed here, and the date/time tests expect this very value in mode 1.
    static QString defaultHeader()
    {
        return QStringLiteral("  <header type=\"2\">\n"
                              "    <text index=\"2\">03/04/2021</text>\n"
                              "    <text index=\"3\">05:06</text>\n"
                              "  </header>\n");
    }

    // Builds the manifest into package(); fails the test on any error.
    void build(const QString &manifest, const QStringList &extra = {})
    {
        const ToolRun run = runTool(QStringList{QStringLiteral("build"), manifest, QStringLiteral("-o"), package()} + extra);
        // ASSERT leaves just this function; the calling test goes on, with the failure recorded.
        ASSERT_EQ(run.status, 0) << str(run.err);
    }

    // Installs with the installer's own phases, in the order of its install sequence.
    bool install(const QString &path, int dateTimeMode)
    {
        // These tables belong to the process, not to pkg. Without the resets, an earlier install
        // in the same test program would affect this one.
        ConditionTable::reset();
        resetBytesToProcess();
        resetPartitionTables();
        QDir().mkpath(ScriptDir());
        Pkg pkg(true, nullptr);
        DoNothingVerifier verifier;
        // Returns before the log is read, so installLog keeps its former text in this case.
        if (!pkg.openAndVerify(path, QString(), verifier, true))
            return false;
        pkg.setDateTimeMode(dateTimeMode);
        // The chain stops at the first phase that fails. A package without chunks fails too, since
        // the count must be above zero.
        bool ok = pkg.countChunks() > 0 && pkg.calculateBytesToProcess(TempRoot()) && pkg.extractScripts(ScriptDir());
        // Condition scripts can run only after extractScripts has put them in ScriptDir(), and
        // their results must be known before the phases below choose which entries to install.
        if (ok && pkg.existingChunk(SCRIPT_CHUNK))
            ok = pkg.runConditionScripts();
        // Directories come before the tars, files and links that go into them. The user kernel is
        // committed last, so a failure in an earlier phase leaves it uncommitted.
        ok = ok && pkg.markWriteRequests(KernelDir()) && pkg.calculateRequiredSpace(TempRoot())
            && pkg.extractSysFile(ServiceDir(), SERVICE_KERNEL_CHUNK) && pkg.extractSysFile(KernelDir(), USER_KERNEL_CHUNK)
            && pkg.extractDirectories() && pkg.extractTars(TempRoot()) && pkg.extractFiles(TempRoot())
            && pkg.extractLinks(TempRoot()) && pkg.commitUserKernel(KernelDir());
        // Read before close, so the text covers the phases but nothing that closing may add.
        QFile log(InstallLog::currentPath());
        if (log.open(QIODevice::ReadOnly))
            installLog = QString::fromLatin1(log.readAll());
        pkg.close(ok ? InstallLog::Succeeded : InstallLog::Failed);
        return ok;
    }

    // Every difference between two trees in type, content, mode, owner and
    // link target, one line each; the modification times too when asked.
    static QStringList treeDifferences(const QString &expected, const QString &actual, bool compareTimes)
    {
        QStringList differences;
        QStringList names;
        // Names are gathered from both trees, so an entry that exists only in the installed one is
        // found as well.
        for (const QString &root : {expected, actual}) {
            QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                // Without the root the name keeps its leading slash, so it can be joined to either
                // root below.
                const QString name = it.next().mid(root.size());
                if (!names.contains(name))
                    names << name;
            }
        }
        names.sort();
        for (const QString &name : names) {
            const struct stat a = lstatOf(expected + name);
            const struct stat b = lstatOf(actual + name);
            // The first check that fails names the difference, so each entry gives one line at
            // most: a file with a wrong mode and wrong content is reported for its mode. Links are
            // not compared by mode or time; setTimes is not used on them either.
            QString what;
            if (!a.st_mode || !b.st_mode)
                what = a.st_mode ? QStringLiteral("missing") : QStringLiteral("unexpected");
            else if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT))
                what = QStringLiteral("type");
            else if (!S_ISLNK(a.st_mode) && (a.st_mode & 07777) != (b.st_mode & 07777))
                what = QStringLiteral("mode %1 != %2").arg(a.st_mode & 07777, 0, 8).arg(b.st_mode & 07777, 0, 8);
            else if (a.st_uid != b.st_uid || a.st_gid != b.st_gid)
                what = QStringLiteral("owner");
            else if (S_ISLNK(a.st_mode) && readLink(expected + name) != readLink(actual + name))
                what = QStringLiteral("link target");
            else if (S_ISREG(a.st_mode) && Sandbox::readFile(expected + name) != Sandbox::readFile(actual + name))
                what = QStringLiteral("content");
            else if (compareTimes && !S_ISLNK(a.st_mode) && a.st_mtime != b.st_mtime)
                what = QStringLiteral("time %1 != %2").arg(qint64(a.st_mtime)).arg(qint64(b.st_mtime));
            // An empty text means that the entry passed every check, so equal trees give an empty
            // list.
            if (!what.isEmpty())
                differences << name + QStringLiteral(": ") + what;
        }
        return differences;
    }

    // As a base class member it outlives the members of derived fixtures, which keep their files
    // below its root.
    Sandbox sandbox;
    // The log text of the last install that got past opening its package, for failure messages.
    QString installLog;
};
