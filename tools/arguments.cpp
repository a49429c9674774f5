#include "arguments.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "icon_stamp_program.h"
#include "log.h"
#include "path_forms.h"
#include "turn.h"

namespace qel_tool {

static int is_input(const Run *run, const BY_HANDLE_FILE_INFORMATION *info)
{
    return same_file(run->exeForFiles, info) || same_file(run->icoFile, info);
}

// 1 when the log file is the program file or the icon file: every line would be written into it.
// A log that does not exist yet is neither. With "-" the log is standard output, which its starter
// may have sent into either file ("- >> game.exe"); without one, or on a pipe, it is neither.
static int log_is_input(const Run *run)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (wcscmp(run->logPath, kStdoutLog) == 0) {
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        return out != NULL && out != INVALID_HANDLE_VALUE && GetFileInformationByHandle(out, &info) &&
               is_input(run, &info);
    }
    return file_identity(run->logFile, &info) == 0 && is_input(run, &info);
}

static int usage(const Run *run)
{
    log_line(run, "%s", kQelLogUsage);
    return kExitRefused;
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
           "qel_icon_stamp --read PROGRAM  the stamp PROGRAM carries, on standard output; exit status 0 with\n"
           "                               a stamp, 1 with none that every loader finds, 2 not a program\n"
           "qel_icon_stamp --help     this text\n"
           "qel_icon_stamp --version  the name and version\n",
           kQelLogUsage);
    fflush(stdout);
    return 0;
}

static int version(void)
{
    printf("qel_icon_stamp %s\n", QEL_ICON_STAMP_VERSION);
    fflush(stdout);
    return 0;
}

// --read: the stamp `program` carries, by the game's own rule (qel_icon_stamp_read_file): the text
// and a line feed on standard output and 0; nothing and 1 where it carries none that every loader
// finds; the reason on the standard error and 2 where it is no program or cannot be read. The
// bytes go out as they are, in one write, as the lines of a LOG of "-": a text stream would end the
// line in CR LF on Windows, which a pipeline would take as part of the stamp.
static int read_stamp(Run *run, const wchar_t *program)
{
    // Static: it takes a path at its longest, and the run has one thread.
    static char path[QEL_ICON_STAMP_PATH_SIZE];
    char text[QEL_ICON_STAMP_READ_SIZE + 1];
    QelIconStampLook look;
    look.found = kQelStampUnreadable;
    // The path as the file calls take it (the extended-length form on Windows), in the library's UTF-8.
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, file_path(program, run->exeForFilesRoom), -1, path,
                            (int)sizeof path, NULL, NULL) > 0)
        qel_icon_stamp_look_at_file(path, text, QEL_ICON_STAMP_READ_SIZE, &look);
    if (look.found == kQelStampRead) {
        const size_t n = strlen(text);
        text[n] = '\n';
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD put = 0;
        if (out != NULL && out != INVALID_HANDLE_VALUE)
            WriteFile(out, text, (DWORD)(n + 1), &put, NULL);
        return kExitStamped;
    }
    if (look.found == kQelStampUnreadable || look.found == kQelStampNotPe) {
        const char *why = look.found == kQelStampNotPe ? kQelProgramNotPe : kQelProgramUnreadable;
        char shown[QEL_ICON_STAMP_PATH_SIZE];
        log_text(program, shown, (int)sizeof shown);
        fprintf(stderr, "%s%s: %s\n", kQelLogMarker, why, shown);
        fflush(stderr);
        return kExitRefused;
    }
    return kExitNotStamped;
}

// The stamp text as UTF-8 into `run->stamp`. 0, or after the line that refuses it, kExitRefused.
static int take_stamp(Run *run, const wchar_t *stamp)
{
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, stamp, -1, run->stamp, (int)sizeof run->stamp, NULL,
                            NULL) == 0 ||
        run->stamp[0] == 0) {
        // The conversion counts the zero, so it fails for more than 255 bytes of UTF-8. It is
        // strict: a stamp that is not text (an unpaired surrogate; natively, bytes that are not
        // UTF-8) would otherwise be stamped as U+FFFD, which the game, holding the bytes it
        // passed, never reads back as its own stamp.
        log_input_refused(run, "%s", kQelLogStampUnusable);
        return kExitRefused;
    }
    if (strpbrk(run->stamp, "\r\n")) {
        // A line break would split the log line the game scans, and the game's read-back ends the
        // stamp at the first one, so it would never see its stamp as written.
        log_input_refused(run, "%s", kQelLogStampLineBreak);
        return kExitRefused;
    }
    run->stampN = strlen(run->stamp);
    return 0;
}

bool take_arguments(Run *run, wchar_t **argv, int argc, int *status)
{
    // Only as the single argument: the game's four arguments never read as them.
    if (argv && argc == 2 && wcscmp(argv[1], L"--help") == 0) {
        *status = help();
        return false;
    }
    if (argv && argc == 2 && wcscmp(argv[1], L"--version") == 0) {
        *status = version();
        return false;
    }
    if (argv && argc == 3 && wcscmp(argv[1], L"--read") == 0) {
        *status = read_stamp(run, argv[2]);
        return false;
    }
    if (!argv || argc <= 4) {
        *status = usage(run);
        return false;
    }
    // From here on every line goes to the log file, even the usage line, unless the log is the
    // program or the icon file: then it goes where a log that cannot take it sends it, to the
    // standard error, so that not even a usage line is written into either.
    run->logPath = argv[4];
    run->logFile = file_path(run->logPath, run->logRoom);
    if (argv[1][0])
        run->exeForFiles = file_path(argv[1], run->exeForFilesRoom);
    if (argv[2][0])
        run->icoFile = file_path(argv[2], run->icoRoom);
    const int logIsInput = log_is_input(run);
    if (logIsInput)
        run->logPath = NULL;
    if (argc != 5 || !argv[1][0] || !argv[2][0]) {
        *status = usage(run);
        return false;
    }
    run->ico = argv[2];
    run->exeGiven = argv[1];
    if (logIsInput) {
        log_input_refused(run, "%s", "the log file is the program file or the icon file");
        *status = kExitRefused;
        return false;
    }
    *status = take_stamp(run, argv[3]);
    return *status == 0;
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
        *err = ERROR_NOT_SUPPORTED;
    } else if ((h = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL)) == INVALID_HANDLE_VALUE) {
        *err = GetLastError();
    } else if (GetFileType(h) != FILE_TYPE_DISK) {
        *err = ERROR_NOT_SUPPORTED;
    } else if (!GetFileSizeEx(h, &size) || size.QuadPart <= 0 || size.QuadPart > (LONGLONG)kQelIconFileLimit) {
        *err = ERROR_INVALID_DATA;
    } else if (!(block = (unsigned char *)malloc((size_t)size.QuadPart))) {
        *err = ERROR_NOT_ENOUGH_MEMORY;
    } else if (!ReadFile(h, block, (DWORD)size.QuadPart, &got, NULL) || got != (DWORD)size.QuadPart) {
        *err = GetLastError();
        if (*err == 0)
            *err = ERROR_READ_FAULT;
        free(block);
        block = NULL;
    } else {
        *n = (size_t)size.QuadPart;
    }
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return block;
}

unsigned char *read_icon(Run *run)
{
    char err[kErrorTextBytes];
    size_t icoN = 0;
    DWORD e = 0;
    const char *why = "";
    unsigned char *ico = read_file(run->icoFile, &icoN, &e);
    if (!ico) {
        error_text(e, err, sizeof err);
        log_input_refused(run, "%s (%s)", kQelLogIconUnreadable, err);
    } else if (qel_icon_stamp_build(ico, icoN, &run->res, &why) != 0) {
        log_stamp_refused(run, kQelRefusalIconUnusable, ": %s (%lu bytes)", why, (unsigned long)(DWORD)icoN);
        free(ico);
        ico = NULL;
    }
    return ico;
}

}  // namespace qel_tool
