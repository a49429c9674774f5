// Handles: made-up handles are refused, and the standard output is one handle that takes writes.
#include <gtest/gtest.h>

#include <cstring>

#include "core_support.h"

using namespace core;

namespace {

TEST(CoreFiles, InvalidHandlesFailWithCode6)
{
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    LARGE_INTEGER size;
    SetLastError(0);
    EXPECT_FALSE(GetFileSizeEx(nullptr, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(GetFileType(nullptr), (DWORD)FILE_TYPE_UNKNOWN);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// The test runs with its standard output on a pipe or a file (ctest, Wine): the tool writes its log
// lines there with WriteFile when LOG is "-".
TEST(CoreFiles, StandardOutputIsOneHandleThatTakesWrites)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out);
    const char text[] = "standard output takes a write\n";
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(out, text, DWORD(sizeof text - 1), &put, nullptr));
    EXPECT_EQ(put, DWORD(sizeof text - 1));
    SetLastError(0);
    EXPECT_EQ(GetStdHandle(DWORD(-5)), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

}  // namespace
