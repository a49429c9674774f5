// The command line: rebuilt from the process's arguments, and split by the platform's rules.
#include <shellapi.h>

#include "paths.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    free(hMem);
    return NULL;
}

// Appends to `out` (when not NULL) at `*at`; counts in any case.
static void put(WCHAR *out, size_t *at, WCHAR c)
{
    if (out)
        out[*at] = c;
    (*at)++;
}

// Quotes one argument so that the platform's splitting gives it back unchanged: the same rules as
// the game's qel_icon_stamp_quote, on wide characters. Backslashes are doubled where they stand
// before a double quote (the argument's own or the closing one), and each double quote is escaped.
static void quote_argument(const WCHAR *arg, WCHAR *out, size_t *at)
{
    put(out, at, L'"');
    for (const WCHAR *p = arg;;) {
        size_t slashes = 0;
        while (p[slashes] == L'\\')
            slashes++;
        WCHAR next = p[slashes];
        size_t copies = (next == 0 || next == L'"') ? 2 * slashes : slashes;
        for (size_t i = 0; i < copies; i++)
            put(out, at, L'\\');
        if (next == 0)
            break;
        if (next == L'"')
            put(out, at, L'\\');
        put(out, at, next);
        p += slashes + 1;
    }
    put(out, at, L'"');
}

// The program's own name follows simpler rules: it runs to the next double quote when it starts
// with one, else to the next blank, and backslashes are taken as they are.
static void quote_program(const WCHAR *arg, WCHAR *out, size_t *at)
{
    int plain = wcschr(arg, L'"') == NULL;
    if (plain)
        put(out, at, L'"');
    for (const WCHAR *p = arg; *p; p++)
        put(out, at, *p);
    if (plain)
        put(out, at, L'"');
}

// Builds the command line from the NUL-separated arguments `args` (`n` bytes) into `out`, or only
// counts its characters when `out` is NULL. `wide` is room for the longest argument.
static size_t build_command_line(const char *args, size_t n, WCHAR *wide, WCHAR *out)
{
    size_t at = 0;
    size_t start = 0;
    int index = 0;
    while (start < n) {
        size_t len = strnlen(args + start, n - start);
        wide[qel_win32_decode_bytes(args + start, len, wide)] = 0;
        if (index > 0)
            put(out, &at, L' ');
        if (index == 0)
            quote_program(wide, out, &at);
        else
            quote_argument(wide, out, &at);
        index++;
        start += len + 1;
    }
    put(out, &at, 0);
    return at;
}

// The whole of a file under /proc, whose size is not known in advance, in a malloc'd block.
static char *read_whole(const char *path, size_t *n)
{
    size_t size = 0;
    size_t room = 4096;
    char *data = (char *)malloc(room);
    FILE *f = fopen(path, "re");
    while (f && data) {
        size_t got = fread(data + size, 1, room - size, f);
        size += got;
        if (size < room)
            break;
        char *bigger = (char *)realloc(data, room * 2);
        if (!bigger) {
            free(data);
            data = NULL;
        } else {
            data = bigger;
            room *= 2;
        }
    }
    if (f)
        fclose(f);
    if (!f) {
        free(data);
        data = NULL;
    }
    *n = data ? size : 0;
    return data;
}

LPWSTR WINAPI GetCommandLineW(void)
{
    static WCHAR s_empty[1] = {0};
    static WCHAR *s_commandLine = NULL;
    if (!s_commandLine) {
        size_t n = 0;
        char *args = read_whole("/proc/self/cmdline", &n);
        WCHAR *wide = args ? (WCHAR *)malloc((n + 1) * sizeof(WCHAR)) : NULL;
        WCHAR *line = NULL;
        if (wide) {
            size_t chars = build_command_line(args, n, wide, NULL);
            line = (WCHAR *)malloc(chars * sizeof(WCHAR));
            if (line)
                build_command_line(args, n, wide, line);
        }
        free(wide);
        free(args);
        s_commandLine = line ? line : s_empty;
    }
    return s_commandLine;
}

static int is_blank(WCHAR c) { return c == L' ' || c == L'\t'; }

// One pass of the splitting: counts the arguments and their characters, and when `argv` is not
// NULL also stores them (the strings at `store`).
static void split(const WCHAR *line, WCHAR **argv, WCHAR *store, int *argc, size_t *chars)
{
    const WCHAR *p = line;
    size_t at = 0;
    int count = 0;
    // The program's name: no escapes, and a double quote only opens and closes it.
    if (argv)
        argv[count] = store + at;
    if (*p == L'"') {
        p++;
        while (*p && *p != L'"')
            put(store, &at, *p++);
        if (*p == L'"')
            p++;
    } else {
        while (*p && !is_blank(*p))
            put(store, &at, *p++);
    }
    put(store, &at, 0);
    count++;
    while (is_blank(*p))
        p++;
    while (*p) {
        int quoted = 0;
        if (argv)
            argv[count] = store + at;
        while (*p && (quoted || !is_blank(*p))) {
            if (*p == L'\\') {
                size_t slashes = 0;
                while (p[slashes] == L'\\')
                    slashes++;
                if (p[slashes] != L'"') {
                    for (size_t i = 0; i < slashes; i++)
                        put(store, &at, L'\\');
                    p += slashes;
                    continue;
                }
                for (size_t i = 0; i < slashes / 2; i++)
                    put(store, &at, L'\\');
                p += slashes;
                if (slashes % 2) {
                    put(store, &at, L'"');
                    p++;
                    continue;
                }
            }
            if (*p == L'"') {
                p++;
                // Inside quotes, a doubled double quote is a literal one and ends the quoting.
                if (quoted && *p == L'"') {
                    put(store, &at, L'"');
                    p++;
                    quoted = 0;
                } else {
                    quoted = !quoted;
                }
            } else {
                put(store, &at, *p++);
            }
        }
        put(store, &at, 0);
        count++;
        while (is_blank(*p))
            p++;
    }
    *argc = count;
    *chars = at;
}

// An empty command line names the program file itself.
static WCHAR *own_program_path(void)
{
    char bytes[4096];
    ssize_t n = readlink("/proc/self/exe", bytes, sizeof bytes - 1);
    return qel_win32_path_wide(bytes, n > 0 ? (size_t)n : 0);
}

LPWSTR *WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs)
{
    LPWSTR *argv = NULL;
    WCHAR *program = NULL;
    const WCHAR *line = lpCmdLine;
    int argc = 0;
    size_t chars = 0;
    if (!lpCmdLine || !pNumArgs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    if (*line == 0) {
        program = own_program_path();
        line = program;
    }
    if (line) {
        split(line, NULL, NULL, &argc, &chars);
        // One block: the pointers (and a NULL after the last), then the strings.
        size_t pointers = ((size_t)argc + 1) * sizeof(LPWSTR);
        argv = (LPWSTR *)malloc(pointers + chars * sizeof(WCHAR));
        if (argv) {
            split(line, argv, (WCHAR *)((char *)argv + pointers), &argc, &chars);
            argv[argc] = NULL;
            *pNumArgs = argc;
        }
    }
    if (!argv)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    free(program);
    return argv;
}
