// The library against the real platform (run under Wine): the quoting is undone exactly by
// CommandLineToArgvW, and copies updated by the platform's own resource update pass the
// same-program check against the programs they were made from.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ico_builder.h"
#include "icon_stamp.h"
#include "pe_builder.h"
#include "wide_text.h"

using namespace qel_test;

namespace {

std::string utf8(const wchar_t *w)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(strlen(s.c_str()));
    return s;
}

// Splits `line` with the platform and gives back the words after the first.
std::vector<std::string> platform_split(const std::string &line)
{
    std::vector<std::string> words;
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(wide(line).c_str(), &argc);
    if (!argv) return {"<CommandLineToArgvW failed>"};
    for (int i = 1; i < argc; ++i) words.push_back(utf8(argv[i]));
    LocalFree(argv);
    return words;
}

const char *const kFirstWord = "C:\\Games\\Demo\\qel_icon_stamp.exe";

const std::vector<std::string> kArguments = {
    "C:\\Games\\Demo\\demo.exe",
    "C:\\Program Files\\My Game\\game.exe",
    "two  blanks",
    " leading blank",
    "trailing blank ",
    "tmp\\",
    "tmp\\\\",
    "trailing\\\\\\",
    "a\"b",
    "\"",
    "\"\"",
    "\"quoted\"",
    "a\\\"b",
    "a\\\\\"b",
    "a\\\\\\\"b",
    "\\\"",
    "\\\\\"",
    "a\\\\b",
    "\\\\server\\share\\x.ico",
    "",
    "dev blue",
    "\xC3\xA9t\xC3\xA9 \xE2\x9D\x84 \xF0\x9F\x8E\xAE",
    "\xE6\x97\xA5\xE6\x9C\xAC\\",
    "tab\there",
    "--stamp=\"x y\" \\\"z\\\"",
};

}  // namespace

TEST(WindowsQuote, EveryArgumentComesBackAloneAndTogether)
{
    std::vector<char> all(8192, 0);
    size_t allUsed = 0;
    ASSERT_EQ(qel_icon_stamp_quote(all.data(), all.size(), &allUsed, kFirstWord), 0);
    for (const std::string &arg : kArguments) {
        SCOPED_TRACE(arg);
        std::vector<char> one(1024, 0);
        size_t used = 0;
        ASSERT_EQ(qel_icon_stamp_quote(one.data(), one.size(), &used, kFirstWord), 0);
        ASSERT_EQ(qel_icon_stamp_quote(one.data(), one.size(), &used, arg.c_str()), 0);
        const std::vector<std::string> words = platform_split(one.data());
        ASSERT_EQ(words.size(), 1u) << one.data();
        EXPECT_EQ(words[0], arg) << one.data();
        ASSERT_EQ(qel_icon_stamp_quote(all.data(), all.size(), &allUsed, arg.c_str()), 0);
    }
    EXPECT_EQ(platform_split(all.data()), kArguments) << all.data();
}

TEST(WindowsQuote, ToolCommandLineOfFourArguments)
{
    const std::vector<std::string> args = {"Z:\\games\\my game\\demo.exe", "Z:\\icons\\", "dev \"blue\"",
                                           "Z:\\logs\\stamp log.txt"};
    char line[1024] = "";
    size_t used = 0;
    ASSERT_EQ(qel_icon_stamp_quote(line, sizeof line, &used, "qel_icon_stamp.exe"), 0);
    for (const std::string &a : args) ASSERT_EQ(qel_icon_stamp_quote(line, sizeof line, &used, a.c_str()), 0);
    EXPECT_EQ(platform_split(line), args);
}

namespace {

// Writes what the tool writes into a copy of `program` with the platform's resource update:
// the icons, the group and the stamp; then clears the copy's symbol pointer.
bool stamp_copy(const std::string &copy, const std::string &stamp, const std::vector<uint8_t> &ico)
{
    QelIconStampResources res;
    if (qel_icon_stamp_build(ico.data(), ico.size(), &res, nullptr) != 0) return false;
    const std::wstring path = wide(copy);
    HANDLE h = BeginUpdateResourceW(path.c_str(), FALSE);
    if (!h) return false;
    BOOL ok = TRUE;
    for (int i = 0; i < res.count && ok; ++i)
        ok = UpdateResourceW(h, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(res.image[i].id), 0,
                             const_cast<unsigned char *>(res.image[i].data), res.image[i].size);
    if (ok) ok = UpdateResourceW(h, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1), 0, res.group, DWORD(res.groupSize));
    if (ok)
        ok = UpdateResourceW(h, MAKEINTRESOURCEW(10), L"QEL_ICON_STAMP", 0, const_cast<char *>(stamp.data()),
                             DWORD(stamp.size()));
    if (!EndUpdateResourceW(h, ok ? FALSE : TRUE)) ok = FALSE;
    if (!ok) return false;
    std::vector<uint8_t> bytes = read_file_bytes(copy);
    if (bytes.empty()) return false;
    if (qel_icon_stamp_clear_symbols(bytes.data(), bytes.size() < 4096 ? bytes.size() : 4096) != 0) return false;
    return write_file_bytes(copy, bytes);
}

// Reads the stamp back through the platform's resource loading and qel_icon_stamp_read.
std::string read_stamp(const std::string &file)
{
    std::string text = "<not found>";
    HMODULE m = LoadLibraryExW(wide(file).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) return "<not loaded>";
    HRSRC r = FindResourceW(m, L"QEL_ICON_STAMP", MAKEINTRESOURCEW(10));
    HGLOBAL g = r ? LoadResource(m, r) : nullptr;
    const void *p = g ? LockResource(g) : nullptr;
    char out[256];
    if (p && qel_icon_stamp_read(out, sizeof out, p, SizeofResource(m, r)) == 0) text = out;
    FreeLibrary(m);
    return text;
}

void check_stamped_copy(const std::string &program, const std::string &copy)
{
    const std::vector<uint8_t> original = read_file_bytes(program);
    ASSERT_FALSE(original.empty()) << program;
    ASSERT_TRUE(write_file_bytes(copy, original));
    const std::vector<uint8_t> ico = build_ico({bmp_image(16, 16), bmp_image(32, 32), bmp_image(48, 48),
                                                png_image(128, 128), png_image(0, 0)});
    ASSERT_TRUE(stamp_copy(copy, "dev blue", ico)) << GetLastError();
    const std::vector<uint8_t> stamped = read_file_bytes(copy);
    ASSERT_NE(stamped, original);
    const char *why = "untouched";
    EXPECT_EQ(qel_icon_stamp_pe_check(original.data(), original.size(), stamped.data(), stamped.size(), &why), 0)
        << why;
    EXPECT_EQ(read_stamp(copy), "dev blue");
    // The library's own reading, without the loader, finds what the platform's update wrote.
    char out[QEL_ICON_STAMP_READ_SIZE];
    EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, copy.c_str()), 0);
    EXPECT_STREQ(out, "dev blue");
    DeleteFileW(wide(copy).c_str());
}

}  // namespace

TEST(WindowsResources, BuilderProgramsLoadAsDataFilesAndTakeAnUpdate)
{
    for (bool pe32plus : {true, false}) {
        SCOPED_TRACE(pe32plus ? "PE32+" : "PE32");
        const std::string program = pe32plus ? "lib_builder64.exe" : "lib_builder32.exe";
        ASSERT_TRUE(write_file_bytes(program, build_pe(minimal_program(pe32plus))));
        HMODULE m = LoadLibraryExW(wide(program).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(m, nullptr) << GetLastError();
        HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(SizeofResource(m, r), 8u);
        FreeLibrary(m);
        check_stamped_copy(program, "lib_builder_copy.exe");
        DeleteFileW(wide(program).c_str());
    }
}

TEST(WindowsResources, RealProgramsStampedByThePlatformPassTheCheck)
{
    const char *programs[] = {QEL_REAL_PROGRAM64, QEL_REAL_PROGRAM64_STRIPPED, QEL_REAL_PROGRAM32,
                              QEL_REAL_PROGRAM32_STRIPPED};
    int checked = 0;
    for (const char *program : programs) {
        if (std::string(program).empty()) continue;
        SCOPED_TRACE(program);
        check_stamped_copy(program, "lib_real_copy.exe");
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "no mingw-w64 tool chain with windres";
}

// ---- the game's Windows calls --------------------------------------------------------------------

namespace {

std::string own_folder()
{
    wchar_t path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, path, DWORD(sizeof path / sizeof path[0]));
    std::wstring w(path, n);
    return utf8(w.substr(0, w.find_last_of(L"\\/") + 1).c_str());
}

// What the probe wrote, once it is there (it renames its whole report into place).
std::string wait_for_report(const std::string &file)
{
    // Read by its wide name: the C runtime's narrow calls take the system's code page, not UTF-8.
    for (int i = 0; i < 300; ++i) {
        HANDLE h = CreateFileW(wide(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            std::string text;
            char block[4096];
            DWORD got = 0;
            while (ReadFile(h, block, sizeof block, &got, nullptr) && got > 0) text.append(block, got);
            CloseHandle(h);
            return text;
        }
        Sleep(100);
    }
    return "<no report>";
}

TEST(WindowsGame, ToolPathIsTheProgramsFolderAndTheToolsName)
{
    char out[QEL_ICON_STAMP_PATH_SIZE];
    ASSERT_EQ(qel_icon_stamp_tool_path(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), own_folder() + "qel_icon_stamp.exe");
    char small[8] = "x";
    EXPECT_EQ(qel_icon_stamp_tool_path(small, sizeof small), -1);
    EXPECT_EQ(small[0], 0);
}

TEST(WindowsGame, ReadOwnWithoutAStampIsEmpty)
{
    char out[QEL_ICON_STAMP_READ_SIZE] = "x";
    EXPECT_EQ(qel_icon_stamp_read_own(out, sizeof out), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(qel_icon_stamp_read_own(nullptr, 8), -1);
}

// What the probe reports of the game's process when this test program is the game: its id, and a
// handle that can wait for it and cannot read its memory.
std::string game_lines()
{
    return "game " + std::to_string(GetCurrentProcessId()) + " waitable 1 readable 0\n";
}

// 1 when nothing but the reading end of the pipe is left: no other process holds its writing end.
bool pipe_ended(HANDLE readEnd)
{
    DWORD available = 0;
    return !PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
}

}  // namespace

// The started program gets each argument whole, at below-normal priority, outside any job (this
// test runs in none), the game's process to wait for, and the call does not wait for it.
TEST(WindowsGame, LaunchStartsTheToolWithItsArgumentsWhole)
{
    const std::string folder = "lib_launch \xC3\xA9t\xC3\xA9 \xE6\xB8\xB8\xE6\x88\x8F";
    CreateDirectoryW(wide(folder).c_str(), nullptr);
    const std::string report = folder + "\\probe report.txt";
    DeleteFileW(wide(report).c_str());
    const std::string exe = "C:\\Games\\My \"Demo\"\\game.exe";
    const std::string ico = "trailing\\";
    const std::string stamp = "dev \xE2\x9D\x84 \"blue\"";
    unsigned long error = 1;
    ASSERT_EQ(qel_icon_stamp_launch(QEL_LAUNCH_PROBE, exe.c_str(), ico.c_str(), stamp.c_str(), report.c_str(), &error), 0);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(wait_for_report(report), exe + "\n" + ico + "\n" + stamp + "\n" + report + "\npriority " +
                                           std::to_string(BELOW_NORMAL_PRIORITY_CLASS) + "\njob 0\n" + game_lines());
    DeleteFileW(wide(report).c_str());
    RemoveDirectoryW(wide(folder).c_str());
}

// A launcher that runs the game with its output on a pipe reads until every holder of the pipe's
// writing end has let go, and another pipe of the game's may be inheritable too: a tool that
// inherited either would keep the launcher waiting until the stamp is done. The tool gets the
// game's process alone, even where the game holds such handles as its standard streams.
TEST(WindowsGame, LaunchHandsTheToolTheGamesProcessAndNoOtherHandle)
{
    const std::string folder = "lib_launch_handles";
    CreateDirectoryW(wide(folder).c_str(), nullptr);
    const std::string report = folder + "\\probe report.txt";
    const std::string linger = report + ".linger";
    DeleteFileW(wide(report).c_str());
    HANDLE hold = CreateFileW(wide(linger).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(hold, INVALID_HANDLE_VALUE);
    CloseHandle(hold);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE outputRead = nullptr, outputWrite = nullptr, otherRead = nullptr, otherWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&outputRead, &outputWrite, &inherit, 0));
    ASSERT_TRUE(CreatePipe(&otherRead, &otherWrite, &inherit, 0));
    SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(otherRead, HANDLE_FLAG_INHERIT, 0);
    const HANDLE ownOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE ownError = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, outputWrite);
    SetStdHandle(STD_ERROR_HANDLE, outputWrite);
    unsigned long error = 1;
    const int started = qel_icon_stamp_launch(QEL_LAUNCH_PROBE, "game.exe", "icon.ico", "dev", report.c_str(), &error);
    SetStdHandle(STD_OUTPUT_HANDLE, ownOutput);
    SetStdHandle(STD_ERROR_HANDLE, ownError);
    CloseHandle(outputWrite);
    CloseHandle(otherWrite);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(error, 0u);
    // The probe has reported and lingers, holding whatever it inherited, until the file goes.
    const std::string text = wait_for_report(report);
    EXPECT_NE(text.find(game_lines()), std::string::npos) << text;
    EXPECT_TRUE(pipe_ended(outputRead)) << "the game's standard output reached the tool";
    EXPECT_TRUE(pipe_ended(otherRead)) << "an inheritable pipe of the game's reached the tool";
    DeleteFileW(wide(linger).c_str());
    CloseHandle(outputRead);
    CloseHandle(otherRead);
    Sleep(200);
    DeleteFileW(wide(report).c_str());
    RemoveDirectoryW(wide(folder).c_str());
}

TEST(WindowsGame, LaunchGivesTheSystemsErrorWhenItCannotStart)
{
    unsigned long error = 0;
    EXPECT_EQ(qel_icon_stamp_launch("Z:\\no such folder\\qel_icon_stamp.exe", "a", "b", "c", "d", &error), -1);
    EXPECT_TRUE(error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) << error;
    EXPECT_EQ(qel_icon_stamp_launch(QEL_LAUNCH_PROBE, nullptr, "b", "c", "d", &error), -1);
    EXPECT_EQ(error, static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    const std::string huge(40000, 'a');
    EXPECT_EQ(qel_icon_stamp_launch(QEL_LAUNCH_PROBE, huge.c_str(), "b", "c", "d", &error), -1);
    EXPECT_EQ(error, static_cast<unsigned long>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(qel_icon_stamp_launch(QEL_LAUNCH_PROBE, "\xFF\xFE", "b", "c", "d", &error), -1);
    EXPECT_EQ(error, static_cast<unsigned long>(ERROR_NO_UNICODE_TRANSLATION));
}
