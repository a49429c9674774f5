// qel_icon_stamp: gives a game's own program file a new application icon and a stamp text.
//
// The game starts this tool as it exits:  qel_icon_stamp EXE ICO STAMP LOG
// (a build pipeline may also ask for --help or --version, and give LOG as - for standard output).
// The program file is never written in place. The tool makes a copy beside it, writes the icon
// resources and the stamp into the copy, clears the copy's COFF symbol pointer, reads the
// resources back, proves that the copy is still the same program, flushes it to disk, and only
// then swaps it in with a backup. Every outcome ends in one line of the log file; the exit status
// is 0 (stamped), 1 (not stamped) or 2 (input refused before anything was done beside the program).
//
// This file is the run, stage by stage (QEL_STAGE marks each). What the run calls on its way lives
// beside it: the survey of the program's own icons and the list of resource changes
// (icon_changes), the run's turn on the program file and the side files of earlier runs (turn),
// how it gives way to the game and the player (give_way), the forms a path takes (path_forms), and
// the policy that makes a step on the side files or the swap again while something else holds a
// file for a moment (retry).
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "give_way.h"
#include "icon_changes.h"
#include "icon_stamp_tool.h"
#include "path_forms.h"
#include "pe_update.h"
#include "proof_pass.h"
#include "retry.h"
#include "stages.h"
#include "tool_codes.h"
#include "turn.h"

#if defined(__GNUC__)
#define QEL_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#else
#define QEL_PRINTF(fmtIndex, firstArg)
#endif

enum {
    // A path is written whole into a line, and a message may name two more (the backup and the
    // copy); the game's log readers take lines this long (kQelIconStampLineRoom).
    kPathTextBytes = QEL_ICON_STAMP_PATH_SIZE,
    kMessageBytes = 2 * kPathTextBytes + 4096,
    kLineBytes = kMessageBytes + 2 * kPathTextBytes + 128,  // time, marker, message, both paths, line end
    kErrorTextBytes = 600,
    kRefusalHeadBytes = 300,
    kRefusalTextBytes = 900,
    kSystemTextChars = 256,
    kSystemTextBytes = 512,
    kStampBytes = 256,
    kHeadBytes = 4096,           // the copy's first bytes: DOS header, PE signature, COFF header
};

static const DWORD kIconFileLimit = 0x1000000;  // 16 MiB; a file of exactly this size is read

static const wchar_t kUnset[] = L"?";
static const wchar_t kStdoutLog[] = L"-";  // LOG that names standard output, not a file
static const char kUsage[] = "usage: qel_icon_stamp EXE ICO STAMP LOG (it is started by the game as it exits)";
static const wchar_t *s_logPath = NULL;
static const wchar_t *s_logFile = NULL;  // LOG as the file calls take it
static const wchar_t *s_exe = kUnset;
static const wchar_t *s_ico = kUnset;
static const wchar_t *s_exeFile = kUnset;  // EXE and ICO as the file calls take them
static const wchar_t *s_icoFile = kUnset;
static DWORD s_gameWaitMs = 0;  // waited for the game that started the tool; the lines count it

// Static rather than on the stack: each name may take the platform's longest path.
static QelIconStampResources res;
static wchar_t real[kPathChars];  // the program file itself: where EXE leads when it is a link
static wchar_t exeFile[kPathChars];
static wchar_t icoFile[kPathChars];
static wchar_t logFile[kPathChars];
static wchar_t tmpLoad[kPathChars];   // the copy and the program as the loader takes them
static wchar_t realLoad[kPathChars];
static wchar_t tmp[kPathChars];
static wchar_t old[kPathChars];

// ---- run log ----------------------------------------------------------------------------------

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
    // Static: each takes a path at its longest, and the run has one thread.
    static char message[kMessageBytes];
    static char exeText[kPathTextBytes];
    static char icoText[kPathTextBytes];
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
        static char text[kLineBytes];
        int n = snprintf(text, sizeof text,
                         "%04u-%02u-%02u %02u:%02u:%02u qel_icon_stamp: %s | exe %s | icon %s\r\n",
                         (unsigned)now.wYear, (unsigned)now.wMonth, (unsigned)now.wDay,
                         (unsigned)now.wHour, (unsigned)now.wMinute, (unsigned)now.wSecond, message,
                         exeText, icoText);
        // One write on a handle that may only append: the system puts each such write whole at
        // the end of the file, so lines of runs at once never overwrite or split each other (a
        // stream seeks to the end and then writes, and two runs can meet between the two). The
        // bytes go out as they are: the line ends in CR LF, and earlier runs' lines stay.
        // "-" is a pipeline's standard output, written the same way (a text stream would turn the
        // CR LF into CR CR LF on Windows); a GUI program has one only where its starter redirected
        // it, and without one the line is dropped, as for a log file that cannot be opened.
        const int toStdout = wcscmp(s_logPath, kStdoutLog) == 0;
        HANDLE log = toStdout ? GetStdHandle(STD_OUTPUT_HANDLE)
                              : CreateFileW(s_logFile, FILE_APPEND_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (n > 0 && log != INVALID_HANDLE_VALUE && log != NULL) {
            DWORD put = 0;
            WriteFile(log, text, (DWORD)n, &put, NULL);
        }
        if (!toStdout && log != INVALID_HANDLE_VALUE)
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

static int is_input(const BY_HANDLE_FILE_INFORMATION *info)
{
    return same_file(s_exeFile, info) || same_file(s_icoFile, info);
}

// 1 when the log file is the program file or the icon file: every line would be written into it.
// A log that does not exist yet is neither. With "-" the log is standard output, which its starter
// may have sent into either file ("- >> game.exe"); without one, or on a pipe, it is neither.
static int log_is_input(const wchar_t *log)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (wcscmp(s_logPath, kStdoutLog) == 0) {
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        return out != NULL && out != INVALID_HANDLE_VALUE && GetFileInformationByHandle(out, &info) &&
               is_input(&info);
    }
    return identify(log, &info) == 0 && is_input(&info);
}

static int usage(void)
{
    log_line("%s", kUsage);
    return 2;
}

// --help and --version, for a pipeline: on standard output, where there is one (a GUI program on
// Windows has one only where its starter redirected it; it never attaches a console).
static int help(void)
{
    printf("%s\n"
           "  EXE    the game's program file to stamp\n"
           "  ICO    the icon file (Windows ICO format) whose images become the program's icon\n"
           "  STAMP  the stamp text: 1 to 255 bytes of UTF-8, without a line break\n"
           "  LOG    the log file each outcome is appended to as one line; LOG is - for standard output\n"
           "Exit status: 0 stamped, 1 not stamped, 2 input refused.\n"
           "qel_icon_stamp --help     this text\n"
           "qel_icon_stamp --version  the name and version\n",
           kUsage);
    fflush(stdout);
    return 0;
}

static int version(void)
{
    printf("qel_icon_stamp %s\n", QEL_ICON_STAMP_VERSION);
    fflush(stdout);
    return 0;
}

// Only a file on a volume is read: a device or a pipe named like a file may have no length, or no
// end, or keep the read waiting for a writer.
static unsigned char *read_file(const wchar_t *file, size_t *n, DWORD *err)
{
    unsigned char *block = NULL;
    LARGE_INTEGER size;
    DWORD got = 0;
    HANDLE h = INVALID_HANDLE_VALUE;
    *n = 0;
    *err = 0;
    if (device_path(file)) {
        *err = kErrNotAFile;
    } else if ((h = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL)) == INVALID_HANDLE_VALUE) {
        *err = GetLastError();
    } else if (GetFileType(h) != FILE_TYPE_DISK) {
        *err = kErrNotAFile;
    } else if (!GetFileSizeEx(h, &size) || size.QuadPart <= 0 || size.QuadPart > (LONGLONG)kIconFileLimit) {
        *err = kErrInvalidData;
    } else if (!(block = (unsigned char *)malloc((size_t)size.QuadPart))) {
        *err = kErrNotEnoughMemory;
    } else if (!ReadFile(h, block, (DWORD)size.QuadPart, &got, NULL) || got != (DWORD)size.QuadPart) {
        *err = GetLastError();
        if (*err == 0)
            *err = kErrReadFault;
        free(block);
        block = NULL;
    } else {
        *n = (size_t)size.QuadPart;
    }
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return block;
}

// The last error, or `otherwise` where a call failed without one.
static DWORD last_error_or(DWORD otherwise)
{
    const DWORD e = GetLastError();
    return e != 0 ? e : otherwise;
}

// ---- waiting for the program file ---------------------------------------------------------------

// Continues from the milliseconds already in `*waitedMs` (the wait for the run's turn): one
// budget covers both waits. A device or a pipe named like the program is no program file, and
// nothing to wait for.
static DWORD wait_writable(const wchar_t *exe, DWORD *waitedMs)
{
    DWORD ms = *waitedMs;
    DWORD err = device_path(exe) ? kErrNotAFile : 0;
    int done = err != 0;
    while (!done) {
        HANDLE h = CreateFileW(exe, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
        if (h != INVALID_HANDLE_VALUE) {
            err = GetFileType(h) == FILE_TYPE_DISK ? 0 : kErrNotAFile;
            CloseHandle(h);
            done = 1;
        } else {
            err = GetLastError();
            done = (err != kErrSharingViolation && err != kErrLockViolation) || ms >= kWaitLimitMs;
            if (!done) {
                ms += kWaitStepMs;
                Sleep(kWaitStepMs);
            }
        }
    }
    *waitedMs = ms;
    return err;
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

// ---- the stamped copy ---------------------------------------------------------------------------

// Applies the listed changes to the copy in one update: all of them, or none. The update goes
// through our own resource writer on every host: it keeps what the program carries after its
// sections (appended data, symbols); the checksum is the proof's to write (proof_pass). `*touched`
// is set when the failure came from the commit, which may have written part of the copy (the engine
// moves the tail before it cuts the file); an update that failed before it left the copy as it was.
static DWORD update_once(const wchar_t *copy, const ResourceChange *change, size_t count, int *touched)
{
    QelPeUpdate *u = NULL;
    DWORD err = qel_pe_update_begin(copy, 0, &u);
    if (err != 0)
        return err;
    // The proof reads the whole copy after the write: its pass sums it for the checksum.
    err = qel_pe_update_leave_checksum(u);
    for (size_t i = 0; err == 0 && i < count; ++i) {
        const ResourceChange *c = &change[i];
        // No bytes: the resource is deleted.
        if (!c->data)
            err = qel_pe_update_remove(u, c->type, c->name, c->language);
        else
            err = qel_pe_update_put(u, c->type, c->name, c->language, c->data, (uint32_t)c->size);
    }
    if (err != 0) {
        qel_pe_update_end(u, 1);
    } else {
        err = qel_pe_update_end(u, 0);
        *touched = err != 0;
    }
    return err;
}

// `*touched` is set when the write of the header failed, which may have written part of it.
static DWORD clear_symbols_once(const wchar_t *copy, int *touched)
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
    } else if (SetFilePointer(h, 0, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        err = GetLastError();
        if (err == 0)
            err = kErrWriteFault;
    } else if (!WriteFile(h, head, got, &put, NULL) || put != got) {
        err = GetLastError();
        if (err == 0)
            err = kErrWriteFault;
        *touched = 1;
    }
    CloseHandle(h);
    return err;
}

static HMODULE load_image_resource(const wchar_t *file)
{
    return LoadLibraryExW(file, NULL, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
}

// The copy loaded for the read-back, or NULL with the last error set.
static HMODULE load_copy(const wchar_t *copy)
{
    HMODULE m;
    Retry r = retry_begin(kRetryOwnFile);
    do {
        m = load_image_resource(copy);
    } while (retry_again(&r, m ? 0 : GetLastError()));
    return m;
}

// 1 when the platform's loader takes `file` as an image resource at all.
static int loader_takes(const wchar_t *file)
{
    HMODULE m = load_image_resource(file);
    if (m)
        FreeLibrary(m);
    return m != NULL;
}

// The stamp and group 1 read back, and the group under the application icon's name (the shell's
// pick) holds the new group's bytes. 1 when all is well. 0 otherwise: with `*failed` 0 for a
// finding (a resource missing or different, a load that refuses the copy as a program while it
// takes the program), or with the code of the error that kept the copy from being looked at
// (access, sharing, memory, I/O, or a loader that takes neither the copy nor the program).
static int verify(const wchar_t *copy, const wchar_t *program, const char *stamp, size_t stampN,
                  const QelIconStampResources *r, LPCWSTR application, DWORD *failed)
{
    int ok = 0;
    *failed = 0;
    HMODULE m = load_copy(copy);
    if (!m) {
        const DWORD e = GetLastError();
        if (e != kErrBadExeFormat)
            *failed = e != 0 ? e : kErrReadFault;
        else if (!loader_takes(program))
            // The loader cannot map this program at all (one for another processor, under an
            // emulator): that says nothing about the icon, which the next exit tries again.
            *failed = e;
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

// 1 when the copy is the same program, with what the pass learnt of the copy's checksum in
// `pass`. 0 otherwise, with the reason in `why` and `*failed` 0 when the check found a difference,
// or the code of the error that kept a file from being read.
static int same_program(const wchar_t *exe, const wchar_t *copy, char *why, size_t size, DWORD *failed,
                        ProofPass *pass)
{
    const int ok = prove_in_one_pass(exe, copy, pass);
    *failed = pass->failed;
    if (*failed != 0)
        error_text(*failed, why, size);
    else if (!ok)
        snprintf(why, size, "%s", pass->finding);
    return ok;
}

// The writer left the checksum to the proof's pass, which read the whole copy anyway.
static DWORD write_checksum(const wchar_t *copy, const ProofPass *pass)
{
    DWORD err;
    Retry r = retry_begin(kRetryOwnFile);
    do {
        err = write_pass_checksum(copy, pass);
    } while (retry_again(&r, err));
    return err;
}

// ---- the flush before the swap ------------------------------------------------------------------

// The copy was written through the file cache. Once renamed over the program, a power cut could
// leave the program's name on bytes that never reached the disk, so they are made to reach it first.
static DWORD flush_once(const wchar_t *file)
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

static DWORD flush(const wchar_t *file)
{
    DWORD err;
    Retry r = retry_begin(kRetryOwnFile);
    do {
        err = flush_once(file);
    } while (retry_again(&r, err));
    return err;
}

// ---- the swap -----------------------------------------------------------------------------------

static int exists(const wchar_t *file)
{
    return GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES;
}

// DeleteFileW of a side file this run made, by the policy: 0, or the last attempt's error.
static DWORD delete_own(const wchar_t *file)
{
    DWORD e;
    Retry r = retry_begin(kRetryOwnFile);
    do {
        e = DeleteFileW(file) ? 0 : last_error_or(kErrWriteFault);
    } while (retry_again(&r, e));
    return e;
}

// The backup, held open from its deletion to the run's end (INVALID_HANDLE_VALUE when not held).
static HANDLE s_backupHeld = INVALID_HANDLE_VALUE;

// Deleting a file frees its blocks, which for a large program takes about as long as copying it;
// while a handle stays open, the deletion removes the name only and the blocks are freed when the
// handle closes, after the run's line. The handle takes no access, so it keeps no one out.
static void remove_backup(void)
{
    char err[kErrorTextBytes];
    static char oldText[kPathTextBytes];
    DWORD e = 0;
    if (!exists(old))
        return;
    s_backupHeld = CreateFileW(old, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
    if ((e = delete_own(old)) != 0) {
        error_text(e, err, sizeof err);
        narrow_shown(old, oldText, (int)sizeof oldText);
        log_line("note: the old program's backup %s could not be removed (%s); the next run removes it",
                 oldText, err);
    }
}

// Frees the deleted backup's blocks, once the run's line is written.
static void release_backup(void)
{
    if (s_backupHeld != INVALID_HANDLE_VALUE)
        CloseHandle(s_backupHeld);
    s_backupHeld = INVALID_HANDLE_VALUE;
}

// The copy is never left without a word: one that stays is named before the line that ends the
// run. None there (never made, or already gone) is nothing to say.
static void remove_copy(void)
{
    char err[kErrorTextBytes];
    static char tmpText[kPathTextBytes];
    const DWORD e = delete_own(tmp);
    if (e != 0 && e != kErrFileNotFound && e != kErrPathNotFound) {
        error_text(e, err, sizeof err);
        narrow_shown(tmp, tmpText, (int)sizeof tmpText);
        log_line("note: the copy %s could not be removed (%s); the next run removes it", tmpText, err);
    }
}

// The swap's recovery rows, each named at its branch (the README's table and the fault
// tests use the same names):
//   row 1 replaced: the replace put the copy in the program's place
//   row 2 moved over: the replace failed, the program is there: the copy was moved over it
//   row 3 kept: neither the replace nor the move worked and the program is there
//   row 4 copy kept: neither worked and the program file is gone: the checked copy stays
//   row 5 put back: the replace left no program file: the backup was moved back
//   row 6 moved in: the replace left no program file, the backup did not move: the copy did
//   row 7 both kept: nothing could be moved back: the backup and the copy stay
// Rows 2 to 4: the replace failed and left the program file in place. 0 when the copy was moved
// over it, else 1 after the line that says where the program and the copy are.
static int move_over_program(const char *replaceText)
{
    char moveText[kErrorTextBytes];
    static char tmpText[kPathTextBytes];
    BOOL moved;
    DWORD e;
    int programThere;
    // Made again only while the program file is in place: without it, row 4 says where the copy is.
    Retry r = retry_begin(kRetryOwnFile);
    do {
        moved = MoveFileExW(tmp, real, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        e = moved ? 0 : GetLastError();
        programThere = moved || exists(real);
    } while (retry_again(&r, programThere ? e : 0));
    if (moved) {
        // row 2 moved over
        log_line("note: the replace failed (%s); the stamped copy was moved over the program",
                 replaceText);
        remove_backup();
        return 0;
    }
    error_text(e, moveText, sizeof moveText);
    if (programThere) {
        // row 3 kept
        remove_copy();
        remove_backup();
        log_line("not stamped: the stamped copy could not take the program's place (replace: %s; "
                 "move: %s); the program is unchanged, the next exit tries again",
                 replaceText, moveText);
    } else {
        // row 4 copy kept: the program file is gone; the backup is not trusted here, the checked
        // copy is.
        narrow_shown(tmp, tmpText, (int)sizeof tmpText);
        log_line("FAILED: the replace (%s) and the move (%s) failed and the program file is gone; "
                 "the stamped copy is kept as %s: rename it to the program's name",
                 replaceText, moveText, tmpText);
    }
    return 1;
}

// Rows 5 to 7: the replace failed and left no program file. 0 when the copy was moved into its
// place, else 1 after the line that says where the program and the copy are.
static int recover_without_program(const char *replaceText)
{
    char moveText[kErrorTextBytes];
    char backupText[kErrorTextBytes];
    static char tmpText[kPathTextBytes];
    static char oldText[kPathTextBytes];
    if (exists(old)) {
        if (MoveFileExW(old, real, MOVEFILE_WRITE_THROUGH)) {
            // row 5 put back
            remove_copy();
            log_line("not stamped: the replace failed (%s) and left no program file; the program was "
                     "put back from its backup; the next exit tries again",
                     replaceText);
            return 1;
        }
    }
    error_text(GetLastError(), backupText, sizeof backupText);
    if (MoveFileExW(tmp, real, MOVEFILE_WRITE_THROUGH)) {
        // row 6 moved in
        DeleteFileW(old);
        log_line("note: the replace failed (%s) and left no program file, the backup could not be put "
                 "back (%s): the stamped copy was moved into its place",
                 replaceText, backupText);
        remove_backup();
        return 0;
    }
    // row 7 both kept
    error_text(GetLastError(), moveText, sizeof moveText);
    narrow_shown(old, oldText, (int)sizeof oldText);
    narrow_shown(tmp, tmpText, (int)sizeof tmpText);
    log_line("FAILED: the replace failed (%s) and left no program file; neither the backup (%s) nor "
             "the stamped copy (%s) could be moved back: the program is %s (the stamped one %s): "
             "rename either to the program's name",
             replaceText, backupText, moveText, oldText, tmpText);
    return 1;
}

// 0 when the program path now holds the stamped copy, else 1 after the line that says where
// the program and the copy are. Every error code is taken right after the call that failed.
static int swap(void)
{
    char replaceText[kErrorTextBytes];
    BOOL replaced;
    DWORD e;
    int programThere;
    // Made again only while the program file is in place: a replace that left none (1177, or a
    // failure half way) goes on to its recovery at once.
    Retry r = retry_begin(kRetryReplace);
    do {
        replaced = ReplaceFileW(real, tmp, old, REPLACEFILE_IGNORE_MERGE_ERRORS, NULL, NULL);
        e = replaced ? 0 : GetLastError();
        programThere = replaced || exists(real);
    } while (retry_again(&r, programThere ? e : 0));
    if (replaced) {
        // row 1 replaced
        remove_backup();
        return 0;
    }
    error_text(e, replaceText, sizeof replaceText);
    return programThere ? move_over_program(replaceText) : recover_without_program(replaceText);
}

// ---- the run ------------------------------------------------------------------------------------

static void log_not_checked(DWORD code)
{
    char err[kErrorTextBytes];
    error_text(code, err, sizeof err);
    log_line("not stamped: the stamped copy could not be checked (%s); the next exit tries again", err);
}

// Every wait of the run, in milliseconds: for the game, `waited` (the turn's and the program
// file's) and the retries.
static unsigned long run_waited(DWORD waited)
{
    return (unsigned long)s_gameWaitMs + (unsigned long)waited + (unsigned long)retry_waited_ms();
}

static void log_in_use(DWORD code, DWORD waited)
{
    char err[kErrorTextBytes];
    error_text(code, err, sizeof err);
    log_line("not stamped: the program file was still in use after %lu ms (%s); the next exit tries again",
             run_waited(waited), err);
}

static void log_changed(void)
{
    log_line("%s", "not stamped: the program changed while it was being stamped; the next exit tries again");
}

// The copy as it stood before the write steps, made again in its place: a write step that failed
// may have moved the tail half way (a mapping that keeps the engine from cutting the file, say), and
// no step can be made again over such a copy. One attempt each, within the write steps' own.
static DWORD make_fresh_copy(void)
{
    QEL_STAGE("recopy");
    DWORD e = DeleteFileW(tmp) ? 0 : last_error_or(kErrWriteFault);
    if (e == kErrFileNotFound)
        e = 0;
    if (e == 0 && !CopyFileW(real, tmp, FALSE))
        e = last_error_or(kErrWriteFault);
    return e;
}

// The steps that write the copy: the resource update, then the symbol pointer. Made again as one
// step: a step that failed before it wrote (a holder that kept it from opening the copy) is made
// again as it is; one that failed after its first write starts again from a fresh copy, the update
// first, so that what the read-back and the proof look at is never a copy that a failed step wrote
// half of. 0, or the error, with `*symbols` 1 when the symbol pointer's step was the one that failed.
static DWORD write_copy(const IconWork *work, int *symbols)
{
    DWORD e;
    Retry r = retry_begin(kRetryOwnFile);
    int updated = 0;  // the update is in the copy
    int remake = 0;   // the copy must be made afresh first
    *symbols = 0;
    do {
        int touched = 0;
        e = 0;
        if (remake) {
            e = make_fresh_copy();
            if (e == 0) {
                remake = 0;
                updated = 0;
            }
        }
        if (e == 0 && !updated) {
            QEL_STAGE("write");
            *symbols = 0;
            e = update_once(tmp, work->change, work->changeCount, &touched);
            updated = e == 0;
        }
        if (e == 0) {
            QEL_STAGE("symbols");
            *symbols = 1;
            e = clear_symbols_once(tmp, &touched);
        }
        remake = remake || touched;
    } while (retry_again(&r, e));
    return e;
}

// Writes the icon resources and the stamp into the copy, clears its symbol pointer and reads it
// back. 0, or 1 after the line that says why.
static int make_stamped_copy(const char *stamp, size_t stampN)
{
    char err[kErrorTextBytes];
    IconWork work;
    int symbols = 0;
    memset(&work, 0, sizeof work);
    QEL_STAGE("survey");
    DWORD e = plan_icons(tmpLoad, &res, stamp, stampN, &work);
    if (e == 0)
        e = write_copy(&work, &symbols);
    if (e != 0) {
        remove_copy();
        error_text(e, err, sizeof err);
        if (symbols)
            log_line("not stamped: the copy's symbol table pointer could not be cleared (%s)", err);
        else
            log_line("not stamped: the icon resources could not be written into the copy (%s)", err);
    }
    int status = e != 0;
    if (status == 0) {
        QEL_STAGE("readback");
        if (!verify(tmpLoad, realLoad, stamp, stampN, &res, application_name(&work), &e)) {
            // Only a finding refuses the stamp, since the game never tries a refused icon again; an
            // error that kept the check from looking says nothing about the icon.
            remove_copy();
            if (e != 0)
                log_not_checked(e);
            else
                log_refused(stamp, "%s", "the copy's resources did not read back as written");
            status = 1;
        }
    }
    free_icon_work(&work);
    return status;
}

// The proof goes ahead only while the program is still the file, in the state, that the copy was
// made from (`copied`): it would otherwise compare the copy with a file it was not made from.
static int prove_same_program(const char *stamp, const BY_HANDLE_FILE_INFORMATION *copied)
{
    char why[kErrorTextBytes];
    DWORD e = 0;
    if (!unchanged(real, copied)) {
        remove_copy();
        log_changed();
        return 1;
    }
    ProofPass pass;
    if (!same_program(real, tmp, why, sizeof why, &e, &pass)) {
        remove_copy();
        if (e != 0)
            log_not_checked(e);
        else
            log_refused(stamp, "the stamped copy is not the same program (%s)", why);
        return 1;
    }
    e = write_checksum(tmp, &pass);
    if (e != 0) {
        remove_copy();
        error_text(e, why, sizeof why);
        log_line("not stamped: the icon resources could not be written into the copy (%s)", why);
        return 1;
    }
    return 0;
}

static int flush_copy(void)
{
    char err[kErrorTextBytes];
    const DWORD e = flush(tmp);
    if (e != 0) {
        remove_copy();
        error_text(e, err, sizeof err);
        log_line("not stamped: the copy could not be flushed to disk (%s)", err);
        return 1;
    }
    return 0;
}

// The copy from its making to the swap. 0 when it took the program's place; else 1 after the line
// that says why, with the copy deleted, or named by a note or the swap's line. Each stage that fails
// removes the copy before its line, so that a note about a copy that stays comes first.
static int stamp_copy(const char *stamp, size_t stampN, const BY_HANDLE_FILE_INFORMATION *copied)
{
    int status = make_stamped_copy(stamp, stampN);
    if (status == 0) {
        QEL_STAGE("proof");
        status = prove_same_program(stamp, copied);
    }
    if (status == 0) {
        QEL_STAGE("flush");
        status = flush_copy();
    }
    if (status == 0) {
        QEL_STAGE("swap");
        // A write to the program after this check and before the swap cannot be seen, and one
        // before it would be lost by the swap.
        if (!unchanged(real, copied)) {
            remove_copy();
            log_changed();
            status = 1;
        }
    }
    return status != 0 ? status : swap();
}

// The stages from the wait for the program file on, in the run's turn (`guarded`: the turn was
// had; without it no other run's side files are touched). `waited` holds the time already spent
// waiting for the turn.
static int stamp_in_turn(const char *stamp, size_t stampN, int guarded, DWORD waited)
{
    char err[kErrorTextBytes];
    BY_HANDLE_FILE_INFORMATION copied;
    QEL_STAGE("wait");
    DWORD e = wait_writable(real, &waited);
    if (e == kErrSharingViolation || e == kErrLockViolation) {
        log_in_use(e, waited);
        return 1;
    }
    if (e != 0) {
        error_text(e, err, sizeof err);
        log_line("not stamped: the program file cannot be written (%s): the folder may be one this "
                 "account cannot write to; the program keeps its icon",
                 err);
        return 1;
    }
    if (guarded) {
        int removed = 0;
        int kept = 0;
        QEL_STAGE("leftovers");
        remove_leftovers(real, &removed, &kept);
        if (removed > 0 || kept > 0)
            log_line("note: %d file(s) an earlier run left beside the program removed, %d could not be",
                     removed, kept);
    }
    QEL_STAGE("signature");
    if (program_signed(real)) {
        log_line("%s", "not stamped: the program is signed, and a stamp would break its signature; the "
                       "program keeps its icon");
        return 1;
    }
    QEL_STAGE("copy");
    DWORD pid = GetCurrentProcessId();
    if (!format_name(tmp, L"%ls.stamp-%lu.tmp", real, (unsigned long)pid) ||
        !format_name(old, L"%ls.stamp-old-%lu", real, (unsigned long)pid)) {
        log_line("%s", "not stamped: the path is too long");
        return 1;
    }
    // The state the copy is made from: the proof and the swap go ahead only while the program is
    // still that file in that state.
    e = identify(real, &copied);
    if (e == 0) {
        Retry r = retry_begin(kRetryMaking);
        do {
            e = CopyFileW(real, tmp, FALSE) ? 0 : last_error_or(kErrWriteFault);
        } while (retry_again(&r, e));
        // A copy cut short (by a full disk, say) would keep its room taken until the next run, and
        // the game's own saves may need it: it is this run's own file, by its own name.
        if (e != 0)
            remove_copy();
    }
    if (e != 0) {
        error_text(e, err, sizeof err);
        log_line("not stamped: the copy beside the program could not be made (%s)", err);
        return 1;
    }
    if (!loader_path(tmp, tmpLoad) || !loader_path(real, realLoad)) {
        remove_copy();
        log_line("%s", "not stamped: the path is too long");
        return 1;
    }
    if (stamp_copy(stamp, stampN, &copied) != 0)
        return 1;
    QEL_STAGE("notify");
    int pngs = 0;
    for (int i = 0; i < res.count; ++i)
        pngs += res.image[i].png ? 1 : 0;
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW, s_exe, NULL);
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, NULL, NULL);
    log_line("stamped: %d images (%d PNG), stamp \"%s\", after %lu ms", res.count, pngs, stamp,
             run_waited(waited));
    return 0;
}

// Everything after the icon file was read; `res` points into the caller's icon block. The run
// works on the program file itself (`real`) and takes its turn before the wait.
static int stamp_program(const char *stamp, size_t stampN)
{
    DWORD waited = 0;
    int busy = 0;
    int status;
    work_in_background();
    // The game gets its own bound: the turn and the program file keep their whole budget after it.
    s_gameWaitMs = wait_for_game();
    QEL_STAGE("turn");
    // Unresolved (a missing program, say), the path as given stands, and the wait reports it.
    if (resolve(s_exeFile, real) != 0)
        format_name(real, L"%ls", s_exeFile);
    HANDLE turn = take_turn(real, &waited, &busy);
    if (busy) {
        log_in_use(kErrSharingViolation, waited);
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
    QEL_STAGE("icon");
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
    QEL_STAGE("arguments");
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // Only as the single argument: the game's four arguments never read as them.
    if (argv && argc == 2 && wcscmp(argv[1], L"--help") == 0) {
        status = help();
    } else if (argv && argc == 2 && wcscmp(argv[1], L"--version") == 0) {
        status = version();
    } else if (!argv || argc <= 4) {
        status = usage();
    } else {
        // From here on every line goes to the log file, even the usage line, unless the log is
        // the program or the icon file: then it goes where a log that cannot take it sends it, to
        // the standard error, so that not even a usage line is written into either.
        s_logPath = argv[4];
        s_logFile = file_path(s_logPath, logFile);
        if (argv[1][0])
            s_exeFile = file_path(argv[1], exeFile);
        if (argv[2][0])
            s_icoFile = file_path(argv[2], icoFile);
        const int logIsInput = log_is_input(s_logFile);
        if (logIsInput)
            s_logPath = NULL;
        if (argc != 5 || !argv[1][0] || !argv[2][0]) {
            status = usage();
        } else {
            s_ico = argv[2];
            s_exe = argv[1];
            if (logIsInput) {
                log_line("%s", "refused: the log file is the program file or the icon file");
                status = 2;
            } else if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argv[3], -1, stamp, kStampBytes,
                                           NULL, NULL) == 0 ||
                       stamp[0] == 0) {
                // The conversion counts the zero, so it fails for more than 255 bytes of UTF-8. It
                // is strict: a stamp that is not text (an unpaired surrogate; natively, bytes that
                // are not UTF-8) would otherwise be stamped as U+FFFD, which the game, holding the
                // bytes it passed, never reads back as its own stamp.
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
    QEL_STAGE("release");
    release_backup();
    if (argv)
        LocalFree(argv);
    return status;
}
