#pragma once

#include <QString>
#include <QStringList>

class SigningIdentity;

// Writes a package's integrity chunk right after its header chunk: the total
// length, the SHA-256 of every block of the other bytes (version 2; version 1:
// of all of them) and, with a signer, a CMS signature. A package that already
// carries one must still match it; the old chunk is replaced. The package is
// rewritten, since the chunk's size varies; it is read and written once.
class PackageSealer
{
public:
    explicit PackageSealer(const SigningIdentity *signer, quint32 formatVersion = 2)
        : signer(signer), version(formatVersion)
    {
    }

    // Reads `input` (a package name, "name.pkg" or "name.pkg.001") and writes
    // `output` (volumeSize 0: one file; otherwise "<output>.001", ...). Output
    // may name the input: it is then replaced once the new package is complete.
    [[nodiscard]] bool seal(const QString &input, const QString &output, qint64 volumeSize);
    // The input is a build's output whose bytes [start, end), right after
    // its header chunk, are the place it kept for the chunk: they are dropped.
    void dropKeptPlace(qint64 start, qint64 end)
    {
        keptStart = start;
        keptEnd = end;
    }

    // The framed integrity chunk for a package of `covered` bytes outside it
    // with that SHA-256, `framed` bytes long at first guess. Unless
    // `sizeFixed`, the guess follows the signature's size until the two
    // agree; otherwise signing is repeated until a signature fits it.
    [[nodiscard]] static bool makeChunk(qint64 covered, const QByteArray &sha256, const SigningIdentity *signer,
                                        qint64 framed, bool sizeFixed, QByteArray &chunk, QString &error);
    // What the chunk will most likely take with this signer.
    [[nodiscard]] static bool expectedSize(const SigningIdentity *signer, qint64 &framed, QString &error);
    // The same for a version 2 chunk: `table` holds the SHA-256 of each
    // block; the chunk is made to take exactly `framed` bytes (a multiple of
    // 4), its body ending in zeros where the table and signature leave room.
    [[nodiscard]] static bool makeBlockChunk(qint64 covered, quint32 blockSize, const QByteArray &table,
                                             const SigningIdentity *signer, qint64 framed, QByteArray &chunk,
                                             QString &error);
    [[nodiscard]] static bool expectedBlockSize(const SigningIdentity *signer, qint64 blocks, qint64 &framed,
                                                QString &error);

    QStringList volumes() const { return written; }
    QString errorString() const { return error; }

private:
    bool fail(const QString &reason);

    const SigningIdentity *signer;
    quint32 version;
    qint64 keptStart = 0;
    qint64 keptEnd = 0;
    QStringList written;
    QString error;
};
