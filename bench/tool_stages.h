// Forced into the benchmark-only build of the tool (-include): times the calls that make up each
// stage of a run and tracks the process's heap, and at exit appends one line to the file named by
// QEL_BENCH_STAGES:
//   copy MS write MS readback MS proof MS flush MS swap MS total MS heap BYTES
// copy: CopyFileW; write: the resource writer's calls (its checksum included); readback: loading
// the copy as a data file (the survey of its icons and the read-back); proof: the same-program
// check, reading both files; flush: FlushFileBuffers; swap: ReplaceFileW and removing the backup.
// total runs from the first timed call to exit; heap is the peak of bytes held from malloc, counted
// on glibc hosts only (by interposing malloc), 0 elsewhere. The shipped tool has no such hook.
#ifndef QEL_BENCH_TOOL_STAGES_H
#define QEL_BENCH_TOOL_STAGES_H

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>

#include "icon_stamp.h"
#include "pe_update.h"

enum { kStageCopy, kStageWrite, kStageReadback, kStageProof, kStageFlush, kStageSwap, kStageCount };
static const char *const kStageNames[kStageCount] = {"copy", "write", "readback", "proof", "flush", "swap"};
static double s_stageMs[kStageCount];
static double s_startMs = -1;
static size_t s_heapPeak = 0;

static double qel_bench_now_ms(void)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static void qel_bench_report(void)
{
    const char *file = getenv("QEL_BENCH_STAGES");
    FILE *out = file && *file ? fopen(file, "ab") : NULL;
    if (!out)
        return;
    for (int i = 0; i < kStageCount; ++i)
        fprintf(out, "%s %.3f ", kStageNames[i], s_stageMs[i]);
    fprintf(out, "total %.3f heap %zu\n", qel_bench_now_ms() - s_startMs, s_heapPeak);
    fclose(out);
}

static double qel_bench_begin(void)
{
    if (s_startMs < 0) {
        s_startMs = qel_bench_now_ms();
        atexit(qel_bench_report);
    }
    return qel_bench_now_ms();
}

static void qel_bench_end(int stage, double began) { s_stageMs[stage] += qel_bench_now_ms() - began; }

#define QEL_BENCH_TIMED(stage, call)                                                               \
    const double began = qel_bench_begin();                                                        \
    auto result = call;                                                                            \
    qel_bench_end(stage, began);                                                                   \
    return result

// ---- the heap: every malloc of the process, through glibc's own entry points ------------------

#if defined(__GLIBC__)
#include <malloc.h>

static size_t s_heapNow = 0;

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

static void qel_bench_held(void *p, int sign)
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
    qel_bench_held(p, 1);
    return p;
}

extern "C" void *calloc(size_t count, size_t n) noexcept
{
    void *p = __libc_calloc(count, n);
    qel_bench_held(p, 1);
    return p;
}

extern "C" void *realloc(void *old, size_t n) noexcept
{
    qel_bench_held(old, -1);
    void *p = __libc_realloc(old, n);
    qel_bench_held(p ? p : old, 1);
    return p;
}

extern "C" void free(void *p) noexcept
{
    qel_bench_held(p, -1);
    __libc_free(p);
}
#endif

// ---- the timed calls ----------------------------------------------------------------------------

static BOOL qel_bench_CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists)
{
    QEL_BENCH_TIMED(kStageCopy, CopyFileW(from, to, failIfExists));
}

static uint32_t qel_bench_qel_pe_update_begin(const wchar_t *file, int deleteExisting, QelPeUpdate **update)
{
    QEL_BENCH_TIMED(kStageWrite, qel_pe_update_begin(file, deleteExisting, update));
}

static uint32_t qel_bench_qel_pe_update_put(QelPeUpdate *update, const wchar_t *type, const wchar_t *name,
                                            uint16_t language, const void *data, uint32_t size)
{
    QEL_BENCH_TIMED(kStageWrite, qel_pe_update_put(update, type, name, language, data, size));
}

static uint32_t qel_bench_qel_pe_update_remove(QelPeUpdate *update, const wchar_t *type, const wchar_t *name,
                                               uint16_t language)
{
    QEL_BENCH_TIMED(kStageWrite, qel_pe_update_remove(update, type, name, language));
}

static uint32_t qel_bench_qel_pe_update_end(QelPeUpdate *update, int discard)
{
    QEL_BENCH_TIMED(kStageWrite, qel_pe_update_end(update, discard));
}

static HMODULE qel_bench_LoadLibraryExW(LPCWSTR file, HANDLE reservedFile, DWORD flags)
{
    QEL_BENCH_TIMED(kStageReadback, LoadLibraryExW(file, reservedFile, flags));
}

static BOOL qel_bench_FreeLibrary(HMODULE module)
{
    QEL_BENCH_TIMED(kStageReadback, FreeLibrary(module));
}

static int qel_bench_qel_icon_stamp_pe_check_room(const QelIconStampReader *a, const QelIconStampReader *b, size_t *room)
{
    QEL_BENCH_TIMED(kStageProof, qel_icon_stamp_pe_check_room(a, b, room));
}

static int qel_bench_qel_icon_stamp_pe_check_read(const QelIconStampReader *a, const QelIconStampReader *b, void *work,
                                                  size_t workSize, const char **why)
{
    QEL_BENCH_TIMED(kStageProof, qel_icon_stamp_pe_check_read(a, b, work, workSize, why));
}

static BOOL qel_bench_FlushFileBuffers(HANDLE file)
{
    QEL_BENCH_TIMED(kStageFlush, FlushFileBuffers(file));
}

static BOOL qel_bench_ReplaceFileW(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                                   LPVOID exclude, LPVOID reserved)
{
    QEL_BENCH_TIMED(kStageSwap, ReplaceFileW(replaced, replacement, backup, flags, exclude, reserved));
}

static BOOL qel_bench_DeleteFileW(LPCWSTR file)
{
    QEL_BENCH_TIMED(kStageSwap, DeleteFileW(file));
}

#define CopyFileW qel_bench_CopyFileW
#define qel_pe_update_begin qel_bench_qel_pe_update_begin
#define qel_pe_update_put qel_bench_qel_pe_update_put
#define qel_pe_update_remove qel_bench_qel_pe_update_remove
#define qel_pe_update_end qel_bench_qel_pe_update_end
#define LoadLibraryExW qel_bench_LoadLibraryExW
#define FreeLibrary qel_bench_FreeLibrary
#define qel_icon_stamp_pe_check_room qel_bench_qel_icon_stamp_pe_check_room
#define qel_icon_stamp_pe_check_read qel_bench_qel_icon_stamp_pe_check_read
#define FlushFileBuffers qel_bench_FlushFileBuffers
#define ReplaceFileW qel_bench_ReplaceFileW
#define DeleteFileW qel_bench_DeleteFileW

#endif
