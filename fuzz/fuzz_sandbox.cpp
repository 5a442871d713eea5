/*
 * Gives a fuzz harness a throwaway device tree and checks after an input that nothing leaked out
 * of it. The constructor makes the work directory once and points the environment into it; begin()
 * rebuilds the tree, clears the global install state, enters the empty working directory and arms
 * the write guard. finish() checks, cleans up and undoes the last two steps, so the two must be
 * called in pairs around an input. Failed checks end in require(), which aborts the process.
 */
#include "fuzz/fuzz_sandbox.h"

#include "fuzz/in_process_commands.h"
#include "fuzz/write_guard.h"
#include "core/command_runner.h"
#include "core/paths.h"
#include "core/settings.h"
#include "package/header_chunk.h"
#include "core/bytes_to_process.h"
#include "core/condition_table.h"
#include "core/partition_table.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

namespace {

const char *const Partitions[] = {"boot",     "service",  "update",  "kernel", "rootfs",
                                  "tarn_sys", "tarn_usr", "qsm_pcm", "bkp_pcm"};

void setEnv(const char *name, const QString &value) { qputenv(name, QFile::encodeName(value)); }

} // namespace

FuzzSandbox &FuzzSandbox::instance()
{
    // Built on the first call and destroyed at a normal exit; an abort skips the destructor and
    // leaves the work directory behind.
    static FuzzSandbox sandbox;
    return sandbox;
}

FuzzSandbox::FuzzSandbox()
{
    // Every input makes and removes a device tree: on a disk file system the
    // metadata writes, not the installer, would set the pace.
    QString parent = qEnvironmentVariable("VEX_FUZZ_TMPDIR");
    // A missing /dev/shm also counts as not writable. QDir::tempPath() is asked here, before
    // TMPDIR is redirected below.
    if (parent.isEmpty())
        parent = QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    QByteArray pattern = QFile::encodeName(parent + QStringLiteral("/vex-fuzz-XXXXXX"));
    // mkdtemp replaces the X's in place, so the final name is read back from the same buffer.
    if (!::mkdtemp(pattern.data())) {
        std::perror("vex fuzz: mkdtemp");
        std::abort();
    }
    work = QFile::decodeName(pattern);
    box = work + QStringLiteral("/box");
    cwd = work + QStringLiteral("/cwd");
    require(QDir().mkpath(cwd) && QDir().mkpath(work + QStringLiteral("/scratch")), "the work directory is made");
    // The canonical form, as QDir::currentPath() will report it.
    cwd = QFileInfo(cwd).canonicalFilePath();
    // The variables must be set before Settings::reload(), which reads them again.
    setEnv("TMPDIR", work + QStringLiteral("/scratch"));
    setEnv("VEX_EMMC_ROOT", box + QStringLiteral("/emmc"));
    setEnv("VEX_TEMP_ROOT", box + QStringLiteral("/tmp"));
    setEnv("VEX_BOOT_PARAMS_DEVICE", box + QStringLiteral("/ocm_ram"));
    setEnv("VEX_PRODUCT_ID_FILE", box + QStringLiteral("/board_product_id"));
    setEnv("VEX_FAT_ATTRIBUTES", QStringLiteral("xattr"));
    setEnv("VEX_POWER_OFF_COMMAND", QStringLiteral("true"));
    Settings::reload();
    // Diagnostics of rejected input would drown the fuzzer's own lines.
    if (!qEnvironmentVariableIsSet("VEX_FUZZ_VERBOSE"))
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    CommandRunner::setProcessFunction(InProcessCommands::run);
    vexWriteGuardAllow(QFile::encodeName(work).constData());
}

FuzzSandbox::~FuzzSandbox()
{
    // An exit in the middle of an input arrives here with the guard still armed.
    vexWriteGuardArm(0);
    (void)QDir(work).removeRecursively();
}

void FuzzSandbox::begin()
{
    (void)QDir(box).removeRecursively();
    (void)QDir(work + QStringLiteral("/scratch")).removeRecursively();
    // finish() leaves the scratch directory alone, so its leftovers go only here.
    bool ok = QDir().mkpath(work + QStringLiteral("/scratch")) && QDir().mkpath(ScriptDir());
    for (const char *partition : Partitions)
        ok = ok && QDir().mkpath(EmmcRoot() + QLatin1Char('/') + QLatin1String(partition));
    require(ok && QDir().mkpath(LogDir()), "the device tree is made");

    // State kept from the previous input would make a result depend on the order of inputs, and a
    // failure hard to replay alone.
    ConditionTable::reset();
    resetBytesToProcess();
    resetPartitionTables();
    setPackageTypeCode(0);
    for (int i = 0; i < 6; ++i)
        setHeaderText(i, QString());
    // Only while an input runs: the fuzzer resolves its own relative paths between inputs.
    outerCwd = QDir::currentPath();
    require(QDir::setCurrent(cwd), "the working directory is set");
    vexWriteGuardArm(1);
}

void FuzzSandbox::requireWorkingDirectory() const
{
    require(QDir::currentPath() == cwd, "the working directory is unchanged");
}

void FuzzSandbox::finish()
{
    requireWorkingDirectory();
    // Hidden adds dot files; System adds broken links, FIFOs and the like, which a plain listing
    // omits.
    require(QDir(cwd).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty(),
            "nothing is written to the working directory");
    // Removing what the input made, under the guard: a removal through a link must not leave the tree.
    (void)QDir(box).removeRecursively();
    vexWriteGuardArm(0);
    require(QDir::setCurrent(outerCwd), "the working directory is restored");
}

bool FuzzSandbox::writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // A short write counts as failure too.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QString FuzzSandbox::keepFile(const QString &name, const QByteArray &data) const
{
    const QString path = work + QLatin1Char('/') + name;
    require(writeFile(path, data), "a file of the harness is written");
    return path;
}

void FuzzSandbox::require(bool ok, const char *what)
{
    if (ok)
        return;
    // The fuzzer saves the failing input while the abort is handled, outside the work directory,
    // which an armed guard would not allow.
    vexWriteGuardArm(0);
    std::fprintf(stderr, "\n*** harness check failed: %s\n", what);
    std::abort();
}
