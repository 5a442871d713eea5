/*
 * Builds tar archives in memory, buries them inside package files and checks what TarX extracts
 * from a given byte range. The fixture owns a sandbox directory, the open package stream and the
 * offset at which the archive starts; a test first writes and opens the package, then constructs a
 * TarX over that range, sets size limits if it needs them, calls extract() and afterwards drains
 * the messages with takeErrors(). Results are judged by the files on disk, the messages, the
 * notified byte count, and two things extraction must leave in a known state: the process working
 * directory and the position of the shared package stream.
 */
#include "installers/tar_x.h"

#include "package/composite_file.h"
#include "support/package_writer.h"
#include "support/qt_print.h"
#include "support/recording_notifier.h"
#include "support/sandbox.h"
#include "support/tar_writer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

// Every path below dir, relative, sorted; directories end in "/".
QStringList treeOf(const QString &dir)
{
    QStringList paths;
    // Hidden and System are needed for a complete listing: without System, Qt leaves out broken
    // symlinks and special files, so a stray one would go unnoticed. Symlinks to directories are
    // listed but not descended into, because FollowSymlinks is not set.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // isDir() looks through a symlink at its target, hence the extra isSymLink() test: a link
        // to a directory must not get the slash that marks a real one.
        paths.append(QDir(dir).relativeFilePath(info.filePath()) +
                     (info.isDir() && !info.isSymLink() ? QStringLiteral("/") : QString()));
    }
    // Directory iteration order is unspecified, so expected lists can only be compared after
    // sorting; they have to be written in sorted order too.
    paths.sort();
    return paths;
}

class TarXTest : public ::testing::Test
{
protected:
    // Writes lead-in + `before` junk bytes + archive + `after` junk bytes as one package file.
    void writePackage(const QByteArray &archive, int before = 37, int after = 23)
    {
        // The lead-in is always 16 bytes, so with the defaults the archive starts at 16 + 37 = 53,
        // which is not a multiple of the 512-byte tar block. Code that assumed an aligned start
        // would fail here.
        QByteArray data(16 + before, '\x5a');
        offset = data.size();
        data += archive;
        data += QByteArray(after, '\xa5');
        ASSERT_TRUE(Sandbox::writeFile(box.path(QStringLiteral("pkg.pkg")), data));
        openPackage(box.path(QStringLiteral("pkg.pkg")));
    }

    void openPackage(const QString &name)
    {
        package.setFileName(name);
        ASSERT_TRUE(package.open(QIODevice::ReadOnly));
    }

    // mkpath() also succeeds when the directory exists, so tests call this repeatedly with the
    // same name, both to extract and to look at the result. A test that needs an absent directory
    // must use box.path() instead.
    QString destination(const QString &name = QStringLiteral("out"))
    {
        const QString dir = box.path(name);
        QDir().mkpath(dir);
        return dir;
    }

    // Being declared before package, it is destroyed after it, so the stream goes away before the
    // sandbox that holds its file.
    Sandbox box;
    CompositeFile package;
    qint64 offset = 0;
};

// The tree mixes the member kinds that matter: a directory with its own entry, files whose parents
// usr/ and usr/lib/ have none, a relative symlink and an empty file. 70000 bytes is 136 full
// blocks plus 368 bytes, so the large member also needs padding. Its size and the 20 bytes of
// hosts are repeated as numbers in the tests below.
const QList<TarMember> SampleTree{
    {"./etc/", {}, 'd', {}},
    {"./etc/hosts", "127.0.0.1 localhost\n", '-', {}},
    {"./usr/lib/libz.so.1", QByteArray(70000, 'z'), '-', {}},
    {"./usr/lib/libz.so", {}, 'l', "libz.so.1"},
    {"./empty", {}, '-', {}},
};

// The constructor cannot return an error, so it keeps its message and extract() adds a second one
// and returns -1. Without junk around the archive, the package ends exactly at offset + archive
// size, which makes size + 1 the smallest range that is too long.
TEST_F(TarXTest, ConstructionFailuresAreReportedByExtract)
{
    const QByteArray archive = makeTar(SampleTree);
    writePackage(archive, 0, 0);
    struct Case {
        quint64 offset;
        quint32 size;
        QStringList errors;
    } cases[] = {
        {quint64(offset), 0, {"Archive size must be > 0", "Object constructor detected error(s)"}},
        // One byte too long: the last byte would be the first past the package.
        {quint64(offset), quint32(archive.size() + 1),
         {"Archive (offset + size) exceeds VEX pkg size", "Object constructor detected error(s)"}},
        {quint64(offset) + 1000000, quint32(archive.size()),
         {"Archive (offset + size) exceeds VEX pkg size", "Object constructor detected error(s)"}},
    };
    const QString before = QDir::currentPath();
    for (const Case &c : cases) {
        TarX tar(&package, c.offset, c.size);
        EXPECT_EQ(tar.extract(destination(), {}), -1);
        QStringList errors;
        EXPECT_EQ(tar.takeErrors(errors), c.errors.size());
        EXPECT_EQ(errors, c.errors);
        // Taking the messages empties the list, so a second call finds none.
        EXPECT_EQ(tar.takeErrors(errors), 0);
        EXPECT_EQ(QDir::currentPath(), before);
    }
    EXPECT_TRUE(treeOf(destination()).isEmpty());
}

class TarXFilterTest : public TarXTest, public ::testing::WithParamInterface<int>
{
};

// Runs the same checks for a plain, a gzip and a bzip2 archive; the filter is not passed to TarX,
// which has to recognise it from the data.
TEST_P(TarXFilterTest, ExtractsEveryMemberInPlace)
{
    const QByteArray archive = makeTar(SampleTree, GetParam());
    writePackage(archive);
    RecordingNotifier notifier;
    const QString before = QDir::currentPath();
    TarX tar(&package, quint64(offset), quint32(archive.size()), &notifier);
    ASSERT_EQ(tar.extract(destination(), {}), 0);
    QStringList errors;
    EXPECT_EQ(tar.takeErrors(errors), 0) << errors.join(QLatin1Char('\n')).toStdString();

    EXPECT_EQ(treeOf(destination()), QStringList({"empty", "etc/", "etc/hosts", "usr/", "usr/lib/",
                                                  "usr/lib/libz.so", "usr/lib/libz.so.1"}));
    EXPECT_EQ(Sandbox::readFile(destination() + "/etc/hosts"), QStringLiteral("127.0.0.1 localhost\n"));
    EXPECT_EQ(QFileInfo(destination() + "/usr/lib/libz.so.1").size(), 70000);
    // symLinkTarget() returns an absolute path, so the relative target libz.so.1 shows up here
    // resolved against the link's own directory.
    EXPECT_EQ(QFileInfo(destination() + "/usr/lib/libz.so").symLinkTarget(), destination() + "/usr/lib/libz.so.1");
    EXPECT_EQ(QFileInfo(destination() + "/etc/hosts").lastModified().toSecsSinceEpoch(), TarMemberTime);
    // Only file contents are counted, not headers, padding or compressed bytes, so the total is
    // 70020 for each filter.
    EXPECT_EQ(notifier.total(), 20 + 70000);
    // The stream must end right behind the archive, at neither the last block the reader needed
    // nor the end of a read-ahead that ran into the junk.
    EXPECT_EQ(package.pos(), offset + archive.size());
    EXPECT_EQ(QDir::currentPath(), before);
}

INSTANTIATE_TEST_SUITE_P(Filters, TarXFilterTest,
                         ::testing::Values(ARCHIVE_FILTER_NONE, ARCHIVE_FILTER_GZIP, ARCHIVE_FILTER_BZIP2));

TEST_F(TarXTest, ReadsAcrossVolumesAndUpToAVolumeEnd)
{
    const QByteArray archive = makeTar(SampleTree, ARCHIVE_FILTER_GZIP);
    const QByteArray lead(16, '\0');
    struct Case {
        const char *name;
        qint64 volumeSize;
    } cases[] = {
        {"span", 16 + archive.size() / 2},     // the archive continues in volume 2
        {"boundary", 16 + archive.size()},     // the archive's last byte is volume 1's last
        {"small", 16 + archive.size() / 5},    // five volumes
    };
    for (const Case &c : cases) {
        PackageWriter writer;
        // The 100 trailing bytes make sure a second volume exists even in the boundary case, where
        // the first one ends with the archive.
        writer.addRaw(archive).addRaw(QByteArray(100, '\xee'));
        const QStringList volumes = writer.writeVolumes(box.path(QLatin1String(c.name) + ".pkg"), c.volumeSize);
        ASSERT_GE(volumes.size(), 2) << c.name;
        CompositeFile split;
        split.setFileName(volumes.first());
        ASSERT_TRUE(split.open(QIODevice::ReadOnly));
        // Offset and position count through the volumes as one stream, so the archive is at 16
        // however the package is split.
        TarX tar(&split, 16, quint32(archive.size()));
        const QString out = destination(QLatin1String(c.name));
        EXPECT_EQ(tar.extract(out, {}), 0) << c.name;
        EXPECT_EQ(QFileInfo(out + "/usr/lib/libz.so.1").size(), 70000) << c.name;
        EXPECT_EQ(split.pos(), 16 + archive.size()) << c.name;
    }
}

// Names are compared literally and as whole paths, apart from a leading "./". So ./x_tart takes
// neither x_tart2 nor sub/x_tart, ./x_md5 finds the member stored as x_md5, a directory comes
// without its contents, and ./a*b does not match aXb. A name that is not in the archive is no
// error: the result is 0 with nothing written.
TEST_F(TarXTest, SelectsExactlyTheNamedMembers)
{
    const QList<TarMember> members{
        {"./x_tart", "listing", '-', {}},   {"./x_tart2", "other", '-', {}},
        {"./x_tartdir/", {}, 'd', {}},     {"./x_tartdir/inner", "inner", '-', {}},
        {"x_md5", "sums", '-', {}},         {"./a*b", "star", '-', {}},
        {"./aXb", "x", '-', {}},            {"./[ab]", "brackets", '-', {}},
        {"./a", "a", '-', {}},              {"./sub/x_tart", "nested", '-', {}},
    };
    const QByteArray archive = makeTar(members);
    writePackage(archive);
    struct Case {
        const char *dir;
        QStringList names;
        QStringList written;
    } cases[] = {
        {"one", {"./x_tart"}, {"x_tart"}},
        {"two", {"./x_tart", "./x_md5"}, {"x_md5", "x_tart"}},
        {"directory", {"./x_tartdir"}, {"x_tartdir/"}},
        {"glob", {"./a*b"}, {"a*b"}},
        {"brackets", {"./[ab]"}, {"[ab]"}},
        {"absent", {"./nothing"}, {}},
    };
    for (const Case &c : cases) {
        TarX tar(&package, quint64(offset), quint32(archive.size()));
        const QString out = destination(QLatin1String(c.dir));
        EXPECT_EQ(tar.extract(out, c.names), 0) << c.dir;
        EXPECT_EQ(treeOf(out), c.written) << c.dir;
        // Each case reuses the same package stream, and the position must reach the archive's end
        // even when the wanted member comes early and the rest is not needed.
        EXPECT_EQ(package.pos(), offset + archive.size()) << c.dir;
    }
}

// Once the named members are out the rest is not read, so damage behind them does not matter.
TEST_F(TarXTest, StopsReadingOnceEveryNamedMemberIsOut)
{
    QByteArray archive = makeTar({{"./x_tart", "listing", '-', {}}, {"./x_md5", "sums", '-', {}},
                                  {"./big", QByteArray(5000, 'b'), '-', {}}});
    // Each of the first two members takes a header and one data block, together 4 * 512 = 2048
    // bytes. The header of ./big follows, then 100 of its 5000 bytes.
    archive.truncate(4 * 512 + 512 + 100); // inside the data of ./big
    writePackage(archive, 37, 0);

    TarX selected(&package, quint64(offset), quint32(archive.size()));
    // The names are given in the opposite order to the archive, so stopping must depend on all
    // being found, not on reaching the last one in the list.
    EXPECT_EQ(selected.extract(destination("selected"), {"./x_md5", "./x_tart"}), 0);
    EXPECT_EQ(treeOf(destination("selected")), QStringList({"x_md5", "x_tart"}));

    TarX all(&package, quint64(offset), quint32(archive.size()));
    // The control case: without a selection the same archive is read into the cut-off member and
    // must fail.
    EXPECT_EQ(all.extract(destination("all"), {}), -1);
    QStringList errors;
    EXPECT_GE(all.takeErrors(errors), 1);
}

TEST_F(TarXTest, KeepsMembersInsideTheDestination)
{
    const QString outside = box.path(QStringLiteral("outside"));
    QDir().mkpath(outside);
    // Both escaping names point into the sibling directory outside, one absolutely and one through
    // "..", so a member that got out would be seen there. They are passed over without failing the
    // extraction, and ./fine behind them is still written.
    const QByteArray archive = makeTar({{QFile::encodeName(outside) + "/absolute", "evil", '-', {}},
                                        {"../outside/dotdot", "evil", '-', {}},
                                        {"./fine", "good", '-', {}}});
    writePackage(archive);
    TarX tar(&package, quint64(offset), quint32(archive.size()));
    EXPECT_EQ(tar.extract(destination(), {}), 0);
    EXPECT_EQ(treeOf(outside), QStringList());
    EXPECT_EQ(treeOf(destination()), QStringList({"fine"}));
}

// The listing's sizes are what the space check counted: a member larger than
// its line fails the extraction before any of its bytes is written.
TEST_F(TarXTest, MembersLargerThanTheirListedSizeAreRefusedUnwritten)
{
    // 65536 bytes, so the limits below sit on both sides of the edge: 65535 is refused and 65536
    // is accepted. A limit listed without "./" still applies to ./data, and a member with no entry
    // has no limit.
    const QByteArray big(64 * 1024, 'B');
    const struct {
        const char *name;
        QHash<QString, qint64> limits;
        int result;
        const char *error; // part of the only message, or nullptr for none
        qint64 written;    // size of ./data afterwards, -1 when absent
    } cases[] = {
        {"listed smaller", {{"./data", 5}}, -1,
         "Member <./data> is larger than its listing line says (65536 > 5 bytes)", -1},
        {"listed without ./", {{"data", 65535}}, -1, "is larger than its listing line says", -1},
        {"listed exactly", {{"./data", 65536}}, 0, nullptr, 65536},
        {"not listed", {{"./other", 1}}, 0, nullptr, 65536},
    };
    const QByteArray archive = makeTar({{"./data", big, '-', {}}, {"./after", "a", '-', {}}}, ARCHIVE_FILTER_GZIP);
    writePackage(archive);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = destination(QString::fromLatin1(c.name));
        TarX tar(&package, quint64(offset), quint32(archive.size()));
        // The limits have to be set before extract(), which checks them as it meets each member.
        tar.limitSizes(c.limits);
        EXPECT_EQ(tar.extract(dir, {}), c.result);
        QStringList errors;
        tar.takeErrors(errors);
        if (c.error) {
            ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
            EXPECT_TRUE(errors.first().contains(QLatin1String(c.error))) << errors.first().toStdString();
        } else {
            EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
        }
        const QFileInfo data(dir + "/data");
        // An absent file is reported as -1 to tell it from one that was created but left empty,
        // which would also break the rule.
        EXPECT_EQ(data.exists() ? data.size() : -1, c.written);
    }
}

// A partition that fills up while a member is written: the member is not
// whole, so the extraction fails and says why.
TEST_F(TarXTest, AWriteThatRunsOutOfSpaceFailsTheExtraction)
{
    const QString small = destination(QStringLiteral("small"));
    // The 1 MiB member is sixteen times the size of this file system, so the write is bound to run
    // out of space. Mounting needs privileges, so the test is skipped where they are lacking.
    if (::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << std::strerror(errno) << "); needs root";
    QByteArray data(1024 * 1024, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 251);
    const QByteArray archive = makeTar({{"./huge", data, '-', {}}, {"./after", "a", '-', {}}}, ARCHIVE_FILTER_GZIP);
    writePackage(archive);
    TarX tar(&package, quint64(offset), quint32(archive.size()));
    const int result = tar.extract(small, {});
    QStringList errors;
    tar.takeErrors(errors);
    // Looked up before the unmount, since the files vanish from this path with it. The unmount in
    // turn comes before the first assertion, because a failing ASSERT returns at once and would
    // leave the tmpfs mounted.
    const bool afterWritten = QFileInfo::exists(small + "/after");
    ::umount2(QFile::encodeName(small).constData(), MNT_DETACH);
    EXPECT_EQ(result, -1);
    ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
    EXPECT_TRUE(errors.first().startsWith("Member <./huge> not written whole: ")) << errors.first().toStdString();
    // Compared with strerror() rather than fixed text, so the check holds in any locale.
    EXPECT_TRUE(errors.first().contains(QString::fromLocal8Bit(std::strerror(ENOSPC)))) << errors.first().toStdString();
    EXPECT_FALSE(afterWritten) << "the extraction stops at the first member not written whole";
}

TEST_F(TarXTest, FailuresLeaveTheWorkingDirectoryAndStreamInPlace)
{
    const QByteArray archive = makeTar(SampleTree);
    writePackage(archive);
    const QString before = QDir::currentPath();
    {
        TarX tar(&package, quint64(offset), quint32(archive.size()));
        EXPECT_EQ(tar.extract(box.path("missing"), {}), -1);
        QStringList errors;
        tar.takeErrors(errors);
        EXPECT_EQ(errors, QStringList({"Cannot change directory to <" + box.path("missing") + ">"}));
        // Even when nothing was extracted, the stream is moved past the archive, so a caller can
        // carry on with what follows it.
        EXPECT_EQ(package.pos(), offset + archive.size());
    }
    {
        TarX tar(&package, 0, 16 + 37); // the lead-in and junk: no archive format
        EXPECT_EQ(tar.extract(destination(), {}), -1);
        QStringList errors;
        tar.takeErrors(errors);
        ASSERT_EQ(errors.size(), 1);
        EXPECT_TRUE(errors.first().startsWith("Open() error: ")) << errors.first().toStdString();
        EXPECT_EQ(package.pos(), 16 + 37);
    }
    EXPECT_EQ(QDir::currentPath(), before);
}

// A plain archive far into a large package: unselected members are skipped
// by moving the 64-bit stream position.
TEST_F(TarXTest, SkipsLargeMembersBeyondFourGiB)
{
    const QByteArray big(3 * 1048576 + 123, 'B');
    const QByteArray archive = makeTar({{"./big1", big, '-', {}}, {"./x_tart", "listing", '-', {}},
                                        {"./big2", big, '-', {}}, {"./x_md5", "sums", '-', {}}});
    // Start is 4294971389, just past 4 GiB. Cut to 32 bits it would be 4093, which lies in the
    // zero-filled sparse part, so a truncated offset would find no archive.
    const qint64 start = (qint64(1) << 32) + 4093;
    // The block below closes the file, and so flushes its buffered writes, before the package is
    // opened for reading.
    const QString name = box.path(QStringLiteral("large.pkg"));
    {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(start)); // sparse
        ASSERT_TRUE(file.seek(start));
        ASSERT_EQ(file.write(archive), archive.size());
        ASSERT_EQ(file.write(QByteArray(512, '\x11')), 512);
    }
    openPackage(name);
    RecordingNotifier notifier;
    TarX tar(&package, quint64(start), quint32(archive.size()), &notifier);
    ASSERT_EQ(tar.extract(destination(), {"./x_md5", "./x_tart"}), 0);
    EXPECT_EQ(treeOf(destination()), QStringList({"x_md5", "x_tart"}));
    EXPECT_EQ(Sandbox::readFile(destination() + "/x_md5"), QStringLiteral("sums"));
    // Only the selected members count, 4 bytes of "sums" and 7 of "listing"; the skipped 3 MiB
    // member between them adds nothing.
    EXPECT_EQ(notifier.total(), 4 + 7);
    EXPECT_EQ(package.pos(), start + archive.size());

    // A second TarX on the same stream, now at the archive's end, must go back to its own start by
    // itself.
    TarX whole(&package, quint64(start), quint32(archive.size()));
    ASSERT_EQ(whole.extract(destination("whole"), {}), 0);
    EXPECT_EQ(QFileInfo(destination("whole") + "/big2").size(), big.size());
}

} // namespace
