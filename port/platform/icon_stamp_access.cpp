// What the platform says about the program's place: whether this account may write there, as the
// system itself would decide it, and the clock the tool dates its lines by. Nothing is created or
// opened for writing: a probe file would be flagged by controlled folder access at every start.
#include "icon_stamp_run_checks.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#else
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32

// The UTF-8 path as the wide calls take it, in a block the caller frees; null when it does not
// convert.
static wchar_t *wide_path(const char *path)
{
    wchar_t *wide = NULL;
    const int units = path ? MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, NULL, 0) : 0;
    if (units > 0 && (wide = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * size_t(units)))) != NULL &&
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, units) != units) {
        free(wide);
        wide = NULL;
    }
    return wide;
}

// The full form of `path` and, in `*folder`, that of the folder holding it (a drive's root keeps
// its backslash); both blocks the caller frees. 0, or -1 with both null.
static int full_and_folder(const wchar_t *path, wchar_t **full, wchar_t **folder)
{
    *full = NULL;
    *folder = NULL;
    const DWORD units = GetFullPathNameW(path, 0, NULL, NULL);
    if (units > 0 && (*full = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * units))) != NULL &&
        (*folder = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * units))) != NULL) {
        const DWORD n = GetFullPathNameW(path, units, *full, NULL);
        size_t cut = 0;
        for (size_t k = 0; n > 0 && n < units && k < n; ++k)
            if ((*full)[k] == L'\\' || (*full)[k] == L'/') cut = k;
        if (cut > 0) {
            // "C:\game.exe" lies in "C:\", not in "C:" (the drive's current folder).
            if ((*full)[cut - 1] == L':') cut += 1;
            memcpy(*folder, *full, sizeof(wchar_t) * cut);
            (*folder)[cut] = 0;
            return 0;
        }
    }
    free(*full);
    free(*folder);
    *full = NULL;
    *folder = NULL;
    return -1;
}

// 1 when `path` lies on a volume of this machine. The security of a file on a share is decided by
// the server, for the account it maps this one to, so it is not judged here.
static int on_local_volume(const wchar_t *full)
{
    int local = 0;
    const size_t units = wcslen(full) + 2;
    wchar_t *root = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * units));
    if (root && GetVolumePathNameW(full, root, DWORD(units))) {
        const UINT type = GetDriveTypeW(root);
        local = type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_CDROM || type == DRIVE_RAMDISK;
    }
    free(root);
    return local;
}

// The security descriptor of `path` (owner, group, access list and, where the system gives it, the
// integrity label), in a block the caller frees; null when it cannot be read.
static void *security_of(const wchar_t *path)
{
    const SECURITY_INFORMATION base = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    const SECURITY_INFORMATION asks[2] = {base | LABEL_SECURITY_INFORMATION, base};
    void *sd = NULL;
    // Without the label the check can only grant more than the system would, never deny more.
    for (int k = 0; k < 2 && !sd; ++k) {
        DWORD needed = 0;
        GetFileSecurityW(path, asks[k], NULL, 0, &needed);
        if (needed > 0 && (sd = malloc(needed)) != NULL && !GetFileSecurityW(path, asks[k], sd, needed, &needed)) {
            free(sd);
            sd = NULL;
        }
    }
    return sd;
}

// What the system decides when `token` asks `sd` for `desired` (generic rights mapped as for
// files): 1 granted, 0 denied, -1 not known.
static int allowed(void *sd, HANDLE token, DWORD desired)
{
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    PRIVILEGE_SET privileges;
    DWORD privilegesSize = sizeof privileges;
    DWORD granted = 0;
    BOOL status = FALSE;
    if (!sd) return -1;
    MapGenericMask(&desired, &mapping);
    if (!AccessCheck(static_cast<PSECURITY_DESCRIPTOR>(sd), token, desired, &mapping, &privileges, &privilegesSize,
                     &granted, &status))
        return -1;
    return status ? 1 : 0;
}

// What a run does to the program's place: it opens the program for writing, makes its copy and
// backup beside it, and renames the copy over it (the right to delete the program, or to delete
// within its folder). Checked for the process's own account, which the tool runs as.
int qel_icon_stamp_place_denied(void *fileSd, void *folderSd)
{
    HANDLE process = NULL;
    HANDLE token = NULL;
    int denied = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &process) &&
        DuplicateToken(process, SecurityIdentification, &token)) {
        denied = allowed(fileSd, token, GENERIC_WRITE) == 0 || allowed(folderSd, token, FILE_ADD_FILE) == 0 ||
                 (allowed(fileSd, token, DELETE) == 0 && allowed(folderSd, token, FILE_DELETE_CHILD) == 0);
    }
    if (token) CloseHandle(token);
    if (process) CloseHandle(process);
    return denied;
}

static int denied_here(const wchar_t *file, const wchar_t *folder)
{
    void *fileSd = security_of(file);
    void *folderSd = security_of(folder);
    const int denied = qel_icon_stamp_place_denied(fileSd, folderSd);
    free(fileSd);
    free(folderSd);
    return denied;
}

int qel_icon_stamp_unwritable(const char *exePath)
{
    wchar_t *exe = wide_path(exePath);
    wchar_t *full = NULL;
    wchar_t *folder = NULL;
    int unwritable = 0;
    const DWORD attributes = exe ? GetFileAttributesW(exe) : INVALID_FILE_ATTRIBUTES;
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (attributes & FILE_ATTRIBUTE_READONLY) {
            // Nobody opens a read-only file for writing, an administrator neither.
            unwritable = 1;
        } else if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && full_and_folder(exe, &full, &folder) == 0 &&
                   on_local_volume(full)) {
            // A link's own security is not its target's: only a plain file is judged.
            unwritable = denied_here(full, folder);
        }
    }
    free(exe);
    free(full);
    free(folder);
    return unwritable;
}

void qel_icon_stamp_clock_now(QelIconStampClock *now)
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    now->year = t.wYear;
    now->month = t.wMonth;
    now->day = t.wDay;
    now->hour = t.wHour;
    now->minute = t.wMinute;
    now->second = t.wSecond;
}

int qel_icon_stamp_clock_written(const char *path, QelIconStampClock *written)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    SYSTEMTIME utc;
    SYSTEMTIME local;
    wchar_t *wide = wide_path(path);
    const int ok = wide && GetFileAttributesExW(wide, GetFileExInfoStandard, &data) &&
                   FileTimeToSystemTime(&data.ftLastWriteTime, &utc) &&
                   SystemTimeToTzSpecificLocalTime(NULL, &utc, &local);
    free(wide);
    if (!ok) return -1;
    written->year = local.wYear;
    written->month = local.wMonth;
    written->day = local.wDay;
    written->hour = local.wHour;
    written->minute = local.wMinute;
    written->second = local.wSecond;
    return 0;
}

#else

// 1 when the effective user is certainly refused `mode` on `path`; anything but a refusal (a
// file busy as a running program, a passing error) is not certain.
static int refused(const char *path, int mode)
{
    return faccessat(AT_FDCWD, path, mode, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM);
}

// 1 when a folder with the sticky bit keeps this account from renaming over the file: only the
// file's owner, the folder's owner and root may remove or replace a name there.
static int kept_by_sticky_folder(const struct stat *folder, const struct stat *file)
{
    const uid_t self = geteuid();
    return (folder->st_mode & S_ISVTX) != 0 && self != 0 && folder->st_uid != self && file->st_uid != self;
}

int qel_icon_stamp_unwritable(const char *exePath)
{
    struct stat st;
    int unwritable = 0;
    // The tool works beside the file a link leads to, so that file's folder is the one judged.
    char *real = exePath && exePath[0] ? realpath(exePath, NULL) : NULL;
    if (real && stat(real, &st) == 0 && S_ISREG(st.st_mode)) {
        // The tool's file layer takes a file without write bits as read-only, for every account
        // (root included), as the platform does with its read-only attribute.
        if ((st.st_mode & 0222) == 0 || refused(real, W_OK)) {
            unwritable = 1;
        } else {
            // Making the copy and renaming it over the program take writing and searching the folder.
            char *slash = strrchr(real, '/');
            if (slash == real) slash += 1;
            if (slash) {
                struct stat folder;
                *slash = 0;
                unwritable = refused(real, W_OK | X_OK) ||
                             (stat(real, &folder) == 0 && kept_by_sticky_folder(&folder, &st));
            }
        }
    }
    free(real);
    return unwritable;
}

static void clock_of(time_t at, QelIconStampClock *out)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    localtime_r(&at, &t);
    out->year = unsigned(t.tm_year + 1900);
    out->month = unsigned(t.tm_mon + 1);
    out->day = unsigned(t.tm_mday);
    out->hour = unsigned(t.tm_hour);
    out->minute = unsigned(t.tm_min);
    out->second = unsigned(t.tm_sec);
}

void qel_icon_stamp_clock_now(QelIconStampClock *now)
{
    clock_of(time(NULL), now);
}

int qel_icon_stamp_clock_written(const char *path, QelIconStampClock *written)
{
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    clock_of(st.st_mtime, written);
    return 0;
}

#endif
