#include "installers/tar_chunk.h"

#include "core/command_runner.h"
#include "core/install_log.h"
#include "core/paths.h"
#include "installers/conditional_entry.h"
#include "installers/digest_list.h"
#include "installers/install_attributes.h"
#include "installers/link_chunk.h"
#include "installers/listing_file.h"
#include "installers/tar_x.h"
#include "package/body_reader.h"
#include "package/composite_file.h"
#include "core/bytes_to_process.h"
#include "core/condition_table.h"
#include "core/partition_table.h"

#include <QDir>
#include <QHash>
#include <QFile>
#include <QFileInfo>

struct TarChunk::Head : TarChunk::Fields {
    qint64 payloadSize = 0; // the archive's bytes
};

namespace {

const QLatin1String ListingSuffix("_tart");
const QLatin1String DigestSuffix("_md5");
const QLatin1String PostScript("post_tar.sh");

void log(const QString &text) { InstallLog::writeLine(text); }

QString fileNameOf(const QString &archivePath)
{
    // Without a slash lastIndexOf gives -1, so mid(0) returns the whole path.
    return archivePath.mid(archivePath.lastIndexOf(QLatin1Char('/')) + 1);
}

// "/emmc" + the directory part of the archive path.
QString destinationDirOf(const QString &archivePath)
{
    const int slash = archivePath.lastIndexOf(QLatin1Char('/'));
    // "/usr/a.tar" gives EmmcRoot() + "/usr"; "/a.tar" and "a.tar" both give EmmcRoot() alone.
    return EmmcRoot() + (slash < 0 ? QString() : archivePath.left(slash));
}

// One element of the listing.
struct Element {
    QChar type;
    qint64 size = 0;
    QString name;
    QString target; // link lines of eight fields only
    // Six for a plain element, eight when a link line was split at its arrow; verifyElements uses
    // it to tell whether there is a target to compare.
    int fieldCount = 0;
};

bool parseElement(const QString &line, Element &element)
{
    const QStringList fields = TarChunk::splitListingLine(line);
    // A name with a ".." component is refused here, before elementPath joins it to a directory, so
    // both walks over a listing are covered by this one check.
    if (fields.size() < 6 || fields.at(0).isEmpty() || hasDotDotComponent(fields.at(5)))
        return false;
    element.type = fields.at(0).at(0);
    // Text that is no number becomes 0, which the space calculation skips.
    element.size = fields.at(2).toLongLong();
    element.name = fields.at(5);
    element.target = fields.size() == 8 ? fields.at(7) : QString();
    element.fieldCount = fields.size();
    return true;
}

// Where an element lands: the destination directory and its name without the leading ".".
QString elementPath(const QString &destinationDir, const QString &name)
{
    // Only the dot goes, since destinationDir has no trailing slash: "./lib/x" below "/d" becomes
    // "/d/lib/x".
    return destinationDir + (name.startsWith(QLatin1Char('.')) ? name.mid(1) : name);
}

// Where a relative or absolute link text leads from the link's directory.
QString expectedLinkTarget(const QString &linkPath, const QString &target)
{
    const QFileInfo relative(target);
    // For the link "/d/lib/a" with target "../b/x", dir starts at "/d/lib", cd("../b") moves it to
    // "/d/b", and the result is "/d/b/x". An absolute target replaces the start directory
    // altogether.
    QDir dir(QFileInfo(linkPath).path());
    (void)dir.cd(relative.path()); // a missing directory leaves the link's own as the start
    QString expected = dir.absolutePath();
    // A target that ends in a slash has no file name and stands for the directory itself.
    if (!relative.fileName().isEmpty())
        expected += QLatin1Char('/') + relative.fileName();
    return expected;
}

void logExtractErrors(TarX &tar)
{
    QStringList messages;
    tar.takeErrors(messages);
    log(QStringLiteral("            tar streaming extract error(s):"));
    for (const QString &message : messages)
        log(QStringLiteral("                ") + message);
}

// Opens a listing; a refusal gets its reason as a second line after the caller's.
bool openListing(ListingFile &listing, const QString &path, const QString &failureLine)
{
    if (listing.open(path))
        return true;
    log(failureLine);
    log(QStringLiteral("            ") + path + QStringLiteral(": ") + listing.problem() + QLatin1Char('.'));
    return false;
}

// The next line of a listing; false at its end, and with `failed` set when
// the listing cannot be read or a line is too long (logged).
bool nextListingLine(ListingFile &listing, const QString &path, QString &line, bool &failed)
{
    const ListingFile::Read read = listing.readLine(line);
    if (read == ListingFile::Line)
        return true;
    // The caller's loop stops in the same way at the end and on an error, so it must look at
    // `failed` afterwards; otherwise a listing cut short would pass as a complete one.
    failed = read != ListingFile::End;
    if (read == ListingFile::TooLong)
        log(QStringLiteral("            ") + path + QStringLiteral(": a line is longer than ")
            + QString::number(ListingFile::MaxLine) + QStringLiteral(" bytes."));
    else if (failed)
        log(QStringLiteral("            ") + path + QStringLiteral(": read error."));
    return false;
}

// Extracts the named describing members of the archive at the stream into TempRoot().
bool extractDescribingMembers(CompositeFile &package, qint64 payloadSize, const QStringList &members)
{
    // The archive starts at the current position, so readHead must have run and nothing may move
    // the stream in between. The callers go on to skipFill without a seek of their own, so the
    // position extract leaves behind matters to them.
    TarX tar(&package, quint64(package.pos()), quint32(payloadSize));
    if (tar.extract(TempRoot(), members) == 0)
        return true;
    log(QStringLiteral("        error extracting *_tart file."));
    logExtractErrors(tar);
    return false;
}

// Hands each element of an extracted listing to visit; a line that is no
// element ends the walk with false.
template <typename Visit>
bool forEachListedElement(const QString &listingPath, Visit visit)
{
    ListingFile listing;
    if (!openListing(listing, listingPath,
                     QStringLiteral("        can't open extracted *_tart file '") + listingPath + QStringLiteral("'.")))
        return false;
    QString line;
    bool failed = false;
    while (nextListingLine(listing, listingPath, line, failed)) {
        if (line.isEmpty())
            continue;
        Element element;
        if (!parseElement(line, element)) {
            log(QStringLiteral("   invalid string read form '") + listingPath + QStringLiteral("': ") + line);
            return false;
        }
        visit(element);
    }
    // Elements visited before a failure have already taken effect in the caller's totals; the
    // false result tells the caller to give up the phase.
    return !failed;
}

// Removes the scratch copies of the describing members however the operation ends.
class ScratchFiles
{
public:
    // Created before the extraction, so that partly written files are removed as well. Paths that
    // were never written do no harm: QFile::remove just returns false.
    explicit ScratchFiles(QStringList paths) : paths(std::move(paths)) {}
    ~ScratchFiles()
    {
        for (const QString &path : paths)
            QFile::remove(path);
    }
    // A copy would delete the files in its own destructor while the first object's owner may still
    // be reading them.
    ScratchFiles(const ScratchFiles &) = delete;
    ScratchFiles &operator=(const ScratchFiles &) = delete;

private:
    QStringList paths;
};

// The sizes the listing gives the archive's regular files, and the listing's
// own size, read ahead of the install's extraction: it refuses a member
// larger than they say, so that the space checked is the space written. A
// listing that cannot be read limits nothing here; the element check after
// the extraction reports it, as it always did.
QHash<QString, qint64> listedSizes(CompositeFile &package, qint64 payloadSize, const QString &base)
{
    QHash<QString, qint64> sizes;
    const QString member = QStringLiteral("./") + base + ListingSuffix;
    const QString path = TempRoot() + QLatin1Char('/') + base + ListingSuffix;
    ScratchFiles scratch({path});
    TarX tar(&package, quint64(package.pos()), quint32(payloadSize));
    ListingFile listing;
    if (tar.extract(TempRoot(), {member}) != 0 || !listing.open(path))
        return sizes;
    sizes.insert(TarX::sizeKey(member), QFileInfo(path).size());
    QString line;
    while (listing.readLine(line) == ListingFile::Line) {
        Element element;
        if (line.isEmpty() || !parseElement(line, element) || element.type != QLatin1Char('-'))
            continue;
        const QString key = TarX::sizeKey(element.name);
        const auto known = sizes.find(key);
        if (known == sizes.end())
            sizes.insert(key, element.size);
        else
            *known = qMax(*known, element.size);
    }
    return sizes;
}

// The checks that follow an install's extraction into dir.
bool verifyDigests(const QString &dir, const QString &base)
{
    log(QStringLiteral("        verifying md5 checksum for each extracted file..."));
    const QString digestList = dir + QLatin1Char('/') + base + DigestSuffix;
    // exists() follows links and is false for a dangling one. The second test lets such a link go
    // on to checkNames instead of being reported as missing.
    if (!QFileInfo::exists(digestList) && !QFileInfo(digestList).isSymLink()) {
        log(QStringLiteral("        ") + digestList + QStringLiteral(" does not exist."));
        return false;
    }
    // md5sum would wait for ever on a FIFO or read /dev/zero without end:
    // every name must be a regular file of the tree, and the run is timed.
    qint64 bytes = 0;
    QString problem;
    if (!DigestList::checkNames(digestList, dir, bytes, problem)) {
        log(QStringLiteral("        error verifiyng md5 files."));
        log(QStringLiteral("            ") + problem + QLatin1Char('.'));
        QFile::remove(digestList);
        return false;
    }
    QString out;
    QString err;
    // checkNames must run first, as it fills `bytes`, from which the time limit is computed.
    // md5sum opens relative names from its working directory, hence dir.
    const int code = CommandRunner::run(QStringLiteral("md5sum"), {QStringLiteral("-c"), digestList}, dir, out, err,
                                        DigestList::timeLimitMs(bytes));
    // Removed before the exit code is looked at, so the list does not stay in the installed tree
    // after either result.
    QFile::remove(digestList);
    if (code != 0) {
        log(QStringLiteral("        error verifiyng md5 files."));
        CommandRunner::logOutput(err, true);
        log(QStringLiteral("            process output:"));
        for (const QString &line : out.split(QLatin1Char('\n'))) {
            if (line.isEmpty())
                continue;
            const int colon = line.indexOf(QLatin1Char(':'));
            if (colon < 0)
                log(QStringLiteral("                invalid *_md5 string format: ") + line);
            // md5sum prints "name: OK" or "name: FAILED". For "./a: OK" the status is "OK" and the
            // line is left out; "./a: FAILED" is logged. A line without a colon is searched as a
            // whole.
            const QString status = (colon < 0 ? line : line.mid(colon + 1)).trimmed();
            if (!status.contains(QLatin1String("OK")))
                log(QStringLiteral("                ") + line);
        }
        return false;
    }
    log(QStringLiteral("            all MD5 files verified."));
    return true;
}

// Goes on after a bad element, unlike forEachListedElement, so that one run logs every problem. It
// works on the listing that the full extraction left in dir, not on a scratch copy.
bool verifyElements(const QString &dir, const QString &base, int dateTimeMode)
{
    const QString listingPath = dir + QLatin1Char('/') + base + ListingSuffix;
    log(QStringLiteral("        verifying tar elements sucessfully creation..."));
    ListingFile listing;
    if (!openListing(listing, listingPath, QStringLiteral("            can't open '") + listingPath + QStringLiteral("'.")))
        return false;
    DateTimeTexts stamp;
    // Whether to stamp, and with what, is settled once, so the whole tree gets the same date and
    // time.
    const bool stamped = stampFor(dateTimeMode, StampedEntry::Other, DateTimeTexts{}, stamp);

    bool ok = true;
    QString line;
    bool failed = false;
    while (nextListingLine(listing, listingPath, line, failed)) {
        if (line.isEmpty())
            continue;
        Element element;
        if (!parseElement(line, element)) {
            log(QStringLiteral("            invalid string read form '") + listingPath + QStringLiteral("': ") + line);
            ok = false;
            continue;
        }
        // The root of the tree is the destination directory itself, which existed before the
        // extraction; it is neither checked nor stamped.
        if (element.name == QLatin1String("./"))
            continue;
        const QString path = elementPath(dir, element.name);
        if (element.type == QLatin1Char('d')) {
            if (!QFileInfo::exists(path)) {
                log(QStringLiteral("            ERROR: dir '") + path + QStringLiteral("' doesn't exist."));
                ok = false;
            }
        } else if (element.type == QLatin1Char('-')) {
            if (!QFileInfo::exists(path)) {
                log(QStringLiteral("            ERROR: file '") + path + QStringLiteral("' doesn't exist."));
                ok = false;
            }
        } else if (element.type == QLatin1Char('l')) {
            // An empty expectation makes verifyLink check only that the link exists. The final
            // false lets the target be absent, as a link may point to something this archive does
            // not bring.
            const QString expected = element.fieldCount == 8 ? expectedLinkTarget(path, element.target) : QString();
            if (!verifyLink(path, expected, false))
                ok = false;
        }
        // `ok` covers all elements so far, so stamping stops for good after the first failure.
        // Types other than d, - and l reach this point without a check.
        if (ok && stamped)
            (void)setFileDateTime(path, stamp.date, stamp.time); // a missed stamp does not fail the tree
    }
    QFile::remove(listingPath);
    return ok && !failed;
}

bool runPostScript(const QString &dir)
{
    const QString script = dir + QLatin1Char('/') + PostScript;
    // The script is optional: an archive without one counts as a success. When it is there, a
    // non-zero result fails the chunk and leaves the script in place; after a success it is
    // removed.
    if (!QFileInfo::exists(script))
        return true;
    log(QStringLiteral("        executing post_tar.sh script..."));
    QString out;
    QString err;
    // By its full path: no PATH search may find another program of that name.
    if (CommandRunner::run(script, QStringList(), dir, out, err) != 0) {
        log(QStringLiteral("error executing post tar extraction script: post_tar.sh."));
        CommandRunner::logOutput(err, true);
        return false;
    }
    QFile::remove(script);
    return true;
}

} // namespace

TarChunk::TarChunk(InstallProgressNotifier *notifier) : Chunk(TAR_CHUNK, notifier) {}

// Defined here, where ChunkEntry is a complete type, because destroying the list needs it and the
// header only declares it.
TarChunk::~TarChunk() = default;

// Zero until countBytesToProcess has created the list.
int TarChunk::entryCount() { return entries ? int(entries->size()) : 0; }

QString TarChunk::baseOf(const QString &fileName)
{
    // The order does not matter, since no name can end in two of these. "root.tar.gz" gives
    // "root", from which the member names "root_tart" and "root_md5" are built, so a wrong base
    // means that they are not found.
    for (const char *suffix : {".tar", ".tar.bz2", ".tar.gz"}) {
        const QLatin1String s(suffix);
        if (fileName.endsWith(s))
            return fileName.left(fileName.size() - s.size());
    }
    return fileName;
}

// The first five fields end at spaces, and the rest of the line is the name, which may contain
// spaces itself. "lrwxrwxrwx 0/0 0 D T ./a -> b" gives eight fields: those five, "./a", "->" and
// "b". Runs of spaces between the columns count as one separator.
QStringList TarChunk::splitListingLine(const QString &line)
{
    QStringList fields;
    int i = 0;
    const int n = line.size();
    while (i < n && line.at(i) == QLatin1Char(' '))
        ++i;
    while (i < n && fields.size() < 5) {
        const int space = line.indexOf(QLatin1Char(' '), i);
        if (space < 0)
            return fields; // a field without a following space is dropped
        fields.append(line.mid(i, space - i));
        i = space;
        while (i < n && line.at(i) == QLatin1Char(' '))
            ++i;
    }
    // A line that ends before the name returns at most five fields, which parseElement refuses.
    if (fields.size() < 5 || i >= n)
        return fields;
    const QString rest = line.mid(i);
    // Only link lines are split at the arrow, because a regular file may have " -> " in its name.
    // A link line without an arrow keeps six fields.
    const int arrow = fields.at(0).startsWith(QLatin1Char('l')) ? rest.indexOf(QLatin1String(" -> ")) : -1;
    if (arrow < 0) {
        fields.append(rest);
    } else {
        fields.append(rest.left(arrow));
        fields.append(QStringLiteral("->"));
        fields.append(rest.mid(arrow + 4));
    }
    return fields;
}

// Must be the first read of each phase. It also sets chunkSize, which the later skipFill calls
// use, and on success leaves the stream at the first byte of the archive.
bool TarChunk::readHead(CompositeFile &package, ExtractionContext &context, Head &head)
{
    chunkSize = quint32(context.chunkSize);
    BodyReader reader(package, context.chunkSize);
    if (!parse(reader, head))
        return false;
    // Whatever the fields did not use up is the archive: with a body of 1000 bytes and 60 bytes of
    // fields, 940 remain.
    head.payloadSize = reader.remaining();
    return true;
}

bool TarChunk::parse(BodyReader &reader, Fields &out)
{
    // The order of the reads is the layout of the body; && keeps it and stops at the first
    // failure.
    return reader.readDigest(out.digest) && reader.readInt(out.listedSize) && reader.readInt(out.condition) &&
           reader.readString(out.archivePath);
}

bool TarChunk::consumes(ChunkOperation) const { return true; }

bool TarChunk::checkWriteRequest(CompositeFile &package, ExtractionContext &context)
{
    Head head;
    // The archive is jumped over unread, as this phase needs only the head.
    if (!readHead(package, context, head) || !package.seek(package.pos() + head.payloadSize))
        return false;
    // A tar chunk on no partition is only logged here: the space check refuses it.
    (void)requestWriteFor(ConditionalEntry::Tar, head.condition, head.archivePath);
    skipFill(package, chunkSize);
    return true;
}

bool TarChunk::computeRequiredSpace(CompositeFile &package, ExtractionContext &context)
{
    Head head;
    if (!readHead(package, context, head))
        return false;
    // An unmet condition needs no space, but the stream must still be moved past the archive. This
    // test comes before the partition test, so a chunk that will not be installed is not refused
    // for its path.
    if (!isConditionSatisfied(head.condition)) {
        if (!package.seek(package.pos() + head.payloadSize))
            return false;
        skipFill(package, chunkSize);
        return true;
    }
    const PartitionId partition = partitionOfPath(head.archivePath);
    if (partition == NO_PARTITION)
        return false;

    const QString fileName = fileNameOf(head.archivePath);
    const QString base = baseOf(fileName);
    log(QStringLiteral("    extracting '") + base + ListingSuffix + QStringLiteral("' from tar file '") + fileName +
        QStringLiteral("'..."));

    const QString listingPath = TempRoot() + QLatin1Char('/') + base + ListingSuffix;
    ScratchFiles scratch({listingPath});
    if (!extractDescribingMembers(package, head.payloadSize, {QStringLiteral("./") + base + ListingSuffix}))
        return false;

    const QString destinationDir = destinationDirOf(head.archivePath);
    const bool listed = forEachListedElement(listingPath, [&](const Element &element) {
        // Directories, links and empty files add nothing to the requirement.
        if (element.type != QLatin1Char('-') || element.size == 0)
            return;
        log(QStringLiteral("        file '") + element.name + QStringLiteral("': required size: ") +
            QString::number(element.size) + QStringLiteral(" bytes."));
        // Only the growth counts: a 500-byte file over an existing one of 300 needs 200. Over one
        // of 800 the result is -300, which is passed on as negative.
        qint64 required = element.size;
        const QFileInfo existing(elementPath(destinationDir, element.name));
        if (existing.exists()) {
            log(QStringLiteral("            existing file size: ") + QString::number(existing.size()) +
                QStringLiteral(" bytes."));
            required -= existing.size();
        }
        addRequiredBytes(partition, required);
        log(QStringLiteral("            effective required size: ") + QString::number(required) +
            QStringLiteral(" bytes."));
    });
    if (!listed)
        return false;
    skipFill(package, chunkSize);
    return true;
}

// Does not look at the condition: the total of a chunk that will be skipped is counted too, and
// install reports it in one go so that the progress adds up.
bool TarChunk::countBytesToProcess(CompositeFile &package, ExtractionContext &context)
{
    Head head;
    if (!readHead(package, context, head))
        return false;
    const QString fileName = fileNameOf(head.archivePath);
    const QString base = baseOf(fileName);
    log(QStringLiteral("    extracting '") + base + ListingSuffix + QStringLiteral(" and") + base + DigestSuffix +
        QStringLiteral("' from tar file '") + fileName + QStringLiteral("'..."));

    const QString listingPath = TempRoot() + QLatin1Char('/') + base + ListingSuffix;
    const QString digestPath = TempRoot() + QLatin1Char('/') + base + DigestSuffix;
    ScratchFiles scratch({listingPath, digestPath});
    const QStringList members{QStringLiteral("./") + base + ListingSuffix, QStringLiteral("./") + base + DigestSuffix};
    if (!extractDescribingMembers(package, head.payloadSize, members))
        return false;

    // Both describing members count because the install unpacks them along with the tree. With 200
    // and 300 bytes for them and 1000 bytes of regular files, the total is 1500. The sizes must be
    // read while the scratch files still exist.
    qint64 total = QFileInfo(digestPath).size() + QFileInfo(listingPath).size();
    const bool listed = forEachListedElement(listingPath, [&total](const Element &element) {
        if (element.type == QLatin1Char('-'))
            total += element.size;
    });
    if (!listed)
        return false;
    addBytesToProcess(total);
    if (!entries)
        entries = std::make_unique<QList<ChunkEntry>>();
    ChunkEntry entry;
    // The archive path is the key by which install finds this total again.
    entry.destination = head.archivePath;
    entry.onExt3 = isExt3Destination(head.archivePath);
    entry.byteTotal = quint64(total);
    entries->append(entry);
    skipFill(package, chunkSize);
    return true;
}

bool TarChunk::install(CompositeFile &package, ExtractionContext &context)
{
    Head head;
    if (!readHead(package, context, head))
        return false;

    if (!isConditionSatisfied(head.condition)) {
        logConditionNotSatisfied(ConditionalEntry::Tar, head.condition, head.archivePath);
        if (!package.seek(package.pos() + head.payloadSize))
            return false;
        if (entries) {
            for (const ChunkEntry &entry : *entries) {
                if (entry.destination == head.archivePath) {
                    reportBytes(qint64(entry.byteTotal));
                    skipFill(package, chunkSize);
                    return true;
                }
            }
        }
        return false;
    }

    const QString dir = destinationDirOf(head.archivePath);
    log(QStringLiteral("    checking extraction destination directory '") + dir + QStringLiteral("'"));
    if (hasDotDotComponent(head.archivePath) || !QFileInfo(dir).isDir() || leadsOutOfEmmc(dir)) {
        log(QStringLiteral("        invalid destination directory for tar: '") + head.archivePath +
            QStringLiteral("'"));
        return false;
    }
    log(QStringLiteral("    dearchiving '") + head.archivePath + QStringLiteral(" and installing in '") + dir +
        QStringLiteral("'"));

    const QString base = baseOf(fileNameOf(head.archivePath));
    const qint64 archiveStart = package.pos();
    const QHash<QString, qint64> limits = listedSizes(package, head.payloadSize, base);
    TarX tar(&package, quint64(archiveStart), quint32(head.payloadSize), notifier);
    tar.limitSizes(limits);
    if (tar.extract(dir, {}) != 0) {
        log(QStringLiteral("       error extracting tar file."));
        logExtractErrors(tar);
        return false;
    }
    if (!verifyDigests(dir, base) || !verifyElements(dir, base, context.dateTimeMode) || !runPostScript(dir))
        return false;
    log(QStringLiteral("        completed successfully."));
    skipFill(package, chunkSize);
    return true;
}
