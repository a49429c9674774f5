// The resource rewriter over mutated program images: the input is written as a file and given the
// update the tool makes, then stamped again with a small icon and once more with the large one.
// Whatever it accepts must pass the same-program check against the input, break no loader rule
// that the input kept, read back through the reader, and never need more room than the first
// large stamp did; whatever it refuses must leave the file byte for byte as it was.
#include <windows.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "icon_stamp_tool.h"
#include "pe_builder.h"
#include "pe_loader_model.h"
#include "resource_tree.h"

using Bytes = std::vector<uint8_t>;

static int s_stamp = 0;  // which of the successive stamps failed

static void fail(const char *what, const char *detail)
{
    std::fprintf(stderr, "resource rewriter, stamp %d: %s %s\n", s_stamp, what, detail ? detail : "");
    std::abort();
}

static bool update(const std::wstring &path, DWORD firstIcon)
{
    HANDLE h = BeginUpdateResourceW(path.c_str(), FALSE);
    if (!h) return false;
    static const uint8_t icon[6000] = {1, 2, 3};
    static const uint8_t group[6 + 28] = {0, 0, 1, 0, 2, 0};
    static const char stamp[] = "QEL fuzz";
    bool ok = UpdateResourceW(h, RT_ICON, MAKEINTRESOURCEW(1), 0, const_cast<uint8_t *>(icon), firstIcon) &&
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
    size_t largest = 0;
    Bytes before = input;
    s_stamp = 0;
    for (const DWORD firstIcon : {6000u, 40u, 6000u}) {
        ++s_stamp;
        const bool accepted = update(wide, firstIcon);
        const Bytes result = qel_test::read_file_bytes(path);
        if (!accepted) {
            unlink(path.c_str());
            if (result != before) fail("a refused update changed the file", nullptr);
            return 0;
        }
        const char *why = nullptr;
        // The engine refuses, before any write, every image that the check would refuse on its
        // headers alone (a gap between its sections among them).
        const uint32_t brokenBefore = qel_test::loader_rules_broken(input.data(), input.size());
        if (qel_icon_stamp_pe_check(input.data(), input.size(), result.data(), result.size(), &why) != 0)
            fail("an accepted update is not the same program:", why);
        std::string broken;
        if (qel_test::loader_rules_lost(input, result, &broken) != 0)
            fail("an accepted update breaks a rule of the loader that the program kept:", broken.c_str());
        static const char stamp[] = "QEL fuzz";
        expect_resource(result, 10, L"QEL_ICON_STAMP", stamp, sizeof stamp - 1);
        static const uint8_t group[6 + 28] = {0, 0, 1, 0, 2, 0};
        expect_resource(result, 14, reinterpret_cast<const wchar_t *>(uintptr_t(1)), group, sizeof group);
        if (largest == 0) largest = result.size();
        // (A program the loader would refuse, say one whose directories reach into every section, may
        // need a new section each time.)
        else if (brokenBefore == 0 && result.size() > largest)
            fail("a stamp again needs more room than the first large one", nullptr);
        before = result;
    }
    unlink(path.c_str());
    return 0;
}
