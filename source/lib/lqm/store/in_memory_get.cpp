/*
 * The in-memory get (in_memory_queue.h): finding the message a get or browse
 * asks for among the priority chains, reading it, and either removing it or
 * moving a browse cursor onto it (with its browse lock when asked); the
 * assembly of a segmented logical message into one buffer; expired messages
 * met on the way; and the cursors kept right when messages go.
 *
 * Records: the chains, Spc flags (0x4000 browse lock, 0x200000 expired) and
 * scan hints; the BrowseCursor cells of the queue's ring; the section's
 * opWord and recoveryBits and QControl's removed index and depth snapshot
 * during a removal.
 *
 * Locks: none of its own; the caller holds the queue's object lock. Browse
 * locks and logical locks are flags other connections honour here.
 *
 * Crash: a removal runs under opWord 2 with bits 0x120 (removal under way,
 * snapshot taken), 0x200 while its file link changes and 0x800 once it is out
 * of its chain; a process that dies before opWord 1 has the next operation
 * link it back in file and memory and restore the counters, and one that dies
 * after has the removal finished. A browse changes only cursor fields and the
 * browse-lock flag.
 */
#include <cstdlib>
#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/store/joined_work.h"
#include "lqm/store/message_groups.h"
#include "lqm/store/store_clock.h"
#include "lqm/store/store_helpers.h"
#include "private_storage.h"
#include "trace.h"

namespace {

// With one of these bits set the call is a browse: aqhGetMessage clears g.remove, unless
// aqhGO_REMOVE_ALWAYS is set too.
constexpr uint32_t kBrowseOptions = KJGMO_BROWSE_FIRST | KJGMO_BROWSE_NEXT | KJGMO_BROWSE_MSG_UNDER_CURSOR;
constexpr uint32_t kUnderCursor = KJGMO_MSG_UNDER_CURSOR | KJGMO_BROWSE_MSG_UNDER_CURSOR;
constexpr uint32_t kBrowseFirstOrNext = KJGMO_BROWSE_FIRST | KJGMO_BROWSE_NEXT;
// An expired message with either flag cannot be removed by a get: the scan passes over it and
// attempt looks again instead of taking it.
constexpr uint32_t kHeld = aqsSPC_GOT_UNCOMMITTED | aqsSPC_PUT_UNCOMMITTED;
constexpr uint32_t kReportExpiration = 0x200000u; /* the expiration report option */
constexpr uint32_t kVersion1Extra = 72;           /* the group fields a version-1 caller is sent in a header */
// This and kSegmentState are masked straight out of MsgFlags in browse_step, so their values have
// to stay equal to KJMF_MSG_IN_GROUP and KJMF_SEGMENT.
constexpr uint32_t kGroupState = 0x8u;
constexpr uint32_t kSegmentState = 0x2u;

bool null_seqn(const uint32_t s[2]) { return s[0] == 0 && s[1] == 0; }

// A copy of the message's details: a slot may be taken by the next read.
ReturnCode details_of(StoreOpContext *op, Spc *m, MessageDetails *out) {
  adtQMSGD *d = nullptr;
  const ReturnCode rc = aqhLoadMsgDetails(op, m, &d, nullptr);
  if (rc == 0) *out = d->Details;
  return rc;
}

// Whether the environment asks every scan to start at the oldest message.
bool hint_ignored() {
  // Read once per process: setting or clearing the variable later has no effect, and its value
  // does not matter, only whether it exists.
  static const bool ignored = std::getenv("KJGETPERF") != nullptr;
  return ignored;
}

/*
 * Whether the caller's transaction holds a completed soft-log entry for the
 * unit: only a unit of work sees its own uncommitted puts. This build joins
 * no unit of work (aqhJoinUnitOfWork), so no caller is inside one.
 */
bool in_transaction(const StoreOpContext *op, uint32_t index) {
  (void)op;
  (void)index;
  return false;
}

// For errors that concern a single message during a scan: they are traced and the message is
// passed over, so one unreadable message does not end the get.
void trace_skip(ReturnCode rc) {
  xtrPARMS(KJFN_aqhCheckMsgChains, 2, "aqhCheckMsgChains : internal retcode %x", rc);
}

// The state a destructive get in logical order starts from: the descriptor's.
aqtGRPSEGSTATE state_of(const KJMD &md) {
  // Sequence number 3 at offset 0 gives the group bit alone; number 1 at offset 0 gives no bits,
  // the start of a group. aqhLocateMessage uses the difference to choose its return code when
  // nothing is found.
  aqtGRPSEGSTATE st{};
  std::memcpy(st.GroupId, md.GroupId, sizeof st.GroupId);
  st.GroupIdHash = aqhIdHash16(md.GroupId);
  st.MsgSeqNumber = md.MsgSeqNumber;
  st.Offset = md.Offset;
  st.State = (md.MsgSeqNumber >= 2 ? kGroupState : 0) | (md.Offset > 0 ? kSegmentState : 0);
  st.ReportType = aqhReportKind(&md);
  return st;
}

// Group, sequence number and offset are not compared here, because the logical state has already
// settled them when this is called.
bool ids_agree(const KJMD &md, uint32_t match, const MessageDetails &d) {
  if ((match & KJMO_MATCH_CORREL_ID) != 0 && std::memcmp(d.CorrelId, md.CorrelId, sizeof d.CorrelId) != 0) return false;
  if ((match & KJMO_MATCH_MSG_ID) != 0 && std::memcmp(d.MsgId, md.MsgId, sizeof d.MsgId) != 0) return false;
  return true;
}

}  // namespace

// Returns 1 when this caller may have the message at index. *rc is set only when reading the
// details or querying the logical lock fails, and the result is then 0. *notGot, if wanted,
// becomes 0 for an uncommitted get and otherwise stays 1; the scan uses it to decide where its
// hint may stand.
extern "C" uint32_t aqhCheckMsgUnencumbered(StoreOpContext *op, uint32_t index, BrowseCursor *cursor, ReturnCode *rc,
                                            uint32_t *notGot) noexcept {
  *rc = 0;
  if (notGot != nullptr) *notGot = 1;
  Spc *m = aqs::SpcOf(op, index);
  if (m == nullptr) return 0;
  // An uncommitted get hides the message from every caller, the one that got it included.
  if ((m->Flags & aqsSPC_GOT_UNCOMMITTED) != 0) {
    if (notGot != nullptr) *notGot = 0;
    return 0;
  }
  if ((m->Flags & aqsSPC_PUT_UNCOMMITTED) != 0) {
    const StoreThreadArea *t = op->Thread;
    if (t == nullptr || t->InUnitOfWork == 0) return 0;
    // State 2 is syncpoint-if-persistent, set in aqhGetMessage.
    if (t->InUnitOfWork == 2 && (m->Flags & aqsSPC_LINKED) == 0) return 0;
    if (!in_transaction(op, index)) return 0;
  }
  // Both flags are needed as well as the index: aqhMoveBcid clears them when the message goes but
  // leaves Position.Index as it was, so the index alone proves nothing.
  const bool ownsLock = cursor != nullptr && (cursor->Flags & (aqhBC_LOCKED | aqhBC_POSITIONED)) ==
                                                 (aqhBC_LOCKED | aqhBC_POSITIONED) &&
                        cursor->Position.Index == index;
  if ((m->Flags & aqsSPC_BROWSE_LOCKED) != 0 && !ownsLock) return 0;
  // The browse flag sits on one segment, while the logical lock covers the whole logical message,
  // so a segment without the flag can still be locked. The owner is the QSEQN that browse_step
  // handed over, which is the locking cursor's Position.Seqn.
  if ((m->Flags & aqsSPC_SEGMENT) != 0) {
    MessageDetails d;
    if ((*rc = details_of(op, m, &d)) != 0) return 0;
    uint32_t locked = 0, owner[2] = {0, 0};
    if ((*rc = aqhLogicalMsgLock(op, d.GroupId, d.MsgSeqNumber, 0, 0, aqhLML_QUERY, &locked, owner)) != 0) return 0;
    if (locked != 0 && !(cursor != nullptr && (cursor->Flags & aqhBC_LOGICAL_LOCK) != 0 &&
                         aqhCompareSeqn(owner, cursor->Position.Seqn) == 0))
      return 0;
  }
  return 1;
}

// Applies the options that depend on the rest of a group or logical message. When the details
// cannot be read *available is still 1, so callers must test the return code before it.
// *logicalLength is written only for a complete message or when all segments must be available.
extern "C" ReturnCode aqhChkGroupGetOptions(StoreOpContext *op, uint32_t *available, Spc *m, BrowseCursor *cursor,
                                            uint32_t options, uint32_t *logicalLength) noexcept {
  *available = 1;
  MessageDetails d;
  ReturnCode rc = details_of(op, m, &d);
  const StoreThreadArea *t = op->Thread;
  const uint32_t inUnitOfWork = t != nullptr ? t->InUnitOfWork : 0;
  const HSHMEMB tran = t != nullptr ? t->TranBlock : NULL_HSHMEMB;
  const bool logical = (options & KJGMO_LOGICAL_ORDER) != 0;
  const bool complete = (options & KJGMO_COMPLETE_MSG) != 0;
  // In logical order the group is checked once, at sequence number 1 and offset 0; a caller
  // already at message 2 goes on without the check. Outside logical order it is made for whichever
  // message of the group comes up.
  if (rc == 0 && (options & aqhGO_ALL_MSGS_AVAILABLE) != 0 && (m->Flags & aqsSPC_IN_GROUP) != 0 &&
      !(logical && !(d.MsgSeqNumber == 1 && d.Offset == 0))) {
    uint32_t whole = 0;
    rc = aqhChkAllMsgsAvailable(op, &whole, d.GroupId, cursor, inUnitOfWork, &tran);
    if (whole == 0) *available = 0;
  }
  if (rc == 0 && *available != 0 && (complete || (options & aqhGO_ALL_SEGMENTS_AVAILABLE) != 0)) {
    if (complete && (m->Flags & aqsSPC_SEGMENT) != 0 && d.Offset != 0) {
      // A complete message is assembled from its first segment: a later one put first cannot start it.
      *available = 0;
    } else if ((m->Flags & aqsSPC_SEGMENT) != 0 && (!logical || complete || d.Offset == 0)) {
      // A complete get counts only segments of the message's own report kind, so those of a report
      // and of the message it reports on, which can share group and sequence number, are not taken
      // together.
      uint32_t whole = 0;
      rc = aqhChkAllSegmentsAvailable(op, &whole, d.GroupId, d.MsgSeqNumber, complete ? d.ReportKind : aqhREPORT_ANY,
                                      logicalLength, cursor, inUnitOfWork, &tran);
      if (whole == 0) *available = 0;
    } else if (logicalLength != nullptr) {
      *logicalLength = d.DataLength;
    }
  }
  return rc;
}

// Goes through the chains from the highest priority down to 0, each from older to newer, and stops
// at the first message that passes the tests. *index is written only when the result is 0. Trouble
// with a single message is traced and skipped; a broken chain ends the scan with
// lrcE_OBJECT_DAMAGED.
extern "C" ReturnCode aqhCheckMsgChains(StoreOpContext *op, const KJMD *md, BrowseCursor *cursor, uint32_t options,
                                        uint32_t match, uint32_t reportType, uint32_t *index,
                                        uint32_t *logicalLength) noexcept {
  xtrFNC_ENTRY(KJFN_aqhCheckMsgChains);
  QControl *c = op->Control;
  const int32_t highest = static_cast<int32_t>(aqipGData != nullptr ? aqipGData->HighestPriority : aqsPRIORITIES - 1);
  int32_t priority = highest;
  uint32_t startIndex = 0;
  uint32_t position[2] = {0, 0};
  // A browse in logical order goes on from the start of the current group and not from the last
  // message browsed, because messages of other groups may lie between the two and have not been
  // returned yet.
  if ((options & KJGMO_BROWSE_NEXT) != 0 && cursor != nullptr) {
    if ((cursor->Flags & (aqhBC_LOGICAL_ORDER | aqhBC_LOGICAL_VALID)) == (aqhBC_LOGICAL_ORDER | aqhBC_LOGICAL_VALID)) {
      priority = cursor->GroupStartPriority;
      // The index holds while the message is still in place. Once aqhMoveBcid has dropped the
      // flag, the QSEQN kept beside it says where to go on.
      if ((cursor->Flags & aqhBC_GROUP_START_INDEX) != 0)
        startIndex = cursor->GroupStart.Index;
      else
        std::memcpy(position, cursor->GroupStart.Seqn, sizeof position);
    } else {
      priority = cursor->ResumePriority;
      if ((cursor->Flags & aqhBC_POSITIONED) != 0)
        startIndex = cursor->Position.Index;
      else
        std::memcpy(position, cursor->Position.Seqn, sizeof position);
    }
    if (priority < 0 || priority > highest) priority = highest;
  }
  // The lowest number there is means no position: every message lies above it.
  bool hasPosition = startIndex == 0 && !null_seqn(position);
  // The hashes stand in the Spc, so most mismatches are found without loading the details.
  // Different ids can share a hash, so an equal hash is still followed by a full compare.
  const uint8_t correlHash = aqhIdHash8(md->CorrelId);
  const uint16_t msgIdHash = aqhIdHash16(md->MsgId);
  const uint16_t groupIdHash = aqhIdHash16(md->GroupId);
  // The clock is read at most once in a scan, and not at all if no message met carries an expiry
  // stamp.
  bool nowRead = false;
  uint32_t nowStamp = 0;
  // A message takes at least one unit, so a chain with more steps than both regions have units
  // must run in a circle.
  const uint64_t limit = uint64_t{c->FileRegion.EndUnit} + c->BufferRegion.EndUnit;
  ReturnCode rc = arcE_NO_MSG_AVAILABLE;
  // The starting place counts for the first chain alone. A cursor resuming at priority 5 scans the
  // rest of chain 5, then chains 4 to 0 in full; messages that have since arrived at priority 6 or
  // above are not seen by this browse.
  for (; priority >= 0 && rc == arcE_NO_MSG_AVAILABLE; --priority, startIndex = 0, hasPosition = false) {
    PriorityChain &chain = c->Chains[priority];
    if (chain.Oldest == 0) continue;
    uint32_t at = 0;
    bool mayMoveHint = false;
    if (startIndex != 0) {
      // The scan begins behind the cursor's own message. If that was the newest of its chain, at
      // is 0 and the next lower priority follows.
      const Spc *start = aqs::SpcOf(op, startIndex);
      at = start != nullptr ? start->Newer : 0;
    } else {
      // The hint saves walking again over leading messages with uncommitted gets.
      at = !hint_ignored() && chain.ScanHint != 0 ? chain.ScanHint : chain.Oldest;
      // A scan with a position skips older messages that may well be free; moving the hint from
      // there would hide them from later gets.
      mayMoveHint = !hasPosition;
    }
    bool hintMoved = false;
    bool positionActive = hasPosition;
    uint64_t steps = 0;
    for (uint32_t next = 0; at != 0 && rc == arcE_NO_MSG_AVAILABLE; at = next) {
      Spc *m = aqs::SpcOf(op, at);
      // A link to no Spc, or too many steps, is reported as damage instead of looping for ever
      // under the object lock.
      if (m == nullptr || ++steps > limit) {
        xcsFFST(4, xtrFID_INDEX(KJFN_aqhCheckMsgChains), 0, lrcE_OBJECT_DAMAGED, xcsInserts(at), nullptr, 0, 0);
        rc = lrcE_OBJECT_DAMAGED;
        break;
      }
      // Taken before the tests because the many continue statements below rely on it to move on.
      next = m->Newer;
      // A caller that passes no logicalLength gets no expiry test here; attempt does so for the
      // later segments of a complete message, so an assembly does not stop at one that expires
      // meanwhile.
      if (logicalLength != nullptr && (m->Flags & aqsSPC_EXPIRED) == 0) {
        const uint32_t stamp = aqhSpcExpiry(m);
        if (stamp != 0 && !nowRead) {
          uint32_t now[2];
          // Without a clock no message is found expired here; the read checks again.
          nowStamp = aqsQueryTime(now) == 0 ? aqhTimeStamp(now) : 0;
          nowRead = true;
        }
        // A stamp of 500 counts as expired from 501 on. With no clock nowStamp is 0 and the test
        // cannot succeed. The message is returned as found before the match options are looked at,
        // so that the get removes expired messages it merely passes.
        if (stamp != 0 && stamp < nowStamp) {
          m->Flags |= aqsSPC_EXPIRED;
          *index = at;
          rc = 0;
          break;
        }
      }
      // attempt asks for a new search when it meets an expired message that is held. Passing over
      // it here is what lets that search get further instead of finding the same message again.
      if ((m->Flags & aqsSPC_EXPIRED) != 0 && (m->Flags & kHeld) != 0) continue;
      MessageDetails d{};
      bool haveDetails = false;
      // Loads the details when a test first needs them and keeps them for the tests that follow. A
      // failed load makes the message count as not matching.
      auto details = [&]() -> bool {
        if (haveDetails) return true;
        const ReturnCode r = details_of(op, m, &d);
        if (r != 0) trace_skip(r);
        return haveDetails = r == 0;
      };
      // With position 40 and messages 38, 40 and 43 in the chain, the first two are passed over
      // and 43 is looked at. After that the comparison is switched off for the chain, which relies
      // on QSEQNs rising towards newer messages.
      if (positionActive) {
        if (!details() || aqhCompareSeqn(d.Seqn, position) <= 0) continue;
        positionActive = false;
      }
      ReturnCode r = 0;
      uint32_t notGot = 0;
      const uint32_t available = aqhCheckMsgUnencumbered(op, at, cursor, &r, &notGot);
      // The hint goes to the first message reached here without an uncommitted get, even if that
      // message is locked or does not match, since another caller may want it. It moves at most
      // once per chain and scan.
      if (mayMoveHint && notGot != 0 && !hintMoved) {
        chain.ScanHint = at;
        hintMoved = true;
      }
      if (r != 0) trace_skip(r);
      if (available == 0) continue;
      if ((match & KJMO_MATCH_CORREL_ID) != 0 &&
          (m->CorrelIdHash != correlHash || !details() || std::memcmp(d.CorrelId, md->CorrelId, 24) != 0))
        continue;
      if ((match & KJMO_MATCH_MSG_ID) != 0 &&
          (m->MsgIdHash != msgIdHash || !details() || std::memcmp(d.MsgId, md->MsgId, 24) != 0))
        continue;
      // The report kind counts only together with a group id, as the assembly of a complete
      // message asks for it.
      if ((match & KJMO_MATCH_GROUP_ID) != 0 &&
          (m->GroupIdHash != groupIdHash || !details() || std::memcmp(d.GroupId, md->GroupId, 24) != 0 ||
           (reportType != aqhREPORT_ANY && d.ReportKind != reportType)))
        continue;
      if ((match & KJMO_MATCH_OFFSET) != 0 && (!details() || d.Offset != md->Offset)) continue;
      if ((match & KJMO_MATCH_MSG_SEQ_NUMBER) != 0 && (!details() || d.MsgSeqNumber != md->MsgSeqNumber)) continue;
      if ((m->Flags & aqsSPC_GROUP_BITS) != 0) {
        uint32_t ok = 0;
        if ((r = aqhChkGroupGetOptions(op, &ok, m, cursor, options, logicalLength)) != 0) trace_skip(r);
        if (r != 0 || ok == 0) continue;
      }
      *index = at;
      rc = 0;
    }
  }
  xtrFNC_EXIT(KJFN_aqhCheckMsgChains, rc);
  return rc;
}

// Finds the message in one of four ways: under the cursor, as the next one of the logical state a
// browse has reached, as the next one of the state in the descriptor of a get by group id, or by
// scanning the chains. *detail points at a slot that a later load may reuse, so the caller has to
// copy it.
extern "C" ReturnCode aqhLocateMessage(StoreOpContext *op, QHandle *qh, BrowseCursor *cursor, GetRequest *req,
                                       uint32_t options, uint32_t match, uint32_t reportType, adtQMSGD **detail,
                                       uint32_t *logicalLength) noexcept {
  xtrFNC_ENTRY(KJFN_aqhLocateMessage);
  (void)qh;
  ReturnCode rc = 0;
  KJMD &md = req->Header->MsgDesc;
  uint32_t index = 0;
  *detail = nullptr;
  const bool logical = (options & KJGMO_LOGICAL_ORDER) != 0;
  const bool firstOrNext = (options & kBrowseFirstOrNext) != 0;
  if ((options & kUnderCursor) != 0) {
    ReturnCode r = 0;
    // A cursor whose message is gone has lost aqhBC_POSITIONED and ends here too. An error from
    // the check itself is returned in place of arcE_NO_MSG_UNDER_CURSOR.
    if (cursor == nullptr || (cursor->Flags & aqhBC_POSITIONED) == 0 ||
        aqhCheckMsgUnencumbered(op, cursor->Position.Index, cursor, &r, nullptr) == 0) {
      rc = r != 0 ? r : static_cast<ReturnCode>(arcE_NO_MSG_UNDER_CURSOR);
    } else {
      index = cursor->Position.Index;
      Spc *m = aqs::SpcOf(op, index);
      MessageDetails d;
      rc = details_of(op, m, &d);
      // Assembly starts at the first segment, so a cursor on a later one cannot start a complete
      // message.
      if (rc == 0 && (options & KJGMO_COMPLETE_MSG) != 0 && d.Offset != 0) rc = lrcE_INVALID_MSG_UNDER_CURSOR;
      if (rc == 0 && (m->Flags & aqsSPC_GROUP_BITS) != 0) {
        uint32_t ok = 0;
        rc = aqhChkGroupGetOptions(op, &ok, m, cursor, options, logicalLength);
        if (rc == 0 && ok == 0) rc = arcE_NO_MSG_AVAILABLE;
      } else if (rc == 0 && logicalLength != nullptr) {
        *logicalLength = d.DataLength;
      }
    }
  } else if (firstOrNext && logical && cursor != nullptr && (cursor->Flags & aqhBC_LOGICAL_VALID) != 0 &&
             (cursor->Logical.State & (kGroupState | kSegmentState)) != 0) {
    // Worked on as a copy: the cursor's own state moves on in browse_step, after the message has
    // been read.
    aqtGRPSEGSTATE state = cursor->Logical;
    // The state may point into the middle of a logical message, but a complete browse has to begin
    // at its first segment.
    if ((options & KJGMO_COMPLETE_MSG) != 0) state.Offset = 0;
    // The next message is already fixed here, so match options can only confirm it. If the state
    // expects sequence number 3 and the caller asks to match 4, the call fails and does not search
    // for 4.
    if (((match & KJMO_MATCH_GROUP_ID) != 0 && std::memcmp(md.GroupId, state.GroupId, 24) != 0) ||
        ((match & KJMO_MATCH_MSG_SEQ_NUMBER) != 0 && md.MsgSeqNumber != state.MsgSeqNumber) ||
        ((match & KJMO_MATCH_OFFSET) != 0 && md.Offset != state.Offset)) {
      rc = lrcE_MATCH_OPTIONS_ERROR;
    } else {
      uint32_t found = 0;
      rc = aqhFindNextLogical(op, &state, cursor, &index, &found);
      MessageDetails d{};
      if (rc == 0 && found == 0) rc = arcE_NO_MSG_AVAILABLE;
      if (rc == 0) rc = details_of(op, aqs::SpcOf(op, index), &d);
      if (rc == 0 && !ids_agree(md, match, d)) rc = lrcE_MATCH_OPTIONS_ERROR;
      uint32_t ok = 0;
      if (rc == 0 && (rc = aqhChkGroupGetOptions(op, &ok, aqs::SpcOf(op, index), cursor, options, logicalLength)) == 0 &&
          ok == 0)
        rc = arcE_NO_MSG_AVAILABLE;
    }
  } else if (!firstOrNext && logical && (match & KJMO_MATCH_GROUP_ID) != 0) {
    // A get without a cursor state takes its place in the group from the descriptor, which the
    // caller must therefore hand back unchanged but for the step to the next message.
    aqtGRPSEGSTATE state = state_of(md);
    uint32_t found = 0;
    rc = aqhFindNextLogical(op, &state, cursor, &index, &found);
    MessageDetails d{};
    if (rc == 0 && found != 0) {
      uint32_t ok = 0;
      if ((rc = aqhChkGroupGetOptions(op, &ok, aqs::SpcOf(op, index), cursor, options, logicalLength)) == 0 && ok == 0)
        found = 0;
      if (rc == 0 && found != 0 && (rc = details_of(op, aqs::SpcOf(op, index), &d)) == 0 && !ids_agree(md, match, d))
        found = 0;
    }
    // Within a group or logical message, not finding the next part is a match error; at its start
    // it only means that no message is there yet.
    if (rc == 0 && found == 0)
      rc = (state.State & (kGroupState | kSegmentState)) != 0 ? static_cast<ReturnCode>(lrcE_MATCH_OPTIONS_ERROR)
                                                              : static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE);
    // Under syncpoint-if-persistent the persistence decides whether the message is taken inside
    // the unit of work, so one group may not mix the two. A Persistence in the descriptor other
    // than 1 counts as 0.
    if (rc == 0 && (options & KJGMO_SYNCPOINT_IF_PERSISTENT) != 0 && d.Persistence != (md.Persistence == 1 ? 1 : 0))
      rc = lrcE_INCONSISTENT_UOW;
  } else {
    if (firstOrNext && logical) {
      // No group is under way, so a logical browse may only begin at sequence number 1 and offset
      // 0; match options asking for something else contradict that.
      if (((match & KJMO_MATCH_OFFSET) != 0 && md.Offset != 0) ||
          ((match & KJMO_MATCH_MSG_SEQ_NUMBER) != 0 && md.MsgSeqNumber != 1)) {
        rc = lrcE_MATCH_OPTIONS_ERROR;
      } else {
        // This overwrites the descriptor in the request. aqhGetMessage keeps a copy and puts it
        // back before it searches again.
        md.Offset = 0;
        md.MsgSeqNumber = 1;
        match |= KJMO_MATCH_MSG_SEQ_NUMBER | KJMO_MATCH_OFFSET;
      }
    }
    if (rc == 0) rc = aqhCheckMsgChains(op, &md, cursor, options, match, reportType, &index, logicalLength);
  }
  if (rc == 0) {
    rc = aqhLoadMsgDetails(op, aqs::SpcOf(op, index), detail, nullptr);
    if (rc == 0) xtrPARMS(KJFN_aqhLocateMessage, 2, "Msg Found (adtQMSGD) index(%u)", index);
  }
  xtrFNC_EXIT(KJFN_aqhLocateMessage, rc);
  return rc;
}

// To be called when the message at index leaves its chain. It visits the cursors of the queue, not
// just the caller's, since any of them may stand on the message or remember it as the start of a
// group.
extern "C" ReturnCode aqhMoveBcid(StoreOpContext *op, QHandle *qh, uint32_t index) noexcept {
  xtrFNC_ENTRY(KJFN_aqhMoveBcid);
  (void)qh;
  const ReturnCode rc = aqs::ForEachCursor(op, [index](BrowseCursor *cursor) {
    // The cursor keeps the message's QSEQN, so browse next goes on after it.
    if ((cursor->Flags & aqhBC_POSITIONED) != 0 && cursor->Position.Index == index)
      cursor->Flags &= ~(aqhBC_POSITIONED | aqhBC_LOCKED);
    // GroupStart keeps its QSEQN, from which aqhCheckMsgChains resumes. The index must not be used
    // any more, as its unit can be given to another message.
    if ((cursor->Flags & (aqhBC_LOGICAL_VALID | aqhBC_GROUP_START_INDEX)) ==
            (aqhBC_LOGICAL_VALID | aqhBC_GROUP_START_INDEX) &&
        cursor->GroupStart.Index == index)
      cursor->Flags &= ~(aqhBC_GROUP_START_INDEX | aqhBC_LOGICAL_LOCK);
    return ReturnCode{0};
  });
  xtrFNC_EXIT(KJFN_aqhMoveBcid, rc);
  return rc;
}

// Gives up what the cursor holds: the browse lock with its logical lock, or the logical lock alone
// when the message itself has gone. If the kernel is loaded it then reports the message as
// available again. A null cursor, or one without a lock, changes nothing and gives 0.
extern "C" ReturnCode aqhUnlockBrowseMsg(StoreOpContext *op, QHandle *qh, BrowseCursor *cursor) noexcept {
  xtrFNC_ENTRY(KJFN_aqhUnlockBrowseMsg);
  ReturnCode rc = 0;
  const StoreThreadArea *t = op->Thread;
  const uint32_t inUnitOfWork = t != nullptr ? t->InUnitOfWork : 0;
  const HSHMEMB tran = t != nullptr ? t->TranBlock : NULL_HSHMEMB;
  const bool wake = (qh->Store.Flags & aqsF_KERNEL_LOADED) != 0;
  // They start at 1 so that a message outside any group, for which neither check runs, is reported
  // as whole.
  uint32_t allSegments = 1, allMessages = 1;
  if (cursor == nullptr) {
    // Nothing held.
  } else if ((cursor->Flags & aqhBC_LOCKED) != 0) {
    Spc *m = aqs::SpcOf(op, cursor->Position.Index);
    MessageDetails d{};
    if (m != nullptr) {
      // Cleared before the details are read, so a failed read does not leave the message locked.
      m->Flags &= ~aqsSPC_BROWSE_LOCKED;
      rc = details_of(op, m, &d);
    }
    cursor->Flags &= ~aqhBC_LOCKED;
    if (rc == 0 && m != nullptr && (m->Flags & aqsSPC_SEGMENT) != 0 && (cursor->Flags & aqhBC_LOGICAL_LOCK) != 0) {
      // The lock was taken under this QSEQN, so it has to be released before Position is given a
      // new message.
      rc = aqhLogicalMsgLock(op, d.GroupId, d.MsgSeqNumber, cursor->Position.Seqn[0], cursor->Position.Seqn[1],
                             aqhLML_UNLOCK, nullptr, nullptr);
      cursor->Flags &= ~aqhBC_LOGICAL_LOCK;
    }
    if (rc == 0 && m != nullptr && wake) {
      // The checks get no cursor: what counts is whether others can have the whole message now, so
      // locks held by remaining cursors still make it unavailable.
      if ((m->Flags & aqsSPC_SEGMENT) != 0)
        rc = aqhChkAllSegmentsAvailable(op, &allSegments, d.GroupId, d.MsgSeqNumber, aqhREPORT_ANY, nullptr, nullptr,
                                        inUnitOfWork, &tran);
      if (rc == 0 && (m->Flags & aqsSPC_IN_GROUP) != 0)
        rc = aqhChkAllMsgsAvailable(op, &allMessages, d.GroupId, nullptr, inUnitOfWork, &tran);
      if (rc == 0)
        rc = kpiTickle(op->Dap, qh->Self, d.MsgId, d.CorrelId, d.GroupId, d.Offset, d.MsgSeqNumber, d.ReportKind,
                       aqmTICKLE_BROWSE_UNLOCKED, allMessages, allSegments);
    }
  } else if ((cursor->Flags & aqhBC_LOGICAL_LOCK) != 0) {
    // The message under the lock is no longer at Position, so group, sequence number and flags
    // come from the copies browse_step made when it took the lock.
    rc = aqhLogicalMsgLock(op, cursor->LockedGroupId, cursor->LockedMsgSeqNumber, cursor->Position.Seqn[0],
                           cursor->Position.Seqn[1], aqhLML_UNLOCK, nullptr, nullptr);
    cursor->Flags &= ~aqhBC_LOGICAL_LOCK;
    if (rc == 0 && wake) {
      if ((cursor->LockedMsgFlags & KJMF_SEGMENT) != 0)
        rc = aqhChkAllSegmentsAvailable(op, &allSegments, cursor->LockedGroupId, cursor->LockedMsgSeqNumber,
                                        aqhREPORT_ANY, nullptr, nullptr, inUnitOfWork, &tran);
      if (rc == 0 && (cursor->LockedMsgFlags & KJMF_MSG_IN_GROUP) != 0)
        rc = aqhChkAllMsgsAvailable(op, &allMessages, cursor->LockedGroupId, nullptr, inUnitOfWork, &tran);
      const uint8_t none[24] = {};
      if (rc == 0)
        rc = kpiTickle(op->Dap, qh->Self, none, none, cursor->LockedGroupId, 0, cursor->LockedMsgSeqNumber,
                       aqhREPORT_ANY, aqmTICKLE_LOGICAL_UNLOCKED, allMessages, allSegments);
    }
  }
  xtrFNC_EXIT(KJFN_aqhUnlockBrowseMsg, rc);
  return rc;
}

namespace {

// The state of one get or browse across its attempts and steps.
struct GetState {
  StoreOpContext *op;
  QHandle *qh;
  BrowseCursor *cursor;
  GetRequest *req;
  // Stays as the caller gave it; attempt changes a local copy for the later segments.
  uint32_t options;
  // Widened by aqhGetMessage before a second pass, so that it finds the message of the first.
  uint32_t match;
  // Set anew for each search, and turned off when the buffer is too small and truncation was not
  // accepted.
  bool remove = true;
  // The data did not fit, whether or not the caller accepts that; truncationFailed marks the case
  // where it does not.
  bool truncated = false;
  bool truncationFailed = false;
  // An expired message was met. Unless repeat is set too, the call ends with arcI_MSG_EXPIRED.
  bool expiredRemoval = false;
  bool repeat = false;
  bool twoPass = false;     /* a complete non-persistent message: read all, then remove */
  bool readingPass = false; /* the first pass of a two-pass get */
  bool assembling = false;  /* steps after the first segment of a complete message */
  bool unfinished = false;  /* an assembly left before its last segment */
  // Bytes of the caller's buffer still free for data; shrinks with each segment.
  uint32_t usable = 0;
  uint32_t logicalLength = 0;
  uint32_t reportType = aqhREPORT_ANY;
  MessageHeader work;       /* the header the later segments are read into */
};

// Removes the message outside or inside the caller's unit of work; completes the removal.
ReturnCode remove_message(GetState &g, Spc *m) {
  StoreOpContext *op = g.op;
  QHandle *qh = g.qh;
  StoreQueueSection *s = op->Section;
  QControl *c = op->Control;
  // The order of the steps is what recovery depends on: first the snapshot and the message's first
  // unit, then the bits that tell recovery to use them, then the changes themselves.
  aqs::BeginChange(s);
  aqs::TakeDepthSnapshot(c, qh);
  c->WorkingWord = m->FirstUnit;
  // Keeps the bits from becoming visible before WorkingWord and the snapshot. Otherwise recovery
  // could link back the wrong message or restore old counters.
  lcsStoreFence();
  s->RecoveryBits |= aqsR_LOAD | aqsR_REMOVING;
  lcsStoreFence();
  StoreThreadArea *t = op->Thread;
  const bool persistent = (m->Flags & aqsSPC_PERSISTENT) != 0;
  // Syncpoint if persistent: a non-persistent message is taken outside the unit of work.
  if (t != nullptr && t->InUnitOfWork == 2 && !persistent) t->InUnitOfWork = 0;
  // Read after the line above may have cleared the state: in state 2 a persistent message is
  // joined and a non-persistent one is not.
  const bool joined = t != nullptr && t->InUnitOfWork != 0;
  // Outside a unit of work nothing is kept: no flags for the message, its link written now.
  c->SecondFlags = 0;
  ReturnCode rc = 0;
  SLE *entry = nullptr;
  if (joined) {
    // Kept, marked as got, until the sync point; an uncommitted put of the same unit stays marked so.
    c->SecondFlags = static_cast<uint16_t>(aqsSPC_GOT_UNCOMMITTED | (m->Flags & aqsSPC_PUT_UNCOMMITTED));
    // The entry is made before the queue changes, and its LSN is recorded once the removal steps
    // have succeeded.
    rc = aqhJoinStep(op, qh, persistent ? 1u : 0u, 0, ((m->Flags & aqsSPC_PRIORITY) << 8) | aqsSLE_OP_GET,
                     m->FirstUnit, &entry);
  }
  const uint32_t code = joined ? aqmQOPGETSYNC : aqmQOPGET;
  // Each step runs only if the one before returned 0. After a failure the opWord is not moved to
  // completing, so the removal still counts as one to be undone.
  if (rc == 0) rc = aqqDeQueueMsg(op, qh, code, m);
  KJM_CRASH_POINT("store-get-dequeued");
  if (rc == 0) rc = aqhRemoveMsg(op, qh, m, code);
  KJM_CRASH_POINT("store-get-unchained");
  if (rc == 0 && joined) aqhRecordOperationLSN(op, entry);
  // From this store on the removal is finished and no longer undone. The fences keep the earlier
  // changes in front of it and the completing work behind it.
  if (rc == 0) {
    lcsStoreFence();
    s->OpWord = aqsOP_COMPLETING;
    lcsStoreFence();
    KJM_CRASH_POINT("store-get-removed");
    // The rest of the removal is done by the same routine that would finish it after a crash, so
    // both take one path.
    rc = aqhRecoverQueue(op, qh);
  }
  return rc;
}

// The cursor after a browsed step: position, lock, logical state.
ReturnCode browse_step(GetState &g, uint32_t step, Spc *m, const MessageDetails &d) {
  BrowseCursor *cursor = g.cursor;
  ReturnCode rc = 0;
  // Position and lock follow the first step only; while a complete message is assembled the cursor
  // stays on its first segment.
  if (step == 0) {
    // Must come before Position is overwritten, because the release finds the old message and the
    // owner of the logical lock there.
    if ((rc = aqhUnlockBrowseMsg(g.op, g.qh, cursor)) != 0) return rc;
    cursor->Position.Index = m->FirstUnit;
    std::memcpy(cursor->Position.Seqn, d.Seqn, sizeof d.Seqn);
    cursor->ResumePriority = static_cast<uint16_t>(m->Flags & aqsSPC_PRIORITY);
    cursor->Flags |= aqhBC_POSITIONED;
    if ((g.options & KJGMO_LOCK) != 0) {
      cursor->Flags |= aqhBC_LOCKED;
      m->Flags |= aqsSPC_BROWSE_LOCKED;
      // The lock on the first segment does not stop others from taking the later ones; the logical
      // lock does. The Locked fields are kept so that it can be released even after the segment
      // has gone.
      if ((m->Flags & aqsSPC_SEGMENT) != 0 && (g.options & KJGMO_COMPLETE_MSG) != 0) {
        rc = aqhLogicalMsgLock(g.op, d.GroupId, d.MsgSeqNumber, d.Seqn[0], d.Seqn[1], aqhLML_LOCK, nullptr, nullptr);
        if (rc != 0) return rc;
        std::memcpy(cursor->LockedGroupId, d.GroupId, sizeof d.GroupId);
        cursor->LockedMsgSeqNumber = d.MsgSeqNumber;
        cursor->LockedOffset = d.Offset;
        cursor->LockedMsgFlags = static_cast<uint32_t>(d.MsgFlags);
        cursor->LockedReportType = d.ReportKind;
        cursor->Flags |= aqhBC_LOGICAL_LOCK;
      }
    }
  }
  const uint32_t flags = static_cast<uint32_t>(d.MsgFlags);
  aqtGRPSEGSTATE &st = cursor->Logical;
  if ((flags & (KJMF_SEGMENT | KJMF_MSG_IN_GROUP)) != 0) {
    std::memcpy(st.GroupId, d.GroupId, sizeof st.GroupId);
    st.GroupIdHash = aqhIdHash16(d.GroupId);
    st.ReportType = d.ReportKind;
    st.MsgSeqNumber = d.MsgSeqNumber;
    st.Offset = d.Offset;
    st.State = flags & (kSegmentState | kGroupState);
    // After the last segment the logical message is done, and what remains open is at most the
    // group.
    if ((flags & KJMF_LAST_SEGMENT) != 0) st.State = flags & kGroupState;
    // The group ends with the last segment of its last message. An earlier segment of that message
    // keeps the group bit, as more segments are to come.
    if ((flags & KJMF_LAST_MSG_IN_GROUP) != 0 && ((flags & KJMF_LAST_SEGMENT) != 0 || (flags & KJMF_SEGMENT) == 0))
      st.State &= ~kGroupState;
    // Remembered as the place from which later browses in logical order scan for the next group.
    if (d.MsgSeqNumber == 1 && d.Offset == 0) {
      cursor->GroupStart = cursor->Position;
      cursor->GroupStartPriority = static_cast<int16_t>(cursor->ResumePriority);
      cursor->Flags |= aqhBC_LOGICAL_VALID | aqhBC_GROUP_START_INDEX;
    }
    // The state now names the part expected next. A segment at offset 100 with 50 bytes leads to
    // offset 150. A report may carry less data than the message it is about, so OriginalLength is
    // used for it.
    if ((st.State & kSegmentState) != 0) {
      st.Offset = d.Offset + static_cast<int32_t>(d.ReportKind != 0 ? static_cast<uint32_t>(d.OriginalLength)
                                                                      : d.DataLength);
    } else if ((st.State & kGroupState) != 0) {
      // A finished message 2 of an open group leads to message 3 at offset 0.
      st.MsgSeqNumber = d.MsgSeqNumber + 1;
      st.Offset = 0;
    }
  } else {
    // A message outside any group leaves no state to continue, so the next browse goes on from
    // Position.
    cursor->Flags &= ~aqhBC_LOGICAL_VALID;
  }
  return 0;
}

/*
 * One attempt: the steps of one message, or of every segment of a complete
 * message. 0 or the code of the step that ended it.
 */
ReturnCode attempt(GetState &g) {
  StoreOpContext *op = g.op;
  GetRequest *req = g.req;
  // req->Header points at g.work during an assembly, so the caller's header is kept here and put
  // back at the end.
  MessageHeader *const callerHeader = req->Header;
  uint8_t *const callerBuffer = static_cast<uint8_t *>(req->Buffer);
  uint32_t options = g.options;
  uint32_t match = g.match;
  uint32_t reportType = aqhREPORT_ANY;
  ReturnCode rc = 0;
  g.assembling = false;
  g.unfinished = false;
  for (uint32_t step = 0;; ++step) {
    adtQMSGD *found = nullptr;
    // The logical length is asked for in the first step, which also limits the expiry test of the
    // scan to that step.
    rc = aqhLocateMessage(op, g.qh, g.cursor, req, options, match, reportType, &found,
                          step == 0 ? &g.logicalLength : nullptr);
    if (rc != 0) break;
    adtQMSGD m = *found;
    Spc *spc = aqs::SpcOf(op, m.SpaceIndex);
    const MessageDetails &d = m.Details;
    req->ReturnedLength = d.DataLength;
    req->SegmentReturned = d.DataLength;
    const bool complete = (g.options & KJGMO_COMPLETE_MSG) != 0;
    const bool segment = (spc->Flags & aqsSPC_SEGMENT) != 0;
    if (step == 0) {
      // For a version-1 caller and a message with flags, a buffer of 1000 leaves 928 bytes for
      // data, and one of 50 leaves none.
      g.usable = req->BufferLength;
      if (callerHeader->MsgDesc.Version == KJMD_VERSION_1 && d.MsgFlags != 0)
        g.usable = g.usable > kVersion1Extra ? g.usable - kVersion1Extra : 0;
      // A complete message is measured as a whole: with 100 usable bytes and three segments of 50,
      // the length is 150 and the get is truncated although the first segment fits.
      const uint32_t length = complete && segment ? g.logicalLength : d.DataLength;
      if (g.usable < length) {
        g.truncated = true;
        // The data that fits is still returned, but the message stays on the queue and the cursor
        // does not move.
        if ((g.options & KJGMO_ACCEPT_TRUNCATED_MSG) == 0) {
          g.truncationFailed = true;
          g.remove = false;
        }
      }
      // Several segments are to be removed with no unit of work to undo a failure half way.
      // Persistent ones are refused; others are read completely first and removed in a second
      // pass. In that pass twoPass is already set, so readingPass stays false.
      if (complete && (d.MsgFlags & (KJMF_SEGMENT | KJMF_LAST_SEGMENT)) == KJMF_SEGMENT && g.remove &&
          (op->Thread == nullptr || op->Thread->InUnitOfWork == 0) && (spc->Flags & aqsSPC_EXPIRED) == 0) {
        if (d.Persistence == 1) {
          rc = arcE_UOW_NOT_AVAILABLE;
          break;
        }
        if (!g.twoPass) {
          g.twoPass = true;
          g.readingPass = true;
        }
      }
      reportType = d.ReportKind;
    }
    // With 120 usable bytes and three segments of 50, the steps copy 50, 50 and 20 bytes.
    const uint32_t length = g.usable < d.DataLength ? g.usable : d.DataLength;
    req->SegmentReturned = length;
    const bool removing = g.remove && !g.readingPass;
    // With 50 bytes returned so far and a segment of 30, the two totals passed are 80 and 50,
    // which puts the segment right behind the data before it.
    ReadRequest read{req->Header, callerBuffer, req->TotalReturned + length, req->TotalReturned, req->AuxBuffer,
                     req->AuxLength, 0};
    // The message is read before it is removed, as its units may be reused afterwards.
    if ((rc = aqqReadMsg(op, g.qh, &m, &read, removing ? aqqREAD_GET : aqqREAD_BROWSE)) != 0)
      break;
    bool expired = false;
    // Reached when the scan flagged the message or when the read found it expired. An expired
    // message ends the attempt after this step, even if it is the first segment of a complete one.
    if (step == 0 && (spc->Flags & aqsSPC_EXPIRED) != 0) {
      expired = true;
      g.expiredRemoval = true;
      g.twoPass = g.readingPass = false;
      if ((spc->Flags & kHeld) != 0) {
        g.repeat = true;
      } else {
        // The message is dropped for good and must not come back with a backout, so it is removed
        // outside the unit of work.
        if (op->Thread != nullptr) op->Thread->InUnitOfWork = 0;
        if ((rc = remove_message(g, spc)) != 0) break;
        // Without the report option the caller learns nothing of the expired message and the
        // search starts again. With it the message stays in the caller's buffers and the call
        // returns arcI_MSG_EXPIRED.
        if ((static_cast<uint32_t>(req->Header->MsgDesc.Report) & kReportExpiration) == 0) {
          g.repeat = true;
          if (req->AuxBuffer != nullptr && *req->AuxBuffer != nullptr) {
            // This buffer belongs to the message just dropped; pointer and length are reset so
            // that neither the next read nor the caller uses it again.
            xcsFreeMem(4, *req->AuxBuffer);
            *req->AuxBuffer = nullptr;
            if (req->AuxLength != nullptr) *req->AuxLength = 0;
          }
        }
      }
    }
    if (step > 0) {
      const KJMD &first = callerHeader->MsgDesc;
      const KJMD &now = req->Header->MsgDesc;
      // Data in different character sets or encodings cannot be handed over as one message. The
      // assembly stops before this segment is removed; if both differ, the character set is
      // reported.
      if (now.CodedCharSetId != first.CodedCharSetId || now.Encoding != first.Encoding) {
        rc = now.CodedCharSetId != first.CodedCharSetId ? static_cast<ReturnCode>(lrcW_INCONSISTENT_CCSIDS)
                                                        : static_cast<ReturnCode>(lrcW_INCONSISTENT_ENCODINGS);
        g.unfinished = true;
        break;
      }
    }
    bool removed = false;
    if (!expired && removing) {
      if ((rc = remove_message(g, spc)) != 0) break;
      removed = true;
      // The removal has cleared the message's browse lock, so the cursor must not go on claiming
      // it.
      if (g.cursor != nullptr && (g.cursor->Flags & aqhBC_LOCKED) != 0 && g.cursor->Position.Index == m.SpaceIndex &&
          (spc->Flags & aqsSPC_BROWSE_LOCKED) == 0)
        g.cursor->Flags &= ~aqhBC_LOCKED;
    }
    if (!removed && !expired && !g.truncationFailed && g.cursor != nullptr && (rc = browse_step(g, step, spc, d)) != 0)
      break;
    const bool more = complete && segment && !expired && (d.MsgFlags & KJMF_LAST_SEGMENT) == 0;
    if (complete && segment && !expired) {
      if (step == 0) {
        // From here on segments are found by group, sequence number and offset. With the browse
        // bits gone aqhLocateMessage takes its get-by-group path, for a browse too; g.remove still
        // decides whether anything is removed.
        options &= ~(kBrowseFirstOrNext | kUnderCursor | KJGMO_COMPLETE_MSG | aqhGO_ALL_MSGS_AVAILABLE |
                     aqhGO_ALL_SEGMENTS_AVAILABLE);
        options |= KJGMO_LOGICAL_ORDER;
        match = KJMO_MATCH_GROUP_ID | KJMO_MATCH_MSG_SEQ_NUMBER | KJMO_MATCH_OFFSET;
        // Copied after the first read, so it carries that segment's group and sequence number for
        // the next search, while the caller's header keeps describing the first segment.
        g.work = *callerHeader;
        req->Header = &g.work;
      } else if (callerHeader->MsgDesc.OriginalLength != -1) {
        callerHeader->MsgDesc.OriginalLength += d.OriginalLength;
      }
      g.usable = g.usable > length ? g.usable - length : 0;
      req->TotalReturned += length;
      // Names the offset of the next segment: one at offset 0 with 50 bytes leads to a search for
      // offset 50.
      g.work.MsgDesc.Offset += static_cast<int32_t>(d.ReportKind != 0 ? static_cast<uint32_t>(d.OriginalLength)
                                                                        : d.DataLength);
      g.assembling = true;
    }
    if (!more) break;
  }
  // The caller sees one whole message: its own header, marked as ending with the last segment, and
  // the full logical length even when less was copied.
  if (g.assembling) {
    g.unfinished = g.unfinished || rc != 0;
    req->Header = callerHeader;
    callerHeader->MsgDesc.MsgFlags |= KJMF_LAST_SEGMENT;
    req->ReturnedLength = g.logicalLength;
  }
  req->Buffer = callerBuffer;
  if (req->DataLength != nullptr) *req->DataLength = req->ReturnedLength;
  return rc;
}

}  // namespace

// Runs attempts until one gives a result that is not just a silently dropped expired message, then
// turns the outcome into the caller's return code. A complete non-persistent message outside a
// unit of work takes two attempts, one to read and one to remove.
extern "C" ReturnCode aqhGetMessage(StoreOpContext *op, QHandle *qh, BrowseCursor *cursor, GetRequest *req) noexcept {
  xtrFNC_ENTRY(KJFN_aqhGetMessage);
  ReturnCode rc = 0;
  GetState g{op, qh, cursor, req, req->Options, req->MatchOptions};
  aqhPrepareOperation(op);
  const bool firstOrNext = (g.options & kBrowseFirstOrNext) != 0;
  const bool logical = (g.options & KJGMO_LOGICAL_ORDER) != 0;
  if (cursor != nullptr && firstOrNext) {
    // Browse first, or the first browse with this cursor, fixes whether it runs in logical order
    // and forgets any group it was in. A later browse next must keep to that choice.
    if ((cursor->Flags & aqhBC_STARTED) == 0 || (g.options & KJGMO_BROWSE_FIRST) != 0) {
      cursor->Flags = (cursor->Flags | aqhBC_STARTED) & ~aqhBC_LOGICAL_ORDER;
      if (logical) cursor->Flags |= aqhBC_LOGICAL_ORDER;
      cursor->Logical = aqtGRPSEGSTATE{};
      cursor->Logical.MsgSeqNumber = 1;
    } else if (logical != ((cursor->Flags & aqhBC_LOGICAL_ORDER) != 0)) {
      rc = lrcE_INCONSISTENT_BROWSE;
    }
  }
  // Reads overwrite the descriptor, and with it the ids to match.
  const KJMD saved = req->Header->MsgDesc;
  while (rc == 0) {
    aqs::BeginChange(op->Section);
    if ((g.options & (KJGMO_SYNCPOINT | KJGMO_SYNCPOINT_IF_PERSISTENT)) != 0 && (rc = aqhJoinUnitOfWork(op)) != 0)
      break;
    // 2 leaves the decision to remove_message, which knows the persistence. It is set again on
    // each turn because dropping an expired message resets it to 0.
    if ((g.options & KJGMO_SYNCPOINT) == 0 && (g.options & KJGMO_SYNCPOINT_IF_PERSISTENT) != 0) op->Thread->InUnitOfWork = 2;
    g.remove = (g.options & kBrowseOptions) == 0 || (g.options & aqhGO_REMOVE_ALWAYS) != 0;
    g.truncated = g.truncationFailed = g.expiredRemoval = g.repeat = false;
    req->TotalReturned = 0;
    rc = attempt(g);
    // A change of character set or encoding still leads to the second pass: it removes the
    // segments before the change and ends with the same code.
    if (g.twoPass && g.readingPass && !g.truncationFailed &&
        (rc == 0 || rc == lrcW_INCONSISTENT_CCSIDS || rc == lrcW_INCONSISTENT_ENCODINGS)) {
      // The second pass takes the same logical message, now removing it.
      g.readingPass = false;
      // The descriptor now holds the ids the first pass read, so matching on them finds that
      // message again and not another one that also suits the request.
      g.match |= KJMO_MATCH_MSG_ID | KJMO_MATCH_GROUP_ID | KJMO_MATCH_MSG_SEQ_NUMBER | KJMO_MATCH_OFFSET;
      g.truncated = g.truncationFailed = false;
      req->TotalReturned = 0;
      rc = attempt(g);
    }
    if (!g.repeat || rc != 0) break;
    // Only the expired message went: the get looks again, from the descriptor it was given.
    req->Header->MsgDesc = saved;
    rc = 0;
  }
  // A browse that runs off the end gives up the lock on the message it last stood on.
  if (rc == arcE_NO_MSG_AVAILABLE && !g.remove && cursor != nullptr) {
    const ReturnCode r = aqhUnlockBrowseMsg(op, qh, cursor);
    if (r != 0) rc = r;
  }
  const bool ownUnitOfWork = (req->GetFlags & aqhGF_OWN_UNIT_OF_WORK) != 0;
  // Part of a message was taken inside the caller's unit of work, so the caller is told that the
  // unit is backed out. Stop codes pass through unchanged, as does the result when the unit is
  // marked as the get's own.
  if (g.unfinished && op->Thread != nullptr && op->Thread->InUnitOfWork != 0 && !ownUnitOfWork && !xcsIsStopCode(rc)) {
    rc = lrcE_BACKED_OUT;
  } else if (g.expiredRemoval && !g.repeat) {
    rc = arcI_MSG_EXPIRED;
  } else if (rc == 0 && g.truncated) {
    rc = g.truncationFailed ? static_cast<ReturnCode>(arcW_TRUNCATED_MSG_FAILED)
                            : static_cast<ReturnCode>(arcW_TRUNCATED_MSG_ACCEPTED);
  }
  xtrFNC_EXIT(KJFN_aqhGetMessage, rc);
  return rc;
}
