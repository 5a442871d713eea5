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

namespace {

QString where(const ChunkRecord &c)
{
    QString text = QStringLiteral("offset %1: %2").arg(c.offset).arg(FormatNames::chunkType(c.type));
    if (!c.name.isEmpty())
        text += QLatin1Char(' ') + c.name;
    return text + QStringLiteral(": ");
}

bool carriesPayload(const ChunkRecord &c)
{
    const int type = int(c.type);
    return c.complete && c.fieldsValid
        && (SysFileChunk::isSysFileType(type) || type == SCRIPT_CHUNK || type == FILE_CHUNK || type == TAR_CHUNK);
}

PlannedPackage planOf(const PackageInventory &inventory)
{
    PlannedPackage plan;
    const HeaderRecord &h = inventory.header;
    plan.hasHeader = h.found && h.valid;
    plan.packageType = h.packageType;
    plan.installerLibMajor = h.installerMajor;
    plan.installerLibText = QStringLiteral("%1.%2").arg(h.installerMajor).arg(h.installerMinor);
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
        plan.chunks.append(planned);
    }
    return plan;
}

} // namespace

qint64 PackageVerifier::bytesToRead(const PackageInventory &inventory)
{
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
    if (!ok)
        add(true, -1, QString(), QStringLiteral("integrity: ") + report.refusal);
    else if (!report.hasChunk)
        add(false, -1, QString(),
            QStringLiteral("no integrity chunk: the package is unprotected (a cut or damaged copy is not "
                           "refused before it installs)"));
}

void PackageVerifier::add(bool error, int chunk, const QString &prefix, const QString &text)
{
    Finding f;
    f.error = error;
    f.chunk = chunk;
    f.text = text;
    f.line = prefix + text;
    all.append(f);
}

QStringList PackageVerifier::lines(bool errors) const
{
    QStringList out;
    for (const Finding &f : all) {
        if (f.error == errors)
            out << f.line;
    }
    return out;
}

bool PackageVerifier::verify(const QString &path)
{
    all.clear();
    integrityLines.clear();
    sha256s.clear();
    report = IntegrityReport();
    checked = 0;
    PackageInventory inventory;
    if (!inventory.read(path)) {
        add(true, -1, QString(), inventory.error);
        return false;
    }
    return verify(path, inventory);
}

bool PackageVerifier::verify(const QString &path, const PackageInventory &inventory)
{
    all.clear();
    integrityLines.clear();
    sha256s.clear();
    report = IntegrityReport();
    checked = 0;
    CompositeFile package;
    package.setFileName(path);
    if (!package.open(QIODevice::ReadOnly)) {
        add(true, -1, QString(), path + QStringLiteral(": cannot open the package"));
        return false;
    }
    checkIntegrity(package);

    const HeaderRecord &h = inventory.header;
    int headerIndex = -1;
    for (int i = 0; i < inventory.chunks.size(); ++i) {
        if (h.found && inventory.chunks.at(i).offset == h.offset)
            headerIndex = i;
    }
    if (!h.found)
        add(true, -1, QString(), QStringLiteral("no header chunk: the installer refuses the package"));

    // What the installer refuses or skips, judged by its own rules, filed under their chunks.
    QHash<int, QList<RuleFinding>> rules;
    for (const RuleFinding &f : InstallRules::check(planOf(inventory))) {
        if (f.subject == RuleFinding::Package)
            add(f.error, -1, QString(), f.text);
        else
            rules[f.subject == RuleFinding::Header ? headerIndex : f.chunk].append(f);
    }

    PayloadCheck payloads(key);
    payloads.setSha256(withSha256);
    for (int index = 0; index < inventory.chunks.size(); ++index) {
        const ChunkRecord &c = inventory.chunks.at(index);
        const QString at = where(c);
        const auto fail = [&](const QString &text) { add(true, index, at, text); };
        const auto keepSha256 = [&](int chunk) {
            if (withSha256)
                sha256s.insert(chunk, payloads.sha256());
        };
        const auto warn = [&](const QString &text) { add(false, index, at, text); };
        ++checked;
        if (index == headerIndex) {
            HeaderChunk header;
            ExtractionContext context;
            context.chunkSize = c.size;
            if (!c.complete || !package.seek(h.offset + ChunkHeaderSize) || !header.install(package, context))
                add(true, index, QStringLiteral("offset %1: header: ").arg(h.offset),
                    QStringLiteral("the header chunk cannot be read"));
        }
        for (const RuleFinding &f : rules.value(index))
            add(f.error, index, at, f.text);
        if (!c.complete) {
            fail(QStringLiteral("the body of %1 bytes runs past the end of the package (%2 bytes missing)")
                     .arg(c.size)
                     .arg(c.offset + ChunkHeaderSize + qint64(c.size) - inventory.totalSize));
            continue;
        }
        if (!c.fieldsValid) {
            if (c.type == HEADER_CHUNK && index != headerIndex)
                warn(QStringLiteral("a second header chunk, never read by the installer, is damaged"));
            else if (c.type != HEADER_CHUNK)
                fail(QStringLiteral("the fields do not fit the body of %1 bytes").arg(c.size));
            continue;
        }
        const int type = int(c.type);
        QByteArray md5;
        quint64 size = 0;
        if (SysFileChunk::isSysFileType(type) || type == SCRIPT_CHUNK) {
            if (!payloads.plainDigest(package, c.payloadOffset, c.payloadSize, md5))
                fail(QStringLiteral("the payload cannot be read"));
            else if (md5 == c.digest)
                keepSha256(index);
            else {
                const QString problem = QStringLiteral("MD5 mismatch: the payload does not match its digest");
                // The update launcher's own files: this installer skips them.
                if (type < SERVICE_KERNEL_CHUNK)
                    warn(problem + QStringLiteral(" (a file this installer never extracts)"));
                else
                    fail(problem);
            }
        } else if (type == FILE_CHUNK) {
            const bool decoded = payloads.decodedDigest(package, c.payloadOffset, c.payloadSize, c.compression,
                                                        c.cipher, md5, size,
                                                        qint64(c.installedSize));
            if (decoded && !payloads.warningString().isEmpty())
                warn(payloads.warningString());
            if (!decoded)
                fail(payloads.errorString());
            else if (md5 != c.digest)
                fail(QStringLiteral("MD5 mismatch: the decoded file does not match its digest"));
            else {
                keepSha256(index);
                if (size != quint64(c.installedSize))
                    warn(QStringLiteral("the installed size reads %1 bytes, the file has %2")
                             .arg(c.installedSize)
                             .arg(size));
            }
        } else if (type == TAR_CHUNK) {
            TarArchiveCheck archive;
            if (!archive.check(package, c.payloadOffset, c.payloadSize, c.name)) {
                for (const QString &problem : archive.problems())
                    fail(problem);
            } else if (withSha256 && payloads.plainDigest(package, c.payloadOffset, c.payloadSize, md5)) {
                keepSha256(index);
            }
        }
        if (progress && carriesPayload(c))
            progress(c.payloadSize);
    }
    // Framing never leaves a partial header: these bytes are what is left of a lost chunk.
    if (inventory.trailingBytes > 0)
        add(true, -1, QString(),
            QStringLiteral("offset %1: the package ends inside a chunk header (%2 byte(s))")
                .arg(inventory.totalSize - inventory.trailingBytes)
                .arg(inventory.trailingBytes));
    return problems().isEmpty();
}
