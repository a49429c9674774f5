// Text: UTF-8 conversions, error texts and the runtime's wide-path open.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core_support.h"

using namespace core;

namespace {

// One case of converting a wide string to UTF-8 into a 256-byte buffer, with the length the call
// is expected to return.
struct NarrowCase {
    const char *what;
    std::wstring text;
    int result;   // what WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 256, ...) gives
};

TEST(CoreText, Utf8ConversionCountsTheTerminatorAndFailsWhenItDoesNotFit)
{
    // The counts include the terminator. 255 ASCII bytes plus the zero is 256 and fits, and 256
    // needs 257 and fails. 127 × 2 + 1 = 255 and 128 × 2 + 1 = 257. 85 × 3 + 1 = 256, exactly the
    // room.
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
        // The error is cleared first so that the check after a failure sees only this call's code.
        SetLastError(0);
        int n = WideCharToMultiByte(CP_UTF8, 0, c.text.c_str(), -1, out, 256, nullptr, nullptr);
        EXPECT_EQ(n, c.result) << c.what;
        if (n == 0) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER) << c.what;
        } else {
            // On success n counts the terminator, so the last byte written is the zero and the
            // text is n - 1 bytes long.
            EXPECT_EQ(out[n - 1], '\0') << c.what;
            EXPECT_EQ((int)strlen(out), n - 1) << c.what;
        }
        // Asked without a buffer, it gives the size needed, terminator included.
        int needed = WideCharToMultiByte(CP_UTF8, 0, c.text.c_str(), -1, nullptr, 0, nullptr, nullptr);
        // A case that did not fit must need more than the 256 bytes it was given.
        if (c.result)
            EXPECT_EQ(needed, c.result) << c.what;
        else
            EXPECT_GT(needed, 256) << c.what;
    }
}

TEST(CoreText, Utf8ConversionRoundTripsAndReplacesLoneSurrogates)
{
    // One-, two-, three- and four-byte UTF-8 sequences: the round trip through widen and narrow
    // must give back the same bytes.
    std::string utf8 = "d\xC3\xA9v \xE2\x9C\x93 \xF0\x9F\x8E\xAE";
    EXPECT_EQ(narrow(widen(utf8)), utf8);
    // An unpaired high surrogate. Without WC_ERR_INVALID_CHARS it becomes U+FFFD, three bytes. The
    // expected 6 is 'a' 1 + 3 + 'b' 1 + the zero 1.
    const wchar_t lone[] = {L'a', (wchar_t)0xD800, L'b', 0};
    char out[16];
    int n = WideCharToMultiByte(CP_UTF8, 0, lone, -1, out, sizeof out, nullptr, nullptr);
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::string(out), "a\xEF\xBF\xBD" "b");
}

TEST(CoreText, BrokenUtf8BecomesReplacementCharacters)
{
    // Input bytes and the UTF-16 units expected from them.
    struct Case {
        const char *bytes;
        std::vector<unsigned> units;
    };
    const Case cases[] = {
        {"a\xFF\xFE" "b", {0x61, 0xFFFD, 0xFFFD, 0x62}},
        {"a\xE2\x9C", {0x61, 0xFFFD}},   // a sequence cut short is one character
        {"\xE2\x9C\x93", {0x2713}},
    };
    for (const auto &c : cases) {
        wchar_t out[16];
        // The length is given without the terminator, so n counts only the converted units.
        int n = MultiByteToWideChar(CP_UTF8, 0, c.bytes, (int)strlen(c.bytes), out, 16);
        // A failed call gives 0, and the guard keeps the vector empty then.
        std::vector<unsigned> units(out, out + (n > 0 ? n : 0));
        EXPECT_EQ(units, c.units) << c.bytes;
    }
    wchar_t out[4];
    SetLastError(0);
    // With MB_ERR_INVALID_CHARS a bad byte fails the whole call instead of becoming U+FFFD.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", -1, out, 4), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
}

// The system text for `code` in at most `room` characters. FormatMessageW gives 0 when there is no
// text or it does not fit, and the result is then empty.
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
        // Every reported code must have a text.
        EXPECT_EQ(text.back(), L'\n') << code << ": texts end in a line break, which callers trim";
    }
}

TEST(CoreText, FormatMessageGivesZeroWithoutAText)
{
    SetLastError(0);
    // 0x2000ABCD has the customer bit set, so the system holds no text for it.
    EXPECT_EQ(message(0x2000ABCDul), L"") << "a customer code has no system text";
    EXPECT_NE(GetLastError(), 0u);
    SetLastError(0);
    // Four characters are too few for this text, so the call fails with ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(message(ERROR_FILE_NOT_FOUND, 4), L"") << "a text that does not fit";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
}

TEST(CoreText, WideOpenAppendsInBinaryMode)
{
    TempFolder dir;
    // A non-ASCII name checks that the wide open keeps the characters.
    std::wstring path = dir / widen("log-\xC3\xA9.txt");
    for (int i = 0; i < 2; i++) {
        // The second open appends. Binary mode keeps "\r\n" as written instead of turning the LF
        // into CR LF.
        FILE *f = _wfopen(path.c_str(), L"ab");
        ASSERT_NE(f, nullptr);
        fputs("line\r\n", f);
        fclose(f);
    }
    EXPECT_EQ(read_file(path), "line\r\nline\r\n");
    // Append mode creates the file but not a missing folder, so the open fails.
    EXPECT_EQ(_wfopen((dir / (std::wstring(L"nofolder") + kSeparator + L"log")).c_str(), L"ab"),
              nullptr);
}

}  // namespace
