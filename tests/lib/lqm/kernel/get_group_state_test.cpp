// Get group and segment state: the check and completion of a get's match options against what
// the handle has in progress, and the state a destructive get leaves behind.
#include <gtest/gtest.h>

#include <cstring>

#include "lqm/kernel/get_group_state.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/object_handles.h"

namespace {

// Holds the no-syncpoint option as well, so that a get with it agrees with the unit of work
// InProgress records by default.
constexpr uint32_t kLogical = kqiGMO_LOGICAL_ORDER | kqiGMO_NO_SYNCPOINT;

// The state between groups: the next message number is 1, not 0, because numbers in a group start
// at 1, while offsets start at 0.
ObjectHandle EmptyHandle() {
  ObjectHandle h{};
  h.Get.NextSequence = 1;
  return h;
}

// A handle in the middle of group 'G': next message 3, a segment of it expected at offset 200.
ObjectHandle InProgress(uint32_t state, uint32_t lastOptions = kLogical) {
  ObjectHandle h = EmptyHandle();
  std::memset(h.Get.GroupId, 'G', 24);
  h.Get.NextSequence = 3;
  // Only the segment bit makes an offset expected; with a group alone in progress the next message
  // starts at 0. kqiGS_IN_PROGRESS includes that bit, so it gives 200.
  h.Get.NextOffset = state & kqiGS_SEGMENT_IN_PROGRESS ? 200 : 0;
  h.Get.State = state;
  h.Get.ReportClass = 3;
  // A later get is compared with these options to tell whether it stays in the same unit of work.
  h.Get.LastGetOptions = lastOptions;
  return h;
}

TEST(GetGroupState, TheChecksRefuseCompleteOrWarnAsTheStateInProgressSays) {
  struct Row {
    const char *name;
    ObjectHandle handle;
    uint32_t options, match;
    int32_t sequence, offset;
    char group;  // the descriptor's group identifier byte, 0 for none
    ReturnCode rc;
    // Checked for refused rows too. A logical start asked for number 2 is refused, yet its match
    // options already have both the number and the offset added.
    uint32_t matchAfter;
  } rows[] = {
      {"sequence number 0", EmptyHandle(), kqiGMO_NO_SYNCPOINT, kqiMO_SEQUENCE, 0, 0, 0, lrcE_MSG_SEQ_NUMBER_ERROR, kqiMO_SEQUENCE},
      {"offset below 0", EmptyHandle(), kqiGMO_NO_SYNCPOINT, kqiMO_OFFSET, 1, -1, 0, lrcE_OFFSET_ERROR, kqiMO_OFFSET},
      {"zero identifiers drop their match", EmptyHandle(), kqiGMO_NO_SYNCPOINT, 0x7, 1, 0, 0, 0, 0},
      {"offset with complete message", EmptyHandle(), kqiGMO_NO_SYNCPOINT | kqiGMO_COMPLETE_MSG, kqiMO_OFFSET, 1, 0, 0,
       lrcE_MATCH_OPTIONS_ERROR, kqiMO_OFFSET},
      {"complete message asks for offset 0", EmptyHandle(), kqiGMO_NO_SYNCPOINT | kqiGMO_COMPLETE_MSG, 0, 1, 55, 0, 0,
       kqiMO_OFFSET},
      {"logical start takes 1 and 0", EmptyHandle(), kLogical, 0, 9, 9, 0, 0, kqiMO_SEQUENCE | kqiMO_OFFSET},
      {"logical start asked for 2", EmptyHandle(), kLogical, kqiMO_SEQUENCE, 2, 0, 0, lrcE_MATCH_OPTIONS_ERROR,
       kqiMO_SEQUENCE | kqiMO_OFFSET},
      {"logical continues the group", InProgress(kqiGS_GROUP_IN_PROGRESS), kLogical, 0, 1, 0, 0, 0,
       kqiMO_GROUP_ID | kqiMO_SEQUENCE | kqiMO_OFFSET},
      {"logical with another group", InProgress(kqiGS_GROUP_IN_PROGRESS), kLogical, kqiMO_GROUP_ID, 1, 0, 'X',
       lrcE_MATCH_OPTIONS_ERROR, kqiMO_GROUP_ID | kqiMO_SEQUENCE | kqiMO_OFFSET},
      {"logical in another unit of work", InProgress(kqiGS_GROUP_IN_PROGRESS),
       kqiGMO_LOGICAL_ORDER | kqiGMO_SYNCPOINT, 0, 1, 0, 0, lrcE_INCONSISTENT_UOW,
       kqiMO_GROUP_ID | kqiMO_SEQUENCE | kqiMO_OFFSET},
      {"not logical inside a group", InProgress(kqiGS_GROUP_IN_PROGRESS), kqiGMO_NO_SYNCPOINT, 0, 1, 0, 0,
       lrcW_INCOMPLETE_GROUP, 0},
      {"not logical inside a segmented message", InProgress(kqiGS_IN_PROGRESS), kqiGMO_NO_SYNCPOINT, 0, 1, 0, 0,
       lrcW_INCOMPLETE_MSG, 0},
      {"not logical, other unit of work", InProgress(kqiGS_GROUP_IN_PROGRESS), kqiGMO_SYNCPOINT, 0, 1, 0, 0,
       lrcW_INCONSISTENT_UOW, 0},
      {"a browse does not disturb", InProgress(kqiGS_GROUP_IN_PROGRESS), kqiGMO_BROWSE_NEXT | kqiGMO_NO_SYNCPOINT, 0,
       1, 0, 0, 0, 0},
  };
  // By reference and not const, since the check takes a pointer to a handle it may change.
  for (Row &row : rows) {
    SCOPED_TRACE(row.name);
    KJMD md{};
    md.MsgSeqNumber = row.sequence;
    md.Offset = row.offset;
    // Without a group byte the identifier stays all zero, which counts as no identifier.
    if (row.group != 0) std::memset(md.GroupId, row.group, 24);
    uint32_t match = row.match;
    EXPECT_EQ(kqiValidateGetGroupSegInfo(&row.handle, row.options, &match, &md), row.rc);
    EXPECT_EQ(match, row.matchAfter);
  }
}

TEST(GetGroupState, ALogicalGetTakesTheGroupItsReportClassAndTheNextNumberAndOffset) {
  ObjectHandle h = InProgress(kqiGS_IN_PROGRESS);
  KJMD md{};
  uint32_t match = 0;
  // Neither a match option nor a descriptor field is given, so all that is checked below was
  // filled in from the handle.
  ASSERT_EQ(kqiValidateGetGroupSegInfo(&h, kLogical, &match, &md), 0u);
  EXPECT_EQ(std::memcmp(md.GroupId, h.Get.GroupId, 24), 0);
  EXPECT_EQ(md.MsgSeqNumber, 3);
  EXPECT_EQ(md.Offset, 200);
  EXPECT_EQ(md.MsgType, KJMT_REPORT);
  EXPECT_EQ(md.Feedback, 259) << "report class 3: confirm on arrival";

  // Syncpoint if persistent inside a group: persistence follows the unit of the group's last get.
  for (uint32_t last : {kqiGMO_LOGICAL_ORDER | kqiGMO_SYNCPOINT, kqiGMO_LOGICAL_ORDER | kqiGMO_NO_SYNCPOINT}) {
    ObjectHandle g = InProgress(kqiGS_GROUP_IN_PROGRESS, last);
    KJMD d{};
    // Neither 0 nor 1, so a descriptor left untouched would fail both rounds.
    d.Persistence = 7;
    uint32_t m = 0;
    ASSERT_EQ(kqiValidateGetGroupSegInfo(&g, kqiGMO_LOGICAL_ORDER | kqiGMO_SYNCPOINT_IF_PERSISTENT, &m, &d), 0u);
    // A group begun under syncpoint must go on with persistent messages and one begun outside it
    // with nonpersistent ones, or this option would move the group into another unit of work
    // midway.
    EXPECT_EQ(d.Persistence, (last & kqiGMO_SYNCPOINT) != 0 ? 1 : 0);
  }
}

TEST(GetGroupState, GetsWalkSegmentsAndGroupsAndTheLastSegmentOfTheLastMessageEndsBoth) {
  ObjectHandle h = EmptyHandle();
  uint8_t group[24];
  std::memset(group, 'q', 24);
  // Plays one destructive get in logical order against the shared handle, so the calls below build
  // on each other and their order matters. The original length is given for the report alone.
  auto got = [&](int32_t seq, int32_t offset, int32_t flags, int32_t length, int32_t type = 8, int32_t original = 0) {
    KJMD md{};
    std::memcpy(md.GroupId, group, 24);
    md.MsgSeqNumber = seq;
    md.Offset = offset;
    md.MsgFlags = flags;
    md.MsgType = type;
    md.OriginalLength = original;
    EXPECT_EQ(kqiUpdateGetGroupSegState(&h, kLogical, &md, length), 0u);
  };
  got(1, 0, kqiMF_IN_GROUP | kqiMF_SEGMENT, 100);
  EXPECT_EQ(h.Get.State, kqiGS_IN_PROGRESS);
  EXPECT_EQ(h.Get.NextOffset, 100);
  EXPECT_EQ(h.Get.NextSequence, 1) << "still message 1 until its last segment";
  // 100 + 40 = 140: the report's own 10 bytes say nothing about how much of the message the
  // segment covered, and adding them would expect the next segment at 110.
  got(1, 100, kqiMF_IN_GROUP | kqiMF_SEGMENT, 10, KJMT_REPORT, 40);
  EXPECT_EQ(h.Get.NextOffset, 140) << "a report counts its original length";
  // The last segment ends the message but not the group, so the offset returns to 0 rather than
  // going on to 145, and the number moves to 2.
  got(1, 140, kqiMF_IN_GROUP | kqiMF_SEGMENT | kqiMF_LAST_SEGMENT, 5);
  EXPECT_EQ(h.Get.State, kqiGS_GROUP_IN_PROGRESS);
  EXPECT_EQ(h.Get.NextSequence, 2);
  EXPECT_EQ(h.Get.NextOffset, 0);
  // Not a segment, so it is a whole message; as the last in its group it takes the handle back to
  // the state of EmptyHandle.
  got(2, 0, kqiMF_IN_GROUP | kqiMF_LAST_IN_GROUP, 5);
  EXPECT_EQ(h.Get.State, 0u);
  EXPECT_EQ(h.Get.NextSequence, 1);
  EXPECT_EQ(kqiIsNoIdentifier(h.Get.GroupId), 1);
  EXPECT_EQ(h.Get.LastGetOptions, 0u);
  EXPECT_EQ(h.Get.SavedFlags, 0u) << "no unit of work: no backup";
}

TEST(GetGroupState, TheFirstGetUnderAUnitOfWorkBacksTheStateUp) {
  ObjectHandle h = InProgress(kqiGS_GROUP_IN_PROGRESS);
  KJMD md{};
  std::memset(md.GroupId, 'G', 24);
  md.MsgSeqNumber = 3;
  md.MsgFlags = kqiMF_IN_GROUP;
  // Being persistent is what puts this get under syncpoint, so the unit begins here, the handle's
  // last get having been outside one.
  md.Persistence = 1;
  ASSERT_EQ(kqiUpdateGetGroupSegState(&h, kqiGMO_LOGICAL_ORDER | kqiGMO_SYNCPOINT_IF_PERSISTENT, &md, 1), 0u);
  EXPECT_EQ(h.Get.SavedFlags, kqiGS_BACKUP_VALID);
  EXPECT_EQ(h.Get.SavedNextSequence, 3);
  EXPECT_EQ(h.Get.NextSequence, 4);
  EXPECT_EQ(h.Get.LastGetOptions, kqiGMO_LOGICAL_ORDER | kqiGMO_SYNCPOINT) << "syncpoint if persistent resolved";
  // The second get of the same unit. Were the backup taken again here it would hold 4, and a
  // backout that returns both messages would make the group go on after message 3.
  md.MsgSeqNumber = 4;
  ASSERT_EQ(kqiUpdateGetGroupSegState(&h, kqiGMO_LOGICAL_ORDER | kqiGMO_SYNCPOINT, &md, 1), 0u);
  EXPECT_EQ(h.Get.SavedNextSequence, 3) << "the backup is the state before the unit's first get";
}

}  // namespace
