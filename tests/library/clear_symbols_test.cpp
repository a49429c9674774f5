/*
 * Tests qel_icon_stamp_clear_symbols. On a built program that carries a symbol table, it zeroes
 * exactly the two COFF header words at offsets 8 and 12 and leaves every other byte as it was, and
 * a second call succeeds with nothing left to change. Buffers whose DOS or PE headers do not fit
 * or do not match are refused with -1 and left unchanged. Each case runs on an exact heap copy, so
 * a read past its size lands outside the block.
 */
#include <gtest/gtest.h>

#include <vector>

#include "icon_stamp.h"
#include "pe_builder.h"

using namespace qel_test;

namespace {

std::vector<uint8_t> program_with_symbols()
{
    PeImage img = minimal_program();
    // Room for three 18-byte COFF symbol records plus the 4-byte size word of a string table, all
    // filled with 0x5A.
    img.overlay.assign(18 * 3 + 4, 0x5A);
    // The image is built once to learn its length, so the symbol pointer lands on the overlay's
    // first byte at the file's end minus the overlay.
    img.symbolPointer = uint32_t(build_pe(img).size() - img.overlay.size());
    img.symbolCount = 3;
    return build_pe(img);
}

}  // namespace

TEST(ClearSymbols, ClearsPointerAndCountOnly)
{
    std::vector<uint8_t> file = program_with_symbols();
    // The plain minimal program gives the same COFF offset, because only the overlay and the two
    // symbol fields differ.
    const uint32_t coff = coff_offset(minimal_program());
    ASSERT_NE(get32(file, coff + 8), 0u);
    std::vector<uint8_t> expected = file;
    // Offset 8 holds the symbol table pointer and offset 12 the symbol count; these two words are
    // the only change expected.
    put32(expected, coff + 8, 0);
    put32(expected, coff + 12, 0);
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
    // Builds n bytes of 0xEE with "MZ", the PE offset at 60, and "PE\0\0" at that offset when all
    // four bytes fit.
    auto with_pe_at = [&](uint32_t at, size_t n) {
        std::vector<uint8_t> b(n, 0xEE);
        b[0] = 'M';
        b[1] = 'Z';
        put32(b, 60, at);
        // The widening to 64 bits keeps at + 4 from wrapping when at is 0xFFFFFFFF.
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
    notPe[0x80 + 2] = 1;
    // From offset 100, 124 bytes leave 24: the 4-byte signature plus the 20-byte COFF header. 123
    // bytes leave only 23 and are refused; 64 bytes with the PE offset at 40 also leave 24.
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
        std::vector<uint8_t> head = c.head;
        std::unique_ptr<uint8_t[]> exact(new uint8_t[head.size()]);
        std::copy(head.begin(), head.end(), exact.get());
        EXPECT_EQ(qel_icon_stamp_clear_symbols(exact.get(), head.size()), c.result);
        // Only refusals must leave the buffer untouched; an accepted case may have zeroed its
        // symbol words.
        if (c.result != 0) {
            EXPECT_TRUE(std::equal(head.begin(), head.end(), exact.get()));
        }
    }
    // A null buffer is refused even when a size is given.
    EXPECT_EQ(qel_icon_stamp_clear_symbols(nullptr, 4096), -1);
}
