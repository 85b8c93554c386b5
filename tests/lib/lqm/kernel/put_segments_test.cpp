// Segmentation on put: when the kernel cuts a message, how large the segments are, what each
// carries, that headers and command structures stay whole, and that a cut that fails part-way
// leaves no segment behind, inside or outside a unit of work.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../message_fixture.h"
#include "lqm/kernel/put_segments.h"

namespace {

using kjmtest::Got;
using kjmtest::MessageTest;
using kjmtest::Outcome;
using kjmtest::Persistence;
using kjmtest::Store;

constexpr int32_t kOutput = 0x10, kInput = 0x2;

class PutSegments : public MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    if (HasFatalFailure()) return;
    q_ = LocalQueue("SEG.Q");
    ASSERT_NE(q_, nullptr);
    h_ = Open(q_, kOutput | kInput);
  }
  // Every message on the queue in logical order: "<length>@<offset>:<flags>" each.
  std::vector<Got> All() {
    std::vector<Got> all;
    for (Got g = Get(h_, kqiGMO_NO_SYNCPOINT | kqiGMO_LOGICAL_ORDER, 0, 65536); g.compCode != 2;
         g = Get(h_, kqiGMO_NO_SYNCPOINT | kqiGMO_LOGICAL_ORDER, 0, 65536))
      all.push_back(g);
    return all;
  }
  static std::string Shape(const std::vector<Got> &all) {
    std::string out;
    for (const Got &g : all)
      out += (out.empty() ? "" : " ") + std::to_string(g.data.size()) + "@" + std::to_string(g.md.Offset) + ":" +
             std::to_string(g.md.MsgFlags);
    return out;
  }
  QHandle *q_ = nullptr;
  HQC h_ = NULL_HQC;
};

KJMD Segmentable(int32_t persistence = 0) {
  KJMD md = kjmtest::DefaultDescriptor();
  md.MsgFlags = kqiMF_SEGMENTATION_ALLOWED;
  md.Persistence = persistence;
  return md;
}

TEST_F(PutSegments, SegmentsKeepRoomForADeadLetterHeaderWhenTheMaximaAreCloseAndShortMessagesStayWhole) {
  struct Row {
    const char *name;
    int32_t queueMax, qmgrMax;
    size_t length;
    const char *shape;
  } rows[] = {
      {"queue 1000, queue manager 1100: 1000 - 172 down to 16", 1000, 1100, 2000, "816@0:3 816@816:3 368@1632:7"},
      {"queue 1000, queue manager 1200: no reserve", 1000, 1200, 2000, "992@0:3 992@992:3 16@1984:7"},
      {"a message that fits both maxima is not cut", 4 * 1024 * 1024, 4 * 1024 * 1024, 100, "100@0:1"},
      {"16 bytes are never cut, whatever the maxima", 1000, 180, 16, "16@0:1"},
      {"17 bytes are, when the queue manager's maximum leaves less room", 1000, 180, 17, "17@0:7"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    q_->Attributes.Local.MaxMessageLength = row.queueMax;
    c_->MaxMsgLength = row.qmgrMax;
    KJMD md = Segmentable();
    ASSERT_EQ(Put(h_, std::string(row.length, 's'), &md).reason, 0);
    // The caller sees its own message: the first segment's identifier, the offset and flags it gave.
    EXPECT_EQ(md.Offset, 0);
    EXPECT_EQ(md.MsgFlags, kqiMF_SEGMENTATION_ALLOWED);
    const std::vector<Got> all = All();
    EXPECT_EQ(Shape(all), row.shape);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(std::memcmp(all[0].md.MsgId, md.MsgId, 24), 0);
    for (size_t i = 1; i < all.size(); ++i) {
      EXPECT_NE(std::memcmp(all[i].md.MsgId, md.MsgId, 24), 0) << "segment " << i << " has an identifier of its own";
      EXPECT_EQ(std::memcmp(all[i].md.GroupId, all[0].md.GroupId, 24), 0) << "one logical message";
    }
  }
}

TEST_F(PutSegments, HeadersAndCommandStructuresAreNeverSplitAndOneLargerThanASegmentIsRefused) {
  q_->Attributes.Local.MaxMessageLength = 1000;
  c_->MaxMsgLength = 1200;  // segments of 992
  // A command message: a header of 36 bytes and ten structures of 200.
  std::string pcf(36, '\0');
  const int32_t header[] = {1, 36, 1, 1, 1, 1, 0, 0, 10};
  std::memcpy(pcf.data(), header, sizeof header);
  for (int32_t i = 0; i < 10; ++i) {
    std::string p(200, static_cast<char>('a' + i));
    const int32_t fields[] = {5, 200, 1000 + i, 46};
    std::memcpy(p.data(), fields, sizeof fields);
    pcf += p;
  }
  KJMD md = Segmentable();
  std::memcpy(md.Format, "KJPCF   ", 8);
  ASSERT_EQ(Put(h_, pcf, &md).reason, 0);
  EXPECT_EQ(Shape(All()), "836@0:3 800@836:3 400@1636:7");

  // Chained headers at the front stay whole: 72, then one of 950 that does not fit beside it.
  auto chained = [](int32_t length, const char *next) {
    std::string h(static_cast<size_t>(length), '\0');
    std::memcpy(h.data(), "HDR ", 4);
    const int32_t fields[] = {2, length, 546, 0};
    std::memcpy(h.data() + 4, fields, sizeof fields);
    std::memcpy(h.data() + 20, next, 8);
    return h;
  };
  md = Segmentable();
  std::memcpy(md.Format, "KJHONE  ", 8);
  const std::string front = chained(72, "KJHTWO  ") + chained(950, "KJSTR   ");
  ASSERT_EQ(Put(h_, front + std::string(1000, 'd'), &md).reason, 0);
  EXPECT_EQ(Shape(All()), "72@0:3 992@72:3 958@1064:7");

  // A structure larger than any segment cannot be kept whole: the message is refused as too large.
  std::string big(36, '\0');
  const int32_t bigHeader[] = {1, 36, 1, 1, 1, 1, 0, 0, 1};
  std::memcpy(big.data(), bigHeader, sizeof bigHeader);
  std::string param(1500, 'p');
  const int32_t bigFields[] = {4, 1500, 3000, 819, 1480};
  std::memcpy(param.data(), bigFields, sizeof bigFields);
  md = Segmentable();
  std::memcpy(md.Format, "KJPCF   ", 8);
  EXPECT_EQ(Put(h_, big + param, &md).reason, 2030);
  EXPECT_EQ(Store().Held(q_), 0u);
}

TEST_F(PutSegments, ASegmentWithoutReportDataLeftAsksForTheReportWithoutData) {
  q_->Attributes.Local.MaxMessageLength = 1000;
  c_->MaxMsgLength = 1200;
  ASSERT_NE(LocalQueue("REPLY.Q"), nullptr);
  KJMD md = Segmentable();
  md.Report = 0x600000 | 0x1800;  // expiry and confirm on delivery, each with the first 100 bytes
  std::memcpy(md.ReplyToQ, kjmtest::Padded("REPLY.Q").data(), 48);
  ASSERT_EQ(Put(h_, std::string(2000, 'r'), &md).reason, 0);
  EXPECT_EQ(md.Report, 0x600000 | 0x1800) << "the caller's options are put back";
  std::vector<int32_t> reports;
  for (const Got &g : All()) reports.push_back(g.md.Report);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], 0x600000 | 0x1800);
  EXPECT_EQ(reports[1], 0x200000 | 0x800);
  EXPECT_EQ(reports[2], 0x200000 | 0x800);
}

TEST_F(PutSegments, APersistentMessageOutsideAUnitOfWorkIsCutInAUnitOfItsOwnThatCommitsOrBacksOutWhole) {
  q_->Attributes.Local.MaxMessageLength = 1000;
  c_->MaxMsgLength = 1200;
  const uint32_t options = c_->Options;
  KJMD md = Segmentable(1);
  ASSERT_EQ(Put(h_, std::string(2500, 'p'), &md).reason, 0);
  EXPECT_EQ(Persistence().Last("apiSyncPoint"), 4) << "committed by the put itself";
  EXPECT_EQ(Store().Held(q_), 3u);
  EXPECT_EQ(Store().Visible(q_), 0u) << "all three in the put's own unit of work";
  Store().Commit(&context_);
  EXPECT_EQ(Store().Visible(q_), 3u);
  EXPECT_EQ(c_->Options, options) << "the unlimited uncommitted messages end with the put";
  All();

  // The second segment fails: the put's unit backs out, nothing is taken off by hand.
  Store().failPutAt = Store().puts + 2;
  Store().failPutWith = lrcE_Q_SPACE_NOT_AVAILABLE;
  const uint32_t gets = Store().gets;
  md = Segmentable(1);
  EXPECT_EQ(Put(h_, std::string(2500, 'p'), &md).reason, 2056);
  EXPECT_EQ(Persistence().Last("apiSyncPoint"), 5);
  EXPECT_EQ(Store().gets, gets);
  Store().Backout(&context_);
  EXPECT_EQ(Store().Held(q_), 0u);
  EXPECT_EQ(c_->Options, options);
}

TEST_F(PutSegments, ANonPersistentMessageWhoseThirdSegmentFailsLeavesNoneOfItsSegments) {
  q_->Attributes.Local.MaxMessageLength = 1000;
  c_->MaxMsgLength = 1200;
  Store().failPutAt = Store().puts + 3;
  Store().failPutWith = lrcE_Q_FULL;
  KJMD md = Segmentable();
  EXPECT_EQ(Put(h_, std::string(2500, 'n'), &md).reason, 2053);
  EXPECT_EQ(Store().Held(q_), 0u) << "the two put are taken off again";
  EXPECT_EQ(Persistence().Count("apiSyncPoint"), 0u) << "no unit of work of its own";
  // A queue without room for every segment is refused before any is put.
  Store().failPutAt = 0;
  q_->Attributes.Local.MaxDepth = 2;
  EXPECT_EQ(Put(h_, std::string(2500, 'n'), &md).reason, 2053);
  EXPECT_EQ(Store().Held(q_), 0u);
}

TEST(SegmentWalk, TheWalkTakesWholeHeadersWhileTheyFitAndTheFullSizeOnceInTheData) {
  // A dead-letter header, a transmission header behind it, then data: segments of 500.
  std::string data(172, '\0');
  std::memcpy(data.data(), "DLH ", 4);
  const int32_t encoding = 546;
  std::memcpy(data.data() + 108, &encoding, 4);
  std::memcpy(data.data() + 116, "KJXMIT  ", 8);
  std::string xqh(428, '\0');
  std::memcpy(xqh.data(), "XQH ", 4);
  std::memcpy(xqh.data() + 128, &encoding, 4);
  std::memcpy(xqh.data() + 136, "KJSTR   ", 8);
  data += xqh + std::string(1000, 'd');
  kqiSegmentWalk walk{};
  std::memcpy(walk.Format, "KJDEAD  ", 8);
  walk.Encoding = 546;
  std::vector<uint32_t> lengths;
  for (uint32_t at = 0; at < data.size();) {
    const uint32_t n =
        kqiNextSegmentLength(&walk, reinterpret_cast<const uint8_t *>(data.data()) + at,
                             static_cast<uint32_t>(data.size() - at), 500);
    ASSERT_GT(n, 0u);
    lengths.push_back(n);
    at += n;
  }
  EXPECT_EQ(lengths, (std::vector<uint32_t>{172, 500, 500, 428}))
      << "the dead-letter header alone, as the transmission header would not fit beside it";
}

}  // namespace
