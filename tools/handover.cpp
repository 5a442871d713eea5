/*
 * Builds the boot parameter block in memory and writes it at its physical address inside a sparse
 * regular file. runHandoverCommand gathers path, log name and flags; bootParameterBlock checks the
 * strings and lays out the bytes; writeDevice opens, checks and fills the file. The order matters:
 * the block is complete before the output is opened, so a refused argument leaves an existing file
 * as it was.
 */
#include "tools/handover.h"

#include "core/install_log.h"
#include "core/unique_fd.h"
#include "install/parameters_reader.h"
#include "tools/descriptor_io.h"
#include "tools/option_parser.h"

#include <QByteArray>
#include <QFile>
#include <QTextStream>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum Status { Success = OptionParser::Success, Failure = OptionParser::Failure };

// Written by the launcher's side only: the installer never tests it.
const char Marker[] = "UPDATE_2ND_PHASE";
// sizeof counts the closing NUL, hence the minus one: 17 - 1 gives the 16 characters that are
// written.
static_assert(sizeof Marker - 1 == BootParameterBlock::MarkerSize, "marker fills its field");

const char HandoverHelp[] =
    "Usage: vex-pkg-tool handover PKG -o FILE [--log-name NAME] [--flags N]\n"
    "\n"
    "Writes the boot parameter block the update launcher leaves for\n"
    "vex-pkg-install: the package path PKG (written as given: the path the\n"
    "installer will open), the install log to continue and the install flags.\n"
    "FILE stands in for /dev/mem: a sparse file with the block at 0x40200000.\n"
    "Point VEX_BOOT_PARAMS_DEVICE at it and start vex-pkg-install without -p.\n"
    "See docs/launcher-inputs.md.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE   the file to write (default: $VEX_BOOT_PARAMS_DEVICE)\n"
    "  --log-name NAME     a log file name in the log directory, e.g. 005_error.log\n"
    "                      (default: none, the installer starts the next numbered log)\n"
    "  --flags N           install flags, decimal or 0x hexadecimal (default 0);\n"
    "                      bit 0 is the format flag handed to format.sh\n"
    "  -h, --help          this text\n";

// The installer reads at most MaxStringLength bytes of each string and takes
// them one byte per character.
bool checkString(const QString &text, const char *what, QString &error)
{
    for (const QChar c : text) {
        // A NUL inside a string would end it early for the reader; a character above 0x7f has no
        // single ASCII byte.
        if (c.unicode() == 0 || c.unicode() > 0x7f) {
            error = QStringLiteral("the %1 must be ASCII without NUL characters").arg(QLatin1String(what));
            return false;
        }
    }
    // Only ASCII is left at this point, so the number of characters is the number of bytes.
    if (text.size() > BootParameterBlock::MaxStringLength) {
        error = QStringLiteral("the %1 is longer than %2 bytes")
                    .arg(QLatin1String(what))
                    .arg(BootParameterBlock::MaxStringLength);
        return false;
    }
    return true;
}

// Decimal or 0x hexadecimal; the whole 32-bit word, read as the signed value the installer keeps.
bool parseFlags(const QString &text, qint32 &flags)
{
    bool ok = false;
    const bool hex = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    // Parsing in 64 bits lets both spellings of one word through: "-1" and "0xffffffff"
    // (4294967295) both end as -1, while 4294967296 is out of range and refused.
    const qint64 value = hex ? text.mid(2).toLongLong(&ok, 16) : text.toLongLong(&ok, 10);
    if (!ok || value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<quint32>::max())
        return false;
    flags = qint32(quint32(value));
    return true;
}

// The name is taken as it is: a link planted there, or someone else's file
// under a second name, must not become a 1 GiB sparse file. A FIFO is not
// waited on, and nothing is cut or grown before the check.
bool writeDevice(const QString &path, const QByteArray &block, QString &error)
{
    const UniqueFd fd(::open(QFile::encodeName(path).constData(),
                             O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    // Saved at once, because later calls may overwrite errno.
    const int openError = errno;
    // Zeroed so that a failed fstat leaves a mode that is no regular file, and the file type test
    // below refuses it.
    struct stat info {};
    if (!fd.isValid() && openError == ELOOP) {
        error = QStringLiteral("%1 is a symbolic link; handover only writes regular files").arg(path);
        return false;
    }
    if (fd.isValid() && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink != 1) {
        error = QStringLiteral("%1 has other names (hard links); handover only writes a file of its own").arg(path);
        return false;
    }
    if ((fd.isValid() && !S_ISREG(info.st_mode)) || openError == ENXIO) { // ENXIO: a FIFO nobody reads
        error = QStringLiteral("%1 is not a regular file; handover only writes stand-ins").arg(path);
        return false;
    }
    // The file ends where the mapped window ends, so a reader that maps the whole window stays
    // inside it.
    const qint64 end = BootParameterBlock::PhysicalAddress + qint64(BootParameterBlock::MappedSize);
    // Cutting to 0 drops old content; growing to the end then leaves a hole that reads as zeros,
    // and just the block itself is written.
    if (!fd.isValid() || ::ftruncate(fd.get(), 0) != 0 || ::ftruncate(fd.get(), end) != 0
        || !writeFully(fd.get(), block.constData(), block.size(), BootParameterBlock::PhysicalAddress)) {
        error = QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(fd.isValid() ? errno : openError)));
        return false;
    }
    return true;
}

} // namespace

QByteArray bootParameterBlock(const QString &pkgFile, const QString &logName, qint32 flags, QString &error)
{
    if (!checkString(pkgFile, "package path", error) || !checkString(logName, "log name", error))
        return QByteArray();
    if (!InstallLog::isPlainFileName(logName)) {
        error = QStringLiteral("the log name must be a file name in the log directory, not '%1'").arg(logName);
        return QByteArray();
    }
    QByteArray block(Marker, BootParameterBlock::MarkerSize);
    // Zeros fill the reserved space between the marker and the flags, so the flags land at
    // FlagsOffset.
    block.append(BootParameterBlock::FlagsOffset - BootParameterBlock::MarkerSize, '\0');
    // The flags go out lowest byte first whatever the host's byte order: 1 becomes 01 00 00 00.
    for (int i = 0; i < 4; ++i)
        block.append(char((quint32(flags) >> (8 * i)) & 0xff));
    // The log name starts right after the path's NUL, so its position depends on the path. An
    // empty log name still adds its NUL: "/a" without a log name ends the block with 2f 61 00 00.
    block += pkgFile.toLatin1() + '\0' + logName.toLatin1() + '\0';
    return block;
}

int runHandoverCommand(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    OptionParser options(QStringLiteral("handover"), HandoverHelp);
    options.option("output", true, 'o').option("log-name", true).option("flags", true);
    if (!options.parse(arguments, out, err))
        return options.status();
    if (options.operands().isEmpty())
        return options.usageError(err, QStringLiteral("handover needs the package path"));
    if (options.operands().size() > 1)
        return options.usageError(err, QStringLiteral("handover takes one package path"));
    const QString pkgFile = options.operands().first();
    // The environment variable is read when -o is absent; an explicit empty -o is refused below
    // like an unset variable.
    const QString output = options.isSet("output") ? options.value("output") : qEnvironmentVariable("VEX_BOOT_PARAMS_DEVICE");
    const QString logName = options.value("log-name");
    qint32 flags = 0;
    if (options.isSet("flags") && !parseFlags(options.value("flags"), flags))
        return options.usageError(err, QStringLiteral("--flags needs a 32-bit number, not '%1'").arg(options.value("flags")));
    if (output.isEmpty())
        return options.usageError(err, QStringLiteral("handover needs -o FILE (or VEX_BOOT_PARAMS_DEVICE)"));

    QString error;
    const QByteArray block = bootParameterBlock(pkgFile, logName, flags, error);
    // A valid block has at least the marker, so an empty one can only mean refusal, and that
    // counts as a usage error.
    if (block.isEmpty())
        return options.usageError(err, error);
    if (!writeDevice(output, block, error)) {
        err << "vex-pkg-tool: " << error << '\n';
        return Failure;
    }
    return Success;
}
