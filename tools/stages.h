// QEL_STAGE("name") marks where a stage of the run begins. The test-only build of the tool keys its
// injected faults by stage and the benchmark-only build times each stage, each by forcing in a
// header that defines the mark first; in the shipped tool it is nothing.
#ifndef QEL_TOOL_STAGES_H
#define QEL_TOOL_STAGES_H

#ifndef QEL_STAGE
#define QEL_STAGE(name) ((void)0)
#endif

// QEL_ATTEMPT(n) marks attempt n of a step that the retry policy may make again (retry.h), 1 when
// the step begins, 0 when it is over. The test-only build counts a step's calls anew at each attempt, so that its
// faults are keyed by step, not by attempt; in the shipped tool it is nothing.
#ifndef QEL_ATTEMPT
#define QEL_ATTEMPT(n) ((void)0)
#endif

#endif
