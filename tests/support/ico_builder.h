// Builds ICO files byte by byte for tests, with small DIB and PNG images.
#ifndef QEL_TEST_SUPPORT_ICO_BUILDER_H
#define QEL_TEST_SUPPORT_ICO_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel_test {

struct IcoImage {
    uint8_t width = 32, height = 32, colourCount = 0, reserved = 0;  // 0 means 256
    uint16_t planes = 1, bitCount = 32;
    std::vector<uint8_t> bytes;  // the image data
};

// Header, one 16-byte directory entry per image, then the images one after another in order.
std::vector<uint8_t> build_ico(const std::vector<IcoImage> &images, uint16_t type = 1);

// Offset of directory entry `index` in a built icon file.
inline size_t ico_entry_offset(size_t index) { return 6 + 16 * index; }

IcoImage bmp_image(uint8_t width, uint8_t height);  // 32-bit DIB: BITMAPINFOHEADER, pixels, mask
IcoImage png_image(uint8_t width, uint8_t height);  // a complete RGBA PNG stream

extern const uint8_t kPngSignature[8];

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_ICO_BUILDER_H
