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
};
