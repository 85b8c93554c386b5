/*
 * Put group and segment state (put_group_state.h): the checks of a put
 * against the handle's state, the numbering of a logical put, and the
 * state's move after a successful put.
 */
#include "lqm/kernel/put_group_state.h"

#include <cstring>

#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/resolution_paths.h"
#include "trace.h"

namespace {

constexpr int32_t kReport = 4;
// Either bit means a group or logical message is unfinished, so GroupId, LastPutOptions and
// LastPersistence still bind the next put.
constexpr int32_t kOpenAny = kqiPS_MESSAGE_OPEN | kqiPS_GROUP_OPEN;

bool logical(uint32_t options) { return (options & kqiPMO_LOGICAL_ORDER) != 0; }

// The unit-of-work choice of a put: one that names neither is outside any unit of work.
uint32_t unit_of(uint32_t options) {
  const uint32_t unit = options & (kqiPMO_SYNCPOINT | kqiPMO_NO_SYNCPOINT);
  return unit != 0 ? unit : kqiPMO_NO_SYNCPOINT;
}

// The message's persistence, the queue's default resolved.
int32_t persistence_of(const ObjectHandle *h, const KJMD *md) {
  // kqiPutIt validates before the queue's defaults are filled in, while LastPersistence is stored
  // after; without resolving 2 here, a put relying on the default would look inconsistent with its
  // predecessor.
  if (md->Persistence != 2) return md->Persistence;
  const QHandle *qh = kqiDefaultsQueue(h);
  return qh != nullptr ? qh->Attributes.Queue.DefaultPersistence : md->Persistence;
}

}  // namespace

// Changes neither the state nor the descriptor. kqiPutIt stops on a failure but carries on after a
// warning, which it returns if the put itself gives 0.
extern "C" ReturnCode kqiValidatePutGroupSegInfo(ObjectHandle *h, KernelPutOptions *opts, KJMD *md) noexcept {
  constexpr FunctionId fid = KJFN_kqiValidatePutGroupSegInfo;
  xtrFNC_ENTRY(fid);
  const PutGroupState &s = h->Put;
  const uint32_t options = opts->Options;
  const bool thisLogical = logical(options), lastLogical = logical(static_cast<uint32_t>(s.LastPutOptions));
  const int32_t flags = md->MsgFlags;
  ReturnCode warning = 0, failure = 0;
  if (!thisLogical && lastLogical) {
    if ((s.State & kqiPS_MESSAGE_OPEN) != 0)
      warning = lrcW_INCOMPLETE_MSG;
    else if ((s.State & kqiPS_GROUP_OPEN) != 0)
      warning = lrcW_INCOMPLETE_GROUP;
  }
  // In logical order the flags must continue what is open. With State 0xA (group and message
  // open), a put flagged in-group but not as a segment passes the group test and fails as an
  // incomplete message. Once a segment carried last-in-group, the remaining segments must carry it
  // too, and it cannot first appear midway through a message.
  if (thisLogical) {
    const bool message = (s.State & kqiPS_MESSAGE_OPEN) != 0, group = (s.State & kqiPS_GROUP_OPEN) != 0;
    if (message && !group && (flags & (kqiMF_SEGMENT | kqiMF_IN_GROUP)) != kqiMF_SEGMENT)
      failure = lrcE_INCOMPLETE_MSG;
    else if (group && (flags & kqiMF_IN_GROUP) == 0)
      failure = lrcE_INCOMPLETE_GROUP;
    else if (group && message && (flags & kqiMF_SEGMENT) == 0)
      failure = lrcE_INCOMPLETE_MSG;
    else if ((s.State & kqiPS_LAST_IN_GROUP) != 0 && (flags & kqiMF_LAST_IN_GROUP) == 0)
      failure = lrcE_INCOMPLETE_MSG;
    else if ((s.State & kqiPS_LAST_IN_GROUP) == 0 && message && (flags & kqiMF_LAST_IN_GROUP) != 0)
      failure = lrcE_INCOMPLETE_MSG;
  }
  // With nothing open the last put's options and persistence no longer matter. A mismatch fails a
  // logical put; otherwise it replaces the incomplete-group or incomplete-message warning chosen
  // above.
  if (failure == 0 && (s.State & kOpenAny) != 0 && (thisLogical || lastLogical)) {
    ReturnCode found = 0;
    if (unit_of(options) != unit_of(static_cast<uint32_t>(s.LastPutOptions)))
      found = thisLogical ? lrcE_INCONSISTENT_UOW : lrcW_INCONSISTENT_UOW;
    else if (persistence_of(h, md) != s.LastPersistence)
      found = thisLogical ? lrcE_INCONSISTENT_PERSISTENCE : lrcW_INCONSISTENT_PERSISTENCE;
    if (thisLogical)
      failure = found;
    else if (found != 0)
      warning = found;
  }
  const ReturnCode rc = failure != 0 ? failure : warning;
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiSetMDForGroupSegPut(ObjectHandle *h, KernelPutOptions *opts, KJMD *md) noexcept {
  constexpr FunctionId fid = KJFN_kqiSetMDForGroupSegPut;
  xtrFNC_ENTRY(fid);
  if (logical(opts->Options)) {
    const PutGroupState &s = h->Put;
    // Clearing the identifier keeps one left in the caller's descriptor from a previous put out of
    // a new group.
    if ((s.State & kOpenAny) != 0)
      std::memcpy(md->GroupId, s.GroupId, sizeof md->GroupId);
    else
      std::memset(md->GroupId, 0, sizeof md->GroupId);
    md->Offset = (s.State & kqiPS_MESSAGE_OPEN) != 0 ? s.NextOffset : 0;
    md->MsgSeqNumber = (s.State & kqiPS_GROUP_OPEN) != 0 ? s.NextSequence : 1;
  }
  xtrFNC_EXIT(fid, 0);
  return 0;
}

extern "C" ReturnCode kqiUpdatePutGroupSegState(ObjectHandle *h, uint32_t options, const KJMD *md, int32_t keepGroup,
                                                int32_t dataLength) noexcept {
  constexpr FunctionId fid = KJFN_kqiUpdatePutGroupSegState;
  xtrFNC_ENTRY(fid);
  PutGroupState &s = h->Put;
  // The copy must precede every change below. The held flag stops later puts of the same unit from
  // overwriting it with a half-advanced state.
  if ((s.SavedFlags & kqiPS_COPY_HELD) == 0 && (options & kqiPMO_SYNCPOINT) != 0) {
    std::memcpy(s.SavedGroupId, s.GroupId, sizeof s.SavedGroupId);
    s.SavedNextSequence = s.NextSequence;
    s.SavedNextOffset = s.NextOffset;
    s.SavedState = s.State;
    s.SavedFlags |= kqiPS_COPY_HELD;
  }
  const int32_t flags = md->MsgFlags;
  // An ungrouped, unsegmented put with nothing open leaves the state alone.
  if ((s.State & kOpenAny) != 0 || (flags & kqiMF_GROUP_OR_SEGMENT) != 0) {
    if ((flags & kqiMF_SEGMENT) == 0 || (flags & kqiMF_LAST_SEGMENT) != 0) {
      s.NextOffset = 0;
      s.State &= ~kqiPS_MESSAGE_OPEN;
    } else {
      // A report about a segment covers the segment's original length, not its own data.
      const int64_t covered = md->MsgType == kReport ? md->OriginalLength : dataLength;
      // A 100-byte segment at offset 200 makes the next offset 300.
      s.NextOffset = static_cast<int32_t>(static_cast<int64_t>(md->Offset) + covered);
      s.State |= kqiPS_MESSAGE_OPEN;
    }
    const bool complete = (s.State & kqiPS_MESSAGE_OPEN) == 0;
    // Last-in-group closes the group only once its message is complete, so a segmented last
    // message keeps the group open until its last segment.
    if ((flags & kqiMF_IN_GROUP) == 0 || ((flags & kqiMF_LAST_IN_GROUP) != 0 && complete)) {
      s.NextSequence = 1;
      s.State &= ~(kqiPS_GROUP_OPEN | kqiPS_LAST_IN_GROUP);
    } else {
      // The message flags are copied straight into State, which relies on both using the same bit
      // values for these two.
      s.State = (s.State & ~(kqiPS_GROUP_OPEN | kqiPS_LAST_IN_GROUP)) |
                (flags & (kqiPS_GROUP_OPEN | kqiPS_LAST_IN_GROUP));
      // Segments of one message share its number: message 3 in two segments leaves 3 after the
      // first and 4 after the second.
      s.NextSequence = complete ? md->MsgSeqNumber + 1 : md->MsgSeqNumber;
    }
    s.LastPutOptions = static_cast<int32_t>(options);
    s.LastPersistence = md->Persistence;
    if ((s.State & kOpenAny) == 0)
      std::memset(s.GroupId, 0, sizeof s.GroupId);
    else if (keepGroup == 0)
      std::memcpy(s.GroupId, md->GroupId, sizeof s.GroupId);
  }
  xtrFNC_EXIT(fid, 0);
  return 0;
}
