// Whether starting the tool can do anything (icon_stamp_should_run.cpp): every reason, the back-off
// read from the log, and this account's access to the program's place.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "game_files.h"
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "host_command.h"
#endif

using namespace qel_test;

// ---- should the tool run -------------------------------------------------------------------------

TEST(ShouldRun, GivesEveryReasonAndOtherwiseSaysYes)
{
    Scratch scratch("should");
    PeImage signedImage = program_with({stamp_resource("dev green")});
    signedImage.overlay.assign(16, 0x30);
    const uint32_t end = uint32_t(build_pe(signedImage).size());
    signedImage.dirRva[kDirSecurity] = end - 16;  // a file offset
    signedImage.dirSize[kDirSecurity] = 16;
    const std::string plain = scratch.file("plain.exe", build_pe(minimal_program(true)));
    const std::string blue = scratch.file("blue.exe", stamped_program("dev blue"));
    const std::string blueAndMore = scratch.file("more.exe", build_pe(program_with({stamp_resource("dev blue!")})));
    const std::string signedExe = scratch.file("signed.exe", build_pe(signedImage));
    const std::string text = scratch.file("text.exe", "this is not a program");
    const std::string missing = (scratch.dir / "missing.exe").string();
    const std::string folder = scratch.dir.string();
    const std::string log = scratch.file("log.txt", kStamped + "\r\n" + kRefusal + "\r\n");
    const std::string noLog = (scratch.dir / "none.log").string();
    struct Case {
        const char *what;
        std::string exe;
        std::string stamp;
        const char *log;
        const char *why;  // null: it should run
    };
    const Case cases[] = {
        {"a program without a stamp", plain, "dev blue", noLog.c_str(), nullptr},
        {"a program with another stamp", blue, "dev green", log.c_str(), nullptr},
        {"a stamp that only begins like the carried one", blueAndMore, "dev blue", noLog.c_str(), nullptr},
        {"no log given", plain, "dev blue", nullptr, nullptr},
        {"a log that cannot be read", plain, "dev blue", folder.c_str(), nullptr},
        {"already stamped", blue, "dev blue", noLog.c_str(), "the program already carries this stamp"},
        {"refused before", plain, "dev blue", log.c_str(), "the log shows this stamp refused"},
        {"signed", signedExe, "dev blue", noLog.c_str(), "the program is signed, and a stamp would break its signature"},
        {"no such program", missing, "dev blue", noLog.c_str(), "the program file cannot be read"},
        {"a folder for a program", folder, "dev blue", noLog.c_str(), "the program file cannot be read"},
        {"not a program", text, "dev blue", noLog.c_str(), "the program file is not a PE program"},
        {"an empty stamp", plain, "", noLog.c_str(), "the stamp text is empty or too long"},
        {"a stamp of 256 bytes", plain, std::string(256, 'a'), noLog.c_str(), "the stamp text is empty or too long"},
        {"a stamp with a line break", plain, "dev\nblue", noLog.c_str(), "the stamp text holds a line break"},
        // The tool refuses these before anything is done: starting it would only cost a line.
        {"a stamp in Latin-1", plain, "dev \xE9t\xE9", noLog.c_str(), "the stamp text is not one the tool takes"},
        {"a stamp with a cut sequence", plain, "dev \xC3", noLog.c_str(), "the stamp text is not one the tool takes"},
        {"a stamp with a surrogate", plain, "dev \xED\xA0\x80", noLog.c_str(),
         "the stamp text is not one the tool takes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *why = "untouched";
        EXPECT_EQ(qel_icon_stamp_should_run(c.exe.c_str(), c.stamp.c_str(), c.log, &why), c.why ? 0 : 1);
        EXPECT_STREQ(why, c.why ? c.why : "untouched");
    }
    EXPECT_EQ(qel_icon_stamp_should_run(plain.c_str(), std::string(255, 'a').c_str(), nullptr, nullptr), 1);
    EXPECT_EQ(qel_icon_stamp_should_run(nullptr, "dev blue", nullptr, nullptr), 0);
    EXPECT_EQ(qel_icon_stamp_should_run(plain.c_str(), nullptr, nullptr, nullptr), 0);
}

// A run ended inside its swap can leave the program's name empty, the program under a side file's
// name beside it: should_run says so, pointing to the docs that say how to put it back. Only the
// tool's own names count, and only while the program's name holds nothing.
TEST(ShouldRun, AGoneProgramWithSideFilesBesideItPointsToTheDocs)
{
    const std::string gone =
        "the program file is gone and a stamp's side files stand beside it: see \"The program file is gone\" in "
        "docs/game.md";
    struct Case {
        const char *what;
        std::vector<std::string> beside;  // files made beside game.exe ("/" at the end: a folder)
        bool programThere;                // game.exe is a folder: there, but no program
        const char *why;
    };
    const Case cases[] = {
        {"the backup", {"game.exe.stamp-old-4242"}, false, nullptr},
        {"the stamped copy", {"game.exe.stamp-7.tmp"}, false, nullptr},
        {"both, of a ten-digit process id", {"game.exe.stamp-4294967295.tmp", "game.exe.stamp-old-4294967295"}, false,
         nullptr},
        {"none", {}, false, "the program file cannot be read"},
        {"another program's", {"other.exe.stamp-old-1", "game.stamp-1.tmp"}, false, "the program file cannot be read"},
        {"names the tool does not give",
         {"game.exe.stamp-.tmp", "game.exe.stamp-12a.tmp", "game.exe.stamp-old-1.tmp", "game.exe.stamp-12345678901.tmp",
          "game.exe.stamp-old-", "game.exe.stamp-1.tmp.bak"},
         false, "the program file cannot be read"},
        {"a folder of the copy's name", {"game.exe.stamp-7.tmp/"}, false, "the program file cannot be read"},
        {"something at the program's name", {"game.exe.stamp-old-1"}, true, "the program file cannot be read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch("gone");
        for (const std::string &name : c.beside) {
            if (name.back() == '/') {
                fs::create_directory(scratch.dir / name.substr(0, name.size() - 1));
            } else {
                scratch.file(name, build_pe(minimal_program(true)));
            }
        }
        const std::string exe = (scratch.dir / "game.exe").string();
        if (c.programThere) fs::create_directory(exe);
        const char *why = "untouched";
        EXPECT_EQ(qel_icon_stamp_should_run(exe.c_str(), "dev blue", nullptr, &why), 0);
        EXPECT_EQ(std::string(why), c.why ? c.why : gone);
        char reason[QEL_ICON_STAMP_REASON_SIZE];
        EXPECT_EQ(qel_icon_stamp_should_run_reason(reason, sizeof reason, exe.c_str(), "dev blue", nullptr), 0);
        EXPECT_EQ(std::string(reason), c.why ? c.why : gone);
    }
}

// A run ended between its rename and the backup's removal leaves the old program beside the stamped
// one: the game starts the tool once more, whose next run removes it; other names keep the answer.
TEST(ShouldRun, AStampedProgramWithALeftoverBesideItRunsTheToolOnceMore)
{
    struct Case {
        const char *what;
        const char *beside;  // made beside game.exe; null: nothing
        int run;
    };
    const Case cases[] = {
        {"nothing beside it", nullptr, 0},
        {"a backup a killed run left", "game.exe.stamp-old-4242", 1},
        {"a copy a killed run left", "game.exe.stamp-7.tmp", 1},
        {"another program's backup", "other.exe.stamp-old-4242", 0},
        {"a name the tool does not give", "game.exe.stamp-old-", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch("leftover");
        const std::string exe = scratch.file("game.exe", stamped_program("dev blue"));
        if (c.beside) scratch.file(c.beside, build_pe(minimal_program(true)));
        const char *why = "untouched";
        EXPECT_EQ(qel_icon_stamp_should_run(exe.c_str(), "dev blue", nullptr, &why), c.run);
        EXPECT_STREQ(why, c.run ? "untouched" : "the program already carries this stamp");
    }
}

// ---- runs that cannot stamp here ----------------------------------------------------------------

TEST(ShouldRunBackOff, ThreeFailuresInADayHoldTheToolOffUntilADayAfterTheLast)
{
    Scratch scratch("backoff");
    const std::string exe = scratch.file("game.exe", build_pe(minimal_program(true)));
    const std::string longer = exe + ".bak";  // a name that begins with the program's
    const std::string other = (scratch.dir / "other.exe").string();
    const std::string log = (scratch.dir / "log.txt").string();
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        int64_t written;  // when the program file was last written, from now
        int64_t last;     // the last failure, from now, when the tool is held off; 0 when it runs
    };
    const Case cases[] = {
        {"three failures in the last hours",
         {log_line(-3 * kHour, kInUse, exe), log_line(-2 * kHour, kCannotWrite, exe), log_line(-kHour, kInUse, exe)},
         -4 * kHour, -kHour},
        {"the last of them 23 hours ago",
         {log_line(-30 * kHour, kInUse, exe), log_line(-26 * kHour, kInUse, exe), log_line(-23 * kHour, kInUse, exe)},
         -40 * kHour, -23 * kHour},
        {"three failures two days old",
         {log_line(-50 * kHour, kInUse, exe), log_line(-49 * kHour, kInUse, exe), log_line(-48 * kHour, kInUse, exe)},
         -72 * kHour, 0},
        {"the program written after the last failure",
         {log_line(-3 * kHour, kInUse, exe), log_line(-2 * kHour, kInUse, exe), log_line(-kHour, kInUse, exe)},
         -kHour / 2, 0},
        {"the last failure dated tomorrow",
         {log_line(-3 * kHour, kInUse, exe), log_line(-2 * kHour, kInUse, exe), log_line(24 * kHour, kInUse, exe)},
         -4 * kHour, 0},
        {"two failures", {log_line(-2 * kHour, kInUse, exe), log_line(-kHour, kInUse, exe)}, -4 * kHour, 0},
        {"a stamp after three failures",
         {log_line(-3 * kHour, kInUse, exe), log_line(-2 * kHour, kInUse, exe), log_line(-kHour, kInUse, exe),
          log_line(-kHour / 2, kStampedGreen, exe)},
         -4 * kHour, 0},
        {"three failures after a stamp",
         {log_line(-5 * kHour, kStampedGreen, exe), log_line(-3 * kHour, kInUse, exe),
          log_line(-2 * kHour, kInUse, exe), log_line(-kHour, kInUse, exe)},
         -6 * kHour, -kHour},
        {"notes between the failures (a note ends no run)",
         {log_line(-3 * kHour, kInUse, exe), log_line(-2 * kHour, kLeftovers, exe), log_line(-2 * kHour, kInUse, exe),
          log_line(-kHour, kLeftovers, exe), log_line(-kHour, kInUse, exe)},
         -4 * kHour, -kHour},
        {"other programs' lines between the failures",
         {log_line(-3 * kHour, kInUse, exe), log_line(-150 * 60, kStampedGreen, other),
          log_line(-2 * kHour, kInUse, exe), log_line(-90 * 60, kStampedGreen, longer), log_line(-kHour, kInUse, exe),
          log_line(-kHour / 2, kStampedGreen, other)},
         -4 * kHour, -kHour},
        {"other programs' failures",
         {log_line(-3 * kHour, kInUse, other), log_line(-2 * kHour, kInUse, longer), log_line(-kHour, kInUse, other),
          log_line(-kHour, kInUse, exe), log_line(-kHour / 2, kInUse, longer)},
         -4 * kHour, 0},
        {"a refusal of another stamp among them (refusals keep their own rule)",
         {log_line(-4 * kHour, kInUse, exe), log_line(-3 * kHour, kRefusedRed, exe), log_line(-2 * kHour, kInUse, exe),
          log_line(-kHour, kInUse, exe)},
         -5 * kHour, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        for (const std::string &line : c.lines) text += line;
        scratch.file("log.txt", text);
        fs::last_write_time(exe, fs::file_time_type::clock::now() + std::chrono::seconds(c.written));
        const char *why = "untouched";
        char reason[QEL_ICON_STAMP_REASON_SIZE] = "untouched";
        EXPECT_EQ(qel_icon_stamp_should_run(exe.c_str(), "dev blue", log.c_str(), &why), c.last ? 0 : 1);
        EXPECT_EQ(qel_icon_stamp_should_run_reason(reason, sizeof reason, exe.c_str(), "dev blue", log.c_str()),
                  c.last ? 0 : 1);
        if (c.last) {
            EXPECT_STREQ(why, kBackedOffWhy);
            EXPECT_EQ(std::string(reason),
                      "the last runs could not stamp the program; the next try is after " + log_time(c.last + 24 * kHour));
        } else {
            EXPECT_STREQ(why, "untouched");
            EXPECT_STREQ(reason, "");
        }
    }
    // Without a log, or with one that cannot be read, nothing holds the tool off.
    EXPECT_EQ(qel_icon_stamp_should_run(exe.c_str(), "dev blue", nullptr, nullptr), 1);
    EXPECT_EQ(qel_icon_stamp_should_run(exe.c_str(), "dev blue", scratch.dir.string().c_str(), nullptr), 1);
}

TEST(ShouldRunBackOff, ReasonsOfTheOtherRulesAndSmallRooms)
{
    Scratch scratch("reason");
    const std::string plain = scratch.file("plain.exe", build_pe(minimal_program(true)));
    char reason[QEL_ICON_STAMP_REASON_SIZE] = "untouched";
    EXPECT_EQ(qel_icon_stamp_should_run_reason(reason, sizeof reason, plain.c_str(), "", nullptr), 0);
    EXPECT_STREQ(reason, "the stamp text is empty or too long");
    EXPECT_EQ(qel_icon_stamp_should_run_reason(reason, sizeof reason, plain.c_str(), "dev blue", nullptr), 1);
    EXPECT_STREQ(reason, "");
    char small[8] = "x";
    EXPECT_EQ(qel_icon_stamp_should_run_reason(small, sizeof small, plain.c_str(), "", nullptr), 0);
    EXPECT_STREQ(small, "the sta");
    EXPECT_EQ(qel_icon_stamp_should_run_reason(nullptr, 0, plain.c_str(), "", nullptr), 0);
}

#ifdef __linux__
// The bytes this process has read through the system so far.
uint64_t bytes_read_so_far()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// The same through the game's calls on a real file: should_run and should_run_reason each read the
// log once (a sparse file whose zero tail costs no disk).
TEST(ShouldRunBackOff, GameCallsReadTheLogOnce)
{
    Scratch scratch("read_once");
    const std::string exe = scratch.file("game.exe", build_pe(minimal_program(true)));
    std::string text;
    for (int k = 0; k < 3; ++k)
        text += "2026-03-01 13:00:0" + std::to_string(k) + " qel_icon_stamp: " + kInUse + " | exe " + exe +
                " | icon /i.ico\r\n";
    const std::string log = scratch.file("run.log", std::vector<uint8_t>(text.begin(), text.end()));
    const uint64_t tail = 64ull * 1024 * 1024;
    fs::resize_file(log, text.size() + tail);
    const uint64_t programSize = fs::file_size(exe);
    const uint64_t before = bytes_read_so_far();
    ASSERT_NE(before, 0u);
    EXPECT_EQ(qel_icon_stamp_should_run(exe.c_str(), "dev blue", log.c_str(), nullptr), 1);
    const uint64_t afterRun = bytes_read_so_far();
    char reason[QEL_ICON_STAMP_REASON_SIZE];
    EXPECT_EQ(qel_icon_stamp_should_run_reason(reason, sizeof reason, exe.c_str(), "dev blue", log.c_str()), 1);
    const uint64_t afterReason = bytes_read_so_far();
    const uint64_t logSize = text.size() + tail;
    EXPECT_LE(afterRun - before, logSize + 4 * programSize + 65536);
    EXPECT_LE(afterReason - afterRun, logSize + 4 * programSize + 65536);
}
#endif

#ifndef _WIN32
namespace {

// Puts a folder's mode back before the scratch folder goes, so that an ordinary user can empty it.
struct ModeBack {
    fs::path path;
    ~ModeBack() { fs::permissions(path, fs::perms(0755)); }
};

// When the folder was last changed: a file made and removed in it would show here.
int64_t changed_ns(const fs::path &folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return -1;
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// The account's own access decides, as the tool would meet it; as root (CI) the suite asks as the
// account nobody, and fails when it cannot change to it.
TEST(ShouldRunAccess, AnOrdinaryUserIsToldWhereItCannotWrite)
{
    Scratch scratch("access");
    fs::permissions(scratch.dir, fs::perms(0755));
    // Beside the fixtures, where the other account can reach it wherever the build lies.
    const std::string probe = (scratch.dir / "probe").string();
    fs::copy_file(QEL_SHOULD_RUN_PROBE, probe);
    fs::permissions(probe, fs::perms(0755));
    const fs::path open = scratch.dir / "open";
    const fs::path closed = scratch.dir / "closed";
    fs::create_directories(open);
    fs::create_directories(closed);
    const std::vector<uint8_t> program = build_pe(minimal_program(true));
    const std::string writable = scratch.file("open/game.exe", program);
    const std::string readOnly = scratch.file("open/read only.exe", program);
    const std::string inClosed = scratch.file("closed/game.exe", program);
    const std::string link = (open / "link.exe").string();
    fs::create_symlink(inClosed, link);
    fs::permissions(writable, fs::perms(0666));
    fs::permissions(readOnly, fs::perms(0444));
    fs::permissions(inClosed, fs::perms(0666));
    fs::permissions(open, fs::perms(0777));
    fs::permissions(closed, fs::perms(0555));
    ModeBack back{closed};
    const bool root = geteuid() == 0;
    const std::string as = root ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    const std::string no = "0 the program file or its folder cannot be written by this account\n";
    struct Case {
        const char *what;
        std::string exe;
        std::string answer;
    };
    const Case cases[] = {
        {"a writable program in a writable folder", writable, "1 \n"},
        {"a read-only program", readOnly, no},
        {"a folder the user cannot write", inClosed, no},
        {"a link in a writable folder to a program in one the user cannot write", link, no},
    };
    const int64_t openChanged = changed_ns(open);
    const int64_t closedChanged = changed_ns(closed);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int status = -1;
        const std::string out = output_of(as + shell_quote(probe) + " " + shell_quote(c.exe) + " 'dev blue'", &status);
        ASSERT_EQ(status, 0) << "should_run could not be asked as an ordinary user (" << as << "): " << out;
        ASSERT_EQ(out.rfind("uid 0:", 0), std::string::npos) << "still root: " << out;
        const size_t colon = out.find(": ");
        ASSERT_NE(colon, std::string::npos) << out;
        EXPECT_EQ(out.substr(colon + 2), c.answer);
    }
    // Found without a probe file: neither folder was written.
    EXPECT_EQ(changed_ns(open), openChanged);
    EXPECT_EQ(changed_ns(closed), closedChanged);
}
#endif
