// The store's put and get entries (aqmPutMessage, aqmGetMessage) on real
// queue files over a running log: pairs of a 1 KiB put and the get that
// takes it again, non-persistent and persistent, on one queue and on eight,
// by one thread and by eight (each thread its own connection; on one queue
// the threads share its object lock, on eight each has its own queue, and
// one thread goes round the eight).
//
// Beside the persistent figures, the machine's limit measured by the same
// program in the same run: a 4 KiB page rewritten and synced with fdatasync
// in the log directory. A persistent put and a persistent get outside a unit
// of work each wait for one forced log record, so one thread's pairs cost
// two forces: "forces_per_s" counts them, and its ratio to the raw rate is
// what the log's group commit has to show as threads are added.
//
// The queue manager around the store is the benchmark's own
// (store_queue_manager.h): persistence sets, file layer, catalogue table, the
// log with its writer program from the build's stage, the log manager over it
// and the checkpoint loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_baselines.h"
#include "bench_root.h"
#include "queue_manager_subpool.h"
#include "store_queue_manager.h"
#include "common_services.h"
#include "logger/logger_interface.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_files.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/log/log_config.h"
#include "lqm/log/log_manager.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/store/store_interface.h"
#include "mutex_semaphores.h"
#include "running_checks.h"
#include "session_anchor.h"
#include "session_anchors.h"

namespace {

constexpr uint32_t kMessageBytes = 1024;
constexpr int kQueues = 8;
constexpr int kThreads = 8;

std::string logDir;
double rawPerSecond = 0;
kjmbench::StoreQueueManager qmgr;
// Queues [0, 8) non-persistent use, [8, 16) persistent; one connection per bench thread.
std::vector<QHandle *> queues;
std::vector<std::unique_ptr<DapContext>> connections;
std::atomic<uint64_t> totalPairs{0};
std::atomic<int> finished{0};

bool fail(const char *what) {
  std::fprintf(stderr, "store_put_get_bench: %s\n", what);
  return false;
}

// One put and the get that takes a message off the queue again, each under the queue's object lock.
bool pair(DapContext *c, QHandle *qh, kjmbench::StoreMessage &m, MessageHeader &got, char *buffer) {
  const void *piece = m.data.data();
  const uint32_t length = kMessageBytes;
  ReturnCode rc = aocLockQHandle(c, qh);
  if (rc != 0) return false;
  MessageHeader header = m.header;
  rc = aqmPutMessage(c, qh, 0, &header, sizeof header, 1, &piece, &length, length);
  aocUnlockQHandle(c, qh);
  if (rc != 0) return false;
  uint32_t dataLength = 0;
  void *aux = nullptr;
  uint32_t auxLength = 0;
  if (aocLockQHandle(c, qh) != 0) return false;
  rc = aqmGetMessage(c, qh, NULL_HQC, kMessageBytes, 0, 0, 0, &got, buffer, &dataLength, &aux, &auxLength);
  aocUnlockQHandle(c, qh);
  return rc == 0 && dataLength == kMessageBytes;
}

// Arguments: persistent (0, 1), queues (1, 8).
void BM_PutGetPairs(benchmark::State &state) {
  const bool persistent = state.range(0) != 0;
  const int queueCount = static_cast<int>(state.range(1));
  const int t = state.thread_index();
  DapContext *c = connections[static_cast<size_t>(t)].get();
  kjmbench::StoreMessage m(persistent ? 1 : 0, kMessageBytes);
  MessageHeader got{};
  std::vector<char> buffer(kMessageBytes);
  const int base = persistent ? kQueues : 0;
  if (t == 0) {
    totalPairs = 0;
    finished = 0;
    // The disk's rate changes with what else the machine does: measured again just before, beside each figure.
    if (persistent) rawPerSecond = kjmbench::RawFdatasyncPerSecond(logDir, 1);
  }
  uint64_t mine = 0;
  int turn = t;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // One thread goes round the queues; with as many threads as queues each keeps its own.
    QHandle *qh = queues[static_cast<size_t>(base + (queueCount == 1 ? 0 : turn % queueCount))];
    if (state.threads() == 1) ++turn;
    if (!pair(c, qh, m, got, buffer.data())) {
      state.SkipWithError("a put or get failed");
      break;
    }
    ++mine;
  }
  totalPairs += mine;
  ++finished;
  if (t == 0) {
    while (finished.load() < state.threads()) usleep(100);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = totalPairs.load() / seconds;
    state.counters["pairs_per_s"] = rate;
    if (persistent) {
      state.counters["forces_per_s"] = 2 * rate;
      state.counters["raw_syncs_per_s"] = rawPerSecond;
      state.counters["pairs_to_raw"] = rawPerSecond > 0 ? rate / rawPerSecond : 0;
      state.counters["forces_to_raw"] = rawPerSecond > 0 ? 2 * rate / rawPerSecond : 0;
    }
  }
}

BENCHMARK(BM_PutGetPairs)->Args({0, 1})->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PutGetPairs)->Args({0, 8})->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PutGetPairs)->Args({1, 1})->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PutGetPairs)->Args({1, 8})->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// The queues and a connection for each benchmark thread.
bool prepare(const kjmbench::Root &) {
  logDir = qmgr.logDir;
  for (int i = 0; i < 2 * kQueues; ++i) {
    QHandle *qh = qmgr.MakeQueue((i < kQueues ? "NP.Q" : "P.Q") + std::to_string(i % kQueues));
    if (qh == nullptr) return fail("a queue could not be made");
    queues.push_back(qh);
  }
  for (int i = 0; i < kThreads; ++i) {
    connections.push_back(std::make_unique<DapContext>());
    if (!kjmbench::StoreQueueManager::Connect(connections.back().get())) return fail("a connection could not be made");
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  return kjmbench::RunStoreBenchmarks(
      qmgr, "store_put_get_bench",
      "non-persistent >= 500000 pairs/s on one thread; persistent forces_to_raw >= 0.8 on one thread, rising with "
      "threads",
      argc, argv, &rawPerSecond, prepare, [] {
        for (auto &c : connections) kjmbench::StoreQueueManager::Disconnect(c.get());
      });
}
