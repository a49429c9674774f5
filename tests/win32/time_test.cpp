// Time: comparing file times, local time and sleeping.
#include <gtest/gtest.h>

#include <ctime>

#include "core_support.h"

using namespace core;

namespace {

TEST(CoreProcess, CompareFileTimeOrdersBothHalves)
{
    // Each case holds two FILETIMEs as {low, high} and the sign CompareFileTime must give.
    struct Case { FILETIME a, b; LONG result; };
    const Case cases[] = {
        {{1, 0}, {1, 0}, 0},
        {{1, 0}, {2, 0}, -1},
        {{2, 0}, {1, 0}, 1},
        {{0xFFFFFFFFu, 0}, {0, 1}, -1},
        {{0, 2}, {0xFFFFFFFFu, 1}, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CompareFileTime(&c.a, &c.b), c.result);
}

// tm_year counts from 1900 and tm_mon from 0, hence the offsets.
bool same_second(const SYSTEMTIME &st, std::time_t t)
{
    std::tm *tm = std::localtime(&t);
    return st.wYear == tm->tm_year + 1900 && st.wMonth == tm->tm_mon + 1 && st.wDay == tm->tm_mday &&
           st.wHour == tm->tm_hour && st.wMinute == tm->tm_min && st.wSecond == tm->tm_sec &&
           st.wDayOfWeek == tm->tm_wday;
}

TEST(CoreText, LocalTimeIsTheRuntimesLocalTime)
{
    std::time_t before = std::time(nullptr);
    SYSTEMTIME st;
    GetLocalTime(&st);
    std::time_t after = std::time(nullptr);
    // A second may end between the two time calls, so either second is accepted.
    EXPECT_TRUE(same_second(st, before) || same_second(st, after))
        << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour << ":" << st.wMinute
        << ":" << st.wSecond;
    EXPECT_LT(st.wMilliseconds, 1000);
}

TEST(CoreProcess, SleepReturns)
{
    // Sleep(0) and Sleep(1) only need to return.
    Sleep(0);
    Sleep(1);
    SUCCEED();
}

}  // namespace
