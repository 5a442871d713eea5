#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// What the installer will do with a package, judged from its header and the
// fixed fields of its chunks: the same rule functions the installer calls,
// so that "verify" and "build" refuse exactly what an update would refuse or
// silently skip. Both a manifest and a built package are described this way.
struct PlannedChunk {
    quint32 type = 0;
    QString name;      // destination, script name, link path, tar archive path
    QString target;    // link target
    int condition = -1;
    bool checkTarget = false;
};

struct PlannedPackage {
    bool hasHeader = false;
    int packageType = 0;
    int installerLibMajor = 0;
    QString installerLibText; // "major.minor"
    QList<PlannedChunk> chunks;
};

struct RuleFinding {
    enum Subject { Package, Header, Chunk };
    Subject subject = Package;
    int chunk = -1;      // index in PlannedPackage::chunks when subject is Chunk
    bool error = true;   // false: a warning (the installer ignores or tolerates it)
    QString text;
};

namespace InstallRules {

QList<RuleFinding> check(const PlannedPackage &package);

// Where a link's target lies on the instrument, in package paths ("/rootfs/...").
// Relative targets are resolved against the link's directory as written.
QString linkTargetInPackage(const QString &linkPath, const QString &target);

// Where the installer writes a system file ("/boot/MLO", "/service/uImage",
// "/kernel/uImage"); empty for the update launcher's own files, which it
// never extracts, and for other types.
QString systemFileDestination(quint32 type);

} // namespace InstallRules
