// Resource update contract: a table of section layouts × kinds of update. Every result is read
// back through LoadLibraryExW/FindResourceW and must still be the same program as the original by
// qel_icon_stamp_pe_check. Written against the Win32 API only: natively this tests our subset, in
// the windows-x64 suite under Wine the platform's own calls. The same table also runs in the
// windows-x64 suite against our resource writer called directly (resource_engine_test,
// QEL_RESOURCE_ENGINE), read back through the platform's loader there.
#include <windows.h>

// The writer under test is the platform's own only in the Windows build of this file without
// QEL_RESOURCE_ENGINE; everywhere else it is ours.
#if defined(_WIN32) && !defined(QEL_RESOURCE_ENGINE)
#define QEL_PLATFORM_WRITER 1
#else
#define QEL_PLATFORM_WRITER 0
#endif

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "icon_stamp_tool.h"
#include "pe_builder.h"
#include "pe_format.h"
#include "pe_loader_model.h"
#include "resource_test_support.h"

using namespace qel_test;
using namespace qel_rsrc_test;

namespace {

// ---- layouts -----------------------------------------------------------------------------------

enum class Layout {
    ResourcesLast,        // .rsrc is the last section
    BeforeRelocations,    // .rsrc, then .reloc
    BeforeDebug,          // .rsrc, .reloc, then a discardable DWARF section named through the string table
    BeforeFixedSection,   // .rsrc, then a data section that must not move, then .reloc
    NoResources,          // no resource section at all
    WithOverlay,          // appended game data after the last section
    WithSymbols,          // COFF symbols and string table after the last section
    WithCertificate,      // appended data, then a certificate table (directory 4)
    WithChecksum,         // a non-zero PE checksum, and a file of odd length
    BeforeBuildId,        // .rsrc, .reloc, then a section the debug directory points into (must not move)
    OtherMachine,         // ARM64 (PE32+) or ARM Thumb-2 (PE32)
    DebugDataAppended,    // a fixed section after .rsrc holds the debug directory, whose entry names data
                          // in the appended bytes by file offset alone
};

const char *layout_name(Layout l)
{
    switch (l) {
    case Layout::ResourcesLast: return "ResourcesLast";
    case Layout::BeforeRelocations: return "BeforeRelocations";
    case Layout::BeforeDebug: return "BeforeDebug";
    case Layout::BeforeFixedSection: return "BeforeFixedSection";
    case Layout::NoResources: return "NoResources";
    case Layout::WithOverlay: return "WithOverlay";
    case Layout::WithSymbols: return "WithSymbols";
    case Layout::WithCertificate: return "WithCertificate";
    case Layout::WithChecksum: return "WithChecksum";
    case Layout::BeforeBuildId: return "BeforeBuildId";
    case Layout::OtherMachine: return "OtherMachine";
    case Layout::DebugDataAppended: return "DebugDataAppended";
    }
    return "?";
}

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
    return b;
}

#if !QEL_PLATFORM_WRITER
// The bytes that each debug directory entry names by file offset, in the entries' order.
std::vector<Bytes> debug_data(const Bytes &file)
{
    const PeFacts f = pe_facts(file);
    std::vector<Bytes> out;
    const uint32_t rva = f.dirRva[kQelDirDebug], size = f.dirSize[kQelDirDebug];
    for (const SectionFacts &s : f.sections) {
        if (size == 0 || rva < s.virtualAddress || uint64_t(rva) + size > uint64_t(s.virtualAddress) + s.rawSize) continue;
        for (uint32_t e = 0; e + kQelDebugEntrySize <= size; e += kQelDebugEntrySize) {
            const size_t at = s.rawPointer + (rva - s.virtualAddress) + e;
            const uint64_t n = get32(file, at + kQelDebugDataSize), p = get32(file, at + kQelDebugDataPointer);
            out.push_back(p && p + n <= file.size() ? Bytes(file.begin() + long(p), file.begin() + long(p + n)) : Bytes{});
        }
    }
    return out;
}
#endif

// Places `overlay` after the image's sections and gives the file offset where it starts.
uint32_t overlay_offset(PeImage img)
{
    img.overlay.clear();
    return uint32_t(build_pe(img).size());
}

PeImage make_layout(Layout layout, bool pe32plus)
{
    PeImage img = minimal_program(pe32plus);
    const int reloc = section_index(img, ".reloc");
    switch (layout) {
    case Layout::ResourcesLast:
        img.sections.erase(img.sections.begin() + reloc);
        img.dirRva[kDirBaseReloc] = img.dirSize[kDirBaseReloc] = 0;
        break;
    case Layout::BeforeRelocations:
        break;
    case Layout::BeforeDebug: {
        PeSection debug{"/4", 0x6000, 0x180, 0, 0, 0x42100040, pattern(0x180, 0xD0)};
        img.sections.push_back(debug);
        img.symbolCount = 2;
        img.symbolPointer = overlay_offset(img);
        img.overlay = symbol_table(2, {".debug_info"});
        break;
    }
    case Layout::BeforeFixedSection: {
        img.sections[reloc].virtualAddress = 0x6000;
        img.dirRva[kDirBaseReloc] = 0x6000;
        PeSection fixed{".qdata", 0x5000, 0x40, 0, 0, kSectionData, pattern(0x40, 0x51)};
        img.sections.insert(img.sections.begin() + reloc, fixed);
        break;
    }
    case Layout::NoResources: {
        const int rsrc = section_index(img, ".rsrc");
        img.sections.erase(img.sections.begin() + rsrc);
        img.dirRva[kDirResource] = img.dirSize[kDirResource] = 0;
        img.sections[size_t(reloc) - 1].virtualAddress = 0x4000;
        img.dirRva[kDirBaseReloc] = 0x4000;
        break;
    }
    case Layout::WithOverlay:
        img.overlay = pattern(3000, 0x33);
        break;
    case Layout::WithSymbols:
        img.symbolCount = 3;
        img.symbolPointer = overlay_offset(img);
        img.overlay = symbol_table(3, {"a_long_symbol_name"});
        break;
    case Layout::WithCertificate: {
        img.overlay = pattern(1000, 0x77);
        const uint32_t at = overlay_offset(img) + 1000;  // 8-aligned: the file is 0x200-aligned
        Bytes cert = pattern(0x208, 0xC3);
        put32(cert, 0, 0x208);
        put16(cert, 4, 0x0200);
        put16(cert, 6, 0x0002);
        img.overlay.insert(img.overlay.end(), cert.begin(), cert.end());
        img.dirRva[kDirSecurity] = at;
        img.dirSize[kDirSecurity] = 0x208;
        break;
    }
    case Layout::WithChecksum:
        img.checksum = 0x0001F00D;
        img.overlay = pattern(333, 0x21);  // an odd length: the last byte is summed on its own
        break;
    case Layout::BeforeBuildId: {
        // The debug directory (in .rdata, before the resources) has an entry whose data lies in a
        // discardable debug section after .reloc: moving that section would break the entry.
        PeSection &rdata = img.sections[1];
        rdata.bytes.resize(0xE0, 0);
        rdata.virtualSize = 0xE0;
        put32(rdata.bytes, 0xB0 + 12, 2);            // IMAGE_DEBUG_TYPE_CODEVIEW
        put32(rdata.bytes, 0xB0 + 16, 24);           // SizeOfData
        put32(rdata.bytes, 0xB0 + 20, 0x6000);       // AddressOfRawData
        img.dirRva[6] = 0x20B0;
        img.dirSize[6] = 28;
        img.sections.push_back(PeSection{".debug_c", 0x6000, 0x40, 0, 0, kSectionReloc, pattern(0x40, 0x99)});
        put32(img.sections[1].bytes, 0xB0 + 24, overlay_offset(img) - 0x200);  // PointerToRawData: the last section
        break;
    }
    case Layout::OtherMachine:
        img.machine = pe32plus ? 0xAA64 : 0x01C4;
        break;
    case Layout::DebugDataAppended: {
        img = make_layout(Layout::BeforeFixedSection, pe32plus);
        PeSection &fixed = img.sections[size_t(section_index(img, ".qdata"))];
        fixed.bytes.resize(0x60, 0);
        fixed.virtualSize = 0x60;
        put32(fixed.bytes, 0x20 + 12, 2);    // IMAGE_DEBUG_TYPE_CODEVIEW
        put32(fixed.bytes, 0x20 + 16, 24);   // SizeOfData; AddressOfRawData stays 0
        put32(fixed.bytes, 0x20 + 24, overlay_offset(img));
        img.dirRva[6] = 0x5020;
        img.dirSize[6] = 28;
        img.overlay = pattern(24, 0xDD);
        const Bytes more = pattern(500, 0x3C);
        img.overlay.insert(img.overlay.end(), more.begin(), more.end());
        break;
    }
    }
    return img;
}

// ---- updates -----------------------------------------------------------------------------------

enum class Kind {
    AddIcons,       // what the tool writes: 7 icons, the group and the stamp, beside what is there
    ReplaceSmall,   // replace the existing RT_RCDATA 1 with bytes of the same size
    ReplaceLarge,   // replace it with many more bytes, and add a stamp
    Delete,         // delete it and add a stamp
    DeleteExisting, // begin with every existing resource deleted, then add a stamp
    Discard,        // change things, then throw the changes away
};

const char *kind_name(Kind k)
{
    switch (k) {
    case Kind::AddIcons: return "AddIcons";
    case Kind::ReplaceSmall: return "ReplaceSmall";
    case Kind::ReplaceLarge: return "ReplaceLarge";
    case Kind::Delete: return "Delete";
    case Kind::DeleteExisting: return "DeleteExisting";
    case Kind::Discard: return "Discard";
    }
    return "?";
}

struct Expected {
    std::vector<Resource> present;
    std::vector<Resource> absent;
};

std::vector<Resource> operations(Kind kind, Expected *expected, bool hadResources)
{
    std::vector<Resource> ops;
    const Resource original{RT_RCDATA_ID, Name(1), 0, {'s', 'a', 'm', 'p', 'l', 'e', 0, 0}};
    switch (kind) {
    case Kind::AddIcons:
        ops = tool_resources(7, "QEL stamp 1.2.3");
        expected->present = ops;
        if (hadResources) expected->present.push_back(original);
        break;
    case Kind::ReplaceSmall:
        ops = {Resource{RT_RCDATA_ID, Name(1), 0, {'c', 'h', 'a', 'n', 'g', 'e', 'd', '!'}}};
        expected->present = ops;
        break;
    case Kind::ReplaceLarge:
        ops = {Resource{RT_RCDATA_ID, Name(1), 0, pattern(9000, 0x11)},
               Resource{RT_RCDATA_ID, Name(L"QEL_ICON_STAMP"), 0, {'x', 'y'}}};
        expected->present = ops;
        break;
    case Kind::Delete:
        ops = {Resource{RT_RCDATA_ID, Name(1), 0, {}, true},
               Resource{RT_RCDATA_ID, Name(L"QEL_ICON_STAMP"), 0, {'s', 't', 'a', 'm', 'p'}}};
        expected->present = {ops[1]};
        expected->absent = {original};
        break;
    case Kind::DeleteExisting:
        ops = {Resource{RT_RCDATA_ID, Name(L"QEL_ICON_STAMP"), 0, {'o', 'n', 'l', 'y'}}};
        expected->present = ops;
        expected->absent = {original};
        break;
    case Kind::Discard:
        ops = tool_resources(2, "discarded");
        ops.push_back(Resource{RT_RCDATA_ID, Name(1), 0, {}, true});
        if (hadResources) expected->present = {original};
        expected->absent = {ops[0]};
        break;
    }
    return ops;
}

struct Case {
    Layout layout;
    Kind kind;
    bool pe32plus;
};

std::string case_name(const testing::TestParamInfo<Case> &info)
{
    return std::string(layout_name(info.param.layout)) + "_" + kind_name(info.param.kind) +
           (info.param.pe32plus ? "_PE32plus" : "_PE32");
}

class ResourceUpdate : public testing::TestWithParam<Case> {};

TEST_P(ResourceUpdate, ReadsBackAndStaysTheSameProgram)
{
    const Case c = GetParam();
    const PeImage img = make_layout(c.layout, c.pe32plus);
    const Bytes original = build_pe(img);
    const bool hadResources = c.layout != Layout::NoResources;
    if (!hadResources && (c.kind == Kind::ReplaceSmall || c.kind == Kind::ReplaceLarge || c.kind == Kind::Delete ||
                          c.kind == Kind::DeleteExisting))
        GTEST_SKIP() << "nothing to replace or delete";
    const std::filesystem::path file = temp_file(std::string(layout_name(c.layout)) + kind_name(c.kind) + ".exe");
    ASSERT_TRUE(write_file_bytes(file.string(), original));

    Expected expected;
    const std::vector<Resource> ops = operations(c.kind, &expected, hadResources);
    DWORD error = 0;
    ASSERT_TRUE(update_resources(file, ops, c.kind == Kind::Discard, &error, c.kind == Kind::DeleteExisting))
        << "error " << error;

    const Bytes result = read_file_bytes(file.string());
    if (c.kind == Kind::Discard) {
        EXPECT_EQ(result, original) << "discarding an update changed the file";
        return;
    }
    Bytes checked = result;
#if QEL_PLATFORM_WRITER
    // The platform's update leaves the COFF symbol pointer where it was, now inside the sections;
    // the tool clears it before its check, and so does this test on that host.
    qel_icon_stamp_clear_symbols(checked.data(), checked.size());
#endif
    const char *why = nullptr;
#if QEL_PLATFORM_WRITER
    // Wine's update moves a certificate table's bytes with the appended data but leaves directory 4
    // at the old offset: the copy then ends in bytes that no longer are its certificate table, and
    // the proof refuses it (the tool never hands a signed program to an update).
    const PeFacts moved = pe_facts(result);
    const bool certificateLeftBehind =
        c.layout == Layout::WithCertificate &&
        uint64_t(moved.dirRva[kDirSecurity]) + moved.dirSize[kDirSecurity] != result.size();
#else
    const bool certificateLeftBehind = false;
#endif
    if (certificateLeftBehind) {
        EXPECT_EQ(qel_icon_stamp_pe_check(original.data(), original.size(), checked.data(), checked.size(), &why), -1);
        EXPECT_STREQ(why, "the data appended after the program's sections is missing or changed");
    } else {
        EXPECT_EQ(qel_icon_stamp_pe_check(original.data(), original.size(), checked.data(), checked.size(), &why), 0)
            << (why ? why : "");
    }
#ifdef _WIN32
    // Wine will not map another machine's program as an image resource (error 193).
    const bool readBack = c.layout != Layout::OtherMachine;
#else
    const bool readBack = true;
#endif
    for (const Resource &r : readBack ? expected.present : std::vector<Resource>{}) {
        DWORD findError = 0;
        const std::optional<Bytes> got = find_resource(file, r, &findError);
        ASSERT_TRUE(got.has_value()) << describe(r) << " not found, error " << findError;
        EXPECT_EQ(*got, r.bytes) << describe(r) << " read back other bytes";
    }
    expect_sections_before_resources_kept(original, result);

    const PeFacts before = pe_facts(original), after = pe_facts(result);
    EXPECT_EQ(after.dirRva[kDirImport], before.dirRva[kDirImport]);
    EXPECT_GE(after.sizeOfImage, image_end(result)) << "SizeOfImage does not cover the sections";
    // The bytes after the sections (appended game data, installer payloads) stay at the end.
    const Bytes overlay(original.begin() + before.rawEnd, original.end());
    if (c.layout != Layout::WithCertificate) {
        ASSERT_GE(result.size(), overlay.size());
        EXPECT_EQ(Bytes(result.end() - overlay.size(), result.end()), overlay) << "overlay not kept at the end";
    }
    // Wine keeps a resource that UpdateResourceW deleted with no bytes; our subset deletes it, as
    // the platform documents.
#if QEL_PLATFORM_WRITER
    const bool deletionChecked = c.kind != Kind::Delete;
#else
    const bool deletionChecked = true;
#endif
    for (const Resource &r : deletionChecked ? expected.absent : std::vector<Resource>{}) {
        DWORD findError = 0;
        EXPECT_FALSE(find_resource(file, r, &findError).has_value()) << describe(r) << " should be gone";
    }
#if !QEL_PLATFORM_WRITER
    // What our rewriter guarantees beyond what Wine's update does (Wine leaves the checksum, the
    // symbol pointer and a certificate table as they were): a recomputed checksum, the symbol
    // pointer moving with the symbols, a certificate table removed with its bytes, and
    // SizeOfInitializedData adjusted.
    if (before.checksum != 0) {
        EXPECT_EQ(after.checksum, pe_checksum(result)) << "checksum not recomputed";
    }
    if (c.layout == Layout::WithCertificate) {
        EXPECT_EQ(after.dirRva[kDirSecurity], 0u);
        EXPECT_EQ(after.dirSize[kDirSecurity], 0u);
        const Bytes kept(overlay.begin(), overlay.end() - 0x208);
        EXPECT_EQ(Bytes(result.end() - kept.size(), result.end()), kept) << "overlay before the certificate lost";
        EXPECT_EQ(result.size() - after.rawEnd, qel_test::align_up(after.rawEnd, 0x200) - after.rawEnd + kept.size());
    }
    if (before.symbolPointer) {
        ASSERT_NE(after.symbolPointer, 0u);
        ASSERT_LE(uint64_t(after.symbolPointer) + 18ull * before.symbolCount, result.size());
        EXPECT_EQ(Bytes(result.begin() + after.symbolPointer, result.end()),
                  Bytes(original.begin() + before.symbolPointer, original.end()))
            << "symbol pointer did not move with the symbols";
        EXPECT_EQ(after.symbolCount, before.symbolCount);
    }
    EXPECT_EQ(after.sizeOfInitializedData, initialized_data_sum(result)) << "SizeOfInitializedData not adjusted";
    std::string broken;
    EXPECT_EQ(loader_rules_lost(original, result, &broken), 0u) << broken;
    EXPECT_EQ(debug_data(result), debug_data(original)) << "a debug entry no longer names its data";
#endif
}

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (Layout l : {Layout::ResourcesLast, Layout::BeforeRelocations, Layout::BeforeDebug, Layout::BeforeFixedSection,
                     Layout::NoResources, Layout::WithOverlay, Layout::WithSymbols, Layout::WithCertificate,
                     Layout::WithChecksum, Layout::BeforeBuildId, Layout::OtherMachine, Layout::DebugDataAppended})
        for (Kind k : {Kind::AddIcons, Kind::ReplaceSmall, Kind::ReplaceLarge, Kind::Delete, Kind::DeleteExisting,
                       Kind::Discard})
            for (bool plus : {true, false}) cases.push_back({l, k, plus});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Layouts, ResourceUpdate, testing::ValuesIn(all_cases()), case_name);

// ---- how the section is placed (our rewriter's rules; the platform places it its own way) ------

#if !QEL_PLATFORM_WRITER
struct Placement {
    const char *name;
    Layout layout;
    size_t iconBytes;            // per icon, 7 icons
    int resourceSection;         // index of the section the resource directory points into
    int sections;                // number of sections after the update
    bool relocationsMoved;
    bool sameLength;             // written in place: the file keeps its length
};

class ResourcePlacement : public testing::TestWithParam<Placement> {};

TEST_P(ResourcePlacement, FollowsTheFirstRuleThatFits)
{
    const Placement p = GetParam();
    const PeImage img = make_layout(p.layout, true);
    const Bytes original = build_pe(img);
    const std::filesystem::path file = temp_file(std::string("placement_") + p.name + ".exe");
    ASSERT_TRUE(write_file_bytes(file.string(), original));
    std::vector<Resource> ops = {Resource{RT_RCDATA_ID, Name(2), 0, pattern(p.iconBytes, 1)}};
    DWORD error = 0;
    ASSERT_TRUE(update_resources(file, ops, false, &error)) << error;
    const Bytes result = read_file_bytes(file.string());
    const PeFacts before = pe_facts(original), after = pe_facts(result);
    EXPECT_EQ(after.sectionCount, uint32_t(p.sections));
    EXPECT_EQ(after.dirRva[kDirResource], after.sections[p.resourceSection].virtualAddress);
    EXPECT_EQ(after.dirRva[kDirBaseReloc] != before.dirRva[kDirBaseReloc], p.relocationsMoved);
    EXPECT_EQ(result.size() == original.size(), p.sameLength);
    const char *why = nullptr;
    EXPECT_EQ(qel_icon_stamp_pe_check(original.data(), original.size(), result.data(), result.size(), &why), 0)
        << (why ? why : "");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ResourcePlacement,
    testing::Values(Placement{"InPlace", Layout::BeforeRelocations, 16, 3, 5, false, true},
                    Placement{"GrowLast", Layout::ResourcesLast, 5000, 3, 4, false, false},
                    Placement{"GrowMovingRelocations", Layout::BeforeRelocations, 5000, 3, 5, true, false},
                    Placement{"GrowMovingDebug", Layout::BeforeDebug, 5000, 3, 6, true, false},
                    Placement{"GrowRawOnly", Layout::BeforeRelocations, 0x400, 3, 5, false, false},
                    Placement{"NewSectionBehindFixed", Layout::BeforeFixedSection, 5000, 6, 7, false, false},
                    Placement{"NewSectionWhenMissing", Layout::NoResources, 16, 4, 5, false, false},
                    Placement{"NewSectionBehindDebugData", Layout::BeforeBuildId, 5000, 6, 7, false, false}),
    [](const testing::TestParamInfo<Placement> &param) { return std::string(param.param.name); });

// ---- stamping the same program again and again (our rewriter) ----------------------------------

// One stamp as the tool writes it: `icons` images, the first of `firstBytes` bytes (a large PNG
// image in a real icon file), the others small.
std::vector<Resource> stamp_of(int icons, size_t firstBytes, const std::string &text)
{
    std::vector<Resource> ops;
    Bytes group = {0, 0, 1, 0, uint8_t(icons), 0};
    for (int i = 1; i <= icons; ++i) {
        ops.push_back(Resource{RT_ICON_ID, Name(i), 0, pattern(i == 1 ? firstBytes : size_t(100 + i), uint8_t(i))});
        group.resize(group.size() + 14, uint8_t(i));
    }
    ops.push_back(Resource{RT_GROUP_ICON_ID, Name(1), 0, group});
    ops.push_back(Resource{RT_RCDATA_ID, Name(L"QEL_ICON_STAMP"), 0, Bytes(text.begin(), text.end())});
    return ops;
}

struct Stamp {
    int icons;
    size_t firstBytes;
};

struct Restamp {
    const char *name;
    std::vector<Stamp> stamps;
};

struct RestampCase {
    Layout layout;
    Restamp sequence;
    bool pe32plus;
};

class ResourceRestamp : public testing::TestWithParam<RestampCase> {};

TEST_P(ResourceRestamp, EveryStampLoadsKeepsWhatWasThereAndTheFileStaysBounded)
{
    const RestampCase c = GetParam();
    const Bytes original = build_pe(make_layout(c.layout, c.pe32plus));
    const std::filesystem::path file =
        temp_file(std::string("restamp_") + layout_name(c.layout) + c.sequence.name + (c.pe32plus ? "64" : "32") + ".exe");
    ASSERT_TRUE(write_file_bytes(file.string(), original));
    const PeFacts before = pe_facts(original);
    // The bytes after the sections stay at the end; a certificate table among them is dropped.
    Bytes overlay(original.begin() + before.rawEnd, original.end());
    if (c.layout == Layout::WithCertificate) overlay.resize(overlay.size() - 0x208);

    // What the file must hold: the program's own resource, then whatever the stamps wrote last
    // under each type, name and language (icons of an earlier, larger icon file stay).
    std::vector<Resource> expected;
    if (c.layout != Layout::NoResources) expected.push_back(Resource{RT_RCDATA_ID, Name(1), 0, {'s', 'a', 'm', 'p', 'l', 'e', 0, 0}});
    std::vector<uint64_t> lengths;
    for (size_t step = 0; step < c.sequence.stamps.size(); ++step) {
        SCOPED_TRACE("stamp " + std::to_string(step + 1));
        const Stamp &st = c.sequence.stamps[step];
        const std::vector<Resource> ops = stamp_of(st.icons, st.firstBytes, "QEL stamp " + std::to_string(step));
        DWORD error = 0;
        ASSERT_TRUE(update_resources(file, ops, false, &error)) << "error " << error;
        for (const Resource &r : ops) {
            bool replaced = false;
            for (Resource &e : expected)
                if (describe(e) == describe(r)) {
                    e = r;
                    replaced = true;
                }
            if (!replaced) expected.push_back(r);
        }

        const Bytes result = read_file_bytes(file.string());
        lengths.push_back(result.size());
        const char *why = nullptr;
        EXPECT_EQ(qel_icon_stamp_pe_check(original.data(), original.size(), result.data(), result.size(), &why), 0)
            << (why ? why : "");
        std::string broken;
        EXPECT_EQ(loader_rules_lost(original, result, &broken), 0u) << broken;
#ifdef _WIN32
        // Wine will not map another machine's program as an image resource (error 193).
        const bool readBack = c.layout != Layout::OtherMachine;
#else
        const bool readBack = true;
#endif
        for (const Resource &r : readBack ? expected : std::vector<Resource>{}) {
            DWORD findError = 0;
            const std::optional<Bytes> got = find_resource(file, r, &findError);
            ASSERT_TRUE(got.has_value()) << describe(r) << " not found, error " << findError;
            EXPECT_EQ(*got, r.bytes) << describe(r) << " read back other bytes";
        }
        ASSERT_GE(result.size(), overlay.size());
        EXPECT_EQ(Bytes(result.end() - overlay.size(), result.end()), overlay) << "appended data not kept at the end";
        const PeFacts after = pe_facts(result);
        if (before.symbolPointer) {
            ASSERT_NE(after.symbolPointer, 0u);
            EXPECT_EQ(Bytes(result.begin() + after.symbolPointer, result.end()),
                      Bytes(original.begin() + before.symbolPointer, original.end()))
                << "symbol pointer did not move with the symbols";
        }
        if (before.checksum) {
            EXPECT_EQ(after.checksum, pe_checksum(result));
        }
        EXPECT_EQ(after.sizeOfInitializedData, initialized_data_sum(result));
        EXPECT_EQ(debug_data(result), debug_data(original)) << "a debug entry no longer names its data";
    }
    // Nothing piles up: the first stamp of each sequence is its largest, no later one needs more
    // room, and the same stamp again takes exactly the room it took the first time.
    for (size_t step = 1; step < lengths.size(); ++step) {
        EXPECT_LE(lengths[step], lengths[0]) << "stamp " << step + 1 << " grew the file";
        const Stamp &st = c.sequence.stamps[step];
        if (st.icons == c.sequence.stamps[0].icons && st.firstBytes == c.sequence.stamps[0].firstBytes) {
            EXPECT_EQ(lengths[step], lengths[0]) << "stamp " << step + 1 << " took other room than the same stamp before";
        }
    }
}

std::vector<RestampCase> restamp_cases()
{
    const Restamp largeSmallLarge{"LargeSmallLarge", {{4, 30000}, {1, 40}, {4, 30000}, {1, 40}, {4, 30000}}};
    const Restamp sameTwice{"SameTwice", {{3, 2500}, {3, 2500}}};
    std::vector<RestampCase> cases;
    for (Layout l : {Layout::ResourcesLast, Layout::BeforeRelocations, Layout::BeforeDebug, Layout::BeforeFixedSection,
                     Layout::NoResources, Layout::WithOverlay, Layout::WithSymbols, Layout::WithCertificate,
                     Layout::WithChecksum, Layout::BeforeBuildId, Layout::OtherMachine, Layout::DebugDataAppended})
        for (const Restamp &r : {largeSmallLarge, sameTwice})
            for (bool plus : {true, false}) cases.push_back({l, r, plus});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Layouts, ResourceRestamp, testing::ValuesIn(restamp_cases()),
                         [](const testing::TestParamInfo<RestampCase> &param) {
                             return std::string(layout_name(param.param.layout)) + "_" + param.param.sequence.name +
                                    (param.param.pe32plus ? "_PE32plus" : "_PE32");
                         });

TEST(ResourceRewriter, NeverLeavesADebugEntryStaleWhereItMayNotChangeIt)
{
    // The debug directory lies in .rdata, before the resources, which the same-program proof keeps
    // byte for byte; its entry names data in the appended bytes by file offset alone. The resource
    // section is last and has file room to give back.
    PeImage img = make_layout(Layout::ResourcesLast, true);
    PeSection &rsrc = img.sections[size_t(section_index(img, ".rsrc"))];
    rsrc.bytes.resize(0x600, 0);
    PeSection &rdata = img.sections[1];
    rdata.bytes.resize(0xE0, 0);
    rdata.virtualSize = 0xE0;
    put32(rdata.bytes, 0xB0 + 12, 2);
    put32(rdata.bytes, 0xB0 + 16, 24);
    put32(rdata.bytes, 0xB0 + 24, overlay_offset(img));
    img.dirRva[6] = 0x20B0;
    img.dirSize[6] = 28;
    img.overlay = pattern(24, 0xDD);
    const Bytes original = build_pe(img);
    const std::filesystem::path file = temp_file("debug_before_resources.exe");
    ASSERT_TRUE(write_file_bytes(file.string(), original));
    ASSERT_EQ(debug_data(original), std::vector<Bytes>{pattern(24, 0xDD)});

    // More room would move the appended data: refused, and the file is as it was.
    DWORD error = 0;
    EXPECT_FALSE(update_resources(file, tool_resources(7, "needs room"), false, &error));
    EXPECT_EQ(error, DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(read_file_bytes(file.string()), original) << "a refused update changed the file";

    // Less room: the section keeps its file room rather than move the data from under the entry.
    ASSERT_TRUE(update_resources(file, {Resource{RT_RCDATA_ID, Name(1), 0, {1, 2}}}, false, &error)) << error;
    const Bytes result = read_file_bytes(file.string());
    EXPECT_EQ(result.size(), original.size());
    EXPECT_EQ(debug_data(result), debug_data(original));
    std::string broken;
    EXPECT_EQ(loader_rules_lost(original, result, &broken), 0u) << broken;
    const char *why = nullptr;
    EXPECT_EQ(qel_icon_stamp_pe_check(original.data(), original.size(), result.data(), result.size(), &why), 0)
        << (why ? why : "");
}

TEST(ResourceRewriter, FailsCleanlyWithoutRoomForAnotherSectionHeader)
{
    // A bound import table kept right after the section table takes the room a new header needs.
    PeImage img = make_layout(Layout::BeforeFixedSection, true);
    const uint32_t slot = section_header_offset(img, uint32_t(img.sections.size()));
    img.dirRva[11] = slot;
    img.dirSize[11] = 0x28;
    Bytes original = build_pe(img);
    for (uint32_t i = 0; i < 0x28; ++i) original[slot + i] = uint8_t(0xB0 + i);
    const std::filesystem::path file = temp_file("no_room.exe");
    ASSERT_TRUE(write_file_bytes(file.string(), original));
    DWORD error = 0;
    EXPECT_FALSE(update_resources(file, tool_resources(7, "no room"), false, &error));
    EXPECT_EQ(error, DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(read_file_bytes(file.string()), original) << "a refused update changed the file";
}

#ifndef _WIN32
TEST(ResourceRewriter, LeavesTheFileAsItWasWhenItCannotGrow)
{
    // The process may not write past the file's current length: the reservation of the new
    // length fails before anything is written.
    const Bytes original = build_pe(make_layout(Layout::WithOverlay, true));
    const std::filesystem::path file = temp_file("cannot_grow.exe");
    ASSERT_TRUE(write_file_bytes(file.string(), original));
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limited = before;
    limited.rlim_cur = original.size();
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    DWORD error = 0;
    const bool updated = update_resources(file, tool_resources(7, "cannot grow"), false, &error);
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(updated);
    EXPECT_NE(error, 0u);
    EXPECT_EQ(read_file_bytes(file.string()), original) << "a failed update changed the file";
}
#endif

TEST(ResourceRewriter, RefusesAnUnsoundImageAndLeavesItAlone)
{
    // What the same-program check would refuse on the headers alone is refused before anything is
    // written: a rewrite could only make it worse, and the proof would refuse the icon for it.
    struct Row {
        const char *what;
        void (*change)(PeImage &img);
    };
    const Row rows[] = {
        {"sections that overlap in the image", [](PeImage &img) { img.sections[1].virtualSize = 0x1800; }},
        {"sections that leave a gap in the image",
         [](PeImage &img) {
             for (size_t k = 1; k < img.sections.size(); ++k) img.sections[k].virtualAddress += 0x1000;
             for (uint32_t &rva : img.dirRva)
                 if (rva >= img.sections[1].virtualAddress - 0x1000) rva += 0x1000;
         }},
        {"a section's raw data past the end of the file", [](PeImage &img) { img.fileSize = img.sections.back().rawPointer + 0x10; }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        PeImage img = make_layout(Layout::BeforeRelocations, true);
        r.change(img);
        const Bytes original = build_pe(img);
        const std::filesystem::path file = temp_file("unsound.exe");
        ASSERT_TRUE(write_file_bytes(file.string(), original));
        DWORD error = 0;
        EXPECT_FALSE(update_resources(file, tool_resources(1, "unsound"), false, &error));
        EXPECT_EQ(error, DWORD(ERROR_BAD_EXE_FORMAT));
        EXPECT_EQ(read_file_bytes(file.string()), original);
    }
}

TEST(ResourceRewriter, LaysOutNamesFirstSortedUpperCasedThenIdsAscending)
{
    const Bytes original = build_pe(make_layout(Layout::ResourcesLast, true));
    const std::filesystem::path file = temp_file("order.exe");
    ASSERT_TRUE(write_file_bytes(file.string(), original));
    std::vector<Resource> ops = {
        Resource{RT_RCDATA_ID, Name(20), 0, {1}},       Resource{RT_RCDATA_ID, Name(L"zeta"), 0, {2}},
        Resource{RT_RCDATA_ID, Name(3), 0x409, {3}},    Resource{RT_RCDATA_ID, Name(L"Alpha"), 0, {4}},
        Resource{RT_RCDATA_ID, Name(3), 0, {5}},        Resource{Name(L"MYTYPE"), Name(1), 0, {6}},
    };
    DWORD error = 0;
    ASSERT_TRUE(update_resources(file, ops, false, &error)) << error;
    const Bytes result = read_file_bytes(file.string());
    const std::vector<TreeEntry> tree = walk_tree(result);
    std::vector<std::string> order;
    for (const TreeEntry &e : tree) order.push_back(e.type + "/" + e.name + "/" + std::to_string(e.language));
    EXPECT_EQ(order, (std::vector<std::string>{"MYTYPE/1/0", "10/ALPHA/0", "10/ZETA/0", "10/1/0", "10/3/0",
                                               "10/3/1033", "10/20/0"}));
    for (const TreeEntry &e : tree) EXPECT_EQ(e.dataRva % 8, 0u) << "unaligned data for " << e.type << "/" << e.name;
    // Looked up without regard to case.
    DWORD findError = 0;
    EXPECT_TRUE(find_resource(file, Resource{RT_RCDATA_ID, Name(L"ZeTa"), 0, {}}, &findError).has_value());
    EXPECT_TRUE(find_resource(file, Resource{Name(L"mytype"), Name(L"#1"), 0, {}}, &findError).has_value());
}
#endif

}  // namespace
