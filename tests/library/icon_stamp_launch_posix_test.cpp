// Starting the tool on hosts other than Windows (icon_stamp_launch_posix.cpp): the program's own
// path, and no tool to start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel_icon_stamp.h"

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#ifndef _WIN32
TEST(OwnPath, IsTheRunningProgramsFile)
{
    char out[QEL_ICON_STAMP_PATH_SIZE];
    ASSERT_EQ(qel_icon_stamp_own_path(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), std::filesystem::read_symlink("/proc/self/exe").string());
    char small[4] = "x";
    EXPECT_EQ(qel_icon_stamp_own_path(small, sizeof small), -1);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(qel_icon_stamp_own_path(nullptr, 10), -1);
}

// The kernel takes readlink's size as an int: a size of 2^32 + 5 must not be taken as 5 (a cut path
// given as whole), nor one of 2^31 refused. The room really has the size each call is told: address
// space reserved without memory behind it, of which the call may touch only what the path needs,
// so no page past the path's is ever given.
TEST(OwnPath, AnySizeLargerThanThePathGivesTheWholePathAndTouchesNoMore)
{
    if (sizeof(size_t) < 8) GTEST_SKIP() << "sizes past 4 GiB need a 64-bit size_t";
    const std::string expected = std::filesystem::read_symlink("/proc/self/exe").string();
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    ASSERT_LT(expected.size() + 1, page);
    const size_t span = (size_t(1) << 32) + 16 * page;
    void *reserved = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) GTEST_SKIP() << "no room of 4 GiB can be reserved here";
    // One page at a time, so that the first touch does not bring in a huge page's worth.
    madvise(reserved, span, MADV_NOHUGEPAGE);
    char *out = static_cast<char *>(reserved);
    const size_t sizes[] = {expected.size() + 1,
                            size_t(1) << 31,
                            (size_t(1) << 31) + 1,
                            size_t(0xFFFFFFFFu),
                            size_t(1) << 32,
                            (size_t(1) << 32) + 5,
                            (size_t(1) << 32) + expected.size(),
                            span};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        out[0] = 'x';
        ASSERT_EQ(qel_icon_stamp_own_path(out, size), 0);
        EXPECT_EQ(std::string(out), expected);
    }
    // Only the first page was ever written: the pages after it hold no memory yet.
    std::vector<unsigned char> resident(span / page + 1);
    ASSERT_EQ(mincore(reserved, span, resident.data()), 0);
    for (size_t k = 1; k < resident.size(); ++k) ASSERT_EQ(resident[k] & 1, 0) << "page " << k << " was touched";
    EXPECT_EQ(qel_icon_stamp_own_path(out, expected.size()), -1);
    EXPECT_EQ(out[0], 0);
    munmap(reserved, span);
}

TEST(AtExit, StartsNoToolButOnWindows)
{
    const char *why = nullptr;
    unsigned long error = 5;
    EXPECT_EQ(qel_icon_stamp_at_exit("game.ico", "dev blue", "stamp.log", &why, &error), 0);
    EXPECT_STREQ(why, "the tool is started on Windows only");
    EXPECT_EQ(error, 0ul);
    EXPECT_EQ(qel_icon_stamp_at_exit(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}
#endif
