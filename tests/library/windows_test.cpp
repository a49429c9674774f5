// The library against the real platform (run under Wine): the quoting is undone exactly by
// CommandLineToArgvW, and copies updated by the platform's own resource update pass the
// same-program check against the programs they were made from.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ico_builder.h"
#include "icon_stamp_tool.h"
#include "icon_stamp_run_checks.h"
#include "pe_builder.h"
#include "stamp_fixtures.h"
#include "wide_text.h"

using namespace qel_test;

namespace {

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

namespace {

// What the loader finds as the stamp of `file`, loaded as a data file and image resource.
std::string loader_stamp(const std::string &file)
{
    HMODULE m = LoadLibraryExW(wide(file).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) return "<not loaded>";
    std::string text = kLoaderNone;
    HRSRC r = FindResourceExW(m, MAKEINTRESOURCEW(10), L"QEL_ICON_STAMP", MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
    const DWORD n = r ? SizeofResource(m, r) : 0;
    HGLOBAL g = r ? LoadResource(m, r) : nullptr;
    const unsigned char *p = g ? static_cast<const unsigned char *>(LockResource(g)) : nullptr;
    if (p) {
        // A data file's module handle is its view's base with the low bits set.
        const unsigned char *base = reinterpret_cast<const unsigned char *>(uintptr_t(m) & ~uintptr_t(3));
        const uint32_t sizeOfImage = *reinterpret_cast<const uint32_t *>(base + *reinterpret_cast<const uint32_t *>(base + 60) + 24 + 56);
        char out[QEL_ICON_STAMP_READ_SIZE];
        if (p < base || uint64_t(p - base) + n > sizeOfImage) {
            text = kLoaderPastImage;
        } else if (qel_icon_stamp_read(out, sizeof out, p, n) == 0) {
            text = out;
        } else {
            text = "<does not fit>";
        }
    }
    FreeLibrary(m);
    return text;
}

}  // namespace

// The crafted programs against the loader: where the library claims a stamp, the loader finds that
// same stamp; where the table says the loader differs, it does.
TEST(WindowsResources, TheLibraryClaimsOnlyWhatTheLoaderFinds)
{
    const std::string file = "lib_fixture.exe";
    for (const StampFixture &f : stamp_fixtures()) {
        SCOPED_TRACE(f.what);
        ASSERT_TRUE(write_file_bytes(file, f.program));
        const std::string loader = loader_stamp(file);
        if (f.loader) {
            EXPECT_EQ(loader, f.loader);
        }
        char out[QEL_ICON_STAMP_READ_SIZE] = "x";
        EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, file.c_str()), f.library ? 0 : -1);
        if (f.library) {
            EXPECT_EQ(loader, f.library);
        }
        DeleteFileW(wide(file).c_str());
    }
}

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

TEST(WindowsGame, OwnPathIsTheProgramsFileInItsFolder)
{
    char out[QEL_ICON_STAMP_PATH_SIZE];
    ASSERT_EQ(qel_icon_stamp_own_path(out, sizeof out), 0);
    const std::string path = out;
    const std::string folder = own_folder();
    EXPECT_EQ(path.substr(0, folder.size()), folder);
    EXPECT_EQ(path.find('\\', folder.size()), std::string::npos);
    EXPECT_EQ(path.substr(path.size() - 4), ".exe");
    char small[8] = "x";
    EXPECT_EQ(qel_icon_stamp_own_path(small, sizeof small), -1);
    EXPECT_EQ(small[0], 0);
}

TEST(WindowsGame, AtExitWithoutAnIconOrALogIsAFailedStart)
{
    struct Case {
        const char *ico, *log;
    } cases[] = {{nullptr, "stamp.log"}, {"game.ico", nullptr}, {nullptr, nullptr}};
    for (const Case &c : cases) {
        const char *why = "unset";
        unsigned long error = 0;
        EXPECT_EQ(qel_icon_stamp_at_exit(c.ico, "dev blue", c.log, &why, &error), -1);
        EXPECT_STREQ(why, "the tool could not be started");
        EXPECT_EQ(error, 87ul);
    }
}

namespace {

// Runs `program` with one argument and waits for it; its exit code, or -1 when it did not start.
long run_and_wait(const std::string &program, const std::string &argument)
{
    std::vector<char> line(4096, 0);
    size_t used = 0;
    qel_icon_stamp_quote(line.data(), line.size(), &used, program.c_str());
    qel_icon_stamp_quote(line.data(), line.size(), &used, argument.c_str());
    std::wstring wideLine = wide(line.data());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(wide(program).c_str(), wideLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return long(code);
}

// The file offsets of the section data at `rva` in the PE file `pe`, or 0.
size_t file_offset_of(const std::vector<uint8_t> &pe, uint32_t rva)
{
    const size_t nt = get32(pe, 60);
    const size_t table = nt + 24 + get16(pe, nt + 20);
    for (unsigned i = 0; i < get16(pe, nt + 6); ++i) {
        const size_t s = table + 40 * size_t(i);
        const uint32_t va = get32(pe, s + 12);
        if (rva >= va && rva - va < get32(pe, s + 16)) return get32(pe, s + 20) + (rva - va);
    }
    return 0;
}

// The target of the first entry of the resource table at `table` that is `id` (or, for id 0, the
// first entry), as an offset from `root`; 0 when there is none.
size_t resource_entry(const std::vector<uint8_t> &pe, size_t root, size_t table, uint32_t id)
{
    const unsigned n = get16(pe, table + 12) + get16(pe, table + 14);
    for (unsigned k = 0; k < n; ++k) {
        const size_t e = table + 16 + 8 * size_t(k);
        if (id == 0 || get32(pe, e) == id) return root + (get32(pe, e + 4) & 0x7FFFFFFFu);
    }
    return 0;
}

// The file offset of the data entry of the program's one RT_RCDATA resource.
size_t rcdata_entry(const std::vector<uint8_t> &pe)
{
    const size_t opt = get32(pe, 60) + 24;
    const uint32_t rsrcRva = get32(pe, opt + (get16(pe, opt) == 0x20B ? 112 : 96) + 2 * 8);
    const size_t root = file_offset_of(pe, rsrcRva);
    const size_t names = root ? resource_entry(pe, root, root, 10) : 0;
    const size_t languages = names ? resource_entry(pe, root, names, 0) : 0;
    return languages ? resource_entry(pe, root, languages, 0) : 0;
}

}  // namespace

// The loader hands on the size a program's stamp entry claims, however far past the image: read_own
// takes only what the running program's image holds, as read_file takes only what the file holds.
TEST(WindowsGame, ReadOwnIsBoundedByTheImage)
{
    const std::vector<uint8_t> probe = read_file_bytes(QEL_READ_OWN_PROBE);
    ASSERT_FALSE(probe.empty());
    const size_t entry = rcdata_entry(probe);
    ASSERT_NE(entry, 0u);
    const uint32_t dataRva = get32(probe, entry);
    const uint32_t sizeOfImage = get32(probe, get32(probe, 60) + 24 + 56);
    ASSERT_LT(dataRva, sizeOfImage);
    struct Case {
        const char *what;
        uint32_t size;  // 0: as built
        const char *report;
    };
    const Case cases[] = {
        {"as built", 0, "0\ndev own probe\n"},
        {"to the image's end", sizeOfImage - dataRva, "0\ndev own probe\n"},
        {"one byte past the image", sizeOfImage - dataRva + 1, "-1\n\n"},
        {"2 GiB", 0x80000000u, "-1\n\n"},
        {"4 GiB less one byte", 0xFFFFFFFFu, "-1\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> changed = probe;
        if (c.size) put32(changed, entry + 4, c.size);
        const std::string program = "lib_read_own_probe.exe";
        const std::string report = "lib_read_own_report.txt";
        DeleteFileW(wide(report).c_str());
        ASSERT_TRUE(write_file_bytes(program, changed));
        EXPECT_EQ(run_and_wait(program, report), 0);
        const std::vector<uint8_t> got = read_file_bytes(report);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.report);
        DeleteFileW(wide(program).c_str());
        DeleteFileW(wide(report).c_str());
    }
}

// A read from a pipe that nobody writes to waits for ever: the game's calls take only disk files,
// and give -1 at once for a pipe (if one waited, the test runner's timeout would end it).
TEST(WindowsGame, APipeWithoutAWriterIsNoFileAndNeverWaits)
{
    const std::string pipe = "\\\\.\\pipe\\qel_icon_stamp_game_no_writer";
    const std::string plain = "lib_pipe_plain.exe";
    ASSERT_TRUE(write_file_bytes(plain, build_pe(minimal_program(true))));
    // A fresh instance, listening, for each open: the one a call opened stays taken until it is reset.
    const auto listen = [&](OVERLAPPED *connect) {
        HANDLE server = CreateNamedPipeW(wide(pipe).c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        if (server != INVALID_HANDLE_VALUE) {
            *connect = OVERLAPPED{};
            connect->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            ConnectNamedPipe(server, connect);
        }
        return server;
    };
    const auto stop = [](HANDLE server, OVERLAPPED *connect) {
        CancelIo(server);
        CloseHandle(server);
        CloseHandle(connect->hEvent);
    };
    OVERLAPPED connect;
    // The pipe opens for reading: without the check, a read would wait.
    HANDLE server = listen(&connect);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE client = CreateFileW(wide(pipe).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    stop(server, &connect);
    for (int call = 0; call < 4; ++call) {
        SCOPED_TRACE(call);
        server = listen(&connect);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        char out[QEL_ICON_STAMP_READ_SIZE] = "x";
        const char *why = "untouched";
        switch (call) {
        case 0:
            EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, pipe.c_str()), -1);
            EXPECT_EQ(out[0], 0);
            break;
        case 1:
            EXPECT_EQ(qel_icon_stamp_refused_in_log(pipe.c_str(), "dev blue"), -1);
            break;
        case 2:
            EXPECT_EQ(qel_icon_stamp_should_run(pipe.c_str(), "dev blue", nullptr, &why), 0);
            EXPECT_STREQ(why, "the program file cannot be read");
            break;
        default:
            // A log that cannot be read counts as no refusal.
            EXPECT_EQ(qel_icon_stamp_should_run(plain.c_str(), "dev blue", pipe.c_str(), &why), 1);
            break;
        }
        stop(server, &connect);
    }
    DeleteFileW(wide(plain).c_str());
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

// CreateProcessW hands a batch file, whatever its name, to the command interpreter, which would
// read a stamp such as `" & echo PWNED > probe & "` as a command: launch starts only a program
// image, and ends with error 193 for anything else, before any process starts.
TEST(WindowsGame, LaunchStartsOnlyAProgramImage)
{
    const std::string folder = "lib_launch_hostile";
    CreateDirectoryW(wide(folder).c_str(), nullptr);
    const std::string pwned = folder + "\\pwned.txt";
    DeleteFileW(wide(pwned).c_str());
    const std::string batch = "@echo off\r\necho %* > " + folder + "\\pwned.txt\r\n";
    std::vector<uint8_t> dll = build_pe(minimal_program(true));
    put16(dll, coff_offset(minimal_program(true)) + 18, 0x2022);  // a DLL, not a program
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"tool.bat", std::vector<uint8_t>(batch.begin(), batch.end())},
        {"tool.cmd", std::vector<uint8_t>(batch.begin(), batch.end())},
        {"qel_icon_stamp.exe", std::vector<uint8_t>(batch.begin(), batch.end())},
        {"empty.exe", {}},
        {"mz_only.exe", {'M', 'Z', 0, 0}},
        {"library.exe", dll},
    };
    const std::string stamp = "\" & echo PWNED > " + pwned + " & \"";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tool = folder + "\\" + c.name;
        ASSERT_TRUE(write_file_bytes(tool, c.bytes));
        unsigned long error = 0;
        EXPECT_EQ(qel_icon_stamp_launch(tool.c_str(), "game.exe", "x.ico", stamp.c_str(), "log.txt", &error), -1);
        EXPECT_EQ(error, static_cast<unsigned long>(ERROR_BAD_EXE_FORMAT));
        DeleteFileW(wide(tool).c_str());
    }
    // Had anything been started, it would have had the time to write by now.
    Sleep(200);
    EXPECT_EQ(GetFileAttributesW(wide(pwned).c_str()), INVALID_FILE_ATTRIBUTES) << "a command interpreter ran";
    DeleteFileW(wide(pwned).c_str());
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

// ---- whether this account can write the program's place ------------------------------------------

namespace {

// Gives `path` the access list of the security text `sddl` (Wine keeps it, though it does not
// enforce it: what the system's access check makes of it is what counts).
bool set_security(const std::string &path, const wchar_t *sddl)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
    const BOOL ok = SetFileSecurityW(wide(path).c_str(), DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
    return ok != FALSE;
}

}  // namespace

TEST(WindowsGame, ShouldRunSaysNoWhereTheSecurityDeniesWritingThePlace)
{
    const std::string folder = "lib_should_run access";
    const std::string closed = folder + "\\closed";
    for (const std::string *f : {&folder, &closed}) CreateDirectoryW(wide(*f).c_str(), nullptr);
    const std::vector<uint8_t> program = build_pe(minimal_program(true));
    const std::string plain = folder + "\\plain.exe";
    const std::string noWrite = folder + "\\no write.exe";
    const std::string readOnly = folder + "\\read only.exe";
    const std::string inClosed = closed + "\\game.exe";
    const std::string *const files[] = {&plain, &noWrite, &readOnly, &inClosed};
    for (const std::string *p : files) ASSERT_TRUE(write_file_bytes(*p, program)) << *p;
    // Everyone is denied writing the data (0x2); the closed folder denies adding a file (0x2 for a
    // folder); all else is allowed. (Wine 8 keeps what the unix mode can say: the writing.)
    ASSERT_TRUE(set_security(noWrite, L"D:(D;;0x2;;;WD)(A;;FA;;;WD)"));
    ASSERT_TRUE(set_security(closed, L"D:(D;;0x2;;;WD)(A;;FA;;;WD)"));
    ASSERT_TRUE(SetFileAttributesW(wide(readOnly).c_str(), FILE_ATTRIBUTE_READONLY));
    const char *no = "the program file or its folder cannot be written by this account";
    struct Case {
        const char *what;
        std::string exe;
        const char *why;  // null: it should run
    };
    const Case cases[] = {
        {"a program the account may write", plain, nullptr},
        {"a program whose security denies writing", noWrite, no},
        {"a read-only program", readOnly, no},
        {"a folder whose security denies adding a file", inClosed, no},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *why = "untouched";
        EXPECT_EQ(qel_icon_stamp_should_run(c.exe.c_str(), "dev blue", nullptr, &why), c.why ? 0 : 1);
        EXPECT_STREQ(why, c.why ? c.why : "untouched");
    }
    // Wine refuses to delete a file its unix mode keeps from being written.
    SetFileAttributesW(wide(readOnly).c_str(), FILE_ATTRIBUTE_NORMAL);
    set_security(noWrite, L"D:(A;;FA;;;WD)");
    set_security(closed, L"D:(A;;FA;;;WD)");
    for (const std::string *p : files) DeleteFileW(wide(*p).c_str());
    for (const std::string *f : {&closed, &folder}) RemoveDirectoryW(wide(*f).c_str());
}

// The rule itself, on security descriptors the system's access check reads as it would a file's
// and its folder's: every right a run needs, the rename through either the file or the folder.
TEST(WindowsGame, TheAccessRuleAsksForEveryRightARunNeeds)
{
    const wchar_t *const all = L"O:SYG:SYD:(A;;FA;;;WD)";
    struct Case {
        const char *what;
        const wchar_t *file;
        const wchar_t *folder;
        int denied;
    };
    const Case cases[] = {
        {"everything allowed", all, all, 0},
        {"writing the data denied", L"O:SYG:SYD:(D;;0x2;;;WD)(A;;FA;;;WD)", all, 1},
        {"writing extended attributes denied (the open asks for all of writing)",
         L"O:SYG:SYD:(D;;0x10;;;WD)(A;;FA;;;WD)", all, 1},
        {"only reading and running granted (an installer's folder)", L"O:SYG:SYD:(A;;FRFX;;;WD)",
         L"O:SYG:SYD:(A;;FRFX;;;WD)", 1},
        {"adding a file to the folder denied", all, L"O:SYG:SYD:(D;;0x2;;;WD)(A;;FA;;;WD)", 1},
        {"deleting the file denied, deleting in the folder granted", L"O:SYG:SYD:(D;;SD;;;WD)(A;;FA;;;WD)", all, 0},
        {"deleting the file granted, deleting in the folder denied", all, L"O:SYG:SYD:(D;;0x40;;;WD)(A;;FA;;;WD)", 0},
        {"both denied", L"O:SYG:SYD:(D;;SD;;;WD)(A;;FA;;;WD)", L"O:SYG:SYD:(D;;0x40;;;WD)(A;;FA;;;WD)", 1},
        {"the file's security unknown", nullptr, all, 0},
        {"neither known", nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PSECURITY_DESCRIPTOR file = nullptr;
        PSECURITY_DESCRIPTOR folder = nullptr;
        ASSERT_TRUE(!c.file || ConvertStringSecurityDescriptorToSecurityDescriptorW(c.file, SDDL_REVISION_1, &file, nullptr));
        ASSERT_TRUE(!c.folder ||
                    ConvertStringSecurityDescriptorToSecurityDescriptorW(c.folder, SDDL_REVISION_1, &folder, nullptr));
        EXPECT_EQ(qel_icon_stamp_place_denied(file, folder), c.denied);
        LocalFree(file);
        LocalFree(folder);
    }
}
