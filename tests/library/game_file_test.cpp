// The game's calls that take a path: the log's refusals read in blocks, the stamp a program file
// carries read without a loader, and whether starting the tool can do anything.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ico_builder.h"
#include "icon_stamp.h"
#include "icon_stamp_program.h"
#include "pe_builder.h"
#include "test_bytes.h"
#ifndef _WIN32
#include "host_command.h"
#endif

using namespace qel_test;
namespace fs = std::filesystem;

namespace {

// A fresh folder per test.
struct Scratch {
    fs::path dir;
    explicit Scratch(const std::string &name)
    {
        dir = fs::temp_directory_path() / ("qel_game_file_" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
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
    uint32_t language;
    std::vector<uint8_t> data;
};

// A three-level resource tree (type / name / language) for a section at `sectionRva`, every table
// in the order the loader expects: string names first, then ids, each ascending (the callers list
// them so).
std::vector<uint8_t> resource_tree(uint32_t sectionRva, const std::vector<Resource> &resources)
{
    std::vector<uint32_t> types;
    for (const Resource &r : resources)
        if (types.empty() || types.back() != r.type) types.push_back(r.type);
    // Tables: root, one per type, one per (type, name); then data entries, strings, data.
    std::vector<uint8_t> out(16 + 8 * types.size(), 0);
    put16(out, 14, uint32_t(types.size()));
    struct Fix {
        size_t at;
        size_t resource;
    };
    std::vector<Fix> strings, datas;
    for (size_t t = 0; t < types.size(); ++t) {
        put32(out, 16 + 8 * t, types[t]);
        put32(out, 16 + 8 * t + 4, 0x80000000u | uint32_t(out.size()));
        std::vector<size_t> members;
        for (size_t i = 0; i < resources.size(); ++i)
            if (resources[i].type == types[t]) members.push_back(i);
        const size_t nameTable = out.size();
        size_t named = 0;
        for (size_t i : members) named += resources[i].name.empty() ? 0 : 1;
        out.resize(out.size() + 16 + 8 * members.size(), 0);
        put16(out, nameTable + 12, uint32_t(named));
        put16(out, nameTable + 14, uint32_t(members.size() - named));
        for (size_t k = 0; k < members.size(); ++k) {
            const Resource &r = resources[members[k]];
            const size_t entry = nameTable + 16 + 8 * k;
            if (r.name.empty()) {
                put32(out, entry, r.id);
            } else {
                strings.push_back({entry, members[k]});
            }
            put32(out, entry + 4, 0x80000000u | uint32_t(out.size()));
            const size_t languageTable = out.size();
            out.resize(out.size() + 16 + 8, 0);
            put16(out, languageTable + 14, 1);
            put32(out, languageTable + 16, r.language);
            datas.push_back({languageTable + 16 + 4, members[k]});
        }
    }
    std::vector<size_t> entryAt(resources.size());
    for (const Fix &d : datas) {
        put32(out, d.at, uint32_t(out.size()));
        entryAt[d.resource] = out.size();
        out.resize(out.size() + 16, 0);
    }
    for (const Fix &s : strings) {
        const std::u16string &name = resources[s.resource].name;
        put32(out, s.at, 0x80000000u | uint32_t(out.size()));
        const size_t at = out.size();
        out.resize(out.size() + 2 + 2 * name.size(), 0);
        put16(out, at, uint32_t(name.size()));
        for (size_t k = 0; k < name.size(); ++k) put16(out, at + 2 + 2 * k, name[k]);
    }
    for (size_t i = 0; i < resources.size(); ++i) {
        out.resize(align_up(uint32_t(out.size()), 8), 0);
        put32(out, entryAt[i], sectionRva + uint32_t(out.size()));
        put32(out, entryAt[i] + 4, uint32_t(resources[i].data.size()));
        out.insert(out.end(), resources[i].data.begin(), resources[i].data.end());
    }
    return out;
}

const uint32_t kRcData = 10;

Resource stamp_resource(const std::string &text, uint32_t language = 0)
{
    return {kRcData, u"QEL_ICON_STAMP", 0, language, bytes_of(text)};
}

// The small program of the builders with `resources` as its resource section.
PeImage program_with(const std::vector<Resource> &resources, bool pe32plus = true)
{
    PeImage image = minimal_program(pe32plus);
    PeSection &rsrc = image.sections[size_t(section_index(image, ".rsrc"))];
    rsrc.bytes = resource_tree(rsrc.virtualAddress, resources);
    rsrc.virtualSize = uint32_t(rsrc.bytes.size());
    image.dirSize[kDirResource] = rsrc.virtualSize;
    return image;
}

std::vector<uint8_t> stamped_program(const std::string &text, bool pe32plus = true)
{
    return build_pe(program_with({{3, u"", 1, 1033, {1, 2, 3}}, stamp_resource(text), {14, u"", 1, 1033, {0, 0, 1, 0}}},
                                 pe32plus));
}

// A reader over bytes in memory that counts what it is asked for and can fail from a given read on.
struct MemoryFile {
    const std::vector<uint8_t> *bytes;
    uint64_t asked = 0;
    int reads = 0;
    int failFrom = -1;
};

int memory_read(void *file, uint64_t at, void *to, size_t n)
{
    MemoryFile *m = static_cast<MemoryFile *>(file);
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
    r.size = m->bytes->size();
    return r;
}

// The rule the log scan must follow: qel_icon_stamp_refused on each line.
int refused_line_by_line(const std::string &log, const std::string &stamp)
{
    size_t start = 0;
    while (start <= log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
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
        {"a zero byte after the head", kRefusal.substr(0, 70) + std::string("\0", 1) + "\r\n", "dev blue", 1},
        {"a stamp with a double quote", "qel_icon_stamp: refused stamp \"a\"b\": x\r\n", "a\"b", 1},
        {"a head without the space", "qel_icon_stamp:refused stamp \"dev blue\": x\r\n", "dev blue", 0},
        {"a marker restarted inside itself", "qel_qel_icon_stamp: refused stamp \"dev blue\": x\n", "dev blue", 1},
    };
    Scratch scratch("refused");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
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
    const std::string refused = scratch.file("refused.txt", log + kRefusal + "\r\n" + kStamped + "\r\n");
    EXPECT_EQ(qel_icon_stamp_refused_in_log(plain.c_str(), "dev blue"), 0);
    EXPECT_EQ(qel_icon_stamp_refused_in_log(refused.c_str(), "dev blue"), 1);
}

TEST(RefusedInLog, NoLogIsNoRefusalAndAnUnreadableOneIsAnError)
{
    Scratch scratch("missing");
    const std::string refusal = scratch.file("log.txt", kRefusal);
    EXPECT_EQ(qel_icon_stamp_refused_in_log((scratch.dir / "none.txt").string().c_str(), "dev blue"), 0);
    EXPECT_EQ(qel_icon_stamp_refused_in_log((scratch.dir / "no folder" / "log.txt").string().c_str(), "dev blue"), 0);
    EXPECT_EQ(qel_icon_stamp_refused_in_log(scratch.dir.string().c_str(), "dev blue"), -1);  // a folder
    EXPECT_EQ(qel_icon_stamp_refused_in_log(nullptr, "dev blue"), 0);
    EXPECT_EQ(qel_icon_stamp_refused_in_log(refusal.c_str(), nullptr), 0);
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
    PeImage noResources = minimal_program(true);
    noResources.dirRva[kDirResource] = 0;
    noResources.dirSize[kDirResource] = 0;
    const std::string maximal(255, 's');
    const Case cases[] = {
        {"PE32+", stamped_program("dev blue", true), 256, 0, "dev blue"},
        {"PE32", stamped_program("dev blue", false), 256, 0, "dev blue"},
        {"UTF-8", stamped_program("\xE6\xB8\xB8\xE6\x88\x8F \xC3\xA9t\xC3\xA9"), 256, 0,
         "\xE6\xB8\xB8\xE6\x88\x8F \xC3\xA9t\xC3\xA9"},
        {"the longest stamp the tool takes", stamped_program(maximal), QEL_ICON_STAMP_READ_SIZE, 0, maximal.c_str()},
        {"exactly room for the text and its zero", stamped_program("dev blue"), 9, 0, "dev blue"},
        {"one byte short", stamped_program("dev blue"), 8, -1, ""},
        {"a line break ends the text", stamped_program("dev\r\nblue"), 4, 0, "dev"},
        {"name in lower case, as the loader finds it",
         build_pe(program_with({{kRcData, u"qel_icon_stamp", 0, 0, bytes_of("x y")}})), 256, 0, "x y"},
        {"only another language", build_pe(program_with({stamp_resource("dev blue", 1033)})), 256, -1, ""},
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
        std::vector<char> out(c.size + 1, 'x');
        EXPECT_EQ(qel_icon_stamp_read_file(out.data(), c.size, path.c_str()), c.result);
        EXPECT_STREQ(out.data(), c.text);
        EXPECT_EQ(out[c.size], 'x') << "written past size";
    }
    char out[8] = "x";
    EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, (scratch.dir / "none.exe").string().c_str()), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, nullptr), -1);
    EXPECT_EQ(qel_icon_stamp_read_file(nullptr, 8, (scratch.dir / "game.exe").string().c_str()), -1);
}

// Every cut of a stamped program's file, and every field of its tree pointed elsewhere, ends in a
// refusal or the stamp, never in a read outside the file.
TEST(ReadFile, BoundsEveryReadByTheFileAndTheSection)
{
    const std::vector<uint8_t> program = stamped_program("dev blue");
    const PeImage image = program_with({{3, u"", 1, 1033, {1, 2, 3}}, stamp_resource("dev blue"), {14, u"", 1, 1033, {0, 0, 1, 0}}});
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
    const uint32_t rsrcAt = section_header_offset(image, 3);
    const size_t tree = get32(program, rsrcAt + 20);
    for (size_t at = tree; at < tree + 0x100 && at + 4 <= program.size(); at += 4) {
        for (uint32_t value : {0xFFFFFFFFu, 0x7FFFFFF0u, 0x80000000u, 0x8000FFF0u, 0u}) {
            std::vector<uint8_t> changed = program;
            put32(changed, at, value);
            MemoryFile m{&changed};
            const QelIconStampReader r = reader_of(&m);
            char out[256];
            QelIconStampLook look;
            if (qel_icon_stamp_look(&r, out, sizeof out, &look) == 0) {
                EXPECT_LT(std::strlen(out), sizeof out);
            }
        }
    }
}

TEST(ReadFile, ReadsTheHeadersAndTheTreeNotTheWholeFile)
{
    PeImage image = program_with({stamp_resource("dev blue")});
    image.overlay.assign(64u * 1024 * 1024, 0x5A);
    const std::vector<uint8_t> program = build_pe(image);
    MemoryFile m{&program};
    const QelIconStampReader r = reader_of(&m);
    char out[QEL_ICON_STAMP_READ_SIZE];
    QelIconStampLook look;
    EXPECT_EQ(qel_icon_stamp_look(&r, out, sizeof out, &look), 0);
    EXPECT_STREQ(out, "dev blue");
    EXPECT_EQ(look.stampSize, 8u);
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
    ASSERT_EQ(qel_icon_stamp_look(&all, out, sizeof out, &look), 0);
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

// ---- real programs ------------------------------------------------------------------------------

namespace {

struct RealFile {
    std::string path;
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
    if (fs::exists(fetched / "shimx64.efi.signed")) files.push_back({(fetched / "shimx64.efi.signed").string(), true});
    return files;
}

}  // namespace

TEST(RealProgramFiles, CarryNoStampAndOnlyTheSignedOneIsRefused)
{
    const std::vector<RealFile> files = real_files();
    if (files.empty()) GTEST_SKIP() << "no mingw-w64 tool chain and no fetched programs (scripts/fetch-real-programs)";
    for (const RealFile &f : files) {
        SCOPED_TRACE(f.path);
        char out[QEL_ICON_STAMP_READ_SIZE] = "x";
        EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, f.path.c_str()), -1);
        EXPECT_EQ(out[0], 0);
        const char *why = "untouched";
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
        fs::copy_file(f.path, copy, fs::copy_options::overwrite_existing);
        const std::string log = (scratch.dir / "log.txt").string();
        int status = 0;
        output_of(shell_quote(QEL_NATIVE_TOOL) + " " + shell_quote(copy) + " " + shell_quote(ico) + " " +
                      shell_quote(stamp) + " " + shell_quote(log),
                  &status);
        ASSERT_EQ(status, 0) << "the tool did not stamp it";
        char out[QEL_ICON_STAMP_READ_SIZE];
        EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, copy.c_str()), 0);
        EXPECT_EQ(std::string(out), stamp);
        const char *why = "untouched";
        EXPECT_EQ(qel_icon_stamp_should_run(copy.c_str(), stamp.c_str(), log.c_str(), &why), 0);
        EXPECT_STREQ(why, "the program already carries this stamp");
        EXPECT_EQ(qel_icon_stamp_should_run(copy.c_str(), "another", log.c_str(), &why), 1);
        ++stamped;
    }
    if (stamped == 0) GTEST_SKIP() << "no real programs";
}
#endif
