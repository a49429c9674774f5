// Named mutexes, kept by open-file-description locks on a small file per name in a folder of the
// user's own. Byte 0 of the file is held exclusively by the owner; byte 1 is held shared by every
// open handle, which tells a new opener whether the mutex exists already. The locks go with the
// descriptor, so a process that ends, however it ends, lets go of the mutex.
#include "handles.h"
#include "paths.h"
#include "share_modes.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const off_t kOwnerByte = 0;
static const off_t kHandleByte = 1;

// A folder that only this user can write: else another user could take or fake our mutexes.
static int own_folder(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 022) == 0;
}

// The folder of the lock files, made if missing: in the user's runtime folder when there is one
// of this user's, else under /tmp. 0, or an error code.
static DWORD lock_folder(char *out, size_t size)
{
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && own_folder(runtime))
        snprintf(out, size, "%s/qel_win32-mutexes", runtime);
    else
        snprintf(out, size, "/tmp/qel_win32-mutexes-%lu", (unsigned long)geteuid());
    if (mkdir(out, 0700) != 0 && errno != EEXIST)
        return qel_win32_error_of_errno(errno);
    return own_folder(out) ? 0 : (DWORD)ERROR_ACCESS_DENIED;
}

// The lock file's name for a mutex name: letters, digits, '.', '-' and '_' as they are, every
// other character as '%' and its hexadecimal value. A name that would not fit one file name keeps
// its first part and ends in a hash of the whole.
static void file_name_of(LPCWSTR name, char *out, size_t size)
{
    size_t at = 0;
    unsigned long long hash = 14695981039346656037ull;
    for (LPCWSTR p = name; *p; p++) {
        hash = (hash ^ (unsigned long long)(unsigned long)*p) * 1099511628211ull;
        const unsigned long c = (unsigned long)*p;
        char piece[24];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '-' || c == '_')
            snprintf(piece, sizeof piece, "%c", (char)c);
        else
            snprintf(piece, sizeof piece, "%%%lx", c);
        const size_t len = strlen(piece);
        if (at + len < 160) {
            memcpy(out + at, piece, len);
            at += len;
        } else {
            at = 160;
        }
    }
    out[at] = 0;
    if (at >= 160 || (at == 1 && out[0] == '.') || (at == 2 && out[0] == '.' && out[1] == '.'))
        snprintf(out + at, size - at, "-%016llx", hash);
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName)
{
    char folder[4096];
    char file[256];
    char path[4096 + 256];
    DWORD err = 0;
    int fd = -1;
    int existed = 0;
    HANDLE result = NULL;
    (void)lpMutexAttributes;
    // Only named mutexes that are waited for are offered; the platform's session namespace is
    // the only one here, so "Local\" names the same mutex as no prefix.
    if (!lpName || !lpName[0] || bInitialOwner) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    if (wcsncmp(lpName, L"Local\\", 6) == 0)
        lpName += 6;
    if (wcslen(lpName) >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return NULL;
    }
    err = lock_folder(folder, sizeof folder);
    if (err == 0) {
        file_name_of(lpName, file, sizeof file);
        snprintf(path, sizeof path, "%s/%s", folder, file);
        fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0)
            err = qel_win32_error_of_errno(errno);
    }
    if (err == 0) {
        existed = qel_win32_lock_byte(fd, F_OFD_GETLK, F_WRLCK, kHandleByte) == 1;
        if (qel_win32_lock_byte(fd, F_OFD_SETLK, F_RDLCK, kHandleByte) != 0)
            err = qel_win32_error_of_errno(errno);
    }
    if (err == 0) {
        result = qel_win32_new_object(QEL_WIN32_MUTEX, fd, 0, 0);
        if (result)
            fd = -1;
        else
            err = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (fd >= 0)
        close(fd);
    SetLastError(err != 0 ? err : existed ? (DWORD)ERROR_ALREADY_EXISTS : (DWORD)ERROR_SUCCESS);
    return result;
}

static unsigned long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000ull + (unsigned long long)ts.tv_nsec / 1000000ull;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    QelWin32Object *mutex = qel_win32_object(hHandle, QEL_WIN32_MUTEX);
    if (!mutex)
        return WAIT_FAILED;
    // The owner may wait again; each wait needs its own release.
    if (mutex->size > 0) {
        mutex->size++;
        return WAIT_OBJECT_0;
    }
    if (dwMilliseconds == INFINITE) {
        if (qel_win32_lock_byte(mutex->fd, F_OFD_SETLKW, F_WRLCK, kOwnerByte) != 0) {
            qel_win32_fail_errno();
            return WAIT_FAILED;
        }
        mutex->size = 1;
        return WAIT_OBJECT_0;
    }
    const unsigned long long deadline = now_ms() + dwMilliseconds;
    for (;;) {
        if (qel_win32_lock_byte(mutex->fd, F_OFD_SETLK, F_WRLCK, kOwnerByte) == 0) {
            mutex->size = 1;
            return WAIT_OBJECT_0;
        }
        if (errno != EAGAIN && errno != EACCES) {
            qel_win32_fail_errno();
            return WAIT_FAILED;
        }
        const unsigned long long now = now_ms();
        if (now >= deadline)
            return WAIT_TIMEOUT;
        // Short steps: the owner's release is seen within a few milliseconds.
        const unsigned long long step = deadline - now < 2 ? deadline - now : 2;
        struct timespec pause = {0, (long)step * 1000000L};
        nanosleep(&pause, NULL);
    }
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex)
{
    QelWin32Object *mutex = qel_win32_object(hMutex, QEL_WIN32_MUTEX);
    if (!mutex)
        return FALSE;
    if (mutex->size == 0) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--mutex->size == 0 && qel_win32_lock_byte(mutex->fd, F_OFD_SETLK, F_UNLCK, kOwnerByte) != 0) {
        qel_win32_fail_errno();
        return FALSE;
    }
    return TRUE;
}
