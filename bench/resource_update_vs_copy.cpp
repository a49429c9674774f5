// qel_bench_resources [FOLDER]: for programs of 1, 64 and 256 MiB, times a plain copy of the file
// (CopyFileW) against the copy followed by the resource update the tool makes (7 icons, the group
// and the stamp), and reports the peak heap of the update. Two shapes: the size in a section before
// the resources (a game's code and data), and the size appended after the sections (game data
// after the program), which the update has to move.
// Numbers only: nothing here passes or fails on a time.
#include <windows.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pe_builder.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- heap counting: the linker routes the subset's malloc family through these ---------------------
extern "C" {
void *__real_malloc(size_t);
void __real_free(void *);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);

static size_t s_live = 0;
static size_t s_peak = 0;

static void counted(void *p, long sign)
{
    if (!p) return;
    s_live += size_t(sign) * malloc_usable_size(p);
    s_peak = std::max(s_peak, s_live);
}

void *__wrap_malloc(size_t n)
{
    void *p = __real_malloc(n);
    counted(p, 1);
    return p;
}

void *__wrap_calloc(size_t n, size_t m)
{
    void *p = __real_calloc(n, m);
    counted(p, 1);
    return p;
}

void *__wrap_realloc(void *old, size_t n)
{
    if (old) s_live -= malloc_usable_size(old);
    void *p = __real_realloc(old, n);
    if (!p && old) s_live += malloc_usable_size(old);
    counted(p, 1);
    return p;
}

void __wrap_free(void *p)
{
    if (p) s_live -= malloc_usable_size(p);
    __real_free(p);
}
}

static std::vector<uint8_t> program_of(size_t bytes, bool appended)
{
    qel_test::PeImage img = qel_test::minimal_program(true);
    if (appended) {
        img.overlay.resize(bytes);
        for (size_t i = 0; i < bytes; i += 4096) img.overlay[i] = uint8_t(i >> 12);
    } else {
        // Code and data before the resources: grow .data and move what follows it up.
        const size_t rounded = (bytes + 0xFFFF) & ~size_t(0xFFFF);
        qel_test::PeSection &data = img.sections[2];
        data.bytes.resize(rounded);
        for (size_t i = 0; i < rounded; i += 4096) data.bytes[i] = uint8_t(i >> 12);
        data.virtualSize = uint32_t(rounded);
        const uint32_t shift = uint32_t(rounded);
        for (size_t s = 3; s < img.sections.size(); ++s) img.sections[s].virtualAddress += shift;
        img.dirRva[qel_test::kDirResource] += shift;
        img.dirRva[qel_test::kDirBaseReloc] += shift;
        img.sections[3].bytes = qel_test::one_entry_resource_tree(img.sections[3].virtualAddress,
                                                                   {'s', 'a', 'm', 'p', 'l', 'e', 0, 0});
    }
    return qel_test::build_pe(img);
}

static bool update(const std::wstring &path)
{
    HANDLE h = BeginUpdateResourceW(path.c_str(), FALSE);
    if (!h) return false;
    bool ok = true;
    std::vector<uint8_t> image(4096 + 1024, 0x5A);
    std::vector<uint8_t> group(6 + 14 * 7, 1);
    for (WORD id = 1; id <= 7 && ok; ++id)
        ok = UpdateResourceW(h, RT_ICON, MAKEINTRESOURCEW(id), 0, image.data(), DWORD(image.size() * id / 2)) != 0;
    ok = ok && UpdateResourceW(h, RT_GROUP_ICON, MAKEINTRESOURCEW(1), 0, group.data(), DWORD(group.size()));
    char stamp[] = "QEL bench 1.0";
    ok = ok && UpdateResourceW(h, RT_RCDATA, L"QEL_ICON_STAMP", 0, stamp, DWORD(sizeof stamp - 1));
    return EndUpdateResourceW(h, ok ? FALSE : TRUE) && ok;
}

static double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int main(int argc, char **argv)
{
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qel_bench_resources";
    fs::create_directories(folder);
    const fs::path program = folder / "program.exe", copy = folder / "copy.exe";
    std::printf("%-8s %-9s %12s %16s %12s %14s\n", "size", "shape", "copy ms", "copy+update ms", "update ms",
                "peak heap KiB");
    for (size_t mib : {1, 64, 256}) {
        for (bool appended : {false, true}) {
            if (!qel_test::write_file_bytes(program.string(), program_of(mib << 20, appended))) return 1;
            std::vector<double> copies, updates;
            size_t peak = 0;
            for (int round = 0; round < 3; ++round) {
                auto start = Clock::now();
                if (!CopyFileW(program.wstring().c_str(), copy.wstring().c_str(), FALSE)) return 1;
                copies.push_back(ms_since(start));
                start = Clock::now();
                s_peak = s_live;
                const size_t base = s_live;
                if (!update(copy.wstring())) {
                    std::fprintf(stderr, "update failed: %lu\n", GetLastError());
                    return 1;
                }
                updates.push_back(ms_since(start));
                peak = std::max(peak, s_peak - base);
            }
            const double copyMs = *std::min_element(copies.begin(), copies.end());
            const double updateMs = *std::min_element(updates.begin(), updates.end());
            std::printf("%4zu MiB %-9s %12.2f %16.2f %12.2f %14.1f\n", mib, appended ? "appended" : "sections", copyMs,
                        copyMs + updateMs, updateMs, double(peak) / 1024.0);
        }
    }
    fs::remove_all(folder);
    return 0;
}
