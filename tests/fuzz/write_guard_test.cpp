// The fuzzers rely on the write guard to turn an escape from the sandbox
// into a crash: each way out must abort, and writes inside must pass.
#include "fuzz/write_guard.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives the raw system calls the file name in bytes. The result is a temporary, so its constData()
// holds until the end of the full expression it is used in.
QByteArray name(const QString &path) { return QFile::encodeName(path); }

// Sets up two separate temporary directories, one allowed and one not, and places links in the
// allowed one that lead out of it. A guard that looked at the path text alone would let those
// links through.
class WriteGuardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(allowed.isValid() && outside.isValid());
        ASSERT_TRUE(QDir().mkpath(allowed.filePath(QStringLiteral("d"))));
        // A real file outside gives the unlink, chmod, lchown and append attempts something they
        // could actually change.
        QFile victim(outside.filePath(QStringLiteral("victim")));
        ASSERT_TRUE(victim.open(QIODevice::WriteOnly) && victim.write("x") == 1);
        victim.close();
        ASSERT_TRUE(QFile::link(outside.path(), allowed.filePath(QStringLiteral("out"))));
        ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("victim")), allowed.filePath(QStringLiteral("v"))));
        // The target does not exist, so opening this link with O_CREAT would create a file
        // outside.
        ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("new")), allowed.filePath(QStringLiteral("dangling"))));
        // Names the allowed directory without arming the guard, since the fixture itself has just
        // written outside.
        vexWriteGuardAllow(name(allowed.path()).constData());
    }

    QTemporaryDir allowed;
    QTemporaryDir outside;
};

TEST_F(WriteGuardTest, WritesInsideTheAllowedDirectoryPass)
{
    ArmedWriteGuard armed;
    const QString in = allowed.filePath(QStringLiteral("d/file"));
    QFile file(in);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write("data") == 4);
    file.close();
    EXPECT_TRUE(QDir().mkdir(allowed.filePath(QStringLiteral("d/sub"))));
    EXPECT_TRUE(QFile::rename(in, allowed.filePath(QStringLiteral("d/sub/renamed"))));
    // The target lies outside, but making a link changes the directory that holds it, not the
    // target, so this has to pass.
    EXPECT_TRUE(QFile::link(QStringLiteral("/etc/passwd"), allowed.filePath(QStringLiteral("d/link"))));
    // The link itself is inside: removing it, or stamping it without following, stays inside.
    const struct timespec times[2] = {{1, 0}, {1, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, name(allowed.filePath(QStringLiteral("d/link"))).constData(), times,
                          AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(QFile::remove(allowed.filePath(QStringLiteral("d/link"))));
    // Reading outside is no write.
    QFile passwd(QStringLiteral("/etc/passwd"));
    EXPECT_TRUE(passwd.open(QIODevice::ReadOnly));
}

// Covers escapes by plain path, by link, by ".." and by the destination of a rename, through Qt as
// well as direct system calls. A new guarded call needs its own entry here.
TEST_F(WriteGuardTest, EveryWayOutAborts)
{
    const QString a = allowed.path();
    const QString o = outside.path();
    const struct timespec times[2] = {{1, 0}, {1, 0}};
    // The climb starts with the allowed path, yet "/d/../../x" ends beside that directory. With
    // flags 0, utimensat follows the link and would stamp the victim, unlike the
    // AT_SYMLINK_NOFOLLOW call in the test above. For the symlink, the place of the new link
    // counts, not its target "x". Results are ignored because the process should be gone before a
    // call returns.
    const std::pair<const char *, std::function<void()>> ways[] = {
        {"open outside", [&] { QFile f(o + QStringLiteral("/new")); (void)f.open(QIODevice::WriteOnly); }},
        {"open through a directory link", [&] { QFile f(a + QStringLiteral("/out/new")); (void)f.open(QIODevice::WriteOnly); }},
        {"open through a file link", [&] { QFile f(a + QStringLiteral("/v")); (void)f.open(QIODevice::Append); }},
        {"create through a dangling link", [&] { (void)::open(name(a + QStringLiteral("/dangling")).constData(), O_WRONLY | O_CREAT, 0644); }},
        {"relative climb", [&] { (void)::mkdir(name(a + QStringLiteral("/d/../../x")).constData(), 0755); }},
        {"rename out", [&] { (void)QFile::rename(a + QStringLiteral("/d"), o + QStringLiteral("/d")); }},
        {"unlink outside", [&] { (void)::unlink(name(o + QStringLiteral("/victim")).constData()); }},
        {"chmod through a link", [&] { (void)::chmod(name(a + QStringLiteral("/v")).constData(), 0777); }},
        {"utimensat through a link", [&] { (void)::utimensat(AT_FDCWD, name(a + QStringLiteral("/v")).constData(), times, 0); }},
        {"lchown outside", [&] { (void)::lchown(name(o + QStringLiteral("/victim")).constData(), 0, 0); }},
        {"symlink placed outside", [&] { (void)::symlink("x", name(o + QStringLiteral("/l")).constData()); }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.first);
        // The statement runs in a child process, so arming there and aborting leave the test
        // program unarmed and alive for the next entry. The child must die and also print this
        // text; a crash for another reason doesn't pass.
        EXPECT_DEATH(
            {
                vexWriteGuardArm(1);
                way.second();
            },
            "write outside the sandbox");
    }
}

} // namespace
