// The retry policy by itself: which errors make a step try again, for what it works on; the wait
// that grows to its longest; the step's bound and the run's. Its waits are recorded, not waited.
#include <windows.h>

#include <vector>

static std::vector<DWORD> s_waits;
static ULONGLONG s_clockMs = 0;   // moves by the waits and by the work a test says an attempt took

static void record_wait(DWORD ms)
{
    s_waits.push_back(ms);
    s_clockMs += ms;
}

static ULONGLONG test_clock(void)
{
    return s_clockMs;
}

#define Sleep record_wait
#define GetTickCount64 test_clock
#include "retry.cpp"
#undef GetTickCount64
#undef Sleep

using namespace qel_tool;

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
        {kRetryOwnFile, 1176, 0}, {kRetryOwnFile, 2, 0},   {kRetryOwnFile, 0, 0},
    };
    for (const auto &r : rows) {
        RetryBudget budget = {};
        Retry step = retry_begin(&budget, r.target);
        EXPECT_EQ(retry_again(&step, r.error), r.again) << "target " << r.target << ", error " << r.error;
    }
}

TEST(RetryPolicy, WaitGrowsToItsLongestAndEndsAtTheStepsBound)
{
    RetryBudget budget = {};
    s_waits.clear();
    Retry step = retry_begin(&budget, kRetryOwnFile);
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
    EXPECT_EQ(budget.waitedMs, kRetryStepLimitMs);
}

// Each attempt's own work counts toward the step's bound with the waits: a holder that never lets
// go of a step whose attempts take 1.5 s each ends it after the bound and at most one attempt
// more, while the waits alone stay far below the bound (and the lines count only those).
TEST(RetryPolicy, StepsBoundCountsTheAttemptsWork)
{
    RetryBudget budget = {};
    const ULONGLONG start = s_clockMs;
    Retry step = retry_begin(&budget, kRetryOwnFile);
    int attempts = 1;
    for (;;) {
        s_clockMs += 1500;  // the attempt's work
        if (!retry_again(&step, 1224))
            break;
        ++attempts;
    }
    EXPECT_EQ(attempts, 4);
    EXPECT_LE(s_clockMs - start, ULONGLONG(kRetryStepLimitMs) + 1500);
    EXPECT_LT(budget.waitedMs, 100u);
    EXPECT_EQ(step.stepMs, budget.waitedMs);
    EXPECT_EQ(budget.workMs, step.workMs);
}

// The steps of one run share its bound: whatever the order the tests run in, each has a run of its
// own.
TEST(RetryPolicy, StepsTogetherEndAtTheRunsBound)
{
    RetryBudget budget = {};
    int steps = 0;
    for (;;) {
        Retry step = retry_begin(&budget, kRetryMaking);
        s_clockMs += 10;  // the first attempt's work counts toward the run's bound as well
        if (!retry_again(&step, 33))
            break;
        while (retry_again(&step, 33)) {
        }
        ++steps;
    }
    // The attempts' work counts toward the run's bound with the waits; the first attempt of the step
    // that found the bound spent is the one attempt more that a run may take.
    EXPECT_EQ(budget.waitedMs + budget.workMs, kRetryRunLimitMs + 10);
    EXPECT_GE(steps, 1);
    // Once the run's bound is spent, every step has its first attempt only.
    Retry step = retry_begin(&budget, kRetryOwnFile);
    EXPECT_EQ(retry_again(&step, 32), 0);
    // Another run's budget is its own.
    RetryBudget other = {};
    Retry fresh = retry_begin(&other, kRetryOwnFile);
    EXPECT_EQ(retry_again(&fresh, 32), 1);
}

}  // namespace
