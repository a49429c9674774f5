// Forced into every source of the test-only build of the tool (-include): routes the platform calls
// that a failure table needs through wrappers that fail the Nth call of a function within a stage
// of the run when the environment says so.
//
//   QEL_FAULTS="stage: Function #N[@A]=code[+action],..."
//       e.g. "swap: SetFileInformationByHandle #1=5,swap: MoveFileExW #1=5+unlink"
//
// The stages are those the tool marks with QEL_STAGE (tools/stages.h); N counts the calls of
// Function since its stage began, so a step added to one stage renumbers no other stage's rows.
// N counts steps, not attempts: a step that the retry policy makes again (QEL_ATTEMPT) counts its
// calls anew at each attempt, so call N fails at every attempt, and the step ends with the error
// the run would get from a holder that never lets go; with @A only attempt A fails (@1: a holder
// that lets go in time). The fault build waits no wait: Sleep returns at once, while the run still
// counts every wait it would have made, so a row that fails every attempt ends at once.
// A failing wrapper sets the last error to `code` and returns the call's failure value without
// doing the call; qel_pe_file_truncate is the engine's cut of the file, made after it moved the tail
// (the rewriter is built into the test tool for it). Actions make a failure look like the platform's partial ones:
//   any function  +kill  the tool ends there and then (exit status 9), before the call, as a
//                         process killed at that instant: nothing of the run's own cleanup runs
//   any function  +pause  no failure: the tool first appends one byte to the file that
//                         QEL_FAULT_APPEND names (a sign to another program that the moment has
//                         come), then really waits QEL_FAULT_PAUSE_MS milliseconds (300 without it)
//                         before the call, so that the other program may act meanwhile
//   MoveFileExW  +unlink  the destination is really deleted first
//   CopyFileW    +copy    the copy is really made first
//   qel_pe_update_end +slow  the call fails as if it had worked for a second first (the clock
//                         of the fault build moves on by 1000 ms)
//   ReadFile     +short   no failure: at most 32 bytes are read
//   ReadFile     +end     no failure: nothing is read, as at the file's end
//   WriteFile    +short   no failure: half of the bytes are written
//   LoadLibraryExW, FlushFileBuffers +append   no failure: one byte is first appended to the file
//                          that QEL_FAULT_APPEND names (UTF-8), as another program writing to it
//   CreateFileW, DeleteFileW, LoadLibraryExW, qel_pe_update_begin (the file), MoveFileExW (the
//   file moved)
//                +hold    no failure: another opener first opens the file for reading, sharing
//                         it for reading only, as an on-access scanner does, and lets go of it
//                         before the step's next attempt; the call meets the real holder
//                +keep    the same, held to the run's end
//                         (one holder per run, taken at the first of these that is met)
//
//   QEL_FAULT_TRACE=FILE   the calls that open, flush or rename files append one line each to FILE,
//                          so that a test sees their order:
//     CreateFileW PATH ACCESS -> HANDLE | FlushFileBuffers HANDLE | MoveFileExW FROM TO
//     DeleteFileW PATH | CreateHardLinkW NEW EXISTING | SetFileInformationByHandle HANDLE CLASS
//     (paths in UTF-8, ACCESS and HANDLE in hex, CLASS in decimal)
// The wrappers and the stage are inline, so the tool's files share one count of each. The shipped
// tool is built without this header and has no such hook.
#ifndef QEL_TOOL_FAULT_INJECT_H
#define QEL_TOOL_FAULT_INJECT_H

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pe_file.h"
#include "pe_update.h"

// The stage the run is in, and how many stages it has begun: each wrapper counts its calls anew
// when that number moves on.
inline const char *qel_fault_stage_name = "";
inline unsigned long qel_fault_stages = 0;

inline void qel_fault_stage(const char *name)
{
    qel_fault_stage_name = name;
    ++qel_fault_stages;
}

#define QEL_STAGE(name) qel_fault_stage(name)

// The retried steps begun, the attempts made again, and the current step's attempt.
inline unsigned long qel_fault_steps = 0;
inline unsigned long qel_fault_retries = 0;
inline unsigned long qel_fault_try = 1;

// The fault build's clock: it moves only by the waits the run would have made and by the time a
// +slow call stands for, so that the bounds, which count an attempt's work as well as its waits,
// end a step at the same attempt on every machine.
inline ULONGLONG qel_fault_clock_ms = 0;

// The holder of +hold and +keep.
inline HANDLE qel_fault_holder = INVALID_HANDLE_VALUE;
inline int qel_fault_held = 0;
inline int qel_fault_keep = 0;

inline void qel_fault_attempt(unsigned long attempt)
{
    // Calls outside a retried step are each their first attempt.
    qel_fault_try = attempt == 0 ? 1 : attempt;
    if (attempt == 0)
        return;
    if (attempt == 1) {
        ++qel_fault_steps;
        return;
    }
    ++qel_fault_retries;
    if (qel_fault_holder != INVALID_HANDLE_VALUE && !qel_fault_keep) {
        CloseHandle(qel_fault_holder);
        qel_fault_holder = INVALID_HANDLE_VALUE;
    }
}

#define QEL_ATTEMPT(n) qel_fault_attempt(n)

// 1 when `action` asks for a holder of `file`: the call then goes ahead and meets it.
inline int qel_fault_hold(const char *action, const wchar_t *file)
{
    const int keep = strcmp(action, "keep") == 0;
    if (!keep && strcmp(action, "hold") != 0)
        return 0;
    if (!qel_fault_held) {
        qel_fault_held = 1;
        qel_fault_keep = keep;
        qel_fault_holder = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, NULL);
    }
    return 1;
}

// 1 when `text` starts with `head`; `*rest` is then what follows it.
inline int qel_fault_starts(const char *text, const char *head, const char **rest)
{
    const size_t n = strlen(head);
    if (strncmp(text, head, n) != 0)
        return 0;
    *rest = text + n;
    return 1;
}

// 1 when call number `call` of `function` in the current stage is to fail; then `*code` and
// `action` say how.
inline int qel_fault(const char *function, unsigned long call, DWORD *code, char *action, size_t actionSize)
{
    const char *entry = getenv("QEL_FAULTS");
    action[0] = 0;
    *code = 0;
    while (entry && *entry) {
        const char *end = strchr(entry, ',');
        const char *stop = end ? end : entry + strlen(entry);
        const char *p = NULL;
        if (qel_fault_starts(entry, qel_fault_stage_name, &p) && qel_fault_starts(p, ": ", &p) &&
            qel_fault_starts(p, function, &p) && qel_fault_starts(p, " #", &p) && p < stop) {
            char *after = NULL;
            unsigned long n = strtoul(p, &after, 10);
            unsigned long attempt = 0;
            if (after && *after == '@')
                attempt = strtoul(after + 1, &after, 10);
            if (n == call && (attempt == 0 || attempt == qel_fault_try) && after && *after == '=') {
                *code = (DWORD)strtoul(after + 1, &after, 10);
                if (after && *after == '+') {
                    size_t i = 0;
                    ++after;
                    while (i + 1 < actionSize && after < stop) action[i++] = *after++;
                    action[i] = 0;
                }
                return 1;
            }
        }
        entry = end ? end + 1 : NULL;
    }
    return 0;
}

inline void qel_trace_path(FILE *out, const wchar_t *path)
{
    char text[1024];
    if (!path || WideCharToMultiByte(CP_UTF8, 0, path, -1, text, (int)sizeof text, NULL, NULL) == 0)
        snprintf(text, sizeof text, "%s", "?");
    fprintf(out, " %s", text);
}

// One trace line: the call's name, up to two paths, then `tail` (may be empty). The caller's last
// error is kept: the tool reads it after the traced call.
inline void qel_trace(const char *function, const wchar_t *a, const wchar_t *b, const char *tail)
{
    const DWORD kept = GetLastError();
    const char *file = getenv("QEL_FAULT_TRACE");
    FILE *out = file && *file ? fopen(file, "ab") : NULL;
    if (out) {
        fprintf(out, "%s", function);
        if (a)
            qel_trace_path(out, a);
        if (b)
            qel_trace_path(out, b);
        fprintf(out, "%s\n", tail);
        fclose(out);
    }
    SetLastError(kept);
}

inline void qel_fault_append(void)
{
    const char *file = getenv("QEL_FAULT_APPEND");
    wchar_t path[4096];
    DWORD put = 0;
    if (!file || !*file || MultiByteToWideChar(CP_UTF8, 0, file, -1, path, 4096) == 0)
        return;
    HANDLE h = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h != INVALID_HANDLE_VALUE) {
        WriteFile(h, "!", 1, &put, NULL);
        CloseHandle(h);
    }
}

// The real wait of +pause (the wrappers below stand before Sleep is taken over); 0, as no failure.
inline int qel_fault_pause(void)
{
    qel_fault_append();
    const char *ms = getenv("QEL_FAULT_PAUSE_MS");
    Sleep(ms && *ms ? (DWORD)strtoul(ms, NULL, 10) : 300);
    return 0;
}

// Each wrapper counts its calls in the stage; a step's first call notes the count the step began
// at, and each attempt made again starts from it.
#define QEL_FAULT_HIT(name)                                                                        \
    static unsigned long calls = 0;                                                                \
    static unsigned long stage = 0;                                                                \
    static unsigned long step = 0;                                                                 \
    static unsigned long retries = 0;                                                              \
    static unsigned long atStep = 0;                                                               \
    if (stage != qel_fault_stages) {                                                               \
        stage = qel_fault_stages;                                                                  \
        calls = 0;                                                                                 \
        step = qel_fault_steps;                                                                    \
        retries = qel_fault_retries;                                                               \
        atStep = 0;                                                                                \
    }                                                                                              \
    if (step != qel_fault_steps) {                                                                 \
        step = qel_fault_steps;                                                                    \
        retries = qel_fault_retries;                                                               \
        atStep = calls;                                                                            \
    } else if (retries != qel_fault_retries) {                                                     \
        retries = qel_fault_retries;                                                               \
        calls = atStep;                                                                            \
    }                                                                                              \
    DWORD code = 0;                                                                                \
    char action[16];                                                                               \
    int hit = qel_fault(name, ++calls, &code, action, sizeof action);                              \
    if (hit && strcmp(action, "kill") == 0)                                                        \
        _Exit(9);                                                                                  \
    if (hit && strcmp(action, "pause") == 0)                                                       \
    hit = qel_fault_pause()

inline BOOL qel_fault_MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags)
{
    QEL_FAULT_HIT("MoveFileExW");
    qel_trace("MoveFileExW", from, to, "");
    if (!hit || qel_fault_hold(action, from))
        return MoveFileExW(from, to, flags);
    if (strcmp(action, "unlink") == 0)
        DeleteFileW(to);
    SetLastError(code);
    return FALSE;
}

inline BOOL qel_fault_CreateHardLinkW(LPCWSTR name, LPCWSTR existing, LPSECURITY_ATTRIBUTES security)
{
    QEL_FAULT_HIT("CreateHardLinkW");
    qel_trace("CreateHardLinkW", name, existing, "");
    if (!hit)
        return CreateHardLinkW(name, existing, security);
    SetLastError(code);
    return FALSE;
}

inline BOOL qel_fault_SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                                 DWORD size)
{
    QEL_FAULT_HIT("SetFileInformationByHandle");
    char tail[64];
    snprintf(tail, sizeof tail, " %llx %d", (unsigned long long)(uintptr_t)file, (int)kind);
    qel_trace("SetFileInformationByHandle", NULL, NULL, tail);
    if (!hit)
        return SetFileInformationByHandle(file, kind, info, size);
    SetLastError(code);
    return FALSE;
}

inline DWORD qel_fault_GetFileAttributesW(LPCWSTR file)
{
    QEL_FAULT_HIT("GetFileAttributesW");
    if (!hit)
        return GetFileAttributesW(file);
    SetLastError(code);
    return INVALID_FILE_ATTRIBUTES;
}

inline BOOL qel_fault_DeleteFileW(LPCWSTR file)
{
    QEL_FAULT_HIT("DeleteFileW");
    qel_trace("DeleteFileW", file, NULL, "");
    if (!hit || qel_fault_hold(action, file))
        return DeleteFileW(file);
    SetLastError(code);
    return FALSE;
}

inline BOOL qel_fault_CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists)
{
    QEL_FAULT_HIT("CopyFileW");
    if (!hit)
        return CopyFileW(from, to, failIfExists);
    if (strcmp(action, "copy") == 0)
        CopyFileW(from, to, failIfExists);
    SetLastError(code);
    return FALSE;
}

// The resource writer's calls report their error code as their result.
inline uint32_t qel_fault_qel_pe_update_begin(const wchar_t *file, int deleteExisting, QelPeUpdate **update)
{
    QEL_FAULT_HIT("qel_pe_update_begin");
    *update = NULL;
    if (!hit || qel_fault_hold(action, file))
        return qel_pe_update_begin(file, deleteExisting, update);
    return code;
}

inline uint32_t qel_fault_qel_pe_update_put(QelPeUpdate *update, const wchar_t *type, const wchar_t *name,
                                            uint16_t language, const void *data, uint32_t size)
{
    QEL_FAULT_HIT("qel_pe_update_put");
    if (!hit)
        return qel_pe_update_put(update, type, name, language, data, size);
    return code;
}

inline uint32_t qel_fault_qel_pe_update_remove(QelPeUpdate *update, const wchar_t *type, const wchar_t *name,
                                               uint16_t language)
{
    QEL_FAULT_HIT("qel_pe_update_remove");
    if (!hit)
        return qel_pe_update_remove(update, type, name, language);
    return code;
}

inline uint32_t qel_fault_qel_pe_update_end(QelPeUpdate *update, int discard)
{
    QEL_FAULT_HIT("qel_pe_update_end");
    if (hit && strcmp(action, "slow") == 0)
        qel_fault_clock_ms += 1000;
    if (!hit)
        return qel_pe_update_end(update, discard);
    qel_pe_update_end(update, 1);  // the update is released as a failed commit would
    return code;
}

// The engine's own cut of the file at the end of an update, after it has moved the tail and
// written the new section: what a mapping of the copy by another process makes fail on Windows
// (1224), where a POSIX host lets the cut go ahead. The engine's rewriter is built into the test
// tool with this header, so that its call meets the table too.
inline uint32_t qel_fault_qel_pe_file_truncate(QelPeFile file, uint64_t size)
{
    QEL_FAULT_HIT("qel_pe_file_truncate");
    if (!hit)
        return qel_pe_file_truncate(file, size);
    return code;
}

inline HANDLE qel_fault_CreateFileW(LPCWSTR file, DWORD access, DWORD share,
                                    LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                    DWORD attributes, HANDLE templateFile)
{
    QEL_FAULT_HIT("CreateFileW");
    HANDLE h = INVALID_HANDLE_VALUE;
    if (hit && qel_fault_hold(action, file))
        hit = 0;
    if (!hit)
        h = CreateFileW(file, access, share, security, disposition, attributes, templateFile);
    char tail[64];
    snprintf(tail, sizeof tail, " %lx -> %llx", (unsigned long)access, (unsigned long long)(uintptr_t)h);
    qel_trace("CreateFileW", file, NULL, tail);
    if (hit)
        SetLastError(code);
    return h;
}

inline BOOL qel_fault_FlushFileBuffers(HANDLE file)
{
    QEL_FAULT_HIT("FlushFileBuffers");
    char tail[32];
    snprintf(tail, sizeof tail, " %llx", (unsigned long long)(uintptr_t)file);
    qel_trace("FlushFileBuffers", NULL, NULL, tail);
    if (hit && strcmp(action, "append") == 0) {
        qel_fault_append();
        return FlushFileBuffers(file);
    }
    if (!hit)
        return FlushFileBuffers(file);
    SetLastError(code);
    return FALSE;
}

inline BOOL qel_fault_ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got,
                               LPOVERLAPPED overlapped)
{
    QEL_FAULT_HIT("ReadFile");
    if (!hit)
        return ReadFile(file, buffer, size, got, overlapped);
    if (strcmp(action, "short") == 0)
        return ReadFile(file, buffer, size < 32 ? size : 32, got, overlapped);
    if (strcmp(action, "end") == 0) {
        *got = 0;
        SetLastError(0);
        return TRUE;
    }
    SetLastError(code);
    return FALSE;
}

inline BOOL qel_fault_WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD put,
                                LPOVERLAPPED overlapped)
{
    QEL_FAULT_HIT("WriteFile");
    if (!hit)
        return WriteFile(file, buffer, size, put, overlapped);
    if (strcmp(action, "short") == 0) {
        BOOL ok = WriteFile(file, buffer, size / 2, put, overlapped);
        SetLastError(code);
        return ok;
    }
    SetLastError(code);
    return FALSE;
}

inline DWORD qel_fault_SetFilePointer(HANDLE file, LONG distance, PLONG high, DWORD method)
{
    QEL_FAULT_HIT("SetFilePointer");
    if (!hit)
        return SetFilePointer(file, distance, high, method);
    SetLastError(code);
    return INVALID_SET_FILE_POINTER;
}

inline BOOL qel_fault_GetFileSizeEx(HANDLE file, PLARGE_INTEGER size)
{
    QEL_FAULT_HIT("GetFileSizeEx");
    if (!hit)
        return GetFileSizeEx(file, size);
    SetLastError(code);
    return FALSE;
}

inline HMODULE qel_fault_LoadLibraryExW(LPCWSTR file, HANDLE reservedFile, DWORD flags)
{
    QEL_FAULT_HIT("LoadLibraryExW");
    if (!hit || qel_fault_hold(action, file))
        return LoadLibraryExW(file, reservedFile, flags);
    if (strcmp(action, "append") == 0) {
        qel_fault_append();
        return LoadLibraryExW(file, reservedFile, flags);
    }
    SetLastError(code);
    return NULL;
}

inline BOOL qel_fault_EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW callback, LONG_PTR param)
{
    QEL_FAULT_HIT("EnumResourceNamesW");
    if (!hit)
        return EnumResourceNamesW(module, type, callback, param);
    SetLastError(code);
    return FALSE;
}

inline HRSRC qel_fault_FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type)
{
    QEL_FAULT_HIT("FindResourceW");
    if (!hit)
        return FindResourceW(module, name, type);
    SetLastError(code);
    return NULL;
}

inline HGLOBAL qel_fault_LoadResource(HMODULE module, HRSRC resource)
{
    QEL_FAULT_HIT("LoadResource");
    if (!hit)
        return LoadResource(module, resource);
    SetLastError(code);
    return NULL;
}

inline LPVOID qel_fault_LockResource(HGLOBAL loaded)
{
    QEL_FAULT_HIT("LockResource");
    if (!hit)
        return LockResource(loaded);
    SetLastError(code);
    return NULL;
}

inline BOOL qel_fault_GetProcessTimes(HANDLE process, LPFILETIME created, LPFILETIME exited,
                                      LPFILETIME kernel, LPFILETIME user)
{
    QEL_FAULT_HIT("GetProcessTimes");
    if (!hit)
        return GetProcessTimes(process, created, exited, kernel, user);
    SetLastError(code);
    return FALSE;
}

#ifdef _WIN32
// Only the Windows tool asks for short forms: the loader there has the classic path limit.
inline DWORD qel_fault_GetShortPathNameW(LPCWSTR path, LPWSTR out, DWORD room)
{
    QEL_FAULT_HIT("GetShortPathNameW");
    if (!hit)
        return GetShortPathNameW(path, out, room);
    SetLastError(code);
    return 0;
}
#endif

inline ULONGLONG qel_fault_GetTickCount64(void)
{
    return qel_fault_clock_ms;
}

// The run counts the wait; the fault build does not wait it.
inline void qel_fault_Sleep(DWORD ms)
{
    qel_fault_clock_ms += ms;
}

#undef QEL_FAULT_HIT

#define MoveFileExW qel_fault_MoveFileExW
#define GetFileAttributesW qel_fault_GetFileAttributesW
#define CreateHardLinkW qel_fault_CreateHardLinkW
#define SetFileInformationByHandle qel_fault_SetFileInformationByHandle
#define DeleteFileW qel_fault_DeleteFileW
#define CopyFileW qel_fault_CopyFileW
#define qel_pe_update_begin qel_fault_qel_pe_update_begin
#define qel_pe_update_put qel_fault_qel_pe_update_put
#define qel_pe_update_remove qel_fault_qel_pe_update_remove
#define qel_pe_update_end qel_fault_qel_pe_update_end
#define qel_pe_file_truncate qel_fault_qel_pe_file_truncate
#define CreateFileW qel_fault_CreateFileW
#define FlushFileBuffers qel_fault_FlushFileBuffers
#define ReadFile qel_fault_ReadFile
#define WriteFile qel_fault_WriteFile
#define SetFilePointer qel_fault_SetFilePointer
#define GetFileSizeEx qel_fault_GetFileSizeEx
#define LoadLibraryExW qel_fault_LoadLibraryExW
#define FindResourceW qel_fault_FindResourceW
#define EnumResourceNamesW qel_fault_EnumResourceNamesW
#define LoadResource qel_fault_LoadResource
#define LockResource qel_fault_LockResource
#define GetProcessTimes qel_fault_GetProcessTimes
#define Sleep qel_fault_Sleep
#define GetTickCount64 qel_fault_GetTickCount64
#ifdef _WIN32
#define GetShortPathNameW qel_fault_GetShortPathNameW
#endif

#endif
