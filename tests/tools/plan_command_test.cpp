// vex-pkg-tool plan against device trees: its verdict and what it names.
#include "tool_fixture.h"

#include "install/keyring_location.h"
#include "support/test_pki.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/mount.h>

namespace {

// Builds one package per test and plans it against the sandbox's device tree. The package makes
// /rootfs/opt/app itself but not /rootfs/etc, which app.conf needs; whether that directory exists
// is what most verdicts here turn on.
class PlanCommandTest : public ToolTest
{
protected:
    // The contents are small and of known length because the space test adds them up: 10 bytes for
    // conf, 300000 for big and 8 for README.
    void SetUp() override
    {
        writeSource(QStringLiteral("conf"), "key=value\n");
        writeSource(QStringLiteral("big"), QByteArray(300000, 'b'));
        writeSource(QStringLiteral("yes.sh"), "#!/bin/sh\nexit 0\n");
        writeSource(QStringLiteral("tree/doc/README"), "read me\n");
        // The script and the big file share condition number 0, and the script exits with 0. After
        // a real install the big file is therefore on the device, which the case of an already
        // installed package relies on. One link checks its target and finds conf, the other points
        // nowhere and must still be planned.
        build(writeManifest(QStringLiteral(
            "  <script name=\"yes.sh\" source=\"src/yes.sh\" condition=\"0\"/>\n"
            "  <dir path=\"/rootfs/opt/app\"/>\n"
            "  <file source=\"src/conf\" destination=\"/rootfs/opt/app/conf\" mode=\"0644\"/>\n"
            "  <file source=\"src/conf\" destination=\"/rootfs/etc/app.conf\" mode=\"0644\"/>\n"
            "  <file source=\"src/big\" destination=\"/rootfs/opt/app/big\" mode=\"0644\" condition=\"0\"/>\n"
            "  <tar source=\"src/tree\" destination=\"/rootfs/opt/app\"/>\n"
            "  <link path=\"/rootfs/opt/app/current\" target=\"conf\" check-target=\"yes\"/>\n"
            "  <link path=\"/rootfs/opt/app/dangling\" target=\"nowhere\"/>\n")));
        device = sandbox.emmc();
    }

    // Each call names the device explicitly. Arguments in extra come after it.
    ToolRun plan(const QStringList &extra = {}) const
    {
        return runTool(QStringList{QStringLiteral("plan"), package(), QStringLiteral("--device"), device} + extra);
    }

    // Every path below the device with its size and time: what "writes nothing" compares.
    QStringList snapshot() const
    {
        QStringList all;
        // Hidden and System are needed for a full picture: without System a dangling link would be
        // left out. Links are listed but not followed, so nothing outside the device comes in.
        QDirIterator it(device, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // lstat describes a link itself. A plain stat would give the data of its target, or
            // fail where there is none.
            const struct stat info = lstatOf(path);
            all << QStringLiteral("%1 %2 %3").arg(path).arg(qint64(info.st_size)).arg(qint64(info.st_mtime));
        }
        // A directory iterator promises no order, so two lists of the same tree could differ
        // without this.
        all.sort();
        return all;
    }

    QString device;
};

// Each case starts from an empty /rootfs, prepares the device, and then checks status, output
// lines and that planning left the tree untouched. Status 0 goes with a package that would
// install, 1 with one that would not.
TEST_F(PlanCommandTest, VerdictFollowsWhatTheDeviceHolds)
{
    // Lines are compared whole, so the padding between action, kind and path is part of what is
    // checked. An assert inside a prepare function leaves just that function; the case still runs
    // and reports more failures.
    const struct {
        const char *name;
        std::function<void()> prepare;
        int status;
        QStringList lines; // each must appear in the output
    } cases[] = {
        {"the device lacks a destination's directory", [] {}, 1,
         {QStringLiteral("FAILS     file         /rootfs/etc/app.conf: the device has no directory /rootfs/etc and "
                         "the package makes none"),
          QStringLiteral("verdict: the installer would NOT install it")}},
        {"every directory is there",
         [this] { QDir().mkpath(emmc(QStringLiteral("/rootfs/etc"))); }, 0,
         {QStringLiteral("create    file         /rootfs/opt/app/conf"),
          QStringLiteral("create    file         /rootfs/opt/app/big  [if condition 0]"),
          QStringLiteral("create    member       /rootfs/opt/app/doc/README"),
          QStringLiteral("create    link         /rootfs/opt/app/dangling: the target /rootfs/opt/app/nowhere is "
                         "missing: the link dangles"),
          QStringLiteral("verdict: the installer would install it")}},
        {"the device holds the same files already",
         [this] {
             QDir().mkpath(emmc(QStringLiteral("/rootfs/etc")));
             // A real install sets up the state, so "unchanged" is measured against what the
             // installer writes and not against a copy made by the test.
             ASSERT_TRUE(install(package(), 2)) << str(installLog);
         },
         0,
         {QStringLiteral("unchanged file         /rootfs/opt/app/conf"),
          QStringLiteral("unchanged member       /rootfs/opt/app/doc/README"),
          QStringLiteral("unchanged link         /rootfs/opt/app/current"),
          QStringLiteral("0 created, 0 replaced, 9 unchanged, 0 skipped, 0 failing; 1 conditional")}},
        {"the device holds another version of a file",
         [this] {
             QDir().mkpath(emmc(QStringLiteral("/rootfs/etc")));
             // Same path and mode of writing as the package's file but other content, which is
             // what turns "create" into "replace".
             Sandbox::writeFile(emmc(QStringLiteral("/rootfs/etc/app.conf")), "key=old\n");
         },
         0, {QStringLiteral("replace   file         /rootfs/etc/app.conf")}},
        {"a directory stands where a link goes",
         [this] {
             QDir().mkpath(emmc(QStringLiteral("/rootfs/etc")));
             QDir().mkpath(emmc(QStringLiteral("/rootfs/opt/app/current")));
         },
         1, {QStringLiteral("FAILS     link         /rootfs/opt/app/current: the device has a directory there")}},
        {"the device has a keyring and the package is unsigned",
         [this] {
             QDir().mkpath(emmc(QStringLiteral("/rootfs/etc")));
             // The package was built without a signature, so a keyring on the device is enough to
             // turn the verdict. /rootfs/etc is made first, or the missing directory would give
             // the same verdict for another reason.
             const TestPki pki(sandbox.root());
             ASSERT_TRUE(pki.ok());
             ASSERT_FALSE(keyringLocation().path.isEmpty()) << "this build has no keyring path";
             QDir().mkpath(QFileInfo(keyringLocation().path).absolutePath());
             // QFile::copy does not overwrite, so an old keyring would make the copy fail.
             QFile::remove(keyringLocation().path);
             ASSERT_TRUE(QFile::copy(pki.keyring(), keyringLocation().path));
         },
         1, {QStringLiteral("verdict: the installer would NOT install it")}},
        {"a regular file stands where a directory goes",
         [this] {
             QDir().mkpath(emmc(QStringLiteral("/rootfs/etc")));
             // The file blocks a parent of the directory that the package makes. The message must
             // name /rootfs/opt, where the obstacle is, as well as /rootfs/opt/app, which was
             // asked for.
             Sandbox::writeFile(emmc(QStringLiteral("/rootfs/opt")), "");
         },
         1, {QStringLiteral("FAILS     dir          /rootfs/opt/app: the device has something other than a directory at /rootfs/opt")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left behind, including a complete install. The keyring is
        // removed separately below; left in place, it would turn the verdict of the cases after
        // it.
        QDir(emmc(QStringLiteral("/rootfs"))).removeRecursively();
        QDir().mkpath(emmc(QStringLiteral("/rootfs")));
        QFile::remove(keyringLocation().path);
        c.prepare();
        // Taken after prepare and before plan, so that a difference can only come from the
        // planning run.
        const QStringList before = snapshot();
        const ToolRun run = plan();
        EXPECT_EQ(run.status, c.status) << str(run.out) << str(run.err);
        for (const QString &line : c.lines)
            EXPECT_TRUE(run.out.split(QLatin1Char('\n')).contains(line)) << str(line) << "\n" << str(run.out);
        // A line starting with "problem: " is expected in the keyring case and in no other. The
        // case is recognised by its name, so renaming it, or using the word in another name,
        // changes what is expected.
        EXPECT_EQ(run.out.contains(QStringLiteral("\nproblem: ")), std::string(c.name).find("keyring") != std::string::npos)
            << str(run.out);
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(EmmcRoot(), sandbox.emmc()); // the settings are the test's again
    }
}

TEST_F(PlanCommandTest, SpaceIsTheInstallersFigureAgainstTheDevicesFreeSpace)
{
    // This also creates the directory to mount on. It has to happen before the mount; what is in
    // it is hidden while the small file system lies on top.
    QDir().mkpath(emmc(QStringLiteral("/rootfs/etc")));
    if (::geteuid() != 0)
        GTEST_SKIP() << "a small file system for /rootfs needs root to mount";
    const QString rootfs = emmc(QStringLiteral("/rootfs"));
    // 256 KiB holds the unconditional files, not the 300000-byte conditional one.
    if (::mount("tmpfs", QFile::encodeName(rootfs).constData(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    // The fresh file system is empty and covers the directory made above. Without a second one the
    // plan would fail for the missing /rootfs/etc and not for space.
    QDir().mkpath(rootfs + QStringLiteral("/etc"));
    // The mount is taken away right after this run and before the first check, so a failing assert
    // cannot leave it behind in the sandbox.
    const ToolRun run = plan({QStringLiteral("--json")});
    ::umount(QFile::encodeName(rootfs).constData());

    EXPECT_EQ(run.status, 1) << str(run.out);
    const QJsonObject doc = QJsonDocument::fromJson(run.out.toUtf8()).object();
    EXPECT_FALSE(doc.value(QStringLiteral("installs")).toBool());
    // Picked by position in the list; the name check below shows when the order of partitions has
    // changed.
    const QJsonObject part = doc.value(QStringLiteral("partitions")).toArray().at(4).toObject();
    EXPECT_EQ(part.value(QStringLiteral("name")).toString(), QStringLiteral("/rootfs"));
    // Two copies of conf, README and the conditional file, as the installer counts them.
    const qint64 required = 2 * 10 + 8 + 300000;
    EXPECT_EQ(part.value(QStringLiteral("required")).toInteger(), required);
    // A tenth is added and the fraction dropped: 300028 * 1.1 is 330030.8, so 330030. That is
    // above the 262144 bytes of the whole file system, hence no fit; the 28 unconditional bytes
    // alone would have fitted.
    EXPECT_EQ(part.value(QStringLiteral("needed")).toInteger(), qint64(double(required) * 1.1));
    EXPECT_LT(part.value(QStringLiteral("available")).toInteger(), 262144 + 1);
    EXPECT_FALSE(part.value(QStringLiteral("fits")).toBool());
}

// Status 2 means that no plan was made, as distinct from 1, where a plan was made and speaks
// against installing.
TEST_F(PlanCommandTest, UsageErrorsAndAMissingDeviceAreStatusTwo)
{
    // In turn: no device given, an option without its value, an unknown option, and a device
    // directory that does not exist. The last also uses the form with an equals sign.
    for (const QStringList &args : {QStringList{QStringLiteral("plan"), package()},
                                    QStringList{QStringLiteral("plan"), QStringLiteral("--device")},
                                    QStringList{QStringLiteral("plan"), package(), QStringLiteral("--bogus")},
                                    QStringList{QStringLiteral("plan"), package(), QStringLiteral("--device=/nonexistent")}}) {
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 2) << str(args.join(QLatin1Char(' ')));
        EXPECT_FALSE(run.err.isEmpty());
    }
}

} // namespace
