// The kernel's put and get of 1 KiB messages, in the kernel (no IPC: the verbs called as an
// agent calls them), non-persistent and persistent outside syncpoint, on one connection and on
// eight at once (a thread and a queue each), beside what the kernel stands on in the same run:
//   - the store alone: the queue locked, the message put, the queue unlocked, locked, the
//     message got, unlocked, through the same persistence interface. Until the persistence
//     interface reaches the store's own put and get this is the in-memory store the kernel's
//     tests use (tests/lib/lqm/fakes/message_store_fakes.h), so the ratio shows what the
//     kernel adds to a store that costs little; the real store's figure comes from its own
//     benchmark (store_put_get_bench);
//   - the machine's limit: the message's bytes copied in and out with memcpy.
// The kernel runs started in a private data root with the tests' fakes of the persistence
// interface and of the layers not yet built.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_baselines.h"
#include "bench_root.h"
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

namespace {

constexpr int kMessage = 1024;
constexpr int kMaxConnections = 8;
constexpr const char *kQMgr = "QM1";

std::string padded(const std::string &text, size_t length = 48) {
  std::string s = text;
  s.resize(length, ' ');
  return s;
}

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

// One connection with its own context, queue and handle.
struct Lane {
  DapContext context{};
  zsqKernelHandle hconn{};
  zsqKernelHandle hobj{};
  QHandle *queue = nullptr;
  std::string data = std::string(kMessage, 'm');
  std::vector<char> buffer = std::vector<char>(kMessage);
};

kjmbench::QueueManagerSubpool qm;
DapContext mainContext{};
std::string location;
Lane lanes[kMaxConnections];

DapContext new_context() {
  DapContext c{};
  c.Subpool = qm.subpool;
  c.ThreadAnchorBlock = NULL_HSHMEMB;
  c.Options = zslDAP_CONTEXT_OPTIONS;
  return c;
}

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
  kpiKJCONN(&lane.context, user.data(), appl.data(), token, getpid(), 0, padded(kQMgr).data(), 0, 0, &lane.hconn, &tag,
            &compCode, &reason);
  KernelConnection *c = kqiConnectionAddress(hqc_of(lane.hconn));
  lane.queue = new_object("BENCH.Q" + std::to_string(index), apiOT_LOCAL_QUEUE);
  if (compCode != 0 || c == nullptr || lane.queue == nullptr || kpiInitLiveQ(lane.queue->Self) != 0) return false;
  LocalQAttrs &q = lane.queue->Attributes.Local;
  q.MaxDepth = 5000;
  q.MaxMessageLength = 4 * 1024 * 1024;
  q.CurrentDepth = 0;
  q.DefinitionKind = 1;
  KJOD od{};
  od.ObjectType = kqiOT_QUEUE;
  HQC hobj = NULL_HQC;
  if (kqiAllocateObjectHandle(c, &od, &hobj, lane.queue->Name, padded("").data()) != 0) return false;
  ObjectHandle *h = kqiHandleAddress(hobj);
  apiLockQHandle(&lane.context, lane.queue->Self, apiLOCK_OBJECT);
  kqiIncOpenCountByMagic(c, h, &h->Path[0], lane.queue);
  h->Queue = lane.queue->Self;
  h->QueueBlock = zutToLocalAddress(lane.queue);
  std::memcpy(h->ResolvedQName, lane.queue->Name, 48);
  kqiLocalQMgrName(h->ResolvedQMgrName);
  kqiInitWaiters(lane.queue);
  kqiSetOpenStateByMagic(c, h, lane.queue, 0x2 | 0x10);
  h->Closed = 0;
  apiUnlockQHandle(&lane.context, lane.queue->Self, apiLOCK_OBJECT);
  lane.hobj = kernel_of(hobj);
  return true;
}

KJMD descriptor(int32_t persistence) {
  KJMD md = kjmtest::DefaultDescriptor();
  md.Persistence = persistence;
  return md;
}

void BM_KernelPutGet(benchmark::State &state) {
  Lane &lane = lanes[state.thread_index()];
  const int32_t persistence = static_cast<int32_t>(state.range(0));
  alignas(8) uint8_t area[kqiMH_XMIT_LENGTH] = {};
  MessageHeader *header = reinterpret_cast<MessageHeader *>(area);
  MessageHeader got{};
  KJGMO gmo{};
  std::memcpy(gmo.StrucId, "GMO ", 4);
  gmo.Version = 2;
  for (auto _ : state) {
    header->MsgDesc = descriptor(persistence);
    KernelPutOptions opts{};
    opts.Options = kqiPMO_NO_SYNCPOINT;
    int32_t compCode = -1, reason = -1, length = 0;
    kpiKJPUT(&lane.context, lane.hconn, 0, lane.hobj, header, &opts, kMessage, lane.data.data(), &compCode, &reason,
             nullptr, nullptr);
    if (compCode != 0) {
      state.SkipWithError("put");
      break;
    }
    got.MsgDesc = descriptor(0);
    gmo.Options = static_cast<int32_t>(kqiGMO_NO_SYNCPOINT);
    gmo.MatchOptions = 0;
    kpiKJGET(&lane.context, lane.hconn, 0, lane.hobj, &got, &gmo, kMessage, lane.buffer.data(), &length, &compCode,
             &reason);
    if (compCode != 0 || length != kMessage) {
      state.SkipWithError("get");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kMessage);
  state.SetLabel(persistence == 1 ? "persistent, outside syncpoint" : "non-persistent");
}
BENCHMARK(BM_KernelPutGet)->Arg(0)->Arg(1)->Threads(1)->Threads(kMaxConnections)->UseRealTime();

// The store alone through the persistence interface: what the kernel's put and get stand on.
void BM_StoreStandIn(benchmark::State &state) {
  Lane &lane = lanes[state.thread_index()];
  alignas(8) MessageHeader header{};
  header.MsgDesc = descriptor(static_cast<int32_t>(state.range(0)));
  header.MsgDesc.Priority = 0;
  std::memset(header.MsgDesc.MsgId, 'i', 24);
  MessageHeader got{};
  const void *areas[] = {lane.data.data()};
  const uint32_t lengths[] = {kMessage};
  const HSHMEMB q = lane.queue->Self;
  for (auto _ : state) {
    int32_t length = 0, fullLength = 0;
    void *fullCopy = nullptr;
    apiLockQHandle(&lane.context, q, apiLOCK_OBJECT);
    const ReturnCode put = apiPutMessage(&lane.context, q, apiPUT_OUTSIDE_UNIT, &header, sizeof header, 1, areas,
                                         lengths, 0);
    apiUnlockQHandle(&lane.context, q, apiLOCK_OBJECT);
    got.MsgDesc = descriptor(0);
    apiLockQHandle(&lane.context, q, apiLOCK_OBJECT);
    const ReturnCode get = apiGetMessage(&lane.context, q, NULL_HQC, kMessage, kqiGMO_NO_SYNCPOINT, 0, 0, &got,
                                         lane.buffer.data(), &length, &fullCopy, &fullLength);
    apiUnlockQHandle(&lane.context, q, apiLOCK_OBJECT);
    if (put != 0 || get != 0) {
      state.SkipWithError("store");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kMessage);
  state.SetLabel("in-memory store of the tests, queue locked for each call");
}
BENCHMARK(BM_StoreStandIn)->Arg(0)->Arg(1)->Threads(1)->Threads(kMaxConnections)->UseRealTime();

// The machine's limit: the message copied in and out.
void BM_Memcpy(benchmark::State &state) {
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
    benchmark::Initialize(&argc, argv);
    kjmbench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::vector<kjmbench::Row> rows = {
        {"kernel put+get 1 KiB, non-persistent, 1", "BM_KernelPutGet/0/real_time/threads:1", "store stand-in",
         "BM_StoreStandIn/0/real_time/threads:1", true, 0.7},
        {"kernel put+get 1 KiB, persistent, 1", "BM_KernelPutGet/1/real_time/threads:1", "store stand-in",
         "BM_StoreStandIn/1/real_time/threads:1", true, 0.7},
        {"kernel put+get 1 KiB, non-persistent, 8", "BM_KernelPutGet/0/real_time/threads:8", "store stand-in",
         "BM_StoreStandIn/0/real_time/threads:8", true, 0.7},
        {"kernel put+get 1 KiB, persistent, 8", "BM_KernelPutGet/1/real_time/threads:8", "store stand-in",
         "BM_StoreStandIn/1/real_time/threads:8", true, 0.7},
        {"store stand-in put+get, 1", "BM_StoreStandIn/0/real_time/threads:1", "memcpy",
         "BM_Memcpy/real_time/threads:1", true, 0},
        {"store stand-in put+get, 8", "BM_StoreStandIn/0/real_time/threads:8", "memcpy",
         "BM_Memcpy/real_time/threads:8", true, 0},
    };
    kjmbench::PrintBaselines(reporter, rows);
    std::printf("\nstore-only (the store's own put and get on queue files over the log): store_put_get_bench; "
                "the kernel adds the difference between the two rows above to each of its pairs, "
                "target kernel >= 0.7 x store-only\n");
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
