// The coordinator's begin and end of a global unit of work beside the machine's limit, in
// the same run: a block created (a cell of the pool, the pro-forma copied, a unique tag,
// appended to the transaction list under the TM mutex) and destroyed again (removed under
// the TM mutex, the cell freed), and a search of the transaction list among a hundred
// blocks, with the two parts of the create that the common services do (the pool's cell
// and the unique tag). The baselines: two raw robust process-shared pthread mutex pairs with malloc, a
// copy of the block's size and free, the least the same work could cost; and the TM
// mutex's own pair.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_baselines.h"
#include "bench_root.h"
#include "queue_manager_subpool.h"
#include "lqm/coordinator/coordinator_anchors.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/coordinator/transaction_blocks.h"
#include "dates.h"
#include "quick_cells.h"
#include "running_checks.h"
#include "session_anchors.h"

// The store's numbering, which the benchmark does not start: a counter.
extern "C" ReturnCode apiAllocateTranNum(DapContext *, TranNum *number) noexcept {
  static uint32_t next = 1;
  *number = TranNum{0, next++};
  return 0;
}
extern "C" ReturnCode apiTranNumFromXTranid(DapContext *, const XTranid *, TranNum *) noexcept {
  return arcE_XAER_NOTA;
}
extern "C" ReturnCode apiWriteLogRecord(DapContext *, uint32_t, uint32_t, const XID *, uint32_t, uint32_t,
                                        const void *const *, const uint32_t *) noexcept {
  return 0;
}

namespace {

constexpr const char *kQueueManager = "QM1";

kjmbench::Root *benchRoot = nullptr;
kjmbench::QueueManagerSubpool qm;
DapContext context{};
bool started = false;

bool set_up() {
  benchRoot = new kjmbench::Root(kQueueManager);
  if (!benchRoot->started()) return false;
  const std::string root = benchRoot->dir();
  if (!qm.start(kQueueManager, root, true)) return false;
  context.Subpool = qm.subpool;
  context.ThreadAnchorBlock = NULL_HSHMEMB;
  context.Options = zslDAP_CONTEXT_OPTIONS;
  started = tmxStartup1(&context, nullptr) == 0 && tmxStartup2(&context) == 0;
  return started;
}

void tear_down() {
  if (started) {
    tmxTerminate(&context);
    tmxShutdown(&context, 0);
  }
  qm.end();
  delete benchRoot;
}

void BM_RawMutexPairsWithMallocCopyFree(benchmark::State &state) {
  auto *m = static_cast<pthread_mutex_t *>(
      mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &a);
  static char proforma[596];
  for (auto _ : state) {
    pthread_mutex_lock(m);
    void *p = std::malloc(sizeof proforma);
    std::memcpy(p, proforma, sizeof proforma);
    benchmark::DoNotOptimize(p);
    pthread_mutex_unlock(m);
    pthread_mutex_lock(m);
    std::free(p);
    pthread_mutex_unlock(m);
  }
  pthread_mutex_destroy(m);
  munmap(m, sizeof *m);
  state.SetLabel("baseline: 2 raw robust mutex pairs, malloc + copy + free");
}
BENCHMARK(BM_RawMutexPairsWithMallocCopyFree);

void BM_TMMutexPair(benchmark::State &state) {
  for (auto _ : state) {
    if (tmiLockTMMutex() != 0 || tmiUnlockTMMutex() != 0) {
      state.SkipWithError("lock");
      break;
    }
  }
  state.SetLabel("tmiLockTMMutex + tmiUnlockTMMutex");
}
BENCHMARK(BM_TMMutexPair);

void BM_CreateAndDestroy(benchmark::State &state) {
  for (auto _ : state) {
    TransactionBlock *b = nullptr;
    if (tmiCreateTransaction(&context, &b) != 0 || tmiDestroyTransaction(&context, &b, 0) != 0) {
      state.SkipWithError("create or destroy");
      break;
    }
  }
  state.SetLabel("tmiCreateTransaction + tmiDestroyTransaction");
}
BENCHMARK(BM_CreateAndDestroy);

// The parts of a create and destroy that belong to the common services.
void BM_CellPair(benchmark::State &state) {
  for (auto _ : state) {
    HQC cell = NULL_HQC;
    if (xcsAllocateQuickCell(tmiAnchor()->TranPool, &cell) != 0 || xcsFreeQuickCell(tmiAnchor()->TranPool, cell) != 0) {
      state.SkipWithError("cell");
      break;
    }
  }
}
BENCHMARK(BM_CellPair);

void BM_UniqueTag(benchmark::State &state) {
  for (auto _ : state) {
    UniqueTag t{};
    xcsGetUniqueTag(&t, qm.subpool);
  }
}
BENCHMARK(BM_UniqueTag);

void BM_SearchAmongAHundred(benchmark::State &state) {
  TransactionBlock *blocks[100] = {};
  for (auto &b : blocks) {
    if (tmiCreateTransaction(&context, &b) != 0) {
      state.SkipWithError("create");
      return;
    }
  }
  uint32_t i = 0;
  for (auto _ : state) {
    TransactionBlock *found = nullptr;
    if (tmiLockTMMutex() != 0 || tmiSearchTranList(&blocks[i++ % 100]->Xid, &found) != 0 || tmiUnlockTMMutex() != 0) {
      state.SkipWithError("search");
      break;
    }
  }
  for (auto &b : blocks) tmiDestroyTransaction(&context, &b, 0);
  state.SetLabel("search by XID under the TM mutex, 100 blocks");
}
BENCHMARK(BM_SearchAmongAHundred);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!set_up()) {
    std::fprintf(stderr, "coordinator_bench: cannot start a queue manager's coordinator\n");
    tear_down();
    return 1;
  }
  kjmbench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int missed = kjmbench::PrintBaselines(
      reporter,
      {{"TM mutex pair", "BM_TMMutexPair", "2 raw mutex pairs, malloc, copy, free",
        "BM_RawMutexPairsWithMallocCopyFree", false, 0},
       {"create and destroy a block", "BM_CreateAndDestroy", "2 raw mutex pairs, malloc, copy, free",
        "BM_RawMutexPairsWithMallocCopyFree", false, 0},
       {"  of it: the pool's cell pair", "BM_CellPair", "2 raw mutex pairs, malloc, copy, free",
        "BM_RawMutexPairsWithMallocCopyFree", false, 0},
       {"  of it: the unique tag", "BM_UniqueTag", "2 raw mutex pairs, malloc, copy, free",
        "BM_RawMutexPairsWithMallocCopyFree", false, 0},
       {"search among 100 blocks", "BM_SearchAmongAHundred", "2 raw mutex pairs, malloc, copy, free",
        "BM_RawMutexPairsWithMallocCopyFree", false, 0}});
  benchmark::Shutdown();
  tear_down();
  return missed;
}
