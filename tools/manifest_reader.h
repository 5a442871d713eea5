#pragma once

#include "tools/build_clock.h"
#include "tools/manifest.h"

#include <QString>

// Reads and checks a package manifest (see docs/manifest.md). Nothing is
// opened but the manifest itself; sources are checked by the builder.
class ManifestReader
{
public:
    // Errors reported by one read at most; a last line says when there were more.
    static constexpr int ErrorLimit = 20;

    // On failure `error` holds one line "<manifest>:<line>: <reason>" per
    // faulty element, in document order.
    // Header texts 2 and 3 not given are the clock's now.
    [[nodiscard]] static bool read(const QString &path, Manifest &out, QString &error,
                                   const BuildClock &clock = BuildClock());
    // The same for manifest text whose relative paths resolve against baseDir.
    [[nodiscard]] static bool parse(const QByteArray &xml, const QString &name, const QString &baseDir,
                                    Manifest &out, QString &error, const BuildClock &clock = BuildClock());
};
