/*
 * The controller's restore of the saved channel status at queue-manager
 * start: every saved record on SYSTEM.CHANNEL.SYNCQ browsed through the
 * controller's internal connection and handed to the channel library, which
 * makes a status entry for each channel that was retrying or stopped. It runs
 * before the channel initiator and the repository manager start, so no
 * initiator can start a channel whose stop has not been restored yet.
 *
 * Records: the controller's work area, attached to the status table for the
 * life of the process; the saved messages stay on the queue (browsed).
 *
 * Locks: the status table mutex, from rrxRestore_init to rrxRestore_term;
 * each definition read takes the definition mutex inside it.
 *
 * Crash: a controller killed in the middle leaves the table half filled in a
 * subpool that goes with the queue manager; the next start restores again
 * from the queue, which nothing here changed.
 */
#include <cstring>

#include "ec_resources.h"
#include "execution_controller.h"
#include "ffst.h"
#include "kernel_interface.h"
#include "kjm_rc.h"
#include "lqm/admin/attribute_records.h"
#include "lqm/kernel/put_message_checks.h"
#include "lqm/kernel/cluster_resolution.h"
#include "persistence_interface.h"
#include "saved_status/saved_channel_status.h"
#include "trace.h"

namespace {

constexpr ReturnCode kUnexpected = 0x40406109u;
// A saved record is 432 bytes; the larger buffer shows a longer one as what it is rather than cut.
constexpr int32_t kRecordBuffer = 456;

// The controller stays attached to the status table for its life: the table lives while a process
// holds it, and the restored entries must wait there for the initiator.
ChannelWorkArea controllerStatus;

}  // namespace

extern "C" ReturnCode zxcRestoreChannelStatus(ECAnchor *ec, zsqKernelHandle hconn, CacheHandle *cache) noexcept {
  constexpr FunctionId fid = KJFN_zxcRestoreChannelStatus;
  xtrFNC_ENTRY(fid);
  DapContext context = zxcECContext(ec);
  ChannelWorkArea &wa = controllerStatus;
  if (wa.StatusTable == nullptr) {
    kqiBuildChannelWorkArea(&context, &wa);
    // The table's size comes from this queue manager's configuration, found by its name.
    const QMgrAttrs *qm = kqiQMgrAttributes();
    if (qm != nullptr) std::memcpy(wa.QMgrName, qm->ObjectName, sizeof wa.QMgrName);
  }
  KJOD od = KJOD_DEFAULT;
  od.Version = KJOD_VERSION_3;
  od.ObjectType = static_cast<int32_t>(apiOT_QUEUE);
  std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
  std::memcpy(od.ObjectName, rrxSAVED_STATUS_QUEUE, sizeof rrxSAVED_STATUS_QUEUE - 1);
  zsqKernelHandle queue{};
  uint32_t kind = 0;
  int32_t count = 0, compCode = 0, reason = 0;
  kpiKJOPEN(&context, hconn, 0, &od, nullptr, nullptr, KJOO_BROWSE, &queue, &kind, &count, &compCode, &reason);
  ReturnCode rc = 0;
  const bool open = compCode == 0;
  if (!open && reason != KJRC_UNKNOWN_OBJECT_NAME && reason != static_cast<int32_t>(krcE_UNKNOWN_OBJECT_NAME)) {
    xcsFFST(34, xtrFID_INDEX(fid), 11, kUnexpected, xcsInserts(static_cast<uint32_t>(reason)), nullptr, 0, 0);
    rc = kUnexpected;
  }
  if (open) {
    int32_t locked = 0;
    ChannelDefFile *definitions = nullptr;
    rc = rrxRestore_init(&wa, &locked);
    while (rc == 0) {
      MessageHeader header;
      std::memset(&header, 0, sizeof header);
      KJMD md = KJMD_DEFAULT;
      md.Version = KJMD_VERSION_2;
      std::memcpy(md.CorrelId, rrxSAVED_STATUS_CORREL, sizeof md.CorrelId);
      std::memcpy(&header.MsgDesc, &md, sizeof md);
      KJGMO gmo = KJGMO_DEFAULT;
      gmo.Version = KJGMO_VERSION_2;
      gmo.Options = KJGMO_BROWSE_NEXT | KJGMO_ACCEPT_TRUNCATED_MSG;
      gmo.MatchOptions = KJMO_MATCH_MSG_ID | KJMO_MATCH_CORREL_ID;
      alignas(8) uint8_t buffer[kRecordBuffer];
      int32_t length = 0;
      kpiKJGET(&context, hconn, 0, queue, &header, &gmo, sizeof buffer, buffer, &length, &compCode, &reason);
      if (reason != 0 && reason != KJRC_TRUNCATED_MSG_ACCEPTED) break;
      rc = rrxRestoreSavedRecord(&wa, buffer, length > kRecordBuffer ? kRecordBuffer : length, &definitions, cache);
    }
    if (rc == 0x20800825u) rc = 0;
    (void)rrxRestore_term(&wa, &locked, &definitions);
    kpiKJCLOSE(&context, hconn, &queue, 0, &count, &compCode, &reason);
    if (compCode != 0) {
      xcsFFST(34, xtrFID_INDEX(fid), 12, kUnexpected, xcsInserts(static_cast<uint32_t>(reason)), nullptr, 0, 0);
      rc = kUnexpected;
    }
  }
  zxcSetECContext(ec, context);
  xtrFNC_EXIT(fid, rc);
  return rc;
}
