/*
 * Stopping a channel (channel_stop.h): the stop of the one entry an adoption
 * hands in, and rriStopChannel, which applies a stop type to an entry.
 *
 * Locks: the status table lock with the work area's nesting around the change
 * of the entry (an adoption holds it already, so its definition read and queue
 * calls run under it too); the definition read then takes the definition
 * mutex, which comes after the table lock.
 *
 * Crash: a stop changes single fields of the entry under the table lock; a
 * stopper that dies leaves the old agent asked to end, or ended, and the lock
 * to the next taker. Inhibiting the transmission queue is the queue manager's
 * own change; the next sender's start enables it again.
 */
#include "control/channel_stop.h"
#include "control/channel_control.h"

#include <atomic>
#include <cstring>

#include "definitions/channel_definitions.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "private_storage.h"
#include "saved_status/saved_channel_status.h"
#include "events/channel_events.h"
#include "control/channel_services.h"
#include "control/cluster_channel.h"
#include "trace.h"

namespace {

using namespace rriControl;

// A sender's or server's transmission queue is inhibited for gets and its trigger turned off, so that
// the agent that serves it sees the inhibit at its next get and ends, and no trigger starts another.
ReturnCode inhibit_transmission_queue(const ChannelDefinitionRecord *d, ChannelWorkArea *wa) {
  KJOD od = queue_descriptor(d->XmitQName);
  KJHOBJ queue = 0;
  int32_t cc = 0, rs = 0;
  KJOPEN(wa->Hconn, &od, KJOO_SET, &queue, &cc, &rs);
  if (cc == KJCC_FAILED) return record(wa, rrcE_KJOPEN_FAILED, rs, 48, d->XmitQName, 48, wa->QMgrName);
  int32_t selectors[] = {KJIA_INHIBIT_GET, KJIA_TRIGGER_CONTROL};
  int32_t values[] = {KJQA_GET_INHIBITED, KJTC_OFF};
  KJSET(wa->Hconn, queue, 2, selectors, 2, values, 0, nullptr, &cc, &rs);
  ReturnCode rc = 0;
  if (cc == KJCC_FAILED) rc = record(wa, rrcE_KJSET_FAILED, rs, 48, d->XmitQName, 48, wa->QMgrName);
  int32_t ccClose = 0, rsClose = 0;
  KJCLOSE(wa->Hconn, &queue, KJCO_NONE, &ccClose, &rsClose);
  return rc;
}

// The entry's tail as the saved-status message keeps it, so that a stopped channel is stopped after a
// restart. Without a connection (the queue manager ending) there is nowhere to keep it; a failed save
// leaves the channel inactive after a restart, which the stop itself does not depend on.
void save_status(const ChannelStatusEntry *e, ChannelWorkArea *wa) {
  if (wa->Hconn == -1) return;
  uint8_t tail[rrxSAVED_STATUS_LENGTH];
  std::memcpy(tail, e->Status.Sync, sizeof tail);
  // The restore reads the state at the record's own offset, two bytes behind the entry's field.
  tail[rrxSAVED_STATE_OFFSET] = e->Status.SavedState;
  const ErrorSnapshot keep(wa);
  (void)rriSaveChannelStatus(wa, e->Status.Definition.ChannelName, tail);
}

uint64_t owner_start(const ChannelStatusEntry *e) {
  return uint64_t{e->Status.OwnerStartTime[1]} << 32 | e->Status.OwnerStartTime[0];
}

// One entry, the lock held: the code of a failure to end its agent (recorded), else 0.
ReturnCode stop_entry(ChannelStatusEntry *e, int32_t stopType, ChannelWorkArea *wa) {
  ChannelStatus &s = e->Status;
  // The agent changes its own state without the lock, by one atomic step that keeps this one.
  if (stopType == rrxSTOP_QUIESCE || stopType == rrxSTOP_FORCE)
    std::atomic_ref<uint8_t>(s.State).store(rrxCS_STOPPED, std::memory_order_release);
  // The agent tests the flag from its own process.
  if (s.Active != 0 && (stopType == rrxSTOP_QUIESCE || stopType == rrxSTOP_ADOPT))
    std::atomic_ref<int32_t>(s.StopRequested).store(1, std::memory_order_release);
  if (s.Definition.ChannelType != rrxCT_SVRCONN && s.Definition.ChannelType != rrxCT_CLNTCONN) {
    s.SavedState = s.State;
    save_status(e, wa);
  }
  ReturnCode rc = 0;
  if (s.Active != 0 &&
      (stopType == rrxSTOP_FORCE || stopType == rrxSTOP_SAVE_AND_END || stopType == rrxSTOP_ADOPT_FORCE)) {
    if (cccJobKill(s.OwnerProcess, owner_start(e), s.OwnerThread, (s.Flags & rrxSF_THREAD) != 0 ? 1 : 0, wa) == 0) {
      s.Active = 0;
      s.StopRequested = 0;
    } else {
      rc = record(wa, rrcE_STOP_NOT_AVAILABLE, 0, rrxCHANNEL_NAME_LENGTH, s.Definition.ChannelName);
    }
  }
  return rc;
}

bool sends_from_queue(int32_t type) { return type == rrxCT_SENDER || type == rrxCT_SERVER; }

// The stop of the entry an adoption names.
ReturnCode stop_adopted(const char name[20], int32_t ending, int32_t stopType, ChannelStatusEntry *e,
                        ChannelWorkArea *wa) {
  // While the queue manager ends no connection is made, and without one there is nothing to do.
  if (ending != 0 && wa->Hconn == -1) return 0;
  ControlConnection connection{wa};
  ReturnCode rc = ending != 0 ? 0 : connection.Open();
  if (rc == 0) rc = rrxAccessStatusTable(1, wa);
  if (rc == 0) rc = rriLockStatusTable(wa);
  if (rc != 0) return rc;
  const bool active = e->Status.Active != 0;
  const bool running = e->Status.State == rrxCS_RUNNING;
  rc = stop_entry(e, stopType, wa);
  rriUnlockStatusTable(wa);
  if (ending != 0) return rc;

  ChannelDefinitionRecord d;
  ReturnCode step = read_definition(name, &d, wa);
  if (step == 0 && d.ChannelType == rrxCT_CLNTCONN)
    step = record(wa, rrcE_BAD_CHANNEL_TYPE, d.ChannelType, rrxCHANNEL_NAME_LENGTH, name);
  // A cluster sender is stopped by a message on the cluster transmission queue: the stop by name's, as no
  // adoption takes a cluster sender over.
  if (step == 0 && (running || active) &&
      (stopType == rrxSTOP_QUIESCE || stopType == rrxSTOP_FORCE || stopType == rrxSTOP_ADOPT) &&
      sends_from_queue(d.ChannelType))
    step = inhibit_transmission_queue(&d, wa);
  if (step == 0 && !active) step = record(wa, rrcW_CHANNEL_NOT_ACTIVE, 0, rrxCHANNEL_NAME_LENGTH, name);
  // Stop types 2 to 5 raise no channel event.
  return is_failure(rc) ? rc : step;
}

// The stop of a channel by name: the stop command, the end of the queue manager, the repository manager.
ReturnCode stop_by_name(const char name[20], int32_t ending, int32_t stopType, ChannelWorkArea *wa) {
  if (ending != 0 && wa->Hconn == -1) return 0;
  ControlConnection connection{wa};
  ReturnCode rc = ending != 0 ? 0 : connection.Open();
  if (rc == 0) rc = rrxAccessStatusTable(1, wa);
  if (rc == 0) rc = rriLockStatusTable(wa);
  if (rc != 0) return rc;
  int32_t found = 0, active = 0, running = 0;
  rc = rriStopChannelEntries(name, ending, stopType, &found, &active, &running, wa);
  rriUnlockStatusTable(wa);
  if (rc != 0 || ending != 0) return rc;

  ChannelDefinitionRecord d;
  // A cluster sender known only to the cluster cache is stopped as its cache record describes it.
  rc = find_definition(name, &d, true, true, wa);
  if (rc == 0 && d.ChannelType == rrxCT_CLNTCONN)
    rc = record(wa, rrcE_BAD_CHANNEL_TYPE, d.ChannelType, rrxCHANNEL_NAME_LENGTH, name);
  if (rc != 0) return rc;
  // The choice among cluster destinations sees the stop at once, whether an agent ran or not.
  if (d.ChannelType == rrxCT_CLUSSDR && (stopType == rrxSTOP_QUIESCE || stopType == rrxSTOP_FORCE))
    (void)rriUpdateCacheChannel(wa, name, rriCacheStatus(rrxCS_STOPPED));
  const bool userStop = stopType == rrxSTOP_QUIESCE || stopType == rrxSTOP_FORCE || stopType == rrxSTOP_ADOPT;
  if ((running != 0 || active != 0 || found == 0) && userStop && sends_from_queue(d.ChannelType)) {
    rc = inhibit_transmission_queue(&d, wa);
    if (rc != 0) return rc;
  }
  if (found == 0 && stopType != rrxSTOP_ADOPT && stopType != rrxSTOP_ADOPT_FORCE) {
    // A stop of a channel that does not run is kept, so that no trigger or retry starts it until a start.
    rc = rriLockStatusTable(wa);
    if (rc != 0) return rc;
    ChannelStatusEntry *e = nullptr;
    rc = rriAddStatusEntry(&d, rrxADD_STOP_OR_RESTORE, &e, wa);
    if (rc == 0 && e != nullptr) {
      e->Status.State = rrxCS_STOPPED;
      e->Status.Active = 0;
      if (d.ChannelType != rrxCT_CLNTCONN && d.ChannelType != rrxCT_SVRCONN) {
        e->Status.SavedState = rrxCS_STOPPED;
        save_status(e, wa);
      }
    }
    rriUnlockStatusTable(wa);
    if (rc != 0) return rc;
  } else if (active == 0) {
    return record(wa, rrcW_CHANNEL_NOT_ACTIVE, 0, rrxCHANNEL_NAME_LENGTH, name);
  }
  if (stopType == rrxSTOP_QUIESCE || stopType == rrxSTOP_FORCE) {
    const ErrorSnapshot keep(wa);
    (void)rriEvent(rrxEV_STOPPED_BY_USER, rrxRQ_STOPPED_DISABLED, name, nullptr, wa, nullptr);
  }
  return 0;
}

}  // namespace

extern "C" ReturnCode rriStopChannelByName(const char name[20], int32_t ending, int32_t stopType,
                                           ChannelWorkArea *wa) noexcept {
  const uint16_t flags = wa->Flags;
  const ReturnCode rc = stop_by_name(name, ending, stopType, wa);
  // A cluster flag the cache's definition set is for this stop only.
  wa->Flags = static_cast<uint16_t>((wa->Flags & ~rrxWA_CLUSTER_DEF) | (flags & rrxWA_CLUSTER_DEF));
  return rc;
}

extern "C" ReturnCode rrxStopChannel(const char name[20], int32_t ending, int32_t stopType, ChannelStatusEntry *adopt,
                                     int32_t, ChannelWorkArea *wa, void *) noexcept {
  xtrFNC_ENTRY(KJFN_rrxStopChannel);
  const ReturnCode rc = adopt != nullptr ? stop_adopted(name, ending, stopType, adopt, wa)
                                         : rriStopChannelByName(name, ending, stopType, wa);
  xtrFNC_EXIT(KJFN_rrxStopChannel, rc);
  return rc;
}

extern "C" ReturnCode rriStopChannel(ChannelStatusEntry *entry, int32_t, int32_t stopType,
                                     ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rriStopChannel);
  (void)stop_entry(entry, stopType, wa);
  xtrFNC_EXIT(KJFN_rriStopChannel, 0);
  return 0;
}
