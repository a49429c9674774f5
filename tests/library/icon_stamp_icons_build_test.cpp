/*
 * Tests for qel_icon_stamp_build, which checks an icon file's bytes and fills a
 * QelIconStampResources record: one entry per image with a pointer into the caller's buffer, its
 * size, its id and a PNG flag, plus a group directory built from the icon directory. The file's
 * helpers build well-formed files with build_ico, or files with chosen entry sizes and offsets
 * with ico_with_entries. A table of faulty files is run through the call, each expecting -1, one
 * exact reason and a zeroed record. The remaining tests pin down bounds at the file's edge, the
 * layout of the group, images that share bytes, PNG detection and the 32-image limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ico_builder.h"
#include "icon_stamp_tool.h"
#include "pe_builder.h"
#include "test_bytes.h"

using namespace qel_test;

namespace {

// Each reason is compared with EXPECT_STREQ, so each text must match the tool's own reason byte
// for byte.
const char *const kNoOutput = "no output";
const char *const kShort = "shorter than an icon directory";
const char *const kNotIcon = "not an icon file (reserved 0, type 1)";
const char *const kNoImages = "no images";
const char *const kTooMany = "more images than an exe's icon takes here (32)";
const char *const kDirPastEnd = "the directory runs past the file's end";
const char *const kEmptyImage = "an empty image";
const char *const kImagePastEnd = "an image runs past the file's end";

// Only the image bytes are set; the header fields keep IcoImage's defaults, which is all the
// refusal cases need.
IcoImage raw_image(size_t n, uint8_t fill = 0x11)
{
    IcoImage img;
    img.bytes.assign(n, fill);
    return img;
}

// One icon file with `count` entries of the given size and offset each, and `total` bytes in all.
std::vector<uint8_t> ico_with_entries(uint16_t count, uint32_t bytes, uint32_t offset, size_t total)
{
    std::vector<uint8_t> f(total, 0);
    // Header: reserved 0 and type 1 (icon) in the first four bytes, then the entry count that the
    // cases vary.
    put16(f, 0, 0);
    put16(f, 2, 1);
    put16(f, 4, count);
    // Entries whose 16 bytes would run past `total` are skipped, so a file can claim more entries
    // than it holds, as the directory-length cases need.
    for (uint16_t i = 0; i < count && ico_entry_offset(i) + 16 <= total; ++i) {
        put32(f, ico_entry_offset(i) + 8, bytes);
        put32(f, ico_entry_offset(i) + 12, offset);
    }
    f.resize(total);
    return f;
}

// One faulty file: `fault` names it in the trace, and `reason` is the exact text the call must
// report.
struct RefusalCase {
    const char *fault;
    std::vector<uint8_t> file;
    const char *reason;
};

std::vector<RefusalCase> refusal_cases()
{
    std::vector<RefusalCase> cases;
    // Five bytes are one short of the 6-byte header, even though they begin with a valid reserved
    // field and type.
    cases.push_back({"five bytes", {0, 0, 1, 0, 1}, kShort});
    cases.push_back({"empty directory", {0, 0, 1, 0, 0, 0}, kNoImages});
    std::vector<uint8_t> cursor = build_ico({raw_image(8)}, 2);
    cases.push_back({"cursor type", cursor, kNotIcon});
    std::vector<uint8_t> type0 = build_ico({raw_image(8)}, 0);
    cases.push_back({"type 0", type0, kNotIcon});
    std::vector<uint8_t> reserved = build_ico({raw_image(8)});
    put16(reserved, 0, 1);
    cases.push_back({"reserved not 0", reserved, kNotIcon});
    // Six bytes hold no entry at all, yet the count limit is reported rather than the short
    // directory, so the count is checked first.
    cases.push_back({"count 33 checked before the directory's length", {0, 0, 1, 0, 33, 0}, kTooMany});
    cases.push_back({"count 0xFFFF", {0, 0, 1, 0, 0xFF, 0xFF}, kTooMany});
    // A two-entry directory needs 6 + 2 * 16 = 38 bytes, so 37 bytes fall short by one.
    cases.push_back({"two entries in 37 bytes", ico_with_entries(2, 1, 37, 37), kDirPastEnd});
    // 38 bytes hold the directory; the (zero) entries then fail on their own.
    cases.push_back({"two entries in 38 bytes pass the directory check", ico_with_entries(2, 0, 0, 38), kEmptyImage});
    // A size of 0 is reported as empty even at an offset far past the 40-byte file, so the size
    // check comes before the bounds check.
    cases.push_back({"empty image far past the end", ico_with_entries(1, 0, 0xFFFFFFF0u, 40), kEmptyImage});
    // With one entry the directory ends at 6 + 16 = 22, so offsets 6, 21 and 0 all start inside
    // the header or the directory and are refused.
    cases.push_back({"image inside the directory", ico_with_entries(1, 4, 6, 40), kImagePastEnd});
    cases.push_back({"image one byte before the directory's end", ico_with_entries(1, 4, 21, 40), kImagePastEnd});
    cases.push_back({"image at offset 0", ico_with_entries(1, 4, 0, 40), kImagePastEnd});
    // 22 + 19 = 41 is one byte over the 40-byte file; compare the accepted 22 + 18 = 40 below.
    cases.push_back({"image one byte past the end", ico_with_entries(1, 19, 22, 40), kImagePastEnd});
    cases.push_back({"image starting past the end", ico_with_entries(1, 1, 41, 40), kImagePastEnd});
    // Offset plus size overflows 32 bits here (22 + 0xFFFFFFFF wraps to 21), and the file must
    // still be refused.
    cases.push_back({"image of 0xFFFFFFFF bytes", ico_with_entries(1, 0xFFFFFFFFu, 22, 40), kImagePastEnd});
    cases.push_back({"offset 0xFFFFFFFF", ico_with_entries(1, 1, 0xFFFFFFFFu, 40), kImagePastEnd});
    std::vector<uint8_t> secondBad = build_ico({raw_image(8), raw_image(8)});
    put32(secondBad, ico_entry_offset(1) + 8, 9);  // one byte past the end
    cases.push_back({"second entry bad", secondBad, kImagePastEnd});
    // Entry 0 is valid at 38 + 1 <= 60; entry 1 is both empty and far out of bounds, and the
    // expected reason is the empty one.
    std::vector<uint8_t> emptyBeforePast = ico_with_entries(2, 1, 0xFFFFFFFFu, 60);
    put32(emptyBeforePast, ico_entry_offset(1) + 8, 0);
    put32(emptyBeforePast, ico_entry_offset(0) + 12, 38);
    cases.push_back({"first bad entry decides: empty second entry", emptyBeforePast, kEmptyImage});
    // Entry 0 runs past the end (38 + 100 > 60) while entry 1 is empty; the reason comes from
    // entry 0, so entries are judged in order and the first failure is reported.
    std::vector<uint8_t> pastBeforeEmpty = ico_with_entries(2, 0, 0, 60);
    put32(pastBeforeEmpty, ico_entry_offset(0) + 8, 100);
    put32(pastBeforeEmpty, ico_entry_offset(0) + 12, 38);
    cases.push_back({"first bad entry decides: first runs past", pastBeforeEmpty, kImagePastEnd});
    return cases;
}

}  // namespace

// For each faulty file the call must return -1, report that case's reason and leave count and
// groupSize at 0, even though they start at 99.
TEST(IconBuild, RefusesEachFaultWithItsReasonAndLeavesNoImages)
{
    for (const RefusalCase &c : refusal_cases()) {
        SCOPED_TRACE(c.fault);
        ExactBytes file(c.file);
        QelIconStampResources res;
        // The 99s show that a refusal clears fields the caller left set, rather than leaving them
        // unchanged.
        res.count = 99;
        res.groupSize = 99;
        const char *why = "untouched";
        // `why` starts as a sentinel so that a call which stored no reason would fail the string
        // comparison.
        EXPECT_EQ(qel_icon_stamp_build(file.data(), file.size, &res, &why), -1);
        EXPECT_STREQ(why, c.reason);
        EXPECT_EQ(res.count, 0);
        EXPECT_EQ(res.groupSize, 0u);
        // Without a place for the reason the refusal still happens.
        EXPECT_EQ(qel_icon_stamp_build(file.data(), file.size, &res, nullptr), -1);
        EXPECT_EQ(res.count, 0);
    }
}

// A null buffer with a nonzero length is treated as having no bytes and refused as too short.
TEST(IconBuild, NullBufferIsShorterThanADirectory)
{
    QelIconStampResources res;
    const char *why = nullptr;
    EXPECT_EQ(qel_icon_stamp_build(nullptr, 100, &res, &why), -1);
    EXPECT_STREQ(why, kShort);
}

// With no record to fill, the file is refused even though it is valid; a null reason pointer is
// also accepted.
TEST(IconBuild, NullOutputStoresOnlyTheReason)
{
    const std::vector<uint8_t> file = build_ico({raw_image(8)});
    const char *why = nullptr;
    EXPECT_EQ(qel_icon_stamp_build(file.data(), file.size(), nullptr, &why), -1);
    EXPECT_STREQ(why, kNoOutput);
    EXPECT_EQ(qel_icon_stamp_build(file.data(), file.size(), nullptr, nullptr), -1);
}

// One entry with offset 22 and size 18 ends at exactly 22 + 18 = 40, the file's length, and is
// accepted; groupSize is 6 + 14 = 20, and a success leaves `why` untouched.
TEST(IconBuild, ImageEndingExactlyAtTheEndIsAccepted)
{
    ExactBytes file(ico_with_entries(1, 18, 22, 40));
    QelIconStampResources res;
    const char *why = "untouched";
    ASSERT_EQ(qel_icon_stamp_build(file.data(), file.size, &res, &why), 0);
    EXPECT_STREQ(why, "untouched");
    EXPECT_EQ(res.count, 1);
    EXPECT_EQ(res.image[0].data, file.data() + 22);
    EXPECT_EQ(res.image[0].size, 18u);
    EXPECT_EQ(res.groupSize, 20u);
}

// Two images with unusual header fields check that every field is carried into the record and the
// group, in the directory's order.
TEST(IconBuild, FillsImagesAndGroupInDirectoryOrder)
{
    IcoImage big = raw_image(10, 0x22);
    // A width or height of 0 in the file is reported as 256 in the record, while the group keeps
    // the raw 0.
    big.width = 0;
    big.height = 0;
    big.colourCount = 7;
    big.reserved = 9;
    big.planes = 3;
    big.bitCount = 24;
    IcoImage small = raw_image(12, 0x33);
    small.width = 16;
    small.height = 48;
    small.bitCount = 4;
    ExactBytes file(build_ico({big, small}));
    QelIconStampResources res;
    ASSERT_EQ(qel_icon_stamp_build(file.data(), file.size, &res, nullptr), 0);
    ASSERT_EQ(res.count, 2);
    EXPECT_EQ(res.image[0].id, 1);
    EXPECT_EQ(res.image[0].width, 256);
    EXPECT_EQ(res.image[0].height, 256);
    EXPECT_EQ(res.image[0].bitCount, 24);
    EXPECT_EQ(res.image[0].size, 10u);
    // The first image follows the two-entry directory at 6 + 2 * 16 = 38; the second follows it at
    // 38 + 10 = 48.
    EXPECT_EQ(res.image[0].data, file.data() + 38);
    EXPECT_EQ(res.image[1].id, 2);
    EXPECT_EQ(res.image[1].width, 16);
    EXPECT_EQ(res.image[1].height, 48);
    EXPECT_EQ(res.image[1].bitCount, 4);
    EXPECT_EQ(res.image[1].data, file.data() + 48);
    // Slots past `count` keep null data, so a caller can rely on count alone.
    EXPECT_EQ(res.image[2].data, nullptr);

    // The group is a 6-byte header plus 14 bytes per entry: 6 + 2 * 14 = 34.
    ASSERT_EQ(res.groupSize, 34u);
    const uint8_t *f = file.data();
    EXPECT_EQ(0, std::memcmp(res.group, f, 6));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Entry bytes 0 to 11 unchanged (width 0 stays 0), then the id.
        EXPECT_EQ(0, std::memcmp(res.group + 6 + 14 * i, f + ico_entry_offset(i), 12));
        EXPECT_EQ(res.group[6 + 14 * i + 12], i + 1);
        EXPECT_EQ(res.group[6 + 14 * i + 13], 0);
    }
    // The byte just past the group is 0, so the unused part of the group buffer is cleared.
    EXPECT_EQ(res.group[34], 0);
}

TEST(IconBuild, TwoEntriesMayShareTheirBytes)
{
    std::vector<uint8_t> f = build_ico({raw_image(8), raw_image(8)});
    // Entry 1 is pointed at entry 0's bytes, and the now unused last 8 bytes are cut off, so a
    // file of exactly that length must still pass the bounds check.
    put32(f, ico_entry_offset(1) + 12, get32(f, ico_entry_offset(0) + 12));
    f.resize(f.size() - 8);
    QelIconStampResources res;
    ASSERT_EQ(qel_icon_stamp_build(f.data(), f.size(), &res, nullptr), 0);
    ASSERT_EQ(res.count, 2);
    EXPECT_EQ(res.image[0].data, res.image[1].data);
    EXPECT_EQ(res.image[0].id, 1);
    EXPECT_EQ(res.image[1].id, 2);
}

TEST(IconBuild, PngFlagNeedsTheWholeSignature)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int png;
    };
    // The flag needs all 8 signature bytes at the start of the image; 7 bytes, or 8 with a
    // different last byte, give 0.
    const std::vector<uint8_t> sig(kPngSignature, kPngSignature + 8);
    std::vector<uint8_t> sigPlus = sig;
    sigPlus.push_back(0);
    std::vector<uint8_t> wrongLast = sig;
    wrongLast[7] = 0x0B;
    const std::vector<Case> cases = {
        {"7 bytes of the signature", std::vector<uint8_t>(sig.begin(), sig.begin() + 7), 0},
        {"exactly the signature", sig, 1},
        {"signature and more", sigPlus, 1},
        {"last signature byte wrong", wrongLast, 0},
        {"a real PNG", png_image(16, 16).bytes, 1},
        {"a DIB", bmp_image(16, 16).bytes, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        IcoImage img;
        img.bytes = c.bytes;
        ExactBytes file(build_ico({img}));
        QelIconStampResources res;
        ASSERT_EQ(qel_icon_stamp_build(file.data(), file.size, &res, nullptr), 0);
        EXPECT_EQ(res.image[0].png, c.png);
    }
}

// The two images sit back to back in the file, so reading 8 bytes from the first would see a full
// signature; the flag must stay 0, which shows the check is bounded by the image's own size.
TEST(IconBuild, PngTestLooksOnlyAtTheImagesOwnBytes)
{
    // A 7-byte image followed in the file by the byte that would complete the signature.
    IcoImage head, tail;
    head.bytes.assign(kPngSignature, kPngSignature + 7);
    tail.bytes = {kPngSignature[7]};
    const std::vector<uint8_t> file = build_ico({head, tail});
    QelIconStampResources res;
    ASSERT_EQ(qel_icon_stamp_build(file.data(), file.size(), &res, nullptr), 0);
    EXPECT_EQ(res.image[0].png, 0);
}

// Thirty-two images, the most allowed, with sizes 1 to 32 and ids 1 to 32.
TEST(IconBuild, ThirtyTwoImagesFillTheWholeGroup)
{
    std::vector<IcoImage> images;
    for (int i = 0; i < 32; ++i) images.push_back(raw_image(1 + i, uint8_t(i)));
    ExactBytes file(build_ico(images));
    QelIconStampResources res;
    ASSERT_EQ(qel_icon_stamp_build(file.data(), file.size, &res, nullptr), 0);
    ASSERT_EQ(res.count, 32);
    // 6 + 32 * 14 = 454 bytes fill the group buffer exactly.
    EXPECT_EQ(res.groupSize, 454u);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(res.image[i].id, i + 1);
        EXPECT_EQ(res.image[i].size, uint32_t(1 + i));
        EXPECT_EQ(res.group[6 + 14 * i + 12], i + 1);
    }
}

// A refusal after a successful call must zero every field it filled before, including each byte of
// the group array.
TEST(IconBuild, RefusalAfterAGoodFileClearsTheRecord)
{
    const std::vector<uint8_t> good = build_ico({raw_image(8), raw_image(8)});
    QelIconStampResources res;
    ASSERT_EQ(qel_icon_stamp_build(good.data(), good.size(), &res, nullptr), 0);
    const std::vector<uint8_t> bad = {0, 0, 1, 0, 0, 0};
    EXPECT_EQ(qel_icon_stamp_build(bad.data(), bad.size(), &res, nullptr), -1);
    EXPECT_EQ(res.count, 0);
    EXPECT_EQ(res.groupSize, 0u);
    EXPECT_EQ(res.image[0].data, nullptr);
    EXPECT_EQ(res.image[1].id, 0);
    for (unsigned char g : res.group) EXPECT_EQ(g, 0);
}

// Five DIB images and two PNG images: exactly two flags are set, and the 0 size given for the last
// image comes back as width 256.
TEST(IconBuild, SampleIconOfSevenImagesHasTwoPngs)
{
    ExactBytes file(build_ico({bmp_image(16, 16), bmp_image(32, 32), bmp_image(48, 48), bmp_image(24, 24),
                               bmp_image(64, 64), png_image(128, 128), png_image(0, 0)}));
    QelIconStampResources res;
    ASSERT_EQ(qel_icon_stamp_build(file.data(), file.size, &res, nullptr), 0);
    ASSERT_EQ(res.count, 7);
    int pngs = 0;
    for (int i = 0; i < res.count; ++i) pngs += res.image[i].png;
    EXPECT_EQ(pngs, 2);
    EXPECT_EQ(res.image[6].width, 256);
}
