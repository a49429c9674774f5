// Starting the tool on hosts other than Windows (icon_stamp_launch_posix.cpp): the program's own
// path, and no tool to start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qel_icon_stamp.h"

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
