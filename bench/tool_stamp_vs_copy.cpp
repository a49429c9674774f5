// qel_bench_tool [FOLDER]: times one run of the stamping tool against a plain copy of the same
// program file, for programs of 1, 64 and 256 MiB (the size sits in a section before the
// resources, as in a game's program file), and reports the tool's peak resident memory, which
// includes the two read-only views of the same-program check.
// Numbers only: nothing here passes or fails on a time.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ico_builder.h"
#include "pe_builder.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static int run_tool(const std::vector<std::string> &args, long *maxRssKb)
{
    std::vector<char *> argv;
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0)
        return -1;
    *maxRssKb = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main(int argc, char **argv)
{
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qel_bench_tool";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    const fs::path exe = dir / "game.exe";
    const fs::path ico = dir / "icon.ico";
    const fs::path log = dir / "bench.log";
    const fs::path copy = dir / "copy.exe";
    qel_test::write_file_bytes(ico.string(), qel_test::build_ico({qel_test::bmp_image(16, 16), qel_test::bmp_image(32, 32),
                                                                 qel_test::bmp_image(48, 48), qel_test::png_image(0, 0)}));
    std::printf("%-10s %12s %12s %8s %14s\n", "program", "copy ms", "stamp ms", "ratio", "tool RSS KiB");
    for (unsigned mib : {1u, 64u, 256u}) {
        qel_test::PeImage image = qel_test::minimal_program(true);
        const int rdata = qel_test::section_index(image, ".rdata");
        // Grow .rdata and move every later section up so that the layout stays sound.
        const uint32_t extra = mib * 1024u * 1024u;
        image.sections[size_t(rdata)].bytes.resize(image.sections[size_t(rdata)].bytes.size() + extra, 0x5A);
        image.sections[size_t(rdata)].virtualSize += extra;
        for (size_t i = size_t(rdata) + 1; i < image.sections.size(); ++i)
            image.sections[i].virtualAddress += extra;
        for (unsigned d = 0; d < 16; ++d)
            if (image.dirRva[d] >= image.sections[size_t(rdata) + 1].virtualAddress - extra)
                image.dirRva[d] += extra;
        const int rsrc = qel_test::section_index(image, ".rsrc");
        image.sections[size_t(rsrc)].bytes =
            qel_test::one_entry_resource_tree(image.sections[size_t(rsrc)].virtualAddress, {'b', 'e', 'n', 'c', 'h', 0, 0, 0});
        if (!qel_test::write_file_bytes(exe.string(), qel_test::build_pe(image))) {
            std::fprintf(stderr, "cannot write %s\n", exe.c_str());
            return 1;
        }
        std::vector<double> copyMs, stampMs;
        long peakKb = 0;
        for (int round = 0; round < 3; ++round) {
            fs::remove(copy, ec);
            auto t0 = Clock::now();
            fs::copy_file(exe, copy, fs::copy_options::overwrite_existing, ec);
            auto t1 = Clock::now();
            copyMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            long rss = 0;
            t0 = Clock::now();
            const int status = run_tool({QEL_TOOL, exe.string(), ico.string(), "bench " + std::to_string(round), log.string()}, &rss);
            t1 = Clock::now();
            if (status != 0) {
                std::fprintf(stderr, "the tool ended with status %d; see %s\n", status, log.c_str());
                return 1;
            }
            stampMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            peakKb = std::max(peakKb, rss);
        }
        std::printf("%4u MiB   %12.1f %12.1f %8.2f %14ld\n", mib, median(copyMs), median(stampMs),
                    median(stampMs) / std::max(median(copyMs), 0.001), peakKb);
    }
    fs::remove_all(dir, ec);
    return 0;
}
