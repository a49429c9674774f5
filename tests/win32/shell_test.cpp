// Shell notification.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include "core_support.h"

using namespace core;

namespace {

// Sends an item-update and an association-change shell notification for a freshly written file,
// then checks that its contents are unchanged.
TEST(CoreShell, ChangeNotificationChangesNothing)
{
    TempFolder dir;
    std::wstring path = dir / L"game.exe";
    ASSERT_TRUE(write_file(path, "program"));
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW, path.c_str(), nullptr);
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    EXPECT_EQ(read_file(path), "program");
}

}  // namespace
