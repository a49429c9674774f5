// The one policy for every step on the side files and the swap. Anything that opens a fresh file
// for a moment (an on-access scanner, a backup or sync agent) makes the run's own opens, renames
// and deletions fail while it holds the file, and the run's own writes are what bring it; each
// such step is therefore made again after a growing wait, within a bound per step and per run.
// Only what a short-lived holder causes is tried again; every other error is the step's answer at
// once. Every wait is counted into the run's total. The bounds count the attempts' own work as well
// as the waits (each attempt of an update may move the whole tail of a large program), so that a
// holder that never lets go costs a run at most the bound and one attempt more; the log lines
// count the waits only.
#ifndef QEL_TOOL_RETRY_H
#define QEL_TOOL_RETRY_H

#include <windows.h>

namespace qel_tool {

// The waits: the first, doubled up to the longest; a step, its attempts' work and its waits, takes
// at most the step's bound, the run (all its steps together) at most the run's.
constexpr DWORD kRetryFirstMs = 2;
constexpr DWORD kRetryLongestMs = 100;
constexpr DWORD kRetryStepLimitMs = 5000;
constexpr DWORD kRetryRunLimitMs = 30000;

// What a step works on decides what a holder can cause.
enum RetryTarget {
    // Makes a side file (the copy): access denied there is the folder's answer, for good.
    kRetryMaking,
    // The program itself, only read.
    kRetryProgram,
    // A side file this run made (the copy, the backup), or the copy's rename over the program:
    // access denied there is a holder that keeps it open, or a deletion still pending.
    kRetryOwnFile,
};

// The run's totals over all its retried steps, against the run's bound. The run owns the one
// record (run.h) and passes it to every retried step.
typedef struct RetryBudget {
    DWORD waitedMs;  // waited between attempts
    DWORD workMs;    // spent in the attempts themselves, their waits not counted
} RetryBudget;

typedef struct Retry {
    RetryBudget *budget;  // the run's totals, which every wait and attempt of this step adds to
    RetryTarget target;
    unsigned attempt;        // 1 for the step's first
    DWORD stepMs;            // waited in this step
    DWORD nextMs;            // the next wait
    ULONGLONG attemptStart;  // when the current attempt began
    DWORD workMs;            // spent in this step's attempts, its waits not counted
} Retry;

// A step begins, counted into `budget`: its first attempt follows.
Retry retry_begin(RetryBudget *budget, RetryTarget target);

// After an attempt that ended with `err` (0: it succeeded, or its answer stands whatever it is):
// 1 when the step is to be made again, after the wait, which has then been waited and counted; 0
// when the step is over. Every step ends here.
int retry_again(Retry *r, DWORD err);

// A step made by the policy, counted into `budget`: `attempt` is made until the policy says the step is over, and its last
// answer is returned. The answer is what the policy judges (0: done, or the error); an attempt
// keeps whatever else it learns (a handle, an error that the policy is not to judge) in what it
// captures. Every retried step of the run goes through here.
template <typename Attempt>
DWORD retried(RetryBudget *budget, RetryTarget target, Attempt attempt)
{
    Retry r = retry_begin(budget, target);
    DWORD answer;
    do {
        answer = attempt();
    } while (retry_again(&r, answer));
    return answer;
}

}  // namespace qel_tool

#endif
