/*
 * Implements the file calls of pe_file.h on Win32 handles, with a QelPeFile carrying the HANDLE
 * cast to an integer. Each read or write passes its offset in an OVERLAPPED and loops in chunks
 * until the whole range is done. Failures are the GetLastError codes, or a fixed code when none is
 * set. reserve and truncate set the length through the handle's file pointer, which the positioned
 * reads and writes do not depend on.
 */
#include "pe_file.h"

#ifdef _WIN32

#include <windows.h>

static constexpr uint32_t kReadFault = 30, kWriteFault = 29, kAccessDenied = 5, kDiskFull = 112;
static constexpr DWORD kHandleDiskFull = 39;  // ERROR_HANDLE_DISK_FULL: the same thing, said by some file systems
static constexpr DWORD kChunk = 1u << 30;     // one ReadFile or WriteFile moves at most this many bytes

static HANDLE handle_of(QelPeFile file) { return reinterpret_cast<HANDLE>(file); }

// Turns 39 into 112, so callers test a single code for a full disk. A last error of 0 yields
// `otherwise`.
static uint32_t last_error(uint32_t otherwise)
{
    const DWORD e = GetLastError();
    if (e == kHandleDiskFull) return kDiskFull;
    return e ? uint32_t(e) : otherwise;
}

// On this synchronous handle, the OVERLAPPED only carries the offset for one call. For example,
// 0x100000010 splits into Offset 0x10 and OffsetHigh 1.
static OVERLAPPED at_offset(uint64_t offset)
{
    OVERLAPPED o;
    ZeroMemory(&o, sizeof o);
    o.Offset = DWORD(offset & 0xFFFFFFFFu);
    o.OffsetHigh = DWORD(offset >> 32);
    return o;
}

uint32_t qel_pe_file_open(const wchar_t *path, QelPeFile *file)
{
    *file = -1;
    // Readers may look on; nobody else may write or delete while the section is rewritten.
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error(kAccessDenied);
    // Pipes, consoles and other handles that are not disk files get 5, the same code the POSIX
    // layer gives for anything that is not a regular file.
    uint32_t result = GetFileType(h) == FILE_TYPE_DISK ? 0 : kAccessDenied;
    if (result == 0) *file = reinterpret_cast<QelPeFile>(h);
    else CloseHandle(h);
    return result;
}

uint32_t qel_pe_file_close(QelPeFile file)
{
    return CloseHandle(handle_of(file)) ? 0 : last_error(kWriteFault);
}

uint32_t qel_pe_file_size(QelPeFile file, uint64_t *size)
{
    LARGE_INTEGER length;
    if (!GetFileSizeEx(handle_of(file), &length)) return last_error(kReadFault);
    *size = uint64_t(length.QuadPart);
    return 0;
}

uint32_t qel_pe_file_read(QelPeFile file, uint8_t *to, uint64_t size, uint64_t offset)
{
    uint64_t done = 0;
    uint32_t result = 0;
    while (done < size && result == 0) {
        // ReadFile takes a DWORD length, so a range longer than kChunk is moved in several calls.
        const DWORD want = size - done < kChunk ? DWORD(size - done) : kChunk;
        OVERLAPPED o = at_offset(offset + done);
        DWORD got = 0;
        if (!ReadFile(handle_of(file), to + done, want, &got, &o)) result = last_error(kReadFault);
        else if (got == 0) result = kReadFault;
        done += got;
    }
    return result;
}

uint32_t qel_pe_file_write(QelPeFile file, const uint8_t *from, uint64_t size, uint64_t offset)
{
    uint64_t done = 0;
    uint32_t result = 0;
    while (done < size && result == 0) {
        const DWORD want = size - done < kChunk ? DWORD(size - done) : kChunk;
        OVERLAPPED o = at_offset(offset + done);
        DWORD put = 0;
        if (!WriteFile(handle_of(file), from + done, want, &put, &o)) result = last_error(kWriteFault);
        else if (put == 0) result = kWriteFault;
        done += put;
    }
    return result;
}

static uint32_t set_length(HANDLE h, uint64_t size)
{
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(size);
    // SetEndOfFile cuts or extends the file at the file pointer, so the pointer is moved there
    // first.
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return last_error(kWriteFault);
    return 0;
}

// Setting the end of file claims the clusters, so a full disk is found here, not in the middle of
// moving the tail.
uint32_t qel_pe_file_reserve(QelPeFile file, uint64_t oldSize, uint64_t newSize)
{
    if (newSize <= oldSize) return 0;
    const uint32_t result = set_length(handle_of(file), newSize);
    // Puts the old length back; a failure in that second call goes unreported.
    if (result != 0) (void)set_length(handle_of(file), oldSize);
    return result;
}

uint32_t qel_pe_file_truncate(QelPeFile file, uint64_t size)
{
    return set_length(handle_of(file), size);
}

uint32_t qel_pe_file_map(QelPeFile file, uint64_t size, const uint8_t **view)
{
    // In a 32-bit process, a 64-bit size can exceed what one view can span.
    if (size > SIZE_T(-1)) return 8;  // ERROR_NOT_ENOUGH_MEMORY: no room for the view in this process
    // Sizes of 0 and 0 map the file at its current length, and the view then takes only the first
    // `size` bytes of it.
    HANDLE mapping = CreateFileMappingW(handle_of(file), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) return last_error(kReadFault);
    uint32_t result = 0;
    const void *at = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, SIZE_T(size));
    if (!at) result = last_error(kReadFault);
    else *view = static_cast<const uint8_t *>(at);
    // The view keeps the mapping alive.
    CloseHandle(mapping);
    return result;
}

void qel_pe_file_unmap(const uint8_t *view, uint64_t)
{
    UnmapViewOfFile(view);
}

#endif
