// File handles: opening, reading, writing, seeking, types, identity and the path a handle leads
// to, as the tool's reading, waiting, symbol clearing and same-program check rely on them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core_support.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

using namespace core;

namespace {

struct OpenFailure {
    const char *what;
    std::wstring name;   // relative to the test folder
    DWORD access;
    DWORD disposition;
    DWORD code;
};

TEST(CoreFiles, FailedOpensGiveThePlatformsCodes)
{
    TempFolder dir;
    ASSERT_TRUE(write_file(dir / L"present", "x"));
    std::filesystem::create_directory(dir.fs() / "folder");
    const OpenFailure cases[] = {
        {"missing file", L"missing", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"file in a missing folder", std::wstring(L"nofolder") + kSeparator + L"x", GENERIC_READ,
         OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"a folder opened as a file", L"folder", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"a folder opened for writing", L"folder", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
         ERROR_ACCESS_DENIED},
        {"CREATE_NEW over an existing file", L"present", GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
        {"the empty path", L"", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SetLastError(0);
        HANDLE h = open_file(c.name.empty() ? c.name : dir / c.name, c.access, 0, c.disposition);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
        EXPECT_EQ(GetLastError(), c.code) << c.what;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
}

TEST(CoreFiles, DispositionsReportWhetherTheFileExisted)
{
    TempFolder dir;
    std::wstring path = dir / L"f";
    HANDLE h = open_file(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(h, "hello", 5, &put, nullptr));
    EXPECT_EQ(put, 5u);
    CloseHandle(h);

    h = open_file(path, GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    CloseHandle(h);
    EXPECT_EQ(read_file(path), "hello") << "OPEN_ALWAYS keeps the contents";

    h = open_file(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    CloseHandle(h);
    EXPECT_EQ(read_file(path), "") << "CREATE_ALWAYS empties an existing file";
}

// A new file that holds `bytes`, open for reading and writing; INVALID_HANDLE_VALUE (and the file
// closed) when it cannot be made or the write moves fewer bytes.
static HANDLE new_file_holding(const std::wstring &path, const std::string &bytes)
{
    HANDLE h = open_file(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    DWORD put = 0;
    if (h != INVALID_HANDLE_VALUE &&
        (!WriteFile(h, bytes.data(), (DWORD)bytes.size(), &put, nullptr) || put != bytes.size())) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    return h;
}

TEST(CoreFiles, ReadsWritesAndSeeksReportTheBytesMoved)
{
    TempFolder dir;
    std::wstring path = dir / L"data";
    const std::string bytes = patterned_bytes(10000, 7, 0);
    HANDLE h = new_file_holding(path, bytes);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;

    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 10000);

    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    char head[4096];
    DWORD got = 1234;
    ASSERT_TRUE(ReadFile(h, head, sizeof head, &got, nullptr));
    EXPECT_EQ(got, 4096u);
    EXPECT_EQ(std::memcmp(head, bytes.data(), 4096), 0);

    // Exactly what the symbol clearing does: back to the start, the same bytes written back.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    ASSERT_TRUE(WriteFile(h, head, got, &put, nullptr));
    EXPECT_EQ(put, got);

    EXPECT_EQ(SetFilePointer(h, -10, nullptr, FILE_END), 9990u);
    ASSERT_TRUE(ReadFile(h, head, sizeof head, &got, nullptr));
    EXPECT_EQ(got, 10u) << "a read stops at the end of the file";
    ASSERT_TRUE(ReadFile(h, head, sizeof head, &got, nullptr));
    EXPECT_EQ(got, 0u) << "a read at the end succeeds with no bytes";

    // The distance is 32 bits, widened by the high part when one is given.
    LONG high = 1;
    EXPECT_EQ(SetFilePointer(h, 5, &high, FILE_BEGIN), 5u);
    EXPECT_EQ(high, 1) << "4 GiB and 5 bytes";
    high = -1;
    EXPECT_EQ(SetFilePointer(h, -10, &high, FILE_END), 9990u);
    EXPECT_EQ(high, 0);
    high = 0;
    EXPECT_EQ(SetFilePointer(h, 5, &high, FILE_BEGIN), 5u);
    EXPECT_EQ(high, 0);

    SetLastError(0);
    EXPECT_EQ(SetFilePointer(h, -20000, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 5u) << "a failed seek moves nothing";
    CloseHandle(h);
    EXPECT_EQ(read_file(path), bytes);
}

static OVERLAPPED at_offset(unsigned long long offset)
{
    OVERLAPPED o;
    std::memset(&o, 0, sizeof o);
    o.Offset = (DWORD)(offset & 0xFFFFFFFFull);
    o.OffsetHigh = (DWORD)(offset >> 32);
    return o;
}

// The same-program proof reads both files in large blocks at offsets, without a seek before each
// read: a read at an offset reads there whatever the file pointer says, and leaves the pointer
// after the bytes it read, as a plain read would.
TEST(CoreFiles, ReadsAtAnOffsetNeedNoSeek)
{
    TempFolder dir;
    std::wstring path = dir / L"data";
    std::string bytes = patterned_bytes(10000, 13, 1);
    HANDLE h = new_file_holding(path, bytes);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;

    struct Row {
        const char *what;
        unsigned long long at;
        DWORD want;
        DWORD got;
    } rows[] = {
        {"from the start", 0, 100, 100},
        {"in the middle, behind the pointer", 4000, 3000, 3000},
        {"ending exactly at the end", 9000, 1000, 1000},
        {"running past the end stops at it", 9990, 100, 10},
        {"one byte, the last", 9999, 1, 1},
    };
    char buffer[4096];
    for (const Row &r : rows) {
        EXPECT_EQ(SetFilePointer(h, 123, nullptr, FILE_BEGIN), 123u);
        OVERLAPPED o = at_offset(r.at);
        DWORD got = 12345;
        ASSERT_TRUE(ReadFile(h, buffer, r.want, &got, &o)) << r.what;
        EXPECT_EQ(got, r.got) << r.what;
        EXPECT_EQ(std::memcmp(buffer, bytes.data() + r.at, got), 0) << r.what;
        EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), (DWORD)(r.at + got)) << r.what << ": the pointer";
    }

    // A plain read goes on from where the read at an offset stopped.
    OVERLAPPED o = at_offset(500);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, buffer, 10, &got, &o));
    ASSERT_TRUE(ReadFile(h, buffer, 10, &got, nullptr));
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(std::memcmp(buffer, bytes.data() + 510, 10), 0);
    // And a write too.
    o = at_offset(20);
    ASSERT_TRUE(ReadFile(h, buffer, 10, &got, &o));
    ASSERT_TRUE(WriteFile(h, "xy", 2, &put, nullptr));
    bytes[30] = 'x';
    bytes[31] = 'y';

    // At or past the end, on a handle opened for plain use, there is nothing to read: an error.
    for (unsigned long long at : {10000ull, 20000ull, 0x100000000ull}) {
        o = at_offset(at);
        got = 12345;
        SetLastError(0);
        EXPECT_FALSE(ReadFile(h, buffer, 10, &got, &o)) << at;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_HANDLE_EOF) << at;
        EXPECT_EQ(got, 0u) << at;
    }
    CloseHandle(h);
    EXPECT_EQ(read_file(path), bytes);
}

// The run log's lines: each goes whole to the end through a handle that may only append, whatever
// that handle's position and whatever other appenders wrote since it was opened.
TEST(CoreFiles, AppendOnlyHandlesWriteAtTheEnd)
{
    TempFolder dir;
    std::wstring path = dir / L"log";
    ASSERT_TRUE(write_file(path, "abc"));
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE a = open_file(path, FILE_APPEND_DATA, share, OPEN_ALWAYS);
    HANDLE b = open_file(path, FILE_APPEND_DATA, share, OPEN_ALWAYS);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(a, "1", 1, &put, nullptr));
    ASSERT_TRUE(WriteFile(b, "22", 2, &put, nullptr));
    SetFilePointer(a, 0, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(a, "333", 3, &put, nullptr));
    EXPECT_EQ(put, 3u);
    char buffer[8];
    DWORD got = 0;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(a, buffer, sizeof buffer, &got, nullptr)) << "appending is not reading";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(read_file(path), "abc122333");

    // A missing file is made by the first line.
    std::wstring fresh = dir / L"fresh";
    HANDLE c = open_file(fresh, FILE_APPEND_DATA, share, OPEN_ALWAYS);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteFile(c, "x\r\n", 3, &put, nullptr));
    CloseHandle(c);
    EXPECT_EQ(read_file(fresh), "x\r\n");
}

TEST(CoreFiles, AccessNotAskedForIsRefused)
{
    TempFolder dir;
    std::wstring path = dir / L"f";
    ASSERT_TRUE(write_file(path, "abc"));
    HANDLE h = open_file(path, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 99;
    SetLastError(0);
    EXPECT_FALSE(WriteFile(h, "x", 1, &put, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(put, 0u);
    CloseHandle(h);
    EXPECT_EQ(read_file(path), "abc");
}

TEST(CoreFiles, FlushNeedsAHandleThatMayWrite)
{
    TempFolder dir;
    std::wstring path = dir / L"f";
    ASSERT_TRUE(write_file(path, "abc"));
    HANDLE w = open_file(path, GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(w, "xy", 2, &put, nullptr));
    EXPECT_TRUE(FlushFileBuffers(w));
    CloseHandle(w);
    EXPECT_EQ(read_file(path), "xyc");

    HANDLE r = open_file(path, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    SetLastError(0);
    EXPECT_FALSE(FlushFileBuffers(r));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(r);
    SetLastError(0);
    EXPECT_FALSE(FlushFileBuffers(nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// The tool takes a program or an icon only from a file on a volume; what it is handed may be a
// device or a pipe named like a file (pipes below).
TEST(CoreFiles, FileTypeTellsFilesOnAVolumeFromDevices)
{
    TempFolder dir;
    ASSERT_TRUE(write_file(dir / L"file", "x"));
    std::filesystem::create_directory(dir.fs() / "folder");
    struct TypeCase {
        const char *what;
        std::wstring path;
        DWORD access, flags, type;
    };
    const TypeCase cases[] = {
        {"a file", dir / L"file", GENERIC_READ, FILE_ATTRIBUTE_NORMAL, FILE_TYPE_DISK},
        {"a file opened for writing", dir / L"file", GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL,
         FILE_TYPE_DISK},
        {"a folder", dir / L"folder", GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS, FILE_TYPE_DISK},
        {"a character device", kCharacterDevice, GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL,
         FILE_TYPE_CHAR},
    };
    for (const auto &c : cases) {
        HANDLE h = open_file(c.path, c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, c.flags);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.what << ": error " << GetLastError();
        EXPECT_EQ(GetFileType(h), c.type) << c.what;
        CloseHandle(h);
    }
}

#ifndef _WIN32
// The host's kernel files (proc, sysfs) are named like files on a volume but answer like devices:
// a length of 0, or one they do not keep to, or reads that fail. The platform has no such files.
TEST(CoreFiles, KernelFilesAreDevicesByType)
{
    for (const wchar_t *path : {L"/proc/self/status", L"/proc/self/mem", L"/sys/kernel/mm/page_idle/bitmap",
                                L"/sys/devices/system/cpu/online"}) {
        HANDLE h = open_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
        if (h == INVALID_HANDLE_VALUE)
            continue;  // not on this host, or not for this account
        EXPECT_EQ(GetFileType(h), (DWORD)FILE_TYPE_CHAR) << narrow(path);
        CloseHandle(h);
    }
}

// A socket is named like a file but opens as none: not supported, as the platform says of a
// request that no file takes; never "no such file".
TEST(CoreFiles, ASocketOpensAsNoFile)
{
    TempFolder dir;
    const std::string name = narrow(dir / L"socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(name.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    for (DWORD access : {DWORD(GENERIC_READ), DWORD(GENERIC_READ | GENERIC_WRITE), DWORD(FILE_READ_ATTRIBUTES)}) {
        SetLastError(0);
        EXPECT_EQ(open_file(dir / L"socket", access, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED) << access;
    }
    close(fd);
}
#endif

// Opening never waits on the platform. A pipe that nobody writes to would hold an open that waits
// for a writer for ever, and the tool with it. It opens as a pipe, not as a file on a volume.
TEST(CoreFiles, APipeThatNobodyWritesToOpensAtOnceAsAPipe)
{
    TempFolder dir;
    PipeFile pipe(dir);
    ASSERT_FALSE(pipe.path.empty()) << "the pipe could not be made";
    std::atomic<HANDLE> opened{nullptr};
    std::atomic<bool> done{false};
    std::thread opener([&] {
        opened = open_file(pipe.path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
        done = true;
    });
    for (int waited = 0; waited < 5000 && !done; waited += 10)
        Sleep(10);
    const bool atOnce = done;
    if (!atOnce) {
        // A writer ends the wait, so that the test can end.
        HANDLE writer = open_file(pipe.path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
        opener.join();
        if (writer != INVALID_HANDLE_VALUE)
            CloseHandle(writer);
    } else {
        opener.join();
    }
    EXPECT_TRUE(atOnce) << "the open waited for a writer";
    HANDLE h = opened;
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(h), (DWORD)FILE_TYPE_PIPE);
    CloseHandle(h);
}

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

}  // namespace
