// Cost per call of block allocation, handle translation and spin locks in a
// shared memory set, in a private data root made for the run; beside them, in
// the same run, malloc and free of the same sizes.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/lib/cs/test_subpool.h"
#include "bench_baselines.h"
#include "bench_root.h"
#include "common_services.h"
#include "spin_locks.h"

namespace {

std::string root;
SubpoolControlBlock *subpool = nullptr;
HSHMEMS hsms{};
HSHMEMB ctrl{};

kjmbench::Root *benchRoot = nullptr;

bool set_up() {
  benchRoot = new kjmbench::Root();
  root = benchRoot->dir();
  if (!benchRoot->started()) return false;
  if (kjmtest::CreateTestSubpool(root, "BENCH", 0x2003, &subpool) != 0) return false;
  HMTX mutex{};
  return xcsCreateSharedMemSet(subpool->Handle, "BENCH", 0, 16u << 20, sizeof(SpinLock), 0, &hsms,
                               &ctrl, &mutex) == 0;
}

void tear_down() {
  if (subpool != nullptr) {
    xcsDisconnectSharedMem(hsms);
    kjmtest::DestroyTestSubpool(subpool);
  }
  delete benchRoot;
}

void BM_AllocateAndFreeBlock(benchmark::State &state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    HSHMEMB block{};
    if (xcsAllocateMemBlock(hsms, size, 0, &block, nullptr) != 0) state.SkipWithError("allocate");
    if (xcsFreeMemBlock(hsms, block) != 0) state.SkipWithError("free");
  }
  state.SetLabel("one allocation and one free per iteration");
}
BENCHMARK(BM_AllocateAndFreeBlock)->Arg(16)->Arg(256)->Arg(4096);

/*
 * A design for the allocation's speed, measured here rather than built: a
 * process keeps the blocks it frees, up to a few of each size, and hands them
 * out again without the set's locks or a recovery point. What it costs: those
 * blocks stay allocated in the set, unusable by other processes while they
 * wait, and those of a process that dies are lost until the set is destroyed.
 * The cached path below does what a hit would: the handle out of the cache,
 * its address, and the block's header checked.
 */
void BM_AllocateAndFreeThroughAProcessCache(benchmark::State &state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  constexpr size_t kKept = 8;
  HSHMEMB kept[kKept];
  size_t count = 0;
  for (auto _ : state) {
    HSHMEMB block{};
    if (count > 0) {
      block = kept[--count];
    } else if (xcsAllocateMemBlock(hsms, size, 0, &block, nullptr) != 0) {
      state.SkipWithError("allocate");
      break;
    }
    void *address = nullptr;
    if (xcsHSHMEMBtoPTRFn(&block, &address) != 0 || address == nullptr) {
      state.SkipWithError("translate");
      break;
    }
    benchmark::DoNotOptimize(*static_cast<volatile char *>(address));
    if (count < kKept) {
      kept[count++] = block;
    } else if (xcsFreeMemBlock(hsms, block) != 0) {
      state.SkipWithError("free");
      break;
    }
  }
  while (count > 0) xcsFreeMemBlock(hsms, kept[--count]);
  state.SetLabel("design: freed blocks kept by the process and handed out again");
}
BENCHMARK(BM_AllocateAndFreeThroughAProcessCache)->Arg(256);

void BM_MallocAndFree(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetLabel("baseline: malloc + free");
}
BENCHMARK(BM_MallocAndFree)->Arg(16)->Arg(256)->Arg(4096);

// Allocation alone, into a set that already holds many blocks.
void BM_AllocateBlockAmongMany(benchmark::State &state) {
  std::vector<HSHMEMB> blocks;
  blocks.reserve(20000);
  for (auto _ : state) {
    HSHMEMB block{};
    if (xcsAllocateMemBlock(hsms, 64, 0, &block, nullptr) != 0) {
      state.SkipWithError("allocate");
      break;
    }
    blocks.push_back(block);
    if (blocks.size() == 20000) {
      state.PauseTiming();
      for (const HSHMEMB &b : blocks) xcsFreeMemBlock(hsms, b);
      blocks.clear();
      state.ResumeTiming();
    }
  }
  for (const HSHMEMB &b : blocks) xcsFreeMemBlock(hsms, b);
}
BENCHMARK(BM_AllocateBlockAmongMany);

void BM_TranslateHandle(benchmark::State &state) {
  void *address = nullptr;
  for (auto _ : state) {
    xcsHSHMEMBtoPTRFn(&ctrl, &address);
    benchmark::DoNotOptimize(address);
  }
  state.SetLabel("cached in the thread");
}
BENCHMARK(BM_TranslateHandle);

void BM_TranslateHandleAfterDetach(benchmark::State &state) {
  void *address = nullptr;
  const uint32_t slot = static_cast<uint32_t>(ctrl.Shmid) % XIH_EXTENT_CACHE_SLOTS;
  for (auto _ : state) {
    // As after a detach of an extent of the same slot: the next use refills.
    ++CSCtrl->ExtentCacheGenerations[slot];
    xcsHSHMEMBtoPTRFn(&ctrl, &address);
    benchmark::DoNotOptimize(address);
  }
  state.SetLabel("cache slot refilled every call");
}
BENCHMARK(BM_TranslateHandleAfterDetach);

void BM_SpinLockRequestRelease(benchmark::State &state) {
  void *p = nullptr;
  xcsHSHMEMBtoPTRFn(&ctrl, &p);
  auto *lock = static_cast<SpinLock *>(p);
  xllSpinLockInit(lock);
  for (auto _ : state) {
    xllSpinLockRequest(lock, -1);
    xllSpinLockRelease(lock);
  }
}
BENCHMARK(BM_SpinLockRequestRelease);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!set_up()) {
    std::fprintf(stderr, "shared_memory_bench: cannot set up the shared memory set under %s\n",
                 root.c_str());
    tear_down();
    return 1;
  }
  kjmbench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int missed = kjmbench::PrintBaselines(
      reporter, {{"block allocate + free, 16 bytes", "BM_AllocateAndFreeBlock/16", "malloc + free", "BM_MallocAndFree/16",
                  false, 0, 200},
                 {"block allocate + free, 256 bytes", "BM_AllocateAndFreeBlock/256", "malloc + free",
                  "BM_MallocAndFree/256", false, 0, 200},
                 {"block allocate + free, 4096 bytes", "BM_AllocateAndFreeBlock/4096", "malloc + free",
                  "BM_MallocAndFree/4096", false, 0, 200},
                 {"the same through a process's cache (design)", "BM_AllocateAndFreeThroughAProcessCache/256",
                  "malloc + free", "BM_MallocAndFree/256", false, 0, 200}});
  benchmark::Shutdown();
  tear_down();
  return missed;
}
