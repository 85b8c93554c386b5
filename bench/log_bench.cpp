// Group commit of the recovery log: forced records per second with 1, 8 and
// 64 writers at once (threads, each with its own logger handle), beside the
// machine's limit measured by the same program in the same log directory: a
// 4 KiB page rewritten and synced with fdatasync, as fast as the disk allows.
// The ratio is our rate over that raw rate; one writer cannot beat it, many
// writers share each disk write.
//
// The log (3 circular extents of 1024 pages, a 32-page ring) runs in a
// private data root with the real writer program from the build's stage;
// one writer moves the checkpoint restart point along so the log never fills.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_baselines.h"
#include "bench_root.h"
#include "queue_manager_subpool.h"
#include "common_services.h"
#include "logger/log_engine.h"
#include "logger/logger_interface.h"
#include "running_checks.h"
#include "session_anchors.h"

namespace {

constexpr uint32_t kRecordBytes = 100;
constexpr int kRestartEvery = 512;

kjmbench::Root *benchRoot = nullptr;
std::string logDir;
double rawPerSecond = 0;
std::atomic<uint64_t> totalRecords{0};
std::atomic<int> finished{0};

// The checkpoint's move of the restart point to lsn, which may be a record not yet written.
bool restart_point_moved(hlgHandle h, const LSN &lsn) {
  const ReturnCode rc = hlgSetLogRestartLSN(h, &lsn, hlgRESTART_CHECKPOINT);
  if (rc == 0 || rc == hrcW_LOG_GETTING_FULL) return true;
  std::fprintf(stderr, "log_bench: hlgSetLogRestartLSN returned 0x%08x\n", rc);
  return false;
}

void BM_RawFdatasync(benchmark::State &state) {
  state.counters["syncs_per_s"] = rawPerSecond;
  for (auto _ : state) benchmark::DoNotOptimize(rawPerSecond);
}

void BM_ForcedRecords(benchmark::State &state) {
  hlgHandle h = nullptr;
  if (hlgInitialise("QM1", benchRoot->dir().c_str(), &h) != 0) {
    state.SkipWithError("hlgInitialise failed");
    return;
  }
  std::string body(kRecordBytes, static_cast<char>('a' + state.thread_index() % 26));
  const void *address = body.data();
  const uint32_t length = kRecordBytes;
  if (state.thread_index() == 0) {
    totalRecords = 0;
    finished = 0;
  }
  uint64_t mine = 0;
  LSN lsn{};
  SQLPDBCB *dbcb = hliControlBlock();
  const uint32_t writesBefore = dbcb != nullptr ? __atomic_load_n(&dbcb->WriteCompletions, __ATOMIC_ACQUIRE) : 0;
  const auto start = std::chrono::steady_clock::now();
  bool failed = false;
  for (auto _ : state) {
    // A failed writer runs out its iterations idle rather than leaving the loop:
    // the others and thread 0's wait below meet it only at the loop's end.
    if (failed) continue;
    const ReturnCode rc = hlgWriteLogRecord(h, 1, &address, &length, hlgWRITE_FORCE, 0, &lsn);
    if (rc != 0 && rc != hrcW_LOG_GETTING_FULL) {
      std::fprintf(stderr, "log_bench: hlgWriteLogRecord returned 0x%08x\n", rc);
      state.SkipWithError("hlgWriteLogRecord failed");
      failed = true;
      continue;
    }
    ++mine;
    if (state.thread_index() == 0 && mine % kRestartEvery == 0 && !restart_point_moved(h, lsn)) {
      state.SkipWithError("hlgSetLogRestartLSN failed");
      failed = true;
    }
  }
  totalRecords += mine;
  ++finished;
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(mine), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    while (finished.load() < state.threads()) usleep(100);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = totalRecords.load() / seconds;
    state.counters["raw_syncs_per_s"] = rawPerSecond;
    state.counters["ratio_to_raw"] = rawPerSecond > 0 ? rate / rawPerSecond : 0;
    const uint32_t writes = dbcb != nullptr ? __atomic_load_n(&dbcb->WriteCompletions, __ATOMIC_ACQUIRE) - writesBefore : 0;
    state.counters["records_per_write"] = writes > 0 ? static_cast<double>(totalRecords.load()) / writes : 0;
  }
  hlgTerminate(h);
}

// Records placed in the ring without waiting for the disk: the cost of the path itself.
void BM_UnforcedRecords(benchmark::State &state) {
  hlgHandle h = nullptr;
  if (hlgInitialise("QM1", benchRoot->dir().c_str(), &h) != 0) {
    state.SkipWithError("hlgInitialise failed");
    return;
  }
  std::string body(kRecordBytes, 'u');
  const void *address = body.data();
  const uint32_t length = kRecordBytes;
  LSN lsn{};
  uint64_t n = 0;
  for (auto _ : state) {
    const ReturnCode rc = hlgWriteLogRecord(h, 1, &address, &length, 0, 0, &lsn);
    if (rc != 0 && rc != hrcW_LOG_GETTING_FULL) {
      state.SkipWithError("hlgWriteLogRecord failed");
      break;
    }
    if (++n % kRestartEvery == 0 && !restart_point_moved(h, lsn)) {
      state.SkipWithError("hlgSetLogRestartLSN failed");
      break;
    }
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  hlgTerminate(h);
}

BENCHMARK(BM_RawFdatasync)->Iterations(1);
BENCHMARK(BM_UnforcedRecords)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ForcedRecords)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
  kjmbench::Root root("QM1");
  if (!root.started()) {
    std::fprintf(stderr, "log_bench: no data root\n");
    return 1;
  }
  benchRoot = &root;
  kjmbench::QueueManagerSubpool qm;
  if (!qm.start("QM1", root.dir(), false)) {
    std::fprintf(stderr, "log_bench: no queue manager subpool\n");
    return 1;
  }
  logDir = root.dir() + "/log/";
  kjmbench::make_dirs(logDir + "QM1");
  logDir += "QM1/";
  LogConfig config = almLogConfigDefaults;
  config.PrimaryFiles = 3;
  config.SecondaryFiles = 0;
  config.FilePages = 1024;
  config.BufferPages = 32;
  const std::string programs = std::string(std::getenv("AKJ_INSTALL_ROOT")) + "/bin/";
  int rc = 0;
  if (hlgCreateLog("QM1", root.dir().c_str(), logDir.c_str(), &config) != 0 ||
      hlgStartLog("QM1", root.dir().c_str(), logDir.c_str(), programs.c_str(), &config) != 0) {
    std::fprintf(stderr, "log_bench: the log did not start\n");
    rc = 1;
  } else {
    rawPerSecond = kjmbench::RawFdatasyncPerSecond(logDir, 2);
    std::printf("raw fdatasync of a 4 KiB page in %s: %.0f per second\n", logDir.c_str(), rawPerSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    hlgStopLog("QM1", root.dir().c_str());
  }
  qm.end();
  return rc;
}
