// The resource rewriter over mutated program images: the input is written as a file and given the
// update the tool makes. Whatever it accepts must pass the same-program check against the input
// and read back through the reader; whatever it refuses must leave the file byte for byte as it was.
#include <windows.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "icon_stamp.h"
#include "pe_builder.h"
#include "resource_tree.h"

using Bytes = std::vector<uint8_t>;

static void fail(const char *what, const char *detail)
{
    std::fprintf(stderr, "resource rewriter: %s %s\n", what, detail ? detail : "");
    std::abort();
}

static bool update(const std::wstring &path)
{
    HANDLE h = BeginUpdateResourceW(path.c_str(), FALSE);
    if (!h) return false;
    static const uint8_t icon[300] = {1, 2, 3};
    static const uint8_t group[6 + 28] = {0, 0, 1, 0, 2, 0};
    static const char stamp[] = "QEL fuzz";
    bool ok = UpdateResourceW(h, RT_ICON, MAKEINTRESOURCEW(1), 0, const_cast<uint8_t *>(icon), 300) &&
              UpdateResourceW(h, RT_ICON, MAKEINTRESOURCEW(2), 0, const_cast<uint8_t *>(icon), 120) &&
              UpdateResourceW(h, RT_GROUP_ICON, MAKEINTRESOURCEW(1), 0, const_cast<uint8_t *>(group), sizeof group) &&
              UpdateResourceW(h, RT_RCDATA, L"QEL_ICON_STAMP", 0, const_cast<char *>(stamp), sizeof stamp - 1);
    return EndUpdateResourceW(h, ok ? FALSE : TRUE) && ok;
}

static void expect_resource(const Bytes &file, uintptr_t type, const wchar_t *name, const void *bytes, uint32_t size)
{
    uint8_t *exact = static_cast<uint8_t *>(malloc(file.size()));
    memcpy(exact, file.data(), file.size());
    QelResourceTree tree;
    QelResourceKey t, n;
    uint64_t entry = 0, offset = 0;
    uint32_t got = 0;
    const bool found = qel_rsrc_open_tree(exact, file.size(), &tree) == 0 &&
                       qel_rsrc_key_from_wide(reinterpret_cast<const wchar_t *>(type), &t) == 0 &&
                       qel_rsrc_key_from_wide(name, &n) == 0 && qel_rsrc_find(&tree, &t, &n, &entry) == 0 &&
                       qel_rsrc_data(&tree, entry, &offset, &got) == 0;
    const bool same = found && got == size && memcmp(exact + offset, bytes, size) == 0;
    qel_rsrc_key_free(&t);
    qel_rsrc_key_free(&n);
    free(exact);
    if (!same) fail("an accepted update does not read back", found ? "(other bytes)" : "(not found)");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = "/tmp/qel_fuzz_resource_rewriter_" + std::to_string(getpid()) + ".exe";
    static const std::wstring wide(path.begin(), path.end());
    const Bytes input(data, data + size);
    if (!qel_test::write_file_bytes(path, input)) return 0;
    const bool accepted = update(wide);
    const Bytes result = qel_test::read_file_bytes(path);
    unlink(path.c_str());
    if (!accepted) {
        if (result != input) fail("a refused update changed the file", nullptr);
        return 0;
    }
    const char *why = nullptr;
    if (qel_icon_stamp_pe_check(input.data(), input.size(), result.data(), result.size(), &why) != 0)
        fail("an accepted update is not the same program:", why);
    static const char stamp[] = "QEL fuzz";
    expect_resource(result, 10, L"QEL_ICON_STAMP", stamp, sizeof stamp - 1);
    static const uint8_t group[6 + 28] = {0, 0, 1, 0, 2, 0};
    expect_resource(result, 14, reinterpret_cast<const wchar_t *>(uintptr_t(1)), group, sizeof group);
    return 0;
}
