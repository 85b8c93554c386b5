/*
 * The in-doubt global units of work for the operator's commands
 * (coordinator_interface.h): the listing as XATranRecords, the re-drive of
 * every in-doubt unit of work, and the delivery of one participant's
 * outcome by the operator.
 *
 * XATranRecord ("LXTR", 156 + 8 x n bytes, n the entries of the resource-
 * manager list; back to back in the caller's buffer, which crosses to the
 * command process in a reply packet):
 *   offset size
 *        0    4  "LXTR"
 *        4    8  TranNum of the store's branch, the block's word order
 *       12  140  XID
 *      152    4  0x8 when the unit of work had an unexpected answer, else 0
 *      156  8xn  per entry: rmid, reported state (1 idle .. 5 rolled back)
 *
 * Locks: the in-doubt mutex while the list is walked or changed; the
 * destruction of a settled unit of work takes the TM mutex inside it. The
 * listing's resume key is the calling thread's own: the key (first 8 XID
 * data bytes) of the last record it was given; records go out in key order,
 * so a listing resumed over several calls meets every unit once.
 */
#include <cstddef>
#include <cstring>

#include "ffst.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/coordinator/global_units_of_work.h"
#include "lqm/coordinator/indoubt_recovery.h"
#include "lqm/coordinator/xa_call_layer.h"
#include "lqm/coordinator/resource_manager_open.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "trace.h"

namespace {

constexpr char kRecordEye[] = "LXTR";
constexpr uint32_t kRecordFixed = 156;
constexpr uint32_t kKeyLength = 8;

struct XATranRecordHead {
  char StrucId[4];
  TranNum Number;
  XID Xid;
  uint32_t Flags;
};
static_assert(sizeof(XATranRecordHead) == kRecordFixed && offsetof(XATranRecordHead, Number) == 4 &&
                  offsetof(XATranRecordHead, Xid) == 12 && offsetof(XATranRecordHead, Flags) == 152,
              "XATranRecord layout");

// The state the listing reports for a participant; -1 for a state a block never holds.
int32_t reported_state(const TransactionBlock *b, int32_t state) {
  switch (state) {
    case tmiPART_IDLE: return 1;
    case tmiPART_ACTIVE: return 2;
    case tmiPART_PREPARED: return 3;
    case tmiPART_COMMITTED: return 4;
    case tmiPART_ROLLED_BACK: return 5;
    case tmiPART_HEURISTIC: return b->State == tmiTRAN_PREPARED ? 5 : 4;
    default: return -1;
  }
}

ReturnCode build_record(const TransactionBlock *b, uint8_t *at, int32_t entries) {
  XATranRecordHead head{};
  std::memcpy(head.StrucId, kRecordEye, 4);
  head.Number = b->Number;
  head.Xid = b->Xid;
  head.Flags = b->Flags & tmiTRANF_UNEXPECTED;
  std::memcpy(at, &head, sizeof head);
  for (int32_t i = 0; i < entries; ++i) {
    const int32_t state = i < b->ParticipantCount ? reported_state(b, b->Participants[i].State) : 1;
    if (state < 0) {
      const TMAnchorBlock *anchor = tmiAnchor();
      xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmxInquireXATransactions), 1, xecF_E_INVALID_PARAMETER_VALUE,
              xcsInserts(1, static_cast<uint32_t>(i)),
              xcsDumpList({{"Transaction Block", b, anchor != nullptr ? anchor->TranBlockSize : 0u}}), 0, 0);
      return krcE_UNEXPECTED_ERROR;
    }
    const int32_t pair[2] = {i, state};
    std::memcpy(at + kRecordFixed + 8u * static_cast<uint32_t>(i), pair, sizeof pair);
  }
  return 0;
}

}  // namespace

extern "C" ReturnCode tmxInquireXATransactions(DapContext *context, uint32_t bufferLength, void *buffer,
                                               uint32_t options, uint32_t *rmCount, uint32_t *recordCount) noexcept {
  xtrFNC_ENTRY(KJFN_tmxInquireXATransactions);
  if (const ReturnCode refused = tmiNestedRefusal(KJFN_tmxInquireXATransactions); refused != 0) {
    xtrFNC_EXIT(KJFN_tmxInquireXATransactions, refused);
    return refused;
  }
  TMAnchorBlock *anchor = tmiAnchor();
  TMThreadAnchor *ta = context->CoordinatorThread;
  *recordCount = 0;
  *rmCount = anchor != nullptr ? static_cast<uint32_t>(anchor->EntryCount) : 0u;
  const uint32_t recordLength = kRecordFixed + 8u * *rmCount;
  ReturnCode rc = anchor == nullptr || ta == nullptr ? kqiUnexpected(KJFN_tmxInquireXATransactions, 2, xecC_E_NOT_INIT)
                  : bufferLength < recordLength       ? lpiRC_BUFFER_TOO_SMALL
                                                      : tmiLockIndoubtMutex();
  if (rc == 0) {
    if ((options & 0x1u) != 0) std::memset(ta->ResumeKey, 0, sizeof ta->ResumeKey);
    uint32_t left = bufferLength;
    auto *at = static_cast<uint8_t *>(buffer);
    rc = kqiListRepair(KJFN_tmxInquireXATransactions, &anchor->IndoubtList);
    // Records go out in key order, each the unit with the least key above the last one returned.
    // The list itself is in the order units came into doubt (at a restart, the order of their
    // decisions in the log), which a resumed listing following it would pass over.
    while (rc == 0) {
      const TransactionBlock *next = nullptr;
      rc = kqiListWalk(KJFN_tmxInquireXATransactions, &anchor->IndoubtList, [&](HQC, void *cell) {
        const auto *b = static_cast<const TransactionBlock *>(cell);
        if (std::memcmp(b->Xid.Data, ta->ResumeKey, kKeyLength) > 0 &&
            (next == nullptr || std::memcmp(b->Xid.Data, next->Xid.Data, kKeyLength) < 0))
          next = b;
        return true;
      });
      if (rc != 0) break;
      if (next == nullptr) {
        rc = lpiRC_END_OF_LIST;
        break;
      }
      // The caller calls again, without option 0x1, for the rest.
      if (left < recordLength) break;
      if ((rc = build_record(next, at, anchor->EntryCount)) != 0) break;
      left -= recordLength;
      at += recordLength;
      std::memcpy(ta->ResumeKey, next->Xid.Data, kKeyLength);
      ++*recordCount;
    }
    rc = kqiCombineCodes(rc, tmiUnlockIndoubtMutex());
  }
  xtrFNC_EXIT(KJFN_tmxInquireXATransactions, rc);
  return rc;
}

extern "C" ReturnCode tmxResolveXATransactions(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_tmxResolveXATransactions);
  if (const ReturnCode refused = tmiNestedRefusal(KJFN_tmxResolveXATransactions); refused != 0) {
    xtrFNC_EXIT(KJFN_tmxResolveXATransactions, refused);
    return refused;
  }
  TMAnchorBlock *anchor = tmiAnchor();
  ReturnCode rc = anchor == nullptr || context->CoordinatorThread == nullptr
                      ? kqiUnexpected(KJFN_tmxResolveXATransactions, 1, xecC_E_NOT_INIT)
                      : tmiOpenAllResourceMgrs(context, 0);
  if (rc == trcW_RM_NOT_AVAILABLE) rc = 0;
  if (anchor != nullptr && context->CoordinatorThread != nullptr) {
    if (rc == 0 && (rc = tmiLockIndoubtMutex()) == 0) {
      rc = tmiResolveIndoubtList(context);
      rc = kqiCombineCodes(rc, tmiUnlockIndoubtMutex());
    }
    rc = kqiCombineCodes(rc, tmiCloseAllResourceMgrs(context, 0));
  }
  xtrFNC_EXIT(KJFN_tmxResolveXATransactions, rc);
  return rc;
}

extern "C" ReturnCode tmxDeliverOutcome(DapContext *context, TranNum number, int32_t rmid) noexcept {
  xtrFNC_ENTRY(KJFN_tmxDeliverOutcome);
  if (const ReturnCode refused = tmiNestedRefusal(KJFN_tmxDeliverOutcome); refused != 0) {
    xtrFNC_EXIT(KJFN_tmxDeliverOutcome, refused);
    return refused;
  }
  const TMAnchorBlock *anchor = tmiAnchor();
  const RMConfigEntry *list = tmiRMConfigList();
  const TMThreadAnchor *ta = context->CoordinatorThread;
  ReturnCode rc = 0;
  if (anchor == nullptr || list == nullptr || ta == nullptr) {
    rc = kqiUnexpected(KJFN_tmxDeliverOutcome, 1, xecC_E_NOT_INIT);
  } else if (rmid < 0 || rmid >= anchor->EntryCount) {
    rc = lpiRC_RM_NOT_KNOWN;
  } else if ((list[rmid].Flags & tmiRM_CONFIGURED) != 0) {
    // The operator speaks only for a resource manager the queue manager can no longer reach.
    rc = lpiRC_RM_BAD_STATE;
  } else if (ta->CurrentTransaction != nullptr) {
    xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmxDeliverOutcome), 2, xecF_E_INVALID_PARAMETER_VALUE,
            xcsInserts(1, static_cast<uint32_t>(rmid)),
            xcsDumpList({{"Transaction Block", ta->CurrentTransaction, anchor->TranBlockSize}}), 0, 0);
    rc = krcE_UNEXPECTED_ERROR;
  } else if ((rc = tmiLockIndoubtMutex()) == 0) {
    TransactionBlock *b = nullptr;
    ReturnCode found = tmiSearchIndoubtList(tmiKEY_TRANNUM, &number, &b);
    if (found != 0 || b == nullptr) {
      rc = lpiRC_TRAN_NOT_KNOWN;
    } else if (rmid >= b->ParticipantCount || b->Participants[rmid].State != tmiPART_PREPARED) {
      rc = lpiRC_RM_BAD_STATE;
    } else {
      // The operator's word stands for the resource manager's outcome, whatever was decided; the
      // other participants are driven to the decision again.
      b->Participants[rmid].State = tmiPART_COMMITTED;
      int32_t settled = 0;
      rc = tmiRedriveIndoubt(context, b, &settled);
    }
    rc = kqiCombineCodes(rc, tmiUnlockIndoubtMutex());
  }
  xtrFNC_EXIT(KJFN_tmxDeliverOutcome, rc);
  return rc;
}
