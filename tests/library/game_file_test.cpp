// The game's calls that take a path: the log's refusals read in blocks, the stamp a program file
// carries read without a loader, and whether starting the tool can do anything.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ico_builder.h"
#include "icon_stamp_tool.h"
#include "icon_stamp_program.h"
#include "icon_stamp_run_checks.h"
#include "pe_builder.h"
#include "stamp_fixtures.h"
#include "test_bytes.h"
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

#include "host_command.h"
#endif

using namespace qel_test;
namespace fs = std::filesystem;

namespace {

// A fresh folder per test.
struct Scratch {
    // Each test names its own folder, so tests never share files.
    fs::path dir;
    // Any folder left by an earlier run under the same name is removed first, so each test starts
    // empty.
    explicit Scratch(const std::string &name)
    {
        dir = fs::temp_directory_path() / ("qel_game_file_" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
    // Writes `bytes` to a file under the folder, replacing any earlier file of that name. The
    // stream is a temporary that closes at the end of the statement, so the file is whole before
    // its path is returned.
    std::string file(const std::string &name, const std::string &bytes) const
    {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
        return p.string();
    }
    std::string file(const std::string &name, const std::vector<uint8_t> &bytes) const
    {
        return file(name, std::string(bytes.begin(), bytes.end()));
    }
};

// ---- resource trees ----------------------------------------------------------------------------

struct Resource {
    uint32_t type;
    std::u16string name;  // empty: the integer `id`
    uint32_t id;
    // The language id of the single entry in this resource's language table, such as 1033.
    uint32_t language;
    std::vector<uint8_t> data;
};

// A three-level resource tree (type / name / language) for a section at `sectionRva`, every table
// in the order the loader expects: string names first, then ids, each ascending (the callers list
// them so).
std::vector<uint8_t> resource_tree(uint32_t sectionRva, const std::vector<Resource> &resources)
{
    // Types are merged only with the one just before them, so callers must list a type's resources
    // together. A type listed again after another type would get a second root entry.
    std::vector<uint32_t> types;
    for (const Resource &r : resources)
        if (types.empty() || types.back() != r.type) types.push_back(r.type);
    // Tables: root, one per type, one per (type, name); then data entries, strings, data.
    std::vector<uint8_t> out(16 + 8 * types.size(), 0);
    // The root's id-entry count goes at offset 14; the named count at offset 12 stays zero because
    // every type here is an integer.
    put16(out, 14, uint32_t(types.size()));
    // A 32-bit field in `out` that must be filled in once the thing it points at has been placed,
    // with the index of the resource it belongs to.
    struct Fix {
        size_t at;
        size_t resource;
    };
    std::vector<Fix> strings, datas;
    for (size_t t = 0; t < types.size(); ++t) {
        put32(out, 16 + 8 * t, types[t]);
        // The high bit marks the entry as pointing at a subdirectory, here the name table appended
        // next at out.size().
        put32(out, 16 + 8 * t + 4, 0x80000000u | uint32_t(out.size()));
        std::vector<size_t> members;
        for (size_t i = 0; i < resources.size(); ++i)
            if (resources[i].type == types[t]) members.push_back(i);
        const size_t nameTable = out.size();
        size_t named = 0;
        for (size_t i : members) named += resources[i].name.empty() ? 0 : 1;
        out.resize(out.size() + 16 + 8 * members.size(), 0);
        // The loader expects named entries before id entries, and entries are written in member
        // order, so callers put a type's named resources first.
        put16(out, nameTable + 12, uint32_t(named));
        put16(out, nameTable + 14, uint32_t(members.size() - named));
        for (size_t k = 0; k < members.size(); ++k) {
            const Resource &r = resources[members[k]];
            const size_t entry = nameTable + 16 + 8 * k;
            if (r.name.empty()) {
                put32(out, entry, r.id);
            } else {
                // A named entry's name field is filled in later, once the strings have been placed
                // after the data entries.
                strings.push_back({entry, members[k]});
            }
            // Each name entry points, with the subdirectory bit, at its own one-entry language
            // table: a 16-byte header plus one 8-byte entry.
            put32(out, entry + 4, 0x80000000u | uint32_t(out.size()));
            const size_t languageTable = out.size();
            out.resize(out.size() + 16 + 8, 0);
            put16(out, languageTable + 14, 1);
            put32(out, languageTable + 16, r.language);
            // The language entry's second word, filled in with the data entry's offset once all
            // tables are laid out.
            datas.push_back({languageTable + 16 + 4, members[k]});
        }
    }
    std::vector<size_t> entryAt(resources.size());
    for (const Fix &d : datas) {
        // Data-entry offsets carry no high bit, because a leaf is not a subdirectory. Each data
        // entry takes 16 bytes: RVA, size, code page and a reserved word.
        put32(out, d.at, uint32_t(out.size()));
        entryAt[d.resource] = out.size();
        out.resize(out.size() + 16, 0);
    }
    for (const Fix &s : strings) {
        const std::u16string &name = resources[s.resource].name;
        // A name offset carries the high bit and points at a 16-bit length followed by that many
        // UTF-16 code units.
        put32(out, s.at, 0x80000000u | uint32_t(out.size()));
        const size_t at = out.size();
        out.resize(out.size() + 2 + 2 * name.size(), 0);
        put16(out, at, uint32_t(name.size()));
        for (size_t k = 0; k < name.size(); ++k) put16(out, at + 2 + 2 * k, name[k]);
    }
    for (size_t i = 0; i < resources.size(); ++i) {
        // Each resource's data starts on an 8-byte boundary. A tree ending at offset 0x5C puts the
        // data at 0x60 and writes sectionRva + 0x60 into the data entry.
        out.resize(align_up(uint32_t(out.size()), 8), 0);
        put32(out, entryAt[i], sectionRva + uint32_t(out.size()));
        put32(out, entryAt[i] + 4, uint32_t(resources[i].data.size()));
        out.insert(out.end(), resources[i].data.begin(), resources[i].data.end());
    }
    return out;
}

// The integer resource type of raw data (RT_RCDATA).
const uint32_t kRcData = 10;

Resource stamp_resource(const std::string &text, uint32_t language = 0)
{
    return {kRcData, u"QEL_ICON_STAMP", 0, language, bytes_of(text)};
}

// The small program of the builders with `resources` as its resource section.
PeImage program_with(const std::vector<Resource> &resources, bool pe32plus = true)
{
    // Only the .rsrc section's bytes and sizes change; its virtual address and the directory's RVA
    // stay as the builder set them, so the RVA put into each data entry matches.
    PeImage image = minimal_program(pe32plus);
    PeSection &rsrc = image.sections[size_t(section_index(image, ".rsrc"))];
    rsrc.bytes = resource_tree(rsrc.virtualAddress, resources);
    rsrc.virtualSize = uint32_t(rsrc.bytes.size());
    image.dirSize[kDirResource] = rsrc.virtualSize;
    return image;
}

std::vector<uint8_t> stamped_program(const std::string &text, bool pe32plus = true)
{
    // An icon (type 3), the stamp (type 10) and a group icon (type 14), listed in ascending type
    // order as resource_tree needs.
    return build_pe(program_with({{3, u"", 1, 1033, {1, 2, 3}}, stamp_resource(text), {14, u"", 1, 1033, {0, 0, 1, 0}}},
                                 pe32plus));
}

// A reader over bytes in memory that counts what it is asked for and can fail from a given read on.
struct MemoryFile {
    const std::vector<uint8_t> *bytes;
    // The total bytes handed out by successful reads.
    uint64_t asked = 0;
    int reads = 0;
    // The number of successful reads after which every further read fails; -1 never fails.
    int failFrom = -1;
};

// Reads that fail are not counted, so once failing starts `reads` stays at failFrom and `asked`
// stops growing.
int memory_read(void *file, uint64_t at, void *to, size_t n)
{
    MemoryFile *m = static_cast<MemoryFile *>(file);
    // An out-of-range request fails the test here.
    if (at > m->bytes->size() || m->bytes->size() - at < n) ADD_FAILURE() << "read outside the file at " << at;
    if (m->failFrom >= 0 && m->reads >= m->failFrom) return -1;
    m->reads += 1;
    m->asked += n;
    std::memcpy(to, m->bytes->data() + at, n);
    return 0;
}

QelIconStampReader reader_of(MemoryFile *m)
{
    QelIconStampReader r;
    r.read = memory_read;
    r.file = m;
    // The reader's size is the whole vector, so the library sees the file as exactly these bytes.
    r.size = m->bytes->size();
    return r;
}

// should_run's one reading of a log held in memory, for the stamp "dev blue" and the program `exe`;
// `m->asked` then counts the bytes it read.
int scan_in_memory(MemoryFile *m, const std::string &exe, QelIconStampLogScan *scan)
{
    const QelIconStampReader r = reader_of(m);
    // The work room is the library's line room plus 16 KiB.
    std::vector<unsigned char> work(kQelIconStampLineRoom + 16384);
    return qel_icon_stamp_scan_log(&r, "dev blue", exe.c_str(), work.data(), work.size(), scan);
}

// The rule the log scan must follow: qel_icon_stamp_refused on each line.
int refused_line_by_line(const std::string &log, const std::string &stamp)
{
    // Splits only at '\n', so a '\r' stays at the end of each piece. The loop runs while start <=
    // size so that the text after the last line feed is tried even when it is empty.
    size_t start = 0;
    while (start <= log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        // c_str() stops the line at its first zero byte, so this rule does not see past one; the
        // test skips such logs.
        if (qel_icon_stamp_refused(log.substr(start, end - start).c_str(), stamp.c_str()) == 1) return 1;
        start = end + 1;
    }
    return 0;
}

const std::string kRefusal =
    "2025-03-07 09:05:02 qel_icon_stamp: refused stamp \"dev blue\": the icon file is not usable: no images (6 "
    "bytes); the game does not try this icon again | exe C:\\Games\\Demo\\demo.exe | icon C:\\Games\\Demo\\winter.ico";
const std::string kStamped =
    "2025-03-07 09:05:02 qel_icon_stamp: stamped: 7 images (2 PNG), stamp \"dev blue\", after 300 ms | exe "
    "C:\\Games\\Demo\\demo.exe | icon C:\\Games\\Demo\\winter.ico";

}  // namespace

// ---- refusals in the log ------------------------------------------------------------------------

TEST(RefusedInLog, FollowsTheLineRuleOverEveryShapeOfLog)
{
    const std::string longJunk(40000, 'x');
    // Places the head across the 16 KiB block boundary, inside a line longer than any buffer.
    const std::string straddle = std::string(16384 - 30, 'y') + " " + kRefusal.substr(20);
    struct Case {
        const char *what;
        std::string log;
        const char *stamp;
        int refused;
    };
    // A head ends with the closing quote and colon, so "dev" never matches a head for "dev blue",
    // and a stamp that holds a quote matches only its own whole head. A head counts only with one
    // of the tool's refusal texts after its blank, whole and on the same line.
    const Case cases[] = {
        {"empty log", "", "dev blue", 0},
        {"refusal, CR LF", kStamped + "\r\n" + kRefusal + "\r\n", "dev blue", 1},
        {"refusal, LF", kStamped + "\n" + kRefusal + "\n", "dev blue", 1},
        {"refusal as the last line without a line end", kStamped + "\r\n" + kRefusal, "dev blue", 1},
        {"a shorter stamp's head does not match", kRefusal + "\r\n", "dev", 0},
        {"another stamp", kRefusal + "\r\n", "dev green", 0},
        {"success lines only", kStamped + "\r\n" + kStamped + "\r\n", "dev blue", 0},
        {"refused: lines carry no head",
         "2025-03-07 09:05:02 qel_icon_stamp: refused: the stamp text is empty or too long | exe ? | icon ?\r\n",
         "dev blue", 0},
        {"not stamped: lines are tried again",
         "2025-03-07 09:05:02 qel_icon_stamp: not stamped: the path is too long | exe a | icon b\r\n", "dev blue", 0},
        {"a line longer than the buffer before the refusal", longJunk + "\r\n" + kRefusal + "\r\n", "dev blue", 1},
        {"a refusal after 40000 bytes in its own line", longJunk + " " + kRefusal.substr(20) + "\r\n", "dev blue", 1},
        {"a head across the block boundary", straddle + "\r\n", "dev blue", 1},
        {"only the line's first marker counts",
         "x qel_icon_stamp: note: y qel_icon_stamp: refused stamp \"dev blue\": z\r\n", "dev blue", 0},
        {"a marker cut by a line end does not join the next line",
         "qel_icon_st\r\namp: refused stamp \"dev blue\": z\r\n", "dev blue", 0},
        {"a head cut by the file's end", kRefusal.substr(0, 50), "dev blue", 0},
        {"a zero byte ends what the line shows", std::string("a\0", 2) + kRefusal.substr(20) + "\r\n", "dev blue", 0},
        {"a zero byte after the refusal text", kRefusal.substr(0, 89) + std::string("\0", 1) + "\r\n", "dev blue", 1},
        {"a zero byte inside the refusal text", kRefusal.substr(0, 70) + std::string("\0", 1) + "\r\n", "dev blue", 0},
        {"a head without a refusal text after it", "qel_icon_stamp: refused stamp \"dev blue\": x\r\n", "dev blue", 0},
        {"a quoted stamp's refusal is not the shorter stamp's",
         "qel_icon_stamp: refused stamp \"nightly\": beta\": the icon file is not usable: x\r\n", "nightly", 0},
        {"the quoted stamp's own refusal",
         "qel_icon_stamp: refused stamp \"nightly\": beta\": the icon file is not usable: x\r\n", "nightly\": beta", 1},
        {"each refusal text",
         "qel_icon_stamp: refused stamp \"a\": the icon is fine\r\n"
         "qel_icon_stamp: refused stamp \"a\": the stamped copy is not the same program (x)\r\n", "a", 1},
        {"the refusal text that did not read back",
         "qel_icon_stamp: refused stamp \"a\": the copy's resources did not read back as written", "a", 1},
        {"a refusal text cut by a line end", "qel_icon_stamp: refused stamp \"a\": the copy's resources\r\n"
         " did not read back as written\r\n", "a", 0},
        {"a refusal text without the blank", "qel_icon_stamp: refused stamp \"a\":the icon file is not usable\r\n", "a", 0},
        {"a refusal text across the block boundary",
         std::string(16384 - 36 - 10, 'y') + " qel_icon_stamp: refused stamp \"a\": the icon file is not usable\r\n", "a", 1},
        {"a stamp with a double quote", "qel_icon_stamp: refused stamp \"a\"b\": the icon file is not usable\r\n", "a\"b", 1},
        {"a head without the space", "qel_icon_stamp:refused stamp \"dev blue\": x\r\n", "dev blue", 0},
        {"a marker restarted inside itself",
         "qel_qel_icon_stamp: refused stamp \"dev blue\": the stamped copy is not the same program\n", "dev blue", 1},
    };
    Scratch scratch("refused");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case rewrites the same file, replacing the previous case's log.
        const std::string log = scratch.file("log.txt", c.log);
        EXPECT_EQ(qel_icon_stamp_refused_in_log(log.c_str(), c.stamp), c.refused);
        // The zero-byte cases are the file's view; a line-by-line reader of C strings sees the same.
        if (c.log.find('\0') == std::string::npos) {
            EXPECT_EQ(refused_line_by_line(c.log, c.stamp), c.refused);
        }
    }
}

TEST(RefusedInLog, ScansAManyMegabyteLogToItsEnd)
{
    Scratch scratch("big");
    std::string log;
    while (log.size() < 12u * 1024 * 1024) log += kStamped + "\r\n";
    const std::string plain = scratch.file("plain.txt", log);
    // The refusal sits after 12 MiB and is followed by another success line, so it is found only
    // when the scan reads on past that point.
    const std::string refused = scratch.file("refused.txt", log + kRefusal + "\r\n" + kStamped + "\r\n");
    EXPECT_EQ(qel_icon_stamp_refused_in_log(plain.c_str(), "dev blue"), 0);
    EXPECT_EQ(qel_icon_stamp_refused_in_log(refused.c_str(), "dev blue"), 1);
}

TEST(RefusedInLog, NoLogIsNoRefusalAndAnUnreadableOneIsAnError)
{
    Scratch scratch("missing");
    const std::string refusal = scratch.file("log.txt", kRefusal);
    // A file or a folder that does not exist counts as no refusal, while a path that exists but
    // cannot be read as a file gives -1.
    EXPECT_EQ(qel_icon_stamp_refused_in_log((scratch.dir / "none.txt").string().c_str(), "dev blue"), 0);
    EXPECT_EQ(qel_icon_stamp_refused_in_log((scratch.dir / "no folder" / "log.txt").string().c_str(), "dev blue"), 0);
    EXPECT_EQ(qel_icon_stamp_refused_in_log(scratch.dir.string().c_str(), "dev blue"), -1);  // a folder
    EXPECT_EQ(qel_icon_stamp_refused_in_log(nullptr, "dev blue"), 0);
    EXPECT_EQ(qel_icon_stamp_refused_in_log(refusal.c_str(), nullptr), 0);
    // A null or empty stamp is never refused.
    EXPECT_EQ(qel_icon_stamp_refused_in_log(refusal.c_str(), ""), 0);
    EXPECT_EQ(qel_icon_stamp_refused_in_log(refusal.c_str(), std::string(283, 'a').c_str()), 0);  // no head
}

// ---- the stamp a program file carries ------------------------------------------------------------

TEST(ReadFile, ReadsTheNeutralStampAmongOtherResources)
{
    Scratch scratch("read");
    struct Case {
        const char *what;
        std::vector<uint8_t> program;
        size_t size;
        int result;
        const char *text;
    };
    // Clearing the resource directory's RVA and size leaves a program that has no resources at
    // all.
    PeImage noResources = minimal_program(true);
    noResources.dirRva[kDirResource] = 0;
    noResources.dirSize[kDirResource] = 0;
    // 255 bytes, the longest stamp should_run accepts; a 256-byte stamp is refused further down.
    const std::string maximal(255, 's');
    // "dev blue" is 8 bytes, so it needs a size of 9 with its zero, and a size of 8 gives -1 and
    // an empty result. With "dev\r\nblue" and a size of 4, "dev" and its zero fill the buffer
    // exactly.
    const Case cases[] = {
        {"PE32+", stamped_program("dev blue", true), 256, 0, "dev blue"},
        {"PE32", stamped_program("dev blue", false), 256, 0, "dev blue"},
        {"UTF-8", stamped_program("\xE6\xB8\xB8\xE6\x88\x8F \xC3\xA9t\xC3\xA9"), 256, 0,
         "\xE6\xB8\xB8\xE6\x88\x8F \xC3\xA9t\xC3\xA9"},
        {"the longest stamp the tool takes", stamped_program(maximal), QEL_ICON_STAMP_READ_SIZE, 0, maximal.c_str()},
        {"exactly room for the text and its zero", stamped_program("dev blue"), 9, 0, "dev blue"},
        {"one byte short", stamped_program("dev blue"), 8, -1, ""},
        {"a line break ends the text", stamped_program("dev\r\nblue"), 4, 0, "dev"},
        {"name in lower case, which the loader does not find",
         build_pe(program_with({{kRcData, u"qel_icon_stamp", 0, 0, bytes_of("x y")}})), 256, -1, ""},
        {"only another language, which the loader falls back to",
         build_pe(program_with({stamp_resource("dev blue", 1033)})), 256, 0, "dev blue"},
        {"the name under another type", build_pe(program_with({{6, u"QEL_ICON_STAMP", 0, 0, bytes_of("x")}})), 256,
         -1, ""},
        {"an id in place of the name", build_pe(program_with({{kRcData, u"", 1, 0, bytes_of("x")}})), 256, -1, ""},
        {"a similar name", build_pe(program_with({{kRcData, u"QEL_ICON_STAMPS", 0, 0, bytes_of("x")}})), 256, -1, ""},
        {"an empty stamp resource", build_pe(program_with({stamp_resource("")})), 256, -1, ""},
        {"no resource directory", build_pe(noResources), 256, -1, ""},
        {"a resource tree without the stamp", build_pe(minimal_program(true)), 256, -1, ""},
        {"not a PE file", bytes_of("MZ just some text that is no program at all, long enough for a DOS header"), 256,
         -1, ""},
        {"an empty file", {}, 256, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = scratch.file("game.exe", c.program);
        // One guard byte past `size` stays 'x' unless the call writes beyond what it was given.
        std::vector<char> out(c.size + 1, 'x');
        EXPECT_EQ(qel_icon_stamp_read_file(out.data(), c.size, path.c_str()), c.result);
        EXPECT_STREQ(out.data(), c.text);
        EXPECT_EQ(out[c.size], 'x') << "written past size";
    }
    char out[8] = "x";
    EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, (scratch.dir / "none.exe").string().c_str()), -1);
    // A failed read still leaves an empty, terminated result.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, nullptr), -1);
    // A null output buffer is refused even when a size is given.
    EXPECT_EQ(qel_icon_stamp_read_file(nullptr, 8, (scratch.dir / "game.exe").string().c_str()), -1);
}

// The crafted programs: the library claims a stamp only where any loader finds that same stamp,
// and leaves the tool to run wherever one might not (the table says what Wine's loader finds).
TEST(ReadFile, ClaimsAStampOnlyWhereAnyLoaderFindsThatStamp)
{
    Scratch scratch("fixtures");
    for (const StampFixture &f : stamp_fixtures()) {
        SCOPED_TRACE(f.what);
        const std::string path = scratch.file("game.exe", f.program);
        char out[QEL_ICON_STAMP_READ_SIZE] = "x";
        // f.library is the stamp the library must read, or null where it must claim none; f.loader
        // is the text the table records for the loader.
        EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, path.c_str()), f.library ? 0 : -1);
        EXPECT_STREQ(out, f.library ? f.library : "");
        if (f.library) {
            // Any stamp the library claims must be the very text the loader finds.
            EXPECT_STREQ(f.loader, f.library) << "the table claims a stamp the loader does not find";
        }
        // Where the library claims nothing, the tool runs.
        if (!f.library) {
            const char *why = "untouched";
            // With no log, nothing else can hold the tool back, so should_run must say 1 for these
            // programs.
            EXPECT_EQ(qel_icon_stamp_should_run(path.c_str(), "dev blue", nullptr, &why), 1) << why;
        }
    }
}

// Every cut of a stamped program's file, and every field of its tree pointed elsewhere, ends in a
// refusal or the stamp, never in a read outside the file.
TEST(ReadFile, BoundsEveryReadByTheFileAndTheSection)
{
    const std::vector<uint8_t> program = stamped_program("dev blue");
    const PeImage image = program_with({{3, u"", 1, 1033, {1, 2, 3}}, stamp_resource("dev blue"), {14, u"", 1, 1033, {0, 0, 1, 0}}});
    // Every prefix of the file, from empty to one byte short. Whatever is reported, memory_read
    // fails the test on any read outside the prefix, and a stamp reported as read must be the
    // whole text.
    for (size_t cut = 0; cut < program.size(); ++cut) {
        const std::vector<uint8_t> part(program.begin(), program.begin() + std::ptrdiff_t(cut));
        MemoryFile m{&part};
        const QelIconStampReader r = reader_of(&m);
        char out[256];
        QelIconStampLook look;
        qel_icon_stamp_look(&r, out, sizeof out, &look);
        if (look.found == kQelStampRead) {
            EXPECT_STREQ(out, "dev blue") << cut;
        }
    }
    // Offset 20 of a section header is its raw-data file offset; the header at index 3 is taken as
    // the resource section's, so `tree` is where the tree starts in the file.
    const uint32_t rsrcAt = section_header_offset(image, 3);
    const size_t tree = get32(program, rsrcAt + 20);
    // Each 4-byte word in the tree's first 256 bytes is set in turn to all ones, a large offset,
    // the subdirectory bit alone, the bit with a large offset, and zero.
    for (size_t at = tree; at < tree + 0x100 && at + 4 <= program.size(); at += 4) {
        for (uint32_t value : {0xFFFFFFFFu, 0x7FFFFFF0u, 0x80000000u, 0x8000FFF0u, 0u}) {
            std::vector<uint8_t> changed = program;
            put32(changed, at, value);
            MemoryFile m{&changed};
            const QelIconStampReader r = reader_of(&m);
            char out[256];
            QelIconStampLook look;
            if (qel_icon_stamp_look(&r, out, sizeof out, &look) == 0) {
                // When the call succeeds, the text is terminated inside the buffer.
                EXPECT_LT(std::strlen(out), sizeof out);
            }
        }
    }
}

TEST(ReadFile, ReadsTheHeadersAndTheTreeNotTheWholeFile)
{
    PeImage image = program_with({stamp_resource("dev blue")});
    // A 64 MiB overlay after the sections, so reading the whole file would far exceed the limits
    // below.
    image.overlay.assign(64u * 1024 * 1024, 0x5A);
    const std::vector<uint8_t> program = build_pe(image);
    MemoryFile m{&program};
    const QelIconStampReader r = reader_of(&m);
    char out[QEL_ICON_STAMP_READ_SIZE];
    QelIconStampLook look;
    EXPECT_EQ(qel_icon_stamp_look(&r, out, sizeof out, &look), 0);
    EXPECT_STREQ(out, "dev blue");
    // stampSize is the 8 bytes of "dev blue".
    EXPECT_EQ(look.stampSize, 8u);
    // The stamp is found by reading headers and the resource tree only: under 64 KiB in fewer than
    // 16 calls.
    EXPECT_LT(m.asked, 64u * 1024) << "bytes asked for";
    EXPECT_LT(m.reads, 16) << "reads";
}

TEST(ReadFile, AReadThatFailsIsUnreadableAtEveryStep)
{
    const std::vector<uint8_t> program = stamped_program("dev blue");
    MemoryFile whole{&program};
    const QelIconStampReader all = reader_of(&whole);
    char out[64];
    QelIconStampLook look;
    // A full read first, to count the calls a complete look makes.
    ASSERT_EQ(qel_icon_stamp_look(&all, out, sizeof out, &look), 0);
    // Failing from call k, for each k from 0 to one before the total, makes each step meet a
    // failed read; each must give -1 and "unreadable" and leave the output empty.
    for (int k = 0; k < whole.reads; ++k) {
        SCOPED_TRACE(k);
        MemoryFile m{&program};
        m.failFrom = k;
        const QelIconStampReader r = reader_of(&m);
        std::strcpy(out, "x");
        EXPECT_EQ(qel_icon_stamp_look(&r, out, sizeof out, &look), -1);
        EXPECT_EQ(look.found, kQelStampUnreadable);
        EXPECT_EQ(out[0], 0);
    }
}

// ---- should the tool run -------------------------------------------------------------------------

TEST(ShouldRun, GivesEveryReasonAndOtherwiseSaysYes)
{
    Scratch scratch("should");
    PeImage signedImage = program_with({stamp_resource("dev green")});
    signedImage.overlay.assign(16, 0x30);
    // The file length is taken before the security entry is set; the entry then points at the
    // overlay's last 16 bytes.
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
    // The log refuses "dev blue" only; the success line before the refusal must not hide it.
    const std::string log = scratch.file("log.txt", kStamped + "\r\n" + kRefusal + "\r\n");
    const std::string noLog = (scratch.dir / "none.log").string();
    struct Case {
        const char *what;
        std::string exe;
        std::string stamp;
        const char *log;
        const char *why;  // null: it should run
    };
    // The carried stamp must match the asked stamp whole: a program carrying "dev blue!" is not
    // stamped with "dev blue". Reasons are checked in this table's order of precedence only as far
    // as each case has a single cause.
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
        // `why` is written only when the answer is 0, so it keeps "untouched" whenever the tool
        // should run.
        const char *why = "untouched";
        EXPECT_EQ(qel_icon_stamp_should_run(c.exe.c_str(), c.stamp.c_str(), c.log, &why), c.why ? 0 : 1);
        EXPECT_STREQ(why, c.why ? c.why : "untouched");
    }
    // 255 bytes is accepted, and a null `why` is allowed.
    EXPECT_EQ(qel_icon_stamp_should_run(plain.c_str(), std::string(255, 'a').c_str(), nullptr, nullptr), 1);
    // A null program path or a null stamp always gives 0.
    EXPECT_EQ(qel_icon_stamp_should_run(nullptr, "dev blue", nullptr, nullptr), 0);
    EXPECT_EQ(qel_icon_stamp_should_run(plain.c_str(), nullptr, nullptr, nullptr), 0);
}

#ifndef _WIN32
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
    // The path and its terminating zero must fit in sun_path.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // bind creates the socket's file in the folder, and listen keeps it accepting.
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const std::string plain = scratch.file("plain.exe", build_pe(minimal_program(true)));
    std::vector<std::string> paths = {fifo, socketPath, "/dev/zero", "/dev/urandom", "/dev/null", "/proc/self/status",
                                      "/proc/self/mem"};
    // Sysfs is present only on some systems, so that path is tried only where it exists.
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
    // The writer is opened before the watch is added, so its own open does not wake the growing
    // thread.
    const int grower = open(log.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(grower, 0);
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, log.c_str(), IN_OPEN), 0);
    std::atomic<bool> scanned{false};
    std::atomic<bool> grew{false};
    std::thread grow([&] {
        pollfd waiting{watch, POLLIN, 0};
        // Waits up to 10 s for the scan's open of the file; if none comes, the log never grows and
        // the check on `grew` fails.
        if (poll(&waiting, 1, 10000) != 1) return;
        off_t size = off_t(lines.size());
        const off_t cap = off_t(1) << 40;
        // Extends the file by 16 MiB at a time with a sparse hole, up to 1 TiB, until the scan
        // ends. `grew` is set only when an extension began before the scan finished.
        while (!scanned && size < cap) {
            size += off_t(16) << 20;
            if (ftruncate(grower, size) != 0) break;
            grew = true;
        }
    });
    // The scan must return, and find no refusal in the success lines, however far the file has
    // grown meanwhile.
    EXPECT_EQ(qel_icon_stamp_refused_in_log(log.c_str(), "dev blue"), 0);
    scanned = true;
    grow.join();
    EXPECT_TRUE(grew) << "the log did not grow while it was read";
    close(watch);
    close(grower);
}
#endif

// ---- runs that cannot stamp here ----------------------------------------------------------------

namespace {

const int64_t kHour = 3600;

// Now, on the wall clock the library reads; taken once, so that every time of a test counts from
// the same second.
const QelIconStampClock &test_now()
{
    static QelIconStampClock now;
    static bool taken = false;
    // The clock is read on the first call only; every later call returns the same time.
    if (!taken) qel_icon_stamp_clock_now(&now);
    taken = true;
    return now;
}

// The time `offset` seconds from the test's now, in the log's own form.
std::string log_time(int64_t offset)
{
    QelIconStampClock at;
    // The library's own clock arithmetic, so offsets across a day or month end are formatted as it
    // would.
    qel_icon_stamp_clock_add(&test_now(), offset, &at);
    char text[kQelIconStampClockText];
    qel_icon_stamp_clock_text(text, sizeof text, &at);
    return text;
}

std::string log_line(int64_t offset, const std::string &message, const std::string &exe)
{
    // A line as the tool writes it: time, marker, message, exe field, icon field, CR LF.
    return log_time(offset) + " qel_icon_stamp: " + message + " | exe " + exe + " | icon C:\\Games\\winter.ico\r\n";
}

const std::string kInUse =
    "not stamped: the program file was still in use after 30000 ms (error 32: the process cannot access the "
    "file); the next exit tries again";
const std::string kCannotWrite =
    "not stamped: the program file cannot be written (error 5: access is denied): the folder may be one this "
    "account cannot write to; the program keeps its icon";
const std::string kStampedGreen = "stamped: 2 images (1 PNG), stamp \"dev green\", after 0 ms";
const std::string kLeftovers = "note: 1 file(s) an earlier run left beside the program removed, 0 could not be";
const std::string kRefusedRed =
    "refused stamp \"dev red\": the icon file is not usable: no images (6 bytes); the game does not try this icon "
    "again";
const char kBackedOffWhy[] = "the last runs could not stamp the program; the next try is a day after the last of them";

}  // namespace

TEST(ShouldRunBackOff, ThreeFailuresInADayHoldTheToolOffUntilADayAfterTheLast)
{
    Scratch scratch("backoff");
    const std::string exe = scratch.file("game.exe", build_pe(minimal_program(true)));
    // A longer path that begins with the program's own must never count as the program.
    const std::string longer = exe + ".bak";  // a name that begins with the program's
    const std::string other = (scratch.dir / "other.exe").string();
    const std::string log = (scratch.dir / "log.txt").string();
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        int64_t written;  // when the program file was last written, from now
        int64_t last;     // the last failure, from now, when the tool is held off; 0 when it runs
    };
    // The tool is held off only by three "not stamped:" lines about this program with no other
    // outcome after them. The last of them must be no more than a day old and not dated ahead of
    // now, and the program must not have been written after it. Notes and other programs' lines
    // are passed over; a refusal of any stamp ends the count.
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
        // Sets the program's write time relative to the file clock's now; -kHour / 2 is half an
        // hour ago, after the last failure.
        fs::last_write_time(exe, fs::file_time_type::clock::now() + std::chrono::seconds(c.written));
        const char *why = "untouched";
        char reason[QEL_ICON_STAMP_REASON_SIZE] = "untouched";
        // should_run and should_run_reason must agree on every case.
        EXPECT_EQ(qel_icon_stamp_should_run(exe.c_str(), "dev blue", log.c_str(), &why), c.last ? 0 : 1);
        EXPECT_EQ(qel_icon_stamp_should_run_reason(reason, sizeof reason, exe.c_str(), "dev blue", log.c_str()),
                  c.last ? 0 : 1);
        if (c.last) {
            EXPECT_STREQ(why, kBackedOffWhy);
            // The reason gives the last failure plus 24 hours. A last failure an hour ago gives a
            // time 23 hours from now.
            EXPECT_EQ(std::string(reason),
                      "the last runs could not stamp the program; the next try is after " + log_time(c.last + 24 * kHour));
        } else {
            EXPECT_STREQ(why, "untouched");
            EXPECT_STREQ(reason, "");
        }
    }
    // Without a log, or with one that cannot be read, nothing holds the tool off.
    EXPECT_EQ(qel_icon_stamp_should_run(exe.c_str(), "dev blue", nullptr, nullptr), 1);
    // A folder in place of the log cannot be read, and counts as no log.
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
    // An 8-byte room takes the first 7 characters of the reason and its zero.
    EXPECT_STREQ(small, "the sta");
    // A null room of size 0 still gives the answer.
    EXPECT_EQ(qel_icon_stamp_should_run_reason(nullptr, 0, plain.c_str(), "", nullptr), 0);
}

namespace {

std::string clock_text(const QelIconStampClock &t)
{
    char text[kQelIconStampClockText];
    qel_icon_stamp_clock_text(text, sizeof text, &t);
    return text;
}

}  // namespace

// The log is read from its end through a room of any size: the lines about the program are found
// wherever the room cuts the log, and a line longer than the room is passed over.
TEST(LastFailures, FindsTheLastLinesAboutTheProgramWhateverTheRoom)
{
    const std::string exe = "C:\\Games\\Demo\\demo.exe";
    const std::string other = "C:\\Games\\Demo\\demo.exe.bak";
    auto line = [](const std::string &when, const std::string &message, const std::string &path) {
        return when + " qel_icon_stamp: " + message + " | exe " + path + " | icon C:\\i.ico";
    };
    // Before the final line: a stamp, then two failures of this program separated by a 700-byte
    // line, then blank lines and lines that must not count. These are another program's failure, a
    // stamp line dated on a day that does not exist, a note, and a 200-byte line.
    const std::string before = line("2026-03-01 10:00:00", kStampedGreen, exe) + "\r\n" +
                               line("2026-03-01 11:00:00", kInUse, exe) + "\r\n" +
                               std::string(700, 'x') + "\r\n" +                      // longer than most rooms
                               line("2026-03-01 12:00:00", kInUse, exe) + "\n" +       // a bare line feed
                               "\r\n\n" + line("2026-03-01 12:30:00", kInUse, other) + "\r\n" +
                               line("2026-02-30 12:40:00", kStampedGreen, exe) + "\r\n" +  // no such day
                               line("2026-03-01 13:00:00", kLeftovers, exe) + "\r\n" +
                               std::string(200, 'y') + "\r\n";
    const std::string lastLine = line("2026-03-01 13:00:05", kInUse, exe);
    struct Case {
        const char *what;
        std::string log;
        int result;
    };
    // The lines before add two failures after the stamp, so the final failure makes three, and
    // without it there are only two.
    const Case cases[] = {
        {"the last line without its line end", before + lastLine, 1},
        {"the last line with its line end", before + lastLine + "\r\n", 1},
        {"only two failures after the stamp", before, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes(c.log.begin(), c.log.end());
        // From the smallest room that holds the final line with its CR LF and one byte more, up to
        // one byte past the whole log, so every cut of the log is tried.
        for (size_t room = lastLine.size() + 3; room <= c.log.size() + 1; ++room) {
            SCOPED_TRACE("room " + std::to_string(room));
            MemoryFile m;
            m.bytes = &bytes;
            const QelIconStampReader r = reader_of(&m);
            std::vector<unsigned char> work(room);
            // Zeroed first, so a time written by the call is seen and an untouched one cannot
            // pass.
            QelIconStampClock last = {0, 0, 0, 0, 0, 0};
            ASSERT_EQ(qel_icon_stamp_last_failures(&r, exe.c_str(), work.data(), work.size(), &last), c.result);
            if (c.result == 1) {
                ASSERT_EQ(clock_text(last), "2026-03-01 13:00:05");
            }
            // The log is read from its end, a room at a time, not over and over.
            ASSERT_LE(m.asked, 2 * bytes.size() + 2 * room);
        }
        // should_run's one reading from the front comes to the same answer, each byte read once.
        MemoryFile m;
        m.bytes = &bytes;
        QelIconStampLogScan scan;
        ASSERT_EQ(scan_in_memory(&m, exe, &scan), 0);
        // The scan gives a count, where last_failures gives 1 or 0; three or more failures count
        // as 1.
        EXPECT_EQ(scan.failures >= 3 ? 1 : 0, c.result);
        if (c.result == 1) {
            EXPECT_EQ(clock_text(scan.last), "2026-03-01 13:00:05");
        }
        // Exactly the file's bytes: every byte read, none twice.
        EXPECT_EQ(m.asked, bytes.size());
    }
    const std::vector<uint8_t> bytes(cases[0].log.begin(), cases[0].log.end());
    MemoryFile failing;
    failing.bytes = &bytes;
    // Failing from the very first read must give -1, not an answer.
    failing.failFrom = 0;
    const QelIconStampReader r = reader_of(&failing);
    std::vector<unsigned char> work(256);
    QelIconStampClock last;
    EXPECT_EQ(qel_icon_stamp_last_failures(&r, exe.c_str(), work.data(), work.size(), &last), -1);
}

// should_run reads its log once, for the refusals and the back-off together, whatever follows the
// tool's lines: three failures followed by a long run of zero bytes (a log cut off by a crash, or a
// sparse file) is read once, and the failures are found. A path as long as the tool writes whole is
// found too.
TEST(LastFailures, TheLogIsReadOnceForRefusalsAndBackOff)
{
    // A path of over 1200 bytes makes each line far longer than a small room.
    const std::string exe = "/games/" + std::string(1200, 'p') + "/demo.exe";
    std::string log;
    for (int k = 0; k < 3; ++k)
        log += "2026-03-01 13:00:0" + std::to_string(k) + " qel_icon_stamp: " + kInUse + " | exe " + exe +
               " | icon /i.ico\r\n";
    std::vector<uint8_t> bytes(log.begin(), log.end());
    // 8 MiB of zero bytes after the last line.
    bytes.resize(bytes.size() + 8 * 1024 * 1024, 0);
    MemoryFile m;
    m.bytes = &bytes;
    QelIconStampLogScan scan;
    ASSERT_EQ(scan_in_memory(&m, exe, &scan), 0);
    EXPECT_EQ(scan.refused, 0);
    EXPECT_EQ(scan.failures, 3);
    EXPECT_EQ(clock_text(scan.last), "2026-03-01 13:00:02");
    // The zero tail is still read, once, and adds no lines.
    EXPECT_EQ(m.asked, bytes.size());
    // A refusal ends the reading where it stands.
    const std::string refusal = "2026-03-01 13:00:03 qel_icon_stamp: refused stamp \"dev blue\": the icon file is not "
                                "usable: x; the game does not try this icon again | exe /a | icon /b\r\n";
    // The refusal is for "dev blue", the stamp scan_in_memory asks about, and is followed by 1 MiB
    // of zero bytes.
    std::vector<uint8_t> refused(refusal.begin(), refusal.end());
    refused.resize(refused.size() + 1024 * 1024, 0);
    MemoryFile n;
    n.bytes = &refused;
    ASSERT_EQ(scan_in_memory(&n, exe, &scan), 0);
    EXPECT_EQ(scan.refused, 1);
    // The scan stops at the refusal, so it asks for fewer bytes than the file holds.
    EXPECT_LT(n.asked, refused.size());
}

#ifdef __linux__
// The bytes this process has read through the system so far.
uint64_t bytes_read_so_far()
{
    // The rchar figure in /proc/self/io counts every byte this process has read through read-like
    // system calls.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    // Gives 0 when the field is not found; the test then stops at its ASSERT_NE.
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
    // Extends the file to a 64 MiB zero tail without writing it, so the tail is a hole on disk.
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
    // The log read once, up to four reads of the program, and 64 KiB for everything else; reading
    // the log twice would pass 64 MiB more.
    EXPECT_LE(afterRun - before, logSize + 4 * programSize + 65536);
    EXPECT_LE(afterReason - afterRun, logSize + 4 * programSize + 65536);
}
#endif

// The program's path as the tool writes it into a line, a control character shown as "<HH>" or,
// in lines of earlier versions, as itself.
TEST(LastFailures, MatchesThePathAsTheToolWritesIt)
{
    struct Case {
        const char *what;
        std::string exe;
        std::string shown;
        int result;
    };
    // The tool writes a control character as "<" two hex digits ">"; either case of the digits
    // matches, and so does the character itself. A different character, or a path that holds the
    // text "<09>" shown as a tab, does not match, and the path must match whole, not as a prefix
    // in either direction.
    const Case cases[] = {
        {"the same path", "/games/demo", "/games/demo", 1},
        {"a tab shown escaped", "/games/a\tb", "/games/a<09>b", 1},
        {"lower-case hexadecimal", "/games/a\x1f" "b", "/games/a<1f>b", 1},
        {"a tab as itself", "/games/a\tb", "/games/a\tb", 1},
        {"a line feed shown escaped", "/games/a\nb", "/games/a<0A>b", 1},
        {"another control character", "/games/a\tb", "/games/a<0A>b", 0},
        {"an escape that only looks like one", "/games/a<09>b", "/games/a\tb", 0},
        {"a longer path", "/games/demo", "/games/demo2", 0},
        {"a shorter path", "/games/demo2", "/games/demo", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string log;
        // The message holds the field's words too: every place is tried.
        for (int k = 0; k < 3; ++k)
            log += "2026-03-01 13:00:0" + std::to_string(k) + " qel_icon_stamp: " + kInUse +
                   " stamp \"a | exe b | icon c\" | exe " + c.shown + " | icon /i.ico\r\n";
        const std::vector<uint8_t> bytes(log.begin(), log.end());
        MemoryFile m;
        m.bytes = &bytes;
        const QelIconStampReader r = reader_of(&m);
        std::vector<unsigned char> work(4096);
        QelIconStampClock last;
        EXPECT_EQ(qel_icon_stamp_last_failures(&r, c.exe.c_str(), work.data(), work.size(), &last), c.result);
    }
}

TEST(LastFailures, TheDayAfterTheLastFailure)
{
    struct Case {
        // `until` is the last failure plus 24 hours. The tool is held while `now` is before it; at
        // `until` itself it runs again.
        QelIconStampClock last;
        QelIconStampClock now;
        const char *until;
        int held;
    };
    // The day after is counted across a month end, a leap day, a year end and a century year
    // without a leap day. A last failure one second ahead of `now` does not hold the tool.
    const Case cases[] = {
        {{2026, 2, 28, 23, 30, 0}, {2026, 3, 1, 9, 0, 0}, "2026-03-01 23:30:00", 1},
        {{2028, 2, 28, 23, 30, 0}, {2028, 2, 29, 23, 29, 59}, "2028-02-29 23:30:00", 1},
        {{2028, 2, 28, 23, 30, 0}, {2028, 2, 29, 23, 30, 0}, "2028-02-29 23:30:00", 0},
        {{2026, 12, 31, 12, 0, 0}, {2026, 12, 31, 12, 0, 0}, "2027-01-01 12:00:00", 1},
        {{2026, 12, 31, 12, 0, 1}, {2026, 12, 31, 12, 0, 0}, "2027-01-01 12:00:01", 0},
        {{2100, 2, 28, 8, 0, 0}, {2100, 2, 28, 9, 0, 0}, "2100-03-01 08:00:00", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.until);
        QelIconStampClock until;
        EXPECT_EQ(qel_icon_stamp_backed_off(&c.last, &c.now, nullptr, &until), c.held);
        EXPECT_EQ(clock_text(until), c.until);
        // Written in the same second as the last failure is not after it; a second later is, unless
        // that second is still to come.
        EXPECT_EQ(qel_icon_stamp_backed_off(&c.last, &c.now, &c.last, &until), c.held);
        QelIconStampClock later;
        // One second after the last failure; such a write time ends the back-off unless it is
        // still ahead of `now`.
        qel_icon_stamp_clock_add(&c.last, 1, &later);
        const int future = qel_icon_stamp_clock_compare(&later, &c.now) > 0;
        EXPECT_EQ(qel_icon_stamp_backed_off(&c.last, &c.now, &later, &until), future ? c.held : 0);
    }
}

// A program whose write time lies ahead of the clock (`touch -d` into next year, or a file from a
// machine whose clock ran ahead) says nothing about a new build: the back-off holds.
TEST(LastFailures, ProgramDatedInTheFutureDoesNotEndTheBackOff)
{
    // The last failure is two hours before now. A write time after now says nothing and holds; one
    // from now back to just after the failure ends the back-off; one before the failure holds.
    const QelIconStampClock last = {2026, 12, 14, 10, 0, 0};
    const QelIconStampClock now = {2026, 12, 14, 12, 0, 0};
    const struct {
        QelIconStampClock written;
        int held;
    } cases[] = {
        {{2027, 6, 1, 0, 0, 0}, 1},
        {{2026, 12, 14, 12, 0, 1}, 1},
        {{2026, 12, 14, 12, 0, 0}, 0},  // written now, after the failures: a new build
        {{2026, 12, 14, 11, 0, 0}, 0},
        {{2026, 12, 14, 9, 0, 0}, 1},
    };
    for (const auto &c : cases) {
        QelIconStampClock until;
        EXPECT_EQ(qel_icon_stamp_backed_off(&last, &now, &c.written, &until), c.held) << clock_text(c.written);
    }
}

#ifndef _WIN32
namespace {

// Puts a folder's mode back before the scratch folder goes, so that an ordinary user can empty it.
struct ModeBack {
    fs::path path;
    // Gives the folder write access again, so the scratch folder's destructor can remove its
    // contents.
    ~ModeBack() { fs::permissions(path, fs::perms(0755)); }
};

// When the folder was last changed: a file made and removed in it would show here.
int64_t changed_ns(const fs::path &folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return -1;
    // The folder's modification time in nanoseconds, or -1 when it cannot be read.
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// The account's own access decides, as the tool would meet it; as root (CI) the suite asks as the
// account nobody, and fails when it cannot change to it.
TEST(ShouldRunAccess, AnOrdinaryUserIsToldWhereItCannotWrite)
{
    Scratch scratch("access");
    // 0755 lets the other account pass through the scratch folder to the probe and the program
    // files.
    fs::permissions(scratch.dir, fs::perms(0755));
    // Beside the fixtures, where the other account can reach it wherever the build lies.
    const std::string probe = (scratch.dir / "probe").string();
    // The probe is copied into the scratch folder, which the other account can reach.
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
    // The closed folder's 0555 lets any account read and enter it but not create files there; the
    // file inside it is 0666.
    fs::permissions(closed, fs::perms(0555));
    ModeBack back{closed};
    const bool root = geteuid() == 0;
    // As root, setpriv runs the probe as the account nobody with no extra groups, so root's access
    // does not decide.
    const std::string as = root ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    // The probe prints its answer, a blank and the reason; an answer of 1 comes with an empty
    // reason.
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
    // Folder times taken before any probe runs; the later checks compare against these.
    const int64_t openChanged = changed_ns(open);
    const int64_t closedChanged = changed_ns(closed);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int status = -1;
        const std::string out = output_of(as + shell_quote(probe) + " " + shell_quote(c.exe) + " 'dev blue'", &status);
        ASSERT_EQ(status, 0) << "should_run could not be asked as an ordinary user (" << as << "): " << out;
        // The probe's output begins with its uid, so a line starting "uid 0:" shows the probe
        // still ran as root.
        ASSERT_EQ(out.rfind("uid 0:", 0), std::string::npos) << "still root: " << out;
        // Everything after the first ": " is the answer and the reason.
        const size_t colon = out.find(": ");
        ASSERT_NE(colon, std::string::npos) << out;
        EXPECT_EQ(out.substr(colon + 2), c.answer);
    }
    // Found without a probe file: neither folder was written.
    EXPECT_EQ(changed_ns(open), openChanged);
    EXPECT_EQ(changed_ns(closed), closedChanged);
}
#endif

// ---- real programs ------------------------------------------------------------------------------

namespace {

struct RealFile {
    std::string path;
    // Signed programs must be refused by should_run; all others must be allowed to run.
    bool isSigned;
};

// Programs made by mingw-w64 in this build and those fetched by scripts/fetch-real-programs.
std::vector<RealFile> real_files()
{
    std::vector<RealFile> files;
    for (const char *p : {QEL_REAL_PROGRAM64, QEL_REAL_PROGRAM64_STRIPPED, QEL_REAL_PROGRAM32, QEL_REAL_PROGRAM32_STRIPPED})
        if (std::string(p).size()) files.push_back({p, false});
    const fs::path fetched = QEL_REAL_PROGRAMS;
    for (const char *name : {"7za-x64.exe", "7za-ia32.exe", "7za-arm64.exe"})
        if (fs::exists(fetched / name)) files.push_back({(fetched / name).string(), false});
    // The only file marked signed.
    if (fs::exists(fetched / "shimx64.efi.signed")) files.push_back({(fetched / "shimx64.efi.signed").string(), true});
    return files;
}

}  // namespace

TEST(RealProgramFiles, CarryNoStampAndOnlyTheSignedOneIsRefused)
{
    const std::vector<RealFile> files = real_files();
    // With no program at all there is nothing to test, so the test is skipped, not passed.
    if (files.empty()) GTEST_SKIP() << "no mingw-w64 tool chain and no fetched programs (scripts/fetch-real-programs)";
    for (const RealFile &f : files) {
        SCOPED_TRACE(f.path);
        char out[QEL_ICON_STAMP_READ_SIZE] = "x";
        EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, f.path.c_str()), -1);
        EXPECT_EQ(out[0], 0);
        const char *why = "untouched";
        // No log is given, so only a signature can hold the tool back.
        EXPECT_EQ(qel_icon_stamp_should_run(f.path.c_str(), "dev blue", nullptr, &why), f.isSigned ? 0 : 1);
        EXPECT_STREQ(why, f.isSigned ? "the program is signed, and a stamp would break its signature" : "untouched");
    }
}

#ifndef _WIN32
// What the tool writes is what read_file reads: real programs stamped by the native tool.
TEST(RealProgramFiles, ReadBackWhatTheToolStamped)
{
    if (std::string(QEL_NATIVE_TOOL).empty()) GTEST_SKIP() << "no native tool in this build";
    Scratch scratch("real_stamped");
    const std::string ico = scratch.file("blue.ico", build_ico({bmp_image(16, 16), png_image(32, 32)}));
    const std::string stamp = "nightly \xE6\xB8\xB8\xE6\x88\x8F 42";
    int stamped = 0;
    for (const RealFile &f : real_files()) {
        if (f.isSigned) continue;
        SCOPED_TRACE(f.path);
        const std::string copy = (scratch.dir / fs::path(f.path).filename()).string();
        // The tool stamps a copy, so the original files stay unstamped for the other test.
        fs::copy_file(f.path, copy, fs::copy_options::overwrite_existing);
        const std::string log = (scratch.dir / "log.txt").string();
        int status = 0;
        output_of(shell_quote(QEL_NATIVE_TOOL) + " " + shell_quote(copy) + " " + shell_quote(ico) + " " +
                      shell_quote(stamp) + " " + shell_quote(log),
                  &status);
        // Exit status 0 is taken as a stamped copy.
        ASSERT_EQ(status, 0) << "the tool did not stamp it";
        char out[QEL_ICON_STAMP_READ_SIZE];
        EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, copy.c_str()), 0);
        EXPECT_EQ(std::string(out), stamp);
        const char *why = "untouched";
        // With the same stamp, the carried stamp is the reason, ahead of anything the log holds.
        EXPECT_EQ(qel_icon_stamp_should_run(copy.c_str(), stamp.c_str(), log.c_str(), &why), 0);
        EXPECT_STREQ(why, "the program already carries this stamp");
        // Another stamp may still be put on the program.
        EXPECT_EQ(qel_icon_stamp_should_run(copy.c_str(), "another", log.c_str(), &why), 1);
        ++stamped;
    }
    // When every program was signed or none was found, the test is skipped.
    if (stamped == 0) GTEST_SKIP() << "no real programs";
}
#endif
