/*
 * Builds icon files in memory for tests, and image payloads to put in them. build_ico lays out a
 * header, one directory entry per image and the images' bytes in order; bmp_image and png_image
 * fill their pixels from the same shade pattern, one as an uncompressed 32-bit bitmap with a mask,
 * the other as a PNG whose deflate data is only stored blocks.
 */
#include "ico_builder.h"

#include "pe_builder.h"

namespace qel_test {

const uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::vector<uint8_t> build_ico(const std::vector<IcoImage> &images, uint16_t type)
{
    // A 6-byte header, then one 16-byte entry per image; image bytes follow all entries, so with
    // two images the first starts at offset 38.
    std::vector<uint8_t> out(6 + 16 * images.size(), 0);
    put16(out, 0, 0);
    put16(out, 2, type);
    put16(out, 4, uint32_t(images.size()));
    uint32_t at = uint32_t(out.size());
    for (size_t i = 0; i < images.size(); ++i) {
        const IcoImage &img = images[i];
        const size_t e = ico_entry_offset(i);
        out[e + 0] = img.width;
        out[e + 1] = img.height;
        out[e + 2] = img.colourCount;
        out[e + 3] = img.reserved;
        put16(out, e + 4, img.planes);
        put16(out, e + 6, img.bitCount);
        put32(out, e + 8, uint32_t(img.bytes.size()));
        // Offsets follow the order in which the loop below appends the images.
        put32(out, e + 12, at);
        at += uint32_t(img.bytes.size());
    }
    for (const IcoImage &img : images) out.insert(out.end(), img.bytes.begin(), img.bytes.end());
    return out;
}

// A stored side of 0 stands for 256 pixels.
static unsigned side(uint8_t v) { return v ? v : 256; }

static uint8_t shade(unsigned x, unsigned y, unsigned channel)
{
    return uint8_t((x * 7 + y * 3 + channel * 85) & 0xFF);
}

IcoImage bmp_image(uint8_t width, uint8_t height)
{
    const unsigned w = side(width), h = side(height);
    // Mask rows are padded to whole 32-bit units: width 16 gives 4 bytes, width 33 gives 8.
    const unsigned maskRow = (w + 31) / 32 * 4;
    IcoImage img;
    img.width = width;
    img.height = height;
    img.bitCount = 32;
    std::vector<uint8_t> &b = img.bytes;
    b.assign(40, 0);
    put32(b, 0, 40);             // BITMAPINFOHEADER size
    put32(b, 4, w);
    put32(b, 8, 2 * h);          // icons store colour and mask heights together
    put16(b, 12, 1);
    put16(b, 14, 32);
    // 16×16 gives 1024 colour bytes plus 64 mask bytes, 1088.
    put32(b, 20, w * h * 4 + maskRow * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            b.push_back(shade(x, y, 0));
            b.push_back(shade(x, y, 1));
            b.push_back(shade(x, y, 2));
            b.push_back(0xFF);
        }
    b.resize(b.size() + size_t(maskRow) * h, 0);
    return img;
}

static uint32_t crc32_of(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // The subtraction makes an all-ones mask only when the low bit is set, so the constant is
        // XORed in just then.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

static void put_be32(std::vector<uint8_t> &b, uint32_t v)
{
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

static void png_chunk(std::vector<uint8_t> &out, const char *type, const std::vector<uint8_t> &data)
{
    put_be32(out, uint32_t(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    // The CRC starts at the type, leaving out the length.
    put_be32(out, crc32_of(out.data() + start, out.size() - start));
}

IcoImage png_image(uint8_t width, uint8_t height)
{
    const unsigned w = side(width), h = side(height);
    IcoImage img;
    img.width = width;
    img.height = height;
    img.bitCount = 32;
    std::vector<uint8_t> &b = img.bytes;
    b.assign(kPngSignature, kPngSignature + 8);

    std::vector<uint8_t> ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
    png_chunk(b, "IHDR", ihdr);

    // Scanlines with filter byte 0, in a zlib stream of stored (uncompressed) deflate blocks.
    std::vector<uint8_t> raw;
    for (unsigned y = 0; y < h; ++y) {
        raw.push_back(0);
        for (unsigned x = 0; x < w; ++x) {
            // Channels go in reverse of the bitmap's order, so both encodings give each pixel the
            // same colour.
            raw.push_back(shade(x, y, 2));
            raw.push_back(shade(x, y, 1));
            raw.push_back(shade(x, y, 0));
            raw.push_back(0xFF);
        }
    }
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t at = 0;
    do {
        // Stored blocks hold at most 65535 bytes: a 256×256 image has 256 × 1025 = 262400 raw
        // bytes, so four full blocks and a final one of 260.
        const size_t len = raw.size() - at < 65535 ? raw.size() - at : 65535;
        const bool last = at + len == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(uint8_t(len));
        z.push_back(uint8_t(len >> 8));
        z.push_back(uint8_t(~len));
        z.push_back(uint8_t(~len >> 8));
        z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + len));
        at += len;
    } while (at < raw.size());
    uint32_t a = 1, s = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        s = (s + a) % 65521;
    }
    put_be32(z, (s << 16) | a);
    png_chunk(b, "IDAT", z);
    png_chunk(b, "IEND", {});
    return img;
}

}  // namespace qel_test
