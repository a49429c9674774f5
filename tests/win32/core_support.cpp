/*
 * Backs the core contract tests with per-test temporary folders, UTF-8 and UTF-16 conversion,
 * whole-file reads and writes through Win32 handles, a pipe that no one writes to, and a helper
 * program's start and wait. Folder and pipe names join the process id with a per-process counter,
 * so tests in one process or in parallel processes do not collide. Only PipeFile and start_program
 * split on _WIN32, and each keeps the handle or id it made until its destructor or wait_program
 * releases it. wait_program follows start_program and clears the Program, so a second wait gives
 * -1.
 */
#include "core_support.h"

#include <gtest/gtest.h>

#include <atomic>

#include "qel_icon_stamp.h"

#ifdef _WIN32
#include <algorithm>
#else
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
extern char **environ;
#endif

namespace core {

TempFolder::TempFolder()
{
    // Shared by every TempFolder in the process and incremented atomically, so folders made from
    // several threads still get distinct names.
    static std::atomic<int> counter{0};
    std::filesystem::path base = std::filesystem::temp_directory_path();
    std::filesystem::path dir = base / ("qel-core-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        std::to_string(counter++));
    // Clears a folder left behind by an earlier process that had the same id.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = dir.wstring();
}

TempFolder::~TempFolder()
{
    // Read-only files would keep the platform from removing the folder.
    std::error_code ec;
    // The error_code overloads keep the destructor from throwing when the folder is already gone
    // or an entry cannot be changed.
    for (auto &entry : std::filesystem::recursive_directory_iterator(fs(), ec))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(fs(), ec);
}

std::string narrow(const std::wstring &w)
{
    // Each UTF-16 unit takes at most three UTF-8 bytes and a surrogate pair four, so four bytes a
    // unit plus the terminator is room enough.
    std::string out(w.size() * 4 + 1, '\0');
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out.data(), (int)out.size(), nullptr,
                                nullptr);
    // A length of -1 makes the count include the terminator, which is dropped here; a failed
    // conversion (0) gives an empty string.
    out.resize(n > 0 ? (size_t)n - 1 : 0);
    return out;
}

std::wstring widen(const std::string &utf8)
{
    // Each UTF-8 byte yields at most one UTF-16 unit, even as a replacement character, so the size
    // plus one suffices.
    std::wstring out(utf8.size() + 1, L'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), (int)out.size());
    out.resize(n > 0 ? (size_t)n - 1 : 0);
    return out;
}

HANDLE open_file(const std::wstring &path, DWORD access, DWORD share, DWORD disposition,
                 DWORD attributes)
{
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, attributes, nullptr);
}

bool write_file(const std::wstring &path, const std::string &bytes)
{
    // Share mode 0 with CREATE_ALWAYS: the file is made or emptied, and no one else may open it
    // until the close.
    HANDLE h = open_file(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD put = 0;
    BOOL ok = WriteFile(h, bytes.data(), (DWORD)bytes.size(), &put, nullptr);
    CloseHandle(h);
    // True only if every byte went out; a short write counts as a failure.
    return ok && put == bytes.size();
}

std::string read_file(const std::wstring &path)
{
    // Sharing everything lets it read files that a test still holds open for writing or deleting.
    HANDLE h = open_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (h == INVALID_HANDLE_VALUE)
        return "<missing>";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    // A successful read of 0 bytes marks the end; a failing read also ends the loop, keeping what
    // was read so far.
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(h);
    return bytes;
}

std::string patterned_bytes(size_t n, unsigned step, unsigned first)
{
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i++)
        bytes[i] = (char)(i * step + first);
    return bytes;
}

FILETIME created_of(const std::wstring &pattern)
{
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(pattern.c_str(), &fd);
    // A failed search is recorded as a test failure, but the function still goes on to return.
    EXPECT_NE(f, INVALID_HANDLE_VALUE);
    if (f != INVALID_HANDLE_VALUE)
        FindClose(f);
    return fd.ftCreationTime;
}

bool exists(const std::wstring &path)
{
    // Files and folders both count, since any attributes at all mean the name exists.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

PipeFile::PipeFile(const TempFolder &dir)
{
#ifdef _WIN32
    static std::atomic<int> counter{0};
    // Pipe names live in the platform's own pipe namespace, so the folder is not used on this
    // branch.
    std::wstring name = L"\\\\.\\pipe\\qel-core-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(counter++);
    (void)dir;
    // Outbound only, one instance, 4096-byte buffers; nothing connects or writes on this server
    // end, so a reader finds no writer.
    server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                              0, nullptr);
    // On failure server is null, which the destructor checks, and path stays empty.
    if (server == INVALID_HANDLE_VALUE)
        server = nullptr;
    else
        path = name;
#else
    std::wstring name = dir / L"pipe";
    // Only the owner may use the FIFO; on failure path stays empty and server stays null.
    if (mkfifo(narrow(name).c_str(), 0600) == 0)
        path = name;
#endif
}

PipeFile::~PipeFile()
{
    if (server)
        CloseHandle(server);
}

Program start_program(const std::string &hostPath, const std::vector<std::string> &args)
{
    Program program;
#ifdef _WIN32
    // The build names the helper by its host path; the platform sees the host's root as Z:.
    std::string exe = hostPath;
    std::replace(exe.begin(), exe.end(), '/', '\\');
    exe = "Z:" + exe;
    // Every quote call works on this one buffer and the offset in used, the program first and then
    // each argument; once one does not return 0, the && skips the rest and no process is started.
    std::string line(65536, '\0');
    size_t used = 0;
    bool ok = qel_icon_stamp_quote(line.data(), line.size(), &used, exe.c_str()) == 0;
    for (const auto &arg : args)
        ok = ok && qel_icon_stamp_quote(line.data(), line.size(), &used, arg.c_str()) == 0;
    // Trims the buffer to what the quote calls filled.
    line.resize(used);
    std::wstring wideLine = widen(line);
    std::wstring wideExe = widen(exe);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into its command line, hence the writable wideLine.data(); no
    // handles are inherited.
    if (ok && CreateProcessW(wideExe.c_str(), wideLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &si, &pi)) {
        // Only the process handle is kept; the thread handle is closed at once.
        CloseHandle(pi.hThread);
        program.process = pi.hProcess;
    }
#else
    // posix_spawn takes non-const char pointers, so the program name and arguments are copied into
    // strings this function owns.
    std::vector<std::string> copies = args;
    std::string exe = hostPath;
    std::vector<char *> argv = {exe.data()};
    for (auto &a : copies)
        argv.push_back(a.data());
    // argv starts with the program's own path and must end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The child gets this process's environment; on failure id stays -1.
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) == 0)
        program.id = pid;
#endif
    return program;
}

int wait_program(Program &program)
{
    int status = -1;
#ifdef _WIN32
    if (program.process) {
        // There is no time limit, so a helper that never exits holds the test.
        WaitForSingleObject(program.process, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(program.process, &code))
            status = (int)code;
        // Closed and cleared so the same Program is never waited on or closed twice.
        CloseHandle(program.process);
        program.process = nullptr;
    }
#else
    if (program.id > 0) {
        int wstatus = 0;
        // Only a normal exit gives a status; a child ended by a signal leaves -1.
        if (waitpid((pid_t)program.id, &wstatus, 0) > 0 && WIFEXITED(wstatus))
            status = WEXITSTATUS(wstatus);
        program.id = -1;
    }
#endif
    return status;
}

}  // namespace core
