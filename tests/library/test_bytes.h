// Helpers shared by the library tests.
#ifndef QEL_TEST_LIBRARY_TEST_BYTES_H
#define QEL_TEST_LIBRARY_TEST_BYTES_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qel_test {

// A heap block of exactly the given bytes, so that AddressSanitizer reports any read past its end
// (a vector's capacity may hide one).
struct ExactBytes {
    std::unique_ptr<uint8_t[]> block;
    size_t size = 0;
    explicit ExactBytes(const std::vector<uint8_t> &bytes) : block(new uint8_t[bytes.size() ? bytes.size() : 1]), size(bytes.size())
    {
        if (size) std::memcpy(block.get(), bytes.data(), size);
    }
    const uint8_t *data() const { return size ? block.get() : nullptr; }
};

inline std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace qel_test

#endif  // QEL_TEST_LIBRARY_TEST_BYTES_H
