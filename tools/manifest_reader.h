#pragma once

#include "tools/manifest.h"

#include <QString>

// Reads and checks a package manifest (see docs/manifest.md). Nothing is
// opened but the manifest itself; sources are checked by the builder.
class ManifestReader
{
public:
    // On failure `error` reads "<manifest>:<line>: <reason>".
    [[nodiscard]] static bool read(const QString &path, Manifest &out, QString &error);
    // The same for manifest text whose relative paths resolve against baseDir.
    [[nodiscard]] static bool parse(const QByteArray &xml, const QString &name, const QString &baseDir,
                                    Manifest &out, QString &error);

    // "service-kernel" -> SERVICE_KERNEL_CHUNK ...; 0 for an unknown kind.
    static int sysFileTypeOf(const QString &kind);
    static QString sysFileKindName(int type);
    // "archive read-only system hidden" -> the FAT flag byte; false on an unknown word.
    static bool parseFatFlags(const QString &words, quint8 &flags);
};
