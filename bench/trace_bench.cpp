// The cost of a function's entry and exit trace: with trace off (the normal
// case, two array stores and a flag test) and with trace on to the file.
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

namespace {

// A private data root for the run, removed with its System V objects at the end.
struct Root {
  std::string dir;
  SubpoolHandle handle{};
  Root() {
    char templ[] = "/tmp/kjmbench.XXXXXX";
    dir = mkdtemp(templ);
    for (const char *d : {"/errors", "/trace"}) mkdir((dir + d).c_str(), 0777);
    FILE *f = std::fopen((dir + "/kjs.ini").c_str(), "w");
    std::fputs("AllQueueManagers:\n", f);
    std::fclose(f);
    setenv("AKJ_DATA_ROOT", dir.c_str(), 1);
    xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &handle);
  }
  ~Root() {
    int subpools = CSCtrl->SubpoolsLockSemId, lock = CSCtrl->Trace.LockSemId,
        segment = CSCtrl->Trace.CtlShmId;
    xcsTerminate(handle, xcsTERM_NO_SUBPOOL);
    if (subpools > 0) semctl(subpools, 0, IPC_RMID);
    if (lock >= 0) semctl(lock, 0, IPC_RMID);
    if (segment >= 0) shmctl(segment, IPC_RMID, nullptr);
    std::string cmd = "rm -rf " + dir;
    if (std::system(cmd.c_str()) != 0) std::perror("rm");
  }
};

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
  Root root;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
