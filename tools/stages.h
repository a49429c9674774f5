// QEL_STAGE("name") marks where a stage of the run begins. The test-only build of the tool keys its
// injected faults by stage and the benchmark-only build times each stage, each by forcing in a
// header that defines the mark first; in the shipped tool it is nothing.
#ifndef QEL_TOOL_STAGES_H
#define QEL_TOOL_STAGES_H

#ifndef QEL_STAGE
#define QEL_STAGE(name) ((void)0)
#endif

#endif
