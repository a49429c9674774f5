// qel_bench_tool [FOLDER] [ROUNDS]: one run that prints, for programs of 1, 64 and 256 MiB (the size
// sits in a section before the resources, as in a game's program file), side by side: `cp` of the
// program, `cp` followed by a flush of the copy, and the stamping tool; then the share of the tool's
// time each stage takes, from a benchmark-only build of the tool that times its stages (see
// tool_stages.h), the checksum's share (part of the write stage) measured here by the writer's own
// checksum over the stamped program, and that build's peak heap. Medians of ROUNDS runs (default 5).
// Numbers only: nothing here passes or fails on a time.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ico_builder.h"
#include "pe_builder.h"
#include "pe_file.h"
#include "resource_rewrite.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static int run(const std::vector<std::string> &args, const std::string &stagesFile = "")
{
    std::vector<char *> argv;
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!stagesFile.empty())
            setenv("QEL_BENCH_STAGES", stagesFile.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

static bool flush_file(const fs::path &p)
{
    const int fd = open(p.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// The writer's checksum over the whole program, as the tool's write stage computes it.
static double checksum_ms(const fs::path &p)
{
    const std::wstring wide = p.wstring();
    QelPeFile f = 0;
    uint64_t size = 0;
    if (qel_pe_file_open(wide.c_str(), &f) != 0)
        return -1;
    std::vector<uint8_t> buffer(1u << 20);
    uint32_t sum = 0;
    const auto t0 = Clock::now();
    if (qel_pe_file_size(f, &size) == 0)
        qel_rsrc_checksum(f, size, 0x80 + 24 + 64, buffer.data(), uint32_t(buffer.size()), &sum);
    const double ms = ms_since(t0);
    qel_pe_file_close(f);
    return ms;
}

// Stage name -> value, from the last line the staged tool appended.
static std::map<std::string, double> last_stages(const fs::path &file)
{
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    std::map<std::string, double> out;
    std::istringstream words(last);
    std::string name;
    double value = 0;
    while (words >> name >> value)
        out[name] = value;
    return out;
}

static bool write_program(const fs::path &exe, unsigned mib)
{
    qel_test::PeImage image = qel_test::minimal_program(true);
    image.checksum = 1;  // a program with a checksum, so that the writer recomputes it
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
    return qel_test::write_file_bytes(exe.string(), qel_test::build_pe(image));
}

int main(int argc, char **argv)
{
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qel_bench_tool";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    const fs::path exe = dir / "game.exe";
    const fs::path ico = dir / "icon.ico";
    const fs::path log = dir / "bench.log";
    const fs::path copy = dir / "copy.exe";
    const fs::path stages = dir / "stages.txt";
    qel_test::write_file_bytes(ico.string(), qel_test::build_ico({qel_test::bmp_image(16, 16), qel_test::bmp_image(32, 32),
                                                                 qel_test::bmp_image(48, 48), qel_test::png_image(0, 0)}));
    const char *const names[] = {"copy", "write", "checksum", "readback", "proof", "flush", "swap", "other"};
    std::printf("medians of %d runs, ms; stage shares in %% of the staged tool's own time (the checksum is part of\n"
                "the write stage: the writer's checksum timed here over the stamped program)\n",
                rounds);
    std::printf("%-8s %8s %9s %8s %7s |", "program", "cp", "cp+flush", "tool", "staged");
    for (const char *n : names)
        std::printf(" %8s", n);
    std::printf(" %10s\n", "heap KiB");
    for (unsigned mib : {1u, 64u, 256u}) {
        if (!write_program(exe, mib)) {
            std::fprintf(stderr, "cannot write %s\n", exe.c_str());
            return 1;
        }
        std::map<std::string, std::vector<double>> t;
        double heap = 0;
        for (int round = 0; round < rounds; ++round) {
            fs::remove(copy, ec);
            auto t0 = Clock::now();
            run({"/bin/cp", exe.string(), copy.string()});
            t["cp"].push_back(ms_since(t0));
            fs::remove(copy, ec);
            t0 = Clock::now();
            run({"/bin/cp", exe.string(), copy.string()});
            flush_file(copy);
            t["cp+flush"].push_back(ms_since(t0));
            fs::remove(copy, ec);

            t0 = Clock::now();
            int status = run({QEL_TOOL, exe.string(), ico.string(), "bench " + std::to_string(round), log.string()});
            t["tool"].push_back(ms_since(t0));
            t0 = Clock::now();
            status |= run({QEL_STAGED_TOOL, exe.string(), ico.string(), "staged " + std::to_string(round), log.string()},
                          stages.string());
            t["staged"].push_back(ms_since(t0));
            if (status != 0) {
                std::fprintf(stderr, "the tool ended with status %d; see %s\n", status, log.c_str());
                return 1;
            }
            std::map<std::string, double> s = last_stages(stages);
            s["checksum"] = checksum_ms(exe);
            double known = 0;
            for (const char *n : names)
                if (std::string(n) != "other" && std::string(n) != "checksum") known += s[n];
            s["other"] = t["staged"].back() - known;
            for (const char *n : names)
                t[n].push_back(100.0 * s[n] / std::max(t["staged"].back(), 0.001));
            heap = std::max(heap, s["heap"]);
        }
        std::printf("%4u MiB %8.1f %9.1f %8.1f %7.1f |", mib, median(t["cp"]), median(t["cp+flush"]), median(t["tool"]),
                    median(t["staged"]));
        for (const char *n : names)
            std::printf(" %7.1f%%", median(t[n]));
        std::printf(" %10.0f\n", heap / 1024.0);
    }
    fs::remove_all(dir, ec);
    return 0;
}
