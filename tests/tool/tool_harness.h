// Running the stamping tool as a separate process on fixtures in a fresh folder, and reading what
// it left: the exit status, the log lines, the files beside the program and the resources of the
// program file. Written against the Win32 API; the process starting differs per host.
#ifndef QEL_TEST_TOOL_TOOL_HARNESS_H
#define QEL_TEST_TOOL_TOOL_HARNESS_H

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ico_builder.h"

namespace qel_tool_test {

namespace fs = std::filesystem;

std::string utf8(const fs::path &path);
std::wstring wide(const std::string &text);

// Options of one process start.
struct Start {
    std::vector<std::string> args;  // UTF-8, without the program itself
    std::string faults;             // QEL_FAULTS for the test-only build; empty: none
    fs::path trace;                 // QEL_FAULT_TRACE for the test-only build; empty: none
    fs::path appendTo;              // QEL_FAULT_APPEND for the test-only build; empty: none
    fs::path stderrFile;            // where the standard error stream goes; empty: inherited
    fs::path stdoutFile;            // where standard output goes; empty: inherited (on Windows, the
                                    // stderrFile when only that is given)
    bool appendStdout = false;      // stdoutFile appended to (as ">>" does), not made anew
    bool noStdout = false;          // native host: started with standard output closed
    bool stdoutWithoutReader = false;  // native host: standard output a pipe whose reader is gone
    std::vector<std::wstring> wideArgs;  // Windows: the arguments as UTF-16 (which may hold what no
                                         // UTF-8 text converts to), instead of `args`
    bool asOtherUser = false;       // native host as root: run as an account that is not root
    fs::path cwd;                   // working folder; empty: inherited
};

struct Process {
    unsigned long id = 0;  // the process id, as the tool's GetCurrentProcessId gives it
#ifdef _WIN32
    HANDLE handle = nullptr;
#else
    long pid = -1;
#endif
};

Process start_process(const fs::path &program, const Start &start);
int wait_process(Process &process);  // the exit status; -1 when the process could not be started
int run_process(const fs::path &program, const Start &start);

struct Ran {
    int status = -1;
    unsigned long pid = 0;
};
Ran run(const fs::path &program, const Start &start);

// The tools under test and their helpers (compile definitions of the build).
fs::path tool_path();
fs::path fault_tool_path();
fs::path lock_holder_path();
fs::path scanner_path();
fs::path copy_writer_path();  // writes one byte of each stamped copy it sees (copy_writer.cpp)
fs::path sample_program_path();   // empty when the build has no Windows tool chain
bool can_run_windows_programs();  // natively: Wine is there to run the stamped sample
fs::path real_programs_path();    // real programs fetched by scripts/fetch-real-programs
fs::path real_stamped_path();     // where the real-program test leaves what it stamped

// The platform's text of an error code as the log shows it: "error N: text" or "error N".
std::string error_text(DWORD code);

// A fresh folder per test with the usual fixture names inside.
struct Folder {
    fs::path dir;
    fs::path exe;
    fs::path ico;
    fs::path log;
    explicit Folder(const std::string &name);
    ~Folder();
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    std::vector<std::string> names() const;  // file and folder names in `dir`, sorted
};

// The file and folder names in `folder`, sorted; paths past the classic limit too.
std::vector<std::string> names_in(const fs::path &folder);

// One log line without its time, with its CR LF checked: "qel_icon_stamp: MESSAGE | exe ... | icon ...".
// Lines that do not have the exact shape are returned as "<malformed> ..." so that a test shows them.
std::vector<std::string> log_lines(const fs::path &log);
std::string line(const std::string &message, const std::string &exe, const std::string &ico);
std::string line(const std::string &message, const Folder &folder);

// A whole file's bytes (empty when it cannot be read), and a file written whole.
std::vector<uint8_t> bytes_of(const fs::path &p);
void write_bytes(const fs::path &p, const std::vector<uint8_t> &bytes);

std::vector<uint8_t> program_bytes();  // the fixture program: the sample, or a built PE image

// A program whose resource section is the last one, with kAppendedBytes of appended data behind
// it, stamped once with a large icon into `f.exe`, and a smaller icon in `f.ico`: stamping it again
// shrinks the section, so that the engine moves the appended data down and cuts the file at its
// end. The program's bytes; empty when the first stamp failed.
constexpr size_t kAppendedBytes = 256 * 1024;
std::vector<uint8_t> program_with_a_large_icon(const Folder &f);
// Whether `stamped` ends with the appended data `before` ends with.
bool keeps_appended_data(const std::vector<uint8_t> &stamped, const std::vector<uint8_t> &before);

// A resource of a program file read back through the platform's data-file loading.
struct Resource {
    bool found = false;
    std::vector<uint8_t> bytes;
};
Resource read_resource(const fs::path &program, const wchar_t *type, const wchar_t *name);

// ---- one run on the usual fixtures, and what it says -------------------------------------------

// The icon most runs stamp: two BMP images and a PNG one.
std::vector<qel_test::IcoImage> three_images();

// Writes the fixture program and icon file into `f`; the program's bytes.
std::vector<uint8_t> prepare(const Folder &f, const std::vector<uint8_t> &ico,
                             const std::vector<uint8_t> &program = program_bytes());

// The game's four arguments on the folder's files.
Start args(const Folder &f, const std::string &stamp);

// What a run leaves in the folder when no side file stays.
inline const std::vector<std::string> kFixtureNames = {"game.exe", "icon.ico", "run.log"};

// The end of a refusal's line, which the game reads as "never this icon again".
inline const std::string kRefusalTail = "; the game does not try this icon again";

// The message of the line that ends a stamped run.
std::string success(int images, int pngs, const std::string &stamp, unsigned long waited);

// The milliseconds that a line reports right after `head` (which ends in "after "), or -1 when the
// line does not begin with `head`.
long reported_ms(const std::string &line, const std::string &head);

// The stamp resource's bytes in a program file.
std::vector<uint8_t> stamp_bytes(const fs::path &program);

// The group directory as it must be stored: the file's first 6 bytes, then per image the first
// 12 bytes of its directory entry and its id.
std::vector<uint8_t> expected_group(const std::vector<uint8_t> &ico);

// A stamp text of `twoByteChars` two-byte UTF-8 characters, then `oneByteChars` ASCII ones.
std::string utf8_stamp(size_t twoByteChars, size_t oneByteChars);

bool present(const fs::path &p);

// Waits (bounded) for a helper process to say that it holds its file.
bool wait_for(const fs::path &ready);

// The lock holder on `file` for `ms` ms; it makes `ready` once it holds the file.
struct Holder {
    Process process;
    fs::path ready;
};
Holder hold(const fs::path &file, unsigned ms, const fs::path &ready);

#ifndef _WIN32
// A socket bound at a path: named like a file, opened as none.
struct Socket {
    explicit Socket(const fs::path &at);
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    fs::path path;
    int fd = -1;
    bool made = false;
};
#endif

}  // namespace qel_tool_test

#endif  // QEL_TEST_TOOL_TOOL_HARNESS_H
