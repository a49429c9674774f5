// qel_bench_tool [FOLDER] [ROUNDS] [WINDOWS_TOOL]: one run that prints, for programs of 1, 64 and
// 256 MiB (the size sits in a section before the resources, as in a game's program file), side by
// side: `cp` of the program, `cp` followed by a flush of the copy, and the stamping tool; then the
// share of the tool's time each stage takes, from a benchmark-only build of the tool that times its
// stages (see tool_stages.h), the checksum's share (part of the write stage) measured here by the
// writer's own checksum over the stamped program, and that build's peak heap. Medians of ROUNDS
// runs (default 5). Given a Windows build folder (WINDOWS_BUILD, e.g. build/windows-x64), it also
// runs that build's tool and staged tool under `wine` on the same program, and `wine` starting the
// tool for nothing but its usage (the cost of a start under Wine); WINEPREFIX should name a booted
// prefix whose wineserver is kept running.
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
        execvp(argv[0], argv.data());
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

// The stages shown, in the run's order; the others (the command line, the icon file, the turn, the
// wait, the leftovers, the signature look, the symbols, the notify) are part of "other".
static const char *const kShares[] = {"copy", "survey", "write", "checksum", "readback", "proof", "flush", "swap", "other"};

// One run of the shipped tool and one of the staged tool (through `launcher` when it is not empty),
// adding to `t` the tool's time, the staged tool's, and each stage's share of the staged time.
static bool stamp_and_split(const std::string &launcher, const std::string &tool, const std::string &staged,
                            const std::vector<std::string> &args, const fs::path &stages, double checksum,
                            std::map<std::string, std::vector<double>> &t, double *heap)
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
    t0 = Clock::now();
    status |= run(timed, stages.string());
    t["staged"].push_back(ms_since(t0));
    if (status != 0)
        return false;
    std::map<std::string, double> s = last_stages(stages);
    s["checksum"] = checksum;
    double known = 0;
    for (const char *n : kShares)
        if (std::string(n) != "other" && std::string(n) != "checksum") known += s[n];
    s["other"] = t["staged"].back() - known;
    for (const char *n : kShares)
        t[n].push_back(100.0 * s[n] / std::max(t["staged"].back(), 0.001));
    *heap = std::max(*heap, s["heap"]);
    return true;
}

static void print_row(const std::string &label, std::map<std::string, std::vector<double>> &t, double heap)
{
    std::printf("%-12s %8.1f %9.1f %8.1f %7.1f |", label.c_str(), median(t["cp"]), median(t["cp+flush"]),
                median(t["tool"]), median(t["staged"]));
    for (const char *n : kShares)
        std::printf(" %7.1f%%", median(t[n]));
    if (heap > 0)
        std::printf(" %10.0f\n", heap / 1024.0);
    else
        std::printf(" %10s\n", "-");
}

int main(int argc, char **argv)
{
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qel_bench_tool";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string windowsBuild = argc > 3 ? argv[3] : "";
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
    std::printf("medians of %d runs, ms; stage shares in %% of the staged tool's own time (the checksum is part of\n"
                "the write stage: the writer's checksum timed here over the stamped program)\n",
                rounds);
    if (!windowsBuild.empty())
        std::printf("'wine' rows: the Windows build under wine; its 'cp' column is the cost of starting the tool\n"
                    "under wine (it only prints its usage), its 'cp+flush' column the native one again\n");
    std::printf("%-12s %8s %9s %8s %7s |", "program", "cp", "cp+flush", "tool", "staged");
    for (const char *n : kShares)
        std::printf(" %8s", n);
    std::printf(" %10s\n", "heap KiB");
    for (unsigned mib : {1u, 64u, 256u}) {
        if (!write_program(exe, mib)) {
            std::fprintf(stderr, "cannot write %s\n", exe.c_str());
            return 1;
        }
        std::map<std::string, std::vector<double>> t, w;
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

            const double checksum = checksum_ms(exe);
            const std::string stamp = " " + std::to_string(round);
            if (!stamp_and_split("", QEL_TOOL, QEL_STAGED_TOOL, {exe.string(), ico.string(), "bench" + stamp, log.string()},
                                 stages, checksum, t, &heap)) {
                std::fprintf(stderr, "the tool did not stamp; see %s\n", log.c_str());
                return 1;
            }
            if (!windowsBuild.empty()) {
                t0 = Clock::now();
                const int usage = run({"wine", windowsTool});
                w["cp"].push_back(ms_since(t0));
                w["cp+flush"].push_back(t["cp+flush"].back());
                // Under Wine the host's root is drive Z:.
                if (usage != 2 || !stamp_and_split("wine", windowsTool, windowsStaged,
                                                   {"Z:" + exe.string(), "Z:" + ico.string(), "wine" + stamp, "Z:" + log.string()},
                                                   stages, checksum, w, &wineHeap)) {
                    std::fprintf(stderr, "the Windows tool did not stamp (usage status %d); see %s\n", usage, log.c_str());
                    return 1;
                }
            }
        }
        print_row(std::to_string(mib) + " MiB", t, heap);
        if (!windowsBuild.empty())
            print_row(std::to_string(mib) + " MiB wine", w, wineHeap);
    }
    fs::remove_all(dir, ec);
    return 0;
}
