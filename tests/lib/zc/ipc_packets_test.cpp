// IPC packets: which packets come from the cached ones, replies without a
// target, error deliveries, cancelled and timed receives, and a received
// packet that goes back as the reply.
#include <chrono>
#include <thread>

#include "ipc_fixture.h"

namespace {

using kjmtest::BodyOf;
using kjmtest::IpcTest;
using kjmtest::PacketAt;
using kjmtest::SendReply;
using kjmtest::SendRequest;

// Plays both sides of an agent's set in one process: agentServer_ from the base fixture is the
// server, client_ the application, so each step can run in sequence without a child.
class IpcPackets : public IpcTest {
 protected:
  void SetUp() override {
    // The order matters: the base creates the subpool, BuildController makes agent_ in it, and
    // only then is there a set to connect to. The link's default wait is 1 second, which the
    // timing test relies on.
    IpcTest::SetUp();
    BuildController();
    ASSERT_EQ(zcpConnectLink(hsp_, nullptr, 0, agent_, zcpLINK_CLIENT, 1, &client_), 0u);
  }
  void TearDown() override {
    // The client link goes first, because the base fixture then deletes agent_ and destroys the
    // subpool.
    EXPECT_EQ(zcpDisconnectLink(client_, 0), 0u);
    IpcTest::TearDown();
  }
  HSHMEMB client_ = NULL_HSHMEMB;
};

TEST_F(IpcPackets, CachedPacketServesOnlyBodiesThatLeaveRoomForItsHeaderAndOnlyOneAtATime) {
  const HSHMEMB cached = Header(agent_)->ClientPacket;
  HSHMEMB p = NULL_HSHMEMB, q = NULL_HSHMEMB;
  // The limit is strict. With packets of 8192 bytes, a body of 8192 - zcpPACKET_OVERHEAD gets a
  // block of its own, and one byte less gets the cached packet.
  ASSERT_EQ(zcpCreatePacket(client_, kjmtest::kPacketSize - zcpPACKET_OVERHEAD, &p), 0u);
  EXPECT_FALSE(xstEqualHSHMEMB(p, cached)) << "equality does not fit";
  EXPECT_EQ(zcpDeletePacket(client_, p), 0u);

  ASSERT_EQ(zcpCreatePacket(client_, kjmtest::kPacketSize - zcpPACKET_OVERHEAD - 1, &p), 0u);
  EXPECT_TRUE(xstEqualHSHMEMB(p, cached));
  EXPECT_EQ(PacketAt(p)->State, zcpPACKET_HELD);
  ASSERT_EQ(zcpCreatePacket(client_, 16, &q), 0u);
  EXPECT_FALSE(xstEqualHSHMEMB(q, cached)) << "the cached packet is in use";
  EXPECT_EQ(zcpDeletePacket(client_, q), 0u);
  EXPECT_EQ(zcpDeletePacket(client_, p), 0u);
  // The state can still be read after the delete because the cached block stays in the set.
  EXPECT_EQ(PacketAt(cached)->State, zcpPACKET_FREE) << "a deleted cached packet is only marked free";
}

TEST_F(IpcPackets, ServerRepliesOnceWithoutTargetThenHasNone) {
  ExpectFfst("ZC007004");
  ASSERT_EQ(SendRequest(client_, "ZMIN", ipcZMIN), 0u);
  HSHMEMB req = NULL_HSHMEMB;
  ASSERT_EQ(zcpReceiveOnLink(agentServer_, &req, nullptr, 5), 0u);
  // The request packet may go before the reply is sent: the link itself remembers whom to answer,
  // and the first reply uses that up.
  ASSERT_EQ(zcpDeletePacket(agentServer_, req), 0u);
  ASSERT_EQ(SendReply(agentServer_, "ZRIN", ipcZRIN), 0u);
  EXPECT_EQ(SendReply(agentServer_, "ZRIN", ipcZRIN), zrcC_E_NO_TARGET);
  HSHMEMB reply = NULL_HSHMEMB;
  ASSERT_EQ(zcpReceiveOnLink(client_, &reply, nullptr, 5), 0u);
  EXPECT_EQ(BodyOf<IpcReplyHeader>(reply)->Code, static_cast<uint32_t>(ipcZRIN));
  EXPECT_EQ(zcpDeletePacket(client_, reply), 0u);
}

TEST_F(IpcPackets, ReceivedRequestGoesBackUnchangedAsTheReply) {
  // Without cached packets every packet is a block that may be sent on.
  IpcHandle plain = zcpNULL_IPC_HANDLE;
  HSHMEMB server = NULL_HSHMEMB, client = NULL_HSHMEMB;
  // Option 0 leaves out zcpIPC_CACHED_PACKETS, which BuildController passes for agent_.
  ASSERT_EQ(zcpCreateIPC(hsp_, nullptr, ipcc_, 2, &plain, 64u << 10, 0, 0, 4096, 4096, -1), 0u);
  ASSERT_EQ(zcpConnectLink(hsp_, nullptr, 0, plain, zcpLINK_SERVER, -1, &server), 0u);
  ASSERT_EQ(zcpConnectLink(hsp_, nullptr, 0, plain, zcpLINK_CLIENT, 5, &client), 0u);
  const uint32_t data = 0xC0FFEEu;
  ASSERT_EQ(SendRequest(client, "ZMGE", ipcZMGE, &data, sizeof data), 0u);
  HSHMEMB req = NULL_HSHMEMB;
  ASSERT_EQ(zcpReceiveOnLink(server, &req, nullptr, 5), 0u);
  EXPECT_EQ(PacketAt(req)->State, zcpPACKET_RECEIVED);
  EXPECT_TRUE(xstEqualHSHMEMB(Header(plain)->FirstReceived, req)) << "a receiver's packet is on the set's list";
  // After this send the packet belongs to the client's side, so the server doesn't delete it; the
  // one delete below, through reply, covers both handles.
  ASSERT_EQ(zcpSendOnLink(server, NULL_HSHMEMB, req), 0u);
  EXPECT_EQ(Header(plain)->FirstReceived.Set.Valid, 0u) << "and leaves it when it is sent on";
  HSHMEMB reply = NULL_HSHMEMB;
  ASSERT_EQ(zcpReceiveOnLink(client, &reply, nullptr, 5), 0u);
  EXPECT_TRUE(xstEqualHSHMEMB(reply, req));
  EXPECT_EQ(*reinterpret_cast<uint32_t *>(BodyOf<IpcRequestHeader>(reply) + 1), data);
  EXPECT_EQ(zcpDeletePacket(client, reply), 0u);
  EXPECT_EQ(zcpDisconnectLink(client, 0), 0u);
  EXPECT_EQ(zcpDisconnectLink(server, 0), 0u);
  EXPECT_EQ(zcpDeleteIPC(plain, 0), 0u);
}

TEST_F(IpcPackets, ReceiveTimesOutAtOnceOrAfterTheDefaultAndACancelWakesAnEndlessWait) {
  HSHMEMB p = NULL_HSHMEMB;
  EXPECT_EQ(zcpReceiveOnLink(client_, &p, nullptr, zcpWAIT_NONE), zrcC_E_TIMEOUT);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zcpReceiveOnLink(client_, &p, nullptr, zcpWAIT_DEFAULT), zrcC_E_TIMEOUT);
  // The bound is 990 ms rather than 1000 to leave a little room for clock and timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990))
      << "the link's default is one second";

  ReturnCode waited = 0;
  // The thread writes waited and p by reference, so neither is touched here until join() returns.
  std::thread receiver([&] { waited = zcpReceiveOnLink(client_, &p, nullptr, zcpWAIT_FOREVER); });
  uint32_t state = 0;
  int32_t timeout = 0;
  EXPECT_EQ(zcpQueryLink(client_, &state, &timeout), 0u);
  EXPECT_EQ(state, zcpLINK_STATE_EMPTY);
  EXPECT_EQ(timeout, 1);
  // The pause lets the thread get into its wait. If it is slower than that, the cancel is kept for
  // its receive and the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(zcpCancelReceive(client_), 0u);
  receiver.join();
  EXPECT_EQ(waited, zrcC_E_TIMEOUT);

  // A cancel that comes before the receive is not lost either.
  EXPECT_EQ(zcpCancelReceive(client_), 0u);
  EXPECT_EQ(zcpQueryLink(client_, &state, nullptr), 0u);
  // The cancel shows up as something pending, and the endless receive below uses it up instead of
  // waiting.
  EXPECT_EQ(state, zcpLINK_STATE_PENDING);
  EXPECT_EQ(zcpReceiveOnLink(client_, &p, nullptr, zcpWAIT_FOREVER), zrcC_E_TIMEOUT);
}

TEST_F(IpcPackets, ErrorFromTheServerIsTheClientsNextReceiveAndLeavesItsQueueEmpty) {
  ExpectFfst("ZC009003");
  ASSERT_EQ(SendRequest(client_, "ZMBA", ipcZMBA), 0u);
  HSHMEMB req = NULL_HSHMEMB;
  ASSERT_EQ(zcpReceiveOnLink(agentServer_, &req, nullptr, 5), 0u);
  ASSERT_EQ(zcpDeletePacket(agentServer_, req), 0u);
  // A client link may not send errors; this refused call is the one that goes with the probe
  // ZC009003 expected above.
  EXPECT_EQ(zcpSendError(client_, NULL_HSHMEMB, 9999), static_cast<ReturnCode>(xecSTOP))
      << "only a server sends errors";
  ASSERT_EQ(zcpSendError(agentServer_, NULL_HSHMEMB, ipcZZZZ), 0u);
  HSHMEMB p = NULL_HSHMEMB;
  // The error code itself, 9999, is the return code of the receive. It is delivered once, so the
  // next receive finds nothing and times out.
  EXPECT_EQ(zcpReceiveOnLink(client_, &p, nullptr, zcpWAIT_FOREVER), 9999u);
  EXPECT_EQ(zcpReceiveOnLink(client_, &p, nullptr, zcpWAIT_NONE), zrcC_E_TIMEOUT);
}

}  // namespace
