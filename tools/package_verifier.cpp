#include "tools/package_verifier.h"

#include "core/constants.h"
#include "phases/sys_file_chunk.h"
#include "package/chunk.h"
#include "package/composite_file.h"
#include "package/header_chunk.h"
#include "package/package_integrity.h"
#include "core/partition_table.h"
#include "tools/format_names.h"
#include "tools/package_inventory.h"
#include "tools/payload_check.h"
#include "tools/tar_archive_check.h"

namespace {

QString where(const ChunkRecord &c)
{
    QString text = QStringLiteral("offset %1: %2").arg(c.offset).arg(FormatNames::chunkType(c.type));
    if (!c.name.isEmpty())
        text += QLatin1Char(' ') + c.name;
    return text + QStringLiteral(": ");
}

} // namespace

// The installer's own check, with the keyring given (if any).
void PackageVerifier::checkIntegrity(CompositeFile &package)
{
    IntegrityReport report;
    const bool ok = PackageIntegrity::check(package, keyring, report);
    integrityLines = report.passed;
    if (!ok)
        found << QStringLiteral("integrity: ") + report.refusal;
    else if (!report.hasChunk)
        notes << QStringLiteral("no integrity chunk: the package is unprotected (a cut or damaged copy is not "
                                "refused before it installs)");
}

bool PackageVerifier::verify(const QString &path)
{
    found.clear();
    notes.clear();
    integrityLines.clear();
    checked = 0;
    PackageInventory inventory;
    if (!inventory.read(path)) {
        found << inventory.error;
        return false;
    }
    CompositeFile package;
    package.setFileName(path);
    if (!package.open(QIODevice::ReadOnly)) {
        found << path + QStringLiteral(": cannot open the package");
        return false;
    }
    checkIntegrity(package);

    // The header as the installer reads and tests it.
    const HeaderRecord &h = inventory.header;
    if (!h.found) {
        found << QStringLiteral("no header chunk: the installer refuses the package");
    } else {
        const ChunkRecord *c = nullptr;
        for (const ChunkRecord &r : inventory.chunks) {
            if (r.offset == h.offset)
                c = &r;
        }
        HeaderChunk header;
        ExtractionContext context;
        context.chunkSize = c ? c->size : 0;
        if (!c || !c->complete || !package.seek(h.offset + ChunkHeaderSize) || !header.install(package, context))
            found << QStringLiteral("offset %1: header: the header chunk cannot be read").arg(h.offset);
        else if (header.installerLibMajor() != InstallerPkgLibMajor)
            found << QStringLiteral("offset %1: header: built with package library v%2; the installer requires v%3")
                         .arg(h.offset)
                         .arg(header.installerVersionText(), InstallerPkgLibVersion());
    }

    PayloadCheck payloads(key);
    for (const ChunkRecord &c : inventory.chunks) {
        ++checked;
        if (!c.complete) {
            found << where(c) + QStringLiteral("the body of %1 bytes runs past the end of the package (%2 bytes missing)")
                                    .arg(c.size)
                                    .arg(c.offset + ChunkHeaderSize + qint64(c.size) - inventory.totalSize);
            continue;
        }
        if (!c.fieldsValid) {
            if (c.type == HEADER_CHUNK && c.offset != h.offset)
                notes << where(c) + QStringLiteral("a second header chunk, never read by the installer, is damaged");
            else if (c.type != HEADER_CHUNK)
                found << where(c) + QStringLiteral("the fields do not fit the body of %1 bytes").arg(c.size);
            continue;
        }
        const int type = int(c.type);
        QByteArray md5;
        quint64 size = 0;
        if (SysFileChunk::isSysFileType(type) || type == SCRIPT_CHUNK) {
            if (type == SCRIPT_CHUNK && (c.name.isEmpty() || c.name.contains(QLatin1Char('/'))))
                found << where(c) + QStringLiteral("the script name must be a plain file name");
            if (!payloads.plainDigest(package, c.payloadOffset, c.payloadSize, md5))
                found << where(c) + QStringLiteral("the payload cannot be read");
            else if (md5 != c.digest) {
                const QString problem = where(c) + QStringLiteral("MD5 mismatch: the payload does not match its digest");
                // The update launcher's own files: this installer skips them.
                if (type < SERVICE_KERNEL_CHUNK)
                    notes << problem + QStringLiteral(" (a file this installer never extracts)");
                else
                    found << problem;
            }
        } else if (type == DIR_CHUNK || type == FILE_CHUNK || type == TAR_CHUNK) {
            if (partitionOfPath(c.name) == NO_PARTITION)
                found << where(c) + QStringLiteral("the destination lies on no partition of the instrument");
            else if (type == FILE_CHUNK && hasDotDotComponent(c.name))
                found << where(c) + QStringLiteral("the destination has a \"..\" component");
            if (type == FILE_CHUNK) {
                const bool decoded = payloads.decodedDigest(package, c.payloadOffset, c.payloadSize, c.compression,
                                                            c.cipher, md5, size, qint64(c.installedSize));
                if (decoded && !payloads.warningString().isEmpty())
                    notes << where(c) + payloads.warningString();
                if (!decoded)
                    found << where(c) + payloads.errorString();
                else if (md5 != c.digest)
                    found << where(c) + QStringLiteral("MD5 mismatch: the decoded file does not match its digest");
                else if (size != quint64(c.installedSize))
                    notes << where(c) + QStringLiteral("the installed size reads %1 bytes, the file has %2")
                                            .arg(c.installedSize)
                                            .arg(size);
            } else if (type == TAR_CHUNK) {
                TarArchiveCheck archive;
                if (!archive.check(package, c.payloadOffset, c.payloadSize, c.name)) {
                    for (const QString &problem : archive.problems())
                        found << where(c) + problem;
                }
            }
        } else if (type == LINK_CHUNK) {
            if (!isValidLinkPath(c.name))
                found << where(c) + QStringLiteral("links can only be created under /rootfs");
        } else if (type >= CHUNK_TYPE_COUNT && type != SIGNATURE_CHUNK) {
            notes << where(c) + QStringLiteral("an unknown chunk type, skipped by the installer");
        }
    }
    // Framing never leaves a partial header: these bytes are what is left of a lost chunk.
    if (inventory.trailingBytes > 0)
        found << QStringLiteral("offset %1: the package ends inside a chunk header (%2 byte(s))")
                     .arg(inventory.totalSize - inventory.trailingBytes)
                     .arg(inventory.trailingBytes);
    return found.isEmpty();
}
