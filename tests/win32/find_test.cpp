// Directory search, as the removal of leftovers uses it.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core_support.h"

using namespace core;

namespace {

struct Found {
    std::wstring name;
    bool folder;
    // Ordering looks at the name alone, so the set holds at most one entry per name, while
    // equality also compares the folder flag so that the expected sets check it.
    bool operator<(const Found &o) const { return name < o.name; }
    bool operator==(const Found &o) const { return name == o.name && folder == o.folder; }
};

// Every entry a pattern finds, or the search's error code when it finds nothing.
std::set<Found> find_all(const std::wstring &pattern, DWORD *code = nullptr)
{
    std::set<Found> found;
    WIN32_FIND_DATAW fd;
    // Cleared first so that the code handed back comes from this search and not from an earlier
    // call.
    SetLastError(0);
    HANDLE f = FindFirstFileW(pattern.c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE) {
        if (code)
            *code = GetLastError();
        return found;
    }
    do {
        found.insert({fd.cFileName, (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(f, &fd));
    // After the loop the last error is the one FindNextFileW left when it stopped, which the tests
    // expect to be ERROR_NO_MORE_FILES even when entries were found.
    if (code)
        *code = GetLastError();
    // The code is read before FindClose runs, so the close cannot overwrite it.
    EXPECT_TRUE(FindClose(f));
    return found;
}

struct PatternCase {
    const wchar_t *pattern;
    std::set<Found> expected;
};

TEST(CoreFind, OnlyStarAndQuestionMarkAreWildcards)
{
    TempFolder dir;
    // Near misses stand beside the matches: "stampede" lacks the hyphen, and "g1" would match only
    // if the brackets were a character class.
    for (const wchar_t *name : {L"game.exe", L"game.exe.stamp-41.tmp", L"game.exe.stamp-old-41",
                                L"game.exe.stampede", L"other.exe.stamp-41.tmp", L"g[1].exe.stamp-2",
                                L"g1.exe.stamp-2"})
        ASSERT_TRUE(write_file(dir / name, "x"));
    // A folder among the files, so the folder flag of the results is checked too.
    std::filesystem::create_directory(dir.fs() / "game.exe.stamp-d");
    const PatternCase cases[] = {
        {L"game.exe.stamp-*",
         {{L"game.exe.stamp-41.tmp", false}, {L"game.exe.stamp-old-41", false},
          {L"game.exe.stamp-d", true}}},
        {L"game.exe.stamp-?", {{L"game.exe.stamp-d", true}}},
        {L"*.exe.stamp-41.tmp", {{L"game.exe.stamp-41.tmp", false}, {L"other.exe.stamp-41.tmp", false}}},
        {L"g[1].exe.stamp-*", {{L"g[1].exe.stamp-2", false}}},
        {L"game.exe", {{L"game.exe", false}}},
    };
    for (const auto &c : cases) {
        DWORD code = 0;
        EXPECT_EQ(find_all(dir / c.pattern, &code), c.expected) << narrow(c.pattern);
        // Every case finds something, so each search must end on "no more files" rather than on
        // another error.
        EXPECT_EQ(code, (DWORD)ERROR_NO_MORE_FILES) << narrow(c.pattern);
    }
}

TEST(CoreFind, FindingNothingGivesThePlatformsCodes)
{
    TempFolder dir;
    DWORD code = 0;
    // A missing name in an existing folder gives "file not found".
    EXPECT_TRUE(find_all(dir / L"nothing.stamp-*", &code).empty());
    EXPECT_EQ(code, (DWORD)ERROR_FILE_NOT_FOUND);
    code = 0;
    // A missing folder before the pattern gives "path not found" instead.
    EXPECT_TRUE(find_all(dir / (std::wstring(L"nofolder") + kSeparator + L"x.stamp-*"), &code).empty());
    EXPECT_EQ(code, (DWORD)ERROR_PATH_NOT_FOUND);
    std::filesystem::create_directory(dir.fs() / "sub");
    code = 0;
    // "sub" exists, yet a wildcard in a folder component is refused as an invalid name rather than
    // matched.
    EXPECT_TRUE(find_all(dir / (std::wstring(L"su*") + kSeparator + L"x"), &code).empty());
    EXPECT_EQ(code, (DWORD)ERROR_INVALID_NAME) << "wildcards only in the last component";
}

TEST(CoreFind, NamesComeBackSoThatTheFileCanBeOpenedByThem)
{
    TempFolder dir;
    // A non-ASCII UTF-8 name, widened, must come back from the search as the same wide string.
    std::wstring name = widen("jeu-\xC3\xA9t\xC3\xA9-\xE2\x9C\x93.exe.stamp-1");
    ASSERT_TRUE(write_file(dir / name, "unicode"));
    auto found = find_all(dir / L"*.stamp-1");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.begin()->name, name);
    EXPECT_EQ(read_file(dir / found.begin()->name), "unicode");

    if (kNamesAreBytes) {
        // A name that is not UTF-8, made outside the API, can still be found, opened and deleted.
        std::string bytes = "raw-\xFF\xFE-name.stamp-2";
        // Written through the standard library from raw bytes, so the name never passes through
        // the wide-character API.
        std::ofstream(dir.fs() / std::filesystem::path(bytes)) << "bytes";
        auto raw = find_all(dir / L"raw-*.stamp-2");
        ASSERT_EQ(raw.size(), 1u);
        std::wstring wide = raw.begin()->name;
        // Each byte that is not valid UTF-8 comes back as a lone surrogate: 0xFF becomes 0xDCFF
        // and 0xFE becomes 0xDCFE.
        EXPECT_EQ(wide, std::wstring(L"raw-\xDCFF\xDCFE-name.stamp-2"));
        EXPECT_EQ(read_file(dir / wide), "bytes");
        EXPECT_TRUE(DeleteFileW((dir / wide).c_str()));
        // Deleting by the wide name removed the file with the raw byte name, so the mapping goes
        // both ways.
        EXPECT_FALSE(std::filesystem::exists(dir.fs() / std::filesystem::path(bytes)));
    }
}

TEST(CoreFind, TheProcessIsNeverNewerThanAFileItCreated)
{
    FILETIME created, exited, kernel, user;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
    TempFolder dir;
    ASSERT_TRUE(write_file(dir / L"mine", "x"));
    FILETIME file = created_of(dir / L"mine");
    // Zero or less means the process was created no later than the file.
    EXPECT_LE(CompareFileTime(&created, &file), 0);
}

TEST(CoreFind, CreationTimeIsTheBirthTimeNotTheLastWrite)
{
    if (!kKeepsBirthTimes)
        GTEST_SKIP() << "the stand-in for the platform keeps no birth times";
    TempFolder dir;
    std::wstring path = dir / L"born";
    ASSERT_TRUE(write_file(path, "first"));
    FILETIME before = created_of(path);
    // The pause makes the later write's time differ from the creation time.
    Sleep(50);
    HANDLE h = open_file(path, GENERIC_WRITE, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    // "second" is six bytes against the five of "first", so a size of six shows this write landed.
    ASSERT_TRUE(WriteFile(h, "second", 6, &put, nullptr));
    CloseHandle(h);
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(path.c_str(), &fd);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // The find data has already been filled in, so the search handle can be closed before it is
    // checked.
    FindClose(f);
    EXPECT_EQ(CompareFileTime(&fd.ftCreationTime, &before), 0);
    // Strictly earlier: the write after the pause moved the last-write time but not the creation
    // time.
    EXPECT_LT(CompareFileTime(&fd.ftCreationTime, &fd.ftLastWriteTime), 0);
    EXPECT_EQ(fd.nFileSizeLow, 6u);
    EXPECT_EQ(fd.nFileSizeHigh, 0u);
}

}  // namespace
