// qel_make_sample <exe-path> <ico-path>: writes a small program and an icon file of seven images,
// two of them PNG, to try the stamping tool on.
#include <cstdio>

#include "ico_builder.h"
#include "pe_builder.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: qel_make_sample <exe-path> <ico-path>\n");
        return 2;
    }
    using namespace qel_test;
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
