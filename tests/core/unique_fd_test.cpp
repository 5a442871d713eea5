#include "core/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>

namespace {

// A build that closes its output must hear a failing close; nothing open is no failure.
TEST(UniqueFdTest, CloseSaysWhetherTheDescriptorClosed)
{
    UniqueFd none(-1);
    EXPECT_TRUE(none.close());

    UniqueFd open(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(open.isValid());
    EXPECT_TRUE(open.close());
    EXPECT_FALSE(open.isValid());
    EXPECT_TRUE(open.close()); // once only

    // A number that is no open descriptor fails with EBADF.
    UniqueFd stale(1 << 20);
    errno = 0;
    EXPECT_FALSE(stale.close());
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(stale.isValid());
}

} // namespace
