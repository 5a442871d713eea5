#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

struct BlockTable;

class CompositeFile;
class Keyring;

// What the integrity check found in one package.
struct IntegrityReport {
    bool hasChunk = false;
    qint64 headerEnd = -1;    // first byte after the header chunk (and its fill)
    qint64 chunkOffset = -1;  // of the integrity chunk's header
    qint64 chunkLength = 0;   // header, body and fill
    quint64 recordedLength = 0;
    qint64 coveredLength = 0; // bytes the digest covers: the recorded length less the chunk
    quint32 formatVersion = 0;
    quint32 blockSize = 0;    // version 2
    qint64 blockCount = 0;    // version 2
    std::shared_ptr<const BlockTable> table; // version 2: what the package's reads are checked against
    QByteArray sha256;        // as recorded (version 2: of the block table)
    QByteArray signature;
    QByteArray record;        // what the signature covers
    QString signer;           // checked when signatureVerified, else as the signature claims
    bool signatureVerified = false;
    QStringList passed;       // the checks passed, in order
    QString refusal;          // why the package is refused; empty when it is not

    bool isSigned() const { return !signature.isEmpty(); }
};

// The one check of a package's integrity chunk, shared by the installer's
// verifier and the packaging tool.
class PackageIntegrity
{
public:
    [[nodiscard]] static bool inspect(CompositeFile &package, IntegrityReport &report);

    // Finds and reads the chunk without hashing anything. False (with the
    // refusal set) when the chunk is misplaced, doubled or unreadable. A
    // version 2 chunk's table is then what every later read of `package` is
    // checked against.
    //
    // check: inspect, then the length, the signature against `keyring`
    // (null: none configured, signatures are not required) and the SHA-256
    // of every covered byte, read once (version 2: of every block, on every
    // core; unless `firstPass` is false, when each block is checked only as
    // it is read). `progress`, when given, counts hashed bytes.
    [[nodiscard]] static bool check(CompositeFile &package, const Keyring *keyring, IntegrityReport &report,
                                    qint64 *progress = nullptr, bool firstPass = true);
    // The same, telling `hashed` the size of every block hashed.
    [[nodiscard]] static bool check(CompositeFile &package, const Keyring *keyring, IntegrityReport &report,
                                    const std::function<void(qint64)> &hashed, bool firstPass = true);

    // Every block of `table` read from the volumes and checked, on `threads`
    // threads; false with the reason of the first block that fails.
    [[nodiscard]] static bool checkBlocks(const CompositeFile &package, const BlockTable &table, int threads,
                                          const std::function<void(qint64)> &hashed, QString &why);

    // SHA-256 of `length` bytes from `offset`, added to the running digest.
    [[nodiscard]] static bool hashRange(CompositeFile &package, qint64 offset, qint64 length, class Sha256 &sha,
                                        qint64 *progress = nullptr);
    [[nodiscard]] static bool hashRange(CompositeFile &package, qint64 offset, qint64 length, class Sha256 &sha,
                                        const std::function<void(qint64)> &hashed);

private:
    static bool accepted(const Keyring *keyring, IntegrityReport &report);
};
