// What the tests of the game's file calls share: a scratch folder, programs with resource trees
// built to order, a reader over bytes in memory, and the tool's log lines.
#ifndef QEL_TEST_LIBRARY_GAME_FILES_H
#define QEL_TEST_LIBRARY_GAME_FILES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "icon_stamp_program.h"
#include "icon_stamp_run_checks.h"
#include "icon_stamp_tool.h"
#include "pe_builder.h"
#include "test_bytes.h"

namespace qel_test {

namespace fs = std::filesystem;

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
inline std::vector<uint8_t> resource_tree(uint32_t sectionRva, const std::vector<Resource> &resources)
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

inline const uint32_t kRcData = 10;

inline Resource stamp_resource(const std::string &text, uint32_t language = 0)
{
    return {kRcData, u"QEL_ICON_STAMP", 0, language, bytes_of(text)};
}

// The small program of the builders with `resources` as its resource section.
inline PeImage program_with(const std::vector<Resource> &resources, bool pe32plus = true)
{
    PeImage image = minimal_program(pe32plus);
    PeSection &rsrc = image.sections[size_t(section_index(image, ".rsrc"))];
    rsrc.bytes = resource_tree(rsrc.virtualAddress, resources);
    rsrc.virtualSize = uint32_t(rsrc.bytes.size());
    image.dirSize[kDirResource] = rsrc.virtualSize;
    return image;
}

inline std::vector<uint8_t> stamped_program(const std::string &text, bool pe32plus = true)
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

inline int memory_read(void *file, uint64_t at, void *to, size_t n)
{
    MemoryFile *m = static_cast<MemoryFile *>(file);
    if (at > m->bytes->size() || m->bytes->size() - at < n) ADD_FAILURE() << "read outside the file at " << at;
    if (m->failFrom >= 0 && m->reads >= m->failFrom) return -1;
    m->reads += 1;
    m->asked += n;
    std::memcpy(to, m->bytes->data() + at, n);
    return 0;
}

inline QelIconStampReader reader_of(MemoryFile *m)
{
    QelIconStampReader r;
    r.read = memory_read;
    r.file = m;
    r.size = m->bytes->size();
    return r;
}

// should_run's one reading of a log held in memory, for the stamp "dev blue" and the program `exe`;
// `m->asked` then counts the bytes it read.
inline int scan_in_memory(MemoryFile *m, const std::string &exe, QelIconStampLogScan *scan)
{
    const QelIconStampReader r = reader_of(m);
    std::vector<unsigned char> work(kQelIconStampLineRoom + 16384);
    return qel_icon_stamp_scan_log(&r, "dev blue", exe.c_str(), work.data(), work.size(), scan);
}

inline const std::string kRefusal =
    "2025-03-07 09:05:02 qel_icon_stamp: refused stamp \"dev blue\": the icon file is not usable: no images (6 "
    "bytes); the game does not try this icon again | exe C:\\Games\\Demo\\demo.exe | icon C:\\Games\\Demo\\winter.ico";
inline const std::string kStamped =
    "2025-03-07 09:05:02 qel_icon_stamp: stamped: 7 images (2 PNG), stamp \"dev blue\", after 300 ms | exe "
    "C:\\Games\\Demo\\demo.exe | icon C:\\Games\\Demo\\winter.ico";

// ---- lines of the log about one program ---------------------------------------------------------

inline const int64_t kHour = 3600;

// Now, on the wall clock the library reads; taken once, so that every time of a test counts from
// the same second.
inline const QelIconStampClock &test_now()
{
    static QelIconStampClock now;
    static bool taken = false;
    if (!taken) qel_icon_stamp_clock_now(&now);
    taken = true;
    return now;
}

// The time `offset` seconds from the test's now, in the log's own form.
inline std::string log_time(int64_t offset)
{
    QelIconStampClock at;
    qel_icon_stamp_clock_add(&test_now(), offset, &at);
    char text[kQelIconStampClockText];
    qel_icon_stamp_clock_text(text, sizeof text, &at);
    return text;
}

inline std::string log_line(int64_t offset, const std::string &message, const std::string &exe)
{
    return log_time(offset) + " qel_icon_stamp: " + message + " | exe " + exe + " | icon C:\\Games\\winter.ico\r\n";
}

inline const std::string kInUse =
    "not stamped: the program file was still in use after 30000 ms (error 32: the process cannot access the "
    "file); the next exit tries again";
inline const std::string kCannotWrite =
    "not stamped: the program file cannot be written (error 5: access is denied): the folder may be one this "
    "account cannot write to; the program keeps its icon";
inline const std::string kStampedGreen = "stamped: 2 images (1 PNG), stamp \"dev green\", after 0 ms";
inline const std::string kLeftovers = "note: 1 file(s) an earlier run left beside the program removed, 0 could not be";
inline const std::string kRefusedRed =
    "refused stamp \"dev red\": the icon file is not usable: no images (6 bytes); the game does not try this icon "
    "again";
inline const char kBackedOffWhy[] = "the last runs could not stamp the program; the next try is a day after the last of them";

inline std::string clock_text(const QelIconStampClock &t)
{
    char text[kQelIconStampClockText];
    qel_icon_stamp_clock_text(text, sizeof text, &t);
    return text;
}

}  // namespace qel_test

#endif  // QEL_TEST_LIBRARY_GAME_FILES_H
