// SPDX-License-Identifier: Apache-2.0
// The umask as read without changing it: every mask the process can set comes back as set.
#include "xrw/fs/XRWProcessUmask.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(ProcessUmask, ReadsTheMaskThatIsSetAndLeavesItSet) {
    constexpr mode_t kMasks[] = {0, 02, 022, 027, 077, 0777};
    const mode_t old = ::umask(022);
    for (mode_t mask : kMasks) {
        SCOPED_TRACE(mask);
        ::umask(mask);
        EXPECT_EQ(mask, XRW::processUmask());
        // Reading changed nothing.
        EXPECT_EQ(mask, ::umask(mask));
    }
    ::umask(old);
}
