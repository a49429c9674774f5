/*
 * Answers whether a failed step is tried again. An error a short-lived holder causes earns a
 * doubling wait, cut so that neither the step's nor the run's bound, waits plus the attempts' own
 * work, is passed. retry_begin starts the first attempt's clock, and retry_again, called after
 * each attempt, charges its work to both the step and the shared budget.
 */
#include "retry.h"

#include "stages.h"

namespace qel_tool {

// Access denied counts as a holder's only on the run's own files.
static int held(RetryTarget target, DWORD err)
{
    switch (err) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
        return 1;
    case ERROR_ACCESS_DENIED:
        return target == kRetryOwnFile;
    default:
        return 0;
    }
}

Retry retry_begin(RetryBudget *budget, RetryTarget target)
{
    Retry r = {budget, target, 1, 0, kRetryFirstMs, GetTickCount64(), 0};
    QEL_ATTEMPT(1);
    return r;
}

int retry_again(Retry *r, DWORD err)
{
    // The last wait is cut to what the bounds leave, so that neither is ever passed.
    DWORD wait = 0;
    const ULONGLONG spent = GetTickCount64() - r->attemptStart;
    const DWORD work = spent > kRetryRunLimitMs ? kRetryRunLimitMs : (DWORD)spent;
    r->workMs = r->workMs + work > kRetryRunLimitMs ? kRetryRunLimitMs : r->workMs + work;
    RetryBudget *totals = r->budget;
    totals->workMs = totals->workMs + work > kRetryRunLimitMs ? kRetryRunLimitMs : totals->workMs + work;
    const DWORD stepUsed = r->stepMs + r->workMs;
    const DWORD runUsed = totals->waitedMs + totals->workMs;
    // With stepUsed 4990 and nextMs 64, the wait is cut to 10; the next call finds 5000 and ends
    // the step.
    if (err != 0 && held(r->target, err) && stepUsed < kRetryStepLimitMs && runUsed < kRetryRunLimitMs) {
        wait = r->nextMs;
        if (wait > kRetryStepLimitMs - stepUsed)
            wait = kRetryStepLimitMs - stepUsed;
        if (wait > kRetryRunLimitMs - runUsed)
            wait = kRetryRunLimitMs - runUsed;
    }
    if (wait == 0) {
        QEL_ATTEMPT(0);
        return 0;
    }
    Sleep(wait);
    // The next attempt's work is counted from here: the wait is counted as a wait.
    r->attemptStart = GetTickCount64();
    r->stepMs += wait;
    totals->waitedMs += wait;
    // The waits run 2, 4, 8, 16, 32, 64, then 100 each after.
    r->nextMs = r->nextMs * 2 > kRetryLongestMs ? kRetryLongestMs : r->nextMs * 2;
    ++r->attempt;
    QEL_ATTEMPT(r->attempt);
    return 1;
}

}  // namespace qel_tool
