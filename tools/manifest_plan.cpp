/*
 * Turns a manifest into the list of chunks a build would write, runs the install rules on that
 * list, and maps each finding back to a line of the manifest. planOf() and check() depend on the
 * same layout: two leading chunks, then one chunk per entry in manifest order.
 */
#include "tools/manifest_plan.h"

#include "package/chunk.h"
#include "tools/tar_chunk_builder.h"

namespace {

// The chunks the builder writes before the entries: header and manifest.
constexpr int LeadingChunks = 2;

quint32 chunkTypeOf(const ManifestEntry &entry)
{
    switch (entry.kind) {
    case ManifestEntry::Script:
        return SCRIPT_CHUNK;
    case ManifestEntry::SysFile:
        return quint32(entry.sysFileType);
    case ManifestEntry::Dir:
        return DIR_CHUNK;
    case ManifestEntry::File:
        return FILE_CHUNK;
    case ManifestEntry::Link:
        return LINK_CHUNK;
    case ManifestEntry::Tar:
        return TAR_CHUNK;
    }
    return XML_CHUNK;
}

} // namespace

namespace ManifestPlan {

PlannedPackage planOf(const Manifest &manifest)
{
    PlannedPackage plan;
    plan.hasHeader = true;
    plan.packageType = manifest.header.packageTypeCode;
    plan.installerLibMajor = manifest.header.installerLibMajor;
    plan.installerLibText =
        QStringLiteral("%1.%2").arg(manifest.header.installerLibMajor).arg(manifest.header.installerLibMinor);
    PlannedChunk header;
    header.type = HEADER_CHUNK;
    PlannedChunk xml;
    xml.type = XML_CHUNK;
    // These two must agree in number with LeadingChunks, or check() would report the lines of the
    // wrong entries.
    plan.chunks << header << xml;
    for (const ManifestEntry &entry : manifest.entries) {
        PlannedChunk c;
        c.type = chunkTypeOf(entry);
        c.name = entry.destination;
        // A tar entry's destination is only a directory; the rules expect the path of the archive,
        // as in a built package.
        if (entry.kind == ManifestEntry::Tar)
            c.name = TarChunkBuilder::archivePath(entry);
        c.target = entry.target;
        c.condition = entry.condition;
        c.checkTarget = entry.checkTarget;
        plan.chunks << c;
    }
    return plan;
}

void check(const Manifest &manifest, QStringList &errors, QStringList &warnings)
{
    for (const RuleFinding &f : InstallRules::check(planOf(manifest))) {
        int line = manifest.headerLine;
        // A finding on chunk 5 belongs to entry 3, as 5 - 2 = 3. Findings on the package, the
        // header or the XML chunk have no entry and keep the header's line.
        if (f.subject == RuleFinding::Chunk && f.chunk >= LeadingChunks)
            line = manifest.entries.at(f.chunk - LeadingChunks).line;
        const QString text = manifest.path + QLatin1Char(':') + QString::number(line) + QStringLiteral(": ") + f.text;
        (f.error ? errors : warnings) << text;
    }
}

} // namespace ManifestPlan
