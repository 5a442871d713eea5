#pragma once

#include <QString>
#include <QStringList>

class SigningIdentity;

// Writes a package's integrity chunk right after its header chunk: the total
// length, the SHA-256 of every other byte and, with a signer, a CMS signature.
// A package that already carries one must still match it; the old chunk is
// replaced. The package is rewritten, since the chunk's size varies.
class PackageSealer
{
public:
    explicit PackageSealer(const SigningIdentity *signer) : signer(signer) {}

    // Reads `input` (a package name, "name.pkg" or "name.pkg.001") and writes
    // `output` (volumeSize 0: one file; otherwise "<output>.001", ...). Output
    // may name the input: it is then replaced once the new package is complete.
    [[nodiscard]] bool seal(const QString &input, const QString &output, qint64 volumeSize);

    QStringList volumes() const { return written; }
    QString errorString() const { return error; }

private:
    bool fail(const QString &reason);

    const SigningIdentity *signer;
    QStringList written;
    QString error;
};
