/*
 * Starts the stamping tool and its helper programs as child processes, builds fixture programs and
 * icon files in a fresh temporary folder, and reads back what a run left behind. A test creates a
 * Folder, calls prepare to write game.exe and icon.ico, passes args to run or run_process, then
 * checks log_lines, names and the program's resources. On Windows processes start through
 * CreateProcessW with a quoted command line and handle inheritance. On other hosts they start
 * through fork and execv, and the fault variables are set only in the child. Folder removal goes
 * through the extended-length path form, so nested files past the classic limit are deleted too.
 */
#include "tool_harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "qel_icon_stamp.h"
#include "ico_builder.h"
#include "pe_builder.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qel_tool_test {

std::string utf8(const fs::path &p)
{
#ifdef _WIN32
    const std::wstring w = p.wstring();
    if (w.empty())
        return {};
    // With a length of -1 the count includes the terminating NUL, which is popped below; an empty
    // path returns early because the call would still report one character.
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out.data(), n, nullptr, nullptr);
    if (!out.empty())
        out.pop_back();
    return out;
#else
    return p.string();
#endif
}

std::vector<uint8_t> bytes_of(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path &p, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::wstring wide(const std::string &text)
{
#ifdef _WIN32
    // As in utf8, the count includes the NUL, so the resulting string is shortened by one.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? size_t(n) : 0, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    if (!out.empty())
        out.pop_back();
    return out;
#else
    return fs::path(text).wstring();
#endif
}

#ifdef _WIN32
// The build hands over POSIX paths of the build folder; under Wine they are on drive Z:.
static fs::path host_path(const char *path)
{
    std::string p = path;
    if (!p.empty() && p[0] == '/') {
        std::replace(p.begin(), p.end(), '/', '\\');
        p = "Z:" + p;
    }
    return fs::path(wide(p));
}
#else
static fs::path host_path(const char *path) { return fs::path(path); }
#endif

fs::path tool_path() { return host_path(QEL_TOOL); }
fs::path fault_tool_path() { return host_path(QEL_FAULT_TOOL); }
fs::path lock_holder_path() { return host_path(QEL_LOCK_HOLDER); }
fs::path scanner_path() { return host_path(QEL_SCANNER); }
fs::path copy_writer_path() { return host_path(QEL_COPY_WRITER); }
// An empty build definition gives an empty path rather than host_path(""), which tests read as "no
// sample".
fs::path sample_program_path() { return std::string(QEL_SAMPLE).empty() ? fs::path() : host_path(QEL_SAMPLE); }
fs::path real_programs_path() { return host_path(QEL_REAL_PROGRAMS); }
fs::path real_stamped_path() { return host_path(QEL_REAL_STAMPED); }

bool can_run_windows_programs()
{
#ifdef _WIN32
    return true;
#else
    // Natively both conditions are needed: the build must name a Wine launcher, and the
    // environment must point at a prefix.
    return !std::string(QEL_WINE).empty() && std::getenv("WINEPREFIX") != nullptr;
#endif
}

#ifdef _WIN32
// One argument quoted for the platform's splitting, as the game's quoting does on UTF-8.
static std::wstring quoted(const std::wstring &arg)
{
    // Backslashes are doubled only when they precede a quote or the closing quote; elsewhere they
    // stay single. For example, `a\"b` becomes `"a\\\"b"` and `dir\` becomes `"dir\\"`.
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++slashes;
            ++i;
        }
        const bool end = i == arg.size();
        // The run of backslashes just counted is written doubled before a quote or the end of the
        // argument, and as it was before any other character.
        out.append(end || arg[i] == L'"' ? 2 * slashes : slashes, L'\\');
        if (end)
            break;
        if (arg[i] == L'"')
            out += L'\\';
        out += arg[i];
    }
    return out + L"\"";
}

Process start_process(const fs::path &program, const Start &start)
{
    // The command line is built the way the game builds it: every argument quoted for the
    // platform's splitting, the tool's own path first.
    std::vector<char> line(65536, '\0');
    size_t used = 0;
    Process process;
    // A nonzero result leaves `process` empty (null handle), which wait_process turns into -1
    // instead of starting a half-built command.
    if (qel_icon_stamp_quote(line.data(), line.size(), &used, utf8(program).c_str()) != 0)
        return process;
    for (const std::string &arg : start.args)
        if (qel_icon_stamp_quote(line.data(), line.size(), &used, arg.c_str()) != 0)
            return process;
    std::wstring command = wide(line.data());
    // Wide arguments are appended after the UTF-8 ones. They keep UTF-16 text that has no UTF-8
    // form, which must not pass through the narrow quoting.
    for (const std::wstring &arg : start.wideArgs)
        command += L" " + quoted(arg);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    HANDLE err = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    // Handles are created inheritable (`sa`) so the child can use them. They are inherited only
    // when `redirected` is true.
    if (!start.stderrFile.empty())
        err = CreateFileW(start.stderrFile.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!start.stdoutFile.empty())
        out = CreateFileW(start.stdoutFile.wstring().c_str(), start.appendStdout ? FILE_APPEND_DATA : GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                          start.appendStdout ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool redirected = err != INVALID_HANDLE_VALUE || out != INVALID_HANDLE_VALUE;
    if (redirected) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nullptr;
        // When only stderrFile is given, standard output goes to the same file, as the header
        // describes. Standard input is left without a handle.
        si.hStdOutput = out != INVALID_HANDLE_VALUE ? out : err;
        si.hStdError = err != INVALID_HANDLE_VALUE ? err : nullptr;
    }
    // The child inherits the parent's environment block, because the environment argument is null.
    // The variables are therefore set right before CreateProcessW and cleared right after it, so
    // later starts do not see them.
    SetEnvironmentVariableA("QEL_FAULTS", start.faults.empty() ? nullptr : start.faults.c_str());
    const std::string trace = start.trace.string();
    SetEnvironmentVariableA("QEL_FAULT_TRACE", trace.empty() ? nullptr : trace.c_str());
    const std::string appendTo = utf8(start.appendTo);
    SetEnvironmentVariableA("QEL_FAULT_APPEND", appendTo.empty() ? nullptr : appendTo.c_str());
    PROCESS_INFORMATION pi{};
    const std::wstring cwd = start.cwd.wstring();
    // The command buffer is passed as writable, because CreateProcessW may modify the command line
    // it is given.
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, redirected, 0,
                       nullptr, cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
        CloseHandle(pi.hThread);
        process.handle = pi.hProcess;
        process.id = pi.dwProcessId;
    }
    SetEnvironmentVariableA("QEL_FAULTS", nullptr);
    SetEnvironmentVariableA("QEL_FAULT_TRACE", nullptr);
    SetEnvironmentVariableA("QEL_FAULT_APPEND", nullptr);
    // The child holds its own copies of the inherited handles, so the parent's copies are closed
    // whether or not the start succeeded.
    if (err != INVALID_HANDLE_VALUE)
        CloseHandle(err);
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    return process;
}

int wait_process(Process &process)
{
    if (!process.handle)
        return -1;
    DWORD status = 0;
    // The handle is closed and nulled after the wait, so a second wait on the same Process returns
    // -1.
    WaitForSingleObject(process.handle, INFINITE);
    GetExitCodeProcess(process.handle, &status);
    CloseHandle(process.handle);
    process.handle = nullptr;
    return int(status);
}
#else
Process start_process(const fs::path &program, const Start &start)
{
    std::vector<std::string> args;
    args.push_back(program.string());
    args.insert(args.end(), start.args.begin(), start.args.end());
    // The argv pointers point into `args`, which stays alive past the fork, so the child can hand
    // them to execv.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Process process;
    const pid_t pid = fork();
    // Each _exit code in the child identifies a failed step. 125 means chdir failed, 126 means
    // dropping to another user failed, and 127 means execv failed.
    if (pid == 0) {
        if (!start.stderrFile.empty()) {
            int fd = open(start.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 2);
                close(fd);
            }
        }
        if (!start.stdoutFile.empty()) {
            int fd = open(start.stdoutFile.c_str(), O_WRONLY | (start.appendStdout ? O_APPEND : O_CREAT | O_TRUNC), 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                close(fd);
            }
        }
        // Closing descriptor 1 after any redirection means the child starts with no standard
        // output at all.
        if (start.noStdout)
            close(1);
        int ends[2];
        // The read end is closed before the write end becomes standard output, so the child's
        // writes meet a pipe with no reader.
        if (start.stdoutWithoutReader && pipe(ends) == 0) {
            close(ends[0]);
            dup2(ends[1], 1);
            close(ends[1]);
        }
        if (!start.cwd.empty() && chdir(start.cwd.c_str()) != 0)
            _exit(125);
        if (start.faults.empty())
            unsetenv("QEL_FAULTS");
        else
            setenv("QEL_FAULTS", start.faults.c_str(), 1);
        if (start.trace.empty())
            unsetenv("QEL_FAULT_TRACE");
        else
            setenv("QEL_FAULT_TRACE", start.trace.c_str(), 1);
        if (start.appendTo.empty())
            unsetenv("QEL_FAULT_APPEND");
        else
            setenv("QEL_FAULT_APPEND", start.appendTo.c_str(), 1);
        // As root every file can be written; the read-only cases run as the unprivileged account.
        if (start.asOtherUser && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // If fork failed, pid is -1, id stays 0, and wait_process returns -1.
    process.pid = pid;
    process.id = pid > 0 ? (unsigned long)pid : 0;
    return process;
}

int wait_process(Process &process)
{
    if (process.pid <= 0)
        return -1;
    int status = 0;
    if (waitpid(pid_t(process.pid), &status, 0) < 0)
        return -1;
    process.pid = -1;
    // A signal death is reported the way shells report it, as 128 plus the signal number; for
    // example, signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

int run_process(const fs::path &program, const Start &start)
{
    Process p = start_process(program, start);
    return wait_process(p);
}

Ran run(const fs::path &program, const Start &start)
{
    Process p = start_process(program, start);
    Ran r;
    // The id is copied before waiting, so a test can still match it against names and log text
    // that use the tool's process id.
    r.pid = p.id;
    r.status = wait_process(p);
    return r;
}

std::string error_text(DWORD code)
{
    wchar_t text[256];
    // When FormatMessageW fails, n is 0, `w` stays empty, and only "error N" is returned.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, 256, nullptr);
    std::wstring w(text, n);
    // Trailing CR, LF, spaces and a final dot are trimmed, so a message text like "Text.\r\n"
    // becomes "Text" in "error N: Text".
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.'))
        w.pop_back();
    std::string out = "error " + std::to_string(code);
    if (w.empty())
        return out;
    char narrowed[512];
    // If the text does not fit 512 UTF-8 bytes, the conversion returns 0 and the code appears with
    // "?" as its text.
    if (WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, narrowed, sizeof narrowed, nullptr, nullptr) == 0)
        return out + ": ?";
    return out + ": " + narrowed;
}

// Counts the Folders made in this process, so two folders with the same name in one run still get
// different paths.
static int s_folders = 0;

// Removes `folder` and everything in it through the extended-length form, which the runtime's own
// removal does not use: a test's files past the classic path limit would otherwise stay, and
// Wine gives the next run of the tests the same process ids, so the same folder names.
static void remove_deep(const fs::path &folder)
{
#ifdef _WIN32
    const std::wstring base = L"\\\\?\\" + fs::absolute(folder).wstring();
    // Recursion descends only into real directories. Reparse-point entries are deleted as entries
    // and never followed, so removal stays inside `folder`.
    for (const std::string &name : names_in(folder)) {
        const fs::path inside = folder / fs::path(wide(name));
        const std::wstring full = base + L"\\" + wide(name);
        const DWORD attributes = GetFileAttributesW(full.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            continue;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            remove_deep(inside);
        } else {
            // Attributes are reset first because a read-only file cannot be deleted.
            SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(full.c_str());
        }
    }
    // The folder is removed last, after its contents; a folder that still holds anything is left
    // in place.
    RemoveDirectoryW(base.c_str());
#else
    (void)folder;
#endif
}

Folder::Folder(const std::string &name)
{
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    // The name combines the process id, the counter and the test's name, for example
    // "qel_tool_<pid>_3_<name>". Any leftover from an earlier run with the same id is removed
    // before the folder is created.
    dir = base / ("qel_tool_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++s_folders) + "_" + name);
    remove_deep(dir);
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    exe = dir / "game.exe";
    ico = dir / "icon.ico";
    log = dir / "run.log";
}

Folder::~Folder()
{
    if (std::getenv("QEL_KEEP_TOOL_FOLDERS"))
        return;
    std::error_code ec;
    // Owner rights are added to the folder and its direct entries so that files a test made
    // read-only can still be removed.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto &entry : fs::directory_iterator(dir, ec))
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ec);
    remove_deep(dir);
    fs::remove_all(dir, ec);
}

std::vector<std::string> Folder::names() const { return names_in(dir); }

std::vector<std::string> names_in(const fs::path &folder)
{
    std::vector<std::string> out;
#ifdef _WIN32
    // Through the platform's search in the extended-length form: the runtime's folder listing
    // takes no path past the classic limit.
    WIN32_FIND_DATAW found;
    const std::wstring pattern = L"\\\\?\\" + fs::absolute(folder).wstring() + L"\\*";
    HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                out.push_back(utf8(fs::path(name)));
        } while (FindNextFileW(h, &found));
        FindClose(h);
    }
#else
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder, ec))
        out.push_back(utf8(entry.path().filename()));
#endif
    // The names are sorted so that lists compare directly against kFixtureNames, which is itself
    // in sorted order.
    std::sort(out.begin(), out.end());
    return out;
}

static bool is_digits(const std::string &s, size_t at, size_t n)
{
    // An index past the end counts as a non-digit, so a short line fails the check instead of
    // being read out of range.
    for (size_t i = at; i < at + n; ++i)
        if (i >= s.size() || s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

std::vector<std::string> log_lines(const fs::path &log)
{
    std::ifstream in(log, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    size_t at = 0;
    while (at < all.size()) {
        // Only CR LF ends a line. Trailing text without it is kept, marked as malformed, so a
        // missing line end shows up in a test.
        size_t end = all.find("\r\n", at);
        if (end == std::string::npos) {
            out.push_back("<malformed: no CR LF> " + all.substr(at));
            break;
        }
        std::string l = all.substr(at, end - at);
        at = end + 2;
        // "YYYY-MM-DD HH:MM:SS " then the marker.
        const bool timed = l.size() > 20 && is_digits(l, 0, 4) && l[4] == '-' && is_digits(l, 5, 2) &&
                           l[7] == '-' && is_digits(l, 8, 2) && l[10] == ' ' && is_digits(l, 11, 2) &&
                           l[13] == ':' && is_digits(l, 14, 2) && l[16] == ':' && is_digits(l, 17, 2) &&
                           l[19] == ' ';
        out.push_back(timed ? l.substr(20) : "<malformed> " + l);
    }
    return out;
}

std::string line(const std::string &message, const std::string &exe, const std::string &ico)
{
    return "qel_icon_stamp: " + message + " | exe " + exe + " | icon " + ico;
}

std::string line(const std::string &message, const Folder &folder)
{
    return line(message, utf8(folder.exe), utf8(folder.ico));
}

std::vector<uint8_t> program_bytes()
{
    const fs::path sample = sample_program_path();
    // An unreadable or empty sample also falls back to the built minimal image.
    if (!sample.empty()) {
        std::ifstream in(sample, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!bytes.empty())
            return bytes;
    }
    return qel_test::build_pe(qel_test::minimal_program(true));
}

std::vector<uint8_t> program_with_a_large_icon(const Folder &f)
{
    qel_test::PeImage image = qel_test::minimal_program(true);
    // Removing the relocation section leaves the resource section last. The base-relocation
    // directory entry is zeroed to match, so nothing points into the removed section.
    const int reloc = qel_test::section_index(image, ".reloc");
    image.sections.erase(image.sections.begin() + reloc);
    image.dirRva[qel_test::kDirBaseReloc] = 0;
    image.dirSize[qel_test::kDirBaseReloc] = 0;
    image.characteristics |= 0x0001;  // relocations stripped: the image keeps its base
    for (size_t i = 0; i < kAppendedBytes; ++i)
        image.overlay.push_back(uint8_t(i * 7 + (i >> 9)));
    write_bytes(f.exe, qel_test::build_pe(image));
    write_bytes(f.ico, qel_test::build_ico({qel_test::bmp_image(128, 128)}));
    Start s;
    s.args = {utf8(f.exe), utf8(f.ico), "dev large", utf8(f.log)};
    const int status = run_process(tool_path(), s);
    std::error_code ec;
    // The first run's log is deleted so that the test's own run starts with no log lines.
    fs::remove(f.log, ec);
    write_bytes(f.ico, qel_test::build_ico({qel_test::bmp_image(16, 16), qel_test::png_image(32, 32)}));
    return status == 0 ? bytes_of(f.exe) : std::vector<uint8_t>{};
}

bool keeps_appended_data(const std::vector<uint8_t> &stamped, const std::vector<uint8_t> &before)
{
    // Both buffers must hold at least kAppendedBytes, so the tail comparison never starts before
    // the beginning.
    return stamped.size() >= kAppendedBytes && before.size() >= kAppendedBytes &&
           std::equal(stamped.end() - long(kAppendedBytes), stamped.end(), before.end() - long(kAppendedBytes));
}

Resource read_resource(const fs::path &program, const wchar_t *type, const wchar_t *name)
{
    Resource out;
    HMODULE m = LoadLibraryExW(program.wstring().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m)
        return out;
    HRSRC r = FindResourceW(m, name, type);
    if (r) {
        const DWORD n = SizeofResource(m, r);
        HGLOBAL g = LoadResource(m, r);
        const uint8_t *p = g ? static_cast<const uint8_t *>(LockResource(g)) : nullptr;
        // The bytes are copied before FreeLibrary, because the locked pointer refers to the loaded
        // module and stops being valid once it is freed.
        if (p) {
            out.found = true;
            out.bytes.assign(p, p + n);
        }
    }
    FreeLibrary(m);
    return out;
}

std::vector<qel_test::IcoImage> three_images()
{
    return {qel_test::bmp_image(16, 16), qel_test::bmp_image(32, 32), qel_test::png_image(0, 0)};
}

std::vector<uint8_t> prepare(const Folder &f, const std::vector<uint8_t> &ico, const std::vector<uint8_t> &program)
{
    write_bytes(f.exe, program);
    write_bytes(f.ico, ico);
    return program;
}

Start args(const Folder &f, const std::string &stamp)
{
    Start s;
    s.args = {utf8(f.exe), utf8(f.ico), stamp, utf8(f.log)};
    return s;
}

std::string success(int images, int pngs, const std::string &stamp, unsigned long waited)
{
    // For example, success(3, 1, "dev", 0) gives `stamped: 3 images (1 PNG), stamp "dev", after 0
    // ms`.
    return "stamped: " + std::to_string(images) + " images (" + std::to_string(pngs) + " PNG), stamp \"" +
           stamp + "\", after " + std::to_string(waited) + " ms";
}

long reported_ms(const std::string &line, const std::string &head)
{
    // `rfind(head, 0) == 0` is a prefix test. strtol then reads the digits up to the first
    // non-digit, so "...after 250 ms" gives 250.
    if (line.rfind(head, 0) != 0)
        return -1;
    return std::strtol(line.c_str() + head.size(), nullptr, 10);
}

std::vector<uint8_t> stamp_bytes(const fs::path &program)
{
    return read_resource(program, RT_RCDATA, L"QEL_ICON_STAMP").bytes;
}

std::vector<uint8_t> expected_group(const std::vector<uint8_t> &ico)
{
    // The image count is the little-endian 16-bit value at bytes 4–5 of the ICO header. Three
    // images give 6 + 3 × 14 = 48 bytes of group.
    const size_t count = size_t(ico[4]) | size_t(ico[5]) << 8;
    std::vector<uint8_t> group(ico.begin(), ico.begin() + 6);
    for (size_t i = 0; i < count; ++i) {
        const size_t e = qel_test::ico_entry_offset(i);
        group.insert(group.end(), ico.begin() + long(e), ico.begin() + long(e) + 12);
        // Each stored entry ends with a 16-bit id, written low byte first; the ids are 1, 2, and
        // so on in file order.
        group.push_back(uint8_t(i + 1));
        group.push_back(0);
    }
    return group;
}

std::string utf8_stamp(size_t twoByteChars, size_t oneByteChars)
{
    std::string s;
    for (size_t i = 0; i < twoByteChars; ++i)
        s += "\xC3\xA9";  // e acute
    // For example, utf8_stamp(2, 3) is 7 bytes long but 5 characters long.
    return s + std::string(oneByteChars, 'a');
}

bool present(const fs::path &p)
{
    std::error_code ec;
    return fs::exists(p, ec);
}

bool wait_for(const fs::path &ready)
{
    // Polls every 5 ms for at most 3000 rounds, about 15 s. The final check lets a file that
    // appeared during the last sleep still count.
    for (int i = 0; i < 3000 && !present(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return present(ready);
}

Holder hold(const fs::path &file, unsigned ms, const fs::path &ready)
{
    Start s;
    // The lock holder takes three arguments: the file to hold, how long to hold it in ms, and the
    // file to create once it holds the lock. Callers pair this with wait_for on `ready`.
    s.args = {utf8(file), std::to_string(ms), utf8(ready)};
    Holder h{start_process(lock_holder_path(), s), ready};
    return h;
}

#ifndef _WIN32
Socket::Socket(const fs::path &at) : path(at)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = at.string();
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The path must be shorter than sun_path so that its terminating NUL also fits. `made` stays
    // false if the path is too long, socket creation fails, or bind fails.
    made = fd >= 0 && name.size() < sizeof address.sun_path;
    if (made) {
        std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
        made = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }
}

Socket::~Socket()
{
    if (fd >= 0)
        close(fd);
}
#endif

}  // namespace qel_tool_test
