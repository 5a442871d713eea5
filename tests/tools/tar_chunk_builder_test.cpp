// Who owns the members of a tar chunk once the installer has extracted it.
#include "tool_fixture.h"

namespace {

class TarChunkBuilderTest : public ToolTest
{
};

TEST_F(TarChunkBuilderTest, MembersAreRootsUnlessTheManifestNamesOwnersOrKeepsTheSources)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files other owners needs root";
    writeSource(QStringLiteral("tree/bin/run"), "#!/bin/sh\n");
    writeSource(QStringLiteral("tree/post.sh"), "#!/bin/sh\nexit 0\n");
    for (const char *path : {"tree", "tree/bin", "tree/bin/run"})
        ASSERT_EQ(::lchown(QFile::encodeName(src(QLatin1String(path))).constData(), 1234, 5678), 0);

    const struct {
        const char *attributes;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"", 0, 0},
        {" uid=\"7\" gid=\"8\"", 7, 8},
        {" uid=\"7\" user=\"root\" group=\"root\"", 0, 0}, // the names win on extraction, as with tar
        {" preserve-owners=\"yes\"", 1234, 5678},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attributes);
        QDir(emmc(QStringLiteral("/rootfs/tree"))).removeRecursively();
        QDir().mkpath(emmc(QStringLiteral("/rootfs/tree")));
        build(writeManifest(QStringLiteral("  <tar source=\"src/tree\" destination=\"/rootfs/tree\" post-tar=\"src/tree/post.sh\"%1/>\n")
                                .arg(QLatin1String(c.attributes))));
        ASSERT_TRUE(install(package(), 2)) << str(installLog);
        for (const char *member : {"/rootfs/tree/bin", "/rootfs/tree/bin/run"}) {
            const struct stat info = lstatOf(emmc(QLatin1String(member)));
            EXPECT_EQ(info.st_uid, c.uid) << member;
            EXPECT_EQ(info.st_gid, c.gid) << member;
        }
    }
}

TEST_F(TarChunkBuilderTest, OwnersAndPreserveOwnersExcludeEachOther)
{
    writeSource(QStringLiteral("tree/a"), "a\n");
    const ToolRun run = runTool({QStringLiteral("build"),
                                 writeManifest(QStringLiteral("  <tar source=\"src/tree\" destination=\"/rootfs\" uid=\"3\" "
                                                              "preserve-owners=\"yes\"/>\n")),
                                 QStringLiteral("-o"), package()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("uid and preserve-owners=\"yes\" exclude each other"))) << str(run.err);
}

} // namespace
