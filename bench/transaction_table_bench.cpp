// The transaction table's hot paths beside the machine's limit, in the same run: a
// unit of work's entry started and ended on a connection's spares (two passes under
// the table mutex), a lookup by identifier among a hundred entries, and the next
// soft-log entry under the data mutex. The baseline is a raw robust process-shared
// pthread mutex locked and unlocked, the cheapest critical section that survives a
// dead holder; beside it the table mutex's own pair. The table at the end compares.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "bench_baselines.h"
#include "bench_root.h"
#include "queue_manager_subpool.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/transactions/soft_logs.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/transaction_table.h"
#include "running_checks.h"
#include "session_anchors.h"

namespace {

constexpr const char *kQueueManager = "QM1";

kjmbench::Root *benchRoot = nullptr;
kjmbench::QueueManagerSubpool qm;
DapContext context{};
bool table = false;

bool set_up() {
  benchRoot = new kjmbench::Root(kQueueManager);
  if (!benchRoot->started()) return false;
  const std::string root = benchRoot->dir();
  if (!qm.start(kQueueManager, root, true)) return false;
  context.Subpool = qm.subpool;
  context.ThreadAnchorBlock = NULL_HSHMEMB;
  context.Options = zslDAP_CONTEXT_OPTIONS;
  if (aocCreatePersistenceSets(&context) != 0) return false;
  atmpSessionData *s = atmSessionData();
  std::memset(s, 0, sizeof *s);
  attResetSessionData(s);
  atmSettleSoftLogTuning(&labpSessionAnchor->Tuning);
  attTableContext t{};
  table = attTableContextOf(&context, &t) == 0 && attCreateTranTable(&t) == 0;
  return table;
}

void tear_down() {
  if (table) {
    attTableContext t{};
    attTableContextOf(&context, &t);
    attDeleteTranTable(&t);
  }
  if (qm.anchor != nullptr) aocDestroyPersistenceSets(&context);
  qm.end();
  delete benchRoot;
}

XTranid local(uint32_t low) {
  XTranid id;
  atmBuildLocalXTranid(TranNum{0, low}, &id);
  return id;
}

// A unit of work's entry, as the verbs start one: allocated and added under the table mutex.
bool start(const XTranid &id, HSHMEMB *h) {
  if (atmLockTTMutex(&context) != 0) return false;
  attTableContext t{};
  attTableContextOf(&context, &t);
  ReturnCode rc = attAllocateTransaction(&t, &id, 10, h);
  if (rc == 0) rc = attAddTransaction(&t, *h);
  if (rc == 0) attSetRecFlags(atmSessionData(), 0);
  return atmUnlockTTMutex(&context, rc) == 0 && rc == 0;
}

bool end(HSHMEMB h) {
  if (atmLockTTMutex(&context) != 0) return false;
  attTableContext t{};
  attTableContextOf(&context, &t);
  atmpSessionData *s = atmSessionData();
  s->EntryInWork = h;
  attSetRecFlags(s, attREC_REMOVE);
  ReturnCode rc = attRemoveTransaction(&t, h);
  if (rc == 0) rc = attDeallocateTransaction(&t, h);
  return atmUnlockTTMutex(&context, rc) == 0 && rc == 0;
}

void BM_RawRobustMutexPair(benchmark::State &state) {
  auto *m = static_cast<pthread_mutex_t *>(
      mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &a);
  for (auto _ : state) {
    pthread_mutex_lock(m);
    pthread_mutex_unlock(m);
  }
  pthread_mutex_destroy(m);
  munmap(m, sizeof *m);
  state.SetLabel("baseline: raw robust pthread mutex");
}
BENCHMARK(BM_RawRobustMutexPair);

// What the table mutex itself costs: the floor of every path below.
void BM_TableMutexPair(benchmark::State &state) {
  for (auto _ : state) {
    if (atmLockTTMutex(&context) != 0 || atmUnlockTTMutex(&context, 0) != 0) {
      state.SkipWithError("lock");
      break;
    }
  }
  state.SetLabel("atmLockTTMutex + atmUnlockTTMutex");
}
BENCHMARK(BM_TableMutexPair);

void BM_StartAndEndOnSpares(benchmark::State &state) {
  uint32_t n = 1;
  for (auto _ : state) {
    HSHMEMB h = NULL_HSHMEMB;
    if (!start(local(n++), &h) || !end(h)) {
      state.SkipWithError("start or end");
      break;
    }
  }
  state.SetLabel("allocate + add, remove + deallocate: two table-mutex passes");
}
BENCHMARK(BM_StartAndEndOnSpares);

void BM_LookupAmongAHundred(benchmark::State &state) {
  HSHMEMB entries[100];
  for (uint32_t i = 0; i < 100; ++i) {
    if (!start(local(1000 + i), &entries[i])) {
      state.SkipWithError("start");
      return;
    }
  }
  uint32_t i = 0;
  for (auto _ : state) {
    const XTranid id = local(1000 + i % 100);
    HSHMEMB found = NULL_HSHMEMB;
    attTableContext t{};
    attTableContextOf(&context, &t);
    if (atmLockTTMutex(&context) != 0 || attLookupTransaction(&t, &id, &found) != 0 ||
        atmUnlockTTMutex(&context, 0) != 0) {
      state.SkipWithError("lookup");
      break;
    }
    ++i;
  }
  for (HSHMEMB h : entries) end(h);
  state.SetLabel("lookup by identifier under the table mutex");
}
BENCHMARK(BM_LookupAmongAHundred);

void BM_NextSoftLogEntry(benchmark::State &state) {
  HSHMEMB h = NULL_HSHMEMB;
  if (!start(local(5000), &h)) {
    state.SkipWithError("start");
    return;
  }
  TCB *tcb = attTCBAddress(h);
  for (auto _ : state) {
    SLE *e = nullptr;
    if (atmAcquireDataMutex(&context, h) != 0 || atmAllocNewSLE(&context, h, 0, &e) != 0) {
      state.SkipWithError("entry");
      break;
    }
    e->Flags = atmSLE_ALLOCATED | atmSLE_FILLED;
    // Within the primary block and its first secondary block, as most units of work stay.
    tcb->SLECount = (tcb->SLECount + 1) % 1000;
    atmReleaseDataMutex(&context, h);
  }
  end(h);
  state.SetLabel("data mutex + atmAllocNewSLE");
}
BENCHMARK(BM_NextSoftLogEntry);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!set_up()) {
    std::fprintf(stderr, "transaction_table_bench: cannot set up a queue manager's transaction table\n");
    tear_down();
    return 1;
  }
  kjmbench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int missed = kjmbench::PrintBaselines(
      reporter, {{"table mutex pair", "BM_TableMutexPair", "raw robust mutex pair", "BM_RawRobustMutexPair", false, 0},
                 {"start and end of an entry on spares", "BM_StartAndEndOnSpares", "raw robust mutex pair",
                  "BM_RawRobustMutexPair", false, 0},
                 {"lookup by identifier, 100 entries", "BM_LookupAmongAHundred", "raw robust mutex pair",
                  "BM_RawRobustMutexPair", false, 0},
                 {"next soft-log entry", "BM_NextSoftLogEntry", "raw robust mutex pair", "BM_RawRobustMutexPair",
                  false, 0}});
  benchmark::Shutdown();
  tear_down();
  return missed;
}
