// The game's files on hosts other than Windows (icon_stamp_file_posix.cpp), through the calls that
// open them: only disk files, never a wait, and a log read up to its size when it was opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game_files.h"
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace qel_test;

// A FIFO without a writer blocks its open and every read, a device never ends, a proc or sysfs
// file's size says nothing: each is -1 at once (if one hung, the test runner's timeout ends it).
TEST(GameFiles, TakeOnlyDiskFilesAndNeverWait)
{
    Scratch scratch("not_disk");
    const std::string fifo = (scratch.dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = (scratch.dir / "socket").string();
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const std::string plain = scratch.file("plain.exe", build_pe(minimal_program(true)));
    std::vector<std::string> paths = {fifo, socketPath, "/dev/zero", "/dev/urandom", "/dev/null", "/proc/self/status",
                                      "/proc/self/mem"};
    if (fs::exists("/sys/devices/system/cpu/online")) paths.push_back("/sys/devices/system/cpu/online");
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        char out[QEL_ICON_STAMP_READ_SIZE] = "x";
        EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, path.c_str()), -1);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(qel_icon_stamp_refused_in_log(path.c_str(), "dev blue"), -1);
        const char *why = "untouched";
        EXPECT_EQ(qel_icon_stamp_should_run(path.c_str(), "dev blue", nullptr, &why), 0);
        EXPECT_STREQ(why, "the program file cannot be read");
        // A log that cannot be read counts as no refusal.
        EXPECT_EQ(qel_icon_stamp_should_run(plain.c_str(), "dev blue", path.c_str(), nullptr), 1);
    }
    close(listener);
}

// A tool appending to the log while the game scans it cannot keep the game reading: the log is read
// as far as it reached when it was opened. The file grows (sparse, so it costs no disk) from the
// moment the scan opens it, far faster than any read.
TEST(GameFiles, AGrowingLogIsReadUpToItsSizeWhenOpened)
{
    Scratch scratch("growing");
    std::string lines;
    while (lines.size() < 4u * 1024 * 1024) lines += kStamped + "\r\n";
    const std::string log = scratch.file("log.txt", lines);
    const int grower = open(log.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(grower, 0);
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, log.c_str(), IN_OPEN), 0);
    std::atomic<bool> scanned{false};
    std::atomic<bool> grew{false};
    std::thread grow([&] {
        pollfd waiting{watch, POLLIN, 0};
        if (poll(&waiting, 1, 10000) != 1) return;
        off_t size = off_t(lines.size());
        const off_t cap = off_t(1) << 40;
        while (!scanned && size < cap) {
            size += off_t(16) << 20;
            if (ftruncate(grower, size) != 0) break;
            grew = true;
        }
    });
    EXPECT_EQ(qel_icon_stamp_refused_in_log(log.c_str(), "dev blue"), 0);
    scanned = true;
    grow.join();
    EXPECT_TRUE(grew) << "the log did not grow while it was read";
    close(watch);
    close(grower);
}
#endif
