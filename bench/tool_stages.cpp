// The benchmark-only build's stage clock and heap count (see tool_stages.h).
#include "tool_stages.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

enum { kMostStages = 32 };

static const char *s_stageNames[kMostStages];
static double s_stageMs[kMostStages];
static double s_stageRead[kMostStages];
static int s_stageCount = 0;
static int s_current = -1;
static double s_startMs = -1;
static double s_markMs = 0;
static double s_markRead = 0;
static size_t s_heapPeak = 0;

static double now_ms(void)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Bytes the process has read through read calls so far (the kernel's count, page-cache hits
// included; a mapping's page faults are not reads). -1 where there is none: the Windows build has
// no such count (Wine gives it none).
static double bytes_read(void)
{
#ifdef _WIN32
    FILE *in = NULL;
#else
    FILE *in = fopen("/proc/self/io", "rb");
#endif
    char line[128];
    double value = -1;
    while (in && fgets(line, sizeof line, in))
        if (strncmp(line, "rchar: ", 7) == 0)
            value = strtod(line + 7, NULL);
    if (in)
        fclose(in);
    return value;
}

// Books the time and the bytes read since the last mark to the stage that mark began.
static void close_stage(double at)
{
    const double read = bytes_read();
    if (s_current >= 0) {
        s_stageMs[s_current] += at - s_markMs;
        s_stageRead[s_current] += read - s_markRead;
    }
    s_markMs = at;
    s_markRead = read;
}

static void report(void)
{
    const double at = now_ms();
    close_stage(at);
    const char *file = getenv("QEL_BENCH_STAGES");
    FILE *out = file && *file ? fopen(file, "ab") : NULL;
    if (!out)
        return;
    for (int i = 0; i < s_stageCount; ++i)
        fprintf(out, "%s %.3f ", s_stageNames[i], s_stageMs[i]);
    // A host without the count reads -1 at every mark: its stages read -1, not the 0 of differences.
    const int counted = bytes_read() >= 0;
    for (int i = 0; i < s_stageCount; ++i)
        fprintf(out, "%s.read %.0f ", s_stageNames[i], counted ? s_stageRead[i] : -1.0);
    fprintf(out, "total %.3f heap %zu\n", at - s_startMs, s_heapPeak);
    fclose(out);
}

void qel_bench_stage(const char *name)
{
    const double at = now_ms();
    if (s_startMs < 0) {
        s_startMs = at;
        atexit(report);
    }
    close_stage(at);
    int i = 0;
    while (i < s_stageCount && strcmp(s_stageNames[i], name) != 0)
        ++i;
    if (i == s_stageCount && s_stageCount < kMostStages)
        s_stageNames[s_stageCount++] = name;
    s_current = i < s_stageCount ? i : -1;
}

// ---- the heap: every malloc of the process, through glibc's own entry points ------------------

#if defined(__GLIBC__)
#include <malloc.h>

static size_t s_heapNow = 0;

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

static void held(void *p, int sign)
{
    if (!p)
        return;
    const size_t n = malloc_usable_size(p);
    if (sign > 0) {
        s_heapNow += n;
        if (s_heapNow > s_heapPeak)
            s_heapPeak = s_heapNow;
    } else {
        s_heapNow = s_heapNow > n ? s_heapNow - n : 0;
    }
}

extern "C" void *malloc(size_t n) noexcept
{
    void *p = __libc_malloc(n);
    held(p, 1);
    return p;
}

extern "C" void *calloc(size_t count, size_t n) noexcept
{
    void *p = __libc_calloc(count, n);
    held(p, 1);
    return p;
}

extern "C" void *realloc(void *old, size_t n) noexcept
{
    held(old, -1);
    void *p = __libc_realloc(old, n);
    held(p ? p : old, 1);
    return p;
}

extern "C" void free(void *p) noexcept
{
    held(p, -1);
    __libc_free(p);
}
#endif
