// Time: file times, local time, the tick count and sleeping.
#include "handles.h"

#include <errno.h>
#include <string.h>
#include <time.h>

// Seconds from 1601-01-01 (the platform's epoch) to 1970-01-01.
static const long long kEpochDifference = 11644473600LL;

// Turns Unix seconds and nanoseconds into a FILETIME, the count of 100-nanosecond ticks since 1601
// split into two 32-bit halves. Example: 0 seconds gives 11644473600 × 10000000 =
// 116444736000000000 ticks; nanoseconds under 100 are dropped.
FILETIME qel_win32_file_time(long long seconds, long nanoseconds)
{
    FILETIME ft;
    unsigned long long ticks = 0;
    // A time at or before 1601 gives 0 ticks.
    if (seconds + kEpochDifference > 0)
        ticks = (unsigned long long)(seconds + kEpochDifference) * 10000000ull +
                (unsigned long long)nanoseconds / 100u;
    ft.dwLowDateTime = (DWORD)(ticks & 0xFFFFFFFFull);
    ft.dwHighDateTime = (DWORD)(ticks >> 32);
    return ft;
}

static unsigned long long ticks_of(const FILETIME *ft)
{
    // Joins the halves into one 64-bit count; the masks keep 32 bits of each half even where DWORD
    // is wider.
    return ((unsigned long long)(ft->dwHighDateTime & 0xFFFFFFFFUL) << 32) |
           (ft->dwLowDateTime & 0xFFFFFFFFUL);
}

LONG WINAPI CompareFileTime(const FILETIME *lpFileTime1, const FILETIME *lpFileTime2)
{
    unsigned long long a = ticks_of(lpFileTime1);
    unsigned long long b = ticks_of(lpFileTime2);
    // Compares the joined counts as unsigned numbers and returns -1, 0 or 1.
    return a < b ? -1 : a > b ? 1 : 0;
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime)
{
    struct timespec now;
    struct tm local;
    // Zeroing first leaves every field 0 when localtime_r fails.
    memset(lpSystemTime, 0, sizeof *lpSystemTime);
    clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec;
    if (localtime_r(&seconds, &local)) {
        lpSystemTime->wYear = (WORD)(local.tm_year + 1900);
        lpSystemTime->wMonth = (WORD)(local.tm_mon + 1);
        lpSystemTime->wDayOfWeek = (WORD)local.tm_wday;
        lpSystemTime->wDay = (WORD)local.tm_mday;
        lpSystemTime->wHour = (WORD)local.tm_hour;
        lpSystemTime->wMinute = (WORD)local.tm_min;
        // A leap second reads as the platform's last second of the minute.
        lpSystemTime->wSecond = (WORD)(local.tm_sec > 59 ? 59 : local.tm_sec);
        lpSystemTime->wMilliseconds = (WORD)(now.tv_nsec / 1000000);
    }
}

ULONGLONG WINAPI GetTickCount64(void)
{
    struct timespec now;
    // CLOCK_BOOTTIME keeps counting while the system is suspended.
    clock_gettime(CLOCK_BOOTTIME, &now);
    return (ULONGLONG)now.tv_sec * 1000ull + (ULONGLONG)now.tv_nsec / 1000000ull;
}

void WINAPI Sleep(DWORD dwMilliseconds)
{
    struct timespec left;
    // Splits the milliseconds for nanosleep: 2500 becomes 2 seconds and 500000000 nanoseconds.
    left.tv_sec = (time_t)(dwMilliseconds / 1000);
    left.tv_nsec = (long)(dwMilliseconds % 1000) * 1000000L;
    // A signal cuts the sleep short; nanosleep leaves the time still owed in left, and the loop
    // sleeps that remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
