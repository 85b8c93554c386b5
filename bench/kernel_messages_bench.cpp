// The kernel's put and get of 1 KiB messages, in the kernel (no IPC: the verbs called as an
// agent calls them), non-persistent and persistent outside syncpoint, on one connection and on
// eight at once (a thread and a queue each), over the two stores the kernel stands on, each beside
// what the kernel adds to in the same run:
//   - the in-memory store the kernel's tests use (tests/lib/lqm/fakes/message_store_fakes.h),
//     with the tests' fakes of the persistence interface: the kernel here, started in a private
//     data root, with the same pair through the persistence interface alone as its limit, so the
//     ratio shows what the kernel adds to a store that costs little;
//   - the real store on queue files over the log, beneath a queue manager that crtkjm made and
//     the kernel started (kernel_real_store.cpp, a program of its own, as the fakes take the
//     persistence interface's place in this one), with the real store's pair alone as its limit;
//   - the machine's limit: the message's bytes copied in and out with memcpy.
// KJM_BENCH_NO_REAL_STORE set leaves the real store's run out.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_baselines.h"
#include "bench_root.h"
#include "kernel_put_get.h"
#include "queue_manager_subpool.h"
#include "fakes/message_store_fakes.h"
#include "fakes/persistence_fakes.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_files.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/crash_safe_updates.h"
#include "lqm/kernel/get_group_state.h"
#include "lqm/kernel/kernel_anchor.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/put_message.h"
#include "running_checks.h"
#include "session_anchors.h"

extern char **environ;

namespace {

constexpr int kMaxConnections = kjmbench::kKernelLanes;
// The kernel's pair may take this much of the time of the store's pair beneath it (0.7 x its rate).
constexpr double kPairTarget = 1 / 0.7;
constexpr const char *kQMgr = "QM1";

using kjmbench::padded;

HQC hqc_of(const zsqKernelHandle &h) {
  HQC out;
  std::memcpy(&out, &h, sizeof out);
  return out;
}
zsqKernelHandle kernel_of(const HQC &h) {
  zsqKernelHandle out;
  std::memcpy(&out, &h, sizeof out);
  return out;
}

using Lane = kjmbench::KernelLane;

kjmbench::QueueManagerSubpool qm;
DapContext mainContext{};
std::string location;
Lane lanes[kMaxConnections];

DapContext new_context() { return kjmbench::LaneContext(qm.subpool); }

QHandle *new_object(const std::string &name, uint32_t type) {
  QHandle *qh = nullptr;
  if (aotAllocateEntry(&mainContext, &qh) != 0) return nullptr;
  kqaSetCharField(qh->Name, kqaNAME_LENGTH, name.c_str());
  qh->NameLength = kqaNAME_LENGTH;
  qh->ObjectType = type;
  kqaInitRecord(type, qh->Attributes.Bytes, name.c_str());
  qh->AttributesLength = kqaRecordLength(type);
  uint32_t hash = 0;
  if (type != apiOT_Q_MGR) aouHash(nullptr, qh->Name, kqaNAME_LENGTH, &hash);
  qh->Qid = QID{hash, aotBuckets()[aotBucketOf(hash)].NextCounter};
  aouLockObjectCatalogue(&mainContext);
  const ReturnCode rc = aotAddEntry(&mainContext, qh);
  aotCompleteChange(&mainContext);
  aouUnlockObjectCatalogue(&mainContext);
  return rc == 0 ? qh : nullptr;
}

// The queue manager's persistence sets and catalogue, and the kernel started on them.
bool start_kernel(const std::string &root) {
  location = root + "/qmgrs/QM1";
  kjmbench::make_dirs(location);
  if (!qm.start(kQMgr, root, true)) return false;
  mainContext = new_context();
  if (aocCreatePersistenceSets(&mainContext) != 0 || adhStartup(&mainContext) != 0 ||
      adhInitialise(&mainContext) != 0 || adhSetLocation(&mainContext, location.c_str()) != 0)
    return false;
  std::snprintf(aocSessionData()->QueueLocation, aocQUEUE_LOCATION_LENGTH, "%s", location.c_str());
  if (aotCreateHashTable(&mainContext) != 0) return false;
  QHandle *qmgr = new_object(kQMgr, apiOT_Q_MGR);
  if (qmgr == nullptr) return false;
  qmgr->Attributes.QMgr.MaxMessageLength = 4 * 1024 * 1024;
  aocSessionData()->QMgrObject = qmgr->Self;
  qm.anchor->Tuning.Word[kqiTUNE_GET_HEARTBEAT] = 0xFFFFFFFFu;
  qm.anchor->Tuning.Word[kqiTUNE_FAST_TRANSFER_BUFFER] = 0xFFFFFFFFu;
  int32_t compCode = -1, reason = -1;
  kpiStartup(&mainContext, padded(kQMgr).c_str(), location.c_str(), location.c_str(), &compCode, &reason);
  if (compCode != 0) return false;
  kpiInitialise(&mainContext, &compCode, &reason);
  return compCode == 0;
}

// A lane: its context, connection, queue and a handle open on it for input and output.
bool open_lane(Lane &lane, int index) {
  lane.context = new_context();
  if (index > 0 && aocAttachContext(&lane.context) != 0) return false;
  if (index == 0) lane.context = mainContext;
  const std::string user = padded("bench", 12), appl = padded("kernel_messages_bench", 28);
  uint8_t token[32] = {};
  int32_t compCode = -1, reason = -1;
  uint32_t tag = 0;
  kpiKJCONN(&lane.context, user.data(), static_cast<uint32_t>(getuid()), appl.data(), token, getpid(), 0,
            padded(kQMgr).data(), 0, 0, &lane.hconn, &tag, &compCode, &reason);
  KernelConnection *c = kqiConnectionAddress(hqc_of(lane.hconn));
  QHandle *queue = new_object("BENCH.Q" + std::to_string(index), apiOT_LOCAL_QUEUE);
  if (compCode != 0 || c == nullptr || queue == nullptr || kpiInitLiveQ(queue->Self) != 0) return false;
  lane.queue = queue->Self;
  LocalQAttrs &q = queue->Attributes.Local;
  q.MaxDepth = 5000;
  q.MaxMessageLength = 4 * 1024 * 1024;
  q.CurrentDepth = 0;
  q.DefinitionKind = 1;
  KJOD od{};
  od.ObjectType = kqiOT_QUEUE;
  HQC hobj = NULL_HQC;
  if (kqiAllocateObjectHandle(c, &od, &hobj, queue->Name, padded("").data()) != 0) return false;
  ObjectHandle *h = kqiHandleAddress(hobj);
  apiLockQHandle(&lane.context, queue->Self, apiLOCK_OBJECT);
  kqiIncOpenCountByMagic(c, h, &h->Path[0], queue);
  h->Queue = queue->Self;
  h->QueueBlock = zutToLocalAddress(queue);
  std::memcpy(h->ResolvedQName, queue->Name, 48);
  kqiLocalQMgrName(h->ResolvedQMgrName);
  kqiInitWaiters(queue);
  kqiSetOpenStateByMagic(c, h, queue, 0x2 | 0x10);
  h->Closed = 0;
  apiUnlockQHandle(&lane.context, queue->Self, apiLOCK_OBJECT);
  lane.hobj = kernel_of(hobj);
  return true;
}

void BM_KernelPutGet(benchmark::State &state) { kjmbench::KernelPutGet(state, lanes[state.thread_index()]); }
BENCHMARK(BM_KernelPutGet)->Arg(0)->Arg(1)->Threads(1)->Threads(kMaxConnections)->UseRealTime();
// Puts alone and gets alone (batches of 32 put and then got), as an application's benchmark times them.
void BM_KernelBatches(benchmark::State &state) { kjmbench::KernelBatches(state, lanes[state.thread_index()]); }
BENCHMARK(BM_KernelBatches)->ArgsProduct({{0}, {0, 1}, {0, 1}})->Threads(1)->Threads(kMaxConnections)->UseManualTime();

// The store alone through the persistence interface: what the kernel's put and get stand on.
void BM_StoreStandIn(benchmark::State &state) {
  kjmbench::StorePutGet(state, lanes[state.thread_index()], "in-memory store of the tests, queue locked for each call");
}
BENCHMARK(BM_StoreStandIn)->Arg(0)->Arg(1)->Threads(1)->Threads(kMaxConnections)->UseRealTime();

// The machine's limit: the message copied in and out.
void BM_Memcpy(benchmark::State &state) {
  constexpr int kMessage = kjmbench::kKernelMessage;
  std::vector<char> from(kMessage, 'm'), stored(kMessage), to(kMessage);
  for (auto _ : state) {
    std::memcpy(stored.data(), from.data(), kMessage);
    benchmark::DoNotOptimize(stored.data());
    std::memcpy(to.data(), stored.data(), kMessage);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(state.iterations() * kMessage);
  state.SetLabel("machine limit: 1 KiB copied in and out");
}
BENCHMARK(BM_Memcpy)->Threads(1)->Threads(kMaxConnections)->UseRealTime();

/*
 * The real store's run: kernel_messages_real_store beside this program, with the benchmark
 * options this run was given; its figures into the report under "real:". The number read; *failed
 * when it could not run or ended other than with 0 (a first-failure report of its run ends it with 1,
 * which fails this run too).
 */
int run_over_the_real_store(const kjmbench::Root &root, const std::vector<std::string> &given,
                            kjmbench::RecordingReporter *reporter, bool *failed) {
  *failed = true;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 0;
  self[n] = '\0';
  const std::string program = std::string(self).substr(0, std::string(self).rfind('/')) + "/kernel_messages_real_store";
  const std::string figures = root.dir() + "/real-store.figures";
  std::vector<std::string> words = {program, figures};
  words.insert(words.end(), given.begin(), given.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::printf("\nover the real store (%s):\n", program.c_str());
  std::fflush(stdout);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  *failed = false;
  return kjmbench::ReadMeasured(figures, "real:", reporter);
}

}  // namespace

int main(int argc, char **argv) {
  kjmbench::Root root(kQMgr);
  if (!root.started()) {
    std::fprintf(stderr, "kernel_messages_bench: no data root\n");
    return 1;
  }
  int rc = 0;
  if (!start_kernel(root.dir())) {
    std::fprintf(stderr, "kernel_messages_bench: the kernel did not start\n");
    rc = 1;
  }
  for (int i = 0; rc == 0 && i < kMaxConnections; ++i)
    if (!open_lane(lanes[i], i)) {
      std::fprintf(stderr, "kernel_messages_bench: connection %d did not open its queue\n", i);
      rc = 1;
    }
  if (rc == 0) {
    const std::vector<std::string> given(argv + 1, argv + argc);
    benchmark::Initialize(&argc, argv);
    kjmbench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    const bool real = std::getenv("KJM_BENCH_NO_REAL_STORE") == nullptr;
    bool failed = false;
    if (real && run_over_the_real_store(root, given, &reporter, &failed) == 0)
      std::fprintf(stderr, "kernel_messages_bench: the real store's run gave no figures\n");
    if (failed) {
      std::fprintf(stderr, "kernel_messages_bench: the real store's run failed\n");
      rc = 1;
    }
    std::vector<kjmbench::Row> rows;
    for (const char *threads : {"1", "8"})
      for (const char *persistence : {"0", "1"}) {
        const std::string what = std::string(persistence[0] == '1' ? "persistent" : "non-persistent") + ", " + threads;
        const std::string suffix = std::string("/") + persistence + "/real_time/threads:" + threads;
        static std::vector<std::string> paths;  // the rows' texts, alive as long as the rows
        paths.push_back("kernel put+get 1 KiB, " + what + ", in-memory");
        rows.push_back({paths.back().c_str(), "BM_KernelPutGet" + suffix, "in-memory store alone",
                        "BM_StoreStandIn" + suffix, false, kPairTarget});
        paths.push_back("kernel put+get 1 KiB, " + what + ", real store");
        rows.push_back({paths.back().c_str(), "real:BM_KernelPutGet" + suffix, "real store alone",
                        "real:BM_Store" + suffix, false, kPairTarget});
      }
    rows.push_back({"in-memory store put+get, 1", "BM_StoreStandIn/0/real_time/threads:1", "memcpy",
                    "BM_Memcpy/real_time/threads:1", true, 0});
    rows.push_back({"in-memory store put+get, 8", "BM_StoreStandIn/0/real_time/threads:8", "memcpy",
                    "BM_Memcpy/real_time/threads:8", true, 0});
    kjmbench::PrintBaselines(reporter, rows);
    std::printf("\ntarget: the kernel's pair in at most %.2f x the time of the same pair through the persistence "
                "interface alone (0.7 x its rate), over either store\n", kPairTarget);
    std::fflush(stdout);
    benchmark::Shutdown();
  }
  kjmtest::Persistence().shutdown = 0;
  kpiShutdown(&mainContext, 0);
  aotDeleteHashTable(&mainContext);
  adhTerminate(&mainContext);
  adhShutdown(&mainContext);
  aocDestroyPersistenceSets(&mainContext);
  qm.end();
  return rc;
}
