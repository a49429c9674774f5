// qel_icon_stamp: gives a game's own program file a new application icon and a stamp text.
//
// The game starts this tool as it exits:  qel_icon_stamp EXE ICO STAMP LOG
// The program file is never written in place. The tool makes a copy beside it, writes the icon
// resources and the stamp into the copy, clears the copy's COFF symbol pointer, reads the
// resources back, proves that the copy is still the same program, flushes it to disk, and only
// then swaps it in with a backup. Every outcome ends in one line of the log file; the exit status
// is 0 (stamped), 1 (not stamped) or 2 (input refused before anything was done beside the program).
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "extended_path.h"
#include "icon_stamp.h"
#include "pe_update.h"

#if defined(__GNUC__)
#define QEL_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#else
#define QEL_PRINTF(fmtIndex, firstArg)
#endif

enum {
    kPathChars = 32768,          // the longest path the platform's wide calls take, with its zero
    kMessageBytes = 1024,
    kLineBytes = 3200,           // time, marker, message, both paths and the line end, each at its longest
    kPathTextBytes = 1024,
    kErrorTextBytes = 600,
    kRefusalHeadBytes = 300,
    kRefusalTextBytes = 900,
    kSystemTextChars = 256,
    kSystemTextBytes = 512,
    kStampBytes = 256,
    kHeadBytes = 4096,           // the copy's first bytes: DOS header, PE signature, COFF header
};

static const DWORD kIconFileLimit = 0x1000000;  // 16 MiB; a file of exactly this size is read
static const DWORD kWaitStepMs = 100;
static const DWORD kWaitLimitMs = 10000;

// Codes used where the system gives none.
static const DWORD kErrInvalidData = 13;
static const DWORD kErrNotEnoughMemory = 8;
static const DWORD kErrReadFault = 30;
static const DWORD kErrWriteFault = 29;
static const DWORD kErrBadExeFormat = 193;
static const DWORD kErrSharingViolation = 32;
static const DWORD kErrLockViolation = 33;
static const DWORD kErrNameTooLong = 206;

static const wchar_t kUnset[] = L"?";
static const wchar_t *s_logPath = NULL;
static const wchar_t *s_exe = kUnset;
static const wchar_t *s_ico = kUnset;
static const wchar_t *s_exeFile = kUnset;  // EXE and ICO as the file calls take them
static const wchar_t *s_icoFile = kUnset;

// Static rather than on the stack: each name may take the platform's longest path.
static QelIconStampResources res;
static wchar_t real[kPathChars];  // the program file itself: where EXE leads when it is a link
static wchar_t exeFile[kPathChars];
static wchar_t icoFile[kPathChars];
static wchar_t tmp[kPathChars];
static wchar_t old[kPathChars];
static wchar_t pattern[kPathChars];
static wchar_t path[kPathChars];

// ---- paths -------------------------------------------------------------------------------------

// The path the file calls take for `given`: on Windows its extended-length form, so that a path
// past the platform's classic 260-character limit works even where long paths are not enabled
// system-wide. Elsewhere (no such limit), and where the form cannot be made, the path as given.
static const wchar_t *file_path(const wchar_t *given, wchar_t *out)
{
#ifdef _WIN32
    if (qel_extended_path(given, out, kPathChars))
        return out;
#else
    (void)out;
#endif
    return given;
}

// ---- run log ----------------------------------------------------------------------------------

static void narrow(const wchar_t *w, char *out, int size)
{
    if (w && WideCharToMultiByte(CP_UTF8, 0, w, -1, out, size, NULL, NULL) != 0)
        return;
    snprintf(out, (size_t)size, "%s", "?");
}

// A side file's name as people read it: without the extended-length prefix the file calls take.
static void narrow_shown(const wchar_t *w, char *out, int size)
{
#ifdef _WIN32
    static wchar_t shown[kPathChars];
    if (qel_plain_form(w, shown, kPathChars))
        w = shown;
#endif
    narrow(w, out, size);
}

static void error_text(DWORD code, char *out, size_t size)
{
    wchar_t system[kSystemTextChars];
    char text[kSystemTextBytes];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code,
                             0, system, kSystemTextChars, NULL);
    // System texts end in ".\r\n"; the log line is one line, and the text sits inside parentheses.
    while (n > 0 && (system[n - 1] == L'\n' || system[n - 1] == L'\r' || system[n - 1] == L' ' ||
                     system[n - 1] == L'.')) {
        system[n - 1] = 0;
        --n;
    }
    if (n == 0) {
        snprintf(out, size, "error %lu", (unsigned long)code);
    } else {
        system[n] = 0;
        narrow(system, text, (int)sizeof text);
        snprintf(out, size, "error %lu: %s", (unsigned long)code, text);
    }
}

static void log_line(const char *fmt, ...) QEL_PRINTF(1, 2);
static void log_line(const char *fmt, ...)
{
    char message[kMessageBytes];
    char exeText[kPathTextBytes];
    char icoText[kPathTextBytes];
    SYSTEMTIME now;
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    narrow(s_exe, exeText, (int)sizeof exeText);
    narrow(s_ico, icoText, (int)sizeof icoText);
    GetLocalTime(&now);
    if (!s_logPath) {
        fprintf(stderr, "qel_icon_stamp: %s\n", message);
    } else {
        char text[kLineBytes];
        int n = snprintf(text, sizeof text,
                         "%04u-%02u-%02u %02u:%02u:%02u qel_icon_stamp: %s | exe %s | icon %s\r\n",
                         (unsigned)now.wYear, (unsigned)now.wMonth, (unsigned)now.wDay,
                         (unsigned)now.wHour, (unsigned)now.wMinute, (unsigned)now.wSecond, message,
                         exeText, icoText);
        // One write on a handle that may only append: the system puts each such write whole at
        // the end of the file, so lines of runs at once never overwrite or split each other (a
        // stream seeks to the end and then writes, and two runs can meet between the two). The
        // bytes go out as they are: the line ends in CR LF, and earlier runs' lines stay.
        HANDLE log = CreateFileW(s_logPath, FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (n > 0 && log != INVALID_HANDLE_VALUE) {
            DWORD put = 0;
            WriteFile(log, text, (DWORD)n, &put, NULL);
        }
        if (log != INVALID_HANDLE_VALUE)
            CloseHandle(log);
    }
}

static void log_refused(const char *stamp, const char *fmt, ...) QEL_PRINTF(2, 3);
static void log_refused(const char *stamp, const char *fmt, ...)
{
    char text[kRefusalTextBytes];
    char head[kRefusalHeadBytes];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (qel_icon_stamp_refusal(head, sizeof head, stamp) != 0)
        snprintf(head, sizeof head, "%s", "refused:");
    log_line("%s %s; the game does not try this icon again", head, text);
}

// ---- arguments and the icon file ----------------------------------------------------------------

static int usage(void)
{
    log_line("%s", "usage: qel_icon_stamp EXE ICO STAMP LOG (it is started by the game as it exits)");
    return 2;
}

static unsigned char *read_file(const wchar_t *file, size_t *n, DWORD *err)
{
    unsigned char *block = NULL;
    LARGE_INTEGER size;
    DWORD got = 0;
    *n = 0;
    *err = 0;
    HANDLE h = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        *err = GetLastError();
    } else {
        if (!GetFileSizeEx(h, &size) || size.QuadPart <= 0 || size.QuadPart > (LONGLONG)kIconFileLimit) {
            *err = kErrInvalidData;
        } else if (!(block = (unsigned char *)malloc((size_t)size.QuadPart))) {
            *err = kErrNotEnoughMemory;
        } else if (!ReadFile(h, block, (DWORD)size.QuadPart, &got, NULL) ||
                   got != (DWORD)size.QuadPart) {
            *err = GetLastError();
            if (*err == 0)
                *err = kErrReadFault;
            free(block);
            block = NULL;
        } else {
            *n = (size_t)size.QuadPart;
        }
        CloseHandle(h);
    }
    return block;
}

// ---- waiting and side files ---------------------------------------------------------------------

// Continues from the milliseconds already in `*waitedMs` (the wait for the run's turn): one
// budget covers both waits.
static DWORD wait_writable(const wchar_t *exe, DWORD *waitedMs)
{
    DWORD ms = *waitedMs;
    DWORD err = 0;
    for (;;) {
        HANDLE h = CreateFileW(exe, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            err = 0;
            break;
        }
        err = GetLastError();
        if ((err != kErrSharingViolation && err != kErrLockViolation) || ms >= kWaitLimitMs)
            break;
        ms += kWaitStepMs;
        Sleep(kWaitStepMs);
    }
    *waitedMs = ms;
    return err;
}

// ---- the program file itself and the run's turn ----------------------------------------------

// Opened for its attributes only, which no other opener's sharing keeps out.
static HANDLE open_attributes(const wchar_t *file)
{
    return CreateFileW(file, FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

// Puts into `real` the path of the file that `exe` names, every link on the way resolved, so that
// the program file itself is stamped and a link to it stays a link. 0, or an error code; `real`
// is then left as it was.
static DWORD resolve(const wchar_t *exe)
{
    static wchar_t found[kPathChars];
    DWORD err = 0;
    HANDLE h = open_attributes(exe);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    DWORD n = GetFinalPathNameByHandleW(h, found, kPathChars, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0)
        err = GetLastError();
    else if (n >= kPathChars)
        err = kErrNameTooLong;
    CloseHandle(h);
    if (err != 0)
        return err;
    // The platform answers in its extended-length form, which the file calls keep taking (the side
    // files' longer names too); log lines show names in the plain form (narrow_shown).
    memmove(real, found, (wcslen(found) + 1) * sizeof *found);
    return 0;
}

// What tells the program file from another file, and one state of it from the next: its volume,
// its index on the volume, its size and its last write.
static DWORD identify(const wchar_t *file, BY_HANDLE_FILE_INFORMATION *info)
{
    DWORD err = 0;
    HANDLE h = open_attributes(file);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    if (!GetFileInformationByHandle(h, info)) {
        err = GetLastError();
        if (err == 0)
            err = kErrReadFault;
    }
    CloseHandle(h);
    return err;
}

// 1 while the program file is still the file, in the state, that the run copied.
static int unchanged(const wchar_t *file, const BY_HANDLE_FILE_INFORMATION *copied)
{
    BY_HANDLE_FILE_INFORMATION now;
    return identify(file, &now) == 0 && now.dwVolumeSerialNumber == copied->dwVolumeSerialNumber &&
           now.nFileIndexHigh == copied->nFileIndexHigh && now.nFileIndexLow == copied->nFileIndexLow &&
           now.nFileSizeHigh == copied->nFileSizeHigh && now.nFileSizeLow == copied->nFileSizeLow &&
           CompareFileTime(&now.ftLastWriteTime, &copied->ftLastWriteTime) == 0;
}

// Runs on one program take turns under a mutex named after the program file's own path, waited
// for within the budget of the wait for the program. Returns the mutex, owned, or NULL: with
// `*busy` set when another run held it for the whole budget, else when the system gave no mutex
// (the run then goes on unguarded). A run that ends, however it ends, lets go of the mutex.
static HANDLE take_turn(const wchar_t *file, DWORD *waitedMs, int *busy)
{
    // The path may be longer than a mutex name can be: a 64-bit FNV-1a hash of it stands in.
    wchar_t name[64] = L"Local\\qel_icon_stamp-";
    unsigned long long hash = 14695981039346656037ull;
    for (const wchar_t *p = file; *p; ++p)
        hash = (hash ^ (unsigned long long)(unsigned long)*p) * 1099511628211ull;
    size_t at = wcslen(name);
    for (int shift = 60; shift >= 0; shift -= 4)
        name[at++] = L"0123456789abcdef"[(hash >> shift) & 15];
    name[at] = 0;
    *busy = 0;
    HANDLE m = CreateMutexW(NULL, FALSE, name);
    if (!m)
        return NULL;
    DWORD r = WaitForSingleObject(m, 0);
    while (r == WAIT_TIMEOUT && *waitedMs < kWaitLimitMs) {
        r = WaitForSingleObject(m, kWaitStepMs);
        if (r == WAIT_TIMEOUT)
            *waitedMs += kWaitStepMs;
    }
    // An owner that ended without letting go leaves the mutex abandoned, and ours.
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
        *busy = r == WAIT_TIMEOUT;
        CloseHandle(m);
        m = NULL;
    }
    return m;
}

// swprintf into one of the static name arrays; 0 when the name does not fit with its zero.
static int format_name(wchar_t *out, const wchar_t *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vswprintf(out, kPathChars, fmt, args);
    va_end(args);
    out[kPathChars - 1] = 0;
    return r >= 0 && r < kPathChars;
}

// The length of the program's own file name at the end of `exe`, as the folder lists it; 0 when
// the folder does not list it. The folder's own answer settles where the name begins: a backslash
// separates folders on the platform but is an ordinary name character on POSIX hosts, and a name
// with wildcards in it finds other entries as well, but only its own is a tail of the path.
static size_t own_name_length(const wchar_t *exe)
{
    WIN32_FIND_DATAW fd;
    size_t found = 0;
    const size_t len = wcslen(exe);
    HANDLE f = FindFirstFileW(exe, &fd);
    if (f == INVALID_HANDLE_VALUE)
        return 0;
    do {
        const size_t n = wcslen(fd.cFileName);
        if (n > 0 && n <= len && wcscmp(exe + len - n, fd.cFileName) == 0 &&
            (n == len || exe[len - n - 1] == L'\\' || exe[len - n - 1] == L'/'))
            found = n;
    } while (found == 0 && FindNextFileW(f, &fd));
    FindClose(f);
    return found;
}

// 1 when `name` is one that this tool gives a side file of the program named `own`: `own` then
// ".stamp-" and a process id then ".tmp" (a stamped copy), or `own` then ".stamp-old-" and a
// process id (a backup). Whatever else the search finds belongs to someone else.
static int own_side_file(const wchar_t *name, const wchar_t *own)
{
    const size_t n = wcslen(own);
    if (wcsncmp(name, own, n) != 0 || wcsncmp(name + n, L".stamp-", 7) != 0)
        return 0;
    const wchar_t *p = name + n + 7;
    const int backup = wcsncmp(p, L"old-", 4) == 0;
    if (backup)
        p += 4;
    const wchar_t *digits = p;
    while (*p >= L'0' && *p <= L'9')
        ++p;
    if (p == digits || p - digits > 10)
        return 0;
    return backup ? *p == 0 : wcscmp(p, L".tmp") == 0;
}

// Runs only in the run's turn: no other run on this program is going, so no side file found here
// is one that a live run is still working with.
static void remove_leftovers(const wchar_t *exe)
{
    FILETIME created, exited, kernel, user;
    WIN32_FIND_DATAW fd;
    int removed = 0;
    int kept = 0;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return;
    if (!format_name(pattern, L"%ls.stamp-*", exe))
        return;
    const size_t nameLen = own_name_length(exe);
    if (nameLen == 0)
        return;
    const size_t dirLen = wcslen(exe) - nameLen;
    HANDLE f = FindFirstFileW(pattern, &fd);
    if (f == INVALID_HANDLE_VALUE)
        return;
    do {
        // Only what earlier runs left: a run started later than this one may be working beside us.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        if (!own_side_file(fd.cFileName, exe + dirLen))
            continue;
        if (CompareFileTime(&fd.ftCreationTime, &created) >= 0)
            continue;
        if (!format_name(path, L"%.*ls%ls", (int)dirLen, exe, fd.cFileName))
            continue;
        if (DeleteFileW(path))
            ++removed;
        else
            ++kept;
    } while (FindNextFileW(f, &fd));
    FindClose(f);
    if (removed > 0 || kept > 0)
        log_line("note: %d file(s) an earlier run left beside the program removed, %d could not be",
                 removed, kept);
}

// ---- signed programs ----------------------------------------------------------------------------

// A signature covers the program's bytes, so a stamp would break it, and a game whose signature is
// checked (by an anti-cheat or by the platform) would no longer start. The headers are read from
// the program's first bytes, as `clear_symbols` reads the copy's: a program whose headers lie
// further on is not stamped at that stage either; one that cannot be read here is left to the copy,
// which says why.
static int program_signed(const wchar_t *exe)
{
    unsigned char head[kHeadBytes];
    DWORD got = 0;
    int found = 0;
    HANDLE h = CreateFileW(exe, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    if (ReadFile(h, head, sizeof head, &got, NULL))
        found = qel_icon_stamp_signed(head, got);
    CloseHandle(h);
    return found;
}

// ---- the program's own icons --------------------------------------------------------------------

// One language of one RT_GROUP_ICON the program carries, with its own directory bytes.
struct FoundGroup {
    wchar_t *name;          // the string name (heap), or NULL for an integer id
    WORD id;
    WORD language;
    unsigned char *bytes;   // the group directory (heap copy)
    DWORD size;
    uint16_t *ids;          // the image ids its entries refer to (heap), or NULL
    size_t idCount;
};

// One resource the update writes (`data` not NULL) or deletes.
struct ResourceChange {
    LPCWSTR type;
    LPCWSTR name;
    WORD language;
    const void *data;
    DWORD size;
};

// What the stamp finds among the program's icons, what the library plans for them, and the list of
// changes the update applies. Everything in it is on the heap and released by free_icon_work.
struct IconWork {
    HMODULE module;         // the copy as a data file, while it is surveyed
    DWORD err;              // the first failure met inside an enumeration callback
    FoundGroup *found;
    size_t foundCount, foundRoom;
    QelIconStampIcon *icon;
    size_t iconCount, iconRoom;
    QelIconStampGroup *group;
    unsigned char *replaced;
    size_t *write, *groupDelete, *follow;
    QelIconStampMove *move;
    QelIconStampIcon *iconDelete;
    unsigned char **moved;  // the bytes of each moved image (heap copies)
    DWORD *movedSize;
    QelIconStampPlan plan;
    ResourceChange *change;
    size_t changeCount;
};

static void free_icon_work(IconWork *w)
{
    if (w->module)
        FreeLibrary(w->module);
    for (size_t i = 0; i < w->foundCount; ++i) {
        free(w->found[i].name);
        free(w->found[i].bytes);
        free(w->found[i].ids);
    }
    for (size_t i = 0; w->moved && i < w->plan.moveCount; ++i)
        free(w->moved[i]);
    free(w->found);
    free(w->icon);
    free(w->group);
    free(w->replaced);
    free(w->write);
    free(w->groupDelete);
    free(w->follow);
    free(w->move);
    free(w->iconDelete);
    free(w->moved);
    free(w->movedSize);
    free(w->change);
    memset(w, 0, sizeof *w);
}

// Makes room for one more entry of `size` bytes in a growing heap array; 0 when memory runs out.
static int grow(void **array, size_t count, size_t *room, size_t size)
{
    if (count < *room)
        return 1;
    size_t more = *room ? *room * 2 : 16;
    void *bigger = realloc(*array, more * size);
    if (!bigger)
        return 0;
    *array = bigger;
    *room = more;
    return 1;
}

// A copy of the bytes of one resource of the surveyed copy, in one language.
static DWORD resource_copy(HMODULE m, LPCWSTR type, LPCWSTR name, WORD language, unsigned char **out,
                           DWORD *size)
{
    DWORD err = 0;
    *out = NULL;
    *size = 0;
    HRSRC r = FindResourceExW(m, type, name, language);
    HGLOBAL loaded = r ? LoadResource(m, r) : NULL;
    const void *p = loaded ? LockResource(loaded) : NULL;
    DWORD n = r ? SizeofResource(m, r) : 0;
    if (!p) {
        err = GetLastError();
        if (err == 0)
            err = kErrInvalidData;
    } else if (!(*out = (unsigned char *)malloc(n ? n : 1))) {
        err = kErrNotEnoughMemory;
    } else {
        memcpy(*out, p, n);
        *size = n;
    }
    return err;
}

static BOOL CALLBACK group_language(HMODULE m, LPCWSTR type, LPCWSTR name, WORD language, LONG_PTR param)
{
    IconWork *w = (IconWork *)param;
    if (!grow((void **)&w->found, w->foundCount, &w->foundRoom, sizeof *w->found)) {
        w->err = kErrNotEnoughMemory;
        return FALSE;
    }
    FoundGroup *g = &w->found[w->foundCount++];
    memset(g, 0, sizeof *g);
    g->language = language;
    if (IS_INTRESOURCE(name)) {
        g->id = (WORD)(ULONG_PTR)name;
    } else if ((g->name = (wchar_t *)malloc((wcslen(name) + 1) * sizeof(wchar_t))) != NULL) {
        wcscpy(g->name, name);
    } else {
        w->err = kErrNotEnoughMemory;
    }
    if (w->err == 0)
        w->err = resource_copy(m, type, name, language, &g->bytes, &g->size);
    // A directory that is not whole refers to no image the stamp could keep consistent.
    size_t entries = g->size >= 6 ? (size_t)(g->bytes[4] | g->bytes[5] << 8) : 0;
    if (w->err == 0 && entries > 0) {
        if (!(g->ids = (uint16_t *)malloc(entries * sizeof *g->ids)))
            w->err = kErrNotEnoughMemory;
        else if (qel_icon_stamp_group_ids(g->bytes, g->size, g->ids, entries, &g->idCount) != 0)
            g->idCount = 0;
    }
    return w->err == 0;
}

static BOOL CALLBACK group_name(HMODULE m, LPCWSTR type, LPWSTR name, LONG_PTR param)
{
    IconWork *w = (IconWork *)param;
    if (!EnumResourceLanguagesW(m, type, name, group_language, param) && w->err == 0) {
        w->err = GetLastError();
        if (w->err == 0)
            w->err = kErrInvalidData;
    }
    return w->err == 0;
}

static BOOL CALLBACK icon_language(HMODULE, LPCWSTR, LPCWSTR name, WORD language, LONG_PTR param)
{
    IconWork *w = (IconWork *)param;
    if (!grow((void **)&w->icon, w->iconCount, &w->iconRoom, sizeof *w->icon)) {
        w->err = kErrNotEnoughMemory;
        return FALSE;
    }
    w->icon[w->iconCount].id = (uint16_t)(ULONG_PTR)name;
    w->icon[w->iconCount].language = language;
    ++w->iconCount;
    return TRUE;
}

static BOOL CALLBACK icon_name(HMODULE m, LPCWSTR type, LPWSTR name, LONG_PTR param)
{
    IconWork *w = (IconWork *)param;
    // A group refers to images by id only: an image with a string name is none of the stamp's business.
    if (IS_INTRESOURCE(name) && !EnumResourceLanguagesW(m, type, name, icon_language, param) && w->err == 0) {
        w->err = GetLastError();
        if (w->err == 0)
            w->err = kErrInvalidData;
    }
    return w->err == 0;
}

// Every name and language of one resource type; a program without that type has none.
static DWORD survey(IconWork *w, LPCWSTR type, ENUMRESNAMEPROCW names)
{
    DWORD err = 0;
    if (!EnumResourceNamesW(w->module, type, names, (LONG_PTR)w)) {
        err = w->err ? w->err : GetLastError();
        if (err == ERROR_RESOURCE_TYPE_NOT_FOUND || err == ERROR_RESOURCE_DATA_NOT_FOUND)
            err = 0;
        else if (err == 0)
            err = kErrInvalidData;
    }
    return err;
}

static LPCWSTR group_name_of(const IconWork *w, size_t i)
{
    return w->found[i].name ? w->found[i].name : MAKEINTRESOURCEW(w->found[i].id);
}

// The application icon's name, to read back; NULL when the program had no icon group.
static LPCWSTR application_name(const IconWork *w)
{
    return w->plan.application == QEL_ICON_STAMP_NO_GROUP ? NULL : group_name_of(w, w->plan.application);
}

static DWORD plan_stamp(IconWork *w, int imageCount)
{
    const size_t groups = w->foundCount ? w->foundCount : 1;
    const size_t icons = w->iconCount ? w->iconCount : 1;
    const char *why = NULL;
    w->group = (QelIconStampGroup *)calloc(groups, sizeof *w->group);
    w->replaced = (unsigned char *)calloc(groups, 1);
    w->write = (size_t *)calloc(groups, sizeof(size_t));
    w->groupDelete = (size_t *)calloc(groups, sizeof(size_t));
    w->follow = (size_t *)calloc(groups, sizeof(size_t));
    w->move = (QelIconStampMove *)calloc(icons, sizeof *w->move);
    w->iconDelete = (QelIconStampIcon *)calloc(icons, sizeof *w->iconDelete);
    w->moved = (unsigned char **)calloc(icons, sizeof *w->moved);
    w->movedSize = (DWORD *)calloc(icons, sizeof *w->movedSize);
    if (!w->group || !w->replaced || !w->write || !w->groupDelete || !w->follow || !w->move ||
        !w->iconDelete || !w->moved || !w->movedSize)
        return kErrNotEnoughMemory;
    for (size_t i = 0; i < w->foundCount; ++i) {
        w->group[i].name = w->found[i].name;
        w->group[i].id = w->found[i].id;
        w->group[i].language = w->found[i].language;
        w->group[i].image = w->found[i].ids;
        w->group[i].imageCount = w->found[i].idCount;
    }
    w->plan.replaced = w->replaced;
    w->plan.write = w->write;
    w->plan.groupDelete = w->groupDelete;
    w->plan.follow = w->follow;
    w->plan.move = w->move;
    w->plan.iconDelete = w->iconDelete;
    if (qel_icon_stamp_plan(w->group, w->foundCount, w->icon, w->iconCount, imageCount, &w->plan, &why) != 0)
        return kErrInvalidData;
    DWORD err = 0;
    for (size_t i = 0; err == 0 && i < w->plan.moveCount; ++i)
        err = resource_copy(w->module, RT_ICON, MAKEINTRESOURCEW(w->move[i].from), w->move[i].language,
                            &w->moved[i], &w->movedSize[i]);
    // The kept groups' own bytes, their entries following the moved images.
    for (size_t i = 0; err == 0 && i < w->plan.followCount; ++i) {
        FoundGroup *g = &w->found[w->follow[i]];
        if (qel_icon_stamp_group_follow(g->bytes, g->size, w->move, w->plan.moveCount) != 0)
            err = kErrInvalidData;
    }
    return err;
}

static void add_change(IconWork *w, LPCWSTR type, LPCWSTR name, WORD language, const void *data, DWORD size)
{
    ResourceChange *c = &w->change[w->changeCount++];
    c->type = type;
    c->name = name;
    c->language = language;
    c->data = data;
    c->size = size;
}

// The whole update in order: the program's moved images in their new places, the deletions, the
// new images and group (as group 1 and under every other replaced group's name), the kept groups
// that follow a move, and the stamp.
static DWORD list_changes(IconWork *w, const QelIconStampResources *r, const char *stamp, size_t stampN)
{
    const WORD lang = 0;  // neutral: the one language the game's read-back asks for
    const QelIconStampPlan *p = &w->plan;
    const size_t room = p->moveCount + p->iconDeleteCount + p->groupDeleteCount + (size_t)r->count + 1 +
                        p->writeCount + p->followCount + 1;
    w->change = (ResourceChange *)calloc(room, sizeof *w->change);
    if (!w->change)
        return kErrNotEnoughMemory;
    for (size_t i = 0; i < p->moveCount; ++i)
        add_change(w, RT_ICON, MAKEINTRESOURCEW(p->move[i].to), p->move[i].language, w->moved[i],
                   w->movedSize[i]);
    for (size_t i = 0; i < p->iconDeleteCount; ++i)
        add_change(w, RT_ICON, MAKEINTRESOURCEW(p->iconDelete[i].id), p->iconDelete[i].language, NULL, 0);
    for (size_t i = 0; i < p->groupDeleteCount; ++i)
        add_change(w, RT_GROUP_ICON, group_name_of(w, p->groupDelete[i]), w->found[p->groupDelete[i]].language,
                   NULL, 0);
    for (int i = 0; i < r->count; ++i)
        add_change(w, RT_ICON, MAKEINTRESOURCEW(r->image[i].id), lang, r->image[i].data, r->image[i].size);
    add_change(w, RT_GROUP_ICON, MAKEINTRESOURCEW(1), lang, r->group, (DWORD)r->groupSize);
    for (size_t i = 0; i < p->writeCount; ++i)
        add_change(w, RT_GROUP_ICON, group_name_of(w, p->write[i]), lang, r->group, (DWORD)r->groupSize);
    for (size_t i = 0; i < p->followCount; ++i) {
        const FoundGroup *g = &w->found[p->follow[i]];
        add_change(w, RT_GROUP_ICON, group_name_of(w, p->follow[i]), g->language, g->bytes, g->size);
    }
    add_change(w, RT_RCDATA, L"QEL_ICON_STAMP", lang, stamp, (DWORD)stampN);
    return 0;
}

// Surveys the copy's own icon resources through the platform's enumeration, plans the stamp over
// them and lists the changes for the update. The copy is loaded only while it is surveyed, and as a
// plain data file: the survey reads no more than the resource tree, and loading a program as an
// image resource lays out all of its sections first, which for a large program costs more than
// the rest of the run (the read-back after the update does that, as it must).
static DWORD plan_icons(const wchar_t *copy, const QelIconStampResources *r, const char *stamp, size_t stampN,
                        IconWork *w)
{
    DWORD err = 0;
    w->module = LoadLibraryExW(copy, NULL, LOAD_LIBRARY_AS_DATAFILE);
    if (!w->module) {
        err = GetLastError();
        if (err == 0)
            err = kErrBadExeFormat;
    }
    if (err == 0)
        err = survey(w, RT_GROUP_ICON, group_name);
    if (err == 0)
        err = survey(w, RT_ICON, icon_name);
    if (err == 0)
        err = plan_stamp(w, r->count);
    if (w->module)
        FreeLibrary(w->module);
    w->module = NULL;
    if (err == 0)
        err = list_changes(w, r, stamp, stampN);
    return err;
}

// ---- the stamped copy ---------------------------------------------------------------------------

// Applies the listed changes to the copy in one update: all of them, or none. The update goes
// through our own resource writer on every host: it keeps what the program carries after its
// sections (appended data, symbols) and recomputes the checksum.
static DWORD update(const wchar_t *copy, const ResourceChange *change, size_t count)
{
    QelPeUpdate *u = NULL;
    DWORD err = qel_pe_update_begin(copy, 0, &u);
    if (err != 0)
        return err;
    for (size_t i = 0; err == 0 && i < count; ++i) {
        const ResourceChange *c = &change[i];
        // No bytes: the resource is deleted.
        if (!c->data)
            err = qel_pe_update_remove(u, c->type, c->name, c->language);
        else
            err = qel_pe_update_put(u, c->type, c->name, c->language, c->data, (uint32_t)c->size);
    }
    if (err != 0)
        qel_pe_update_end(u, 1);
    else
        err = qel_pe_update_end(u, 0);
    return err;
}

static DWORD clear_symbols(const wchar_t *copy)
{
    unsigned char head[kHeadBytes];
    DWORD got = 0;
    DWORD put = 0;
    DWORD err = 0;
    LARGE_INTEGER size;
    HANDLE h = CreateFileW(copy, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    // The copy's length tells a symbol table that the writer kept (with the string table that
    // names the DWARF sections) from a pointer that leads nowhere.
    if (!ReadFile(h, head, sizeof head, &got, NULL)) {
        err = GetLastError();
    } else if (!GetFileSizeEx(h, &size) || size.QuadPart < 0) {
        err = GetLastError();
        if (err == 0)
            err = kErrReadFault;
    } else if (qel_icon_stamp_clear_stale_symbols(head, got, (uint64_t)size.QuadPart) != 0) {
        err = kErrBadExeFormat;
    } else if (SetFilePointer(h, 0, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
               !WriteFile(h, head, got, &put, NULL) || put != got) {
        err = GetLastError();
        if (err == 0)
            err = kErrWriteFault;
    }
    CloseHandle(h);
    return err;
}

// The stamp and group 1 read back, and the group under the application icon's name (the shell's
// pick) holds the new group's bytes. 1 when all is well. 0 otherwise: with `*failed` 0 for a
// finding (a resource missing or different, a load that refuses the copy as a program), or with
// the code of the error that kept the copy from being looked at (access, sharing, memory, I/O).
static int verify(const wchar_t *copy, const char *stamp, size_t stampN, const QelIconStampResources *r,
                  LPCWSTR application, DWORD *failed)
{
    int ok = 0;
    *failed = 0;
    HMODULE m = LoadLibraryExW(copy, NULL, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) {
        const DWORD e = GetLastError();
        if (e != kErrBadExeFormat)
            *failed = e != 0 ? e : kErrReadFault;
        return 0;
    }
    HRSRC s = FindResourceW(m, L"QEL_ICON_STAMP", RT_RCDATA);
    HRSRC g = FindResourceW(m, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    HRSRC a = FindResourceW(m, application ? application : MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    if (s && g && a && SizeofResource(m, s) == stampN && SizeofResource(m, g) == r->groupSize &&
        SizeofResource(m, a) == r->groupSize) {
        HGLOBAL loaded = LoadResource(m, s);
        const void *p = loaded ? LockResource(loaded) : NULL;
        HGLOBAL loadedGroup = p ? LoadResource(m, a) : NULL;
        const void *q = loadedGroup ? LockResource(loadedGroup) : NULL;
        if (p && q && memcmp(p, stamp, stampN) == 0 && memcmp(q, r->group, r->groupSize) == 0)
            ok = 1;
    }
    FreeLibrary(m);
    return ok;
}

// ---- the same-program proof ---------------------------------------------------------------------

// The proof reads both files a block at a time: mapping them whole costs page faults on every
// page, which makes the proof several times slower than reading, and reading keeps the tool's
// memory the same whatever the program's size.
enum { kProofBlockBytes = 256 * 1024 };

typedef struct ProofFile {
    HANDLE h;
    uint64_t size;
    DWORD err;  // why the file could not be opened or read, 0 while all is well
} ProofFile;

// Opens a file for the proof with its length; on failure the handle is INVALID_HANDLE_VALUE and
// `err` says why (13 for a file whose length cannot be read or is 0).
static ProofFile open_for_proof(const wchar_t *file)
{
    ProofFile f = {INVALID_HANDLE_VALUE, 0, 0};
    LARGE_INTEGER size;
    f.h = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f.h == INVALID_HANDLE_VALUE) {
        f.err = GetLastError();
    } else if (!GetFileSizeEx(f.h, &size) || size.QuadPart <= 0) {
        f.err = kErrInvalidData;
        CloseHandle(f.h);
        f.h = INVALID_HANDLE_VALUE;
    } else {
        f.size = (uint64_t)size.QuadPart;
    }
    return f;
}

// The proof's reader: the `n` bytes at `at`, all of them, or -1 with the cause kept in the file.
static int read_for_proof(void *file, uint64_t at, void *to, size_t n)
{
    ProofFile *f = (ProofFile *)file;
    unsigned char *out = (unsigned char *)to;
    LONG high = (LONG)(at >> 32);
    SetLastError(0);
    if (SetFilePointer(f->h, (LONG)(DWORD)at, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != 0) {
        f->err = GetLastError();
        return -1;
    }
    while (n > 0) {
        const DWORD want = n > kProofBlockBytes ? (DWORD)kProofBlockBytes : (DWORD)n;
        DWORD got = 0;
        if (!ReadFile(f->h, out, want, &got, NULL)) {
            f->err = GetLastError() != 0 ? GetLastError() : kErrReadFault;
            return -1;
        }
        // A file that ends early was shorter than its length said: a fault of its own.
        if (got == 0) {
            f->err = kErrReadFault;
            return -1;
        }
        out += got;
        n -= got;
    }
    return 0;
}

// 1 when the copy is the same program. 0 otherwise, with the reason in `why` and `*failed` 0 when
// the check found a difference, or the code of the error that kept a file from being read.
static int same_program(const wchar_t *exe, const wchar_t *copy, char *why, size_t size,
                        DWORD *failed)
{
    ProofFile a = open_for_proof(exe);
    ProofFile b = open_for_proof(copy);
    const QelIconStampReader readA = {read_for_proof, &a, a.size};
    const QelIconStampReader readB = {read_for_proof, &b, b.size};
    unsigned char *work = NULL;
    size_t heads = 0;
    const char *text = NULL;
    int ok = 0;
    if (a.err == 0 && b.err == 0 && qel_icon_stamp_pe_check_room(&readA, &readB, &heads) == 0) {
        // The headers take a few megabytes at the very most, so the sum cannot wrap.
        const size_t workSize = heads + 2 * (size_t)kProofBlockBytes;
        if (!(work = (unsigned char *)malloc(workSize)))
            a.err = kErrNotEnoughMemory;
        else if (qel_icon_stamp_pe_check_read(&readA, &readB, work, workSize, &text) == 0)
            ok = 1;
    }
    // A read that failed is the reason, the program's first: no finding was made.
    *failed = a.err != 0 ? a.err : b.err;
    if (*failed == 0 && !ok && !text)
        *failed = kErrReadFault;
    if (*failed != 0)
        error_text(*failed, why, size);
    else if (!ok)
        snprintf(why, size, "%s", text);
    free(work);
    if (a.h != INVALID_HANDLE_VALUE)
        CloseHandle(a.h);
    if (b.h != INVALID_HANDLE_VALUE)
        CloseHandle(b.h);
    return ok;
}

// ---- the flush before the swap ------------------------------------------------------------------

// The copy was written through the file cache. Once renamed over the program, a power cut could
// leave the program's name on bytes that never reached the disk, so they are made to reach it first.
static DWORD flush(const wchar_t *file)
{
    DWORD err = 0;
    HANDLE h = CreateFileW(file, GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    if (!FlushFileBuffers(h)) {
        err = GetLastError();
        if (err == 0)
            err = kErrWriteFault;
    }
    CloseHandle(h);
    return err;
}

// ---- the swap -----------------------------------------------------------------------------------

static int exists(const wchar_t *file)
{
    return GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES;
}

static void remove_backup(void)
{
    char err[kErrorTextBytes];
    if (exists(old) && !DeleteFileW(old)) {
        error_text(GetLastError(), err, sizeof err);
        log_line("note: the old program's backup could not be removed (%s); the next run removes it",
                 err);
    }
}

// 0 when the program path now holds the stamped copy, else 1 after the line that says where
// the program and the copy are. Every error code is taken right after the call that failed.
static int swap(void)
{
    char replaceText[kErrorTextBytes];
    char moveText[kErrorTextBytes];
    char backupText[kErrorTextBytes];
    char tmpText[kPathTextBytes];
    char oldText[kPathTextBytes];
    if (ReplaceFileW(real, tmp, old, REPLACEFILE_IGNORE_MERGE_ERRORS, NULL, NULL)) {
        remove_backup();
        return 0;
    }
    error_text(GetLastError(), replaceText, sizeof replaceText);
    if (exists(real)) {
        if (MoveFileExW(tmp, real, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            log_line("note: the replace failed (%s); the stamped copy was moved over the program",
                     replaceText);
            remove_backup();
            return 0;
        }
        error_text(GetLastError(), moveText, sizeof moveText);
        if (exists(real)) {
            DeleteFileW(tmp);
            DeleteFileW(old);
            log_line("not stamped: the stamped copy could not take the program's place (replace: %s; "
                     "move: %s); the program is unchanged, the next exit tries again",
                     replaceText, moveText);
        } else {
            // The program file is gone: the backup is not trusted here, the checked copy is.
            narrow_shown(tmp, tmpText, (int)sizeof tmpText);
            log_line("FAILED: the replace (%s) and the move (%s) failed and the program file is gone; "
                     "the stamped copy is kept as %s: rename it to the program's name",
                     replaceText, moveText, tmpText);
        }
        return 1;
    }
    if (exists(old)) {
        if (MoveFileExW(old, real, MOVEFILE_WRITE_THROUGH)) {
            DeleteFileW(tmp);
            log_line("not stamped: the replace failed (%s) and left no program file; the program was "
                     "put back from its backup; the next exit tries again",
                     replaceText);
            return 1;
        }
    }
    error_text(GetLastError(), backupText, sizeof backupText);
    if (MoveFileExW(tmp, real, MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(old);
        log_line("note: the replace failed (%s) and left no program file, the backup could not be put "
                 "back (%s): the stamped copy was moved into its place",
                 replaceText, backupText);
        remove_backup();
        return 0;
    }
    error_text(GetLastError(), moveText, sizeof moveText);
    narrow_shown(old, oldText, (int)sizeof oldText);
    narrow_shown(tmp, tmpText, (int)sizeof tmpText);
    log_line("FAILED: the replace failed (%s) and left no program file; neither the backup (%s) nor "
             "the stamped copy (%s) could be moved back: the program is %s (the stamped one %s): "
             "rename either to the program's name",
             replaceText, backupText, moveText, oldText, tmpText);
    return 1;
}

// ---- the run ------------------------------------------------------------------------------------

static void log_not_checked(DWORD code)
{
    char err[kErrorTextBytes];
    error_text(code, err, sizeof err);
    log_line("not stamped: the stamped copy could not be checked (%s); the next exit tries again", err);
}

// Writes the icon resources and the stamp into the copy, clears its symbol pointer and reads it
// back. 0, or 1 after the line that says why, with the copy deleted.
static int make_stamped_copy(const char *stamp, size_t stampN)
{
    char err[kErrorTextBytes];
    IconWork work;
    int status = 1;
    memset(&work, 0, sizeof work);
    DWORD e = plan_icons(tmp, &res, stamp, stampN, &work);
    if (e == 0)
        e = update(tmp, work.change, work.changeCount);
    if (e != 0) {
        error_text(e, err, sizeof err);
        log_line("not stamped: the icon resources could not be written into the copy (%s)", err);
    } else if ((e = clear_symbols(tmp)) != 0) {
        error_text(e, err, sizeof err);
        log_line("not stamped: the copy's symbol table pointer could not be cleared (%s)", err);
    } else if (!verify(tmp, stamp, stampN, &res, application_name(&work), &e)) {
        // Only a finding refuses the stamp, since the game never tries a refused icon again; an
        // error that kept the check from looking says nothing about the icon.
        if (e != 0)
            log_not_checked(e);
        else
            log_refused(stamp, "%s", "the copy's resources did not read back as written");
    } else {
        status = 0;
    }
    if (status != 0)
        DeleteFileW(tmp);
    free_icon_work(&work);
    return status;
}

static void log_in_use(DWORD code)
{
    char err[kErrorTextBytes];
    error_text(code, err, sizeof err);
    log_line("not stamped: the program file was still in use after %lu ms (%s); the next exit tries again",
             (unsigned long)kWaitLimitMs, err);
}

static void log_changed(void)
{
    log_line("%s", "not stamped: the program changed while it was being stamped; the next exit tries again");
}

// The stages from the wait for the program file on, in the run's turn (`guarded`: the turn was
// had; without it no other run's side files are touched). `waited` holds the time already spent
// waiting for the turn.
static int stamp_in_turn(const char *stamp, size_t stampN, int guarded, DWORD waited)
{
    char err[kErrorTextBytes];
    BY_HANDLE_FILE_INFORMATION copied;
    DWORD e = wait_writable(real, &waited);
    if (e == kErrSharingViolation || e == kErrLockViolation) {
        log_in_use(e);
        return 1;
    }
    if (e != 0) {
        error_text(e, err, sizeof err);
        log_line("not stamped: the program file cannot be written (%s): the folder may be one this "
                 "account cannot write to; the program keeps its icon",
                 err);
        return 1;
    }
    if (guarded)
        remove_leftovers(real);
    if (program_signed(real)) {
        log_line("%s", "not stamped: the program is signed, and a stamp would break its signature; the "
                       "program keeps its icon");
        return 1;
    }
    DWORD pid = GetCurrentProcessId();
    if (!format_name(tmp, L"%ls.stamp-%lu.tmp", real, (unsigned long)pid) ||
        !format_name(old, L"%ls.stamp-old-%lu", real, (unsigned long)pid)) {
        log_line("%s", "not stamped: the path is too long");
        return 1;
    }
    // The state the copy is made from: the proof and the swap go ahead only while the program is
    // still that file in that state, since they would otherwise compare with, or replace, a file
    // that the copy was not made from.
    e = identify(real, &copied);
    if (e != 0 || !CopyFileW(real, tmp, FALSE)) {
        error_text(e != 0 ? e : GetLastError(), err, sizeof err);
        log_line("not stamped: the copy beside the program could not be made (%s)", err);
        return 1;
    }
    if (make_stamped_copy(stamp, stampN) != 0)
        return 1;
    if (!unchanged(real, &copied)) {
        log_changed();
        DeleteFileW(tmp);
        return 1;
    }
    if (!same_program(real, tmp, err, sizeof err, &e)) {
        if (e != 0)
            log_not_checked(e);
        else
            log_refused(stamp, "the stamped copy is not the same program (%s)", err);
        DeleteFileW(tmp);
        return 1;
    }
    e = flush(tmp);
    if (e != 0) {
        error_text(e, err, sizeof err);
        log_line("not stamped: the copy could not be flushed to disk (%s)", err);
        DeleteFileW(tmp);
        return 1;
    }
    // What is written to the program after this check and before the swap cannot be seen.
    if (!unchanged(real, &copied)) {
        log_changed();
        DeleteFileW(tmp);
        return 1;
    }
    if (swap() != 0)
        return 1;
    int pngs = 0;
    for (int i = 0; i < res.count; ++i)
        pngs += res.image[i].png ? 1 : 0;
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW, s_exe, NULL);
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, NULL, NULL);
    log_line("stamped: %d images (%d PNG), stamp \"%s\", after %lu ms", res.count, pngs, stamp,
             (unsigned long)waited);
    return 0;
}

// Everything after the icon file was read; `res` points into the caller's icon block. The run
// works on the program file itself (`real`) and takes its turn before the wait.
static int stamp_program(const char *stamp, size_t stampN)
{
    DWORD waited = 0;
    int busy = 0;
    int status;
    // Unresolved (a missing program, say), the path as given stands, and the wait reports it.
    if (resolve(s_exeFile) != 0)
        format_name(real, L"%ls", s_exeFile);
    HANDLE turn = take_turn(real, &waited, &busy);
    if (busy) {
        log_in_use(kErrSharingViolation);
        status = 1;
    } else {
        status = stamp_in_turn(stamp, stampN, turn != NULL, waited);
    }
    if (turn) {
        ReleaseMutex(turn);
        CloseHandle(turn);
    }
    return status;
}

// Reads the icon file, turns it into `res` and runs the stages; the icon block lives to the end.
static int stamp_with_icon(const char *stamp, size_t stampN)
{
    char err[kErrorTextBytes];
    size_t icoN = 0;
    DWORD e = 0;
    const char *why = "";
    int status;
    unsigned char *ico = read_file(s_icoFile, &icoN, &e);
    if (!ico) {
        error_text(e, err, sizeof err);
        log_line("refused: the icon file could not be read (%s)", err);
        status = 2;
    } else if (qel_icon_stamp_build(ico, icoN, &res, &why) != 0) {
        log_refused(stamp, "the icon file is not usable: %s (%lu bytes)", why,
                    (unsigned long)(DWORD)icoN);
        status = 2;
    } else {
        status = stamp_program(stamp, stampN);
    }
    free(ico);
    return status;
}

int main()
{
    int argc = 0;
    char stamp[kStampBytes];
    int status;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc <= 4) {
        status = usage();
    } else {
        // From here on every line goes to the log file, even the usage line.
        s_logPath = argv[4];
        if (argc != 5 || !argv[1][0] || !argv[2][0]) {
            status = usage();
        } else {
            s_ico = argv[2];
            s_exe = argv[1];
            s_icoFile = file_path(s_ico, icoFile);
            s_exeFile = file_path(s_exe, exeFile);
            // The conversion counts the zero, so it fails for more than 255 bytes of UTF-8.
            if (WideCharToMultiByte(CP_UTF8, 0, argv[3], -1, stamp, kStampBytes, NULL, NULL) == 0 ||
                stamp[0] == 0) {
                log_line("%s", "refused: the stamp text is empty or too long");
                status = 2;
            } else if (strpbrk(stamp, "\r\n")) {
                // A line break would split the log line the game scans, and the game's read-back
                // ends the stamp at the first one, so it would never see its stamp as written.
                log_line("%s", "refused: the stamp text holds a line break");
                status = 2;
            } else {
                const size_t stampN = strlen(stamp);
                status = stamp_with_icon(stamp, stampN);
            }
        }
    }
    if (argv)
        LocalFree(argv);
    return status;
}
