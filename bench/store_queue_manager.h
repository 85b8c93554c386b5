// A benchmark's queue manager around the store: persistence sets, file layer,
// catalogue table, the log with its writer program from the build's stage and
// the log manager over it, local queues made as the catalogue makes them, and
// connections with their thread anchors, file layer, log manager and store
// areas, and the checkpoint loop on a thread. Benchmarks of the store and of
// units of work start from it, and run through RunStoreBenchmarks. The kernel
// is not in them: its wake-up of waiting getters (kpiTickle) is a stand-in
// that returns at once, as nobody waits there.
#ifndef BENCH_STORE_QUEUE_MANAGER_H
#define BENCH_STORE_QUEUE_MANAGER_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_baselines.h"
#include "bench_root.h"
#include "logger/logger_interface.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_files.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/log/checkpoints.h"
#include "lqm/log/log_config.h"
#include "lqm/log/log_manager.h"
#include "lqm/store/store_interface.h"
#include "queue_manager_subpool.h"
#include "session_anchor.h"
#include "session_anchors.h"

namespace kjmbench {

// A message as the kernel's put hands it to the store: its descriptor and bytes of data.
struct StoreMessage {
  MessageHeader header{};
  std::string data;
  StoreMessage(int32_t persistence, uint32_t bytes) : data(bytes, 'm') {
    KJMD &md = header.MsgDesc;
    std::memcpy(md.StrucId, "MD  ", 4);
    md.Version = KJMD_VERSION_2;
    md.Expiry = -1;
    md.Priority = 4;
    md.Persistence = persistence;
    md.MsgType = 8;
    std::memcpy(md.Format, "MQSTR   ", 8);
    md.OriginalLength = -1;
    std::memcpy(header.Kernel + 160, "KQMH", 4);
  }
};

struct StoreQueueManager {
  DapContext main{};
  std::string logDir;
  bool logStarted = false;
  DapContext checkpointer{};
  std::thread checkpoints;

  // A connection of the queue manager: its thread anchor, file layer, log manager and store areas.
  static bool Connect(DapContext *c) {
    *c = DapContext{};
    c->Subpool = labpSessionAnchor->Set.Subpool;
    c->ThreadAnchorBlock = NULL_HSHMEMB;
    c->Options = zslDAP_CONTEXT_OPTIONS;
    return aocAttachContext(c) == 0 && adhInitialise(c) == 0 && almInitialise(c) == 0 && aqmInitialise(c) == 0;
  }
  static void Disconnect(DapContext *c) {
    aqmTerminate(c);
    almTerminate(c);
    adhTerminate(c);
    aocDetachContext(c);
  }

  // A predefined local queue made as the catalogue makes one: its QHandle in the table and its file.
  QHandle *MakeQueue(const std::string &name) {
    QHandle *qh = nullptr;
    if (aotAllocateEntry(&main, &qh) != 0) return nullptr;
    kqaSetCharField(qh->Name, kqaNAME_LENGTH, name.c_str());
    qh->NameLength = kqaNAME_LENGTH;
    qh->ObjectType = apiOT_LOCAL_QUEUE;
    kqaInitRecord(apiOT_LOCAL_QUEUE, qh->Attributes.Bytes, name.c_str());
    qh->AttributesLength = kqaRecordLength(apiOT_LOCAL_QUEUE);
    uint32_t hash = 0;
    aouHash(nullptr, qh->Name, kqaNAME_LENGTH, &hash);
    qh->Qid = QID{hash, aotBuckets()[aotBucketOf(hash)].NextCounter};
    if (aouLockObjectCatalogue(&main) != 0) return nullptr;
    const ReturnCode added = aotAddEntry(&main, qh);
    aotCompleteChange(&main);
    aouUnlockObjectCatalogue(&main);
    if (added != 0) return nullptr;
    std::snprintf(qh->FileName, sizeof qh->FileName, "queues/%s/q", name.c_str());
    ObjectFileHandle h;
    adhBuildHandle(&h, qh->FileName, nullptr, qh->Qid);
    if (adhCreate(&main, &h, 0) != 0 || adhClose(&main, &h) != 0) return nullptr;
    LocalQAttrs &a = qh->Attributes.Local;
    a.Q.QueueType = kqaQT_LOCAL;
    a.DefinitionKind = kqaDK_PREDEFINED;
    a.MaxDepth = 1000000;
    a.MaxMessageLength = 4194304;
    if (aqmCreateQueue(&main, qh, qh->Attributes.Bytes, nullptr, 1) != 0 || aqmDoAccessQueue(&main, qh) != 0 ||
        aqmLoadQueue(&main, qh) != 0)
      return nullptr;
    return qh;
  }

  // Everything up to a started store, in the root; false (after a line on stderr) when a part fails.
  bool Start(const Root &root, const char *who) {
    auto fail = [who](const char *what) {
      std::fprintf(stderr, "%s: %s\n", who, what);
      return false;
    };
    HSHMEMS own = NULL_HSHMEMS;
    if (zutCreateProcessAnchor(labpSessionAnchor->Set.Subpool, &own) != 0) return fail("no process anchor");
    main.Subpool = labpSessionAnchor->Set.Subpool;
    main.ThreadAnchorBlock = NULL_HSHMEMB;
    main.Options = zslDAP_CONTEXT_OPTIONS;
    if (aocCreatePersistenceSets(&main) != 0) return fail("no persistence sets");
    const std::string location = root.dir() + "/qmgrs/QM1";
    make_dirs(location);
    if (adhStartup(&main) != 0 || adhInitialise(&main) != 0 || adhSetLocation(&main, location.c_str()) != 0)
      return fail("no file layer");
    std::snprintf(aocSessionData()->QueueLocation, aocQUEUE_LOCATION_LENGTH, "%s", location.c_str());
    if (aotCreateHashTable(&main) != 0) return fail("no catalogue table");
    logDir = root.dir() + "/log/QM1/";
    make_dirs(logDir);
    LogConfig config = almLogConfigDefaults;
    config.PrimaryFiles = 4;
    config.SecondaryFiles = 0;
    config.FilePages = 4096;
    config.BufferPages = 64;
    const std::string programs = std::string(std::getenv("AKJ_INSTALL_ROOT")) + "/bin/";
    if (hlgCreateLog("QM1", root.dir().c_str(), logDir.c_str(), &config) != 0 ||
        hlgStartLog("QM1", root.dir().c_str(), logDir.c_str(), programs.c_str(), &config) != 0)
      return fail("the log did not start");
    logStarted = true;
    if (alsInitGlobal(&main, aocSessionData()->TransactionSet, 1u << 30, 100, 1u << 30, 1) != 0)
      return fail("no log manager");
    aocSessionData()->State |= aocSTATE_LOG_UP;
    if (almInitialise(&main) != 0 || aqmStartup(&main) != 0 || aqmInitialise(&main) != 0)
      return fail("the store did not start");
    return true;
  }
  // The checkpoint process's loop on a thread with a connection of its own, as the
  // queue manager runs it: without checkpoints the log's head never moves, and a
  // run of some ten thousand units fills the log (0x20800836 from a put or get).
  bool StartCheckpoints() {
    if (!Connect(&checkpointer)) return false;
    checkpoints = std::thread([this] {
      if (alsCheckPointLoop(&checkpointer) != 0) std::fprintf(stderr, "the checkpoint loop ended with a failure\n");
    });
    return true;
  }
  void Stop(const Root &root) {
    if (checkpoints.joinable()) {
      almStopCheckPoint(&main);
      checkpoints.join();
      Disconnect(&checkpointer);
    }
    aqmTerminate(&main);
    if (logStarted) hlgStopLog("QM1", root.dir().c_str());
  }
};

/*
 * The whole run of a benchmark over the queue manager, for its main: a data root
 * and subpool, the queue manager started, prepare(root) (queues, connections),
 * the checkpoint loop, the raw fdatasync rate of the log's directory (into *raw)
 * printed with the targets, the benchmarks, then finish() (the connections) and
 * the queue manager's stop. 0, or 1 after a line on stderr.
 */
template <typename Prepare, typename Finish>
int RunStoreBenchmarks(StoreQueueManager &qmgr, const char *who, const char *targets, int argc, char **argv,
                       double *raw, Prepare prepare, Finish finish) {
  Root root("QM1");
  if (!root.started()) {
    std::fprintf(stderr, "%s: no data root\n", who);
    return 1;
  }
  QueueManagerSubpool qm;
  if (!qm.start("QM1", root.dir(), false)) {
    std::fprintf(stderr, "%s: no queue manager subpool\n", who);
    return 1;
  }
  int rc = 1;
  if (qmgr.Start(root, who) && prepare(root)) {
    if (!qmgr.StartCheckpoints()) {
      std::fprintf(stderr, "%s: no checkpoints\n", who);
    } else {
      *raw = RawFdatasyncPerSecond(qmgr.logDir, 2);
      std::printf("raw fdatasync of a 4 KiB page in %s: %.0f per second\n", qmgr.logDir.c_str(), *raw);
      std::printf("targets: %s\n", targets);
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      rc = 0;
    }
  }
  finish();
  qmgr.Stop(root);
  qm.end();
  return rc;
}

}  // namespace kjmbench

// The kernel's wake-up of waiting getters: nobody waits in these benchmarks.
extern "C" ReturnCode kpiTickle(DapContext *, HSHMEMB, const uint8_t *, const uint8_t *, const uint8_t *, int32_t,
                                int32_t, uint32_t, uint32_t, uint32_t, uint32_t) noexcept {
  return 0;
}

#endif
