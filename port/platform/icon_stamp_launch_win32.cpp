// Starting the tool on Windows: the program's own path, the tool's usual path, starting the tool
// so that it outlives the game, and the one call at exit that does it all.
#ifdef _WIN32

#include "icon_stamp_run_checks.h"
#include "pe_format.h"

#include <windows.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// The platform's longest command line and path, in UTF-16 units with the terminating zero.
enum { kWideUnits = 32768 };

const wchar_t kToolName[] = L"qel_icon_stamp.exe";

}  // namespace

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
    unsigned char dos[kQelDosHeaderSize];
    // The signature, the COFF header and the optional header's magic.
    unsigned char nt[kQelPeSignatureSize + kQelCoffHeaderSize + 2];
    LARGE_INTEGER size;
    if (GetFileType(image) == FILE_TYPE_DISK && GetFileSizeEx(image, &size) && size.QuadPart >= kQelDosHeaderSize &&
        read_image_at(image, 0, dos, sizeof dos) && qel_pe_is_dos_header(dos, sizeof dos)) {
        const uint64_t ntAt = qel_rd32(dos + kQelDosPeOffset);
        if (ntAt <= uint64_t(size.QuadPart) && uint64_t(size.QuadPart) - ntAt >= sizeof nt &&
            read_image_at(image, ntAt, nt, sizeof nt) && qel_pe_is_signature(nt)) {
            const unsigned char *coff = nt + kQelPeSignatureSize;
            const uint32_t characteristics = qel_rd16(coff + kQelCoffCharacteristics);
            const uint32_t optionalSize = qel_rd16(coff + kQelCoffOptionalSize);
            const uint32_t magic = qel_rd16(coff + kQelCoffHeaderSize + kQelOptMagic);
            const int executable =
                (characteristics & kQelFileExecutableImage) != 0 && (characteristics & kQelFileDll) == 0;
            if (executable && optionalSize >= 2 && qel_pe_directories_at(magic) != 0) code = 0;
        }
    }
    if (code == 0) {
        *held = image;
    } else {
        CloseHandle(image);
    }
    return code;
}

// ---- what the tool inherits: the game's process, and nothing else ------------------------------

// A handle of this process that the tool inherits, to wait for the game to end: it may wait for
// the process and ask which process it is, nothing more. NULL with the last error set.
static HANDLE game_for_tool(void)
{
    HANDLE game = NULL;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &game,
                         SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0))
        return NULL;
    return game;
}

// An attribute list that lets the tool inherit `*handle` alone, whatever else of the game's is
// inheritable (a launcher's pipe, say, that it reads until every holder let go). `*handle` must
// outlive the list's use. NULL with the last error set.
static LPPROC_THREAD_ATTRIBUTE_LIST inherit_only(HANDLE *handle)
{
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(NULL, 1, 0, &size);
    LPPROC_THREAD_ATTRIBUTE_LIST list = size > 0 ? static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(malloc(size)) : NULL;
    if (!list) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        free(list);
        return NULL;
    }
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle, sizeof *handle, NULL,
                                   NULL)) {
        const DWORD e = GetLastError();
        DeleteProcThreadAttributeList(list);
        free(list);
        SetLastError(e);
        return NULL;
    }
    return list;
}

static void free_attributes(LPPROC_THREAD_ATTRIBUTE_LIST list)
{
    if (!list) return;
    DeleteProcThreadAttributeList(list);
    free(list);
}

static const wchar_t kGameVariable[] = L"" QEL_ICON_STAMP_GAME_PROCESS;
enum { kGameVariableLength = sizeof kGameVariable / sizeof kGameVariable[0] - 1 };

// The length of the name of the environment entry `entry` ("NAME=value"); a hidden entry such as
// "=C:=C:\Games" keeps its leading '=' in its name.
static size_t name_length(const wchar_t *entry)
{
    size_t n = entry[0] == L'=' ? 1 : 0;
    while (entry[n] && entry[n] != L'=') ++n;
    return n;
}

// Compares two environment names as the platform sorts its blocks: case-insensitively, by code.
static int compare_names(const wchar_t *a, size_t an, const wchar_t *b, size_t bn)
{
    const int order = CompareStringOrdinal(a, int(an), b, int(bn), TRUE);
    return order == CSTR_LESS_THAN ? -1 : order == CSTR_GREATER_THAN ? 1 : 0;
}

// The game's environment for the tool: the game's own, with QEL_ICON_STAMP_GAME_PROCESS naming
// `game` (in place of any such entry the game had), sorted in where the block's order puts it.
// Freed with free(); NULL with the last error set.
static wchar_t *environment_naming(HANDLE game)
{
    wchar_t entry[kGameVariableLength + 24];
    memcpy(entry, kGameVariable, sizeof kGameVariable - sizeof kGameVariable[0]);
    wchar_t digits[21];
    size_t count = 0;
    uintptr_t value = reinterpret_cast<uintptr_t>(game);
    do {
        digits[count++] = wchar_t(L'0' + value % 10);
        value /= 10;
    } while (value > 0);
    size_t at = kGameVariableLength;
    entry[at++] = L'=';
    while (count > 0) entry[at++] = digits[--count];
    entry[at++] = 0;
    const size_t entryUnits = at;

    wchar_t *own = GetEnvironmentStringsW();
    if (!own) return NULL;
    size_t ownUnits = 0;
    while (own[ownUnits]) ownUnits += wcslen(own + ownUnits) + 1;
    wchar_t *block = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * (ownUnits + entryUnits + 1)));
    if (block) {
        size_t put = 0;
        int placed = 0;
        for (const wchar_t *e = own; *e; e += wcslen(e) + 1) {
            const size_t n = name_length(e);
            const int order = e[0] == L'=' ? -1 : compare_names(e, n, kGameVariable, kGameVariableLength);
            if (order == 0) continue;
            if (!placed && order > 0) {
                memcpy(block + put, entry, sizeof(wchar_t) * entryUnits);
                put += entryUnits;
                placed = 1;
            }
            const size_t units = wcslen(e) + 1;
            memcpy(block + put, e, sizeof(wchar_t) * units);
            put += units;
        }
        if (!placed) {
            memcpy(block + put, entry, sizeof(wchar_t) * entryUnits);
            put += entryUnits;
        }
        block[put] = 0;
    }
    FreeEnvironmentStringsW(own);
    if (!block) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

int qel_icon_stamp_launch(const char *toolPath, const char *exePath, const char *icoPath, const char *stamp,
                          const char *logPath, unsigned long *error)
{
    const char *const argument[5] = {toolPath, exePath, icoPath, stamp, logPath};
    char *line = NULL;
    wchar_t *wideLine = NULL;
    wchar_t *wideTool = NULL;
    HANDLE image = INVALID_HANDLE_VALUE;
    HANDLE game = NULL;
    LPPROC_THREAD_ATTRIBUTE_LIST inherited = NULL;
    wchar_t *environment = NULL;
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
    if (code == 0 && !(game = game_for_tool())) code = GetLastError();
    if (code == 0 && !(inherited = inherit_only(&game))) code = GetLastError();
    if (code == 0 && !(environment = environment_naming(game))) code = GetLastError();
    if (code == 0) {
        // The tool is named as the program to start, so that the command line's first word is never
        // searched for (a "C:\Program" would otherwise be tried first). It opens no window and
        // works at a lower priority while the player goes on; of the game's handles it inherits
        // only the game's process, not even the standard streams (Wine would hand them over even
        // past the list), so a launcher reading the game's output sees it end with the game.
        STARTUPINFOEXW startup;
        PROCESS_INFORMATION process;
        memset(&startup, 0, sizeof startup);
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.lpAttributeList = inherited;
        // Started suspended, so that the priority is set before it runs even where the creation
        // flag for it is ignored (Wine, and so Proton, leaves the tool at normal priority).
        const DWORD flags = CREATE_NO_WINDOW | BELOW_NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED |
                            EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
        BOOL started = CreateProcessW(wideTool, wideLine, NULL, NULL, TRUE, flags | CREATE_BREAKAWAY_FROM_JOB,
                                      environment, NULL, &startup.StartupInfo, &process);
        int insideJob = 0;
        // A job that allows neither breaking away nor silent breakaway refuses the flag with error 5:
        // the tool then starts inside the job, and ends when the job ends.
        if (!started && GetLastError() == ERROR_ACCESS_DENIED) {
            insideJob = 1;
            started = CreateProcessW(wideTool, wideLine, NULL, NULL, TRUE, flags, environment, NULL,
                                     &startup.StartupInfo, &process);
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
    // The tool holds its own copy of the game's handle now; this one would only leak into
    // whatever else the game starts.
    if (game) CloseHandle(game);
    free_attributes(inherited);
    free(environment);
    free(line);
    free(wideLine);
    free(wideTool);
    if (error) *error = result >= 0 ? 0 : code;
    return result;
}

// ---- the one call at exit --------------------------------------------------------------------

int qel_icon_stamp_own_path(char *out, size_t size)
{
    if (!out || size == 0) return -1;
    out[0] = 0;
    int result = -1;
    wchar_t *path = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * kWideUnits));
    const DWORD n = path ? GetModuleFileNameW(NULL, path, kWideUnits) : 0;
    // A result of the whole room means the path was cut.
    if (n > 0 && n < kWideUnits) result = to_utf8(path, out, size);
    free(path);
    return result;
}

// Whether `path` is relative to the working folder: neither "C:..." (a drive, also the drive's own
// working folder, which is not the program's to choose) nor "\\..." or "\..." or their "/" forms.
static int relative_path(const char *path)
{
    const unsigned char c = static_cast<unsigned char>(path[0]);
    if (c == '\\' || c == '/') return 0;
    const int letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return letter && path[1] == ':' ? 0 : 1;
}

// `path` in `out` (room for QEL_ICON_STAMP_PATH_SIZE bytes): a relative one after the folder of the
// program `exe`, anything else as it is. 0, or the system's error code.
static DWORD from_program_folder(const char *exe, const char *path, char *out)
{
    size_t folder = 0;
    if (path[0] != 0 && relative_path(path))
        for (size_t i = 0; exe[i] != 0; ++i)
            if (exe[i] == '\\' || exe[i] == '/') folder = i + 1;
    const size_t length = strlen(path);
    if (uint64_t(folder) + length + 1 > QEL_ICON_STAMP_PATH_SIZE) return ERROR_FILENAME_EXCED_RANGE;
    memcpy(out, exe, folder);
    memcpy(out + folder, path, length + 1);
    return 0;
}

int qel_icon_stamp_at_exit(const char *ico, const char *stamp, const char *log, const char **why,
                           unsigned long *error)
{
    const char *reason = "the tool could not be started";
    DWORD code = 0;
    int result = -1;
    // The program's path, the tool's, and the icon's and the log's as the tool gets them.
    char *room = NULL;
    if (!ico || !log) code = ERROR_INVALID_PARAMETER;
    if (code == 0 && !(room = static_cast<char *>(malloc(4 * size_t(QEL_ICON_STAMP_PATH_SIZE)))))
        code = ERROR_NOT_ENOUGH_MEMORY;
    char *exe = room;
    char *tool = room ? room + QEL_ICON_STAMP_PATH_SIZE : NULL;
    char *icoPath = room ? room + 2 * size_t(QEL_ICON_STAMP_PATH_SIZE) : NULL;
    char *logPath = room ? room + 3 * size_t(QEL_ICON_STAMP_PATH_SIZE) : NULL;
    if (code == 0 && (qel_icon_stamp_own_path(exe, QEL_ICON_STAMP_PATH_SIZE) != 0 ||
                      qel_icon_stamp_tool_path(tool, QEL_ICON_STAMP_PATH_SIZE) != 0)) {
        reason = "the program's own path could not be found";
        result = 0;
    }
    if (code == 0 && result < 0) code = from_program_folder(exe, ico, icoPath);
    if (code == 0 && result < 0) code = from_program_folder(exe, log, logPath);
    // Input that the tool refuses at every start would cost a tool start and a line at every exit,
    // and its lines (a usage line names no program) neither stop the next try nor start the back-off.
    const char *refused = code == 0 && result < 0 ? qel_icon_stamp_input_refusal(icoPath, stamp, logPath) : NULL;
    if (refused) {
        reason = refused;
        result = 0;
    }
    if (code == 0 && result < 0) {
        if (qel_icon_stamp_should_run(exe, stamp, logPath, &reason) == 1) {
            unsigned long started = 0;
            if (qel_icon_stamp_launch(tool, exe, icoPath, stamp, logPath, &started) >= 0) {
                reason = NULL;
                result = 1;
            } else {
                reason = "the tool could not be started";
                code = DWORD(started);
            }
        } else {
            result = 0;
        }
    }
    free(room);
    if (result < 0 && code == 0) code = ERROR_INVALID_FUNCTION;
    if (why) *why = reason;
    if (error) *error = result < 0 ? code : 0;
    return result;
}

#endif
