// Cost of mutex semaphores of each kind: an uncontended request and release, and
// the hand-over between two processes that both want the mutex all the time.
// Eight processes that each hold the process-shared mutex 1.5 us at a time,
// beside the same on a bare lock word the kernel hands to its first sleeper
// (priority-inheriting) and on a raw robust pthread mutex, whose woken sleeper
// races newcomers for it. Event semaphores: a post and wait in one thread, and
// the processor time of a wait that nobody posts; and that of a mutex wait that
// nobody ends. In a private data root made for the run; the other processes are
// this program started again. Beside them, in the same run: a raw robust
// process-shared pthread mutex, the machine's cheapest mutex that survives a dead
// holder; the table at the end compares.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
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

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// ---- eight processes, each holding a mutex briefly -------------------------------------

constexpr int kHolders = 8;
constexpr uint64_t kHoldNanos = 1500;
constexpr int kHoldSeconds = 2;

// What the processes of the hold benchmark share, in a file of the data root that each maps.
struct HoldArea {
  alignas(64) uint32_t PiWord;        // the handed-on baseline: a priority-inheriting lock word
  alignas(64) pthread_mutex_t Robust;  // the raced baseline
  alignas(64) std::atomic<int> Ready;
  std::atomic<int> Go;                // 1 take, 2 stop
  std::atomic<uint64_t> Takes;
  std::atomic<int> Failed;
};

std::map<int, double> holdTakesPerSecond;

const char *hold_label(int kind) {
  return kind == 0 ? "process-shared mutex" : kind == 1 ? "baseline: lock word handed on" : "baseline: robust pthread, raced";
}

HoldArea *map_hold_area(const std::string &file, bool create) {
  const int fd = open(file.c_str(), O_RDWR | (create ? O_CREAT | O_TRUNC : 0), 0600);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(HoldArea)) != 0) {
    close(fd);
    return nullptr;
  }
  void *p = mmap(nullptr, sizeof(HoldArea), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<HoldArea *>(p);
}

uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

void hold_briefly() {
  const uint64_t until = now_ns() + kHoldNanos;
  while (now_ns() < until) __builtin_ia32_pause();
}

bool pi_lock(uint32_t *word) {
  const uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  uint32_t expected = 0;
  if (__atomic_compare_exchange_n(word, &expected, tid, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
  while (syscall(SYS_futex, word, FUTEX_LOCK_PI, 0, nullptr, nullptr, 0) != 0)
    if (errno != EINTR && errno != EAGAIN) return false;
  return true;
}

bool pi_unlock(uint32_t *word) {
  uint32_t expected = static_cast<uint32_t>(syscall(SYS_gettid));
  if (__atomic_compare_exchange_n(word, &expected, 0u, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) return true;
  return syscall(SYS_futex, word, FUTEX_UNLOCK_PI, 0, nullptr, nullptr, 0) == 0;
}

// Takes and holds the kind's mutex until told to stop; the takes go to the shared count.
void take_and_hold(HoldArea *area, int kind, const HMTX &m) {
  uint64_t takes = 0;
  bool ok = true;
  while (ok && area->Go.load(std::memory_order_acquire) == 1) {
    if (kind == 0) {
      ok = xcsRequestMutexSem(m, -1) == 0;
      hold_briefly();
      ok = xcsReleaseMutexSem(m) == 0 && ok;
    } else if (kind == 1) {
      ok = pi_lock(&area->PiWord);
      hold_briefly();
      ok = pi_unlock(&area->PiWord) && ok;
    } else {
      const int r = pthread_mutex_lock(&area->Robust);
      if (r == EOWNERDEAD) pthread_mutex_consistent(&area->Robust);
      ok = r == 0 || r == EOWNERDEAD;
      hold_briefly();
      ok = pthread_mutex_unlock(&area->Robust) == 0 && ok;
    }
    ++takes;
  }
  area->Takes.fetch_add(takes);
  if (!ok) area->Failed.fetch_add(1);
}

// Eight processes (this one and seven started again) take the mutex and hold it 1.5 us
// each, for two seconds: the takes a second of all of them together.
void BM_EightProcessesHoldBriefly(benchmark::State &state) {
  const int kind = static_cast<int>(state.range(0));
  HMTX m{};
  if (kind == 0 && !create_mutex(1, &m)) {
    state.SkipWithError("create");
    return;
  }
  const std::string file = root + "/hold-area";
  HoldArea *area = map_hold_area(file, true);
  if (area == nullptr) {
    state.SkipWithError("hold area");
    return;
  }
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&area->Robust, &a);
  pthread_mutexattr_destroy(&a);
  std::string self = "/proc/self/exe", flag = "--hold-child", kindText = std::to_string(kind), handle = handle_text(m);
  char *args[] = {self.data(), flag.data(), root.data(), kindText.data(), handle.data(), nullptr};
  std::vector<pid_t> children;
  for (int i = 1; i < kHolders; ++i) {
    pid_t child = -1;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, args, environ) == 0) children.push_back(child);
  }
  while (area->Ready.load() < static_cast<int>(children.size())) usleep(1000);
  for (auto _ : state) {
    area->Takes = 0;
    area->Go.store(1, std::memory_order_release);
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::seconds(kHoldSeconds));
      area->Go.store(2, std::memory_order_release);
    });
    take_and_hold(area, kind, m);
    stopper.join();
    for (pid_t c : children) waitpid(c, nullptr, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    holdTakesPerSecond[kind] = static_cast<double>(area->Takes.load()) / seconds;
    state.counters["takes_per_s"] = holdTakesPerSecond[kind];
  }
  if (area->Failed.load() != 0 || static_cast<int>(children.size()) != kHolders - 1) state.SkipWithError("a taker failed");
  state.SetLabel(hold_label(kind));
  munmap(area, sizeof *area);
  if (kind == 0) xclDeleteMutexMem(m);
}
BENCHMARK(BM_EightProcessesHoldBriefly)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A process of the hold benchmark: joins the subpool (for the process-shared mutex), says it
// is ready, and takes and holds until told to stop.
int hold_child(const char *prefix, int kind, const char *handle) {
  SubpoolHandle own{};
  SubpoolControlBlock *block = nullptr;
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &own) != 0 ||
      ConnectToSubpoolSharedMem(kSubpool, prefix, kAttributes, &block) != 0)
    return 1;
  HoldArea *area = map_hold_area(std::string(prefix) + "/hold-area", false);
  if (area == nullptr) return 1;
  area->Ready.fetch_add(1);
  while (area->Go.load(std::memory_order_acquire) == 0) usleep(100);
  take_and_hold(area, kind, handle_from(handle));
  munmap(area, sizeof *area);
  DisconnectFromSubpoolSharedMem(block);
  xcsTerminate(own, xcsTERM_NO_SUBPOOL);
  return 0;
}

// A request that waits for a mutex another thread keeps: its processor time, for a wait of
// 20 ms and of 200 ms (reported per 20 ms: its spin is spent once, its slices throughout).
void BM_MutexWaitNobodyEnds(benchmark::State &state) {
  HMTX m{};
  if (!create_mutex(1, &m)) {
    state.SkipWithError("create");
    return;
  }
  std::atomic<int> phase{0};
  std::thread holder([&] {
    if (xcsRequestMutexSem(m, -1) != 0) phase = 3;
    else phase = 1;
    while (phase.load() == 1) usleep(1000);
    xcsReleaseMutexSem(m);
  });
  while (phase.load() == 0) usleep(100);
  const auto ms = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    if (phase.load() != 1 || xcsRequestMutexSem(m, ms) != xecL_W_TIMEOUT) {
      state.SkipWithError("wait");
      break;
    }
  }
  phase = 2;
  holder.join();
  state.SetLabel("process-shared mutex, held by another thread");
  xclDeleteMutexMem(m);
}
BENCHMARK(BM_MutexWaitNobodyEnds)->Arg(20)->Iterations(25)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexWaitNobodyEnds)->Arg(200)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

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
  if (argc == 5 && std::strcmp(argv[1], "--hold-child") == 0) return hold_child(argv[2], std::atoi(argv[3]), argv[4]);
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
  for (const int ms : {20, 200}) {
    auto wait = reporter.results.find("BM_MutexWaitNobodyEnds/" + std::to_string(ms) + "/iterations:" +
                                      (ms == 20 ? "25" : "5") + "/real_time");
    if (wait == reporter.results.end()) continue;
    const double per20 = wait->second.CpuNs / 1000 / (ms / 20.0);
    std::printf("%-44s processor time per 20 ms of a %d ms wait: %.1f us (bound %.0f us: %s)\n",
                "mutex waiter nobody releases", ms, per20, kIdleWaitBoundUs, per20 <= kIdleWaitBoundUs ? "met" : "not met");
  }
  if (holdTakesPerSecond.size() == 3)
    std::printf("%-44s %.0f takes a second; handed on by the kernel (priority-inheriting word): %.0f (%.2fx); "
                "raced for (raw robust pthread mutex): %.0f (%.2fx); load %.1f\n",
                "8 processes holding 1.5 us each", holdTakesPerSecond[0], holdTakesPerSecond[1],
                holdTakesPerSecond[0] / holdTakesPerSecond[1], holdTakesPerSecond[2],
                holdTakesPerSecond[0] / holdTakesPerSecond[2], kjmbench::LoadAverage());
  benchmark::Shutdown();
  tear_down();
  return missed;
}
