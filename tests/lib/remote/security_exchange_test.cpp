// The security exchange over loopback against a scripted partner: what each
// side sends for its security exit's answers, without an exit, and for a
// client's user identity.
#include "exits/security_exchange.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>

#include "channel_exit_fixture.h"
#include "conversations/conversations.h"
#include "initial_data.h"
#include "scripted_peer.h"

namespace {

using channeltest::Byte;
using channeltest::kOwnCcsid;
using channeltest::Le32;
using channeltest::ScriptedPeer;
using exittest::ExitName;
using exittest::Field;
using exittest::kModule;
using exittest::Lists;

// A security segment carrying this data.
std::string Sec(const std::string &data) {
  std::string s(32, '\0');
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&s[0]), rrtSEG_SECURITY, rrtCF_ANSWER, nullptr,
                 kOwnCcsid);
  channeltest::PutLe32(s, 28, static_cast<uint32_t>(data.size()));
  return channeltest::WithLength(s + data);
}

channeltest::SegmentCheck SecWith(const std::string &data) {
  return [data](const std::string &s, std::string *why) {
    *why = "type " + std::to_string(Byte(s, 9)) + " length " + std::to_string(s.size()) + " data length " +
           std::to_string(Le32(s, 28));
    return Byte(s, 9) == rrtSEG_SECURITY && Byte(s, 10) == rrtCF_ANSWER && s.size() == 32 + data.size() &&
           Le32(s, 28) == data.size() && s.compare(32, std::string::npos, data) == 0;
  };
}

std::string UserName() {
  const passwd *p = getpwuid(geteuid());
  return p != nullptr ? p->pw_name : "";
}

class SecurityExchange : public exittest::ExitTest {
 protected:
  void SetUp() override {
    ExitTest::SetUp();
    DefineQueueManager("QM1", "TCP:\n   KeepAlive=yes\n");
    session_.OwnCcsid = session_.PartnerCcsid = kOwnCcsid;
    session_.PartnerByteOrder = rrtBYTE_ORDER_REVERSED;
    session_.MaxTransmissionSize = 32768;
    session_.Version = 5;
  }
  void TearDown() override {
    Close();
    ExitTest::TearDown();
  }
  void Connect(ScriptedPeer &peer) {
    peer.Listen();
    CommsParms parms = ChannelTest::Parms("QM1", peer.Name());
    int32_t failed = 0;
    ASSERT_EQ(ccxNetworkInit(&parms, &session_.Conv, &wa_.Error, 0), 0u);
    ASSERT_EQ(ccxAllocConv(&parms, session_.Conv, &failed), 0u);
  }
  void Close() {
    if (session_.Conv != nullptr) ccxFreeConv(session_.Conv, 0, 1);
    session_.Conv = nullptr;
  }
  // A definition of this type with a security exit driven by the data, or without one.
  void Security(const char *data, int32_t type = rrxCT_SENDER) {
    Define(Lists{}.Text(), type);
    if (data != nullptr) {
      std::memcpy(definition_->SecurityExit, ExitName(kModule).data(), 128);
      std::memcpy(definition_->SecurityUserData, Field(data, 32).data(), 32);
    }
    ASSERT_EQ(rriParseExits(definition_, &wa_), 0u);
    ASSERT_EQ(rriInitExits(definition_, &wa_), 0u);
  }
  // A fresh start of one case: the partner's script, the conversation to it, the definition.
  void Start(ScriptedPeer &peer, const std::function<void(ScriptedPeer &)> &script, const char *exit, int32_t type) {
    Restart();
    script(peer);
    Connect(peer);
    Security(exit, type);
  }
  // A conversation buffer holding this received segment.
  uint8_t *Received(const std::string &segment) {
    uint8_t *b = nullptr;
    EXPECT_EQ(ccxAllocMem(session_.Conv, 0, static_cast<uint32_t>(segment.size()), &b), 0u);
    std::memcpy(b, segment.data(), segment.size());
    return b;
  }
  int32_t SeenLength() const {
    int32_t v;
    std::memcpy(&v, state_.SecuritySlot.UserArea + 12, 4);
    return v;
  }
};

TEST_F(SecurityExchange, StartingSide) {
  struct Case {
    const char *what;
    const char *exit;  /* null: none */
    bool partnerAsked, userIdentity;
    uint8_t level;
    std::function<void(ScriptedPeer &)> script;
    uint32_t rc;
    size_t sent;  /* segments the partner got */
  } cases[] = {
      {"an exit with nothing to say", "r=0", false, false, 5, [](ScriptedPeer &) {}, 0, 0},
      {"an exit's message and the partner's reply", "r=-4 w=hello", false, false, 5,
       [](ScriptedPeer &p) { p.Expect("hello", SecWith("hello")).Send(Sec("welcome")); }, 0, 1},
      {"a reply requested and status came", "r=-3 w=hello", false, false, 5,
       [](ScriptedPeer &p) { p.Expect("hello", SecWith("hello")).Send(channeltest::Status()); },
       rrcE_SECURITY_NOT_RECEIVED, 1},
      {"status where no one asked", "r=-4 w=hello", false, false, 5,
       [](ScriptedPeer &p) { p.Expect("hello", SecWith("hello")).Send(channeltest::Status()); }, rrcE_PROTOCOL_ERROR,
       1},
      {"an exit that closes", "r=-6", false, false, 5, [](ScriptedPeer &) {}, rrcE_TERMINATED_BY_EXIT, 0},
      {"an exit answering nonsense", "r=-2", false, false, 5, [](ScriptedPeer &) {}, rrcE_EXIT_ERROR, 0},
      {"the partner asked and there is no exit", nullptr, true, false, 5,
       [](ScriptedPeer &p) {
         p.Expect("empty", SecWith("")).Send(Sec("abc")).Expect("empty again", SecWith("")).Send(channeltest::Status());
       },
       rrcW_BIND_COMPLETE, 2},
      {"the partner closes", nullptr, true, false, 5,
       [](ScriptedPeer &p) { p.Expect("empty", SecWith("")).Send(channeltest::Status(rrtCF_CLOSE)); },
       rrcE_BIND_FAILED, 1},
      {"an unexpected segment", nullptr, true, false, 5,
       [](ScriptedPeer &p) { p.Expect("empty", SecWith("")).Send(channeltest::Status(0, 0, rrtSEG_HEARTBEAT)); },
       rrcE_PROTOCOL_ERROR, 1},
      {"a data length beyond the segment", nullptr, true, false, 5,
       [](ScriptedPeer &p) {
         std::string bad = Sec("abc");
         channeltest::PutLe32(bad, 28, 4000);
         p.Expect("empty", SecWith("")).Send(bad);
       },
       rrcE_PROTOCOL_ERROR, 1},
      {"a client's identity at level 4", nullptr, false, true, 4, [](ScriptedPeer &p) { p.Expect("UID"); }, 0, 1},
      {"a client's identity at level 5", nullptr, false, true, 5, [](ScriptedPeer &p) { p.Expect("UID"); }, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer;
    Start(peer, c.script, c.exit, c.userIdentity ? rrxCT_CLNTCONN : rrxCT_SENDER);
    state_.ProtocolLevel = c.level;
    uint8_t *buffer = nullptr;
    EXPECT_EQ(rriInitSecurity(&wa_, 0, &buffer, c.partnerAsked, c.userIdentity), c.rc);
    if (c.rc != 0 && c.rc != rrcW_BIND_COMPLETE) {
      EXPECT_EQ(wa_.Error.Code, c.rc);
    }
    ccxFreeMem(session_.Conv, buffer);
    Close();
    peer.Join();
    std::vector<std::string> got = peer.Received();
    EXPECT_EQ(got.size(), c.sent);
    if (c.exit != nullptr) {
      EXPECT_EQ(session_.SecurityDone, 1);
    }
    if (c.userIdentity && !got.empty()) {
      const std::string &u = got[0];
      ASSERT_EQ(u.size(), c.level >= 5 ? 160u : 56u);
      EXPECT_EQ(Byte(u, 9), rrtSEG_USERID);
      EXPECT_EQ(u.substr(28, 4), "UID ");
      std::string upper = UserName().substr(0, 12);
      for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(u.substr(32, 12), Field(upper, 12));
      EXPECT_EQ(u.substr(44, 12), Field("", 12));
      if (c.level >= 5) {
        EXPECT_EQ(u.substr(56, 64), Field(UserName(), 64));
      }
    }
  }
}

TEST_F(SecurityExchange, ExitDataLongerThanTheSegmentBufferGoesOutFromANewBuffer) {
  ScriptedPeer peer;
  peer.Expect("10032 bytes",
              [](const std::string &s, std::string *why) {
                *why = std::to_string(s.size());
                return s.size() == 10032 && Le32(s, 28) == 10000 && s[10031] == 'X';
              })
      .Send(Sec("ok"));
  Connect(peer);
  Security("r=-4 q=4 b=10000");
  uint8_t *buffer = nullptr;
  ASSERT_EQ(ccxAllocMem(session_.Conv, 0, 4000, &buffer), 0u);
  EXPECT_EQ(rriInitSecurity(&wa_, 4000, &buffer, 0, 0), 0u);
  EXPECT_NE(buffer, nullptr);
  // The partner's reply reached the exit as a message of its own.
  EXPECT_EQ(state_.SecuritySlot.UserArea[6], rrxXR_SEC_MSG);
  EXPECT_EQ(SeenLength(), 2);
  ccxFreeMem(session_.Conv, buffer);
  Close();
  peer.Join();
  EXPECT_EQ(peer.Failures(), "");
}

TEST_F(SecurityExchange, AnsweringSide) {
  struct Case {
    const char *what;
    const char *exit;
    std::string received;
    std::function<void(ScriptedPeer &)> script;
    uint32_t rc;
  } cases[] = {
      {"no exit, an empty security segment: status of the received length", nullptr, Sec(""),
       [](ScriptedPeer &p) { p.Expect("status", channeltest::TypeAndFlags(rrtSEG_STATUS, rrtCF_ANSWER)); },
       rrcW_BIND_COMPLETE},
      {"no exit, a security message: one empty answer", nullptr, Sec("hello"),
       [](ScriptedPeer &p) { p.Expect("empty", SecWith("")); }, 0},
      {"an exit's one answer to a message", "e=-4 w=back", Sec("hello"),
       [](ScriptedPeer &p) { p.Expect("back", SecWith("back")); }, 0},
      {"an exit with nothing to answer at the start: status", "r=0", Sec(""),
       [](ScriptedPeer &p) { p.Expect("status", channeltest::TypeAndFlags(rrtSEG_STATUS, rrtCF_ANSWER)); },
       rrcW_BIND_COMPLETE},
      {"an exit answering the start until status", "r=-4 w=one e=0", Sec(""),
       [](ScriptedPeer &p) {
         p.Expect("one", SecWith("one")).Send(Sec("two")).Expect("status",
                                                                 channeltest::TypeAndFlags(rrtSEG_STATUS, rrtCF_ANSWER));
       },
       rrcW_BIND_COMPLETE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer;
    Start(peer, c.script, c.exit, rrxCT_RECEIVER);
    uint8_t *buffer = Received(c.received);
    EXPECT_EQ(rriAcceptSecurity(&wa_, static_cast<int32_t>(c.received.size()), &buffer), c.rc);
    ccxFreeMem(session_.Conv, buffer);
    Close();
    peer.Join();
    EXPECT_EQ(peer.Failures(), "");
    if (c.exit != nullptr && c.received.size() > 32) {
      EXPECT_EQ(state_.SecuritySlot.UserArea[6], rrxXR_SEC_MSG);
      EXPECT_EQ(SeenLength(), 5);
    }
  }
}

}  // namespace
