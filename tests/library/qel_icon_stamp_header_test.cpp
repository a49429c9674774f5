#include <gtest/gtest.h>

#include <string>

#include "qel_icon_stamp.h"

extern "C" int qel_header_c_check(void);

TEST(HeaderAsC, CallsEveryFunctionFromC)
{
    EXPECT_EQ(qel_header_c_check(), 0);
}

// A game that loads the DLL reads the version of the library it runs with: the project's.
TEST(HeaderAsC, VersionIsTheProjects)
{
    EXPECT_STREQ(qel_icon_stamp_version(), QEL_PROJECT_VERSION);
    EXPECT_EQ(std::to_string(QEL_ICON_STAMP_VERSION_MAJOR) + "." + std::to_string(QEL_ICON_STAMP_VERSION_MINOR) + "." +
                  std::to_string(QEL_ICON_STAMP_VERSION_PATCH),
              QEL_PROJECT_VERSION);
}
