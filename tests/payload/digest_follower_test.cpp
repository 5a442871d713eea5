#include "payload/digest_follower.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <thread>

#include <cstdio>

#include <unistd.h>

namespace {

QByteArray md5(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Md5); }

// Writes content in pieces with pauses, so that the follower catches up with the writer and waits.
void writeSlowly(QFile &file, const QByteArray &content)
{
    for (qint64 offset = 0; offset < content.size(); offset += 300000) {
        ASSERT_EQ(file.write(content.mid(offset, 300000)), qMin<qint64>(300000, content.size() - offset));
        ASSERT_TRUE(file.flush());
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

TEST(DigestFollowerTest, HashesTheFileBehindItsWriter)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.bin"));
    QByteArray content(2500000, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + i / 1021);
    QByteArray wrong = md5(content);
    wrong[15] = char(wrong[15] ^ 0x80);

    for (const bool right : {true, false}) {
        SCOPED_TRACE(right);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        DigestFollower follower(right ? md5(content) : wrong);
        follower.start(path);
        EXPECT_TRUE(follower.started());
        writeSlowly(file, content);
        file.close();
        EXPECT_EQ(follower.finish(), right);
    }
}

// The descriptors of this process that are open on path.
int descriptorsOn(const QString &path)
{
    const QByteArray target = QFile::encodeName(QFileInfo(path).canonicalFilePath());
    int count = 0;
    for (const QString &fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char link[4096];
        const ssize_t length = ::readlink(QFile::encodeName(QStringLiteral("/proc/self/fd/") + fd).constData(), link, sizeof link);
        count += length > 0 && QByteArray(link, int(length)) == target;
    }
    return count;
}

TEST(DigestFollowerTest, TheVerdictIsTheFollowingThreadsAlone)
{
    // Once the follower has the file open, the path is given another file:
    // a verdict that read the file again would see the other bytes.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.bin"));
    const QByteArray content(1500000, 'w');
    DigestFollower follower(md5(content));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        follower.start(path);
        // One descriptor is the writer's; the second is the follower's.
        for (int i = 0; i < 1000 && descriptorsOn(path) < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(descriptorsOn(path), 2);
        ASSERT_EQ(file.write(content), content.size());
    }
    const QString other = dir.filePath(QStringLiteral("other.bin"));
    ASSERT_TRUE(Sandbox::writeFile(other, "something else"));
    ASSERT_EQ(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
    EXPECT_TRUE(follower.finish());
}

// Files followed one after the other share a thread; a file started while
// another is followed gets a thread of its own. Each verdict is its own file's.
TEST(DigestFollowerTest, OverlappingFilesAreEachFollowed)
{
    QTemporaryDir dir;
    const QByteArray contents[] = {QByteArray(1300000, 'a'), QByteArray(1700000, 'b')};
    QFile files[2];
    std::unique_ptr<DigestFollower> followers[2];
    for (int i = 0; i < 2; ++i) {
        files[i].setFileName(dir.filePath(QString::number(i)));
        ASSERT_TRUE(files[i].open(QIODevice::WriteOnly | QIODevice::Truncate));
        followers[i] = std::make_unique<DigestFollower>(md5(contents[i]));
        followers[i]->start(files[i].fileName());
    }
    for (int i = 1; i >= 0; --i) {
        ASSERT_NO_FATAL_FAILURE(writeSlowly(files[i], contents[i]));
        followers[i]->advanced(contents[i].size());
        files[i].close();
        EXPECT_TRUE(followers[i]->finish()) << i;
    }
}

TEST(DigestFollowerTest, EndsWithoutVerdictOrWhenTheFileIsMissing)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.bin"));
    ASSERT_TRUE(Sandbox::writeFile(path, "partial"));
    {
        DigestFollower follower(md5("partial"));
        follower.start(path);
        follower.abandon(); // the writer failed: no hang, nothing decided
    }
    {
        DigestFollower follower(md5("partial"));
        follower.start(path); // destroyed while following: joins
    }
    DigestFollower missing(md5(QByteArray()));
    missing.start(dir.filePath(QStringLiteral("absent")));
    EXPECT_FALSE(missing.finish());
}

} // namespace
