/* A game built with the MSVC tool chain, in C, that takes the game's calls from qel_icon_stamp.dll
 * through qel_icon_stamp.lib: compiled in MSVC mode against the platform's headers alone, linked
 * by an MSVC-style linker with its own entry point and no C runtime, so every call it makes goes to
 * the DLL or to kernel32. Started with one word, it takes one step of a game's life and prints what
 * it saw:
 *   launch   its program carries no stamp yet, so the tool should run: it starts the tool on itself
 *            with good.ico and the stamp "dev blue" and ends, so that the tool can stamp it
 *   stamped  it reads "dev blue" back, through its module and through its path, and starts the tool
 *            again with broken.ico and the stamp "dev green", which the tool refuses
 *   refused  the log holds that refusal: the tool should not run for "dev green" again
 * The files lie beside the program; the log is qel_icon_stamp.log there. */
#include <windows.h>

#include "qel_icon_stamp.h"

/* Large buffers are static: a frame of their size would need the stack probe of a C runtime. */
static char s_self[QEL_ICON_STAMP_PATH_SIZE];
static char s_tool[QEL_ICON_STAMP_PATH_SIZE];
static char s_log[QEL_ICON_STAMP_PATH_SIZE];
static char s_icon[QEL_ICON_STAMP_PATH_SIZE];
static WCHAR s_wide[32768];
static char s_output[4096];
static unsigned s_used;

static void put(const char *text)
{
    while (text && *text && s_used + 1 < sizeof s_output) s_output[s_used++] = *text++;
}

static void put_number(unsigned long value)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        const char one[2] = {digits[--n], 0};
        put(one);
    }
}

static void put_result(int result)
{
    if (result < 0) {
        put("-");
        put_number((unsigned long)-result);
    } else {
        put_number((unsigned long)result);
    }
}

static int same_text(const char *a, const char *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

/* `name` in the program's own folder, in UTF-8. */
static int beside(char *out, const char *name)
{
    unsigned at = 0, folderEnd = 0;
    while (s_self[at]) {
        out[at] = s_self[at];
        if (s_self[at] == '\\') folderEnd = at + 1;
        ++at;
    }
    at = folderEnd;
    while (*name && at + 1 < QEL_ICON_STAMP_PATH_SIZE) out[at++] = *name++;
    out[at] = 0;
    return folderEnd > 0 && *name == 0;
}

/* The command line's last word: the step to take. */
static int last_word_is(const WCHAR *line, const char *word)
{
    const WCHAR *end = line;
    const WCHAR *start;
    unsigned k = 0;
    while (*end) ++end;
    while (end > line && end[-1] == ' ') --end;
    start = end;
    while (start > line && start[-1] != ' ' && start[-1] != '"') --start;
    while (start + k < end && word[k] && start[k] == (WCHAR)word[k]) ++k;
    return start + k == end && word[k] == 0;
}

static void launch(const char *icon, const char *stamp)
{
    unsigned long error = 99;
    int result;
    beside(s_icon, icon);
    result = qel_icon_stamp_launch(s_tool, s_self, s_icon, stamp, s_log, &error);
    put("launch: ");
    put_result(result);
    put(" (error ");
    put_number(error);
    put(")\n");
}

static void should_run(const char *stamp)
{
    const char *why = "";
    const int result = qel_icon_stamp_should_run(s_self, stamp, s_log, &why);
    put("should run: ");
    put_result(result);
    if (result == 0) {
        put(" (");
        put(why);
        put(")");
    }
    put("\n");
}

/* The DLL's text calls with sizes past what a game's int can hold, into a room with guard bytes on
 * both sides: only the text may be written, whatever the size says. */
static char s_guarded[64 + 256 + 64];

static void huge_sizes(void)
{
    const size_t sizes[3] = {(size_t)0x80000001u, (size_t)0xFFFFFFFFu, ~(size_t)0};
    char *room = s_guarded + 64;
    /* Filled through a volatile pointer: a plain loop would become a call to memset, which this
     * program, with no C runtime, does not have. */
    volatile char *guarded = s_guarded;
    unsigned k, i;
    int kept = 1;
    for (k = 0; k < 3; ++k) {
        for (i = 0; i < sizeof s_guarded; ++i) guarded[i] = 'g';
        if (qel_icon_stamp_text(room, sizes[k], "dev", "blue") != 0 || !same_text(room, "dev blue")) kept = 0;
        if (qel_icon_stamp_should_run_reason(room + 16, sizes[k], "", "", NULL) != 0) kept = 0;
        for (i = 0; i < 64; ++i)
            if (s_guarded[i] != 'g') kept = 0;
        for (i = 64 + 16 + 64; i < sizeof s_guarded; ++i)
            if (s_guarded[i] != 'g') kept = 0;
    }
    put(kept ? "huge sizes: only the text written\n" : "huge sizes: written outside the text\n");
}

static int step(const WCHAR *line)
{
    char text[QEL_ICON_STAMP_TEXT_SIZE];
    char back[QEL_ICON_STAMP_READ_SIZE];
    const DWORD units = GetModuleFileNameW(NULL, s_wide, 32768);
    if (units == 0 || units >= 32768 ||
        WideCharToMultiByte(CP_UTF8, 0, s_wide, -1, s_self, QEL_ICON_STAMP_PATH_SIZE, NULL, NULL) <= 0 ||
        !beside(s_log, "qel_icon_stamp.log")) {
        put("no path of its own\n");
        return 3;
    }
    if (qel_icon_stamp_tool_path(s_tool, sizeof s_tool) != 0) {
        put("no tool path\n");
        return 3;
    }
    if (last_word_is(line, "launch")) {
        put("version: ");
        put(qel_icon_stamp_version());
        put(" ");
        put_result(qel_icon_stamp_version_number());
        put("\n");
        if (qel_icon_stamp_text(text, sizeof text, NULL, "blue") != 0) return 4;
        put("stamp: ");
        put(text);
        put("\n");
        huge_sizes();
        should_run(text);
        launch("good.ico", text);
        return 0;
    }
    if (last_word_is(line, "stamped")) {
        put("own stamp: ");
        put(qel_icon_stamp_read_own(back, sizeof back) == 0 ? back : "(none)");
        put("\nfile stamp: ");
        put(qel_icon_stamp_read_file(back, sizeof back, s_self) == 0 ? back : "(none)");
        put("\n");
        should_run("dev blue");
        launch("broken.ico", "dev green");
        return 0;
    }
    if (last_word_is(line, "refused")) {
        put("refused in log: ");
        put_result(qel_icon_stamp_refused_in_log(s_log, "dev green"));
        put("\nrefused line: ");
        put_result(qel_icon_stamp_refused("x qel_icon_stamp: refused stamp \"dev green\": the icon file is not usable", "dev green"));
        put("\n");
        should_run("dev green");
        put("own stamp: ");
        put(qel_icon_stamp_read_own(back, sizeof back) == 0 && same_text(back, "dev blue") ? "kept" : "lost");
        put("\n");
        return 0;
    }
    put("usage: consumer launch|stamped|refused\n");
    return 2;
}

int consumer_start(void)
{
    DWORD wrote = 0;
    const int status = step(GetCommandLineW());
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s_output, s_used, &wrote, NULL);
    ExitProcess((UINT)status);
    return status;
}
