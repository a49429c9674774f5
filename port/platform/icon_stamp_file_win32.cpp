// The game's files on Windows.
#include "icon_stamp_file.h"

#ifdef _WIN32

#include "icon_stamp_side_files.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

static HANDLE handle_of(const QelIconStampFile *f) { return static_cast<HANDLE>(f->handle); }

// The path is UTF-8 whatever the system's code page, so it is opened through the wide calls: a
// folder named in any script works. Sharing read, write and delete never stands in the way of a
// tool appending to the log, or of the swap that replaces the program. Only a disk file is taken:
// a read from a pipe without a writer, or from a serial port, waits for ever.
QelIconStampOpened qel_icon_stamp_file_open(const char *path, QelIconStampFile *f)
{
    QelIconStampOpened result = kQelFileOpenFailed;
    wchar_t *wide = NULL;
    HANDLE handle = INVALID_HANDLE_VALUE;
    f->handle = INVALID_HANDLE_VALUE;
    f->fd = -1;
    f->size = 0;
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, NULL, 0);
    if (units > 0 && (wide = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * size_t(units)))) != NULL &&
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, units) == units) {
        handle = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        LARGE_INTEGER size;
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) result = kQelFileMissing;
            if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) result = kQelFileBusy;
        } else if (GetFileType(handle) == FILE_TYPE_DISK && GetFileSizeEx(handle, &size) && size.QuadPart >= 0) {
            f->handle = handle;
            f->size = uint64_t(size.QuadPart);
            result = kQelFileOpened;
        } else {
            CloseHandle(handle);
        }
    }
    free(wide);
    return result;
}

void qel_icon_stamp_file_close(QelIconStampFile *f)
{
    if (handle_of(f) != INVALID_HANDLE_VALUE) CloseHandle(handle_of(f));
    f->handle = INVALID_HANDLE_VALUE;
}

int qel_icon_stamp_file_read_at(void *file, uint64_t at, void *to, size_t n)
{
    const QelIconStampFile *f = static_cast<const QelIconStampFile *>(file);
    unsigned char *p = static_cast<unsigned char *>(to);
    while (n > 0) {
        OVERLAPPED where;
        memset(&where, 0, sizeof where);
        where.Offset = DWORD(at & 0xFFFFFFFFu);
        where.OffsetHigh = DWORD(at >> 32);
        const DWORD ask = n > 0x10000000u ? 0x10000000u : DWORD(n);
        DWORD got = 0;
        if (!ReadFile(handle_of(f), p, ask, &got, &where) || got == 0) return -1;
        p += got;
        at += got;
        n -= got;
    }
    return 0;
}

// The search takes the names that begin with the program's, in any letter case as the system
// compares names; the rest of each is then read by the tool's own rule.
int qel_icon_stamp_side_files_left(const char *path, QelSideFilesWhere where)
{
    static const wchar_t kSearch[] = L".stamp-*";
    enum { kSearchUnits = sizeof kSearch / sizeof kSearch[0] };
    int found = 0;
    wchar_t *wide = NULL;
    const int units = path && path[0] ? MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, NULL, 0) : 0;
    if (units > 1 &&
        (wide = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * (size_t(units) + kSearchUnits)))) != NULL &&
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, units) == units &&
        (where == kQelSideFilesBeside ||
         (GetFileAttributesW(wide) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND))) {
        size_t nameAt = size_t(units) - 1;
        while (nameAt > 0 && wide[nameAt - 1] != L'\\' && wide[nameAt - 1] != L'/' && wide[nameAt - 1] != L':')
            --nameAt;
        const size_t nameLength = size_t(units) - 1 - nameAt;
        memcpy(wide + units - 1, kSearch, sizeof kSearch);
        WIN32_FIND_DATAW entry;
        HANDLE search = nameLength > 0 ? FindFirstFileW(wide, &entry) : INVALID_HANDLE_VALUE;
        if (search != INVALID_HANDLE_VALUE) {
            do {
                found = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                        wcslen(entry.cFileName) > nameLength &&
                        CompareStringOrdinal(entry.cFileName, int(nameLength), wide + nameAt, int(nameLength), TRUE) ==
                            CSTR_EQUAL &&
                        qel_icon_stamp_side_file_rest(entry.cFileName + nameLength);
            } while (!found && FindNextFileW(search, &entry));
            FindClose(search);
        }
    }
    free(wide);
    return found;
}

#endif
