// Bodies larger than a packet: a request and a reply that travel in pieces
// between an application and its agent and arrive byte for byte; an error
// delivered instead of a reply; and pieces whose lengths, totals or flags
// disagree with what was announced, refused before anything is copied.
#include <sys/wait.h>

#include <vector>

#include "ipc_fixture.h"

namespace {

using kjmtest::BodyOf;
using kjmtest::Child;
using kjmtest::FillPattern;
using kjmtest::FromWords;
using kjmtest::IpcTest;
using kjmtest::PacketAt;
using kjmtest::SendRequest;
using kjmtest::Words;

// Both lengths are far above the 8192-byte packet: 102400 bytes need at least 13 pieces and 150000
// at least 19.
constexpr uint32_t kRequestLength = 100u * 1024u;
constexpr uint32_t kReplyLength = 150000u;

// Builds the same bytes in either process from id, code, length and seed, so each side can check
// what it received without a second channel. The header overwrites the front of the pattern, so
// length must be at least sizeof(IpcRequestHeader).
std::vector<unsigned char> Body(const char *id, uint32_t code, uint32_t length, uint32_t seed) {
  std::vector<unsigned char> b(length);
  FillPattern(b.data(), length, seed);
  IpcRequestHeader h{};
  std::memcpy(h.Identifier, id, 4);
  h.Code = code;
  std::memcpy(b.data(), &h, sizeof h);
  return b;
}

// Puts 100 KB, takes the 150000-byte answer, then asks once more and gets 9999.
KJM_CHILD(bulk_client) {
  // The arguments are the root, the agent's set and the link made for this process. Every failing
  // step returns a number of its own, so the exit code tells the parent how far the child came.
  SubpoolHandle hsp{};
  if (!kjmtest::JoinIpc(argv, &hsp)) return 10;
  const IpcHandle agent = FromWords<IpcHandle>(argv[2]);
  HSHMEMB link = FromWords<HSHMEMB>(argv[3]);
  // The link exists already and its handle is passed in; attaching takes it over, where
  // zcpConnectLink would make a new one.
  if (zcpAttachLink(hsp, nullptr, 1, agent, 30, &link) != 0) return 11;
  const auto request = Body("ZMPU", ipcZMPU, kRequestLength, 1);
  if (zcpSendSegments(link, NULL_HSHMEMB, request.data(), kRequestLength, 30) != 0) return 12;

  HSHMEMB first = NULL_HSHMEMB;
  // The first piece comes through an ordinary receive and is then handed to zcpReceiveSegments,
  // which collects the rest. The limit of 1048576 bytes is well above the 150000 expected.
  if (zcpReceiveOnLink(link, &first, nullptr, 30) != 0) return 13;
  void *reply = nullptr;
  uint32_t length = 0;
  if (zcpReceiveSegments(link, first, 1u << 20, 30, &reply, &length) != 0) return 14;
  const auto expected = Body("ZRPU", ipcZRPU, kReplyLength, 2);
  // The length is compared first, so memcmp never reads past a shorter reply; the storage is freed
  // before the result is looked at, so a mismatch frees it too.
  const bool same = length == kReplyLength && std::memcmp(reply, expected.data(), length) == 0;
  xcsFreeMem(26, reply);
  if (!same) return 15;

  if (SendRequest(link, "ZMIN", ipcZMIN) != 0) return 16;
  HSHMEMB p = NULL_HSHMEMB;
  // The answer to this small request is an error, which arrives as the return code and not as a
  // packet. The receive after it shows that nothing else was queued.
  if (zcpReceiveOnLink(link, &p, nullptr, 30) != ipcZZZZ) return 17;
  if (zcpReceiveOnLink(link, &p, nullptr, zcpWAIT_NONE) != zrcC_E_TIMEOUT) return 18;
  if (zcpDetachLink(link, 1) != 0) return 19;
  return xcsTerminate(hsp, xcsTERM_DISCONNECT) == 0 ? 0 : 20;
}

TEST_F(IpcTest, LargeBodiesTravelInPiecesBothWaysAndArriveByteForByte) {
  BuildController();
  HSHMEMB appLink = NULL_HSHMEMB;
  // The link must exist before the child starts, since its handle is one of the child's arguments.
  ASSERT_EQ(zcpCreateClientLink(agent_, &appLink, 30, 1), 0u);
  auto app = Child::Start("bulk_client", {root(), Words(agent_), Words(appLink)});

  HSHMEMB first = NULL_HSHMEMB;
  ASSERT_EQ(zcpReceiveOnLink(agentServer_, &first, nullptr, 30), 0u);
  // s points into the first packet, so its fields are checked before zcpReceiveSegments takes that
  // packet over.
  const IpcSegmentHeader *s = BodyOf<IpcSegmentHeader>(first);
  ASSERT_EQ(std::memcmp(s->Identifier, "ZMSX", 4), 0);
  EXPECT_EQ(s->Code, 1025u);
  // Only the first flag is set: the last flag would mean that the whole body fitted into this
  // piece.
  EXPECT_EQ(s->Flags, zcpSEGMENT_FIRST);
  EXPECT_EQ(s->Length, zcpSEGMENT_DATA(kjmtest::kPacketSize));
  EXPECT_EQ(s->Total, kRequestLength);
  void *body = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(zcpReceiveSegments(agentServer_, first, 1u << 20, 30, &body, &length), 0u);
  const auto expected = Body("ZMPU", ipcZMPU, kRequestLength, 1);
  ASSERT_EQ(length, kRequestLength);
  EXPECT_EQ(std::memcmp(body, expected.data(), length), 0);
  xcsFreeMem(26, body);

  const auto reply = Body("ZRPU", ipcZRPU, kReplyLength, 2);
  ASSERT_EQ(zcpSendSegments(agentServer_, NULL_HSHMEMB, reply.data(), kReplyLength, 30), 0u);

  HSHMEMB req = NULL_HSHMEMB;
  // The small request is taken before the error is sent, so that the error, which names no target,
  // has a requester to go to.
  ASSERT_EQ(zcpReceiveOnLink(agentServer_, &req, nullptr, 30), 0u);
  ASSERT_EQ(zcpDeletePacket(agentServer_, req), 0u);
  ASSERT_EQ(zcpSendError(agentServer_, NULL_HSHMEMB, ipcZZZZ), 0u);
  int status = app.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(zcpDeleteClientLink(appLink), 0u);
}

// A piece as a broken or hostile peer may make it.
struct Piece {
  // Written over the packet's own length after the block is made, so it can claim more than the
  // block holds, for example 100000 over 200.
  uint32_t bodyLength;   // the packet's claim
  uint32_t blockBody;    // what its block holds
  const char *id;
  uint32_t code, flags, length, total;
};

struct Case {
  // what labels a failure, pieces are sent in this order, and probe is the report the refusal must
  // raise.
  const char *what;
  std::vector<Piece> pieces;
  const char *probe;
};

// The receiver's limit is 65536 bytes; one case announces 65537 to go just past it.
constexpr uint32_t kMax = 64u * 1024u;
// The most data one piece carries in a packet of this set.
constexpr uint32_t kFull = zcpSEGMENT_DATA(kjmtest::kPacketSize);

class IpcSegments : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    BuildController();
    ASSERT_EQ(zcpConnectLink(hsp_, nullptr, 0, agent_, zcpLINK_CLIENT, 1, &client_), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(zcpDisconnectLink(client_, 0), 0u);
    IpcTest::TearDown();
  }
  // Makes a real block of blockBody bytes and then writes the piece's claims into it unchecked.
  // blockBody must hold at least a segment header, since the header is written there whatever
  // bodyLength says. The 0xAB fill gives the bytes behind the header a known value.
  void Send(const Piece &piece) {
    HSHMEMB p = NULL_HSHMEMB;
    ASSERT_EQ(zcpCreatePacket(client_, piece.blockBody, &p), 0u);
    IpcPacket *packet = PacketAt(p);
    std::memset(zcpPacketBody(packet), 0xAB, piece.blockBody);
    auto *s = static_cast<IpcSegmentHeader *>(zcpPacketBody(packet));
    std::memcpy(s->Identifier, piece.id, 4);
    s->Code = piece.code;
    s->Flags = piece.flags;
    s->Length = piece.length;
    s->Total = piece.total;
    packet->BodyLength = piece.bodyLength;
    ASSERT_EQ(zcpSendOnLink(client_, NULL_HSHMEMB, p), 0u);
  }
  HSHMEMB client_ = NULL_HSHMEMB;
};

TEST_F(IpcSegments, PieceThatDisagreesWithWhatWasAnnouncedIsRefusedBeforeAnyCopy) {
  const uint32_t F = zcpSEGMENT_FIRST, L = zcpSEGMENT_LAST;
  // The segment header takes 32 bytes, so a bodyLength of 132 means 100 bytes of data, and most
  // cases break one rule from that base. With another total, the second piece's 200 would equal
  // 100 + 100 received, so only its difference from the announced 300 is wrong. Beyond the total,
  // 100 + 100 passes 150. In the case of kFull + 8 the block really holds the data and 20000 is
  // within the limit, so only the set's packet size is exceeded.
  const Case cases[] = {
      {"a body longer than its block", {{100000, 200, "ZMSX", 1025, F | L, 1000, 1000}}, "ZC030011"},
      {"a body shorter than the segment header", {{16, 200, "ZMSX", 1025, F | L, 8, 8}}, "ZC030012"},
      {"a reply code instead of a piece", {{132, 200, "ZMSX", 2025, F | L, 100, 100}}, "ZC030013"},
      {"a first piece without its flag", {{132, 200, "ZMSX", 1025, L, 100, 100}}, "ZC030014"},
      {"a total beyond the receiver's limit", {{132, 200, "ZMSX", 1025, F, 100, kMax + 1}}, "ZC030015"},
      {"a second piece with another total",
       {{132, 200, "ZMSX", 1025, F, 100, 300}, {132, 200, "ZMSX", 1025, L, 100, 200}},
       "ZC030016"},
      {"a length beyond the packet", {{132, 200, "ZMSX", 1025, F | L, 5000, 5000}}, "ZC030017"},
      {"a length beyond the set's packets",
       {{32 + kFull + 8, 32 + kFull + 8, "ZMSX", 1025, F, kFull + 8, 20000}},
       "ZC030018"},
      {"pieces beyond the total",
       {{132, 200, "ZMSX", 1025, F, 100, 150}, {132, 200, "ZMSX", 1025, L, 100, 150}},
       "ZC030019"},
      {"a last flag short of the total", {{132, 200, "ZMSX", 1025, F | L, 100, 400}}, "ZC030020"},
      {"the total reached without the last flag", {{132, 200, "ZMSX", 1025, F, 100, 100}}, "ZC030020"},
  };
  for (const Case &c : cases) ExpectFfst(c.probe);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // One thread plays both sides, so all pieces are queued before the receiver starts.
    for (const Piece &p : c.pieces) Send(p);
    HSHMEMB first = NULL_HSHMEMB;
    ASSERT_EQ(zcpReceiveOnLink(agentServer_, &first, nullptr, 1), 0u);
    // Both results start non-zero, so the checks below show that a refusal clears them.
    void *body = reinterpret_cast<void *>(1);
    uint32_t length = 1;
    EXPECT_EQ(zcpReceiveSegments(agentServer_, first, kMax, 1, &body, &length), static_cast<ReturnCode>(xecSTOP));
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(length, 0u);
    // Every piece was taken and given up; a request for a second piece may wait.
    HSHMEMB left = NULL_HSHMEMB;
    // A piece left behind would be taken as the first piece of the next case.
    EXPECT_EQ(zcpReceiveOnLink(agentServer_, &left, nullptr, zcpWAIT_NONE), zrcC_E_TIMEOUT);
    // In the cases with two pieces the receiver may have asked for the second; those requests are
    // drained so that the next case starts with an empty client queue.
    while (zcpReceiveOnLink(client_, &left, nullptr, zcpWAIT_NONE) == 0) {
      EXPECT_EQ(std::memcmp(BodyOf<IpcSegmentHeader>(left)->Identifier, "ZRSX", 4), 0);
      zcpDeletePacket(client_, left);
    }
  }
}

TEST_F(IpcSegments, TwoPiecesAreJoinedOnceAfterOneRequestForTheSecond) {
  std::vector<unsigned char> data(kFull + 10);
  FillPattern(data.data(), static_cast<uint32_t>(data.size()), 7);
  // Both pieces queued ahead; the receiver asks for the second in between.
  for (uint32_t at : {0u, kFull}) {
    // The first piece is full and the second carries the remaining 10 bytes, which makes the
    // smallest split with a short tail.
    const uint32_t n = at == 0 ? kFull : 10u;
    HSHMEMB p = NULL_HSHMEMB;
    ASSERT_EQ(zcpCreatePacket(client_, 32 + kFull, &p), 0u);
    auto *s = BodyOf<IpcSegmentHeader>(p);
    std::memcpy(s->Identifier, "ZMSX", 4);
    s->Code = ipcZMSX;
    s->Flags = at == 0 ? zcpSEGMENT_FIRST : zcpSEGMENT_LAST;
    s->Length = n;
    s->Total = static_cast<uint32_t>(data.size());
    std::memcpy(s + 1, data.data() + at, n);
    // Both blocks were made for a full piece, so the length is cut to what is used: 32 + 10 = 42
    // bytes for the second.
    PacketAt(p)->BodyLength = 32 + n;
    ASSERT_EQ(zcpSendOnLink(client_, NULL_HSHMEMB, p), 0u);
  }
  HSHMEMB first = NULL_HSHMEMB;
  ASSERT_EQ(zcpReceiveOnLink(agentServer_, &first, nullptr, 1), 0u);
  void *body = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(zcpReceiveSegments(agentServer_, first, kMax, 1, &body, &length), 0u);
  ASSERT_EQ(length, data.size());
  EXPECT_EQ(std::memcmp(body, data.data(), length), 0);
  xcsFreeMem(26, body);
  HSHMEMB ask = NULL_HSHMEMB;
  // One request lies between two pieces, and none follows the last one; a second request here
  // would mean the receiver asked past the total.
  ASSERT_EQ(zcpReceiveOnLink(client_, &ask, nullptr, zcpWAIT_NONE), 0u);
  EXPECT_EQ(std::memcmp(BodyOf<IpcSegmentHeader>(ask)->Identifier, "ZRSX", 4), 0);
  EXPECT_EQ(BodyOf<IpcSegmentHeader>(ask)->Code, 2025u);
  EXPECT_EQ(zcpDeletePacket(client_, ask), 0u);
  EXPECT_EQ(zcpReceiveOnLink(client_, &ask, nullptr, zcpWAIT_NONE), zrcC_E_TIMEOUT) << "one request only";
}

}  // namespace
