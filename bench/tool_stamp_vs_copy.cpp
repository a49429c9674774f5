// qel_bench_tool [FOLDER] [ROUNDS] [WINDOWS_BUILD|-] [--big]: one run that prints, for programs of
// 1, 64 and 256 MiB (the size sits in a section before the resources, as in a game's program file)
// and, with --big, 5 GiB (256 MiB of sections and the rest appended after them, as a game's packed
// data is; never run in CI), side by side: `cp` of the program, `cp` followed by a flush of the
// copy, and the stamping tool with its peak memory (the largest resident set the kernel counted for
// the process); the tool's time without its flush against `cp`, and its flush against what the
// flush adds to `cp`; then each stage's share of the time and the bytes it read, from a
// benchmark-only build of the tool that times its stages (see tool_stages.h). Medians of ROUNDS
// runs (default 5). Given a Windows build folder (WINDOWS_BUILD, e.g. build/windows-x64), it also
// runs that build's tool and staged tool under `wine` on the same program, against the native
// tool of the same round; WINEPREFIX should name a booted prefix whose wineserver is kept running.
// Numbers only: nothing here passes or fails on a time.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ico_builder.h"
#include "pe_builder.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Times = std::map<std::string, std::vector<double>>;

// The largest resident set of the last process run() waited for, in KiB.
static double s_lastPeakKiB = 0;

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
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0)
        return -1;
    s_lastPeakKiB = double(usage.ru_maxrss);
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

// A program of `mib` MiB: up to 256 MiB in .rdata, the rest appended after the sections a block at
// a time (a section's size is 32 bits, and a 5 GiB program is not built in memory).
static bool write_program(const fs::path &exe, unsigned mib)
{
    const unsigned inSection = std::min(mib, 256u);
    qel_test::PeImage image = qel_test::minimal_program(true);
    image.checksum = 1;  // a program with a checksum, so that the stamped copy's is recomputed
    const int rdata = qel_test::section_index(image, ".rdata");
    // Grow .rdata and move every later section up so that the layout stays sound.
    const uint32_t extra = inSection * 1024u * 1024u;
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
    if (!qel_test::write_file_bytes(exe.string(), qel_test::build_pe(image)))
        return false;
    std::ofstream out(exe, std::ios::binary | std::ios::app);
    const std::vector<char> block(1u << 20, 0x3C);
    for (unsigned m = inSection; m < mib && out; ++m)
        out.write(block.data(), std::streamsize(block.size()));
    return bool(out);
}

// The stages shown, in the run's order; the others (the command line, the icon file, the turn, the
// wait, the leftovers, the signature look, the symbols, the notify, and `again` where a finding
// asked for a fresh copy) are part of "other".
// "release" is the backup's blocks freed once the run's line is written.
static const char *const kShares[] = {"copy", "survey", "write", "checksum", "flush", "hold", "read-back", "proof",
                                      "swap", "release", "other"};
// The stages whose bytes read are shown, in MiB.
static const char *const kReads[] = {"copy", "write", "checksum", "read-back", "proof"};

// One run of the shipped tool and one of the staged tool (through `launcher` when it is not empty),
// adding to `t` the tool's time and peak memory, the staged tool's time, each stage's share of the
// staged time, the tool's time without the flush, the flush's time and each stage's bytes read.
static bool stamp_and_split(const std::string &launcher, const std::string &tool, const std::string &staged,
                            const std::vector<std::string> &args, const fs::path &stages, Times &t, double *heap)
{
    std::vector<std::string> shipped, timed;
    if (!launcher.empty()) {
        shipped.push_back(launcher);
        timed.push_back(launcher);
    }
    shipped.push_back(tool);
    timed.push_back(staged);
    shipped.insert(shipped.end(), args.begin(), args.end());
    timed.insert(timed.end(), args.begin(), args.end());
    auto t0 = Clock::now();
    int status = run(shipped);
    t["tool"].push_back(ms_since(t0));
    t["peak"].push_back(s_lastPeakKiB / 1024.0);
    t0 = Clock::now();
    status |= run(timed, stages.string());
    t["staged"].push_back(ms_since(t0));
    if (status != 0)
        return false;
    std::map<std::string, double> s = last_stages(stages);
    double known = 0;
    for (const char *n : kShares)
        if (std::string(n) != "other") known += s[n];
    s["other"] = t["staged"].back() - known;
    for (const char *n : kShares)
        t[n].push_back(100.0 * s[n] / std::max(t["staged"].back(), 0.001));
    t["flush ms"].push_back(s["flush"]);
    t["no flush"].push_back(t["tool"].back() - s["flush"]);
    t["to line"].push_back(t["tool"].back() - s["flush"] - s["release"]);
    for (const char *n : kReads)
        t[std::string(n) + ".read"].push_back(s[std::string(n) + ".read"] < 0 ? -1 : s[std::string(n) + ".read"] / (1024.0 * 1024.0));
    *heap = std::max(*heap, s["heap"]);
    return true;
}

// Natively the ratios are against `cp` (the tool without its flush) and against what a flush adds
// to `cp` (the tool's flush); under Wine (`native` given) against the native tool of the same runs.
static void print_row(const std::string &label, Times &t, double heap, Times *native)
{
    const double cp = median(t["cp"]), cpFlush = median(t["cp+flush"]);
    const double tool = median(t["tool"]), noFlush = median(t["no flush"]), flush = median(t["flush ms"]);
    const double toLine = median(t["to line"]);
    std::printf("%-13s %7.1f %8.1f %7.1f %7.1f %6.1f |", label.c_str(), cp, cpFlush, tool, noFlush, flush);
    if (native)
        std::printf(" %6s %6s %6s %6.2f |", "-", "-", "-", tool / std::max(median((*native)["tool"]), 0.001));
    else
        std::printf(" %6.2f %6.2f %6.2f %6s |", noFlush / std::max(cp, 0.001), toLine / std::max(cp, 0.001),
                    flush / std::max(cpFlush - cp, 0.001), "-");
    std::printf(" %6.1f |", median(t["peak"]));
    for (const char *n : kShares)
        std::printf(" %5.1f%%", median(t[n]));
    std::printf(" |");
    for (const char *n : kReads) {
        const double mib = median(t[std::string(n) + ".read"]);
        if (mib >= 0)
            std::printf(" %7.1f", mib);
        else
            std::printf(" %7s", "-");
    }
    if (heap > 0)
        std::printf(" | %8.0f\n", heap / 1024.0);
    else
        std::printf(" | %8s\n", "-");
    std::fflush(stdout);
}

int main(int argc, char **argv)
{
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qel_bench_tool";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string windowsBuild = argc > 3 && std::strcmp(argv[3], "-") != 0 ? argv[3] : "";
    const bool big = argc > 4 && std::strcmp(argv[4], "--big") == 0;
    const std::string windowsTool = windowsBuild + "/qel_icon_stamp.exe";
    const std::string windowsStaged = windowsBuild + "/bench/qel_icon_stamp_staged.exe";
    std::error_code ec;
    if (!windowsBuild.empty() && (!fs::exists(windowsTool) || !fs::exists(windowsStaged))) {
        std::fprintf(stderr, "no %s or %s\n", windowsTool.c_str(), windowsStaged.c_str());
        return 1;
    }
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    const fs::path exe = dir / "game.exe";
    const fs::path ico = dir / "icon.ico";
    const fs::path log = dir / "bench.log";
    const fs::path copy = dir / "copy.exe";
    const fs::path stages = dir / "stages.txt";
    qel_test::write_file_bytes(ico.string(), qel_test::build_ico({qel_test::bmp_image(16, 16), qel_test::bmp_image(32, 32),
                                                                 qel_test::bmp_image(48, 48), qel_test::png_image(0, 0)}));
    std::printf("medians of %d runs, ms. 'no flush': the tool less its flush stage; 'x cp': that over cp;\n"
                "'line': the same up to the run's line, without the backup's blocks freed after it, over cp;\n"
                "'x sync': the tool's flush over what a flush adds to cp (cp+flush - cp), both of the same bytes;\n"
                "'x nat': under wine, the Windows tool over the native tool of the same rounds. 'peak': the tool's\n"
                "largest resident set, MiB. Stage shares in %% of the staged tool's time; MiB read by stage;\n"
                "heap: the staged tool's peak malloc (glibc hosts only)\n",
                rounds);
    std::printf("%-13s %7s %8s %7s %7s %6s | %6s %6s %6s %6s | %6s |", "program", "cp", "cp+flush", "tool", "no flush",
                "flush", "x cp", "line", "x sync", "x nat", "peak");
    for (const char *n : kShares)
        std::printf(" %6.6s", n);
    std::printf(" |");
    for (const char *n : kReads)
        std::printf(" %7.7s", n);
    std::printf(" | %8s\n", "heap KiB");
    std::vector<unsigned> sizes = {1u, 64u, 256u};
    if (big) sizes.push_back(5120u);
    for (unsigned mib : sizes) {
        if (!write_program(exe, mib)) {
            std::fprintf(stderr, "cannot write %s\n", exe.c_str());
            return 1;
        }
        Times t, w;
        double heap = 0, wineHeap = 0;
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

            const std::string stamp = " " + std::to_string(round);
            if (!stamp_and_split("", QEL_TOOL, QEL_STAGED_TOOL, {exe.string(), ico.string(), "bench" + stamp, log.string()},
                                 stages, t, &heap)) {
                std::fprintf(stderr, "the tool did not stamp; see %s\n", log.c_str());
                return 1;
            }
            if (!windowsBuild.empty()) {
                w["cp"].push_back(t["cp"].back());
                w["cp+flush"].push_back(t["cp+flush"].back());
                // Under Wine the host's root is drive Z:.
                if (!stamp_and_split("wine", windowsTool, windowsStaged,
                                     {"Z:" + exe.string(), "Z:" + ico.string(), "wine" + stamp, "Z:" + log.string()},
                                     stages, w, &wineHeap)) {
                    std::fprintf(stderr, "the Windows tool did not stamp; see %s\n", log.c_str());
                    return 1;
                }
            }
        }
        const std::string label = mib >= 1024 ? std::to_string(mib / 1024) + " GiB" : std::to_string(mib) + " MiB";
        print_row(label, t, heap, nullptr);
        if (!windowsBuild.empty())
            print_row(label + " wine", w, wineHeap, &t);
    }
    fs::remove_all(dir, ec);
    return 0;
}
