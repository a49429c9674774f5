// File mappings over mmap. A view must be unmapped by its base address alone, so the lengths of
// the live views are kept in a small table.
#include "handles.h"
#include "paths.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// One entry per live view, giving munmap the length that UnmapViewOfFile is not passed; a NULL
// base marks a free slot.
typedef struct LiveView {
    void *base;
    size_t length;
} LiveView;

enum { kMaxViews = 256 };
// Zero-initialised, so every slot starts free; at most 256 views can be live at once, and
// MapViewOfFile fails with ERROR_NOT_ENOUGH_MEMORY once all are taken.
static LiveView s_views[kMaxViews];

// The platform places views at multiples of its allocation granularity.
static const unsigned long long kGranularity = 65536;

// Only file-backed, unnamed, read-only or read-write mappings are made, and the last error is set
// on every return, to 0 on success.
HANDLE WINAPI CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes,
                                 DWORD flProtect, DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow,
                                 LPCWSTR lpName)
{
    HANDLE result = NULL;
    DWORD err = 0;
    QelWin32Object *file = NULL;
    // The low byte holds the page protection; the higher section and cache flags are dropped
    // before the check below.
    DWORD protect = flProtect & 0xFFUL;
    // The two halves form one 64-bit size, e.g. high 1 and low 0x10 give 0x100000010.
    unsigned long long size = ((unsigned long long)(dwMaximumSizeHigh & 0xFFFFFFFFUL) << 32) |
                              (dwMaximumSizeLow & 0xFFFFFFFFUL);
    struct stat st;
    int fd = -1;
    (void)lpFileMappingAttributes;

    if (hFile == INVALID_HANDLE_VALUE || lpName != NULL ||
        (protect != PAGE_READONLY && protect != PAGE_READWRITE)) {
        // Mappings backed by the paging file and named mappings are not offered.
        err = ERROR_INVALID_PARAMETER;
        goto done;
    }
    file = qel_win32_object(hFile, QEL_WIN32_FILE);
    if (!file) {
        err = ERROR_INVALID_HANDLE;
        goto done;
    }
    if (!file->canRead || (protect == PAGE_READWRITE && !file->canWrite)) {
        err = ERROR_ACCESS_DENIED;
        goto done;
    }
    if (fstat(file->fd, &st) != 0) {
        err = qel_win32_error_of_errno(errno);
        goto done;
    }
    // A size of 0 means the file's current size, so an empty file cannot be mapped.
    if (size == 0) {
        size = (unsigned long long)st.st_size;
        if (size == 0) {
            err = ERROR_FILE_INVALID;
            goto done;
        }
    } else if (size > (unsigned long long)st.st_size) {
        // A read-only mapping cannot grow the file, so a size past its end is refused; a
        // read-write one extends it first.
        if (protect == PAGE_READONLY) {
            err = ERROR_NOT_ENOUGH_MEMORY;
            goto done;
        }
        if (ftruncate(file->fd, (off_t)size) != 0) {
            err = qel_win32_error_of_errno(errno);
            goto done;
        }
    }
    // The mapping outlives the file handle, as on the platform.
    fd = fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        err = qel_win32_error_of_errno(errno);
        goto done;
    }
    result = qel_win32_new_object(QEL_WIN32_MAPPING, fd, 1, protect == PAGE_READWRITE);
    if (!result) {
        err = ERROR_NOT_ENOUGH_MEMORY;
        goto done;
    }
    ((QelWin32Object *)result)->size = size;
    // The mapping object now owns the duplicate, so the cleanup below must not close it.
    fd = -1;
done:
    if (fd >= 0)
        close(fd);
    SetLastError(err);
    return result;
}

// Success leaves the last error untouched; only failures set it.
LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                            DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                            SIZE_T dwNumberOfBytesToMap)
{
    void *view = NULL;
    DWORD err = 0;
    QelWin32Object *mapping = qel_win32_object(hFileMappingObject, QEL_WIN32_MAPPING);
    unsigned long long offset = ((unsigned long long)(dwFileOffsetHigh & 0xFFFFFFFFUL) << 32) |
                                (dwFileOffsetLow & 0xFFFFFFFFUL);
    unsigned long long length = dwNumberOfBytesToMap;
    int writable = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
    int slot = -1;

    if (!mapping) {
        err = ERROR_INVALID_HANDLE;
        goto done;
    }
    if (!(dwDesiredAccess & (FILE_MAP_READ | FILE_MAP_WRITE)) || (writable && !mapping->canWrite)) {
        err = ERROR_ACCESS_DENIED;
        goto done;
    }
    // For example, offset 0x30000 passes, while 0x31000 fails with ERROR_MAPPED_ALIGNMENT.
    if (offset % kGranularity != 0) {
        err = ERROR_MAPPED_ALIGNMENT;
        goto done;
    }
    if (offset >= mapping->size) {
        err = ERROR_INVALID_PARAMETER;
        goto done;
    }
    // Zero maps from the offset to the mapping's end, e.g. size 200000 at offset 131072 gives
    // 68928 bytes.
    if (length == 0)
        length = mapping->size - offset;
    if (length > mapping->size - offset) {
        err = ERROR_ACCESS_DENIED;
        goto done;
    }
    // A free slot is reserved before mmap, so a full table fails without creating a view that
    // could never be unmapped.
    for (int i = 0; i < kMaxViews && slot < 0; i++) {
        if (s_views[i].base == NULL)
            slot = i;
    }
    if (slot < 0) {
        err = ERROR_NOT_ENOUGH_MEMORY;
        goto done;
    }
    // Pages come in as they are first touched, as the platform's views do.
    view = mmap(NULL, (size_t)length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                mapping->fd, (off_t)offset);
    if (view == MAP_FAILED) {
        view = NULL;
        // ENOMEM is mapped explicitly because a failed mmap most often reports it.
        err = errno == ENOMEM ? (DWORD)ERROR_NOT_ENOUGH_MEMORY : qel_win32_error_of_errno(errno);
        goto done;
    }
    s_views[slot].base = view;
    s_views[slot].length = (size_t)length;
done:
    if (!view)
        SetLastError(err);
    return view;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress)
{
    int slot = -1;
    for (int i = 0; i < kMaxViews && slot < 0; i++) {
        // NULL is skipped because free slots hold NULL and must not match.
        if (lpBaseAddress != NULL && s_views[i].base == lpBaseAddress)
            slot = i;
    }
    if (slot < 0) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    // The recorded length unmaps the whole view; the slot is then cleared for reuse.
    munmap(s_views[slot].base, s_views[slot].length);
    s_views[slot].base = NULL;
    s_views[slot].length = 0;
    return TRUE;
}
