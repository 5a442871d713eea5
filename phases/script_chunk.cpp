/*
 * Extracts the scripts of a package into context.path and lists them in stream order. install()
 * parses the leading fields, takes the rest of the body as content, writes it, checks its MD5 and
 * makes it executable; an entry is added only when all of that worked. countBytesToProcess()
 * parses the same fields but writes nothing and returns to where it began.
 */
#include "phases/script_chunk.h"

#include "core/command_runner.h"
#include "core/fresh_file.h"
#include "core/install_log.h"
#include "package/body_reader.h"
#include "package/composite_file.h"
#include "core/bytes_to_process.h"

#include <QStringList>

ScriptChunk::ScriptChunk(InstallProgressNotifier *notifier) : Chunk(SCRIPT_CHUNK, notifier) {}

int ScriptChunk::entryCount()
{
    return entries.size();
}

bool ScriptChunk::isPlainFileName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".")
        && name != QLatin1String("..");
}

bool ScriptChunk::parse(BodyReader &reader, Fields &out)
{
    QByteArray digest;
    if (!reader.readDigest(digest))
        return false;
    // Set only after a complete read, so that install() can take an empty digest as a sign that
    // the body broke off at once.
    out.digest = digest;
    return reader.readInt(out.condition) && reader.readString(out.name);
}

bool ScriptChunk::install(CompositeFile &package, ExtractionContext &context)
{
    chunkSize = quint32(context.chunkSize);
    BodyReader body(package, context.chunkSize);

    Fields fields;
    // A condition or name that runs past the body leaves a negative content size.
    const bool fieldsInBody = parse(body, fields);
    if (fields.digest.isEmpty())
        return false;
    const QByteArray &digest = fields.digest;
    const qint16 condition = fields.condition;
    const QString &name = fields.name;

    const QString path = context.path + QLatin1Char('/') + name;
    InstallLog::writeLine(tr("   extracting script ") + name);

    const qint64 size = body.remaining();
    // The order matters: a negative size would become a huge quint32, and the name must be checked
    // before a file is created under it.
    if (!fieldsInBody || !isPlainFileName(name) || !createFreshFile(path).isValid()
        || !extractPayload(package, quint32(size), path, COMPRESSION_NONE, CIPHER_NONE)) {
        InstallLog::writeLine(tr("   error occurred extracting script."));
        return false;
    }
    // Reads the file back from its path, so a fault in writing is caught too, and before the
    // script becomes executable.
    if (!verifyFileMd5(digest, path)) {
        InstallLog::writeLine(tr("   error occurred verifying script integrity."));
        return false;
    }

    QString out;
    QString err;
    if (CommandRunner::run(QStringLiteral("chmod"), {QStringLiteral("744"), path}, QString(), out, err) != 0) {
        InstallLog::writeLine(tr("   error occurred changing script permissions."));
        CommandRunner::logOutput(err, true);
        return false;
    }

    // extractPayload has taken the content, so only the fill is left before the next header.
    skipFill(package, context.chunkSize);
    entries.append(ScriptEntry{path, condition, size});
    InstallLog::writeLine(tr("        extracted."));
    return true;
}

bool ScriptChunk::countBytesToProcess(CompositeFile &package, ExtractionContext &context)
{
    const qint64 start = package.pos();
    BodyReader body(package, context.chunkSize);
    Fields fields;
    // A body that cannot be parsed adds nothing and is no error here; install() is where it fails.
    if (parse(body, fields))
        addBytesToProcess(2 * body.remaining());
    package.seek(start);
    return true;
}
