/*
 * Get group and segment state (get_group_state.h).
 *
 * Records: the handle's GetGroupState, written only by its connection's
 * thread; the caller's descriptor and match options.
 */
#include "lqm/kernel/get_group_state.h"

#include <cstring>

#include "lqm/kernel/message_context.h"
#include "lqm/kernel/object_handles.h"
#include "trace.h"

namespace {

constexpr int32_t kReport = 4;
// Indexed by report class 1 to 4, the reverse of kqiReportClass: 259 gives class 3 and class 3
// gives 259 back. Class 1 covers every other feedback, so no single value can be restored and it
// yields 0.
constexpr int32_t kFeedbackOfClass[] = {0, 0, 258, 259, 260};

// True for an unsegmented message as well as for the last segment, so callers can treat both as
// the end of one logical message.
bool whole_segment_done(int32_t flags) {
  return (flags & kqiMF_SEGMENT) == 0 || (flags & kqiMF_LAST_SEGMENT) != 0;
}

// A logical-order get with a group or segmented message in progress takes what is expected next.
ReturnCode continue_in_progress(const GetGroupState &g, uint32_t options, uint32_t *match, KJMD *md) {
  bool equal = true;
  // The same pattern serves group, sequence number and offset: a field the caller did not ask to
  // match is filled from the state and its match bit set, while one the caller did supply must
  // equal the expected value.
  if ((*match & kqiMO_GROUP_ID) == 0) {
    *match |= kqiMO_GROUP_ID;
    std::memcpy(md->GroupId, g.GroupId, sizeof md->GroupId);
    const uint32_t reportClass = g.ReportClass;
    const bool report = reportClass >= 1 && reportClass <= 4;
    md->MsgType = report ? kReport : 0;
    md->Feedback = report ? kFeedbackOfClass[reportClass] : 0;
  } else {
    equal = std::memcmp(md->GroupId, g.GroupId, sizeof md->GroupId) == 0;
  }
  if ((*match & kqiMO_SEQUENCE) == 0) {
    *match |= kqiMO_SEQUENCE;
    md->MsgSeqNumber = g.NextSequence;
  } else {
    equal = equal && md->MsgSeqNumber == g.NextSequence;
  }
  if ((*match & kqiMO_OFFSET) == 0) {
    *match |= kqiMO_OFFSET;
    md->Offset = g.NextOffset;
  } else {
    equal = equal && md->Offset == g.NextOffset;
  }
  if (!equal) return lrcE_MATCH_OPTIONS_ERROR;
  if ((options & kqiGMO_SYNCPOINT_IF_PERSISTENT) != 0) {
    // LastGetOptions holds the resolved choice, so testing the syncpoint bit is enough. Asking for
    // persistence 1 or 0 keeps the next message on the same side of the unit of work as the
    // previous one.
    md->Persistence = (g.LastGetOptions & kqiGMO_SYNCPOINT) != 0 ? 1 : 0;
  } else if ((options & kqiGMO_UNIT_OF_WORK_BITS) != (g.LastGetOptions & kqiGMO_UNIT_OF_WORK_BITS)) {
    return lrcE_INCONSISTENT_UOW;
  }
  return 0;
}

}  // namespace

extern "C" uint32_t kqiReportClass(const KJMD *md) noexcept {
  if (md->MsgType != kReport) return 0;
  switch (md->Feedback) {
    case 258: return 2;
    case 259: return 3;
    case 260: return 4;
    default: return 1;
  }
}

extern "C" ReturnCode kqiValidateGetGroupSegInfo(ObjectHandle *handle, uint32_t options, uint32_t *match,
                                                 KJMD *md) noexcept {
  xtrFNC_ENTRY(KJFN_kqiValidateGetGroupSegInfo);
  const GetGroupState &g = handle->Get;
  ReturnCode error = 0, warning = 0;
  // Blank identifiers must lose their match bits first, because the in-progress path reads a
  // cleared group bit as leave to fill in the group.
  if (kqiIsNoIdentifier(md->MsgId) != 0) *match &= ~kqiMO_MSG_ID;
  if (kqiIsNoIdentifier(md->CorrelId) != 0) *match &= ~kqiMO_CORREL_ID;
  if (kqiIsNoIdentifier(md->GroupId) != 0) *match &= ~kqiMO_GROUP_ID;
  if ((*match & kqiMO_SEQUENCE) != 0 && (md->MsgSeqNumber < 1 || md->MsgSeqNumber > kqiMAX_SEQUENCE))
    error = lrcE_MSG_SEQ_NUMBER_ERROR;
  else if ((*match & kqiMO_OFFSET) != 0 && (md->Offset < 0 || md->Offset > kqiMAX_SEQUENCE))
    error = lrcE_OFFSET_ERROR;
  const bool browse = (options & kqiGMO_BROWSE) != 0;
  const bool inProgress = (g.State & kqiGS_IN_PROGRESS) != 0;
  if (error == 0 && (options & kqiGMO_LOGICAL_ORDER) == 0) {
    if ((options & kqiGMO_COMPLETE_MSG) != 0) {
      // A complete message is fetched from its start, so the offset match is claimed here and a
      // caller's own offset match is refused, even for offset 0.
      if ((*match & kqiMO_OFFSET) != 0) {
        error = lrcE_MATCH_OPTIONS_ERROR;
      } else {
        *match |= kqiMO_OFFSET;
        md->Offset = 0;
      }
    }
    // A destructive get out of logical order while a logical sequence is unfinished still goes
    // ahead, with a warning. A unit-of-work mismatch takes precedence over the incomplete message
    // or group warning.
    if (inProgress && (g.LastGetOptions & kqiGMO_LOGICAL_ORDER) != 0 && !browse) {
      if ((options & kqiGMO_SYNCPOINT_IF_PERSISTENT) == 0 &&
          (options & kqiGMO_UNIT_OF_WORK_BITS) != (g.LastGetOptions & kqiGMO_UNIT_OF_WORK_BITS))
        warning = lrcW_INCONSISTENT_UOW;
      else
        warning = (g.State & kqiGS_SEGMENT_IN_PROGRESS) != 0 ? lrcW_INCOMPLETE_MSG : lrcW_INCOMPLETE_GROUP;
    }
  } else if (error == 0 && !browse) {
    if (inProgress) {
      error = continue_in_progress(g, options, match, md);
    } else {
      if ((*match & kqiMO_SEQUENCE) == 0) {
        *match |= kqiMO_SEQUENCE;
        md->MsgSeqNumber = 1;
      }
      if ((*match & kqiMO_OFFSET) == 0) {
        *match |= kqiMO_OFFSET;
        md->Offset = 0;
      }
      // With nothing in progress, a logical-order get must begin at sequence 1, offset 0; a caller
      // matching on sequence 2 is refused.
      if (md->MsgSeqNumber != 1 || md->Offset != 0) error = lrcE_MATCH_OPTIONS_ERROR;
    }
  }
  const ReturnCode rc = error != 0 ? error : warning;
  xtrFNC_EXIT(KJFN_kqiValidateGetGroupSegInfo, rc);
  return rc;
}

extern "C" ReturnCode kqiUpdateGetGroupSegState(ObjectHandle *handle, uint32_t options, const KJMD *md,
                                                int32_t dataLength) noexcept {
  xtrFNC_ENTRY(KJFN_kqiUpdateGetGroupSegState);
  GetGroupState &g = handle->Get;
  const bool persistent = md->Persistence == 1;
  const bool underUnit =
      (options & kqiGMO_SYNCPOINT) != 0 || ((options & kqiGMO_SYNCPOINT_IF_PERSISTENT) != 0 && persistent);
  // The copy is taken before anything below changes the state, and the valid bit stops later gets
  // from overwriting it with a mid-unit position.
  if ((g.SavedFlags & kqiGS_BACKUP_VALID) == 0 && underUnit) {
    std::memcpy(g.SavedGroupId, g.GroupId, sizeof g.GroupId);
    g.SavedNextSequence = g.NextSequence;
    g.SavedNextOffset = g.NextOffset;
    g.SavedState = g.State;
    g.SavedReportClass = g.ReportClass;
    g.SavedFlags |= kqiGS_BACKUP_VALID;
  }
  const int32_t flags = md->MsgFlags;
  if ((g.State & kqiGS_IN_PROGRESS) != 0 || (flags & (kqiMF_SEGMENT | kqiMF_IN_GROUP)) != 0) {
    if (whole_segment_done(flags)) {
      g.NextOffset = 0;
      g.State &= ~kqiGS_SEGMENT_IN_PROGRESS;
    } else {
      // A report advances by the original message's length, not by the data it carries. A segment
      // at offset 1000 with length 500 makes the next offset 1500.
      const int64_t length = md->MsgType == kReport ? md->OriginalLength : dataLength;
      g.NextOffset = static_cast<int32_t>(static_cast<int64_t>(md->Offset) + length);
      g.State |= kqiGS_SEGMENT_IN_PROGRESS;
    }
    // The group ends with the final segment of its last message. Within a group, an unfinished
    // segment of message 3 keeps the next sequence at 3; its last segment moves it to 4.
    if ((flags & kqiMF_IN_GROUP) == 0 || ((flags & kqiMF_LAST_IN_GROUP) != 0 && whole_segment_done(flags))) {
      g.NextSequence = 1;
      g.State &= ~kqiGS_GROUP_IN_PROGRESS;
    } else {
      g.State |= kqiGS_GROUP_IN_PROGRESS;
      g.NextSequence = md->MsgSeqNumber + (whole_segment_done(flags) ? 1 : 0);
    }
    // Stored resolved, so later gets can compare unit-of-work bits directly: 0x9000 becomes 0x8002
    // for a persistent message and 0x8004 otherwise.
    uint32_t last = options;
    if ((last & kqiGMO_SYNCPOINT_IF_PERSISTENT) != 0)
      last = (last & ~kqiGMO_SYNCPOINT_IF_PERSISTENT) | (persistent ? kqiGMO_SYNCPOINT : kqiGMO_NO_SYNCPOINT);
    g.LastGetOptions = last;
    // Tests the bits as just updated, so finishing the last message clears the group, class and
    // options together.
    if ((g.State & kqiGS_IN_PROGRESS) != 0) {
      std::memcpy(g.GroupId, md->GroupId, sizeof g.GroupId);
      g.ReportClass = kqiReportClass(md);
    } else {
      std::memset(g.GroupId, 0, sizeof g.GroupId);
      g.ReportClass = 0;
      g.LastGetOptions = 0;
    }
  }
  xtrFNC_EXIT(KJFN_kqiUpdateGetGroupSegState, 0);
  return 0;
}
