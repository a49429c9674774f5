// Forced into every source of the benchmark-only build of the tool (-include): each stage the tool
// marks with QEL_STAGE (tools/stages.h) is timed from its mark to the next one, the last to the
// run's end. bench/tool_stages.cpp, linked into that build, keeps the times and the process's heap
// and at exit appends one line to the file named by QEL_BENCH_STAGES:
//   STAGE MS ... STAGE.read BYTES ... total MS heap BYTES
// with every stage of the run in the order the run began them (a stage met twice adds up), then
// the bytes each stage read (-1 where the host does not count them). total
// runs from the first mark to exit; heap is the peak of bytes held from malloc, counted on glibc
// hosts only (by interposing malloc), 0 elsewhere. The shipped tool has no such hook.
#ifndef QEL_BENCH_TOOL_STAGES_H
#define QEL_BENCH_TOOL_STAGES_H

void qel_bench_stage(const char *name);

#define QEL_STAGE(name) qel_bench_stage(name)

#endif
