// The server-connection agent's handling of one call, before it reaches the
// queue manager: every request whose lengths, counts, records or pointer
// fields do not fit what was received is answered with completion code 2 and
// its reason, at the reply length the client expects; a well-formed one goes
// on to the verb (here on no connection: 2018). The connect's name, options
// and identity rules; and the kernel's word on who owns a loopback socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "client_calls.h"
#include "common_services.h"
#include "control_blocks.h"
#include "definitions/channel_definitions.h"
#include "kjm_rc.h"
#include "kjm_test.h"
#include "session/channel_session.h"
#include "svrconn/server_connection.h"

namespace {

using namespace clienttest;
using channeltest::Byte;

class ServerCalls : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    if (CSCtrl == nullptr || !CSCtrl->Initialised) {
      SubpoolHandle mini{};
      ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini), 0u);
    }
    rrxInitWorkArea(&wa_, "QM1");
    ASSERT_EQ(rriNewSession(&wa_, 0), 0u);
    wa_.Session->Role = rrsROLE_SVRCONN;
    wa_.Session->PartnerCcsid = kClientCcsid;
    rriDefaultDefinition(&d_);
    d_.MaxMsgLength = 4194304;
  }
  void TearDown() override {
    rriDropSession(&wa_);
    KjmTest::TearDown();
  }
  struct Answer {
    ReturnCode rc;
    int32_t cc, reason;
    uint32_t length;
    std::string bytes;
  };
  Answer Serve(const std::string &call) {
    std::vector<uint8_t> b(std::max<size_t>({call.size(), SizeField(call), rrkMIN_CALL_BUFFER}), 0xEE);
    std::memcpy(b.data(), call.data(), call.size());
    uint32_t n = 0;
    rrxInitErrorRecord(&wa_.Error);
    const ReturnCode rc =
        rriServeCall(&wa_, &d_, b.data(), static_cast<uint32_t>(call.size()), static_cast<uint32_t>(b.size()), &n);
    std::string out(reinterpret_cast<const char *>(b.data()), n);
    return {rc, Cc(out), Reason(out), n, out};
  }
  ChannelWorkArea wa_;
  ChannelDefinitionRecord d_;
};

// A call with the 32-bit word at the offset replaced.
std::string With(std::string call, size_t at, int32_t v) {
  std::memcpy(&call[at], &v, 4);
  return call;
}
std::string Cut(std::string call, size_t n) {
  call.resize(n);
  return channeltest::WithLength(call);
}

TEST_F(ServerCalls, AMalformedRequestIsAnsweredWithItsReasonBeforeAnyVerbRuns) {
  wa_.Flags |= rrxWA_ADOPTED_USER;
  const size_t putLength = 40 + 4 + kMd1 + kPmo1;  // where BufferLength is
  const size_t getLength = 40 + 4 + kMd1 + kGmo1;
  const std::string put = Put(7, "hello");
  const struct {
    const char *what;
    std::string call;
    bool shortReplies;
    int32_t reason;
    uint32_t length;
  } cases[] = {
      {"put, well formed: on to the verb", put, true, KJRC_HCONN_ERROR, static_cast<uint32_t>(putLength + 4)},
      {"put, BufferLength -1", With(put, putLength, -1), true, KJRC_BUFFER_LENGTH_ERROR, 44},
      {"put, more data than sent", With(put, putLength, 4096), true, KJRC_DATA_LENGTH_ERROR, 44},
      {"put, descriptor version 9", With(put, 48, 9), true, KJRC_MD_ERROR, 44},
      {"put, descriptor version 9, long reply", With(put, 48, 9), false, KJRC_MD_ERROR, rrkPUT_ERROR_REPLY},
      {"put, descriptor version 2 not allowed", With(put, 48, 2), false, KJRC_MD_ERROR, rrkPUT_ERROR_REPLY},
      {"put, cut inside the options", Cut(put, 44 + kMd1 + 20), true, KJRC_PMO_ERROR, 44},
      {"put-one, cut inside the descriptor", Cut(Put1("Q", "x"), 100), false, KJRC_OD_ERROR, rrkPUT1_ERROR_REPLY},
      {"put-one, well formed", Put1("Q", "x"), true, KJRC_HCONN_ERROR, 0},
      {"open, cut before its options", Cut(Open("Q", KJOO_OUTPUT), 44 + kOd1), false, KJRC_OD_ERROR,
       rrkOPEN_ERROR_REPLY},
      {"open, well formed", Open("Q", KJOO_OUTPUT), true, KJRC_HCONN_ERROR, static_cast<uint32_t>(44 + kOd1 + 4)},
      {"get, buffer beyond the size field", With(Get(7, 10), 28, 0), true, KJRC_BUFFER_LENGTH_ERROR, 44},
      {"get, BufferLength -5", With(Get(7, 0), getLength, -5), true, KJRC_BUFFER_LENGTH_ERROR, 44},
      {"get, options version 0", With(Get(7, 10), 44 + kMd1 + 4, 0), false, KJRC_GMO_ERROR, rrkGET_ERROR_REPLY},
      {"get, cut before BufferLength", Cut(Get(7, 10), getLength), true, KJRC_GMO_ERROR, 44},
      {"get, 0-byte buffer: descriptor, options and DataLength", Get(7, 0), true, KJRC_HCONN_ERROR,
       static_cast<uint32_t>(getLength + 4)},
      {"inquire, negative selector count", With(Inquire(7, {3}, 1, 0), 44, -1), true, KJRC_SELECTOR_COUNT_ERROR, 56},
      {"inquire, negative integer count", With(Inquire(7, {3}, 1, 0), 48, -1), true, KJRC_INT_ATTR_COUNT_ERROR, 56},
      {"inquire, character room beyond the size field", With(Inquire(7, {2001}, 0, 10), 52, 100000), true,
       KJRC_CHAR_ATTR_LENGTH_ERROR, 56},
      {"inquire, selectors not sent", With(Inquire(7, {3}, 1, 0), 44, 50), true, KJRC_CHAR_ATTR_LENGTH_ERROR, 56},
      {"inquire, well formed", Inquire(7, {3}, 1, 0), true, KJRC_HCONN_ERROR, 56},
      {"set, integers not sent", With(Set(7, {3}, {1}), 48, 9), true, KJRC_SELECTOR_COUNT_ERROR, 44},
      {"set, well formed", Set(7, {3}, {1}), true, KJRC_HCONN_ERROR, 44},
      {"close, no options", Cut(Close(7), 44), true, KJRC_OPTIONS_ERROR, 44},
      {"commit", Bare(0x8A), true, KJRC_HCONN_ERROR, 44},
      {"back out", Bare(0x8B), true, KJRC_HCONN_ERROR, 44},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.shortReplies)
      wa_.Session->Options |= rrsOPT_LATER_STRUCTURES;
    else
      wa_.Session->Options &= ~rrsOPT_LATER_STRUCTURES;
    const Answer a = Serve(c.call);
    EXPECT_EQ(a.rc, 0u);
    EXPECT_EQ(a.cc, KJCC_FAILED);
    EXPECT_EQ(a.reason, c.reason);
    if (c.length != 0) {
      EXPECT_EQ(a.length, c.length);
    }
    EXPECT_EQ(Byte(a.bytes, 9), Byte(c.call, 9) + 0x10);
    EXPECT_EQ(SizeField(a.bytes), a.length);
  }
}

TEST_F(ServerCalls, StructuresOnTheWireCarryNoPointersAndTheirRecordsLieInsideTheCall) {
  wa_.Flags |= rrxWA_ADOPTED_USER;
  wa_.Session->Options |= rrsOPT_LATER_STRUCTURES;
  // A version-2 descriptor of 200 bytes with two object records right behind it.
  KJOD od = KJOD_DEFAULT;
  od.Version = 2;
  od.RecsPresent = 2;
  od.ObjectRecOffset = 200;
  std::string wire = Bytes(od, 192) + std::string(8, '\0');
  std::string records(2 * 96, ' ');
  const std::string good = Call(0x83, I32(0) + wire + records + I32(KJOO_OUTPUT));
  const struct {
    const char *what;
    std::string call;
    int32_t reason;
  } cases[] = {
      {"records in place", good, KJRC_HCONN_ERROR},
      {"an object-record pointer", With(good, 44 + 192, 0x1000), KJRC_OD_ERROR},
      {"a response-record pointer", With(good, 44 + 196, 0x1000), KJRC_OD_ERROR},
      {"records beyond the call", With(good, 44 + 168, 1000), KJRC_OD_ERROR},
      {"a negative record count", With(good, 44 + 168, -1), KJRC_OD_ERROR},
      {"records somewhere else", With(good, 44 + 184, 4), KJRC_OD_ERROR},
      {"records announced, none sent", With(good, 44 + 184, 0), KJRC_OD_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = Serve(c.call);
    EXPECT_EQ(a.cc, KJCC_FAILED);
    EXPECT_EQ(a.reason, c.reason);
  }
  // The put options: version 2 with put-message records of message ids (24 bytes each).
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Version = 2;
  pmo.RecsPresent = 1;
  pmo.PutMsgRecFields = 1;
  pmo.PutMsgRecOffset = 152;
  const std::string putGood =
      Call(0x86, I32(7) + Md() + Bytes(pmo, 144) + std::string(8, '\0') + std::string(24, 'i') + I32(1) + "x");
  const size_t pmoAt = 44 + kMd1;
  EXPECT_EQ(Serve(putGood).reason, KJRC_HCONN_ERROR);
  EXPECT_EQ(Serve(With(putGood, pmoAt + 144, 8)).reason, KJRC_PMO_ERROR);
  EXPECT_EQ(Serve(With(putGood, pmoAt + 132, 0x40)).reason, KJRC_PMO_ERROR);
  EXPECT_EQ(Serve(With(putGood, pmoAt + 128, 100000)).reason, KJRC_PMO_ERROR);
}

TEST_F(ServerCalls, TheConnectChecksNameAndOptionsAndNeedsAnIdentity) {
  const struct {
    const char *what;
    std::string call;
    int32_t cc, reason;
  } cases[] = {
      {"options 2", Connect("*", 1, 2), KJCC_FAILED, KJRC_OPTIONS_ERROR},
      {"another queue manager", Connect("QM2"), KJCC_FAILED, KJRC_Q_MGR_NAME_ERROR},
      // Accepted name and options, but the channel names no user and nobody vouched for the client.
      {"options 1, no user", Connect("*", 1, 1), KJCC_FAILED, KJRC_NOT_AUTHORIZED},
      {"its own name, no user", Connect("QM1"), KJCC_FAILED, KJRC_NOT_AUTHORIZED},
      {"a blank name, no user", Connect(" "), KJCC_FAILED, KJRC_NOT_AUTHORIZED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = Serve(c.call);
    EXPECT_EQ(a.rc, 0u);
    EXPECT_EQ(a.cc, c.cc);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(a.length, 44u);
    EXPECT_EQ(Byte(a.bytes, 9), 0x91);
  }
  EXPECT_NE(wa_.Session->Options & rrsOPT_LATER_STRUCTURES, 0u) << "connect flag 1 allows later structures";
  // Without a connect that gave it an identity, no call runs on the channel's connection.
  for (const std::string &call : {Open("Q", KJOO_OUTPUT), Put1("Q", "x"), Bare(0x8A), Inquire(0, {3}, 1, 0)})
    EXPECT_EQ(Serve(call).reason, KJRC_NOT_AUTHORIZED);
  // A type outside the calls ends the agent with a code.
  const Answer a = Serve(Bare(0x8C));
  EXPECT_NE(a.rc, 0u);
  EXPECT_EQ(a.length, 0u);
}

// A loopback connection; the accepted end is what the agent holds.
struct Loopback {
  int listener = -1, client = -1, accepted = -1;
  explicit Loopback(bool makeClient = true) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n);
    port = a.sin_port;
    if (makeClient) Dial();
  }
  void Dial() {
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = port;
    connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  void Accept() {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) == 1) accepted = accept(listener, nullptr, nullptr);
  }
  ~Loopback() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) close(fd);
  }
  in_port_t port = 0;
};

TEST_F(ServerCalls, TheKernelSaysWhoOwnsALoopbackClientsSocket) {
  const passwd *me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  const std::string name = me->pw_name;
  {
    Loopback l;
    l.Accept();
    EXPECT_EQ(rriLoopbackPeerIsUser(l.accepted, name.c_str(), static_cast<int32_t>(name.size())), 1);
    const std::string padded = name + "     ";
    EXPECT_EQ(rriLoopbackPeerIsUser(l.accepted, padded.c_str(), static_cast<int32_t>(padded.size())), 1);
    EXPECT_EQ(rriLoopbackPeerIsUser(l.accepted, "nobody", 6), me->pw_uid == kjmtest::kStranger ? 1 : 0);
    EXPECT_EQ(rriLoopbackPeerIsUser(l.accepted, "no-such-user-here", 17), 0);
    EXPECT_EQ(rriLoopbackPeerIsUser(-1, name.c_str(), static_cast<int32_t>(name.size())), 0);
  }
  // A client socket made by the stranger is the stranger's, whatever it claims.
  Loopback l(false);
  const pid_t child = fork();
  if (child == 0) {
    if (!kjmtest::BecomeStranger()) _exit(9);
    l.Dial();
    char b;
    (void)read(l.client, &b, 1);
    _exit(0);
  }
  l.Accept();
  const passwd *stranger = getpwuid(kjmtest::kStranger);
  EXPECT_EQ(rriLoopbackPeerIsUser(l.accepted, name.c_str(), static_cast<int32_t>(name.size())), 0);
  if (stranger != nullptr) {
    EXPECT_EQ(rriLoopbackPeerIsUser(l.accepted, stranger->pw_name, static_cast<int32_t>(strlen(stranger->pw_name))), 1);
  }
  close(l.accepted);
  l.accepted = -1;
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 9) GTEST_SKIP() << "this test cannot become the stranger";
}

}  // namespace
