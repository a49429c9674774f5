// An example game's side of qel_icon_stamp, as a game would copy it: at start it reads its own
// stamp and asks whether the tool can do anything for this build's stamp; at exit it starts the
// tool, which stamps the program once the game has let go of it. The game keeps qel_icon_stamp.exe
// beside its own program and its log, qel_icon_stamp.log, in the same folder.
//
//   game ICON DISC     the icon file for this build, and the second word of its stamp text
//
// It says what it decided on its standard output, one line each, for the example's test.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include <qel_icon_stamp.h>

// The paths the game knows as UTF-16, as UTF-8 for the library.
static bool utf8(const wchar_t *wide, char *out, int size)
{
    return WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, size, nullptr, nullptr) > 0;
}

int wmain(int argc, wchar_t **argv)
{
    static char exe[QEL_ICON_STAMP_PATH_SIZE];
    static char tool[QEL_ICON_STAMP_PATH_SIZE];
    static char log[QEL_ICON_STAMP_PATH_SIZE];
    static char icon[QEL_ICON_STAMP_PATH_SIZE];
    static wchar_t path[32768];
    char disc[256];
    if (argc != 3 || !utf8(argv[1], icon, sizeof icon) || !utf8(argv[2], disc, sizeof disc)) {
        std::printf("usage: game ICON DISC\n");
        return 2;
    }
    // The game's own program file, and its log beside it.
    const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
    wchar_t *name = n > 0 && n < 32768 ? std::wcsrchr(path, L'\\') : nullptr;
    if (!name || !utf8(path, exe, sizeof exe) || n + 20 > 32768 || qel_icon_stamp_tool_path(tool, sizeof tool) != 0)
        return 1;
    std::wcscpy(name + 1, L"qel_icon_stamp.log");
    if (!utf8(path, log, sizeof log)) return 1;

    // At start: which stamp the program carries, and whether this build's stamp still needs the tool.
    char own[QEL_ICON_STAMP_READ_SIZE];
    std::printf("own stamp: %s\n", qel_icon_stamp_read_own(own, sizeof own) == 0 ? own : "(none)");
    char stamp[QEL_ICON_STAMP_TEXT_SIZE];
    if (qel_icon_stamp_text(stamp, sizeof stamp, "dev", disc) != 0) return 1;
    // The reason, when there is one, belongs in the game's own log: when the tool is not started,
    // its log gets no line. This form of the call names the time of the next try after failed runs.
    char why[QEL_ICON_STAMP_REASON_SIZE];
    const int run = qel_icon_stamp_should_run_reason(why, sizeof why, exe, stamp, log);
    std::printf("should run: %d%s%s\n", run, run ? "" : ": ", why);

    // ... the game runs ...

    // At exit: start the tool; it waits until the game has let go of its program file.
    if (run) {
        unsigned long error = 0;
        const int started = qel_icon_stamp_launch(tool, exe, icon, stamp, log, &error);
        std::printf("launch: %d (error %lu)\n", started, error);
    }
    std::fflush(stdout);
    return 0;
}
