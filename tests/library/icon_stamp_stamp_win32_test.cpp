// The running program's own stamp on Windows (icon_stamp_stamp_win32.cpp), under Wine.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ico_builder.h"
#include "icon_stamp_tool.h"
#include "icon_stamp_run_checks.h"
#include "pe_builder.h"
#include "pe_format.h"
#include "stamp_fixtures.h"
#include "wide_text.h"

using namespace qel_test;

namespace {

// Runs `program` with one argument and waits for it; its exit code, or -1 when it did not start.
long run_and_wait(const std::string &program, const std::string &argument)
{
    std::vector<char> line(4096, 0);
    size_t used = 0;
    qel_icon_stamp_quote(line.data(), line.size(), &used, program.c_str());
    qel_icon_stamp_quote(line.data(), line.size(), &used, argument.c_str());
    std::wstring wideLine = wide(line.data());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(wide(program).c_str(), wideLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return long(code);
}

// The file offsets of the section data at `rva` in the PE file `pe`, or 0.
size_t file_offset_of(const std::vector<uint8_t> &pe, uint32_t rva)
{
    const size_t coff = get32(pe, kQelDosPeOffset) + kQelPeSignatureSize;
    const size_t table = coff + kQelCoffHeaderSize + get16(pe, coff + kQelCoffOptionalSize);
    for (unsigned i = 0; i < get16(pe, coff + kQelCoffSectionCount); ++i) {
        const size_t s = table + kQelSectionHeaderSize * size_t(i);
        const uint32_t va = get32(pe, s + kQelSectionVirtualAddress);
        if (rva >= va && rva - va < get32(pe, s + kQelSectionRawSize))
            return get32(pe, s + kQelSectionRawPointer) + (rva - va);
    }
    return 0;
}

// The target of the first entry of the resource table at `table` that is `id` (or, for id 0, the
// first entry), as an offset from `root`; 0 when there is none.
size_t resource_entry(const std::vector<uint8_t> &pe, size_t root, size_t table, uint32_t id)
{
    const unsigned n = get16(pe, table + kQelRsrcTableNamedCount) + get16(pe, table + kQelRsrcTableIdCount);
    for (unsigned k = 0; k < n; ++k) {
        const size_t e = table + kQelRsrcTableSize + kQelRsrcEntrySize * size_t(k);
        if (id == 0 || get32(pe, e + kQelRsrcEntryName) == id)
            return root + (get32(pe, e + kQelRsrcEntryTarget) & kQelRsrcOffsetMask);
    }
    return 0;
}

// The file offset of the data entry of the program's one RT_RCDATA resource.
size_t rcdata_entry(const std::vector<uint8_t> &pe)
{
    const size_t opt = get32(pe, kQelDosPeOffset) + kQelPeSignatureSize + kQelCoffHeaderSize;
    const bool plus = get16(pe, opt + kQelOptMagic) == kQelOptMagicPe32Plus;
    const size_t directories = plus ? kQelOptDirectories64 : kQelOptDirectories32;
    const uint32_t rsrcRva = get32(pe, opt + directories + kQelDirectoryEntrySize * kQelDirResource + kQelDirectoryRva);
    const size_t root = file_offset_of(pe, rsrcRva);
    const size_t names = root ? resource_entry(pe, root, root, 10) : 0;
    const size_t languages = names ? resource_entry(pe, root, names, 0) : 0;
    return languages ? resource_entry(pe, root, languages, 0) : 0;
}

}  // namespace

// The loader hands on the size a program's stamp entry claims, however far past the image: read_own
// takes only what the running program's image holds, as read_file takes only what the file holds.
TEST(WindowsGame, ReadOwnIsBoundedByTheImage)
{
    const std::vector<uint8_t> probe = read_file_bytes(QEL_READ_OWN_PROBE);
    ASSERT_FALSE(probe.empty());
    const size_t entry = rcdata_entry(probe);
    ASSERT_NE(entry, 0u);
    const uint32_t dataRva = get32(probe, entry);
    const uint32_t sizeOfImage = get32(probe, get32(probe, 60) + 24 + 56);
    ASSERT_LT(dataRva, sizeOfImage);
    struct Case {
        const char *what;
        uint32_t size;  // 0: as built
        const char *report;
    };
    const Case cases[] = {
        {"as built", 0, "0\ndev own probe\n"},
        {"to the image's end", sizeOfImage - dataRva, "0\ndev own probe\n"},
        {"one byte past the image", sizeOfImage - dataRva + 1, "-1\n\n"},
        {"2 GiB", 0x80000000u, "-1\n\n"},
        {"4 GiB less one byte", 0xFFFFFFFFu, "-1\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> changed = probe;
        if (c.size) put32(changed, entry + 4, c.size);
        const std::string program = "lib_read_own_probe.exe";
        const std::string report = "lib_read_own_report.txt";
        DeleteFileW(wide(report).c_str());
        ASSERT_TRUE(write_file_bytes(program, changed));
        EXPECT_EQ(run_and_wait(program, report), 0);
        const std::vector<uint8_t> got = read_file_bytes(report);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.report);
        DeleteFileW(wide(program).c_str());
        DeleteFileW(wide(report).c_str());
    }
}

TEST(WindowsGame, ReadOwnWithoutAStampIsEmpty)
{
    char out[QEL_ICON_STAMP_READ_SIZE] = "x";
    EXPECT_EQ(qel_icon_stamp_read_own(out, sizeof out), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(qel_icon_stamp_read_own(nullptr, 8), -1);
}
