// Power cuts on real ext4: the device tree lives on two loop-mounted images
// (the root file system on its own, everything else on the other), the
// installer is killed at a chosen moment, and each image is copied as the
// loop device left it, without a sync: only what was flushed is in the
// copy. The copies' journals are replayed with e2fsck before the check.
#include "e2e/e2e_harness.h"
#include "e2e/e2e_packages.h"

#include <QStandardPaths>

#include <optional>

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

// An ext4 image mounted through a loop device for as long as it lives.
// noauto_da_alloc: no write-back started behind the installer's back, so
// only its own flushes bring data to the device; commit=600 keeps the
// journal from committing on its own timer during the run.
class LoopImage
{
public:
    LoopImage(const QString &image, const QString &mountPoint) : image(image), mountPoint(mountPoint)
    {
        QFile f(image);
        ok = f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.resize(48 * 1024 * 1024);
        f.close();
        ok = ok && check(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), image});
        ok = ok && QDir().mkpath(mountPoint) &&
             check(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop,noauto_da_alloc,commit=600"),
                                             image, mountPoint});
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

// A replayed copy mounted read-only.
class MountedCopy
{
public:
    MountedCopy(const QString &copy, const QString &mountPoint) : mountPoint(mountPoint)
    {
        ok = QDir().mkpath(mountPoint) &&
             runCommand(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop,ro,noload"), copy,
                                                  mountPoint})
                     .exitCode == 0;
    }
    ~MountedCopy()
    {
        if (ok)
            (void)runCommand(QStringLiteral("umount"), {mountPoint});
    }
    MountedCopy(const MountedCopy &) = delete;
    MountedCopy &operator=(const MountedCopy &) = delete;

    QString path(const QString &relative) const { return mountPoint + relative; }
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
};

const Cut Cuts[] = {
    {"AfterExit", nullptr, nullptr},
    {"BeforeTheLastFile", "openat", "/rootfs/opt/new.bin"},
    {"AtTheLogRename", "rename,renameat,renameat2", "/update/LOG"}, // renamed relative to the directory
};

class PowerCut : public ::testing::TestWithParam<Cut>
{
};

} // namespace

TEST_P(PowerCut, LeavesAStartableDevice)
{
    const QString why = loopDevicesUnavailable();
    if (!why.isEmpty())
        GTEST_SKIP() << "power cuts need loop-mounted ext4 images: " << why.toStdString();
    const Cut cut = GetParam();

    E2eSandbox box;
    const QString emmc = box.emmc();
    LoopImage device(box.path(QStringLiteral("emmc.img")), emmc);
    ASSERT_TRUE(device.ok) << device.errors.toStdString();
    for (const char *p : {"/boot", "/service", "/update/LOG", "/kernel", "/rootfs", "/tarn_sys", "/tarn_usr", "/qsm_pcm",
                          "/bkp_pcm"})
        ASSERT_TRUE(QDir().mkpath(emmc + QLatin1String(p)));
    LoopImage rootfs(box.path(QStringLiteral("rootfs.img")), emmc + QStringLiteral("/rootfs"));
    ASSERT_TRUE(rootfs.ok) << rootfs.errors.toStdString();
    ASSERT_TRUE(QDir().mkpath(emmc + QStringLiteral("/rootfs/opt")));
    ASSERT_TRUE(Sandbox::writeFile(emmc + QStringLiteral("/kernel/uImage"), OldKernel));
    for (const Content &c : systemFiles() + installedFiles()) {
        if (!c.before.isEmpty()) {
            ASSERT_TRUE(Sandbox::writeFile(emmc + QLatin1String(c.path), c.before));
        }
    }
    ASSERT_TRUE(rootfs.sync() && device.sync());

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

    // The cut: both devices as they are now, then their journals replayed.
    const QString emmcCopy = box.path(QStringLiteral("emmc.cut"));
    const QString rootfsCopy = box.path(QStringLiteral("rootfs.cut"));
    ASSERT_TRUE(rootfs.cutTo(rootfsCopy)) << rootfs.errors.toStdString();
    ASSERT_TRUE(device.cutTo(emmcCopy)) << device.errors.toStdString();
    rootfs.unmount();
    device.unmount();
    const MountedCopy after(emmcCopy, box.path(QStringLiteral("after")));
    ASSERT_TRUE(after.ok);
    const MountedCopy afterRootfs(rootfsCopy, after.path(QStringLiteral("/rootfs")));
    ASSERT_TRUE(afterRootfs.ok);
    const auto bytesAfter = [&](const char *path) -> std::optional<QByteArray> {
        QFile f(after.path(QLatin1String(path)));
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        return f.readAll();
    };

    // System files: the old or the new one, never a torn one.
    for (const Content &c : systemFiles()) {
        const std::optional<QByteArray> now = bytesAfter(c.path);
        EXPECT_TRUE(now && (*now == c.before || *now == c.after)) << c.path << " is torn or gone";
    }
    const std::optional<QByteArray> kernel = bytesAfter("/kernel/uImage");
    EXPECT_TRUE(!kernel || *kernel == OldKernel || *kernel == NewKernel) << "/kernel/uImage is torn";

    // A committed kernel promises a complete update.
    const bool committed = kernel && *kernel == NewKernel;
    if (committed) {
        for (const Content &c : installedFiles())
            EXPECT_EQ(bytesAfter(c.path).value_or("<absent>").size(), c.after.size()) << c.path << " is incomplete";
        EXPECT_TRUE(QFileInfo(after.path(QStringLiteral("/rootfs/opt/etc"))).isDir());
        EXPECT_EQ(QFileInfo(after.path(QStringLiteral("/rootfs/opt/app"))).symLinkTarget(),
                  after.path(QStringLiteral("/rootfs/opt/app.bin")));
    }

    const QString logDir = after.path(QStringLiteral("/update/LOG"));
    const QStringList logs = QDir(logDir).entryList(QDir::Files);
    if (!cut.syscall) {
        EXPECT_TRUE(committed) << "a finished update lost its kernel";
        EXPECT_EQ(logs, QStringList{QStringLiteral("001_success.log")});
    } else if (QLatin1String(cut.name) == QLatin1String("AtTheLogRename")) {
        EXPECT_TRUE(committed);
        EXPECT_EQ(logs, QStringList{QStringLiteral("001_error.log")});
    } else {
        EXPECT_FALSE(committed) << "committed before the last file was written";
    }
    // Whatever the log holds is whole lines, never NUL bytes; once the
    // update has reported success it holds that line. A cut before the log's
    // fsync may find its length committed but not the bytes of its last
    // block (ext4 extends a file within an allocated block that way): zeros
    // at its end only, after whole lines.
    ASSERT_EQ(logs.size(), 1);
    QByteArray log = Sandbox::readBytes(logDir + QLatin1Char('/') + logs.first());
    const bool logFlushed = !cut.syscall || QLatin1String(cut.name) == QLatin1String("AtTheLogRename");
    if (!logFlushed) {
        while (log.endsWith('\0'))
            log.chop(1);
    }
    EXPECT_FALSE(log.contains('\0'));
    EXPECT_TRUE(log.isEmpty() || log.endsWith("\r\n"));
    if (committed) {
        EXPECT_TRUE(log.endsWith(" - Update completed sucessfully.\r\n")) << log.right(200).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, PowerCut, ::testing::ValuesIn(Cuts),
                         [](const ::testing::TestParamInfo<Cut> &info) { return std::string(info.param.name); });
