// The extended-length path form the tool gives the file calls: the form itself on every host, and
// under Windows the whole conversion through the platform's full-path normalisation.
#include "extended_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct FormCase {
    const wchar_t *full;
    const wchar_t *want;
};

TEST(ExtendedPath, FormTable)
{
    const FormCase cases[] = {
        {L"C:\\Games\\Demo\\demo.exe", L"\\\\?\\C:\\Games\\Demo\\demo.exe"},
        {L"d:\\x", L"\\\\?\\d:\\x"},
        {L"C:\\", L"\\\\?\\C:\\"},
        {L"\\\\server\\share\\demo.exe", L"\\\\?\\UNC\\server\\share\\demo.exe"},
        {L"\\\\?\\C:\\Games\\demo.exe", L"\\\\?\\C:\\Games\\demo.exe"},
        {L"\\\\?\\UNC\\server\\share\\demo.exe", L"\\\\?\\UNC\\server\\share\\demo.exe"},
        {L"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
        // Not a full path: left to the caller's normalisation, never prefixed.
        {L"demo.exe", L"demo.exe"},
        {L"C:demo.exe", L"C:demo.exe"},
        {L"\\Games\\demo.exe", L"\\Games\\demo.exe"},
        {L"\\\\", L"\\\\"},
        {L"", L""},
    };
    for (const FormCase &c : cases) {
        wchar_t out[64];
        ASSERT_EQ(qel_extended_form(c.full, out, 64), 1) << std::wstring(c.full).size();
        EXPECT_EQ(std::wstring(out), std::wstring(c.want));
    }
}

TEST(ExtendedPath, PlainFormTable)
{
    const FormCase cases[] = {
        {L"\\\\?\\C:\\Games\\demo.exe", L"C:\\Games\\demo.exe"},
        {L"\\\\?\\UNC\\server\\share\\demo.exe", L"\\\\server\\share\\demo.exe"},
        {L"C:\\Games\\demo.exe", L"C:\\Games\\demo.exe"},
        {L"\\\\server\\share\\demo.exe", L"\\\\server\\share\\demo.exe"},
        {L"\\\\?\\Volume{1}\\demo.exe", L"\\\\?\\Volume{1}\\demo.exe"},
        {L"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
        {L"demo.exe", L"demo.exe"},
    };
    for (const FormCase &c : cases) {
        wchar_t out[64];
        ASSERT_EQ(qel_plain_form(c.full, out, 64), 1);
        EXPECT_EQ(std::wstring(out), std::wstring(c.want));
        // Both forms name the same file: the plain form of the extended form is the plain form.
        wchar_t back[64];
        ASSERT_EQ(qel_extended_form(out, back, 64), 1);
        ASSERT_EQ(qel_plain_form(back, back, 64), 1);
        EXPECT_EQ(std::wstring(back), std::wstring(c.want));
    }
}

TEST(ExtendedPath, FormThatDoesNotFit)
{
    wchar_t out[13];
    // "\\?\C:\abcde" is 12 characters and fits 13 with its zero; one more does not.
    EXPECT_EQ(qel_extended_form(L"C:\\abcdef", out, 13), 0);
    EXPECT_EQ(qel_extended_form(L"C:\\abcde", out, 13), 1);
    EXPECT_EQ(std::wstring(out), L"\\\\?\\C:\\abcde");
}

// What the tool refuses as a device before it opens anything: a drive or a volume opens as a disk,
// so only the path tells it from a file.
TEST(ExtendedPath, DeviceFormTable)
{
    struct DeviceCase {
        const wchar_t *file;
        int device;
    };
    const DeviceCase cases[] = {
        {L"\\\\.\\NUL", 1},
        {L"\\\\.\\COM1", 1},
        {L"\\\\.\\pipe\\name", 1},
        {L"\\\\.\\PhysicalDrive0", 1},
        {L"\\\\.\\C:", 1},
        {L"\\\\?\\C:", 1},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\demo.exe", 1},
        {L"\\\\?\\Volume{1}", 1},
        {L"\\\\?\\Volume{1}\\", 1},
        {L"\\\\?\\UNC\\", 1},
        {L"\\\\?\\C:\\Games\\demo.exe", 0},
        {L"\\\\?\\c:\\", 0},
        {L"\\\\?\\UNC\\server\\share\\demo.exe", 0},
        {L"\\\\?\\unc\\server\\share\\demo.exe", 0},
        {L"\\\\?\\Volume{1}\\demo.exe", 0},
        {L"C:\\Games\\demo.exe", 0},
        {L"\\\\server\\share\\demo.exe", 0},
        {L"NUL", 0},  // the full path makes it "\\.\NUL" first
        {L"/dev/null", 0},
        {L"", 0},
    };
    for (const DeviceCase &c : cases)
        EXPECT_EQ(qel_device_form(c.file), c.device) << std::wstring(c.file).size() << " characters";
}

#ifdef _WIN32
std::wstring current_folder()
{
    wchar_t buf[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
    std::wstring cwd(buf, n);
    if (!cwd.empty() && cwd.back() == L'\\')
        cwd.pop_back();
    return cwd;
}

TEST(ExtendedPath, ConversionTable)
{
    const std::wstring cwd = current_folder();
    ASSERT_GE(cwd.size(), 2u);
    ASSERT_EQ(cwd[1], L':') << "the test runs from a drive folder";
    const std::wstring drive = cwd.substr(0, 2);
    const std::wstring deep(300, L'd');
    struct Case {
        std::wstring given;
        std::wstring want;
    };
    const Case cases[] = {
        // absolute: normalised, then prefixed
        {L"C:\\Games\\Demo\\demo.exe", L"\\\\?\\C:\\Games\\Demo\\demo.exe"},
        {L"C:\\Games\\Other\\..\\Demo\\.\\demo.exe", L"\\\\?\\C:\\Games\\Demo\\demo.exe"},
        {L"C:/Games/Demo/demo.exe", L"\\\\?\\C:\\Games\\Demo\\demo.exe"},
        // relative: from the current folder
        {L"demo.exe", L"\\\\?\\" + cwd + L"\\demo.exe"},
        {L"sub\\..\\demo.exe", L"\\\\?\\" + cwd + L"\\demo.exe"},
        {deep + L"\\demo.exe", L"\\\\?\\" + cwd + L"\\" + deep + L"\\demo.exe"},
        // drive-relative: from the current folder of that drive
        {drive + L"demo.exe", L"\\\\?\\" + cwd + L"\\demo.exe"},
        // UNC
        {L"\\\\server\\share\\Games\\demo.exe", L"\\\\?\\UNC\\server\\share\\Games\\demo.exe"},
        {L"\\\\server\\share\\x\\..\\demo.exe", L"\\\\?\\UNC\\server\\share\\demo.exe"},
        // already prefixed: exactly as given, not normalised
        {L"\\\\?\\C:\\Games\\x\\..\\demo.exe", L"\\\\?\\C:\\Games\\x\\..\\demo.exe"},
        {L"\\\\?\\UNC\\server\\share\\demo.exe", L"\\\\?\\UNC\\server\\share\\demo.exe"},
        // a reserved device name: the device, which the tool refuses
        {L"NUL", L"\\\\.\\NUL"},
    };
    static wchar_t out[32768];
    for (const Case &c : cases) {
        ASSERT_EQ(qel_extended_path(c.given.c_str(), out, 32768), 1);
        EXPECT_EQ(std::wstring(out), c.want) << "given " << c.given.size() << " characters";
    }
}

TEST(ExtendedPath, ConversionThatDoesNotFit)
{
    wchar_t out[16];
    out[0] = L'x';
    EXPECT_EQ(qel_extended_path(L"C:\\Games\\Demo\\demo.exe", out, 16), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(qel_extended_path(L"C:\\ab", out, 16), 1);
    EXPECT_EQ(std::wstring(out), L"\\\\?\\C:\\ab");
}
#endif

}  // namespace
