/*
 * Seals a small hand-made package, then damages, forges or rebuilds it and compares what
 * PackageIntegrity::check reports. The fixture carries the flow: seal writes the plain package and
 * runs PackageSealer over it, check stores bytes under a fixed name, and checkName opens a name as
 * a CompositeFile and checks it with or without a keyring. Tests that need the integrity chunk's
 * place take it from the report of an earlier successful check or from headerEnd. The last tests
 * skip the sealer and assemble chunk bodies by hand, which puts each byte of the layout under
 * their control.
 */
#include "package/package_integrity.h"

#include "package/block_table.h"
#include "package/composite_file.h"
#include "package/keyring.h"
#include "package/signature_chunk.h"
#include "support/package_writer.h"
#include "support/qt_print.h"
#include "support/sandbox.h"
#include "support/test_pki.h"
#include "tools/package_sealer.h"
#include "tools/signing_identity.h"
#include "package/chunk_framing.h"

#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>

namespace {

std::string str(const QString &text) { return text.toStdString(); }

// A package with a header, an XML chunk and two payload chunks.
QByteArray unsealedPackage()
{
    HeaderSpec header;
    header.packageTypeCode = 2;
    PackageWriter w;
    w.addHeader(header);
    // The 10-byte body takes 2 fill bytes; together they are the 12 that the malformed-chunk test
    // adds to step over this chunk.
    w.addChunk(XML_CHUNK, "<package/>");
    w.addChunk(FILE_CHUNK, QByteArray(5000, 'f'));
    // 301 bytes need 3 of fill, so with its 8-byte header this last chunk takes 312 bytes. A
    // damage case cuts exactly that much to end on a chunk boundary, so a change here has to be
    // carried over there.
    w.addChunk(LINK_CHUNK, QByteArray(301, 'l'));
    return w.data();
}

// Offset just past the header chunk and its fill, the one place where an integrity chunk is
// accepted. It is worked out from the package bytes, independently of the report it is compared
// with.
qint64 headerEnd(const QByteArray &package)
{
    // The header chunk follows the 16-byte lead-in and keeps its body size 4 bytes in, low byte
    // first. Only the low two bytes are read, so the header body must stay under 65536 bytes. The
    // quint8 casts keep a byte of 0x80 or more from being sign-extended. Bytes 05 01 give 261, and
    // with 3 bytes of fill the result is 16 + 8 + 261 + 3 = 288.
    const quint32 size = quint32(quint8(package[20])) | quint32(quint8(package[21])) << 8;
    return PackageLeadInSize + ChunkHeaderSize + size + fillSize(size);
}

// Helpers that return a value use EXPECT, not ASSERT: a fatal assertion returns without a value
// and so compiles only in void functions. A failed step in a helper is recorded, but the helper
// carries on, and later failures in the same test may be mere consequences of it.
class IntegrityTest : public ::testing::Test
{
protected:
    Sandbox sandbox;
    // Must stay declared after sandbox: members are initialised in declaration order, and this one
    // needs sandbox.root().
    TestPki pki{sandbox.root()};

    void SetUp() override { ASSERT_TRUE(pki.ok()); }

    // The package sealed by the packaging tool; `signer` empty: unsigned.
    QByteArray seal(const QString &signer = QString(), const QString &chain = QString(), qint64 volumeSize = 0,
                    quint32 version = SignatureChunk::BlockFormatVersion)
    {
        const QString in = sandbox.path(QStringLiteral("in.pkg"));
        const QString out = sandbox.path(QStringLiteral("out.pkg"));
        EXPECT_TRUE(Sandbox::writeFile(in, unsealedPackage()));
        SigningIdentity identity;
        QString error;
        if (!signer.isEmpty()) {
            EXPECT_TRUE(identity.load(pki.key(signer), pki.cert(signer), chain, error)) << str(error);
        }
        // The sealer is handed the address of the local identity, so identity has to be declared
        // before it and outlive it. A null pointer makes an integrity chunk with digests but no
        // signature.
        PackageSealer sealer(signer.isEmpty() ? nullptr : &identity, version);
        EXPECT_TRUE(sealer.seal(in, out, volumeSize)) << str(sealer.errorString());
        // With a volume size the output goes to out.pkg.001, out.pkg.002 and so on. There is no
        // single file to return then, and the caller opens the volumes by name.
        return volumeSize ? QByteArray() : Sandbox::readBytes(out);
    }

    // Checks `bytes` as the package "case.pkg" (or checks an existing name).
    bool check(const QByteArray &bytes, const QString &keyringPath, IntegrityReport &report)
    {
        const QString path = sandbox.path(QStringLiteral("case.pkg"));
        EXPECT_TRUE(Sandbox::writeFile(path, bytes));
        return checkName(path, keyringPath, report);
    }
    bool checkName(const QString &path, const QString &keyringPath, IntegrityReport &report)
    {
        Keyring keyring;
        QString error;
        if (!keyringPath.isEmpty()) {
            EXPECT_TRUE(keyring.load(keyringPath, error)) << str(error);
        }
        CompositeFile package;
        package.setFileName(path);
        EXPECT_TRUE(package.open(QIODevice::ReadOnly));
        // An empty keyring path becomes a null pointer, not an empty Keyring: null means that no
        // signature is demanded, so unsigned packages can pass.
        return PackageIntegrity::check(package, keyringPath.isEmpty() ? nullptr : &keyring, report);
    }
};

TEST_F(IntegrityTest, SealedPackageRecordsItsLengthAndDigest)
{
    const QByteArray plain = unsealedPackage();
    const QByteArray sealed = seal();
    IntegrityReport report;
    ASSERT_TRUE(check(sealed, QString(), report)) << str(report.refusal);
    // The covered length leaves the integrity chunk out while the recorded length includes it, so
    // the two differ by chunkLength.
    EXPECT_EQ(report.chunkOffset, headerEnd(plain));
    EXPECT_EQ(report.coveredLength, plain.size());
    EXPECT_EQ(report.recordedLength, quint64(sealed.size()));
    EXPECT_EQ(report.passed, QStringList({QStringLiteral("covered length: %1 bytes").arg(plain.size()),
                                          QStringLiteral("SHA-256 OK")}));
    // Everything outside the chunk is the package as it was, in order.
    EXPECT_EQ(sealed.left(report.chunkOffset) + sealed.mid(report.chunkOffset + report.chunkLength), plain);

    // No chunk and no keyring: nothing to check, nothing said.
    ASSERT_TRUE(check(plain, QString(), report));
    EXPECT_FALSE(report.hasChunk);
    EXPECT_TRUE(report.passed.isEmpty());
}

// Damage found with and without a keyring, before anything else is read.
struct Damage {
    const char *name;
    // Alters the sealed bytes in place. chunkEnd is the offset just past the integrity chunk, so
    // that a case can aim at the chunks behind it.
    std::function<void(QByteArray &, qint64 chunkEnd)> apply;
    const char *refusal; // start of the refusal
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Damage. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

class DamageTest : public IntegrityTest, public ::testing::WithParamInterface<Damage>
{
};

TEST_P(DamageTest, IsRefused)
{
    for (const bool withKeyring : {false, true}) {
        SCOPED_TRACE(withKeyring ? "keyring" : "no keyring");
        // The keyring round needs a signed package, as an unsigned one is refused under a keyring
        // even when it is intact.
        QByteArray bytes = withKeyring ? seal(QStringLiteral("signer"), pki.intermediate()) : seal();
        IntegrityReport report;
        // The intact package has to pass first. That ties the refusal below to the damage, and it
        // fills in the chunk offsets that apply needs.
        ASSERT_TRUE(check(bytes, QString(), report));
        GetParam().apply(bytes, report.chunkOffset + report.chunkLength);
        EXPECT_FALSE(check(bytes, withKeyring ? pki.keyring() : QString(), report));
        EXPECT_TRUE(report.refusal.startsWith(QLatin1String(GetParam().refusal))) << str(report.refusal);
    }
}

// Cases that keep the size must end in this refusal and cases that change it in the next one, with
// a keyring as well as without, so damage is reported ahead of any signature trouble.
const char *const Mismatch = "SHA-256 mismatch: the package is damaged";
const char *const WrongLength = "the package is ";

// The offsets follow from unsealedPackage. Behind the integrity chunk come 8 + 12 bytes of XML
// chunk and an 8-byte header, so end + 40 is byte 12 of the 5000-byte payload. Dropping 8 + 304
// bytes removes the whole last chunk and leaves only complete chunks, so the recorded length has
// to give the cut away; dropping 100 ends inside its payload. The junk is appended with an
// explicit length of 8 because it starts with zero bytes, where a plain C string would end.
INSTANTIATE_TEST_SUITE_P(
    Packages, DamageTest,
    ::testing::Values(
        Damage{"lead-in byte", [](QByteArray &b, qint64) { b[3] = char(b[3] ^ 1); }, Mismatch},
        Damage{"header byte", [](QByteArray &b, qint64) { b[PackageLeadInSize + ChunkHeaderSize + 9] ^= 1; }, Mismatch},
        Damage{"payload byte", [](QByteArray &b, qint64 end) { b[end + 40] = char(b[end + 40] ^ 0x80); }, Mismatch},
        Damage{"last byte", [](QByteArray &b, qint64) { b[b.size() - 1] = char(b[b.size() - 1] ^ 1); }, Mismatch},
        Damage{"cut at a chunk boundary", [](QByteArray &b, qint64) { b.chop(8 + 304); }, WrongLength},
        Damage{"cut inside a chunk", [](QByteArray &b, qint64) { b.chop(100); }, WrongLength},
        Damage{"cut right after the chunk", [](QByteArray &b, qint64 end) { b.truncate(int(end)); }, WrongLength},
        Damage{"junk appended", [](QByteArray &b, qint64) { b.append("\0\0\0\0junk", 8); }, WrongLength}));

TEST_F(IntegrityTest, DamageInTheSecondVolumeIsFound)
{
    (void)seal(QString(), QString(), 1024);
    const QString second = sandbox.path(QStringLiteral("out.pkg.002"));
    QByteArray bytes = Sandbox::readBytes(second);
    ASSERT_FALSE(bytes.isEmpty());
    IntegrityReport report;
    // Only the .001 name is handed over, so the mismatch expected after the change also shows that
    // CompositeFile reads on into the next volume. Passing once beforehand ties that mismatch to
    // the one flipped bit.
    ASSERT_TRUE(checkName(sandbox.path(QStringLiteral("out.pkg.001")), QString(), report)) << str(report.refusal);
    bytes[7] = char(bytes[7] ^ 4);
    ASSERT_TRUE(Sandbox::writeFile(second, bytes));
    EXPECT_FALSE(checkName(sandbox.path(QStringLiteral("out.pkg.001")), QString(), report));
    EXPECT_TRUE(report.refusal.startsWith(QLatin1String(Mismatch))) << str(report.refusal);
}

TEST_F(IntegrityTest, KeyringDecidesWhoMaySign)
{
    struct Case {
        const char *signer;   // "" unsigned; nullptr: no integrity chunk at all
        bool chain;
        bool otherKeyring;
        const char *outcome;  // accepted: the signer's common name; refused: the start of the refusal
    };
    const char *const NoTrust = "the signature does not verify against the keyring";
    // The two chain settings for "signer" show that the intermediate has to travel in the package:
    // the same signer is accepted with it and refused without it. The row with the other keyring
    // keeps signer and chain and changes only whom the checker trusts. The last two rows keep a
    // chunk without a signature apart from a package without a chunk, as each has its own refusal.
    const Case cases[] = {
        {"signer", true, false, "Test Signer"},
        {"direct", false, false, "Direct Signer"},
        {"expired", false, false, "Expired Signer"}, // validity times are not checked
        {"signer", false, false, NoTrust},           // the intermediate is missing
        {"stranger", false, false, NoTrust},
        {"signer", true, true, NoTrust},             // another CA
        {"encipher", false, false, "the signer's certificate is not for signing"},
        {"", false, false, "the package is not signed; the keyring requires a signature"},
        {nullptr, false, false, "the package carries no integrity chunk; the keyring requires a signed package"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.signer ? c.signer : "no chunk");
        SCOPED_TRACE(c.chain ? "with chain" : "without chain");
        // A null signer bypasses the sealer, while "" turns into an empty QString, which seal
        // takes as unsigned.
        const QByteArray bytes = !c.signer ? unsealedPackage()
                                           : seal(QLatin1String(c.signer), c.chain ? pki.intermediate() : QString());
        IntegrityReport report;
        // The outcome text doubles as the verdict: each refusal in the table starts with "the ",
        // so an accepted signer's name must not.
        const bool accepted = !QLatin1String(c.outcome).startsWith(QLatin1String("the "));
        EXPECT_EQ(check(bytes, c.otherKeyring ? pki.otherKeyring() : pki.keyring(), report), accepted);
        if (accepted) {
            EXPECT_TRUE(report.signatureVerified);
            EXPECT_EQ(report.passed.last(), QStringLiteral("signature OK, signer: CN=%1,O=Vex Test").arg(QLatin1String(c.outcome)));
        } else {
            EXPECT_TRUE(report.refusal.startsWith(QLatin1String(c.outcome))) << "refusal: " << str(report.refusal);
        }
    }

    // Without a keyring the signer is shown, not trusted.
    IntegrityReport report;
    // The same signer is refused above under a keyring. Here the digests hold, which is enough to
    // pass, and the report must not claim a verified signature.
    ASSERT_TRUE(check(seal(QStringLiteral("stranger")), QString(), report));
    EXPECT_FALSE(report.signatureVerified);
    EXPECT_EQ(report.passed.last(), QStringLiteral("signature not checked (no keyring), signer: CN=Stranger,O=Vex Test"));
}

TEST_F(IntegrityTest, SignatureCoversTheRecord)
{
    for (const quint32 version : {SignatureChunk::FormatVersion, SignatureChunk::BlockFormatVersion}) {
        SCOPED_TRACE(version);
        const QByteArray good = seal(QStringLiteral("direct"), QString(), 0, version);
        IntegrityReport report;
        // Once a keyring is given, a version 1 chunk is refused for its version, so the intact
        // version 1 package is checked without one.
        ASSERT_TRUE(check(good, version == 1 ? QString() : pki.keyring(), report)) << str(report.refusal);
        const qint64 body = report.chunkOffset + ChunkHeaderSize;
        const qint64 end = report.chunkOffset + report.chunkLength;

        // A recorded digest changed to match a changed package: the signature no longer holds.
        QByteArray forged = good;
        // Behind the integrity chunk, 20 bytes of XML chunk and 8 of header put end + 50 at byte
        // 22 of the file payload. covered is taken after the flip, so the digests computed from it
        // match the altered package.
        forged[end + 50] ^= 1;
        QByteArray covered = forged.left(report.chunkOffset) + forged.mid(end);
        if (version == 1) {
            // In a version 1 body the digest comes after a 4-byte version and an 8-byte length,
            // hence offset 12.
            forged.replace(int(body + 12), 32, QCryptographicHash::hash(covered, QCryptographicHash::Sha256));
        } else {
            // Block 0 holds the changed byte: its entry, then the table's digest in the record.
            const QByteArray block0 = covered.left(int(report.blockSize));
            // A version 2 body holds the table's digest at offset 16 and the table at 52, with 32
            // bytes for each block. The entry has to be replaced first, because the table is read
            // back from forged to compute its new digest; in the other order the digest would
            // describe the old table.
            forged.replace(int(body + 52), 32, QCryptographicHash::hash(block0, QCryptographicHash::Sha256));
            const QByteArray table = forged.mid(int(body + 52), int(report.blockCount * 32));
            forged.replace(int(body + 16), 32, QCryptographicHash::hash(table, QCryptographicHash::Sha256));
        }
        // With the digests made consistent again the altered package passes without a keyring, so
        // digests alone show damage but not forgery.
        EXPECT_TRUE(check(forged, QString(), report)) << str(report.refusal);
        EXPECT_FALSE(check(forged, pki.keyring(), report));
        EXPECT_TRUE(report.refusal.startsWith(QLatin1String(version == 1 ? "the package's integrity chunk is version 1"
                                                                         : "the signature does not verify")))
            << str(report.refusal);

        // A damaged signature byte.
        QByteArray damaged = good;
        damaged[end - 20] ^= 1;
        EXPECT_FALSE(check(damaged, pki.keyring(), report));
    }
}

// Chunks placed, doubled or laid out wrongly (built by hand).
TEST_F(IntegrityTest, MalformedChunksAreRefusedWithTheirReason)
{
    const QByteArray plain = unsealedPackage();
    const qint64 afterHeader = headerEnd(plain);
    // Frames a body as an integrity chunk. The header announces the size without the fill: a
    // 10-byte body is announced as 10 and followed by 2 fill bytes.
    const auto chunkWith = [](const QByteArray &body) {
        return encodeChunkHeader(SIGNATURE_CHUNK, quint32(body.size())) + body
            + fillBytes(body.size());
    };
    const QByteArray sha(32, 's');
    // Well-formed, but its recorded length of 0 and made-up digest fit no package. The misplaced
    // and doubled cases still expect a refusal about position or number, so those are judged
    // before the content.
    const QByteArray valid = chunkWith(SignatureChunk::makeBody(SignatureChunk::makeRecord(0, sha), QByteArray()));
    QByteArray version3 = SignatureChunk::makeBody(SignatureChunk::makeRecord(0, sha), QByteArray());
    version3[0] = 3;
    // Version 2 bodies: a block size that is no power of two, a table that
    // does not match its digest or the recorded length, a signature field
    // far larger than any chain, announced in a small chunk.
    const QByteArray table(64, 't');
    const qint64 covered = plain.size();
    // Takes the table, its digest and the total separately, so that a case can make them disagree
    // with each other.
    const auto blockBody = [&](quint32 blockSize, const QByteArray &t, const QByteArray &tableSha, qint64 total) {
        return SignatureChunk::makeBlockBody(SignatureChunk::makeBlockRecord(quint64(total), blockSize, tableSha), t,
                                             QByteArray());
    };
    // The recorded length counts the integrity chunk too. With one table entry and no signature
    // that is 8 + 52 + 32 + 4 = 96 bytes.
    const qint64 total = covered + SignatureChunk::framedBlockSize(1, 0);
    const QByteArray oneBlock(32, 'b');
    QByteArray hugeSignature = blockBody(65536, oneBlock, QCryptographicHash::hash(oneBlock, QCryptographicHash::Sha256), total);
    // The signature's length field comes after the 52 fixed bytes and the single 32-byte entry.
    // Stored low byte first, 00 00 00 10 reads as 0x10000000, or 268435456. The expected refusal
    // names the 65536-byte limit and not a body that does not fit, so the limit must be applied
    // first.
    hugeSignature.replace(52 + 32, 4, QByteArray::fromHex("00000010")); // 256 MiB
    QByteArray overrun = SignatureChunk::makeBody(SignatureChunk::makeRecord(0, sha), QByteArray());
    // The length field sits behind 4 + 8 + 32 bytes of record and ends the 48-byte body, so
    // nothing follows it.
    overrun[44] = 9; // announces a 9-byte signature that is not there

    const qint64 afterXml = afterHeader + ChunkHeaderSize + 12;
    struct Case {
        const char *name;
        QByteArray package;
        QString refusal;
    };
    // Refusals are compared whole, so the rows also fix the order of the checks. "table length"
    // has a wrong digest too, but must be refused for its count: the package is over 4096 bytes,
    // which takes 2 blocks where 1 is given. In "table beyond the package", left(70) cuts the
    // chunk alone, leaving 62 bytes of a body announced as 120. Ten bytes of 0x01 are enough for a
    // version field, read as 0x01010101 = 16843009; three are not, hence the other refusal.
    const Case cases[] = {
        {"after the XML chunk", plain.left(afterXml) + valid + plain.mid(afterXml),
         QStringLiteral("the integrity chunk at offset %1 is not right after the header chunk").arg(afterXml)},
        {"two chunks", plain.left(afterHeader) + valid + valid + plain.mid(afterHeader),
         QStringLiteral("two integrity chunks (at offsets %1 and %2)").arg(afterHeader).arg(afterHeader + valid.size())},
        {"before the header", plain.left(16) + valid + plain.mid(16),
         QStringLiteral("the integrity chunk at offset 16 is not right after the header chunk")},
        {"version 3", plain.left(afterHeader) + chunkWith(version3) + plain.mid(afterHeader),
         QStringLiteral("integrity chunk format version 3 is not supported")},
        {"block size", plain.left(afterHeader) + chunkWith(blockBody(65535, oneBlock, QByteArray(32, 'x'), total))
                           + plain.mid(afterHeader),
         QStringLiteral("integrity chunk block size 65535 is not a power of two from 4096 to 16777216")},
        {"table digest", plain.left(afterHeader) + chunkWith(blockBody(65536, oneBlock, QByteArray(32, 'x'), total))
                             + plain.mid(afterHeader),
         QStringLiteral("the integrity chunk's block table does not match its SHA-256")},
        {"table length", plain.left(afterHeader) + chunkWith(blockBody(4096, oneBlock, QByteArray(32, 'x'), total))
                             + plain.mid(afterHeader),
         QStringLiteral("the integrity chunk's block table has 1 blocks; its recorded length needs 2")},
        {"table beyond the package", plain.left(afterHeader) + chunkWith(blockBody(65536, table, sha, total)).left(70),
         QStringLiteral("integrity chunk body of 120 bytes does not fit")},
        {"256 MiB signature field", plain.left(afterHeader) + chunkWith(hugeSignature) + plain.mid(afterHeader),
         QStringLiteral("the integrity chunk's signature field of 268435456 bytes is larger than 65536 bytes")},
        {"signature overrun", plain.left(afterHeader) + chunkWith(overrun) + plain.mid(afterHeader),
         QStringLiteral("integrity chunk body of 48 bytes does not fit")},
        {"short body", plain.left(afterHeader) + chunkWith(QByteArray(10, '\1')) + plain.mid(afterHeader),
         QStringLiteral("integrity chunk format version 16843009 is not supported")},
        {"three bytes", plain.left(afterHeader) + chunkWith(QByteArray(3, '\1')) + plain.mid(afterHeader),
         QStringLiteral("integrity chunk body of 3 bytes does not fit")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IntegrityReport report;
        EXPECT_FALSE(check(c.package, QString(), report));
        EXPECT_EQ(report.refusal, c.refusal);
    }
}

// A writer may keep more room than the table and signature take: the rest
// of the body must be zeros, so that no byte escapes the signed record.
TEST_F(IntegrityTest, OnlyZerosMayFollowTheSignature)
{
    const QByteArray plain = unsealedPackage();
    // The hand-made table has one entry, the digest of the whole package, which is right only
    // while the package fits in one block.
    ASSERT_LE(plain.size(), qint64(BlockTable::DefaultBlockSize));
    const qint64 afterHeader = headerEnd(plain);
    const QByteArray table = QCryptographicHash::hash(plain, QCryptographicHash::Sha256);
    // Keeps the recorded length, the entry and the table's digest right for whatever padding is
    // asked, so the bytes after the signature alone decide the outcome. nonZeroAt counts from the
    // first padding byte; a negative value leaves them all zero.
    const auto sealedWith = [&](qint64 padding, qint64 nonZeroAt) {
        const qint64 total = plain.size() + SignatureChunk::framedBlockSize(1, 0, padding);
        QByteArray body = SignatureChunk::makeBlockBody(
            SignatureChunk::makeBlockRecord(quint64(total), BlockTable::DefaultBlockSize,
                                            QCryptographicHash::hash(table, QCryptographicHash::Sha256)),
            table, QByteArray(), padding);
        // Padding is the tail of the body: with 70000 bytes of it, position 69999 is the body's
        // last byte.
        if (nonZeroAt >= 0)
            body[int(body.size() - padding + nonZeroAt)] = '\1';
        return plain.left(afterHeader) + encodeChunkHeader(SIGNATURE_CHUNK, quint32(body.size())) + body
            + fillBytes(body.size()) + plain.mid(afterHeader);
    };
    // 4093 bytes of padding after the 88 other bytes make a body of 4181, so 3 fill bytes follow
    // outside it. MaxPadding and MaxPadding + 1 test both sides of the limit.
    const struct {
        const char *name;
        qint64 padding;
        qint64 nonZeroAt;
        QString refusal; // empty: accepted
    } cases[] = {
        {"none", 0, -1, QString()},
        {"odd, then fill", 4093, -1, QString()},
        {"the most", SignatureChunk::MaxPadding, -1, QString()},
        {"first byte set", 100, 0, QStringLiteral("the integrity chunk's 100 bytes after its signature are not all zero")},
        {"last byte set", 70000, 69999,
         QStringLiteral("the integrity chunk's 70000 bytes after its signature are not all zero")},
        {"one too many", SignatureChunk::MaxPadding + 1, -1,
         QStringLiteral("the integrity chunk has %1 bytes after its signature; at most %2 are allowed")
             .arg(SignatureChunk::MaxPadding + 1)
             .arg(SignatureChunk::MaxPadding)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        IntegrityReport report;
        // An accepted package must leave the refusal empty, so one string serves as both the
        // verdict and the expected text.
        EXPECT_EQ(check(sealedWith(c.padding, c.nonZeroAt), QString(), report), c.refusal.isEmpty());
        EXPECT_EQ(report.refusal, c.refusal);
    }
}

} // namespace
