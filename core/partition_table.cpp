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
#include <mutex>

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

// The walk keeps at most this much text: the kernel refuses longer paths too.
constexpr qsizetype MaxLandingLength = PATH_MAX;

// Pushes the components of a path onto a stack of components still to walk,
// so that the first one is taken next.
void pushComponents(QStringList &pending, const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = parts.size() - 1; i >= 0; --i)
        pending.append(parts.at(i));
}

// A walk of path components, the links on the way followed.
struct LandingWalk {
    QString resolved; // real and free of links; empty stands for "/"
    QStringList pending;
    int hops = 0;
    bool cutShort = false; // the rest was taken as written, below a missing entry or a file
};

// Takes the pending components one by one; returns where the path lands
// (empty: refused).
QString finishLanding(LandingWalk &walk)
{
    QString &resolved = walk.resolved;
    QStringList &pending = walk.pending;
    while (!pending.isEmpty()) {
        const QString part = pending.takeLast();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            resolved.truncate(qMax<qsizetype>(0, resolved.lastIndexOf(QLatin1Char('/'))));
            continue;
        }
        QString candidate = resolved + QLatin1Char('/') + part;
        if (candidate.size() > MaxLandingLength)
            return QString();
        const QByteArray native = QFile::encodeName(candidate);
        struct stat info;
        const bool exists = ::lstat(native.constData(), &info) == 0;
        if (!exists || (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode) && !pending.isEmpty())) {
            // Nothing below a missing entry or a file is followed: the rest lands as written.
            walk.cutShort = true;
            while (!pending.isEmpty() && candidate.size() <= MaxLandingLength)
                candidate += QLatin1Char('/') + pending.takeLast();
            return candidate.size() > MaxLandingLength ? QString() : QDir::cleanPath(candidate);
        }
        if (!S_ISLNK(info.st_mode)) {
            resolved = candidate;
            continue;
        }
        if (++walk.hops > MaxLinkHops)
            return QString();
        char text[PATH_MAX];
        const ssize_t length = ::readlink(native.constData(), text, sizeof text);
        if (length <= 0 || length >= ssize_t(sizeof text))
            return QString();
        const QString target = QFile::decodeName(QByteArray(text, int(length)));
        if (target.startsWith(QLatin1Char('/')))
            resolved.clear();
        pushComponents(pending, target);
        if (pending.size() > MaxLandingLength)
            return QString(); // a link chain that only grows
    }
    return resolved.isEmpty() ? QStringLiteral("/") : resolved;
}

struct ResolvedRoot {
    QString configured;
    QString canonical;
    // The walk once the configured root's own components are behind it;
    // walked is false where the root is no directory reached that way.
    LandingWalk atRoot;
    bool walked = false;
};

struct RootCache {
    std::mutex mutex;
    bool valid = false;
    ResolvedRoot root;
};

RootCache &rootCache()
{
    static RootCache cache;
    return cache;
}

// The eMMC root is resolved once per run and setting: every check of a run asks for it.
ResolvedRoot resolvedRoot()
{
    RootCache &cache = rootCache();
    const QString configured = EmmcRoot();
    std::lock_guard<std::mutex> lock(cache.mutex);
    ResolvedRoot &root = cache.root;
    if (!cache.valid || root.canonical.isEmpty() || root.configured != configured) {
        cache.valid = true;
        root.configured = configured;
        root.canonical = QFileInfo(configured).canonicalFilePath();
        root.atRoot = LandingWalk();
        pushComponents(root.atRoot.pending, configured);
        root.walked = configured.startsWith(QLatin1Char('/')) && !root.canonical.isEmpty() &&
                      QFileInfo(root.canonical).isDir() && finishLanding(root.atRoot) == root.canonical;
    }
    return root;
}

} // namespace

namespace {

// A walk of many directories (a tar of a whole tree, say) keeps its memory bounded.
constexpr qsizetype MaxCachedDirectories = 4096;

bool outsideRoot(const QString &landing, const QString &canonical)
{
    return landing.isEmpty() || (landing != canonical && !landing.startsWith(canonical + QLatin1Char('/')));
}

} // namespace

QString landingOf(const QString &path)
{
    if (QFile::encodeName(path).size() >= PATH_MAX)
        return QString();
    LandingWalk walk;
    pushComponents(walk.pending,
                   path.startsWith(QLatin1Char('/')) ? path : QDir::currentPath() + QLatin1Char('/') + path);
    return finishLanding(walk);
}

void forgetResolvedEmmcRoot()
{
    RootCache &cache = rootCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.valid = false;
}

bool leadsOutOfEmmc(const QString &path)
{
    // Longer paths fail in the kernel anyway; refusing them keeps every check bounded.
    if (QFile::encodeName(path).size() >= PATH_MAX)
        return true;
    ResolvedRoot root = resolvedRoot();
    if (root.canonical.isEmpty() || root.canonical == QLatin1String("/"))
        return false; // nothing to leave: every write fails or stays inside anyway
    QString landing;
    if (root.walked && path.startsWith(root.configured + QLatin1Char('/'))) {
        // The root's components were walked once; only the rest is walked here.
        pushComponents(root.atRoot.pending, path.mid(root.configured.size()));
        landing = finishLanding(root.atRoot);
    } else {
        landing = landingOf(path);
    }
    return outsideRoot(landing, root.canonical);
}

const LandingCache::Directory &LandingCache::directoryOf(const QString &directory)
{
    const auto known = directories.constFind(directory);
    if (known != directories.cend())
        return *known;
    if (directories.size() >= MaxCachedDirectories)
        directories.clear();
    const ResolvedRoot root = resolvedRoot();
    Directory entry;
    entry.isDir = QFileInfo(directory).isDir();
    if (root.walked && directory.startsWith(root.configured + QLatin1Char('/'))) {
        LandingWalk walk = root.atRoot;
        pushComponents(walk.pending, directory.mid(root.configured.size()));
        entry.walked = !finishLanding(walk).isEmpty() && !walk.cutShort;
        entry.resolved = walk.resolved;
        entry.hops = walk.hops;
    }
    return *directories.insert(directory, entry);
}

bool LandingCache::leadsOut(const QString &path)
{
    if (QFile::encodeName(path).size() >= PATH_MAX)
        return true;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    if (slash <= 0 || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return leadsOutOfEmmc(path);
    const ResolvedRoot root = resolvedRoot();
    if (root.canonical.isEmpty() || root.canonical == QLatin1String("/"))
        return false;
    if (root.configured != rootConfigured || root.canonical != rootCanonical) {
        directories.clear(); // another root (a test moving it): nothing walked so far holds
        rootConfigured = root.configured;
        rootCanonical = root.canonical;
    }
    const Directory &directory = directoryOf(path.left(slash));
    if (!directory.walked)
        return leadsOutOfEmmc(path);
    // The directory's walk, continued by the last component alone: the same
    // steps as walking the whole path.
    LandingWalk walk;
    walk.resolved = directory.resolved;
    walk.hops = directory.hops;
    walk.pending.append(name);
    return outsideRoot(finishLanding(walk), root.canonical);
}

bool LandingCache::directoryExists(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QFileInfo(QFileInfo(path).absolutePath()).isDir();
    return directoryOf(path.left(slash)).isDir;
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
