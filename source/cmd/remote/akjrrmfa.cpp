/*
 * akjrrmfa: the cluster repository manager of one queue manager.
 *
 *   akjrrmfa [-c n] [-t n] [-p n] [-s n] [-g n] [-r] [-d word] -m QueueManagerName
 *
 * It owns the cluster cache and works through the RepositoryRequest messages
 * on SYSTEM.CLUSTER.COMMAND.QUEUE one at a time, each request and everything
 * it changes being one unit of work (get under syncpoint, process, commit).
 * A failure backs the unit of work out and restarts in place after 600
 * seconds (time scale); a second failure with no committed request between
 * ends the process and leaves cache header flag 0x100 for the others to see.
 * A request that fails again after a restart (its backout count above 0) is
 * dead-lettered and consumed instead (discarded when no dead-letter queue
 * takes it), so one bad message from another queue manager cannot stop the
 * cluster here.
 *
 * Exit status: 0 for a success or information code, 10 for a warning, 20
 * otherwise; an unknown option prints "Logic Error" and gives 20.
 */
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cache/cache_records.h"
#include "cache/cluster_cache.h"
#include "common_services.h"
#include "crash_points.h"
#include "default_objects.h"
#include "definitions/definition_fields.h"
#include "event_semaphores.h"
#include "ffst.h"
#include "mutex_semaphores.h"
#include "running_checks.h"
#include "session_anchor.h"
#include "shared_memory_sets.h"
#include "zst/queue_manager_details.h"
#include "receiver/message_delivery.h"
#include "status/channel_status_table.h"
#include "pending_publishing.h"
#include "publishing_to_repositories.h"
#include "repository_requests.h"
#include "control/channel_services.h"
#include "timing/channel_clock.h"
#include "zst/connection_blocks.h"
#include "zst/internal_services.h"
#include "zst/queue_manager_services.h"

namespace {

constexpr const char *kProgram = "akjrrmfa";
constexpr const char *kDebugWord = "Rrmdebug";
constexpr uint32_t kErrorLogAndStderr = 0xF0000002u;
constexpr uint32_t kRepositoryOptions = zstOPT_INTERNAL | 0x8000u;
constexpr int32_t kFirstBuffer = 32767;
constexpr int64_t kRestartWaitMs = 600000;
constexpr int32_t kRestartSeconds = 600;
constexpr int64_t kWaitSliceMs = 5000;
constexpr int kConnectTries = 30;
constexpr uint32_t kCheckpointAfter = 5000;  // object records since the last checkpoint
constexpr int32_t kCommandQueueOptions = KJOO_INPUT_EXCLUSIVE | KJOO_INQUIRE | KJOO_SET;  // 100
constexpr int32_t kTransmitQueueOptions = KJOO_OUTPUT | KJOO_BROWSE | KJOO_INPUT_SHARED;  // 26
constexpr int32_t kGetOptions = KJGMO_WAIT | KJGMO_SYNCPOINT | KJGMO_CONVERT;             // 0x4003
static_assert(kCommandQueueOptions == 100 && kTransmitQueueOptions == 26 && kGetOptions == 0x4003);

// Reasons the loop tells apart.
constexpr int32_t kNoMessage = 2033, kTruncated = 2080, kUnknownObject = 2085, kQuiescing = 2161,
                  kStopping = 2162, kGetInhibited = 2016;

// Codes of the start, the get and the loop.
constexpr ReturnCode kStarted = 0x00009410u, kEnded = 0x00009411u, kRestarting = 0x00009448u,
                     kRestartStart = 0x00009449u, kConnectFailed = 0x20009508u, kOpenFailed = 0x20009509u,
                     kInquireFailed = 0x20009530u, kGetFailed = 0x20009510u, kInhibited = 0x208007e0u,
                     kQmgrEnding = 0x10009542u, kCommitFailed = 0x20009437u, kBackoutFailed = 0x20009447u,
                     kDeadLettered = 0x00009434u, kEndClass = 0x00809424u, kGoOnClass = 0x20009426u,
                     kAllocFailed = 0x20009410u;

constexpr uint32_t kCacheDebug = 0x2, kCacheReady = 0x4, kCacheWaiting = 0x80, kCacheFailed = 0x100;

struct Repository {
  ChannelWorkArea wa;
  RepositoryContext ctx;
  pid_t controller = 0;
  ReturnCode final = 0;  // the code that ended the loop, for the exit status
  // The queue manager's main subpool and its session anchor, joined before anything is logged so
  // that every message goes to the queue manager's own error log.
  SubpoolHandle subpool{};
  bool joined = false;
  HSHMEMS anchorSet = NULL_HSHMEMS;
  SessionAnchor *anchor = nullptr;
};

void log_error(Repository &r) {
  if (rrxCLASS(r.wa.Error.Code) != 0) r.final = r.wa.Error.Code;
  if (r.wa.Error.Code != 0) (void)rrxReportError(r.wa.Subpool, &r.wa.Error, kErrorLogAndStderr);
}

// The inserts are queue names (strings) or the work area's blank-padded 48-character name: each is
// copied into a field of its own, so that no insert is read beyond its end.
void note(Repository &r, ReturnCode code, int32_t n1 = 0, int32_t n2 = 0, const char *t1 = nullptr,
          const char *t2 = nullptr, const char *t3 = nullptr) {
  char fields[3][48];
  const char *texts[3] = {t1, t2, t3};
  for (int i = 0; i < 3; ++i) {
    std::memset(fields[i], ' ', sizeof fields[i]);
    if (texts[i] != nullptr) std::memcpy(fields[i], texts[i], strnlen(texts[i], sizeof fields[i]));
  }
  (void)rrxError(&r.wa.Error, code, n1, n2, t1 ? 48 : 0, fields[0], t2 ? 48 : 0, fields[1], t3 ? 48 : 0, fields[2]);
}

void say(Repository &r, ReturnCode code, int32_t n1 = 0) {
  log_error(r);
  note(r, code, n1);
  log_error(r);
}

ClusterCacheHeader *header(Repository &r) {
  return r.ctx.Cache != nullptr ? r.ctx.Cache->Header : nullptr;
}

bool open_object(Repository &r, const char *name, int32_t type, int32_t options, KJHOBJ *h, int32_t *reason) {
  KJOD od = KJOD_DEFAULT;
  od.ObjectType = type;
  if (name != nullptr) rriPad(od.ObjectName, sizeof od.ObjectName, name, sizeof od.ObjectName);
  int32_t cc = 0;
  KJOPEN(r.wa.Hconn, &od, options, h, &cc, reason);
  return cc != KJCC_FAILED;
}

// Opens a queue (or, with no name, the queue manager object); a quiescing queue manager sets the stop flag.
ReturnCode open_queue(Repository &r, const char *name, int32_t options, int32_t *h) {
  int32_t reason = 0;
  KJHOBJ obj = 0;
  if (open_object(r, name, name != nullptr ? KJOT_Q : KJOT_Q_MGR, options, &obj, &reason)) {
    *h = obj;
    return 0;
  }
  if (reason == kQuiescing) {
    r.wa.Flags |= rrmSTOP_FLAG;
    note(r, kQmgrEnding);
    return kQmgrEnding;
  }
  note(r, kOpenFailed, reason, 0, name, r.wa.QMgrName);
  return kOpenFailed;
}

constexpr ReturnCode kAnchorUnusable = 0x40406109u;

// Joins the queue manager's main subpool and attaches its session anchor, which holds the event
// the controller posts to stop a restart wait.
ReturnCode local_job_start(Repository &r) {
  char directory[zutQM_NAME_LENGTH + 1] = {}, prefix[zutPREFIX_LENGTH + 1] = {};
  if (ReturnCode rc = lpiObtainQMDetails(r.wa.QMgrName, nullptr, directory, prefix); rc != 0) {
    note(r, rc);
    return rc;
  }
  if (ReturnCode rc = xcsInitialize(xcsINIT_CONNECT, zslMAIN_SUBPOOL_ATTRIBUTES, directory, prefix, &r.subpool);
      rc != 0) {
    note(r, rc);
    return rc;
  }
  r.joined = true;
  r.wa.Subpool = r.subpool;
  rrmOpenRecorder(directory);
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  void *anchor = nullptr;
  if (xcsConnectSharedMem(r.subpool, zslSESSION_SET_NAME, zslSESSION_SET_CLASS, &r.anchorSet, &control, &mutex) != 0 ||
      xcsHSHMEMBtoPTRFn(&control, &anchor) != 0 || anchor == nullptr) {
    note(r, kAnchorUnusable);
    return kAnchorUnusable;
  }
  bool usable = false;
  if (xcsRequestMutexSem(mutex, -1) == 0) {
    usable = std::memcmp(static_cast<SessionAnchor *>(anchor)->StrucId, zslSESSION_ANCHOR_EYE, 4) == 0;
    (void)xcsReleaseMutexSem(mutex);
  }
  if (!usable) {
    note(r, kAnchorUnusable);
    return kAnchorUnusable;
  }
  r.anchor = static_cast<SessionAnchor *>(anchor);
  return 0;
}

void local_job_end(Repository &r) {
  // A channel stopped or started for a suspend, resume or removal left the status table attached;
  // it goes while this thread is still known to the subpool, which the process's last release of
  // its channel resources after the end needs no more then.
  (void)rrxReleaseStatusTable(&r.wa);
  if (r.anchorSet.Valid != 0) (void)xcsDisconnectSharedMem(r.anchorSet);
  r.anchor = nullptr;
  if (r.joined) (void)xcsTerminate(r.subpool, xcsTERM_DISCONNECT);
  r.joined = false;
  r.wa.Subpool = SubpoolHandle{};
}

ReturnCode init_repos(Repository &r) {
  RepositoryContext &c = r.ctx;
  const bool restart = (c.Flags & rrmRESTARTING) != 0;
  say(r, restart ? kRestartStart : kStarted);
  if (r.wa.QMgrName[0] == ' ') (void)lpiGetDefaultQmgrName(r.wa.QMgrName);
  InternalConnectOptions options = {{'L', 'C', 'N', 'O'}, zstLCNO_VERSION_1, kRepositoryOptions, 0, -1,
                                    {}, {}, 0, 0, 0};
  int32_t cc = KJCC_FAILED, rs = 0;
  KJHCONN hconn = 0;
  // The controller accepts this connection once it has recorded the process it started: a start
  // can come before that, so the connect is tried for a while.
  // A restart keeps the connection of the first start.
  if (r.wa.ConnectedHere != 0) {
    hconn = r.wa.Hconn;
    cc = KJCC_OK;
  }
  for (int tries = 0; cc == KJCC_FAILED && tries < kConnectTries && getppid() == r.controller; ++tries) {
    lpiSPIKJConnect(r.wa.QMgrName, &options, nullptr, &hconn, &cc, &rs);
    if (cc != KJCC_FAILED) break;
    rrxClockSleepMs(1000);
  }
  if (cc == KJCC_FAILED) {
    note(r, kConnectFailed, rs, 0, r.wa.QMgrName);
    return kConnectFailed;
  }
  r.wa.Hconn = hconn;
  r.wa.ConnectedHere = 1;
  // The cache and everything else of the connection live in the connection's subpool (the one
  // applications attach), not in the main subpool joined for the error log.
  SubpoolHandle pool = xcsIC_NULL_SUBPOOL;
  lpiQueryHpool(hconn, &pool, &cc, &rs);
  if (cc != KJCC_FAILED) r.wa.Subpool = pool;

  // The queue manager's identifier.
  int32_t qmgr = -1;
  if (ReturnCode rc = open_queue(r, nullptr, KJOO_INQUIRE, &qmgr); rc != 0) return rc;
  int32_t selector = KJCA_Q_MGR_IDENTIFIER;
  KJINQ(hconn, qmgr, 1, &selector, 0, nullptr, sizeof c.QMgrId, c.QMgrId, &cc, &rs);
  int32_t ccc = 0, crs = 0;
  KJHOBJ qmgrObject = qmgr;
  KJCLOSE(hconn, &qmgrObject, KJCO_NONE, &ccc, &crs);
  if (cc == KJCC_FAILED) {
    note(r, kInquireFailed, rs, 0, r.wa.QMgrName);
    return kInquireFailed;
  }

  // A queue manager made before the repository objects existed gets them now.
  KJHOBJ namelist = 0;
  if (open_object(r, "SYSTEM.DEFAULT.NAMELIST", KJOT_NAMELIST, KJOO_INQUIRE, &namelist, &rs)) {
    KJCLOSE(hconn, &namelist, KJCO_NONE, &ccc, &crs);
  } else if (rs == kUnknownObject) {
    char qm[49] = {};
    std::memcpy(qm, r.wa.QMgrName, 48);
    if (char *blank = std::strchr(qm, ' ')) *blank = '\0';
    (void)zslCreateReposObjects(hconn, pool, qm, 0, 0);
  } else {
    note(r, kInquireFailed, rs, 0, "SYSTEM.DEFAULT.NAMELIST", r.wa.QMgrName);
    return kInquireFailed;
  }

  if (ReturnCode rc = open_queue(r, rrmCOMMAND_QUEUE, kCommandQueueOptions, &c.CommandQueue); rc != 0) return rc;
  selector = KJIA_INHIBIT_GET;
  int32_t inhibited = 0;
  KJINQ(hconn, c.CommandQueue, 1, &selector, 1, &inhibited, 0, nullptr, &cc, &rs);
  if (cc == KJCC_FAILED) {
    note(r, kInquireFailed, rs, 0, rrmCOMMAND_QUEUE, r.wa.QMgrName);
    return kInquireFailed;
  }
  if (inhibited != 0 && restart) {
    note(r, kGetFailed, kGetInhibited, KJCC_FAILED, rrmCOMMAND_QUEUE, r.wa.QMgrName);
    return kInhibited;
  }
  if (ReturnCode rc = open_queue(r, rrmTRANSMIT_QUEUE, kTransmitQueueOptions, &c.TransmitQueue); rc != 0) return rc;

  if (c.Buffer == nullptr) {
    c.Buffer = static_cast<uint8_t *>(std::malloc(kFirstBuffer));
    if (c.Buffer == nullptr) {
      note(r, kAllocFailed);
      return kAllocFailed;
    }
    c.BufferSize = kFirstBuffer;
  }

  if (!restart) {
    if (ReturnCode rc = rfxConnectCache(&r.wa, &c.Cache, 1); rc != 0) return rc;
    if (ReturnCode rc = rfxOwnCache(&r.wa, c.Cache); rc != 0) return rc;
  } else if (ReturnCode rc = rrmRecreateCache(&r.wa, &c); rc != 0) {
    return rc;
  } else if (c.Cache->RepositoryQueue == -1 && (rc = rfxOwnCache(&r.wa, c.Cache)) != 0) {
    // The repository queue was closed with the last connection.
    return rc;
  }
  if ((c.Flags & rrmDEBUG) != 0) header(r)->Flags |= kCacheDebug;
  if (ReturnCode rc = rrmLoadQmgrRecord(&r.wa, &c); rc != 0) return rc;
  if ((r.wa.Flags & rrmSTOP_FLAG) != 0) return 0;
  header(r)->Flags |= kCacheReady;
  if (inhibited != 0) {
    note(r, kGetFailed, kGetInhibited, KJCC_FAILED, rrmCOMMAND_QUEUE, r.wa.QMgrName);
    return kInhibited;
  }
  c.LastMaintenance = 0;
  c.StampHigh = static_cast<uint32_t>(std::time(nullptr));
  c.StampLow = 0;
  if ((c.Flags & rrmRECONCILE_AT_START) != 0) return rfxReconcile(&r.wa, &c, 24);
  return 0;
}

ReturnCode term_repos(Repository &r) {
  RepositoryContext &c = r.ctx;
  ReturnCode rc = 0;
  int32_t cc = 0, rs = 0;
  const bool restart = (c.Flags & rrmRESTARTING) != 0;
  if (c.Cache != nullptr && !restart) {
    // The agent serving this process's connection is registered in the cache too (its puts to
    // cluster queues): the set stays until that connection's disconnect has let its area go.
    rc = rfxReleaseCache(&r.wa, c.Cache);
    if (rc != 0) log_error(r);
    c.Cache = nullptr;
  } else if (c.Cache != nullptr && c.Cache->RepositoryQueue != -1) {
    // A restart keeps the cache and the registration; the queue goes with the connection.
    KJHOBJ h = c.Cache->RepositoryQueue;
    KJCLOSE(r.wa.Hconn, &h, KJCO_NONE, &cc, &rs);
    c.Cache->RepositoryQueue = -1;
  }
  if (!restart) rrmFreeSuspended(&c);
  std::free(c.Buffer);
  c.Buffer = nullptr;
  c.BufferSize = 0;
  std::free(c.PubBuffer);
  c.PubBuffer = nullptr;
  c.PubSize = 0;
  rrmFreePubSet(&c);
  // The queues the dead-letter puts opened and cached in the work area.
  rriFreeQueueArray(&r.wa);
  if (c.CommandQueue != -1) {
    KJHOBJ h = c.CommandQueue;
    KJCLOSE(r.wa.Hconn, &h, KJCO_NONE, &cc, &rs);
    c.CommandQueue = -1;
  }
  if (c.TransmitQueue != -1) {
    KJHOBJ h = c.TransmitQueue;
    KJCLOSE(r.wa.Hconn, &h, KJCO_NONE, &cc, &rs);
    c.TransmitQueue = -1;
  }
  if (r.wa.ConnectedHere != 0 && !restart) {
    // A restart keeps the connection with the cache and the registration: the repository event
    // the restart waits on lives in the connection's subpool.
    KJHCONN h = r.wa.Hconn;
    KJDISC(&h, &cc, &rs);
    r.wa.Hconn = -1;
    r.wa.ConnectedHere = 0;
    r.wa.Subpool = r.joined ? r.subpool : SubpoolHandle{};
  }
  log_error(r);
  if (restart)
    say(r, kRestarting, kRestartSeconds);
  else
    say(r, kEnded);
  return rc;
}

ReturnCode commit(Repository &r) {
  int32_t cc = 0, rs = 0;
  KJCMIT(r.wa.Hconn, &cc, &rs);
  if (rs != 0) note(r, kCommitFailed, rs);
  return static_cast<ReturnCode>(rs);
}

ReturnCode backout(Repository &r) {
  int32_t cc = 0, rs = 0;
  KJBACK(r.wa.Hconn, &cc, &rs);
  if (rs != 0) note(r, kBackoutFailed, rs);
  return static_cast<ReturnCode>(rs);
}

// Gets the request in hand again, by its message identifier, after its work was backed out: it
// is the one to dead-letter, alone in the unit of work.
ReturnCode regain(Repository &r) {
  RepositoryContext &c = r.ctx;
  KJMD md = KJMD_DEFAULT;
  md.Version = KJMD_VERSION_2;
  md.Encoding = 546;
  md.CodedCharSetId = 0;
  std::memcpy(md.MsgId, c.Descriptor.MsgId, sizeof md.MsgId);
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Version = KJGMO_VERSION_2;
  gmo.Options = KJGMO_NO_WAIT | KJGMO_SYNCPOINT | KJGMO_CONVERT;
  gmo.MatchOptions = KJMO_MATCH_MSG_ID;
  int32_t length = 0, cc = 0, rs = 0;
  KJGET(r.wa.Hconn, c.CommandQueue, &md, &gmo, static_cast<int32_t>(c.BufferSize), c.Buffer, &length, &cc, &rs);
  if (cc == KJCC_FAILED) {
    note(r, kGetFailed, rs, cc, rrmCOMMAND_QUEUE, r.wa.QMgrName);
    return kGetFailed;
  }
  c.Descriptor = md;
  c.DataLength = length;
  return 0;
}

ReturnCode get_msg(Repository &r) {
  RepositoryContext &c = r.ctx;
  c.Flags &= ~rrmREFRESH;
  for (;;) {
    const int64_t now = std::time(nullptr);
    if ((c.Flags & rrmRECONCILE_WHEN_EMPTY) == 0 && now - c.LastMaintenance >= c.MaintenanceInterval) {
      std::memset(c.OriginQMgr, ' ', sizeof c.OriginQMgr);
      std::memset(c.SenderQMgr, ' ', sizeof c.SenderQMgr);
      if (rrmMaintenance(&r.wa, &c) != 0 || r.wa.Error.Code != 0) {
        // A pass that stopped leaves nothing behind for the next request's unit of work: its
        // changes are backed out, its error is logged and cleared, and the cache is read again
        // from the repository queue so that it holds what the queue holds.
        if (r.wa.Error.Code != 0) (void)rrxReportError(r.wa.Subpool, &r.wa.Error, kErrorLogAndStderr);
        rrxInitErrorRecord(&r.wa.Error);
        if (ReturnCode rc = backout(r); rc != 0) return rc;
        if (ReturnCode rc = rrmRecreateCache(&r.wa, &c); rc != 0) {
          log_error(r);
          return rc;
        }
      }
      c.LastMaintenance = now;
    }
    if (c.Cache != nullptr && c.Cache->ObjectRecords > kCheckpointAfter)
      if (ReturnCode rc = rfiHardenCache(&r.wa, c.Cache); rc != 0) return rc;
    int64_t waitMs = 0;
    if ((c.Flags & rrmRECONCILE_WHEN_EMPTY) == 0)
      waitMs = std::max<int64_t>(0, (c.LastMaintenance + c.MaintenanceInterval - now) * 1000);
    if ((c.Flags & rrmDEBUG) != 0) {
      char when[32] = {};
      const time_t t = static_cast<time_t>(now);
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
      std::printf("%19.19s ObjectMessages(%d) Waiting(%d) \n", when,
                  static_cast<int>(c.Cache ? c.Cache->ObjectRecords : 0), static_cast<int>(waitMs));
      std::fflush(stdout);
    }
    KJMD md = KJMD_DEFAULT;
    md.Version = KJMD_VERSION_2;
    md.Encoding = 546;
    md.CodedCharSetId = 0;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Version = KJGMO_VERSION_2;
    gmo.Options = kGetOptions;
    gmo.MatchOptions = 0;
    // The wait is cut into slices so that a process whose controller has gone notices it.
    gmo.WaitInterval = static_cast<int32_t>(rrxScaledMs(static_cast<uint64_t>(std::min(waitMs, kWaitSliceMs))));
    int32_t length = 0, cc = 0, rs = 0;
    KJGET(r.wa.Hconn, c.CommandQueue, &md, &gmo, static_cast<int32_t>(c.BufferSize), c.Buffer, &length, &cc, &rs);
    if (cc != KJCC_FAILED && rs != kTruncated) {
      c.Descriptor = md;
      c.DataLength = length;
      return 0;
    }
    if (rs == kNoMessage) {
      if ((c.Flags & rrmRECONCILE_WHEN_EMPTY) != 0) {
        if (ReturnCode rc = rfxReconcile(&r.wa, &c, 7); rc != 0) return rc;
        c.Flags &= ~rrmRECONCILE_WHEN_EMPTY;
        if (ReturnCode rc = commit(r); rc != 0) return rc;
      }
      if (getppid() != r.controller) {
        // The controller that started this process is gone: nobody will send the end command.
        r.wa.Flags |= rrmSTOP_FLAG;
        return kQmgrEnding;
      }
      continue;
    }
    if (rs == kTruncated) {
      std::free(c.Buffer);
      c.BufferSize = 0;
      c.Buffer = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(std::max(length, 1))));
      if (c.Buffer == nullptr) {
        note(r, kAllocFailed);
        return kAllocFailed;
      }
      c.BufferSize = static_cast<uint32_t>(std::max(length, 1));
      continue;
    }
    if (rs == kQuiescing || rs == kStopping) {
      r.wa.Flags |= rrmSTOP_FLAG;
      note(r, kQmgrEnding);
      return kQmgrEnding;
    }
    note(r, kGetFailed, rs, cc, rrmCOMMAND_QUEUE, r.wa.QMgrName);
    return kGetFailed;
  }
}

int check_class(ReturnCode rc) {
  if (rc == kEndClass || rc == kQmgrEnding) return 2;
  if (rc == kGoOnClass) return 3;
  return 1;
}

constexpr ReturnCode kTimedOut = 0x10806020u;

void report_anchor(Repository &r, uint32_t probe, const char *label, ReturnCode got) {
  DumpTripletList *dumps = nullptr;
  xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, label, r.anchor, static_cast<uint16_t>(std::min<size_t>(sizeof *r.anchor, 4096)));
  xcsFFST(20, 220, probe, kAnchorUnusable, xcsInserts(got, 0), dumps, 0, 0);
  r.final = kAnchorUnusable;
}

// Waits out a restart on the session anchor's repository event: true when the wait ran its time
// (start again), false when the controller posted the event to stop this process, or has gone.
bool restart_wait(Repository &r) {
  const uint64_t until = rrxClockNowMs() + rrxScaledMs(kRestartWaitMs);
  for (;;) {
    if (getppid() != r.controller) return false;
    const uint64_t now = rrxClockNowMs();
    if (now >= until) return true;
    // Sliced only so that a controller that died without posting is noticed.
    const int32_t slice = static_cast<int32_t>(std::min<uint64_t>(until - now, rrxScaledMs(kWaitSliceMs) + 1));
    const ReturnCode waited = xcsWaitEventSem(r.anchor->RepositoryEvent, slice);
    if (waited == kTimedOut) continue;
    if (waited != 0) {
      report_anchor(r, 2, "Bad xcsWaitEventSem", waited);
      return false;
    }
    if (const ReturnCode reset = xcsResetEventSem(r.anchor->RepositoryEvent); reset != 0)
      report_anchor(r, 3, "Bad xcsResetEventSem", reset);
    return false;
  }
}

void repository(Repository &r) {
  RepositoryContext &c = r.ctx;
  for (;;) {
    if (c.Cache == nullptr) c.Flags &= ~rrmRESTARTING;
    const ReturnCode start = init_repos(r);
    c.Flags &= ~rrmRESTARTING;
    bool restart = false;
    if (start != 0) {
      log_error(r);
      if (start != kInhibited) break;
      restart = true;
    }
    while (!restart) {
      ReturnCode rc = get_msg(r);
      bool doCommit = true;
      if (rc != 0) {
        log_error(r);
        const int k = check_class(rc);
        if (k == 2) goto end;
        if (k == 1) {
          restart = true;
          break;
        }
      } else {
        rc = rrmProcessMsg(&r.wa, &c);
        if (rc != 0) {
          log_error(r);
          const int k = check_class(rc);
          if (k == 2) goto end;
          if (k == 1) {
            // A request that already failed once before a restart fails for good: it is
            // dead-lettered (or, with no dead-letter queue to take it, discarded) and consumed
            // instead of stopping the repository manager. Its own work is backed out first, and
            // the cache, which it may have changed before it failed, read again from the
            // repository queue.
            if (c.Descriptor.BackoutCount > 0) {
              if (backout(r) != 0) {
                log_error(r);
                goto end;
              }
              if (rrmRecreateCache(&r.wa, &c) != 0) {
                log_error(r);
                restart = true;
                break;
              }
              if (regain(r) != 0) {
                log_error(r);
                restart = true;
                break;
              }
              (void)rrmDeadLetter(&r.wa, &c);
              doCommit = true;
            } else {
              restart = true;
              break;
            }
          }
        }
      }
      if (doCommit && commit(r) != 0) {
        log_error(r);
        goto end;
      }
      if (header(r) != nullptr) header(r)->RestartCount = 0;
      if ((r.wa.Flags & rrmSTOP_FLAG) != 0) goto end;
    }
    // Restart.
    if (c.Cache != nullptr) {
      if (backout(r) != 0) {
        log_error(r);
        goto end;
      }
      if (start != kInhibited && header(r)->RestartCount != 0) {
        header(r)->Flags |= kCacheFailed;
        // Where a test stops the process to see the flag before the end gives the set up.
        KJM_CRASH_POINT("rrm-failed-for-good");
        goto end;
      }
    }
    c.Flags |= rrmRESTARTING;
    if (term_repos(r) != 0) {
      log_error(r);
      c.Flags &= ~rrmRESTARTING;
      return;
    }
    if (c.Cache != nullptr) {
      header(r)->Flags |= kCacheWaiting;
      header(r)->RestartCount += 1;
    }
    const bool again = restart_wait(r);
    if (c.Cache != nullptr) header(r)->Flags &= ~kCacheWaiting;
    if (!again) {
      c.Flags &= ~rrmRESTARTING;
      break;
    }
  }
end:
  c.Flags &= ~rrmRESTARTING;
  (void)term_repos(r);
}

}  // namespace

int main(int argc, char **argv) {
  Repository r;
  rrxInitWorkArea(&r.wa, nullptr);
  rrmInitContext(&r.ctx);
  r.controller = getppid();
  const char *qm = "";
  opterr = 0;
  for (int opt; (opt = getopt(argc, argv, "c:d:g:m:rt:s:p:")) != -1;) {
    switch (opt) {
      case 'm': qm = optarg; break;
      case 'c': r.ctx.MaintenanceInterval = std::atoi(optarg); break;
      case 't': r.ctx.RepublishAge = std::atoi(optarg); break;
      case 'p': r.ctx.PublicationLifetime = std::atoi(optarg); break;
      case 's': r.ctx.SubscriptionLifetime = std::atoi(optarg); break;
      case 'g': r.ctx.GracePeriod = std::atoi(optarg); break;
      case 'r': r.ctx.Flags &= ~(rrmRECONCILE_AT_START | rrmRECONCILE_WHEN_EMPTY); break;
      case 'd':
        if (std::strcmp(optarg, kDebugWord) == 0) r.ctx.Flags |= rrmDEBUG;
        break;
      default:
        std::printf("Logic Error\n");
        std::fflush(stdout);
        return cccJobEnd(kProgram, kOpenFailed);
    }
  }
  rriPad(r.wa.QMgrName, sizeof r.wa.QMgrName, qm, sizeof r.wa.QMgrName);
  ReturnCode rc = cccJobStart(kProgram, 0, &r.wa.Error);
  if (rc == 0) rc = local_job_start(r);
  if (rc != 0) {
    log_error(r);
    local_job_end(r);
    return cccJobEnd(kProgram, rc);
  }
  repository(r);
  local_job_end(r);
  return cccJobEnd(kProgram, r.final);
}
