/*
 * Runs the four tar chunk operations on packages built for each test: marking the target
 * partition, computing required space, counting bytes and installing. A Tree supplies archive
 * members with a matching listing and digest list; tests then bend one of the three to provoke a
 * given failure. The fixture writes the bodies into a package, seeks to one and calls an operation
 * on it, and the test checks files, log lines and totals. Counting comes before installing where
 * progress is checked, because the same TarChunk object keeps the counted entries. A test that
 * writes a second package first clears the recorded offsets and closes the package.
 */
#include "installers/tar_chunk.h"

#include "installers/digest_list.h"

#include "core/install_log.h"
#include "core/paths.h"
#include "package/composite_file.h"
#include "package/header_chunk.h"
#include "package/chunk_framing.h"
#include "core/bytes_to_process.h"
#include "core/condition_table.h"
#include "core/partition_table.h"
#include "support/chunk_bodies.h"
#include "support/install_state.h"
#include "support/log_lines.h"
#include "support/package_writer.h"
#include "support/qt_print.h"
#include "support/recording_notifier.h"
#include "support/sandbox.h"
#include "support/tar_writer.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {

// The tree, its "tar -tv"-like listing and its md5sum check list, packed
// with the two describing members first.
struct Tree {
    QList<TarMember> members;
    QByteArray listing;
    QByteArray sums;

    // Derives the listing and the digest list from the members, so an unchanged tree agrees with
    // itself. Both stay open to change afterwards, and members appended later appear in neither.
    explicit Tree(QList<TarMember> m) : members(std::move(m))
    {
        for (const TarMember &e : members) {
            const QByteArray perms = e.type == 'd' ? "drwxr-xr-x" : e.type == 'l' ? "lrwxrwxrwx" : "-rw-r--r--";
            // Only regular files carry a size; directories and links are listed with 0. A link
            // line ends with an arrow and its target.
            listing += perms + " root/root   " + QByteArray::number(e.type == '-' ? e.content.size() : 0) +
                       "  2020-01-01 12:00 " + e.name + (e.type == 'l' ? " -> " + e.target : QByteArray()) + "\n";
            // The md5sum check format: the hex digest, two spaces and the name. Directories and
            // links get no line.
            if (e.type == '-')
                sums += PackageWriter::md5(e.content).toHex() + "  " + e.name + "\n";
        }
    }

    // The base must match the name of the archive in the package path: for tree.tar.gz it is
    // "tree", which gives ./tree_tart and ./tree_md5.
    QByteArray archive(const QByteArray &base, int filter = ARCHIVE_FILTER_GZIP) const
    {
        QList<TarMember> all{{"./" + base + "_tart", listing}, {"./" + base + "_md5", sums}};
        return makeTar(all + members, filter);
    }

    // The total expected from the bytes walk and again from the progress of an install. The two
    // describing members count as well, although the install deletes them afterwards.
    qint64 countedBytes() const
    {
        qint64 total = listing.size() + sums.size();
        for (const TarMember &e : members)
            total += e.type == '-' ? e.content.size() : 0;
        return total;
    }
};

// Covers nested directories, a large file, a relative link, a name with spaces and an empty file.
// The link follows its target, and parents come before their contents.
const QList<TarMember> SampleMembers{
    {"./", {}, 'd'},
    {"./etc/", {}, 'd'},
    {"./etc/hosts", "127.0.0.1 localhost\n"},
    {"./usr/", {}, 'd'},
    {"./usr/lib/", {}, 'd'},
    {"./usr/lib/libz.so.1", QByteArray(70000, 'z')},
    {"./usr/lib/libz.so", {}, 'l', "libz.so.1"},
    {"./etc/my file", "spaces in the name\n"},
    {"./empty", {}},
};

// Holds one package and one TarChunk for each test. run() drives an operation on a chosen chunk,
// and newLines() returns the log written since it was last called.
class TarChunkTest : public ::testing::Test
{
protected:
    using Operation = bool (TarChunk::*)(CompositeFile &, ExtractionContext &);

    void SetUp() override
    {
        resetInstallState();
        ASSERT_TRUE(InstallLog::open(QString()));
        // An install fails when its destination directory is missing, so the fixture creates it
        // beforehand.
        QDir().mkpath(dest);
        // In mode 2 extracted elements keep the times stored in the archive, so tests of other
        // modes must set their own.
        context.dateTimeMode = 2;
    }
    void TearDown() override { InstallLog::close(InstallLog::Suspended); }

    // One tar chunk per body, then a trailing chunk; volumeSize > 0 splits the package.
    void writePackage(const QList<QByteArray> &bodies, qint64 volumeSize = 0)
    {
        PackageWriter writer;
        for (const QByteArray &body : bodies) {
            // Records where the body begins, eight bytes of chunk header past the current offset.
            // The lists grow with each call, so before writing another package a test must clear
            // them, or index 0 would still point into the old one.
            starts.append(writer.offset() + 8);
            sizes.append(body.size());
            writer.addChunk(TAR_CHUNK, body);
        }
        // Gives the last tar chunk a following header, so that run() can check the end position
        // there too.
        writer.addChunk(XML_CHUNK, "<x/>");
        QString first = box.path(QStringLiteral("update.pkg"));
        if (volumeSize > 0) {
            const QStringList volumes = writer.writeVolumes(first, volumeSize);
            // Fewer than two volumes would mean that the package was not split and the test proved
            // nothing about crossing a volume boundary.
            ASSERT_GE(volumes.size(), 2);
            first = volumes.first();
        } else {
            ASSERT_TRUE(writer.writeTo(first));
        }
        package.setFileName(first);
        ASSERT_TRUE(package.open(QIODevice::ReadOnly));
    }

    // Runs one operation on chunk `index`; on success the stream must be at the next header.
    bool run(Operation operation, int index = 0)
    {
        // The operations expect the stream at the start of the body, with the header already read
        // and its size passed in the context.
        EXPECT_TRUE(package.seek(starts[index]));
        context.chunkSize = sizes[index];
        const bool ok = (chunk.*operation)(package, context);
        if (ok) {
            // A successful operation consumes the body and its fill bytes, even when a condition
            // skipped the work. After a failure the position is left unchecked.
            EXPECT_EQ(package.pos(), starts[index] + sizes[index] + fillSize(sizes[index]));
        }
        return ok;
    }

    // The log lines written since the previous call, without their timestamps.
    QStringList newLines()
    {
        const QStringList lines = installLogLines();
        const QStringList fresh = lines.mid(seen);
        // Remembers how much has been returned. A call whose result is ignored therefore discards
        // the lines so far.
        seen = int(lines.size());
        return fresh;
    }

    // Lists the files left in the temporary directory, which must be none after the listing and
    // digest list have been read, also when the operation failed.
    QStringList scratchFiles() const { return QDir(TempRoot()).entryList(QDir::Files); }

    Sandbox box;
    RecordingNotifier notifier;
    // Takes a pointer to the notifier, which is declared first and so is destroyed after the
    // chunk.
    TarChunk chunk{&notifier};
    CompositeFile package;
    ExtractionContext context;
    QList<qint64> starts;
    QList<qint64> sizes;
    int seen = 0;
    // Initialised from box, so it must stay declared below it: members are set up in declaration
    // order.
    const QString dest = box.emmc() + QStringLiteral("/rootfs/opt");
    const QString archivePath = QStringLiteral("/rootfs/opt/tree.tar.gz");
};

TEST(TarChunkNames, BaseDropsTheTarSuffixes)
{
    // Just .tar, .tar.gz and .tar.bz2 are cut off. Other endings such as .tgz and .tar.xz stay
    // part of the base.
    const QPair<QString, QString> cases[] = {
        {"x.tar", "x"}, {"x.tar.bz2", "x"}, {"x.tar.gz", "x"}, {"x.tgz", "x.tgz"}, {"x", "x"}, {"a.tar.xz", "a.tar.xz"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TarChunk::baseOf(c.first), c.second) << c.first.toStdString();
}

TEST(TarChunkListing, SplitsLinesIntoFields)
{
    // The columns may be separated by several spaces, but the name is the rest of the line and
    // keeps its own. A link yields eight fields, with the arrow as one of them. Lines without a
    // name yield fewer: the time counts as a field only if a space follows it, giving five fields
    // instead of four. A line that does not fit gives an empty list.
    const QPair<QString, QStringList> cases[] = {
        {"-rw-r--r-- root/root 20 2020-01-01 12:00 ./etc/hosts",
         {"-rw-r--r--", "root/root", "20", "2020-01-01", "12:00", "./etc/hosts"}},
        {"-rw-r--r--  root/root     20  2020-01-01 12:00 ./etc/my  file",
         {"-rw-r--r--", "root/root", "20", "2020-01-01", "12:00", "./etc/my  file"}},
        {"lrwxrwxrwx root/root 0 2020-01-01 12:00 ./usr/lib/libz.so -> libz.so.1",
         {"lrwxrwxrwx", "root/root", "0", "2020-01-01", "12:00", "./usr/lib/libz.so", "->", "libz.so.1"}},
        // Only link lines split at the arrow.
        {"-rw-r--r-- root/root 0 2020-01-01 12:00 ./a -> b",
         {"-rw-r--r--", "root/root", "0", "2020-01-01", "12:00", "./a -> b"}},
        {"-rw-r--r-- root/root 20 2020-01-01 12:00", {"-rw-r--r--", "root/root", "20", "2020-01-01"}},
        {"-rw-r--r-- root/root 20 2020-01-01 12:00 ", {"-rw-r--r--", "root/root", "20", "2020-01-01", "12:00"}},
        {"garbage", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TarChunk::splitListingLine(c.first), c.second) << c.first.toStdString();
}

// Pairs a libarchive filter with the suffix that the archive gets in its package path.
struct TarFilter {
    int filter;
    const char *suffix;
};

void PrintTo(const TarFilter &f, std::ostream *os) { *os << f.suffix; }

class TarChunkFilterTest : public TarChunkTest, public ::testing::WithParamInterface<TarFilter>
{
};

// Bytes walk then install: every member in place, the describing members gone,
// the progress reported equal to what was counted.
TEST_P(TarChunkFilterTest, CountsThenInstallsTheTree)
{
    const Tree tree(SampleMembers);
    // The suffix differs per filter, but baseOf reduces each of the three names to "tree", so the
    // same describing members fit.
    const QString path = QStringLiteral("/rootfs/opt/tree") + QLatin1String(GetParam().suffix);
    writePackage({tarBody(path, tree.archive("tree", GetParam().filter))});

    ASSERT_TRUE(run(&TarChunk::countBytesToProcess));
    // The count rests on the listing and digest list alone, yet must equal the sizes the tree was
    // built with.
    EXPECT_EQ(bytesToProcessTotal(), tree.countedBytes());
    EXPECT_EQ(chunk.entryCount(), 1);
    const QString file = QStringLiteral("tree") + QLatin1String(GetParam().suffix);
    EXPECT_EQ(newLines(), QStringList({"    extracting 'tree_tart andtree_md5' from tar file '" + file + "'..."}));
    // The two members extracted for counting must have been removed again.
    EXPECT_EQ(scratchFiles(), QStringList());

    // gtest evaluates the streamed message only when the assertion fails. On success newLines() is
    // not called here, and the next check still sees the lines.
    ASSERT_TRUE(run(&TarChunk::install)) << joined(newLines());
    EXPECT_EQ(newLines(), QStringList({
                              "    checking extraction destination directory '" + dest + "'",
                              "    dearchiving '" + path + " and installing in '" + dest + "'",
                              "        verifying md5 checksum for each extracted file...",
                              "            all MD5 files verified.",
                              "        verifying tar elements sucessfully creation...",
                              "        completed successfully.",
                          }));
    EXPECT_EQ(Sandbox::readFile(dest + "/etc/hosts"), QStringLiteral("127.0.0.1 localhost\n"));
    EXPECT_EQ(Sandbox::readFile(dest + "/etc/my file"), QStringLiteral("spaces in the name\n"));
    // symLinkTarget returns an absolute path, so the stored target libz.so.1 appears with the
    // directory of the link in front.
    EXPECT_EQ(QFileInfo(dest + "/usr/lib/libz.so").symLinkTarget(), dest + "/usr/lib/libz.so.1");
    EXPECT_FALSE(QFileInfo::exists(dest + "/tree_tart"));
    EXPECT_FALSE(QFileInfo::exists(dest + "/tree_md5"));
    EXPECT_EQ(notifier.total(), tree.countedBytes());
    // Mode 2 keeps the archive's times.
    EXPECT_EQ(QFileInfo(dest + "/etc/hosts").lastModified().toSecsSinceEpoch(), TarMemberTime);
}

INSTANTIATE_TEST_SUITE_P(Compressions, TarChunkFilterTest,
                         ::testing::Values(TarFilter{ARCHIVE_FILTER_NONE, ".tar"},
                                           TarFilter{ARCHIVE_FILTER_GZIP, ".tar.gz"},
                                           TarFilter{ARCHIVE_FILTER_BZIP2, ".tar.bz2"}));

TEST_F(TarChunkTest, StampsElementsByDateTimeMode)
{
    const Tree tree(SampleMembers);
    writePackage({tarBody(archivePath, tree.archive("tree"))});
    setHeaderText(HeaderTextCreationDate, QStringLiteral("01/02/2020"));
    setHeaderText(HeaderTextCreationTime, QStringLiteral("12:34"));

    context.dateTimeMode = 1;
    ASSERT_TRUE(run(&TarChunk::install)) << joined(newLines());
    // The header text puts the month first, so 01/02/2020 is 2 January.
    const qint64 created = QDateTime(QDate(2020, 1, 2), QTime(12, 34)).toSecsSinceEpoch();
    EXPECT_EQ(QFileInfo(dest + "/etc/hosts").lastModified().toSecsSinceEpoch(), created);
    // Directories are stamped as well as files, and writing into a directory would have changed
    // its time after an early stamp.
    EXPECT_EQ(QFileInfo(dest + "/usr/lib").lastModified().toSecsSinceEpoch(), created);
    EXPECT_TRUE(newLines().contains("            setting date time: 01/02/2020 - 12:34 to: '" + dest + "/etc/hosts'."));

    // Installs the same tree again over the first one, now with the current time. Times left from
    // the first run would lie in 2020 and fail the lower bound.
    context.dateTimeMode = 0;
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(run(&TarChunk::install));
    const qint64 stamped = QFileInfo(dest + "/etc/hosts").lastModified().toSecsSinceEpoch();
    EXPECT_EQ(stamped % 60, 0);
    // The stamp loses its seconds and may be up to 59 seconds older than the reading taken before
    // the install.
    EXPECT_GT(stamped, before - 61);
    EXPECT_LE(stamped, QDateTime::currentSecsSinceEpoch());
}

TEST_F(TarChunkTest, InstallsFromSplitPackages)
{
    const Tree tree(SampleMembers);
    const QByteArray body = tarBody(archivePath, tree.archive("tree"));
    // The offset just past the body in the package: 16 bytes, then the 8-byte chunk header, then
    // the body itself.
    const qint64 bodyEnd = 16 + 8 + body.size();
    // The first size makes a volume end in the middle of the body, the second exactly at its end,
    // so that the archive is read across a boundary and up to one.
    const qint64 volumeSizes[] = {bodyEnd - body.size() / 2, bodyEnd};
    for (qint64 volumeSize : volumeSizes) {
        starts.clear();
        sizes.clear();
        package.close();
        // Starts each round with an empty destination, so files from the previous round cannot
        // satisfy the check.
        QDir(dest).removeRecursively();
        QDir().mkpath(dest);
        writePackage({body}, volumeSize);
        ASSERT_TRUE(run(&TarChunk::install)) << volumeSize << joined(newLines());
        EXPECT_EQ(QFileInfo(dest + "/usr/lib/libz.so.1").size(), 70000);
    }
}

TEST_F(TarChunkTest, ComputesRequiredSpaceFromTheListing)
{
    const Tree tree(SampleMembers);
    writePackage({tarBody(archivePath, tree.archive("tree"))});
    // An existing file gives its space back when it is replaced: 70000 needed less 100000 freed is
    // -30000.
    Sandbox::writeFile(dest + "/usr/lib/libz.so.1", QByteArray(100000, 'o')); // larger than the new one
    ASSERT_TRUE(run(&TarChunk::computeRequiredSpace)) << joined(newLines());
    // Only the listing is extracted here, not the digest list. Directories, the link and the empty
    // file need no bytes and produce no lines.
    EXPECT_EQ(newLines(), QStringList({
                              "    extracting 'tree_tart' from tar file 'tree.tar.gz'...",
                              "        file './etc/hosts': required size: 20 bytes.",
                              "            effective required size: 20 bytes.",
                              "        file './usr/lib/libz.so.1': required size: 70000 bytes.",
                              "            existing file size: 100000 bytes.",
                              "            effective required size: -30000 bytes.",
                              "        file './etc/my file': required size: 19 bytes.",
                              "            effective required size: 19 bytes.",
                          }));
    // The partition receives the sum of the effective sizes, which is -29961. It may be negative
    // when an update shrinks what is installed.
    EXPECT_EQ(requiredBytes(ROOTFS), 20 - 30000 + 19);
    EXPECT_EQ(scratchFiles(), QStringList());

    // With its condition false the chunk succeeds without a log line and asks for no space. The
    // partition tables are reset first, so that the earlier sum cannot hide a wrong addition.
    ConditionTable::setCondition(4, false);
    resetPartitionTables();
    starts.clear();
    sizes.clear();
    package.close();
    writePackage({tarBody(archivePath, tree.archive("tree"), 4)});
    ASSERT_TRUE(run(&TarChunk::computeRequiredSpace));
    EXPECT_EQ(newLines(), QStringList());
    EXPECT_EQ(requiredBytes(ROOTFS), 0);
}

TEST_F(TarChunkTest, MarksWriteRequestsForItsPartition)
{
    const Tree tree(QList<TarMember>{{"./a", "a"}});
    ConditionTable::setCondition(1, false);
    // Four cases in order: a known partition, one whose condition is false, an unknown one, and a
    // path that climbs out of its partition with "..".
    writePackage({tarBody("/tarn_usr/x.tar", tree.archive("x", ARCHIVE_FILTER_NONE)),
                  tarBody("/rootfs/x.tar", tree.archive("x"), 1),
                  tarBody("/nowhere/x.tar", tree.archive("x")),
                  tarBody("/rootfs/../boot/x.tar", tree.archive("x"))});
    // An unknown destination is logged but does not fail this operation, so each of the four calls
    // must return true.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(run(&TarChunk::checkWriteRequest, i));
    EXPECT_TRUE(writeRequest(TARN_USR));
    EXPECT_FALSE(writeRequest(ROOTFS));
    // The fourth path would resolve to the boot partition, but it is reported as unknown and marks
    // neither side.
    EXPECT_FALSE(writeRequest(BOOT));
    EXPECT_EQ(newLines(), QStringList({"\t\tunknown destination partition for tar /nowhere/x.tar",
                                       "\t\tunknown destination partition for tar /rootfs/../boot/x.tar"}));
    // The same unknown partition does fail the space computation, and without a log line of its
    // own.
    EXPECT_FALSE(run(&TarChunk::computeRequiredSpace, 2));
    EXPECT_EQ(newLines(), QStringList());
}

TEST_F(TarChunkTest, SkippedConditionReportsTheCountedBytes)
{
    const Tree first(SampleMembers);
    const Tree second(QList<TarMember>{{"./other", QByteArray(5000, 'o')}});
    ConditionTable::setCondition(3, false);
    // Both chunks name the same path but hold trees of different sizes, so the total reported
    // later shows which entry was used.
    writePackage({tarBody(archivePath, first.archive("tree"), 3), tarBody(archivePath, second.archive("tree"), 3)});
    ASSERT_FALSE(run(&TarChunk::install)); // no bytes walk yet: nothing to report
    // The walk records an entry for each chunk, also when its condition is false. A skipped
    // install later needs the entry to report its bytes.
    ASSERT_TRUE(run(&TarChunk::countBytesToProcess, 0));
    ASSERT_TRUE(run(&TarChunk::countBytesToProcess, 1));
    EXPECT_EQ(chunk.entryCount(), 2);
    newLines();

    // Skipping still reports progress, so that the total reached matches the total counted.
    ASSERT_TRUE(run(&TarChunk::install, 1));
    EXPECT_EQ(newLines(), QStringList({"        condition [3] not satisfied for tar creation: '" + archivePath + "'."}));
    EXPECT_EQ(notifier.total(), first.countedBytes()); // the first entry for the path
    EXPECT_EQ(QDir(dest).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

TEST_F(TarChunkTest, MissingElementsFailAfterTheWholeListing)
{
    const Tree listed(QList<TarMember>{{"./a", "a"}, {"./ghost", "never packed"}, {"./b", "b"}, {"./c/", {}, 'd'}});
    Tree tree(QList<TarMember>{{"./a", "a"}, {"./b", "b"}, {"./c/", {}, 'd'}});
    // The listing names elements that were never packed, while the digest list covers just the
    // packed files. The digest check thus passes, and the failure comes from the element check.
    tree.listing = listed.listing;
    tree.listing += "drwxr-xr-x root/root 0 2020-01-01 12:00 ./nodir/\n";
    tree.listing += "lrwxrwxrwx root/root 0 2020-01-01 12:00 ./nolink -> a\n";
    writePackage({tarBody(archivePath, tree.archive("tree"))});
    context.dateTimeMode = 0;
    EXPECT_FALSE(run(&TarChunk::install));
    const QStringList log = newLines();
    const QStringList errors = log.filter("ERROR");
    // The check goes on after the first missing element and reports a file, a directory and a
    // link, each with its own wording.
    EXPECT_EQ(errors, QStringList({"            ERROR: file '" + dest + "/ghost' doesn't exist.",
                                   "            ERROR: dir '" + dest + "/nodir/' doesn't exist.",
                                   "            ERROR: link '" + dest + "/nolink' doesn't exist."}))
        << joined(log);
    // Stamped up to the first failure only.
    EXPECT_EQ(log.filter("setting date time").size(), 1) << joined(log);
    // The listing runs a, ghost, b. Only a comes before the first failure and gets a new time; b
    // exists but keeps the time from the archive.
    EXPECT_NE(QFileInfo(dest + "/a").lastModified().toSecsSinceEpoch(), TarMemberTime);
    EXPECT_EQ(QFileInfo(dest + "/b").lastModified().toSecsSinceEpoch(), TarMemberTime);
    // The listing is removed from the destination even though the element check failed.
    EXPECT_FALSE(QFileInfo::exists(dest + "/tree_tart"));
}

TEST_F(TarChunkTest, LinkTargetsAreChecked)
{
    // The target of ./lib/up goes through its parent directory and back. It leads to the same file
    // and raises no error, so the one error expected below comes from the altered line.
    Tree tree(QList<TarMember>{{"./lib/", {}, 'd'}, {"./lib/libz.so.1", "z"}, {"./lib/libz.so", {}, 'l', "libz.so.1"},
               {"./lib/up", {}, 'l', "../lib/libz.so.1"}});
    // Changes what the listing requires, not what is packed: the link on disk still points to
    // libz.so.1.
    tree.listing.replace("./lib/libz.so -> libz.so.1", "./lib/libz.so -> libz.so.2");
    writePackage({tarBody(archivePath, tree.archive("tree"))});
    EXPECT_FALSE(run(&TarChunk::install));
    EXPECT_EQ(newLines().filter("ERROR"),
              QStringList({"            ERROR: link '" + dest + "/lib/libz.so': target file '" + dest +
                           "/lib/libz.so.1' differs from required '" + dest + "/lib/libz.so.2'."}));
}

TEST_F(TarChunkTest, DigestFailuresAreListed)
{
    Tree tree(QList<TarMember>{{"./a", "a"}, {"./b", "b"}});
    // Gives ./b the digest of other content, so that its check fails while ./a still passes.
    tree.sums.replace(PackageWriter::md5("b").toHex(), PackageWriter::md5("not b").toHex());
    tree.sums += "a line without a colon\n";
    writePackage({tarBody(archivePath, tree.archive("tree"))});
    EXPECT_FALSE(run(&TarChunk::install));
    QStringList log = newLines();
    const int at = int(log.indexOf("        error verifiyng md5 files."));
    ASSERT_GE(at, 0) << joined(log);
    EXPECT_EQ(log.at(at + 1), "            process stderr:");
    // Finds the heading by its text, because md5sum decides how many stderr lines come before it.
    const int output = int(log.indexOf("            process output:"));
    ASSERT_GT(output, at);
    // The output part holds the failed file alone; ./a passed and is not listed.
    EXPECT_EQ(log.mid(output + 1), QStringList({"                ./b: FAILED"}));
    EXPECT_FALSE(QFileInfo::exists(dest + "/tree_md5"));
    EXPECT_TRUE(QFileInfo::exists(dest + "/tree_tart")); // the element check never ran

    const Tree bare(QList<TarMember>{{"./a", "a"}});
    starts.clear();
    sizes.clear();
    package.close();
    // Packs the listing without a digest list. The install must fail on the missing list instead
    // of skipping the check.
    writePackage({tarBody(archivePath, makeTar({{"./tree_tart", bare.listing}, {"./a", "a"}}, ARCHIVE_FILTER_NONE))});
    EXPECT_FALSE(run(&TarChunk::install));
    EXPECT_EQ(newLines().last(), "        " + dest + "/tree_md5 does not exist.");
}

// Describing members or digest-list names that would make a reader wait
// for ever, read without end or read outside the tree: each fails the
// chunk with a log line that says why.
struct HostileTree {
    // Also serves as the test name, so it must be unique and made of characters that gtest accepts
    // there.
    const char *name;
    bool (TarChunk::*operation)(CompositeFile &, ExtractionContext &);
    QList<TarMember> describing; // the listing and digest-list members as packed
    const char *logged;          // part of a line of the log
};

void PrintTo(const HostileTree &c, std::ostream *os) { *os << c.name; }

class HostileTarTest : public TarChunkTest, public ::testing::WithParamInterface<HostileTree>
{
};

TEST_P(HostileTarTest, FailsWithALogLine)
{
    const HostileTree &c = GetParam();
    const QString outside = box.path(QStringLiteral("outside.txt"));
    // The content is a well-formed listing line. If a link to it were followed, the name "secret"
    // could reach the log, which the check further down rules out.
    ASSERT_TRUE(Sandbox::writeFile(outside, "-rw-r--r-- root/root 5 2020-01-01 12:00 ./secret\n"));
    QList<TarMember> all;
    // Works on a copy, because the table is constant and the path of the sandbox is known only at
    // run time.
    for (TarMember member : c.describing) {
        member.target.replace("%OUTSIDE%", QFile::encodeName(outside));
        all << member;
    }
    // Every case also gets the plain file that the good lists describe, and a fifo for digest
    // lists to name.
    all << TarMember{"./a", "a"} << TarMember{"./fifo", {}, 'p'};
    writePackage({tarBody(archivePath, makeTar(all, ARCHIVE_FILTER_GZIP))});

    EXPECT_FALSE(run(c.operation));
    const QStringList log = newLines();
    EXPECT_FALSE(log.filter(QLatin1String(c.logged)).isEmpty()) << joined(log);
    // The outside file must not have been read as a listing, or at least nothing of it may show in
    // the log.
    EXPECT_TRUE(log.filter("secret").isEmpty()) << joined(log);
    EXPECT_EQ(scratchFiles(), QStringList());
}

// A listing and a digest list that agree with the packed ./a, so a case fails through its one
// hostile part and not through a mismatch elsewhere.
const QByteArray GoodListing = "-rw-r--r-- root/root 1 2020-01-01 12:00 ./a\n";
const QByteArray GoodSums = PackageWriter::md5("a").toHex() + "  ./a\n";
// A well-formed digest that lets a hostile line be recognised as a digest line, so that the name
// in it gets examined.
const QByteArray Sum = PackageWriter::md5("x").toHex();

// Built at start-up from the constants above, which must stay defined before it in this file. The
// long line has 20000 name bytes against a limit of 12288. The path ../../../outside.txt climbs
// from opt over rootfs and emmc to the directory above. Hostile names appear in plain, binary and
// tagged digest lines, since md5sum accepts all three forms.
const HostileTree HostileTrees[] = {
    {"ListingFifo", &TarChunk::countBytesToProcess, {{"./tree_tart", {}, 'p'}, {"./tree_md5", GoodSums}},
     "<./tree_tart> is not a regular file"},
    {"ListingLinkToDevZero", &TarChunk::computeRequiredSpace,
     {{"./tree_tart", {}, 'l', "/dev/zero"}, {"./tree_md5", GoodSums}}, "<./tree_tart> is not a regular file"},
    {"DigestListFifo", &TarChunk::countBytesToProcess, {{"./tree_tart", GoodListing}, {"./tree_md5", {}, 'p'}},
     "<./tree_md5> is not a regular file"},
    {"ListingLineOver12KiB", &TarChunk::countBytesToProcess,
     {{"./tree_tart", GoodListing + "-rw-r--r-- root/root 1 2020-01-01 12:00 ./" + QByteArray(20000, 'n') + "\n"},
      {"./tree_md5", GoodSums}},
     "a line is longer than 12288 bytes"},
    {"InstalledListingLinkOutside", &TarChunk::install,
     {{"./tree_tart", {}, 'l', "%OUTSIDE%"}, {"./tree_md5", GoodSums}}, "tree_tart: a symbolic link."},
    {"InstalledDigestListFifo", &TarChunk::install, {{"./tree_tart", GoodListing}, {"./tree_md5", {}, 'p'}},
     "tree_md5: not a regular file."},
    {"DigestNamesAFifo", &TarChunk::install, {{"./tree_tart", GoodListing}, {"./tree_md5", GoodSums + Sum + "  ./fifo\n"}},
     "'./fifo' is no regular file inside"},
    {"DigestNamesDevZero", &TarChunk::install,
     {{"./tree_tart", GoodListing}, {"./tree_md5", GoodSums + Sum + " */dev/zero\n"}},
     "'/dev/zero' is no regular file inside"},
    {"DigestNamesAFileOutside", &TarChunk::install,
     {{"./tree_tart", GoodListing}, {"./tree_md5", GoodSums + "MD5 (../../../outside.txt) = " + Sum + "\n"}},
     "'../../../outside.txt' is no regular file inside"},
    {"DigestNamesThroughALinkOutside", &TarChunk::install,
     {{"./tree_tart", GoodListing}, {"./tree_md5", GoodSums + Sum + "  ./out\n"}, {"./out", {}, 'l', "%OUTSIDE%"}},
     "'./out' is no regular file inside"},
    // Names that are no UTF-8 text: the check must look at the bytes md5sum opens, not at a decoded copy.
    {"DigestNamesANonTextLinkOutside", &TarChunk::install,
     {{"./tree_tart", GoodListing},
      {"./tree_md5", GoodSums + Sum + "  ./\xfe\n"},
      {"./\xfe", {}, 'l', "%OUTSIDE%"}},
     "' is no regular file inside"},
    {"DigestNamesANonTextFifo", &TarChunk::install,
     {{"./tree_tart", GoodListing}, {"./tree_md5", GoodSums + Sum + "  ./\xfe\n"}, {"./\xfe", {}, 'p'}},
     "' is no regular file inside"},
    {"DigestNamesANonTextLinkToDevZero", &TarChunk::install,
     {{"./tree_tart", GoodListing},
      {"./tree_md5", GoodSums + Sum + "  ./\xfe\n"},
      {"./\xfe", {}, 'l', "/dev/zero"}},
     "' is no regular file inside"},
};

// Names the instances after the rows, so a failure shows the case and not just an index.
INSTANTIATE_TEST_SUITE_P(Shapes, HostileTarTest, ::testing::ValuesIn(HostileTrees),
                         [](const ::testing::TestParamInfo<HostileTree> &info) { return std::string(info.param.name); });

TEST(DigestListNames, AreReadAsMd5sumReadsThem)
{
    const QByteArray hex = PackageWriter::md5("x").toHex();
    const QPair<QByteArray, QList<QByteArray>> cases[] = {
        {hex + "  ./a b", {"./a b"}},
        {hex + " *./bin", {"./bin"}},
        {"  " + hex + "  ./indented", {"./indented"}},
        {"\\" + hex + "  ./new\\nline\\\\", {"./new\nline\\"}},
        {"MD5 (./tagged) = " + hex, {"./tagged"}},
        {hex + "  ./crlf\r", {"./crlf\r", "./crlf"}},
        {"a line without a digest", {}},
        {hex.left(31) + "  ./short", {}},
        {hex + "  ./\xfe\xff", {"./\xfe\xff"}}, // as bytes: no text decoding
    };
    for (const auto &c : cases)
        EXPECT_EQ(DigestList::namesInLine(c.first), c.second) << c.first.toStdString();
}

TEST_F(TarChunkTest, PostScriptRunsFromTheDestinationByItsPath)
{
    // A program of the same name on PATH must not be the one that runs.
    box.addStandIn("post_tar.sh", "#!/bin/sh\ntouch \"$PWD/from_path\"\n");
    // The script touches a relative name, so ran_here appears in the destination only if the
    // script was started with that as its working directory.
    const Tree good(QList<TarMember>{{"./a", "a"}, {"./post_tar.sh", "#!/bin/sh\ntouch ran_here\n", '-', {}, 0755}});
    const Tree bad(QList<TarMember>{{"./a", "a"}, {"./post_tar.sh", "#!/bin/sh\necho broken >&2\nexit 1\n", '-', {}, 0755}});
    writePackage({tarBody(archivePath, good.archive("tree")), tarBody(archivePath, bad.archive("tree"))});

    ASSERT_TRUE(run(&TarChunk::install, 0)) << joined(newLines());
    EXPECT_TRUE(QFileInfo::exists(dest + "/ran_here"));
    EXPECT_FALSE(QFileInfo::exists(dest + "/from_path"));
    // The script is deleted once it has succeeded. After the failing run below it stays in place.
    EXPECT_FALSE(QFileInfo::exists(dest + "/post_tar.sh"));
    // Skips the four lines about the destination, the extraction and the digest check. The script
    // runs after the elements have been verified.
    EXPECT_EQ(newLines().mid(4, 3), QStringList({"        verifying tar elements sucessfully creation...",
                                                 "        executing post_tar.sh script...",
                                                 "        completed successfully."}));

    EXPECT_FALSE(run(&TarChunk::install, 1));
    // The error text ends with a newline, and splitting it there leaves a last line that holds
    // just the indent.
    EXPECT_EQ(newLines().mid(5), QStringList({"        executing post_tar.sh script...",
                                              "error executing post tar extraction script: post_tar.sh.",
                                              "            process stderr:", "                broken",
                                              "                "}));
    EXPECT_TRUE(QFileInfo::exists(dest + "/post_tar.sh"));
}

TEST_F(TarChunkTest, RefusesPathsThatLeaveTheirDirectory)
{
    const QString outside = box.emmc() + "/rootfs/outside";
    QDir().mkpath(outside);
    Tree absolute(QList<TarMember>{{"./a", "a"}});
    // Appended after the tree was built, so neither the listing nor the digest list names this
    // member and only the extraction has to deal with its absolute path.
    absolute.members.append({QFile::encodeName(outside) + "/evil", "evil"});
    Tree dotdot(QList<TarMember>{{"./a", "a"}});
    // Here the listing itself names a path outside, while the packed members are harmless.
    dotdot.listing += "-rw-r--r-- root/root 1 2020-01-01 12:00 ./../outside/x\n";
    writePackage({tarBody(archivePath, absolute.archive("tree")), tarBody(archivePath, dotdot.archive("tree")),
                  tarBody("/rootfs/opt/../outside/tree.tar.gz", absolute.archive("tree"))});

    // The install succeeds, but the absolute path must not be honoured: the directory it names
    // stays empty.
    ASSERT_TRUE(run(&TarChunk::install, 0)) << joined(newLines());
    EXPECT_EQ(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());

    const QString listing = TempRoot() + "/tree_tart";
    // Counting reads the listing from the temporary directory and the install reads it from the
    // destination. Both refuse the line, each quoting its own path.
    EXPECT_FALSE(run(&TarChunk::countBytesToProcess, 1));
    EXPECT_EQ(newLines().last(),
              "   invalid string read form '" + listing + "': -rw-r--r-- root/root 1 2020-01-01 12:00 ./../outside/x");
    EXPECT_FALSE(run(&TarChunk::install, 1));
    EXPECT_TRUE(newLines().contains("            invalid string read form '" + dest +
                                    "/tree_tart': -rw-r--r-- root/root 1 2020-01-01 12:00 ./../outside/x"));

    // The directory exists, yet a destination containing ".." is refused. The two log lines show
    // that this happens before the extraction starts.
    EXPECT_FALSE(run(&TarChunk::install, 2));
    EXPECT_EQ(newLines(), QStringList({"    checking extraction destination directory '" + box.emmc() + "/rootfs/opt/../outside'",
                                       "        invalid destination directory for tar: "
                                       "'/rootfs/opt/../outside/tree.tar.gz'"}));
    EXPECT_EQ(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

// The space check trusts the listing: a member larger than its line would
// write past what was checked, so the install refuses it before writing it.
TEST_F(TarChunkTest, MembersLargerThanListedFailTheInstall)
{
    Tree tree(QList<TarMember>{{"./a", "a"}, {"./big", QByteArray(64 * 1024, 'b')}});
    // Lists ./big with 5 bytes instead of 65536. The two spaces before the year tie the
    // replacement to the size column.
    tree.listing.replace(" 65536  2020", " 5  2020");
    writePackage({tarBody(archivePath, tree.archive("tree"))});
    // The space check and the count work from the listing and cannot see the real size, so both
    // succeed.
    ASSERT_TRUE(run(&TarChunk::computeRequiredSpace));
    ASSERT_TRUE(run(&TarChunk::countBytesToProcess));
    newLines();
    EXPECT_FALSE(run(&TarChunk::install));
    const QStringList log = newLines();
    const QStringList expected{"       error extracting tar file.", "            tar streaming extract error(s):",
                               "                Member <./big> is larger than its listing line says (65536 > 5 bytes)"};
    // Skips the lines about the destination and the start of the extraction.
    EXPECT_EQ(log.mid(2), expected) << joined(log);
    // Not even a partial file may remain, because the sizes are compared before the first byte is
    // written.
    EXPECT_FALSE(QFileInfo::exists(dest + "/big"));
    EXPECT_EQ(scratchFiles(), QStringList());
}

TEST_F(TarChunkTest, ExtractionFailuresListTheirMessages)
{
    // The first body holds 600 bytes that are no archive, so counting and installing both pass on
    // the message of libarchive. The second has a destination directory that does not exist and is
    // not created.
    writePackage({tarBody(archivePath, QByteArray(600, 'x')), tarBody("/rootfs/missing/tree.tar", "x")});
    EXPECT_FALSE(run(&TarChunk::countBytesToProcess));
    EXPECT_EQ(newLines(), QStringList({"    extracting 'tree_tart andtree_md5' from tar file 'tree.tar.gz'...",
                                       "        error extracting *_tart file.",
                                       "            tar streaming extract error(s):",
                                       "                Open() error: Unrecognized archive format"}));
    EXPECT_FALSE(run(&TarChunk::install));
    EXPECT_EQ(newLines().mid(2), QStringList({"       error extracting tar file.",
                                              "            tar streaming extract error(s):",
                                              "                Open() error: Unrecognized archive format"}));
    EXPECT_FALSE(run(&TarChunk::install, 1));
    EXPECT_EQ(newLines().last(), "        invalid destination directory for tar: '/rootfs/missing/tree.tar'");
}

// Bodies that end before their fields: every operation fails without reading past the body.
TEST_F(TarChunkTest, TruncatedBodiesFail)
{
    // With an empty archive the body is little more than its fields, so leaving out even the last
    // byte must cut into one.
    const QByteArray full = tarBody(archivePath, "");
    PackageWriter writer;
    // Four lengths at which the body ends too early, the last one a single byte short.
    const qint64 declared[] = {10, 21, 22 + 5, qint64(full.size()) - 1};
    for (qint64 size : declared) {
        starts.append(writer.offset() + 8);
        sizes.append(size);
        // The declared size equals the bytes written, so the chunks are framed correctly and the
        // shortage shows only while the fields are read.
        writer.addChunkDeclaring(TAR_CHUNK, quint32(size), full.left(size));
    }
    ASSERT_TRUE(writer.writeTo(box.path("short.pkg")));
    package.setFileName(box.path("short.pkg"));
    ASSERT_TRUE(package.open(QIODevice::ReadOnly));
    const Operation operations[] = {&TarChunk::checkWriteRequest, &TarChunk::computeRequiredSpace,
                                    &TarChunk::countBytesToProcess, &TarChunk::install};
    for (int i = 0; i < int(starts.size()); ++i)
        for (Operation operation : operations)
            EXPECT_FALSE(run(operation, i)) << sizes[i];
    // A count that failed must leave no entry behind, or a later skipped install could report
    // bytes for it.
    EXPECT_EQ(chunk.entryCount(), 0);
}

// An archive and listing made by the system's tar, as the packaging tool does.
TEST_F(TarChunkTest, InstallsWhatSystemTarPacked)
{
    const QString src = box.path("src");
    Sandbox::writeFile(src + "/etc/hosts", "127.0.0.1 localhost\n");
    Sandbox::writeFile(src + "/usr/lib/libz.so.1", QByteArray(4096, 'z'));
    QFile::link("libz.so.1", src + "/usr/lib/libz.so");
    // Packs the tree once to obtain its listing and lets md5sum write the digest list. The final
    // archive starts with these two members, and the rest is appended without them. Compression
    // comes last, because tar cannot append to a compressed archive.
    const QString script = QStringLiteral(
        "set -e; cd \"$1\"; tar -cf ../tree-only.tar --owner=root --group=root .; "
        "tar -tvf ../tree-only.tar > ../tree_tart; find . -type f -print0 | xargs -0 md5sum > ../tree_md5; "
        "mv ../tree_tart ../tree_md5 .; tar -cf ../tree.tar --owner=root --group=root ./tree_tart ./tree_md5; "
        "tar -rf ../tree.tar --owner=root --group=root --exclude=./tree_tart --exclude=./tree_md5 .; "
        "gzip -n ../tree.tar");
    QProcess tar;
    // After -c the first argument becomes $0 and the next $1, so "sh" only fills the place before
    // the source directory.
    tar.start("sh", {"-c", script, "sh", src});
    ASSERT_TRUE(tar.waitForFinished(30000));
    ASSERT_EQ(tar.exitCode(), 0) << tar.readAllStandardError().toStdString();
    QFile archive(box.path("tree.tar.gz"));
    ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
    writePackage({tarBody(archivePath, archive.readAll())});

    ASSERT_TRUE(run(&TarChunk::countBytesToProcess)) << joined(newLines());
    ASSERT_TRUE(run(&TarChunk::install)) << joined(newLines());
    // Progress must reach the counted total also for a listing whose column widths were chosen by
    // tar itself.
    EXPECT_EQ(notifier.total(), bytesToProcessTotal());
    EXPECT_EQ(QFileInfo(dest + "/usr/lib/libz.so").symLinkTarget(), dest + "/usr/lib/libz.so.1");
}

} // namespace
