// The retry policy by itself: which errors make a step try again, for what it works on; the wait
// that grows to its longest; the step's bound and the run's. Its waits are recorded, not waited.
#include <windows.h>

#include <vector>

static std::vector<DWORD> s_waits;

static void record_wait(DWORD ms)
{
    s_waits.push_back(ms);
}

#define Sleep record_wait
#include "retry.cpp"
#undef Sleep

#include <gtest/gtest.h>

namespace {

TEST(RetryPolicy, TriesAgainOnlyWhatAShortLivedHolderCauses)
{
    const struct {
        RetryTarget target;
        DWORD error;
        int again;
    } rows[] = {
        {kRetryMaking, 32, 1},   {kRetryMaking, 33, 1},    {kRetryMaking, 1224, 1},  {kRetryMaking, 5, 0},
        {kRetryMaking, 2, 0},    {kRetryMaking, 112, 0},   {kRetryMaking, 1176, 0},  {kRetryProgram, 32, 1},
        {kRetryProgram, 5, 0},   {kRetryOwnFile, 5, 1},    {kRetryOwnFile, 32, 1},   {kRetryOwnFile, 1175, 0},
        {kRetryOwnFile, 1176, 0}, {kRetryOwnFile, 2, 0},   {kRetryReplace, 5, 1},    {kRetryReplace, 1175, 1},
        {kRetryReplace, 1176, 1}, {kRetryReplace, 1177, 0}, {kRetryReplace, 80, 0},  {kRetryReplace, 0, 0},
    };
    for (const auto &r : rows) {
        Retry step = retry_begin(r.target);
        EXPECT_EQ(retry_again(&step, r.error), r.again) << "target " << r.target << ", error " << r.error;
    }
}

TEST(RetryPolicy, WaitGrowsToItsLongestAndEndsAtTheStepsBound)
{
    ASSERT_GE(kRetryRunLimitMs - retry_waited_ms(), kRetryStepLimitMs);
    const DWORD before = retry_waited_ms();
    s_waits.clear();
    Retry step = retry_begin(kRetryOwnFile);
    while (retry_again(&step, 32)) {
    }
    ASSERT_GE(s_waits.size(), 8u);
    EXPECT_EQ(std::vector<DWORD>(s_waits.begin(), s_waits.begin() + 8), (std::vector<DWORD>{2, 4, 8, 16, 32, 64, 100, 100}));
    DWORD sum = 0;
    for (DWORD w : s_waits) {
        EXPECT_LE(w, kRetryLongestMs);
        sum += w;
    }
    EXPECT_EQ(sum, kRetryStepLimitMs);
    EXPECT_EQ(step.stepMs, kRetryStepLimitMs);
    EXPECT_EQ(retry_waited_ms() - before, kRetryStepLimitMs);
}

// Last in this file: it spends what is left of the run's bound.
TEST(RetryPolicy, StepsTogetherEndAtTheRunsBound)
{
    int steps = 0;
    for (;;) {
        Retry step = retry_begin(kRetryMaking);
        if (!retry_again(&step, 33))
            break;
        while (retry_again(&step, 33)) {
        }
        ++steps;
    }
    EXPECT_EQ(retry_waited_ms(), kRetryRunLimitMs);
    EXPECT_GE(steps, 1);
    // Once the run's bound is spent, every step has its first attempt only.
    Retry step = retry_begin(kRetryOwnFile);
    EXPECT_EQ(retry_again(&step, 32), 0);
}

}  // namespace
