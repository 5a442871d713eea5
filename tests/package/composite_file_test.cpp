/*
 * Checks that CompositeFile presents a package, whole or split into numbered volumes, as one
 * continuous file. setFileName finds the volumes and their total size, open then opens them, and
 * read, seek and pos work on positions counted across all of them. Each test writes its own files
 * into a temporary directory, mostly volumes of 10 bytes, so the volume of a position can be read
 * off its tens digit. The later tests cover closed files, refused seeks and volumes that cannot be
 * opened.
 */
#include "package/composite_file.h"

#include "support/message_capture.h"
#include "support/qt_print.h"
#include "support/sandbox.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class CompositeFileTest : public ::testing::Test
{
protected:
    QString path(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }
    void create(const QStringList &names, const QByteArray &content = "0123456789")
    {
        for (const QString &name : names)
            ASSERT_TRUE(Sandbox::writeFile(path(name), content));
    }
    // Three volumes of 10 bytes: "0123456789", "abcdefghij", "ABCDEFGHIJ".
    void openThreeVolumes(CompositeFile &file)
    {
        create({QStringLiteral("p.pkg.001")}, "0123456789");
        create({QStringLiteral("p.pkg.002")}, "abcdefghij");
        create({QStringLiteral("p.pkg.003")}, "ABCDEFGHIJ");
        file.setFileName(path(QStringLiteral("p.pkg.001")));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    }
    QByteArray readAt(CompositeFile &file, qint64 position, qint64 length)
    {
        // A short read comes back as a shorter array and an error as an empty one. The position is
        // left behind the bytes read, and callers go on from there.
        EXPECT_TRUE(file.seek(position));
        QByteArray data(length, '\0');
        const qint64 got = file.read(data.data(), length);
        data.resize(got < 0 ? 0 : got);
        return data;
    }

    QTemporaryDir dir;
};

TEST_F(CompositeFileTest, VolumeDetection)
{
    struct Case {
        const char *label;
        QStringList files;
        QString start;
        // Also gives the expected size, 10 bytes a volume, and whether open succeeds: 0 means the
        // name was refused.
        int volumes;
        QString base; // relative to the directory; "" = none
    };
    // Later volumes are looked for from .002 upwards until a number is missing, so .004 behind a
    // gap does not count. A plain name may have a .002 as its second volume, but .002 itself is
    // refused as a start.
    const Case cases[] = {
        {"three volumes, fourth absent",
         {"update.pkg.001", "update.pkg.002", "update.pkg.003"}, "update.pkg.001", 3, "update.pkg"},
        {"upper case", {"UPDATE.PKG.001", "UPDATE.PKG.002"}, "UPDATE.PKG.001", 2, "UPDATE.PKG"},
        {"starting at a later volume", {"update.pkg.001", "update.pkg.002"}, "update.pkg.002", 0, ""},
        {"no suffix", {"update"}, "update", 0, ""},
        {"four-letter suffix", {"update.pkgx"}, "update.pkgx", 0, ""},
        {"single file", {"update.pkg"}, "update.pkg", 1, "update.pkg"},
        {"single file with a companion", {"update.pkg", "update.pkg.002"}, "update.pkg", 2, "update.pkg"},
        {"gap at 003", {"update.pkg.001", "update.pkg.002", "update.pkg.004"}, "update.pkg.001", 2, "update.pkg"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir caseDir;
        for (const QString &name : c.files)
            ASSERT_TRUE(Sandbox::writeFile(caseDir.path() + QLatin1Char('/') + name, "0123456789"));
        CompositeFile file;
        file.setFileName(caseDir.path() + QLatin1Char('/') + c.start);
        EXPECT_EQ(file.volumeCount(), c.volumes);
        EXPECT_EQ(file.fileName(), c.base.isEmpty() ? QString() : caseDir.path() + QLatin1Char('/') + c.base);
        // The size is checked before open: it is known as soon as the name is set.
        EXPECT_EQ(file.size(), 10 * c.volumes);
        EXPECT_EQ(file.open(QIODevice::ReadOnly), c.volumes > 0);
        EXPECT_EQ(file.isOpen(), c.volumes > 0);
    }
}

TEST_F(CompositeFileTest, ProbeReportsEachLaterVolume)
{
    create({QStringLiteral("p.pkg.001"), QStringLiteral("p.pkg.002"), QStringLiteral("p.pkg.003")});
    // Has to exist before setFileName, because the volumes are reported during that call. The
    // first volume gets no message.
    MessageCapture debug;
    CompositeFile file;
    file.setFileName(path(QStringLiteral("p.pkg.001")));
    EXPECT_EQ(debug.messages(),
              (QStringList{QLatin1String("Detected pkg volume: \"") + path(QStringLiteral("p.pkg.002")) + QLatin1Char('"'),
                           QLatin1String("Detected pkg volume: \"") + path(QStringLiteral("p.pkg.003")) + QLatin1Char('"')}));
}

TEST_F(CompositeFileTest, SetFileNameRebuildsWhenClosedAndIsIgnoredWhenOpen)
{
    create({QStringLiteral("a.pkg"), QStringLiteral("b.pkg.001"), QStringLiteral("b.pkg.002")});
    CompositeFile file;
    // Two volumes first, then one: a count of 1 shows that the list was replaced, not extended.
    file.setFileName(path(QStringLiteral("b.pkg.001")));
    file.setFileName(path(QStringLiteral("a.pkg")));
    EXPECT_EQ(file.volumeCount(), 1);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Ignored without an error, so the old name has to remain. A caller that wants another package
    // closes the file first.
    file.setFileName(path(QStringLiteral("b.pkg.001")));
    EXPECT_EQ(file.fileName(), path(QStringLiteral("a.pkg")));
    file.close();
    EXPECT_FALSE(file.isOpen());

    // An invalid name clears the base name but keeps the old volumes.
    file.setFileName(path(QStringLiteral("b.pkg.002")));
    EXPECT_EQ(file.fileName(), QString());
    EXPECT_EQ(file.volumeCount(), 1);
}

TEST_F(CompositeFileTest, ReadsAcrossVolumeBoundaries)
{
    CompositeFile file;
    openThreeVolumes(file);
    EXPECT_EQ(file.size(), 30);
    EXPECT_EQ(readAt(file, 6, 10), QByteArray("6789abcdef"));
    EXPECT_EQ(file.pos(), 16);
    // One call covers positions 5 to 29 and so touches all three volumes.
    EXPECT_EQ(readAt(file, 5, 25), QByteArray("56789abcdefghijABCDEFGHIJ"));
    // Only 5 of the 10 bytes exist. The next read returns 0 for the end, as distinct from the -1
    // of a file that is not open.
    EXPECT_EQ(readAt(file, 25, 10), QByteArray("FGHIJ"));
    char byte;
    EXPECT_EQ(file.read(&byte, 1), 0);

    // A read that ends at a volume's end stays there; the next one moves on.
    EXPECT_EQ(readAt(file, 0, 10), QByteArray("0123456789"));
    EXPECT_EQ(file.pos(), 10);
    ASSERT_EQ(file.read(&byte, 1), 1);
    EXPECT_EQ(byte, 'a');
}

TEST_F(CompositeFileTest, SeekBoundaries)
{
    CompositeFile file;
    openThreeVolumes(file);
    // The rows run in order on one file: the two refused seeks expect 30 because the row before
    // them left the position there. The end itself is a valid target.
    const struct {
        qint64 position;
        bool ok;
        qint64 posAfter;
    } cases[] = {{0, true, 0}, {10, true, 10}, {20, true, 20}, {30, true, 30}, {31, false, 30}, {-1, false, 30}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(file.seek(c.position), c.ok);
        EXPECT_EQ(file.pos(), c.posAfter);
    }

    // This seek returns the new position or -1. With 0 the offset counts from the start, with 1
    // from the current position: 12 + 5 = 17, 17 - 3 = 14. Then 14 + 20 = 34 lies beyond 30 and is
    // refused, as is any use of 2 here, and the position stays at 14.
    EXPECT_EQ(file.seek(12, 0), 12);
    EXPECT_EQ(file.seek(5, 1), 17);
    EXPECT_EQ(file.seek(-3, 1), 14);
    EXPECT_EQ(file.seek(20, 1), -1);
    EXPECT_EQ(file.seek(0, 2), -1);
    EXPECT_EQ(file.pos(), 14);
}

TEST_F(CompositeFileTest, StatAndReadWithoutAnOpenVolume)
{
    // Without a name there are no volumes, and each call has to report failure in its own way: -1
    // or false.
    CompositeFile none;
    struct stat st;
    EXPECT_EQ(none.stat(&st), -1);
    EXPECT_FALSE(none.open(QIODevice::ReadOnly));
    EXPECT_FALSE(none.isOpen());
    EXPECT_FALSE(none.seek(0));
    char byte;
    EXPECT_EQ(none.read(&byte, 1), -1);

    CompositeFile file;
    openThreeVolumes(file);
    ASSERT_EQ(file.stat(&st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // stat describes a single volume, so it gives 10 where size() gives 30.
    EXPECT_EQ(st.st_size, 10);
    file.close();
    EXPECT_EQ(file.read(&byte, 1), -1);
    // Closing ends reading but keeps the volumes and their total size.
    EXPECT_EQ(file.size(), 30);
}

TEST_F(CompositeFileTest, OpenFailsWhenAVolumeCannotBeOpened)
{
    create({QStringLiteral("p.pkg.001")});
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("p.pkg.002")))); // found by the probe, refused by open
    CompositeFile file;
    file.setFileName(path(QStringLiteral("p.pkg.001")));
    ASSERT_EQ(file.volumeCount(), 2);
    // One volume that cannot be opened fails the whole call, and the good first volume must not
    // leave the file open.
    EXPECT_FALSE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.isOpen());
}

// A FIFO would block the open for ever; a device would be read without end.
TEST_F(CompositeFileTest, OnlyRegularFilesAreOpenedAsPackageOrVolume)
{
    create({QStringLiteral("v.pkg.001")});
    // Here the FIFO is a later volume, below it is the package itself, so both places are checked.
    // encodeName turns the name into the bytes Qt uses for files.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral("v.pkg.002"))).constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral("f.pkg"))).constData(), 0600), 0);
    // A link to a device: the check has to look at the target, not at the link.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), path(QStringLiteral("z.pkg"))));
    for (const char *name : {"v.pkg.001", "f.pkg", "z.pkg"}) {
        SCOPED_TRACE(name);
        CompositeFile file;
        file.setFileName(path(QLatin1String(name)));
        EXPECT_FALSE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.isOpen());
    }
}

} // namespace
