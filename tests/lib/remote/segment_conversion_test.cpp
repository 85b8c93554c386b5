// Conversion of segments for a big-endian EBCDIC partner: the segment table by
// type, initial data both ways, client call segments, the header chain walked
// by format name with each converter's reason, and the CCSID pair asked of the
// code-page service once per session.
#include "conversion/segment_conversion.h"

#include <cstring>

#include "common_services.h"
#include "conversion_fixture.h"
#include "kjm_rc.h"
#include "kjm_test.h"
#include "session/channel_session.h"

namespace {

using convtest::Builder;
using convtest::Bytes;
using convtest::CountingService;
using convtest::Get16;
using convtest::Get32;
using convtest::Text;

class SegmentConversion : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &handle_), 0u);
    rrxInitWorkArea(&wa_, "QM1");
    session_.Options = rrsOPT_LATER_STRUCTURES;
    rrxInitConversionState(&state_, 819, 273);
    state_.Session = &session_;
    CountingService::Reset();
    state_.Service = &CountingService::kService;
  }
  void TearDown() override {
    EXPECT_EQ(xcsTerminate(handle_, xcsTERM_NO_SUBPOOL), 0u);
    KjmTest::TearDown();
  }
  // A partner's segment into this side's form.
  ReturnCode Receive(Bytes &s) {
    uint8_t order = 0;
    uint32_t ccsid = 0;
    return rriConvert(&wa_, &state_, s.data(), static_cast<uint32_t>(s.size()), rrtBYTE_ORDER_REVERSED, 819,
                      &order, &ccsid);
  }
  ReturnCode Send(Bytes &s, uint32_t ccsid = 500) {
    uint8_t order = 0;
    uint32_t prior = 0;
    return rriConvert(&wa_, &state_, s.data(), static_cast<uint32_t>(s.size()), rrtBYTE_ORDER_NORMAL, ccsid,
                      &order, &prior);
  }
  ConversionContext Context(uint32_t from, int32_t fromEncoding, const std::string &format) {
    ConversionContext c{};
    c.State = &state_;
    c.LocalCcsid = 819;
    c.SegmentSourceCcsid = c.SourceCcsid = from;
    c.SegmentSourceEncoding = c.SourceEncoding = fromEncoding;
    std::memcpy(c.Format, format.data(), 8);
    c.TargetCcsid = 819;
    c.TargetEncoding = 546;
    return c;
  }
  SubpoolHandle handle_{};
  ChannelWorkArea wa_;
  ChannelSession session_{};
  ChannelConversionState state_;
};

TEST_F(SegmentConversion, SegmentAlreadyInTheTargetFormChangesOnlyItsCcsidField) {
  for (int type : {rrtSEG_INITIAL_DATA, rrtSEG_MESSAGE, rrtSEG_STATUS, 0x85, 0x88}) {
    Builder b(200, false, false);
    b.header(static_cast<uint8_t>(type), rrtCF_FIRST, 819);
    for (size_t i = 28; i < b.b.size(); ++i) b.b[i] = static_cast<uint8_t>(i * 7);
    Bytes before = b.b;
    ASSERT_EQ(Receive(b.b), 0) << int(type);
    EXPECT_EQ(b.b, before) << int(type);
  }
  EXPECT_EQ(CountingService::compatible, 0) << "no code pages differ, nothing to ask";
}

TEST_F(SegmentConversion, SegmentTableByType) {
  struct Case {
    const char *what;
    uint8_t type;
    uint32_t length;
    std::vector<size_t> swapped;    // 32-bit words
    std::vector<size_t> untouched;  // 32-bit words left as they were
  };
  const Case cases[] = {
      {"status of 40 bytes", rrtSEG_STATUS, 40, {28, 32, 36}, {}},
      {"heartbeat, a partial last word", rrtSEG_HEARTBEAT, 43, {28, 32, 36}, {}},
      {"resynchronisation", rrtSEG_RESYNC, 40, {28, 32}, {36}},
      {"security", rrtSEG_SECURITY, 40, {28}, {32, 36}},
      {"ping", rrtSEG_PING, 40, {}, {28, 32, 36}},
      {"open reply of 44 bytes: header words only", 0x93, 44, {32, 36, 40}, {28}},
      {"close", 0x84, 48, {32, 36, 40, 44}, {28}},
      {"a type between requests and replies", 0x8D, 48, {}, {28, 32, 36, 40, 44}},
  };
  for (const Case &c : cases) {
    Builder b(c.length);
    b.header(c.type, rrtCF_ERROR_DATA, 500);
    for (size_t at = 28; at + 4 <= c.length; at += 4) b.u32(at, 0x01020300u + static_cast<uint32_t>(at));
    if (c.length % 4 != 0) b.b[c.length - 1] = 0x5A;
    Bytes before = b.b;
    ASSERT_EQ(Receive(b.b), 0) << c.what;
    EXPECT_EQ(b.b[8], rrtBYTE_ORDER_REVERSED) << c.what;
    EXPECT_EQ(Text(b.b, 0, 4), "TSH ") << c.what;
    EXPECT_EQ(Get16(&b.b[24], false), 819) << c.what;
    EXPECT_EQ(Get32(&b.b[20], false), 273u) << c.what << ": the encoding field is swapped";
    for (size_t at : c.swapped) EXPECT_EQ(Get32(&b.b[at], false), Get32(&before[at], true)) << c.what << " @" << at;
    for (size_t at : c.untouched) EXPECT_EQ(Get32(&b.b[at], true), Get32(&before[at], true)) << c.what << " @" << at;
    if (c.length % 4 != 0) {
      EXPECT_EQ(b.b.back(), 0x5A) << c.what;
    }
  }
}

TEST_F(SegmentConversion, InitialDataFromTheEbcdicPartnerAndBackAgain) {
  Builder b(132);
  b.header(rrtSEG_INITIAL_DATA, 0, 500).str(28, "ID  ", 4);
  b.b[32] = 5;
  b.u16(38, 50).u32(40, 32766).u32(44, 4194304).u32(48, 999999999).str(52, "TO.QM1", 20);
  b.u16(74, 500).str(76, "QM2", 48).u32(124, 300).u16(128, 7);
  ASSERT_EQ(Receive(b.b), 0);
  const Bytes &s = b.b;
  EXPECT_EQ(Text(s, 28, 4), "ID  ");
  EXPECT_EQ(Get16(&s[38], false), 50);
  EXPECT_EQ(Get32(&s[40], false), 32766u);
  EXPECT_EQ(Get32(&s[44], false), 4194304u);
  EXPECT_EQ(Get32(&s[48], false), 999999999u);
  EXPECT_EQ(Text(s, 52, 20), "TO.QM1              ");
  EXPECT_EQ(Get16(&s[74], false), 500);
  EXPECT_EQ(Text(s, 76, 3), "QM2");
  EXPECT_EQ(Get32(&s[124], false), 300u);
  EXPECT_EQ(Get16(&s[128], false), 7);

  // Ours to the partner: the partner's own bytes again, apart from the CCSID it now names.
  Bytes local = s;
  ASSERT_EQ(Send(local), 0);
  Builder expected(132);
  expected.header(rrtSEG_INITIAL_DATA, 0, 500).str(28, "ID  ", 4);
  expected.b[32] = 5;
  expected.u16(38, 50).u32(40, 32766).u32(44, 4194304).u32(48, 999999999).str(52, "TO.QM1", 20);
  expected.u16(74, 500).str(76, "QM2", 48).u32(124, 300).u16(128, 7);
  EXPECT_EQ(local, expected.b);
}

TEST_F(SegmentConversion, InitialDataTextRules) {
  struct Case {
    const char *what;
    uint8_t flags;
    uint8_t indicators;
    int32_t callingSide;
    int32_t convertsOutgoing;
    bool nameConverted;
    bool eyeCatcherConverted;
  };
  const Case cases[] = {
      {"plain", 0, 0, 0, 0, true, true},
      {"calling side that does not convert its own", 0, 0, 1, 0, false, true},
      {"calling side that converts", 0, 0, 1, 1, true, true},
      {"error data with the conversion indicator: no text", rrtCF_ERROR_DATA, rrtIDE_CONVERT, 0, 0, false, false},
      {"error data for another reason", rrtCF_ERROR_DATA, rrtIDE_BATCH_SIZE, 0, 0, true, true},
  };
  for (const Case &c : cases) {
    Builder b(72);
    b.header(rrtSEG_INITIAL_DATA, c.flags, 500).str(28, "ID  ", 4).str(52, "CHL", 20);
    b.b[32] = 2;
    b.b[35] = c.indicators;
    state_.CallingSide = c.callingSide;
    state_.ConvertsOutgoing = c.convertsOutgoing;
    Bytes raw = b.b;
    ASSERT_EQ(Receive(b.b), 0) << c.what;
    EXPECT_EQ(Text(b.b, 52, 3) == "CHL", c.nameConverted) << c.what;
    EXPECT_EQ(Text(b.b, 28, 4) == "ID  ", c.eyeCatcherConverted) << c.what;
    if (!c.nameConverted) {
      EXPECT_EQ(Text(b.b, 52, 20), Text(raw, 52, 20)) << c.what;
    }
  }
}

TEST_F(SegmentConversion, OurSegmentsGoOutWithEbcdicEyeCatchers) {
  Builder b(56, false, false);
  b.header(rrtSEG_USERID, 0, 819).str(28, "UID ", 4).str(32, "ALICE", 24);
  ASSERT_EQ(Send(b.b, 37), 0);
  EXPECT_EQ(b.b[0], 0xE3);  // "TSH " in EBCDIC
  EXPECT_EQ(Text(b.b, 28, 4), "\xE4\xC9\xC4\x40");
  EXPECT_EQ(b.b[32], convtest::Ebcdic('A'));
  EXPECT_EQ(b.b[8], rrtBYTE_ORDER_NORMAL);
  EXPECT_EQ(Get16(&b.b[24], true), 37);
}

TEST_F(SegmentConversion, MessageSegmentConvertsItsTransmissionHeaderAndDescriptorNotTheData) {
  const size_t data = 48 + 104 + 324;
  Builder b(data + 8);
  b.header(rrtSEG_MESSAGE, rrtCF_FIRST, 500).str(28, "MSH ", 4).u32(32, 1).u32(36, 2).u32(40, 3).u32(44, 4);
  b.str(48, "XQH ", 4).u32(52, 1).str(56, "TARGET.Q", 48).str(104, "QM1", 48);
  convtest::Descriptor(b, 152, "KJSTR   ", 273, 500);
  b.str(data, "HELLO", 8);
  Bytes payload(b.b.begin() + data, b.b.end());
  ASSERT_EQ(Receive(b.b), 0);
  EXPECT_EQ(Text(b.b, 28, 4), "MSH ");
  EXPECT_EQ(Get32(&b.b[44], false), 4u);
  EXPECT_EQ(Text(b.b, 48, 4), "XQH ");
  EXPECT_EQ(Get32(&b.b[52], false), 1u);
  EXPECT_EQ(Text(b.b, 56, 8), "TARGET.Q");
  EXPECT_EQ(Text(b.b, 152 + 32, 8), "KJSTR   ");
  EXPECT_EQ(Get32(&b.b[152 + 12], false), 8u);
  EXPECT_EQ(Text(b.b, 152 + 100, 7), "REPLY.Q");
  EXPECT_EQ(Text(b.b, 152 + 196, 7), "APPUSER");
  EXPECT_EQ(Get32(&b.b[152 + 28], false), 500u) << "the data's own CCSID stays as it is";
  EXPECT_EQ(Bytes(b.b.begin() + data, b.b.end()), payload);

  Builder cut(48 + 100);
  cut.header(rrtSEG_MESSAGE, rrtCF_FIRST, 500);
  EXPECT_EQ(Receive(cut.b), rrvRC_XQH_ERROR);
}

TEST_F(SegmentConversion, SetRequestSwapsItsCountsAndWordsAndConvertsCharacterAttributes) {
  Builder b(56 + 4 * 3 + 8);
  b.header(0x88, 0, 500).u32(32, 0).u32(36, 0).u32(40, 9);
  b.u32(44, 2).u32(48, 1).u32(52, 8).u32(56, 2001).u32(60, 13).u32(64, 77).str(68, "DESC.X", 8);
  ASSERT_EQ(Receive(b.b), 0);
  for (auto [at, v] : {std::pair{44, 2u}, {48, 1u}, {52, 8u}, {56, 2001u}, {60, 13u}, {64, 77u}, {40, 9u}})
    EXPECT_EQ(Get32(&b.b[at], false), v) << at;
  EXPECT_EQ(Text(b.b, 68, 8), "DESC.X  ");

  // Ours to the partner: counts read before they are swapped.
  Builder ours(56 + 4 * 3 + 8, false, false);
  ours.header(0x88, 0, 819).u32(44, 2).u32(48, 1).u32(52, 8).u32(56, 2001).u32(60, 13).u32(64, 77);
  ours.str(68, "DESC.X", 8);
  ASSERT_EQ(Send(ours.b), 0);
  EXPECT_EQ(Get32(&ours.b[64], true), 77u);
  EXPECT_EQ(ours.b[68], convtest::Ebcdic('D'));

  struct Bad {
    uint32_t selectors, integers, chars;
    ReturnCode reason;
  };
  for (const Bad &c : {Bad{6, 0, 0, rrvRC_SELECTOR_COUNT_ERROR}, Bad{0xFFFFFFFF, 0, 0, rrvRC_SELECTOR_COUNT_ERROR},
                       Bad{2, 4, 0, rrvRC_INT_ATTR_COUNT_ERROR}, Bad{2, 1, 9, rrvRC_CHAR_ATTR_LENGTH_ERROR},
                       Bad{2, 1, 0x80000000u, rrvRC_CHAR_ATTR_LENGTH_ERROR}}) {
    Builder s(56 + 4 * 3 + 8);
    s.header(0x88, 0, 500).u32(44, c.selectors).u32(48, c.integers).u32(52, c.chars);
    Bytes before(s.b.begin() + 44, s.b.end());
    EXPECT_EQ(Receive(s.b), c.reason) << c.selectors << " " << c.integers << " " << c.chars;
    EXPECT_EQ(Bytes(s.b.begin() + 44, s.b.end()), before) << "refused before anything is swapped";
  }
}

// An inquire request carries its selectors alone: the integer count and character length only say
// what the reply is to hold, so they are swapped but claim no bytes of the request.
TEST_F(SegmentConversion, InquireRequestSwapsItsCountsAndItsSelectorsOnly) {
  Builder b(56 + 4 * 3);
  b.header(0x89, 0, 500).u32(32, 0).u32(36, 0).u32(40, 9);
  b.u32(44, 3).u32(48, 2).u32(52, 48).u32(56, 13).u32(60, 2001).u32(64, 20);
  ASSERT_EQ(Receive(b.b), 0);
  for (auto [at, v] : {std::pair{44, 3u}, {48, 2u}, {52, 48u}, {56, 13u}, {60, 2001u}, {64, 20u}, {40, 9u}})
    EXPECT_EQ(Get32(&b.b[at], false), v) << at;
  for (const uint32_t selectors : {4u, 0xFFFFFFFFu}) {
    Builder s(56 + 4 * 3);
    s.header(0x89, 0, 500).u32(44, selectors).u32(48, 0).u32(52, 0);
    EXPECT_EQ(Receive(s.b), rrvRC_SELECTOR_COUNT_ERROR) << selectors;
  }
  Builder n(56 + 4 * 3);
  n.header(0x89, 0, 500).u32(44, 3).u32(48, 0x80000000u).u32(52, 0);
  EXPECT_EQ(Receive(n.b), rrvRC_INT_ATTR_COUNT_ERROR);
}

// A get reply: descriptor, get options, length word, then the message with the headers its format names.
Bytes GetReply(uint32_t compCode, const std::string &format, const Bytes &headers) {
  const size_t md = 44, gmo = md + 324, len = gmo + 72, data = len + 4;
  Builder b(data + headers.size());
  b.header(0x95, 0, 500).u32(32, compCode).u32(36, compCode == 0 ? 0 : 2080).u32(40, 5);
  convtest::Descriptor(b, md, format, 273, 500);
  b.str(gmo, "GMO ", 4).u32(gmo + 4, 1).str(gmo + 24, "REQUEST.Q", 48);
  b.u32(len, static_cast<uint32_t>(headers.size())).raw(data, headers);
  return b.b;
}

Bytes DistributionHeader(uint32_t length, uint32_t count, uint32_t objectsAt) {
  Builder h(std::max<uint32_t>(length, 48));
  h.str(0, "DH  ", 4).u32(4, 1).u32(8, length).u32(12, 273).u32(16, 500).str(20, "KJSTR", 8);
  h.u32(36, count).u32(40, objectsAt);
  return h.b;
}

TEST_F(SegmentConversion, GetReplyWithADamagedDistributionHeaderBecomesAWarning) {
  struct Case {
    const char *what;
    uint32_t compCode;
    Bytes headers;
    uint32_t expectCompCode, expectReason;
  };
  const Case cases[] = {
      {"sound", 0, DistributionHeader(48 + 96, 1, 48), 0, 0},
      {"records beyond the header", 0, DistributionHeader(48 + 96, 2, 48), 1, rrvRC_FORMAT_ERROR},
      {"length zero", 0, DistributionHeader(0, 1, 48), 1, rrvRC_FORMAT_ERROR},
      {"a warning stays its own", 1, DistributionHeader(0, 1, 48), 1, 2080},
  };
  for (const Case &c : cases) {
    Bytes s = GetReply(c.compCode, "KJHDIST ", c.headers);
    ASSERT_EQ(Receive(s), 0) << c.what << ": the reply is still delivered";
    EXPECT_EQ(Get32(&s[32], false), c.expectCompCode) << c.what;
    EXPECT_EQ(Get32(&s[36], false), c.expectReason) << c.what;
    EXPECT_EQ(Text(s, 44 + 32, 8), "KJHDIST ") << c.what;
  }
  // A failed get carries no message to walk.
  Bytes failed = GetReply(2, "KJHDIST ", DistributionHeader(0, 1, 48));
  ASSERT_EQ(Receive(failed), 0);
  EXPECT_EQ(Get32(&failed[32], false), 2u);
}

TEST_F(SegmentConversion, DeadLetterHeaderStaysAsItIsAndTheWalkGoesOn) {
  Builder h(172 + 40 + 5);
  h.str(0, "DLH ", 4).u32(4, 1).u32(8, 2053).str(12, "LOST.Q", 48).u32(108, 273).u32(112, 500);
  h.str(116, "KJHRF2  ", 8);
  h.str(172, "RFH ", 4).u32(176, 2).u32(180, 40).u32(184, 273).u32(188, 500).str(192, "KJSTR", 8);
  h.str(212, "HELLO", 5);
  Bytes before = h.b;
  ConversionContext ctx = Context(500, 273, "KJDEAD  ");
  int32_t remaining = static_cast<int32_t>(h.b.size());
  uint8_t *data = h.b.data();
  uint8_t *after = nullptr;
  ASSERT_EQ(rriConvertMsgHdrs(&wa_, rrvHDRS_ALL, &ctx, &remaining, &data, &after), 0);
  EXPECT_EQ(after, h.b.data() + 212) << "past the dead-letter header and the generic one";
  EXPECT_EQ(remaining, 5);
  EXPECT_EQ(h.b, before) << "neither header is converted";
  EXPECT_EQ(std::string(ctx.Format, 8), "KJSTR   ") << "the last format, in the local code page";
  EXPECT_EQ(ctx.SourceCcsid, 500u);
  EXPECT_EQ(ctx.SourceEncoding, 273);

  // A first format that is not one of ours is not walked at all.
  ConversionContext other = Context(500, 273, "XYHDIST ");
  remaining = static_cast<int32_t>(h.b.size());
  data = h.b.data();
  ASSERT_EQ(rriConvertMsgHdrs(&wa_, rrvHDRS_ALL, &other, &remaining, &data, &after), 0);
  EXPECT_EQ(after, h.b.data());
  EXPECT_EQ(h.b, before);
}

TEST_F(SegmentConversion, HeaderChainTellsEachPreviousStructureWhatTheNextNowIs) {
  // Descriptor (already ours), then an extension and a work-information header from the partner.
  Builder d(324, false, false);
  convtest::Descriptor(d, 0, "KJHMDE  ", 273, 500);
  Builder h(72 + 120 + 4);
  h.str(0, "MDE ", 4).u32(4, 2).u32(8, 72).u32(12, 273).u32(16, 500).str(20, "KJHWIH", 8).u32(28, 0x11);
  h.u32(56, 3).u32(60, 100).u32(64, 0x10).u32(68, 900);
  h.str(72, "WIH ", 4).u32(76, 1).u32(80, 120).u32(84, 273).u32(88, 500).str(92, "KJSTR", 8).u32(100, 1);
  h.str(104, "SERVICE.A", 32).str(136, "STEP1", 8);
  ConversionContext ctx = Context(500, 273, "KJHMDE  ");
  ctx.PrevCcsid = &d.b[28];
  ctx.PrevEncoding = &d.b[24];
  ctx.PrevHeldEncoding = 546;
  int32_t remaining = static_cast<int32_t>(h.b.size());
  uint8_t *data = h.b.data();
  uint8_t *after = nullptr;
  ASSERT_EQ(rriConvertMsgHdrs(&wa_, rrvHDRS_ALL, &ctx, &remaining, &data, &after), 0);
  EXPECT_EQ(remaining, 4);
  EXPECT_EQ(Get32(&d.b[24], false), 546u);
  EXPECT_EQ(Get32(&d.b[28], false), 819u);
  EXPECT_EQ(Text(h.b, 0, 4), "MDE ");
  EXPECT_EQ(Get32(&h.b[8], false), 72u);
  EXPECT_EQ(Get32(&h.b[12], false), 546u) << "names the converted work-information header";
  EXPECT_EQ(Get32(&h.b[16], false), 819u);
  EXPECT_EQ(Get32(&h.b[68], false), 900u);
  EXPECT_EQ(Text(h.b, 20, 8), "KJHWIH  ");
  EXPECT_EQ(Text(h.b, 104, 9), "SERVICE.A");
  EXPECT_EQ(Get32(&h.b[84], false), 273u) << "the last header still names the data, in its new order";
  EXPECT_EQ(Get32(&h.b[88], false), 500u);
  EXPECT_EQ(ctx.SourceCcsid, 500u);
}

TEST_F(SegmentConversion, NestedTransmissionHeaderIsConvertedInModeOneAndOnlyWalkedInModeTwo) {
  for (int32_t mode : {rrvHDRS_ALL, rrvHDRS_KEEP_XMIT}) {
    Builder h(104 + 324 + 172 + 4);
    h.str(0, "XQH ", 4).u32(4, 1).str(8, "TARGET.Q", 48).str(56, "QM9", 48);
    convtest::Descriptor(h, 104, "KJDEAD  ", 273, 500);
    h.str(428, "DLH ", 4).u32(432, 1).u32(536, 273).u32(540, 500).str(544, "KJSTR", 8);
    Bytes before = h.b;
    ConversionContext ctx = Context(500, 273, "KJXMIT  ");
    int32_t remaining = static_cast<int32_t>(h.b.size());
    uint8_t *data = h.b.data();
    uint8_t *after = nullptr;
    ASSERT_EQ(rriConvertMsgHdrs(&wa_, mode, &ctx, &remaining, &data, &after), 0) << mode;
    EXPECT_EQ(remaining, 4) << mode << ": the walk went through the header, its descriptor and the dead letter";
    EXPECT_EQ(std::string(ctx.Format, 8), "KJSTR   ") << mode;
    if (mode == rrvHDRS_ALL) {
      EXPECT_EQ(Text(h.b, 8, 8), "TARGET.Q");
      EXPECT_EQ(Get32(&h.b[104 + 12], false), 8u);
      EXPECT_EQ(Text(h.b, 104 + 32, 8), "KJDEAD  ");
    } else {
      EXPECT_EQ(h.b, before);
    }
  }
}

TEST_F(SegmentConversion, GetRequestConvertsItsDescriptorOptionsAndLengthWord) {
  const size_t md = 44, gmo = md + 364, len = gmo + 100;
  Builder b(len + 4);
  b.header(0x85, 0, 500).u32(40, 7);
  convtest::Descriptor(b, md, "KJSTR   ", 273, 500, 2);
  b.u32(md + 348, 3).u32(md + 360, 0xFFFFFFFF);
  b.str(gmo, "GMO ", 4).u32(gmo + 4, 3).u32(gmo + 8, 0x4006).u32(gmo + 12, 5000).str(gmo + 24, "REQ.Q", 48);
  b.u32(gmo + 72, 2).str(gmo + 76, "N", 4).u32(len, 4194304);
  ASSERT_EQ(Receive(b.b), 0);
  EXPECT_EQ(Get32(&b.b[md + 4], false), 2u);
  EXPECT_EQ(Get32(&b.b[md + 348], false), 3u);
  EXPECT_EQ(Get32(&b.b[md + 360], false), 0xFFFFFFFFu);
  EXPECT_EQ(Text(b.b, gmo, 4), "GMO ");
  EXPECT_EQ(Get32(&b.b[gmo + 8], false), 0x4006u);
  EXPECT_EQ(Get32(&b.b[gmo + 12], false), 5000u);
  EXPECT_EQ(Text(b.b, gmo + 24, 5), "REQ.Q");
  EXPECT_EQ(Get32(&b.b[gmo + 72], false), 2u);
  EXPECT_EQ(Text(b.b, gmo + 76, 1), "N");
  EXPECT_EQ(Get32(&b.b[len], false), 4194304u);

  // Later structure versions only where the session allows them.
  session_.Options = 0;
  Builder later(len + 4);
  later.header(0x85, 0, 500);
  convtest::Descriptor(later, md, "KJSTR   ", 273, 500, 2);
  EXPECT_EQ(Receive(later.b), rrvRC_MD_ERROR);
}

TEST_F(SegmentConversion, EachConverterRefusesItsBadStructureWithItsReasonAndLeavesItAlone) {
  using Converter = ReturnCode (*)(ChannelWorkArea *, int32_t, ConversionContext *, int32_t *, uint8_t *, uint8_t **);
  auto dlh = [](ChannelWorkArea *w, int32_t, ConversionContext *c, int32_t *r, uint8_t *s, uint8_t **a) {
    return ConvertKJDLH(w, c, r, s, a);
  };
  auto generic = [](ChannelWorkArea *w, int32_t, ConversionContext *c, int32_t *r, uint8_t *s, uint8_t **a) {
    return ConvertHeader(w, c, r, s, a);
  };
  struct Case {
    const char *what;
    Converter convert;
    Bytes structure;
    int32_t remaining;
    ReturnCode reason;
  };
  auto make = [](size_t n, std::initializer_list<std::pair<size_t, uint32_t>> words) {
    Builder b(n);
    for (auto [at, v] : words) b.u32(at, v);
    return b.b;
  };
  const Case cases[] = {
      {"object descriptor version 9", ConvertKJOD, make(168, {{4, 9}}), 168, 2044},
      {"object descriptor shorter than its version", ConvertKJOD, make(168, {{4, 1}}), 160, 2044},
      {"object records beyond the segment", ConvertKJOD, make(400, {{4, 2}, {168, 3}, {184, 200}}), 400, 2044},
      {"object records at a negative offset", ConvertKJOD, make(400, {{4, 2}, {168, 1}, {184, 0xFFFFFF00u}}), 400,
       2044},
      {"negative object record count", ConvertKJOD, make(400, {{4, 2}, {168, 0xFFFFFFFFu}}), 400, 2044},
      {"descriptor version 0", ConvertKJMD, make(324, {{4, 0}}), 324, 2026},
      {"descriptor cut short", ConvertKJMD, make(324, {{4, 1}}), 323, 2026},
      {"get options version 4", ConvertGMO, make(100, {{4, 4}}), 100, 2186},
      {"put options records beyond the segment", ConvertPMO,
       make(200, {{4, 2}, {128, 2}, {132, 0x1F}, {136, 152}}), 200, 2173},
      {"transmission header version 2", ConvertKJXQH, make(428, {{4, 2}}), 428, 2260},
      {"transmission header cut short", ConvertKJXQH, make(103, {{4, 1}}), 103, 2260},
      {"extension version 1", ConvertKJMDE, make(72, {{4, 1}, {8, 72}}), 72, 2248},
      {"extension length zero", ConvertKJMDE, make(72, {{4, 2}, {8, 0}}), 72, 2248},
      {"extension longer than what remains", ConvertKJMDE, make(100, {{4, 2}, {8, 101}}), 100, 2248},
      {"distribution header without records", ConvertKJDH, make(48, {{4, 1}, {8, 48}}), 48, 2135},
      {"distribution put records beyond its length", ConvertKJDH,
       make(300, {{4, 1}, {8, 300}, {32, 0x1F}, {36, 2}, {40, 48}, {44, 240}}), 300, 2135},
      {"work-information header length 119", ConvertKJWIH, make(120, {{4, 1}, {8, 119}}), 120, 2333},
      {"dead-letter header version 2", dlh, make(172, {{4, 2}}), 172, 2141},
      {"dead-letter header cut short", dlh, make(171, {{4, 1}}), 171, 2141},
      {"generic header length zero", generic, make(40, {{8, 0}}), 40, 2142},
      {"generic header longer than what remains", generic, make(40, {{8, 44}}), 40, 2142},
  };
  for (const Case &c : cases) {
    Bytes s = c.structure;
    Bytes before = s;
    ConversionContext ctx = Context(500, 273, "KJHXXX  ");
    int32_t remaining = c.remaining;
    uint8_t *after = nullptr;
    EXPECT_EQ(c.convert(&wa_, 1, &ctx, &remaining, s.data(), &after), c.reason) << c.what;
    EXPECT_EQ(remaining, c.remaining) << c.what;
    EXPECT_EQ(s, before) << c.what;
    EXPECT_EQ(wa_.Error.Code, 0u) << c.what << ": a structure check records nothing";
  }
}

TEST_F(SegmentConversion, CcsidPairIsAskedOnceForTheSession) {
  for (int i = 0; i < 6; ++i) {
    Builder b(40);
    b.header(i % 2 == 0 ? rrtSEG_STATUS : rrtSEG_HEARTBEAT, 0, 500);
    ASSERT_EQ(Receive(b.b), 0);
    Bytes ours = b.b;
    ASSERT_EQ(Send(ours), 0) << "the same pair the other way";
  }
  EXPECT_EQ(CountingService::compatible, 1);
  EXPECT_EQ(CountingService::queries, 2);

  Builder other(40);
  other.header(rrtSEG_STATUS, 0, 37);
  ASSERT_EQ(Receive(other.b), 0);
  EXPECT_EQ(CountingService::compatible, 2) << "another pair is asked";
  EXPECT_EQ(state_.Cache.First, 37u);
}

TEST_F(SegmentConversion, UnknownCcsidPairFailsWithBothCcsids) {
  for (ReturnCode answer : {static_cast<ReturnCode>(xecX_E_FROM_CCSID), static_cast<ReturnCode>(xecX_E_TO_CCSID)}) {
    rrxInitWorkArea(&wa_, "QM1");
    rrxInitConversionState(&state_, 819, 273);
    state_.Service = &CountingService::kService;
    CountingService::compatibleAnswer = answer;
    Builder b(40);
    b.header(rrtSEG_STATUS, 0, 4321);
    EXPECT_EQ(Receive(b.b), answer);
    EXPECT_EQ(wa_.Error.Code, rrcE_INVALID_CCSID);
    EXPECT_EQ(wa_.Error.Number1, 4321);
    EXPECT_EQ(wa_.Error.Number2, 819);
    EXPECT_EQ(state_.Cache.Valid, 0u) << "a failed pair is asked again next time";
  }
}

TEST_F(SegmentConversion, KindsOfTheRealCodePageService) {
  state_.Service = nullptr;
  ASSERT_EQ(CheckCCSIDType(&wa_, &state_, 500, 819), 0);
  ASSERT_EQ(SAMECCSIDS(&state_, 819, 500), 1);
  EXPECT_EQ(state_.Cache.TargetNotEbcdic, 0);
  EXPECT_EQ(state_.Cache.SourceMultiKind, 1);
  ASSERT_EQ(SAMECCSIDS(&state_, 500, 819), 1);
  EXPECT_EQ(state_.Cache.TargetNotEbcdic, 1);
  EXPECT_EQ(state_.Cache.SourceMultiKind, 0);
  EXPECT_EQ(SAMECCSIDS(&state_, 500, 37), 0);
}

}  // namespace
