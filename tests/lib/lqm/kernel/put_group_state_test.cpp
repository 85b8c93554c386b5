// Groups and segments put in logical order: the numbering a handle's state gives each put, the
// checks of a put against the group or message in progress, and what a put without logical
// order does to a handle that had one open.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../message_fixture.h"

namespace {

using kjmtest::MessageTest;
using kjmtest::Outcome;

constexpr int32_t kOutput = 0x10, kInput = 0x2;
constexpr uint32_t kLogical = kqiPMO_LOGICAL_ORDER;

class PutGroups : public MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    if (HasFatalFailure()) return;
    q_ = LocalQueue("GROUP.Q");
    ASSERT_NE(q_, nullptr);
  }
  struct Step {
    uint32_t options;
    int32_t flags;
    int32_t persistence = 0;
  };
  // A put of the step on the handle: its outcome, and the descriptor it left.
  Outcome PutStep(HQC h, const Step &s, KJMD *md, const std::string &data = "data!") {
    *md = kjmtest::DefaultDescriptor();
    md->MsgFlags = s.flags;
    md->Persistence = s.persistence;
    return Put(h, data, md, s.options);
  }
  QHandle *q_ = nullptr;
};

TEST_F(PutGroups, LogicalPutsTakeTheirGroupSequenceAndOffsetFromTheHandle) {
  const HQC h = Open(q_, kOutput | kInput);
  struct Row {
    int32_t flags;
    int32_t sequence, offset;
    int group;  // which group identifier, by order of appearance
  } rows[] = {
      {kqiMF_IN_GROUP, 1, 0, 1},
      {kqiMF_IN_GROUP | kqiMF_SEGMENT, 2, 0, 1},
      {kqiMF_IN_GROUP | kqiMF_SEGMENT | kqiMF_LAST_SEGMENT, 2, 5, 1},  // after a segment of 5 bytes
      {kqiMF_IN_GROUP | kqiMF_LAST_IN_GROUP, 3, 0, 1},
      {kqiMF_IN_GROUP, 1, 0, 2},  // the group ended: a new one
      {kqiMF_IN_GROUP | kqiMF_LAST_IN_GROUP, 2, 0, 2},
      {kqiMF_SEGMENT, 1, 0, 3},  // a segmented message of no group is a group of its own
      {kqiMF_LAST_SEGMENT, 1, 5, 3},
  };
  std::vector<std::string> groups;
  for (const Row &row : rows) {
    SCOPED_TRACE("flags " + std::to_string(row.flags));
    KJMD md{};
    ASSERT_EQ(PutStep(h, {kqiPMO_NO_SYNCPOINT | kLogical, row.flags}, &md).reason, 0);
    EXPECT_EQ(md.MsgSeqNumber, row.sequence);
    EXPECT_EQ(md.Offset, row.offset);
    const std::string group(reinterpret_cast<const char *>(md.GroupId), 24);
    if (groups.size() < static_cast<size_t>(row.group)) groups.push_back(group);
    EXPECT_EQ(group, groups[static_cast<size_t>(row.group - 1)]);
  }
  EXPECT_EQ(groups.size(), 3u);
  EXPECT_NE(groups[0], groups[1]);
  EXPECT_EQ(kqiHandleAddress(h)->Put.State, 0) << "every group and message complete";
}

TEST_F(PutGroups, APutThatDoesNotFitTheGroupOrMessageInProgressIsRefusedOrWarned) {
  const uint32_t out = kqiPMO_NO_SYNCPOINT, in = kqiPMO_SYNCPOINT;
  const Step groupOpen{out | kLogical, kqiMF_IN_GROUP}, messageOpen{out | kLogical, kqiMF_SEGMENT};
  struct Row {
    const char *name;
    Step before, put;
    int32_t compCode, reason;
  } rows[] = {
      {"a logical put outside the open group", groupOpen, {out | kLogical, 0}, 2, 2241},
      {"a logical put of a group while a message is open", messageOpen, {out | kLogical, kqiMF_IN_GROUP}, 2, 2242},
      {"a last-in-group put while a message of no group is open", messageOpen,
       {out | kLogical, kqiMF_SEGMENT | kqiMF_LAST_IN_GROUP}, 2, 2242},
      {"a logical put in another unit of work", groupOpen, {in | kLogical, kqiMF_IN_GROUP}, 2, 2245},
      {"a logical put of another persistence", groupOpen, {out | kLogical, kqiMF_IN_GROUP, 1}, 2, 2185},
      {"a plain put while a group is open", groupOpen, {out, 0}, 1, 2241},
      {"a plain put while a message is open", messageOpen, {out, 0}, 1, 2242},
      {"a plain put in another unit of work", groupOpen, {in, 0}, 1, 2245},
      {"a plain put of another persistence", groupOpen, {out, 0, 1}, 1, 2185},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const HQC h = Open(q_, kOutput);
    KJMD md{};
    ASSERT_EQ(PutStep(h, row.before, &md).reason, 0);
    const Outcome o = PutStep(h, row.put, &md);
    EXPECT_EQ(o.compCode, row.compCode);
    EXPECT_EQ(o.reason, row.reason);
    if (row.compCode == 1) {
      // The plain put went and emptied the state: the next logical put starts a new group.
      EXPECT_EQ(kqiHandleAddress(h)->Put.State, 0);
      ASSERT_EQ(PutStep(h, groupOpen, &md).reason, 0);
      EXPECT_EQ(md.MsgSeqNumber, 1);
    }
    kjmtest::Store().Backout(&context_);
  }
}

}  // namespace
