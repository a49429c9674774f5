// Text and errors, local time, the shell notification and the runtime's wide-path open.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "core_support.h"

using namespace core;

namespace {

// One row of the conversion table: a label for failure messages, the text, and the expected
// return.
struct NarrowCase {
    const char *what;
    std::wstring text;
    int result;   // what WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 256, ...) gives
};

TEST(CoreText, Utf8ConversionCountsTheTerminatorAndFailsWhenItDoesNotFit)
{
    // With room for 256 bytes and the terminator counted: 255 ASCII plus one fits exactly, 256
    // need 257 and fail; 127 two-byte characters take 254 plus one, 128 take 257; 85 three-byte
    // characters take 255 plus one. The empty text still writes its terminator, giving 1.
    const NarrowCase cases[] = {
        {"empty", L"", 1},
        {"255 ASCII bytes", std::wstring(255, L'a'), 256},
        {"256 ASCII bytes", std::wstring(256, L'a'), 0},
        {"127 two-byte characters", std::wstring(127, L'\xE9'), 255},
        {"128 two-byte characters", std::wstring(128, L'\xE9'), 0},
        {"85 three-byte characters", std::wstring(85, L'\x2713'), 256},
    };
    for (const auto &c : cases) {
        char out[256];
        // Cleared first so the error checked below can only come from this call.
        SetLastError(0);
        int n = WideCharToMultiByte(CP_UTF8, 0, c.text.c_str(), -1, out, 256, nullptr, nullptr);
        EXPECT_EQ(n, c.result) << c.what;
        if (n == 0) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER) << c.what;
        } else {
            // On success the terminator is the last byte counted, so the string is n - 1 bytes
            // long.
            EXPECT_EQ(out[n - 1], '\0') << c.what;
            EXPECT_EQ((int)strlen(out), n - 1) << c.what;
        }
        // Asked without a buffer, it gives the size needed, terminator included.
        int needed = WideCharToMultiByte(CP_UTF8, 0, c.text.c_str(), -1, nullptr, 0, nullptr, nullptr);
        // The failing rows need more than the 256 bytes offered, 257 in each of them.
        if (c.result)
            EXPECT_EQ(needed, c.result) << c.what;
        else
            EXPECT_GT(needed, 256) << c.what;
    }
}

TEST(CoreText, Utf8ConversionRoundTripsAndReplacesLoneSurrogates)
{
    std::string utf8 = "d\xC3\xA9v \xE2\x9C\x93 \xF0\x9F\x8E\xAE";
    // The text mixes one-, two-, three- and four-byte sequences; the last becomes a surrogate pair
    // and must come back as the same four bytes.
    EXPECT_EQ(narrow(widen(utf8)), utf8);
    // A high surrogate followed by a plain letter has no partner.
    const wchar_t lone[] = {L'a', (wchar_t)0xD800, L'b', 0};
    char out[16];
    int n = WideCharToMultiByte(CP_UTF8, 0, lone, -1, out, sizeof out, nullptr, nullptr);
    // One byte for a, three for the replacement character, one for b and one for the terminator:
    // 6.
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::string(out), "a\xEF\xBF\xBD" "b");
}

TEST(CoreText, BrokenUtf8BecomesReplacementCharacters)
{
    struct Case {
        const char *bytes;
        std::vector<unsigned> units;
    };
    // Each stray byte becomes its own replacement character, while a valid sequence becomes one
    // unit.
    const Case cases[] = {
        {"a\xFF\xFE" "b", {0x61, 0xFFFD, 0xFFFD, 0x62}},
        {"a\xE2\x9C", {0x61, 0xFFFD}},   // a sequence cut short is one character
        {"\xE2\x9C\x93", {0x2713}},
    };
    for (const auto &c : cases) {
        wchar_t out[16];
        // Passing the length instead of -1 leaves the terminator out, so n counts exactly the
        // units in the table.
        int n = MultiByteToWideChar(CP_UTF8, 0, c.bytes, (int)strlen(c.bytes), out, 16);
        // A failed conversion gives 0 and so an empty vector, which fails the comparison instead
        // of reading past what was written.
        std::vector<unsigned> units(out, out + (n > 0 ? n : 0));
        EXPECT_EQ(units, c.units) << c.bytes;
    }
    wchar_t out[4];
    SetLastError(0);
    // With this flag the invalid byte fails the whole conversion rather than being replaced.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", -1, out, 4), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
}

// room is in wide characters; FormatMessageW returns the length without the terminator, or 0 on
// failure, which leaves an empty string.
std::wstring message(DWORD code, DWORD room = 256)
{
    std::wstring text(room, L'\0');
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text.data(), room, nullptr);
    text.resize(n);
    return text;
}

TEST(CoreText, ErrorTextsExistForTheCodesTheToolReports)
{
    for (DWORD code : {2ul, 3ul, 5ul, 8ul, 13ul, 29ul, 30ul, 32ul, 33ul, 80ul, 87ul, 122ul, 183ul,
                       193ul, 1175ul, 1176ul, 1177ul}) {
        std::wstring text = message(code);
        ASSERT_FALSE(text.empty()) << code;
        EXPECT_EQ(text.back(), L'\n') << code << ": texts end in a line break, which callers trim";
    }
}

TEST(CoreText, FormatMessageGivesZeroWithoutAText)
{
    SetLastError(0);
    // The failed lookup leaves an error code of its own, so only a nonzero one is checked.
    EXPECT_EQ(message(0x2000ABCDul), L"") << "a customer code has no system text";
    EXPECT_NE(GetLastError(), 0u);
    SetLastError(0);
    // Four characters are too few for the text, and the call fails rather than cutting it short.
    EXPECT_EQ(message(ERROR_FILE_NOT_FOUND, 4), L"") << "a text that does not fit";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
}

TEST(CoreText, LastErrorBelongsToTheCallingThread)
{
    // Starting and joining a thread may itself set the last error, so both threads set and read
    // theirs while the other one waits, with nothing but atomics in between.
    std::atomic<int> step{0};
    // Written by the other thread before step becomes 3 and read here only after that, so the
    // atomic step orders the access.
    DWORD seenByOther = 0;
    // The steps run strictly in turn: the other thread sets its code (1), this thread sets its own
    // (2), the other reads (3), and only then does this thread read, so each read comes after the
    // other thread's set.
    std::thread other([&] {
        SetLastError(ERROR_ACCESS_DENIED);
        step = 1;
        while (step != 2) {
        }
        seenByOther = GetLastError();
        step = 3;
    });
    while (step != 1) {
    }
    SetLastError(ERROR_SHARING_VIOLATION);
    step = 2;
    while (step != 3) {
    }
    DWORD seenHere = GetLastError();
    other.join();
    EXPECT_EQ(seenHere, (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_EQ(seenByOther, (DWORD)ERROR_ACCESS_DENIED);
}

bool same_second(const SYSTEMTIME &st, std::time_t t)
{
    // localtime gives the runtime's broken-down time in shared static storage, read at once; years
    // count from 1900, months from 0, and Sunday is day 0 in both structures.
    std::tm *tm = std::localtime(&t);
    return st.wYear == tm->tm_year + 1900 && st.wMonth == tm->tm_mon + 1 && st.wDay == tm->tm_mday &&
           st.wHour == tm->tm_hour && st.wMinute == tm->tm_min && st.wSecond == tm->tm_sec &&
           st.wDayOfWeek == tm->tm_wday;
}

TEST(CoreText, LocalTimeIsTheRuntimesLocalTime)
{
    // The second may tick over around GetLocalTime, so a match with either bracketing time is
    // accepted.
    std::time_t before = std::time(nullptr);
    SYSTEMTIME st;
    GetLocalTime(&st);
    std::time_t after = std::time(nullptr);
    EXPECT_TRUE(same_second(st, before) || same_second(st, after))
        << st.wYear << "-" << st.wMonth << "-" << st.wDay << " " << st.wHour << ":" << st.wMinute
        << ":" << st.wSecond;
    EXPECT_LT(st.wMilliseconds, 1000);
}

TEST(CoreText, WideOpenAppendsInBinaryMode)
{
    TempFolder dir;
    // A non-ASCII name checks that the wide open takes the path as wide characters.
    std::wstring path = dir / widen("log-\xC3\xA9.txt");
    for (int i = 0; i < 2; i++) {
        // Opened twice for append: the second open writes after the first line, and binary mode
        // keeps the \r\n bytes as written.
        FILE *f = _wfopen(path.c_str(), L"ab");
        ASSERT_NE(f, nullptr);
        fputs("line\r\n", f);
        fclose(f);
    }
    EXPECT_EQ(read_file(path), "line\r\nline\r\n");
    // Append makes a missing file but not a missing folder, so this open fails.
    EXPECT_EQ(_wfopen((dir / (std::wstring(L"nofolder") + kSeparator + L"log")).c_str(), L"ab"),
              nullptr);
}

TEST(CoreShell, ChangeNotificationChangesNothing)
{
    TempFolder dir;
    std::wstring path = dir / L"game.exe";
    ASSERT_TRUE(write_file(path, "program"));
    // Both notifications only announce changes; the file must read back unchanged.
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW, path.c_str(), nullptr);
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    EXPECT_EQ(read_file(path), "program");
}

TEST(CoreProcess, SleepReturns)
{
    // Sleep(0) gives up the rest of the time slice; both calls need only return.
    Sleep(0);
    Sleep(1);
    SUCCEED();
}

// What the tool's wait for the game that started it reads: a variable of its environment (the
// length without its zero, or the room it needs with it, or 203 when it is not set), a clock that
// moves on, and a process id that only a process handle gives.
TEST(CoreProcess, EnvironmentVariableIsReadWithTheRoomItNeeds)
{
#ifdef _WIN32
    // On POSIX hosts the variable is set through the host's own call, so the reads below check
    // that the platform sees the real environment.
    SetEnvironmentVariableW(L"QEL_CORE_VARIABLE", L"1234");
#else
    setenv("QEL_CORE_VARIABLE", "1234", 1);
#endif
    wchar_t value[8] = L"xxxxxxx";
    // Four characters fit in eight, and the length comes back without the terminator.
    EXPECT_EQ(GetEnvironmentVariableW(L"QEL_CORE_VARIABLE", value, 8), 4u);
    EXPECT_EQ(std::wstring(value), L"1234");
    // Four characters and the terminator need 5, more than the 4 offered, so the room needed comes
    // back.
    EXPECT_EQ(GetEnvironmentVariableW(L"QEL_CORE_VARIABLE", value, 4), 5u);
    // Five exactly fit, and the length is again 4.
    EXPECT_EQ(GetEnvironmentVariableW(L"QEL_CORE_VARIABLE", value, 5), 4u);
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(L"QEL_CORE_NO_SUCH_VARIABLE", value, 8), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
#ifdef _WIN32
    // A null value removes the variable.
    SetEnvironmentVariableW(L"QEL_CORE_VARIABLE", nullptr);
#else
    unsetenv("QEL_CORE_VARIABLE");
#endif
}

TEST(CoreProcess, OnlyAProcessHandleGivesAProcessId)
{
    // The pseudo-handle of this process gives this process's own id.
    EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
    TempFolder folder;
    ASSERT_TRUE(write_file(folder / L"file", "bytes"));
    HANDLE file = CreateFileW((folder / L"file").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // A file handle and a made-up value alike are refused with the invalid-handle code.
    for (HANDLE h : {file, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(99996))}) {
        SetLastError(0);
        EXPECT_EQ(GetProcessId(h), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    CloseHandle(file);
    const ULONGLONG before = GetTickCount64();
    // The 50 ms wait less one 16 ms step leaves 34, so 30 holds with room to spare.
    Sleep(50);
    // The platform's tick moves in steps of up to 16 ms.
    EXPECT_GE(GetTickCount64(), before + 30);
}

}  // namespace
