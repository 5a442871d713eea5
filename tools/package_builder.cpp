/*
 * Writes a manifest's package front to back: build() opens the output, writeChunks() emits the
 * chunks, and BuildDigests hashes what is already written. With integrity on, keepPlace() must run
 * before the first byte, because a run of zeros after the header chunk is later overwritten with
 * the block table. If the table does not suit that place, sealAfter makes build() have
 * PackageSealer rewrite the package. Methods return false on failure, and build() then removes the
 * output.
 */
#include "tools/package_builder.h"

#include "core/cpu_cores.h"
#include "package/block_table.h"
#include "package/chunk.h"
#include "package/chunk_framing.h"
#include "package/signature_chunk.h"
#include "tools/build_digests.h"
#include "tools/chunk_writer.h"
#include "tools/package_sealer.h"
#include "tools/payload_encoder.h"
#include "tools/tar_chunk_builder.h"
#include "tools/volume_output.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <limits>

#include <sys/stat.h>

namespace {

constexpr qint64 DeferredDigestFrom = 1 << 20;

// What a bound on the package's length allows for beyond the sources'
// bytes: each chunk's header and fields, a quarter more for codecs and
// ciphers, each tar member's headers and lines in the archive's lists. An
// overestimate costs 32 zero bytes per 64 KiB in the chunk.
constexpr qint64 PackageAllowance = 64 << 10;
constexpr qint64 EntryAllowance = 4 << 10;
constexpr qint64 MemberAllowance = 16 << 10;
// A longer package than this table covers (32 GiB) is rewritten rather than
// writing 16 MiB of table place for it.
constexpr qint64 MostPlaceBlocks = 512 << 10;
// ECDSA signatures vary by a few bytes from one signing to the next.
constexpr qint64 SignatureAllowance = 512;

qint64 withOverhead(qint64 size)
{
    return size + size / 4;
}

// Shared by directory and file chunks; a link chunk carries no mode and writes its fields itself.
QByteArray attributeBlock(const ManifestEntry &entry)
{
    return BodyBuilder().u16(entry.uid).u16(entry.gid).u16(entry.mode).i16(entry.condition);
}

} // namespace

bool PackageBuilder::fail(const QString &reason)
{
    error = reason;
    return false;
}

bool PackageBuilder::fail(const ManifestEntry &entry, const QString &reason)
{
    error = manifestName + QLatin1Char(':') + QString::number(entry.line) + QStringLiteral(": ") + reason;
    return false;
}

// Links inside a tree are not counted, but an entry's own source is followed if it is a link. A
// missing source adds 0 instead of failing.
qint64 PackageBuilder::sourceBytes(const Manifest &manifest)
{
    qint64 total = 0;
    for (const ManifestEntry &entry : manifest.entries) {
        if (entry.kind == ManifestEntry::Tar) {
            QDirIterator it(entry.source, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                total += it.fileInfo().size();
            }
        } else if (entry.kind != ManifestEntry::Dir && entry.kind != ManifestEntry::Link) {
            total += QFileInfo(entry.source).size();
        }
    }
    return total;
}

// Unlike sourceBytes(), this also charges for a tree's directories and links, since each needs a
// member. A single file entry of 1,000,000 bytes adds 4096 + 1,250,000. Sources may still grow
// after this is measured, so writeChunks() checks the finished table against the place again.
qint64 PackageBuilder::lengthBound(const Manifest &manifest)
{
    qint64 total = PackageLeadInSize + PackageAllowance + manifest.header.body().size() + manifest.xml.size();
    for (const ManifestEntry &entry : manifest.entries) {
        total += EntryAllowance;
        if (entry.kind == ManifestEntry::Tar) {
            QDirIterator it(entry.source, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                const QFileInfo info = it.fileInfo();
                // isFile() follows links, so isSymLink() is needed to charge a link for its
                // headers alone.
                total += MemberAllowance + (info.isFile() && !info.isSymLink() ? withOverhead(info.size()) : 0);
            }
        } else if (entry.kind != ManifestEntry::Dir && entry.kind != ManifestEntry::Link) {
            total += withOverhead(QFileInfo(entry.source).size());
        }
    }
    return total;
}

bool PackageBuilder::keepPlace(const Manifest &manifest)
{
    const qint64 bound = boundOverride >= 0 ? boundOverride : lengthBound(manifest);
    placeBlocks = qMin(BlockTable::blocksFor(bound, BlockTable::DefaultBlockSize), MostPlaceBlocks);
    if (!PackageSealer::expectedBlockSize(signer, placeBlocks, placeSize, error))
        return false;
    // The size without a signature is subtracted to find the signature's share, which is then
    // enlarged and framed anew: a share of 300 bytes becomes 812. Otherwise a final signature
    // slightly longer than the expected one would not fit.
    if (signer)
        placeSize = SignatureChunk::framedBlockSize(placeBlocks, placeSize - SignatureChunk::framedBlockSize(placeBlocks, 0)
                                                                    + SignatureAllowance);
    return true;
}

bool PackageBuilder::build(const Manifest &manifest, const QString &output, qint64 volumeSize)
{
    written.clear();
    error.clear();
    manifestName = manifest.path;
    VolumeOutput out;
    if (!out.open(output, volumeSize)) {
        error = out.errorString();
        return false;
    }
    ChunkWriter writer(out);
    bool ok = false;
    {
        // Its threads are done with the files before they may be removed.
        BuildDigests pending(output, volumeSize, BuildDigests::lanesFor(availableCores()),
                             integrity ? BlockTable::DefaultBlockSize : 0);
        // Lent to the write methods for this block only, and cleared before the local object goes
        // away.
        digests = &pending;
        ok = writeChunks(manifest, writer, out);
        digests = nullptr;
    }
    if (ok && !out.close()) {
        error = out.errorString();
        ok = false;
    }
    if (!ok) {
        out.discard();
        return false;
    }
    written = out.volumePaths();
    // Longer than the place kept allows: the chunk is put in by rewriting the package.
    if (integrity && sealAfter) {
        PackageSealer sealer(signer, integrityVersion);
        // The kept zeros are not a chunk, so the sealer has to know their range before it reads
        // the package.
        sealer.dropKeptPlace(placeAt, placeAt + placeSize);
        if (written.isEmpty() || !sealer.seal(written.first(), output, volumeSize)) {
            error = sealer.errorString();
            for (const QString &volume : written)
                QFile::remove(volume);
            written.clear();
            return false;
        }
        written = sealer.volumes();
    }
    // The installer could take a package of the other form for this one.
    if (integrity && !VolumeOutput::removeOtherForm(output, volumeSize, error)) {
        // The finished package goes too, so that a false result leaves no volumes of this build.
        for (const QString &volume : written)
            QFile::remove(volume);
        written.clear();
        return false;
    }
    return true;
}

// The integrity chunk's place is kept free while the rest is written and
// its blocks hashed, so that the package is written once.
bool PackageBuilder::writeChunks(const Manifest &manifest, ChunkWriter &writer, VolumeOutput &out)
{
    // A builder can be used again; a flag left from the previous build would rewrite this package
    // needlessly.
    sealAfter = false;
    placeSize = 0;
    if (integrity && !keepPlace(manifest))
        return false;
    if (!writer.writeLeadIn() || !writer.writeChunk(HEADER_CHUNK, manifest.header.body()))
        return fail(writer.errorString());
    placeAt = out.pos();
    if (integrity) {
        // Excluded before the zeros are written: the table cannot contain a hash of itself, and
        // these bytes change at the end.
        digests->leaveOut(placeAt, placeAt + placeSize);
        if (!writer.write(QByteArray(int(placeSize), '\0')))
            return fail(writer.errorString());
    }
    if (!writer.writeChunk(XML_CHUNK, manifest.xml))
        return fail(writer.errorString());
    for (const ManifestEntry &entry : manifest.entries) {
        // Announces how much can be hashed by now. False means hashing has failed; the loop is
        // left rather than the method, because finish() must run before the error can be read.
        if (!digests->written(out.pos()))
            break;
        if (!writeEntry(entry, writer))
            return false;
    }
    QByteArray table;
    // The loop announces only what precedes an entry, so the last entry's bytes are announced
    // here.
    const bool reached = digests->written(out.pos());
    if (!digests->finish(table) || !reached) // after finish, the error can be read
        return fail(digests->errorString());
    if (!integrity)
        return true;
    // The table must fit, and the zeros it leaves must stay within what a reader accepts.
    const qint64 blocks = table.size() / BlockTable::HashSize;
    // Counted as if the signature took no room, which gives the largest possible padding. With
    // room for 1000 blocks and 900 written, the unused hashes alone make 100 * 32 = 3200 bytes.
    const qint64 mostPadding = placeSize - SignatureChunk::framedBlockSize(blocks, 0);
    if (blocks > placeBlocks || mostPadding > SignatureChunk::MaxPadding || integrityVersion != 2) {
        // Not a failure: the zeros stay in the package for now and build() rewrites it after
        // closing the output. Version 1 takes this way every time.
        sealAfter = true;
        return true;
    }
    QByteArray chunk;
    // The chunk is padded to exactly placeSize, so it replaces the zeros and the XML chunk follows
    // it directly. The length passed leaves the place out, just as the hashes do.
    if (!PackageSealer::makeBlockChunk(out.pos() - placeSize, BlockTable::DefaultBlockSize, table, signer, placeSize,
                                       chunk, error))
        return false;
    if (!out.writeAt(placeAt, chunk.constData(), chunk.size()))
        return fail(out.errorString());
    return true;
}

bool PackageBuilder::writeEntry(const ManifestEntry &entry, ChunkWriter &writer)
{
    bool ok = false;
    switch (entry.kind) {
    case ManifestEntry::Script:
        ok = writeScript(entry, writer);
        break;
    case ManifestEntry::SysFile:
        ok = writeSysFile(entry, writer);
        break;
    case ManifestEntry::Dir:
        ok = writeDir(entry, writer);
        break;
    case ManifestEntry::File:
        ok = writeFile(entry, writer);
        break;
    case ManifestEntry::Link:
        ok = writeLink(entry, writer);
        break;
    case ManifestEntry::Tar: {
        TarChunkBuilder tar(clock);
        tar.setProgress(progress);
        ok = tar.write(entry, writer);
        if (!ok)
            return fail(entry, tar.errorString().isEmpty() ? writer.errorString() : tar.errorString());
        break;
    }
    }
    // A method that called fail() has already named the manifest line; an empty error means the
    // writer failed, and its text is added here.
    if (!ok && error.isEmpty())
        return fail(entry, writer.errorString());
    return ok;
}

// The caller must have begun the chunk with the digest's place as its first field. False with an
// empty error leaves the message to writeEntry().
bool PackageBuilder::writePayload(const ManifestEntry &entry, const QString &source, int compression, int cipher,
                                  qint64 expectedSize, ChunkWriter &writer, quint64 &sourceSize)
{
    PayloadEncoder encoder(key);
    encoder.setProgress(progress);
    // Random vectors would make two builds of the same sources differ.
    encoder.setDerivedVectors(clock.isReproducible());
    PayloadEncoder::Result result;
    // A small payload is hashed on the way: handing it to another thread costs more.
    if (compression == COMPRESSION_NONE && cipher == CIPHER_NONE && expectedSize >= DeferredDigestFrom) {
        const qint64 start = writer.packageOffset(writer.bodyPos());
        if (!encoder.copy(source, writer, result))
            return encoder.errorString().isEmpty() ? false : fail(entry, encoder.errorString());
        sourceSize = result.sourceSize;
        if (!writer.end())
            return false;
        // Needs the digest's position and the payload's range in the package, not in the chunk.
        // Until the digest is filled in, its place holds the placeholder.
        digests->digestLater(writer.packageOffset(0), start, result.payloadSize);
        return true;
    }
    if (!encoder.encode(source, compression, cipher, writer, result))
        return encoder.errorString().isEmpty() ? false : fail(entry, encoder.errorString());
    sourceSize = result.sourceSize;
    return writer.patch(0, result.digest) && writer.end();
}

// Digest placeholder, the fields before the payload, the plain payload;
// the digest is known once the source has been read.
bool PackageBuilder::writeScript(const ManifestEntry &entry, ChunkWriter &writer)
{
    // An expected size of 0 stays below DeferredDigestFrom, so a script is hashed while it is
    // copied, whatever its real length.
    quint64 size = 0;
    return writer.begin(SCRIPT_CHUNK)
        && writer.write(BodyBuilder().digest(QByteArray()).i16(entry.condition).cstring(entry.destination))
        && writePayload(entry, entry.source, COMPRESSION_NONE, CIPHER_NONE, 0, writer, size);
}

bool PackageBuilder::writeSysFile(const ManifestEntry &entry, ChunkWriter &writer)
{
    // The chunk type tells which system file this is, so the body needs no path or attributes,
    // only digest and payload.
    quint64 size = 0;
    return writer.begin(quint32(entry.sysFileType)) && writer.write(QByteArray(DigestSize, '\0'))
        && writePayload(entry, entry.source, COMPRESSION_NONE, CIPHER_NONE, QFileInfo(entry.source).size(), writer,
                        size);
}

bool PackageBuilder::writeDir(const ManifestEntry &entry, ChunkWriter &writer)
{
    return writer.writeChunk(DIR_CHUNK, BodyBuilder().bytes(attributeBlock(entry)).cstring(entry.destination));
}

bool PackageBuilder::writeFile(const ManifestEntry &entry, ChunkWriter &writer)
{
    struct stat info {};
    // stat() follows links, so a link to a regular file is packed as that file. Directories, FIFOs
    // and devices are refused before anything opens them.
    if (::stat(QFile::encodeName(entry.source).constData(), &info) != 0
        || !S_ISREG(info.st_mode))
        return fail(entry, entry.source + QStringLiteral(": not a readable regular file"));
    if (quint64(info.st_size) > std::numeric_limits<quint32>::max())
        return fail(entry, entry.source + QStringLiteral(": %1 bytes; a file chunk carries at most 4294967295")
                               .arg(qint64(info.st_size)));

    ManifestEntry e = entry;
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100755
    // becomes 0755.
    if (!e.hasMode)
        e.mode = quint16(info.st_mode & 07777);
    // Date and time are replaced together so that both describe one moment; a time given without a
    // date is not used.
    if (e.date.isEmpty()) {
        const QDateTime modified = clock.dateTime(qint64(info.st_mtime));
        e.date = modified.toString(QStringLiteral("MM/dd/yyyy"));
        e.time = modified.toString(QStringLiteral("hh:mm"));
    }
    // Cipher in the upper four bits, compression in the lower: cipher 2 with compression 1 gives
    // 0x21.
    const quint8 processing = quint8((e.cipher & 0x0f) << 4 | (e.compression & 0x0f));
    const QByteArray fields = BodyBuilder()
                                  .digest(QByteArray())
                                  .bytes(attributeBlock(e))
                                  .u32(quint32(info.st_size))
                                  .u8(processing)
                                  .cstring(e.destination)
                                  .cstring(e.date)
                                  .cstring(e.time);
    quint64 size = 0;
    if (!writer.begin(FILE_CHUNK) || !writer.write(fields)
        || !writePayload(entry, e.source, e.compression, e.cipher, qint64(info.st_size), writer, size))
        return false;
    // The size field was written before the source was read; a file that grew or shrank meanwhile
    // would contradict it.
    if (size != quint64(info.st_size))
        return fail(entry, e.source + QStringLiteral(": the file changed while the package was built"));
    return true;
}

// A link has no payload and therefore no digest; the target is stored as text and not looked up.
bool PackageBuilder::writeLink(const ManifestEntry &entry, ChunkWriter &writer)
{
    return writer.writeChunk(LINK_CHUNK, BodyBuilder()
                                             .u16(entry.uid)
                                             .u16(entry.gid)
                                             .i16(entry.condition)
                                             .u8(entry.checkTarget ? 1 : 0)
                                             .cstring(entry.destination)
                                             .cstring(entry.target));
}
