#include "log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "path_forms.h"
#include "retry.h"

namespace qel_tool {

enum {
    // A path is written whole into a line, and a message may name two more (the backup and the
    // copy); the game's log readers take lines this long (kQelIconStampLineRoom).
    kPathTextBytes = QEL_ICON_STAMP_PATH_SIZE,
    kMessageBytes = 2 * kPathTextBytes + 4096,
    kLineBytes = kMessageBytes + 2 * kPathTextBytes + 128,  // time, marker, message, both paths, line end
    kRefusalTextBytes = 900,
    kSystemTextChars = 256,
    kSystemTextBytes = 512,
};

void error_text(DWORD code, char *out, size_t size)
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
        log_text(system, text, (int)sizeof text);
        snprintf(out, size, "error %lu: %s", (unsigned long)code, text);
    }
}

// The line around `message`: the time, the marker, the message and both paths as given.
static void write_line(const Run *run, const char *message)
{
    // Static: each takes a path at its longest, and the run has one thread.
    static char exeText[kPathTextBytes];
    static char icoText[kPathTextBytes];
    SYSTEMTIME now;
    log_text(run->exeGiven, exeText, (int)sizeof exeText);
    log_text(run->ico, icoText, (int)sizeof icoText);
    GetLocalTime(&now);
    if (!run->logPath) {
        fprintf(stderr, "%s%s\n", kQelLogMarker, message);
    } else {
        static char text[kLineBytes];
        const QelIconStampClock clock = {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
        char clockText[kQelIconStampClockText];
        qel_log_clock_write(clockText, sizeof clockText, &clock);
        int n = snprintf(text, sizeof text, "%s %s%s%s%s%s%s%s", clockText, kQelLogMarker, message, kQelLogExeField,
                         exeText, kQelLogIconField, icoText, kQelLogLineEnd);
        // One write on a handle that may only append: the system puts each such write whole at
        // the end of the file, so lines of runs at once never overwrite or split each other (a
        // stream seeks to the end and then writes, and two runs can meet between the two). The
        // bytes go out as they are: the line ends in CR LF, and earlier runs' lines stay.
        // "-" is a pipeline's standard output, written the same way (a text stream would turn the
        // CR LF into CR CR LF on Windows); a GUI program has one only where its starter redirected
        // it, and without one the line is dropped, as for a log file that cannot be opened.
        const int toStdout = wcscmp(run->logPath, kStdoutLog) == 0;
        HANDLE log = toStdout ? GetStdHandle(STD_OUTPUT_HANDLE)
                              : CreateFileW(run->logFile, FILE_APPEND_DATA,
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

// The message, after its prefix and one blank when it has one (`prefix` NULL: none).
static void write_message(const Run *run, const char *prefix, const char *fmt, va_list args) QEL_PRINTF(3, 0);
static void write_message(const Run *run, const char *prefix, const char *fmt, va_list args)
{
    // Static: it takes a path at its longest, and the run has one thread.
    static char message[kMessageBytes];
    size_t at = 0;
    if (prefix) {
        const int n = snprintf(message, sizeof message, "%s ", prefix);
        at = n > 0 ? (size_t)n : 0;
    }
    vsnprintf(message + at, sizeof message - at, fmt, args);
    write_line(run, message);
}

#define QEL_LOG_WITH_PREFIX(name, prefix)                 \
    void name(const Run *run, const char *fmt, ...)       \
    {                                                     \
        va_list args;                                     \
        va_start(args, fmt);                              \
        write_message(run, prefix, fmt, args);            \
        va_end(args);                                     \
    }

QEL_LOG_WITH_PREFIX(log_line, NULL)
QEL_LOG_WITH_PREFIX(log_stamped, kQelLogStamped)
QEL_LOG_WITH_PREFIX(log_not_stamped, kQelLogNotStamped)
QEL_LOG_WITH_PREFIX(log_input_refused, kQelLogRefused)
QEL_LOG_WITH_PREFIX(log_note, kQelLogNote)
QEL_LOG_WITH_PREFIX(log_failed, kQelLogFailed)

#undef QEL_LOG_WITH_PREFIX

void log_stamp_refused(const Run *run, int refusal, const char *fmt, ...)
{
    char text[kRefusalTextBytes];
    char head[QEL_ICON_STAMP_REFUSAL_SIZE];
    const int n = snprintf(text, sizeof text, "%s", kQelLogRefusalTexts[refusal]);
    const size_t at = n > 0 && (size_t)n < sizeof text ? (size_t)n : 0;
    va_list args;
    va_start(args, fmt);
    vsnprintf(text + at, sizeof text - at, fmt, args);
    va_end(args);
    if (qel_icon_stamp_refusal(head, sizeof head, run->stamp) != 0)
        snprintf(head, sizeof head, "%s", kQelLogRefused);
    log_line(run, "%s %s%s", head, text, kQelLogRefusalTail);
}

// The texts of the lines that both a stage of the copy reports and the swap writes.
static const char kChangedText[] = "the program changed while it was being stamped; the next exit tries again";

int report_not_stamped(Run *run, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(run->ending, sizeof run->ending, fmt, args);
    va_end(args);
    return kStageEnded;
}

static void not_checked_message(DWORD code, char *out, size_t size)
{
    char err[kErrorTextBytes];
    error_text(code, err, sizeof err);
    snprintf(out, size, "the stamped copy could not be checked (%s); the next exit tries again", err);
}

int report_not_checked(Run *run, DWORD code)
{
    not_checked_message(code, run->ending, sizeof run->ending);
    return kStageEnded;
}

int report_changed(Run *run)
{
    return report_not_stamped(run, "%s", kChangedText);
}

unsigned long run_waited(const Run *run)
{
    return (unsigned long)run->gameWaitMs + (unsigned long)run->waitedMs + (unsigned long)run->retries.waitedMs;
}

void log_in_use(const Run *run, DWORD code)
{
    char err[kErrorTextBytes];
    error_text(code, err, sizeof err);
    log_not_stamped(run, "the program file was still in use after %lu ms (%s); the next exit tries again",
                    run_waited(run), err);
}

void log_changed(const Run *run)
{
    log_not_stamped(run, "%s", kChangedText);
}

void log_copy_changed(const Run *run)
{
    log_not_stamped(run, "%s", "the stamped copy changed while it was checked; the next exit tries again");
}

}  // namespace qel_tool
