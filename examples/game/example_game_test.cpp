// The example game run as a player would run it, under Wine: copied with the tool into a folder
// whose name has non-ASCII letters and a space, started again and again with the icon of the day,
// and once inside a launcher's job object that kills what is left in it when the game ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ico_builder.h"
#include "wide_text.h"

using namespace qel_test;

namespace {

bool write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD wrote = 0;
    const BOOL ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &wrote, nullptr);
    CloseHandle(h);
    return ok && wrote == bytes.size();
}

std::string read_text(const std::string &path)
{
    std::string text;
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return text;
    char block[4096];
    DWORD got = 0;
    while (ReadFile(h, block, sizeof block, &got, nullptr) && got > 0) text.append(block, got);
    CloseHandle(h);
    return text;
}

// The log's messages, without time and paths.
std::vector<std::string> log_messages(const std::string &log)
{
    std::vector<std::string> messages;
    const std::string text = read_text(log);
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = text.substr(start, end - start);
        const size_t from = line.find("qel_icon_stamp: ");
        const size_t to = line.find(" | exe ");
        messages.push_back(from == std::string::npos || to == std::string::npos
                               ? "<malformed> " + line
                               : line.substr(from + 16, to - from - 16));
    }
    return messages;
}

// Waits until the log holds `count` lines: the tool runs on after the game has ended.
std::vector<std::string> wait_for_lines(const std::string &log, size_t count)
{
    std::vector<std::string> messages;
    for (int i = 0; i < 600 && (messages = log_messages(log)).size() < count; ++i) Sleep(100);
    return messages;
}

// A launcher's job object: what it allows, and whether it ends what is in it when it closes.
struct Job {
    bool use = false;
    bool breakawayOk = false;
    bool killOnClose = false;
};

struct Played {
    std::string output;  // what the game printed
    bool jobMade = false;
};

// Starts the game in `folder` with ICON and DISC and reads what it prints until it ends (the tool
// it starts inherits no handle but the game's process, so the pipe ends with the game). In a job, the launcher closes the
// job as soon as the game has started the tool: the game still holds its program file then, so
// the tool cannot have finished, and a job that kills what is in it when it closes ends the tool
// too unless it broke away.
Played play(const std::string &folder, const std::string &icon, const std::string &disc, const Job &job = Job())
{
    Played played;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return played;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE jobHandle = nullptr;
    if (job.use) {
        jobHandle = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = (job.breakawayOk ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0) |
                                                  (job.killOnClose ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0);
        played.jobMade = jobHandle && SetInformationJobObject(jobHandle, JobObjectExtendedLimitInformation, &limits,
                                                              sizeof limits);
    }
    const std::wstring program = wide(folder + "\\game.exe");
    std::wstring line = L"\"" + program + L"\" \"" + wide(icon) + L"\" \"" + wide(disc) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                                        nullptr, wide(folder).c_str(), &startup, &process);
    CloseHandle(writeEnd);
    if (started) {
        if (jobHandle && !AssignProcessToJobObject(jobHandle, process.hProcess)) played.jobMade = false;
        ResumeThread(process.hThread);
        char block[512];
        DWORD got = 0;
        while (ReadFile(readEnd, block, sizeof block, &got, nullptr) && got > 0) {
            played.output.append(block, got);
            if (jobHandle && played.output.find("launch: ") != std::string::npos) {
                CloseHandle(jobHandle);
                jobHandle = nullptr;
            }
        }
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        played.output = "<not started: error " + std::to_string(GetLastError()) + ">";
    }
    if (jobHandle) CloseHandle(jobHandle);
    CloseHandle(readEnd);
    // Wine prints with the host's line ends or the platform's; only the lines count.
    std::string lines;
    for (char c : played.output)
        if (c != '\r') lines += c;
    played.output = lines;
    return played;
}

bool copy_into(const std::string &from, const std::string &to)
{
    return CopyFileW(wide(from).c_str(), wide(to).c_str(), FALSE) != 0;
}

// A fresh game folder under the build folder: the game, the tool beside it, a good and a broken icon.
std::string set_up(const std::string &name)
{
    const std::string root = QEL_EXAMPLE_RUN;
    CreateDirectoryW(wide(root).c_str(), nullptr);
    const std::string folder = root + "\\" + name;
    for (const char *file : {"game.exe", "qel_icon_stamp.exe", "qel_icon_stamp.log", "good.ico", "broken.ico"})
        DeleteFileW(wide(folder + "\\" + file).c_str());
    CreateDirectoryW(wide(folder).c_str(), nullptr);
    EXPECT_TRUE(copy_into(QEL_EXAMPLE_GAME, folder + "\\game.exe"));
    EXPECT_TRUE(copy_into(QEL_TOOL, folder + "\\qel_icon_stamp.exe"));
    EXPECT_TRUE(write_bytes(folder + "\\good.ico", build_ico({bmp_image(16, 16), bmp_image(32, 32), png_image(48, 48)})));
    EXPECT_TRUE(write_bytes(folder + "\\broken.ico", {0, 0, 1, 0, 0, 0}));
    return folder;
}

const char *const kFolders[] = {
    "Spiele J\xC3\xB6rg",                 // accented Latin and a space
    "\xE6\xB8\xB8\xE6\x88\x8F \xE7\x9B\xAE\xE5\xBD\x95",  // CJK and a space
};

}  // namespace

TEST(ExampleGame, StampsOnceSeesItsStampAndDoesNotRetryARefusedIcon)
{
    for (const char *name : kFolders) {
        SCOPED_TRACE(name);
        const std::string folder = set_up(name);
        const std::string log = folder + "\\qel_icon_stamp.log";
        const std::string good = folder + "\\good.ico";
        const std::string broken = folder + "\\broken.ico";

        // Start 1: no stamp yet; the tool is started at exit and stamps the game after it ended.
        EXPECT_EQ(play(folder, good, "blue").output, "own stamp: (none)\nshould run: 1\nlaunch: 0 (error 0)\n");
        std::vector<std::string> lines = wait_for_lines(log, 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("stamped: 3 images (1 PNG), stamp \"dev blue\", after ", 0), 0u) << lines[0];

        // Start 2: the game reads its own stamp, and the tool would do nothing.
        EXPECT_EQ(play(folder, good, "blue").output,
                  "own stamp: dev blue\nshould run: 0: the program already carries this stamp\n");

        // Start 3: a broken icon with a new stamp is refused by the tool.
        EXPECT_EQ(play(folder, broken, "green").output, "own stamp: dev blue\nshould run: 1\nlaunch: 0 (error 0)\n");
        lines = wait_for_lines(log, 2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "refused stamp \"dev green\": the icon file is not usable: no images (6 bytes); the game "
                            "does not try this icon again");

        // Start 4: the refusal is seen, and the tool is not started again.
        EXPECT_EQ(play(folder, broken, "green").output,
                  "own stamp: dev blue\nshould run: 0: the log shows this stamp refused\n");

        // Start 5: another stamp with a good icon is taken; start 6 sees it.
        EXPECT_EQ(play(folder, good, "red").output, "own stamp: dev blue\nshould run: 1\nlaunch: 0 (error 0)\n");
        lines = wait_for_lines(log, 3);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2].rfind("stamped: 3 images (1 PNG), stamp \"dev red\"", 0), 0u) << lines[2];
        EXPECT_EQ(play(folder, good, "red").output,
                  "own stamp: dev red\nshould run: 0: the program already carries this stamp\n");
        EXPECT_EQ(log_messages(log).size(), 3u);
    }
}

// A launcher that runs the game in a job which ends what is in it when it closes, and lets
// processes break away: the tool breaks away, the launcher closes the job with the game, and the
// stamp still lands.
TEST(ExampleGame, TheToolOutlivesALaunchersJobThatAllowsBreakingAway)
{
    const std::string folder = set_up(std::string(kFolders[0]) + " job");
    const std::string log = folder + "\\qel_icon_stamp.log";
    Job job;
    job.use = true;
    job.breakawayOk = true;
    job.killOnClose = true;
    const Played played = play(folder, folder + "\\good.ico", "blue", job);
    ASSERT_TRUE(played.jobMade);
    EXPECT_EQ(played.output, "own stamp: (none)\nshould run: 1\nlaunch: 0 (error 0)\n");
    const std::vector<std::string> lines = wait_for_lines(log, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("stamped: 3 images (1 PNG), stamp \"dev blue\"", 0), 0u) << lines[0];
}

// A job that forbids breaking away: the tool starts inside it and the game learns so (1). Closed
// with the game, such a job ends the tool too: the program is left as it was, and the next start
// outside the job stamps it.
TEST(ExampleGame, AJobThatForbidsBreakingAwayKeepsTheToolInside)
{
    const std::string folder = set_up(std::string(kFolders[1]) + " job");
    const std::string log = folder + "\\qel_icon_stamp.log";
    Job job;
    job.use = true;
    job.killOnClose = true;
    const Played played = play(folder, folder + "\\good.ico", "blue", job);
    ASSERT_TRUE(played.jobMade);
    EXPECT_EQ(played.output, "own stamp: (none)\nshould run: 1\nlaunch: 1 (error 0)\n");
    Sleep(3000);
    EXPECT_EQ(log_messages(log).size(), 0u) << "the tool outlived the job";
    EXPECT_EQ(play(folder, folder + "\\good.ico", "blue").output, "own stamp: (none)\nshould run: 1\nlaunch: 0 (error 0)\n");
    const std::vector<std::string> lines = wait_for_lines(log, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("stamped: 3 images (1 PNG), stamp \"dev blue\"", 0), 0u) << lines[0];
}
