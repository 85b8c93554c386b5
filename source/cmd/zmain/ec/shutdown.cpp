/*
 * The shutdown request "ZMSH" and the three stop routines that move the
 * queue manager status and stop the kernel (execution_controller.h).
 *
 * ZMSH body (24 bytes): 0 "ZMSH"; 4 u32 1020; 8 u32 0; 12 u32 ShutdownMode
 * (0 controlled, 1 immediate, 2 preemptive); 16 8 bytes reserved, not read.
 * ZRSH reply (24 bytes): 0 "ZRSH"; 4 u32 2020; 8 u32 0; 12 i32 CompCode (0
 * when the stop routine returned 0, else 2); 16 i32 Reason (the routine's
 * result); 20 i32 ECPid.
 *
 * Records: the status word of the session anchor, changed only through
 * zapInquireAndUpdateStatus under its mutex; DeferredStopMode and
 * ResourceFlags of the ECAnchor, the controller's own. A status that cannot
 * be read or changed gives the stop code 0x40406110: the request is not
 * answered and the queue manager ends preemptively.
 */
#include <cstddef>
#include <cstring>

#include "auxiliary_processes.h"
#include "ec_resources.h"
#include "execution_controller.h"
#include "failure_reports.h"
#include "ipc_codes.h"
#include "ipc_packets.h"
#include "lqm/kernel/kernel_anchor.h"
#include "messages.h"
#include "queue_manager_status.h"
#include "refusal_reports.h"
#include "shared_memory_sets.h"
#include "trace.h"

// The queue manager's stop events go out through the kernel once it has them.
extern "C" ReturnCode kpiStartStopEvent(DapContext *context, int32_t kind) noexcept __attribute__((weak));

namespace {

constexpr int32_t kQuiesceEvent = 5;
constexpr int32_t kImmediateEvent = 6;
constexpr int32_t kStopQuiesce = 0;
constexpr int32_t kStopImmediate = 1;

struct ShutdownRequest {
  IpcRequestHeader Header;
  uint32_t Mode;
  uint8_t Reserved[8];
};
struct ShutdownReply {
  IpcReplyHeader Header;
  int32_t ECPid;
};
static_assert(sizeof(ShutdownRequest) == 24 && offsetof(ShutdownRequest, Mode) == 12, "ZMSH body");
static_assert(sizeof(ShutdownReply) == 24 && offsetof(ShutdownReply, ECPid) == 20, "ZRSH body");

struct StopKind {
  FunctionId Fid;
  uint32_t ReadProbe;
  uint32_t UpdateProbe;
  uint32_t NewStatus;
  uint32_t Ending;  // the statuses that count as already ending
  int32_t Event;
  int32_t StopMode;
};
constexpr StopKind kQuiesce = {KJFN_zxcQuiesceStopLQM,
                               27,
                               28,
                               zapSTATUS_ENDING_CONTROLLED,
                               zapSTATUS_ENDING_CONTROLLED | zapSTATUS_ENDING_IMMEDIATELY | zapSTATUS_ENDING_PREEMPTIVELY,
                               kQuiesceEvent,
                               kStopQuiesce};
// An end in progress with status 4 can be escalated.
constexpr StopKind kForce = {KJFN_zxcForceStopLQM,
                             29,
                             30,
                             zapSTATUS_ENDING_IMMEDIATELY,
                             zapSTATUS_ENDING_IMMEDIATELY | zapSTATUS_ENDING_PREEMPTIVELY,
                             kImmediateEvent,
                             kStopImmediate};

void report(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (!zxcIsPassThrough(rc)) {
    xcsFFST(34, xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
  }
}

// The kernel's stop: its code when it failed, else the Reason it gave.
ReturnCode stop_kernel(DapContext *context, int32_t mode) {
  int32_t compCode = 0, reason = 0;
  const ReturnCode rc = kpiStop(context, mode, &compCode, &reason);
  return rc != 0 ? rc : static_cast<ReturnCode>(reason);
}

ReturnCode stop(const StopKind &k, DapContext *context) {
  uint32_t status = 0;
  ReturnCode rc = zapInquireStatus(&status);
  if (rc != 0) {
    report(k.Fid, k.ReadProbe, rc);
    return xecSTOP_ALL;
  }
  if ((status & k.Ending) != 0) return KJRC_Q_MGR_STOPPING;
  rc = zapInquireAndUpdateStatus(zapSTATUS_NONE, k.NewStatus, 0, 0, &status, nullptr, nullptr);
  // A signal may have made the end preemptive since the status was read.
  if (rc == zapW_FAIL) return KJRC_Q_MGR_STOPPING;
  if (rc != 0) {
    report(k.Fid, k.UpdateProbe, rc);
    return xecSTOP_ALL;
  }
  if (kpiStartStopEvent != nullptr) (void)kpiStartStopEvent(context, k.Event);
  return stop_kernel(context, k.StopMode);
}

// Whether an end already under way, running or still waiting for the repository
// manager, is at least as strong as the mode asked for: the request then changes
// nothing and is told the queue manager is already ending. Only a preemptive end
// goes past an immediate one. A controlled end in progress is the stop routines'
// to judge, as they let an immediate or preemptive end escalate it.
bool end_already_under_way(const ECAnchor *ec, uint32_t mode) {
  uint32_t status = 0;
  if (zapInquireStatus(&status) != 0) return false;  // the stop routine reports it
  const bool preemptive = ec->DeferredStopMode == zxcSTOP_PREEMPTIVE || status == zapSTATUS_ENDING_PREEMPTIVELY;
  const bool immediate = ec->DeferredStopMode == zxcSTOP_IMMEDIATE || status == zapSTATUS_ENDING_IMMEDIATELY;
  return preemptive || (immediate && mode != zcpSHUTDOWN_PREEMPTIVE);
}

// The routine of a mode, run on the controller's context.
ReturnCode run_stop(ECAnchor *ec, ReturnCode (*routine)(DapContext *)) {
  DapContext context = zxcECContext(ec);
  const ReturnCode rc = routine(&context);
  zxcSetECContext(ec, context);
  return rc;
}

}  // namespace

extern "C" ReturnCode zxcQuiesceStopLQM(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_zxcQuiesceStopLQM);
  const ReturnCode rc = stop(kQuiesce, context);
  xtrFNC_EXIT(KJFN_zxcQuiesceStopLQM, rc);
  return rc;
}

extern "C" ReturnCode zxcForceStopLQM(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_zxcForceStopLQM);
  const ReturnCode rc = stop(kForce, context);
  xtrFNC_EXIT(KJFN_zxcForceStopLQM, rc);
  return rc;
}

extern "C" ReturnCode zxcPanicStopLQM(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_zxcPanicStopLQM);
  uint32_t status = 0;
  ReturnCode rc = zapInquireAndUpdateStatus(zapSTATUS_NONE, zapSTATUS_ENDING_PREEMPTIVELY, 0, 0, &status, nullptr,
                                            nullptr);
  // Already 64 (a signal, or a stop code met twice) is what was asked for.
  if (rc == zapW_FAIL && status == zapSTATUS_ENDING_PREEMPTIVELY) rc = 0;
  rc = rc != 0 ? static_cast<ReturnCode>(xecSTOP_ALL) : stop_kernel(context, kStopImmediate);
  xtrFNC_EXIT(KJFN_zxcPanicStopLQM, 0);
  return rc;
}

extern "C" ReturnCode zxcShutdownEC(ECAnchor *ec, const zxcRequest &request, HSHMEMB *reply) noexcept {
  xtrFNC_ENTRY(KJFN_zxcShutdownEC);
  ReturnCode rc = 0;
  *reply = NULL_HSHMEMB;
  const zxcPeerIdentity *peer = request.Peer;
  uint32_t mode = 0;
  if (request.Length >= offsetof(ShutdownRequest, Mode) + sizeof mode)
    std::memcpy(&mode, request.Body + offsetof(ShutdownRequest, Mode), sizeof mode);
  xtrPARMS(KJFN_zxcShutdownEC, 0, "ShutdownMode %u from pid %d", mode, peer != nullptr ? static_cast<int>(peer->Pid) : 0);
  if (peer == nullptr || !zxcMayAdministerQueueManager(*peer)) {
    // Nobody but the owner and the product group ends the queue manager.
    zxcReportRefusal(ec, ipcZMSH, peer);
    rc = KJRC_NOT_AUTHORIZED;
  } else {
    const bool repository = (ec->ResourceFlags & zxcRES_REPOSITORY) != 0;
    if (end_already_under_way(ec, mode)) {
      rc = KJRC_Q_MGR_STOPPING;
    } else if ((mode == zcpSHUTDOWN_IMMEDIATE || mode == zcpSHUTDOWN_PREEMPTIVE) && repository &&
               (ec->ResourceFlags & zxcRES_REPOSITORY_STOPPING) == 0) {
      ec->ResourceFlags |= zxcRES_REPOSITORY_STOPPING;
      rc = zxcStopRepository(ec);
    }
    if (rc != 0) {
      // Already ending, or the repository manager could not be asked to end: a stop code.
    } else if (mode == zcpSHUTDOWN_CONTROLLED) {
      rc = run_stop(ec, zxcQuiesceStopLQM);
    } else if (mode == zcpSHUTDOWN_IMMEDIATE) {
      // While the repository manager runs, the end waits for it (the main loop applies it).
      if (repository)
        ec->DeferredStopMode = zxcSTOP_IMMEDIATE;
      else
        rc = run_stop(ec, zxcForceStopLQM);
    } else if (mode == zcpSHUTDOWN_PREEMPTIVE) {
      if (repository)
        ec->DeferredStopMode = zxcSTOP_PREEMPTIVE;
      else
        rc = run_stop(ec, zxcPanicStopLQM);
    } else {
      zxcReportRequest(KJFN_zxcShutdownEC, 25, xecF_E_UNEXPECTED_RC, mode, nullptr, 0);
      rc = KJRC_UNEXPECTED_ERROR;
    }
  }
  if (!xcsIsStopCode(rc)) {
    HSHMEMB made = NULL_HSHMEMB;
    void *replyAddress = nullptr;
    ReturnCode prc = zcpCreatePacket(ec->ECLink, sizeof(ShutdownReply), &made);
    if (prc == 0) prc = xcsHSHMEMBtoPTRFn(&made, &replyAddress);
    if (prc == 0 && replyAddress != nullptr) {
      auto *body = static_cast<ShutdownReply *>(zcpPacketBody(static_cast<IpcPacket *>(replyAddress)));
      std::memcpy(body->Header.Identifier, "ZRSH", 4);
      body->Header.Code = ipcZRSH;
      body->Header.Reserved = 0;
      body->Header.CompCode = rc == 0 ? 0 : 2;
      body->Header.Reason = static_cast<int32_t>(rc);
      body->ECPid = ec->ECPid;
      *reply = made;
    } else {
      if (prc == 0) prc = xecS_E_MEM_NOT_ALLOC;
      if (made.Set.Valid != 0) zcpDeletePacket(ec->ECLink, made);
      if (!zxcIsPassThrough(prc)) zutDoFFSTOnCSError(prc, 34, xtrFID_INDEX(KJFN_zxcShutdownEC), 26, nullptr);
    }
  }
  xtrFNC_EXIT(KJFN_zxcShutdownEC, rc);
  return rc;
}
