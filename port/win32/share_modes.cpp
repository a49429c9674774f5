// Share modes: who else may read, write or delete a file while an opener holds it.
#include "share_modes.h"
#include "handles.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

// Links the process's start into every program that uses share modes (see handles.h).
static void (*const s_processStart)(void) __attribute__((used)) = qel_win32_start_process;

// Share modes live in one-byte open-file-description locks far past any real data: for each kind
// of access (read, write, delete) one byte says "an opener has this access" and one "an opener
// denies this access to others"; one more byte says "an opener holds the file at all". Every
// opener only takes shared locks, so openers never block each other by taking them; a conflict is
// seen by probing the opposite byte for another opener's lock.
static const off_t kShareLockBase = (off_t)0x7FFFFFFFFFFFFF00LL;
static const off_t kOpenLock = kShareLockBase + 6;

int qel_win32_access_kinds(DWORD access)
{
    int kinds = 0;
    if (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA))
        kinds |= 1;
    if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA))
        kinds |= 2;
    if (access & (DELETE | GENERIC_ALL))
        kinds |= 4;
    return kinds;
}

int qel_win32_lock_byte(int fd, int cmd, short type, off_t at)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    int r;
    do {
        r = fcntl(fd, cmd, &fl);
    } while (r != 0 && errno == EINTR && cmd == F_OFD_SETLKW);
    if (r != 0)
        return -1;
    return cmd == F_OFD_GETLK ? fl.l_type != F_UNLCK : 0;
}

DWORD qel_win32_share(int fd, DWORD access, DWORD share)
{
    int kinds = qel_win32_access_kinds(access);
    int denied = (int)(~share & 7UL);
    DWORD result = 0;
    qel_win32_lock_byte(fd, F_OFD_SETLK, F_RDLCK, kOpenLock);
    // Opening for attributes only takes part in no sharing, as on the platform.
    if (kinds == 0)
        return 0;
    for (int k = 0; k < 3; k++) {
        if (kinds & (1 << k))
            qel_win32_lock_byte(fd, F_OFD_SETLK, F_RDLCK, kShareLockBase + 2 * k);
        if (denied & (1 << k))
            qel_win32_lock_byte(fd, F_OFD_SETLK, F_RDLCK, kShareLockBase + 2 * k + 1);
    }
    for (int k = 0; k < 3 && result == 0; k++) {
        if ((kinds & (1 << k)) && qel_win32_lock_byte(fd, F_OFD_GETLK, F_WRLCK, kShareLockBase + 2 * k + 1) == 1)
            result = ERROR_SHARING_VIOLATION;
        if ((denied & (1 << k)) && qel_win32_lock_byte(fd, F_OFD_GETLK, F_WRLCK, kShareLockBase + 2 * k) == 1)
            result = ERROR_SHARING_VIOLATION;
    }
    return result;
}

DWORD qel_win32_may_open(const char *bytes, DWORD access, DWORD share)
{
    DWORD result = 0;
    int fd = open(bytes, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            result = qel_win32_share(fd, access, share);
        close(fd);
    }
    return result;
}

DWORD qel_win32_may_delete(const char *bytes)
{
    return qel_win32_may_open(bytes, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

int qel_win32_in_use(const char *bytes)
{
    int used = 0;
    int fd = open(bytes, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        used = qel_win32_lock_byte(fd, F_OFD_GETLK, F_WRLCK, kOpenLock) == 1;
        close(fd);
    }
    return used;
}

int qel_win32_read_only(const struct stat *st)
{
    return S_ISREG(st->st_mode) && (st->st_mode & 0222) == 0;
}
