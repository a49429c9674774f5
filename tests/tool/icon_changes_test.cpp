// The stamp and a program's own icons, end to end on real programs (built with windres here, and
// Wine's own programs from another resource compiler where the host has them): after a
// stamp and after a second one, the shell's pick (the first group in the loader's order) and every
// group the stamp took over hold the new group; ids 1..n are the new images in the neutral language
// only; every group the program keeps still describes its own images; no image is left that no group
// refers to, but for the ones the program carried that way. The resources are read back with an
// independent reader natively (python3-pefile) and with the platform's own calls under Wine, and the
// shell's own icon extraction must show the new icon.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tool_harness.h"

#ifndef _WIN32
#include "host_command.h"
#endif

#ifdef _WIN32
#include "icon_programs/shell_icon_colour.h"
#endif

using namespace qel_tool_test;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t rd16(const Bytes &b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; }
uint32_t rd32(const Bytes &b, size_t at) { return rd16(b, at) | rd16(b, at + 2) << 16; }

// An icon file of solid-colour 32-bit images of the given sizes.
Bytes solid_icon(const std::vector<int> &sizes, uint32_t argb)
{
    std::vector<Bytes> images;
    for (int s : sizes) {
        Bytes img(40, 0);
        const uint32_t header[] = {40, uint32_t(s), uint32_t(2 * s)};
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 4; ++k) img[size_t(4 * i + k)] = uint8_t(header[i] >> (8 * k));
        img[12] = 1;
        img[14] = 32;
        for (int p = 0; p < s * s; ++p)
            for (int k = 0; k < 4; ++k) img.push_back(uint8_t(argb >> (8 * k)));
        img.resize(img.size() + size_t((s + 31) / 32 * 4 * s), 0);
        images.push_back(img);
    }
    Bytes ico = {0, 0, 1, 0, uint8_t(images.size()), 0};
    uint32_t at = uint32_t(6 + 16 * images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        const uint8_t side = uint8_t(sizes[i] >= 256 ? 0 : sizes[i]);
        const uint32_t n = uint32_t(images[i].size());
        const uint8_t entry[16] = {side, side, 0, 0, 1, 0, 32, 0, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), 0,
                                   uint8_t(at), uint8_t(at >> 8), uint8_t(at >> 16), 0};
        ico.insert(ico.end(), entry, entry + 16);
        at += n;
    }
    for (const Bytes &img : images) ico.insert(ico.end(), img.begin(), img.end());
    return ico;
}

size_t ico_count(const Bytes &ico) { return rd16(ico, 4); }

Bytes ico_image(const Bytes &ico, size_t i)
{
    const size_t e = 6 + 16 * i;
    return Bytes(ico.begin() + long(rd32(ico, e + 12)), ico.begin() + long(rd32(ico, e + 12) + rd32(ico, e + 8)));
}

Bytes ico_group(const Bytes &ico)
{
    Bytes g(ico.begin(), ico.begin() + 6);
    for (size_t i = 0; i < ico_count(ico); ++i) {
        g.insert(g.end(), ico.begin() + long(6 + 16 * i), ico.begin() + long(6 + 16 * i + 12));
        g.push_back(uint8_t(i + 1));
        g.push_back(0);
    }
    return g;
}

// One resource as the reader lists it: names are ids in decimal or the string itself.
struct Found {
    std::string name;
    unsigned language = 0;
    Bytes bytes;
};

struct Listing {
    std::vector<Found> groups;  // in the directory's (the loader's) order
    std::vector<Found> icons;
};

#ifdef _WIN32
std::string ascii(LPCWSTR name)
{
    if (IS_INTRESOURCE(name)) return std::to_string(unsigned(reinterpret_cast<ULONG_PTR>(name)));
    std::string s;
    for (const wchar_t *c = name; *c; ++c) s += char(*c);
    return s;
}

// Under Wine the platform's own enumeration and lookup read the program.
struct Walk {
    HMODULE module;
    std::vector<Found> *out;
};

BOOL CALLBACK each_language(HMODULE m, LPCWSTR type, LPCWSTR name, WORD language, LONG_PTR param)
{
    Walk *w = reinterpret_cast<Walk *>(param);
    Found f;
    f.name = ascii(name);
    f.language = language;
    HRSRC r = FindResourceExW(m, type, name, language);
    const uint8_t *p = r ? static_cast<const uint8_t *>(LockResource(LoadResource(m, r))) : nullptr;
    if (p) f.bytes.assign(p, p + SizeofResource(m, r));
    w->out->push_back(f);
    return TRUE;
}

BOOL CALLBACK each_name(HMODULE m, LPCWSTR type, LPWSTR name, LONG_PTR param)
{
    EnumResourceLanguagesW(m, type, name, each_language, param);
    return TRUE;
}

std::optional<Listing> list_icons(const fs::path &program)
{
    HMODULE m = LoadLibraryExW(program.wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) return std::nullopt;
    Listing l;
    Walk groups{m, &l.groups}, icons{m, &l.icons};
    EnumResourceNamesW(m, RT_GROUP_ICON, each_name, reinterpret_cast<LONG_PTR>(&groups));
    EnumResourceNamesW(m, RT_ICON, each_name, reinterpret_cast<LONG_PTR>(&icons));
    FreeLibrary(m);
    return l;
}

std::optional<uint32_t> shell_icon_colour(const fs::path &program)
{
    return ::shell_icon_colour(program.wstring().c_str());
}
#else
using qel_test::output_of;
using qel_test::shell_quote;

Bytes from_hex(const std::string &hex)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

// Natively the independent reader lists the program: Debian's python3-pefile.
std::optional<Listing> list_icons(const fs::path &program)
{
    static const char script[] =
        "import sys, pefile\n"
        "pe = pefile.PE(sys.argv[1])\n"
        "for t in getattr(pe, 'DIRECTORY_ENTRY_RESOURCE', None).entries if hasattr(pe, 'DIRECTORY_ENTRY_RESOURCE') else []:\n"
        "    if t.id not in (3, 14): continue\n"
        "    for n in t.directory.entries:\n"
        "        for l in n.directory.entries:\n"
        "            d = pe.get_data(l.data.struct.OffsetToData, l.data.struct.Size)\n"
        "            print('G' if t.id == 14 else 'I', n.id if n.name is None else n.name, l.id, d.hex())\n";
    int status = 0;
    const std::string out =
        output_of("/usr/bin/python3 -c " + shell_quote(script) + " " + shell_quote(program.string()) + " 2>&1", &status);
    if (status != 0) return std::nullopt;
    Listing l;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        char kind = 0;
        char name[256] = {};
        unsigned language = 0;
        const std::string line = out.substr(at, end - at);
        int used = 0;
        if (std::sscanf(line.c_str(), "%c %255s %u %n", &kind, name, &language, &used) >= 3) {
            Found f{name, language, from_hex(line.substr(size_t(used)))};
            (kind == 'G' ? l.groups : l.icons).push_back(f);
        }
        at = end + 1;
    }
    return l;
}

bool have_pefile()
{
    int status = 0;
    output_of("/usr/bin/python3 -c 'import pefile' 2>/dev/null", &status);
    return status == 0;
}

// Wine maps the host's root as drive Z:.
std::optional<uint32_t> shell_icon_colour(const fs::path &program)
{
    std::string path = "Z:" + program.string();
    std::replace(path.begin(), path.end(), '/', '\\');
    int status = 0;
    const std::string out = output_of(shell_quote(QEL_WINE_SH) + " run " + shell_quote(QEL_SHELL_ICON) + " " +
                                          shell_quote(path) + " 2>/dev/null",
                                      &status);
    if (status != 0 || out.size() < 8 || out.compare(0, 4, "none") == 0) return std::nullopt;
    return uint32_t(std::stoul(out.substr(0, 8), nullptr, 16));
}
#endif

// A folder of the build host; under Wine the host's root is drive Z:.
fs::path host_folder(const std::string &folder)
{
#ifdef _WIN32
    std::string p = folder;
    std::replace(p.begin(), p.end(), '/', '\\');
    return fs::path(wide("Z:" + p));
#else
    return fs::path(folder);
#endif
}

fs::path icon_program(const std::string &name) { return host_folder(QEL_ICON_PROGRAMS) / (name + ".exe"); }

struct IconProgram {
    std::string name;
    std::set<std::string> replaced;                    // besides group 1
    std::vector<std::set<unsigned>> ungroupedAfter;   // the images no group refers to, after each stamp
    Listing before;                                    // the program's icons before the first stamp
    // Whether the program's own entries give its images' real width and height (one of Wine's
    // programs lists a 194 x 313 logo as 256 x 256).
    bool dimensionsMatch = true;
};

struct Stamp {
    const char *text;
    Bytes ico;
    uint32_t colour;
};

// The image's own width and height: a PNG's header or a DIB's (whose height counts the mask too).
std::pair<uint32_t, uint32_t> image_size(const Bytes &img)
{
    static const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (img.size() >= 24 && std::equal(png, png + 8, img.begin()))
        return {uint32_t(img[16]) << 24 | uint32_t(img[17]) << 16 | uint32_t(img[18]) << 8 | img[19],
                uint32_t(img[20]) << 24 | uint32_t(img[21]) << 16 | uint32_t(img[22]) << 8 | img[23]};
    if (img.size() >= 12) return {rd32(img, 4), rd32(img, 8) / 2};
    return {0, 0};
}

const Found *image_for(const Listing &l, unsigned id, unsigned language)
{
    const Found *neutral = nullptr, *any = nullptr;
    for (const Found &f : l.icons) {
        if (f.name != std::to_string(id)) continue;
        if (f.language == language) return &f;
        if (f.language == 0) neutral = &f;
        if (!any) any = &f;
    }
    return neutral ? neutral : any;
}

void expect_stamp_holds(const fs::path &program, const IconProgram &p, const Stamp &s, size_t round)
{
    SCOPED_TRACE(p.name + " after stamp " + std::to_string(round + 1));
    const std::optional<Listing> listed = list_icons(program);
    ASSERT_TRUE(listed.has_value());
    const Listing &l = *listed;
    const Bytes group = ico_group(s.ico);
    const size_t n = ico_count(s.ico);

    ASSERT_FALSE(l.groups.empty());
    EXPECT_EQ(l.groups[0].bytes, group) << "the first group in the loader's order is " << l.groups[0].name;
    std::set<std::string> replaced = p.replaced;
    replaced.insert("1");
    for (const std::string &name : replaced) {
        bool neutral = false;
        for (const Found &g : l.groups) {
            if (g.name != name) continue;
            if (g.language == 0) {
                neutral = true;
                EXPECT_EQ(g.bytes, group) << "group " << name;
            } else {
                ADD_FAILURE() << "group " << name << " is still there in language " << g.language;
            }
        }
        EXPECT_TRUE(neutral) << "group " << name << " was not written";
    }

    std::set<unsigned> referred;
    for (const Found &g : l.groups) {
        const size_t entries = g.bytes.size() >= 6 ? rd16(g.bytes, 4) : 0;
        ASSERT_GE(g.bytes.size(), 6 + 14 * entries) << "group " << g.name;
        for (size_t e = 0; e < entries; ++e) {
            const size_t at = 6 + 14 * e;
            const unsigned id = rd16(g.bytes, at + 12);
            referred.insert(id);
            if (replaced.count(g.name)) continue;
            // A kept group still describes its own images: their size, width and height, and the very
            // images its entry referred to before the stamp.
            const Found *img = image_for(l, id, g.language);
            ASSERT_NE(img, nullptr) << "group " << g.name << " refers to image " << id << ", which is missing";
            EXPECT_EQ(rd32(g.bytes, at + 8), img->bytes.size()) << "group " << g.name << ", image " << id;
            if (p.dimensionsMatch) {
                const auto [width, height] = image_size(img->bytes);
                EXPECT_EQ(g.bytes[at] ? g.bytes[at] : 256u, width) << "group " << g.name << ", image " << id;
                EXPECT_EQ(g.bytes[at + 1] ? g.bytes[at + 1] : 256u, height) << "group " << g.name << ", image " << id;
            }
            const Found *was = nullptr;
            for (const Found &old : p.before.groups)
                if (old.name == g.name && old.language == g.language) was = &old;
            ASSERT_NE(was, nullptr) << "group " << g.name << " is new";
            ASSERT_EQ(was->bytes.size(), g.bytes.size()) << "group " << g.name;
            EXPECT_TRUE(std::equal(g.bytes.begin() + long(at), g.bytes.begin() + long(at + 12), was->bytes.begin() + long(at)))
                << "group " << g.name << ", entry " << e;
            const Found *wasImage = image_for(p.before, rd16(was->bytes, at + 12), g.language);
            ASSERT_NE(wasImage, nullptr);
            EXPECT_EQ(img->bytes, wasImage->bytes) << "group " << g.name << " entry " << e << " no longer shows its image";
        }
    }

    std::set<unsigned> ungrouped;
    for (const Found &f : l.icons) {
        const unsigned id = unsigned(std::stoul(f.name));
        if (id >= 1 && id <= n) {
            if (f.language == 0) EXPECT_EQ(f.bytes, ico_image(s.ico, id - 1)) << "image " << id;
            else ADD_FAILURE() << "image " << id << " is still there in language " << f.language;
        }
        if (!referred.count(id)) ungrouped.insert(id);
    }
    EXPECT_EQ(ungrouped, p.ungroupedAfter[round]);

    // The shell's own pick.
    if (can_run_windows_programs()) {
        const std::optional<uint32_t> colour = shell_icon_colour(program);
        ASSERT_TRUE(colour.has_value()) << "the shell extracts no icon";
        EXPECT_EQ(*colour, s.colour) << std::hex << "the shell shows " << *colour;
    }
}

bool fixtures_ready(std::string *why)
{
    if (std::string(QEL_ICON_PROGRAMS).empty()) *why = "no mingw-w64 tool chain or no python3 to build the icon programs";
#ifndef _WIN32
    else if (!have_pefile()) *why = "no python3-pefile to read the stamped programs independently";
#endif
    return why->empty();
}

TEST(ToolIcons, TheNewIconIsTheProgramsIconAndKeptGroupsStayWhole)
{
    std::string why;
    if (!fixtures_ready(&why)) GTEST_SKIP() << why;
    const Stamp stamps[] = {
        {"dev red", solid_icon({16, 32, 48}, 0xFFFF0000u), 0xFFFF0000u},
        {"rel cyan", solid_icon({16, 20, 24, 32, 40, 48, 64, 72, 96}, 0xFF00FFFFu), 0xFF00FFFFu},
    };
    const IconProgram programs[] = {
        {"group101", {"101"}, {{}, {}}, {}, true},
        {"named", {"MAINICON"}, {{}, {}}, {}, true},
        // The numbered icon's images 4 and 5 are in the way of the second stamp's nine: they move.
        {"named_numbered", {"MAINICON"}, {{}, {}}, {}, true},
        // The document icon's images 8 and 9 likewise.
        {"document", {"101"}, {{}, {}}, {}, true},
        {"ungrouped", {"101"}, {{5, 50}, {50}}, {}, true},
        // Both languages of the application icon give way, with all of their images.
        {"two_languages", {"101"}, {{}, {}}, {}, true},
    };
    for (IconProgram p : programs) {
        Folder f("icons_" + p.name);
        write_bytes(f.exe, bytes_of(icon_program(p.name)));
        ASSERT_FALSE(bytes_of(f.exe).empty()) << p.name;
        const std::optional<Listing> before = list_icons(f.exe);
        ASSERT_TRUE(before.has_value()) << p.name;
        p.before = *before;
        for (size_t round = 0; round < 2; ++round) {
            write_bytes(f.ico, stamps[round].ico);
            ASSERT_EQ(run_process(tool_path(), args(f, stamps[round].text)), 0)
                << p.name << ": " << (log_lines(f.log).empty() ? "" : log_lines(f.log).back());
            expect_stamp_holds(f.exe, p, stamps[round], round);
        }
    }
}

// Programs from another resource compiler, as a package registry ships them: Wine's own programs
// (its resource compiler numbers every icon's images from 1 across the file, neutral language), one
// application icon over images 1..10 and, in some, more icons over the images above.
TEST(ToolIcons, WinesOwnProgramsKeepTheirOtherIconsWhole)
{
    std::string why;
    if (!fixtures_ready(&why)) GTEST_SKIP() << why;
    if (std::string(QEL_WINE_PROGRAMS).empty()) GTEST_SKIP() << "Wine's own programs are not installed here";
    const Stamp stamps[] = {
        {"dev red", solid_icon({16, 32, 48}, 0xFFFF0000u), 0xFFFF0000u},
        {"rel cyan", solid_icon({16, 20, 24, 32, 40, 48, 64, 72, 96, 128, 144, 160}, 0xFF00FFFFu), 0xFF00FFFFu},
    };
    int stamped = 0;
    for (const char *name : {"notepad", "regedit", "taskmgr", "winecfg", "winemine", "wordpad"}) {
        const fs::path original = host_folder(QEL_WINE_PROGRAMS) / (std::string(name) + ".exe");
        const Bytes bytes = bytes_of(original);
        if (bytes.empty()) continue;
        Folder f(std::string("wine_") + name);
        write_bytes(f.exe, bytes);
        const std::optional<Listing> before = list_icons(f.exe);
        ASSERT_TRUE(before.has_value()) << name;
        if (before->groups.empty()) continue;
        // Nothing here carries an earlier stamp: the stamp takes over the first group (and group 1).
        IconProgram p{name, {before->groups[0].name}, {}, *before, false};
        std::set<unsigned> referred, ungrouped;
        for (const Found &g : before->groups)
            for (size_t e = 0; g.bytes.size() >= 6 && e < rd16(g.bytes, 4) && g.bytes.size() >= 6 + 14 * (e + 1); ++e)
                referred.insert(rd16(g.bytes, 6 + 14 * e + 12));
        for (const Found &i : before->icons)
            if (!referred.count(unsigned(std::stoul(i.name)))) ungrouped.insert(unsigned(std::stoul(i.name)));
        for (const Stamp &s : stamps) {
            for (unsigned id = 1; id <= ico_count(s.ico); ++id) ungrouped.erase(id);
            p.ungroupedAfter.push_back(ungrouped);
        }
        for (size_t round = 0; round < 2; ++round) {
            write_bytes(f.ico, stamps[round].ico);
            ASSERT_EQ(run_process(tool_path(), args(f, stamps[round].text)), 0)
                << name << ": " << (log_lines(f.log).empty() ? "" : log_lines(f.log).back());
            expect_stamp_holds(f.exe, p, stamps[round], round);
        }
        ++stamped;
    }
    if (stamped == 0) GTEST_SKIP() << "none of Wine's own programs with icons is installed here";
}

TEST(ToolIcons, ThirtyTwoImagesThenOneLeavesOneImage)
{
    std::string why;
    if (!fixtures_ready(&why)) GTEST_SKIP() << why;
    std::vector<int> sizes;
    for (int i = 0; i < 32; ++i) sizes.push_back(8 + i);
    const Stamp stamps[] = {{"dev many", solid_icon(sizes, 0xFFFF0000u), 0xFFFF0000u},
                            {"rel one", solid_icon({32}, 0xFF00FFFFu), 0xFF00FFFFu}};
    IconProgram program = {"group101", {"101"}, {{}, {}}, {}, true};
    Folder f("icons_many_then_one");
    write_bytes(f.exe, bytes_of(icon_program(program.name)));
    const std::optional<Listing> before = list_icons(f.exe);
    ASSERT_TRUE(before.has_value());
    program.before = *before;
    for (size_t round = 0; round < 2; ++round) {
        write_bytes(f.ico, stamps[round].ico);
        ASSERT_EQ(run_process(tool_path(), args(f, stamps[round].text)), 0);
        expect_stamp_holds(f.exe, program, stamps[round], round);
    }
    const std::optional<Listing> l = list_icons(f.exe);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->icons.size(), 1u);
}

}  // namespace
