// Whether this account can write the program's place (icon_stamp_access.cpp), as the real
// platform's access check decides it (run under Wine).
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
#include "stamp_fixtures.h"
#include "wide_text.h"

using namespace qel_test;

// ---- whether this account can write the program's place ------------------------------------------

namespace {

// Gives `path` the access list of the security text `sddl` (Wine keeps it, though it does not
// enforce it: what the system's access check makes of it is what counts).
bool set_security(const std::string &path, const wchar_t *sddl)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
    const BOOL ok = SetFileSecurityW(wide(path).c_str(), DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
    return ok != FALSE;
}

}  // namespace

TEST(WindowsGame, ShouldRunSaysNoWhereTheSecurityDeniesWritingThePlace)
{
    const std::string folder = "lib_should_run access";
    const std::string closed = folder + "\\closed";
    for (const std::string *f : {&folder, &closed}) CreateDirectoryW(wide(*f).c_str(), nullptr);
    const std::vector<uint8_t> program = build_pe(minimal_program(true));
    const std::string plain = folder + "\\plain.exe";
    const std::string noWrite = folder + "\\no write.exe";
    const std::string readOnly = folder + "\\read only.exe";
    const std::string inClosed = closed + "\\game.exe";
    const std::string *const files[] = {&plain, &noWrite, &readOnly, &inClosed};
    for (const std::string *p : files) ASSERT_TRUE(write_file_bytes(*p, program)) << *p;
    // Everyone is denied writing the data (0x2); the closed folder denies adding a file (0x2 for a
    // folder); all else is allowed. (Wine 8 keeps what the unix mode can say: the writing.)
    ASSERT_TRUE(set_security(noWrite, L"D:(D;;0x2;;;WD)(A;;FA;;;WD)"));
    ASSERT_TRUE(set_security(closed, L"D:(D;;0x2;;;WD)(A;;FA;;;WD)"));
    ASSERT_TRUE(SetFileAttributesW(wide(readOnly).c_str(), FILE_ATTRIBUTE_READONLY));
    const char *no = "the program file or its folder cannot be written by this account";
    struct Case {
        const char *what;
        std::string exe;
        const char *why;  // null: it should run
    };
    const Case cases[] = {
        {"a program the account may write", plain, nullptr},
        {"a program whose security denies writing", noWrite, no},
        {"a read-only program", readOnly, no},
        {"a folder whose security denies adding a file", inClosed, no},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *why = "untouched";
        EXPECT_EQ(qel_icon_stamp_should_run(c.exe.c_str(), "dev blue", nullptr, &why), c.why ? 0 : 1);
        EXPECT_STREQ(why, c.why ? c.why : "untouched");
    }
    // Wine refuses to delete a file its unix mode keeps from being written.
    SetFileAttributesW(wide(readOnly).c_str(), FILE_ATTRIBUTE_NORMAL);
    set_security(noWrite, L"D:(A;;FA;;;WD)");
    set_security(closed, L"D:(A;;FA;;;WD)");
    for (const std::string *p : files) DeleteFileW(wide(*p).c_str());
    for (const std::string *f : {&closed, &folder}) RemoveDirectoryW(wide(*f).c_str());
}

// The rule itself, on security descriptors the system's access check reads as it would a file's
// and its folder's: every right a run needs, the rename through either the file or the folder.
TEST(WindowsGame, TheAccessRuleAsksForEveryRightARunNeeds)
{
    const wchar_t *const all = L"O:SYG:SYD:(A;;FA;;;WD)";
    struct Case {
        const char *what;
        const wchar_t *file;
        const wchar_t *folder;
        int denied;
    };
    const Case cases[] = {
        {"everything allowed", all, all, 0},
        {"writing the data denied", L"O:SYG:SYD:(D;;0x2;;;WD)(A;;FA;;;WD)", all, 1},
        {"writing extended attributes denied (the open asks for all of writing)",
         L"O:SYG:SYD:(D;;0x10;;;WD)(A;;FA;;;WD)", all, 1},
        {"only reading and running granted (an installer's folder)", L"O:SYG:SYD:(A;;FRFX;;;WD)",
         L"O:SYG:SYD:(A;;FRFX;;;WD)", 1},
        {"adding a file to the folder denied", all, L"O:SYG:SYD:(D;;0x2;;;WD)(A;;FA;;;WD)", 1},
        {"deleting the file denied, deleting in the folder granted", L"O:SYG:SYD:(D;;SD;;;WD)(A;;FA;;;WD)", all, 0},
        {"deleting the file granted, deleting in the folder denied", all, L"O:SYG:SYD:(D;;0x40;;;WD)(A;;FA;;;WD)", 0},
        {"both denied", L"O:SYG:SYD:(D;;SD;;;WD)(A;;FA;;;WD)", L"O:SYG:SYD:(D;;0x40;;;WD)(A;;FA;;;WD)", 1},
        {"the file's security unknown", nullptr, all, 0},
        {"neither known", nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PSECURITY_DESCRIPTOR file = nullptr;
        PSECURITY_DESCRIPTOR folder = nullptr;
        ASSERT_TRUE(!c.file || ConvertStringSecurityDescriptorToSecurityDescriptorW(c.file, SDDL_REVISION_1, &file, nullptr));
        ASSERT_TRUE(!c.folder ||
                    ConvertStringSecurityDescriptorToSecurityDescriptorW(c.folder, SDDL_REVISION_1, &folder, nullptr));
        EXPECT_EQ(qel_icon_stamp_place_denied(file, folder), c.denied);
        LocalFree(file);
        LocalFree(folder);
    }
}
