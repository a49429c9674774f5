#include "side_files.h"

#include <string.h>
#include <wchar.h>

#include "log.h"
#include "path_forms.h"
#include "retry.h"

namespace qel_tool {

// Static rather than on the stack: each name may take the platform's longest path.
static wchar_t pattern[kPathChars];
static wchar_t path[kPathChars];

// The stamped copy's and the backup's names, both beside the program and both told apart from any
// other file by own_side_file: `program` then ".stamp-" and the process id then ".tmp", and
// `program` then ".stamp-old-" and the process id.
int name_side_files(Run *run)
{
    const unsigned long pid = (unsigned long)GetCurrentProcessId();
    return format_name(run->copy, L"%ls.stamp-%lu.tmp", run->program, pid) &&
           format_name(run->backup, L"%ls.stamp-old-%lu", run->program, pid);
}

static int exists(const wchar_t *file)
{
    return GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES;
}

// DeleteFileW of a side file this run made, by the policy: 0, or the last attempt's error.
static DWORD delete_own(Run *run, const wchar_t *file)
{
    return retried(&run->retries, kRetryOwnFile, [&] {
        if (DeleteFileW(file))
            return DWORD(0);
        const DWORD e = GetLastError();
        return e != 0 ? e : DWORD(ERROR_WRITE_FAULT);
    });
}

// The backup is a second name (a hard link) of the program as it was, made just before the rename.
// The rename never needs it: the program's name holds the old program until the one rename puts
// the copy there. It is there for speed: without a second name the rename would free the old
// program's blocks, which for a large program takes about as long as copying it, before the run's
// line is written. With it, the deletion below removes the name only while a handle stays open,
// and the blocks are freed when the handle closes, after the run's line (release_backup). The
// handle takes no access, so it keeps no one out. Where the link cannot be made (a file system
// without links, say), there is no backup: a copy would cost what it saves.
void remove_backup(Run *run)
{
    char err[kErrorTextBytes];
    static char backupText[QEL_ICON_STAMP_PATH_SIZE];
    DWORD e = 0;
    if (run->backup[0] == 0 || !exists(run->backup))
        return;
    run->backupHeld = CreateFileW(run->backup, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if ((e = delete_own(run, run->backup)) != 0) {
        error_text(e, err, sizeof err);
        log_text_shown(run->backup, backupText, (int)sizeof backupText);
        log_note(run, "the old program's backup %s could not be removed (%s); the next run removes it",
                 backupText, err);
    }
}

void release_backup(Run *run)
{
    if (run->backupHeld != INVALID_HANDLE_VALUE)
        CloseHandle(run->backupHeld);
    run->backupHeld = INVALID_HANDLE_VALUE;
}

void remove_copy(Run *run)
{
    char err[kErrorTextBytes];
    static char copyText[QEL_ICON_STAMP_PATH_SIZE];
    const DWORD e = delete_own(run, run->copy);
    if (e != 0 && e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
        error_text(e, err, sizeof err);
        log_text_shown(run->copy, copyText, (int)sizeof copyText);
        log_note(run, "the copy %s could not be removed (%s); the next run removes it", copyText, err);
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
