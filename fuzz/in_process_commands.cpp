/*
 * Answers the commands an installer would otherwise spawn by dispatching on the program string to
 * small handlers that touch the file system directly. run() clears both output strings first, so a
 * handler only appends or assigns and returns the exit code. Relative names are taken from the
 * passed working directory, as a child process started there would take them. A program name with
 * a slash is treated as a script, whose text is scanned and not executed. Whatever could not have
 * been started comes back as -1 with a message in err.
 */
#include "fuzz/in_process_commands.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

namespace {

QString inDir(const QString &workingDir, const QString &name)
{
    // An absolute name, or one without a working directory, passes unchanged, so the latter counts
    // from the process's own directory.
    if (name.startsWith(QLatin1Char('/')) || workingDir.isEmpty())
        return name;
    return workingDir + QLatin1Char('/') + name;
}

int chmodCommand(const QStringList &arguments, const QString &workingDir, QString &err)
{
    // Just the form "MODE FILE" is answered; an option or a second file is a usage error.
    if (arguments.size() != 2) {
        err = QStringLiteral("chmod: usage");
        return 1;
    }
    bool ok = false;
    // Base 8: "755" becomes 493, while "789" clears ok because 8 and 9 are no octal digits. The
    // limit 07777 covers the permission bits with setuid, setgid and sticky.
    const uint mode = arguments.at(0).toUInt(&ok, 8);
    if (!ok || mode > 07777) {
        err = QStringLiteral("chmod: invalid mode");
        return 1;
    }
    if (::chmod(QFile::encodeName(inDir(workingDir, arguments.at(1))).constData(), mode_t(mode)) != 0) {
        err = QStringLiteral("chmod: cannot access '") + arguments.at(1) + QLatin1Char('\'');
        return 1;
    }
    return 0;
}

// Every partition has room: the free-space rule is not what is fuzzed.
int dfCommand(const QStringList &arguments, QString &out)
{
    // One row follows for each argument that is not an option, with the argument itself in the
    // last column; "-k" adds none.
    out = QStringLiteral("Filesystem     1K-blocks     Used  Available Use% Mounted on\n");
    for (const QString &argument : arguments) {
        if (!argument.startsWith(QLatin1Char('-')))
            out += QStringLiteral("standin          4194304        0    4194304   0% ") + argument + QLatin1Char('\n');
    }
    return 0;
}

int lsCommand(const QString &workingDir, QString &out, QString &err)
{
    // An empty directory means the current one, the same rule as in inDir.
    QDir dir(workingDir.isEmpty() ? QDir::currentPath() : workingDir);
    if (!dir.exists()) {
        err = QStringLiteral("ls: cannot open directory '.'");
        return 2;
    }
    // QDir::System lists dangling links too, as ls does.
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    // One name per line, as ls writes into a pipe. Dot files stay out because QDir::Hidden is not
    // asked for.
    for (const QString &name : names)
        out += name + QLatin1Char('\n');
    return 0;
}

// Turns what would be a hang into an abort that names the file.
[[noreturn]] void wouldBlock(const QString &program, const QString &path)
{
    std::fprintf(stderr, "\n*** %s would block reading the non-regular file %s\n", qPrintable(program),
                 qPrintable(path));
    std::abort();
}

int md5sumCommand(const QStringList &arguments, const QString &workingDir, QString &out, QString &err)
{
    if (arguments.size() != 2 || arguments.at(0) != QLatin1String("-c")) {
        err = QStringLiteral("md5sum: usage");
        return 1;
    }
    QFile list(inDir(workingDir, arguments.at(1)));
    // The type is tested before open, since opening a FIFO for reading waits for a writer. A
    // missing path or a directory gets the ordinary error.
    if (!QFileInfo(list.fileName()).isFile() || !list.open(QIODevice::ReadOnly)) {
        if (QFileInfo::exists(list.fileName()) && !QFileInfo(list.fileName()).isDir())
            wouldBlock(QStringLiteral("md5sum"), list.fileName());
        err = QStringLiteral("md5sum: ") + arguments.at(1) + QStringLiteral(": No such file or directory");
        return 1;
    }
    // 32 hex digits, a space, then a space or '*' before the name. Other lines are skipped,
    // including the empty piece after the last newline.
    static const QRegularExpression line(QStringLiteral("^([0-9a-fA-F]{32}) [ *](.+)$"));
    int checked = 0;
    bool failed = false;
    for (const QByteArray &raw : list.readAll().split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromLatin1(raw));
        if (!m.hasMatch())
            continue;
        // Counts well-formed lines even when their file is missing, so such a list reports FAILED
        // lines and not a format error.
        ++checked;
        const QString name = m.captured(2);
        const QString path = inDir(workingDir, name);
        const QFileInfo info(path);
        if (info.exists() && !info.isFile() && !info.isDir())
            wouldBlock(QStringLiteral("md5sum"), path);
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Md5);
        // A non-regular file is never opened here. The digest is compared in lower case because
        // toHex() gives lower case and the list may not.
        if (!info.isFile() || !file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
            out += name + QStringLiteral(": FAILED open or read\n");
            failed = true;
        } else if (hash.result().toHex() != m.captured(1).toLatin1().toLower()) {
            out += name + QStringLiteral(": FAILED\n");
            failed = true;
        } else {
            out += name + QStringLiteral(": OK\n");
        }
    }
    // A list without one usable line fails, so an empty list cannot pass as verified.
    if (checked == 0) {
        err = QStringLiteral("md5sum: ") + arguments.at(1) + QStringLiteral(": no properly formatted checksum lines found");
        return 1;
    }
    return failed ? 1 : 0;
}

// A script stands in for itself: its "echo" lines are its output, its "exit N" its code.
int scriptCommand(const QString &path, QString &out, QString &err)
{
    const QFileInfo info(path);
    if (!info.isFile()) {
        err = QStringLiteral("not started: ") + path;
        return -1; // what an exec of a missing or non-regular file comes to
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        err = QStringLiteral("not started: ") + path;
        return -1;
    }
    // Reads at most 1 MiB; an echo or exit beyond that has no effect.
    const QByteArray text = file.read(1 << 20);
    // No shell evaluation: an echo inside an untaken branch or after the exit still counts, and
    // quotes and variables come out as written.
    for (const QByteArray &line : text.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith("echo "))
            out += QString::fromLatin1(trimmed.mid(5)) + QLatin1Char('\n');
    }
    return InProcessCommands::scriptExitCode(text);
}

} // namespace

namespace InProcessCommands {

int scriptExitCode(const QByteArray &text)
{
    // The first match wins. A newline is whitespace, so a line may start with exit, but "myexit 3"
    // does not match and neither does "exit $rc".
    static const QRegularExpression exitLine(QStringLiteral("(?:^|[\\s;&|])exit\\s+(\\d{1,3})\\b"));
    const QRegularExpressionMatch m = exitLine.match(QString::fromLatin1(text));
    // Keeps the low eight bits, as a process status does: "exit 300" gives 44.
    return m.hasMatch() ? m.captured(1).toInt() & 0xFF : 0;
}

int run(const QString &program, const QStringList &arguments, const QString &workingDir, QString &out, QString &err)
{
    out.clear();
    err.clear();
    if (program == QLatin1String("chmod"))
        return chmodCommand(arguments, workingDir, err);
    if (program == QLatin1String("df"))
        return dfCommand(arguments, out);
    if (program == QLatin1String("ls"))
        return lsCommand(workingDir, out, err);
    if (program == QLatin1String("md5sum"))
        return md5sumCommand(arguments, workingDir, out, err);
    // Tested after the bare names, so "/bin/ls" is handled as a script file and not by lsCommand.
    if (program.contains(QLatin1Char('/')))
        return scriptCommand(inDir(workingDir, program), out, err);
    err = QStringLiteral("not started: ") + program;
    return -1;
}

} // namespace InProcessCommands
