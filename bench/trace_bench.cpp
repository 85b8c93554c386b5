// The cost of a function's entry and exit trace: with trace off (the normal
// case, inline: the stack and history stores and a flag test) and with trace on
// to the file; beside the trace-off pair, the same pair through the exported
// entry points, a call into the common services each, as it was made inline.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common_services.h"
#include "control_blocks.h"
#include "trace.h"
#include "bench_baselines.h"
#include "bench_root.h"

namespace {

void set_options(uint32_t options) {
  static_cast<TraceControlMemory *>(CSCtrl->Trace.CtlMem)->GlobalOptions = options;
  xtrForceEstablishTraceStatus();
}

void BM_EntryExitTraceOff(benchmark::State &state) {
  set_options(0);
  for (auto _ : state) {
    xtrCEI_ENTRY(KJFN_xcsCreateThread);
    xtrCEI_EXIT(KJFN_xcsCreateThread, 0);
  }
}
BENCHMARK(BM_EntryExitTraceOff);

void BM_EntryExitTraceOffByCall(benchmark::State &state) {
  set_options(0);
  for (auto _ : state) {
    xtr_CEI_entry(xtrENTRY_FLAG | KJFN_xcsCreateThread, 0);
    xtr_CEI_retcode(KJFN_xcsCreateThread, 0);
  }
}
BENCHMARK(BM_EntryExitTraceOffByCall);

void BM_EntryExitTraceOnFiltered(benchmark::State &state) {
  set_options(xtrOPT_LQMFLOWS);  // the file is open, these records are not selected
  for (auto _ : state) {
    xtrCEI_ENTRY(KJFN_xcsCreateThread);
    xtrCEI_EXIT(KJFN_xcsCreateThread, 0);
  }
  set_options(0);
}
BENCHMARK(BM_EntryExitTraceOnFiltered);

void BM_EntryExitTraceOnWritten(benchmark::State &state) {
  set_options(xtrOPT_CSFLOWS);
  for (auto _ : state) {
    xtrCEI_ENTRY(KJFN_xcsCreateThread);
    xtrCEI_EXIT(KJFN_xcsCreateThread, 0);
  }
  set_options(0);
}
BENCHMARK(BM_EntryExitTraceOnWritten);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  kjmbench::Root root;
  kjmbench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  kjmbench::PrintBaselines(reporter, {{"entry + exit, trace off, inline", "BM_EntryExitTraceOff",
                                       "the same through the exported calls", "BM_EntryExitTraceOffByCall", false,
                                       1.0}});
  benchmark::Shutdown();
  return 0;
}
