// The exits of a running channel's data against the scripted exit module: the
// send and receive chains on segments, the message chain on messages and the
// message-retry exit on a failed put.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "channel_exit_fixture.h"
#include "conversations/conversations.h"
#include "scripted_peer.h"
#include "status/channel_status_table.h"

namespace {

using exittest::ExitName;
using exittest::Field;
using exittest::kModule;
using exittest::Lists;

// Runs the send, receive, message and retry exits with one scripted module whose data string sets
// its behaviour: r= and q= give its two responses, n= the data length, b= the size of a buffer of
// its own, m= a mark on the last byte, f= the feedback and v= the interval. Chain or RetryExit has
// to come before a call, because they define, parse and initialise the slots in state_. The tests
// then read back what the module left in a slot's UserArea. Tables call Restart for each row so
// that the expected call counts start from zero.
class DataExits : public exittest::ExitTest {
 protected:
  // A definition with these exits in one chain, each driven by its data, parsed and initialised.
  void Chain(int32_t kind, const std::vector<std::string> &data, int32_t type = rrxCT_SENDER) {
    Lists l;
    // The one module name is entered once per data string, so slot i runs with data[i]. A kind
    // that is neither send nor message falls through to the receive lists.
    std::vector<std::string> &names = kind == rrxEXIT_SEND ? l.Send : kind == rrxEXIT_MESSAGE ? l.Msg : l.Receive;
    (kind == rrxEXIT_SEND ? l.SendData : kind == rrxEXIT_MESSAGE ? l.MsgData : l.ReceiveData) = data;
    names.assign(data.size(), ExitName(kModule));
    Define(l.Text(), type);
    ASSERT_EQ(rriParseExits(definition_, &wa_), 0u);
    ASSERT_EQ(rriInitExits(definition_, &wa_), 0u);
  }
  // A receiver whose retry exit is driven by this data.
  void RetryExit(const std::string &data) {
    Define(Lists{}.Text(), rrxCT_RECEIVER);
    // The retry exit has single fixed fields in the definition instead of a list, 128 bytes of
    // name and 32 of data, so they are filled directly. This must happen before rriParseExits
    // reads the definition.
    std::memcpy(definition_->MsgRetryExit, ExitName(kModule).data(), 128);
    std::memcpy(definition_->MsgRetryUserData, Field(data, 32).data(), 32);
    ASSERT_EQ(rriParseExits(definition_, &wa_), 0u);
    ASSERT_EQ(rriInitExits(definition_, &wa_), 0u);
  }
  static int32_t Calls(const ExitSlot &slot) { return slot.UserArea[5]; }
  // Reads a four-byte integer the module stored at a byte offset of its user area: offset 8 holds
  // the header length it was given, offset 12 the number of the retry.
  static int32_t Word(const ExitSlot &slot, size_t at) {
    int32_t v;
    std::memcpy(&v, slot.UserArea + at, 4);
    return v;
  }
  // A message of a transmission header whose format field holds this, then the rest.
  static std::vector<uint8_t> Message(const char format[8], const std::string &rest) {
    // The format field lies at 136, which is the descriptor at 104 plus 32. All other header bytes
    // stay zero, and the data starts at 428.
    std::vector<uint8_t> m(428 + rest.size(), 0);
    std::memcpy(m.data() + 136, format, 8);
    std::copy(rest.begin(), rest.end(), m.begin() + 428);
    return m;
  }
};

// The second exit writes Z over the last byte, so its effect can be seen as well as its call
// count. A response of -6 ends the chain unless q=8 lets the rest run, and q=16 ends it without an
// error. The length rows sit on both limits: 4001 is one more than the 4000-byte segment buffer,
// and 200 is more than the exit's own 100. With q=4 and n=0 no length is exceeded, so the buffer
// address is what gets refused.
TEST_F(DataExits, SendChainOutcomes) {
  struct Case {
    const char *first;
    uint32_t rc;
    uint32_t logged;  /* the particular failure written at once, 0 none */
    bool secondRuns;
  } cases[] = {
      {"r=0", 0, 0, true},
      {"r=-6 q=8", rrcE_TERMINATED_BY_EXIT, 0, true},
      {"r=-6", rrcE_TERMINATED_BY_EXIT, 0, false},
      {"r=0 q=16", 0, 0, false},
      {"r=7", rrcE_EXIT_ERROR, rrcE_INVALID_EXIT_RESPONSE, false},
      {"r=-1", rrcE_EXIT_ERROR, rrcE_INVALID_EXIT_RESPONSE, false},
      {"q=2", rrcE_EXIT_ERROR, rrcE_INVALID_EXIT_RESPONSE2, false},
      {"n=-1", rrcE_EXIT_ERROR, rrcE_INVALID_EXIT_DATALEN, false},
      {"n=4001", rrcE_EXIT_ERROR, rrcE_EXIT_DATALEN_GT_AGENTBL, false},
      {"q=4 b=100 n=200", rrcE_EXIT_ERROR, rrcE_EXIT_DATALEN_GT_EXITBL, false},
      {"q=4", rrcE_EXIT_ERROR, rrcE_EXIT_DATALEN_GT_EXITBL, false},
      {"q=4 n=0", rrcE_EXIT_ERROR, rrcE_INVALID_EXIT_BUF_ADDR, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.first);
    Restart();
    Chain(rrxEXIT_SEND, {c.first, "m=Z"});
    std::vector<uint8_t> segment(4000, 'a');
    uint8_t *buffer = segment.data();
    int32_t length = 100;
    // The log is carried over within a run of the table, so the search below starts where the log
    // ended before this call; otherwise an earlier row's message could satisfy it.
    size_t logBefore = ErrorLogs().size();
    EXPECT_EQ(rriCallSndExit(&wa_, 4000, &length, &buffer), c.rc);
    EXPECT_EQ(wa_.Error.Code, c.rc);
    if (c.rc == rrcE_EXIT_ERROR) {
      EXPECT_EQ(wa_.Error.Number1, rrxEXIT_SEND);
      EXPECT_EQ(wa_.Error.Number2, rrxXR_XMIT);
      // The caller sees the general rrcE_EXIT_ERROR; the particular cause is found through the
      // log, whose message id is AKJ followed by the code's hex digits after the first four.
      EXPECT_NE(ErrorLogs().substr(logBefore).find("AKJ" + Hex(c.logged).substr(4)), std::string::npos);
    }
    EXPECT_EQ(Calls(state_.FirstSendSlot[0]), 1);
    EXPECT_EQ(Calls(state_.FirstSendSlot[1]), c.secondRuns ? 1 : 0);
    // The caller's buffer pointer survives every outcome, including the refused rows in which the
    // exit asked for its own buffer with q=4.
    EXPECT_EQ(buffer, segment.data());
    if (c.rc == 0) {
      EXPECT_EQ(segment[99], c.secondRuns ? 'Z' : 'a');
    }
  }
}

// A response of -5 is no error to the caller: both calls return 0. It switches off just the slot
// that gave it, so after two calls the first exit has run once and the second twice, and sending
// exits as a whole remain enabled.
TEST_F(DataExits, SuppressedSendExitIsSkippedFromThenOn) {
  Chain(rrxEXIT_SEND, {"r=-5", "r=0"});
  std::vector<uint8_t> segment(4000, 'a');
  uint8_t *buffer = segment.data();
  int32_t length = 10;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(rriCallSndExit(&wa_, 4000, &length, &buffer), 0u);
  EXPECT_EQ(Calls(state_.FirstSendSlot[0]), 1);
  EXPECT_EQ(Calls(state_.FirstSendSlot[1]), 2);
  EXPECT_EQ(state_.SendExitsEnabled, 1);
  // Each exit found its own name in the definition, with its kind, reason and segment limit.
  EXPECT_EQ(state_.FirstSendSlot[1].UserArea[2], 2);
  EXPECT_EQ(state_.FirstSendSlot[1].UserArea[6], rrxXR_XMIT);
  EXPECT_EQ(std::string(definition_->SendExit, 128), ExitName(kModule));
}

// The partner's check follows the bytes through: the first 8 are overwritten with the length
// header before sending, so byte 8 is the first that still shows the segment's own 'a', and byte
// 11999 is the exit's filler.
TEST_F(DataExits, SendExitDataLongerThanTheSegmentGoesIntoANewConversationBuffer) {
  DefineQueueManager("QM1", "TCP:\n   KeepAlive=yes\n");
  channeltest::ScriptedPeer peer;
  peer.Expect("the exit's 12000 bytes",
              [](const std::string &s, std::string *why) {
                *why = "got " + std::to_string(s.size()) + " bytes";
                return s.size() == 12000 && s[11999] == 'X' && s[8] == 'a';
              })
      .Close();
  // The peer has to be listening before its name goes into the parameters and the conversation is
  // allocated.
  peer.Listen();
  CommsParms parms = ChannelTest::Parms("QM1", peer.Name());
  int32_t failed = 0;
  ASSERT_EQ(ccxNetworkInit(&parms, &session_.Conv, &wa_.Error, 0), 0u);
  ASSERT_EQ(ccxAllocConv(&parms, session_.Conv, &failed), 0u);
  // Room for the exit's 12000 bytes; the segment buffer itself holds 4000.
  session_.MaxTransmissionSize = 32768;

  Chain(rrxEXIT_SEND, {"q=4 b=12000"});
  uint8_t *buffer = nullptr;
  // The buffer comes from the conversation's allocator, unlike the vectors in the other tests,
  // because the chain replaces it with a larger one. From then on the test holds the returned
  // pointer alone, and frees that one.
  ASSERT_EQ(ccxAllocMem(session_.Conv, 0, 4000, &buffer), 0u);
  std::memset(buffer, 'a', 4000);
  int32_t length = 100;
  ASSERT_EQ(rriCallSndExit(&wa_, 4000, &length, &buffer), 0u);
  ASSERT_EQ(length, 12000);
  // The data must have been copied out of the exit's own buffer, since the caller will release
  // what it gets with ccxFreeMem.
  EXPECT_NE(buffer, static_cast<void *>(state_.FirstSendSlot[0].ExitBufferAddress));
  // The segment's length field is the exit's business; set here so that the peer reads it whole.
  std::string sent = channeltest::WithLength(std::string(reinterpret_cast<char *>(buffer), 12000));
  std::memcpy(buffer, sent.data(), 8);
  EXPECT_EQ(ccxSend(session_.Conv, 12000, buffer, &failed), 0u);
  ccxFreeMem(session_.Conv, buffer);
  peer.Join();
  EXPECT_EQ(peer.Failures(), "");
  ccxFreeConv(session_.Conv, 0, 1);
  session_.Conv = nullptr;
}

// Unlike the send chain, the receive chain returns the exit's buffer itself, without a copy. The
// 100 received bytes come first, then filler up to 6000 with the mark on the last byte, while the
// received segment stays unchanged.
TEST_F(DataExits, ReceiveExitHandsOverItsOwnBuffer) {
  Chain(rrxEXIT_RECEIVE, {"q=4 b=6000 m=R"});
  std::vector<uint8_t> segment(4000, 'a');
  int32_t length = 100;
  uint8_t *result = nullptr;
  ASSERT_EQ(rriCallRcvExit(&wa_, 4000, &length, segment.data(), &result), 0u);
  EXPECT_EQ(result, state_.FirstReceiveSlot[0].ExitBufferAddress);
  EXPECT_EQ(length, 6000);
  EXPECT_EQ(result[0], 'a');
  EXPECT_EQ(result[100], 'X');
  EXPECT_EQ(result[5999], 'R');
  EXPECT_EQ(segment[99], 'a');
}

// A response of -1 without a feedback of its own yields 268, and f= replaces that. It does not
// stop the chain: in the row with 77 the second exit still runs, is handed 77 and leaves it
// standing. With q=16 the second exit is not reached, so its -1 leaves no feedback. An authority
// set by the first exit outlasts a second that sets none.
TEST_F(DataExits, MessageChainFeedbackAndPutAuthority) {
  struct Case {
    std::vector<std::string> exits;
    int32_t feedback;
    int32_t authority;
    int32_t lastCalls;
  } cases[] = {
      {{"r=-1"}, 268, 0, 1},
      {{"r=-1 f=2100"}, 2100, 0, 1},
      {{"q=2", "r=0"}, 0, 2, 1},
      {{"q=1"}, 0, 1, 1},
      // The feedback is passed on from exit to exit; the last one's answer stands.
      {{"r=-1 f=77", "r=0"}, 77, 0, 1},
      {{"r=0 q=16", "r=-1"}, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.exits[0]);
    Restart();
    Chain(rrxEXIT_MESSAGE, c.exits);
    std::vector<uint8_t> message = Message("KJSTR   ", "hello");
    int32_t length = static_cast<int32_t>(message.size());
    uint8_t *result = nullptr;
    // Start values that no row expects, so a result the chain failed to write would show.
    int32_t feedback = -9, authority = -9;
    ASSERT_EQ(rriCallMsgExit(&wa_, length, &length, message.data(), &result, &feedback, &authority), 0u);
    EXPECT_EQ(feedback, c.feedback);
    EXPECT_EQ(authority, c.authority);
    EXPECT_EQ(result, message.data());
    const ExitSlot &last = state_.FirstMsgSlot[c.exits.size() - 1];
    EXPECT_EQ(Calls(last), c.lastCalls);
    if (c.exits.size() > 1 && c.lastCalls > 0) {
      EXPECT_EQ(last.UserArea[7], c.exits[0] == "r=-1 f=77" ? 77 : 0);
    }
    EXPECT_EQ(Word(state_.FirstMsgSlot[0], 8), 428);
  }
}

// The length is found by walking from format to format: 428, plus 200 for the distribution header
// is 628, plus 72 for the extension is 700. A stated length that is negative or runs past the
// message ends the walk at what was counted before it.
TEST_F(DataExits, HeaderLengthOfAMessage) {
  auto word = [](int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
  auto dist = [&](int32_t length, const char next[8]) {
    std::string h = "DH  " + word(1) + word(length) + word(546) + word(1208) + std::string(next, 8);
    // A length outside 1 to 4095 is only stated, not built: the header with 5000 has 200 real
    // bytes, so the message ends at 628.
    h.resize(length > 0 && length < 4096 ? static_cast<size_t>(length) : 200, '\0');
    return h;
  };
  auto extension = [&](int32_t length) {
    std::string h = "MDE " + word(2) + word(length);
    h.resize(72, '\0');
    return h;
  };
  struct Case {
    const char *what;
    std::vector<uint8_t> message;
    int32_t length;
  } cases[] = {
      {"a plain message", Message("KJSTR   ", "data"), 428},
      {"a distribution header of 200", Message("KJHDIST ", dist(200, "KJSTR   ")), 628},
      {"then an extension of 72", Message("KJHDIST ", dist(200, "KJHMDE  ") + extension(72)), 700},
      {"an extension alone", Message("KJHMDE  ", extension(72) + "data"), 500},
      {"a distribution length beyond the message", Message("KJHDIST ", dist(5000, "KJSTR   ")), 428},
      {"a negative extension length", Message("KJHMDE  ", extension(-8)), 428},
      {"a message cut inside its header", std::vector<uint8_t>(100, 0), 428},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rrxMessageHeaderLength(c.message.data(), static_cast<int32_t>(c.message.size())), c.length);
  }
}

// The interval is taken over with a response of 0 only: v=250 with r=-1 leaves 1000. A stopped
// channel is noticed after 3 earlier calls but not after 2, where the exit still runs. That
// refusal is the one outcome which does not raise RetryCalls.
TEST_F(DataExits, RetryExitDecisions) {
  ChannelStatusEntry entry{};
  session_.StatusEntry = &entry;
  struct Case {
    const char *data;
    int32_t callsBefore;
    uint8_t state;
    uint32_t rc;
    int32_t response;
    int32_t interval;
    bool called;
  } cases[] = {
      {"r=0", 0, rrxCS_RUNNING, 0, 0, 1000, true},
      {"r=0 v=250", 3, rrxCS_RUNNING, 0, 0, 250, true},
      {"r=-1 v=250", 0, rrxCS_RUNNING, 0, -1, 1000, true},
      {"r=-5", 0, rrxCS_RUNNING, 0, -5, 1000, true},
      {"r=0", 3, rrxCS_STOPPED, rrcE_CHANNEL_DISABLED, 0, 1000, false},
      {"r=0", 2, rrxCS_STOPPED, 0, 0, 1000, true},
      {"r=-6", 0, rrxCS_RUNNING, rrcE_TERMINATED_BY_EXIT, 0, 1000, true},
      {"r=4", 0, rrxCS_RUNNING, rrcE_EXIT_ERROR, 0, 1000, true},
      {"r=0 q=4", 0, rrxCS_RUNNING, rrcE_EXIT_ERROR, 0, 1000, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.data << " after " << c.callsBefore);
    Restart();
    RetryExit(c.data);
    state_.RetryCalls = c.callsBefore;
    entry.Status.State = c.state;
    std::vector<uint8_t> message = Message("KJSTR   ", "data");
    int32_t length = static_cast<int32_t>(message.size());
    uint8_t *result = nullptr;
    int32_t response = 9, interval = 1000;
    EXPECT_EQ(rriCallMsgRetryExit(&wa_, length, &length, message.data(), &result, 2053, &response, &interval), c.rc);
    EXPECT_EQ(wa_.Error.Code, c.rc);
    EXPECT_EQ(response, c.response);
    EXPECT_EQ(interval, c.interval);
    EXPECT_EQ(Calls(state_.RetrySlot), c.called ? 1 : 0);
    EXPECT_EQ(state_.RetryCalls, c.callsBefore + (c.rc == rrcE_CHANNEL_DISABLED ? 0 : 1));
    if (c.called) {
      // The exit is told the number of the current retry, counting from 1: with 3 calls before, it
      // sees 4.
      EXPECT_EQ(Word(state_.RetrySlot, 12), c.callsBefore + 1);
    }
    if (c.response == -5) {
      EXPECT_EQ(state_.RetrySlot.Enabled, 0);
    }
  }
  // Without a retry exit the call is still counted.
  Restart();
  Define(Lists{}.Text(), rrxCT_RECEIVER);
  ASSERT_EQ(rriParseExits(definition_, &wa_), 0u);
  ASSERT_EQ(rriInitExits(definition_, &wa_), 0u);
  std::vector<uint8_t> message = Message("KJSTR   ", "data");
  int32_t length = static_cast<int32_t>(message.size());
  uint8_t *result = nullptr;
  int32_t response = 9, interval = 1000;
  EXPECT_EQ(rriCallMsgRetryExit(&wa_, length, &length, message.data(), &result, 2053, &response, &interval), 0u);
  EXPECT_EQ(response, 0);
  EXPECT_EQ(state_.RetryCalls, 1);
  // The entry is a local of this test, while session_ belongs to the fixture and outlasts the
  // body.
  session_.StatusEntry = nullptr;
}

}  // namespace
