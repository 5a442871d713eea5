#include "package/keyring.h"

#include "support/sandbox.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <QFile>

#include <sys/stat.h>

// The keyring lies on a partition an update writes: a FIFO, a device or a
// huge file at its name must fail the load at once instead of holding up or
// swamping the run.
TEST(KeyringTest, LoadsOnlyABoundedRegularFile)
{
    Sandbox sandbox;
    TestPki pki(sandbox.root());
    ASSERT_TRUE(pki.ok());
    const QString fifo = sandbox.path(QStringLiteral("fifo.pem"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString huge = sandbox.path(QStringLiteral("huge.pem"));
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(Keyring::MaxSize + 1)); // sparse
    }
    const struct {
        QString path;
        bool loads;
        const char *error;
    } cases[] = {
        {pki.keyring(), true, ""},
        {fifo, false, "not a regular file of at most 1048576 bytes"},
        {QStringLiteral("/dev/zero"), false, "not a regular file of at most 1048576 bytes"},
        {huge, false, "not a regular file of at most 1048576 bytes"},
        {sandbox.path(QStringLiteral("missing.pem")), false, "cannot be read: No such file or directory"},
    };
    for (const auto &c : cases) {
        Keyring keyring;
        QString error;
        EXPECT_EQ(keyring.load(c.path, error), c.loads) << c.path.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.error))) << error.toStdString();
        EXPECT_EQ(keyring.isLoaded(), c.loads);
    }
}
