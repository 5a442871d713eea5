// The payload harness compares the serial and the threaded decryption by
// setting the core count the installer sees; if the interposer stopped
// taking effect, the comparison would silently run one path twice.
#include "fuzz/core_count.h"

#include "core/cpu_cores.h"

#include <gtest/gtest.h>

#include <sched.h>

TEST(CoreCountTest, TheInstallerSeesTheCountSetAndTheRealMaskOtherwise)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
    const int real = CPU_COUNT(&set);

    for (int cores : {1, 2, 7}) {
        vexCoreCountSet(cores);
        EXPECT_EQ(availableCores(), cores);
    }
    vexCoreCountSet(0);
    EXPECT_EQ(availableCores(), real);
}
