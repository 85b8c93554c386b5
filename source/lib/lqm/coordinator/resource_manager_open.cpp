/*
 * Resource-manager open and close, availability and the retry of a switch
 * that failed to load (resource_manager_open.h).
 *
 * Locks: the slot's serialisation mutex around the shared open and close
 * (and, inside them, the XA call layer takes it again: the process thread
 * mutex is recursive for its owner); the TM mutex for the entry's
 * load-failure flag and time; the in-doubt mutex for the recovery that
 * follows an open that finds a resource manager available again.
 */
#include "lqm/coordinator/resource_manager_open.h"

#include <cstring>

#include "dates.h"
#include "ffst.h"
#include "lqm/coordinator/indoubt_recovery.h"
#include "lqm/coordinator/store_branch.h"
#include "lqm/coordinator/switch_loading.h"
#include "lqm/coordinator/xa_call_layer.h"
#include "lqm/coordinator/xa_interface.h"
#include "lqm/coordinator/xa_xids.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "messages.h"
#include "thread_mutexes.h"
#include "trace.h"

namespace {

// Opens and closes resource managers for one connection and decides when a switch that failed to
// load may be tried again. An open runs in a fixed order: the switch is loaded if it is not yet
// there, xa_open is called directly or through the per-process open count, and after that the slot
// gets its open flag. A slot with a serialisation mutex takes the counted path, while rmid 0 goes
// to the store's own branch. The answer of xa_open also drives the shared available mark, and an
// open that turns the mark back on runs recovery before it returns.
tmiClockFunction testClock = nullptr;

// The slot array is indexed by rmid, so rmid 3 needs a SlotCount of at least 4. Null stands for a
// connection without a thread anchor as well as for an rmid out of range.
TMSlot *slot_of(DapContext *context, int32_t rmid) {
  TMThreadAnchor *ta = context->CoordinatorThread;
  if (ta == nullptr || rmid < 0 || static_cast<uint32_t>(rmid) >= ta->SlotCount) return nullptr;
  return &ta->Slots[rmid];
}

// Entry 0 is the store's own, so after a configuration with two stanzas EntryCount is 3 and rmids
// 0 to 2 are accepted. The entry lies in the shared list: a flag changed through this pointer is
// seen beyond this connection.
RMConfigEntry *entry_of(int32_t rmid) {
  const TMAnchorBlock *anchor = tmiAnchor();
  RMConfigEntry *list = tmiRMConfigList();
  if (anchor == nullptr || list == nullptr || rmid < 0 || rmid >= anchor->EntryCount) return nullptr;
  return &list[rmid];
}

// Joins the two words, the more significant first: {1, 5} gives 4294967301. *ms is set even when
// the clock fails, so callers that drop the code still work with a defined value.
ReturnCode now_ms(uint64_t *ms) {
  uint32_t words[2] = {0, 0};
  const ReturnCode rc = testClock != nullptr ? testClock(words) : xcsQueryTime(words);
  *ms = (static_cast<uint64_t>(words[0]) << 32) | words[1];
  return rc;
}

// The copy goes into a buffer one byte longer than the switch's name field, whose last byte stays
// zero, so a name that fills all RMNAMESZ bytes still ends.
uint32_t vendor_flag(const xa_switch_t *sw) {
  char name[RMNAMESZ + 1] = "";
  std::memcpy(name, sw->name, RMNAMESZ);
  switch (tmsVendorOf(name)) {
    case tmsVENDOR_SYBASE: return tmiSLOT_SYBASE;
    case tmsVENDOR_TQL: return tmiSLOT_TQL;
    case tmsVENDOR_ORACLE: return tmiSLOT_ORACLE;
    default: return 0;
  }
}

// An xa_open or xa_close answer the contract gives no meaning to here: the report writes
// AKJ7605 with the same inserts.
void unexpected_answer(FunctionId fid, uint32_t probe, DapContext *context, const RMConfigEntry *e, int32_t xa,
                       const char *call) {
  const TMThreadAnchor *ta = context->CoordinatorThread;
  // Without a thread anchor or a current transaction the XID text stays empty and the dump lengths
  // become 0, so the report can be written at any point of a connection's life.
  const TransactionBlock *b = ta != nullptr ? ta->CurrentTransaction : nullptr;
  const TMAnchorBlock *anchor = tmiAnchor();
  char xid[tmiXID_HEX_LENGTH] = "";
  if (b != nullptr) tmiXIDHexText(&b->Xid, xid);
  xcsFFST(tmiCOMPONENT, xtrFID_INDEX(fid), probe, trcE_UNEXPECTED_RM_ERROR,
          xcsInserts(static_cast<uint32_t>(xa), static_cast<uint32_t>(e->Rmid), e->Name, call, xid),
          xcsDumpList({{"TM Thread Anchor", ta, ta != nullptr ? ta->Length : 0u},
                       {"Transaction Block", b, b != nullptr && anchor != nullptr ? anchor->TranBlockSize : 0u}}),
          0, 0);
}

// Indexed by rmid like the slots, but owned by the process: connections of the same process reach
// the same OpenCount here. It may be read or changed only with the slot's serialisation mutex
// held.
SerialisationEntry *process_entry(int32_t rmid) {
  SerialisationBlock *sb = tmiSerialisationBlock();
  if (sb == nullptr || rmid < 0 || static_cast<uint32_t>(rmid) >= sb->Count) return nullptr;
  return &sb->Entries[rmid];
}

// The shared open and close come here for a missing slot or configuration entry as well as for a
// missing serialisation block.
ReturnCode no_serialisation_block(FunctionId fid, DapContext *context) {
  const TMThreadAnchor *ta = context->CoordinatorThread;
  xcsFFST(tmiCOMPONENT, xtrFID_INDEX(fid), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
          xcsDumpList({{"TM Thread Anchor", ta, ta != nullptr ? ta->Length : 0u}}), 0, 0);
  return krcE_UNEXPECTED_ERROR;
}

// Loads the slot's switch once the entry's retry interval allows it.
ReturnCode load(DapContext *context, TMSlot *s, RMConfigEntry *e) {
  // The interval is checked only while the load-failed flag is set, so a switch not tried before
  // loads at once. Any nonzero answer, a mutex failure included, puts the load off and looks to
  // the caller like a failed load.
  if ((e->Flags & tmiRM_LOAD_FAILED) != 0 && tmiCheckElapsedTime(context, e->Rmid) != 0) return trcE_SWITCH_LOAD_ERROR;
  xa_switch_t *sw = tmiLoadSwitch(context->Subpool, e->SwitchFile);
  if (sw == nullptr) {
    (void)tmiProcessLoadError(context, e->Rmid);
    return trcE_SWITCH_LOAD_ERROR;
  }
  s->Switch = sw;
  // The vendor bit is kept next to the loaded bit, and the close clears them together, so a later
  // load starts without a vendor left over.
  s->StateFlags |= tmiSLOT_SWITCH_LOADED | vendor_flag(sw);
  ReturnCode rc = 0;
  // An ordinary load finds the flag clear and takes no lock. A mutex failure here is returned with
  // the switch already loaded, and ends the open before xa_open.
  if ((e->Flags & tmiRM_LOAD_FAILED) != 0 && (rc = tmiLockTMMutex()) == 0) {
    e->Flags &= ~tmiRM_LOAD_FAILED;
    e->UnavailableSince[0] = e->UnavailableSince[1] = 0;
    rc = tmiUnlockTMMutex();
  }
  return rc;
}

}  // namespace

extern "C" void tmiSetClock(tmiClockFunction clock) noexcept { testClock = clock; }

// Two results run side by side: rc tells whether the steps could be done, xa holds the resource
// manager's answer and is judged only while rc is 0. The open flag is not tested here, so the
// caller must pass a closed slot; a second open of a PROCESS one would raise the process count
// again.
extern "C" ReturnCode tmiOpenResourceMgr(DapContext *context, int32_t rmid, int32_t openOption) noexcept {
  xtrFNC_ENTRY(KJFN_tmiOpenResourceMgr);
  TMSlot *s = slot_of(context, rmid);
  RMConfigEntry *e = entry_of(rmid);
  ReturnCode rc = 0;
  int32_t xa = XA_OK;
  bool shared = false;
  if (s == nullptr || e == nullptr) {
    rc = kqiUnexpected(KJFN_tmiOpenResourceMgr, 1, xecF_E_INVALID_PARAMETER_VALUE);
  } else if ((s->StateFlags & tmiSLOT_SWITCH_LOADED) == 0) {
    rc = load(context, s, e);
  }
  // A switch that is not there ends the open before any XA call, a PROCESS one's as well.
  if (rc == 0 && s->SerialisationMutex != nullptr && rmid != 0) {
    rc = tmiPerformSharedOpen(context, rmid, &xa, openOption);
    shared = true;
  }
  // The store's branch answers with a return code instead of an XA code, so its result goes
  // straight to rc and the availability handling below is passed over.
  if (rc == 0 && rmid == 0) {
    rc = tmiDAPXAOpen(context, e->OpenString, 0, TMNOFLAGS);
    if (rc == 0) s->StateFlags |= tmiSLOT_OPEN;
  } else if (rc == 0) {
    // Without a serialisation mutex every connection makes its own xa_open. For one opened by the
    // application no call is made, and the flag set here tells the close to make none either.
    if (!shared) {
      if ((openOption & tmiOPEN_BY_APPLICATION) != 0) {
        s->StateFlags |= tmiSLOT_OPENED_BY_APPLICATION;
        xa = XA_OK;
      } else {
        xa = tmiXAOpen(context, e->OpenString, rmid, TMNOFLAGS);
      }
    }
    // The slot stays without its open flag, so a later walk over closed slots tries it again.
    if (xa == XAER_RMERR) {
      (void)tmiProcessUnavailableRM(context, rmid, tmiCALL_OPEN);
      rc = trcW_RM_NOT_AVAILABLE;
    } else if (xa == XA_OK) {
      // The flag has to be set before tmiProcessAvailableRM: recovery works on an open resource
      // manager, and finding the flag gone afterwards is how this method learns of a new failure.
      s->StateFlags |= tmiSLOT_OPEN;
      if ((e->Flags & tmiRM_AVAILABLE) == 0) {
        (void)tmiProcessAvailableRM(context, rmid);
        // Its recovery may have found it failing again, and closed the slot.
        if ((s->StateFlags & tmiSLOT_OPEN) == 0) rc = trcW_RM_NOT_AVAILABLE;
      }
    } else {
      // Other XA errors leave the available mark as it was, since they do not show that the
      // resource manager is away.
      unexpected_answer(KJFN_tmiOpenResourceMgr, 2, context, e, xa, "xa_open");
      rc = trcE_UNEXPECTED_RM_ERROR;
    }
  }
  xtrFNC_EXIT(KJFN_tmiOpenResourceMgr, rc);
  return rc;
}

// Ends the connection's use first and unloads the switch second. An xa_close error stays out of
// rc, so the slot is marked closed after it too.
extern "C" ReturnCode tmiCloseResourceMgr(DapContext *context, int32_t rmid, int32_t unload) noexcept {
  xtrFNC_ENTRY(KJFN_tmiCloseResourceMgr);
  TMSlot *s = slot_of(context, rmid);
  RMConfigEntry *e = entry_of(rmid);
  ReturnCode rc = 0;
  int32_t xa = XA_OK;
  bool shared = false;
  if (s == nullptr || e == nullptr) {
    rc = kqiUnexpected(KJFN_tmiCloseResourceMgr, 1, xecF_E_INVALID_PARAMETER_VALUE);
  } else if (s->SerialisationMutex != nullptr && rmid != 0) {
    rc = tmiPerformSharedClose(context, rmid, &xa);
    shared = true;
  }
  if (rc == 0 && rmid == 0) {
    // A failure of the store's branch does go into rc, and then the open flag stays on.
    rc = tmiDAPXAClose(context, e->CloseString, 0, TMNOFLAGS);
  } else if (rc == 0) {
    if (!shared) {
      if ((s->StateFlags & tmiSLOT_OPENED_BY_APPLICATION) != 0) {
        // The application opened it in its own process and closes it there.
        s->StateFlags &= ~tmiSLOT_OPENED_BY_APPLICATION;
        xa = XA_OK;
      } else {
        xa = tmiXAClose(context, e->CloseString, rmid, TMNOFLAGS);
      }
    }
    // The connection is done with it all the same: a failed close only gets reported.
    if (xa != XA_OK) unexpected_answer(KJFN_tmiCloseResourceMgr, 2, context, e, xa, "xa_close");
  }
  if (rc == 0) s->StateFlags &= ~tmiSLOT_OPEN;
  // Rmid 0 keeps its switch even when an unload is asked for. The loaded flag pairs each unload
  // with one load made by load(), so closing twice does not unload twice.
  if (s != nullptr && e != nullptr && unload != 0 && rmid != 0 && (s->StateFlags & tmiSLOT_SWITCH_LOADED) != 0) {
    rc = kqiCombineCodes(rc, tmiUnloadSwitch(context->Subpool, e->SwitchFile));
    s->StateFlags &= ~(tmiSLOT_SWITCH_LOADED | tmiSLOT_SYBASE | tmiSLOT_TQL | tmiSLOT_ORACLE);
    s->Switch = nullptr;
  }
  xtrFNC_EXIT(KJFN_tmiCloseResourceMgr, rc);
  return rc;
}

// Every slot of the connection whose open flag is as asked, in rmid order; the walk goes on
// past a failure.
template <typename Each>
static ReturnCode every_slot(FunctionId fid, DapContext *context, uint32_t wantOpen, Each each) {
  // wantOpen is compared with the masked flag, so it must be 0 or tmiSLOT_OPEN itself, not just
  // some nonzero value. Without a thread anchor nothing is walked and the failure is reported.
  xtrFNC_ENTRY(fid);
  const TMThreadAnchor *ta = context->CoordinatorThread;
  ReturnCode rc = ta == nullptr ? kqiUnexpected(fid, 1, xecC_E_NOT_INIT) : 0;
  for (uint32_t i = 0; ta != nullptr && i < ta->SlotCount; ++i) {
    if ((ta->Slots[i].StateFlags & tmiSLOT_OPEN) != wantOpen) continue;
    ReturnCode r = each(static_cast<int32_t>(i));
    // Folded before the results are combined, so a connection gets the same warning whether the
    // switch or the resource manager behind it is missing.
    if (r == trcE_SWITCH_LOAD_ERROR) r = trcW_RM_NOT_AVAILABLE;
    if (r != trcW_RM_NOT_AVAILABLE) r = kqiExpect(fid, 2, r);
    rc = kqiCombineCodes(rc, r);
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Slots already open are passed over, so a repeated call retries the closed ones and leaves the
// process open counts of the others alone.
extern "C" ReturnCode tmiOpenAllResourceMgrs(DapContext *context, int32_t openOption) noexcept {
  return every_slot(KJFN_tmiOpenAllResourceMgrs, context, 0,
                    [&](int32_t rmid) { return tmiOpenResourceMgr(context, rmid, openOption); });
}

extern "C" ReturnCode tmiCloseAllResourceMgrs(DapContext *context, int32_t unload) noexcept {
  return every_slot(KJFN_tmiCloseAllResourceMgrs, context, tmiSLOT_OPEN, [&](int32_t rmid) {
    // A resource manager that is not available has nothing left to close, so that answer does not
    // spoil the combined result.
    const ReturnCode r = tmiCloseResourceMgr(context, rmid, unload);
    return r == trcW_RM_NOT_AVAILABLE ? 0u : r;
  });
}

// Two connections of a process: the first finds OpenCount 0, calls xa_open and sets 1; the second
// raises it to 2 and answers XA_OK without a call. Test and call share one hold of the mutex,
// otherwise two threads could both see 0 and both open. A nonzero return means no XA call was
// made.
extern "C" ReturnCode tmiPerformSharedOpen(DapContext *context, int32_t rmid, int32_t *xa,
                                           int32_t openOption) noexcept {
  xtrFNC_ENTRY(KJFN_tmiPerformSharedOpen);
  TMSlot *s = slot_of(context, rmid);
  const RMConfigEntry *e = entry_of(rmid);
  SerialisationEntry *p = process_entry(rmid);
  ReturnCode rc = 0;
  *xa = XAER_RMERR;
  if (s == nullptr || e == nullptr || p == nullptr) {
    rc = no_serialisation_block(KJFN_tmiPerformSharedOpen, context);
  } else if ((rc = xcsRequestThreadMutexSem(s->SerialisationMutex, 1)) != 0) {
    rc = kqiUnexpected(KJFN_tmiPerformSharedOpen, 2, rc);
  } else {
    if (p->OpenCount < 1) {
      if ((openOption & tmiOPEN_BY_APPLICATION) != 0) {
        s->StateFlags |= tmiSLOT_OPENED_BY_APPLICATION;
        *xa = XA_OK;
      } else {
        *xa = tmiXAOpen(context, e->OpenString, rmid, TMNOFLAGS);
      }
      // After a failed xa_open the count stays 0, so the next connection makes the call again
      // instead of joining an open that did not happen.
      if (*xa == XA_OK) p->OpenCount = 1;
    } else {
      ++p->OpenCount;
      *xa = XA_OK;
    }
    (void)xcsReleaseThreadMutexSem(s->SerialisationMutex);
  }
  xtrFNC_EXIT(KJFN_tmiPerformSharedOpen, rc);
  return rc;
}

// Counts down what the shared open counted up: 2 becomes 1 without a call, 1 becomes 0 as the last
// user leaves. A count already at 0 changes nothing and answers XA_OK.
extern "C" ReturnCode tmiPerformSharedClose(DapContext *context, int32_t rmid, int32_t *xa) noexcept {
  xtrFNC_ENTRY(KJFN_tmiPerformSharedClose);
  TMSlot *s = slot_of(context, rmid);
  const RMConfigEntry *e = entry_of(rmid);
  SerialisationEntry *p = process_entry(rmid);
  ReturnCode rc = 0;
  *xa = XA_OK;
  if (s == nullptr || e == nullptr || p == nullptr) {
    rc = no_serialisation_block(KJFN_tmiPerformSharedClose, context);
  } else if ((rc = xcsRequestThreadMutexSem(s->SerialisationMutex, 1)) != 0) {
    rc = kqiUnexpected(KJFN_tmiPerformSharedClose, 2, rc);
  } else {
    if (p->OpenCount > 1) {
      --p->OpenCount;
    } else if (p->OpenCount == 1) {
      if ((s->StateFlags & tmiSLOT_OPENED_BY_APPLICATION) != 0)
        s->StateFlags &= ~tmiSLOT_OPENED_BY_APPLICATION;
      else
        *xa = tmiXAClose(context, e->CloseString, rmid, TMNOFLAGS);
      // Set to 0 even when xa_close failed, so the next shared open starts with a new xa_open. The
      // error travels back in *xa for the caller to report.
      p->OpenCount = 0;
    }
    (void)xcsReleaseThreadMutexSem(s->SerialisationMutex);
  }
  xtrFNC_EXIT(KJFN_tmiPerformSharedClose, rc);
  return rc;
}

// The mark itself keeps the message to one: a call that finds it already clear does nothing, until
// tmiProcessAvailableRM sets it again.
extern "C" ReturnCode tmiProcessUnavailableRM(DapContext *context, int32_t rmid, int32_t call) noexcept {
  xtrFNC_ENTRY(KJFN_tmiProcessUnavailableRM);
  if (RMConfigEntry *e = entry_of(rmid); e != nullptr && (e->Flags & tmiRM_AVAILABLE) != 0) {
    e->Flags &= ~tmiRM_AVAILABLE;
    (void)xcsDisplayMessageForSubpool(context->Subpool, trcW_RM_NOT_AVAILABLE,
                                      xcsInserts(0, 0, e->Name, tmiCallName(call)), xcsDEST_ERRLOG_2);
  }
  xtrFNC_EXIT(KJFN_tmiProcessUnavailableRM, 0);
  return 0;
}

// Must be entered without a coordinator mutex, because the in-doubt mutex taken here comes first
// in the lock order. For an entry already marked available it returns 0 and runs no recovery.
extern "C" ReturnCode tmiProcessAvailableRM(DapContext *context, int32_t rmid) noexcept {
  xtrFNC_ENTRY(KJFN_tmiProcessAvailableRM);
  ReturnCode rc = 0;
  if (RMConfigEntry *e = entry_of(rmid); e != nullptr && (e->Flags & tmiRM_AVAILABLE) == 0) {
    // Set before recovery, so a failure met during recovery can clear it again; set afterwards, it
    // would cover that failure up.
    e->Flags |= tmiRM_AVAILABLE;
    (void)xcsDisplayMessageForSubpool(context->Subpool, trcI_MSG_RM_AVAILABLE_AGAIN, xcsInserts(0, 0, e->Name),
                                      xcsDEST_ERRLOG_2);
    if ((rc = tmiLockIndoubtMutex()) == 0) {
      rc = tmiRecoverResourceMgr(context, rmid);
      rc = kqiCombineCodes(rc, tmiUnlockIndoubtMutex());
    }
  }
  xtrFNC_EXIT(KJFN_tmiProcessAvailableRM, rc);
  return rc;
}

// Each failed load stamps a new time, so the interval counts from the latest failure, not the
// first.
extern "C" ReturnCode tmiProcessLoadError(DapContext *context, int32_t rmid) noexcept {
  xtrFNC_ENTRY(KJFN_tmiProcessLoadError);
  ReturnCode rc = 0;
  if (RMConfigEntry *e = entry_of(rmid); e != nullptr) {
    (void)xcsDisplayMessageForSubpool(context->Subpool, trcE_SWITCH_LOAD_ERROR, xcsInserts(0, 0, e->Name, e->SwitchFile),
                                      xcsDEST_ERRLOG_2);
    uint64_t now = 0;
    (void)now_ms(&now);
    // Both words and the flag change in one hold, so tmiCheckElapsedTime cannot join the high word
    // of one failure to the low word of another. Message and clock are dealt with before, to keep
    // the hold short.
    if ((rc = tmiLockTMMutex()) == 0) {
      e->UnavailableSince[0] = static_cast<uint32_t>(now >> 32);
      e->UnavailableSince[1] = static_cast<uint32_t>(now);
      e->Flags |= tmiRM_LOAD_FAILED;
      rc = tmiUnlockTMMutex();
    }
  }
  xtrFNC_EXIT(KJFN_tmiProcessLoadError, rc);
  return rc;
}

// With a failure at 1,000,000 ms, a check at 1,899,999 has 899,999 ms elapsed and still waits; at
// 1,900,000 the load is due. An rmid without an entry gives 0.
extern "C" ReturnCode tmiCheckElapsedTime(DapContext *, int32_t rmid) noexcept {
  xtrFNC_ENTRY(KJFN_tmiCheckElapsedTime);
  ReturnCode rc = 0;
  if (const RMConfigEntry *e = entry_of(rmid); e != nullptr) {
    uint64_t now = 0;
    (void)now_ms(&now);
    if ((rc = tmiLockTMMutex()) == 0) {
      const uint64_t since = (static_cast<uint64_t>(e->UnavailableSince[0]) << 32) | e->UnavailableSince[1];
      // A failure stamped later than now (the clock went back) counts as just now.
      const uint64_t elapsed = now > since ? now - since : 0;
      rc = tmiUnlockTMMutex();
      // Works on the local result alone, so the mutex is already free. A mutex failure keeps its
      // own code instead of becoming a wait.
      if (rc == 0 && elapsed < tmiRETRY_INTERVAL_MS) rc = trcW_STILL_WAITING;
    }
  }
  xtrFNC_EXIT(KJFN_tmiCheckElapsedTime, rc);
  return rc;
}
