#include "pe_file.h"

#include <errno.h>

// The codes are the platform's own numbers, so the engine reports what the platform's calls report.
uint32_t qel_pe_error_of_errno(int e)
{
    switch (e) {
    case 0: return 0;
    case ENOENT: case ENXIO: return 2;        // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;                   // ERROR_PATH_NOT_FOUND
    case EMFILE: case ENFILE: return 4;       // ERROR_TOO_MANY_OPEN_FILES
    case EACCES: case EPERM: case EISDIR: return 5;  // ERROR_ACCESS_DENIED
    case EBADF: return 6;                     // ERROR_INVALID_HANDLE
    case ENOMEM: return 8;                    // ERROR_NOT_ENOUGH_MEMORY
    case EXDEV: return 17;                    // ERROR_NOT_SAME_DEVICE
    case EROFS: return 19;                    // ERROR_WRITE_PROTECT
    case ETXTBSY: return 32;                  // ERROR_SHARING_VIOLATION: a running program is in use
    case EAGAIN: return 33;                   // ERROR_LOCK_VIOLATION
    case ENOSYS: case EOPNOTSUPP: return 50;  // ERROR_NOT_SUPPORTED
    case EEXIST: return 183;                  // ERROR_ALREADY_EXISTS
    case EINVAL: return 87;                   // ERROR_INVALID_PARAMETER
    case ENOSPC: case EDQUOT: return 112;     // ERROR_DISK_FULL
    case ENAMETOOLONG: return 206;            // ERROR_FILENAME_EXCED_RANGE
    case ENOTEMPTY: return 145;               // ERROR_DIR_NOT_EMPTY
    case EBUSY: return 170;                   // ERROR_BUSY
    case EFBIG: return 223;                   // ERROR_FILE_TOO_LARGE
    case EFAULT: return 998;                  // ERROR_NOACCESS
    case EMLINK: return 1142;                 // ERROR_TOO_MANY_LINKS
    case ELOOP: return 1921;                  // ERROR_CANT_RESOLVE_FILENAME
    case EIO: return 1117;                    // ERROR_IO_DEVICE
    default: return 31;                       // ERROR_GEN_FAILURE
    }
}
