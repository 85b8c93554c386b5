/*
 * The coordinator's log records, checkpoint and replay
 * (coordinator_log_records.h).
 *
 * Records go through the persistence interface's log write, which puts the
 * ALRH in front; the redo pass hands every record of owner 0x600 back here.
 * A record read at replay is outside input as far as its lengths go: every
 * count is checked against the body's length before an entry is used, and a
 * record that does not add up is reported and refused, which stops the
 * start (a guess at a damaged decision could commit or back out the wrong
 * way).
 *
 * The checkpoint process is no connection of the coordinator: its first
 * checkpoint connects it to the coordinator's set, and it stays connected.
 */
#include "lqm/coordinator/coordinator_log_records.h"

#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/log/log_manager.h"
#include "private_storage.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

ReturnCode write_record(DapContext *context, FunctionId fid, uint32_t probe, uint32_t type, const XID *xid,
                        uint32_t flags, uint32_t pieces, const void *const *addresses, const uint32_t *lengths) {
  return kqiExpect(fid, probe, apiWriteLogRecord(context, tmiLOG_OWNER, type, xid, flags, pieces, addresses, lengths));
}

// A record whose lengths or marks do not add up: reported with the body, refused.
ReturnCode damaged(FunctionId fid, uint32_t probe, uint32_t number, const char *label, const void *body,
                   uint32_t length) {
  xcsFFST(tmiCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(1, number),
          xcsDumpList({{label, body, length < almMAX_RECORD ? length : almMAX_RECORD}}), 0, 0);
  return krcE_UNEXPECTED_ERROR;
}

// A prepare record that contradicts what the replay rebuilt: the decision cannot be known.
ReturnCode contradiction(FunctionId fid, uint32_t probe, const void *body, uint32_t length, const TransactionBlock *b) {
  const TMAnchorBlock *anchor = tmiAnchor();
  xcsFFST(tmiCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
          xcsDumpList({{"Log record", body, length < almMAX_RECORD ? length : almMAX_RECORD},
                       {"Transaction Block", b, b != nullptr && anchor != nullptr ? anchor->TranBlockSize : 0u}}),
          0, 0);
  return xecSTOP_ALL;
}

bool header_of(const void *body, uint32_t length, const char *eye, TMLogHeader *head) {
  if (length < sizeof *head) return false;
  std::memcpy(head, body, sizeof *head);
  return std::memcmp(head->StrucId, eye, 4) == 0 && head->Version == tmiLOG_VERSION;
}

// Connects a process that is no connection of the coordinator (the checkpoint process) to the
// coordinator's set; false when the queue manager runs no coordinator.
bool connected(DapContext *context) {
  if (tmiAnchor() != nullptr) return true;
  SessionAnchor *session = labpSessionAnchor;
  if (session == nullptr || labpProcessAnchor == nullptr || session->CoordinatorSet.Valid == 0) return false;
  HSHMEMS set = session->CoordinatorSet;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  const ReturnCode rc = xcsConnectSharedMem(context->Subpool, nullptr, tmiSET_CLASS, &set, &control, &mutex);
  if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED) return false;
  void *anchor = nullptr, *list = nullptr;
  if (xcsHSHMEMBtoPTRFn(&control, &anchor) != 0 || anchor == nullptr) return false;
  auto *a = static_cast<TMAnchorBlock *>(anchor);
  if (xcsHSHMEMBtoPTRFn(&a->RMConfigList, &list) != 0 || list == nullptr) return false;
  labpProcessAnchor->CoordinatorAnchor = zutToLocalAddress(a);
  labpProcessAnchor->RMConfigList = zutToLocalAddress(list);
  return true;
}

// Appends an entry known only from the log: a new list block of the set, the old one freed.
ReturnCode append_inactive(const TMLogParticipant &logged) {
  TMAnchorBlock *anchor = tmiAnchor();
  const RMConfigEntry *old = tmiRMConfigList();
  SessionAnchor *session = labpSessionAnchor;
  const uint32_t n = static_cast<uint32_t>(anchor->EntryCount);
  HSHMEMB block = NULL_HSHMEMB;
  void *address = nullptr;
  ReturnCode rc = xcsAllocateMemBlock(session->CoordinatorSet, (n + 1) * tmiRM_RECORD_LENGTH, xcsMEM_ZERO_FILL,
                                      &block, nullptr);
  if (rc == 0 && (rc = xcsHSHMEMBtoPTRFn(&block, &address)) == 0 && address == nullptr) rc = xecS_E_INVALID_HSMB;
  if (rc != 0) return kqiStorageResult(KJFN_tmiReplayParticipants, 3, rc);
  auto *list = static_cast<RMConfigEntry *>(address);
  std::memcpy(list, old, n * tmiRM_RECORD_LENGTH);
  RMConfigEntry &e = list[n];
  std::memcpy(e.StrucId, tmiRM_EYE, 4);
  std::memcpy(e.Name, &logged, tmiLOG_ENTRY_LENGTH);
  e.Name[tmiRM_NAME_LENGTH - 1] = '\0';
  e.SwitchFile[tmiRM_STRING_LENGTH - 1] = e.OpenString[tmiRM_STRING_LENGTH - 1] =
      e.CloseString[tmiRM_STRING_LENGTH - 1] = '\0';
  e.Rmid = static_cast<int32_t>(n);
  e.LoggedRmid = logged.Rmid;
  e.Flags = 0;  // neither configured nor available: it is never opened
  const HSHMEMB previous = anchor->RMConfigList;
  anchor->RMConfigList = block;
  anchor->EntryCount = static_cast<int32_t>(n + 1);
  labpProcessAnchor->RMConfigList = zutToLocalAddress(list);
  return kqiStorageResult(KJFN_tmiReplayParticipants, 4, xcsFreeMemBlock(session->CoordinatorSet, previous));
}

}  // namespace

extern "C" ReturnCode tmiLogNoParticipants(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_tmiLogNoParticipants);
  TMLogHeader head{};
  std::memcpy(head.StrucId, tmiLOG_PARTICIPANTS_EYE, 4);
  head.Version = tmiLOG_VERSION;
  head.Flags = tmiLOG_LIST_FIRST | tmiLOG_LIST_LAST;
  const void *address = &head;
  const uint32_t length = sizeof head;
  const ReturnCode rc =
      write_record(context, KJFN_tmiLogNoParticipants, 1, tmiLOG_PARTICIPANTS, nullptr, 0, 1, &address, &length);
  xtrFNC_EXIT(KJFN_tmiLogNoParticipants, rc);
  return rc;
}

extern "C" ReturnCode tmiLogParticipants(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_tmiLogParticipants);
  const TMAnchorBlock *anchor = tmiAnchor();
  const RMConfigEntry *list = tmiRMConfigList();
  ReturnCode rc = anchor == nullptr || list == nullptr ? kqiUnexpected(KJFN_tmiLogParticipants, 1, xecC_E_NOT_INIT) : 0;
  TMLogHeader head{};
  std::memcpy(head.StrucId, tmiLOG_PARTICIPANTS_EYE, 4);
  head.Version = tmiLOG_VERSION;
  head.Flags = tmiLOG_LIST_FIRST;
  TMLogParticipant batch[tmiLOG_ENTRIES_PER_RECORD];
  uint32_t held = 0;
  const auto flush = [&]() {
    head.Count = held;
    const void *addresses[1 + tmiLOG_ENTRIES_PER_RECORD] = {&head};
    uint32_t lengths[1 + tmiLOG_ENTRIES_PER_RECORD] = {sizeof head};
    for (uint32_t i = 0; i < held; ++i) {
      addresses[i + 1] = &batch[i];
      lengths[i + 1] = tmiLOG_ENTRY_LENGTH;
    }
    return write_record(context, KJFN_tmiLogParticipants, 2, tmiLOG_PARTICIPANTS, nullptr, 0, held + 1, addresses,
                        lengths);
  };
  for (int32_t i = 1; rc == 0 && i < anchor->EntryCount; ++i) {
    const RMConfigEntry &e = list[i];
    // Known only from the log and without in-doubt work: no longer needed to map rmids.
    if ((e.Flags & tmiRM_INACTIVE_CLEAN) != 0) continue;
    if (held == tmiLOG_ENTRIES_PER_RECORD) {
      if ((rc = flush()) != 0) break;
      head.Flags = 0;
      held = 0;
    }
    TMLogParticipant &p = batch[held++];
    std::memcpy(&p, e.Name, tmiLOG_ENTRY_LENGTH);
    std::memset(p.OpenString, 0, sizeof p.OpenString);
    std::memset(p.CloseString, 0, sizeof p.CloseString);
  }
  if (rc == 0) {
    head.Flags |= tmiLOG_LIST_LAST;
    rc = flush();
  }
  xtrFNC_EXIT(KJFN_tmiLogParticipants, rc);
  return rc;
}

extern "C" ReturnCode tmiLogPrepared(DapContext *context, TransactionBlock *b, int32_t forced) noexcept {
  xtrFNC_ENTRY(KJFN_tmiLogPrepared);
  TMLogPrepared fixed[tmiLOG_PREPARED_FIXED_ENTRIES];
  TMLogPrepared *entries = fixed;
  ReturnCode rc = 0;
  const uint32_t room = b->ParticipantCount > 0 ? static_cast<uint32_t>(b->ParticipantCount) : 0u;
  if (room > tmiLOG_PREPARED_FIXED_ENTRIES) {
    void *p = nullptr;
    rc = xcsGetMem(tmiCOMPONENT, KJFN_tmiLogPrepared, room * static_cast<uint32_t>(sizeof *entries), 0, &p);
    if (rc != 0) rc = kqiStorageResult(KJFN_tmiLogPrepared, 1, rc);
    entries = static_cast<TMLogPrepared *>(p);
  }
  if (rc == 0) {
    TMLogHeader head{};
    std::memcpy(head.StrucId, tmiLOG_PREPARED_EYE, 4);
    head.Version = tmiLOG_VERSION;
    head.Flags = forced != 0 ? 1u : 0u;
    for (int32_t i = 0; i < b->ParticipantCount; ++i)
      if (b->Participants[i].State != tmiPART_IDLE) entries[head.Count++] = TMLogPrepared{i, b->Participants[i].State};
    const void *addresses[2] = {&head, entries};
    const uint32_t lengths[2] = {sizeof head, head.Count * static_cast<uint32_t>(sizeof *entries)};
    // At prepare time the caller goes on only once the decision is on disk (here, or in the
    // caller's force after the store's commit record).
    const uint32_t flags = forced == 1 ? almLOG_FORCE | almLOG_COUNT : forced != 0 ? almLOG_COUNT : 0u;
    rc = write_record(context, KJFN_tmiLogPrepared, 2, tmiLOG_PREPARED, &b->Xid, flags, head.Count > 0 ? 2u : 1u,
                      addresses, lengths);
  }
  if (entries != fixed && entries != nullptr) (void)xcsFreeMem(tmiCOMPONENT, entries);
  xtrFNC_EXIT(KJFN_tmiLogPrepared, rc);
  return rc;
}

extern "C" ReturnCode tmiForceDecision(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_tmiLogPrepared);
  const ReturnCode rc = kqiExpect(KJFN_tmiLogPrepared, 3, almForceLog(context, nullptr));
  xtrFNC_EXIT(KJFN_tmiLogPrepared, rc);
  return rc;
}

extern "C" ReturnCode tmiLogForget(DapContext *context, TransactionBlock *b) noexcept {
  xtrFNC_ENTRY(KJFN_tmiLogForget);
  KJM_CRASH_POINT("coordinator-forget-record-due");
  TMLogForget body{};
  std::memcpy(body.StrucId, tmiLOG_FORGET_EYE, 4);
  body.Version = tmiLOG_VERSION;
  const void *address = &body;
  const uint32_t length = sizeof body;
  const ReturnCode rc =
      write_record(context, KJFN_tmiLogForget, 1, tmiLOG_FORGET, &b->Xid, almLOG_COUNT, 1, &address, &length);
  xtrFNC_EXIT(KJFN_tmiLogForget, rc);
  return rc;
}

extern "C" ReturnCode tmiLogAllIndoubts(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_tmiLogAllIndoubts);
  TMAnchorBlock *anchor = tmiAnchor();
  ReturnCode rc = 0;
  if (anchor != nullptr && anchor->State >= tmiSTATE_TRANSACTIONS_BUILT && (rc = tmiLockTMMutex()) == 0) {
    rc = kqiListRepair(KJFN_tmiLogAllIndoubts, &anchor->TranList);
    if (rc == 0) {
      ReturnCode written = 0;
      rc = kqiListWalk(KJFN_tmiLogAllIndoubts, &anchor->TranList, [&](HQC, void *cell) {
        auto *b = static_cast<TransactionBlock *>(cell);
        // Backed-out units are not logged: at restart recovery finds them in doubt with their
        // resource managers and rolls them back (presumed abort).
        if (b->State == tmiTRAN_PREPARED) written = tmiLogPrepared(context, b, 0);
        return written == 0;
      });
      if (rc == 0) rc = written;
    }
    rc = kqiCombineCodes(rc, tmiUnlockTMMutex());
  }
  xtrFNC_EXIT(KJFN_tmiLogAllIndoubts, rc);
  return rc;
}

extern "C" ReturnCode tmxCheckpoint(DapContext *context, uint32_t creating) noexcept {
  xtrFNC_ENTRY(KJFN_tmxCheckpoint);
  ReturnCode rc = 0;
  if (creating != 0) {
    rc = tmiLogNoParticipants(context);
  } else if (connected(context)) {
    rc = tmiLogParticipants(context);
    if (rc == 0) rc = tmiLogAllIndoubts(context);
  }
  // A store that runs without a coordinator (no set in the session) has nothing to log.
  xtrFNC_EXIT(KJFN_tmxCheckpoint, rc);
  return rc;
}

// ---- replay ----

extern "C" ReturnCode tmiReplayParticipants(const void *body, uint32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_tmiReplayParticipants);
  TMAnchorBlock *anchor = tmiAnchor();
  TMLogHeader head{};
  ReturnCode rc = 0;
  if (anchor == nullptr || tmiRMConfigList() == nullptr) {
    rc = kqiUnexpected(KJFN_tmiReplayParticipants, 5, xecC_E_NOT_INIT);
  } else if (!header_of(body, length, tmiLOG_PARTICIPANTS_EYE, &head) || head.Count > tmiLOG_ENTRIES_PER_RECORD ||
             length != tmiLOG_HEADER_LENGTH + tmiLOG_ENTRY_LENGTH * head.Count ||
             (head.Flags & ~(tmiLOG_LIST_FIRST | tmiLOG_LIST_LAST)) != 0) {
    rc = damaged(KJFN_tmiReplayParticipants, 1, length, "Participants log", body, length);
  } else if (anchor->State < tmiSTATE_PARTICIPANTS_COMPLETE) {
    const bool first = (head.Flags & tmiLOG_LIST_FIRST) != 0, last = (head.Flags & tmiLOG_LIST_LAST) != 0;
    if (anchor->State == tmiSTATE_CREATED && first)
      anchor->State = last ? tmiSTATE_PARTICIPANTS_COMPLETE : tmiSTATE_PARTICIPANTS_PARTIAL;
    else if (anchor->State == tmiSTATE_PARTICIPANTS_PARTIAL && !first)
      anchor->State = last ? tmiSTATE_PARTICIPANTS_COMPLETE : tmiSTATE_PARTICIPANTS_PARTIAL;
    else
      rc = damaged(KJFN_tmiReplayParticipants, 2, anchor->State, "Participants log", body, length);
  }
  const auto *bytes = static_cast<const uint8_t *>(body);
  for (uint32_t i = 0; rc == 0 && i < head.Count; ++i) {
    TMLogParticipant logged;
    std::memcpy(&logged, bytes + tmiLOG_HEADER_LENGTH + i * tmiLOG_ENTRY_LENGTH, sizeof logged);
    logged.Name[tmiRM_NAME_LENGTH - 1] = '\0';
    RMConfigEntry *list = tmiRMConfigList();
    bool found = false;
    for (int32_t r = 1; r < anchor->EntryCount && !found; ++r) {
      if (std::strncmp(list[r].Name, logged.Name, tmiRM_NAME_LENGTH) != 0) continue;
      list[r].LoggedRmid = logged.Rmid;
      found = true;
    }
    // Gone from qm.ini: kept, inactive, so that the rmids the log names can still be mapped.
    if (!found) rc = append_inactive(logged);
  }
  xtrFNC_EXIT(KJFN_tmiReplayParticipants, rc);
  return rc;
}

extern "C" ReturnCode tmiReplayPrepared(DapContext *context, const XID *xid, const void *body,
                                        uint32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_tmiReplayPrepared);
  TMLogHeader head{};
  ReturnCode rc = 0;
  if (!header_of(body, length, tmiLOG_PREPARED_EYE, &head) ||
      static_cast<uint64_t>(length) != tmiLOG_HEADER_LENGTH + static_cast<uint64_t>(sizeof(TMLogPrepared)) * head.Count) {
    rc = damaged(KJFN_tmiReplayPrepared, 1, length, "Log record", body, length);
  } else if (xid == nullptr || tmiXIDLengthsValid(xid) == 0) {
    rc = damaged(KJFN_tmiReplayPrepared, 2, length, "Log record", body, length);
  }
  const auto *bytes = static_cast<const uint8_t *>(body);
  const auto entry = [&](uint32_t i) {
    TMLogPrepared e;
    std::memcpy(&e, bytes + tmiLOG_HEADER_LENGTH + i * sizeof e, sizeof e);
    return e;
  };
  // Today's rmid of a logged one, within the block; false when the configuration cannot say.
  const auto mapped = [&](const TransactionBlock *b, int32_t logged, int32_t *rmid) {
    return tmiInquireNewRMId(logged, rmid) == 0 && *rmid >= 0 && *rmid < b->ParticipantCount;
  };
  TransactionBlock *b = nullptr;
  if (rc == 0) {
    const ReturnCode found = tmiSearchTranList(xid, &b);
    if (found == 0) {
      // Written at prepare time and again by a checkpoint: the second must agree with the first.
      for (uint32_t i = 0; rc == 0 && i < head.Count; ++i) {
        int32_t rmid = -1;
        if (!mapped(b, entry(i).Rmid, &rmid) || b->Participants[rmid].State != tmiPART_PREPARED)
          rc = contradiction(KJFN_tmiReplayPrepared, 3, body, length, b);
      }
    } else if (found == trcW_TRAN_NOT_FOUND) {
      rc = tmiRecreateTransaction(context, xid, &b);
      if (rc == 0) {
        b->State = tmiTRAN_PREPARED;
        // Whatever a checkpoint saw a participant at, the decision is all that counts: each is
        // told again, and recovery takes the ones their resource managers finished as complete.
        for (uint32_t i = 0; rc == 0 && i < head.Count; ++i) {
          int32_t rmid = -1;
          if (mapped(b, entry(i).Rmid, &rmid))
            b->Participants[rmid].State = tmiPART_PREPARED;
          else
            rc = contradiction(KJFN_tmiReplayPrepared, 4, body, length, b);
        }
      }
      if (rc == 0) rc = tmiAddToIndoubtList(b);
    } else {
      rc = found;
    }
    rc = kqiExpect(KJFN_tmiReplayPrepared, 5, rc);
  }
  xtrFNC_EXIT(KJFN_tmiReplayPrepared, rc);
  return rc;
}

extern "C" ReturnCode tmiReplayForget(DapContext *, const XID *xid, const void *body, uint32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_tmiReplayForget);
  TMLogForget forget{};
  ReturnCode rc = 0;
  if (length != sizeof forget || xid == nullptr || tmiXIDLengthsValid(xid) == 0) {
    rc = damaged(KJFN_tmiReplayForget, 1, length, "Log record", body, length);
  } else {
    std::memcpy(&forget, body, sizeof forget);
    if (std::memcmp(forget.StrucId, tmiLOG_FORGET_EYE, 4) != 0 || forget.Version != tmiLOG_VERSION)
      rc = damaged(KJFN_tmiReplayForget, 2, length, "Log record", body, length);
  }
  TransactionBlock *b = nullptr;
  if (rc == 0) {
    rc = tmiSearchIndoubtList(tmiKEY_XID, xid, &b);
    if (rc == 0) {
      rc = tmiRemoveFromIndoubtList(b);
      if (rc == 0) rc = tmiRemoveTransaction(b);
      if (rc == 0) rc = tmiDeallocateTransaction(b);
    } else if (rc == trcW_TRAN_NOT_FOUND) {
      rc = 0;  // a unit of work the replay did not rebuild
    }
    rc = kqiExpect(KJFN_tmiReplayForget, 3, rc);
  }
  xtrFNC_EXIT(KJFN_tmiReplayForget, rc);
  return rc;
}

extern "C" ReturnCode tmxReplayLogRecord(DapContext *context, uint32_t owner, uint32_t type, const void *xidBytes,
                                         const void *data, uint32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_tmxReplayLogRecord);
  TMAnchorBlock *anchor = tmiAnchor();
  // The header's XID as the redo pass hands it on: its bytes, copied into the record's shape.
  XID xid{};
  if (xidBytes != nullptr) std::memcpy(&xid, xidBytes, sizeof xid);
  const XID *given = xidBytes != nullptr ? &xid : nullptr;
  ReturnCode rc = 0;
  if (owner != tmiLOG_OWNER) {
    xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmxReplayLogRecord), 1, xecF_E_UNEXPECTED_RC, xcsInserts(1, owner),
            xcsDumpList({{"Log record owner", &owner, sizeof owner},
                         {"Log record", data, length < almMAX_RECORD ? length : almMAX_RECORD}}),
            0, 0);
    rc = krcE_UNEXPECTED_ERROR;
  } else if (anchor == nullptr) {
    rc = kqiUnexpected(KJFN_tmxReplayLogRecord, 3, xecC_E_NOT_INIT);
  } else if (type == tmiLOG_PARTICIPANTS) {
    rc = tmiReplayParticipants(data, length);
  } else if (type == tmiLOG_PREPARED) {
    // The first prepare record after a complete participants list builds the transaction state;
    // one met before any list cannot be mapped and is left to the list's own checkpoint.
    if (anchor->State == tmiSTATE_PARTICIPANTS_COMPLETE) rc = tmiInitTransactionState(context);
    if (rc == 0 && anchor->State >= tmiSTATE_TRANSACTIONS_BUILT) rc = tmiReplayPrepared(context, given, data, length);
  } else if (type == tmiLOG_FORGET) {
    if (anchor->State >= tmiSTATE_TRANSACTIONS_BUILT) rc = tmiReplayForget(context, given, data, length);
  } else {
    xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmxReplayLogRecord), 2, xecF_E_UNEXPECTED_RC, xcsInserts(2, type),
            xcsDumpList({{"Log record type", &type, sizeof type},
                         {"Log record", data, length < almMAX_RECORD ? length : almMAX_RECORD}}),
            0, 0);
    rc = krcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_tmxReplayLogRecord, rc);
  return rc;
}
