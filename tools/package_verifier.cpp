/*
 * Examines a package the way the installer would and collects everything that is wrong or doubtful
 * as findings. verify() first runs the integrity check over the whole package, then has
 * InstallRules judge a plan made from the inventory, then visits the chunks in order, where
 * checkChunk() picks a payload check by type. The state of one pass lives in Run; findings,
 * digests and counters live in the object and are cleared by reset(). An unreadable chunk does not
 * end the run, so a single pass reports problems from the entire package.
 */
#include "tools/package_verifier.h"

#include "core/constants.h"
#include "phases/sys_file_chunk.h"
#include "package/chunk.h"
#include "package/composite_file.h"
#include "package/header_chunk.h"
#include "package/package_integrity.h"
#include "tools/format_names.h"
#include "tools/install_rules.h"
#include "tools/package_inventory.h"
#include "tools/payload_check.h"
#include "tools/tar_archive_check.h"

#include <QHash>

#include <array>

namespace {

QString where(const ChunkRecord &c)
{
    // Gives a prefix such as "offset 512: ", the type, the name if there is one, and a closing
    // colon.
    QString text = QStringLiteral("offset %1: %2").arg(c.offset).arg(FormatNames::chunkType(c.type));
    if (!c.name.isEmpty())
        text += QLatin1Char(' ') + c.name;
    return text + QStringLiteral(": ");
}

PlannedPackage planOf(const PackageInventory &inventory)
{
    PlannedPackage plan;
    const HeaderRecord &h = inventory.header;
    // A damaged header counts as none for the rules.
    plan.hasHeader = h.found && h.valid;
    plan.packageType = h.fields.typeCode;
    plan.installerLibMajor = h.fields.installerMajor;
    plan.installerLibText = h.fields.installerVersionText();
    for (const ChunkRecord &c : inventory.chunks) {
        PlannedChunk planned;
        planned.type = c.type;
        planned.name = c.name;
        planned.target = c.target;
        planned.condition = c.condition;
        planned.checkTarget = c.checkTarget == 1;
        // A chunk whose fields cannot be read is reported as such, not judged.
        if (!c.complete || !c.fieldsValid)
            planned.type = XML_CHUNK;
        // Unreadable chunks are appended too, so an index in the plan is the same index in the
        // inventory. verify() relies on this when it files rule findings by chunk number.
        plan.chunks.append(planned);
    }
    return plan;
}

} // namespace

qint64 PackageVerifier::bytesToRead(const PackageInventory &inventory)
{
    // The integrity check reads the whole package when there is a chunk, and each payload is then
    // read again. A package of 10000 bytes with payloads of 3000 and 4000 gives 17000, or 7000
    // without an integrity chunk. The total must match what checkIntegrity() and checkChunk()
    // report as progress.
    qint64 total = inventory.integrity.hasChunk ? inventory.totalSize : 0;
    for (const ChunkRecord &c : inventory.chunks) {
        if (carriesPayload(c))
            total += c.payloadSize;
    }
    return total;
}

// The installer's own check, with the keyring given (if any).
void PackageVerifier::checkIntegrity(CompositeFile &package)
{
    const bool ok = PackageIntegrity::check(package, keyring, report, progress);
    integrityLines = report.passed;
    if (report.hasChunk && report.formatVersion > 0)
        integrityLines.append(report.blockSize > 0 ? QStringLiteral("integrity chunk version %1, %2 %3 of %4 bytes")
                                                          .arg(report.formatVersion)
                                                          .arg(report.blockCount)
                                                          .arg(QLatin1String(report.blockCount == 1 ? "block" : "blocks"))
                                                          .arg(report.blockSize)
                                                    : QStringLiteral("integrity chunk version %1").arg(report.formatVersion));
    // A refused package is still examined chunk by chunk, as its bytes come.
    if (!ok)
        package.verifyWith(nullptr);
    // A refusal is an error, while a missing chunk is only a warning. The -1 marks a finding about
    // the package as a whole.
    if (!ok)
        add(true, -1, QString(), QStringLiteral("integrity: ") + report.refusal);
    else if (!report.hasChunk)
        add(false, -1, QString(),
            QStringLiteral("no integrity chunk: the package is unprotected (a cut or damaged copy is not "
                           "refused before it installs)"));
}

void PackageVerifier::add(bool error, int chunk, const QString &prefix, const QString &text)
{
    // The finding keeps the bare text next to the full line, so a reader that has the chunk number
    // can do without the prefix.
    Finding f;
    f.error = error;
    f.chunk = chunk;
    f.text = text;
    f.line = prefix + text;
    all.append(f);
}

QStringList PackageVerifier::lines(bool errors) const
{
    // Findings keep the order in which they were added.
    QStringList out;
    for (const Finding &f : all) {
        if (f.error == errors)
            out << f.line;
    }
    return out;
}

void PackageVerifier::reset()
{
    all.clear();
    integrityLines.clear();
    sha256s.clear();
    report = IntegrityReport();
    checked = 0;
}

bool PackageVerifier::verify(const QString &path)
{
    // The other overload resets again; this call is needed for the path that returns early, so
    // that no old findings stay beside the new one.
    reset();
    PackageInventory inventory;
    if (!inventory.read(path)) {
        add(true, -1, QString(), inventory.error);
        return false;
    }
    return verify(path, inventory);
}

// One verify run: the package open, the chunks read and the rule findings
// filed under their chunks.
struct PackageVerifier::Run {
    // The package and the inventory are only referenced and must outlive the run.
    CompositeFile &package;
    const PackageInventory &inventory;
    PayloadCheck payloads;
    // Stays -1 when the package has no header chunk, which matches no index.
    int headerIndex = -1;
    // Findings of the installer's rules by chunk index, held back until checkChunk() reaches that
    // chunk.
    QHash<int, QList<RuleFinding>> rules;
};

// None where the installer reads no payload (xml, header, dir, link, unknown types).
PackageVerifier::PayloadChecker PackageVerifier::payloadCheckOf(quint32 type)
{
    // Built once, on the first call. Slots not filled here stay null, which means there is no
    // payload to check.
    static const std::array<PayloadChecker, CHUNK_TYPE_COUNT> table = [] {
        std::array<PayloadChecker, CHUNK_TYPE_COUNT> byType{};
        for (int t = 0; t < CHUNK_TYPE_COUNT; ++t) {
            if (SysFileChunk::isSysFileType(t))
                byType[size_t(t)] = &PackageVerifier::checkStoredPayload;
        }
        byType[SCRIPT_CHUNK] = &PackageVerifier::checkStoredPayload;
        byType[FILE_CHUNK] = &PackageVerifier::checkFilePayload;
        byType[TAR_CHUNK] = &PackageVerifier::checkArchive;
        return byType;
    }();
    // The type is a number read from the package, so it is checked against the table's size before
    // use.
    return type < quint32(CHUNK_TYPE_COUNT) ? table[type] : nullptr;
}

bool PackageVerifier::carriesPayload(const ChunkRecord &c)
{
    return c.complete && c.fieldsValid && payloadCheckOf(c.type) != nullptr;
}

void PackageVerifier::chunkFinding(const Run &run, int index, bool error, const QString &text)
{
    add(error, index, where(run.inventory.chunks.at(index)), text);
}

void PackageVerifier::keepSha256(const Run &run, int index)
{
    // Takes the digest of the payload processed last, so it must be called before another payload
    // goes through run.payloads.
    if (withSha256)
        sha256s.insert(index, run.payloads.sha256());
}

// Scripts and system files: the stored bytes are the installed file.
void PackageVerifier::checkStoredPayload(Run &run, int index)
{
    const ChunkRecord &c = run.inventory.chunks.at(index);
    QByteArray md5;
    // The bytes are hashed as stored, without decoding. A SHA-256 is kept only when the MD5
    // matches, so a damaged payload never gets one.
    if (!run.payloads.plainDigest(run.package, c.payloadOffset, c.payloadSize, md5)) {
        chunkFinding(run, index, true, QStringLiteral("the payload cannot be read"));
    } else if (md5 == c.digest) {
        keepSha256(run, index);
    } else {
        const QString problem = QStringLiteral("MD5 mismatch: the payload does not match its digest");
        // The update launcher's own files: this installer skips them.
        if (c.type < SERVICE_KERNEL_CHUNK)
            chunkFinding(run, index, false, problem + QStringLiteral(" (a file this installer never extracts)"));
        else
            chunkFinding(run, index, true, problem);
    }
}

// File chunks: decoded as the installer decodes them, within the installed size.
void PackageVerifier::checkFilePayload(Run &run, int index)
{
    const ChunkRecord &c = run.inventory.chunks.at(index);
    QByteArray md5;
    quint64 size = 0;
    const bool decoded = run.payloads.decodedDigest(run.package, c.payloadOffset, c.payloadSize, c.compression,
                                                    c.cipher, md5, size, qint64(c.installedSize));
    // Warnings are passed on only after a successful decode; a failed one is reported through its
    // error alone.
    if (decoded && !run.payloads.warningString().isEmpty())
        chunkFinding(run, index, false, run.payloads.warningString());
    if (!decoded) {
        chunkFinding(run, index, true, run.payloads.errorString());
    } else if (md5 != c.digest) {
        chunkFinding(run, index, true, QStringLiteral("MD5 mismatch: the decoded file does not match its digest"));
    } else {
        keepSha256(run, index);
        // The digest has already proved the content here, so a wrong size is only a warning: a
        // chunk that states 1000 bytes and decodes to 990 with the right MD5 is still accepted.
        if (size != quint64(c.installedSize))
            chunkFinding(run, index, false,
                         QStringLiteral("the installed size reads %1 bytes, the file has %2")
                             .arg(c.installedSize)
                             .arg(size));
    }
}

// Tar chunks: the archive read in place, its lists checked against its members.
void PackageVerifier::checkArchive(Run &run, int index)
{
    const ChunkRecord &c = run.inventory.chunks.at(index);
    TarArchiveCheck archive;
    QByteArray md5;
    if (!archive.check(run.package, c.payloadOffset, c.payloadSize, c.name)) {
        // Each problem becomes an error of its own, so one archive can add several.
        for (const QString &problem : archive.problems())
            chunkFinding(run, index, true, problem);
    } else if (withSha256 && run.payloads.plainDigest(run.package, c.payloadOffset, c.payloadSize, md5)) {
        keepSha256(run, index);
    }
}

void PackageVerifier::checkChunk(Run &run, int index)
{
    const ChunkRecord &c = run.inventory.chunks.at(index);
    // Counted before any test, so damaged chunks are included.
    ++checked;
    if (index == run.headerIndex) {
        HeaderChunk header;
        ExtractionContext context;
        context.chunkSize = c.size;
        // The header is parsed again by the installer's own HeaderChunk, which expects the package
        // to stand at the body, just past the chunk header, and the body's size in the context.
        if (!c.complete || !run.package.seek(c.offset + ChunkHeaderSize) || !header.install(run.package, context))
            add(true, index, QStringLiteral("offset %1: header: ").arg(c.offset),
                QStringLiteral("the header chunk cannot be read"));
    }
    // Rule findings come before the damage tests below, which may return early; otherwise they
    // would be lost for a damaged chunk.
    for (const RuleFinding &f : run.rules.value(index))
        chunkFinding(run, index, f.error, f.text);
    // A body of 200 bytes that starts at 900 in a package of 1000 is reported with 100 bytes
    // missing. The sum is done in 64 bits, and the payload is not looked at.
    if (!c.complete) {
        chunkFinding(run, index, true,
                     QStringLiteral("the body of %1 bytes runs past the end of the package (%2 bytes missing)")
                         .arg(c.size)
                         .arg(c.offset + ChunkHeaderSize + qint64(c.size) - run.inventory.totalSize));
        return;
    }
    // The header the installer reads is not reported here, because the attempt to parse it above
    // covers it. A damaged second header is a warning; for other chunk types unreadable fields are
    // an error.
    if (!c.fieldsValid) {
        if (c.type == HEADER_CHUNK && index != run.headerIndex)
            chunkFinding(run, index, false, QStringLiteral("a second header chunk, never read by the installer, is damaged"));
        else if (c.type != HEADER_CHUNK)
            chunkFinding(run, index, true, QStringLiteral("the fields do not fit the body of %1 bytes").arg(c.size));
        return;
    }
    if (const PayloadChecker check = payloadCheckOf(c.type))
        (this->*check)(run, index);
    // Reported whether or not the check passed, and under the same condition as in bytesToRead(),
    // so the sum still reaches the announced total.
    if (progress && carriesPayload(c))
        progress(c.payloadSize);
}

bool PackageVerifier::verify(const QString &path, const PackageInventory &inventory)
{
    reset();
    CompositeFile package;
    package.setFileName(path);
    if (!package.open(QIODevice::ReadOnly)) {
        add(true, -1, QString(), path + QStringLiteral(": cannot open the package"));
        return false;
    }
    // Comes before any payload is read: after a refusal it switches off checking on reads, so that
    // the chunks of a damaged package can still be examined.
    checkIntegrity(package);

    Run run{package, inventory, PayloadCheck(key), -1, {}};
    run.payloads.setSha256(withSha256);
    const HeaderRecord &h = inventory.header;
    for (int i = 0; i < inventory.chunks.size(); ++i) {
        // The header record gives an offset and no index, so the matching chunk is looked up by
        // its position.
        if (h.found && inventory.chunks.at(i).offset == h.offset)
            run.headerIndex = i;
    }
    if (!h.found)
        add(true, -1, QString(), QStringLiteral("no header chunk: the installer refuses the package"));

    // What the installer refuses or skips, judged by its own rules, filed under their chunks.
    for (const RuleFinding &f : InstallRules::check(planOf(inventory))) {
        // Findings about the package are added at once. The others wait in run.rules, so the
        // report lists them together with the rest of what is said about their chunk.
        if (f.subject == RuleFinding::Package)
            add(f.error, -1, QString(), f.text);
        else
            run.rules[f.subject == RuleFinding::Header ? run.headerIndex : f.chunk].append(f);
    }
    for (int index = 0; index < inventory.chunks.size(); ++index)
        checkChunk(run, index);
    // Framing never leaves a partial header: these bytes are what is left of a lost chunk.
    if (inventory.trailingBytes > 0)
        add(true, -1, QString(),
            QStringLiteral("offset %1: the package ends inside a chunk header (%2 byte(s))")
                .arg(inventory.totalSize - inventory.trailingBytes)
                .arg(inventory.trailingBytes));
    return problems().isEmpty();
}
