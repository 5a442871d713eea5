/*
 * Builds paths of several awkward kinds in a sandbox directory and runs them through one table of
 * expectations for Keyring. Each path is first classified by Keyring::presence; only rows
 * classified as present go on to load, on a fresh Keyring, which must either succeed or give the
 * listed reason. Presence therefore says that something is there, while load decides whether it
 * can be used as a keyring.
 */
#include "package/keyring.h"

#include "support/sandbox.h"
#include "support/test_pki.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only a name that does not exist means "no keyring"; anything else that is
// not a small regular file of certificates refuses every update.
TEST(KeyringTest, OnlyAMissingNameMeansNoKeyring)
{
    Sandbox sandbox;
    TestPki pki(sandbox.root());
    ASSERT_TRUE(pki.ok());
    const QString good = pki.keyring();
    const auto at = [&](const char *name) { return sandbox.path(QLatin1String(name)); };

    // The target is relative, so it resolves in the directory that holds the link. stat() on such
    // a link fails with ENOENT just as it does for a missing name, yet the table expects Unusable
    // here and Absent there.
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(at("dangling")).constData()), 0);
    ASSERT_EQ(::symlink("loop-b", QFile::encodeName(at("loop-a")).constData()), 0);
    ASSERT_EQ(::symlink("loop-a", QFile::encodeName(at("loop-b")).constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(at("fifo")).constData(), 0644), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(good).constData(), QFile::encodeName(at("link")).constData()), 0);
    // A working keyring followed by MaxFileSize newlines exceeds the limit by the keyring's own
    // length. Its certificates are still in place, so size is the only ground for refusal.
    QByteArray large = Sandbox::readBytes(good);
    large += QByteArray(Keyring::MaxFileSize, '\n');
    ASSERT_TRUE(Sandbox::writeFile(at("large.pem"), large));
    ASSERT_TRUE(Sandbox::writeFile(at("empty.pem"), QByteArray()));

    struct Case {
        const char *name;
        QString path;
        Keyring::Presence presence;
        const char *loadRefusal; // for a present keyring; nullptr: it loads
    };
    const Case cases[] = {
        {"unset", QString(), Keyring::Presence::Absent, nullptr},
        {"missing", at("missing.pem"), Keyring::Presence::Absent, nullptr},
        {"under a missing directory", at("none/keyring.pem"), Keyring::Presence::Absent, nullptr},
        {"a keyring", good, Keyring::Presence::Present, nullptr},
        {"a link to a keyring", at("link"), Keyring::Presence::Present, nullptr},
        {"a dangling link", at("dangling"), Keyring::Presence::Unusable, nullptr},
        {"a link loop", at("loop-a"), Keyring::Presence::Unusable, nullptr},
        {"under a file", good + QStringLiteral("/x"), Keyring::Presence::Unusable, nullptr},
        {"a FIFO", at("fifo"), Keyring::Presence::Present, "is not a regular file"},
        {"a device", QStringLiteral("/dev/null"), Keyring::Presence::Present, "is not a regular file"},
        {"a directory", sandbox.root(), Keyring::Presence::Present, "is not a regular file"},
        {"over 1 MiB", at("large.pem"), Keyring::Presence::Present, "bytes long, more than a keyring's"},
        {"no certificate", at("empty.pem"), Keyring::Presence::Present, "holds no PEM certificate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_EQ(Keyring::presence(c.path, error), c.presence) << error.toStdString();
        if (c.presence == Keyring::Presence::Unusable) {
            EXPECT_TRUE(error.contains(c.path)) << error.toStdString();
        }
        // Absent and unusable paths are not loaded, so the null loadRefusal in their rows does not
        // mean that load succeeds.
        if (c.presence != Keyring::Presence::Present)
            continue;
        Keyring keyring;
        EXPECT_EQ(keyring.load(c.path, error), c.loadRefusal == nullptr) << error.toStdString();
        if (c.loadRefusal) {
            EXPECT_TRUE(error.contains(QLatin1String(c.loadRefusal))) << error.toStdString();
        }
    }
}

} // namespace
