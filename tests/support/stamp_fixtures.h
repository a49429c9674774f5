// Crafted programs whose stamp resource is found by every loader, by some, or by none: each with
// the answer the library's own reading must give, and the answer Wine's loader gives. Run against
// the library natively, and against the library and the loader under Wine.
#ifndef QEL_TEST_SUPPORT_STAMP_FIXTURES_H
#define QEL_TEST_SUPPORT_STAMP_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

namespace qel_test {

struct StampFixture {
    std::string what;
    std::vector<uint8_t> program;
    // What qel_icon_stamp_read_file gives: the stamp, or null for -1.
    const char *library;
    // What Wine's loader gives (LoadLibraryExW as a data file and image resource, FindResourceExW
    // for RT_RCDATA "QEL_ICON_STAMP" in the neutral language, then qel_icon_stamp_read): the
    // stamp, kLoaderNone, kLoaderPastImage (a size past the mapped image), or null where it
    // depends on the player's language settings.
    const char *loader;
};

extern const char kLoaderNone[];
extern const char kLoaderPastImage[];

std::vector<StampFixture> stamp_fixtures();

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_STAMP_FIXTURES_H
