/* Internal: the emulation of share modes, kept in open-file-description locks. */
#ifndef QEL_WIN32_SHARE_MODES_H
#define QEL_WIN32_SHARE_MODES_H

#include <windows.h>
#include <sys/stat.h>
#include <sys/types.h>

/* The kinds of access that `access` asks for, as bits: 1 read, 2 write, 4 delete (the order of the
 * FILE_SHARE_* bits that let others have them). */
int qel_win32_access_kinds(DWORD access);

/* Takes the share-mode locks of an opener with `access` and `share` on `fd`. Returns 0, or 32
 * (ERROR_SHARING_VIOLATION) when another opener's access or sharing stands in the way; the locks
 * go away with the descriptor. File systems without such locks are not kept apart. */
DWORD qel_win32_share(int fd, DWORD access, DWORD share);

/* Takes or drops (F_OFD_SETLK, F_OFD_SETLKW) one byte's open-file-description lock on `fd`, or
 * probes it (F_OFD_GETLK: 1 when another description holds a conflicting lock, else 0); -1 on
 * failure. A blocking take is resumed after a signal. */
int qel_win32_lock_byte(int fd, int cmd, short type, off_t at);

/* 0 when an opener asking for `access` with `share` could open the file `bytes` now, 32 when
 * another opener's access or sharing stands in the way. Entries that cannot be opened for the test
 * (links, folders, special files) pass. */
DWORD qel_win32_may_open(const char *bytes, DWORD access, DWORD share);

/* 0 when the file `bytes` may be removed or renamed now, 32 when an opener holds it without
 * FILE_SHARE_DELETE. */
DWORD qel_win32_may_delete(const char *bytes);

/* 1 when another opener holds the file `bytes` open at all, whatever its access. */
int qel_win32_in_use(const char *bytes);

/* The platform's read-only attribute: a regular file that nobody may write to. It keeps even
 * privileged callers from writing, deleting or replacing the file, as on the platform. */
int qel_win32_read_only(const struct stat *st);

#endif
