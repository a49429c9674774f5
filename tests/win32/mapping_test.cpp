// File mappings, as the same-program check reads a program through them.
#include <gtest/gtest.h>

#include <cstring>

#include "core_support.h"

using namespace core;

namespace {

TEST(CoreMapping, AWholeFileMapsAsOneReadOnlyRangeThatOutlivesItsHandles)
{
    TempFolder dir;
    std::wstring path = dir / L"image";
    const std::string bytes = patterned_bytes(70000, 13, 1);
    ASSERT_TRUE(write_file(path, bytes));

    HANDLE file = open_file(path, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Zero for both size halves maps the file at its current size.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    // A length of zero maps the whole of the mapping in one view.
    const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    // Both handles are closed before the bytes are read, so the comparison shows the view alone
    // keeps its range readable.
    EXPECT_TRUE(CloseHandle(mapping));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(std::memcmp(view, bytes.data(), bytes.size()), 0);
    EXPECT_TRUE(UnmapViewOfFile(view));
    SetLastError(0);
    // The first unmap released the view, so the same address is refused the second time.
    EXPECT_FALSE(UnmapViewOfFile(view)) << "a view is released once";
}

TEST(CoreMapping, AnEmptyFileCannotBeMapped)
{
    TempFolder dir;
    std::wstring path = dir / L"empty";
    ASSERT_TRUE(write_file(path, ""));
    HANDLE file = open_file(path, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetLastError(0);
    // With size zero asked for, an empty file has nothing to map, and the call fails with
    // ERROR_FILE_INVALID.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    EXPECT_EQ(mapping, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_INVALID);
    if (mapping)
        CloseHandle(mapping);
    CloseHandle(file);
}

TEST(CoreMapping, AFileOpenedWithoutReadAccessCannotBeMapped)
{
    TempFolder dir;
    std::wstring path = dir / L"w";
    ASSERT_TRUE(write_file(path, "data"));
    HANDLE file = open_file(path, GENERIC_WRITE, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetLastError(0);
    // A read-only mapping needs a handle with read access, and this one has only write.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    EXPECT_EQ(mapping, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    if (mapping)
        CloseHandle(mapping);
    CloseHandle(file);
}

}  // namespace
