// Units of work on real queue files over a running log, through the
// persistence interface's forwarders as the kernel calls them: a persistent
// 1 KiB put under syncpoint and its commit, then a get of it under syncpoint
// and its commit, by 1, 8 and 64 connections (one thread and one queue
// each), and by 64 connections sharing one queue, as the queue manager's
// benchmark does with its application processes (BM_PersistentCommitsOneQueue:
// its queue's mutex is then a serial point of every put, get and commit).
// "cpu_us_per_commit" is the processor time of this process and of the log
// writer over the run divided by the commits, steadier than the rate on a
// disk whose speed moves. Each commit waits for its forced commit record
// (774). Two limits are measured in the same run, just after each figure:
// "raw_syncs_per_s", a 4 KiB page rewritten and synced with fdatasync in the
// log directory, and "log_limit", the log writer's own pattern of writes
// (bench_baselines.h) with as many commits' bytes in each write as there are
// connections, times the connections: the commits a second the disk allows
// when each write carries every waiting commit. "commits_to_log_limit" is the
// figure over it; "load" the machine's load average. "sleeps_per_commit" counts
// the times the connections and the log writer gave up the processor (a
// futex wait: a mutex, a round of the log) per commit, "writer_sleeps_per_round"
// the writer's per log write, and "runq_us_per_sleep" how long a woken thread
// then waited for a processor: on a loaded machine a hand-over of a mutex to
// a taker asleep costs that wait while the mutex is its.
//
// The queue manager is the store benchmark's (store_queue_manager.h) with
// the store's transaction manager started over it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_baselines.h"
#include "bench_root.h"
#include "logger/logger_anchors.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/transactions/unit_of_work.h"
#include "mutex_semaphores.h"
#include "store_queue_manager.h"

namespace {

constexpr uint32_t kMessageBytes = 1024;
constexpr int kConnections = 64;

kjmbench::StoreQueueManager qmgr;
double rawPerSecond = 0;
std::vector<QHandle *> queues;
std::vector<std::unique_ptr<DapContext>> connections;
std::atomic<uint64_t> totalCommits{0};
std::atomic<int> finished{0};

// KJM_BENCH_HARDEN_IN_STORE=1: the start record is written by the store under the queue's mutex, as before.
const bool hardenFirst = std::getenv("KJM_BENCH_HARDEN_IN_STORE") == nullptr;

bool fail(const char *what) {
  std::fprintf(stderr, "unit_of_work_bench: %s\n", what);
  return false;
}


// The step that failed and its code, for the one line the benchmark prints when a unit fails.
thread_local const char *failedStep = nullptr;
thread_local ReturnCode failedCode = 0;

bool step(const char *what, ReturnCode rc) {
  if (rc == 0) return true;
  failedStep = what;
  failedCode = rc;
  return false;
}

// A put under syncpoint and its commit, then the get of it under syncpoint and its commit.
bool two_units(DapContext *c, QHandle *qh, kjmbench::StoreMessage &m, MessageHeader &got, char *buffer) {
  const void *piece = m.data.data();
  const uint32_t length = kMessageBytes;
  // As the kernel's put: a persistent message's unit writes its start record before the queue's mutex.
  if (!step("put's syncpoint check", apiSyncPointCheck(c)) || (hardenFirst && !step("put's harden", atmHardenCurrent(c))) ||
      !step("put's queue mutex", aocLockQHandle(c, qh)))
    return false;
  MessageHeader header = m.header;
  ReturnCode rc = aqmPutMessage(c, qh, KJPMO_SYNCPOINT, &header, sizeof header, 1, &piece, &length, length);
  aocUnlockQHandle(c, qh);
  if (!step("put", rc) || !step("put's commit", apiSyncPoint(c, nullptr, INT_MAX, 0, atmACTION_COMMIT)))
    return false;
  if (!step("get's syncpoint check", apiSyncPointCheck(c)) ||
      !step("get's queue mutex", aocLockQHandle(c, qh)))
    return false;
  uint32_t dataLength = 0;
  void *aux = nullptr;
  uint32_t auxLength = 0;
  rc = aqmGetMessage(c, qh, NULL_HQC, kMessageBytes, KJGMO_SYNCPOINT, 0, 0, &got, buffer, &dataLength, &aux,
                     &auxLength);
  aocUnlockQHandle(c, qh);
  return step("get", rc) && step("get's length", dataLength == kMessageBytes ? 0 : 1) &&
         step("get's commit", apiSyncPoint(c, nullptr, INT_MAX, 0, atmACTION_COMMIT));
}

// The process's user and system time so far, in microseconds.
double process_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double cpuBefore = 0, writerCpuBefore = 0;
kjmbench::ThreadWaits writerWaitsBefore;
// The connections' sleeps and run-queue waits over the run, each thread adding its own.
std::atomic<double> connectionSleeps{0}, connectionRunQueueUs{0};

void persistent_commits(benchmark::State &state, bool oneQueue) {
  const int t = state.thread_index();
  DapContext *c = connections[static_cast<size_t>(t)].get();
  QHandle *qh = queues[oneQueue ? 0u : static_cast<size_t>(t)];
  kjmbench::StoreMessage m(KJPER_PERSISTENT, kMessageBytes);
  MessageHeader got{};
  std::vector<char> buffer(kMessageBytes);
  const hlgHandle logger = almLoggerHandle(&qmgr.main);
  const SQLPDBCB *dbcb = logger->Dbcb;
  const pid_t writer = __atomic_load_n(&logger->ProcessAnchor->WriterPid, __ATOMIC_ACQUIRE);
  if (t == 0) {
    totalCommits = 0;
    finished = 0;
    // The disk's rate changes with what else the machine does: measured again just before (and after) each figure.
    rawPerSecond = kjmbench::RawFdatasyncPerSecond(qmgr.logDir, 1);
    writerCpuBefore = kjmbench::ProcessCpuUs(writer);
    cpuBefore = process_cpu_us() + writerCpuBefore;
    connectionSleeps = 0;
    connectionRunQueueUs = 0;
    writerWaitsBefore = kjmbench::ProcessWaits(writer);
  }
  uint64_t mine = 0;
  const kjmbench::ThreadWaits myWaits = kjmbench::ThisThreadWaits();
  // The writer's rounds: how many commits one disk write carries is what group commit shows.
  const uint32_t roundsBefore = __atomic_load_n(&dbcb->WriteCompletions, __ATOMIC_ACQUIRE);
  const uint64_t lsnBefore = hlgLSNValue(dbcb->Live.nextlsn);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!two_units(c, qh, m, got, buffer.data())) {
      std::fprintf(stderr, "unit_of_work_bench: connection %d: %s failed with 0x%08X\n", t, failedStep,
                   static_cast<unsigned>(failedCode));
      state.SkipWithError("a put, get or commit failed");
      break;
    }
    mine += 2;
  }
  totalCommits += mine;
  const kjmbench::ThreadWaits myWaitsAfter = kjmbench::ThisThreadWaits();
  connectionSleeps += myWaitsAfter.sleeps - myWaits.sleeps;
  connectionRunQueueUs += myWaitsAfter.runQueueUs - myWaits.runQueueUs;
  ++finished;
  if (t == 0) {
    while (finished.load() < state.threads()) usleep(100);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double writerCpu = kjmbench::ProcessCpuUs(writer) - writerCpuBefore;
    const double cpu = process_cpu_us() + writerCpu + writerCpuBefore - cpuBefore;
    const kjmbench::ThreadWaits writerWaits = kjmbench::ProcessWaits(writer);
    const double commits = static_cast<double>(totalCommits.load());
    const double rate = commits / seconds;
    const uint32_t rounds = __atomic_load_n(&dbcb->WriteCompletions, __ATOMIC_ACQUIRE) - roundsBefore;
    // The log's bytes of a commit (its unit's records), without the pages' own headers.
    const double bytesPerCommit =
        commits > 0 ? static_cast<double>(hlgLSNValue(dbcb->Live.nextlsn) - lsnBefore) * 4078 / 4096 / commits : 0;
    const double connections = state.threads();
    const double logLimit =
        kjmbench::RawLogPatternPerSecond(qmgr.logDir, 1.0, static_cast<uint32_t>(bytesPerCommit * connections)) *
        connections;
    // The disk's rate moves by several times within seconds here: the mean of just before and just after.
    double syncCpu = 0;
    rawPerSecond = (rawPerSecond + kjmbench::RawFdatasyncPerSecond(qmgr.logDir, 1, &syncCpu)) / 2;
    // What the disk's own write and sync cost the processor: the part of a commit's time no commit path saves.
    state.counters["cpu_us_per_raw_sync"] = syncCpu;
    state.counters["commits_per_round"] = rounds > 0 ? commits / rounds : 0;
    state.counters["commits_per_s"] = rate;
    state.counters["raw_syncs_per_s"] = rawPerSecond;
    state.counters["commits_to_raw"] = rawPerSecond > 0 ? rate / rawPerSecond : 0;
    state.counters["log_limit"] = logLimit;
    state.counters["commits_to_log_limit"] = logLimit > 0 ? rate / logLimit : 0;
    state.counters["log_bytes_per_commit"] = bytesPerCommit;
    state.counters["cpu_us_per_commit"] = commits > 0 ? cpu / commits : 0;
    // Its part in the log writer, beside the disk's own write and sync above.
    state.counters["writer_cpu_us_per_commit"] = commits > 0 ? writerCpu / commits : 0;
    // Where a commit's time goes on a loaded machine: its sleeps (the connections' and the
    // writer's), and the time their threads, once woken, waited for a processor.
    const double sleeps = connectionSleeps.load() + writerWaits.sleeps - writerWaitsBefore.sleeps;
    const double runQueue = connectionRunQueueUs.load() + writerWaits.runQueueUs - writerWaitsBefore.runQueueUs;
    state.counters["sleeps_per_commit"] = commits > 0 ? sleeps / commits : 0;
    state.counters["writer_sleeps_per_round"] =
        rounds > 0 ? (writerWaits.sleeps - writerWaitsBefore.sleeps) / rounds : 0;
    state.counters["runq_us_per_sleep"] = sleeps > 0 ? runQueue / sleeps : 0;
    state.counters["load"] = kjmbench::LoadAverage();
  }
}

void BM_PersistentCommits(benchmark::State &state) { persistent_commits(state, false); }
void BM_PersistentCommitsOneQueue(benchmark::State &state) { persistent_commits(state, true); }

BENCHMARK(BM_PersistentCommits)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PersistentCommitsOneQueue)->Threads(64)->UseRealTime()->MinTime(2.0);

// The transaction manager over the store, and the queues and connections.
bool prepare(const kjmbench::Root &) {
  aocSessionData()->State |= aocSTATE_REDO_DONE;
  if (atmStartup(&qmgr.main) != 0 || atmInitialise(&qmgr.main) != 0) return fail("no transaction manager");
  for (int i = 0; i < kConnections; ++i) {
    QHandle *qh = qmgr.MakeQueue("UOW.Q" + std::to_string(i));
    if (qh == nullptr) return fail("a queue could not be made");
    queues.push_back(qh);
    connections.push_back(std::make_unique<DapContext>());
    DapContext *c = connections.back().get();
    if (!kjmbench::StoreQueueManager::Connect(c) ||
        almAllocateSpaceHdl(c, &aocThreadAnchor(c)->Store.SpaceHdl) != 0 || atmInitialise(c) != 0)
      return fail("a connection could not be made");
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  return kjmbench::RunStoreBenchmarks(
      qmgr, "unit_of_work_bench", "commits_to_log_limit >= 0.85 with one connection; with 64 >= 25000 commits/s or >= 0.9 x "
      "log_limit, whichever is lower; 64 on one queue >= 0.8 x 64 on their own; cpu_us_per_commit <= 100", argc,
      argv, &rawPerSecond, prepare, [] {
        for (auto &c : connections) {
          atmTerminate(c.get());
          kjmbench::StoreQueueManager::Disconnect(c.get());
        }
      });
}
