// File handles, share modes and mappings: what the tool's reading, waiting, symbol clearing and
// same-program check rely on.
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

// `n` bytes that differ from their neighbours, so that a read from the wrong place shows.
static std::string patterned_bytes(size_t n, unsigned step, unsigned first)
{
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i++)
        bytes[i] = (char)(i * step + first);
    return bytes;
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

TEST(CoreFiles, InvalidHandlesFailWithCode6)
{
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    LARGE_INTEGER size;
    SetLastError(0);
    EXPECT_FALSE(GetFileSizeEx(nullptr, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(GetFileType(nullptr), (DWORD)FILE_TYPE_UNKNOWN);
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

// The test runs with its standard output on a pipe or a file (ctest, Wine): the tool writes its log
// lines there with WriteFile when LOG is "-".
TEST(CoreFiles, StandardOutputIsOneHandleThatTakesWrites)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out);
    const char text[] = "standard output takes a write\n";
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(out, text, DWORD(sizeof text - 1), &put, nullptr));
    EXPECT_EQ(put, DWORD(sizeof text - 1));
    SetLastError(0);
    EXPECT_EQ(GetStdHandle(DWORD(-5)), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

struct ShareCase {
    const char *what;
    DWORD heldAccess, heldShare;
    DWORD access, share;
    bool opens;
};

constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE;
constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;

TEST(CoreFiles, ShareModesKeepOpenersApartLikeThePlatform)
{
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
        CloseHandle(held);
        // Once the holder is gone the same open succeeds.
        h = open_file(path, c.access, c.share);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << c.what << " (after the holder closed)";
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    EXPECT_EQ(read_file(path), "content");
}

TEST(CoreFiles, AnotherProcessHoldingTheFileKeepsOpenersAndDeletersOut)
{
    TempFolder dir;
    std::wstring path = dir / L"game.exe", ready = dir / L"ready", release = dir / L"release";
    ASSERT_TRUE(write_file(path, "program"));
    Program holder = start_program(QEL_HOLDER, {narrow(path), narrow(ready), narrow(release)});
    // Wait for the holder to say that it holds the file (bounded, in case it never does).
    for (int i = 0; i < 3000 && !exists(ready); i++)
        Sleep(10);
    ASSERT_TRUE(exists(ready));
    for (DWORD share : {DWORD(0), DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)}) {
        SetLastError(0);
        HANDLE h = open_file(path, GENERIC_READ, share);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    SetLastError(0);
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    ASSERT_TRUE(write_file(release, ""));
    EXPECT_EQ(wait_program(holder), 0);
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
    EXPECT_EQ(open_file(path, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    CloseHandle(held);
    EXPECT_EQ(read_file(path), "keep me");
}

TEST(CoreFiles, ReadOnlyFilesDoNotOpenForWriting)
{
    TempFolder dir;
    std::wstring path = dir / L"ro";
    HANDLE h = open_file(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "the creator may still write";
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(h, "ro", 2, &put, nullptr));
    CloseHandle(h);
    EXPECT_NE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    if (kReadOnlyStopsWriters) {
        SetLastError(0);
        h = open_file(path, GENERIC_READ | GENERIC_WRITE, 0);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    h = open_file(path, GENERIC_READ, FILE_SHARE_READ);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST(CoreMapping, AWholeFileMapsAsOneReadOnlyRangeThatOutlivesItsHandles)
{
    TempFolder dir;
    std::wstring path = dir / L"image";
    const std::string bytes = patterned_bytes(70000, 13, 1);
    ASSERT_TRUE(write_file(path, bytes));

    HANDLE file = open_file(path, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(CloseHandle(mapping));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(std::memcmp(view, bytes.data(), bytes.size()), 0);
    EXPECT_TRUE(UnmapViewOfFile(view));
    SetLastError(0);
    EXPECT_FALSE(UnmapViewOfFile(view)) << "a view is released once";
}

TEST(CoreMapping, AnEmptyFileCannotBeMapped)
{
    TempFolder dir;
    std::wstring path = dir / L"empty";
    ASSERT_TRUE(write_file(path, ""));
    HANDLE file = open_file(path, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetLastError(0);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    EXPECT_EQ(mapping, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_INVALID);
    if (mapping)
        CloseHandle(mapping);
    CloseHandle(file);
}

TEST(CoreMapping, AFileOpenedWithoutReadAccessCannotBeMapped)
{
    TempFolder dir;
    std::wstring path = dir / L"w";
    ASSERT_TRUE(write_file(path, "data"));
    HANDLE file = open_file(path, GENERIC_WRITE, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetLastError(0);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    EXPECT_EQ(mapping, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    if (mapping)
        CloseHandle(mapping);
    CloseHandle(file);
}

}  // namespace
