// The game's calls that only Windows has: its own stamp through its module, the tool's usual
// path, and starting the tool so that it outlives the game.
#ifdef _WIN32

#include "icon_stamp.h"
#include "icon_stamp_bytes.h"

#include <windows.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The platform's longest command line and path, in UTF-16 units with the terminating zero.
enum { kWideUnits = 32768 };

const wchar_t kToolName[] = L"qel_icon_stamp.exe";

}  // namespace

// Whether the `n` bytes at `bytes` lie inside the image of the module `self`. The loader hands on
// a resource's size as its data entry claims it, however far past the image that reaches; the
// image's own SizeOfImage bounds it (the loader mapped and checked the headers it reads here).
static int inside_image(HMODULE self, const void *bytes, uint64_t n)
{
    const unsigned char *base = reinterpret_cast<const unsigned char *>(self);
    const unsigned char *at = static_cast<const unsigned char *>(bytes);
    const uint64_t imageSize = rd32(base + rd32(base + 60) + 24 + 56);
    if (at < base) return 0;
    const uint64_t offset = uint64_t(at - base);
    return offset <= imageSize && imageSize - offset >= n ? 1 : 0;
}

int qel_icon_stamp_read_own(char *out, size_t size)
{
    if (!out || size == 0) return -1;
    out[0] = 0;
    // The running program's module and its resources stay loaded for its whole life: nothing here
    // is released.
    HMODULE self = GetModuleHandleW(NULL);
    HRSRC found = self ? FindResourceExW(self, MAKEINTRESOURCEW(10), L"QEL_ICON_STAMP",
                                         MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL))
                       : NULL;
    const DWORD n = found ? SizeofResource(self, found) : 0;
    HGLOBAL loaded = n ? LoadResource(self, found) : NULL;
    const void *bytes = loaded ? LockResource(loaded) : NULL;
    return bytes && inside_image(self, bytes, n) ? qel_icon_stamp_read(out, size, bytes, n) : -1;
}

// `wide` as UTF-8 in `out`; 0, or -1 with `out` emptied.
static int to_utf8(const wchar_t *wide, char *out, size_t size)
{
    const int room = size > size_t(INT_MAX) ? INT_MAX : int(size);
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, out, room, NULL, NULL) > 0) return 0;
    out[0] = 0;
    return -1;
}

int qel_icon_stamp_tool_path(char *out, size_t size)
{
    if (!out || size == 0) return -1;
    out[0] = 0;
    int result = -1;
    wchar_t *path = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * kWideUnits));
    const DWORD n = path ? GetModuleFileNameW(NULL, path, kWideUnits) : 0;
    // A result of the whole room means the path was cut.
    if (n > 0 && n < kWideUnits) {
        DWORD folder = n;
        while (folder > 0 && path[folder - 1] != L'\\' && path[folder - 1] != L'/') --folder;
        if (folder > 0 && uint64_t(folder) + sizeof kToolName / sizeof kToolName[0] <= kWideUnits) {
            memcpy(path + folder, kToolName, sizeof kToolName);
            result = to_utf8(path, out, size);
        }
    }
    free(path);
    return result;
}

// `text` (UTF-8) as UTF-16 in `wide`, room for `units`; 0, or the system's error code.
static DWORD to_wide(const char *text, wchar_t *wide, int units)
{
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, units) > 0) return 0;
    const DWORD e = GetLastError();
    return e == ERROR_INSUFFICIENT_BUFFER ? DWORD(ERROR_FILENAME_EXCED_RANGE) : e != 0 ? e : DWORD(ERROR_INVALID_DATA);
}

// The bytes of the file behind `image` at `at`, all `n` of them; 0 when they are not all there.
static int read_image_at(HANDLE image, uint64_t at, unsigned char *to, DWORD n)
{
    OVERLAPPED where;
    memset(&where, 0, sizeof where);
    where.Offset = DWORD(at & 0xFFFFFFFFu);
    where.OffsetHigh = DWORD(at >> 32);
    DWORD got = 0;
    return ReadFile(image, to, n, &got, &where) && got == n ? 1 : 0;
}

// Opens the tool's file and checks that it is a program image: a disk file with the MZ and PE
// headers of an executable that is not a DLL. CreateProcessW hands anything else it is given, a
// batch file whatever its name, to the command interpreter, which would read the stamp and the
// paths as commands. The handle denies writing and deleting (a rename too), so the file checked
// is the file started as long as it is held: until CreateProcessW has returned. 0 with the handle
// in `*held`, or the error code (193 for a file that is not a program image) with none.
static DWORD open_tool_image(const wchar_t *path, HANDLE *held)
{
    *held = INVALID_HANDLE_VALUE;
    HANDLE image = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (image == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        return e != 0 ? e : DWORD(ERROR_FILE_NOT_FOUND);
    }
    DWORD code = ERROR_BAD_EXE_FORMAT;
    unsigned char dos[64];
    unsigned char nt[4 + 20 + 2];
    LARGE_INTEGER size;
    if (GetFileType(image) == FILE_TYPE_DISK && GetFileSizeEx(image, &size) && size.QuadPart >= 64 &&
        read_image_at(image, 0, dos, sizeof dos) && dos[0] == 'M' && dos[1] == 'Z') {
        const uint64_t ntAt = rd32(dos + 60);
        if (ntAt <= uint64_t(size.QuadPart) && uint64_t(size.QuadPart) - ntAt >= sizeof nt &&
            read_image_at(image, ntAt, nt, sizeof nt) && nt[0] == 'P' && nt[1] == 'E' && nt[2] == 0 && nt[3] == 0) {
            const uint32_t characteristics = rd16(nt + 4 + 18);
            const uint32_t optionalSize = rd16(nt + 4 + 16);
            const uint32_t magic = rd16(nt + 24);
            const int executable = (characteristics & 0x0002u) != 0 && (characteristics & 0x2000u) == 0;
            if (executable && optionalSize >= 2 && (magic == 0x10B || magic == 0x20B)) code = 0;
        }
    }
    if (code == 0) {
        *held = image;
    } else {
        CloseHandle(image);
    }
    return code;
}

int qel_icon_stamp_launch(const char *toolPath, const char *exePath, const char *icoPath, const char *stamp,
                          const char *logPath, unsigned long *error)
{
    const char *const argument[5] = {toolPath, exePath, icoPath, stamp, logPath};
    char *line = NULL;
    wchar_t *wideLine = NULL;
    wchar_t *wideTool = NULL;
    HANDLE image = INVALID_HANDLE_VALUE;
    DWORD code = 0;
    int result = -1;
    for (int i = 0; i < 5; ++i)
        if (!argument[i]) code = ERROR_INVALID_PARAMETER;
    if (code == 0) {
        line = static_cast<char *>(malloc(QEL_ICON_STAMP_COMMAND_LINE_SIZE));
        wideLine = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * kWideUnits));
        wideTool = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * kWideUnits));
        if (!line || !wideLine || !wideTool) code = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (code == 0) {
        size_t used = 0;
        line[0] = 0;
        for (int i = 0; i < 5 && code == 0; ++i)
            if (qel_icon_stamp_quote(line, QEL_ICON_STAMP_COMMAND_LINE_SIZE, &used, argument[i]) != 0)
                code = ERROR_FILENAME_EXCED_RANGE;
    }
    if (code == 0) code = to_wide(line, wideLine, kWideUnits);
    if (code == 0) code = to_wide(toolPath, wideTool, kWideUnits);
    if (code == 0) code = open_tool_image(wideTool, &image);
    if (code == 0) {
        // The tool is named as the program to start, so that the command line's first word is never
        // searched for (a "C:\Program" would otherwise be tried first). It opens no window and
        // works at a lower priority while the player goes on; it inherits nothing of the game's.
        STARTUPINFOW startup;
        PROCESS_INFORMATION process;
        memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        // Started suspended, so that the priority is set before it runs even where the creation
        // flag for it is ignored (Wine, and so Proton, leaves the tool at normal priority).
        const DWORD flags = CREATE_NO_WINDOW | BELOW_NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED;
        BOOL started = CreateProcessW(wideTool, wideLine, NULL, NULL, FALSE, flags | CREATE_BREAKAWAY_FROM_JOB,
                                      NULL, NULL, &startup, &process);
        int insideJob = 0;
        // A job that allows neither breaking away nor silent breakaway refuses the flag with error 5:
        // the tool then starts inside the job, and ends when the job ends.
        if (!started && GetLastError() == ERROR_ACCESS_DENIED) {
            insideJob = 1;
            started = CreateProcessW(wideTool, wideLine, NULL, NULL, FALSE, flags, NULL, NULL, &startup, &process);
        }
        if (started) {
            SetPriorityClass(process.hProcess, BELOW_NORMAL_PRIORITY_CLASS);
            if (ResumeThread(process.hThread) != DWORD(-1)) {
                result = insideJob;
            } else {
                // A tool that never runs must not stay behind, suspended, holding nothing.
                code = GetLastError();
                TerminateProcess(process.hProcess, 1);
            }
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        } else {
            code = GetLastError();
        }
        if (result < 0 && code == 0) code = ERROR_INVALID_FUNCTION;
    }
    if (image != INVALID_HANDLE_VALUE) CloseHandle(image);
    free(line);
    free(wideLine);
    free(wideTool);
    if (error) *error = result >= 0 ? 0 : code;
    return result;
}

#endif
