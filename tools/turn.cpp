#include "turn.h"

#include <string.h>
#include <wchar.h>

#include "give_way.h"
#include "path_forms.h"

namespace qel_tool {

// Static rather than on the stack: each name may take the platform's longest path.
static wchar_t found[kPathChars];
static wchar_t pattern[kPathChars];
static wchar_t path[kPathChars];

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

// The length of the program's own file name at the end of `exe`, as the folder lists it; 0 when
// the folder does not list it. The folder's own answer settles where the name begins: a backslash
// separates folders on the platform but is an ordinary name character on POSIX hosts, and a name
// with wildcards in it finds other entries as well, but only its own is a tail of the path.
static size_t own_name_length(const wchar_t *exe)
{
    WIN32_FIND_DATAW fd;
    size_t length = 0;
    const size_t len = wcslen(exe);
    HANDLE f = FindFirstFileW(exe, &fd);
    if (f == INVALID_HANDLE_VALUE)
        return 0;
    do {
        const size_t n = wcslen(fd.cFileName);
        if (n > 0 && n <= len && wcscmp(exe + len - n, fd.cFileName) == 0 &&
            (n == len || exe[len - n - 1] == L'\\' || exe[len - n - 1] == L'/'))
            length = n;
    } while (length == 0 && FindNextFileW(f, &fd));
    FindClose(f);
    return length;
}

// `own` then ".stamp-" and a process id then ".tmp" (a stamped copy), or `own` then ".stamp-old-"
// and a process id (a backup). Whatever else the search finds belongs to someone else.
int own_side_file(const wchar_t *name, const wchar_t *own)
{
    const size_t n = wcslen(own);
    if (wcsncmp(name, own, n) != 0 || wcsncmp(name + n, L".stamp-", 7) != 0)
        return 0;
    const wchar_t *p = name + n + 7;
    const int backup = wcsncmp(p, L"old-", 4) == 0;
    if (backup)
        p += 4;
    const wchar_t *digits = p;
    while (*p >= L'0' && *p <= L'9')
        ++p;
    if (p == digits || p - digits > 10)
        return 0;
    return backup ? *p == 0 : wcscmp(p, L".tmp") == 0;
}

// The program's own file name is the tail after the path's last separator: the folder cannot be
// asked for a name that it no longer lists.
int side_files_of_missing(const wchar_t *exe, wchar_t *named)
{
    WIN32_FIND_DATAW fd;
    size_t dirLen = 0;
    int count = 0;
    int copyFound = 0;
    for (size_t i = 0; exe[i]; ++i)
#ifdef _WIN32
        if (exe[i] == L'\\' || exe[i] == L'/')
#else
        if (exe[i] == L'/')
#endif
            dirLen = i + 1;
    if (!format_name(pattern, L"%ls.stamp-*", exe))
        return 0;
    HANDLE f = FindFirstFileW(pattern, &fd);
    if (f == INVALID_HANDLE_VALUE)
        return 0;
    do {
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !own_side_file(fd.cFileName, exe + dirLen))
            continue;
        const int copy = wcsncmp(fd.cFileName + wcslen(exe + dirLen), L".stamp-old-", 11) != 0;
        if ((count == 0 || (copy && !copyFound)) && format_name(named, L"%.*ls%ls", (int)dirLen, exe, fd.cFileName)) {
            copyFound = copy;
            ++count;
        } else {
            ++count;
        }
    } while (FindNextFileW(f, &fd));
    FindClose(f);
    return count;
}

// Runs only in the run's turn: no other run on this program is going, so no side file found here
// is one that a live run is still working with.
void remove_leftovers(const wchar_t *exe, int *removed, int *kept)
{
    FILETIME created, exited, kernel, user;
    WIN32_FIND_DATAW fd;
    *removed = 0;
    *kept = 0;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return;
    if (!format_name(pattern, L"%ls.stamp-*", exe))
        return;
    const size_t nameLen = own_name_length(exe);
    if (nameLen == 0)
        return;
    const size_t dirLen = wcslen(exe) - nameLen;
    HANDLE f = FindFirstFileW(pattern, &fd);
    if (f == INVALID_HANDLE_VALUE)
        return;
    do {
        // Only what earlier runs left: a run started later than this one may be working beside us.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        if (!own_side_file(fd.cFileName, exe + dirLen))
            continue;
        if (CompareFileTime(&fd.ftCreationTime, &created) >= 0)
            continue;
        if (!format_name(path, L"%.*ls%ls", (int)dirLen, exe, fd.cFileName))
            continue;
        if (DeleteFileW(path))
            ++*removed;
        else
            ++*kept;
    } while (FindNextFileW(f, &fd));
    FindClose(f);
}

}  // namespace qel_tool
