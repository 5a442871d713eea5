// The order of the file system calls of a whole type 3 update, recorded
// with strace: what must be on the device before each name that announces
// it (a system file's final name, the committed kernel, "_success.log").
#include "e2e/e2e_harness.h"
#include "e2e/e2e_packages.h"

#include <QStandardPaths>

using namespace e2e;

namespace {

// One trace entry split for matching: name is the system call, args the raw text between its
// parentheses, line the whole call after the process id. The methods parse args afresh on each use
// and give an empty result when the expected form is absent, so a predicate comparing paths simply
// does not match.
struct Call {
    QString name;
    QString args;
    QString line;

    // The path strace -y prints for a descriptor first argument.
    QString fdPath() const
    {
        // For "5</a/b>, ..." this captures "/a/b". The anchor restricts it to a leading
        // descriptor, so a call that starts with a quoted path or AT_FDCWD yields an empty string.
        static const QRegularExpression fd(QStringLiteral("^\\d+<([^>]*)>"));
        return fd.match(args).captured(1);
    }
    // The file a write call writes to: copy_file_range names its output second.
    QString writtenPath() const
    {
        if (name != QLatin1String("copy_file_range"))
            return fdPath();
        // Unanchored, unlike the pattern in fdPath, because both descriptors are needed: "3</in>,
        // NULL, 4</out>, NULL, 100, 0" gives "/in" and "/out", and index 1 is the output. value()
        // returns an empty string if only one was printed.
        static const QRegularExpression fds(QStringLiteral("\\d+<([^>]*)>"));
        QStringList paths;
        for (const QRegularExpressionMatch &m : fds.globalMatch(args))
            paths << m.captured(1);
        return paths.value(1);
    }
    QStringList quoted() const
    {
        // Arguments come back in call order, so rename("a", "b") gives {"a", "b"} and a link call
        // gives its target first and the link's own path second. The test compares whole lists or
        // picks by that position.
        static const QRegularExpression string(QStringLiteral("\"([^\"]*)\""));
        QStringList out;
        for (const QRegularExpressionMatch &m : string.globalMatch(args))
            out << m.captured(1);
        return out;
    }
};

// The successful calls of an "strace -f -y" trace, in the order they ended.
QList<Call> readTrace(const QString &path)
{
    static const QRegularExpression pidLine(QStringLiteral("^(\\d+)\\s+(.*)$"));
    // A call interrupted by another thread is printed in two pieces. "fsync(5</a> <unfinished
    // ...>" followed later by "<... fsync resumed>) = 0" is glued back into "fsync(5</a>) = 0",
    // which the call pattern below can then read like an uninterrupted line.
    static const QRegularExpression resumed(QStringLiteral("^<\\.\\.\\. \\w+ resumed>(.*)$"));
    static const QRegularExpression call(QStringLiteral("^(\\w+)\\((.*)\\)\\s+=\\s+(-?\\d+)"));
    QMap<QString, QString> pending;
    QList<Call> calls;
    for (const QString &raw : Sandbox::readFile(path).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = pidLine.match(raw);
        if (!m.hasMatch())
            continue;
        const QString pid = m.captured(1);
        QString text = m.captured(2);
        if (text.endsWith(QLatin1String(" <unfinished ...>"))) {
            // Keyed by the id at the start of the line, since pieces from several threads
            // interleave while each thread has at most one call open. The 17 characters cut off
            // are the " <unfinished ...>" suffix with its leading space.
            pending[pid] = text.chopped(17);
            continue;
        }
        const QRegularExpressionMatch r = resumed.match(text);
        if (r.hasMatch())
            text = pending.take(pid) + r.captured(1);
        const QRegularExpressionMatch c = call.match(text);
        // A call is added when its result is known, so a flush counts from its completion, not its
        // start. Results below zero are dropped: an unlink that failed with ENOENT must not pass
        // for a removal. Signal and exit notes do not fit the pattern either.
        if (c.hasMatch() && c.captured(3).toLongLong() >= 0)
            calls.append({c.captured(1), c.captured(2), text});
    }
    return calls;
}

// Index of the first call at or after `from` that `match` accepts; -1 if none.
template <typename Match>
qsizetype findCall(const QList<Call> &calls, qsizetype from, Match match)
{
    // A start of -1, left by an earlier search that found nothing, is raised to 0. The later
    // search may then still succeed, so callers must also compare the indexes with each other to
    // notice the missing step.
    for (qsizetype i = qMax<qsizetype>(from, 0); i < calls.size(); ++i) {
        if (match(calls.at(i)))
            return i;
    }
    return -1;
}

// Searches backwards. Flush checks start from the last write, because a flush found after the
// first one could still precede later data.
template <typename Match>
qsizetype lastCall(const QList<Call> &calls, Match match)
{
    for (qsizetype i = calls.size() - 1; i >= 0; --i) {
        if (match(calls.at(i)))
            return i;
    }
    return -1;
}

bool isWrite(const Call &c)
{
    return c.name == QLatin1String("write") || c.name == QLatin1String("pwrite64") ||
           c.name == QLatin1String("copy_file_range");
}
bool isRename(const Call &c) { return c.name.startsWith(QLatin1String("rename")); }

bool stracePtraceWorks()
{
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
        return false;
    // Having the program is not enough, as a container may forbid ptrace. Tracing "true" tries it
    // for real: strace passes on the exit status of the traced command, so 0 means that the
    // tracing worked.
    return QProcess::execute(QStringLiteral("strace"), {QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                                        QStringLiteral("true")}) == 0;
}

// LeakSanitizer cannot work under ptrace; the sanitizer build is traced too.
QProcessEnvironment withoutLeakCheck()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString options = env.value(QStringLiteral("ASAN_OPTIONS"));
    // Existing options are kept and the new one goes last, where it overrides an earlier
    // detect_leaks: "abort_on_error=1" becomes "abort_on_error=1:detect_leaks=0".
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (options.isEmpty() ? QString() : options + QLatin1Char(':')) + QStringLiteral("detect_leaks=0"));
    return env;
}

// Holds at least one entry for each partition the test inspects; dropping the last one for a
// partition makes its "nothing recorded" check fail. The user kernel chunk comes before the
// directory, files, archive and link, so package order alone would not put the kernel's commit
// after them.
PackageWriter wholeUpdate()
{
    PackageWriter w = packageOfType(3);
    w.addChunk(MLO_CHUNK, sysFileBody("mlo\n"));
    w.addChunk(SERVICE_KERNEL_CHUNK, sysFileBody("service kernel\n"));
    w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("check.sh"), shellScript("exit 0\n"), 0));
    w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("post.sh"), shellScript("echo post\n")));
    w.addChunk(USER_KERNEL_CHUNK, sysFileBody("user kernel\n"));
    w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/rootfs/opt"), ext3(0755)));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/opt/app.bin"), QByteArray(100000, 'a'), ext3(0644)));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/tarn_sys/data.bin"), "data", vfat(0x20)));
    const TarArchive tar("tree", {{"./", {}, 'd'}, {"./lib/", {}, 'd'}, {"./lib/libx.so.1", QByteArray(5000, 'x')}});
    w.addChunk(TAR_CHUNK, tarBody(QStringLiteral("/rootfs/opt/tree.tar.gz"), tar.data));
    w.addChunk(LINK_CHUNK, linkBody(QStringLiteral("/rootfs/opt/app"), QStringLiteral("app.bin")));
    return w;
}

} // namespace

TEST(FlushOrderRun, EveryNameThatAnnouncesWorkFollowsTheFlushOfThatWork)
{
    if (!stracePtraceWorks())
        GTEST_SKIP() << "strace is missing or cannot trace here (scripts/install-deps installs it)";
    E2eSandbox box;
    // An old kernel has to exist, otherwise there is no successful unlink in the trace to serve as
    // the mark checked below.
    Sandbox::writeFile(box.emmc(QStringLiteral("/kernel/uImage")), "old kernel\n");
    const QString pkg = box.path(QStringLiteral("update.pkg"));
    ASSERT_TRUE(wholeUpdate().writeTo(pkg));

    const QString trace = box.path(QStringLiteral("trace"));
    QProcess process;
    process.setProgram(QStringLiteral("strace"));
    // -f follows threads and children and puts the process id on each line, which readTrace
    // requires; -y adds the descriptor paths. -s 0 empties the written data but leaves file names
    // whole, so quoted() stays reliable. A call kind that a predicate looks for must also be in
    // the trace= list.
    process.setArguments(QStringList{QStringLiteral("-f"), QStringLiteral("-y"), QStringLiteral("-qq"), QStringLiteral("-s"),
                          QStringLiteral("0"), QStringLiteral("-o"), trace, QStringLiteral("-e"),
                          QStringLiteral("trace=openat,write,pwrite64,copy_file_range,fsync,fdatasync,syncfs,rename,renameat,"
                                         "renameat2,mkdir,mkdirat,symlink,symlinkat,unlink,unlinkat")} +
                         projectCommand(QStringLiteral("vex-pkg-install")) + QStringList{QStringLiteral("-p"), pkg});
    process.setWorkingDirectory(box.sandbox.root());
    process.setProcessEnvironment(withoutLeakCheck());
    process.start();
    ASSERT_TRUE(process.waitForFinished(120000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    ASSERT_EQ(box.logFiles(), QStringList{QStringLiteral("001_success.log")});
    const QList<Call> calls = readTrace(trace);
    ASSERT_FALSE(calls.isEmpty());

    // System files: write ".tmp", fsync it, one rename, fsync the directory.
    for (const char *file : {"/boot/MLO", "/service/uImage", "/kernel/uImage"}) {
        SCOPED_TRACE(file);
        const QString final = box.emmc(QLatin1String(file));
        const QString temporary = final + QStringLiteral(".tmp");
        // Each search starts where the previous one ended, so the four indexes must rise strictly.
        // If one step is missing its index is -1 and the comparison with the step before it fails.
        const qsizetype written = lastCall(calls, [&](const Call &c) { return isWrite(c) && c.writtenPath() == temporary; });
        const qsizetype synced = findCall(calls, written, [&](const Call &c) {
            return c.name == QLatin1String("fsync") && c.fdPath() == temporary;
        });
        const qsizetype renamed = findCall(calls, synced, [&](const Call &c) {
            return isRename(c) && c.quoted() == QStringList{temporary, final};
        });
        const qsizetype dirSynced = findCall(calls, renamed, [&](const Call &c) {
            return c.name == QLatin1String("fsync") && c.fdPath() == QFileInfo(final).path();
        });
        EXPECT_GE(written, 0);
        EXPECT_GT(synced, written);
        EXPECT_GT(renamed, synced);
        EXPECT_GT(dirSynced, renamed);
    }

    // The old kernel's removal (the mark of an unfinished update) is on the
    // device before anything on the system partitions changes.
    const QString kernel = box.emmc(QStringLiteral("/kernel/uImage"));
    // The exact list match keeps out the removal of other names, such as the ".tmp" file beside
    // the kernel.
    const qsizetype unmarked = findCall(calls, 0, [&](const Call &c) {
        return c.name.startsWith(QLatin1String("unlink")) && c.quoted() == QStringList{kernel};
    });
    const qsizetype marked = findCall(calls, unmarked, [&](const Call &c) {
        return c.name == QLatin1String("syncfs") && c.fdPath() == box.emmc(QStringLiteral("/kernel"));
    });
    const qsizetype firstSystemChange = findCall(calls, 0, [&](const Call &c) {
        const QString target = isWrite(c) ? c.writtenPath() : c.quoted().value(0);
        return (isWrite(c) || c.name.startsWith(QLatin1String("mkdir"))) &&
               (target.startsWith(box.emmc(QStringLiteral("/rootfs/"))) ||
                target.startsWith(box.emmc(QStringLiteral("/tarn_sys/"))));
    });
    EXPECT_GE(unmarked, 0);
    EXPECT_GT(marked, unmarked);
    // This also fails when no system change was recorded, since firstSystemChange is then -1.
    EXPECT_LT(marked, firstSystemChange);

    // Installed entries: every write, directory and link on the system
    // partitions is flushed before the kernel's commit.
    const qsizetype commit = findCall(calls, 0, [&](const Call &c) {
        return isRename(c) && c.quoted() == QStringList{kernel + QStringLiteral(".tmp"), kernel};
    });
    // Stops the test here because commit bounds the searches below: mid(0, -1) would return the
    // whole trace instead of the part before the commit.
    ASSERT_GE(commit, 0);
    for (const char *partition : {"/rootfs", "/tarn_sys", "/kernel"}) {
        SCOPED_TRACE(partition);
        const QString root = box.emmc(QLatin1String(partition));
        const auto touchesPartition = [&](const Call &c) {
            // For a symlink call the first string is the text stored in the link, here "app.bin",
            // so the place that changes is the second one. For mkdir it is the first.
            const QString target = isWrite(c) ? c.writtenPath() : c.quoted().value(c.name.startsWith(QLatin1String("symlink")) ? 1 : 0);
            return (isWrite(c) || c.name.startsWith(QLatin1String("mkdir")) || c.name.startsWith(QLatin1String("symlink"))) &&
                   target.startsWith(root + QLatin1Char('/'));
        };
        // The slice starts at 0, so its indexes are also valid in calls and lastChange can be
        // passed on to findCall. For "/kernel" the change found is on the ".tmp" file, whose data
        // must be flushed before the rename.
        const qsizetype lastChange = lastCall(calls.mid(0, commit), touchesPartition);
        EXPECT_GE(lastChange, 0) << "nothing recorded on " << partition;
        const qsizetype flushed = findCall(calls, lastChange, [&](const Call &c) {
            return c.name == QLatin1String("syncfs") && c.fdPath() == root;
        });
        EXPECT_GT(flushed, lastChange);
        EXPECT_LT(flushed, commit);
    }

    // The log: every line in one write, fsync before the success rename,
    // the directory's fsync after it.
    const QString errorLog = box.logDir() + QStringLiteral("/001_error.log");
    // strace prints the path a descriptor has at the time of the call, so the lines appear under
    // the error name even though the finished log is read back as "001_success.log".
    const auto isLogWrite = [&](const Call &c) { return isWrite(c) && c.fdPath() == errorLog; };
    // Equal counts show that no line was split over several writes or several lines gathered into
    // one.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), isLogWrite), box.logLines(QStringLiteral("001_success.log")).size());
    const qsizetype lastLine = lastCall(calls, isLogWrite);
    const qsizetype logSynced = findCall(calls, lastLine, [&](const Call &c) {
        return c.name == QLatin1String("fsync") && c.fdPath() == errorLog;
    });
    const qsizetype logRenamed = findCall(calls, logSynced, [&](const Call &c) {
        // Relative to the log directory as it was opened.
        return isRename(c) && c.fdPath() == box.logDir() &&
               c.quoted() == QStringList{QStringLiteral("001_error.log"), QStringLiteral("001_success.log")};
    });
    const qsizetype logDirSynced = findCall(calls, logRenamed, [&](const Call &c) {
        return c.name == QLatin1String("fsync") && c.fdPath() == box.logDir();
    });
    // The log must go on past the kernel's commit, so the success name appears only after the
    // commit has been made.
    EXPECT_GT(lastLine, commit);
    EXPECT_GT(logSynced, lastLine);
    EXPECT_GT(logRenamed, logSynced);
    EXPECT_GT(logDirSynced, logRenamed);
}
