// Named mutexes shared between processes, as the tool takes turns on one program by them.
#include <gtest/gtest.h>

#include <cstring>

#include "core_support.h"

using namespace core;

namespace {

// Checks that a named mutex owned by a helper process, started with a "mutex:" argument, is the
// same object when opened here. The open reports ERROR_ALREADY_EXISTS, waits time out and a
// release from a non-owner fails. Once the release marker is written, this process takes
// ownership.
TEST(CoreIdentity, NamedMutexIsSharedBetweenProcessesAndFreedByTheOwner)
{
    TempFolder dir;
    // The process id in the name keeps parallel test runs from meeting the same mutex.
    const std::wstring name = L"Local\\qel_core_identity_test_" + std::to_wstring(GetCurrentProcessId());
    const std::wstring ready = dir / L"ready", release = dir / L"release";
    Program holder = start_program(QEL_HOLDER, {"mutex:" + narrow(name), narrow(ready), narrow(release)});
    for (int i = 0; i < 3000 && !exists(ready); i++)
        Sleep(10);
    ASSERT_TRUE(exists(ready));

    // Passing FALSE opens the mutex without trying to take it, so ownership stays with the holder.
    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(m, 200), WAIT_TIMEOUT);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m)) << "not the owner";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);

    // Another name is another mutex.
    HANDLE other = CreateMutexW(nullptr, FALSE, (name + L"_other").c_str());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(other));
    CloseHandle(other);

    ASSERT_TRUE(write_file(release, ""));
    // The 10 s bound stops the test from hanging if the holder never lets go.
    EXPECT_EQ(WaitForSingleObject(m, 10000), WAIT_OBJECT_0) << "free once the holder lets go";
    EXPECT_EQ(wait_program(holder), 0);
    // The owner may wait again; each wait needs its own release.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    CloseHandle(m);
}

}  // namespace
