// What a session sends to a big-endian EBCDIC partner that cannot convert: each
// segment turned into the partner's form on its way out, the headers inside a
// message's data walked for it, nothing touched when the partner converts, and
// one question to the code-page service for the whole session, both directions.
#include <cstring>
#include <string>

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

constexpr uint32_t kLocal = 819;
constexpr size_t kMessageAt = 48;  // the transmission header behind the segment and message headers

// EBCDIC text as the partner reads it, made from the fixture's own table.
std::string Ebcdic(const std::string &s) {
  std::string out;
  for (char c : s) out += static_cast<char>(convtest::Ebcdic(c));
  return out;
}
std::string At(const Bytes &b, size_t at, size_t n) { return std::string(reinterpret_cast<const char *>(&b[at]), n); }

// A message as our sender holds it: transmission header, descriptor naming the first header, the rest.
Builder HeldMessage(const std::string &format, size_t tail) {
  Builder m(428 + tail, false, false);
  m.str(0, "XQH ", 4).u32(4, 1).str(8, "TARGET.Q", 48).str(56, "QM9", 48);
  convtest::Descriptor(m, 104, format, 546, kLocal);
  return m;
}

class OutgoingConversion : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &handle_), 0u);
    rrxInitWorkArea(&wa_, "QM1");
    std::memcpy(session_.StrucId, "RSES", 4);
    session_.Options = rrsOPT_LATER_STRUCTURES;
    session_.Version = 5;
    session_.OwnCcsid = kLocal;
    session_.PartnerCcsid = 500;
    session_.PartnerByteOrder = rrtBYTE_ORDER_NORMAL;
    session_.PartnerEncoding = 273;
    session_.Converts = 1;
    wa_.Session = &session_;
    CountingService::Reset();
    rriSessionConversion(&wa_)->Service = &CountingService::kService;
  }
  void TearDown() override {
    EXPECT_EQ(xcsTerminate(handle_, xcsTERM_NO_SUBPOOL), 0u);
    KjmTest::TearDown();
  }
  ReturnCode Out(Bytes &s) { return rriConvertOutgoing(&wa_, s.data(), static_cast<uint32_t>(s.size())); }
  // What the partner sends, into this side's form through the session's own state.
  ReturnCode In(Bytes &s) {
    uint8_t order = 0;
    uint32_t ccsid = 0;
    return rriConvert(&wa_, rriSessionConversion(&wa_), s.data(), static_cast<uint32_t>(s.size()),
                      rrtBYTE_ORDER_REVERSED, kLocal, &order, &ccsid);
  }
  SubpoolHandle handle_{};
  ChannelWorkArea wa_;
  ChannelSession session_{};
};

// Our segments of each kind, as the partner must read them, and one question for the session.
TEST_F(OutgoingConversion, EachSegmentWeSendIsInThePartnersFormAndThePairIsAskedOncePerSession) {
  struct Case {
    const char *what;
    uint8_t type;
    size_t length;
    std::vector<size_t> words;  // 32-bit values behind the header, set to their offset
  };
  const Case cases[] = {
      {"heartbeat", rrtSEG_HEARTBEAT, 28, {}},
      {"status answer", rrtSEG_STATUS, 40, {28, 32, 36}},
      {"resynchronisation", rrtSEG_RESYNC, 36, {28, 32}},
  };
  for (const Case &c : cases) {
    Builder s(c.length, false, false);
    s.header(c.type, 0x01, kLocal);
    for (size_t at : c.words) s.u32(at, static_cast<uint32_t>(at));
    ASSERT_EQ(Out(s.b), 0) << c.what;
    EXPECT_EQ(At(s.b, 0, 4), Ebcdic("TSH ")) << c.what;
    EXPECT_EQ(s.b[8], rrtBYTE_ORDER_NORMAL) << c.what;
    EXPECT_EQ(s.b[9], c.type) << c.what;
    EXPECT_EQ(Get32(&s.b[4], true), c.length) << c.what << ": the length was big-endian already";
    EXPECT_EQ(Get32(&s.b[20], true), 546u) << c.what << ": the encoding word is swapped, not replaced";
    EXPECT_EQ(Get16(&s.b[24], true), 500u) << c.what;
    for (size_t at : c.words) EXPECT_EQ(Get32(&s.b[at], true), at) << c.what << " word at " << at;
  }

  // A one-segment message: headers in the partner's form, the application data as it was.
  Builder m(kMessageAt + 428 + 5, false, false);
  m.header(rrtSEG_MESSAGE, 0x30, kLocal);
  m.str(28, "MSH ", 4).u32(32, 7).u32(36, 5).u32(40, 0).u32(44, 428 + 5);
  m.str(kMessageAt, "XQH ", 4).u32(kMessageAt + 4, 1).str(kMessageAt + 8, "TARGET.Q", 48);
  m.str(kMessageAt + 56, "QM9", 48);
  convtest::Descriptor(m, kMessageAt + 104, "KJSTR   ", 546, kLocal);
  m.str(kMessageAt + 428, "hello", 5);
  ASSERT_EQ(Out(m.b), 0);
  EXPECT_EQ(At(m.b, 0, 4), Ebcdic("TSH "));
  EXPECT_EQ(Get32(&m.b[32], true), 7u) << "the sequence number";
  EXPECT_EQ(Get32(&m.b[44], true), 428u + 5) << "the data length";
  EXPECT_EQ(At(m.b, kMessageAt, 4), Ebcdic("XQH "));
  EXPECT_EQ(At(m.b, kMessageAt + 8, 8), Ebcdic("TARGET.Q"));
  EXPECT_EQ(At(m.b, kMessageAt + 104, 4), Ebcdic("MD  "));
  EXPECT_EQ(Get32(&m.b[kMessageAt + 104 + 4], true), 1u) << "the descriptor's version";
  EXPECT_EQ(At(m.b, kMessageAt + 104 + 32, 8), Ebcdic("KJSTR   "));
  EXPECT_EQ(Get32(&m.b[kMessageAt + 104 + 24], true), 546u) << "the data's own encoding, now big-endian";
  EXPECT_EQ(At(m.b, kMessageAt + 428, 5), "hello") << "application data is never converted here";

  // The partner's answers come in through the same state: still the one question.
  Builder answer(40);
  answer.header(rrtSEG_STATUS, 0, 500).u32(28, 1).u32(32, 2).u32(36, 3);
  ASSERT_EQ(In(answer.b), 0);
  EXPECT_EQ(std::memcmp(answer.b.data(), "TSH ", 4), 0);
  EXPECT_EQ(Get32(&answer.b[36], false), 3u);
  EXPECT_EQ(CountingService::compatible, 1) << "the pair 819/500 for the whole session, both directions";
  EXPECT_EQ(CountingService::queries, 2) << "each CCSID's kind once";
}

TEST_F(OutgoingConversion, APartnerThatConvertsGetsOurSegmentsAndHeadersAsTheyAre) {
  session_.Converts = 0;
  Builder s(40, false, false);
  s.header(rrtSEG_STATUS, 0, kLocal).u32(28, 9);
  Bytes before = s.b;
  ASSERT_EQ(Out(s.b), 0);
  EXPECT_EQ(s.b, before);

  Builder m = HeldMessage("KJHMDE  ", 72 + 5);
  m.str(428, "MDE ", 4).u32(432, 2).u32(436, 72).u32(440, 546).u32(444, kLocal).str(448, "KJSTR", 8);
  before = m.b;
  EXPECT_EQ(rriConvertOutgoingHeaders(&wa_, m.b.data(), static_cast<uint32_t>(m.b.size())), 0);
  EXPECT_EQ(m.b, before);
  EXPECT_EQ(CountingService::compatible, 0);
}

// The headers inside an outgoing message: walked and converted for the partner, the held
// descriptor told what the first header now is, the data and a foreign format left alone,
// and a damaged header reported without a failure of the channel.
TEST_F(OutgoingConversion, HeadersInsideAnOutgoingMessageAreConvertedForThePartner) {
  Builder m = HeldMessage("KJHMDE  ", 72 + 5);
  m.str(428, "MDE ", 4).u32(432, 2).u32(436, 72).u32(440, 546).u32(444, kLocal).str(448, "KJSTR", 8);
  m.u32(456, 0x11).u32(484, 3);
  m.str(428 + 72, "hello", 5);
  ASSERT_EQ(rriConvertOutgoingHeaders(&wa_, m.b.data(), static_cast<uint32_t>(m.b.size())), 0);
  EXPECT_EQ(At(m.b, 428, 4), Ebcdic("MDE "));
  EXPECT_EQ(Get32(&m.b[436], true), 72u);
  EXPECT_EQ(Get32(&m.b[440], true), 546u) << "still names the data behind it";
  EXPECT_EQ(Get32(&m.b[444], true), kLocal);
  EXPECT_EQ(At(m.b, 448, 8), Ebcdic("KJSTR   "));
  EXPECT_EQ(Get32(&m.b[456], true), 0x11u);
  EXPECT_EQ(Get32(&m.b[484], true), 3u);
  EXPECT_EQ(Get32(&m.b[104 + 24], false), 273u) << "the held descriptor names the header's new form";
  EXPECT_EQ(Get32(&m.b[104 + 28], false), 500u);
  EXPECT_EQ(At(m.b, 428 + 72, 5), "hello");

  // Another maker's format is not ours to walk.
  Builder foreign = HeldMessage("XYHMDE  ", 72);
  foreign.str(428, "MDE ", 4).u32(432, 2).u32(436, 72);
  Bytes before = foreign.b;
  EXPECT_EQ(rriConvertOutgoingHeaders(&wa_, foreign.b.data(), static_cast<uint32_t>(foreign.b.size())), 0);
  EXPECT_EQ(foreign.b, before);

  // A header claiming no length ends the walk with its reason; the channel's error record stays clear.
  Builder damaged = HeldMessage("KJHMDE  ", 72);
  damaged.str(428, "MDE ", 4).u32(432, 2).u32(436, 0);
  before = damaged.b;
  EXPECT_EQ(rriConvertOutgoingHeaders(&wa_, damaged.b.data(), static_cast<uint32_t>(damaged.b.size())),
            rrvRC_MDE_ERROR);
  EXPECT_EQ(wa_.Error.Code, 0u);
  EXPECT_EQ(At(damaged.b, 428, 72), At(before, 428, 72)) << "the damaged header is not half converted";

  // A message that names a header but is too short for its own transmission header is refused as such.
  Bytes shortMessage(200, 0);
  std::memcpy(&shortMessage[104 + 32], "KJHMDE  ", 8);
  before = shortMessage;
  EXPECT_EQ(rriConvertOutgoingHeaders(&wa_, shortMessage.data(), 200), rrvRC_XQH_ERROR);
  EXPECT_EQ(shortMessage, before);
}

// A renegotiated session forgets the pair it had; the same session keeps it.
TEST_F(OutgoingConversion, TheSessionsStateFollowsItsNegotiatedValues) {
  ChannelConversionState *state = rriSessionConversion(&wa_);
  Builder s(28, false, false);
  s.header(rrtSEG_HEARTBEAT, 0, kLocal);
  ASSERT_EQ(Out(s.b), 0);
  EXPECT_EQ(rriSessionConversion(&wa_), state);
  EXPECT_EQ(state->Cache.Valid, 1u);
  session_.OwnCcsid = 850;
  state = rriSessionConversion(&wa_);
  EXPECT_EQ(state->LocalCcsid, 850u);
  EXPECT_EQ(state->Cache.Valid, 0u);
  EXPECT_EQ(state->Service, &CountingService::kService) << "the code-page service stays";
}

}  // namespace
