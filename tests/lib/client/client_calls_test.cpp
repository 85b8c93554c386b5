// The client library against a scripted server-connection partner over
// loopback: the verbs' own checks, the connect's choice of definition and its
// failures, and each call's request and reply byte by byte: segmenting at the
// transmission size, heartbeats while a get waits, replies copied no further
// than the application's storage, and a broken connection.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "channel_fixture.h"
#include "client_connections.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "scripted_peer.h"
#include "segments/transmission_segments.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"
#include "kjm_fn.h"
#include "trace.h"

namespace {

using channeltest::Byte;
using channeltest::ChannelTest;
using channeltest::Le32;
using channeltest::PutLe32;
using channeltest::ScriptedPeer;
using channeltest::WithLength;

// Reads a word sent most significant byte first, as the length at offset 28 is: 00 00 00 A4 gives
// 164. The words behind it are read with Le32 instead.
uint32_t Be32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | Byte(s, at + i);
  return v;
}

// A reply's first and only segment: type, completion code, reason, object handle and data.
std::string Reply(uint8_t type, int32_t cc, int32_t rs, int32_t hobj, const std::string &data = "",
                  uint8_t flags = 0x30) {
  // The 44 bytes are a 28-byte segment header, the length at 28, the completion code at 32, the
  // reason at 36 and the object handle at 40; data starts at 44.
  std::string s(44, '\0');
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&s[0]), type, flags, nullptr, 819);
  s += data;
  // Taken after the data is appended, so the length counts both: 496 bytes of data give 540,
  // stored as 00 00 02 1C. Unlike the three words after it, it goes most significant byte first.
  const uint32_t n = static_cast<uint32_t>(s.size());
  for (int i = 0; i < 4; ++i) s[28 + i] = static_cast<char>(n >> (24 - 8 * i));
  PutLe32(s, 32, static_cast<uint32_t>(cc));
  PutLe32(s, 36, static_cast<uint32_t>(rs));
  PutLe32(s, 40, static_cast<uint32_t>(hobj));
  return WithLength(s);
}

std::string Bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }
// Lays the value out in the host's own byte order, unlike the length word that Reply writes byte
// by byte.
std::string I32(int32_t v) { return Bytes(&v, 4); }

class ClientCalls : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    // Values left in the caller's environment would otherwise steer the connects of the tests that
    // call KJCONN and KJCONNX.
    unsetenv("KJSERVER");
    unsetenv("KJCHLLIB");
  }
  void TearDown() override {
    unsetenv("KJSERVER");
    ChannelTest::TearDown();
  }

  // A connection whose session is set up as a negotiation would leave it, over a conversation to the peer.
  KJHCONN Connect(ScriptedPeer &peer, int32_t mts = 32766, int32_t mml = 4194304) {
    // No set-up segments pass here, so a peer's script starts with the first request a test makes.
    // The callers have the peer listening before they come here, because the conversation is
    // opened below.
    ChannelWorkArea wa;
    rrxInitWorkArea(&wa, nullptr);
    EXPECT_EQ(rriNewSession(&wa, 1), 0u);
    CommsParms parms = Parms("*", peer.Name());
    int32_t failed = 0;
    EXPECT_EQ(ccxNetworkInit(&parms, &wa.Session->Conv, &wa.Error, 0), 0u);
    EXPECT_EQ(ccxAllocConv(&parms, wa.Session->Conv, &failed), 0u);
    ChannelSession *s = wa.Session;
    // The two limits the tests vary: 1040 forces a put into segments, 1000 is too small even for a
    // commit, and a message length of 100 refuses a put of 101 bytes.
    s->MaxTransmissionSize = mts;
    s->MaxMessageLength = mml;
    s->Version = 5;
    s->Options |= rrsOPT_LATER_STRUCTURES;
    s->SendingTurn = 1;
    // Exactly 20 characters, blank padded; the literal's terminating zero is not copied.
    std::memcpy(s->ChannelName, "SVR.CH              ", 20);
    KJHCONN h = KJHC_UNUSABLE_HCONN;
    int32_t cc = -1, rs = -1;
    // wa ends with this function, so tests that need the session afterwards reach it through the
    // handle and zstGetConn.
    zstAdoptConnection("QM1", &wa, &h, &cc, &rs);
    EXPECT_EQ(cc, KJCC_OK);
    return h;
  }
};

// ---- checks made before any server is asked ----

TEST_F(ClientCalls, LocalChecksComeInTheVerbsOwnOrder) {
  struct Case {
    const char *what;
    std::function<void(int32_t *, int32_t *)> call;
    int32_t reason;
  };
  // No connection has this handle, so the reason shows which check came first. A selector count of
  // -1 gives KJRC_SELECTOR_COUNT_ERROR from a set, which looks at its counts before the handle,
  // but KJRC_HCONN_ERROR from an inquire, which looks at the handle first.
  const KJHCONN bad = 77;
  KJMD md = KJMD_DEFAULT;
  KJPMO pmo = KJPMO_DEFAULT;
  KJGMO gmo = KJGMO_DEFAULT;
  int32_t sel[1] = {KJIA_CURRENT_Q_DEPTH}, ints[1] = {0}, len = 0;
  const Case cases[] = {
      {"put with BufferLength -1 and a bad handle", [&](int32_t *c, int32_t *r) { KJPUT(bad, 1, &md, &pmo, -1, nullptr, c, r); }, KJRC_BUFFER_LENGTH_ERROR},
      {"get with BufferLength -1", [&](int32_t *c, int32_t *r) { KJGET(bad, 1, &md, &gmo, -1, nullptr, &len, c, r); }, KJRC_BUFFER_LENGTH_ERROR},
      {"set with a negative selector count", [&](int32_t *c, int32_t *r) { KJSET(bad, 1, -1, sel, 1, ints, 0, nullptr, c, r); }, KJRC_SELECTOR_COUNT_ERROR},
      {"set with a negative integer count", [&](int32_t *c, int32_t *r) { KJSET(bad, 1, 1, sel, -1, ints, 0, nullptr, c, r); }, KJRC_INT_ATTR_COUNT_ERROR},
      {"set with a negative character length", [&](int32_t *c, int32_t *r) { KJSET(bad, 1, 1, sel, 1, ints, -1, nullptr, c, r); }, KJRC_CHAR_ATTR_LENGTH_ERROR},
      {"inquire with a negative selector count", [&](int32_t *c, int32_t *r) { KJINQ(bad, 1, -1, sel, 1, ints, 0, nullptr, c, r); }, KJRC_HCONN_ERROR},
      {"begin on a bad handle", [&](int32_t *c, int32_t *r) { KJBEGIN(bad, nullptr, c, r); }, KJRC_HCONN_ERROR},
      {"commit on a bad handle", [&](int32_t *c, int32_t *r) { KJCMIT(bad, c, r); }, KJRC_HCONN_ERROR},
  };
  for (const Case &k : cases) {
    // Reset for each row: a verb that stored nothing would fail both checks instead of passing on
    // the values of the row before.
    int32_t cc = 0, rs = 0;
    k.call(&cc, &rs);
    EXPECT_EQ(cc, KJCC_FAILED) << k.what;
    EXPECT_EQ(rs, k.reason) << k.what;
  }
}

// Every verb traces its entry and its exit with the reason under its own function of the client's component,
// also when it ends at a local check; the thread's function stack is as deep afterwards as before.
TEST_F(ClientCalls, EveryVerbTracesItsEntryAndItsExitWithTheReason) {
  XihTraceThread *trace = xtrCurrentTrace;
  ASSERT_NE(trace, nullptr) << "the test's thread has no trace block";
  int32_t cc = 0, rs = 0, selector = KJIA_Q_TYPE, value = 0;
  KJHOBJ hobj = 1;
  KJMD md = KJMD_DEFAULT;
  KJPMO pmo = KJPMO_DEFAULT;
  KJGMO gmo = KJGMO_DEFAULT;
  KJOD od = KJOD_DEFAULT;
  char buffer[4];
  const KJHCONN bad = 12345;
  struct Case {
    const char *verb;
    uint32_t function;
    std::function<void()> call;
    int32_t reason;
  } cases[] = {
      {"open", KJFN_KJOPEN_C20, [&] { KJOPEN(bad, &od, KJOO_OUTPUT, &hobj, &cc, &rs); }, KJRC_HCONN_ERROR},
      {"close", KJFN_KJCLOSE_C20, [&] { KJCLOSE(bad, &hobj, KJCO_NONE, &cc, &rs); }, KJRC_HCONN_ERROR},
      {"put", KJFN_KJPUT_C20, [&] { KJPUT(bad, hobj, &md, &pmo, -1, buffer, &cc, &rs); }, KJRC_BUFFER_LENGTH_ERROR},
      {"get", KJFN_KJGET_C20, [&] { KJGET(bad, hobj, &md, &gmo, 4, buffer, &value, &cc, &rs); }, KJRC_HCONN_ERROR},
      {"put-one", KJFN_KJPUT1_C20, [&] { KJPUT1(bad, &od, &md, &pmo, 4, buffer, &cc, &rs); }, KJRC_HCONN_ERROR},
      {"inquire", KJFN_KJINQ_C20, [&] { KJINQ(bad, hobj, 1, &selector, 1, &value, 0, nullptr, &cc, &rs); },
       KJRC_HCONN_ERROR},
      {"set", KJFN_KJSET_C20, [&] { KJSET(bad, hobj, -1, &selector, 1, &value, 0, nullptr, &cc, &rs); },
       KJRC_SELECTOR_COUNT_ERROR},
      {"commit", KJFN_KJCMIT_C20, [&] { KJCMIT(bad, &cc, &rs); }, KJRC_HCONN_ERROR},
      {"back out", KJFN_KJBACK_C20, [&] { KJBACK(bad, &cc, &rs); }, KJRC_HCONN_ERROR},
      {"begin", KJFN_KJBEGIN_C20, [&] { KJBEGIN(bad, nullptr, &cc, &rs); }, KJRC_HCONN_ERROR},
      {"disconnect", KJFN_KJDISC_C20, [&] {
         // KJDISC takes the handle by address and may overwrite it, so it gets a copy of the
         // constant.
         KJHCONN h = bad;
         KJDISC(&h, &cc, &rs);
       }, KJRC_HCONN_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.verb);
    // Taken before each call, so that a verb which returns early at a local check without taking
    // its function off the stack again is caught at its own row.
    const uint32_t depth = trace->StackDepth;
    c.call();
    EXPECT_EQ(rs, c.reason);
    // The ring's last two words, the exit behind the entry.
    const uint32_t at = trace->HistoryIndex + XIH_HISTORY_SLOTS;
    // HistoryIndex is the slot written next. XIH_HISTORY_SLOTS was added to it so that the
    // subtraction can't run below zero: with index 1 the entry is found in the last slot and the
    // exit in slot 0.
    EXPECT_EQ(trace->History[(at - 2) % XIH_HISTORY_SLOTS], xtrENTRY_FLAG | c.function);
    // The exit word has the function in its low half and the reason in its high half; a reason of
    // 5, for example, adds 0x50000.
    EXPECT_EQ(trace->History[(at - 1) % XIH_HISTORY_SLOTS], c.function + (static_cast<uint32_t>(c.reason) << 16));
    EXPECT_EQ(trace->StackDepth, depth);
  }
}

// The steps build on each other: the failed connects come first, and the handle check near the end
// depends on their having used up handle values.
TEST_F(ClientCalls, ConnectRefusesBadNamesOptionsAndDefinitionsAndKeepsHandlesUnique) {
  KJHCONN h = KJHC_UNUSABLE_HCONN;
  int32_t cc = 0, rs = 0;
  KJCONN(" QM1", &h, &cc, &rs);
  EXPECT_EQ(rs, KJRC_Q_MGR_NAME_ERROR);

  KJCNO cno = KJCNO_DEFAULT;
  // Overwrites the structure identifier that KJCNO_DEFAULT set, which leaves everything else in
  // the structure valid.
  std::memcpy(cno.StrucId, "CNX ", 4);
  KJCONNX("QM1", &cno, &h, &cc, &rs);
  EXPECT_EQ(rs, KJRC_CNO_ERROR);

  uint8_t kjcd[1648] = {};
  int32_t version = 6, type = 3;
  // The definition is a plain byte array, so its fields are copied to their offsets, 20 for the
  // version and 24 for the type, rather than stored through a typed pointer.
  std::memcpy(kjcd + 20, &version, 4);
  std::memcpy(kjcd + 24, &type, 4);
  // Both cases pass the same definition. Here a pointer and an offset are given together, which is
  // refused before the content is judged; wrongType gives the pointer alone, gets as far as the
  // content and fails with KJRC_CD_ERROR.
  KJCNO both = KJCNO_DEFAULT;
  both.Version = 2;
  both.ClientConnPtr = kjcd;
  both.ClientConnOffset = 64;
  KJCONNX("QM1", &both, &h, &cc, &rs);
  EXPECT_EQ(rs, KJRC_CLIENT_CONN_ERROR);
  KJCNO wrongType = KJCNO_DEFAULT;
  wrongType.Version = 2;
  wrongType.ClientConnPtr = kjcd;
  KJCONNX("QM1", &wrongType, &h, &cc, &rs);
  EXPECT_EQ(cc, KJCC_FAILED);
  EXPECT_EQ(rs, KJRC_CD_ERROR);

  // KJSERVER names a port nobody listens on: the connect fails as unreachable, no table is read.
  int port = 0;
  {
    // The listener picks a port and gives it up at the end of the block, which leaves a port
    // number that was valid a moment ago and has nobody behind it.
    channeltest::Listener l;
    port = l.port();
  }
  setenv("KJSERVER", ("SVR.CH/TCP/127.0.0.1(" + std::to_string(port) + ")").c_str(), 1);
  // Points at a directory that doesn't exist, so no definition from a table could serve the
  // connect in place of KJSERVER.
  setenv("KJCHLLIB", path("no-such-dir").c_str(), 1);
  KJCONN("QM1", &h, &cc, &rs);
  EXPECT_EQ(cc, KJCC_FAILED);
  EXPECT_EQ(rs, KJRC_Q_MGR_NOT_AVAILABLE);

  // Failed connects gave up their handles; the next entry gets a new one.
  ScriptedPeer peer;
  peer.Listen();
  KJHCONN next = Connect(peer);
  // Equality with zstFIRST_HCONN would mean that a handle value used by a failed connect had been
  // handed out again.
  EXPECT_GT(next, zstFIRST_HCONN);
  KJBEGIN(next, nullptr, &cc, &rs);
  // A begin on an unknown handle ends with KJRC_HCONN_ERROR, so this reason also proves that the
  // handle was accepted.
  EXPECT_EQ(rs, KJRC_ENVIRONMENT_ERROR);
  // Another thread does not see this thread's connection.
  std::thread([&] { KJCMIT(next, &cc, &rs); }).join();
  EXPECT_EQ(rs, KJRC_HCONN_ERROR);
  KJDISC(&next, &cc, &rs);
  // Just the handle is checked, not the reason, as this peer has no script and so no reply for a
  // disconnect.
  EXPECT_EQ(next, KJHC_UNUSABLE_HCONN);
}

TEST_F(ClientCalls, WithKjserverSetTheConnectCallsThatChannelAsAClientAndNoTableIsRead) {
  ScriptedPeer peer;
  peer.Expect("a client's initial data", [](const std::string &s, std::string *why) {
    *why = "type " + std::to_string(Byte(s, 9)) + " flags " + std::to_string(Byte(s, 33));
    // The initial data follows the 28-byte header, so offset 33 is its byte 5, the flags, and
    // offset 52 its byte 24, where the channel name begins. why is filled beforehand, so that a
    // mismatch reports what did arrive.
    return Byte(s, 9) == rrtSEG_INITIAL_DATA && (Byte(s, 33) & rrtID_CLIENT) != 0 &&
           s.substr(52, 6) == "SVR.CH";
  });
  // Closing after the first segment leaves the client's initial data unanswered, which makes the
  // connect fail in the middle of the set-up.
  peer.Close();
  peer.Listen();
  setenv("KJSERVER", ("SVR.CH/TCP/" + peer.Name()).c_str(), 1);
  setenv("KJCHLLIB", path("no-such-dir").c_str(), 1);
  KJHCONN h = KJHC_UNUSABLE_HCONN;
  int32_t cc = -1, rs = -1;
  KJCONN("QM1", &h, &cc, &rs);
  ASSERT_TRUE(peer.Join()) << peer.Failures();
  // The partner went away during the set-up: the queue manager was not reached.
  EXPECT_EQ(cc, KJCC_FAILED);
  EXPECT_EQ(rs, KJRC_Q_MGR_NOT_AVAILABLE);
  EXPECT_EQ(h, KJHC_UNUSABLE_HCONN);
}

// ---- the exchange ----

TEST_F(ClientCalls, TheConnectRequestCarriesNameApplicationFlagsAndTheOptionsWord) {
  ScriptedPeer peer;
  // A reply's type is its request's plus 0x10: 0x81 is answered by 0x91 here, and a put's 0x86 by
  // 0x96 further down.
  peer.Expect("connect").Reply([](const std::vector<std::string> &) { return Reply(0x91, 0, 0, 0); });
  peer.Listen();
  KJHCONN h = Connect(peer);
  int32_t cc = -1, rs = -1;
  ClientConnection *c = zstGetConn(h, &cc, &rs);
  ASSERT_NE(c, nullptr);
  char name[48];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, "*QM1", 4);
  int32_t options = KJCNO_STANDARD_BINDING;
  // The exchange is called directly because KJCONN would go through the whole set-up first, while
  // Connect has already put a ready session behind the handle. Arguments a connect has no use for
  // are null.
  EXPECT_EQ(zstMakeCall(c, zstCALL_CONNECT, nullptr, &cc, &rs, name, nullptr, nullptr, nullptr, &options, nullptr,
                        nullptr), 0u);
  // Tests that look at Received join the peer first, so that the script has ended by the time its
  // segments are examined.
  ASSERT_TRUE(peer.Join()) << peer.Failures();
  EXPECT_EQ(cc, KJCC_OK);
  auto got = peer.Received();
  ASSERT_EQ(got.size(), 1u);
  const std::string &r = got[0];
  // The offsets below add up to this size: 44 bytes up to the name, 48 for the name to 92, the
  // program name from there, and the options word from 160 to the end at 164.
  EXPECT_EQ(r.size(), 164u);
  EXPECT_EQ(Be32(r, 28), 164u);
  EXPECT_EQ(Byte(r, 9), 0x81);
  EXPECT_EQ(Byte(r, 10), 0x30);
  EXPECT_EQ(r.substr(44, 48), std::string(name, 48));  // the name as requested, its "*" kept
  // This is the test binary's own name, so the check holds as long as that name begins with these
  // 12 characters.
  EXPECT_EQ(r.substr(92, 12), "client_calls");  // the program name, blank padded
  EXPECT_EQ(Le32(r, 120), 6u);
  EXPECT_GT(Byte(r, 124), 0);
  EXPECT_EQ(Byte(r, 155), 6);
  EXPECT_EQ(Le32(r, 156), 3u);
  EXPECT_EQ(Le32(r, 160), static_cast<uint32_t>(options));
}

TEST_F(ClientCalls, APutLargerThanTheTransmissionSizeGoesInSegmentsFlaggedFirstAndLast) {
  ScriptedPeer peer;
  peer.Expect("first").Expect("middle").Expect("last").Reply([](const std::vector<std::string> &got) {
    // Offset 44 is where the request's message descriptor of 364 bytes begins, with the 128 bytes
    // of put options behind it. The reply returns both, followed by the data length.
    std::string data = got[0].substr(44, 364 + 128);  // the descriptor and options back
    return Reply(0x96, 0, 0, 1, data + I32(2500));
  });
  peer.Listen();
  // The request is 3040 bytes in all. The first segment takes 1040 of them; each later one spends
  // 28 bytes on its header and carries up to 1012, so the second reaches 2052 and the third holds
  // the last 988.
  KJHCONN h = Connect(peer, 1040);
  KJMD md = KJMD_DEFAULT;
  KJPMO pmo = KJPMO_DEFAULT;
  std::string msg(2500, 'x');
  // A pattern, not one repeated letter, so that segments joined in the wrong order or with bytes
  // lost between them show up: 1012 is no multiple of 26, and each segment therefore starts at a
  // different letter.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
  int32_t cc = -1, rs = -1;
  KJPUT(h, 1, &md, &pmo, static_cast<int32_t>(msg.size()), msg.data(), &cc, &rs);
  ASSERT_TRUE(peer.Join()) << peer.Failures();
  EXPECT_EQ(cc, KJCC_OK);
  auto got = peer.Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Byte(got[0], 9), 0x86);
  // 0x10 marks the first segment and 0x20 the last, and a middle one has neither. Reply's default
  // of 0x30 is both at once, a message in a single segment.
  EXPECT_EQ(Byte(got[0], 10), 0x10);
  EXPECT_EQ(Byte(got[1], 10), 0x00);
  EXPECT_EQ(Byte(got[2], 10), 0x20);
  EXPECT_EQ(got[0].size(), 1040u);
  EXPECT_EQ(got[1].size(), 1040u);
  const int32_t pmoLength = 128;
  const uint32_t total = 44 + 364 + pmoLength + 4 + 2500;
  // The length in the first segment announces the whole request, 3040, and leaves out the headers
  // of the continuation segments.
  EXPECT_EQ(Be32(got[0], 28), total);
  // The message rebuilt from the three segments, continuations right behind their headers.
  std::string all = got[0].substr(0) + got[1].substr(28) + got[2].substr(28);
  EXPECT_EQ(all.size(), total);
  // The message's length stands right before its data, at 44 + 364 + 128 = 536.
  EXPECT_EQ(Le32(all, 44 + 364 + pmoLength), 2500u);
  EXPECT_EQ(all.substr(44 + 364 + pmoLength + 4), msg);
}

// The connection's private status entry counts every segment: each one sent of a request, each one received
// (a heartbeat too), with its bytes, and the two update counts that frame each change.
TEST_F(ClientCalls, TheStatusEntryCountsEverySegmentEachWayWithItsBytes) {
  ScriptedPeer peer;
  std::string hb(28, '\0');
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&hb[0]), rrtSEG_HEARTBEAT, 0x01, nullptr, 819);
  hb = WithLength(hb);
  // The replies are built ahead of the script and kept, because their sizes are needed for the
  // byte count expected at the end: 540 for this one, 28 for the heartbeat and 44 for the get's
  // reply, 612 together.
  const std::string putReply = Reply(0x96, 0, 0, 1, std::string(364 + 128, '\0') + I32(2500));
  const std::string getReply = Reply(0x95, KJCC_FAILED, KJRC_NO_MSG_AVAILABLE, 1);
  peer.Expect("first").Expect("middle").Expect("last").Send(putReply);
  // The heartbeat comes between the get and its reply, so the client has to receive two segments
  // and send an answer within one call.
  peer.Expect("get").Send(hb).Expect("heartbeat answer").Send(getReply);
  peer.Listen();
  KJHCONN h = Connect(peer, 1040);
  int32_t cc = -1, rs = -1;
  ClientConnection *c = zstGetConn(h, &cc, &rs);
  ASSERT_NE(c, nullptr);
  ChannelStatusEntry entry;
  std::memset(&entry, 0, sizeof entry);
  // The session counts into whatever entry it points at, here one on the test's own stack. This
  // has to be in place before the first call, or the put's segments would go uncounted.
  c->WorkArea.Session->StatusEntry = &entry;
  KJMD md = KJMD_DEFAULT;
  KJPMO pmo = KJPMO_DEFAULT;
  std::string msg(2500, 'x');
  KJPUT(h, 1, &md, &pmo, static_cast<int32_t>(msg.size()), msg.data(), &cc, &rs);
  EXPECT_EQ(cc, KJCC_OK);
  KJMD gmd = KJMD_DEFAULT;
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Options = KJGMO_WAIT;
  // Not waited out: the peer sends the heartbeat and the final reply as soon as its script gets
  // there.
  gmo.WaitInterval = 60000;
  char buffer[16];
  int32_t len = -1;
  KJGET(h, 1, &gmd, &gmo, sizeof buffer, buffer, &len, &cc, &rs);
  EXPECT_EQ(rs, KJRC_NO_MSG_AVAILABLE);
  ASSERT_TRUE(peer.Join()) << peer.Failures();
  // The connection is still open and the entry ends with this function, so it's taken away before
  // anything else could count into it.
  c->WorkArea.Session->StatusEntry = nullptr;
  // The statistics are kept as bytes, so word i is copied out from byte 4 * i instead of being
  // read through a cast pointer.
  auto word = [](const uint8_t *words, int i) {
    uint32_t v = 0;
    std::memcpy(&v, words + 4 * i, 4);
    return v;
  };
  // Sent: the put's three segments and the get's one; the heartbeat's answer is no request.
  const auto got = peer.Received();
  ASSERT_EQ(got.size(), 5u);
  uint32_t sentBytes = 0;
  // Indexes 0 to 3 are the put's three segments and the get; index 4, the answer to the heartbeat,
  // is left out of the sum.
  for (size_t i : {0u, 1u, 2u, 3u}) sentBytes += static_cast<uint32_t>(got[i].size());
  EXPECT_EQ(word(entry.Status.Statistics2, 0), 4u) << "buffers sent";
  EXPECT_EQ(word(entry.Status.Statistics1, 1), sentBytes) << "bytes sent";
  // Received: the put's reply, the heartbeat and the get's reply.
  EXPECT_EQ(word(entry.Status.Statistics2, 1), 3u) << "buffers received";
  EXPECT_EQ(word(entry.Status.Statistics1, 2), putReply.size() + hb.size() + getReply.size()) << "bytes received";
  // Four segments sent and three received make seven changes. Each raises both counts, so equal
  // values mean that no change was left half done.
  EXPECT_EQ(entry.UpdateBegin, 7u);
  EXPECT_EQ(entry.UpdateEnd, 7u);
  EXPECT_NE(entry.Status.LastActivityTime, 0);
}

TEST_F(ClientCalls, PutOptionsAtASegmentBoundaryMoveWholeAndRecordsGoBehindTheirStructure) {
  ScriptedPeer peer;
  peer.Expect("first").Expect("last").Reply([](const std::vector<std::string> &) {
    return Reply(0x97, KJCC_FAILED, KJRC_UNKNOWN_OBJECT_NAME, 0);
  });
  peer.Listen();
  // At this size the options can't join the first segment: the 920 bytes before them leave 120
  // free, and they take 128. They aren't split, so the second segment starts with them.
  KJHCONN h = Connect(peer, 1040);
  KJOD od = KJOD_DEFAULT;
  KJOR records[3];
  KJRR responses[3];
  std::memset(records, ' ', sizeof records);
  std::memset(responses, 0, sizeof responses);
  od.Version = KJOD_VERSION_2;
  od.RecsPresent = 3;
  od.ObjectRecPtr = records;
  od.ResponseRecPtr = responses;
  KJMD md = KJMD_DEFAULT;
  KJPMO pmo = KJPMO_DEFAULT;
  char data[10] = "123456789";
  int32_t cc = -1, rs = -1;
  // The length is 9, so the terminating zero of data is not part of the message.
  KJPUT1(h, &od, &md, &pmo, 9, data, &cc, &rs);
  ASSERT_TRUE(peer.Join()) << peer.Failures();
  EXPECT_EQ(rs, KJRC_UNKNOWN_OBJECT_NAME);
  auto got = peer.Received();
  ASSERT_EQ(got.size(), 2u);
  // Header, descriptor, 3 records and 3 responses, message descriptor: 920 bytes; the options would not fit.
  EXPECT_EQ(got[0].size(), 44u + 200 + 3 * 96 + 3 * 8 + 364);
  EXPECT_EQ(got[1].substr(28, 4), "PMO ");
  // The copy sent says where its arrays lie instead of pointing at them.
  KJOD sent{};  // version 2 goes as 200 bytes: up to the object-record pointer
  std::memcpy(&sent, got[0].data() + 44, 200);
  // Offsets count from the start of the descriptor. The object records follow its 200 bytes
  // directly, and the responses come after three records of 96 bytes, at 488.
  EXPECT_EQ(sent.ObjectRecOffset, 200);
  EXPECT_EQ(sent.ResponseRecOffset, 200 + 3 * 96);
  EXPECT_EQ(sent.ObjectRecPtr, nullptr);
  EXPECT_EQ(od.ObjectRecPtr, records);  // the application's own fields are left as they were
}

TEST_F(ClientCalls, AGetWithAnEmptyBufferStillGetsTheDescriptorOptionsAndDataLength) {
  ScriptedPeer peer;
  peer.Expect("get").Reply([](const std::vector<std::string> &got) {
    std::string md = got[0].substr(44, 364), gmo = got[0].substr(44 + 364, 72);
    // Byte 8 of the descriptor is where its report field starts. The server's change to 7 lets the
    // check on md.Report tell a descriptor copied back from one left as it was.
    std::memcpy(&md[8], "\x07\x00\x00\x00", 4);  // the descriptor's report field changed by the server
    // The completion code is 1, and the descriptor, options and length are handed over. A reply
    // with KJCC_FAILED, as in the heartbeat test below, leaves the application's storage
    // untouched.
    return Reply(0x95, 1, KJRC_TRUNCATED_MSG_FAILED, 1, md + gmo + I32(5000));
  });
  peer.Listen();
  KJHCONN h = Connect(peer);
  KJMD md = KJMD_DEFAULT;
  KJGMO gmo = KJGMO_DEFAULT;
  int32_t len = -1, cc = -1, rs = -1;
  // The get receives a real address with a length of 0, so a copy that ignored the length would
  // overwrite this byte.
  char guard = 'g';
  KJGET(h, 1, &md, &gmo, 0, &guard, &len, &cc, &rs);
  ASSERT_TRUE(peer.Join()) << peer.Failures();
  EXPECT_EQ(rs, KJRC_TRUNCATED_MSG_FAILED);
  EXPECT_EQ(len, 5000);
  EXPECT_EQ(md.Report, 7);
  EXPECT_EQ(guard, 'g');
  auto got = peer.Received();
  EXPECT_EQ(Be32(got[0], 28), 44u + 364 + 72 + 4);  // the size field counts the 0-byte buffer
}

TEST_F(ClientCalls, AHeartbeatWhileAGetWaitsIsAnsweredAndTheGetGoesOn) {
  ScriptedPeer peer;
  std::string hb(28, '\0');
  // The partner's heartbeat carries flag 0x01, while the client's answer must carry 0, so the
  // answer can't be a mere echo.
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&hb[0]), rrtSEG_HEARTBEAT, 0x01, nullptr, 819);
  hb = WithLength(hb);
  peer.Expect("get").Send(hb).Expect("heartbeat answer", [](const std::string &s, std::string *why) {
    *why = "type " + std::to_string(Byte(s, 9)) + " flags " + std::to_string(Byte(s, 10));
    return s.size() == 28 && Byte(s, 9) == rrtSEG_HEARTBEAT && Byte(s, 10) == 0;
  });
  // A second heartbeat shows that the client returns to waiting after an answer and doesn't take
  // the next segment for the get's reply without looking at its type.
  peer.Send(hb).Expect("second answer").Reply([](const std::vector<std::string> &) {
    return Reply(0x95, KJCC_FAILED, KJRC_NO_MSG_AVAILABLE, 1);
  });
  peer.Listen();
  KJHCONN h = Connect(peer);
  KJMD md = KJMD_DEFAULT;
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Options = KJGMO_WAIT;
  gmo.WaitInterval = 120000;
  char buffer[16];
  std::memset(buffer, 'b', sizeof buffer);
  // Compared as a whole after the call, which covers every field of the descriptor and not just
  // those a get usually sets.
  KJMD before = md;
  int32_t len = -1, cc = -1, rs = -1;
  KJGET(h, 1, &md, &gmo, sizeof buffer, buffer, &len, &cc, &rs);
  ASSERT_TRUE(peer.Join()) << peer.Failures();
  EXPECT_EQ(cc, KJCC_FAILED);
  EXPECT_EQ(rs, KJRC_NO_MSG_AVAILABLE);
  // A failed call leaves the application's storage alone.
  EXPECT_EQ(std::memcmp(&md, &before, sizeof md), 0);
  EXPECT_EQ(buffer[0], 'b');
}

TEST_F(ClientCalls, InquireSendsOnlyTheIntegerCountItNeedsAndKeepsNoMoreThanTheApplicationsArrays) {
  ScriptedPeer peer;
  peer.Expect("inquire").Reply([](const std::vector<std::string> &) {
    // A reply claiming far more than was asked: 40 selectors, 40 integers, 300 characters.
    std::string data = I32(40) + I32(40) + I32(300);
    // The first 40 words, 1000 to 1039, stand for selectors and the next 40, 1040 to 1079, for
    // integers. The values kept below therefore tell which word of the reply they came from:
    // sel[4] is 1004 and ints[0] is 1040.
    for (int i = 0; i < 80; ++i) data += I32(1000 + i);
    data += std::string(300, 'c');
    return Reply(0x99, 0, 0, 1, data);
  });
  peer.Listen();
  KJHCONN h = Connect(peer);
  // Each of the three arrays is four elements longer than the length given to the verb. The
  // surplus holds a marker, -7 or a dot, that a copy running too far would destroy.
  int32_t sel[5 + 4] = {KJIA_CURRENT_Q_DEPTH, KJCA_Q_NAME, KJIA_MAX_Q_DEPTH, KJCA_Q_DESC, KJCA_BASE_Q_NAME};
  int32_t ints[8 + 4];
  char chars[16 + 4];
  for (int i = 5; i < 9; ++i) sel[i] = -7;
  for (int &v : ints) v = -7;
  std::memset(chars, '.', sizeof chars);
  int32_t cc = -1, rs = -1;
  KJINQ(h, 1, 5, sel, 8, ints, 16, chars, &cc, &rs);
  ASSERT_TRUE(peer.Join()) << peer.Failures();
  EXPECT_EQ(cc, KJCC_OK);
  auto got = peer.Received();
  EXPECT_EQ(Le32(got[0], 44), 5u);
  // KJIA_ selectors ask for integers and KJCA_ ones for characters. The application offers room
  // for 8 integers, but the request asks for the 2 that can be filled.
  EXPECT_EQ(Le32(got[0], 48), 2u);  // two integer selectors of five
  EXPECT_EQ(Le32(got[0], 52), 16u);
  // That is 57 + 20 + 8 + 16 = 101; the integer array is counted with the 2 values asked for and
  // not with the 8 offered.
  EXPECT_EQ(Be32(got[0], 28), 57u + 4 * 5 + 4 * 2 + 16);
  EXPECT_EQ(sel[4], 1004);
  EXPECT_EQ(sel[5], -7);
  EXPECT_EQ(ints[0], 1040);
  EXPECT_EQ(ints[1], 1041);
  // The array has room for 8, yet this element keeps its marker: the copy is limited by the count
  // that was asked for, 2, and not just by the application's storage.
  EXPECT_EQ(ints[2], -7);
  EXPECT_EQ(chars[15], 'c');
  EXPECT_EQ(chars[16], '.');
}

TEST_F(ClientCalls, SizeLimitsAreCheckedBeforeAnythingIsSent) {
  // Neither peer has a script or is joined, so both reasons have to come from the client's own
  // checks.
  ScriptedPeer small;
  small.Listen();
  KJHCONN h = Connect(small, 1000);
  int32_t cc = -1, rs = -1;
  // A commit carries no data, so with 1000 the transmission size itself is refused and not the
  // length of some message.
  KJCMIT(h, &cc, &rs);
  EXPECT_EQ(rs, KJRC_BUFFER_LENGTH_ERROR);

  ScriptedPeer limited;
  limited.Listen();
  KJHCONN h2 = Connect(limited, 32766, 100);
  KJMD md = KJMD_DEFAULT;
  KJPMO pmo = KJPMO_DEFAULT;
  char data[101] = {};
  // One byte over the message limit of 100, and far below the transmission size, so it is the
  // message limit that refuses the put.
  KJPUT(h2, 1, &md, &pmo, 101, data, &cc, &rs);
  EXPECT_EQ(rs, KJRC_DATA_LENGTH_ERROR);
}

TEST_F(ClientCalls, AStatusSegmentBreaksTheConnectionUntilItIsDisconnected) {
  ScriptedPeer peer;
  // The 28-byte header and two words of 4 bytes. The peer sends this where the close expects its
  // reply.
  std::string status(36, '\0');
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&status[0]), rrtSEG_STATUS, 0, nullptr, 819);
  PutLe32(status, 28, 8);
  PutLe32(status, 32, 0x20009209);
  peer.Expect("close").Send(WithLength(status));
  peer.Listen();
  KJHCONN h = Connect(peer);
  KJHOBJ hobj = 3;
  int32_t cc = -1, rs = -1;
  KJCLOSE(h, &hobj, KJCO_NONE, &cc, &rs);
  ASSERT_TRUE(peer.Join()) << peer.Failures();
  EXPECT_EQ(rs, KJRC_CONNECTION_BROKEN);
  EXPECT_EQ(hobj, 3);  // a failed close leaves the handle
  // The script has ended by now, so this reason can't come from a reply: the client must have
  // remembered that the connection broke.
  KJCMIT(h, &cc, &rs);
  EXPECT_EQ(rs, KJRC_CONNECTION_BROKEN);
  KJDISC(&h, &cc, &rs);
  // A disconnect on a broken connection still reports the break, but it gives up the handle all
  // the same, so the application can connect anew.
  EXPECT_EQ(h, KJHC_UNUSABLE_HCONN);
  EXPECT_EQ(rs, KJRC_CONNECTION_BROKEN);
}

TEST_F(ClientCalls, ARepliedLengthBeyondWhatWasAnnouncedIsAProtocolErrorNotAnOverrun) {
  ScriptedPeer peer;
  peer.Expect("commit").Reply([](const std::vector<std::string> &) {
    std::string r = Reply(0x9A, 0, 0, 0, std::string(64, 'z'));
    // Overwrites the length that Reply had set to 108. The reply's own codes are 0 and 0, so a
    // client that trusted them would report success here.
    r[28] = r[29] = r[30] = 0, r[31] = 44;  // says 44 bytes, carries 108
    return r;
  });
  peer.Listen();
  KJHCONN h = Connect(peer);
  int32_t cc = -1, rs = -1;
  KJCMIT(h, &cc, &rs);
  ASSERT_TRUE(peer.Join()) << peer.Failures();
  EXPECT_EQ(cc, KJCC_FAILED);
  EXPECT_EQ(rs, KJRC_CONNECTION_BROKEN);
}

}  // namespace
