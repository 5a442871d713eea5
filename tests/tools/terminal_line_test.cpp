#include "tools/terminal_line.h"

#include <gtest/gtest.h>

namespace {

TEST(TerminalLineTest, RedrawsInPlaceWithinTheWidth)
{
    TerminalLine line(10);
    EXPECT_EQ(line.clear(), QString()); // nothing shown yet
    EXPECT_EQ(line.draw(QStringLiteral("abcdefghijkl")), QStringLiteral("\rabcdefghi")); // one column kept free
    EXPECT_EQ(line.draw(QStringLiteral("xy")), QStringLiteral("\rxy       ")); // the rest of the longer one covered
    EXPECT_EQ(line.draw(QStringLiteral("xyz")), QStringLiteral("\rxyz"));
    EXPECT_TRUE(line.isShown());
    EXPECT_EQ(line.clear(), QStringLiteral("\r   \r"));
    EXPECT_FALSE(line.isShown());
    EXPECT_EQ(line.clear(), QString());

    TerminalLine narrow(1); // still shows something
    EXPECT_EQ(narrow.draw(QStringLiteral("abc")), QStringLiteral("\ra"));
}

} // namespace
