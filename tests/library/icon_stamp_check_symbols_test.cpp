/*
 * Tests three header operations of the icon stamp tool on PE bytes: clearing the COFF symbol
 * pointer and count, deciding from a file's first bytes whether it carries a certificate table,
 * and clearing a symbol pointer that does not lead to whole records after the sections while
 * keeping a valid checksum valid. Each test builds small programs with the test PE builder,
 * changes one field per case, and compares what the tool leaves in the buffer with a copy patched
 * by hand. Inputs are copied into heap arrays of exactly their length, so any read past a case's
 * last byte falls outside the allocation rather than into spare vector capacity.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "icon_stamp_tool.h"
#include "pe_builder.h"
#include "pe_format.h"

using namespace qel_test;

namespace {

// A minimal program whose symbol pointer names its appended data: 58 bytes of 0x5A, room for three
// 18-byte records and 4 more bytes, with a count of 3.
std::vector<uint8_t> program_with_symbols()
{
    PeImage img = minimal_program();
    img.overlay.assign(18 * 3 + 4, 0x5A);
    // The pointer is the built file's length minus the overlay, where the appended bytes begin;
    // the file is built once to learn that place and again with the pointer and count written in.
    img.symbolPointer = uint32_t(build_pe(img).size() - img.overlay.size());
    img.symbolCount = 3;
    return build_pe(img);
}

}  // namespace

TEST(ClearSymbols, ClearsPointerAndCountOnly)
{
    std::vector<uint8_t> file = program_with_symbols();
    // The COFF offset is taken from a fresh minimal program, which holds because the symbol fields
    // and appended data do not move the headers.
    const uint32_t coff = coff_offset(minimal_program());
    ASSERT_NE(get32(file, coff + kQelCoffSymbolPointer), 0u);
    std::vector<uint8_t> expected = file;
    // Offset 8 of the COFF header is PointerToSymbolTable in the PE format, the same field the
    // assertion above reads through kQelCoffSymbolPointer.
    put32(expected, coff + 8, 0);
    put32(expected, coff + kQelCoffSymbolCount, 0);
    // Success is 0, and comparing the whole file with the expected bytes proves that only the two
    // 4-byte fields were written.
    ASSERT_EQ(qel_icon_stamp_clear_symbols(file.data(), file.size()), 0);
    EXPECT_EQ(file, expected);
    // Already clear: still a success, nothing changes.
    ASSERT_EQ(qel_icon_stamp_clear_symbols(file.data(), file.size()), 0);
    EXPECT_EQ(file, expected);
}

TEST(ClearSymbols, RefusesBuffersWithoutTheHeadersAndLeavesThemUnchanged)
{
    const std::vector<uint8_t> good = program_with_symbols();
    struct Case {
        const char *what;
        std::vector<uint8_t> head;
        int result;
    };
    // Builds an n-byte buffer of 0xEE with "MZ" and e_lfanew set to `at`, writing "PE\0\0" only
    // when all four bytes fit; the 64-bit sum keeps 0xFFFFFFFF + 4 from wrapping into a small
    // value.
    auto with_pe_at = [&](uint32_t at, size_t n) {
        std::vector<uint8_t> b(n, 0xEE);
        b[0] = 'M';
        b[1] = 'Z';
        put32(b, 60, at);
        if (uint64_t(at) + 4 <= n) {
            b[at] = 'P';
            b[at + 1] = 'E';
            b[at + 2] = 0;
            b[at + 3] = 0;
        }
        b.resize(n);
        return b;
    };
    std::vector<uint8_t> notMz = good;
    notMz[1] = 'X';
    std::vector<uint8_t> notPe = good;
    // The minimal program's PE signature sits at 0x80, so this sets the first of its two zero
    // bytes to 1.
    notPe[0x80 + 2] = 1;
    // The tool needs the 64-byte DOS header, then the 4-byte signature plus the 20-byte COFF
    // header: at 100 a 124-byte buffer holds exactly those 24 bytes and 123 does not. A signature
    // at 40 in a 64-byte buffer also ends exactly at 64 and is accepted.
    const std::vector<Case> cases = {
        {"63 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 63), -1},
        {"not MZ", notMz, -1},
        {"signature not PE 0 0", notPe, -1},
        {"PE offset leaves 23 bytes", with_pe_at(100, 123), -1},
        {"PE offset leaves exactly 24 bytes", with_pe_at(100, 124), 0},
        {"PE offset at the end", with_pe_at(124, 124), -1},
        {"PE offset past the end", with_pe_at(200, 124), -1},
        {"PE offset 0xFFFFFFFF", with_pe_at(0xFFFFFFFFu, 124), -1},
        {"PE signature inside the DOS header", with_pe_at(40, 64), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs on an exact-length copy; when the call refuses, every byte must be as it
        // was, so a refusal never half-writes the header.
        std::vector<uint8_t> head = c.head;
        std::unique_ptr<uint8_t[]> exact(new uint8_t[head.size()]);
        std::copy(head.begin(), head.end(), exact.get());
        EXPECT_EQ(qel_icon_stamp_clear_symbols(exact.get(), head.size()), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(std::equal(head.begin(), head.end(), exact.get()));
        }
    }
    // A null buffer is refused even with a length given.
    EXPECT_EQ(qel_icon_stamp_clear_symbols(nullptr, 4096), -1);
}

// The tool leaves signed programs alone; it decides from the program's first bytes whether the
// certificate table (directory 4) has a size, for both forms and exactly at the bounds.
TEST(Signed, CertificateTableSeenInTheHeadersOnly)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> head;
        int result;
    };
    std::vector<Case> cases;
    // Every case is built twice, once as PE32+ and once as PE32, because the data directories
    // start at a different offset in each optional header.
    for (bool plus : {true, false}) {
        PeImage img = minimal_program(plus);
        const std::vector<uint8_t> unsigned_ = build_pe(img);
        // The certificate directory holds a file offset, here the unsigned file's length, so the
        // 16-byte table is the appended data.
        img.dirRva[kDirSecurity] = uint32_t(unsigned_.size());
        img.dirSize[kDirSecurity] = 16;
        img.overlay.assign(16, 0x30);
        const std::vector<uint8_t> signed_ = build_pe(img);
        // Data directories start 112 bytes into a PE32+ optional header and 96 into a PE32 one;
        // entry 4 ends after 5 entries of 8 bytes, so for PE32+ the head is optional_header_offset
        // + 152.
        const size_t dir4End = optional_header_offset(img) + (plus ? 112 : 96) + 5 * 8;
        // A size without an offset still counts as signed and an offset without a size does not,
        // so the decision rests on the size alone; with only four directories entry 4 does not
        // exist, and magic 0x107 is neither PE32 nor PE32+.
        PeImage sizeOnly = img;
        sizeOnly.dirRva[kDirSecurity] = 0;
        PeImage offsetOnly = img;
        offsetOnly.dirSize[kDirSecurity] = 0;
        PeImage fourDirs = img;
        fourDirs.numberOfRvaAndSizes = 4;
        PeImage romMagic = img;
        romMagic.magic = 0x107;
        cases.push_back({plus ? "PE32+: unsigned" : "PE32: unsigned", unsigned_, 0});
        cases.push_back({plus ? "PE32+: signed" : "PE32: signed", signed_, 1});
        cases.push_back({plus ? "PE32+: signed, head ends with directory 4" : "PE32: signed, head ends with directory 4",
                         std::vector<uint8_t>(signed_.begin(), signed_.begin() + long(dir4End)), 1});
        // One byte short of the end of entry 4, the head cannot hold the size field, and the tool
        // answers 0 rather than reading further.
        cases.push_back({plus ? "PE32+: signed, head ends one byte short" : "PE32: signed, head ends one byte short",
                         std::vector<uint8_t>(signed_.begin(), signed_.begin() + long(dir4End) - 1), 0});
        cases.push_back({plus ? "PE32+: size without offset" : "PE32: size without offset", build_pe(sizeOnly), 1});
        cases.push_back({plus ? "PE32+: offset without size" : "PE32: offset without size", build_pe(offsetOnly), 0});
        cases.push_back({plus ? "PE32+: four directories" : "PE32: four directories", build_pe(fourDirs), 0});
        cases.push_back({plus ? "PE32+: unknown magic" : "PE32: unknown magic", build_pe(romMagic), 0});
    }
    // cases[1] is the signed PE32+ file from the loop's first pass; the three cases below break
    // its DOS header, its signature or its e_lfanew.
    std::vector<uint8_t> notMz = cases[1].head;
    notMz[0] = 'X';
    cases.push_back({"signed but not MZ", notMz, 0});
    std::vector<uint8_t> notPe = cases[1].head;
    notPe[0x80] = 'Q';
    cases.push_back({"signed but no PE signature", notPe, 0});
    std::vector<uint8_t> farPe = cases[1].head;
    // An e_lfanew of 0xFFFFFFF0 plus any header size passes 2^32, and the tool must answer 0
    // rather than wrap into the buffer.
    put32(farPe, 60, 0xFFFFFFF0u);
    cases.push_back({"PE offset near 4 GiB", farPe, 0});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.head.size()]);
        std::copy(c.head.begin(), c.head.end(), exact.get());
        EXPECT_EQ(qel_icon_stamp_signed(exact.get(), c.head.size()), c.result);
    }
    // A null buffer is answered with 0, not signed, while the clearing call answers -1 for the
    // same input.
    EXPECT_EQ(qel_icon_stamp_signed(nullptr, 4096), 0);
}

namespace {

// The PE checksum the long way: 16-bit words with end-around carry, the field itself as zero, plus
// the file's length.
uint32_t full_checksum(std::vector<uint8_t> file, size_t field)
{
    // The file is taken by value, so zeroing the checksum field here leaves the caller's bytes as
    // they were.
    put32(file, field, 0);
    uint32_t sum = 0;
    for (size_t i = 0; i < file.size(); i += 2) {
        // An odd-length file's last byte is summed as a word whose high byte is zero.
        sum += file[i] | (i + 1 < file.size() ? uint32_t(file[i + 1]) << 8 : 0);
        // Folding the carry after every word keeps the sum at or below 0xFFFF before the next
        // addition, so it never overflows 32 bits.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum + uint32_t(file.size());
}

// One case for the stale-symbol test: `change` edits a minimal program, and `kept` says whether
// the symbol pointer and count must survive.
struct SymbolCase {
    const char *what;
    std::function<void(PeImage &)> change;  // on a program whose symbols follow its sections
    bool kept;
};

}  // namespace

TEST(ClearStaleSymbols, KeepsWhatLeadsToWholeRecordsAfterTheSectionsAndClearsTheRest)
{
    // Puts `bytes` of appended data after the sections, sets the count, and points the symbol
    // pointer at the length of the file built without that data, where the appended bytes start.
    auto symbols_at_end = [](PeImage &img, uint32_t count, size_t bytes) {
        img.overlay.assign(bytes, 0x5A);
        img.symbolCount = count;
        PeImage bare = img;
        bare.overlay.clear();
        img.symbolPointer = uint32_t(build_pe(bare).size());
    };
    // Records are 18 bytes: 54 appended bytes hold three records exactly and 53 do not. A count of
    // 0xFFFFFFFF times 18 exceeds 32 bits, so a product computed in 32 bits would wrap to a small
    // size that the 36 bytes could seem to hold.
    const std::vector<SymbolCase> cases = {
        {"records and string table after the sections", [&](PeImage &i) { symbols_at_end(i, 3, 18 * 3 + 20); }, true},
        {"records end exactly at the end of the file", [&](PeImage &i) { symbols_at_end(i, 3, 18 * 3); }, true},
        {"pointer at the end of the file, no records", [&](PeImage &i) { symbols_at_end(i, 0, 0); }, true},
        {"records run one byte past the end", [&](PeImage &i) { symbols_at_end(i, 3, 18 * 3 - 1); }, false},
        {"pointer into the sections",
         [&](PeImage &i) {
             symbols_at_end(i, 1, 18);
             i.symbolPointer = 0x600;
         },
         false},
        {"pointer past the end",
         [&](PeImage &i) {
             symbols_at_end(i, 0, 0);
             i.symbolPointer += 1;
         },
         false},
        {"a count without a pointer", [](PeImage &i) { i.symbolCount = 5; }, false},
        {"a count near 2^32 does not wrap",
         [&](PeImage &i) {
             symbols_at_end(i, 0xFFFFFFFFu, 36);
         },
         false},
        {"PE headers at an odd offset",
         [&](PeImage &i) {
             // With the headers at 0x81, the seven records of 18 bytes, 126 bytes, still do not
             // fit the 18 appended bytes.
             i.peOffset = 0x81;
             symbols_at_end(i, 7, 18);
         },
         false},
    };
    for (const SymbolCase &c : cases) {
        // Each case runs once with a zero checksum and once with a valid one, since clearing must
        // keep a valid checksum valid.
        for (bool withChecksum : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (withChecksum ? ", valid checksum" : ", no checksum"));
            PeImage img = minimal_program();
            c.change(img);
            std::vector<uint8_t> file = build_pe(img);
            // Every checksum in this test, written and expected, goes into the optional header's
            // checksum field at this offset.
            const size_t field = optional_header_offset(img) + kQelOptChecksum;
            if (withChecksum) put32(file, field, full_checksum(file, field));
            std::vector<uint8_t> expected = file;
            if (!c.kept) {
                put32(expected, coff_offset(img) + kQelCoffSymbolPointer, 0);
                put32(expected, coff_offset(img) + kQelCoffSymbolCount, 0);
                // When the fields are cleared, the expected checksum is the full sum recomputed
                // over the cleared file.
                if (withChecksum) put32(expected, field, full_checksum(expected, field));
            }
            // The tool reads the copy's first 4096 bytes.
            std::vector<uint8_t> head(file.begin(), file.begin() + std::min<size_t>(4096, file.size()));
            // The tool gets at most the first 4096 bytes plus the whole file's length, which it
            // needs for the bounds of the symbol records.
            ASSERT_EQ(qel_icon_stamp_clear_stale_symbols(head.data(), head.size(), file.size()), 0);
            EXPECT_EQ(head, std::vector<uint8_t>(expected.begin(), expected.begin() + head.size()));
            if (withChecksum) {
                // The changed head goes back over the full file, and the checksum written there
                // must equal a full recomputation over every byte.
                std::copy(head.begin(), head.end(), file.begin());
                EXPECT_EQ(get32(file, field), full_checksum(file, field)) << "the checksum is no longer valid";
            }
        }
    }
}

TEST(ClearStaleSymbols, LeavesAnInvalidChecksumAloneAndRefusesWhatClearingRefuses)
{
    PeImage img = minimal_program();
    // Pointer 0x7FFFFFFF lies far past this small file, so the symbols are stale and are cleared,
    // while the checksum, not matching the file, must stay as given.
    img.symbolCount = 2;
    img.symbolPointer = 0x7FFFFFFF;
    img.checksum = 0x12345678;  // far more than any sum plus this file's length
    std::vector<uint8_t> file = build_pe(img);
    ASSERT_EQ(qel_icon_stamp_clear_stale_symbols(file.data(), file.size(), file.size()), 0);
    EXPECT_EQ(get32(file, coff_offset(img) + kQelCoffSymbolPointer), 0u);
    EXPECT_EQ(get32(file, optional_header_offset(img) + kQelOptChecksum), 0x12345678u);

    std::vector<uint8_t> notPe = build_pe(minimal_program());
    notPe[0x80 + 2] = 1;
    const std::vector<uint8_t> before = notPe;
    EXPECT_EQ(qel_icon_stamp_clear_stale_symbols(notPe.data(), notPe.size(), notPe.size()), -1);
    EXPECT_EQ(notPe, before);
    EXPECT_EQ(qel_icon_stamp_clear_stale_symbols(nullptr, 4096, 4096), -1);
    // A head of 63 bytes cannot hold the DOS header and is refused, whatever the full length.
    EXPECT_EQ(qel_icon_stamp_clear_stale_symbols(notPe.data(), 63, notPe.size()), -1);
}
