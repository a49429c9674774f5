#include "retry.h"

#include "stages.h"
#include "tool_codes.h"

static DWORD s_waitedMs = 0;

static int held(RetryTarget target, DWORD err)
{
    switch (err) {
    case kErrSharingViolation:
    case kErrLockViolation:
    case kErrUserMappedFile:
        return 1;
    case kErrAccessDenied:
        return target == kRetryOwnFile || target == kRetryReplace;
    case kErrUnableToRemoveReplaced:
    case kErrUnableToMoveReplacement:
        return target == kRetryReplace;
    default:
        return 0;
    }
}

Retry retry_begin(RetryTarget target)
{
    Retry r = {target, 1, 0, kRetryFirstMs};
    QEL_ATTEMPT(1);
    return r;
}

int retry_again(Retry *r, DWORD err)
{
    // The last wait is cut to what the bounds leave, so that neither is ever passed.
    DWORD wait = 0;
    if (err != 0 && held(r->target, err)) {
        wait = r->nextMs;
        if (wait > kRetryStepLimitMs - r->stepMs)
            wait = kRetryStepLimitMs - r->stepMs;
        if (wait > kRetryRunLimitMs - s_waitedMs)
            wait = kRetryRunLimitMs - s_waitedMs;
    }
    if (wait == 0) {
        QEL_ATTEMPT(0);
        return 0;
    }
    Sleep(wait);
    r->stepMs += wait;
    s_waitedMs += wait;
    r->nextMs = r->nextMs * 2 > kRetryLongestMs ? kRetryLongestMs : r->nextMs * 2;
    ++r->attempt;
    QEL_ATTEMPT(r->attempt);
    return 1;
}

DWORD retry_waited_ms(void)
{
    return s_waitedMs;
}
