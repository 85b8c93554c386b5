/*
 * Saved channel status (saved_channel_status.h): saving a channel's status
 * tail as its one message on SYSTEM.CHANNEL.SYNCQ, and restoring the saved
 * retrying and stopped channels into the status table.
 *
 * Locks: the status table's mutex (with the work area's nesting) over the
 * whole restore; the definition mutex inside each definition read.
 *
 * Crash: a restore only adds entries to the shared table; one cut short leaves
 * the channels it restored, and the next start restores all of them again
 * (the messages stay on the queue until the next save).
 */
#include "saved_status/saved_channel_status.h"

#include <cstring>

#include "cache/cluster_cache.h"
#include "definitions/definition_fields.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "trace.h"

namespace {

constexpr int32_t kBrowseBuffer = 456;
constexpr int32_t kChannelNameOffset = 48;  // in the ChannelSyncRecord that opens the tail

ReturnCode fail(ChannelWorkArea *wa, ReturnCode rc, int32_t reason, const char *text = nullptr, int32_t length = 0) {
  rrxError(&wa->Error, rc, reason, 0, text != nullptr ? length : 0, text, 0, nullptr, 0, nullptr);
  return rc;
}

KJOD queue_descriptor() {
  KJOD od = KJOD_DEFAULT;
  std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
  std::memcpy(od.ObjectName, rrxSAVED_STATUS_QUEUE, sizeof rrxSAVED_STATUS_QUEUE - 1);
  return od;
}

void message_id(const char channelName[20], uint8_t id[24]) {
  std::memcpy(id, channelName, 20);
  std::memset(id + 20, ' ', 4);
}

bool restorable(int32_t type) {
  return type == rrxCT_SENDER || type == rrxCT_SERVER || type == rrxCT_RECEIVER || type == rrxCT_REQUESTER ||
         type == rrxCT_CLUSRCVR || type == rrxCT_CLUSSDR;
}

// The channel's definition from the cluster cache's queue managers: 0x20009519 when none has it.
ReturnCode cluster_definition(ChannelWorkArea *wa, CacheHandle *cache, const char name[20],
                              ChannelDefinitionRecord *definition) {
  if (cache == nullptr) return rrcE_CHANNEL_NOT_FOUND;
  rfxCLUSTER_Q_MGR *found = nullptr;
  int32_t count = 1, set = 0;
  ReturnCode rc = rfxQueryCLQMGR(wa, cache, rfxSTATE_LIVE, 0, 3, name, &count, &found, 0, &set);
  if (rc == 0 && count > 0 && found != nullptr) {
    rriDefaultDefinition(definition);
    std::memcpy(definition, found->ChannelDef, rfxCHANNEL_DEF_LENGTH);
    wa->Flags |= rrxWA_CLUSTER_DEF;
  } else if (rc == 0) {
    rc = rrcE_CHANNEL_NOT_FOUND;
  }
  if (set != 0) (void)rfxDeregister(wa, cache, 0, &set);
  return rc;
}

}  // namespace

extern "C" ReturnCode rriSaveChannelStatus(ChannelWorkArea *wa, const char channelName[20],
                                           const void *record) noexcept {
  xtrFNC_ENTRY(KJFN_rriSaveChannelStatus);
  ReturnCode rc = 0;
  KJOD od = queue_descriptor();
  KJHOBJ queue = 0;
  int32_t cc = 0, rs = 0;
  KJOPEN(wa->Hconn, &od, KJOO_INPUT_SHARED | KJOO_OUTPUT, &queue, &cc, &rs);
  if (cc == KJCC_FAILED) {
    rc = fail(wa, rrcE_KJOPEN_FAILED, rs, rrxSAVED_STATUS_QUEUE, sizeof rrxSAVED_STATUS_QUEUE - 1);
  } else {
    // Every older message of the channel goes first, so that at most one is ever found.
    for (;;) {
      KJMD md = KJMD_DEFAULT;
      message_id(channelName, md.MsgId);
      std::memset(md.CorrelId, 0, sizeof md.CorrelId);
      KJGMO gmo = KJGMO_DEFAULT;
      gmo.Options = KJGMO_NO_SYNCPOINT | KJGMO_ACCEPT_TRUNCATED_MSG;
      int32_t dataLength = 0;
      char none = 0;
      KJGET(wa->Hconn, queue, &md, &gmo, 0, &none, &dataLength, &cc, &rs);
      if (rs == KJRC_NO_MSG_AVAILABLE) break;
      if (rs != 0 && rs != KJRC_TRUNCATED_MSG_ACCEPTED) {
        rc = fail(wa, rrcE_KJGET_FAILED, rs, rrxSAVED_STATUS_QUEUE, sizeof rrxSAVED_STATUS_QUEUE - 1);
        break;
      }
    }
    if (rc == 0 && record != nullptr) {
      KJMD md = KJMD_DEFAULT;
      message_id(channelName, md.MsgId);
      std::memcpy(md.CorrelId, rrxSAVED_STATUS_CORREL, sizeof md.CorrelId);
      md.Persistence = KJPER_PERSISTENT;
      KJPMO pmo = KJPMO_DEFAULT;
      pmo.Options = KJPMO_NO_SYNCPOINT;
      KJPUT(wa->Hconn, queue, &md, &pmo, rrxSAVED_STATUS_LENGTH, const_cast<void *>(record), &cc, &rs);
      if (cc == KJCC_FAILED)
        rc = fail(wa, rrcE_KJPUT_FAILED, rs, rrxSAVED_STATUS_QUEUE, sizeof rrxSAVED_STATUS_QUEUE - 1);
    }
    int32_t ccClose = 0, rsClose = 0;
    KJCLOSE(wa->Hconn, &queue, KJCO_NONE, &ccClose, &rsClose);
  }
  xtrFNC_EXIT(KJFN_rriSaveChannelStatus, rc);
  return rc;
}

extern "C" ReturnCode rrxRestore_init(ChannelWorkArea *wa, int32_t *locked) noexcept {
  *locked = 0;
  ReturnCode rc = rrxAccessStatusTable(1, wa);
  if (rc == 0) {
    rc = rriLockStatusTable(wa);
    if (rc == 0) *locked = 1;
  }
  if (rc != 0) rc = fail(wa, rrcE_STATUS_TABLE_ERROR, static_cast<int32_t>(rc));
  return rc;
}

extern "C" ReturnCode rrxRestoreOneChannelStatus(ChannelWorkArea *wa, const void *record, int32_t length,
                                                 ChannelDefFile **definitions, void *cache) noexcept {
  const auto *tail = static_cast<const uint8_t *>(record);
  if (length < rrxSAVED_STATUS_LENGTH) return 0;
  const uint8_t state = tail[rrxSAVED_STATE_OFFSET];
  // A channel that was running starts inactive; only a retry or a stop must outlive the restart.
  if (state != rrxCS_RETRYING && state != rrxCS_STOPPED) return 0;
  const char *name = reinterpret_cast<const char *>(tail) + kChannelNameOffset;
  ReturnCode rc = 0;
  if (*definitions == nullptr) rc = rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, definitions, wa);
  ChannelDefinitionRecord definition;
  if (rc == 0) {
    uint16_t size = sizeof definition;
    rc = rrxReadChannelDef(*definitions, name, 0, &size, &definition, wa);
    if (rc == rrcE_CHANNEL_NOT_FOUND) {
      rrxInitErrorRecord(&wa->Error);
      rc = cluster_definition(wa, static_cast<CacheHandle *>(cache), name, &definition);
      if (rc == rrcE_CHANNEL_NOT_FOUND) return fail(wa, rc, 0, name, rrxCHANNEL_NAME_LENGTH);
    }
  }
  if (rc != 0) {
    const uint32_t klass = rrxCLASS(rc);
    // A definition that cannot be read leaves that channel inactive; the others are still restored.
    if (klass == 0x20 || klass == 0x40) {
      rrxInitErrorRecord(&wa->Error);
      return 0;
    }
    return rc;
  }
  if (!restorable(definition.ChannelType)) return 0;
  ChannelStatusEntry *entry = nullptr;
  rc = rriAddStatusEntry(&definition, rrxADD_STOP_OR_RESTORE, &entry, wa);
  if (rc == 0 && entry != nullptr) {
    // The owner saved is a process of before the restart: a restored channel has no agent until it starts.
    const int32_t ownerProcess = entry->Status.OwnerProcess;
    const int32_t ownerThread = entry->Status.OwnerThread;
    std::memcpy(entry->Status.Sync, tail, rrxSAVED_STATUS_LENGTH);
    entry->Status.OwnerProcess = ownerProcess;
    entry->Status.OwnerThread = ownerThread;
    entry->Status.StopRequested = 0;
    entry->Status.Active = 0;
    entry->Status.State = state;
  }
  return rc;
}

extern "C" ReturnCode rrxRestoreSavedRecord(ChannelWorkArea *wa, const void *record, int32_t length,
                                            ChannelDefFile **definitions, void *cache) noexcept {
  ReturnCode rc = rrxRestoreOneChannelStatus(wa, record, length, definitions, cache);
  if (rc == rrcE_CHANNEL_NOT_FOUND) {
    // One channel deleted while the queue manager was down must not cost every other its state.
    (void)rrxReportError(wa->Subpool, &wa->Error, 0);
    rrxInitErrorRecord(&wa->Error);
    rc = 0;
  }
  return rc;
}

extern "C" ReturnCode rrxRestore_term(ChannelWorkArea *wa, int32_t *locked, ChannelDefFile **definitions) noexcept {
  if (*definitions != nullptr) {
    (void)rrxCloseChannelDef(*definitions, wa);
    *definitions = nullptr;
  }
  if (*locked != 0) {
    rriUnlockStatusTable(wa);
    *locked = 0;
  }
  return 0;
}

extern "C" ReturnCode rrxRestoreChannelStatus(ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxRestoreChannelStatus);
  ReturnCode rc = 0;
  int32_t cc = 0, rs = 0;
  bool connectedHere = false;
  if (wa->Hconn == -1) {
    KJHCONN hconn = KJHC_UNUSABLE_HCONN;
    KJCONN(wa->QMgrName, &hconn, &cc, &rs);
    if (cc == KJCC_FAILED) {
      rc = fail(wa, rrcE_KJCONN_FAILED, rs, wa->QMgrName, 48);
    } else {
      wa->Hconn = static_cast<int32_t>(hconn);
      connectedHere = true;
    }
  }
  KJHOBJ queue = 0;
  bool open = false;
  if (rc == 0) {
    KJOD od = queue_descriptor();
    KJOPEN(wa->Hconn, &od, KJOO_BROWSE, &queue, &cc, &rs);
    if (cc == KJCC_FAILED)
      rc = fail(wa, rrcE_KJOPEN_FAILED, rs, rrxSAVED_STATUS_QUEUE, sizeof rrxSAVED_STATUS_QUEUE - 1);
    else
      open = true;
  }
  int32_t locked = 0;
  ChannelDefFile *definitions = nullptr;
  CacheHandle *cache = nullptr;
  if (rc == 0) rc = rrxRestore_init(wa, &locked);
  if (rc == 0 && rfxConnectCache(wa, &cache, 0) != 0) {
    // Without a cluster cache only the definition file names channels.
    cache = nullptr;
    rrxInitErrorRecord(&wa->Error);
  }
  while (rc == 0) {
    KJMD md = KJMD_DEFAULT;
    std::memset(md.MsgId, 0, sizeof md.MsgId);
    std::memcpy(md.CorrelId, rrxSAVED_STATUS_CORREL, sizeof md.CorrelId);
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = KJGMO_BROWSE_NEXT | KJGMO_ACCEPT_TRUNCATED_MSG;
    gmo.MatchOptions = KJMO_MATCH_CORREL_ID;
    alignas(8) uint8_t buffer[kBrowseBuffer];
    int32_t dataLength = 0;
    KJGET(wa->Hconn, queue, &md, &gmo, sizeof buffer, buffer, &dataLength, &cc, &rs);
    if (rs == KJRC_NO_MSG_AVAILABLE) break;
    if (rs != 0 && rs != KJRC_TRUNCATED_MSG_ACCEPTED) {
      rc = fail(wa, rrcE_KJGET_FAILED, rs, rrxSAVED_STATUS_QUEUE, sizeof rrxSAVED_STATUS_QUEUE - 1);
      break;
    }
    const int32_t length = dataLength < kBrowseBuffer ? dataLength : kBrowseBuffer;
    rc = rrxRestoreSavedRecord(wa, buffer, length, &definitions, cache);
  }
  (void)rrxRestore_term(wa, &locked, &definitions);
  if (cache != nullptr) (void)rfxDisconnectCache(wa, cache);
  if (open) {
    int32_t ccClose = 0, rsClose = 0;
    KJCLOSE(wa->Hconn, &queue, KJCO_NONE, &ccClose, &rsClose);
  }
  if (connectedHere) {
    KJHCONN hconn = wa->Hconn;
    KJDISC(&hconn, &cc, &rs);
    wa->Hconn = -1;
  }
  xtrFNC_EXIT(KJFN_rrxRestoreChannelStatus, rc);
  return rc;
}
