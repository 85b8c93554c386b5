// The conversation layer and the TCP module over real loopback sockets: loading
// the module by name, whole segments with the big-endian length, segment
// buffers, receive time-outs, connection names and local ports, the handling of
// a partner that is out of step, closing, and the configuration check.
#include "conversations/conversations.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "kjm_rc.h"
#include "timing/channel_clock.h"

namespace {

using channeltest::ChannelTest;
using channeltest::Listener;
using channeltest::ReadBytes;
using channeltest::Segment;
using channeltest::WriteBytes;

// An open conversation of queue manager QM1, freed at the end of the scope.
struct Open {
  // The conversation goes on reporting into this record after the constructor, as the tests that
  // read open.error after a send or receive rely on, so it has to live as long as conv.
  ChannelErrorRecord error;
  Conversation *conv = nullptr;
  int32_t failed = 0;
  ReturnCode rc = 0;
  // Connects at once: ccxNetworkInit makes the conversation and ccxAllocConv, run only if that
  // worked, makes the connection. rc keeps the first failure, so a test must look at it before it
  // uses conv.
  Open(const std::string &connection, const std::string &qm = "QM1") {
    rrxInitErrorRecord(&error);
    CommsParms parms = ChannelTest::Parms(qm, connection);
    rc = ccxNetworkInit(&parms, &conv, &error, 0);
    if (rc == 0) rc = ccxAllocConv(&parms, conv, &failed);
  }
  ~Open() {
    // Also runs when only the connect failed. A test that frees the conversation itself has to set
    // conv to nullptr, or this would close it a second time.
    if (conv != nullptr) ccxFreeConv(conv, 0, 1);
  }
};

// Asked of the partner's accepted socket, this gives the local port that the layer connected from.
// If the call fails the zeroed address makes it 0.
int PeerPort(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getpeername(fd, reinterpret_cast<sockaddr *>(&a), &l);
  return ntohs(a.sin_port);
}

class Conversations : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    DefineQueueManager("QM1", "TCP:\n   KeepAlive=yes\n");
  }
};

// The responder end in a process of its own: accepts one connection through the
// layer, checks the caller's segment and answers with one longer than the first buffer.
KJM_CHILD(responder) {
  SubpoolHandle mini{};
  // Each step that can fail has an exit code of its own, 10 to 15, so the status seen by the
  // parent tells which one it was.
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini) != 0) return 10;
  Listener listener;
  // The file must be complete before the signal, because the parent reads the port as soon as it
  // sees "listening".
  kjmtest::WriteFile(argv[1], std::to_string(listener.port()));
  kjmtest::ChildSignal("listening");
  CommsParms parms = ChannelTest::Parms("QM1", "");
  // The accepted socket travels in the parms, and ccxAcceptConv builds the conversation on it
  // instead of connecting.
  parms.u.Tcp.AcceptedSocket = listener.Accept();
  ChannelErrorRecord error;
  rrxInitErrorRecord(&error);
  Conversation *conv = nullptr;
  if (ccxNetworkInit(&parms, &conv, &error, 0) != 0 || ccxAcceptConv(&parms, conv) != 0) return 11;
  uint32_t length = 0;
  uint8_t *segment = nullptr;
  int32_t failed = 0;
  if (ccxReceive(conv, &length, &segment, &failed) != 0 || length != 100) return 12;
  // The data starts at byte 28, behind the header, and byte i holds i, as the parent filled it.
  for (uint32_t i = 28; i < length; ++i)
    if (segment[i] != static_cast<uint8_t>(i)) return 13;
  ccxFreeMem(conv, segment);
  std::string answer = Segment(5000);
  answer[4] = answer[5] = answer[6] = answer[7] = 0;  // the layer writes the length
  if (ccxSend(conv, 5000, reinterpret_cast<uint8_t *>(answer.data()), &failed) != 0) return 14;
  // Waits here until the parent frees its conversation. An orderly close by the partner also comes
  // back as an error, with failed set to 1.
  if (ccxReceive(conv, &length, &segment, &failed) != rrcE_CONNECTION_CLOSED || failed != 1) return 15;
  ccxFreeConv(conv, 0, 1);
  return 0;
}

TEST_F(Conversations, SegmentsCrossToAResponderProcessWithTheLengthBigEndian) {
  std::string portFile = path("responder.port");
  kjmtest::Child child = kjmtest::Child::Start("responder", {portFile});
  ASSERT_TRUE(child.WaitFor("listening"));
  {
    // The scope around this matters: the conversation must be closed before child.Wait(), since
    // the child's last receive ends only with the connection. Waiting inside the scope would leave
    // both processes waiting for each other.
    Open open("127.0.0.1(" + kjmtest::ReadFile(portFile) + ")");
    ASSERT_EQ(open.rc, 0u) << std::hex << open.error.Code << " " << open.error.Text1;
    EXPECT_EQ(open.conv->MaxSendLength, 32766u);
    EXPECT_EQ(std::string(open.conv->PartnerAddress, 9), "127.0.0.1");
    std::vector<uint8_t> segment(100);
    std::memcpy(segment.data(), "TSH ", 4);
    for (uint32_t i = 4; i < 8; ++i) segment[i] = 0xAB;  // whatever the caller wrote
    for (uint32_t i = 28; i < 100; ++i) segment[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(ccxSend(open.conv, 100, segment.data(), &open.failed), 0u);
    // The length is written into the caller's own buffer, high byte first, so 100 becomes 0, 0, 0,
    // 100 over the four 0xAB bytes.
    EXPECT_EQ(std::vector<uint8_t>(segment.begin() + 4, segment.begin() + 8), (std::vector<uint8_t>{0, 0, 0, 100}));
    uint32_t length = 0;
    uint8_t *answer = nullptr;
    ASSERT_EQ(ccxReceive(open.conv, &length, &answer, &open.failed), 0u);
    EXPECT_EQ(length, 5000u);
    EXPECT_NE(answer, open.conv->CachedBuffer);  // longer than the first buffer
    // The child zeroed the length field before sending, so equality with Segment(5000) shows that
    // the layer filled it in again.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(answer), 5000), Segment(5000));
    ccxFreeMem(open.conv, answer);
  }
  int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Conversations, OverlongSegmentsAndBufferRequestsAreRefusedAndTheCachedBufferIsReused) {
  ExpectFfst("CO007002");  // ccxSend: Length
  ExpectFfst("CO000002");  // ccxAllocMem: Length
  Listener listener;
  Open open(listener.Name());
  ASSERT_EQ(open.rc, 0u);
  // The connect has already finished by now: the system completes it in the listen queue, so one
  // thread can connect first and accept afterwards.
  int partner = listener.Accept();
  // One byte more than MaxSendLength, 32766.
  std::vector<uint8_t> big(32767);
  std::memcpy(big.data(), "TSH ", 4);
  EXPECT_EQ(ccxSend(open.conv, 32767, big.data(), &open.failed), rrcE_BAD_PARAMETER);
  EXPECT_EQ(std::string(open.error.Text1), "Length");
  pollfd p = {partner, POLLIN, 0};
  // A result of 0 means that 200 ms went by with nothing to read at the partner, so the refusal
  // came before the first byte was written.
  EXPECT_EQ(poll(&p, 1, 200), 0) << "nothing may be sent";

  uint8_t *first = nullptr;
  uint8_t *second = nullptr;
  ASSERT_EQ(ccxAllocMem(open.conv, 0, 100, &first), 0u);
  EXPECT_EQ(first, open.conv->CachedBuffer);
  ASSERT_EQ(ccxAllocMem(open.conv, 0, 100, &second), 0u);
  // The cached buffer is out on loan, so a second request gets memory of its own.
  EXPECT_NE(second, first);
  std::memset(second, 0x5A, 4000);  // raised to 4000 bytes
  ccxFreeMem(open.conv, second);
  ccxFreeMem(open.conv, first);
  // Even the largest length is served by the cached buffer once it has been given back.
  ASSERT_EQ(ccxAllocMem(open.conv, 0, 32766, &second), 0u);
  EXPECT_EQ(second, first) << "the cached buffer is free again";
  ccxFreeMem(open.conv, second);
  uint8_t *none = nullptr;
  EXPECT_EQ(ccxAllocMem(open.conv, 0, 0, &none), rrcE_BAD_PARAMETER);
  // The refused request leaves the caller's pointer null, so there is nothing to free.
  EXPECT_EQ(none, nullptr);
  close(partner);
}

TEST_F(Conversations, ASecondCloseIsRefusedAsAnInvalidHandle) {
  ExpectFfst("CO006001");
  Listener listener;
  Open open(listener.Name());
  ASSERT_EQ(open.rc, 0u);
  // Counted while the conversation is open, so the difference of one below belongs to this close
  // alone, whatever else the process holds.
  int32_t before = ccxConversationCount();
  EXPECT_EQ(ccxFreeConv(open.conv, 0, 1), 0u);
  EXPECT_EQ(ccxConversationCount(), before - 1);
  EXPECT_EQ(ccxFreeConv(open.conv, 0, 1), rrcE_BAD_PARAMETER);
  // Keeps the destructor of Open from closing it a third time.
  open.conv = nullptr;
}

TEST_F(Conversations, AClosedButKeptHandleRefusesUseAndCanStillBeFreed) {
  ExpectFfst("CO007001");
  Listener listener;
  Open open(listener.Name());
  ASSERT_EQ(open.rc, 0u);
  int partner = listener.Accept();
  // A killed thread's conversation: closed by another thread with a reset.
  open.conv->Flags |= ccxCONV_NO_LINGER;
  // With 0 as the last argument the connection is closed but the handle is kept; the call with 1
  // further down releases it.
  EXPECT_EQ(ccxFreeConv(open.conv, 0, 0), 0u);
  char byte;
  // An orderly close would make this read return 0. The error ECONNRESET shows that the no-linger
  // flag turned the close into a reset.
  EXPECT_EQ(read(partner, &byte, 1), -1);
  EXPECT_EQ(errno, ECONNRESET);
  uint8_t segment[28] = {'T', 'S', 'H', ' '};
  EXPECT_EQ(ccxSend(open.conv, 28, segment, &open.failed), rrcE_BAD_PARAMETER);
  // The refused send has not damaged the handle, and the closed conversation can still be
  // released.
  EXPECT_EQ(ccxFreeConv(open.conv, 0, 1), 0u);
  open.conv = nullptr;
  close(partner);
}

// nullptr means that the variable is unset for the row. interval is the heartbeat interval, and
// expected the receive time-out that follows from it.
struct TimeOutCase {
  const char *blockTo;
  const char *blockMin;
  int32_t interval;
  int32_t expected;
};

TEST_F(Conversations, ReceiveTimeOutFollowsTheHeartbeatAndTheEnvironment) {
  // Without the variables 30 gives 60 and 300 gives 360. In KJRCVBLKTO, "+30" adds to the
  // interval, "x2" or "X3" multiplies it, and a bare "45" replaces it. KJRCVBLKMIN is a lower
  // bound: 500 lifts 360 to 500, and 100 changes nothing. An interval of zero or less gives 0
  // whatever the variables say.
  const TimeOutCase cases[] = {
      {nullptr, nullptr, 300, 360}, {nullptr, nullptr, 30, 60}, {"+30", nullptr, 300, 330},
      {"x2", nullptr, 300, 600},    {"X3", nullptr, 20, 60},    {"45", nullptr, 300, 45},
      {nullptr, "500", 300, 500},   {nullptr, "100", 300, 360}, {"+30", "500", 0, 0},
      {"45", "500", -1, 0},
  };
  Listener listener;
  Open open(listener.Name());
  ASSERT_EQ(open.rc, 0u);
  for (const TimeOutCase &c : cases) {
    // Each variable is either set or removed in every round, so that no value carries over from
    // the row before.
    c.blockTo != nullptr ? setenv("KJRCVBLKTO", c.blockTo, 1) : unsetenv("KJRCVBLKTO");
    c.blockMin != nullptr ? setenv("KJRCVBLKMIN", c.blockMin, 1) : unsetenv("KJRCVBLKMIN");
    ASSERT_EQ(ccxSetTimeOut(&open.conv, c.interval), 0u);
    EXPECT_EQ(open.conv->ReceiveTimeout, c.expected)
        << (c.blockTo ? c.blockTo : "-") << " " << (c.blockMin ? c.blockMin : "-") << " " << c.interval;
  }
  unsetenv("KJRCVBLKTO");
  unsetenv("KJRCVBLKMIN");
}

TEST_F(Conversations, ASilentPartnerTimesOutAndAClosingOneEndsTheReceiveAtOnce) {
  for (bool closes : {false, true}) {
    Listener listener;
    Open open(listener.Name());
    ASSERT_EQ(open.rc, 0u);
    int partner = listener.Accept();
    // The silent partner gets one second, to keep the test short. The closing one gets 60, so that
    // an end within 30 seconds can only come from the close and not from the time-out.
    setenv("KJRCVBLKTO", closes ? "60" : "1", 1);
    ASSERT_EQ(ccxSetTimeOut(&open.conv, 5), 0u);
    // Can go already: the time-out was worked out in ccxSetTimeOut, and the receive uses the
    // stored value.
    unsetenv("KJRCVBLKTO");
    if (closes) close(partner);
    uint32_t length = 0;
    uint8_t *segment = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ccxReceive(open.conv, &length, &segment, &open.failed), rrcE_CONNECTION_CLOSED);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(open.error.Code, rrcE_CONNECTION_CLOSED);
    EXPECT_EQ(std::string(open.error.Text1).substr(0, 9), "localhost");
    EXPECT_EQ(open.failed, 1);
    EXPECT_EQ(segment, nullptr);
    if (closes) {
      EXPECT_LT(elapsed, std::chrono::seconds(30));
    } else {
      // Slightly less than the one second asked for, to allow for the coarseness of timers.
      EXPECT_GE(elapsed, std::chrono::milliseconds(900));
      // The silent partner is closed only after the receive; earlier it would turn this round into
      // the other one.
      close(partner);
    }
    EXPECT_EQ(open.conv->CachedBufferFree, 1) << "the buffer went back";
  }
}

// A bound local port and the free one after it, for the sender-port range.
bool TwoPortsFirstTaken(int *held, int *low) {
  // The port after a system-chosen one may be in use, so another pair is tried, up to 50 times.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    bind(a, reinterpret_cast<sockaddr *>(&s), sizeof s);
    // The address was bound with port 0, which lets the system choose; getsockname tells which
    // port it took.
    socklen_t l = sizeof s;
    getsockname(a, reinterpret_cast<sockaddr *>(&s), &l);
    int port = ntohs(s.sin_port);
    int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    s.sin_port = htons(static_cast<uint16_t>(port + 1));
    // The limit is needed because 65535 + 1 cut to 16 bits is 0, and binding to port 0 succeeds
    // with some other port.
    bool free = port < 65535 && bind(b, reinterpret_cast<sockaddr *>(&s), sizeof s) == 0;
    // The second socket only tested the port and must let it go again. The first stays open, since
    // it is what keeps the lower port taken, and the caller closes it.
    close(b);
    if (free) {
      *held = a;
      *low = port;
      return true;
    }
    close(a);
  }
  return false;
}

TEST_F(Conversations, TheLocalPortComesFromTheSenderPortRangeWhenItIsWellFormed) {
  int held = -1;
  int low = 0;
  ASSERT_TRUE(TwoPortsFirstTaken(&held, &low));
  // The first range starts at the held port, so the layer has to move on to low + 1. The others
  // are a single number, a range from 0 and a range that runs backwards; each is ignored, and the
  // connection is made without it.
  struct {
    std::string range;
    int expected;  // 0: any port the system chose
  } cases[] = {
      {std::to_string(low) + ", " + std::to_string(low + 1), low + 1},
      {std::to_string(low + 1), 0},
      {"0,5", 0},
      {"5,2", 0},
  };
  Listener listener;
  for (const auto &c : cases) {
    setenv("KJTCPSDRPORT", c.range.c_str(), 1);
    Open open(listener.Name());
    // The local port is bound while Open is constructed, so the variable is not needed after it.
    unsetenv("KJTCPSDRPORT");
    ASSERT_EQ(open.rc, 0u) << c.range;
    int partner = listener.Accept();
    int port = PeerPort(partner);
    if (c.expected != 0)
      EXPECT_EQ(port, c.expected) << c.range;
    else
      EXPECT_GT(port, 5) << c.range;
    close(partner);
  }
  // Held through all the cases; released sooner, the lower port could be bound and the first case
  // would not skip it.
  close(held);
}

TEST_F(Conversations, ThePortComesFromTheNameElseTheStanzaElseTheDefault) {
  Listener byName;
  Listener byStanza;
  // The second Port line must lose: a connection to port 1 would not reach byStanza.
  DefineQueueManager("QM2", "TCP:\n   Port=" + std::to_string(byStanza.port()) + "\n   Port=1\n");
  {
    // The stanza of QM2 names the other listener, so a connection arriving at byName shows that
    // the port in the name comes first.
    Open open(byName.Name(), "QM2");
    ASSERT_EQ(open.rc, 0u);
    int partner = byName.Accept();
    EXPECT_GE(partner, 0);
    close(partner);
  }
  {
    Open open("127.0.0.1", "QM2");
    ASSERT_EQ(open.rc, 0u) << std::hex << open.error.Code;
    int partner = byStanza.Accept();
    EXPECT_GE(partner, 0);
    close(partner);
  }
  // Without a port anywhere (and no service of the product's name) the port is 1414.
  int fixed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(1414);
  int on = 1;
  // Lets the port be bound although connections of an earlier run may still be in TIME_WAIT.
  setsockopt(fixed, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fixed, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fixed, 1) != 0) {
    close(fixed);
    // Another program may own the port, which says nothing about the layer, so the test is skipped
    // and not failed.
    GTEST_SKIP() << "port 1414 is in use on this machine";
  }
  {
    // Uses QM1, whose TCP stanza has KeepAlive but no Port.
    Open open("localhost");
    ASSERT_EQ(open.rc, 0u) << std::hex << open.error.Code;
    int partner = accept(fixed, nullptr, nullptr);
    EXPECT_GE(partner, 0);
    close(partner);
  }
  close(fixed);
}

TEST_F(Conversations, ConnectFailuresNameTheHostAndTheCall) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address makes the system choose a free port. Once the socket is closed, a
  // connect to that port is refused.
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
  std::string port = std::to_string(ntohs(a.sin_port));
  close(s);  // nobody listens there now
  // Text1 carries name, address and port once the connect itself is tried; failures before that
  // give only the host as written. Text3 names the step. 70000 is a number but exceeds 65535, so
  // it is refused like "abc". Names under .invalid are reserved and do not resolve.
  struct {
    std::string name;
    ReturnCode rc;
    std::string text1;
    std::string text3;
  } cases[] = {
      {"127.0.0.1(" + port + ")", rrcE_HOST_NOT_AVAILABLE, "localhost (127.0.0.1) (" + port + ")", " (connect)"},
      {"no-such-host.invalid", rrcE_INVALID_CONFIGURATION, "no-such-host.invalid", " (gethostbyname)"},
      {"127.0.0.1(abc)", rrcE_INVALID_CONFIGURATION, "127.0.0.1", " (port)"},
      {"127.0.0.1(70000)", rrcE_INVALID_CONFIGURATION, "127.0.0.1", " (port)"},
  };
  for (const auto &c : cases) {
    Open open(c.name);
    EXPECT_EQ(open.rc, c.rc) << c.name;
    EXPECT_EQ(open.error.Code, c.rc) << c.name;
    EXPECT_EQ(std::string(open.error.Text1), c.text1) << c.name;
    EXPECT_EQ(std::string(open.error.Text2), "TCP/IP");
    EXPECT_EQ(std::string(open.error.Text3), c.text3) << c.name;
    EXPECT_EQ(open.failed, 1) << c.name;
  }
}

// A clock that records the pauses asked of it and lets none of them pass.
// A segment of length bytes whose data bytes tell it from its neighbours.
std::string Numbered(uint32_t length, uint8_t tag) {
  std::string s = Segment(length);
  // Bytes 0 to 27 stay as Segment made them. Data byte i is tag + i cut to eight bits, so with tag
  // 16 byte 28 holds 44; a segment of 28 bytes has no data and looks the same for each tag.
  for (uint32_t i = 28; i < length; ++i) s[i] = static_cast<char>(tag + i);
  return s;
}

TEST_F(Conversations, SegmentsReadAheadInOneReadAreHandedOutWholeAndInOrder) {
  // Lengths that fill the read-ahead unevenly, so that segments straddle its end and its compaction.
  const uint32_t lengths[] = {28, 1100, 32766, 29, 4094, 4095, 32766, 32766, 1100, 28, 17000, 1100};
  // Receives once without a time limit and once with 30 seconds.
  for (int32_t timeout : {0, 30}) {
    Listener listener;
    Open open(listener.Name());
    ASSERT_EQ(open.rc, 0u);
    int partner = listener.Accept();
    open.conv->ReceiveTimeout = timeout;
    // Three rounds of the lengths make 380616 bytes. That can exceed what the socket buffers hold,
    // so the writing needs a thread of its own: on this one it could block before the first
    // receive.
    std::string stream;
    // With 12 lengths to a round, 16 per round keeps the tags apart: they run from 0 to 43.
    for (int round = 0; round < 3; ++round)
      for (size_t i = 0; i < std::size(lengths); ++i)
        stream += Numbered(lengths[i], static_cast<uint8_t>(round * 16 + i));
    // The partner writes everything at once from a thread, while the segments are taken.
    std::thread writer([&] { WriteBytes(partner, stream); });
    size_t at = 0;
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < std::size(lengths); ++i) {
        uint32_t length = 0;
        uint8_t *segment = nullptr;
        ASSERT_EQ(ccxReceive(open.conv, &length, &segment, &open.failed), 0u) << timeout << " " << i;
        ASSERT_EQ(length, lengths[i]);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(segment), length), stream.substr(at, length))
            << "round " << round << " segment " << i;
        at += length;
        // Given back before the next receive, so that the cached buffer can be used again.
        ccxFreeMem(open.conv, segment);
      }
    }
    // The first writer has to be done before the next starts on the same socket, or their bytes
    // could mix.
    writer.join();
    // A segment that comes in two writes is waited for and joined.
    std::string last = Numbered(3000, 7);
    // The first piece is 5 bytes, the eye-catcher and one byte of the length, so the layer cannot
    // yet know how much to expect. The second ends at byte 1005, inside the data. The pauses make
    // it likely that the pieces arrive apart.
    std::thread halves([&] {
      WriteBytes(partner, last.substr(0, 5));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      WriteBytes(partner, last.substr(5, 1000));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      WriteBytes(partner, last.substr(1005));
    });
    uint32_t length = 0;
    uint8_t *segment = nullptr;
    ASSERT_EQ(ccxReceive(open.conv, &length, &segment, &open.failed), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(segment), length), last);
    ccxFreeMem(open.conv, segment);
    halves.join();
    // The end of the stream after a whole segment is the partner closing, nothing else.
    close(partner);
    EXPECT_EQ(ccxReceive(open.conv, &length, &segment, &open.failed), rrcE_CONNECTION_CLOSED);
  }
}

TEST_F(Conversations, SegmentsHeldBackGoOutWithTheNextSentOneOrAtTheClose) {
  Listener listener;
  std::string got;
  // Declared outside the scope because the last segments are written by the destructor of Open and
  // read from this socket afterwards.
  int partner = -1;
  {
    Open open(listener.Name());
    ASSERT_EQ(open.rc, 0u);
    partner = listener.Accept();
    std::string sent;
    auto send = [&](uint32_t length, uint8_t tag, bool followed) {
      std::string s = Numbered(length, tag);
      // The copy is gone when the lambda returns. A segment held back must therefore be kept in
      // the layer's own memory, not by pointer.
      std::vector<uint8_t> b(s.begin(), s.end());
      const ReturnCode rc = followed ? ccxSendFollowed(open.conv, length, b.data(), &open.failed)
                                     : ccxSend(open.conv, length, b.data(), &open.failed);
      EXPECT_EQ(rc, 0u);
      // Collects the segments in the order sent, whichever call was used, as the stream the
      // partner must see.
      sent += s;
    };
    for (uint8_t i = 0; i < 3; ++i) send(1100, i, true);
    int waiting = -1;
    ASSERT_EQ(ioctl(partner, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0) << "held back, not written";
    // ccxSend holds nothing back and takes the three waiting segments along in front of its own.
    send(28, 9, false);
    got = ReadBytes(partner, sent.size());
    EXPECT_EQ(got, sent) << "the held segments first, then the one that released them";
    // More than the held-back room: the earlier ones go when the next does not fit behind them,
    // and a segment longer than the room goes at once behind those held.
    sent.clear();
    for (uint8_t i = 0; i < 20; ++i) send(1100, i, true);
    send(32766, 21, true);
    send(1100, 22, true);
    send(32766, 23, true);
    send(1100, 24, false);
    got = ReadBytes(partner, sent.size());
    EXPECT_EQ(got, sent);
    // Still held at the close: written before the connection ends.
    sent.clear();
    send(1100, 6, true);
    send(500, 7, true);
    // sent ends with the scope, so the expected bytes are saved for the reads after the close.
    got = sent;
  }
  EXPECT_EQ(ReadBytes(partner, got.size()), got);
  char more = 0;
  // A result of 0 is an orderly end: nothing follows the held segments, and the close was no reset
  // that could have cost them.
  EXPECT_EQ(read(partner, &more, 1), 0) << "then the end of the stream";
  close(partner);
}

// Shared with the clock functions, which get no context pointer (the clock is set up with
// nullptr); cleared before each case.
std::vector<uint64_t> pauses;
uint64_t FakeNow(void *) { return 0; }
void FakeSleep(void *, uint64_t ms) { pauses.push_back(ms); }

TEST_F(Conversations, APartnerOutOfStepIsRefusedAfterThePauseAndItsBytesAreConsumed) {
  ExpectFfst("CO051001");
  const ChannelClock fake = {FakeNow, FakeSleep, nullptr};
  // Puts in a clock whose time stands still and whose sleeps return at once. It is a local object,
  // so the end of the test must set the clock back to nullptr.
  rrxSetChannelClock(&fake);
  // Bytes behind a bad header, which have to be consumed together with it.
  std::string junk(300, 'j');
  // cached tells whether the segment must lie in the cached buffer, which holds 4094 bytes and not
  // 4095. It is looked at only in rows that expect 0.
  struct {
    const char *what;
    std::string bytes;
    ReturnCode rc;
    bool cached;
  } cases[] = {
      {"ascii header", Segment(40), 0, true},
      {"ebcdic header", Segment(40, "\xE3\xE2\xC8\x40"), 0, true},
      {"first buffer exactly", Segment(4094), 0, true},
      {"one byte more", Segment(4095), 0, false},
      {"largest", Segment(32766), 0, false},
      {"no eye-catcher", Segment(40, "XXXX") + junk, rrcE_BAD_DATA_RECEIVED, true},
      {"length below the header", Segment(20) + junk, rrcE_BAD_DATA_RECEIVED, true},
      {"length zero", Segment(0) + junk, rrcE_BAD_DATA_RECEIVED, true},
      {"length beyond the maximum", Segment(32767) + junk, rrcE_BAD_DATA_RECEIVED, true},
      {"many bytes waiting", Segment(40, "XXXX") + std::string(20000, 'k'), rrcE_BAD_DATA_RECEIVED, true},
  };
  for (const auto &c : cases) {
    pauses.clear();
    Listener listener;
    Open open(listener.Name());
    ASSERT_EQ(open.rc, 0u);
    int partner = listener.Accept();
    std::string bytes = c.bytes;
    if (c.rc != 0) {
      // an out-of-step stream: whatever length field it carries stays
    } else {
      bytes[4] = bytes[5] = bytes[6] = bytes[7] = 0;
      uint32_t n = static_cast<uint32_t>(bytes.size());
      // Writes the size high byte first: 4095 becomes 0, 0, 15, 255.
      bytes[4] = static_cast<char>(n >> 24);
      bytes[5] = static_cast<char>(n >> 16);
      bytes[6] = static_cast<char>(n >> 8);
      bytes[7] = static_cast<char>(n);
    }
    WriteBytes(partner, bytes);
    uint32_t length = 0;
    uint8_t *segment = nullptr;
    // All bytes must be in the socket before the receive. Bytes arriving later would miss the
    // clearing of the input and be counted as left over below.
    ASSERT_TRUE(kjmtest::Eventually([&] {
      int n = 0;
      return ioctl(open.conv->Socket, FIONREAD, &n) == 0 && static_cast<size_t>(n) >= bytes.size();
    })) << c.what;
    EXPECT_EQ(ccxReceive(open.conv, &length, &segment, &open.failed), c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(length, bytes.size()) << c.what;
      EXPECT_EQ(segment == open.conv->CachedBuffer, c.cached) << c.what;
      // A good segment must not cost a pause.
      EXPECT_TRUE(pauses.empty()) << c.what;
      ccxFreeMem(open.conv, segment);
    } else {
      EXPECT_EQ(segment, nullptr);
      EXPECT_EQ(open.failed, 1);
      EXPECT_EQ(open.error.Code, rrcE_BAD_DATA_RECEIVED) << c.what;
      EXPECT_EQ(std::string(open.error.Text1), "localhost (127.0.0.1)") << c.what;
      // One pause of 2000 ms is asked for, and the fake clock only records it.
      EXPECT_EQ(pauses, std::vector<uint64_t>{2000}) << c.what;
      int left = -1;
      ioctl(open.conv->Socket, FIONREAD, &left);
      EXPECT_EQ(left, 0) << c.what << ": the waiting bytes are consumed";
    }
    close(partner);
  }
  rrxSetChannelClock(nullptr);
}

TEST_F(Conversations, OnlyAServerProcessIgnoresSigpipeFromItsFirstConversation) {
  // The signal is dealt with at the first conversation of the process, so the checks mean nothing
  // while another one is open.
  if (ccxConversationCount() != 0) GTEST_SKIP() << "conversations of another test are open";
  struct sigaction saved;
  sigaction(SIGPIPE, nullptr, &saved);
  // Starts from the default action, under which a SIGPIPE would end the process; just getting
  // through the sends below shows that none was delivered.
  signal(SIGPIPE, SIG_DFL);
  Listener listener;
  {
    // The queue manager name "*" makes this a client.
    Open client(listener.Name(), "*");
    ASSERT_EQ(client.rc, 0u) << std::hex << client.error.Code;
    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "a client leaves the application's SIGPIPE alone";
    int partner = listener.Accept();
    close(partner);
    // A send to a partner that went away fails without the signal.
    std::vector<uint8_t> s(28);
    std::memcpy(s.data(), "TSH ", 4);
    ReturnCode rc = 0;
    // The partner's reset arrives after the first send; wait for it, bounded.
    for (int i = 0; i < 5000 && rc == 0; ++i) {
      rc = ccxSend(client.conv, 28, s.data(), &client.failed);
      if (rc == 0) usleep(1000);
    }
    EXPECT_EQ(rc, rrcE_SEND_FAILED);
    EXPECT_EQ(std::string(client.error.Text3), "(write)");
  }
  {
    // The client's conversation was freed at the end of its scope, so this one is the first again.
    Open server(listener.Name());
    ASSERT_EQ(server.rc, 0u);
    struct sigaction now;
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    close(listener.Accept());
  }
  // The disposition belongs to the whole process, so the one found at the start is put back for
  // later tests.
  sigaction(SIGPIPE, &saved, nullptr);
}

TEST_F(Conversations, ModulesAndTransportsThatCannotBeUsedAreNamed) {
  ChannelErrorRecord error;
  // Starts as a non-null value that is not to be followed, so that the nullptr below can only have
  // been stored by ccxNetworkInit.
  Conversation *conv = reinterpret_cast<Conversation *>(1);
  // A module that lacks one of the functions the layer needs.
  setenv("AKJ_INSTALL_ROOT", KJM_TEST_PARTIAL_MODULE_ROOT, 1);
  rrxInitErrorRecord(&error);
  CommsParms parms = Parms("QM1", "127.0.0.1");
  EXPECT_EQ(ccxNetworkInit(&parms, &conv, &error, 0), rrcE_NO_COMMS_LIBRARY);
  EXPECT_EQ(conv, nullptr);
  // Text1 names the missing function when the module was found but is incomplete, and the module
  // itself when it could not be loaded.
  EXPECT_EQ(std::string(error.Text1), "cciTcpCheckConfig");
  EXPECT_EQ(std::string(error.Text2), "TCP/IP");
  // No module at all.
  setenv("AKJ_INSTALL_ROOT", root().c_str(), 1);
  rrxInitErrorRecord(&error);
  EXPECT_EQ(ccxNetworkInit(&parms, &conv, &error, 0), rrcE_NO_COMMS_LIBRARY);
  EXPECT_EQ(std::string(error.Text1), "akjcctca");
  // Back to the staged modules, which the TCP check at the end and later tests use.
  setenv("AKJ_INSTALL_ROOT", KJM_STAGE_DIR, 1);
  // A transport that does not exist, and one not given.
  parms.TransportType = 3;
  EXPECT_EQ(ccxCheckComms(&parms), rrcE_BAD_PROTOCOL_TYPE);
  rrxInitErrorRecord(&error);
  // The same transport 3 gives another code here than from ccxCheckComms.
  EXPECT_EQ(ccxNetworkInit(&parms, &conv, &error, 0), rrcE_NO_PROTOCOL_SPECIFIED);
  parms.TransportType = ccxTRANSPORT_TCP;
  EXPECT_EQ(ccxCheckComms(&parms), 0u);
}

TEST_F(Conversations, TheConfigurationCheckFindsTheResponderServiceOfThisQueueManager) {
  std::string dir = path("etc");
  mkdir(dir.c_str(), 0755);
  setenv("KJ_COMMS_CONFIG_LIB", dir.c_str(), 1);  // no separator at its end
  setenv("KJ_COMMS_CONFIG_FILE", "inetd.test", 1);
  // A line counts only if it runs akjcrsta, in either case, with -m and exactly this queue
  // manager; "-mQM1" without a blank is accepted, QM11 is not QM1, and text behind # is ignored.
  // The port is that of the service in the first column, so ftp gives 21. It stays -1 when no line
  // fits and becomes 0 when one fits but its service is unknown.
  struct {
    std::string text;
    const char *qm;
    ReturnCode rc;
    int32_t port;
  } cases[] = {
      {"ftp stream tcp nowait root /opt/bin/akjcrsta akjcrsta -m QM1\n", "QM1", 0, 21},
      {"ssh stream tcp nowait root /opt/bin/akjcrsta akjcrsta -m QM2\n"
       "ftp stream tcp nowait root /opt/bin/AKJCRSTA AKJCRSTA -mQM1\n", "QM1", 0, 21},
      {"# ftp stream tcp nowait root /opt/bin/akjcrsta akjcrsta -m QM1\n", "QM1", 0x20809812, -1},
      {"ftp stream tcp nowait root /opt/bin/other other # akjcrsta -m QM1\n", "QM1", 0x20809812, -1},
      {"ftp stream tcp nowait root /opt/bin/akjcrsta akjcrsta -m QM11\n", "QM1", 0x20809812, -1},
      {"nosuchservice stream tcp nowait root /opt/bin/akjcrsta akjcrsta -m QM1\n", "QM1", 0x20809813, 0},
  };
  for (const auto &c : cases) {
    kjmtest::WriteFile(dir + "/inetd.test", c.text);
    CommsParms parms = Parms(c.qm, "");
    EXPECT_EQ(ccxCheckConfig(&parms), c.rc) << c.text;
    EXPECT_EQ(parms.u.Tcp.Port, c.port) << c.text;
  }
  // With the file gone but the variables still set, the check fails on opening it, which has a
  // code of its own.
  unlink((dir + "/inetd.test").c_str());
  CommsParms parms = Parms("QM1", "");
  EXPECT_EQ(ccxCheckConfig(&parms), rrcE_INVALID_CONFIGURATION) << "a file that cannot be opened";
  unsetenv("KJ_COMMS_CONFIG_LIB");
  unsetenv("KJ_COMMS_CONFIG_FILE");
}

}  // namespace
