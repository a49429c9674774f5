// Share modes: openers kept apart as on the platform, in one process and across processes.
#include <gtest/gtest.h>

#include <cstring>

#include "core_support.h"

using namespace core;

namespace {

// Checks that the core helpers open files under the platform's share rules. A second open fails
// with ERROR_SHARING_VIOLATION when its access is not allowed by the holder's share mode, or when
// the holder's access is not allowed by the new share mode. A table of cases opens a holder and
// then a second opener, and retries once the holder closes. Other tests cover a holder in another
// process, which is started with QEL_HOLDER and paced by ready and release marker files, then
// CREATE_ALWAYS on a held file, then read-only files.
struct ShareCase {
    const char *what;
    DWORD heldAccess, heldShare;
    DWORD access, share;
    bool opens;
};

// Short aliases keep each case row of the table on one line.
constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE;
constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;

TEST(CoreFiles, ShareModesKeepOpenersApartLikeThePlatform)
{
    // Example: in "a reader that shares nothing against a reader" the holder already reads, and
    // the new share of 0 refuses that existing read, so the open fails. The last row asks for
    // access 0, which requests no data access, and the test expects it to open even past a holder
    // that shares nothing.
    const ShareCase cases[] = {
        {"two readers that share reading", R, SR, R, SR, true},
        {"a writer against a reader that does not share writing", R, SR, R | W, SR | SW, false},
        {"a writer against a reader that shares writing", R, SR | SW, R | W, SR | SW, true},
        {"a reader that shares nothing against a reader", R, SR | SW, R, 0, false},
        {"the tool's wait against its icon read", R, SR | SD, R | W, 0, false},
        {"the tool's mapping open against its icon read", R, SR | SD, R, SR, true},
        {"any reader against an opener that shares nothing", R | W, 0, R, SR | SW | SD, false},
        {"any writer against an opener that shares nothing", R | W, 0, W, SR | SW | SD, false},
        {"an attributes-only open against an opener that shares nothing", R | W, 0, 0,
         SR | SW | SD, true},
    };
    TempFolder dir;
    std::wstring path = dir / L"shared";
    ASSERT_TRUE(write_file(path, "content"));
    for (const auto &c : cases) {
        HANDLE held = open_file(path, c.heldAccess, c.heldShare);
        ASSERT_NE(held, INVALID_HANDLE_VALUE) << c.what;
        // Clearing the error first means the check below sees only what this open set.
        SetLastError(0);
        HANDLE h = open_file(path, c.access, c.share);
        if (c.opens) {
            EXPECT_NE(h, INVALID_HANDLE_VALUE) << c.what;
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION) << c.what;
        }
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        // The holder is closed before the retry, so a success there shows that the earlier failure
        // came from the holder alone and not from the requested flags.
        CloseHandle(held);
        // Once the holder is gone the same open succeeds.
        h = open_file(path, c.access, c.share);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << c.what << " (after the holder closed)";
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    // None of the opens may truncate or alter the file.
    EXPECT_EQ(read_file(path), "content");
}

TEST(CoreFiles, AnotherProcessHoldingTheFileKeepsOpenersAndDeletersOut)
{
    TempFolder dir;
    std::wstring path = dir / L"game.exe", ready = dir / L"ready", release = dir / L"release";
    ASSERT_TRUE(write_file(path, "program"));
    // The test reads the ready file as the holder's signal that it has the file, and writes the
    // release file to let it finish.
    Program holder = start_program(QEL_HOLDER, {narrow(path), narrow(ready), narrow(release)});
    // Wait for the holder to say that it holds the file (bounded, in case it never does).
    for (int i = 0; i < 3000 && !exists(ready); i++)
        Sleep(10);
    ASSERT_TRUE(exists(ready));
    // Both no sharing and full sharing are refused, so the holder's own share mode is what keeps
    // readers out.
    for (DWORD share : {DWORD(0), DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)}) {
        SetLastError(0);
        HANDLE h = open_file(path, GENERIC_READ, share);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    SetLastError(0);
    // Deletion is refused too while the other process holds the file.
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    ASSERT_TRUE(write_file(release, ""));
    EXPECT_EQ(wait_program(holder), 0);
    // An exclusive read-write open is the strictest request, so its success shows nothing is left
    // holding the file.
    HANDLE h = open_file(path, GENERIC_READ | GENERIC_WRITE, 0);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "free once the holder is gone";
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
}

TEST(CoreFiles, CreateAlwaysOnAHeldFileNeitherOpensNorEmptiesIt)
{
    TempFolder dir;
    std::wstring path = dir / L"held";
    ASSERT_TRUE(write_file(path, "keep me"));
    HANDLE held = open_file(path, GENERIC_READ, 0);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    SetLastError(0);
    // CREATE_ALWAYS would empty an existing file, but the sharing check refuses the open first, so
    // the contents survive.
    EXPECT_EQ(open_file(path, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    CloseHandle(held);
    EXPECT_EQ(read_file(path), "keep me");
}

TEST(CoreFiles, ReadOnlyFilesDoNotOpenForWriting)
{
    TempFolder dir;
    std::wstring path = dir / L"ro";
    // The read-only attribute is applied at creation, yet the creating handle keeps its write
    // access.
    HANDLE h = open_file(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "the creator may still write";
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(h, "ro", 2, &put, nullptr));
    CloseHandle(h);
    EXPECT_NE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    // The refused-writer check runs only when kReadOnlyStopsWriters is set; the read open below is
    // checked either way.
    if (kReadOnlyStopsWriters) {
        SetLastError(0);
        h = open_file(path, GENERIC_READ | GENERIC_WRITE, 0);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    // Read-only still allows reading.
    h = open_file(path, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

}  // namespace
