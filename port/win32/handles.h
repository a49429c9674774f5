/* Internal: the records behind file and mapping handles, and the emulation of share modes. */
#ifndef QEL_WIN32_HANDLES_H
#define QEL_WIN32_HANDLES_H

#include <windows.h>
#include <sys/stat.h>

enum { QEL_WIN32_FILE = 1, QEL_WIN32_MAPPING = 2, QEL_WIN32_MUTEX = 3 };

typedef struct QelWin32Object {
    unsigned long tag;  /* QEL_WIN32_TAG while the record is alive */
    int kind;           /* QEL_WIN32_FILE or QEL_WIN32_MAPPING */
    int fd;
    int canRead;
    int canWrite;
    unsigned long long size; /* mappings: the mapped length; mutexes: 1 while owned */
    long long pointerAfterRead; /* files: where a read at an offset left the file pointer, -1 for none */
} QelWin32Object;

#define QEL_WIN32_TAG 0x5145574EUL

/* The table of live handle records, so that a closed or made-up handle is refused with code 6
 * instead of being followed. Register returns 0, or -1 when out of memory. */
int qel_win32_register(void *record);
int qel_win32_registered(const void *record);
void qel_win32_unregister(void *record);

/* A new handle record for `fd` (which it then owns), or NULL with the last error 8. */
HANDLE qel_win32_new_object(int kind, int fd, int canRead, int canWrite);

/* The record behind `h` when it is a live handle of `kind`, else NULL with the last error 6. */
QelWin32Object *qel_win32_object(HANDLE h, int kind);

/* Closes the record's descriptor and frees it. */
void qel_win32_free_object(QelWin32Object *object);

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

/* Platform attributes of a directory entry from its status (`linkSt` from lstat, `st` from stat
 * or NULL when the link leads nowhere). */
DWORD qel_win32_attributes(const struct stat *linkSt, const struct stat *st);

/* The platform's file time (100-ns intervals since 1601) of a POSIX time. */
FILETIME qel_win32_file_time(long long seconds, long nanoseconds);

#endif
