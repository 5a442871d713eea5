#include "core/partition_table.h"

#include "core/command_runner.h"
#include "core/install_log.h"
#include "core/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <array>
#include <climits>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *PartitionNames[] = {"/boot",     "/service",  "/update",  "/kernel", "/rootfs",
                                          "/tarn_sys", "/tarn_usr", "/qsm_pcm", "/bkp_pcm"};
static_assert(sizeof(PartitionNames) / sizeof(PartitionNames[0]) == PartitionCount,
              "one name per partition");
static_assert(BKP_PCM + 1 == PartitionCount && NO_PARTITION == 10, "partition ids 0..8, none is 10");

std::array<bool, PartitionCount> g_writeRequests{};
std::array<qint64, PartitionCount> g_requiredBytes{};

bool isPartition(int id) { return id >= 0 && id < PartitionCount; }

constexpr int MaxLinkHops = 40; // where the kernel gives up with ELOOP

// Where path lands with its links followed as the kernel follows them: the
// canonical form of its deepest existing part, then the missing rest.
// Empty when the links loop.
QString landingOf(const QString &path, int &hops)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        const QFileInfo missing(path);
        const QString parent = missing.absolutePath();
        if (parent == path)
            return path;
        const QString landing = landingOf(parent, hops);
        return landing.isEmpty() ? QString() : landing + QLatin1Char('/') + missing.fileName();
    }
    if (!S_ISLNK(info.st_mode))
        return QFileInfo(path).canonicalFilePath();
    if (++hops > MaxLinkHops)
        return QString();
    char text[PATH_MAX];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), text, sizeof text);
    if (length <= 0)
        return QString();
    const QString target = QFile::decodeName(QByteArray(text, int(length)));
    if (target.startsWith(QLatin1Char('/')))
        return landingOf(target, hops);
    const QString dir = landingOf(QFileInfo(path).absolutePath(), hops);
    return dir.isEmpty() ? QString() : landingOf(dir + QLatin1Char('/') + target, hops);
}

} // namespace

bool leadsOutOfEmmc(const QString &path)
{
    const QString root = QFileInfo(EmmcRoot()).canonicalFilePath();
    if (root.isEmpty() || root == QLatin1String("/"))
        return false; // nothing to leave: every write fails or stays inside anyway
    QString start = path;
    while (start.size() > 1 && start.endsWith(QLatin1Char('/')))
        start.chop(1);
    int hops = 0;
    const QString landing = QDir::cleanPath(landingOf(start, hops));
    return landing.isEmpty() || (landing != root && !landing.startsWith(root + QLatin1Char('/')));
}

bool hasDotDotComponent(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    return parts.contains(QStringLiteral(".."));
}

namespace {

PartitionId partitionOfPrefix(const QString &path)
{
    for (int id = 0; id < PartitionCount; ++id) {
        if (path.startsWith(QLatin1String(PartitionNames[id])))
            return PartitionId(id);
    }
    return NO_PARTITION;
}

} // namespace

PartitionId partitionOfPath(const QString &path)
{
    return hasDotDotComponent(path) ? NO_PARTITION : partitionOfPrefix(path);
}

FileSystemKind fileSystemOf(int id) { return id == ROOTFS ? EXT3_FS : VFAT_FS; }

FileSystemKind fileSystemOfPath(const QString &path) { return fileSystemOf(partitionOfPrefix(path)); }

bool isValidLinkPath(const QString &linkPath)
{
    return linkPath.startsWith(QLatin1String(PartitionNames[ROOTFS]) + QLatin1Char('/')) &&
           !hasDotDotComponent(linkPath);
}

PartitionId partitionOfMountedPath(const QString &path)
{
    const QString root = EmmcRoot();
    return partitionOfPath(path.startsWith(root) ? path.mid(root.size()) : path);
}

QString partitionName(int id)
{
    return isPartition(id) ? QString::fromLatin1(PartitionNames[id]) : QString();
}

QString partitionMountPoint(int id)
{
    return isPartition(id) ? EmmcRoot() + partitionName(id) : QString();
}

bool writeRequest(int id) { return isPartition(id) && g_writeRequests[id]; }

void setWriteRequest(int id)
{
    if (isPartition(id))
        g_writeRequests[id] = true;
}

qint64 requiredBytes(int id) { return isPartition(id) ? g_requiredBytes[id] : 0; }

void addRequiredBytes(int id, qint64 bytes)
{
    if (isPartition(id))
        g_requiredBytes[id] += bytes;
}

void resetPartitionTables()
{
    g_writeRequests.fill(false);
    g_requiredBytes.fill(0);
}

bool availableSpace(const QString &mountPoint, qint64 &bytes)
{
    QString out;
    QString err;
    if (CommandRunner::run(QStringLiteral("df -k ") + mountPoint, QString(), out, err) != 0) {
        CommandRunner::logOutput(err, true);
        return false;
    }
    const QStringList lines = out.split(QLatin1Char('\n'));
    if (lines.size() < 2 || lines.at(1).isEmpty())
        return false;
    const QStringList fields = lines.at(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.size() < 4)
        return false;
    bool ok = false;
    const int blocks = fields.at(3).toInt(&ok);
    if (!ok) {
        bytes = 0;
        return false;
    }
    bytes = qint64(blocks) * 1024;
    return true;
}
