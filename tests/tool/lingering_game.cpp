// qel_tool_lingering_game TOOL EXE ICO STAMP LOG MS: a game as it exits. It holds its program EXE
// open for reading, as a running game's program is held, starts the tool TOOL on EXE ICO STAMP
// LOG through qel_icon_stamp_launch, and only then lets go of EXE and ends, MS milliseconds later
// (a game that saves, uploads or shuts its services down on its way out). Where EXE cannot be
// opened (another holder keeps everyone out) it lingers all the same. Exit status: launch's result
// (0 or 1), 3 when launch failed, 2 on a bad command line.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "qel_icon_stamp.h"
#include "wide_text.h"

using qel_test::utf8;

int main()
{
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 7) return 2;
    std::string arg[5];
    for (int i = 0; i < 5; ++i) arg[i] = utf8(argv[i + 1]);
    const DWORD ms = DWORD(std::wcstoul(argv[6], nullptr, 10));
    HANDLE program = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
    LocalFree(argv);
    unsigned long error = 0;
    const int started = qel_icon_stamp_launch(arg[0].c_str(), arg[1].c_str(), arg[2].c_str(), arg[3].c_str(),
                                              arg[4].c_str(), &error);
    Sleep(ms);
    if (program != INVALID_HANDLE_VALUE) CloseHandle(program);
    return started < 0 ? 3 : started;
}
