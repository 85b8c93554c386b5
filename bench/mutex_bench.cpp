// Cost of mutex semaphores of each kind: an uncontended request and release, and
// the hand-over between two processes that both want the mutex all the time.
// Event semaphores: a post and wait in one thread, and the processor time of a
// wait that nobody posts. In a private data root made for the run; the second
// process is this program started again. Beside them, in the same run: a raw
// robust process-shared pthread mutex, the machine's cheapest mutex that
// survives a dead holder; the table at the end compares.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/lib/cs/test_subpool.h"
#include "bench_baselines.h"
#include "bench_root.h"
#include "common_services.h"
#include "control_blocks.h"
#include "event_semaphores.h"
#include "mutex_semaphores.h"
#include "semaphore_anchor.h"

extern char **environ;

namespace {

constexpr double xcsEVENT_SPIN_NANOS_SHOWN = 50000;  // the event wait's spin (futex_words.h)
constexpr double kIdleWaitBoundUs = 50;             // processor time a 20 ms wait nobody posts may cost
constexpr const char *kSubpool = "QM1";
constexpr uint16_t kAttributes = 0x2103;

std::string root;
SubpoolControlBlock *subpool = nullptr;

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

kjmbench::Root *benchRoot = nullptr;

bool set_up() {
  benchRoot = new kjmbench::Root(kSubpool);
  root = benchRoot->dir();
  if (!benchRoot->started()) return false;
  if (kjmtest::CreateTestSubpool(root, kSubpool, kAttributes, &subpool, xcsMEM_SET_MAY_GROW) != 0) return false;
  return xllSemsInit(subpool) == 0;
}

void tear_down() {
  if (subpool != nullptr) {
    xllSemsTerm(subpool);
    kjmtest::DestroyTestSubpool(subpool);
  }
  delete benchRoot;
}

// kind: 0 System V, 1 process-shared, 2 spin lock.
bool create_mutex(int kind, HMTX *h) {
  const uint32_t saved = CSCtrl->ProcessSharedPthreads;
  CSCtrl->ProcessSharedPthreads = kind == 1 ? 1 : 0;
  ReturnCode rc = xclCSCreateMutex(subpool, 0, h, kind == 2 ? xclMUTEX_SPIN : xclMUTEX_DEFAULT);
  CSCtrl->ProcessSharedPthreads = saved;
  return rc == 0;
}

const char *kind_label(int kind) {
  return kind == 0 ? "System V semaphore" : kind == 1 ? "process-shared pthread" : "spin lock";
}

void BM_UncontendedRequestRelease(benchmark::State &state) {
  HMTX m{};
  if (!create_mutex(static_cast<int>(state.range(0)), &m)) {
    state.SkipWithError("create");
    return;
  }
  for (auto _ : state) {
    if (xcsRequestMutexSem(m, -1) != 0 || xcsReleaseMutexSem(m) != 0) {
      state.SkipWithError("request or release");
      break;
    }
  }
  state.SetLabel(kind_label(static_cast<int>(state.range(0))));
  xclDeleteMutexMem(m);
}
BENCHMARK(BM_UncontendedRequestRelease)->Arg(0)->Arg(1)->Arg(2);

// The baseline: a robust process-shared pthread mutex in shared memory, locked and unlocked.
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

std::string handle_text(const HQC &h) {
  const auto *w = reinterpret_cast<const uint32_t *>(&h);
  std::string text;
  for (size_t i = 0; i < sizeof h / 4; ++i) text += (i ? "," : "") + std::to_string(w[i]);
  return text;
}

HQC handle_from(const char *text) {
  HQC h{};
  auto *w = reinterpret_cast<uint32_t *>(&h);
  for (size_t i = 0; i < sizeof h / 4 && *text != '\0'; ++i) {
    char *end = nullptr;
    w[i] = static_cast<uint32_t>(std::strtoul(text, &end, 10));
    text = *end == ',' ? end + 1 : end;
  }
  return h;
}

// Both processes request and release in a loop; each iteration here waits for the
// other process whenever it holds the mutex or is queued first.
void BM_ContendedHandOverAcrossProcesses(benchmark::State &state) {
  HMTX m{};
  if (!create_mutex(static_cast<int>(state.range(0)), &m)) {
    state.SkipWithError("create");
    return;
  }
  const std::string ready = root + "/ready", stop = root + "/stop";
  unlink(ready.c_str());
  unlink(stop.c_str());
  std::string self = "/proc/self/exe", flag = "--mutex-child", handle = handle_text(m);
  char *args[] = {self.data(), flag.data(), root.data(), handle.data(), nullptr};
  pid_t child = -1;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) {
    state.SkipWithError("spawn");
    return;
  }
  while (!exists(ready)) usleep(1000);
  kjmbench::PeerCpu peer(child);
  for (auto _ : state) {
    if (xcsRequestMutexSem(m, -1) != 0 || xcsReleaseMutexSem(m) != 0) {
      state.SkipWithError("request or release");
      break;
    }
  }
  peer.Finish(state);
  if (FILE *f = std::fopen(stop.c_str(), "w")) std::fclose(f);
  int status = 0;
  waitpid(child, &status, 0);
  state.SetLabel(kind_label(static_cast<int>(state.range(0))));
  xclDeleteMutexMem(m);
}
BENCHMARK(BM_ContendedHandOverAcrossProcesses)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

void BM_EventPostAndWait(benchmark::State &state) {
  HEV e{};
  if (xcsCreateTypedEventSem(subpool->Handle, static_cast<EventSemType>(state.range(0)), 0, &e) != 0) {
    state.SkipWithError("create");
    return;
  }
  for (auto _ : state) {
    if (xcsPostEventSem(e) != 0 || xcsWaitEventSem(e, 0) != 0 || xcsResetEventSem(e) != 0) {
      state.SkipWithError("post, wait or reset");
      break;
    }
  }
  state.SetLabel(state.range(0) == xcsEVENT_SYSV ? "System V semaphore" : "process-shared pthread");
  xcsCloseEventSem(e);
}
BENCHMARK(BM_EventPostAndWait)->Arg(xcsEVENT_DEFAULT)->Arg(xcsEVENT_SYSV);

// A wait of 20 ms that nobody posts: the processor time it spends is its bounded spin.
void BM_IdleWaitOfTwentyMilliseconds(benchmark::State &state) {
  HEV e{};
  if (xcsCreateTypedEventSem(subpool->Handle, xcsEVENT_DEFAULT, 0, &e) != 0) {
    state.SkipWithError("create");
    return;
  }
  for (auto _ : state) {
    if (xcsWaitEventSem(e, 20) != xecL_W_TIMEOUT) {
      state.SkipWithError("wait");
      break;
    }
  }
  state.SetLabel("process-shared event, not posted");
  xcsCloseEventSem(e);
}
BENCHMARK(BM_IdleWaitOfTwentyMilliseconds)->Iterations(25)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same waits on two events in turn, as a committer waits on the log's two write areas: each
// wait is as long as the one before on the other event, and costs the same bounded spin.
void BM_IdleWaitsOnTwoEventsInTurn(benchmark::State &state) {
  HEV e[2]{};
  if (xcsCreateTypedEventSem(subpool->Handle, xcsEVENT_DEFAULT, 0, &e[0]) != 0 ||
      xcsCreateTypedEventSem(subpool->Handle, xcsEVENT_DEFAULT, 0, &e[1]) != 0) {
    state.SkipWithError("create");
    return;
  }
  unsigned turn = 0;
  for (auto _ : state) {
    if (xcsWaitEventSem(e[turn++ & 1u], 20) != xecL_W_TIMEOUT) {
      state.SkipWithError("wait");
      break;
    }
  }
  state.SetLabel("two process-shared events in turn, not posted");
  xcsCloseEventSem(e[0]);
  xcsCloseEventSem(e[1]);
}
BENCHMARK(BM_IdleWaitsOnTwoEventsInTurn)->Iterations(25)->UseRealTime()->Unit(benchmark::kMillisecond);

// Its baselines: a bare futex sleep of 20 ms, which costs the sleep's own processor time, on a
// private word (0) and on a word in shared memory (1), which an event between processes must use:
// the kernel then finds the word's page on every sleep.
void BM_RawFutexSleepOfTwentyMilliseconds(benchmark::State &state) {
  const bool shared = state.range(0) == 1;
  auto *word = static_cast<uint32_t *>(
      mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (word == MAP_FAILED) {
    state.SkipWithError("mmap");
    return;
  }
  *word = 0;
  for (auto _ : state) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += 20000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    syscall(SYS_futex, word, shared ? FUTEX_WAIT_BITSET : FUTEX_WAIT_BITSET_PRIVATE, 0u, &deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
  }
  munmap(word, sizeof *word);
  state.SetLabel(shared ? "baseline: futex sleep, shared word" : "baseline: futex sleep");
}
BENCHMARK(BM_RawFutexSleepOfTwentyMilliseconds)->Arg(0)->Arg(1)->Iterations(25)->UseRealTime()->Unit(benchmark::kMillisecond);

// The other process of the contended benchmark: requests and releases until told to stop.
int contender(const char *prefix, const char *handle) {
  SubpoolHandle own{};
  SubpoolControlBlock *block = nullptr;
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &own) != 0 ||
      ConnectToSubpoolSharedMem(kSubpool, prefix, kAttributes, &block) != 0)
    return 1;
  const HMTX m = handle_from(handle);
  const std::string stop = std::string(prefix) + "/stop";
  if (FILE *f = std::fopen((std::string(prefix) + "/ready").c_str(), "w")) std::fclose(f);
  int rc = 0;
  for (unsigned i = 0; rc == 0; ++i) {
    if (xcsRequestMutexSem(m, -1) != 0 || xcsReleaseMutexSem(m) != 0) rc = 2;
    if ((i & 255u) == 0 && exists(stop)) break;
  }
  DisconnectFromSubpoolSharedMem(block);
  xcsTerminate(own, xcsTERM_NO_SUBPOOL);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--mutex-child") == 0) return contender(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (!set_up()) {
    std::fprintf(stderr, "mutex_bench: cannot set up the subpool's semaphores under %s\n", root.c_str());
    tear_down();
    return 1;
  }
  kjmbench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int missed = kjmbench::PrintBaselines(
      reporter,
      {{"uncontended process-shared mutex pair", "BM_UncontendedRequestRelease/1", "raw robust pthread mutex",
        "BM_RawRobustMutexPair", false, 3.0},
       {"hand-over between two processes", "BM_ContendedHandOverAcrossProcesses/1/real_time",
        "System V kind", "BM_ContendedHandOverAcrossProcesses/0/real_time", false, 1.0}});
  auto idle = reporter.results.find("BM_IdleWaitOfTwentyMilliseconds/iterations:25/real_time");
  auto bare = reporter.results.find("BM_RawFutexSleepOfTwentyMilliseconds/0/iterations:25/real_time");
  auto bareShared = reporter.results.find("BM_RawFutexSleepOfTwentyMilliseconds/1/iterations:25/real_time");
  if (idle != reporter.results.end() && bare != reporter.results.end() && bareShared != reporter.results.end())
    std::printf("%-44s processor time per 20 ms wait nobody posts: %.1f us (bound %.0f us: %s); a bare futex "
                "sleep: %.1f us, on a shared word %.1f us; the difference is the bounded spin (at most %.0f us, "
                "every 16th wait after long ones); load %.1f\n",
                "idle waiter", idle->second.CpuNs / 1000, kIdleWaitBoundUs,
                idle->second.CpuNs / 1000 <= kIdleWaitBoundUs ? "met" : "not met", bare->second.CpuNs / 1000,
                bareShared->second.CpuNs / 1000, xcsEVENT_SPIN_NANOS_SHOWN / 1000.0, kjmbench::LoadAverage());
  auto turns = reporter.results.find("BM_IdleWaitsOnTwoEventsInTurn/iterations:25/real_time");
  if (turns != reporter.results.end())
    std::printf("%-44s processor time per 20 ms wait nobody posts: %.1f us (bound %.0f us: %s)\n",
                "idle waiter on two events in turn", turns->second.CpuNs / 1000, kIdleWaitBoundUs,
                turns->second.CpuNs / 1000 <= kIdleWaitBoundUs ? "met" : "not met");
  benchmark::Shutdown();
  tear_down();
  return missed;
}
