// The kernel's put and get of 1 KiB messages over the real store, for the
// kernel's messages benchmark, which runs this program in the same run and
// prints its figures beside those over the tests' in-memory store: a queue
// manager made by crtkjm from the build's stage in a private data root,
// started through the kernel (kpiStartup: the log with its writer process,
// the catalogue, the store and its restart passes, the checkpoint process),
// eight connections with a queue and a handle each; the kernel's put and
// get, and the same pair through the persistence interface alone, on one
// connection and on eight at once.
//
// argv[1]: the file the figures go to (kernel_put_get.h); further arguments
// are the benchmark library's. The table of the run goes to standard output.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_baselines.h"
#include "bench_commands.h"
#include "bench_root.h"
#include "kernel_put_get.h"
#include "lqm/admin/attribute_records.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_anchor.h"
#include "lqm/kernel/object_handles.h"
#include "queue_manager_subpool.h"
#include "running_checks.h"
#include "session_anchors.h"

extern char **environ;

namespace {

constexpr const char *kQMgr = "QM1";

kjmbench::QueueManagerSubpool qm;
DapContext mainContext{};
kjmbench::KernelLane lanes[kjmbench::kKernelLanes];

DapContext new_context() { return kjmbench::LaneContext(qm.subpool); }

int run(const std::vector<std::string> &words) {
  std::vector<char *> argv;
  for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The queue manager made as a user makes it, and started through the kernel as the controller starts it.
bool start_queue_manager(const kjmbench::Root &root) {
  const std::string bin = std::string(std::getenv("AKJ_INSTALL_ROOT")) + "/bin/";
  // No authorization service is built yet: the queue manager is made without one.
  setenv("KJSNOAUT", "1", 1);
  for (const char *d : {"/qmgrs", "/log", "/exits"}) kjmbench::make_dirs(root.dir() + d);
  // Queue managers made here live in this root.
  if (FILE *f = std::fopen((root.dir() + "/kjs.ini").c_str(), "w")) {
    std::fprintf(f, "AllQueueManagers:\n   DefaultPrefix=%s\n", root.dir().c_str());
    std::fclose(f);
  }
  if (!kjmbench::GiveRootToCommands(root.dir()) || run({bin + "crtkjm", kQMgr}) != 0) return false;
  if (!qm.start(kQMgr, root.dir(), true)) return false;
  qm.anchor->Tuning.Word[kqiTUNE_GET_HEARTBEAT] = 0xFFFFFFFFu;
  qm.anchor->Tuning.Word[kqiTUNE_FAST_TRANSFER_BUFFER] = 0xFFFFFFFFu;
  mainContext = new_context();
  const std::string location = root.dir() + "/qmgrs/" + kQMgr;
  int32_t compCode = -1, reason = -1;
  kpiStartup(&mainContext, kjmbench::padded(kQMgr).c_str(), location.c_str(), location.c_str(), &compCode, &reason);
  if (compCode != 0) {
    std::fprintf(stderr, "kernel_messages_real_store: the queue manager did not start: reason %d\n", reason);
    return false;
  }
  kpiInitialise(&mainContext, &compCode, &reason);
  return compCode == 0;
}

// A lane: its context, connection, a queue defined as the define command defines one, and a handle
// open on it for input and output through the kernel's open.
bool open_lane(kjmbench::KernelLane &lane, int index) {
  lane.context = new_context();
  int32_t compCode = -1, reason = -1;
  kpiInitialise(&lane.context, &compCode, &reason);
  if (compCode != 0) return false;
  const std::string user = kjmbench::padded("bench", 12), appl = kjmbench::padded("kernel_messages_bench", 28);
  uint8_t token[32] = {};
  uint32_t tag = 0;
  kpiKJCONN(&lane.context, user.data(), static_cast<uint32_t>(getuid()), appl.data(), token, getpid(), 0,
            kjmbench::padded(kQMgr).data(), 0, 0, &lane.hconn, &tag, &compCode, &reason);
  if (compCode != 0) return false;
  const std::string name = "BENCH.Q" + std::to_string(index);
  std::vector<uint8_t> record(kqaMAX_RECORD_LENGTH + 64, 0);
  if (kqaInitRecord(apiOT_LOCAL_QUEUE, record.data(), name.c_str()) != 0) return false;
  auto *a = reinterpret_cast<LocalQAttrs *>(record.data());
  std::memset(a->InitiationQueueName, ' ', sizeof a->InitiationQueueName);
  a->Q.QueueType = kqaQT_LOCAL;
  a->DefinitionKind = kqaDK_PREDEFINED;
  a->MaxDepth = 100000;
  a->MaxMessageLength = 4194304;
  a->Shareable = 1;
  a->DefaultShareOption = 2;
  UserContext creator{};
  std::memset(creator.UserIdentifier, ' ', sizeof creator.UserIdentifier);
  std::memcpy(creator.UserIdentifier, "kjm", 3);
  HSHMEMB defined = NULL_HSHMEMB;
  if (apiCreateObject(&lane.context, record.data(), apiOT_LOCAL_QUEUE, &creator, &defined) != 0 ||
      apiUnlockQHandle(&lane.context, defined, apiLOCK_OBJECT) != 0)
    return false;
  KJOD od{};
  std::memcpy(od.StrucId, "OD  ", 4);
  od.Version = 1;
  od.ObjectType = kqiOT_QUEUE;
  std::memcpy(od.ObjectName, kjmbench::padded(name).data(), 48);
  std::memcpy(od.ObjectQMgrName, kjmbench::padded("").data(), 48);
  uint32_t kind = 0;
  int32_t count = 0;
  kpiKJOPEN(&lane.context, lane.hconn, 0, &od, nullptr, nullptr, 0x2 | 0x10, &lane.hobj, &kind, &count, &compCode,
            &reason);
  const ObjectHandle *h = compCode == 0 ? kqiHandleAddress(kqiHQCOf(lane.hobj)) : nullptr;
  if (h == nullptr) return false;
  lane.queue = h->Queue;
  return true;
}

void BM_KernelPutGet(benchmark::State &state) { kjmbench::KernelPutGet(state, lanes[state.thread_index()]); }
void BM_KernelBatches(benchmark::State &state) { kjmbench::KernelBatches(state, lanes[state.thread_index()]); }
void BM_Store(benchmark::State &state) {
  kjmbench::StorePutGet(state, lanes[state.thread_index()], "the real store, queue locked for each call");
}
// Each kind of message by the store alone and then by the kernel, the two close together in time:
// the disk's rate moves within seconds.
BENCHMARK(BM_Store)->Arg(0)->Threads(1)->Threads(kjmbench::kKernelLanes)->UseRealTime();
BENCHMARK(BM_KernelPutGet)->Arg(0)->Threads(1)->Threads(kjmbench::kKernelLanes)->UseRealTime();
// Non-persistent puts alone and gets alone, beside an application's puts and gets (queue_manager_bench).
BENCHMARK(BM_KernelBatches)->ArgsProduct({{0}, {0, 1}, {0, 1}})->Threads(1)->Threads(kjmbench::kKernelLanes)->UseManualTime();
BENCHMARK(BM_Store)->Arg(1)->Threads(1)->Threads(kjmbench::kKernelLanes)->UseRealTime();
BENCHMARK(BM_KernelPutGet)->Arg(1)->Threads(1)->Threads(kjmbench::kKernelLanes)->UseRealTime();

// Persistent pairs before the measured ones: the log's first pages are written and the checkpoint
// process has taken its first checkpoint.
bool warm_up(kjmbench::KernelLane &lane) {
  for (int i = 0; i < 200; ++i) {
    MessageHeader header{};
    header.MsgDesc = kjmbench::LaneDescriptor(1);
    KernelPutOptions opts{};
    opts.Options = kqiPMO_NO_SYNCPOINT;
    int32_t compCode = -1, reason = -1, length = 0;
    kpiKJPUT(&lane.context, lane.hconn, 0, lane.hobj, &header, &opts, kjmbench::kKernelMessage, lane.data.data(),
             &compCode, &reason, nullptr, nullptr);
    if (compCode != 0) return false;
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, "GMO ", 4);
    gmo.Version = 2;
    gmo.Options = static_cast<int32_t>(kqiGMO_NO_SYNCPOINT);
    kpiKJGET(&lane.context, lane.hconn, 0, lane.hobj, &header, &gmo, kjmbench::kKernelMessage, lane.buffer.data(),
             &length, &compCode, &reason);
    if (compCode != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kernel_messages_real_store <figures file> [benchmark options]\n");
    return 2;
  }
  const std::string figures = argv[1];
  argv[1] = argv[0];
  --argc;
  ++argv;
  // The queue manager's directory tree is crtkjm's to make.
  kjmbench::PrepareForCommands("kernel_messages_real_store");
  kjmbench::Root root;
  if (!root.started()) {
    std::fprintf(stderr, "kernel_messages_real_store: no data root\n");
    return 1;
  }
  int rc = start_queue_manager(root) ? 0 : 1;
  int opened = 0;
  for (; rc == 0 && opened < kjmbench::kKernelLanes; ++opened)
    if (!open_lane(lanes[opened], opened)) {
      std::fprintf(stderr, "kernel_messages_real_store: connection %d did not open its queue\n", opened);
      rc = 1;
    }
  if (rc == 0 && !warm_up(lanes[0])) {
    std::fprintf(stderr, "kernel_messages_real_store: the persistent pairs before the run failed\n");
    rc = 1;
  }
  if (rc == 0) {
    benchmark::Initialize(&argc, argv);
    kjmbench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (!kjmbench::WriteMeasured(reporter, figures)) rc = 1;
  }
  for (int i = 0; i < opened; ++i) {
    zsqKernelHandle h = lanes[i].hconn;
    int32_t compCode = 0, reason = 0;
    kpiKJDISC(&lanes[i].context, &h, 0, &compCode, &reason);
  }
  if (qm.anchor != nullptr && qm.anchor->KernelSet.Valid != 0) kpiShutdown(&mainContext, 0);
  qm.end();
  return rc;
}
