// What the tool relies on to take turns on one program and to know the program file itself: named
// mutexes shared between processes, a file's identity and state from its handle, and the path a
// handle leads to.
#include <gtest/gtest.h>

#include "core_support.h"

using namespace core;

namespace {

BY_HANDLE_FILE_INFORMATION info_of(const std::wstring &path)
{
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE h = open_file(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(GetFileInformationByHandle(h, &info));
        CloseHandle(h);
    }
    return info;
}

bool same_file(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

TEST(CoreIdentity, FileInformationTellsFilesAndTheirStatesApart)
{
    TempFolder dir;
    const std::wstring a = dir / L"a", b = dir / L"b";
    ASSERT_TRUE(write_file(a, "12345"));
    ASSERT_TRUE(write_file(b, "12345"));
    // Held open with share mode 0, the file still gives its information to an attributes-only open.
    HANDLE held = open_file(a, GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const BY_HANDLE_FILE_INFORMATION first = info_of(a);
    BY_HANDLE_FILE_INFORMATION fromHeld{};
    ASSERT_TRUE(GetFileInformationByHandle(held, &fromHeld));
    CloseHandle(held);
    EXPECT_TRUE(same_file(first, fromHeld)) << "two handles on one file";
    EXPECT_EQ(first.nFileSizeHigh, 0u);
    EXPECT_EQ(first.nFileSizeLow, 5u);
    EXPECT_EQ(first.nNumberOfLinks, 1u);
    EXPECT_EQ(first.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_FALSE(same_file(first, info_of(b))) << "two files with the same bytes";

    // A write changes the size and the last write; the file stays the same file.
    Sleep(50);
    HANDLE h = open_file(a, FILE_APPEND_DATA, FILE_SHARE_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(h, "6", 1, &put, nullptr));
    CloseHandle(h);
    const BY_HANDLE_FILE_INFORMATION appended = info_of(a);
    EXPECT_TRUE(same_file(first, appended));
    EXPECT_EQ(appended.nFileSizeLow, 6u);
    EXPECT_NE(CompareFileTime(&first.ftLastWriteTime, &appended.ftLastWriteTime), 0);

    // A file renamed over it is another file under the same name.
    ASSERT_TRUE(MoveFileExW(b.c_str(), a.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(same_file(first, info_of(a)));

    SetLastError(0);
    EXPECT_FALSE(GetFileInformationByHandle(INVALID_HANDLE_VALUE, &fromHeld));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// The platform answers in its verbatim form ("\\?\C:\..."); the tool strips that prefix.
std::wstring final_path(const std::wstring &path, DWORD *code = nullptr)
{
    std::wstring out;
    // Folders open with backup semantics only.
    HANDLE h = open_file(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE)
        return L"<cannot open>";
    wchar_t small[4];
    const DWORD need = GetFinalPathNameByHandleW(h, small, 4, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    std::vector<wchar_t> buffer(need > 0 ? need : 1);
    SetLastError(0);
    const DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), DWORD(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (code)
        *code = GetLastError();
    CloseHandle(h);
    EXPECT_GT(need, 4u) << "too small a buffer gives the room needed";
    EXPECT_EQ(n + 1, need) << "the length without the terminator";
    out.assign(buffer.data(), n);
    if (out.compare(0, 4, L"\\\\?\\") == 0)
        out.erase(0, 4);
    return out;
}

TEST(CoreIdentity, FinalPathIsTheFilesOwnFullPath)
{
    TempFolder dir;
    const std::wstring a = dir / L"program.exe";
    ASSERT_TRUE(write_file(a, "x"));
    // The test folder's own final path, as the host spells it, with the file's name after it.
    const std::wstring base = final_path(dir.path);
    EXPECT_EQ(final_path(a), base + kSeparator + L"program.exe");
    if (kCanPlantLinks) {
        std::filesystem::create_symlink(dir.fs() / "program.exe", dir.fs() / "link.exe");
        EXPECT_EQ(final_path(dir / L"link.exe"), base + kSeparator + L"program.exe") << "a link leads to its file";
    }
}

TEST(CoreIdentity, NamedMutexIsSharedBetweenProcessesAndFreedByTheOwner)
{
    TempFolder dir;
    const std::wstring name = L"Local\\qel_core_identity_test_" + std::to_wstring(GetCurrentProcessId());
    const std::wstring ready = dir / L"ready", release = dir / L"release";
    Program holder = start_program(QEL_HOLDER, {"mutex:" + narrow(name), narrow(ready), narrow(release)});
    for (int i = 0; i < 3000 && !exists(ready); i++)
        Sleep(10);
    ASSERT_TRUE(exists(ready));

    HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(m, 200), WAIT_TIMEOUT);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m)) << "not the owner";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);

    // Another name is another mutex.
    HANDLE other = CreateMutexW(nullptr, FALSE, (name + L"_other").c_str());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(other));
    CloseHandle(other);

    ASSERT_TRUE(write_file(release, ""));
    EXPECT_EQ(WaitForSingleObject(m, 10000), WAIT_OBJECT_0) << "free once the holder lets go";
    EXPECT_EQ(wait_program(holder), 0);
    // The owner may wait again; each wait needs its own release.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    CloseHandle(m);
}

}  // namespace
