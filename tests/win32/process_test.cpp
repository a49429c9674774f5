// The current process: its id and times, its environment, and what a process handle is.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core_support.h"

using namespace core;

namespace {

TEST(CoreProcess, IdAndTimesDescribeThisProcess)
{
    EXPECT_NE(GetCurrentProcessId(), 0u);
    FILETIME created, exited, kernel, user;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
    // Later than 2020-01-01 and not in the future.
    const FILETIME y2020 = {0x69050000u, 0x01D5C036u};
    EXPECT_GT(CompareFileTime(&created, &y2020), 0);
    TempFolder dir;
    ASSERT_TRUE(write_file(dir / L"now", "x"));
    FILETIME now = created_of(dir / L"now");
    EXPECT_LE(CompareFileTime(&created, &now), 0);
}

// What the tool's wait for the game that started it reads: a variable of its environment (the
// length without its zero, or the room it needs with it, or 203 when it is not set), a clock that
// moves on, and a process id that only a process handle gives.
TEST(CoreProcess, EnvironmentVariableIsReadWithTheRoomItNeeds)
{
#ifdef _WIN32
    SetEnvironmentVariableW(L"QEL_CORE_VARIABLE", L"1234");
#else
    setenv("QEL_CORE_VARIABLE", "1234", 1);
#endif
    wchar_t value[8] = L"xxxxxxx";
    EXPECT_EQ(GetEnvironmentVariableW(L"QEL_CORE_VARIABLE", value, 8), 4u);
    EXPECT_EQ(std::wstring(value), L"1234");
    EXPECT_EQ(GetEnvironmentVariableW(L"QEL_CORE_VARIABLE", value, 4), 5u);
    EXPECT_EQ(GetEnvironmentVariableW(L"QEL_CORE_VARIABLE", value, 5), 4u);
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(L"QEL_CORE_NO_SUCH_VARIABLE", value, 8), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
#ifdef _WIN32
    SetEnvironmentVariableW(L"QEL_CORE_VARIABLE", nullptr);
#else
    unsetenv("QEL_CORE_VARIABLE");
#endif
}

TEST(CoreProcess, OnlyAProcessHandleGivesAProcessId)
{
    EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
    TempFolder folder;
    ASSERT_TRUE(write_file(folder / L"file", "bytes"));
    HANDLE file = CreateFileW((folder / L"file").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    for (HANDLE h : {file, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(99996))}) {
        SetLastError(0);
        EXPECT_EQ(GetProcessId(h), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    CloseHandle(file);
    const ULONGLONG before = GetTickCount64();
    Sleep(50);
    // The platform's tick moves in steps of up to 16 ms.
    EXPECT_GE(GetTickCount64(), before + 30);
}

}  // namespace
