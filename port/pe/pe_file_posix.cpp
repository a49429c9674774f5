/*
 * Implements the file calls of pe_file.h with POSIX descriptors, and reports each failure as the
 * Win32 error number the engine expects. A wide path is first turned into the bytes the system
 * names files by (path_bytes) and then opened. Reads and writes are positioned (pread, pwrite) and
 * loop until the whole range has moved, so the descriptor's own offset is never used. The
 * descriptor that open returns is what reserve, truncate and map take, and the caller closes it
 * with qel_pe_file_close.
 */
#include "pe_file.h"

#ifndef _WIN32

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

// The codes are the platform's own numbers, so the engine reports what the platform's calls report.
static uint32_t error_of_errno(int e)
{
    // Each errno listed maps to one Win32 code, for example ENOENT to 2. An errno not listed
    // becomes 31, and 0 stays 0 so that a success passes through.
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

// Codes with no errno behind them: 30 for a read that met the end of the file, 29 for a write that
// moved nothing, and 8, 123, 3 and 5, which path_bytes, open_error and qel_pe_file_open give
// themselves.
static constexpr uint32_t kReadFault = 30, kWriteFault = 29, kNotEnoughMemory = 8, kInvalidName = 123,
                          kPathNotFound = 3, kAccessDenied = 5;

// Writes the UTF-8 bytes of one code point into `out` and returns how many there are, 1 to 4. The
// caller never passes a surrogate or anything above U+10FFFF. For U+00E9, 0xE9 >> 6 is 3, which
// gives 0xC3, and 0xE9 & 0x3F is 0x29, which gives 0xA9.
static size_t utf8_put(uint32_t cp, unsigned char *out)
{
    if (cp < 0x80) { out[0] = uint8_t(cp); return 1; }
    if (cp < 0x800) { out[0] = uint8_t(0xC0 | cp >> 6); out[1] = uint8_t(0x80 | (cp & 0x3F)); return 2; }
    if (cp < 0x10000) {
        out[0] = uint8_t(0xE0 | cp >> 12);
        out[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        out[2] = uint8_t(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = uint8_t(0xF0 | cp >> 18);
    out[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
    out[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
    out[3] = uint8_t(0x80 | (cp & 0x3F));
    return 4;
}

// The bytes the system knows a wide path by, as the Win32 layer names files: UTF-8, with
// U+DC80..U+DCFF standing for the single bytes 0x80..0xFF of a name that is not UTF-8, so every file
// the layer can name, the engine can open. A malloc'd block, or null with the error in `*result`.
static char *path_bytes(const wchar_t *path, uint32_t *result)
{
    const size_t length = wcslen(path);
    // Each wide unit yields at most 4 bytes, plus one byte for the terminator. When malloc fails,
    // the loop never runs and free gets null.
    unsigned char *bytes = static_cast<unsigned char *>(malloc(length * 4 + 1));
    *result = bytes ? 0 : kNotEnoughMemory;
    size_t at = 0;
    for (size_t i = 0; i < length && *result == 0; ++i) {
        const uint32_t c = uint32_t(path[i]);
        // U+DCE9, for example, becomes the single byte 0xE9. Any other surrogate half, or a value
        // above U+10FFFF, makes the name invalid (123).
        if (c >= 0xDC80u && c <= 0xDCFFu) bytes[at++] = uint8_t(c - 0xDC00u);
        else if ((c >= 0xD800u && c <= 0xDFFFu) || c > 0x10FFFFu) *result = kInvalidName;
        else at += utf8_put(c, bytes + at);
    }
    if (*result != 0) {
        free(bytes);
        return nullptr;
    }
    bytes[at] = 0;
    return reinterpret_cast<char *>(bytes);
}

// The platform tells a missing file (2) from a missing folder on its way (3).
static uint32_t open_error(int e, char *bytes)
{
    uint32_t code = error_of_errno(e);
    if (e != ENOENT) return code;
    // Cuts the path at its last slash, in place, and stats what comes before it: when that is
    // missing or is not a folder, the answer is 3. A name right under the root, such as "/x",
    // keeps 2.
    char *slash = strrchr(bytes, '/');
    struct stat st;
    if (bytes[0] == 0) return kPathNotFound;
    if (slash && slash != bytes) {
        *slash = 0;
        if (stat(bytes, &st) != 0 || !S_ISDIR(st.st_mode)) code = kPathNotFound;
    }
    return code;
}

uint32_t qel_pe_file_open(const wchar_t *path, QelPeFile *file)
{
    *file = -1;
    uint32_t result = 0;
    char *bytes = path_bytes(path, &result);
    int fd = -1;
    struct stat st;
    if (result == 0) {
        // O_CLOEXEC keeps the descriptor out of any program this process execs.
        fd = open(bytes, O_RDWR | O_CLOEXEC);
        if (fd < 0) result = open_error(errno, bytes);
    }
    if (result == 0 && fstat(fd, &st) != 0) result = error_of_errno(errno);
    // Folders, devices and pipes are refused with 5, as the Win32 layer refuses anything that is
    // not a disk file.
    if (result == 0 && !S_ISREG(st.st_mode)) result = kAccessDenied;
    if (result == 0) *file = fd;
    else if (fd >= 0) close(fd);
    free(bytes);
    return result;
}

uint32_t qel_pe_file_close(QelPeFile file)
{
    return close(int(file)) == 0 ? 0 : error_of_errno(errno);
}

uint32_t qel_pe_file_size(QelPeFile file, uint64_t *size)
{
    struct stat st;
    if (fstat(int(file), &st) != 0) return error_of_errno(errno);
    *size = uint64_t(st.st_size);
    return 0;
}

uint32_t qel_pe_file_read(QelPeFile file, uint8_t *to, uint64_t size, uint64_t offset)
{
    uint64_t done = 0;
    uint32_t result = 0;
    while (done < size && result == 0) {
        // A signal that comes before any byte has moved gives EINTR, and the call is repeated. A
        // return of 0 means the file ended first.
        const ssize_t got = pread(int(file), to + done, size_t(size - done), off_t(offset + done));
        if (got > 0) done += uint64_t(got);
        else if (got < 0 && errno == EINTR) continue;
        else result = got < 0 ? error_of_errno(errno) : kReadFault;
    }
    return result;
}

uint32_t qel_pe_file_write(QelPeFile file, const uint8_t *from, uint64_t size, uint64_t offset)
{
    uint64_t done = 0;
    uint32_t result = 0;
    while (done < size && result == 0) {
        const ssize_t put = pwrite(int(file), from + done, size_t(size - done), off_t(offset + done));
        // As in the read loop, except that a return of 0 here means the write made no progress.
        if (put > 0) done += uint64_t(put);
        else if (put < 0 && errno == EINTR) continue;
        else result = put < 0 ? error_of_errno(errno) : kWriteFault;
    }
    return result;
}

uint32_t qel_pe_file_reserve(QelPeFile file, uint64_t oldSize, uint64_t newSize)
{
    if (newSize <= oldSize) return 0;
    const int fd = int(file);
    // posix_fallocate returns its error number instead of setting errno, so `e` holds either kind
    // of answer.
    int e = posix_fallocate(fd, off_t(oldSize), off_t(newSize - oldSize));
    // File systems without allocation: the length alone, and a full disk shows at the first write.
    if (e == EINVAL || e == EOPNOTSUPP) e = ftruncate(fd, off_t(newSize)) == 0 ? 0 : errno;
    if (e == 0) return 0;
    (void)!ftruncate(fd, off_t(oldSize));
    return e ? error_of_errno(e) : kWriteFault;
}

uint32_t qel_pe_file_truncate(QelPeFile file, uint64_t size)
{
    return ftruncate(int(file), off_t(size)) == 0 ? 0 : error_of_errno(errno);
}

uint32_t qel_pe_file_map(QelPeFile file, uint64_t size, const uint8_t **view)
{
    // A private read-only view that is never written through. mmap refuses a size of 0.
    void *at = mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, int(file), 0);
    if (at == MAP_FAILED) return error_of_errno(errno);
    *view = static_cast<const uint8_t *>(at);
    return 0;
}

void qel_pe_file_unmap(const uint8_t *view, uint64_t size)
{
    // `size` must be the one that was given to qel_pe_file_map.
    munmap(const_cast<uint8_t *>(view), size_t(size));
}

#endif
