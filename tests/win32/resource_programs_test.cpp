// Real programs built by mingw-w64 (with and without a resource section, with and without symbols)
// are updated by our subset as the tool updates them, then run under Wine: each must print what it
// printed before, and the platform's own FindResourceW (run in a small Windows helper) must find the
// new resources and the ones the program brought. 32-bit programs cannot run on these machines;
// they are updated and read back here.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "icon_stamp_tool.h"
#include "host_command.h"
#include "pe_builder.h"
#include "resource_test_support.h"

using namespace qel_rsrc_test;

namespace {

struct Program {
    const char *file;
    bool resources;   // built with a resource section (windres)
    bool runs;        // x86-64: runs under Wine
};

std::string programs_folder() { return QEL_RESOURCE_PROGRAMS; }

using qel_test::output_of;
using qel_test::shell_quote;

std::string run_under_wine(const std::string &program, const std::string &arguments, int *status)
{
    return output_of(shell_quote(QEL_WINE_SH) + " run " + shell_quote(program) + " " + arguments + " 2>/dev/null",
                     status);
}

// Wine maps the host's root as drive Z:.
std::string windows_path(const std::filesystem::path &p)
{
    std::string s = "Z:" + p.string();
    for (char &c : s)
        if (c == '/') c = '\\';
    return s;
}

std::string fnv(const Bytes &bytes)
{
    unsigned long hash = 2166136261ul;
    for (uint8_t b : bytes) hash = ((hash ^ b) * 16777619ul) & 0xFFFFFFFFul;
    char text[16];
    std::snprintf(text, sizeof text, "%08lx", hash);
    return text;
}

std::string type_and_name(const Resource &r)
{
    auto part = [](const Name &n) {
        if (n.isId) return std::to_string(n.id);
        std::string s;
        for (wchar_t c : n.text) s += char(c);
        return s;
    };
    return part(r.type) + ":" + part(r.name);
}

// An independent PE reader, where the machine has one (Debian's python3-pefile): it must parse the
// result without warnings and list the same resources.
void expect_independent_reader_agrees(const std::filesystem::path &file, const std::vector<Resource> &resources)
{
    static const char script[] =
        "import sys, pefile\n"
        "pe = pefile.PE(sys.argv[1])\n"
        "print('warnings', len(pe.get_warnings()))\n"
        "for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:\n"
        "    for n in t.directory.entries:\n"
        "        for l in n.directory.entries:\n"
        "            d = pe.get_data(l.data.struct.OffsetToData, l.data.struct.Size)\n"
        "            print('%s:%s %d %s' % (t.id if t.name is None else t.name, n.id if n.name is None else n.name,"
        " len(d), sum(d) & 0xFFFF))\n";
    int status = 0;
    if (output_of("/usr/bin/python3 -c 'import pefile' 2>/dev/null", &status).size() || status != 0) return;
    const std::string listed = output_of("/usr/bin/python3 -c " + shell_quote(script) + " " + shell_quote(file.string()), &status);
    ASSERT_EQ(status, 0) << listed;
    EXPECT_NE(listed.find("warnings 0\n"), std::string::npos) << listed;
    for (const Resource &r : resources) {
        unsigned sum = 0;
        for (uint8_t b : r.bytes) sum += b;
        const std::string line = type_and_name(r) + " " + std::to_string(r.bytes.size()) + " " + std::to_string(sum & 0xFFFF) + "\n";
        EXPECT_NE(listed.find(line), std::string::npos) << "pefile does not list " << line << listed;
    }
}

// The symbols and the DWARF sections (named through the string table after the symbols) still
// read the same with binutils, so the symbol pointer and the moved debug sections are right.
void expect_symbols_and_debug_information_kept(const std::filesystem::path &before, const std::filesystem::path &after)
{
    const std::string objdump = QEL_OBJDUMP;
    if (objdump.empty()) return;
    for (const char *what : {" -t ", " --dwarf=info "}) {
        int status = 0;
        auto count = [&](const std::filesystem::path &file) {
            return output_of(shell_quote(objdump) + what + shell_quote(file.string()) +
                                 " 2>/dev/null | grep -c -e '^\\[' -e 'DW_TAG'",
                             &status);
        };
        const std::string expected = count(before);
        EXPECT_NE(expected, "0\n") << what;
        EXPECT_EQ(count(after), expected) << "objdump" << what << "reads the updated program differently";
    }
}

class RealProgram : public testing::TestWithParam<Program> {};

TEST_P(RealProgram, StillRunsAndThePlatformFindsTheNewResources)
{
    if (programs_folder().empty()) GTEST_SKIP() << "no mingw-w64 tool chain or no Wine";
    const Program p = GetParam();
    const std::filesystem::path built = std::filesystem::path(programs_folder()) / p.file;
    if (!p.runs && !std::filesystem::exists(built)) GTEST_SKIP() << "no i686 mingw-w64 tool chain";
    const Bytes original = qel_test::read_file_bytes(built.string());
    ASSERT_FALSE(original.empty()) << built;
    const std::filesystem::path copy = temp_file(std::string("real_") + p.file);
    ASSERT_TRUE(qel_test::write_file_bytes(copy.string(), original));

    // What the program brought, read before the update.
    std::vector<Resource> kept;
    if (p.resources) {
        for (Resource r : {Resource{RT_RCDATA_ID, Name(1), 0, {}}, Resource{RT_RCDATA_ID, Name(L"GREETING"), 0, {}},
                           Resource{Name(6), Name(1), 0, {}}}) {
            DWORD error = 0;
            const std::optional<Bytes> bytes = find_resource(copy, r, &error);
            ASSERT_TRUE(bytes.has_value()) << describe(r) << " error " << error;
            r.bytes = *bytes;
            kept.push_back(r);
        }
    }

    const std::vector<Resource> written = tool_resources(7, "QEL real program 1.0");
    DWORD error = 0;
    ASSERT_TRUE(update_resources(copy, written, false, &error)) << "error " << error;
    const Bytes result = qel_test::read_file_bytes(copy.string());
    const char *why = nullptr;
    EXPECT_EQ(qel_icon_stamp_pe_check(original.data(), original.size(), result.data(), result.size(), &why), 0)
        << (why ? why : "");

    // A program with resources grows its resource section and moves the relocations and DWARF
    // sections after it; one without gets a new section after its last one.
    EXPECT_EQ(pe_facts(result).sectionCount, pe_facts(original).sectionCount + (p.resources ? 0 : 1));

    // mingw's linker sets the checksum; the update recomputes it.
    ASSERT_NE(pe_facts(original).checksum, 0u);
    EXPECT_EQ(pe_facts(result).checksum, pe_checksum(result));

    std::vector<Resource> all = written;
    all.insert(all.end(), kept.begin(), kept.end());
    expect_independent_reader_agrees(copy, all);
    if (std::string(p.file).find("_g.") != std::string::npos) expect_symbols_and_debug_information_kept(built, copy);
    for (const Resource &r : all) {
        const std::optional<Bytes> got = find_resource(copy, r, &error);
        ASSERT_TRUE(got.has_value()) << describe(r) << " error " << error;
        EXPECT_EQ(*got, r.bytes) << describe(r);
    }
    if (!p.runs) return;

    int status = 0;
    const std::string before = run_under_wine(built.string(), "", &status);
    ASSERT_EQ(status, 0) << before;
    ASSERT_NE(before.find("hello: resources kept intact"), std::string::npos) << before;
    const std::string after = run_under_wine(copy.string(), "", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(after, before) << "the updated program prints something else";

    std::string arguments = shell_quote(windows_path(copy));
    std::string expected;
    for (const Resource &r : all) {
        arguments += " " + shell_quote(type_and_name(r));
        expected += type_and_name(r) + " " + std::to_string(r.bytes.size()) + " " + fnv(r.bytes) + "\r\n";
    }
    const std::string found = run_under_wine(std::string(programs_folder()) + "/resource_find.exe", arguments, &status);
    EXPECT_EQ(status, 0);
    // Line ends differ with the console Wine gives the helper; compare line by line.
    auto lines = [](const std::string &text) {
        std::vector<std::string> out;
        std::string line;
        for (char c : text) {
            if (c == '\r') continue;
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        if (!line.empty()) out.push_back(line);
        return out;
    };
    EXPECT_EQ(lines(found), lines(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Mingw, RealProgram,
    testing::Values(Program{"hello64_rc_g.exe", true, true}, Program{"hello64_rc_s.exe", true, true},
                    Program{"hello64_g.exe", false, true}, Program{"hello64_s.exe", false, true},
                    Program{"hello32_rc_g.exe", true, false}, Program{"hello32_s.exe", false, false}),
    [](const testing::TestParamInfo<Program> &param) {
        std::string name = param.param.file;
        return name.substr(0, name.find('.'));
    });

}  // namespace
