// Transaction identifiers at the switch boundary: the queue manager's own, the conversion
// to and from the switch's form with its checks, equality and the printable form.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "lqm/coordinator/xa_xids.h"

namespace {

XID Own(const char *qm) {
  XID x;
  EXPECT_EQ(tmiBuildOwnXID(&x, qm, static_cast<uint32_t>(std::strlen(qm))), 0);
  std::memcpy(x.Data, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  return x;
}

TEST(OwnXid, OnlyTheWholeNameWithTheExactLengthsAndBqualIsTheQueueManagersOwn) {
  const XID qm1 = Own("QM1");
  EXPECT_EQ(qm1.FormatId, 0x004D4A4B);
  EXPECT_EQ(qm1.GtridLength, 11);
  EXPECT_EQ(qm1.BqualLength, 4);
  EXPECT_EQ(std::memcmp(qm1.Data + 8, "QM1\0\0\0\1", 7), 0);

  struct Case {
    const char *what;
    XID xid;
    const char *qm;
    int own;
  };
  std::vector<Case> cases = {{"its own", qm1, "QM1", 1},
                             {"QM10's, seen by QM1", Own("QM10"), "QM1", 0},
                             {"QM1's, seen by QM10", qm1, "QM10", 0},
                             {"another queue manager's", Own("QM2"), "QM1", 0}};
  XID x = qm1;
  x.FormatId = 0x12345678;
  cases.push_back({"another format", x, "QM1", 0});
  x = qm1;
  x.Data[14] = 2;
  cases.push_back({"another bqual", x, "QM1", 0});
  x = qm1;
  x.BqualLength = 5;
  cases.push_back({"a longer bqual", x, "QM1", 0});
  x = qm1;
  x.GtridLength = 12;
  cases.push_back({"a longer gtrid", x, "QM1", 0});
  x = qm1;
  x.GtridLength = 65;
  cases.push_back({"a gtrid over 64", x, "QM1", 0});
  x = qm1;
  x.BqualLength = -1;
  cases.push_back({"a negative bqual", x, "QM1", 0});
  for (const Case &c : cases) EXPECT_EQ(tmiIsOwnXID(&c.xid, c.qm, static_cast<uint32_t>(std::strlen(c.qm))), c.own) << c.what;
  XID tooLong;
  EXPECT_EQ(tmiBuildOwnXID(&tooLong, std::string(57, 'Q').c_str(), 57), -1);
}

TEST(XidConversion, IdentifiersCrossTheSwitchBoundaryBothWaysAndBadOnesAreRefusedWhole) {
  static_assert(sizeof(struct xid_t) == 152 && sizeof(XID) == 140, "the two forms");
  const XID own = Own("QM1");
  struct xid_t platform;
  ASSERT_EQ(tmiXIDToPlatform(&own, &platform), 0);
  EXPECT_EQ(platform.formatID, 0x004D4A4BL);
  EXPECT_EQ(platform.gtrid_length, 11);
  EXPECT_EQ(platform.bqual_length, 4);
  XID back;
  ASSERT_EQ(tmiXIDFromPlatform(&platform, &back), 0);
  EXPECT_TRUE(tmiXIDEqual(&own, &back));
  EXPECT_EQ(std::memcmp(&own, &back, sizeof own), 0);

  const struct {
    const char *what;
    long formatID, gtrid, bqual;
  } bad[] = {{"gtrid over 64", 1, 65, 1},  {"negative gtrid", 1, -1, 1},       {"bqual over 64", 1, 1, 70},
             {"negative bqual", 1, 1, -5}, {"format beyond 32 bits", 1L << 40, 1, 1},
             {"huge lengths", 1, LONG_MAX, LONG_MIN}};
  for (const auto &c : bad) {
    struct xid_t p;
    std::memset(&p, 0x41, sizeof p);
    p.formatID = c.formatID;
    p.gtrid_length = c.gtrid;
    p.bqual_length = c.bqual;
    XID out;
    std::memset(&out, 0x7F, sizeof out);
    EXPECT_EQ(tmiXIDFromPlatform(&p, &out), -1) << c.what;
    const XID zero{};
    EXPECT_EQ(std::memcmp(&out, &zero, sizeof out), 0) << c.what;
  }
  // 64 and 64 fill the whole data and pass.
  struct xid_t full;
  std::memset(&full, 0x42, sizeof full);
  full.formatID = 7;
  full.gtrid_length = full.bqual_length = 64;
  XID x;
  EXPECT_EQ(tmiXIDFromPlatform(&full, &x), 0);
  XID invalid = own;
  invalid.GtridLength = 100;
  EXPECT_EQ(tmiXIDToPlatform(&invalid, &platform), -1);
  EXPECT_EQ(tmiXIDEqual(&invalid, &invalid), 0);
}

TEST(XidText, ThePrintableFormShowsValidIdentifiersAndOnlyTheLengthsOfOthers) {
  const XID own = Own("QM1");
  char text[tmiXID_TEXT_LENGTH];
  tmiFormatXID(&own, text);
  EXPECT_STREQ(text, "004D4A4B:0102030405060708514D31:00000001");
  XID bad = own;
  bad.GtridLength = 1000;
  tmiFormatXID(&bad, text);
  EXPECT_STREQ(text, "invalid(1000,4)");
  XID full{};
  full.GtridLength = full.BqualLength = 64;
  std::memset(full.Data, 0xFF, sizeof full.Data);
  tmiFormatXID(&full, text);
  EXPECT_EQ(std::strlen(text), 8u + 1 + 128 + 1 + 128);
}

}  // namespace
