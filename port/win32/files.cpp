// File handles: opening with the platform's dispositions and share modes, reading, writing,
// seeking, sizing and the file's identity and path.
#include "handles.h"
#include "paths.h"
#include "share_modes.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

// Opens the path for the access wanted; falls back to less when the host grants less than the
// platform would (write-only permission, or no permission at all for an attributes-only open).
// The platform never waits in an open: a pipe with nobody at its other end opens at once (the host
// would wait for a writer), so the open is made without waiting and then made blocking again for
// the reads and writes that follow.
static int open_for(const char *bytes, int wantRead, int wantWrite, int extra, mode_t mode)
{
    int base = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra;
    int fd = -1;
    if (wantWrite) {
        // Read access too, so that the share-mode locks (shared locks) can be taken.
        fd = open(bytes, base | O_RDWR, mode);
        if (fd < 0 && errno == EACCES && !wantRead)
            fd = open(bytes, base | O_WRONLY, mode);
    } else {
        fd = open(bytes, base | O_RDONLY, mode);
        if (fd < 0 && errno == EACCES && !wantRead && !(extra & O_CREAT))
            fd = open(bytes, O_CLOEXEC | O_PATH);
    }
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            const int e = errno;
            close(fd);
            fd = -1;
            errno = e;
        }
    }
    return fd;
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    HANDLE result = INVALID_HANDLE_VALUE;
    DWORD err = 0;
    char *bytes = NULL;
    int fd = -1;
    int existed = 0;
    int created = 0;
    int kinds = qel_win32_access_kinds(dwDesiredAccess);
    int wantRead = (kinds & 1) != 0;
    int wantWrite = (kinds & 2) != 0;
    int truncate = 0;
    // A handle that may only append writes at the end whatever its position, in one step that
    // other appenders' writes do not split.
    int append = (dwDesiredAccess & FILE_APPEND_DATA) &&
                 !(dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) ? O_APPEND : 0;
    mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    struct stat st;
    (void)lpSecurityAttributes;
    (void)hTemplateFile;

    bytes = qel_win32_path_bytes(lpFileName);
    if (!bytes) {
        err = GetLastError();
        goto done;
    }
    switch (dwCreationDisposition) {
    case CREATE_NEW:
        fd = open_for(bytes, wantRead, wantWrite, append | O_CREAT | O_EXCL, mode);
        created = fd >= 0;
        if (fd < 0)
            err = errno == EEXIST ? (DWORD)ERROR_FILE_EXISTS : qel_win32_path_error(errno, bytes);
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        // Created here, or opened as it stands; a race with a deletion is retried a few times.
        for (int attempt = 0; attempt < 4 && fd < 0; attempt++) {
            fd = open_for(bytes, wantRead, wantWrite, append | O_CREAT | O_EXCL, mode);
            existed = 0;
            if (fd < 0 && errno == EEXIST) {
                fd = open_for(bytes, wantRead, wantWrite, append, 0);
                existed = 1;
                if (fd < 0 && errno != ENOENT)
                    break;
            } else if (fd < 0) {
                break;
            }
        }
        if (fd < 0)
            err = qel_win32_path_error(errno, bytes);
        created = fd >= 0 && !existed;
        truncate = existed && dwCreationDisposition == CREATE_ALWAYS;
        break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
        if (dwCreationDisposition == TRUNCATE_EXISTING && !wantWrite) {
            err = ERROR_INVALID_PARAMETER;
            break;
        }
        fd = open_for(bytes, wantRead, wantWrite, append, 0);
        if (fd < 0)
            err = qel_win32_path_error(errno, bytes);
        truncate = dwCreationDisposition == TRUNCATE_EXISTING;
        break;
    default:
        err = ERROR_INVALID_PARAMETER;
        break;
    }
    if (err)
        goto done;
    if (fstat(fd, &st) != 0) {
        err = qel_win32_error_of_errno(errno);
        goto done;
    }
    // Folders open only with backup semantics; a read-only file never opens for writing, except by
    // the opener that has just made it.
    if ((S_ISDIR(st.st_mode) && !(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) ||
        ((wantWrite || truncate) && !created && qel_win32_read_only(&st))) {
        err = ERROR_ACCESS_DENIED;
        goto done;
    }
    err = qel_win32_share(fd, dwDesiredAccess, dwShareMode);
    if (err)
        goto done;
    if (truncate && ftruncate(fd, 0) != 0) {
        err = qel_win32_error_of_errno(errno);
        goto done;
    }
    result = qel_win32_new_object(QEL_WIN32_FILE, fd, wantRead, wantWrite);
    if (result == NULL) {
        result = INVALID_HANDLE_VALUE;
        err = ERROR_NOT_ENOUGH_MEMORY;
        goto done;
    }
    fd = -1;
done:
    if (fd >= 0)
        close(fd);
    free(bytes);
    if (result == INVALID_HANDLE_VALUE)
        SetLastError(err);
    else
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return result;
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    QelWin32Object *file = qel_win32_object(hFile, QEL_WIN32_FILE);
    struct stat st;
    if (!file)
        return FALSE;
    if (!lpFileSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (fstat(file->fd, &st) != 0) {
        qel_win32_fail_errno();
        return FALSE;
    }
    lpFileSize->QuadPart = (LONGLONG)st.st_size;
    return TRUE;
}

// 1 for a file of the kernel's own file systems (proc, sysfs): named like files, they answer like
// devices, with a length of 0 or one they do not keep to, or reads that fail past the first.
static int kernel_file(int fd)
{
#ifdef __linux__
    static const long kProc = 0x9fa0;
    static const long kSysfs = 0x62656572;
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && ((long)fs.f_type == kProc || (long)fs.f_type == kSysfs);
#else
    (void)fd;
    return 0;
#endif
}

DWORD WINAPI GetFileType(HANDLE hFile)
{
    QelWin32Object *file = qel_win32_object(hFile, QEL_WIN32_FILE);
    struct stat st;
    DWORD type = FILE_TYPE_UNKNOWN;
    if (!file)
        return FILE_TYPE_UNKNOWN;
    if (fstat(file->fd, &st) != 0) {
        qel_win32_fail_errno();
        return FILE_TYPE_UNKNOWN;
    }
    // Block devices are volumes and drives, which the platform counts as disks too.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        type = FILE_TYPE_PIPE;
    else if (S_ISCHR(st.st_mode) || kernel_file(file->fd))
        type = FILE_TYPE_CHAR;
    else
        type = FILE_TYPE_DISK;
    SetLastError(ERROR_SUCCESS);
    return type;
}

// A read at an offset moves the file pointer on the platform. The descriptor's own position is
// moved only when a call that uses it comes, so that reads at offsets cost no seek each.
static int settle_pointer(QelWin32Object *file)
{
    if (file->pointerAfterRead < 0)
        return 0;
    if (lseek(file->fd, (off_t)file->pointerAfterRead, SEEK_SET) < 0) {
        qel_win32_fail_errno();
        return -1;
    }
    file->pointerAfterRead = -1;
    return 0;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    QelWin32Object *file = qel_win32_object(hFile, QEL_WIN32_FILE);
    unsigned char *out = (unsigned char *)lpBuffer;
    DWORD done = 0;
    DWORD err = 0;
    const off_t at = lpOverlapped ? (off_t)(((unsigned long long)lpOverlapped->OffsetHigh << 32) | lpOverlapped->Offset) : 0;
    if (!file)
        return FALSE;
    if (!lpNumberOfBytesRead || (!lpBuffer && nNumberOfBytesToRead) || at < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpNumberOfBytesRead = 0;
    if (!file->canRead) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!lpOverlapped && settle_pointer(file) != 0)
        return FALSE;
    // A file gives all that was asked for unless its end comes first. A read at an offset is one
    // system call, with no seek before it.
    while (done < nNumberOfBytesToRead && err == 0) {
        ssize_t got = lpOverlapped ? pread(file->fd, out + done, nNumberOfBytesToRead - done, at + (off_t)done)
                                   : read(file->fd, out + done, nNumberOfBytesToRead - done);
        if (got > 0)
            done += (DWORD)got;
        else if (got == 0)
            break;
        else if (errno != EINTR)
            err = qel_win32_error_of_errno(errno);
    }
    *lpNumberOfBytesRead = done;
    if (lpOverlapped && err == 0) {
        lpOverlapped->Internal = 0;
        lpOverlapped->InternalHigh = done;
        // On a handle opened for plain (not overlapped) use the platform leaves the file pointer
        // after the bytes read, and a read at or past the end fails with ERROR_HANDLE_EOF.
        file->pointerAfterRead = (long long)(at + (off_t)done);
        if (done == 0 && nNumberOfBytesToRead > 0)
            err = ERROR_HANDLE_EOF;
    }
    if (err)
        SetLastError(err);
    return err == 0;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    QelWin32Object *file = qel_win32_object(hFile, QEL_WIN32_FILE);
    const unsigned char *in = (const unsigned char *)lpBuffer;
    DWORD done = 0;
    DWORD err = 0;
    if (!file)
        return FALSE;
    if (!lpNumberOfBytesWritten || lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpNumberOfBytesWritten = 0;
    if (!file->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (settle_pointer(file) != 0)
        return FALSE;
    while (done < nNumberOfBytesToWrite && err == 0) {
        ssize_t put = write(file->fd, in + done, nNumberOfBytesToWrite - done);
        if (put > 0)
            done += (DWORD)put;
        else if (put < 0 && errno != EINTR)
            err = qel_win32_error_of_errno(errno);
        else if (put == 0)
            err = ERROR_WRITE_FAULT;
    }
    *lpNumberOfBytesWritten = done;
    if (err)
        SetLastError(err);
    return err == 0;
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod)
{
    QelWin32Object *file = qel_win32_object(hFile, QEL_WIN32_FILE);
    long long distance = 0;
    int whence = SEEK_SET;
    off_t current = 0;
    off_t target = 0;
    if (!file)
        return INVALID_SET_FILE_POINTER;
    if (settle_pointer(file) != 0)
        return INVALID_SET_FILE_POINTER;
    // The platform's distance is 32 bits, widened by the optional high part.
    if (lpDistanceToMoveHigh)
        distance = (long long)(((unsigned long long)(unsigned int)*lpDistanceToMoveHigh << 32) |
                               (unsigned int)lDistanceToMove);
    else
        distance = (int)lDistanceToMove;
    switch (dwMoveMethod) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (whence == SEEK_SET) {
        current = 0;
    } else if (whence == SEEK_CUR) {
        current = lseek(file->fd, 0, SEEK_CUR);
    } else {
        struct stat st;
        current = fstat(file->fd, &st) == 0 ? st.st_size : (off_t)-1;
    }
    if (current < 0) {
        qel_win32_fail_errno();
        return INVALID_SET_FILE_POINTER;
    }
    if (distance > 0 && current > (off_t)(0x7FFFFFFFFFFFFFFFLL - distance)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (distance < 0 && current + distance < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    target = lseek(file->fd, current + distance, SEEK_SET);
    if (target < 0) {
        qel_win32_fail_errno();
        return INVALID_SET_FILE_POINTER;
    }
    if (lpDistanceToMoveHigh)
        *lpDistanceToMoveHigh = (LONG)(int)(unsigned int)((unsigned long long)target >> 32);
    // A low part of 0xFFFFFFFF is a success too; the caller tells by the last error.
    SetLastError(ERROR_SUCCESS);
    return (DWORD)((unsigned long long)target & 0xFFFFFFFFull);
}

// The file's data and size reach the disk before it returns. As on the platform, only a handle
// that may write can flush.
BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    QelWin32Object *file = qel_win32_object(hFile, QEL_WIN32_FILE);
    if (!file)
        return FALSE;
    if (!file->canWrite) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    while (fsync(file->fd) != 0) {
        if (errno != EINTR) {
            qel_win32_fail_errno();
            return FALSE;
        }
    }
    return TRUE;
}

BOOL WINAPI GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation)
{
    QelWin32Object *file = qel_win32_object(hFile, QEL_WIN32_FILE);
    struct stat st;
    if (!file)
        return FALSE;
    if (!lpFileInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (fstat(file->fd, &st) != 0) {
        qel_win32_fail_errno();
        return FALSE;
    }
    memset(lpFileInformation, 0, sizeof *lpFileInformation);
    lpFileInformation->dwFileAttributes = qel_win32_attributes(&st, &st);
    // The host keeps no birth time in a status; the change of the contents is the closest here.
    lpFileInformation->ftCreationTime = qel_win32_file_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    lpFileInformation->ftLastAccessTime = qel_win32_file_time(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    lpFileInformation->ftLastWriteTime = qel_win32_file_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    const unsigned long long dev = (unsigned long long)st.st_dev;
    const unsigned long long ino = (unsigned long long)st.st_ino;
    lpFileInformation->dwVolumeSerialNumber = (DWORD)((dev ^ (dev >> 32)) & 0xFFFFFFFFull);
    lpFileInformation->nFileSizeHigh = (DWORD)((unsigned long long)st.st_size >> 32);
    lpFileInformation->nFileSizeLow = (DWORD)((unsigned long long)st.st_size & 0xFFFFFFFFull);
    lpFileInformation->nNumberOfLinks = (DWORD)st.st_nlink;
    lpFileInformation->nFileIndexHigh = (DWORD)(ino >> 32);
    lpFileInformation->nFileIndexLow = (DWORD)(ino & 0xFFFFFFFFull);
    return TRUE;
}

// The kernel knows the path that each descriptor's file has now, links resolved.
DWORD WINAPI GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath,
                                       DWORD dwFlags)
{
    QelWin32Object *file = qel_win32_object(hFile, QEL_WIN32_FILE);
    char link[64];
    char *bytes = NULL;
    WCHAR *wide = NULL;
    DWORD result = 0;
    DWORD err = 0;
    struct stat st;
    if (!file)
        return 0;
    if (dwFlags != (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS) || (!lpszFilePath && cchFilePath)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    snprintf(link, sizeof link, "/proc/self/fd/%d", file->fd);
    // A path is at most PATH_MAX bytes; the room grows until the whole target fits.
    for (size_t room = 256; err == 0 && !bytes; room *= 2) {
        char *buffer = (char *)malloc(room);
        ssize_t n = buffer ? readlink(link, buffer, room) : -1;
        if (!buffer) {
            err = ERROR_NOT_ENOUGH_MEMORY;
        } else if (n < 0) {
            err = qel_win32_error_of_errno(errno);
        } else if ((size_t)n < room) {
            buffer[n] = 0;
            bytes = buffer;
            buffer = NULL;
        } else if (room > 65536) {
            err = ERROR_FILENAME_EXCED_RANGE;
        }
        free(buffer);
    }
    // A file whose last name was removed has no path any more.
    if (err == 0 && (bytes[0] != '/' || fstat(file->fd, &st) != 0 || st.st_nlink == 0))
        err = ERROR_FILE_NOT_FOUND;
    if (err == 0 && !(wide = qel_win32_path_wide(bytes, strlen(bytes))))
        err = ERROR_NOT_ENOUGH_MEMORY;
    if (err == 0) {
        const size_t len = wcslen(wide);
        // Too small a buffer: the room needed, terminator included, and nothing written.
        if (len + 1 > cchFilePath) {
            result = (DWORD)(len + 1);
        } else {
            memcpy(lpszFilePath, wide, (len + 1) * sizeof *wide);
            result = (DWORD)len;
        }
    }
    free(bytes);
    free(wide);
    if (err != 0)
        SetLastError(err);
    return result;
}
