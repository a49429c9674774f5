/* Internal: the records behind file, mapping and mutex handles. Share modes: share_modes.h. */
#ifndef QEL_WIN32_HANDLES_H
#define QEL_WIN32_HANDLES_H

#include <windows.h>
#include <sys/stat.h>

/* How a process over this subset starts (process_start.cpp), run before main. A static library's
 * object is linked only when a name of it is used: the handle table and the share modes name it, so
 * that every program that opens anything starts this way. */
void qel_win32_start_process(void);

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

/* Platform attributes of a directory entry from its status (`linkSt` from lstat, `st` from stat
 * or NULL when the link leads nowhere). */
DWORD qel_win32_attributes(const struct stat *linkSt, const struct stat *st);

/* The platform's file time (100-ns intervals since 1601) of a POSIX time. */
FILETIME qel_win32_file_time(long long seconds, long nanoseconds);

#endif
