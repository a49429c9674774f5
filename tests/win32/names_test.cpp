// Names: attributes, copy, delete, move and replace, as the copy, the swap and its recoveries use
// them.
#include <gtest/gtest.h>

#include "core_support.h"

#include <string.h>

#include <vector>

using namespace core;

namespace {

TEST(CoreNames, AttributesTellFilesFromFoldersAndMissingFromMissingFolders)
{
    TempFolder dir;
    ASSERT_TRUE(write_file(dir / L"file", "x"));
    std::filesystem::create_directory(dir.fs() / "folder");
    DWORD file = GetFileAttributesW((dir / L"file").c_str());
    ASSERT_NE(file, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(file & FILE_ATTRIBUTE_DIRECTORY, 0u);
    DWORD folder = GetFileAttributesW((dir / L"folder").c_str());
    ASSERT_NE(folder, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(folder & FILE_ATTRIBUTE_DIRECTORY, 0u);

    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW((dir / L"missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    SetLastError(0);
    // An empty path counts as a missing path, not a missing file.
    EXPECT_EQ(GetFileAttributesW(L""), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    SetLastError(0);
    std::wstring deeper = dir / (std::wstring(L"nofolder") + kSeparator + L"x");
    EXPECT_EQ(GetFileAttributesW(deeper.c_str()), INVALID_FILE_ATTRIBUTES);
    // A missing folder on the way gives "path not found", which tells it apart from a missing last
    // component.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

TEST(CoreNames, CopyOverwritesOnlyWhenToldAndKeepsTheReadOnlyAttribute)
{
    TempFolder dir;
    std::wstring from = dir / L"program.exe", to = dir / L"program.exe.stamp-1.tmp";
    ASSERT_TRUE(write_file(from, "program bytes"));
    // The target is longer than the source, so after an overwrite an exact match proves no tail of
    // the older copy is left.
    ASSERT_TRUE(write_file(to, "an older and longer copy that must go"));

    SetLastError(0);
    // TRUE asks the copy to fail when the target exists, and the target keeps its contents.
    EXPECT_FALSE(CopyFileW(from.c_str(), to.c_str(), TRUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
    EXPECT_EQ(read_file(to), "an older and longer copy that must go");

    EXPECT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE));
    EXPECT_EQ(read_file(to), "program bytes");
    EXPECT_EQ(read_file(from), "program bytes");

    std::wstring fresh = dir / L"fresh";
    EXPECT_TRUE(CopyFileW(from.c_str(), fresh.c_str(), TRUE));
    EXPECT_EQ(read_file(fresh), "program bytes");

    std::wstring readOnly = dir / L"ro";
    // CREATE_NEW with the read-only attribute makes a new empty file that is read-only from the
    // start.
    HANDLE h = open_file(readOnly, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    std::wstring roCopy = dir / L"ro-copy";
    ASSERT_TRUE(CopyFileW(readOnly.c_str(), roCopy.c_str(), FALSE));
    // The copy carries the read-only attribute over to the new file.
    EXPECT_NE(GetFileAttributesW(roCopy.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST(CoreNames, CopyKeepsPermissionBits)
{
    if (!kHasPermissionBits)
        GTEST_SKIP() << "the platform has only the read-only attribute";
    TempFolder dir;
    std::wstring from = dir / L"tool", to = dir / L"tool-copy";
    ASSERT_TRUE(write_file(from, "#!"));
    namespace fs = std::filesystem;
    // The source gets owner read, write and execute plus group read and execute, so a copy that
    // dropped the execute bits would show it.
    fs::permissions(from, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE));
    EXPECT_EQ(fs::status(to).permissions(), fs::status(from).permissions());
}

TEST(CoreNames, CopyFailsOnMissingOrHeldFiles)
{
    TempFolder dir;
    std::wstring from = dir / L"a", to = dir / L"b";
    SetLastError(0);
    EXPECT_FALSE(CopyFileW(from.c_str(), to.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    // The failed copy created no empty target.
    EXPECT_FALSE(exists(to));

    ASSERT_TRUE(write_file(from, "new"));
    ASSERT_TRUE(write_file(to, "old"));
    // The target is held with no sharing at all.
    HANDLE held = open_file(to, GENERIC_READ, 0);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    SetLastError(0);
    EXPECT_FALSE(CopyFileW(from.c_str(), to.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    CloseHandle(held);
    // The copy failed before it touched the target, so its old contents survive.
    EXPECT_EQ(read_file(to), "old") << "a held target is not emptied";

    // Now the source is held with read and write access and no sharing, which blocks the copy just
    // as well.
    held = open_file(from, GENERIC_READ | GENERIC_WRITE, 0);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    SetLastError(0);
    EXPECT_FALSE(CopyFileW(from.c_str(), to.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    CloseHandle(held);
    EXPECT_EQ(read_file(to), "old");
}

TEST(CoreNames, CopyDoesNotFollowALinkPlantedAtTheNewName)
{
    if (!kCanPlantLinks)
        GTEST_SKIP() << "planting a link needs a privilege on the platform";
    TempFolder dir;
    std::wstring from = dir / L"program", victim = dir / L"victim", to = dir / L"program.tmp";
    ASSERT_TRUE(write_file(from, "program"));
    ASSERT_TRUE(write_file(victim, "must stay"));
    // A link stands at the new name and leads to a file that must not change.
    std::filesystem::create_symlink(std::filesystem::path(victim), std::filesystem::path(to));
    ASSERT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE));
    EXPECT_EQ(read_file(victim), "must stay");
    EXPECT_EQ(read_file(to), "program");
    // The copy replaced the link itself with a plain file instead of writing through it.
    EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::path(to)));

    // A link that leads nowhere is not followed into a new file either.
    std::wstring dangling = dir / L"dangling.tmp", target = dir / L"created-by-link";
    // This link points at a name that does not exist, so following it would create that file.
    std::filesystem::create_symlink(std::filesystem::path(target), std::filesystem::path(dangling));
    ASSERT_TRUE(CopyFileW(from.c_str(), dangling.c_str(), FALSE));
    EXPECT_FALSE(exists(target));
    EXPECT_EQ(read_file(dangling), "program");
}

TEST(CoreNames, DeleteRemovesFilesButNotHeldOnesOrFolders)
{
    TempFolder dir;
    std::wstring path = dir / L"leftover";
    ASSERT_TRUE(write_file(path, "x"));
    EXPECT_TRUE(DeleteFileW(path.c_str()));
    EXPECT_FALSE(exists(path));
    SetLastError(0);
    // A second delete of the same name finds nothing.
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

    ASSERT_TRUE(write_file(path, "held"));
    HANDLE held = open_file(path, GENERIC_READ, 0);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    SetLastError(0);
    // Held with no sharing at all, the file cannot be deleted.
    EXPECT_FALSE(DeleteFileW(path.c_str())) << "held without FILE_SHARE_DELETE";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    CloseHandle(held);
    EXPECT_EQ(read_file(path), "held");

    held = open_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Sharing delete lets the name be removed while the handle is still open.
    EXPECT_TRUE(DeleteFileW(path.c_str())) << "held with FILE_SHARE_DELETE";
    CloseHandle(held);
    EXPECT_FALSE(exists(path));

    std::filesystem::create_directory(dir.fs() / "folder.stamp-1");
    SetLastError(0);
    // DeleteFileW refuses a folder with "access denied" instead of removing it.
    EXPECT_FALSE(DeleteFileW((dir / L"folder.stamp-1").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);

    std::wstring readOnly = dir / L"ro";
    HANDLE h = open_file(readOnly, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    SetLastError(0);
    // The read-only attribute also makes a delete fail with "access denied".
    EXPECT_FALSE(DeleteFileW(readOnly.c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

TEST(CoreNames, MoveReplacesOnlyWhenTold)
{
    TempFolder dir;
    std::wstring copy = dir / L"copy", program = dir / L"program";
    ASSERT_TRUE(write_file(copy, "stamped"));
    ASSERT_TRUE(write_file(program, "original"));

    SetLastError(0);
    // Without MOVEFILE_REPLACE_EXISTING an existing target fails the move with
    // ERROR_ALREADY_EXISTS, and both files keep their contents.
    EXPECT_FALSE(MoveFileExW(copy.c_str(), program.c_str(), MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_EQ(read_file(copy), "stamped");
    EXPECT_EQ(read_file(program), "original");

    // With replacing allowed the copy's bytes take the program's name and the copy's name is gone.
    EXPECT_TRUE(MoveFileExW(copy.c_str(), program.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(read_file(program), "stamped");
    EXPECT_FALSE(exists(copy));

    // Onto a missing name, as the recovery moves do.
    std::wstring moved = dir / L"moved";
    EXPECT_TRUE(MoveFileExW(program.c_str(), moved.c_str(), MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(read_file(moved), "stamped");
    EXPECT_FALSE(exists(program));

    SetLastError(0);
    // The program was just moved away, so moving it again finds no source.
    EXPECT_FALSE(MoveFileExW(program.c_str(), copy.c_str(), MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST(CoreNames, MoveOntoItsOwnNameSucceedsWithoutChange)
{
    TempFolder dir;
    std::wstring path = dir / L"same";
    ASSERT_TRUE(write_file(path, "same"));
    // Source and target are the same name, and the move succeeds and leaves the file as it was.
    EXPECT_TRUE(MoveFileExW(path.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(read_file(path), "same");
}

// One way of holding the program open; the label names the case in failure messages.
struct Holder {
    const char *what;
    DWORD access, share;
};

TEST(CoreNames, MoveDoesNotReplaceAFileThatIsHeldOpen)
{
    // Whatever the holder's access and sharing, as on the platform.
    const Holder holders[] = {
        {"a reader that shares nothing", GENERIC_READ, 0},
        {"a reader that shares everything", GENERIC_READ,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {"an attributes-only opener", 0, 0},
    };
    for (const auto &h : holders) {
        TempFolder dir;
        std::wstring copy = dir / L"copy", program = dir / L"program";
        ASSERT_TRUE(write_file(copy, "stamped"));
        ASSERT_TRUE(write_file(program, "original"));
        // An access of zero opens the file for its attributes only, and even that blocks the
        // replace.
        HANDLE held = open_file(program, h.access, h.share);
        ASSERT_NE(held, INVALID_HANDLE_VALUE) << h.what;
        SetLastError(0);
        EXPECT_FALSE(MoveFileExW(copy.c_str(), program.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            << h.what;
        // Every holder, whatever it shares, makes the replacing move fail with "access denied",
        // and neither file changes.
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED) << h.what;
        CloseHandle(held);
        EXPECT_EQ(read_file(program), "original") << h.what;
        EXPECT_EQ(read_file(copy), "stamped") << h.what;
    }
}

TEST(CoreNames, MoveOfAFileHeldWithoutDeleteSharingFails)
{
    TempFolder dir;
    std::wstring from = dir / L"from", to = dir / L"to";
    ASSERT_TRUE(write_file(from, "held"));
    // The holder shares reading but not deleting, so the file's name cannot be moved away.
    HANDLE held = open_file(from, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    SetLastError(0);
    EXPECT_FALSE(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    CloseHandle(held);
    EXPECT_EQ(read_file(from), "held");
    EXPECT_FALSE(exists(to));
}

TEST(CoreNames, ReplaceLeavesTheReplacementAtTheNameAndTheFormerFileAsBackup)
{
    TempFolder dir;
    std::wstring program = dir / L"game.exe", copy = dir / L"game.exe.stamp-7.tmp",
                 backup = dir / L"game.exe.stamp-old-7";
    ASSERT_TRUE(write_file(program, "original"));
    ASSERT_TRUE(write_file(copy, "stamped"));
    // The arguments are the file to replace, its replacement, and the name that receives the
    // former file.
    ASSERT_TRUE(ReplaceFileW(program.c_str(), copy.c_str(), backup.c_str(),
                             REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr));
    EXPECT_EQ(read_file(program), "stamped");
    EXPECT_EQ(read_file(backup), "original");
    // The replacement's own name is gone: its bytes now live under the program's name.
    EXPECT_FALSE(exists(copy));

    // An existing backup of an earlier run is replaced by the new one.
    ASSERT_TRUE(write_file(copy, "stamped again"));
    // Running the replace again moves the last stamped program into the existing backup name.
    ASSERT_TRUE(ReplaceFileW(program.c_str(), copy.c_str(), backup.c_str(),
                             REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr));
    EXPECT_EQ(read_file(program), "stamped again");
    EXPECT_EQ(read_file(backup), "stamped");
}

TEST(CoreNames, ReplaceKeepsTheReplacedFilesMode)
{
    if (!kHasPermissionBits)
        GTEST_SKIP() << "the platform has only the read-only attribute";
    TempFolder dir;
    std::wstring program = dir / L"game", copy = dir / L"game.tmp", backup = dir / L"game.old";
    ASSERT_TRUE(write_file(program, "original"));
    ASSERT_TRUE(write_file(copy, "stamped"));
    namespace fs = std::filesystem;
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The replacement is given owner read and write only, so the result shows which file's mode
    // survives.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(ReplaceFileW(program.c_str(), copy.c_str(), backup.c_str(),
                             REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr));
    // The program keeps its own mode and not the one the replacement had.
    EXPECT_EQ(fs::status(program).permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// One way for a replace to fail, with the code the failure must give.
struct ReplaceFailure {
    const char *what;
    bool programExists, copyExists;
    // Appended to the test folder, so it may name a file inside a folder that does not exist.
    std::wstring backupName;   // relative to the folder
    // The last error expected after the failed replace.
    DWORD code;
};

TEST(CoreNames, FailedReplacesGiveThePlatformsCodesAndLoseNoFile)
{
    const ReplaceFailure cases[] = {
        {"the replaced file is missing", false, true, L"game.old", ERROR_FILE_NOT_FOUND},
        {"the replacement is missing", true, false, L"game.old", ERROR_FILE_NOT_FOUND},
        {"the backup's folder is missing", true, true,
         std::wstring(L"nofolder") + kSeparator + L"game.old", ERROR_PATH_NOT_FOUND},
        {"a folder stands at the backup's name", true, true, L"backup-folder", ERROR_ACCESS_DENIED},
    };
    for (const auto &c : cases) {
        TempFolder dir;
        std::wstring program = dir / L"game", copy = dir / L"game.tmp", backup = dir / c.backupName;
        if (c.programExists) {
            ASSERT_TRUE(write_file(program, "original"));
        }
        if (c.copyExists) {
            ASSERT_TRUE(write_file(copy, "stamped"));
        }
        // The folder is made in every case but only one case uses it as the backup name.
        std::filesystem::create_directory(dir.fs() / "backup-folder");
        // A file inside keeps the folder from being empty.
        ASSERT_TRUE(write_file(dir / (std::wstring(L"backup-folder") + kSeparator + L"x"), "x"));
        SetLastError(0);
        EXPECT_FALSE(ReplaceFileW(program.c_str(), copy.c_str(), backup.c_str(),
                                  REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
            << c.what;
        EXPECT_EQ(GetLastError(), c.code) << c.what;
        // "<missing>" is what read_file is expected to give for a file that is not there, so a
        // file that never existed must still be absent.
        EXPECT_EQ(read_file(program), c.programExists ? "original" : "<missing>") << c.what;
        EXPECT_EQ(read_file(copy), c.copyExists ? "stamped" : "<missing>") << c.what;
    }
}

// Which of the two files another opener holds during a replace, and what the replace does then.
struct HeldReplace {
    const char *what;
    // True holds the program, false holds the replacement.
    bool holdsProgram;  // else the replacement
    // Access and sharing of the handle held during the replace.
    DWORD access, share;
    // Whether the replace is expected to succeed despite the holder.
    bool replaces;      // else it fails with 32 and every file stays as it was
};

TEST(CoreNames, ReplaceWithAFileHeldOpenLosesNoFile)
{
    // The replacement is taken over whole: any holder with data access stands in the way, even
    // one that shares everything; one that opened it for attributes only does not. A running
    // program is held with read and delete sharing and can still be replaced; one held without
    // delete sharing cannot.
    const HeldReplace cases[] = {
        {"a replacement read by a holder that shares everything", false, GENERIC_READ,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
        {"a replacement read by a holder that shares reading and deleting", false, GENERIC_READ,
         FILE_SHARE_READ | FILE_SHARE_DELETE, false},
        {"a replacement opened for attributes only", false, 0, 0, true},
        {"a program read with read and delete sharing", true, GENERIC_READ,
         FILE_SHARE_READ | FILE_SHARE_DELETE, true},
        {"a program read without sharing", true, GENERIC_READ, 0, false},
    };
    for (const auto &c : cases) {
        TempFolder dir;
        std::wstring program = dir / L"game", copy = dir / L"game.tmp", backup = dir / L"game.old";
        ASSERT_TRUE(write_file(program, "original"));
        ASSERT_TRUE(write_file(copy, "stamped"));
        // The holder opens only one of the two files, as the case says.
        HANDLE held = open_file(c.holdsProgram ? program : copy, c.access, c.share);
        ASSERT_NE(held, INVALID_HANDLE_VALUE) << c.what;
        SetLastError(0);
        const BOOL replaced = ReplaceFileW(program.c_str(), copy.c_str(), backup.c_str(),
                                           REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
        // The code is read before CloseHandle, which could overwrite it.
        const DWORD code = GetLastError();
        CloseHandle(held);
        if (c.replaces) {
            EXPECT_TRUE(replaced) << c.what;
            EXPECT_EQ(read_file(program), "stamped") << c.what;
            EXPECT_EQ(read_file(backup), "original") << c.what;
        } else {
            EXPECT_FALSE(replaced) << c.what;
            EXPECT_EQ(code, (DWORD)ERROR_SHARING_VIOLATION) << c.what;
            EXPECT_EQ(read_file(program), "original") << c.what;
            EXPECT_EQ(read_file(copy), "stamped") << c.what;
            // When the replacement was held, the replace stops before it makes any backup; the
            // program case checks no backup.
            if (!c.holdsProgram) {
                EXPECT_FALSE(exists(backup)) << c.what;
            }
        }
    }
}

// A folder for one test on another file system than the temporary folder, or none.
std::filesystem::path other_volume_folder(const TempFolder &dir)
{
    std::error_code ec;
    // An unset or missing second volume means the test that asks is skipped.
    if (!kOtherVolume || !std::filesystem::is_directory(kOtherVolume, ec))
        return {};
    // The folder takes the temporary folder's own name, so separate runs do not share one.
    std::filesystem::path folder = std::filesystem::path(kOtherVolume) / dir.fs().filename();
    std::filesystem::create_directory(folder, ec);
    // Equal capacities are taken to mean the same file system, and the folder is not offered.
    if (ec || std::filesystem::space(folder).capacity == std::filesystem::space(dir.fs()).capacity)
        return {};
    return folder;
}

TEST(CoreNames, ReplaceAcrossVolumesFailsWith1176Or1175AndLosesNoFile)
{
    TempFolder dir;
    std::filesystem::path other = other_volume_folder(dir);
    if (other.empty())
        GTEST_SKIP() << "no second file system here";
    std::wstring program = dir / L"game", backup = dir / L"game.old";
    // The replacement lives on the other volume while the program and the backup name stay here.
    std::wstring copy = (other / "game.tmp").wstring();
    ASSERT_TRUE(write_file(program, "original"));
    ASSERT_TRUE(write_file(copy, "stamped"));
    SetLastError(0);
    EXPECT_FALSE(ReplaceFileW(program.c_str(), copy.c_str(), backup.c_str(),
                              REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr));
    // The replacement cannot be moved across volumes, so the replace fails with that code and
    // nothing moves.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_UNABLE_TO_MOVE_REPLACEMENT);
    EXPECT_EQ(read_file(program), "original");
    EXPECT_EQ(read_file(copy), "stamped");
    EXPECT_FALSE(exists(backup)) << "the replaced file keeps its own name only";

    // The other way round: the backup cannot be made on the other volume.
    std::wstring sameVolumeCopy = dir / L"game.tmp", farBackup = (other / "game.old").wstring();
    ASSERT_TRUE(write_file(sameVolumeCopy, "stamped here"));
    SetLastError(0);
    EXPECT_FALSE(ReplaceFileW(program.c_str(), sameVolumeCopy.c_str(), farBackup.c_str(),
                              REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr));
    // The replaced file cannot be moved to a backup on the other volume, and the program keeps its
    // bytes.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_UNABLE_TO_REMOVE_REPLACED);
    EXPECT_EQ(read_file(program), "original");
    EXPECT_EQ(read_file(sameVolumeCopy), "stamped here");
    EXPECT_FALSE(exists(farBackup));

    std::wstring moved = dir / L"moved";
    SetLastError(0);
    // A plain move across volumes fails with ERROR_NOT_SAME_DEVICE.
    EXPECT_FALSE(MoveFileExW(copy.c_str(), moved.c_str(), MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SAME_DEVICE);
    // MOVEFILE_COPY_ALLOWED lets the move copy the bytes and then remove the source.
    EXPECT_TRUE(MoveFileExW(copy.c_str(), moved.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(read_file(moved), "stamped");
    EXPECT_FALSE(exists(copy));
    // The other folder lies outside the test folder, so the test removes it itself.
    std::filesystem::remove_all(other);
}

}  // namespace

namespace {

// The new name as a rename through a handle takes it: the system's own form on the platform.
std::wstring rename_form(const std::wstring &path)
{
#ifdef _WIN32
    return L"\\??\\" + path;
#else
    return path;
#endif
}

// Renames the file open as `h` to `to` in one call: the extended rename with `flags` where the
// system has it, else the plain one (replacing when `flags` ask for it). The call's result.
BOOL rename_by_handle(HANDLE h, const std::wstring &to, DWORD flags)
{
    const std::wstring name = rename_form(to);
    // Room for the fixed part of the structure plus the name and its terminator.
    std::vector<unsigned char> room(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
    FILE_RENAME_INFO *info = reinterpret_cast<FILE_RENAME_INFO *>(room.data());
    // The flags fill the first DWORD, which the extended form reads as its flags.
    memcpy(info, &flags, sizeof flags);
    // No root folder, so the name is taken as a full path.
    info->RootDirectory = nullptr;
    // The length is in bytes and leaves out the terminator.
    info->FileNameLength = DWORD(name.size() * sizeof(wchar_t));
    memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    const DWORD size = DWORD(room.size());
    // Class 22 is the extended rename; it reads the first DWORD as flags.
    if (SetFileInformationByHandle(h, FILE_INFO_BY_HANDLE_CLASS(22), info, size))
        return TRUE;
    // Only these two codes mean the extended class was not accepted, and any other failure is the
    // rename's own result.
    if (GetLastError() != ERROR_INVALID_PARAMETER && GetLastError() != ERROR_NOT_SUPPORTED)
        return FALSE;
    // Bit 1 is the one the plain form knows: replacing when the name exists.
    const DWORD plain = (flags & 1) ? 1 : 0;
    // ReplaceIfExists is a one-byte field at the start, so the DWORD is cleared and only its first
    // byte set; flags 0x3 become 1 followed by three zero bytes.
    memset(info, 0, sizeof(DWORD));
    memcpy(info, &plain, 1);
    // The same buffer and size are offered again under the plain rename class.
    return SetFileInformationByHandle(h, FileRenameInfo, info, size);
}

// The swap's rename: through a handle that reads the copy and lets others read it but not write it.
TEST(CoreNames, RenameThroughAHeldHandleReplacesInOneStepAndKeepsWritersOut)
{
    TempFolder dir;
    std::wstring program = dir / L"game.exe", copy = dir / L"game.exe.stamp-7.tmp";
    ASSERT_TRUE(write_file(program, "original"));
    ASSERT_TRUE(write_file(copy, "stamped"));
    // DELETE access is what a rename through the handle needs, and sharing reading and deleting,
    // not writing, keeps writers out.
    HANDLE held = open_file(copy, GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Readers come in; writers do not.
    HANDLE reader = open_file(copy, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE)
        CloseHandle(reader);
    SetLastError(0);
    // The held handle shares no writing, so a writer is refused whatever it shares.
    EXPECT_EQ(open_file(copy, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    // Without replacing, the program's name is taken.
    SetLastError(0);
    // Flags of zero ask for no replacing, so the program's existing name fails the rename.
    EXPECT_FALSE(rename_by_handle(held, program, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_EQ(read_file(program), "original");
    // Replace if it exists (1), with POSIX semantics (2): their documented values, which the
    // platform's headers name only for the versions that have them.
    EXPECT_TRUE(rename_by_handle(held, program, 0x1 | 0x2))
        << GetLastError();
    // The handle is closed only after the rename, which took effect while it was open.
    CloseHandle(held);
    EXPECT_EQ(read_file(program), "stamped");
    // The copy's own name is gone after the rename.
    EXPECT_FALSE(exists(copy));
}

TEST(CoreNames, HardLinkGivesASecondNameAndTakesNoExistingOne)
{
    TempFolder dir;
    std::wstring program = dir / L"game.exe", backup = dir / L"game.exe.stamp-old-7";
    ASSERT_TRUE(write_file(program, "original"));
    // The second name points at the same file as the program.
    ASSERT_TRUE(CreateHardLinkW(backup.c_str(), program.c_str(), nullptr)) << GetLastError();
    EXPECT_EQ(read_file(backup), "original");
    SetLastError(0);
    // A link is never made over a name that already exists.
    EXPECT_FALSE(CreateHardLinkW(backup.c_str(), program.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    // Either name goes alone.
    EXPECT_TRUE(DeleteFileW(backup.c_str()));
    // Deleting one name leaves the file reachable through the other.
    EXPECT_EQ(read_file(program), "original");
}

TEST(CoreNames, BasicInformationSetsTheReadOnlyAttributeAndTellsTheChangeTime)
{
    TempFolder dir;
    std::wstring file = dir / L"game.exe";
    ASSERT_TRUE(write_file(file, "original"));
    HANDLE h = open_file(file, GENERIC_READ | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILE_BASIC_INFO basic;
    ASSERT_TRUE(GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic));
    // The change time is filled in for a freshly written file.
    EXPECT_NE(basic.ChangeTime.QuadPart, 0);
    FILE_BASIC_INFO set;
    // Zeroed times leave the file's times as they are, so only the attributes change.
    memset(&set, 0, sizeof set);
    set.FileAttributes = FILE_ATTRIBUTE_READONLY;
    // Setting the read-only attribute through the handle shows at once in GetFileAttributesW.
    EXPECT_TRUE(SetFileInformationByHandle(h, FileBasicInfo, &set, sizeof set));
    EXPECT_NE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    // An attribute value of zero would leave attributes unchanged, so FILE_ATTRIBUTE_NORMAL clears
    // read-only instead.
    set.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    EXPECT_TRUE(SetFileInformationByHandle(h, FileBasicInfo, &set, sizeof set));
    EXPECT_EQ(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    CloseHandle(h);
}

}  // namespace
