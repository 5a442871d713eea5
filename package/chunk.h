#pragma once

#include "core/unique_fd.h"
#include "package/chunk_framing.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class CompositeFile;
class DigestFollower;
class InstallProgressNotifier;
class ChunkIndex;
class LandingCache;

enum ChunkType : int {
    XML_CHUNK = 0,
    HEADER_CHUNK = 1,
    UPDATE_KERNEL_CHUNK = 2,
    UPDATE_ROOTFS_CHUNK = 3,
    UPDATE_APP_CHUNK = 4,
    UPDATE_APP_CONFIG_CHUNK = 5,
    SERVICE_KERNEL_CHUNK = 6,
    SERVICE_ROOTFS_CHUNK = 7,
    SERVICE_APP_CHUNK = 8,
    SERVICE_APP_CONFIG_CHUNK = 9,
    LAUNCHER_APP_CHUNK = 10,
    LAUNCHER_APP_CONFIG_CHUNK = 11,
    MLO_CHUNK = 12,
    UBOOT_CHUNK = 13,
    USER_KERNEL_CHUNK = 14,
    SCRIPT_CHUNK = 15,
    DIR_CHUNK = 16,
    FILE_CHUNK = 17,
    LINK_CHUNK = 18,
    TAR_CHUNK = 19,
    CHUNK_TYPE_COUNT = 20,
};

// The integrity record (digest and optional signature) right after the header
// chunk. Only the integrity check reads it: it has no slot in the chunk table,
// so every walk skips it, as older installers do.
inline constexpr quint32 SIGNATURE_CHUNK = 20;

// Compression codes (low four bits of a file chunk's processing byte).
enum CompressionType : int {
    COMPRESSION_NONE = 0,
    COMPRESSION_ZLIB_BLOCKS = 1,
    COMPRESSION_FLAC = 2,
};

// Cipher codes (high four bits of a file chunk's processing byte).
enum CipherType : int {
    CIPHER_NONE = 0,
    CIPHER_BLOWFISH = 1,
    CIPHER_DES = 2,
};

inline constexpr int DigestSize = 16;

// What an install phase hands to the chunk object it calls.
struct ExtractionContext {
    QString path;
    qint64 chunkSize = 0;
    int dateTimeMode = 0;
    // The destination checks' directories, walked once for a run of file
    // chunks; null outside a walk.
    LandingCache *landings = nullptr;
    // The open package's index, which keeps what the walks parsed; null outside a walk.
    ChunkIndex *index = nullptr;
};

// The counting walks, each of which hands every chunk to one operation.
enum class ChunkOperation { CountBytesToProcess, CheckWriteRequest, ComputeRequiredSpace };

// Base of every chunk kind. The framing operations read through the
// package's CompositeFile; payload extraction lives in payload/.
class Chunk
{
public:
    explicit Chunk(int type);
    Chunk(int type, InstallProgressNotifier *notifier);
    virtual ~Chunk();
    Chunk(const Chunk &) = delete;
    Chunk &operator=(const Chunk &) = delete;

    virtual int entryCount();
    [[nodiscard]] virtual bool install(CompositeFile &package, ExtractionContext &context) = 0;
    [[nodiscard]] virtual bool commit(const QString &destination);

    // The counting walks' operations, called with the package on the first body
    // byte. A kind without one reads, counts and marks nothing (the walk skips
    // the chunk); consumes tells the walk which ones read the body and fill themselves.
    [[nodiscard]] virtual bool countBytesToProcess(CompositeFile &package, ExtractionContext &context);
    [[nodiscard]] virtual bool checkWriteRequest(CompositeFile &package, ExtractionContext &context);
    [[nodiscard]] virtual bool computeRequiredSpace(CompositeFile &package, ExtractionContext &context);
    virtual bool consumes(ChunkOperation operation) const;

    int type() const { return chunkType; }
    InstallProgressNotifier *progressNotifier() const { return notifier; }

    static bool readChunkHeader(CompositeFile &package, quint32 &type, quint32 &size);
    static bool skipChunk(CompositeFile &package, qint64 size);
    static bool readDigest(CompositeFile &package, QByteArray &digest);
    static void skipFill(CompositeFile &package, qint64 size);
    // Reads a NUL-terminated Latin-1 string of at most `limit` bytes
    // (NUL included; a negative limit means no bound). Returns the bytes consumed.
    static int readCString(CompositeFile &package, QString &out, qint64 limit = -1);

    void reportBytes(qint64 count);

    // Writes `length` payload bytes at the package's position to `destination`.
    // A zlib or FLAC payload that decodes to more than outputLimit bytes
    // (negative: no limit) fails.
    [[nodiscard]] bool extractPayload(CompositeFile &package, quint32 length, const QString &destination,
                                      int compressionType, int cipherType, qint64 outputLimit = -1);
    enum class PayloadCheck { Intact, ExtractionFailed, DigestDiffers };
    // extractPayload, then the MD5 of the file as written against digest;
    // where it pays, the check runs alongside the writing.
    [[nodiscard]] PayloadCheck extractCheckedPayload(CompositeFile &package, quint32 length,
                                                     const QString &destination, int compressionType,
                                                     int cipherType, const QByteArray &digest,
                                                     qint64 outputLimit = -1);
    // Called by the extraction paths once the destination is created or truncated.
    void destinationOpened(const QString &destination);
    // reportBytes for bytes just written to the destination.
    void reportWritten(qint64 count);
    // Digest, plain payload of bodySize - 16 bytes, MD5 check, fill.
    [[nodiscard]] bool extractDigestedPayload(CompositeFile &package, const QString &destination,
                                              quint32 bodySize);

protected:
    int chunkType;
    quint32 chunkSize = 0;
    InstallProgressNotifier *notifier = nullptr;

private:
    DigestFollower *follower = nullptr;
    // Where a plain copy leaves its destination's descriptor for the check.
    UniqueFd *readBack = nullptr;
};

// True when the file opens and its MD5 equals the 16-byte digest.
[[nodiscard]] bool verifyFileMd5(const QByteArray &digest, const QString &path);
// The same for a regular file just written and still open for reading.
[[nodiscard]] bool verifyWrittenMd5(const QByteArray &digest, int fd);
