/*
 * Tests reading the boot parameters that are passed on through a fixed block of physical memory,
 * with a file standing in for the memory device. The fixture writes a block at the real offset,
 * the reader maps it and returns the package path, log name and flags, and the file is then read
 * back to see what changed. The same path is tested through BootParameterBlock directly and
 * through the shared default reader.
 */
#include "install/parameters_reader.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <QFile>

namespace {

constexpr qint64 BlockOffset = BootParameterBlock::PhysicalAddress;

// The device is a sparse file holding the block at its physical address.
class BootParameterBlockTest : public testing::Test
{
protected:
    void SetUp() override
    {
        device = sandbox.path(QStringLiteral("mem"));
        sandbox.setEnv("VEX_BOOT_PARAMS_DEVICE", device);
    }

    void writeBlock(const QByteArray &contents)
    {
        // Truncating first clears the previous case; the resize then fills the range with zeros,
        // so bytes after the written contents read as string ends.
        QFile f(device);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite | QIODevice::Truncate));
        ASSERT_TRUE(f.resize(BlockOffset + qint64(BootParameterBlock::MappedSize)));
        ASSERT_TRUE(f.seek(BlockOffset));
        ASSERT_EQ(f.write(contents), contents.size());
    }

    QByteArray readBack(int size)
    {
        QFile f(device);
        if (!f.open(QIODevice::ReadOnly) || !f.seek(BlockOffset))
            return {};
        return f.read(size);
    }

    // Builds the 24 bytes before the strings: a 16-byte marker, 4 filler bytes, and the flags as 4
    // bytes in the machine's own order at offset 20.
    static QByteArray header(qint32 flags)
    {
        QByteArray h("UPDATE_2ND_PHASE");
        // Nonzero filler shows up if a reader takes the flags from the wrong offset or clears more
        // than the marker.
        h += QByteArray("\x11\x22\x33\x44", 4);
        h += QByteArray(reinterpret_cast<const char *>(&flags), 4);
        return h;
    }

    Sandbox sandbox;
    QString device;
};

TEST_F(BootParameterBlockTest, ReadsFlagsAndStringsAndClearsTheMarker)
{
    struct Case {
        const char *name;
        qint32 flags;
        QByteArray strings; // from offset 24
        QString pkgFile;
        QString logName;
    };
    const QByteArray unterminated(3000, 'a');
    // Each string is cut at 2048 characters. For the 3000-character path, the log name starts
    // after the cut length plus one, at character 2049, which leaves 3000 - 2049 = 951. The
    // literals are split after "\0" so that the digits that follow don't become part of the octal
    // escape.
    const Case cases[] = {
        {"both", 1, QByteArray("/emmc/update/sys.pkg\0" "004_error.log\0", 35),
         QStringLiteral("/emmc/update/sys.pkg"), QStringLiteral("004_error.log")},
        {"negative_flags", qint32(0x80000002), QByteArray("p\0l\0", 4), QStringLiteral("p"), QStringLiteral("l")},
        {"empty_path", 0, QByteArray("\0" "009_error.log\0", 15), QString(), QStringLiteral("009_error.log")},
        {"both_empty", 0, QByteArray(2, '\0'), QString(), QString()},
        // The log name follows the path's length wherever the path was cut.
        {"long_path", 0, unterminated + '\0', QString(2048, QLatin1Char('a')), QString(3000 - 2049, QLatin1Char('a'))},
        {"long_log_name", 0, QByteArray("p\0", 2) + QByteArray(5000, 'b'), QStringLiteral("p"),
         QString(2048, QLatin1Char('b'))},
        {"path_with_dirs_as_log", 0, QByteArray("p\0../x.log\0", 11), QStringLiteral("p"), QStringLiteral("../x.log")},
    };
    for (const Case &c : cases) {
        const QByteArray block = header(c.flags) + c.strings;
        writeBlock(block);

        BootParameterBlock reader;
        // Preset values that no case expects show that outputs are overwritten even when the
        // block's strings are empty.
        QString pkgFile = QStringLiteral("old");
        QString logName = QStringLiteral("old");
        int flags = 99;
        ASSERT_TRUE(reader.readPhaseParameters(pkgFile, logName, flags)) << c.name;
        EXPECT_EQ(flags, c.flags) << c.name;
        EXPECT_EQ(pkgFile, c.pkgFile) << c.name;
        EXPECT_EQ(logName, c.logName) << c.name;

        // Reading through a new file handle shows that the clearing reached the device and not
        // just the reader's copy. The marker's 16 bytes become zero; filler, flags and strings
        // stay as they were.
        const QByteArray after = readBack(block.size());
        EXPECT_EQ(after.left(16), QByteArray(16, '\0')) << c.name;
        EXPECT_EQ(after.mid(16), block.mid(16)) << c.name;
    }
}

TEST_F(BootParameterBlockTest, LogNameStartsRightAfterThePath)
{
    // The background of 'x' makes a wrong offset visible, since zeros would look like an empty
    // name.
    QByteArray block = header(0) + QByteArray(200, 'x');
    const QByteArray path("/media/usb/pkg.001");
    block.replace(24, path.size() + 1, path + '\0');
    // The path has 18 characters, so it fills offsets 24 to 41, its NUL is at 42 and the log name
    // starts at 25 + 18 = 43.
    block.replace(25 + path.size(), 8, QByteArray("log.log\0", 8));
    writeBlock(block);

    QString pkgFile, logName;
    int flags = 0;
    ASSERT_TRUE(BootParameterBlock().readPhaseParameters(pkgFile, logName, flags));
    EXPECT_EQ(pkgFile, QString::fromLatin1(path));
    EXPECT_EQ(logName, QLatin1String("log.log"));
}

TEST_F(BootParameterBlockTest, UnmappableDeviceLeavesOutputsUnchanged)
{
    // One target doesn't exist and the other is a directory, so neither gives a block to map.
    for (const QString &target : {sandbox.path(QStringLiteral("absent")), sandbox.root()}) {
        sandbox.setEnv("VEX_BOOT_PARAMS_DEVICE", target);
        QString pkgFile = QStringLiteral("keep");
        QString logName = QStringLiteral("keep.log");
        int flags = 5;
        EXPECT_FALSE(ParametersReaderDefault::instance().readParameters(pkgFile, logName, flags));
        EXPECT_EQ(pkgFile, QLatin1String("keep"));
        EXPECT_EQ(logName, QLatin1String("keep.log"));
        EXPECT_EQ(flags, 5);
    }

    // A file too short to hold the mapped range.
    ASSERT_TRUE(Sandbox::writeFile(device, QByteArray("short")));
    sandbox.setEnv("VEX_BOOT_PARAMS_DEVICE", device);
    BootParameterBlock block;
    // A mapping beyond a file's end may succeed and fault on first access, so the refusal has to
    // come before the memory is used.
    EXPECT_FALSE(block.mapBlock());
    // Closing must be harmless after a failed mapping, and when repeated.
    block.closeBlock();
    block.closeBlock();
}

TEST_F(BootParameterBlockTest, DefaultReaderReadsTheDevice)
{
    writeBlock(header(1) + QByteArray("a.pkg\0b.log\0", 12));
    QString pkgFile, logName;
    int flags = 0;
    ASSERT_TRUE(ParametersReaderDefault::instance().readParameters(pkgFile, logName, flags));
    EXPECT_EQ(pkgFile, QLatin1String("a.pkg"));
    EXPECT_EQ(logName, QLatin1String("b.log"));
    EXPECT_EQ(flags, 1);
    // Each call returns the same object, not a new reader.
    EXPECT_EQ(&ParametersReaderDefault::instance(), &ParametersReaderDefault::instance());
}

} // namespace
