// Directory search. Only '*' (any run of characters) and '?' (one character) are wildcards, and
// only in the last path component; every other character, '[' included, matches itself. Names
// compare exactly, as the host's file systems do.
#include "handles.h"
#include "paths.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The record behind a find handle. It goes into the shared live-handle table, so search_of and
// FindClose can refuse a handle that was never handed out or is already closed.
typedef struct QelWin32Search {
    // Holds QEL_WIN32_SEARCH_TAG only while the handle is live. This differs from QEL_WIN32_TAG,
    // so CloseHandle refuses a search handle with 6.
    unsigned long tag;
    DIR *dir;
    WCHAR *pattern; /* the last component of the searched path */
} QelWin32Search;

#define QEL_WIN32_SEARCH_TAG 0x51455346UL

// Keeps one backtrack point, the latest '*'. On a mismatch after a star, the star takes one more
// name character and matching resumes. Trace of "a*c" against "abc": 'a' matches; '*' records
// resume at "bc"; 'c' against 'b' fails, so the name moves to "c"; 'c' matches and the name ends.
static int wildcard_match(const WCHAR *pattern, const WCHAR *name)
{
    const WCHAR *star = NULL;
    const WCHAR *resume = NULL;
    while (*name) {
        if (*pattern == L'*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == L'?' || *pattern == *name) {
            pattern++;
            name++;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return 0;
        }
    }
    // Stars left when the name ends match nothing, so "abc*" matches "abc".
    while (*pattern == L'*')
        pattern++;
    return *pattern == 0;
}

static void fill_entry(const struct statx *sx, const char *name, LPWIN32_FIND_DATAW out)
{
    struct stat st;
    memset(out, 0, sizeof *out);
    // Only the mode is copied, so qel_win32_attributes sees the mode and zero in every other
    // field. A link gets no followed status, only its own.
    memset(&st, 0, sizeof st);
    st.st_mode = sx->stx_mode;
    out->dwFileAttributes = qel_win32_attributes(&st, S_ISLNK(st.st_mode) ? NULL : &st);
    // The platform's creation time is the birth time; where the file system keeps none, the
    // modification time is the closest it has.
    if (sx->stx_mask & STATX_BTIME)
        out->ftCreationTime = qel_win32_file_time(sx->stx_btime.tv_sec, sx->stx_btime.tv_nsec);
    else
        out->ftCreationTime = qel_win32_file_time(sx->stx_mtime.tv_sec, sx->stx_mtime.tv_nsec);
    out->ftLastAccessTime = qel_win32_file_time(sx->stx_atime.tv_sec, sx->stx_atime.tv_nsec);
    out->ftLastWriteTime = qel_win32_file_time(sx->stx_mtime.tv_sec, sx->stx_mtime.tv_nsec);
    // The size is split into 32-bit halves. For example, 0x100000005 gives high 1 and low 5.
    out->nFileSizeHigh = (DWORD)(sx->stx_size >> 32);
    out->nFileSizeLow = (DWORD)(sx->stx_size & 0xFFFFFFFFull);
    // A file name is at most 255 bytes on these hosts, and a byte never gives more than one WCHAR.
    size_t len = strlen(name);
    if (len > MAX_PATH - 1)
        len = MAX_PATH - 1;
    out->cFileName[qel_win32_decode_bytes(name, len, out->cFileName)] = 0;
}

// Moves to the next entry that matches; returns 1 with `out` filled, else 0 with the last error.
static int next_match(QelWin32Search *search, LPWIN32_FIND_DATAW out)
{
    WCHAR name[MAX_PATH];
    int found = 0;
    int err = 0;
    while (!found && !err) {
        // readdir returns NULL both at the end and on failure; errno is cleared so that only a
        // real failure leaves it set. The value -1 marks the end and becomes ERROR_NO_MORE_FILES
        // below.
        errno = 0;
        struct dirent *entry = readdir(search->dir);
        if (!entry) {
            err = errno ? errno : -1;
            break;
        }
        size_t len = strlen(entry->d_name);
        // A name too long for cFileName is passed over, not cut, so no shortened name is matched
        // or reported.
        if (len > MAX_PATH - 1)
            continue;
        name[qel_win32_decode_bytes(entry->d_name, len, name)] = 0;
        if (!wildcard_match(search->pattern, name))
            continue;
        struct statx sx;
        // An entry that vanished since it was listed is passed over.
        if (statx(dirfd(search->dir), entry->d_name, AT_SYMLINK_NOFOLLOW,
                  STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
            continue;
        fill_entry(&sx, entry->d_name, out);
        found = 1;
    }
    if (!found)
        SetLastError(err == -1 ? (DWORD)ERROR_NO_MORE_FILES : qel_win32_error_of_errno(err));
    return found;
}

HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData)
{
    HANDLE result = INVALID_HANDLE_VALUE;
    DWORD err = 0;
    char *bytes = NULL;
    char *folder = NULL;
    QelWin32Search *search = NULL;
    const char *slash = NULL;
    const char *last = NULL;

    if (!lpFileName || !lpFindFileData) {
        err = ERROR_INVALID_PARAMETER;
        goto done;
    }
    bytes = qel_win32_path_bytes(lpFileName);
    if (!bytes) {
        err = GetLastError();
        goto done;
    }
    slash = strrchr(bytes, '/');
    last = slash ? slash + 1 : bytes;
    if (*last == 0) {
        err = ERROR_FILE_NOT_FOUND;
        goto done;
    }
    if (slash && strcspn(bytes, "*?") < (size_t)(slash - bytes)) {
        err = ERROR_INVALID_NAME;
        goto done;
    }
    if (!slash) {
        folder = strdup(".");
    } else {
        // "/x" searches "/" and "d/x" searches "d"; a bare name searches ".".
        size_t len = slash == bytes ? 1 : (size_t)(slash - bytes);
        folder = strndup(bytes, len);
    }
    search = (QelWin32Search *)calloc(1, sizeof *search);
    if (!folder || !search) {
        err = ERROR_NOT_ENOUGH_MEMORY;
        goto done;
    }
    search->pattern = qel_win32_path_wide(last, strlen(last));
    if (!search->pattern) {
        err = ERROR_NOT_ENOUGH_MEMORY;
        goto done;
    }
    search->dir = opendir(folder);
    if (!search->dir) {
        err = errno == ENOENT ? (DWORD)ERROR_PATH_NOT_FOUND : qel_win32_path_error(errno, folder);
        goto done;
    }
    // The first match is read before any handle exists. An empty result is reported as
    // ERROR_FILE_NOT_FOUND, as the platform does for a first search.
    if (!next_match(search, lpFindFileData)) {
        err = GetLastError() == ERROR_NO_MORE_FILES ? (DWORD)ERROR_FILE_NOT_FOUND : GetLastError();
        goto done;
    }
    if (qel_win32_register(search) != 0) {
        err = ERROR_NOT_ENOUGH_MEMORY;
        goto done;
    }
    // The tag is set only after registration succeeds. Clearing `search` keeps the cleanup below
    // from freeing the record just handed out.
    search->tag = QEL_WIN32_SEARCH_TAG;
    result = (HANDLE)search;
    search = NULL;
done:
    if (search) {
        if (search->dir)
            closedir(search->dir);
        free(search->pattern);
        free(search);
    }
    free(folder);
    free(bytes);
    if (result == INVALID_HANDLE_VALUE)
        SetLastError(err);
    return result;
}

static QelWin32Search *search_of(HANDLE h)
{
    QelWin32Search *search = NULL;
    // Membership is checked before the tag is read, so a closed or made-up pointer is never
    // followed.
    if (qel_win32_registered(h)) {
        search = (QelWin32Search *)h;
        if (search->tag != QEL_WIN32_SEARCH_TAG)
            search = NULL;
    }
    if (!search)
        SetLastError(ERROR_INVALID_HANDLE);
    return search;
}

BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    QelWin32Search *search = search_of(hFindFile);
    if (!search)
        return FALSE;
    if (!lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Once the entries run out, this fails with ERROR_NO_MORE_FILES; the handle stays open until
    // FindClose.
    return next_match(search, lpFindFileData);
}

BOOL WINAPI FindClose(HANDLE hFindFile)
{
    QelWin32Search *search = search_of(hFindFile);
    if (!search)
        return FALSE;
    closedir(search->dir);
    free(search->pattern);
    // The tag is cleared and the record unregistered before it is freed, so a second FindClose on
    // the same handle fails with 6.
    search->tag = 0;
    qel_win32_unregister(search);
    free(search);
    return TRUE;
}
