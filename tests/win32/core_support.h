// Shared by the core contract tests: host differences, temporary folders and small file helpers,
// all through the Win32 API (the standard library only where the API has no call of its own).
#ifndef QEL_TEST_WIN32_CORE_SUPPORT_H
#define QEL_TEST_WIN32_CORE_SUPPORT_H

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace core {

// Where the two hosts legitimately differ, and only here.
#ifdef _WIN32
// Path separator of the host.
constexpr wchar_t kSeparator = L'\\';
// File names and arguments are bytes on POSIX hosts; bytes that are not UTF-8 only exist there.
constexpr bool kNamesAreBytes = false;
// Planting a symbolic link needs a privilege on the platform; POSIX hosts let anyone do it.
constexpr bool kCanPlantLinks = false;
// POSIX permission bits (beyond the read-only attribute) only exist on POSIX hosts.
constexpr bool kHasPermissionBits = false;
// The platform's file systems keep a birth time and the platform refuses to open a read-only file
// for writing. Wine, which stands in for the platform in these tests, reports the host's change
// time as creation time, and lets a root process (as in CI) open read-only files for writing.
constexpr bool kKeepsBirthTimes = false;
constexpr bool kReadOnlyStopsWriters = false;
// A folder on another file system than the temporary folder, for moves across volumes; the Wine
// prefix of these tests has only one volume.
constexpr const char *kOtherVolume = nullptr;
// A character device that every system has, by the path a program would be given.
constexpr const wchar_t *kCharacterDevice = L"\\\\.\\NUL";
#else
constexpr wchar_t kSeparator = L'/';
constexpr bool kNamesAreBytes = true;
constexpr bool kCanPlantLinks = true;
constexpr bool kHasPermissionBits = true;
constexpr bool kKeepsBirthTimes = true;
constexpr bool kReadOnlyStopsWriters = true;
constexpr const char *kOtherVolume = "/dev/shm";
constexpr const wchar_t *kCharacterDevice = L"/dev/null";
#endif

// A fresh folder for one test, removed with everything in it at the end.
struct TempFolder {
    TempFolder();
    ~TempFolder();
    std::wstring operator/(const std::wstring &name) const { return path + kSeparator + name; }
    std::filesystem::path fs() const { return std::filesystem::path(path); }
    std::wstring path;
};

std::string narrow(const std::wstring &w);          // UTF-8 through WideCharToMultiByte
std::wstring widen(const std::string &utf8);        // through MultiByteToWideChar

bool write_file(const std::wstring &path, const std::string &bytes);
std::string read_file(const std::wstring &path);    // "<missing>" when it cannot be opened
// `n` bytes that differ from their neighbours, so that a read from the wrong place shows.
std::string patterned_bytes(size_t n, unsigned step, unsigned first);
// The creation time of the first entry that `pattern` finds, as directory search reports it.
FILETIME created_of(const std::wstring &pattern);
bool exists(const std::wstring &path);

// A helper program started with `args` (UTF-8) after its own name; only this part of the tests
// is host-specific. `wait_program` gives its exit status, or -1 when it could not be started.
struct Program {
    long long id = -1;     // process id on POSIX hosts
    void *process = nullptr; // process handle on the platform
};
Program start_program(const std::string &exe, const std::vector<std::string> &args);
int wait_program(Program &program);

// A pipe that a file open can name, with nobody writing to it: a FIFO in `dir` on POSIX hosts, the
// platform's named pipe (its path under \\.\pipe\, the listening end held here) on the platform.
struct PipeFile {
    explicit PipeFile(const TempFolder &dir);
    ~PipeFile();
    PipeFile(const PipeFile &) = delete;
    PipeFile &operator=(const PipeFile &) = delete;
    std::wstring path;  // empty when the pipe could not be made
    HANDLE server = nullptr;
};

HANDLE open_file(const std::wstring &path, DWORD access, DWORD share,
                 DWORD disposition = OPEN_EXISTING, DWORD attributes = FILE_ATTRIBUTE_NORMAL);

}  // namespace core

#endif  // QEL_TEST_WIN32_CORE_SUPPORT_H
