// The PE checksum the resource writer recomputes: summed in wide words and folded at the end, it
// must give exactly what the plain 16-bit loop with a fold after every word gives, whatever the
// length, the block size it is read in, and wherever the checksum field lies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pe_builder.h"
#include "pe_checksum.h"
#include "pe_format.h"
#include "pe_update.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The checksum as the format describes it: one 16-bit word at a time, the carry folded back in at
// once, the checksum field counted as zero, the file's length added at the end.
uint32_t reference_checksum(const Bytes &file, uint64_t checksumAt)
{
    uint32_t total = 0;
    for (size_t i = 0; i < file.size(); i += 2) {
        uint32_t lo = file[i];
        uint32_t hi = i + 1 < file.size() ? file[i + 1] : 0;
        if (i >= checksumAt && i < checksumAt + 4) lo = 0;
        if (i + 1 >= checksumAt && i + 1 < checksumAt + 4) hi = 0;
        total += lo | hi << 8;
        total = (total & 0xFFFF) + (total >> 16);
    }
    return total + uint32_t(file.size());
}

enum class Fill { Zeros, AllOnes, Random, OnesThenOne };

Bytes make_bytes(size_t n, Fill fill)
{
    Bytes b(n, 0);
    uint32_t state = 0x12345678u + uint32_t(n);
    for (size_t i = 0; i < n; ++i) {
        switch (fill) {
        case Fill::Zeros: b[i] = 0; break;
        case Fill::AllOnes: b[i] = 0xFF; break;  // every word carries
        case Fill::Random:
            state = state * 1664525u + 1013904223u;
            b[i] = uint8_t(state >> 24);
            break;
        case Fill::OnesThenOne: b[i] = i + 1 == n ? 0x01 : 0xFF; break;  // wraps to exactly 0xFFFF and past
        }
    }
    return b;
}

uint32_t engine_checksum(const Bytes &file, uint64_t checksumAt, uint32_t blockSize, bool *ok)
{
    char name[] = "/tmp/qel_checksum_XXXXXX";
    const int fd = mkstemp(name);
    uint32_t sum = 0xDEADBEEFu;
    *ok = false;
    if (fd < 0) return sum;
    unlink(name);
    if (file.empty() || write(fd, file.data(), file.size()) == ssize_t(file.size())) {
        std::vector<uint8_t> buffer(blockSize);
        *ok = qel_rsrc_checksum(fd, file.size(), checksumAt, buffer.data(), blockSize, &sum) == 0;
    }
    close(fd);
    return sum;
}

TEST(ResourceChecksum, WideSumEqualsTheSixteenBitLoop)
{
    // Odd lengths, lengths around the 8-byte word, and lengths past several blocks.
    const size_t lengths[] = {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 63, 64, 65, 4095, 4097, 65537, (1u << 20) + 3};
    const Fill fills[] = {Fill::Zeros, Fill::AllOnes, Fill::Random, Fill::OnesThenOne};
    // Blocks that end mid-word of the wide sum (6, 10) and the writer's own block.
    const uint32_t blocks[] = {2, 6, 10, 4096, 1u << 20};
    for (size_t n : lengths) {
        // The field at the usual place, straddling a 6-byte block's end, at the end, and past it.
        const uint64_t fields[] = {216, 4, n >= 4 ? n - 4 : 0, n + 10};
        for (Fill fill : fills) {
            const Bytes file = make_bytes(n, fill);
            for (uint32_t block : blocks) {
                if (block < 4096 && n > 65537) continue;  // a million tiny reads prove nothing more
                for (uint64_t at : fields) {
                    bool ok = false;
                    const uint32_t got = engine_checksum(file, at, block, &ok);
                    ASSERT_TRUE(ok) << n << " bytes, block " << block;
                    EXPECT_EQ(got, reference_checksum(file, at))
                        << n << " bytes, fill " << int(fill) << ", block " << block << ", field at " << at;
                }
            }
        }
    }
}

TEST(ResourceChecksum, SumSplitAtAnyEvenOffsetFoldsAlike)
{
    const Bytes file = make_bytes(1001, Fill::Random);
    const Bytes ones = make_bytes(1001, Fill::AllOnes);
    for (const Bytes *b : {&file, &ones}) {
        const uint32_t whole = qel_pe_sum_fold(qel_pe_sum_add(0, b->data(), b->size()));
        for (size_t split = 0; split <= b->size(); split += 2) {
            const uint64_t first = qel_pe_sum_add(0, b->data(), split);
            EXPECT_EQ(qel_pe_sum_fold(qel_pe_sum_add(first, b->data() + split, b->size() - split)), whole)
                << "split at " << split;
        }
        EXPECT_EQ(whole + uint32_t(b->size()), reference_checksum(*b, b->size()));
    }
}

TEST(ResourceChecksum, FoldKeepsAllOnesApartFromZero)
{
    // The 16-bit loop gives 0 only when every word is 0, and 0xFFFF for a non-zero multiple of it.
    EXPECT_EQ(qel_pe_sum_fold(0), 0u);
    EXPECT_EQ(qel_pe_sum_fold(0xFFFFu), 0xFFFFu);
    EXPECT_EQ(qel_pe_sum_fold(0xFFFFFFFFFFFFFFFFull), 0xFFFFu);
    EXPECT_EQ(qel_pe_sum_fold(0x10000u), 1u);
    const uint8_t words[] = {0x01, 0x00, 0xFE, 0xFF};  // 0x0001 + 0xFFFE
    EXPECT_EQ(qel_pe_sum_fold(qel_pe_sum_add(0, words, sizeof words)), 0xFFFFu);
}

// The writer recomputes a checksum that is not 0 for every caller, except one that asks to write it
// itself (the stamping tool, which sums the copy in its proof's pass): its field is left as it was.
TEST(ResourceChecksum, WriterRecomputesTheChecksumUnlessAskedToLeaveIt)
{
    char dir[] = "/tmp/qel_checksum_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/program.exe";
    const std::wstring wide(path.begin(), path.end());
    qel_test::PeImage image = qel_test::minimal_program(true);
    image.checksum = 0x1234;
    const Bytes program = qel_test::build_pe(image);
    const uint64_t field = uint64_t(qel_test::get32(program, 60)) + 24 + 64;
    const uint8_t data[] = {'n', 'e', 'w'};
    for (int leave : {0, 1}) {
        ASSERT_TRUE(qel_test::write_file_bytes(path, program));
        QelPeUpdate *u = nullptr;
        ASSERT_EQ(qel_pe_update_begin(wide.c_str(), 0, &u), 0u);
        if (leave) {
            EXPECT_EQ(qel_pe_update_leave_checksum(u), 0u);
        }
        EXPECT_EQ(qel_pe_update_put(u, reinterpret_cast<const wchar_t *>(uintptr_t(10)), L"NEW", 0, data, sizeof data), 0u);
        ASSERT_EQ(qel_pe_update_end(u, 0), 0u);
        const Bytes written = qel_test::read_file_bytes(path);
        ASSERT_GT(written.size(), field + 4);
        const uint32_t expected = leave ? 0x1234u : reference_checksum(written, field);
        EXPECT_EQ(qel_test::get32(written, size_t(field)), expected) << (leave ? "left as it was" : "recomputed");
    }
    EXPECT_EQ(qel_pe_update_leave_checksum(nullptr), 6u) << "no update, no option";
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
