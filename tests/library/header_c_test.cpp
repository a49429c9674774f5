/*
 * Runs the header check compiled as C, which returns how many calls misbehaved.
 */
#include <gtest/gtest.h>

extern "C" int qel_header_c_check(void);

TEST(HeaderAsC, CallsEveryFunctionFromC)
{
    EXPECT_EQ(qel_header_c_check(), 0);
}
