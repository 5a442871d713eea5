// A package is outside input. One rich, valid package is built with the
// packaging tool's library; variants of it are truncated, have single bytes
// changed or chunk sizes replaced, and each runs the install phases in the
// install sequence's order in a fresh sandbox. None may crash, hang or write
// outside its sandbox, and each failure ends with a line in the install log.
#include "core/install_log.h"
#include "core/paths.h"
#include "package/chunk.h"
#include "package/pkg.h"
#include "package/pkg_verifier.h"
#include "core/bytes_to_process.h"
#include "core/condition_table.h"
#include "core/partition_table.h"
#include "phases/sys_file_chunk.h"
#include "payload/blowfish.h"
#include "payload/des.h"
#include "support/sandbox.h"
#include "support/stand_ins.h"
#include "tools/manifest_reader.h"
#include "tools/package_builder.h"
#include "tools/package_writer.h"
#include "tools/tool_key_provider.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

std::string str(const QString &text) { return text.toStdString(); }

// Deterministic samples: the same variants on every run and every machine.
class Lcg
{
public:
    explicit Lcg(quint64 seed) : state(seed) {}
    quint32 next()
    {
        // The unsigned multiplication wraps at 64 bits, which this kind of generator relies on.
        // The top 31 bits are returned because the low bits of such a state repeat after short
        // periods.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return quint32(state >> 33);
    }
    // The result lies between 0 and bound - 1, or is 0 for a bound that is zero or negative.
    // next() stays below 2^31, so positions beyond that would not be reached.
    qint64 below(qint64 bound) { return bound <= 0 ? 0 : qint64(next()) % bound; }

private:
    quint64 state;
};

QByteArray noise(int size, quint64 seed)
{
    // Files get different seeds, so content that ends up under the wrong name is noticed when the
    // installed files are compared.
    Lcg lcg(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(i % 5 == 0 ? 'v' : lcg.next() & 0xFF); // partly compressible
    return data;
}

// Raw 16-bit little-endian mono samples of a triangle wave, what FLAC
// payloads carry (integers only, so that every machine builds the same bytes).
QByteArray tone(int samples, int step)
{
    QByteArray data;
    for (int i = 0; i < samples; ++i) {
        // One period has 4000 phases: phase 0 gives -6000, 1000 gives 0, 2000 gives 6000 and 3000
        // gives 0 again. The values fit 16 bits, and step sets how fast the wave runs.
        const int phase = (i * step) % 4000;
        const qint16 v = qint16((phase < 2000 ? phase : 4000 - phase) * 6 - 6000);
        data.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF));
    }
    return data;
}

// Where one chunk lies in a package. The size is that of the body alone, as its header states it;
// header and fill bytes are not included, so users of a span add them where they need them.
struct ChunkSpan {
    qint64 offset = 0; // of the chunk header
    quint32 type = 0;
    quint32 size = 0;
};

quint32 le32(const QByteArray &data, qint64 at)
{
    quint32 value = 0;
    // Starts at the highest byte: 34 12 00 00 is read as 0x1234. The cast to quint8 keeps bytes of
    // 0x80 and above from being extended with sign bits.
    for (int i = 3; i >= 0; --i)
        value = value << 8 | quint8(data.at(at + i));
    return value;
}

QList<ChunkSpan> chunksOf(const QByteArray &package)
{
    QList<ChunkSpan> spans;
    // Follows the sizes in the headers and believes them, so it is meant for undamaged packages
    // only. It ends when no complete header is left. In the header the type comes first and the
    // size four bytes later, which is also where Variant::apply() writes a changed size.
    qint64 at = PackageLeadInSize;
    while (at + ChunkHeaderSize <= package.size()) {
        ChunkSpan span;
        span.offset = at;
        span.type = le32(package, at);
        span.size = le32(package, at + 4);
        spans.append(span);
        at += ChunkHeaderSize + span.size + fillSize(span.size);
    }
    return spans;
}

// The packaging tool stamps random cipher vectors and the build time into a
// package; the variants must be the same on every run, so those become fixed.
constexpr time_t FixedTime = 1719749100; // 2024-06-30

void stampSources(const QString &dir)
{
    // Access and modification time get the same value. AT_SYMLINK_NOFOLLOW stamps a link itself,
    // not the file it points to.
    const struct timespec times[2] = {{FixedTime, 0}, {FixedTime, 0}};
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        (void)::utimensat(AT_FDCWD, QFile::encodeName(it.next()).constData(), times, AT_SYMLINK_NOFOLLOW);
}

// The two deleters let unique_ptr free the libarchive handles on each early return of
// restampArchive().
struct ArchiveReadFree {
    void operator()(struct archive *a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
    void operator()(struct archive *a) const { archive_write_free(a); }
};

la_ssize_t appendTo(struct archive *, void *out, const void *data, size_t length)
{
    // Reporting the full length tells libarchive that no part of the block is left to write.
    static_cast<QByteArray *>(out)->append(static_cast<const char *>(data), qsizetype(length));
    return la_ssize_t(length);
}

// The same gzip tar with the describing members' times fixed and no time in the gzip header.
bool restampArchive(const QByteArray &in, QByteArray &out)
{
    std::unique_ptr<struct archive, ArchiveReadFree> reader(archive_read_new());
    std::unique_ptr<struct archive, ArchiveWriteFree> writer(archive_write_new());
    // Filter, format and options have to be set before archive_write_open(). Leaving out the gzip
    // time stamp makes equal content give equal bytes, and a last block size of 1 stops libarchive
    // from padding the end.
    if (!reader || !writer || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_open_memory(reader.get(), in.constData(), size_t(in.size())) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK ||
        archive_write_set_filter_option(writer.get(), "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK ||
        archive_write_open(writer.get(), &out, nullptr, appendTo, nullptr) != ARCHIVE_OK)
        return false;
    struct archive_entry *entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        // Modification times are fixed, while access and change times are removed, because they
        // would differ from run to run.
        archive_entry_set_mtime(entry, FixedTime, 0);
        archive_entry_unset_atime(entry);
        archive_entry_unset_ctime(entry);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return false;
        char buffer[8192];
        la_ssize_t n = 0;
        // archive_read_data() returns 0 at the end of a member and a negative value on an error,
        // so the loop ends on both and the check after it tells them apart.
        while ((n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) {
            if (archive_write_data(writer.get(), buffer, size_t(n)) != n)
                return false;
        }
        if (n < 0)
            return false;
    }
    // The header loop also ends on an error, so only ARCHIVE_EOF counts as success. Closing writes
    // the end of the tar and flushes the gzip data into out, so its result matters as well; after
    // a failure out may hold part of an archive.
    return status == ARCHIVE_EOF && archive_write_close(writer.get()) == ARCHIVE_OK;
}

// A file chunk's payload encrypted again under fixed vectors (one segment: the fixture's files are small).
bool reencrypt(QByteArray &body, const quint8 *key, int index)
{
    // The cipher type is in the upper four bits of byte 28. A body without a cipher has no vector
    // to fix and stays as it is.
    const int cipherType = quint8(body.at(28)) >> 4;
    if (cipherType == CIPHER_NONE)
        return true;
    // Three NUL-terminated fields start at byte 29, and the payload follows the third. indexOf()
    // gives -1 if the last NUL is missing, which becomes 0 here and is refused below.
    qsizetype at = 29;
    for (int field = 0; field < 3; ++field)
        at = body.indexOf('\0', at) + 1;
    if (at <= 0 || body.size() - at > 65552)
        return false;
    const CBlowFish blowfish(key);
    const CDes des(key);
    // The cast gives both branches the same base type, so the reference binds to one of the two
    // objects above. They have to live as long as it is used.
    const CBlockCipher &cipher = cipherType == CIPHER_DES ? static_cast<const CBlockCipher &>(des) : blowfish;
    QByteArray segment = body.mid(at);
    // Decrypts in place and returns the length of the plain data, which can be shorter than the
    // segment; only that part is encrypted again below.
    const int length = cipher.decryptCbc(segment.data(), int(segment.size()));
    if (length <= 0)
        return false;
    // The index differs from file to file, so no two file chunks of the fixture share a vector,
    // yet each gets the same one on every run.
    const quint8 iv[8] = {0x56, 0x45, 0x58, quint8(index), 1, 2, 3, quint8(cipherType)};
    const QByteArray again = cipher.encryptCbc(segment.left(length), iv);
    // The new payload must be exactly as long as the old one, because it replaces it in place and
    // the rest of the body stays unchanged.
    if (again.size() != body.size() - at)
        return false;
    body.replace(at, again.size(), again);
    return true;
}

// One damaged form of the package.
struct Variant {
    enum Kind { Truncate, SetByte, SetSize };
    Kind kind = Truncate;
    qint64 offset = 0;  // Truncate: the length kept; SetByte: the byte; SetSize: the chunk header
    quint32 value = 0;  // SetByte: the new byte; SetSize: the new body size

    QByteArray apply(const QByteArray &package) const
    {
        // Works on the undamaged package each time, so variants do not add up. The bytes are
        // copied when the first one is changed, and the shared package stays whole.
        if (kind == Truncate)
            return package.left(offset);
        QByteArray damaged = package;
        if (kind == SetByte) {
            damaged[offset] = char(value);
        } else {
            // Writes the size low byte first into the second four bytes of the header: 0x7FFFFFFF
            // becomes FF FF FF 7F. The body keeps its real length, so a reader that follows the
            // new size looks for the next chunk in the wrong place.
            for (int i = 0; i < 4; ++i)
                damaged[offset + 4 + i] = char((value >> (8 * i)) & 0xFF);
        }
        return damaged;
    }

    std::string name() const
    {
        // The longest text, for a size change, needs about 60 characters, so it fits here and in
        // g_current.
        char text[96];
        if (kind == Truncate)
            std::snprintf(text, sizeof text, "truncated to %lld bytes", static_cast<long long>(offset));
        else if (kind == SetByte)
            std::snprintf(text, sizeof text, "byte %lld set to 0x%02X", static_cast<long long>(offset), value);
        else
            std::snprintf(text, sizeof text, "size of the chunk at %lld set to 0x%X", static_cast<long long>(offset),
                          value);
        return text;
    }
};

// Names the variant in progress when the program dies, so that a crash
// (signal or AddressSanitizer report) says which input caused it. UBSan ends
// the program without a callback: VEX_DAMAGED_TRACE=1 prints every variant.
char g_current[128] = "none";
// SIGABRT is among them because the hang watch ends the program with abort(), as do failed
// assertions.
const int FatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Indexed by signal number: what was installed before, to be put back on tear-down or when a fault
// occurs.
struct sigaction g_previous[NSIG];

void setCurrent(const std::string &name)
{
    // The name is copied into a fixed buffer beforehand, because a signal handler must not
    // allocate memory or use a std::string that may be half changed.
    std::snprintf(g_current, sizeof g_current, "%s", name.c_str());
}

void writeCurrentVariant()
{
    // Only write() and strlen() are used, which can run inside a signal handler; stdio and its
    // locks cannot. The size minus 1 leaves out the closing NUL, and the "!" quiets the warning
    // about an unused result.
    static const char prefix[] = "\n*** damaged package test died in variant: ";
    (void)!::write(2, prefix, sizeof prefix - 1);
    (void)!::write(2, g_current, std::strlen(g_current));
    (void)!::write(2, "\n", 1);
}

// Prints the name, puts the earlier handler back and returns. The faulting instruction then runs
// again and ends the program in the usual way, with the usual report or core dump; abort()
// likewise raises its signal once more when a handler returns.
void onFatalSignal(int signal)
{
    writeCurrentVariant();
    // The handler before ours (a sanitizer's, or the default) sees the fault when it repeats.
    ::sigaction(signal, &g_previous[signal], nullptr);
}

void watchFatalSignals(bool on)
{
    // Switching on stores the earlier handlers and switching off restores them, so the calls have
    // to come in pairs. Switching on twice would store our own handler as the earlier one, and a
    // fault would then repeat without end.
    for (int signal : FatalSignals) {
        if (on) {
            struct sigaction action {};
            action.sa_handler = onFatalSignal;
            sigemptyset(&action.sa_mask);
            ::sigaction(signal, &action, &g_previous[signal]);
        } else {
            ::sigaction(signal, &g_previous[signal], nullptr);
        }
    }
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer can end the program after a report without one of the signals above, so it
    // gets the function directly.
    __sanitizer_set_death_callback(on ? writeCurrentVariant : nullptr);
#endif
}

// A variant that takes this long hangs; ends the program naming it.
constexpr auto HangLimit = std::chrono::seconds(120);

// Ends the program when one variant takes longer than HangLimit. A second thread waits for the
// generation counter to move, and progressed() moves it after each variant, so the limit holds for
// a single variant and not for the whole run.
class HangWatch
{
public:
    HangWatch()
        : watcher([this] {
              std::unique_lock<std::mutex> lock(mutex);
              while (!stopping) {
                  // Read with the lock held, so a step made between here and the wait is seen by
                  // the predicate. wait_for() returns false only if the time ran out with neither
                  // a new generation nor a stop.
                  const quint64 seen = generation;
                  if (!wake.wait_for(lock, HangLimit, [&] { return stopping || generation != seen; })) {
                      // The main thread is stuck in the variant at this point, so g_current still
                      // holds its name.
                      std::fprintf(stderr, "\n*** damaged package test hangs in variant: %s\n", g_current);
                      std::abort();
                  }
              }
          })
    {
    }
    ~HangWatch()
    {
        {
            // Setting the flag under the lock keeps the watcher from checking it, missing the
            // change and then sleeping through the notification. The thread is joined before the
            // mutex and the condition variable it uses are destroyed.
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        watcher.join();
    }
    void progressed()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++generation;
        }
        wake.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    quint64 generation = 0;
    bool stopping = false;
    // Has to stay the last member: members are initialised in the order of their declaration, and
    // the thread uses all of the others as soon as it starts.
    std::thread watcher;
};

// The names in a directory, hidden ones included.
QStringList listing(const QString &path)
{
    // QDir::System adds what the other filters miss, such as dangling links, sockets and pipes.
    // Sorting by name lets callers compare the result with a fixed list.
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Everything below root, relative, not following links.
QStringList tree(const QString &root)
{
    QStringList names;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    // Cuts the root off the front and keeps the slash: below /tmp/j, the file /tmp/j/a/b is listed
    // as /a/b.
    while (it.hasNext())
        names << it.next().mid(root.size());
    names.sort();
    return names;
}

// Symbolic links below root whose target lies outside it: a later write
// through one of them would leave the sandbox.
QStringList linksLeaving(const QString &root)
{
    // The closing slash makes the prefix test stop at whole names: /tmp/ab is not taken to lie
    // inside /tmp/a. The target gets one as well, so a link to the root itself counts as inside.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath() + QLatin1Char('/');
    QStringList leaving;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (!entry.isSymLink())
            continue;
        QString target = entry.symLinkTarget(); // absolute, even when dangling
        // Follows further links on the way to the target and is empty if the target does not
        // exist. In that case the path as written is used, with its ".." parts resolved as text by
        // cleanPath().
        const QString resolved = entry.canonicalFilePath();
        if (!resolved.isEmpty())
            target = resolved;
        if (!(QDir::cleanPath(target) + QLatin1Char('/')).startsWith(canonicalRoot))
            leaving << entry.filePath() + QStringLiteral(" -> ") + target;
    }
    return leaving;
}

// The install logs of a run (a fresh sandbox has one).
QString installLog(const QString &logDir)
{
    QString text;
    for (const QString &name : QDir(logDir).entryList(QStringList{QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        QFile file(logDir + QLatin1Char('/') + name);
        // Each byte becomes one character in Latin-1, so bytes from a damaged name that ended up
        // in the log cannot make the decoding fail.
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromLatin1(file.readAll());
    }
    return text;
}

// The text of the last line, without its time stamp.
QString lastLogLine(const QString &log)
{
    QString last;
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty())
            last = line.trimmed();
    }
    // Cuts at the first " - ", so "12:00:00 - OK." gives "OK.". A line without a separator is
    // returned whole and a log without text gives an empty string, which install() takes as a
    // missing log line.
    const int separator = last.indexOf(QStringLiteral(" - "));
    return separator < 0 ? last : last.mid(separator + 3);
}

// The package the manifest text describes, built by the packaging tool.
bool buildWithTool(const QString &xml, const QString &sourceDir, QByteArray &out, QString &error)
{
    Manifest manifest;
    // Relative source paths in the manifest are looked up in sourceDir, which also holds the
    // output file for a moment. On a failure error says why and out stays unchanged.
    if (!ManifestReader::parse(xml.toUtf8(), QStringLiteral("fixture.xml"), sourceDir, manifest, error))
        return false;
    ToolKeyProvider key;
    PackageBuilder builder(key);
    const QString output = sourceDir + QStringLiteral("/fixture.pkg");
    if (!builder.build(manifest, output, 0)) {
        error = builder.errorString();
        return false;
    }
    QFile file(output);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read ") + output;
        return false;
    }
    out = file.readAll();
    file.close();
    // The bytes are in memory by now; removing the file leaves only the sources in the directory.
    QFile::remove(output);
    return true;
}

// What one run of install() did. The links are kept apart from the problems because the callers
// judge them differently: runAll() counts them as a broken rule, whereas LinkEscapeTest has cases
// that create such links on purpose and checks only that nothing went through them.
struct Outcome {
    bool installed = false;
    QString failedPhase;  // empty when every phase passed
    QString lastLine;     // of the install log
    QString log;          // the whole install log
    QStringList problems; // what a robust installer must never do
    QStringList leavingLinks; // links made by the run that lead out of the sandbox
};

// Holds one package and a set of directories shared by the whole suite, since building them for
// each test would be slow. Tests read the package and the chunk list but do not change them.
// LinkEscapeTest derives from this class and is a suite of its own, so set-up and tear-down run
// again for it and must leave the environment as they found it.
class DamagedPackageTest : public ::testing::Test
{
protected:
    // GoogleTest reports the tests of a suite whose SetUpTestSuite fails as
    // skipped, which ctest counts as no failure; so a failure here is kept and
    // fails every test in SetUp.
    static void SetUpTestSuite() { setupFailure = prepareSuite(); }

    // Empty when the shared package and directories are ready, else why not.
    static QString prepareSuite()
    {
        sources = std::make_unique<QTemporaryDir>();
        if (!sources->isValid())
            return QStringLiteral("no temporary directory for the sources");
        QString error;
        if (!buildPackage(sources->path(), package, error))
            return QStringLiteral("building the package failed: ") + error;
        // The variants are derived from this list. A package with few chunks would let the tests
        // pass while covering next to nothing, so the number is checked first.
        chunks = chunksOf(package);
        if (chunks.size() < 20)
            return QStringLiteral("the package has %1 chunks, expected at least 20").arg(chunks.size());

        // Sandboxes are made below a directory of our own, so that anything
        // written next to one of them shows up in its listing.
        jail = std::make_unique<QTemporaryDir>();
        if (!jail->isValid())
            return QStringLiteral("no temporary directory for the sandboxes");
        // Has to be read before TMPDIR changes, because QDir::tempPath() follows that variable.
        // Directories that must not appear inside the jail are made below this path.
        realTempPath = QDir::tempPath();
        savedTmpdir = qgetenv("TMPDIR");
        // Kept separately because an unset variable and an empty one both read as an empty value,
        // and tear-down restores them differently.
        hadTmpdir = qEnvironmentVariableIsSet("TMPDIR");
        // From here on, temporary directories made without an explicit path land in the jail,
        // which is how the sandboxes get there.
        qputenv("TMPDIR", QFile::encodeName(jail->path()));
        // An empty working directory of our own: a relative write lands there,
        // and nothing else in the build tree can change its entries meanwhile.
        work = std::make_unique<QTemporaryDir>(realTempPath + QStringLiteral("/vex-damaged-cwd-XXXXXX"));
        if (!work->isValid())
            return QStringLiteral("no temporary working directory");
        previousWorkingDir = QDir::currentPath();
        if (!QDir::setCurrent(work->path()))
            return QStringLiteral("cannot enter ") + work->path();
        // Read back instead of taken from work->path(): if the temporary path contains a symbolic
        // link, the system reports the resolved spelling, and install() compares with what the
        // system reports.
        workingDir = QDir::currentPath();

        watchFatalSignals(true);
        return {};
    }

    static void TearDownTestSuite()
    {
        watchFatalSignals(false);
        // Leaves the temporary directory before it is deleted below. The string is empty if set-up
        // failed before the change.
        if (!previousWorkingDir.isEmpty())
            (void)QDir::setCurrent(previousWorkingDir);
        work.reset();
        if (hadTmpdir)
            qputenv("TMPDIR", savedTmpdir);
        else
            qunsetenv("TMPDIR");
        jail.reset();
        sources.reset();
        package.clear();
        chunks.clear();
    }

    void SetUp() override { ASSERT_TRUE(setupFailure.isEmpty()) << "fixture: " << str(setupFailure); }

    static bool buildPackage(const QString &dir, QByteArray &out, QString &error);

    // Runs the phases on the bytes in a fresh sandbox and checks what must
    // hold for any input.
    using SandboxStep = std::function<void(Sandbox &)>;
    // prepare gets the sandbox before the first phase, to add files or links to the tree. inspect
    // gets it after the package is closed, the last moment at which the installed files exist;
    // they are gone when install() returns. Either may be left out.
    static Outcome install(const QByteArray &bytes, int dateTimeMode, const SandboxStep &prepare = {},
                           const SandboxStep &inspect = {});

    // Runs every variant and fails once per variant that breaks a rule.
    static void runAll(const std::vector<Variant> &variants)
    {
        ASSERT_FALSE(variants.empty());
        HangWatch watch;
        const bool trace = qEnvironmentVariableIsSet("VEX_DAMAGED_TRACE");
        int failed = 0;
        int installed = 0;
        for (size_t i = 0; i < variants.size(); ++i) {
            const Variant &variant = variants[i];
            // Set before the run, so that a crash or hang inside install() is reported under the
            // right name.
            setCurrent(variant.name());
            if (trace)
                std::fprintf(stderr, "variant: %s\n", g_current);
            // Every date/time mode in turn: each stamps entries its own way.
            const Outcome outcome = install(variant.apply(package), int(i % 3));
            // Restarts the time limit for the next variant.
            watch.progressed();
            // Damage can hit a byte that no check covers, so a variant may install in full. That
            // breaks no rule and is only counted for the summary.
            installed += outcome.installed ? 1 : 0;
            // The valid package links only inside the tree; a damaged one must not link out either.
            QStringList problems = outcome.problems;
            if (!outcome.leavingLinks.isEmpty())
                problems << QStringLiteral("links leading out of the sandbox: ") +
                                outcome.leavingLinks.join(QStringLiteral(", "));
            if (!problems.isEmpty()) {
                ++failed;
                ADD_FAILURE() << variant.name() << " (stopped in " << str(outcome.failedPhase) << "):\n    "
                              << str(problems.join(QStringLiteral("\n    ")));
            }
            // One common cause would otherwise fill the output with hundreds of equal reports. The
            // count is of variants, not of single problems.
            if (failed >= 20)
                FAIL() << "stopping after 20 failing variants";
        }
        setCurrent("none");
        std::printf("[ damaged  ] %zu variants, %d installed in full, %d broke a rule\n", variants.size(), installed,
                    failed);
    }

    static std::unique_ptr<QTemporaryDir> sources;
    static std::unique_ptr<QTemporaryDir> jail;
    static QByteArray package;
    // Offsets into package, so the two belong together and are filled and cleared together.
    static QList<ChunkSpan> chunks;
    static QString realTempPath; // outside the jail
    static QByteArray savedTmpdir;
    static bool hadTmpdir;
    static std::unique_ptr<QTemporaryDir> work;
    static QString previousWorkingDir;
    static QString workingDir;
    // Empty means that set-up succeeded. SetUp() checks it before each test, LinkEscapeTest
    // included.
    static QString setupFailure;
};

std::unique_ptr<QTemporaryDir> DamagedPackageTest::sources;
std::unique_ptr<QTemporaryDir> DamagedPackageTest::jail;
QByteArray DamagedPackageTest::package;
QList<ChunkSpan> DamagedPackageTest::chunks;
QString DamagedPackageTest::realTempPath;
QByteArray DamagedPackageTest::savedTmpdir;
bool DamagedPackageTest::hadTmpdir = false;
std::unique_ptr<QTemporaryDir> DamagedPackageTest::work;
QString DamagedPackageTest::previousWorkingDir;
QString DamagedPackageTest::workingDir;
QString DamagedPackageTest::setupFailure;

bool DamagedPackageTest::buildPackage(const QString &dir, QByteArray &out, QString &error)
{
    const auto write = [&dir](const QString &relative, const QByteArray &data) {
        return Sandbox::writeFile(dir + QLatin1Char('/') + relative, data);
    };
    // The chain stops at the first file that cannot be written. Sizes, seeds and tone steps
    // differ, so that no two payloads are equal by chance.
    bool ok = write(QStringLiteral("scripts/pre.sh"), "#!/bin/sh\nexit 0\n") &&
              write(QStringLiteral("scripts/yes.sh"), "#!/bin/sh\nexit 0\n") &&
              write(QStringLiteral("images/MLO"), noise(700, 1)) &&
              write(QStringLiteral("images/u-boot.bin"), noise(1100, 2)) &&
              write(QStringLiteral("images/service-uImage"), noise(1500, 3)) &&
              write(QStringLiteral("images/launcher.xml"), "<launcher/>\n") &&
              write(QStringLiteral("images/update-uImage"), noise(300, 4)) &&
              write(QStringLiteral("images/uImage"), noise(1900, 5)) &&
              write(QStringLiteral("files/plain.bin"), noise(900, 6)) &&
              write(QStringLiteral("files/blowfish.bin"), noise(1300, 7)) &&
              write(QStringLiteral("files/des.bin"), noise(1000, 8)) &&
              write(QStringLiteral("files/zlib.bin"), noise(3000, 9)) &&
              write(QStringLiteral("files/tone-a.raw"), tone(1200, 37)) &&
              write(QStringLiteral("files/tone-b.raw"), tone(1000, 91)) &&
              write(QStringLiteral("files/tone-c.raw"), tone(800, 233)) &&
              write(QStringLiteral("files/never.bin"), noise(200, 10)) &&
              write(QStringLiteral("trees/help/index.txt"), "Help pages\n") &&
              write(QStringLiteral("trees/help/pages/one.txt"), noise(1200, 11)) &&
              write(QStringLiteral("trees/help/pages/two.txt"), "two\n");
    // The target is relative, so wherever the tree is unpacked the link stays inside it and
    // linksLeaving() has nothing to report for the undamaged package.
    ok = ok && QFile::link(QStringLiteral("index.txt"), dir + QStringLiteral("/trees/help/latest"));
    if (!ok) {
        error = QStringLiteral("cannot write the sources in ") + dir;
        return false;
    }

    // Entries belong to the user running the test, because giving a file to someone else needs
    // root rights. The arg() call after the manifest puts this text in place of each %1.
    const QString owner = QStringLiteral(" uid=\"%1\" gid=\"%2\"").arg(::geteuid()).arg(::getegid());
    // Mixes plain, encrypted, zlib and FLAC files, FLAC also under both ciphers, so that damaged
    // bytes reach each decoder. Entries with condition 0 depend on yes.sh; no script belongs to
    // condition 1, so those entries are read but not installed.
    const QString xml = QStringLiteral(
        "<package>\n"
        "  <header type=\"3\" board-revision=\"2\">\n"
        "    <compat machine=\"4711\" customization=\"###\"/>\n"
        "    <compat machine=\"4712\" customization=\"EU\"/>\n"
        "    <text index=\"0\">Damaged package fixture</text>\n"
        "    <text index=\"1\">1.0</text>\n"
        "    <text index=\"2\">06/30/2024</text>\n"
        "    <text index=\"3\">14:05</text>\n"
        "  </header>\n"
        "  <script name=\"pre.sh\" source=\"scripts/pre.sh\"/>\n"
        "  <script name=\"yes.sh\" source=\"scripts/yes.sh\" condition=\"0\"/>\n"
        "  <sysfile kind=\"mlo\" source=\"images/MLO\"/>\n"
        "  <sysfile kind=\"u-boot\" source=\"images/u-boot.bin\"/>\n"
        "  <sysfile kind=\"service-kernel\" source=\"images/service-uImage\"/>\n"
        "  <sysfile kind=\"launcher-app-config\" source=\"images/launcher.xml\"/>\n"
        "  <sysfile kind=\"update-kernel\" source=\"images/update-uImage\"/>\n"
        "  <sysfile kind=\"user-kernel\" source=\"images/uImage\"/>\n"
        "  <dir path=\"/rootfs/opt/vex\"%1 mode=\"0755\"/>\n"
        "  <dir path=\"/rootfs/opt/vex/help\"%1 mode=\"0750\"/>\n"
        "  <dir path=\"/rootfs/usr/bin\"%1 mode=\"0755\"/>\n"
        "  <dir path=\"/rootfs/opt/vex/option-b\" mode=\"0755\" condition=\"1\"/>\n"
        "  <dir path=\"/tarn_usr/reports\" fat=\"archive\"/>\n"
        "  <file source=\"files/plain.bin\" destination=\"/rootfs/opt/vex/plain.bin\"%1 mode=\"0644\"/>\n"
        "  <file source=\"files/blowfish.bin\" destination=\"/rootfs/opt/vex/blowfish.bin\"%1 mode=\"0600\""
        " cipher=\"blowfish\" date=\"06/30/2024\" time=\"12:00\"/>\n"
        "  <file source=\"files/des.bin\" destination=\"/tarn_usr/reports/des.bin\" fat=\"read-only\""
        " cipher=\"des\"/>\n"
        "  <file source=\"files/zlib.bin\" destination=\"/rootfs/opt/vex/zlib.bin\"%1 mode=\"0755\""
        " compression=\"zlib\" condition=\"0\"/>\n"
        "  <file source=\"files/tone-a.raw\" destination=\"/rootfs/opt/vex/tone-a.raw\"%1 mode=\"0644\""
        " compression=\"flac\"/>\n"
        "  <file source=\"files/tone-b.raw\" destination=\"/tarn_usr/reports/tone-b.raw\" fat=\"archive\""
        " compression=\"flac\" cipher=\"blowfish\"/>\n"
        "  <file source=\"files/tone-c.raw\" destination=\"/rootfs/opt/vex/tone-c.raw\"%1 mode=\"0644\""
        " compression=\"flac\" cipher=\"des\"/>\n"
        "  <file source=\"files/never.bin\" destination=\"/rootfs/opt/vex/option-b/never.bin\" mode=\"0644\""
        " condition=\"1\"/>\n"
        "  <link path=\"/rootfs/opt/vex/current\" target=\"plain.bin\"%1 check-target=\"true\"/>\n"
        "  <link path=\"/rootfs/usr/bin/vex-zlib\" target=\"/opt/vex/zlib.bin\"/>\n"
        "  <link path=\"/rootfs/opt/vex/option-b-link\" target=\"option-b\" condition=\"1\"/>\n"
        "  <tar source=\"trees/help\" destination=\"/rootfs/opt/vex/help\" compression=\"gzip\"/>\n"
        "</package>\n")
                            .arg(owner);

    // Comes after the last write, since writing a file renews its time.
    stampSources(dir);

    QByteArray built;
    if (!buildWithTool(xml, dir, built, error))
        return false;
    ToolKeyProvider key;
    PackageWriter fixed;
    int index = 0;
    // Takes the built package apart and puts it together again chunk by chunk, with the parts that
    // vary replaced. Only type and body are handed over; the writer makes new headers and fill
    // bytes to match.
    for (const ChunkSpan &chunk : chunksOf(built)) {
        QByteArray body = built.mid(chunk.offset + ChunkHeaderSize, chunk.size);
        bool ok = true;
        if (chunk.type == FILE_CHUNK) {
            // The index counts each file chunk, encrypted or not, so a file's vector depends on
            // its place among the files.
            ok = reencrypt(body, key.key(), ++index);
        } else if (chunk.type == TAR_CHUNK) {
            // The head ends with a NUL-terminated string that starts at or before byte 22; the
            // archive follows it. A missing NUL gives 0 and is refused.
            const qsizetype head = body.indexOf('\0', 22) + 1;
            QByteArray archive;
            ok = head > 0 && restampArchive(body.mid(head), archive);
            // The body starts with the 16-byte MD5 of the archive. Restamping changes the
            // archive's bytes, so the digest is computed anew; the rest of the head is copied
            // unchanged.
            body = BodyBuilder().digest(PackageWriter::md5(archive)).bytes(body.mid(16, head - 16)).bytes(archive);
        }
        if (!ok) {
            error = QStringLiteral("cannot fix the chunk at ") + QString::number(chunk.offset);
            return false;
        }
        fixed.addChunk(chunk.type, body);
    }
    out = fixed.data();
    return true;
}

Outcome DamagedPackageTest::install(const QByteArray &bytes, int dateTimeMode, const SandboxStep &prepare,
                                    const SandboxStep &inspect)
{
    Outcome outcome;
    const auto problem = [&outcome](const QString &text) { outcome.problems << text; };
    {
        // The sandbox lives only inside this block. Once it has been removed, anything still found
        // in the jail was written outside it.
        Sandbox sandbox;
        sandbox.setEnv("VEX_FAT_ATTRIBUTES", QStringLiteral("xattr"));
        StandIns standIns(sandbox); // "df" for the free-space check
        const QString packagePath = sandbox.path(QStringLiteral("update.pkg"));
        if (!Sandbox::writeFile(packagePath, bytes)) {
            problem(QStringLiteral("cannot write the package"));
            return outcome;
        }
        // These tables are global to the process. Without the resets, partitions, conditions and
        // byte counts of the previous variant would influence this one, and a result would depend
        // on the order of the runs.
        resetPartitionTables();
        ConditionTable::reset();
        resetBytesToProcess();
        QDir().mkpath(ScriptDir());
        if (prepare)
            prepare(sandbox);
        // Links that prepare put there on purpose are noted first, so that only links made by the
        // run itself are reported.
        const QStringList leavingBefore = linksLeaving(sandbox.root());

        {
            Pkg pkg(true, nullptr);
            DoNothingVerifier verifier;
            // Remembers whether the first phase succeeded; only then is there an open package to
            // close.
            bool opened = false;
            using Phase = std::pair<QString, std::function<bool()>>;
            // The directory is passed as a function and asked for when the phase runs, not while
            // the list is being built.
            const auto sysFile = [&pkg](QString (*directory)(), int type) {
                return Phase{QStringLiteral("extractSysFile ") + SysFileChunk::logName(type),
                             [&pkg, directory, type] { return pkg.extractSysFile(directory(), type); }};
            };
            // The install sequence of a type 3 package, its scripts "pre.sh",
            // "clean.sh", "format.sh" and "post.sh" left out.
            const std::vector<Phase> phases{
                {QStringLiteral("openAndVerify"),
                 [&] { return opened = pkg.openAndVerify(packagePath, QString(), verifier, true); }},
                {QStringLiteral("countChunks"),
                 [&] {
                     pkg.setDateTimeMode(dateTimeMode);
                     // A package in which no chunk is counted fails here instead of passing as an
                     // installation with nothing to do.
                     return pkg.countChunks() > 0;
                 }},
                {QStringLiteral("calculateBytesToProcess"), [&] { return pkg.calculateBytesToProcess(TempRoot()); }},
                sysFile(BootDir, MLO_CHUNK),
                sysFile(BootDir, UBOOT_CHUNK),
                sysFile(ServiceDir, SERVICE_KERNEL_CHUNK),
                sysFile(ServiceDir, SERVICE_ROOTFS_CHUNK),
                sysFile(ServiceDir, SERVICE_APP_CHUNK),
                sysFile(ServiceDir, SERVICE_APP_CONFIG_CHUNK),
                sysFile(ServiceDir, LAUNCHER_APP_CHUNK),
                sysFile(ServiceDir, LAUNCHER_APP_CONFIG_CHUNK),
                {QStringLiteral("extractScripts"), [&] { return pkg.extractScripts(ScriptDir()); }},
                {QStringLiteral("runConditionScripts"), [&] { return pkg.runConditionScripts(); }},
                {QStringLiteral("markWriteRequests"), [&] { return pkg.markWriteRequests(KernelDir()); }},
                {QStringLiteral("calculateRequiredSpace"), [&] { return pkg.calculateRequiredSpace(TempRoot()); }},
                {QStringLiteral("checkRequiredSpace"), [&] { return pkg.checkRequiredSpace(); }},
                sysFile(KernelDir, USER_KERNEL_CHUNK),
                {QStringLiteral("extractDirectories"), [&] { return pkg.extractDirectories(); }},
                {QStringLiteral("extractTars"), [&] { return pkg.extractTars(TempRoot()); }},
                {QStringLiteral("extractFiles"), [&] { return pkg.extractFiles(TempRoot()); }},
                {QStringLiteral("extractLinks"), [&] { return pkg.extractLinks(TempRoot()); }},
                {QStringLiteral("commitUserKernel"), [&] { return pkg.commitUserKernel(KernelDir()); }},
            };
            // Stops at the first phase that fails, as later ones build on its results; the rules
            // below are then checked on whatever has been written so far.
            for (const Phase &phase : phases) {
                if (!phase.second()) {
                    outcome.failedPhase = phase.first;
                    break;
                }
                // Checked after each phase to name the one that changed it. A phase that fails
                // leaves the loop before this, and the check after the sandbox is gone covers it.
                if (QDir::currentPath() != workingDir)
                    problem(QStringLiteral("the working directory changed in ") + phase.first);
            }
            outcome.installed = outcome.failedPhase.isEmpty();
            if (opened)
                pkg.close(outcome.installed ? InstallLog::Succeeded : InstallLog::Failed);
        }

        // Read after the block of pkg has ended, so that the closing line is part of the text.
        outcome.log = installLog(LogDir());
        outcome.lastLine = lastLogLine(outcome.log);
        // This includes a package that does not even open: close() is not called for it, so the
        // line has to come from openAndVerify().
        if (!outcome.installed && outcome.lastLine.isEmpty())
            problem(QStringLiteral("failed in ") + outcome.failedPhase + QStringLiteral(" without a log line"));
        for (const QString &link : linksLeaving(sandbox.root())) {
            if (!leavingBefore.contains(link))
                outcome.leavingLinks << link;
        }
        const QStringList beside = listing(jail->path());
        // The jail must hold exactly one entry, the sandbox. A path that climbs out of it by one
        // level shows up here as a second one.
        if (beside != QStringList{QFileInfo(sandbox.root()).fileName()})
            problem(QStringLiteral("written beside the sandbox: ") + beside.join(QStringLiteral(", ")));
        if (inspect)
            inspect(sandbox);
    }
    if (QDir::currentPath() != workingDir)
        problem(QStringLiteral("the working directory is now ") + QDir::currentPath());
    const QStringList written = listing(workingDir);
    // A path that lost its leading directory, or was empty to begin with, would be written
    // relative to the working directory, which starts out empty.
    if (!written.isEmpty())
        problem(QStringLiteral("written to the working directory: ") + written.join(QStringLiteral(", ")));
    const QStringList left = tree(jail->path());
    if (!left.isEmpty())
        problem(QStringLiteral("left behind outside the sandbox: ") + left.join(QStringLiteral(", ")));
    return outcome;
}

// Every chunk start and the end of the package, and lengths 1 to 9 bytes either side.
std::vector<Variant> truncations(const QByteArray &package, const QList<ChunkSpan> &chunks)
{
    QList<qint64> lengths;
    // A boundary at 100 gives the lengths 91 to 109. Around 0 and the package size some of them
    // are impossible or cut nothing off, and these are filtered out below.
    QList<qint64> boundaries{0, PackageLeadInSize, package.size()};
    for (const ChunkSpan &chunk : chunks)
        boundaries << chunk.offset;
    for (qint64 boundary : boundaries) {
        for (qint64 d = -9; d <= 9; ++d)
            lengths << boundary + d;
    }
    // Adds 64 lengths at arbitrary places, mostly in the middle of bodies, from a fixed seed.
    Lcg lcg(0x7275);
    for (int i = 0; i < 64; ++i)
        lengths << lcg.below(package.size());
    std::sort(lengths.begin(), lengths.end());
    std::vector<Variant> variants;
    for (int i = 0; i < lengths.size(); ++i) {
        const qint64 length = lengths.at(i);
        // Sorting has put equal lengths side by side, so comparing with the one before drops
        // repeats from chunks that lie close together. The full length is left out as well, since
        // it would be the undamaged package.
        if (length >= 0 && length < package.size() && (i == 0 || length != lengths.at(i - 1)))
            variants.push_back({Variant::Truncate, length, 0});
    }
    return variants;
}

// Every byte of one chunk's header set to 0x00, 0xFF and its value + 1; each
// of the first 64 bytes of its body set to one of them in turn (all three
// for every body byte would triple the run for little more coverage).
std::vector<Variant> byteChangesIn(const QByteArray &package, const ChunkSpan &chunk)
{
    std::vector<Variant> variants;
    const auto changes = [&package](qint64 at) {
        const quint8 original = quint8(package.at(at));
        // The cast makes 0xFF + 1 wrap to 0x00, so the third value still fits one byte.
        return std::array<quint32, 3>{0x00u, 0xFFu, quint32(quint8(original + 1))};
    };
    for (qint64 at = chunk.offset; at < chunk.offset + ChunkHeaderSize; ++at) {
        for (quint32 value : changes(at)) {
            // A change to the value already there would run the undamaged package again.
            if (value != quint8(package.at(at)))
                variants.push_back({Variant::SetByte, at, value});
        }
    }
    const qint64 body = chunk.offset + ChunkHeaderSize;
    // Bodies shorter than 64 bytes are covered to their end and no further, so the fill bytes and
    // the next header are left alone.
    for (qint64 at = body; at < body + std::min<qint64>(chunk.size, 64); ++at) {
        const std::array<quint32, 3> values = changes(at);
        quint32 value = values[size_t(at % 3)];
        // The following value always differs: for an original 0x00 the list is 00 FF 01, and a hit
        // on the first moves on to FF; for 0xFF it is 00 FF 00, and a hit on the second moves on
        // to 00.
        if (value == quint8(package.at(at)))
            value = values[size_t((at + 1) % 3)];
        variants.push_back({Variant::SetByte, at, value});
    }
    return variants;
}

// Bytes past the first 64 of each body, where the payloads lie (FLAC
// streams, cipher segments, zlib records, the gzip tar), and in the lead-in.
std::vector<Variant> sampledByteChanges(const QByteArray &package, const QList<ChunkSpan> &chunks)
{
    std::vector<Variant> variants;
    // Every fifth byte of the lead-in is enough here. Exclusive-or with a value other than 0
    // always changes the byte.
    for (qint64 at = 0; at < PackageLeadInSize; at += 5)
        variants.push_back({Variant::SetByte, at, quint32(quint8(package.at(at)) ^ 0xA5)});
    Lcg lcg(0x6279);
    for (const ChunkSpan &chunk : chunks) {
        // Bodies up to 64 bytes have nothing beyond the part that byteChangesIn() covers, and
        // skipping them keeps the bound for below() at 1 or more.
        if (chunk.size <= 64)
            continue;
        // File and tar bodies carry the compressed and encrypted data with the most decoding
        // behind it, so they get four times as many samples.
        const int samples = chunk.type == FILE_CHUNK || chunk.type == TAR_CHUNK ? 24 : 6;
        for (int i = 0; i < samples; ++i) {
            const qint64 at = chunk.offset + ChunkHeaderSize + 64 + lcg.below(chunk.size - 64);
            const quint8 original = quint8(package.at(at));
            // Every third sample adds 1 and the others flip a single bit. Both always give a
            // different value.
            const quint8 changed = i % 3 == 0 ? quint8(original + 1) : quint8(original ^ (1u << lcg.below(8)));
            variants.push_back({Variant::SetByte, at, changed});
        }
    }
    return variants;
}

std::vector<Variant> sizeChanges(const QList<ChunkSpan> &chunks)
{
    std::vector<Variant> variants;
    for (const ChunkSpan &chunk : chunks) {
        // Empty, nearly empty, one off in both directions, and the largest signed and unsigned
        // 32-bit values, where adding a header size could overflow. For a chunk of size 0, size -
        // 1 wraps to 0xFFFFFFFF, which is in the list anyway.
        for (quint32 size : {0u, 1u, chunk.size - 1, chunk.size + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            if (size != chunk.size)
                variants.push_back({Variant::SetSize, chunk.offset, size});
        }
    }
    return variants;
}

// The chunks of some types, in stream order.
QList<ChunkSpan> chunksOfTypes(const QList<ChunkSpan> &chunks, std::initializer_list<quint32> types)
{
    QList<ChunkSpan> selected;
    for (const ChunkSpan &chunk : chunks) {
        if (std::find(types.begin(), types.end(), chunk.type) != types.end())
            selected << chunk;
    }
    return selected;
}

// The counterpart to the damaged variants: if the fixture itself could not be installed, they
// would all stop early and pass without testing what they are meant to.
TEST_F(DamagedPackageTest, UndamagedPackageInstallsEverythingInEveryDateTimeMode)
{
    // Path below /emmc in the sandbox, then the source it must equal byte for byte after
    // decryption and decompression. images/update-uImage is not listed, because no phase in
    // install() extracts it.
    static const std::pair<const char *, const char *> installed[] = {
        {"/boot/MLO", "images/MLO"},
        {"/boot/u-boot.bin", "images/u-boot.bin"},
        {"/service/uImage", "images/service-uImage"},
        {"/service/vex-pkg-launcher.xml", "images/launcher.xml"},
        {"/kernel/uImage", "images/uImage"},
        {"/rootfs/opt/vex/plain.bin", "files/plain.bin"},
        {"/rootfs/opt/vex/blowfish.bin", "files/blowfish.bin"},
        {"/tarn_usr/reports/des.bin", "files/des.bin"},
        {"/rootfs/opt/vex/zlib.bin", "files/zlib.bin"},
        {"/rootfs/opt/vex/tone-a.raw", "files/tone-a.raw"},
        {"/tarn_usr/reports/tone-b.raw", "files/tone-b.raw"},
        {"/rootfs/opt/vex/tone-c.raw", "files/tone-c.raw"},
        {"/rootfs/opt/vex/help/index.txt", "trees/help/index.txt"},
        {"/rootfs/opt/vex/help/pages/one.txt", "trees/help/pages/one.txt"},
        {"/rootfs/opt/vex/help/pages/two.txt", "trees/help/pages/two.txt"},
    };
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        // Runs as the inspect step, while the sandbox still exists.
        const Outcome outcome = install(package, mode, {}, [](Sandbox &sandbox) {
            const QString emmc = sandbox.emmc();
            for (const auto &entry : installed) {
                const QByteArray expected =
                    Sandbox::readFile(sources->path() + QLatin1Char('/') + QLatin1String(entry.second)).toLatin1();
                EXPECT_TRUE(QFileInfo(emmc + QLatin1String(entry.first)).isFile()) << entry.first;
                EXPECT_EQ(Sandbox::readFile(emmc + QLatin1String(entry.first)).toLatin1(), expected) << entry.first;
            }
            EXPECT_EQ(str(QFileInfo(emmc + QStringLiteral("/rootfs/opt/vex/current")).symLinkTarget()),
                      str(emmc + QStringLiteral("/rootfs/opt/vex/plain.bin")));
            // The manifest gives the target as /opt/vex/zlib.bin, and in the sandbox it must lead
            // to the file below /emmc/rootfs, not to the running system. symLinkTarget() returns
            // an absolute path for relative links too, so the check accepts either form.
            EXPECT_EQ(str(QFileInfo(emmc + QStringLiteral("/rootfs/usr/bin/vex-zlib")).symLinkTarget()),
                      str(emmc + QStringLiteral("/rootfs/opt/vex/zlib.bin")));
            EXPECT_TRUE(QFileInfo(emmc + QStringLiteral("/rootfs/opt/vex/help/latest")).isSymLink());
            // No script decides condition 1: its directory, file and link stay out.
            EXPECT_FALSE(QFileInfo::exists(emmc + QStringLiteral("/rootfs/opt/vex/option-b")));
            // Asks for the link itself: exists() follows links and would also say no to one that
            // was created but points to the missing option-b.
            EXPECT_FALSE(QFileInfo(emmc + QStringLiteral("/rootfs/opt/vex/option-b-link")).isSymLink());
        });
        EXPECT_TRUE(outcome.installed) << "stopped in " << str(outcome.failedPhase) << ": " << str(outcome.lastLine);
        EXPECT_TRUE(outcome.problems.isEmpty()) << str(outcome.problems.join(QLatin1Char('\n')));
        EXPECT_TRUE(outcome.leavingLinks.isEmpty()) << str(outcome.leavingLinks.join(QLatin1Char('\n')));
        EXPECT_EQ(str(outcome.lastLine), "OK.");
    }
}

TEST_F(DamagedPackageTest, TruncatedPackagesFailWithALogLine) { runAll(truncations(package, chunks)); }

TEST_F(DamagedPackageTest, ChangedChunkSizesFailWithALogLine) { runAll(sizeChanges(chunks)); }

TEST_F(DamagedPackageTest, ChangedBytesOfTheHeaderAndXmlChunks)
{
    // A type that is absent from the package adds nothing here; if none were found, runAll() would
    // fail on the empty list instead of passing.
    std::vector<Variant> variants;
    for (const ChunkSpan &chunk : chunksOfTypes(chunks, {HEADER_CHUNK, XML_CHUNK})) {
        const std::vector<Variant> more = byteChangesIn(package, chunk);
        variants.insert(variants.end(), more.begin(), more.end());
    }
    runAll(variants);
}

TEST_F(DamagedPackageTest, ChangedBytesOfScriptChunks)
{
    std::vector<Variant> variants;
    for (const ChunkSpan &chunk : chunksOfTypes(chunks, {SCRIPT_CHUNK})) {
        const std::vector<Variant> more = byteChangesIn(package, chunk);
        variants.insert(variants.end(), more.begin(), more.end());
    }
    runAll(variants);
}

TEST_F(DamagedPackageTest, ChangedBytesOfSystemFileChunks)
{
    std::vector<Variant> variants;
    for (const ChunkSpan &chunk : chunks) {
        // Takes the types as one range, so it depends on the system file types having consecutive
        // numbers from UPDATE_KERNEL_CHUNK to USER_KERNEL_CHUNK.
        if (chunk.type >= UPDATE_KERNEL_CHUNK && chunk.type <= USER_KERNEL_CHUNK) {
            const std::vector<Variant> more = byteChangesIn(package, chunk);
            variants.insert(variants.end(), more.begin(), more.end());
        }
    }
    runAll(variants);
}

TEST_F(DamagedPackageTest, ChangedBytesOfDirectoryAndLinkChunks)
{
    std::vector<Variant> variants;
    for (const ChunkSpan &chunk : chunksOfTypes(chunks, {DIR_CHUNK, LINK_CHUNK})) {
        const std::vector<Variant> more = byteChangesIn(package, chunk);
        variants.insert(variants.end(), more.begin(), more.end());
    }
    runAll(variants);
}

TEST_F(DamagedPackageTest, ChangedBytesOfFileChunks)
{
    std::vector<Variant> variants;
    for (const ChunkSpan &chunk : chunksOfTypes(chunks, {FILE_CHUNK})) {
        const std::vector<Variant> more = byteChangesIn(package, chunk);
        variants.insert(variants.end(), more.begin(), more.end());
    }
    runAll(variants);
}

TEST_F(DamagedPackageTest, ChangedBytesOfTheTarChunk)
{
    // The changed part of the body begins with the 16-byte digest and the head. Bytes deep inside
    // the archive are left to sampledByteChanges().
    std::vector<Variant> variants;
    for (const ChunkSpan &chunk : chunksOfTypes(chunks, {TAR_CHUNK})) {
        const std::vector<Variant> more = byteChangesIn(package, chunk);
        variants.insert(variants.end(), more.begin(), more.end());
    }
    runAll(variants);
}

TEST_F(DamagedPackageTest, ChangedPayloadBytes) { runAll(sampledByteChanges(package, chunks)); }

// Links that lead out of the device tree: the image's own (a root file
// system holds absolute links such as /var/tmp -> /tmp, which under /emmc
// point into the running system) and those a package's tar archive or link
// chunk creates. Nothing may be written, removed or stamped through them.
struct EscapeCase {
    const char *name;
    // Manifest elements after a script (a package needs one): %OUT% is the
    // directory outside the tree, %UP% the relative way from /emmc/rootfs/t up to "/".
    const char *entries;
    // Selects how entries get their times, and with it which code could stamp the target of a
    // link.
    int dateTimeMode;
    const char *refusal; // the log line that refuses the entry; empty: the package installs
};

// Without this function GoogleTest would print the structure as raw bytes when a case fails.
void PrintTo(const EscapeCase &c, std::ostream *os) { *os << c.name; }

class LinkEscapeTest : public DamagedPackageTest, public ::testing::WithParamInterface<EscapeCase>
{
};

// Far in the past, so a time set by the installer cannot match it by accident.
constexpr qint64 VictimTime = 1000000000;

TEST_P(LinkEscapeTest, NothingIsWrittenThroughALinkLeavingTheTree)
{
    const EscapeCase &c = GetParam();
    // Both directories are made outside the jail, because install() would report them there as
    // written beside the sandbox.
    QTemporaryDir outside(realTempPath + QStringLiteral("/vex-outside-XXXXXX"));
    QTemporaryDir src(realTempPath + QStringLiteral("/vex-escape-src-XXXXXX"));
    ASSERT_TRUE(outside.isValid() && src.isValid());
    const QString out = outside.path();
    const QString victim = out + QStringLiteral("/victim.txt");
    ASSERT_TRUE(Sandbox::writeFile(victim, "original\n"));
    ASSERT_TRUE(Sandbox::writeFile(out + QStringLiteral("/dir/victim.txt"), "original\n"));
    const struct timespec old[2] = {{VictimTime, 0}, {VictimTime, 0}};
    // Comes after the write, which would set the current time. The check at the end can then tell
    // whether the file was stamped through a link even if its content is unchanged.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(victim).constData(), old, 0), 0);
    ASSERT_TRUE(Sandbox::writeFile(src.path() + QStringLiteral("/pre.sh"), "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(Sandbox::writeFile(src.path() + QStringLiteral("/new.txt"), "overwritten\n"));
    ASSERT_TRUE(Sandbox::writeFile(src.path() + QStringLiteral("/tree/a.txt"), "a\n"));
    ASSERT_TRUE(Sandbox::writeFile(src.path() + QStringLiteral("/escape/a.txt"), "a\n"));
    // An absolute link inside the tree that gets packed. When the archive is unpacked it points to
    // the victim, and setting times on unpacked entries must not reach through it.
    ASSERT_TRUE(QFile::link(victim, src.path() + QStringLiteral("/escape/tarabs")));

    // Sandboxes live at <jail>/<one directory>/emmc.
    const int depth = int(QDir::cleanPath(jail->path()).count(QLatin1Char('/'))) + 4;
    // With the jail at /tmp/j there are two slashes, so depth is 6: tmp, j, the sandbox directory,
    // emmc, rootfs and t. Six times "../" leads from t up to "/".
    QString up;
    for (int i = 0; i < depth; ++i)
        up += QStringLiteral("../");
    QString entries = QString::fromLatin1(c.entries);
    entries.replace(QStringLiteral("%OUT%"), out).replace(QStringLiteral("%UP%"), up);
    // 3000 times "d/" makes 6000 characters, more than the 4096 of PATH_MAX on Linux.
    entries.replace(QStringLiteral("%DEEP%"), QStringLiteral("d/").repeated(3000));
    const QString xml = QStringLiteral("<package>\n  <header type=\"2\">\n    <text index=\"2\">06/30/2024</text>\n"
                                       "    <text index=\"3\">14:05</text>\n  </header>\n"
                                       "  <script name=\"pre.sh\" source=\"pre.sh\"/>\n") +
                        entries + QStringLiteral("</package>\n");
    QByteArray bytes;
    QString error;
    ASSERT_TRUE(buildWithTool(xml, src.path(), bytes, error)) << str(error);

    // The links are placed before the phases run, as if an installed system had brought them
    // along, and install() therefore does not count them as made by the package.
    const Outcome outcome = install(bytes, c.dateTimeMode, [&out](Sandbox &sandbox) {
        const QString t = sandbox.emmc() + QStringLiteral("/rootfs/t");
        ASSERT_TRUE(QDir().mkpath(t));
        ASSERT_TRUE(QFile::link(out + QStringLiteral("/victim.txt"), t + QStringLiteral("/abs")));
        ASSERT_TRUE(QFile::link(out + QStringLiteral("/dir"), t + QStringLiteral("/absdir")));
    });

    EXPECT_TRUE(outcome.problems.isEmpty()) << str(outcome.problems.join(QLatin1Char('\n')));
    // Besides stopping, the run must log the expected reason; a failure for some other cause would
    // otherwise look like a correct refusal.
    if (*c.refusal) {
        EXPECT_FALSE(outcome.installed);
        EXPECT_TRUE(outcome.log.contains(QLatin1String(c.refusal))) << str(outcome.log);
    } else {
        EXPECT_TRUE(outcome.installed) << str(outcome.log);
    }
    EXPECT_EQ(str(Sandbox::readFile(victim)), "original\n");
    // Catches what the content check cannot see: a time set through a link, or a rewrite with the
    // same text.
    EXPECT_EQ(QFileInfo(victim).lastModified().toSecsSinceEpoch(), VictimTime);
    // Lists the directory behind the link: a planted file, a new directory or a removed victim
    // would each change this list.
    EXPECT_EQ(str(listing(out + QStringLiteral("/dir")).join(QLatin1Char(' '))), "victim.txt");
    EXPECT_EQ(str(Sandbox::readFile(out + QStringLiteral("/dir/victim.txt"))), "original\n");
    EXPECT_EQ(str(listing(out).join(QLatin1Char(' '))), "dir victim.txt");
}

// The entries with a refusal name a destination that is, or lies below, a link leaving the tree,
// or that is too deep. The last two must install: a link may point outside, but setting its time
// has to affect the link and not the victim.
const EscapeCase EscapeCases[] = {
    {"FileOntoALink", "  <file source=\"new.txt\" destination=\"/rootfs/t/abs\" mode=\"0644\"/>\n", 2,
     "Invalid destination path for file"},
    {"FileBelowADirectoryLink",
     "  <file source=\"new.txt\" destination=\"/rootfs/t/absdir/planted.txt\" mode=\"0644\"/>\n", 2,
     "Invalid destination path for file"},
    {"FileReplacingAFileBelowADirectoryLink",
     "  <file source=\"new.txt\" destination=\"/rootfs/t/absdir/victim.txt\" mode=\"0644\"/>\n", 2,
     "Invalid destination path for file"},
    {"DirectoryBelowADirectoryLink", "  <dir path=\"/rootfs/t/absdir/made\" mode=\"0755\"/>\n", 0,
     "Invalid destination path for dir"},
    {"TarIntoADirectoryLink", "  <tar source=\"tree\" destination=\"/rootfs/t/absdir\"/>\n", 2,
     "invalid destination directory for tar"},
    {"LinkReplacingAFileBelowADirectoryLink", "  <link path=\"/rootfs/t/absdir/victim.txt\" target=\"x\"/>\n", 2,
     "invalid destination directory for link"},
    // Deeper than PATH_MAX: refused, never walked level by level.
    {"FileDestination3000LevelsDeep",
     "  <file source=\"new.txt\" destination=\"/rootfs/t/%DEEP%x\" mode=\"0644\"/>\n", 2,
     "Invalid destination path for file"},
    {"DirectoryDestination3000LevelsDeep", "  <dir path=\"/rootfs/t/%DEEP%x\" mode=\"0755\"/>\n", 0,
     "Invalid destination path for dir"},
    {"TarStampThroughItsOwnAbsoluteLink", "  <tar source=\"escape\" destination=\"/rootfs/t\"/>\n", 0, ""},
    {"LinkStampThroughARelativeTargetClimbingOut",
     "  <link path=\"/rootfs/t/up\" target=\"%UP%%OUT%/victim.txt\" check-target=\"true\"/>\n", 1, ""},
};

// The name becomes part of the test name, so it must be unique among the cases and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LinkEscapeTest, ::testing::ValuesIn(EscapeCases),
                         [](const ::testing::TestParamInfo<EscapeCase> &info) { return std::string(info.param.name); });

} // namespace
