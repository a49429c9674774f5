// qel_icon_stamp_build over arbitrary bytes: a refusal leaves no images; a success describes only
// bytes inside the file, in directory order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "icon_stamp_tool.h"

static bool known_reason(const char *why)
{
    static const char *const reasons[] = {
        "shorter than an icon directory", "not an icon file (reserved 0, type 1)", "no images",
        "more images than an exe's icon takes here (32)", "the directory runs past the file's end", "an empty image",
        "an image runs past the file's end"};
    for (const char *r : reasons)
        if (why == r || std::strcmp(why, r) == 0) return true;
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact heap copy, so that a read past the end is reported.
    std::vector<uint8_t> exact(data, data + size);
    exact.shrink_to_fit();
    // An empty input passes null rather than the vector's data pointer.
    const uint8_t *ico = size ? exact.data() : nullptr;
    // Static, so one run's result carries into the next: a refusal must itself zero count and
    // groupSize, or stale values from an earlier success abort below.
    static QelIconStampResources res;
    const char *why = nullptr;
    const int r = qel_icon_stamp_build(ico, size, &res, &why);
    if (r != 0) {
        if (r != -1 || !why || !known_reason(why) || res.count != 0 || res.groupSize != 0) std::abort();
        return 0;
    }
    // The group is a 6-byte header and 14 bytes per image: three images give 6 + 42 = 48.
    if (why != nullptr || res.count < 1 || res.count > 32 || res.groupSize != 6 + 14 * size_t(res.count)) std::abort();
    if (std::memcmp(res.group, ico, 6) != 0) std::abort();
    for (int i = 0; i < res.count; ++i) {
        const QelIconStampImage &img = res.image[i];
        const size_t at = size_t(img.data - ico);
        // Each image's data must start after the file's 16-byte entries and fit inside the file:
        // two images need an offset of at least 38.
        if (img.id != i + 1 || img.size == 0 || at < 6 + 16 * size_t(res.count) || at > size || size - at < img.size)
            std::abort();
        // Each group entry keeps a file entry's first 12 bytes and then holds the id i + 1 as a
        // 16-bit little-endian value, whose high byte is 0 because there are at most 32 images.
        if (std::memcmp(res.group + 6 + 14 * i, ico + 6 + 16 * i, 12) != 0) std::abort();
        if (res.group[6 + 14 * i + 12] != i + 1 || res.group[6 + 14 * i + 13] != 0) std::abort();
        // A width or height byte of 0 in the file stands for 256.
        if ((img.width == 256) != (ico[6 + 16 * i] == 0) || (img.height == 256) != (ico[7 + 16 * i] == 0)) std::abort();
    }
    return 0;
}
