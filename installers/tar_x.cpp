#include "installers/tar_x.h"

#include "core/install_progress_notifier.h"
#include "core/unique_fd.h"
#include "installers/archive_range_reader.h"
#include "package/composite_file.h"

#include <QFile>

#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ReadFree {
    void operator()(struct archive *a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(struct archive *a) const { archive_write_free(a); }
};
struct MatchFree {
    void operator()(struct archive *a) const { archive_match_free(a); }
};
using ReaderHandle = std::unique_ptr<struct archive, ReadFree>;
using WriterHandle = std::unique_ptr<struct archive, WriteFree>;
using MatchHandle = std::unique_ptr<struct archive, MatchFree>;

// Owner, permissions, times, ACLs, file flags, xattrs, secure symlinks,
// no "..", MAC metadata; and no member may land outside the destination.
constexpr int DiskOptions = ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                            ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_FFLAGS | ARCHIVE_EXTRACT_XATTR |
                            ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                            ARCHIVE_EXTRACT_MAC_METADATA;
static_assert(DiskOptions == 0x23E7, "disk writer options");
static_assert(ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS == 0x10000, "absolute path guard");

// The working directory of the process, given back when the holder goes.
class WorkingDirectory
{
public:
    WorkingDirectory() : fd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~WorkingDirectory()
    {
        if (fd.isValid() && ::fchdir(fd.get()) != 0)
            qWarning("TarX: cannot restore the working directory");
    }
    WorkingDirectory(const WorkingDirectory &) = delete;
    WorkingDirectory &operator=(const WorkingDirectory &) = delete;

private:
    UniqueFd fd;
};

// A member name as a pattern that matches that name only: glob characters
// stand for themselves.
QByteArray literalPattern(const QString &name)
{
    const QByteArray raw = name.toLatin1();
    QByteArray pattern;
    pattern.reserve(raw.size() + 8);
    for (char c : raw) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || c == '^')
            pattern.append('\\');
        pattern.append(c);
    }
    return pattern;
}

// Selects exactly the named members: a name that is a directory does not
// bring its contents along.
MatchHandle matcherFor(const QStringList &names)
{
    MatchHandle matcher(archive_match_new());
    if (!matcher)
        return matcher;
    archive_match_set_inclusion_recursion(matcher.get(), 0);
    for (const QString &name : names)
        archive_match_include_pattern(matcher.get(), literalPattern(name).constData());
    return matcher;
}

QString archiveText(struct archive *a)
{
    const char *text = archive_error_string(a);
    return text ? QString::fromLocal8Bit(text) : QString();
}

// The writer's message and, when it has one, the system's reason (ENOSPC...).
QString writerText(struct archive *writer)
{
    QString text = archiveText(writer);
    const int error = archive_errno(writer);
    if (error > 0)
        text += QStringLiteral(" (") + QString::fromLocal8Bit(std::strerror(error)) + QLatin1Char(')');
    return text;
}

} // namespace

TarX::TarX(CompositeFile *stream, quint64 offset, quint32 size, InstallProgressNotifier *notifier)
    : stream(stream), offset(offset), size(size), last(offset + size - 1), notifier(notifier)
{
    if (size == 0) {
        addError(tr("Archive size must be > 0"));
        constructionFailed = true;
        return;
    }
    // Seeking to the total size succeeds, so the last byte is also checked
    // against the size: it has to exist.
    if (stream->seek(qint64(last), 0) < 0 || last >= quint64(stream->size())) {
        addError(tr("Archive (offset + size) exceeds VEX pkg size"));
        constructionFailed = true;
    }
}

void TarX::limitSizes(const QHash<QString, qint64> &sizes)
{
    sizeLimits.clear();
    for (auto it = sizes.cbegin(); it != sizes.cend(); ++it)
        sizeLimits.insert(sizeKey(it.key()), it.value());
}

QString TarX::sizeKey(const QString &name)
{
    QString key = name;
    while (key.startsWith(QLatin1String("./")))
        key.remove(0, 2);
    return key;
}

int TarX::takeErrors(QStringList &out)
{
    out = errors;
    errors.clear();
    return out.size();
}

int TarX::extract(const QString &destination, const QStringList &names)
{
    if (constructionFailed) {
        addError(tr("Object constructor detected error(s)"));
        return -1;
    }

    int result = -1;
    {
        // Declared first, so the writer (whose deferred directory fix-ups use
        // relative paths) is freed while the destination is still current.
        WorkingDirectory previous;
        WriterHandle writer;
        MatchHandle matcher;
        if (stream->seek(qint64(offset), 0) < 0) {
            addError(tr("Cannot seek @ tar offset ") + QString::number(offset));
        } else if (::chdir(QFile::encodeName(destination).constData()) != 0) {
            addError(tr("Cannot change directory to <") + destination + QLatin1Char('>'));
        } else {
            writer.reset(archive_write_disk_new());
            if (!writer) {
                addError(tr("Cannot allocate <struct archive_write_disk_new>"));
            } else {
                archive_write_disk_set_standard_lookup(writer.get());
                if (!names.isEmpty())
                    matcher = matcherFor(names);
                archive_write_disk_set_options(writer.get(),
                                               DiskOptions | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
                if (!names.isEmpty() && !matcher)
                    addError(tr("Cannot allocate <struct archive_match>"));
                else
                    result = readLoop(writer.get(), matcher.get(), int(names.size()));
            }
        }
    }
    (void)stream->seek(qint64(offset + size), 0); // the caller goes on with the chunk's fill
    return result;
}

int TarX::readLoop(struct archive *writer, struct archive *matcher, int patternCount)
{
    // Declared before the reader, which may call it until it is freed.
    ArchiveRangeReader range(*stream, qint64(offset), qint64(size));
    ReaderHandle reader(archive_read_new());
    if (!reader) {
        addError(tr("Cannot allocate <struct archive_read>"));
        return -1;
    }
    struct archive *a = reader.get();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);

    archive_clear_error(a);
    struct stat status;
    bool opened = false;
    if (stream->stat(&status) != 0) {
        archive_set_error(a, errno, "Can't stat compositeFile %s",
                          QFile::encodeName(stream->fileName()).constData());
    } else {
        const bool regular = S_ISREG(status.st_mode);
        if (regular) {
            archive_read_extract_set_skip_file(a, status.st_dev, status.st_ino);
            // The members are written here, not by archive_read_extract2, so the writer is told itself.
            archive_write_disk_set_skip_file(writer, la_int64_t(status.st_dev), la_int64_t(status.st_ino));
        }
        opened = range.open(a, regular);
    }
    if (!opened) {
        addError(tr("Open() error: ") + archiveText(a));
        return -1;
    }

    bool complete = false;
    for (;;) {
        struct archive_entry *entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) {
            complete = true;
            break;
        }
        if (r == ARCHIVE_RETRY)
            continue;
        if (r != ARCHIVE_OK) {
            addError(tr("archive_read_next_header() error: ") + archiveText(a));
            if (r == ARCHIVE_FATAL)
                break;
        }
        if (matcher && archive_match_path_excluded(matcher, entry) != 0)
            continue;
        // A named member is read back: a FIFO, device or link there would hang or mislead the reader.
        const auto fileType = archive_entry_filetype(entry);
        if (matcher && fileType != AE_IFREG && fileType != AE_IFDIR) {
            addError(tr("Member <") + QString::fromLocal8Bit(archive_entry_pathname(entry))
                     + tr("> is not a regular file"));
            break;
        }
        const Outcome written = writeMember(a, entry, writer);
        if (written == Outcome::Failed || written == Outcome::Fatal)
            break;
        if (notifier)
            notifier->notifyBytesProcessed(archive_entry_size(entry));
        // Every named member is out: the rest of the archive would only be decompressed.
        if (patternCount > 0 && archive_match_path_unmatched_inclusions(matcher) == 0) {
            complete = true;
            break;
        }
    }

    if (archive_read_close(a) != ARCHIVE_OK) {
        addError(tr("archive_read_close() error: ") + archiveText(a));
        return -1;
    }
    return complete ? 0 : -1;
}

TarX::Outcome TarX::writeMember(struct archive *reader, struct archive_entry *entry, struct archive *writer)
{
    const QString name = QString::fromLocal8Bit(archive_entry_pathname(entry));
    const auto limit = sizeLimits.constFind(sizeKey(name));
    const bool limited = limit != sizeLimits.cend();
    if (limited && archive_entry_size_is_set(entry) && archive_entry_size(entry) > *limit) {
        addError(tr("Member <") + name + tr("> is larger than its listing line says (")
                 + QString::number(archive_entry_size(entry)) + QStringLiteral(" > ") + QString::number(*limit)
                 + tr(" bytes)"));
        return Outcome::Failed;
    }

    const int header = archive_write_header(writer, entry);
    if (header == ARCHIVE_FATAL) {
        addError(tr("archive_write_header() error: ") + writerText(writer));
        return Outcome::Fatal;
    }
    // A path the writer's rules refuse carries no system error; a file that
    // cannot be made (no space, no inode, a read-only medium) does.
    if (header < ARCHIVE_WARN) {
        const bool systemError = archive_errno(writer) > 0;
        if (systemError)
            addError(tr("Member <") + name + tr("> not written: ") + writerText(writer));
        (void)archive_write_finish_entry(writer);
        return systemError ? Outcome::Failed : Outcome::Refused;
    }

    Outcome outcome = Outcome::Written;
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) > 0) {
        for (;;) {
            const void *block = nullptr;
            size_t length = 0;
            la_int64_t at = 0;
            const int read = archive_read_data_block(reader, &block, &length, &at);
            if (read == ARCHIVE_EOF)
                break;
            if (read != ARCHIVE_OK) {
                addError(tr("archive_read_extract2() error: ") + archiveText(reader));
                outcome = read == ARCHIVE_FATAL ? Outcome::Fatal : Outcome::Failed;
                break;
            }
            // A sparse member's blocks say where they go: none may pass the listed size either.
            if (limited && at + la_int64_t(length) > *limit) {
                addError(tr("Member <") + name + tr("> is larger than its listing line says (more than ")
                         + QString::number(*limit) + tr(" bytes)"));
                outcome = Outcome::Failed;
                break;
            }
            // The writer reports a failed write() (ENOSPC, EIO) as a mere warning: any shortfall fails here.
            if (archive_write_data_block(writer, block, length, at) < ARCHIVE_OK) {
                addError(tr("Member <") + name + tr("> not written whole: ") + writerText(writer));
                outcome = Outcome::Failed;
                break;
            }
        }
    }
    // Metadata the writer cannot restore (an owner, a time) stays a warning, as it always was.
    if (archive_write_finish_entry(writer) == ARCHIVE_FATAL && outcome == Outcome::Written) {
        addError(tr("Member <") + name + tr("> not written whole: ") + writerText(writer));
        outcome = Outcome::Failed;
    }
    return outcome;
}
