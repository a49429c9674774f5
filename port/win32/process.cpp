// The current process: its identity, environment, priority and times.
#include "handles.h"
#include "paths.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

HANDLE WINAPI GetCurrentProcess(void) { return (HANDLE)(LONG_PTR)-1; }

DWORD WINAPI GetCurrentProcessId(void) { return (DWORD)getpid(); }

DWORD WINAPI GetProcessId(HANDLE Process)
{
    if (Process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return GetCurrentProcessId();
}

BOOL WINAPI SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass)
{
    if (hProcess != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (dwPriorityClass != PROCESS_MODE_BACKGROUND_BEGIN && dwPriorityClass != PROCESS_MODE_BACKGROUND_END) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize)
{
    char *name = qel_win32_path_bytes(lpName);
    const char *value = name && name[0] && !strchr(name, '=') ? getenv(name) : NULL;
    DWORD result = 0;
    if (!name) {
        // The last error is the conversion's.
    } else if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
    } else {
        WCHAR *wide = qel_win32_path_wide(value, strlen(value));
        if (wide) {
            const size_t n = wcslen(wide);
            if (n < (size_t)nSize && lpBuffer) {
                memcpy(lpBuffer, wide, (n + 1) * sizeof *wide);
                result = (DWORD)n;
            } else {
                result = (DWORD)(n + 1);
            }
            free(wide);
        }
    }
    free(name);
    return result;
}

// The process's start in clock ticks after boot: field 22 of /proc/self/stat, counted after the
// command name, which may itself hold blanks and parentheses.
static int start_ticks(unsigned long long *ticks)
{
    char text[1024];
    int ok = 0;
    FILE *f = fopen("/proc/self/stat", "re");
    if (f) {
        size_t n = fread(text, 1, sizeof text - 1, f);
        text[n] = 0;
        fclose(f);
        // Field 2 (the command) ends at the last closing parenthesis; each step reaches the blank
        // before the next field.
        const char *p = strrchr(text, ')');
        for (int field = 2; p && field < 22; field++)
            p = strchr(p + 1, ' ');
        if (p && sscanf(p + 1, "%llu", ticks) == 1)
            ok = 1;
    }
    return ok;
}

BOOL WINAPI GetProcessTimes(HANDLE hProcess, LPFILETIME lpCreationTime, LPFILETIME lpExitTime,
                            LPFILETIME lpKernelTime, LPFILETIME lpUserTime)
{
    unsigned long long ticks = 0;
    struct timespec realNow;
    struct timespec bootNow;
    struct rusage usage;
    long hz = sysconf(_SC_CLK_TCK);
    if (hProcess != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpCreationTime || !lpExitTime || !lpKernelTime || !lpUserTime) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    // Wall clock first, boot clock second: the time between the two reads only moves the result
    // earlier. Whole clock ticks are cut off, which moves it earlier too.
    if (hz <= 0 || !start_ticks(&ticks) || clock_gettime(CLOCK_REALTIME, &realNow) != 0 ||
        clock_gettime(CLOCK_BOOTTIME, &bootNow) != 0 || getrusage(RUSAGE_SELF, &usage) != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    long long startNs = (long long)(ticks / (unsigned long long)hz) * 1000000000LL +
                        (long long)(ticks % (unsigned long long)hz) * (1000000000LL / hz);
    long long bootNs = (long long)bootNow.tv_sec * 1000000000LL + bootNow.tv_nsec;
    long long realNs = (long long)realNow.tv_sec * 1000000000LL + realNow.tv_nsec;
    // File times come from a coarse clock that may lag the wall clock by a tick; a file this
    // process made at once must still not look older than the process.
    long long createdNs = realNs - (bootNs - startNs) - 20000000LL;
    *lpCreationTime = qel_win32_file_time(createdNs / 1000000000LL, (long)(createdNs % 1000000000LL));
    memset(lpExitTime, 0, sizeof *lpExitTime);
    unsigned long long kernel = (unsigned long long)usage.ru_stime.tv_sec * 10000000ull +
                                (unsigned long long)usage.ru_stime.tv_usec * 10ull;
    unsigned long long user = (unsigned long long)usage.ru_utime.tv_sec * 10000000ull +
                              (unsigned long long)usage.ru_utime.tv_usec * 10ull;
    lpKernelTime->dwLowDateTime = (DWORD)(kernel & 0xFFFFFFFFull);
    lpKernelTime->dwHighDateTime = (DWORD)(kernel >> 32);
    lpUserTime->dwLowDateTime = (DWORD)(user & 0xFFFFFFFFull);
    lpUserTime->dwHighDateTime = (DWORD)(user >> 32);
    return TRUE;
}
