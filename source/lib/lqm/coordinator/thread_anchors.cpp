/*
 * A connection's part of the coordinator: connecting the process to the
 * coordinator's set, the connection's TMThreadAnchor (one slot per resource
 * manager), the process's SerialisationBlock, and the two coordinator
 * mutexes.
 *
 * A thread anchor belongs to the thread that owns its context and takes no
 * lock. The serialisation block is made under the process thread mutex,
 * looked for again once the mutex is held. The TM and in-doubt mutexes are
 * taken without limit; one taken over from a dead owner counts as taken,
 * because every list they guard repairs itself before it is used.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/coordinator/coordinator_anchors.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/coordinator/resource_manager_open.h"
#include "lqm/coordinator/switch_loading.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "mutex_semaphores.h"
#include "private_storage.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

// T and the field must be paired by the caller, because the stored address is untyped and the cast
// accepts a mismatch. A process without an anchor gives null, which the callers below report as
// not initialised or treat as nothing to do.
template <typename T>
T *local(zutLocalAddress ProcessAnchor::*field) {
  return labpProcessAnchor != nullptr ? static_cast<T *>(zutFromLocalAddress(labpProcessAnchor->*field)) : nullptr;
}

// Callers see only 0 or a failure: the owner-died code is turned into 0 before the test, so a
// mutex taken over this way must be released like any other.
ReturnCode request(FunctionId fid, HMTX mutex) {
  ReturnCode rc = xcsRequestMutexSem(mutex, -1);
  if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
  return rc == 0 ? 0 : kqiExpect(fid, 1, rc);
}

ReturnCode release(FunctionId fid, HMTX mutex) { return kqiExpect(fid, 1, xcsReleaseMutexSem(mutex)); }

// The slot count a thread anchor needs: entry 0 and the configured entries (inactive entries
// that log replay appends behind them get none).
uint32_t slot_count(const TMAnchorBlock *anchor) {
  // A ConfiguredCount of 3 gives 4 slots, for rmids 0 to 3. Zero or a negative count gives 1, so
  // slot 0 exists in every anchor and a negative value never reaches the unsigned cast.
  return anchor->ConfiguredCount > 0 ? static_cast<uint32_t>(anchor->ConfiguredCount) + 1 : 1u;
}

}  // namespace

extern "C" TMAnchorBlock *tmiAnchor(void) noexcept { return local<TMAnchorBlock>(&ProcessAnchor::CoordinatorAnchor); }
extern "C" RMConfigEntry *tmiRMConfigList(void) noexcept { return local<RMConfigEntry>(&ProcessAnchor::RMConfigList); }
extern "C" SerialisationBlock *tmiSerialisationBlock(void) noexcept {
  return local<SerialisationBlock>(&ProcessAnchor::SerialisationBlock);
}
extern "C" ThreadMutex tmiProcessThreadMutex(void) noexcept {
  return labpProcessAnchor != nullptr ? zutProcessMutex(labpProcessAnchor) : nullptr;
}

// The list head lives in the process anchor as two words (the anchor is only word-aligned):
// it is read and written back around each load or unload under the process thread mutex,
// which tmsLoadXASwitch takes again (it is recursive for its owner).
template <typename Operation>
auto with_switch_list(Operation operation) {
  const ThreadMutex mutex = tmiProcessThreadMutex();
  // A failed request does not stop the operation. The flag records whether the mutex was really
  // taken, so that the release below is not done for a lock this call does not hold.
  const bool locked = mutex != nullptr && xcsRequestThreadMutexSem(mutex, 1) == 0;
  SwitchLoadEntry *head =
      labpProcessAnchor != nullptr ? static_cast<SwitchLoadEntry *>(zutFromLocalAddress(labpProcessAnchor->SwitchList))
                                   : nullptr;
  // The operation changes only the local head. A new first entry reaches the process anchor
  // through the write-back on the next line, which has to come before the release: otherwise
  // another thread could load the old head and later overwrite this change.
  auto result = operation(&head, locked ? mutex : nullptr);
  if (labpProcessAnchor != nullptr) labpProcessAnchor->SwitchList = zutToLocalAddress(head);
  if (locked) (void)xcsReleaseThreadMutexSem(mutex);
  return result;
}

extern "C" xa_switch_t *tmiLoadSwitch(SubpoolHandle subpool, const char *switchFile) noexcept {
  return with_switch_list(
      [&](SwitchLoadEntry **head, ThreadMutex m) { return tmsLoadXASwitch(subpool, switchFile, head, m); });
}

extern "C" ReturnCode tmiUnloadSwitch(SubpoolHandle subpool, const char *switchFile) noexcept {
  return with_switch_list(
      [&](SwitchLoadEntry **head, ThreadMutex m) { return tmsUnloadXASwitch(subpool, switchFile, head, m); });
}

// Neither takes the process thread mutex nor looks for an existing block. The caller does both, as
// tmiAllocateThreadAnchor does; a second call would replace the stored address and lose the first
// block.
extern "C" ReturnCode tmiAllocSerialisationBlk(void) noexcept {
  xtrFNC_ENTRY(KJFN_tmiAllocSerialisationBlk);
  const TMAnchorBlock *anchor = tmiAnchor();
  const RMConfigEntry *list = tmiRMConfigList();
  ReturnCode rc = 0;
  if (anchor == nullptr || list == nullptr) {
    rc = kqiUnexpected(KJFN_tmiAllocSerialisationBlk, 1, xecC_E_NOT_INIT);
  } else {
    // One entry for rmid 0 and one per configured manager: a ConfiguredCount of 2 gives 3 entries.
    // The length counts from the offset of Entries, so it does not depend on how many elements the
    // structure declares.
    const uint32_t count = static_cast<uint32_t>(anchor->ConfiguredCount) + 1;
    const uint32_t length = static_cast<uint32_t>(offsetof(SerialisationBlock, Entries) + count * sizeof(SerialisationEntry));
    void *p = nullptr;
    rc = xcsGetMem(tmiCOMPONENT, KJFN_tmiAllocSerialisationBlk, length, 0, &p);
    if (rc != 0) {
      rc = kqiStorageResult(KJFN_tmiAllocSerialisationBlk, 2, rc);
    } else {
      auto *block = static_cast<SerialisationBlock *>(p);
      std::memcpy(block->StrucId, tmiSERIALISATION_EYE, 4);
      block->Length = length;
      block->Count = count;
      for (uint32_t i = 0; i < count; ++i) block->Entries[i] = SerialisationEntry{list[i].Rmid, 0};
      // Stored last, once every entry is filled, so a failed allocation leaves the process without
      // a block and a later connection tries again.
      labpProcessAnchor->SerialisationBlock = zutToLocalAddress(block);
    }
  }
  xtrFNC_EXIT(KJFN_tmiAllocSerialisationBlk, rc);
  return rc;
}

// The context gets its anchor only when every step has worked. A failure after the allocation
// frees the anchor again, while a serialisation block built on the way stays with the process for
// other connections.
extern "C" ReturnCode tmiAllocateThreadAnchor(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_tmiAllocateThreadAnchor);
  const TMAnchorBlock *anchor = tmiAnchor();
  const RMConfigEntry *list = tmiRMConfigList();
  ReturnCode rc = 0;
  if (anchor == nullptr || list == nullptr) {
    rc = kqiUnexpected(KJFN_tmiAllocateThreadAnchor, 1, xecC_E_NOT_INIT);
  } else {
    const uint32_t count = slot_count(anchor);
    const uint32_t length = static_cast<uint32_t>(offsetof(TMThreadAnchor, Slots) + count * sizeof(TMSlot));
    void *p = nullptr;
    rc = xcsGetMem(tmiCOMPONENT, KJFN_tmiAllocateThreadAnchor, length, 0, &p);
    if (rc != 0) rc = kqiStorageResult(KJFN_tmiAllocateThreadAnchor, 2, rc);
    auto *ta = static_cast<TMThreadAnchor *>(p);
    bool processRM = false;
    if (rc == 0) {
      // Fields not set below start as zero, among them CurrentTransaction, whose null value
      // tmxCurrentTranNum reads as no unit of work.
      std::memset(ta, 0, length);
      std::memcpy(ta->StrucId, tmiTHREAD_ANCHOR_EYE, 4);
      ta->Length = length;
      ta->SlotCount = count;
      const ThreadMutex processMutex = tmiProcessThreadMutex();
      for (uint32_t i = 0; i < count && rc == 0; ++i) {
        const RMConfigEntry &e = list[i];
        // Slots are found by rmid, so entry i must be configured and carry Rmid i. An entry 2 with
        // Rmid 5 would give one manager's slot to another; it is dumped as a masked copy and stops
        // the allocation.
        if ((e.Flags & tmiRM_CONFIGURED) == 0 || e.Rmid != static_cast<int32_t>(i)) {
          RMConfigEntry masked;
          tmiMaskedEntry(&e, &masked);
          xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmiAllocateThreadAnchor), 3, xecF_E_INVALID_PARAMETER_VALUE,
                  xcsInserts(1, i), xcsDumpList({{"RMCL Entry", &masked, sizeof masked}}), 0, 0);
          rc = xecSTOP_ALL;
          break;
        }
        TMSlot &s = ta->Slots[i];
        s.Rmid = static_cast<int32_t>(i);
        const bool thread = (e.Flags & tmiRM_THREAD) != 0;
        // Managers without the thread flag all share the one process mutex; a thread-flagged
        // manager gets null and so no serialisation. A single unflagged entry is enough to make
        // the serialisation block necessary.
        s.SerialisationMutex = thread ? nullptr : processMutex;
        processRM = processRM || !thread;
        s.Switch = nullptr;
        // Slot 0 is the store's own branch. It counts as loaded from the start although its Switch
        // is null, so for this slot the flag says nothing about the pointer.
        s.StateFlags = i == 0 ? tmiSLOT_SWITCH_LOADED : 0u;
      }
      // The first look, without the mutex, spares later connections the request. The second look
      // decides: two threads may both find no block here, and without it each would allocate one.
      if (rc == 0 && processRM && processMutex != nullptr && tmiSerialisationBlock() == nullptr) {
        rc = xcsRequestThreadMutexSem(processMutex, 1);
        if (rc != 0) {
          rc = kqiUnexpected(KJFN_tmiAllocateThreadAnchor, 4, rc);
        } else {
          if (tmiSerialisationBlock() == nullptr) rc = tmiAllocSerialisationBlk();
          // A release failure is reported only when nothing failed before it, so the first error
          // is the one returned.
          if (const ReturnCode r = xcsReleaseThreadMutexSem(processMutex); r != 0 && rc == 0)
            rc = kqiUnexpected(KJFN_tmiAllocateThreadAnchor, 5, r);
        }
      }
      if (rc == 0) {
        context->CoordinatorThread = ta;
      } else {
        (void)xcsFreeMem(tmiCOMPONENT, ta);
      }
    }
  }
  xtrFNC_EXIT(KJFN_tmiAllocateThreadAnchor, rc);
  return rc;
}

extern "C" ReturnCode tmiDeallocateThreadAnchor(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_tmiDeallocateThreadAnchor);
  ReturnCode rc = 0;
  // A context without an anchor is left alone with result 0, so a termination after an incomplete
  // initialisation passes through.
  if (TMThreadAnchor *ta = context->CoordinatorThread; ta != nullptr) {
    std::memset(ta->StrucId, 0, 4);
    rc = xcsFreeMem(tmiCOMPONENT, ta);
    // Cleared even when the free fails, so a second call cannot free the same storage again.
    context->CoordinatorThread = nullptr;
  }
  xtrFNC_EXIT(KJFN_tmiDeallocateThreadAnchor, rc);
  return rc;
}

extern "C" ReturnCode tmxInitialise(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_tmxInitialise);
  ReturnCode rc = 0;
  SessionAnchor *session = labpSessionAnchor;
  if (session == nullptr || labpProcessAnchor == nullptr || session->CoordinatorSet.Valid == 0) {
    rc = kqiUnexpected(KJFN_tmxInitialise, 1, xecS_E_INVALID_HSMS);
  } else {
    // The connect call works on a copy of the handle, which keeps the session's own CoordinatorSet
    // unchanged for the disconnect.
    HSHMEMS set = session->CoordinatorSet;
    HSHMEMB control = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    rc = xcsConnectSharedMem(context->Subpool, nullptr, tmiSET_CLASS, &set, &control, &mutex);
    if (rc == 0) {
      void *anchor = nullptr;
      TMAnchorBlock *a = nullptr;
      if ((rc = xcsHSHMEMBtoPTRFn(&control, &anchor)) == 0 && (a = static_cast<TMAnchorBlock *>(anchor)) != nullptr) {
        void *list = nullptr;
        rc = xcsHSHMEMBtoPTRFn(&a->RMConfigList, &list);
        labpProcessAnchor->CoordinatorAnchor = zutToLocalAddress(a);
        labpProcessAnchor->RMConfigList = zutToLocalAddress(list);
      }
      if (rc != 0) {
        // The connection made above is undone when an address cannot be obtained, so a failed
        // initialisation does not stay connected to the set.
        xcsDisconnectSharedMem(session->CoordinatorSet);
        rc = kqiUnexpected(KJFN_tmxInitialise, 2, rc);
      }
    } else if (rc == xecS_W_ALREADY_CONNECTED) {
      // The addresses are not stored again on this path. If they were missing from the process
      // anchor, tmiAllocateThreadAnchor would report it as not initialised.
      rc = 0;
    } else {
      rc = kqiExpect(KJFN_tmxInitialise, 3, rc);
    }
    // Comes after the connection because it reads the anchor block and the manager list. A context
    // that already has an anchor keeps it, so a repeated call does not leak one.
    if (rc == 0 && context->CoordinatorThread == nullptr) rc = tmiAllocateThreadAnchor(context);
  }
  xtrFNC_EXIT(KJFN_tmxInitialise, rc);
  return rc;
}

extern "C" ReturnCode tmxTerminate(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_tmxTerminate);
  ReturnCode rc = 0;
  SessionAnchor *session = labpSessionAnchor;
  // The order matters: closing the managers needs the thread anchor and the shared list, so it
  // comes before the disconnect, and the private anchor is freed last. Only the result of that
  // free is returned.
  if (tmiAnchor() != nullptr) {
    // The connection's resource managers are closed; their switches stay loaded in the
    // process for the connections that follow.
    if (context->CoordinatorThread != nullptr) (void)tmiCloseAllResourceMgrs(context, 0);
    if (session != nullptr && session->CoordinatorSet.Valid != 0) xcsDisconnectSharedMem(session->CoordinatorSet);
    rc = tmiDeallocateThreadAnchor(context);
  }
  xtrFNC_EXIT(KJFN_tmxTerminate, rc);
  return rc;
}

// One of the anchor's two mutexes, taken or given back.
static ReturnCode anchor_mutex(FunctionId fid, HMTX TMAnchorBlock::*mutex, bool take) {
  xtrFNC_ENTRY(fid);
  const TMAnchorBlock *a = tmiAnchor();
  // Without an anchor block there is no mutex to use, and the caller gets xecC_E_NOT_INIT with
  // nothing locked. It must not call the matching unlock then.
  const ReturnCode rc = a == nullptr ? kqiUnexpected(fid, 2, xecC_E_NOT_INIT)
                        : take       ? request(fid, a->*mutex)
                                     : release(fid, a->*mutex);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode tmiLockTMMutex(void) noexcept {
  return anchor_mutex(KJFN_tmiLockTMMutex, &TMAnchorBlock::TMMutex, true);
}
extern "C" ReturnCode tmiUnlockTMMutex(void) noexcept {
  return anchor_mutex(KJFN_tmiUnlockTMMutex, &TMAnchorBlock::TMMutex, false);
}
extern "C" ReturnCode tmiLockIndoubtMutex(void) noexcept {
  return anchor_mutex(KJFN_tmiLockIndoubtMutex, &TMAnchorBlock::IndoubtMutex, true);
}
extern "C" ReturnCode tmiUnlockIndoubtMutex(void) noexcept {
  return anchor_mutex(KJFN_tmiUnlockIndoubtMutex, &TMAnchorBlock::IndoubtMutex, false);
}
