// Power cuts on real ext4 and ext3: the device tree lives on three
// loop-mounted images (the root file system, the user kernel's partition,
// everything else), the installer is killed at a chosen moment, and each
// image is copied as the loop device left it, without a sync: only what was
// flushed, or what a partition's own journal commit brought, is in the copy.
// The copies' journals are replayed with e2fsck before the check.
#include "core/unique_fd.h"
#include "e2e/e2e_harness.h"
#include "e2e/e2e_packages.h"

#include <QStandardPaths>

#include <optional>
#include <vector>

#include <fcntl.h>

using namespace e2e;

namespace {

struct Command {
    int exitCode = -1;
    QString output;
};

// The system's own tools: PATH starts with the sandbox's stand-ins.
QString systemTool(const QString &name)
{
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"),
                                                 QStringLiteral("/sbin"), QStringLiteral("/bin")});
}

Command runCommand(const QString &program, const QStringList &arguments, const QString &workingDirectory = QString())
{
    QProcess p;
    p.setWorkingDirectory(workingDirectory);
    // LeakSanitizer cannot work under ptrace, and the sanitizer build is traced too.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString options = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (options.isEmpty() ? QString() : options + QLatin1Char(':')) + QStringLiteral("detect_leaks=0"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(systemTool(program), arguments);
    Command c;
    if (p.waitForStarted(30000) && p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit)
        c.exitCode = p.exitCode();
    c.output = QString::fromLocal8Bit(p.readAll());
    return c;
}

// Why loop-mounted images cannot be used here, or "" when they can.
QString loopDevicesUnavailable()
{
    if (::geteuid() != 0)
        return QStringLiteral("loop mounts need root");
    for (const char *tool : {"mkfs.ext4", "e2fsck", "losetup", "mount", "umount", "strace", "sync"}) {
        if (systemTool(QLatin1String(tool)).isEmpty())
            return QStringLiteral("%1 is missing (scripts/install-deps installs it)").arg(QLatin1String(tool));
    }
    const Command free = runCommand(QStringLiteral("losetup"), {QStringLiteral("-f")});
    if (free.exitCode != 0)
        return QStringLiteral("no free loop device: ") + free.output.trimmed();
    if (runCommand(QStringLiteral("strace"), {QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("true")})
            .exitCode != 0)
        return QStringLiteral("strace cannot trace here");
    return QString();
}

// Plain reads of the backing file see exactly what the loop device has
// written to it; a copy that could clone or splice is not wanted here.
bool copyByReading(const QString &from, const QString &to)
{
    QFile in(from);
    QFile out(to);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block;
    while (!(block = in.read(1 << 20)).isEmpty()) {
        if (out.write(block) != block.size())
            return false;
    }
    return in.error() == QFileDevice::NoError;
}

// An image of `type` ("ext4", "ext3") mounted through a loop device for as
// long as it lives. noauto_da_alloc: no write-back started behind the
// installer's back, so only its own flushes bring data to the device;
// commit=600 keeps the journal from committing on its own timer during the
// run (a cut can commit it, as the device's timer would).
class LoopImage
{
public:
    LoopImage(const QString &image, const QString &mountPoint, const QString &type, int mib)
        : image(image), mountPoint(mountPoint)
    {
        QFile f(image);
        ok = f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(qint64(mib) * 1024 * 1024);
        f.close();
        ok = ok && check(QStringLiteral("mkfs.") + type, {QStringLiteral("-q"), QStringLiteral("-F"), image});
        ok = ok && QDir().mkpath(mountPoint) &&
             check(QStringLiteral("mount"), {QStringLiteral("-t"), type, QStringLiteral("-o"),
                                             QStringLiteral("loop,noauto_da_alloc,commit=600"), image, mountPoint});
        mounted = ok;
    }
    ~LoopImage() { unmount(); }
    LoopImage(const LoopImage &) = delete;
    LoopImage &operator=(const LoopImage &) = delete;

    // What the device holds now; then the copy's journal is replayed.
    bool cutTo(const QString &copy)
    {
        if (!copyByReading(image, copy))
            return false;
        const Command fsck = runCommand(QStringLiteral("e2fsck"), {QStringLiteral("-f"), QStringLiteral("-y"), copy});
        errors = fsck.output;
        return fsck.exitCode >= 0 && fsck.exitCode < 4; // 1 and 2: corrected
    }
    void unmount()
    {
        if (mounted)
            (void)runCommand(QStringLiteral("umount"), {mountPoint});
        mounted = false;
    }
    bool sync() const { return runCommand(QStringLiteral("sync"), {QStringLiteral("-f"), mountPoint}).exitCode == 0; }
    // A journal commit and nothing more, as the file system's own timer
    // makes one: the fsync of a new file commits the running transaction
    // (every other file's metadata in it), but writes back no other data.
    bool commitJournal() const
    {
        const UniqueFd fd(::open(QFile::encodeName(mountPoint + QStringLiteral("/.commit")).constData(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        return fd.isValid() && ::write(fd.get(), "c", 1) == 1 && ::fsync(fd.get()) == 0;
    }
    QString mountedAt() const { return mountPoint; }

    bool ok = false;
    QString errors;

private:
    bool check(const QString &program, const QStringList &arguments)
    {
        const Command c = runCommand(program, arguments);
        if (c.exitCode != 0)
            errors += program + QStringLiteral(": ") + c.output;
        return c.exitCode == 0;
    }

    QString image;
    QString mountPoint;
    bool mounted = false;
};

// A replayed copy mounted in the place of its image: read-only for a look,
// or writable for an install after the cut.
class MountedCopy
{
public:
    MountedCopy(const QString &copy, const QString &mountPoint, bool writable) : mountPoint(mountPoint)
    {
        ok = QDir().mkpath(mountPoint) &&
             runCommand(QStringLiteral("mount"), {QStringLiteral("-o"), writable ? QStringLiteral("loop")
                                                                                 : QStringLiteral("loop,ro,noload"),
                                                  copy, mountPoint})
                     .exitCode == 0;
    }
    ~MountedCopy()
    {
        if (ok)
            (void)runCommand(QStringLiteral("umount"), {mountPoint});
    }
    MountedCopy(const MountedCopy &) = delete;
    MountedCopy &operator=(const MountedCopy &) = delete;

    bool ok = false;

private:
    QString mountPoint;
};

const QByteArray OldKernel = "old user kernel\n";
const QByteArray NewKernel(300000, 'K');

struct Content {
    const char *path; // in the device tree; "/rootfs/..." lies on its own image
    QByteArray before; // empty: absent before the update
    QByteArray after;
};

// The system files and what the update installs, with a few large enough to
// stay in the page cache well past the kernel's commit if nothing flushes them.
const QList<Content> &systemFiles()
{
    static const QList<Content> files{
        {"/boot/MLO", "old mlo\n", QByteArray(70000, 'M')},
        {"/service/uImage", "old service kernel\n", QByteArray(200000, 'S')},
    };
    return files;
}

const QList<Content> &installedFiles()
{
    static const QList<Content> files{
        {"/rootfs/opt/app.bin", QByteArray(150000, 'o'), QByteArray(400000, 'n')},
        {"/rootfs/opt/new.bin", {}, QByteArray(250000, 'w')},
        {"/rootfs/opt/lib/libx.so.1", {}, QByteArray(120000, 'x')},
        {"/tarn_sys/data.bin", "old data\n", QByteArray(90000, 'd')},
    };
    return files;
}

PackageWriter update()
{
    PackageWriter w = packageOfType(3);
    w.addChunk(MLO_CHUNK, sysFileBody(systemFiles().at(0).after));
    w.addChunk(SERVICE_KERNEL_CHUNK, sysFileBody(systemFiles().at(1).after));
    w.addChunk(SCRIPT_CHUNK, scriptBody(QStringLiteral("check.sh"), shellScript("exit 0\n"), 0));
    w.addChunk(USER_KERNEL_CHUNK, sysFileBody(NewKernel));
    w.addChunk(DIR_CHUNK, dirBody(QStringLiteral("/rootfs/opt/etc"), ext3(0755)));
    const TarArchive tar("lib", {{"./", {}, 'd'}, {"./lib/", {}, 'd'}, {"./lib/libx.so.1", installedFiles().at(2).after}});
    w.addChunk(TAR_CHUNK, tarBody(QStringLiteral("/rootfs/opt/lib.tar.gz"), tar.data));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/opt/app.bin"), installedFiles().at(0).after, ext3(0644)));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/tarn_sys/data.bin"), installedFiles().at(3).after, vfat(0x20)));
    w.addChunk(FILE_CHUNK, fileBody(QStringLiteral("/rootfs/opt/new.bin"), installedFiles().at(1).after, ext3(0644)));
    w.addChunk(LINK_CHUNK, linkBody(QStringLiteral("/rootfs/opt/app"), QStringLiteral("app.bin")));
    return w;
}

// Where the installer is cut: SIGKILL on entering `syscall` on `path`
// (relative to the device tree), or none: the cut follows its exit 0.
struct Cut {
    const char *name;
    const char *syscall;
    const char *path;
    // Every partition but /kernel commits its journal at the cut, as each
    // does on its own timer on the device.
    bool othersCommit;
    // The update is installed again on what the cut left, as after a reboot.
    bool installAgain;
};

const Cut Cuts[] = {
    {"AfterExit", nullptr, nullptr, false, false},
    {"BeforeTheLastFile", "openat", "/rootfs/opt/new.bin", false, false},
    {"InsideTheSystemPart", "openat", "/rootfs/opt/new.bin", true, false},
    {"AtTheLogRename", "rename,renameat,renameat2", "/update/LOG", false, false}, // renamed relative to it
    {"AtTheKernelCommitThenAgain", "rename,renameat,renameat2", "/kernel/uImage.tmp", true, true},
};

struct CutOn {
    Cut cut;
    const char *fileSystem;
};

void PrintTo(const CutOn &c, std::ostream *os) { *os << c.cut.name << " on " << c.fileSystem; }

class PowerCut : public ::testing::TestWithParam<CutOn>
{
};

// A log as a reader that skips NUL runs sees it (ext3 may leave a run
// inside the file): every line is whole, timestamped and ending in CR LF,
// but for the two ends of a line that a run cut through; the log ends with
// a whole line.
void expectWholeLines(const QByteArray &log)
{
    static const QRegularExpression line(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d - [^\\r\\n]*\\r\\n$"));
    const QList<QByteArray> pieces = log.split('\0');
    QList<QByteArray> segments;
    for (const QByteArray &piece : pieces) {
        if (!piece.isEmpty())
            segments << piece;
    }
    for (qsizetype k = 0; k < segments.size(); ++k) {
        const QByteArray &segment = segments.at(k);
        qsizetype start = 0;
        while (start < segment.size()) {
            const qsizetype end = segment.indexOf("\r\n", start);
            const QByteArray one = segment.mid(start, end < 0 ? -1 : end + 2 - start);
            const bool cutAtItsStart = k > 0 && start == 0;
            const bool cutAtItsEnd = end < 0 && k + 1 < segments.size();
            if (!cutAtItsStart && !cutAtItsEnd) {
                EXPECT_TRUE(line.match(QString::fromLatin1(one)).hasMatch()) << "not a whole line: " << one.toStdString();
            }
            if (end < 0)
                break;
            start = end + 2;
        }
    }
}

} // namespace

TEST_P(PowerCut, LeavesAStartableDevice)
{
    const QString why = loopDevicesUnavailable();
    if (!why.isEmpty())
        GTEST_SKIP() << "power cuts need loop-mounted images: " << why.toStdString();
    const Cut cut = GetParam().cut;
    const QString type = QLatin1String(GetParam().fileSystem);
    if (systemTool(QStringLiteral("mkfs.") + type).isEmpty())
        GTEST_SKIP() << "mkfs." << type.toStdString() << " is missing (scripts/install-deps installs it)";

    E2eSandbox box;
    const QString emmc = box.emmc();
    LoopImage device(box.path(QStringLiteral("emmc.img")), emmc, type, 48);
    ASSERT_TRUE(device.ok) << device.errors.toStdString();
    for (const char *p : {"/boot", "/service", "/update/LOG", "/kernel", "/rootfs", "/tarn_sys", "/tarn_usr", "/qsm_pcm",
                          "/bkp_pcm"})
        ASSERT_TRUE(QDir().mkpath(emmc + QLatin1String(p)));
    LoopImage rootfs(box.path(QStringLiteral("rootfs.img")), emmc + QStringLiteral("/rootfs"), type, 48);
    ASSERT_TRUE(rootfs.ok) << rootfs.errors.toStdString();
    LoopImage kernelPartition(box.path(QStringLiteral("kernel.img")), emmc + QStringLiteral("/kernel"), type, 8);
    ASSERT_TRUE(kernelPartition.ok) << kernelPartition.errors.toStdString();
    ASSERT_TRUE(QDir().mkpath(emmc + QStringLiteral("/rootfs/opt")));
    ASSERT_TRUE(Sandbox::writeFile(emmc + QStringLiteral("/kernel/uImage"), OldKernel));
    for (const Content &c : systemFiles() + installedFiles()) {
        if (!c.before.isEmpty()) {
            ASSERT_TRUE(Sandbox::writeFile(emmc + QLatin1String(c.path), c.before));
        }
    }
    ASSERT_TRUE(rootfs.sync() && kernelPartition.sync() && device.sync());

    const QString pkg = box.path(QStringLiteral("update.pkg"));
    ASSERT_TRUE(update().writeTo(pkg));
    if (!cut.syscall) {
        const RunResult result = box.install(pkg);
        ASSERT_TRUE(result.finished);
        ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    } else {
        const QString syscalls = QLatin1String(cut.syscall);
        const Command killed = runCommand(
            QStringLiteral("strace"),
            QStringList{QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
             QStringLiteral("-P"), emmc + QLatin1String(cut.path), QStringLiteral("-e"),
             QStringLiteral("trace=") + syscalls, QStringLiteral("-e"), QStringLiteral("inject=") + syscalls +
             QStringLiteral(":signal=KILL")} +
                projectCommand(QStringLiteral("vex-pkg-install")) + QStringList{QStringLiteral("-p"), pkg},
            box.sandbox.root());
        ASSERT_NE(killed.exitCode, 0) << "the installer was not cut: " << killed.output.toStdString();
    }

    // The cut: every device as it is now, then their journals replayed.
    if (cut.othersCommit) {
        ASSERT_TRUE(rootfs.commitJournal() && device.commitJournal());
    }
    const QString emmcCopy = box.path(QStringLiteral("emmc.cut"));
    const QString rootfsCopy = box.path(QStringLiteral("rootfs.cut"));
    const QString kernelCopy = box.path(QStringLiteral("kernel.cut"));
    ASSERT_TRUE(rootfs.cutTo(rootfsCopy)) << rootfs.errors.toStdString();
    ASSERT_TRUE(kernelPartition.cutTo(kernelCopy)) << kernelPartition.errors.toStdString();
    ASSERT_TRUE(device.cutTo(emmcCopy)) << device.errors.toStdString();
    rootfs.unmount();
    kernelPartition.unmount();
    device.unmount();
    const MountedCopy after(emmcCopy, emmc, cut.installAgain);
    ASSERT_TRUE(after.ok);
    const MountedCopy afterRootfs(rootfsCopy, emmc + QStringLiteral("/rootfs"), cut.installAgain);
    ASSERT_TRUE(afterRootfs.ok);
    const MountedCopy afterKernel(kernelCopy, emmc + QStringLiteral("/kernel"), cut.installAgain);
    ASSERT_TRUE(afterKernel.ok);
    const auto bytesAfter = [&](const char *path) -> std::optional<QByteArray> {
        QFile f(emmc + QLatin1String(path));
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        return f.readAll();
    };
    const QString logDir = box.logDir();
    const QStringList cutLogs = QDir(logDir).entryList(QDir::Files);
    ASSERT_EQ(cutLogs.size(), 1);
    const QByteArray cutLog = Sandbox::readBytes(logDir + QLatin1Char('/') + cutLogs.first());
    if (cut.installAgain) {
        // The log's last block is left in the page cache by the cut, unless
        // write-back on a busy machine took it to the device first: then the
        // tail such a cut leaves is given to the copy here.
        if (!cutLog.endsWith('\0')) {
            QFile f(logDir + QLatin1Char('/') + cutLogs.first());
            ASSERT_TRUE(f.open(QIODevice::Append) && f.write(QByteArray(162, '\0')) == 162);
        }
        const RunResult again = box.install(pkg);
        ASSERT_TRUE(again.finished);
        ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
    }

    // System files: the old or the new one, never a torn one.
    for (const Content &c : systemFiles()) {
        const std::optional<QByteArray> now = bytesAfter(c.path);
        EXPECT_TRUE(now && (*now == c.before || *now == c.after)) << c.path << " is torn or gone";
    }
    const std::optional<QByteArray> kernel = bytesAfter("/kernel/uImage");
    EXPECT_TRUE(!kernel || *kernel == OldKernel || *kernel == NewKernel) << "/kernel/uImage is torn";

    // The old kernel boots only what it was installed with: its removal
    // reached the device before anything of the system part.
    bool changed = false;
    for (const Content &c : installedFiles())
        changed = changed || bytesAfter(c.path).value_or(QByteArray()) != c.before;
    EXPECT_FALSE(changed && kernel && *kernel == OldKernel) << "the old kernel is next to changed system files";
    if (cut.othersCommit && !cut.installAgain) {
        EXPECT_TRUE(changed) << "the cut came before the system part";
    }

    // A committed kernel promises a complete update.
    const bool committed = kernel && *kernel == NewKernel;
    if (committed) {
        for (const Content &c : installedFiles())
            EXPECT_EQ(bytesAfter(c.path).value_or("<absent>").size(), c.after.size()) << c.path << " is incomplete";
        EXPECT_TRUE(QFileInfo(emmc + QStringLiteral("/rootfs/opt/etc")).isDir());
        EXPECT_EQ(QFileInfo(emmc + QStringLiteral("/rootfs/opt/app")).symLinkTarget(),
                  emmc + QStringLiteral("/rootfs/opt/app.bin"));
    }

    const QStringList logs = QDir(logDir).entryList(QDir::Files);
    const bool finished = !cut.syscall || cut.installAgain;
    if (finished) {
        EXPECT_TRUE(committed) << "a finished update lost its kernel";
        EXPECT_EQ(logs, QStringList{QStringLiteral("001_success.log")});
    } else if (QLatin1String(cut.name) == QLatin1String("AtTheLogRename")) {
        EXPECT_TRUE(committed);
        EXPECT_EQ(logs, QStringList{QStringLiteral("001_error.log")});
    } else {
        EXPECT_FALSE(committed) << "committed before the last file was written";
    }
    // Whatever the log holds reads as whole lines once NUL runs are skipped;
    // once the update has reported success it holds that line. A cut before
    // the log's fsync may find its length committed but not the bytes of its
    // last block (ext4 extends a file within an allocated block that way):
    // on ext4 zeros come at its end only, after whole lines; on ext3
    // (data=ordered) also inside it, when the update partition committed
    // during the run, and a continued log keeps those.
    ASSERT_EQ(logs.size(), 1);
    const QByteArray log = Sandbox::readBytes(logDir + QLatin1Char('/') + logs.first());
    expectWholeLines(log);
    const bool logFlushed = finished || QLatin1String(cut.name) == QLatin1String("AtTheLogRename");
    if (type == QLatin1String("ext4") || (logFlushed && !cut.installAgain)) {
        QByteArray kept = log;
        while (!logFlushed && kept.endsWith('\0'))
            kept.chop(1);
        EXPECT_FALSE(kept.contains('\0'));
    }
    if (committed) {
        EXPECT_TRUE(log.endsWith(" - Update completed sucessfully.\r\n")) << log.right(200).toStdString();
    }
    // A continued log goes on after the last whole line the cut left: the
    // second install's lines start on a line of their own.
    if (cut.installAgain) {
        const qsizetype again = log.lastIndexOf(" - First system install from file '");
        ASSERT_GT(again, 19);
        const QByteArray before = log.left(again - 19);
        const QByteArray continued = log.mid(again - 19);
        EXPECT_TRUE(before.endsWith("\r\n")) << before.right(40).toStdString();
        EXPECT_FALSE(continued.contains('\0'));
    }
}

std::vector<CutOn> cutsOnEachFileSystem()
{
    std::vector<CutOn> all;
    for (const char *type : {"ext4", "ext3"}) {
        for (const Cut &cut : Cuts)
            all.push_back({cut, type});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Cuts, PowerCut, ::testing::ValuesIn(cutsOnEachFileSystem()),
                         [](const ::testing::TestParamInfo<CutOn> &info) {
                             return std::string(info.param.cut.name) + "_" + info.param.fileSystem;
                         });
