// Pkg: extracting and running the package's scripts.
#include "package/pkg.h"

#include "core/command_runner.h"
#include "core/install_log.h"
#include "phases/chunk_walk.h"
#include "core/condition_table.h"
#include "phases/script_chunk.h"
#include "phases/script_directory.h"

#include <QFileInfo>

namespace {

// Starts directory + name as the program itself, so nothing in a path can
// turn into an argument; empty arguments are dropped as a command line would.
// Reports the script's size when it is one of the extracted entries.
bool runExtracted(ScriptChunk &scripts, const QString &directory, const QString &name,
                  const QStringList &arguments, QString &out, QString &err)
{
    QStringList programArguments;
    for (const QString &argument : arguments) {
        if (!argument.isEmpty())
            programArguments.append(argument);
    }
    // Plain concatenation, so directory must end with its separator: "/tmp/s/" and "a.sh" give
    // "/tmp/s/a.sh". The same text must equal an entry's path below, or the result is false
    // whatever the exit code.
    const QString path = directory + name;
    const int exitCode = CommandRunner::run(path, programArguments, QString(), out, err);

    for (const ScriptEntry &entry : scripts.scriptEntries()) {
        if (entry.path == path) {
            // Reported whether or not the script succeeded. This is the run's share of the twofold
            // size that ScriptChunk counts for each script; extraction is the other.
            scripts.reportBytes(entry.size);
            return exitCode == 0;
        }
    }
    return false;
}

// Builds text for the log only. Empty arguments still add their blank here, although runExtracted
// drops them.
QString tailOf(const QString &name, const QStringList &arguments)
{
    QString tail = name;
    for (const QString &argument : arguments)
        tail += QLatin1Char(' ') + argument;
    return tail;
}

} // namespace

bool Pkg::extractScripts(const QString &directory)
{
    InstallLog::writeLine(tr("Extracting script's chunks..."));
    // Checked before anything is written, because what lands here is executed later. A missing
    // directory fails as well, which is why phaseMayRun gets no directory to check.
    if (!ScriptDirectory::isPrivate(directory)) {
        InstallLog::writeOutcome(false);
        return false;
    }
    if (!phaseMayRun(nullptr, true))
        return false;

    // ScriptChunk::install writes each script into this path.
    context.path = directory;
    bool ok = false;
    ChunkWalk::walkChunks(package, chunkIndex, context, [this](quint32 type) {
        if (type != SCRIPT_CHUNK)
            return ChunkWalk::Step::Skip;
        Chunk *chunk = chunkFor(SCRIPT_CHUNK);
        return ChunkWalk::afterConsume(chunk && chunk->install(package, context));
    }, ok);
    if (!ok) {
        InstallLog::writeOutcome(false);
        return false;
    }
    InstallLog::writeLine(tr("   script chunks extracted."));
    InstallLog::writeOutcome(true);
    return true;
}

// Compares the file name alone, without its directory, against the entries the script chunk object
// has collected.
bool Pkg::hasScript(const QString &fileName)
{
    const auto *scripts = existingScripts();
    if (!scripts)
        return false;
    for (const ScriptEntry &entry : scripts->scriptEntries()) {
        if (QFileInfo(entry.path).fileName() == fileName)
            return true;
    }
    return false;
}

bool Pkg::runScript(const QString &directory, const QString &name, const QStringList &arguments)
{
    auto *scripts = existingScripts();
    if (!scripts) {
        InstallLog::writeLine(tr("   no chunk scripts found."));
        return false;
    }
    InstallLog::writeLine(tr("Executing script '") + tailOf(name, arguments) + tr("'..."));
    QString out;
    QString err;
    const bool result = runExtracted(*scripts, directory, name, arguments, out, err);
    CommandRunner::logOutput(out, false);
    InstallLog::writeOutcome(result);
    return result;
}

// Writes no log lines of its own and hands the script's output and errors to the caller. Without a
// script chunk object both strings stay as they were passed in.
bool Pkg::runScriptWithOutput(const QString &directory, const QString &name, const QStringList &arguments,
                              QString &output, QString &errors)
{
    auto *scripts = existingScripts();
    if (!scripts)
        return false;
    return runExtracted(*scripts, directory, name, arguments, output, errors);
}

// Runs the scripts that carry a condition index, in stream order, and stores each result under
// that index. A script that fails makes its condition false but does not fail the phase, so the
// return value is true once a script chunk object exists, even if no script has a condition.
bool Pkg::runConditionScripts()
{
    InstallLog::writeLine(tr("Executing condition scripts..."));
    auto *scripts = existingScripts();
    if (!scripts) {
        InstallLog::writeLine(tr("   no chunk scripts found."));
        return false;
    }

    // The empty argument shows only as a trailing blank in the log line; runExtracted drops it, so
    // the script starts without arguments.
    const QStringList oneEmptyArgument{QString()};
    for (const ScriptEntry &entry : scripts->scriptEntries()) {
        if (entry.condition < 0)
            continue;
        InstallLog::writeLine(tr("Executing script '") + tailOf(entry.path, oneEmptyArgument) + tr("'..."));
        QString out;
        QString err;
        // entry.path is already complete, so no directory goes in front of it. It matches an entry
        // by itself, which leaves the exit code to decide: with condition 3, exit code 0 sets
        // condition 3 to true and exit code 1 sets it to false.
        const bool result = runExtracted(*scripts, QString(), entry.path, oneEmptyArgument, out, err);
        CommandRunner::logOutput(out, false);
        ConditionTable::setCondition(entry.condition, result);
        InstallLog::writeLine(result ? tr("    exit: true.") : tr("    exit: false."));
    }
    return true;
}
