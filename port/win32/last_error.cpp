// The calling thread's last error code, and how system errors map onto the platform's codes.
#include "paths.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

static thread_local DWORD s_lastError = 0;

DWORD WINAPI GetLastError(void) { return s_lastError; }

void WINAPI SetLastError(DWORD dwErrCode) { s_lastError = dwErrCode; }

DWORD qel_win32_error_of_errno(int e)
{
    switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: case ENXIO: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES: case EPERM: case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    // A program being run cannot be written on the platform either: it is in use.
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case ENOSYS: case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EFAULT: return ERROR_NOACCESS;
    case EMLINK: return ERROR_TOO_MANY_LINKS;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EIO: return ERROR_IO_DEVICE;
    // A write to a pipe whose reader is gone.
    case EPIPE: return ERROR_NO_DATA;
    default: return ERROR_GEN_FAILURE;
    }
}

// The platform tells a missing file (2) from a missing folder on its way (3).
static int folder_missing(const char *bytes)
{
    const char *slash = strrchr(bytes, '/');
    size_t dirLen = slash ? (size_t)(slash - bytes) : 0;
    char dir[4096];
    struct stat st;
    int missing = 0;
    if (!slash) {
        missing = 0;  // the current folder
    } else if (dirLen == 0) {
        missing = 0;  // the root
    } else if (dirLen < sizeof dir) {
        memcpy(dir, bytes, dirLen);
        dir[dirLen] = 0;
        missing = stat(dir, &st) != 0 || !S_ISDIR(st.st_mode);
    }
    return missing;
}

DWORD qel_win32_path_error(int e, const char *bytes)
{
    DWORD code = qel_win32_error_of_errno(e);
    struct stat st;
    if (e == ENOENT && bytes && (bytes[0] == 0 || folder_missing(bytes)))
        code = ERROR_PATH_NOT_FOUND;
    // The host names sockets like files but opens none; the platform has no such file at all.
    // Neither is a missing file: the request is not one a file takes.
    if (e == ENXIO && bytes && stat(bytes, &st) == 0 && S_ISSOCK(st.st_mode))
        code = ERROR_NOT_SUPPORTED;
    return code;
}

DWORD qel_win32_fail_errno(void)
{
    DWORD code = qel_win32_error_of_errno(errno);
    SetLastError(code);
    return code;
}
