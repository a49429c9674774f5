// A reading of a log from its end (log_tail_reader.cpp), over arbitrary logs: it asks for nothing outside
// the file, and whatever room it reads in, as long as the log's longest line fits, it finds what a
// room holding the whole log finds: the same answer and the same time of the last failure. A
// reader that fails on some read gives -1 or, when that read was never needed, the same answer.
// should_run's one reading from the front, in a room that holds the longest line, comes to the
// same answer and time too, reading each byte once.
//
// Input: a byte that picks the room and the program's path, then the log's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log_tail_reader.h"
#include "memory_file.h"

namespace {

int scan(const uint8_t *log, size_t n, const char *exe, size_t room, int failFrom, QelIconStampClock *last,
         int *reads)
{
    MemoryFile m = {log, n, 0, failFrom};
    QelIconStampReader reader;
    reader.read = memory_read;
    reader.file = &m;
    reader.size = n;
    std::vector<unsigned char> work(room + 1, 0xA5);
    const int r = log_tail_last_failures(&reader, exe, work.data(), room, last);
    if (work[room] != 0xA5) std::abort();  // written past the room given
    if (reads) *reads = m.reads;
    return r;
}

// The longest line with its line end.
size_t longest_line(const uint8_t *log, size_t n)
{
    size_t longest = 0;
    size_t start = 0;
    for (size_t k = 0; k < n; ++k) {
        if (log[k] == 10) {
            if (k + 1 - start > longest) longest = k + 1 - start;
            start = k + 1;
        }
    }
    return n - start > longest ? n - start : longest;
}

bool same_time(const QelIconStampClock &a, const QelIconStampClock &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    static const char *const paths[] = {"C:\\g\\demo.exe", "/g/a\tb", "x"};
    const char *exe = paths[(data[0] >> 6) % 3];
    const size_t room = 64 + size_t(data[0] & 0x3F) * 7;
    const uint8_t *log = data + 1;
    const size_t n = size - 1;

    QelIconStampClock whole;
    std::memset(&whole, 0, sizeof whole);
    const int expected = scan(log, n, exe, n + 64, -1, &whole, nullptr);
    if (expected != 0 && expected != 1) std::abort();  // the memory reader never fails

    QelIconStampClock last;
    std::memset(&last, 0, sizeof last);
    int reads = 0;
    const int r = scan(log, n, exe, room, -1, &last, &reads);
    if (r != 0 && r != 1) std::abort();
    if (longest_line(log, n) < room && (r != expected || (r == 1 && !same_time(last, whole)))) std::abort();
    if (r == 1 && (last.month < 1 || last.month > 12 || last.day < 1 || last.day > 31 || last.hour > 23 ||
                   last.minute > 59 || last.second > 60))
        std::abort();

    // The reading from the front, with no stamp to look for.
    if (longest_line(log, n) < 4096) {
        MemoryFile front = {log, n, 0, -1};
        QelIconStampReader reader;
        reader.read = memory_read;
        reader.file = &front;
        reader.size = n;
        std::vector<unsigned char> work(16384 + 4096);
        QelIconStampLogScan found;
        if (qel_icon_stamp_scan_log(&reader, nullptr, exe, work.data(), work.size(), &found) != 0) std::abort();
        if ((found.failures >= 3 ? 1 : 0) != expected) std::abort();
        if (expected == 1 && !same_time(found.last, whole)) std::abort();
    }

    // A reader that fails from some read on.
    if (reads > 0) {
        const int failFrom = int(data[0]) % (reads + 1);
        QelIconStampClock failedLast;
        const int failed = scan(log, n, exe, room, failFrom, &failedLast, nullptr);
        if (failFrom < reads && failed != -1) std::abort();
        if (failFrom == reads && failed != r) std::abort();
    }
    return 0;
}
