// qel_make_sample <exe-path> <ico-path>: writes a small program and an icon file of seven images,
// two of them PNG, to try the stamping tool on. With --small-icon, the icon file of four images
// that the archives ship as examples/sample.ico.
#include <cstdio>
#include <cstring>

#include "ico_builder.h"
#include "pe_builder.h"

int main(int argc, char **argv)
{
    using namespace qel_test;
    if (argc == 3 && std::strcmp(argv[1], "--small-icon") == 0) {
        // The archives' examples/sample.ico: four sizes, the largest a PNG, small enough to ship.
        const std::vector<IcoImage> small = {bmp_image(16, 16), bmp_image(32, 32), bmp_image(48, 48),
                                             png_image(64, 64)};
        if (write_file_bytes(argv[2], build_ico(small))) return 0;
        std::fprintf(stderr, "qel_make_sample: cannot write %s\n", argv[2]);
        return 1;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: qel_make_sample <exe-path> <ico-path>\n"
                             "       qel_make_sample --small-icon <ico-path>\n");
        return 2;
    }
    const std::vector<IcoImage> images = {bmp_image(16, 16), bmp_image(24, 24), bmp_image(32, 32),
                                          bmp_image(48, 48), bmp_image(64, 64), png_image(128, 128),
                                          png_image(0, 0)};
    if (!write_file_bytes(argv[1], build_pe(minimal_program(true)))) {
        std::fprintf(stderr, "qel_make_sample: cannot write %s\n", argv[1]);
        return 1;
    }
    if (!write_file_bytes(argv[2], build_ico(images))) {
        std::fprintf(stderr, "qel_make_sample: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
