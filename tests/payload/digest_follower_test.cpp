#include "payload/digest_follower.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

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
