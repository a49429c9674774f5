// The refusal head that the tool writes and the game recognises in the log (icon_stamp_refusal_head.cpp).
// Lines that refuse a stamp are read in icon_stamp_log_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "icon_stamp_tool.h"

TEST(Refusal, ComposesTheHead)
{
    char out[300];
    ASSERT_EQ(qel_icon_stamp_refusal(out, sizeof out, "dev blue"), 0);
    EXPECT_STREQ(out, "refused stamp \"dev blue\":");
    // A double quote inside the stamp is not escaped.
    ASSERT_EQ(qel_icon_stamp_refusal(out, sizeof out, "a\"b"), 0);
    EXPECT_STREQ(out, "refused stamp \"a\"b\":");
}

TEST(Refusal, HeadMustFitWhole)
{
    char out[300];
    const std::string longest(282, 's');
    ASSERT_EQ(qel_icon_stamp_refusal(out, sizeof out, longest.c_str()), 0);
    EXPECT_EQ(std::strlen(out), 299u);
    const std::string tooLong(283, 's');
    EXPECT_EQ(qel_icon_stamp_refusal(out, sizeof out, tooLong.c_str()), -1);
    EXPECT_EQ(out[0], 0);
    // "refused stamp \"ab\":" is 19 bytes.
    EXPECT_EQ(qel_icon_stamp_refusal(out, 19, "ab"), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(qel_icon_stamp_refusal(out, 20, "ab"), 0);
    EXPECT_STREQ(out, "refused stamp \"ab\":");
}

TEST(Refusal, NoHeadWithoutABufferOrAStamp)
{
    char out[32] = "old";
    EXPECT_EQ(qel_icon_stamp_refusal(out, 0, "dev"), -1);
    EXPECT_STREQ(out, "old");
    EXPECT_EQ(qel_icon_stamp_refusal(nullptr, 32, "dev"), -1);
    EXPECT_EQ(qel_icon_stamp_refusal(out, sizeof out, nullptr), -1);
    EXPECT_EQ(out[0], 0);
    std::strcpy(out, "old");
    EXPECT_EQ(qel_icon_stamp_refusal(out, sizeof out, ""), -1);
    EXPECT_EQ(out[0], 0);
}
