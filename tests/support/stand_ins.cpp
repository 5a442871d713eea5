/*
 * Installs scripts in place of mount, umount and df and talks to them through text files in a
 * state directory. Setters rewrite the files that steer the scripts, and getters read the files
 * afresh, so nothing is cached and changes made by a script show up at the next call. The sandbox
 * is held by reference and must outlive the object.
 */
#include "support/stand_ins.h"

#include "support/sandbox.h"

#include <QDir>
#include <QFile>

namespace {

const char *const ScriptNames[] = {"mount", "umount", "df"};

QStringList readLines(const QString &path)
{
    // A missing file and an empty one both give an empty list.
    return Sandbox::readFile(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void writeLines(const QString &path, const QStringList &lines)
{
    QByteArray data;
    for (const QString &line : lines)
        data += line.toLocal8Bit() + '\n';
    Sandbox::writeFile(path, data);
}

} // namespace

StandIns::StandIns(Sandbox &sandbox) : sandbox(sandbox), state(sandbox.path(QStringLiteral("standin")))
{
    QDir().mkpath(state);
    for (const char *name : ScriptNames) {
        const QString script = Sandbox::readFile(sourceBinDir() + QLatin1Char('/') + QLatin1String(name));
        sandbox.addStandIn(QLatin1String(name), script);
    }
    // Writing empty files also clears the mount table and calls left by an earlier StandIns in the
    // same sandbox.
    Sandbox::writeFile(state + QStringLiteral("/mtab"), QByteArray());
    Sandbox::writeFile(state + QStringLiteral("/calls"), QByteArray());
    sandbox.setEnv("VEX_STANDIN_STATE", state);
}

QString StandIns::sourceBinDir() { return QStringLiteral(VEX_SOURCE_DIR "/tests/support/bin"); }

QString StandIns::mountLine(const QString &mountPoint, bool readWrite)
{
    return QStringLiteral("standin on ") + mountPoint + QStringLiteral(" type standin (") +
           (readWrite ? QStringLiteral("rw") : QStringLiteral("ro")) + QStringLiteral(",relatime)");
}

void StandIns::setMountTable(const QStringList &lines) const { writeLines(state + QStringLiteral("/mtab"), lines); }

QStringList StandIns::mountTable() const { return readLines(state + QStringLiteral("/mtab")); }

void StandIns::setMountFails(const QString &mountPoint, bool fails) const
{
    setListed(QStringLiteral("mount_fail"), mountPoint, fails);
}

void StandIns::setUmountFails(const QString &mountPoint, bool fails) const
{
    setListed(QStringLiteral("umount_fail"), mountPoint, fails);
}

void StandIns::setAvailableKiB(const QString &mountPoint, const QString &kib) const
{
    const QString file = state + QStringLiteral("/df_space");
    QStringList lines;
    // Drops the old figure, so a mount point has one line at most. The whole first field is
    // compared: setting "/a" keeps a line for "/a/b". A mount point must not contain a space,
    // which would end the field early.
    for (const QString &line : readLines(file)) {
        if (line.section(QLatin1Char(' '), 0, 0) != mountPoint)
            lines.append(line);
    }
    lines.append(mountPoint + QLatin1Char(' ') + kib);
    writeLines(file, lines);
}

void StandIns::setDefaultAvailableKiB(const QString &kib) const
{
    writeLines(state + QStringLiteral("/df_default"), {kib});
}

void StandIns::setDfFails(const QString &mountPoint, bool fails) const
{
    setListed(QStringLiteral("df_fail"), mountPoint, fails);
}

void StandIns::setDfOutput(const QString &output) const
{
    // Written directly, because writeLines would end the text with a newline. Empty output still
    // creates the file.
    Sandbox::writeFile(state + QStringLiteral("/df_output"), output.toLocal8Bit());
}

void StandIns::makeUnstartable(const QString &name) const
{
    // The script exists and is executable, but its interpreter does not exist, so starting it
    // fails.
    sandbox.addStandIn(name, QStringLiteral("#!/nonexistent/vex-standin-interpreter\n"));
}

QStringList StandIns::calls() const { return readLines(state + QStringLiteral("/calls")); }

void StandIns::clearCalls() const { Sandbox::writeFile(state + QStringLiteral("/calls"), QByteArray()); }

void StandIns::setListed(const QString &file, const QString &line, bool listed) const
{
    const QString path = state + QLatin1Char('/') + file;
    QStringList lines = readLines(path);
    // Removing every copy first keeps repeated calls harmless: listing a line twice leaves one
    // copy, and unlisting an absent one changes nothing.
    lines.removeAll(line);
    if (listed)
        lines.append(line);
    writeLines(path, lines);
}
