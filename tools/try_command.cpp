#include "tools/try_command.h"

#include "core/partition_table.h"
#include "tools/option_parser.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>

#include <sys/stat.h>

namespace {

enum Status { Success = OptionParser::Success, Failure = OptionParser::Failure, Usage = OptionParser::Usage };

const char TryHelp[] =
    "Usage: vex-pkg-tool try PKG [--device DIR] [--keep]\n"
    "\n"
    "Installs PKG for real with vex-pkg-install -p into a temporary copy of the\n"
    "device tree DIR (the layout of the instrument's /emmc; by default an empty\n"
    "one with the nine partitions), with the sandbox settings (VEX_EMMC_ROOT\n"
    "and the others), the stand-ins for mount, umount and df installed with\n"
    "this tool, board product id 5 and the window offscreen. Prints the\n"
    "outcome, the install log's path and what changed in the tree. DIR itself\n"
    "is never written. The package's scripts run on this machine, as the user\n"
    "who runs try: try only packages you trust.\n"
    "\n"
    "vex-pkg-install is taken from beside this tool, from ../sbin, then from\n"
    "PATH, /usr/sbin and /sbin.\n"
    "\n"
    "Exit status: 0 when the update succeeded, 1 when it failed, 2 for a usage\n"
    "error or a sandbox that cannot be set up.\n"
    "\n"
    "Options:\n"
    "  --device DIR   the device tree to copy (default: an empty one)\n"
    "  --keep         keep the temporary tree (and the installer's output) and\n"
    "                 print where it is; without it only the log is kept\n"
    "  -h, --help     this text\n";


int trouble(QTextStream &err, const QString &message)
{
    err << "vex-pkg-tool: " << message << '\n';
    return Usage;
}

QString programDir()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

QString findInstaller()
{
    const QString dir = programDir();
    for (const QString &candidate : {dir + QStringLiteral("/vex-pkg-install"), dir + QStringLiteral("/../sbin/vex-pkg-install")}) {
        if (QFileInfo(candidate).isExecutable())
            return QFileInfo(candidate).canonicalFilePath();
    }
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("vex-pkg-install"));
    if (!onPath.isEmpty())
        return onPath;
    return QStandardPaths::findExecutable(QStringLiteral("vex-pkg-install"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

// Installed with the tool under share/vex-pkg-tool; the build tree has the same layout.
QString findStandIns()
{
    const QString dir = QDir::cleanPath(programDir() + QStringLiteral("/../share/vex-pkg-tool/stand-ins"));
    for (const char *name : {"mount", "umount", "df"}) {
        if (!QFileInfo(dir + QLatin1Char('/') + QLatin1String(name)).isExecutable())
            return QString();
    }
    return dir;
}

// What identifies an entry of the tree: type, mode, owner, size and content or link text.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = path.mid(root.size());
        if (name.startsWith(QLatin1String("/update/LOG/")))
            continue; // the log is reported on its own
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        QByteArray id = QByteArray::number(uint(info.st_mode), 8) + ' ' + QByteArray::number(uint(info.st_uid)) + ':'
            + QByteArray::number(uint(info.st_gid)) + ' ';
        if (S_ISLNK(info.st_mode)) {
            id += QFile::encodeName(QFile::symLinkTarget(path));
        } else if (S_ISREG(info.st_mode)) {
            QFile file(path);
            QCryptographicHash hash(QCryptographicHash::Md5);
            if (file.open(QIODevice::ReadOnly) && hash.addData(&file))
                id += QByteArray::number(qint64(info.st_size)) + ' ' + hash.result().toHex();
        }
        entries.insert(name, id);
    }
    return entries;
}

bool makeEmptyDevice(const QString &emmc)
{
    for (int id = 0; id < PartitionCount; ++id) {
        if (!QDir().mkpath(emmc + partitionName(id)))
            return false;
    }
    return QDir().mkpath(emmc + QStringLiteral("/update/LOG"));
}

bool copyDevice(const QString &from, const QString &emmc, QString &error)
{
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("--"), from + QStringLiteral("/."), emmc});
    if (!cp.waitForFinished(-1) || cp.exitStatus() != QProcess::NormalExit || cp.exitCode() != 0) {
        error = QStringLiteral("cannot copy %1: %2").arg(from, QString::fromLocal8Bit(cp.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

// Every partition directory the tree has starts mounted read-only, as on the instrument.
bool writeMountTable(const QString &emmc, const QString &state)
{
    QByteArray table;
    for (int id = 0; id < PartitionCount; ++id) {
        const QString point = emmc + partitionName(id);
        if (QFileInfo(point).isDir())
            table += "stand-in on " + QFile::encodeName(point) + " type stand-in (ro,relatime)\n";
    }
    QFile mtab(state + QStringLiteral("/mtab"));
    return mtab.open(QIODevice::WriteOnly) && mtab.write(table) == table.size();
}

QString newestLog(const QString &logDir)
{
    const QStringList logs = QDir(logDir).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name);
    return logs.isEmpty() ? QString() : logDir + QLatin1Char('/') + logs.last();
}

void printChanges(const QMap<QString, QByteArray> &before, const QMap<QString, QByteArray> &after, QTextStream &out)
{
    QStringList lines;
    int created = 0, changed = 0, removed = 0;
    for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
        if (!before.contains(it.key())) {
            ++created;
            lines << QStringLiteral("  + ") + it.key();
        } else if (before.value(it.key()) != it.value()) {
            ++changed;
            lines << QStringLiteral("  ~ ") + it.key();
        }
    }
    for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
        if (!after.contains(it.key())) {
            ++removed;
            lines << QStringLiteral("  - ") + it.key();
        }
    }
    // By path, after the marker.
    std::sort(lines.begin(), lines.end(), [](const QString &a, const QString &b) { return a.mid(4) < b.mid(4); });
    out << "changes: " << created << " created, " << changed << " changed, " << removed << " removed\n";
    for (const QString &line : lines)
        out << line << '\n';
}

} // namespace

int runTryCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    OptionParser options(QStringLiteral("try"), TryHelp);
    options.option("device", true).option("keep", false);
    if (!options.parse(arguments, out, err))
        return options.status();
    const QStringList positional = options.operands();
    if (positional.size() != 1)
        return options.usageError(err, QStringLiteral("try takes one package"));
    const QString device = options.value("device");
    const bool keep = options.isSet("keep");
    const QString package = QFileInfo(positional.first()).absoluteFilePath();
    if (!QFileInfo::exists(package))
        return trouble(err, positional.first() + QStringLiteral(": no such package"));
    if (!device.isEmpty() && !QFileInfo(device).isDir())
        return trouble(err, device + QStringLiteral(": not a directory"));
    const QString installer = findInstaller();
    if (installer.isEmpty())
        return trouble(err, QStringLiteral("vex-pkg-install not found beside this tool, in ../sbin or on PATH"));
    const QString standIns = findStandIns();
    if (standIns.isEmpty())
        return trouble(err, QStringLiteral("the stand-ins for mount, umount and df are not installed in ") +
                                QDir::cleanPath(programDir() + QStringLiteral("/../share/vex-pkg-tool/stand-ins")));

    QTemporaryDir box(QDir::tempPath() + QStringLiteral("/vex-pkg-try-XXXXXX"));
    if (!box.isValid())
        return trouble(err, QStringLiteral("no temporary directory: ") + box.errorString());
    box.setAutoRemove(!keep);
    const QString emmc = box.filePath(QStringLiteral("emmc"));
    const QString state = box.filePath(QStringLiteral("standin"));
    QString error;
    for (const char *dir : {"emmc", "tmp", "standin", "xdg"})
        QDir(box.path()).mkdir(QLatin1String(dir));
    QFile::setPermissions(box.filePath(QStringLiteral("xdg")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (device.isEmpty() ? !makeEmptyDevice(emmc) : !copyDevice(QFileInfo(device).absoluteFilePath(), emmc, error))
        return trouble(err, error.isEmpty() ? QStringLiteral("cannot make the device tree in ") + emmc : error);
    QFile productId(box.filePath(QStringLiteral("board_product_id")));
    if (!writeMountTable(emmc, state) || !productId.open(QIODevice::WriteOnly) || productId.write("5\n") != 2)
        return trouble(err, QStringLiteral("cannot write the sandbox's files in ") + box.path());
    productId.close();

    out << "try: " << positional.first() << " into " << (device.isEmpty() ? QStringLiteral("an empty device tree") : QStringLiteral("a copy of ") + device)
        << " at " << emmc << '\n';
    out << "installer: " << installer << '\n';
    out.flush();
    const QMap<QString, QByteArray> before = snapshot(emmc);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"VEX_KEYRING", "VEX_PROGRESS_SOCKET", "VEX_BOOT_PARAMS_DEVICE"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("VEX_EMMC_ROOT"), emmc);
    env.insert(QStringLiteral("VEX_TEMP_ROOT"), box.filePath(QStringLiteral("tmp")));
    env.insert(QStringLiteral("VEX_BOOT_PARAMS_DEVICE"), box.filePath(QStringLiteral("ocm_ram")));
    env.insert(QStringLiteral("VEX_PRODUCT_ID_FILE"), productId.fileName());
    env.insert(QStringLiteral("VEX_POWER_OFF_COMMAND"), QStringLiteral("true"));
    env.insert(QStringLiteral("VEX_FAT_ATTRIBUTES"), QStringLiteral("xattr"));
    env.insert(QStringLiteral("VEX_QUIT_WHEN_DONE"), QStringLiteral("1"));
    env.insert(QStringLiteral("VEX_STANDIN_STATE"), state);
    env.insert(QStringLiteral("PATH"), standIns + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), box.filePath(QStringLiteral("xdg")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    QProcess run;
    run.setProcessEnvironment(env);
    run.setWorkingDirectory(box.path());
    run.setStandardOutputFile(box.filePath(QStringLiteral("installer.out")));
    run.setStandardErrorFile(box.filePath(QStringLiteral("installer.err")));
    run.start(installer, {QStringLiteral("-p"), package});
    if (!run.waitForStarted(30000))
        return trouble(err, installer + QStringLiteral(": cannot be started: ") + run.errorString());
    run.waitForFinished(-1); // an update takes as long as it takes
    const bool succeeded = run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;

    out << "outcome: " << (succeeded ? "SYSTEM UPDATE COMPLETED" : "SYSTEM UPDATE FAILED") << " (vex-pkg-install exit status "
        << (run.exitStatus() == QProcess::NormalExit ? QString::number(run.exitCode()) : QStringLiteral("crashed")) << ")\n";
    QString log = newestLog(emmc + QStringLiteral("/update/LOG"));
    if (!keep && !log.isEmpty()) {
        // The tree goes away; the log stays, beside where the tree was.
        const QString kept = box.path() + QLatin1Char('-') + QFileInfo(log).fileName();
        log = QFile::copy(log, kept) ? kept : QString();
    }
    out << "log: " << (log.isEmpty() ? QStringLiteral("none written") : log) << '\n';
    printChanges(before, snapshot(emmc), out);
    if (keep) {
        out << "kept: " << box.path() << " (device tree emmc/, installer.out and installer.err, stand-in calls in "
            << "standin/calls)\n";
    }
    return succeeded ? Success : Failure;
}
