#include "turn.h"

#include <string.h>
#include <wchar.h>

#include "give_way.h"
#include "path_forms.h"

namespace qel_tool {

// Static rather than on the stack: the name may take the platform's longest path.
static wchar_t found[kPathChars];

// Opened for its attributes only, which no other opener's sharing keeps out.
static HANDLE open_attributes(const wchar_t *file)
{
    return CreateFileW(file, FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

// The program file itself is stamped, so that a link to it stays a link.
DWORD resolve_links(const wchar_t *exe, wchar_t *real)
{
    DWORD err = 0;
    HANDLE h = open_attributes(exe);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    DWORD n = GetFinalPathNameByHandleW(h, found, kPathChars, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0)
        err = GetLastError();
    else if (n >= kPathChars)
        err = ERROR_FILENAME_EXCED_RANGE;
    CloseHandle(h);
    if (err != 0)
        return err;
    // The platform answers in its extended-length form, which the file calls keep taking (the side
    // files' longer names too); log lines show names in the plain form (log_text_shown).
    memmove(real, found, (wcslen(found) + 1) * sizeof *found);
    return 0;
}

// What tells the program file from another file, and one state of it from the next.
DWORD file_identity(const wchar_t *file, BY_HANDLE_FILE_INFORMATION *info)
{
    DWORD err = 0;
    HANDLE h = open_attributes(file);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    if (!GetFileInformationByHandle(h, info)) {
        err = GetLastError();
        if (err == 0)
            err = ERROR_READ_FAULT;
    }
    CloseHandle(h);
    return err;
}

// The same volume and index: the same file, which a link, "..", or another case of the name
// hides from a comparison of names.
static int same_identity(const BY_HANDLE_FILE_INFORMATION *a, const BY_HANDLE_FILE_INFORMATION *b)
{
    return a->dwVolumeSerialNumber == b->dwVolumeSerialNumber && a->nFileIndexHigh == b->nFileIndexHigh &&
           a->nFileIndexLow == b->nFileIndexLow;
}

int same_file(const wchar_t *file, const BY_HANDLE_FILE_INFORMATION *info)
{
    BY_HANDLE_FILE_INFORMATION other;
    return file_identity(file, &other) == 0 && same_identity(&other, info);
}

int unchanged(const wchar_t *file, const BY_HANDLE_FILE_INFORMATION *copied)
{
    BY_HANDLE_FILE_INFORMATION now;
    return file_identity(file, &now) == 0 && same_identity(&now, copied) &&
           now.nFileSizeHigh == copied->nFileSizeHigh && now.nFileSizeLow == copied->nFileSizeLow &&
           CompareFileTime(&now.ftLastWriteTime, &copied->ftLastWriteTime) == 0;
}

// Runs on one program take turns under a mutex named after the program file's own path, waited
// for within the budget of the wait for the program; without a mutex from the system the run goes
// on unguarded. A run that ends, however it ends, lets go of the mutex.
TurnResult take_turn(const wchar_t *file, DWORD *waitedMs, HANDLE *turn)
{
    // The path may be longer than a mutex name can be: a 64-bit FNV-1a hash of it stands in.
    wchar_t name[64] = L"Local\\qel_icon_stamp-";
    unsigned long long hash = 14695981039346656037ull;
    for (const wchar_t *p = file; *p; ++p)
        hash = (hash ^ (unsigned long long)(unsigned long)*p) * 1099511628211ull;
    size_t at = wcslen(name);
    for (int shift = 60; shift >= 0; shift -= 4)
        name[at++] = L"0123456789abcdef"[(hash >> shift) & 15];
    name[at] = 0;
    *turn = NULL;
    HANDLE m = CreateMutexW(NULL, FALSE, name);
    if (!m)
        return kTurnUnguarded;
    DWORD r = WaitForSingleObject(m, 0);
    while (r == WAIT_TIMEOUT && *waitedMs < kWaitLimitMs) {
        r = WaitForSingleObject(m, kWaitStepMs);
        if (r == WAIT_TIMEOUT)
            *waitedMs += kWaitStepMs;
    }
    // An owner that ended without letting go leaves the mutex abandoned, and ours.
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
        CloseHandle(m);
        return r == WAIT_TIMEOUT ? kTurnBusy : kTurnUnguarded;
    }
    *turn = m;
    return kTurnTaken;
}

void end_turn(HANDLE turn)
{
    if (turn) {
        ReleaseMutex(turn);
        CloseHandle(turn);
    }
}

}  // namespace qel_tool
