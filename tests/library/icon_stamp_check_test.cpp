// The same-program check: a minimal valid program and its copy, changed one field per case.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "icon_stamp_tool.h"
#include "pe_builder.h"
#include "pe_format.h"
#include "test_bytes.h"

using namespace qel_test;

namespace {

const char *const kPass = nullptr;
// Each reason is compared with EXPECT_STREQ, so these strings must match the tool's text exactly.
const char *const kProgramNotPe = "the program is not a PE file";
const char *const kCopyNotPe = "the stamped copy is not a PE file";
const char *const kIdentity = "the machine, image base or entry point changed";
const char *const kNoResources = "the stamped copy has no resources";
const char *const kMoved = "an import, exception or TLS directory moved";
const char *const kOutside = "a section of the stamped copy lies outside the file or the image";
const char *const kOrder = "the stamped copy's sections overlap or are out of order";
const char *const kGap = "the stamped copy's sections leave a gap in its image";
const char *const kReloc = "the stamped copy's relocations lie outside its sections";
const char *const kSymbols = "the stamped copy's symbol table pointer lies inside its sections or past its end";
const char *const kMissing = "a section before the resources is missing";
const char *const kChanged = "a section before the resources changed its name, place or flags";
const char *const kProgramOutside = "a section of the program lies outside its file";
const char *const kBytes = "a section before the resources changed its bytes";
const char *const kAppended = "the data appended after the program's sections is missing or changed";

using Bytes = std::vector<uint8_t>;

// Finds a section by name and throws when it is missing, so a wrong name fails the test instead of
// indexing past the end.
PeSection &sec(PeImage &img, const char *name)
{
    const int i = section_index(img, name);
    if (i < 0) throw std::runtime_error(std::string("no section ") + name);
    return img.sections[size_t(i)];
}

// What a resource update does to the program: .rsrc grows, .reloc moves up behind it, SizeOfImage
// follows and the relocation directory points into the moved .reloc.
void grow_resources(PeImage &copy)
{
    PeSection &rsrc = sec(copy, ".rsrc");
    rsrc.bytes.resize(0x1800, 0x77);
    rsrc.virtualSize = 0x1800;
    copy.dirSize[kDirResource] = 0x1800;
    sec(copy, ".reloc").virtualAddress = 0x6000;
    copy.dirRva[kDirBaseReloc] = 0x6000;
    // A case below that sets SizeOfImage back to the program's 0x6000 after this growth fails as a
    // section outside the image.
    copy.sizeOfImage = 0;
}

// The copy ends in `n` symbol records after its last section's raw data.
void add_symbols(PeImage &copy, uint32_t count, uint32_t recordsInFile)
{
    // recordsInFile records of 0x53 are appended; `count` may claim more than that, which is how a
    // table running past the end is made.
    copy.overlay.assign(18 * size_t(recordsInFile), 0x53);
    copy.symbolCount = count;
    // The pointer is the built file's length minus the appended records, the first byte after the
    // last section's raw data.
    copy.symbolPointer = uint32_t(build_pe(copy).size() - copy.overlay.size());
}

// The program lists .rsrc before .data; in the copy .rsrc lies below .data, which keeps its index.
void list_resources_before_data(PeImage &p, PeImage &c)
{
    // In the minimal program index 2 is .data and index 3 is .rsrc; the swap is made in both files
    // so their section lists still agree before the copy's addresses change.
    std::swap(p.sections[2], p.sections[3]);
    std::swap(c.sections[2], c.sections[3]);
    sec(c, ".rsrc").virtualAddress = 0x2800;
    c.dirRva[kDirResource] = 0x2800;
    sec(c, ".reloc").virtualAddress = 0x4000;
    c.dirRva[kDirBaseReloc] = 0x4000;
}

// The length of headers plus raw section data: the offset at which appended data begins.
uint32_t raw_end(const PeImage &img)
{
    PeImage bare = img;
    bare.overlay.clear();
    bare.fileSize = 0;
    return uint32_t(build_pe(bare).size());
}

// One check case: `change` edits the built images, `patch` edits their bytes afterwards, `reason`
// is the expected text or kPass, and `pe32plus` chooses the optional header form of both programs.
struct PeCase {
    const char *fault;
    std::function<void(PeImage &program, PeImage &copy)> change;
    const char *reason;
    std::function<void(Bytes &program, Bytes &copy)> patch = nullptr;
    bool pe32plus = true;
};

// A file read in pieces: it fails its `failAt`-th read (counting from 1; 0 never), and notes any
// read the check should not have asked for.
struct PieceFile {
    const ExactBytes *bytes;
    int failAt = 0;
    int reads = 0;
    bool outsideAsked = false;
};

// Counts every call, including refused ones; the chosen read fails before any bounds test, and
// requests outside the file or of zero bytes are refused and flagged.
int read_piece(void *file, uint64_t at, void *to, size_t n)
{
    PieceFile *f = static_cast<PieceFile *>(file);
    ++f->reads;
    if (f->reads == f->failAt) return -1;
    // `n > size - at` is tested only after `at <= size`, so neither side can wrap the way `at + n`
    // could.
    if (at > f->bytes->size || n > f->bytes->size - at || n == 0) {
        f->outsideAsked = true;
        return -1;
    }
    std::memcpy(to, f->bytes->data() + at, n);
    return 0;
}

// The check on two files read in pieces, with room for the headers and two blocks of `block`
// bytes each (0: no room for blocks at all). Returns its result; `*why` as the check leaves it.
int check_in_pieces(PieceFile &a, PieceFile &b, size_t block, const char **why)
{
    const QelIconStampReader ra{read_piece, &a, a.bytes->size};
    const QelIconStampReader rb{read_piece, &b, b.bytes->size};
    size_t heads = 0;
    // -2 marks a failed room query, keeping it apart from the check's own -1 and 0.
    if (qel_icon_stamp_pe_check_room(&ra, &rb, &heads) != 0) return -2;
    // The work area is exactly the room asked for plus two blocks, so the check must fit its reads
    // into it.
    std::vector<uint8_t> work(heads + 2 * block);
    const int r = qel_icon_stamp_pe_check_read(&ra, &rb, work.data(), work.size(), why);
    EXPECT_FALSE(a.outsideAsked);
    EXPECT_FALSE(b.outsideAsked);
    return r;
}

void run_cases(const std::vector<PeCase> &cases)
{
    // Each case first checks whole buffers, then the same files read in pieces, and requires the
    // piece reads to give the same result and reason.
    for (const PeCase &c : cases) {
        SCOPED_TRACE(c.fault);
        PeImage program = minimal_program(c.pe32plus);
        PeImage copy = program;
        if (c.change) c.change(program, copy);
        Bytes a = build_pe(program);
        Bytes b = build_pe(copy);
        if (c.patch) c.patch(a, b);
        const ExactBytes x(a), y(b);
        // "untouched" detects a pass that writes a reason: on success `why` must still hold it.
        const char *why = "untouched";
        const int r = qel_icon_stamp_pe_check(x.data(), x.size, y.data(), y.size, &why);
        if (c.reason == kPass) {
            EXPECT_EQ(r, 0) << why;
            EXPECT_STREQ(why, "untouched");
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_STREQ(why, c.reason);
            // A null reason pointer must not change the result.
            EXPECT_EQ(qel_icon_stamp_pe_check(x.data(), x.size, y.data(), y.size, nullptr), -1);
        }
        // Read in pieces, in blocks of one byte, of an odd size, and larger than either file:
        // the same result and the same reason.
        for (size_t block : {size_t(1), size_t(7), size_t(1) << 20}) {
            SCOPED_TRACE("blocks of " + std::to_string(block));
            PieceFile pa{&x}, pb{&y};
            const char *inPieces = "untouched";
            EXPECT_EQ(check_in_pieces(pa, pb, block, &inPieces), r);
            EXPECT_STREQ(inPieces, why);
        }
    }
}

}  // namespace

TEST(PeCheck, StampedCopyWithGrownResourcesAndMovedRelocations)
{
    run_cases({
        {"unchanged copy", nullptr, kPass},
        {"unchanged PE32 copy", nullptr, kPass, nullptr, false},
        {"grown .rsrc, .reloc moved up", [](PeImage &, PeImage &c) { grow_resources(c); }, kPass},
        {"PE32: grown .rsrc, .reloc moved up", [](PeImage &, PeImage &c) { grow_resources(c); }, kPass, nullptr, false},
        {"grown, SizeOfImage left at the program's",
         [](PeImage &, PeImage &c) {
             grow_resources(c);
             c.sizeOfImage = 0x6000;
         },
         kOutside},
        {"grown, relocation directory left at the old place inside .rsrc",
         [](PeImage &p, PeImage &c) {
             // The old relocation RVA now lies inside the grown .rsrc; it passes because
             // relocations only have to lie inside some section.
             grow_resources(c);
             c.dirRva[kDirBaseReloc] = p.dirRva[kDirBaseReloc];
         },
         kPass},
        {"new bytes in .rsrc and .reloc are not compared",
         [](PeImage &, PeImage &c) {
             // Bytes of .rsrc and .reloc may differ, since the copy's resources are new and .reloc
             // moves.
             sec(c, ".rsrc").bytes[80] ^= 1;
             sec(c, ".reloc").bytes[0] ^= 1;
         },
         kPass},
    });
}

TEST(PeCheck, ParseFailures)
{
    // Returns two patches that apply `f` to the program or to the copy, so each parse fault is
    // checked against both files and their own reason.
    auto both = [](std::function<void(Bytes &)> f) {
        return std::pair<std::function<void(Bytes &, Bytes &)>, std::function<void(Bytes &, Bytes &)>>(
            [f](Bytes &a, Bytes &) { f(a); }, [f](Bytes &, Bytes &b) { f(b); });
    };
    struct ParseCase {
        const char *fault;
        std::function<void(Bytes &)> patch;
        bool parses;
    };
    // Constants: the cases use them without a capture.
    static constexpr uint32_t pe = 0x80, coff = pe + kQelPeSignatureSize, opt = coff + kQelCoffHeaderSize;
    // A PE file needs 64 DOS bytes, a 24-byte signature and COFF header, an optional header of at
    // least 24 bytes with a PE32 or PE32+ magic, room for every directory it counts, at most 16
    // directories, and at least one section whose table fits in the file.
    const std::vector<ParseCase> cases = {
        {"63 bytes", [](Bytes &f) { f.resize(63); }, false},
        {"no MZ", [](Bytes &f) { f[0] = 'Z'; }, false},
        {"e_lfanew leaves 23 bytes", [](Bytes &f) { put32(f, kQelDosPeOffset, uint32_t(f.size() - 23)); }, false},
        {"e_lfanew leaves 24 bytes (the signature test follows)", [](Bytes &f) { put32(f, kQelDosPeOffset, uint32_t(f.size() - 24)); }, false},
        {"e_lfanew past the end", [](Bytes &f) { put32(f, kQelDosPeOffset, uint32_t(f.size() + 1)); }, false},
        {"e_lfanew 0xFFFFFFFF", [](Bytes &f) { put32(f, kQelDosPeOffset, 0xFFFFFFFFu); }, false},
        {"signature PE 0 1", [](Bytes &f) { f[pe + 3] = 1; }, false},
        {"optional header below 24 bytes",
         [](Bytes &f) { put16(f, coff + kQelCoffOptionalSize, kQelOptCommonSize - 1); }, false},
        {"optional header past the end", [](Bytes &f) { put16(f, coff + kQelCoffOptionalSize, 0xFFFF); }, false},
        {"magic 0x107", [](Bytes &f) { put16(f, opt + kQelOptMagic, 0x107); }, false},
        {"PE32+ magic with a PE32-sized header",
         [](Bytes &f) {
             put16(f, coff + kQelCoffOptionalSize, kQelOptDirectories64 - 1);
             put32(f, opt + kQelOptDirectoryCount64, 0);
         },
         false},
        {"PE32+ with 16 directories and no room for the last",
         [](Bytes &f) {
             put16(f, coff + kQelCoffOptionalSize, kQelOptDirectories64 + kQelDirectoryEntrySize * kQelDirectoryMax - 1);
         }, false},
        {"17 directories", [](Bytes &f) { put32(f, opt + kQelOptDirectoryCount64, kQelDirectoryMax + 1); }, false},
        {"no sections", [](Bytes &f) { put16(f, coff + kQelCoffSectionCount, 0); }, false},
        {"section table past the end", [](Bytes &f) { put16(f, coff + kQelCoffSectionCount, 0xFFFF); }, false},
        {"untouched", [](Bytes &) {}, true},
    };
    for (const ParseCase &c : cases) {
        // Each fault runs twice: patched in the program it must give kProgramNotPe, in the copy
        // kCopyNotPe; the untouched case passes both ways.
        auto [asProgram, asCopy] = both(c.patch);
        run_cases({
            {c.fault, nullptr, c.parses ? kPass : kProgramNotPe, asProgram},
            {c.fault, nullptr, c.parses ? kPass : kCopyNotPe, asCopy},
        });
    }
    // The program is looked at first.
    run_cases({{"both broken", nullptr, kProgramNotPe, [](Bytes &a, Bytes &b) {
                    a[0] = 0;
                    b[0] = 0;
                }}});
    const ExactBytes good(build_pe(minimal_program()));
    const char *why = nullptr;
    // A null program, or a null copy with a size, is reported as not a PE file.
    EXPECT_EQ(qel_icon_stamp_pe_check(nullptr, 0, good.data(), good.size, &why), -1);
    EXPECT_STREQ(why, kProgramNotPe);
    EXPECT_EQ(qel_icon_stamp_pe_check(good.data(), good.size, nullptr, 4096, &why), -1);
    EXPECT_STREQ(why, kCopyNotPe);
}

TEST(PeCheck, ParseBoundsOfTheHeaders)
{
    // A file that ends with its section table: exactly at the end parses, one byte short does not.
    auto headers_only = [](PeImage &p, PeImage &c) {
        for (PeImage *img : {&p, &c}) {
            for (PeSection &s : img->sections) {
                s.bytes.clear();
                s.rawSize = 0;
            }
            // The file ends right after the section table: section_header_offset with the section
            // count is the table's end.
            img->fileSize = section_header_offset(*img, uint32_t(img->sections.size()));
        }
    };
    run_cases({
        {"section table ends at the end", headers_only, kPass},
        {"section table one byte past the end",
         [headers_only](PeImage &p, PeImage &c) {
             headers_only(p, c);
             c.fileSize -= 1;
         },
         kCopyNotPe},
        {"16 directories fill the optional header exactly", [](PeImage &, PeImage &c) { c.sizeOfOptionalHeader = 240; }, kPass},
        {"PE32 with 16 directories and no room for the last",
         [](PeImage &, PeImage &c) { c.sizeOfOptionalHeader = 96 + 8 * 16 - 1; }, kCopyNotPe, nullptr, false},
        {"fewer directories and a longer optional header",
         [](PeImage &, PeImage &c) {
             // Only the counted directories have to fit: 13 of them in a 240-byte header pass.
             c.numberOfRvaAndSizes = 13;
             c.sizeOfOptionalHeader = 240;
         },
         kPass},
    });
}

TEST(PeCheck, MachineImageBaseAndEntry)
{
    run_cases({
        {"machine", [](PeImage &, PeImage &c) { c.machine = 0xAA64; }, kIdentity},
        {"image base, high half", [](PeImage &, PeImage &c) { c.imageBase += 0x100000000ull; }, kIdentity},
        {"image base, low half", [](PeImage &, PeImage &c) { c.imageBase += 0x10000; }, kIdentity},
        {"entry point", [](PeImage &, PeImage &c) { c.entry += 1; }, kIdentity},
        {"PE32 program, PE32+ copy of another machine",
         [](PeImage &p, PeImage &c) {
             // The PE32 program differs from the PE32+ copy in machine, so identity fails even
             // with equal image bases.
             p = minimal_program(false);
             c.imageBase = p.imageBase;
         },
         kIdentity},
        {"PE32 program, PE32+ copy that agrees in machine, base and entry",
         [](PeImage &p, PeImage &c) {
             p = minimal_program(false);
             p.machine = c.machine;
             // A PE32 image base is 32 bits, so the copy's base is cut to its low half; the TLS
             // size is copied so the kept directories agree too.
             p.imageBase = c.imageBase & 0xFFFFFFFFu;
             c.imageBase = p.imageBase;
             p.dirSize[kDirTls] = c.dirSize[kDirTls];
         },
         kPass},
        {"identity is checked before the resources",
         [](PeImage &, PeImage &c) {
             // Both the entry point and the resource directory are broken, and the identity reason
             // wins, so identity is checked first.
             c.entry = 0;
             c.dirRva[kDirResource] = 0;
         },
         kIdentity},
    });
}

TEST(PeCheck, ResourceDirectoryAndKeptDirectories)
{
    // The resource directory is entry 2, so two directories leave none. With three, the copy lacks
    // the exception, TLS and IAT entries the program has, which counts as moved; a program with 12
    // directories compares as having an empty IAT.
    std::vector<PeCase> cases = {
        {"no resource RVA", [](PeImage &, PeImage &c) { c.dirRva[kDirResource] = 0; }, kNoResources},
        {"no resource size", [](PeImage &, PeImage &c) { c.dirSize[kDirResource] = 0; }, kNoResources},
        {"only two directories", [](PeImage &, PeImage &c) { c.numberOfRvaAndSizes = 2; }, kNoResources},
        {"three directories", [](PeImage &, PeImage &c) { c.numberOfRvaAndSizes = 3; }, kMoved},
        {"resource directory moved", [](PeImage &, PeImage &c) { c.dirRva[kDirResource] += 8; }, kPass},
        {"program without 13 directories, copy with an IAT",
         [](PeImage &p, PeImage &) { p.numberOfRvaAndSizes = 12; }, kMoved},
        {"program without 13 directories, copy with an empty IAT entry",
         [](PeImage &p, PeImage &c) {
             p.numberOfRvaAndSizes = 12;
             c.dirRva[kDirIat] = 0;
             c.dirSize[kDirIat] = 0;
         },
         kPass},
        {"moved directory reported before broken sections",
         [](PeImage &, PeImage &c) {
             c.dirRva[kDirImport] += 4;
             sec(c, ".reloc").virtualAddress = 0x1000;
             c.sizeOfImage = 1;
         },
         kMoved},
    };
    // The import, exception, TLS and IAT entries must keep both RVA and size; each is changed in
    // RVA, in size, and emptied.
    for (unsigned d : {kDirImport, kDirException, kDirTls, kDirIat}) {
        cases.push_back({"RVA changed", [d](PeImage &, PeImage &c) { c.dirRva[d] += 4; }, kMoved});
        cases.push_back({"size changed", [d](PeImage &, PeImage &c) { c.dirSize[d] += 1; }, kMoved});
        cases.push_back({"emptied", [d](PeImage &, PeImage &c) {
                             c.dirRva[d] = 0;
                             c.dirSize[d] = 0;
                         },
                         kMoved});
    }
    // Entries outside those four may change freely.
    for (unsigned d : {0u, 4u, 6u, 10u, 15u}) {
        cases.push_back({"other directory changed", [d](PeImage &, PeImage &c) {
                             c.dirRva[d] = 0x4000;
                             c.dirSize[d] = 8;
                         },
                         kPass});
    }
    run_cases(cases);
}

TEST(PeCheck, CopySectionsInsideFileAndImage)
{
    run_cases({
        {"raw data ends exactly at the end", nullptr, kPass},
        {"raw data one byte past the end", [](PeImage &, PeImage &c) { c.fileSize = raw_end(c) - 1; }, kOutside},
        {"raw data starting past the end",
         [](PeImage &, PeImage &c) {
             c.fileSize = raw_end(c);
             sec(c, ".reloc").rawPointer = c.fileSize + 0x200;
         },
         kOutside},
        {"no raw data: its raw pointer is not looked at",
         [](PeImage &, PeImage &c) {
             // A raw size of 0 means no raw data, so a raw pointer of 0xFFFFFE00 is not tested
             // against the file.
             c.sections.push_back({".bss", 0x6000, 0x100, 0xFFFFFE00u, 0, kSectionData, {}});
         },
         kPass},
        {"image end equal to SizeOfImage", [](PeImage &, PeImage &c) { c.sizeOfImage = 0x5200; }, kPass},
        {"image end one byte past SizeOfImage", [](PeImage &, PeImage &c) { c.sizeOfImage = 0x51FF; }, kOutside},
        {"image end counts the virtual size when it is larger",
         [](PeImage &, PeImage &c) {
             sec(c, ".reloc").virtualSize = 0x300;
             c.sizeOfImage = 0x52FF;
         },
         kOutside},
        {"section at the top of the address space",
         [](PeImage &, PeImage &c) {
             // 0xFFFFF000 + 0x2000 passes 2^32; the check must not wrap that end to 0x1000 and
             // accept it.
             c.sections.push_back({".high", 0xFFFFF000u, 0x2000, 0, 0, kSectionData, {}});
             c.sizeOfImage = 0xFFFFFFFFu;
         },
         kOutside},
    });
}

TEST(PeCheck, CopySectionOrder)
{
    // Sections must follow in rising address order without overlap: .rsrc at 0x4000 with a virtual
    // size of 0x1000 touches .reloc at 0x5000, and 0x1001 overlaps it.
    run_cases({
        {"touching sections", [](PeImage &, PeImage &c) { sec(c, ".rsrc").virtualSize = 0x1000; }, kPass},
        {"overlap by one byte", [](PeImage &, PeImage &c) { sec(c, ".rsrc").virtualSize = 0x1001; }, kOrder},
        {"out of order",
         [](PeImage &, PeImage &c) {
             sec(c, ".rsrc").virtualAddress = 0x5000;
             sec(c, ".reloc").virtualAddress = 0x4000;
             c.dirRva[kDirResource] = 0x5000;
             c.dirRva[kDirBaseReloc] = 0x4000;
         },
         kOrder},
        {"span is the virtual size when raw data is larger",
         [](PeImage &, PeImage &c) { c.sections.push_back({".next", 0x500C, 4, 0, 0, kSectionData, {}}); }, kPass},
        {"span is the raw size when the virtual size is 0",
         [](PeImage &, PeImage &c) {
             sec(c, ".reloc").virtualSize = 0;
             // With a virtual size of 0, .reloc spans its raw size 0x200 up to 0x5200, so .next at
             // 0x51FF overlaps.
             c.sections.push_back({".next", 0x51FF, 4, 0, 0, kSectionData, {}});
         },
         kOrder},
        {"raw data out of order is not tested",
         [](PeImage &, PeImage &c) {
             sec(c, ".reloc").rawPointer = 0xA00;
             sec(c, ".rsrc").rawPointer = 0xC00;
         },
         kPass},
        {"a gap of one section alignment",
         [](PeImage &, PeImage &c) {
             // Each section must begin exactly at the previous one's end rounded up to the 0x1000
             // alignment: .rsrc ending at or below 0x5000 rounds to 0x5000, so .reloc at 0x6000 or
             // 0x5001 leaves a gap.
             sec(c, ".reloc").virtualAddress = 0x6000;
             c.dirRva[kDirBaseReloc] = 0x6000;
         },
         kGap},
        {"next section one byte past the rounded end",
         [](PeImage &, PeImage &c) {
             sec(c, ".reloc").virtualAddress = 0x5001;
             c.dirRva[kDirBaseReloc] = 0x5001;
         },
         kGap},
        {"virtual size 0: the raw size is rounded up",
         [](PeImage &, PeImage &c) {
             // With no virtual size, .rsrc's raw size 0x1200 from 0x4000 rounds up to 0x6000, so
             // .reloc at 0x6000 fits and at 0x7000 leaves a gap.
             sec(c, ".rsrc").virtualSize = 0;
             sec(c, ".rsrc").rawSize = 0x1200;
             sec(c, ".reloc").virtualAddress = 0x6000;
             c.dirRva[kDirBaseReloc] = 0x6000;
         },
         kPass},
        {"virtual size 0: a gap after the rounded raw size",
         [](PeImage &, PeImage &c) {
             sec(c, ".rsrc").virtualSize = 0;
             sec(c, ".rsrc").rawSize = 0x1200;
             sec(c, ".reloc").virtualAddress = 0x7000;
             c.dirRva[kDirBaseReloc] = 0x7000;
         },
         kGap},
        {"an overlap is told before an earlier gap",
         [](PeImage &, PeImage &c) {
             // .rsrc moved to 0x5000 leaves a gap after .data and also overlaps .reloc by one byte
             // at 0x6000; the overlap is reported, so order is checked over all sections before
             // gaps.
             sec(c, ".rsrc").virtualAddress = 0x5000;
             c.dirRva[kDirResource] = 0x5000;
             sec(c, ".rsrc").virtualSize = 0x1001;
             sec(c, ".reloc").virtualAddress = 0x6000;
             c.dirRva[kDirBaseReloc] = 0x6000;
         },
         kOrder},
        {"gap is checked before relocations",
         [](PeImage &, PeImage &c) {
             sec(c, ".reloc").virtualAddress = 0x6000;
             c.dirRva[kDirBaseReloc] = 0x9000;
         },
         kGap},
        {"order is checked before relocations",
         [](PeImage &, PeImage &c) {
             sec(c, ".rsrc").virtualSize = 0x1001;
             c.dirRva[kDirBaseReloc] = 0x9000;
         },
         kOrder},
    });
}

TEST(PeCheck, RelocationsInsideOneSection)
{
    // A relocation directory, when present, must lie inside one section: .reloc's virtual size is
    // 12, so a size of 13 runs one byte out, and running across a touching boundary also fails.
    run_cases({
        {"no relocation directory",
         [](PeImage &, PeImage &c) {
             c.dirRva[kDirBaseReloc] = 0;
             c.dirSize[kDirBaseReloc] = 0;
         },
         kPass},
        {"ends exactly at the section's end", nullptr, kPass},
        {"one byte past the section's virtual size",
         [](PeImage &, PeImage &c) { c.dirSize[kDirBaseReloc] = 13; }, kReloc},
        {"outside every section", [](PeImage &, PeImage &c) { c.dirRva[kDirBaseReloc] = 0x8000; }, kReloc},
        {"in another section", [](PeImage &, PeImage &c) { c.dirRva[kDirBaseReloc] = 0x3010; }, kPass},
        {"runs over into the next, touching section",
         [](PeImage &, PeImage &c) {
             sec(c, ".rsrc").virtualSize = 0x1000;
             c.dirRva[kDirBaseReloc] = 0x4FF8;
             c.dirSize[kDirBaseReloc] = 0x10;
         },
         kReloc},
        {"virtual size 0: measured by the raw size",
         [](PeImage &, PeImage &c) {
             sec(c, ".reloc").virtualSize = 0;
             // With a virtual size of 0 the section is measured by its 0x200 raw bytes: 0x200 fits
             // and 0x201 does not.
             c.dirSize[kDirBaseReloc] = 0x200;
         },
         kPass},
        {"virtual size 0: one byte past the raw size",
         [](PeImage &, PeImage &c) {
             sec(c, ".reloc").virtualSize = 0;
             c.dirSize[kDirBaseReloc] = 0x201;
         },
         kReloc},
        {"RVA 0 with a size",
         [](PeImage &, PeImage &c) {
             // An RVA of 0 is not taken as absent once a size is given; it passes only inside a
             // section starting at address 0.
             c.dirRva[kDirBaseReloc] = 0;
             c.dirSize[kDirBaseReloc] = 0x10;
         },
         kReloc},
        {"RVA 0 inside a section at address 0",
         [](PeImage &p, PeImage &c) {
             for (PeImage *img : {&p, &c})
                 img->sections.insert(img->sections.begin(), PeSection{".head", 0, 0x1000, 0, 0, kSectionRdata, {}});
             c.dirRva[kDirBaseReloc] = 0;
             c.dirSize[kDirBaseReloc] = 0x10;
         },
         kPass},
        {"size near 4 GiB does not wrap",
         [](PeImage &, PeImage &c) { c.dirSize[kDirBaseReloc] = 0xFFFFFFFFu; }, kReloc},
    });
}

TEST(PeCheck, SymbolTablePointer)
{
    // A pointer of 0 means no symbol table, whatever the count. Otherwise the table must start at
    // or after the sections' raw data and its count times 18 bytes must fit before the end of the
    // file.
    run_cases({
        {"pointer 0 with any count", [](PeImage &, PeImage &c) { c.symbolCount = 1000; }, kPass},
        {"symbols right after the sections", [](PeImage &, PeImage &c) { add_symbols(c, 3, 3); }, kPass},
        {"one record more than the file holds", [](PeImage &, PeImage &c) { add_symbols(c, 4, 3); }, kSymbols},
        {"pointer inside the sections' raw data",
         [](PeImage &, PeImage &c) {
             add_symbols(c, 3, 3);
             c.symbolPointer -= 1;
         },
         kSymbols},
        {"pointer equal to the file's length with no symbols",
         [](PeImage &, PeImage &c) {
             add_symbols(c, 0, 2);
             // Two records take 36 bytes, so the pointer now equals the file's length; with a
             // count of 0 that passes, and one byte further fails.
             c.symbolPointer += 36;
         },
         kPass},
        {"pointer past the end",
         [](PeImage &, PeImage &c) {
             add_symbols(c, 0, 2);
             c.symbolPointer += 37;
         },
         kSymbols},
        {"count near 4 Gi does not wrap",
         [](PeImage &, PeImage &c) { add_symbols(c, 0xFFFFFFFFu, 3); }, kSymbols},
        {"raw end of a section listed early counts",
         [](PeImage &, PeImage &c) {
             // .text's raw data placed last in the file: the symbols must come after it.
             add_symbols(c, 1, 1);
             // The symbols must start after the largest raw end of any section, not after the
             // section listed last: .text's raw data now begins at the pointer.
             sec(c, ".text").rawPointer = c.symbolPointer;
         },
         kSymbols},
    });
}

TEST(PeCheck, SectionsBeforeTheResources)
{
    // Sections listed before the resources must keep every header field named here and all their
    // raw bytes, padding included; the file offset of those bytes may change.
    run_cases({
        {"name", [](PeImage &, PeImage &c) { sec(c, ".data").name = ".datb"; }, kChanged},
        {"name, eighth byte", [](PeImage &p, PeImage &c) {
             // The name is compared over all eight bytes of the field, so a change only in the
             // eighth is found.
             sec(p, ".data").name = ".data123";
             sec(c, ".data").name = ".data124";
         },
         kChanged},
        {"virtual size", [](PeImage &, PeImage &c) { sec(c, ".data").virtualSize += 1; }, kChanged},
        {"virtual address", [](PeImage &, PeImage &c) { sec(c, ".text").virtualAddress += 0x100; }, kChanged},
        {"raw size", [](PeImage &, PeImage &c) { sec(c, ".rdata").rawSize = 0x400; }, kChanged},
        {"flags", [](PeImage &, PeImage &c) { sec(c, ".text").characteristics |= 0x80000000u; }, kChanged},
        {"bytes", [](PeImage &, PeImage &c) { sec(c, ".rdata").bytes[0x95] ^= 0x20; }, kBytes},
        {"bytes in the padding of the raw data", [](PeImage &, PeImage &c) { sec(c, ".text").bytes.resize(0x200, 1); }, kBytes},
        {"same bytes at another file offset",
         [](PeImage &, PeImage &c) { sec(c, ".text").rawPointer = 0x1000; }, kPass},
        {"program's section exactly at its file's end",
         [](PeImage &p, PeImage &) { p.fileSize = 0xA00; }, kPass},
        {"program's section one byte past its file's end",
         [](PeImage &p, PeImage &) { p.fileSize = 0x9FF; }, kProgramOutside},
        {"uninitialised data is compared by its header only",
         [](PeImage &p, PeImage &c) {
             // A .bss with no raw bytes passes with raw pointers 0x10 and 0x12345678, so its raw
             // pointer is not compared.
             p.sections.insert(p.sections.begin() + 3, PeSection{".bss", 0x3800, 0x100, 0x10, 0, kSectionData, {}});
             c.sections.insert(c.sections.begin() + 3, PeSection{".bss", 0x3800, 0x100, 0x12345678, 0, kSectionData, {}});
         },
         kPass},
        {"a missing section",
         [](PeImage &p, PeImage &c) {
             // A program without a resource directory has all its sections compared, so a copy
             // keeping only three of them misses one.
             p.dirRva[kDirResource] = 0;
             p.dirSize[kDirResource] = 0;
             c.sections.resize(3);
             c.dirRva[kDirBaseReloc] = 0;
             c.dirSize[kDirBaseReloc] = 0;
         },
         kMissing},
        {"sections at the resources' address and above are passed over",
         [](PeImage &p, PeImage &c) { list_resources_before_data(p, c); }, kPass},
        {"the walk goes on after a passed-over section",
         [](PeImage &p, PeImage &c) {
             // After swapping, .rsrc is passed over as lying at the resources' address or above,
             // but the walk still reaches .data and finds its changed byte.
             list_resources_before_data(p, c);
             sec(c, ".data").bytes[0] ^= 1;
         },
         kBytes},
    });
}

TEST(PeCheck, ProgramWithoutResourceDirectory)
{
    // Removes .rsrc from both files and moves .reloc down to 0x4000 to close the gap, leaving a
    // program with no resources.
    auto no_resources = [](PeImage &p, PeImage &c) {
        for (PeImage *img : {&p, &c}) {
            img->sections.erase(img->sections.begin() + section_index(*img, ".rsrc"));
            img->dirRva[kDirResource] = 0;
            img->dirSize[kDirResource] = 0;
            sec(*img, ".reloc").virtualAddress = 0x4000;
            img->dirRva[kDirBaseReloc] = 0x4000;
        }
    };
    auto new_section_last = [no_resources](PeImage &p, PeImage &c) {
        no_resources(p, c);
        // The copy appends a new .rsrc at 0x5000 holding a one-entry resource tree; its virtual
        // size and directory size are the tree's length.
        c.sections.push_back({".rsrc", 0x5000, 0, 0, 0, kSectionRdata, one_entry_resource_tree(0x5000, {1, 2})});
        c.sections.back().virtualSize = uint32_t(c.sections.back().bytes.size());
        c.dirRva[kDirResource] = 0x5000;
        c.dirSize[kDirResource] = c.sections.back().virtualSize;
    };
    run_cases({
        {"the copy adds its resources after the last section", new_section_last, kPass},
        {"every section is compared, .reloc included",
         [new_section_last](PeImage &p, PeImage &c) {
             new_section_last(p, c);
             sec(c, ".reloc").bytes[0] ^= 1;
         },
         kBytes},
        {"the new resource section takes an existing section's index",
         [no_resources](PeImage &p, PeImage &c) {
             no_resources(p, c);
             PeSection rsrc{".rsrc", 0x4000, 0, 0, 0, kSectionRdata, one_entry_resource_tree(0x4000, {1, 2})};
             rsrc.virtualSize = uint32_t(rsrc.bytes.size());
             // Inserted at index 3, the new .rsrc shifts .reloc to index 4, so the section at
             // index 3 no longer matches the program's.
             c.sections.insert(c.sections.begin() + 3, rsrc);
             sec(c, ".reloc").virtualAddress = 0x5000;
             c.dirRva[kDirResource] = 0x4000;
             c.dirSize[kDirResource] = rsrc.virtualSize;
         },
         kChanged},
        {"the copy has fewer sections",
         [no_resources](PeImage &p, PeImage &c) {
             no_resources(p, c);
             c.sections.pop_back();
             c.dirRva[kDirResource] = 0x3000;
             c.dirSize[kDirResource] = 0x10;
             c.dirRva[kDirBaseReloc] = 0;
             c.dirSize[kDirBaseReloc] = 0;
         },
         kMissing},
    });
}

namespace {

// Byte i is from + 7i, wrapping at 256: neighbouring bytes always differ, so a cut, a shift or a
// flipped byte changes the run.
Bytes counting(size_t n, uint8_t from)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(from + i * 7);
    return out;
}

// A certificate table as a signature stores it: its length, revision 2.0, type PKCS#7, then bytes.
Bytes certificate(size_t n, uint8_t from)
{
    Bytes out = counting(n, from);
    put32(out, 0, uint32_t(n));
    put16(out, 4, 0x0200);
    put16(out, 6, 0x0002);
    return out;
}

// `data` after the sections' raw data, then `cert`; directory 4 names the table when `named`.
void append(PeImage &img, const Bytes &data, const Bytes &cert = {}, bool named = true)
{
    img.overlay = data;
    img.overlay.insert(img.overlay.end(), cert.begin(), cert.end());
    if (named && !cert.empty()) {
        // The certificate directory holds a file offset: the start of the raw-data end plus
        // `data`, where `cert` begins.
        img.dirRva[kDirSecurity] = raw_end(img) + uint32_t(data.size());
        img.dirSize[kDirSecurity] = uint32_t(cert.size());
    }
}

Bytes without_last(Bytes b) { b.pop_back(); return b; }
Bytes without_first(Bytes b) { b.erase(b.begin()); return b; }
Bytes flipped(Bytes b, size_t at) { b[at] ^= 1; return b; }
Bytes joined(Bytes a, const Bytes &b) { a.insert(a.end(), b.begin(), b.end()); return a; }

}  // namespace

TEST(PeCheck, AppendedDataEndsTheCopy)
{
    // The program's appended data must reappear at the very end of the copy, byte for byte;
    // anything the copy places between its sections and those bytes, such as 0x1D0 zeros or three
    // bytes of its own, is allowed.
    const Bytes data = counting(1000, 3);
    run_cases({
        {"kept", [&](PeImage &p, PeImage &c) { append(p, data); append(c, data); }, kPass},
        {"kept in a PE32 copy", [&](PeImage &p, PeImage &c) { append(p, data); append(c, data); }, kPass, nullptr,
         false},
        {"moved by the resource section's growth",
         [&](PeImage &p, PeImage &c) {
             append(p, data);
             grow_resources(c);
             append(c, data);
         },
         kPass},
        {"moved, behind zeros that keep its file alignment",
         [&](PeImage &p, PeImage &c) {
             append(p, data);
             grow_resources(c);
             append(c, joined(Bytes(0x1D0, 0), data));
         },
         kPass},
        {"missing", [&](PeImage &p, PeImage &) { append(p, data); }, kAppended},
        {"missing after the growth",
         [&](PeImage &p, PeImage &c) {
             append(p, data);
             grow_resources(c);
         },
         kAppended},
        {"last byte cut", [&](PeImage &p, PeImage &c) { append(p, data); append(c, without_last(data)); }, kAppended},
        {"first byte cut", [&](PeImage &p, PeImage &c) { append(p, data); append(c, without_first(data)); },
         kAppended},
        {"first byte changed", [&](PeImage &p, PeImage &c) { append(p, data); append(c, flipped(data, 0)); },
         kAppended},
        {"last byte changed", [&](PeImage &p, PeImage &c) { append(p, data); append(c, flipped(data, 999)); },
         kAppended},
        {"something after it in the copy",
         [&](PeImage &p, PeImage &c) {
             append(p, data);
             append(c, joined(data, {0}));
         },
         kAppended},
        {"the copy's own appended data before it",
         [&](PeImage &p, PeImage &c) {
             append(p, data);
             append(c, joined({1, 2, 3}, data));
         },
         kPass},
        {"a program without appended data, a copy with some", [&](PeImage &, PeImage &c) { append(c, data); }, kPass},
        {"it may not lie inside the copy's last section",
         [&](PeImage &p, PeImage &) { append(p, Bytes(16, 0)); },  // as .reloc ends: zero padding
         kAppended},
        {"the reason comes after every other check",
         [&](PeImage &p, PeImage &c) {
             // Both appended data are missing and .text changed; the byte reason is reported, so
             // appended data is checked last.
             append(p, data);
             sec(c, ".text").bytes[0] ^= 1;
         },
         kBytes},
    });
}

TEST(PeCheck, AppendedDataAndCertificateTables)
{
    const Bytes data = counting(1000, 3);
    const Bytes cert = certificate(0x48, 0x90);
    const Bytes otherCert = certificate(0x30, 0x20);
    // A certificate table named by directory 4 that ends its file is left out before comparing, in
    // the program and in the copy; a table that does not reach the end, or has size 0, counts as
    // appended data.
    run_cases({
        {"the program's table at its end is left out: dropped by the writer",
         [&](PeImage &p, PeImage &c) {
             append(p, data, cert);
             append(c, data);
         },
         kPass},
        {"the program's table alone is left out",
         [&](PeImage &p, PeImage &) { append(p, {}, cert); }, kPass},
        {"the program's table kept in the copy",
         [&](PeImage &p, PeImage &c) {
             append(p, data, cert);
             append(c, data, cert);
         },
         kPass},
        {"the copy's own table at its end is left out",
         [&](PeImage &p, PeImage &c) {
             append(p, data);
             append(c, data, otherCert);
         },
         kPass},
        {"moved by the growth, the program's table dropped",
         [&](PeImage &p, PeImage &c) {
             append(p, data, cert);
             grow_resources(c);
             append(c, data);
         },
         kPass},
        {"missing, the program signed", [&](PeImage &p, PeImage &) { append(p, data, cert); }, kAppended},
        {"missing, the copy signed",
         [&](PeImage &p, PeImage &c) {
             append(p, data);
             append(c, {}, otherCert);
         },
         kAppended},
        {"shortened before the program's table",
         [&](PeImage &p, PeImage &c) {
             append(p, data, cert);
             append(c, without_last(data));
         },
         kAppended},
        {"shortened before the copy's table",
         [&](PeImage &p, PeImage &c) {
             append(p, data);
             append(c, without_last(data), otherCert);
         },
         kAppended},
        {"changed by one byte, both signed",
         [&](PeImage &p, PeImage &c) {
             append(p, data, cert);
             append(c, flipped(data, 500), cert);
         },
         kAppended},
        {"the copy's table bytes left behind but no longer named",
         [&](PeImage &p, PeImage &c) {
             append(p, data, cert);
             // The copy's table bytes follow the data but directory 4 does not name them, so they
             // are data after the program's bytes and the copy no longer ends with them.
             append(c, data, cert, false);
         },
         kAppended},
        {"a table that does not end the program is appended data",
         [&](PeImage &p, PeImage &c) {
             append(p, data, joined(cert, {9, 9, 9, 9, 9, 9, 9, 9}));
             // The program's table is named with its 0x48 bytes, so the eight 9s after it stay
             // appended data the copy must end with.
             p.dirSize[kDirSecurity] = uint32_t(cert.size());
             append(c, joined(data, {9, 9, 9, 9, 9, 9, 9, 9}));
         },
         kAppended},
        {"...and kept with what follows it, it passes",
         [&](PeImage &p, PeImage &c) {
             append(p, data, joined(cert, {9, 9, 9, 9, 9, 9, 9, 9}));
             p.dirSize[kDirSecurity] = uint32_t(cert.size());
             c.overlay = p.overlay;
         },
         kPass},
        {"a table one byte short of the copy's end is not left out",
         [&](PeImage &p, PeImage &c) {
             append(p, data);
             append(c, data, otherCert);
             // The copy's table now ends one byte before the copy does, so it is not left out and
             // its bytes follow the program's data.
             c.dirSize[kDirSecurity] -= 1;
         },
         kAppended},
        {"a table of size 0 is none",
         [&](PeImage &p, PeImage &c) {
             append(p, data, cert);
             p.dirSize[kDirSecurity] = 0;
             append(c, data);
         },
         kAppended},
    });
}

TEST(PeCheck, AppendedSymbolsKeptWithTheirPointerCleared)
{
    // What the tool does with a program built with symbols: the writer moves them with the
    // appended data, and the copy's pointer is then cleared; the bytes stay the same.
    const Bytes symbols = counting(18 * 5 + 40, 11);
    run_cases({
        {"moved and cleared",
         [&](PeImage &p, PeImage &c) {
             // The symbols are part of the appended data, so moving them with that data passes
             // even though the copy's pointer is 0, and dropping them fails.
             append(p, symbols);
             p.symbolPointer = raw_end(p);
             p.symbolCount = 5;
             grow_resources(c);
             append(c, symbols);
         },
         kPass},
        {"dropped and cleared",
         [&](PeImage &p, PeImage &) {
             append(p, symbols);
             p.symbolPointer = raw_end(p);
             p.symbolCount = 5;
         },
         kAppended},
    });
}

// A read that fails is neither a pass nor a finding about the files: the check names the file that
// could not be read, whichever read it was, and asks for nothing outside either file.
TEST(PeCheckInPieces, ReadsThatFail)
{
    PeImage program = minimal_program();
    append(program, counting(5000, 3));
    PeImage copy = program;
    grow_resources(copy);
    const ExactBytes x(build_pe(program)), y(build_pe(copy));
    PieceFile countA{&x}, countB{&y};
    const char *why = nullptr;
    // A run with no failures counts each file's reads with 512-byte blocks; each later run fails
    // one of those reads in turn.
    ASSERT_EQ(check_in_pieces(countA, countB, 512, &why), 0) << why;
    // The room query reads each file's first headers again: failures there stop the query.
    for (int k = 1; k <= countA.reads + countB.reads; ++k) {
        const bool inProgram = k <= countA.reads;
        SCOPED_TRACE("read " + std::to_string(k));
        PieceFile pa{&x}, pb{&y};
        (inProgram ? pa : pb).failAt = inProgram ? k : k - countA.reads;
        why = nullptr;
        const int r = check_in_pieces(pa, pb, 512, &why);
        // -2 means the failed read fell in the room query, whose reads the run repeats, so there
        // is no check result to test.
        if (r == -2) continue;
        EXPECT_EQ(r, -1);
        EXPECT_STREQ(why, inProgram ? "the program could not be read" : "the stamped copy could not be read");
    }
    // Failing the query itself: -1, for either file.
    for (int file = 0; file < 2; ++file) {
        PieceFile pa{&x}, pb{&y};
        (file == 0 ? pa : pb).failAt = 1;
        const QelIconStampReader ra{read_piece, &pa, x.size}, rb{read_piece, &pb, y.size};
        size_t room = 99;
        // Failing the first read of either file makes the room query itself return -1.
        EXPECT_EQ(qel_icon_stamp_pe_check_room(&ra, &rb, &room), -1);
    }
}

TEST(PeCheckInPieces, RoomForTheHeadersAndTheBlocks)
{
    const ExactBytes x(build_pe(minimal_program())), y(build_pe(minimal_program(false)));
    PieceFile pa{&x}, pb{&y};
    const QelIconStampReader ra{read_piece, &pa, x.size}, rb{read_piece, &pb, y.size};
    size_t room = 0;
    ASSERT_EQ(qel_icon_stamp_pe_check_room(&ra, &rb, &room), 0);
    // From the PE signature to the end of the section table, for each file.
    const auto head = [](const ExactBytes &f) {
        const uint8_t *p = f.data();
        // Only the low two bytes of e_lfanew are read, which covers these small files.
        const size_t at = p[kQelDosPeOffset] | p[kQelDosPeOffset + 1] << 8;
        const size_t coff = at + kQelPeSignatureSize;
        const size_t optSize = p[coff + kQelCoffOptionalSize] | p[coff + kQelCoffOptionalSize + 1] << 8;
        const size_t sections = p[coff + kQelCoffSectionCount] | p[coff + kQelCoffSectionCount + 1] << 8;
        return kQelPeSignatureSize + kQelCoffHeaderSize + optSize + kQelSectionHeaderSize * sections;
    };
    EXPECT_EQ(room, head(x) + head(y));
    const char *why = nullptr;
    // One byte beyond the headers is still too small; below, two bytes beyond them get past this
    // test.
    std::vector<uint8_t> work(room + 1);
    EXPECT_EQ(qel_icon_stamp_pe_check_read(&ra, &rb, work.data(), work.size(), &why), -1);
    EXPECT_STREQ(why, "the room given for the check is too small");
    // No work area at all is refused the same way.
    EXPECT_EQ(qel_icon_stamp_pe_check_read(&ra, &rb, nullptr, 0, &why), -1);
    EXPECT_STREQ(why, "the room given for the check is too small");

    // Files that are not PE files take no room: the check says so without their headers.
    const ExactBytes text(bytes_of(std::string(100, 'x')));
    PieceFile pt{&text};
    const QelIconStampReader rt{read_piece, &pt, text.size};
    ASSERT_EQ(qel_icon_stamp_pe_check_room(&rt, &rb, &room), 0);
    EXPECT_EQ(room, head(y));
    work.assign(room + 2, 0);
    EXPECT_EQ(qel_icon_stamp_pe_check_read(&rt, &rb, work.data(), work.size(), &why), -1);
    EXPECT_STREQ(why, kProgramNotPe);
}
