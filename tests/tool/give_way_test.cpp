// The tool and the game that started it. Through qel_icon_stamp_launch the tool gets the game's
// process and waits for it to end before it takes its turn, so a game slow to let go of its program
// is stamped, and that wait is counted in the line that ends the run. The variable that names the
// game's process is outside input: anything but a process of the tool's own handle table is
// ignored, and the tool waits as it would without it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "icon_stamp_tool.h"
#include "ico_builder.h"
#include "tool_harness.h"

using namespace qel_tool_test;
using qel_test::build_ico;

namespace {

// The variable as another starter might leave it in the tool's environment, for one run.
struct GameVariable {
    explicit GameVariable(const std::string &value)
    {
#ifdef _WIN32
        SetEnvironmentVariableA(QEL_ICON_STAMP_GAME_PROCESS, value.c_str());
#else
        setenv(QEL_ICON_STAMP_GAME_PROCESS, value.c_str(), 1);
#endif
    }
    ~GameVariable()
    {
#ifdef _WIN32
        SetEnvironmentVariableA(QEL_ICON_STAMP_GAME_PROCESS, nullptr);
#else
        unsetenv(QEL_ICON_STAMP_GAME_PROCESS);
#endif
    }
    GameVariable(const GameVariable &) = delete;
    GameVariable &operator=(const GameVariable &) = delete;
};

#ifdef _WIN32
// The tool's bound on the wait for the game.
const unsigned long kGameWaitLimitMs = 120000;

// The log's lines once it holds `count` of them (the tool runs on after the game has ended).
std::vector<std::string> wait_for_lines(const fs::path &log, size_t count)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 600 && (lines = log_lines(log)).size() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return lines;
}

std::string value_of(HANDLE h)
{
    return std::to_string(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
}

// The lingering game on the folder's program: it starts the real tool and ends `ms` later.
int play(const Folder &f, unsigned ms)
{
    Start s;
    s.args = {utf8(tool_path()), utf8(f.exe), utf8(f.ico), "dev", utf8(f.log), std::to_string(ms)};
    return run_process(fs::path(wide(QEL_LINGERING_GAME)), s);
}
#endif

}  // namespace

// The game holds its program 15 s after starting the tool, longer than the tool's wait for the
// program file: the tool waits for the game to end instead, and stamps. The wait is in the line.
TEST(ToolGame, AGameThatKeepsItsProgramFifteenSecondsAfterStartingTheToolIsStamped)
{
#ifndef _WIN32
    GTEST_SKIP() << "the library starts the tool on Windows only";
#else
    Folder f("game_lingers");
    prepare(f, build_ico(three_images()));
    EXPECT_EQ(play(f, 15000), 0);
    const std::vector<std::string> lines = wait_for_lines(f.log, 1);
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "qel_icon_stamp: stamped: 3 images (1 PNG), stamp \"dev\", after ";
    const long waited = reported_ms(lines[0], head);
    EXPECT_EQ(lines[0], line("stamped: 3 images (1 PNG), stamp \"dev\", after " + std::to_string(waited) + " ms", f));
    // Past the wait for the program file alone; the game's start of the tool takes a moment of
    // its 15 s.
    EXPECT_GT(waited, 10000);
    EXPECT_LT(waited, long(kGameWaitLimitMs));
    const std::string stamp = "dev";
    EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>(stamp.begin(), stamp.end()));
    std::printf("waited %ld ms\n", waited);
#endif
}

// Another holder keeps the program past the game's end: the in-use line counts the wait for the
// game before the wait for the program file.
TEST(ToolGame, TheInUseLineCountsTheWaitForTheGame)
{
#ifndef _WIN32
    GTEST_SKIP() << "the library starts the tool on Windows only";
#else
    Folder f("game_then_holder");
    const std::vector<uint8_t> program = prepare(f, build_ico(three_images()));
    // Past the game's second and the file's ten, even on a busy machine.
    Holder holder = hold(f.exe, 16000, f.dir / "held");
    ASSERT_TRUE(wait_for(holder.ready));
    EXPECT_EQ(play(f, 1000), 0);
    const std::vector<std::string> lines = wait_for_lines(f.log, 1);
    EXPECT_EQ(wait_process(holder.process), 0);
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "qel_icon_stamp: not stamped: the program file was still in use after ";
    const long waited = reported_ms(lines[0], head);
    EXPECT_EQ(lines[0], line("not stamped: the program file was still in use after " + std::to_string(waited) +
                                 " ms (" + error_text(32) + "); the next exit tries again",
                             f));
    EXPECT_GT(waited, 10000);
    EXPECT_LT(waited, 10000 + long(kGameWaitLimitMs));
    EXPECT_EQ(bytes_of(f.exe), program);
#endif
}

// A value that names no process of the tool's own table (no number, a sign, past the handles'
// range, a made-up handle; on Windows an inherited event, a thread, a process handle that cannot
// say which process it is) is no game: the run stamps at once, waiting for nothing.
TEST(ToolGame, AVariableThatNamesNoProcessOfTheToolIsIgnored)
{
    std::vector<std::string> values = {"", "12x", "-1", " 4", "0", "4294967295", "99996"};
#ifdef _WIN32
    // Inheritable handles the tool gets with its standard error: waitable, and none ends while it runs.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE event = CreateEventW(&inherit, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;
    HANDLE mute = nullptr;
    ASSERT_TRUE(event);
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread,
                                SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, TRUE, 0));
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &mute, SYNCHRONIZE,
                                TRUE, 0));
    values.push_back(value_of(event));
    values.push_back(value_of(thread));
    values.push_back(value_of(mute));
#endif
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE("\"" + values[i] + "\"");
        Folder f("game_variable_" + std::to_string(i));
        prepare(f, build_ico(three_images()));
        Start s = args(f, "dev");
        s.stderrFile = f.dir / "stderr.txt";
        GameVariable variable(values[i]);
        EXPECT_EQ(run_process(tool_path(), s), 0);
        EXPECT_EQ(log_lines(f.log),
                  std::vector<std::string>{line("stamped: 3 images (1 PNG), stamp \"dev\", after 0 ms", f)});
    }
#ifdef _WIN32
    CloseHandle(event);
    CloseHandle(thread);
    CloseHandle(mute);
#endif
}
