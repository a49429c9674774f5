// The last error belongs to the thread that made it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core_support.h"

using namespace core;

namespace {

TEST(CoreText, LastErrorBelongsToTheCallingThread)
{
    // Starting and joining a thread may itself set the last error, so both threads set and read
    // theirs while the other one waits, with nothing but atomics in between.
    std::atomic<int> step{0};
    DWORD seenByOther = 0;
    std::thread other([&] {
        SetLastError(ERROR_ACCESS_DENIED);
        step = 1;
        while (step != 2) {
        }
        seenByOther = GetLastError();
        step = 3;
    });
    while (step != 1) {
    }
    SetLastError(ERROR_SHARING_VIOLATION);
    step = 2;
    while (step != 3) {
    }
    DWORD seenHere = GetLastError();
    other.join();
    EXPECT_EQ(seenHere, (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_EQ(seenByOther, (DWORD)ERROR_ACCESS_DENIED);
}

}  // namespace
