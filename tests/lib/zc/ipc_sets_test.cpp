// IPC sets and links across processes: an application asks the controller for
// an agent through the pre-built link and then talks to the link made for it;
// the pre-built link passes from a killed holder to the next attacher without
// the dead holder's replies; a shut-down set refuses every new link.
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "ipc_fixture.h"

namespace {

using kjmtest::BodyOf;
using kjmtest::Child;
using kjmtest::FromWords;
using kjmtest::IpcTest;
using kjmtest::SendReply;
using kjmtest::SendRequest;
using kjmtest::Words;

// What the controller's "ZRSA" reply carries after its header in these tests.
struct AgentAddress {
  // Both handles are copied as raw bytes into the reply and out again in another process, so this
  // must stay a plain structure without pointers.
  IpcHandle Set;
  HSHMEMB Link;
};

// False for a packet that can't be addressed, and for a reply that carries a completion code other
// than 0, even if its identifier and code match.
bool IsReply(const HSHMEMB &p, const char *id, uint32_t code) {
  auto *r = BodyOf<IpcReplyHeader>(p);
  return r != nullptr && std::memcmp(r->Identifier, id, 4) == 0 && r->Code == code && r->CompCode == 0;
}

bool IsRequest(const HSHMEMB &p, const char *id, uint32_t code) {
  auto *r = BodyOf<IpcRequestHeader>(p);
  return r != nullptr && std::memcmp(r->Identifier, id, 4) == 0 && r->Code == code;
}

// Folds both ways of ending into one number: an exit gives its code, a signal 100 plus its number,
// so SIGKILL (9) gives 109 and can't be mistaken for the children's own codes, which stay below
// 100.
int ExitCode(Child &c) {
  int status = c.Wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Asks the controller for an agent, then connects through the link it names.
KJM_CHILD(application) {
  // Each failing step returns its own number from 10 to 21, which the parent sees through
  // ExitCode.
  SubpoolHandle hsp{};
  if (!kjmtest::JoinIpc(argv, &hsp)) return 10;
  HSHMEMB pre = NULL_HSHMEMB;
  // With a set name and a null link handle this attaches to the set's pre-built link; further
  // down, a link handle filled in beforehand picks the link made for this process.
  if (zcpAttachLink(hsp, "IPCCPSet", 1, zcpNULL_IPC_HANDLE, 10, &pre) != 0) return 11;
  if (SendRequest(pre, "ZMSA", ipcZMSA) != 0) return 12;
  HSHMEMB reply = NULL_HSHMEMB;
  if (zcpReceiveOnLink(pre, &reply, nullptr, zcpWAIT_DEFAULT) != 0) return 13;
  if (!IsReply(reply, "ZRSA", ipcZRSA)) return 14;
  AgentAddress agent;
  // The address is copied out before the packet is deleted, because the body goes with the packet.
  std::memcpy(&agent, BodyOf<IpcReplyHeader>(reply) + 1, sizeof agent);
  // The pre-built link serves one process at a time, so it is given back before the longer talk
  // with the agent begins.
  if (zcpDeletePacket(pre, reply) != 0 || zcpDetachLink(pre, 1) != 0) return 15;

  HSHMEMB link = agent.Link;
  if (zcpAttachLink(hsp, nullptr, 1, agent.Set, 10, &link) != 0) return 16;
  if (SendRequest(link, "ZMCO", ipcZMCO) != 0) return 17;
  if (zcpReceiveOnLink(link, &reply, nullptr, zcpWAIT_DEFAULT) != 0) return 18;
  if (!IsReply(reply, "ZRCO", ipcZRCO)) return 19;
  if (zcpDeletePacket(link, reply) != 0 || zcpDetachLink(link, 1) != 0) return 20;
  return xcsTerminate(hsp, xcsTERM_DISCONNECT) == 0 ? 0 : 21;
}

TEST_F(IpcTest, ApplicationGetsItsAgentFromTheControllerAndTalksToTheLinkMadeForIt) {
  BuildController();
  IpcSetHeader *pset = Header(ipccp_);
  ASSERT_NE(pset, nullptr);
  EXPECT_EQ(pset->Flags & zcpSET_PREBUILT_LINK, zcpSET_PREBUILT_LINK);
  EXPECT_EQ(pset->Set.Shmid, ipccp_.Set.Shmid) << "a named set holds its own header";
  EXPECT_EQ(Header(agent_)->Set.Shmid, ipcc_.Set.Shmid) << "an agent's set lives inside IPCCSet";

  HSHMEMB appLink = NULL_HSHMEMB;
  // The link is made before the application starts, so that the controller can name it in its
  // answer.
  ASSERT_EQ(zcpCreateClientLink(agent_, &appLink, 10, 1), 0u);
  auto app = Child::Start("application", {root()});

  HSHMEMB req = NULL_HSHMEMB, from = NULL_HSHMEMB;
  ASSERT_EQ(zcpReceiveOnLink(controller_, &req, &from, 30), 0u);
  EXPECT_TRUE(IsRequest(req, "ZMSA", 1018));
  EXPECT_TRUE(xstEqualHSHMEMB(from, pset->PrebuiltLink)) << "the request names the link it came from";
  // This holds without a race: the application is still waiting for its answer, so it can't have
  // detached yet.
  EXPECT_EQ(pset->AttachedPid, app.pid());
  ASSERT_EQ(zcpDeletePacket(controller_, req), 0u);
  // The answer carries the set and the link together, as the application needs both to attach.
  const AgentAddress address{agent_, appLink};
  ASSERT_EQ(SendReply(controller_, "ZRSA", ipcZRSA, &address, sizeof address), 0u);

  ASSERT_EQ(zcpReceiveOnLink(agentServer_, &req, &from, 30), 0u);
  EXPECT_TRUE(IsRequest(req, "ZMCO", 1005));
  EXPECT_TRUE(xstEqualHSHMEMB(from, appLink));
  EXPECT_TRUE(xstEqualHSHMEMB(req, Header(agent_)->ClientPacket)) << "a small request needs no allocation";
  ASSERT_EQ(zcpDeletePacket(agentServer_, req), 0u);
  ASSERT_EQ(SendReply(agentServer_, "ZRCO", ipcZRCO), 0u);

  // The child has detached by the time it exits with 0, so its link can be deleted afterwards.
  EXPECT_EQ(ExitCode(app), 0);
  EXPECT_EQ(zcpDeleteClientLink(appLink), 0u);
}

// Attaches both pre-built links, asks for an agent and never reads the answer.
KJM_CHILD(holder) {
  // Ends only by being killed, so it never detaches or terminates its services: exactly the state
  // the next attacher must cope with.
  SubpoolHandle hsp{};
  if (!kjmtest::JoinIpc(argv, &hsp)) return 10;
  HSHMEMB pre = NULL_HSHMEMB, other = NULL_HSHMEMB;
  if (zcpAttachLink(hsp, "IPCCPSet", 1, zcpNULL_IPC_HANDLE, 10, &pre) != 0) return 11;
  // The second link makes this process the only user of "IPCCSet", which the parent checks before
  // and after the kill.
  if (zcpAttachLink(hsp, "IPCCSet", 1, zcpNULL_IPC_HANDLE, 10, &other) != 0) return 12;
  uint32_t marker = 1;
  if (SendRequest(pre, "ZMSA", ipcZMSA, &marker, sizeof marker) != 0) return 13;
  // Sent after the request is queued, so the parent knows that both links are held.
  kjmtest::ChildSignal("sent");
  for (;;) pause();
}

// Takes the pre-built link over once it is free and gets only its own answer.
KJM_CHILD(successor) {
  SubpoolHandle hsp{};
  if (!kjmtest::JoinIpc(argv, &hsp)) return 10;
  HSHMEMB pre = NULL_HSHMEMB;
  // Waits here while the holder lives; the 10 seconds must outlast the time the parent lets pass
  // before the kill.
  if (zcpAttachLink(hsp, "IPCCPSet", 1, zcpNULL_IPC_HANDLE, 10, &pre) != 0) return 11;
  kjmtest::ChildSignal("attached");
  HSHMEMB reply = NULL_HSHMEMB;
  // Looks before sending anything of its own: the holder's unread answer would be found here if it
  // had stayed on the link.
  if (zcpReceiveOnLink(pre, &reply, nullptr, zcpWAIT_NONE) != zrcC_E_TIMEOUT) return 12;
  uint32_t marker = 2;
  if (SendRequest(pre, "ZMSA", ipcZMSA, &marker, sizeof marker) != 0) return 13;
  if (zcpReceiveOnLink(pre, &reply, nullptr, 30) != 0 || !IsReply(reply, "ZRSA", ipcZRSA)) return 14;
  // The controller echoes the marker, so 2 proves that this answer belongs to this process's
  // request and not to the holder's, which carried 1.
  if (*reinterpret_cast<uint32_t *>(BodyOf<IpcReplyHeader>(reply) + 1) != 2) return 15;
  if (zcpDeletePacket(pre, reply) != 0 || zcpDetachLink(pre, 1) != 0) return 16;
  return xcsTerminate(hsp, xcsTERM_DISCONNECT) == 0 ? 0 : 17;
}

TEST_F(IpcTest, NextAttacherTakesThePrebuiltLinkFromAKilledHolderWithoutItsStaleReplies) {
  // The mutex layer reports each takeover from the dead holder, before or after a wait.
  AllowFfst("XC027042");
  AllowFfst("XC027048");
  BuildController();
  auto holder = Child::Start("holder", {root()});
  ASSERT_TRUE(holder.WaitFor("sent"));
  HSHMEMB req = NULL_HSHMEMB;
  ASSERT_EQ(zcpReceiveOnLink(controller_, &req, nullptr, 30), 0u);
  // The marker is read while the packet still exists; the delete below ends the use of its body.
  uint32_t marker = *reinterpret_cast<uint32_t *>(BodyOf<IpcRequestHeader>(req) + 1);
  ASSERT_EQ(marker, 1u);
  ASSERT_EQ(zcpDeletePacket(controller_, req), 0u);
  // Puts a reply on the link that the holder never reads. It is the stale one the successor must
  // not receive.
  ASSERT_EQ(SendReply(controller_, "ZRSA", ipcZRSA, &marker, sizeof marker), 0u);
  EXPECT_EQ(zcpCheckIPCActive(ipcc_, 1), 1u) << "its only user holds the pre-built link";

  auto successor = Child::Start("successor", {root()});
  // The successor must still be blocked after 300 ms. The wait is kept short because its attach
  // gives up after 10 seconds.
  EXPECT_FALSE(successor.WaitFor("attached", std::chrono::milliseconds(300)))
      << "one process at a time holds the pre-built link";
  holder.Kill(SIGKILL);
  // Reaps the child as well: until then a killed process remains as a zombie and its process id
  // still exists.
  holder.Wait();
  ASSERT_TRUE(successor.WaitFor("attached"));
  // The holder's request was taken earlier, so the next one to arrive must be the successor's.
  ASSERT_EQ(zcpReceiveOnLink(controller_, &req, nullptr, 30), 0u);
  marker = *reinterpret_cast<uint32_t *>(BodyOf<IpcRequestHeader>(req) + 1);
  EXPECT_EQ(marker, 2u);
  ASSERT_EQ(zcpDeletePacket(controller_, req), 0u);
  ASSERT_EQ(SendReply(controller_, "ZRSA", ipcZRSA, &marker, sizeof marker), 0u);
  EXPECT_EQ(ExitCode(successor), 0);

  // Only the holder ever attached to "IPCCSet"; the successor used "IPCCPSet" alone, so nobody is
  // left here.
  EXPECT_EQ(zcpCheckIPCActive(ipcc_, 1), 0u) << "a dead holder leaves the set unused";
}

// Connects a client link to the agent's set (argv[2]) and attaches to the
// pre-built link of "IPCCSet", then stays until killed.
KJM_CHILD(attacher) {
  // Takes one link of each kind, so its death leaves a count on two sets: an attached pre-built
  // link on "IPCCSet" and a link it connected itself on the agent's set.
  SubpoolHandle hsp{};
  if (!kjmtest::JoinIpc(argv, &hsp)) return 10;
  HSHMEMB pre = NULL_HSHMEMB, own = NULL_HSHMEMB;
  if (zcpAttachLink(hsp, "IPCCSet", 1, zcpNULL_IPC_HANDLE, 10, &pre) != 0) return 11;
  if (zcpConnectLink(hsp, nullptr, 1, FromWords<IpcHandle>(argv[2]), zcpLINK_CLIENT, 10, &own) != 0) return 12;
  // Both counts are in place before the parent looks at them.
  kjmtest::ChildSignal("attached");
  for (;;) pause();
}

TEST_F(IpcTest, ProcessesKilledWhileAttachedNoLongerKeepTheirSetsActive) {
  AllowFfst("XC027042");
  AllowFfst("XC027048");
  BuildController();
  // Repeated rounds would show a count that is lost or left over each time, as the numbers would
  // drift from round to round.
  for (int i = 0; i < 8; ++i) {
    auto attacher = Child::Start("attacher", {root(), Words(agent_)});
    ASSERT_TRUE(attacher.WaitFor("attached"));
    EXPECT_EQ(zcpCheckIPCActive(ipcc_, 0), 1u) << "active while its user is attached";
    EXPECT_EQ(zcpCheckIPCActive(agent_, 1), 1u) << "another process's link beside this one's server link";
    attacher.Kill(SIGKILL);
    // The checks follow the reaping, so the process id no longer exists when the sets are asked
    // about their users.
    attacher.Wait();
    EXPECT_EQ(zcpCheckIPCActive(agent_, 1), 0u) << "round " << i << ": the dead connector's count went";
    EXPECT_EQ(zcpCheckIPCActive(ipcc_, 0), 0u) << "round " << i << ": the dead attacher's count went";
    EXPECT_EQ(Header(ipcc_)->LinkCount, 0u) << "round " << i;
  }
  // A living user after eight dead ones must count as exactly one: 1 on "IPCCSet", and 2 on the
  // agent's set with the server link.
  auto live = Child::Start("attacher", {root(), Words(agent_)});
  ASSERT_TRUE(live.WaitFor("attached"));
  EXPECT_EQ(zcpCheckIPCActive(ipcc_, 0), 1u);
  EXPECT_EQ(Header(ipcc_)->LinkCount, 1u) << "the counts of the dead were not carried over";
  EXPECT_EQ(Header(agent_)->LinkCount, 2u) << "the living connector and the server link";
}

// Waits for an answer on a set that is shut down meanwhile, then gets one sent later.
KJM_CHILD(waiter) {
  SubpoolHandle hsp{};
  if (!kjmtest::JoinIpc(argv, &hsp)) return 10;
  const IpcHandle agent = FromWords<IpcHandle>(argv[2]);
  HSHMEMB link = FromWords<HSHMEMB>(argv[3]);
  // Attaches with a default wait of 1 second, which sets the length of each turn in the loop
  // below.
  if (zcpAttachLink(hsp, nullptr, 1, agent, 1, &link) != 0) return 11;
  if (SendRequest(link, "ZMGE", ipcZMGE) != 0) return 12;
  // Waits in turns of the link's one second until a turn ends on a shut-down set.
  HSHMEMB reply = NULL_HSHMEMB;
  // Starting as a timeout gets the loop going. It stops at the first other result or after 60
  // turns, about a minute; a reply that came too early would end it with 0 and exit code 13.
  ReturnCode rc = zrcC_E_TIMEOUT;
  for (int i = 0; i < 60 && rc == zrcC_E_TIMEOUT; ++i) rc = zcpReceiveOnLink(link, &reply, nullptr, zcpWAIT_DEFAULT);
  if (rc != zrcC_E_INVALID_HANDLE) return 13;
  // Tells the parent that the refusal was seen, and that the reply may now be sent.
  kjmtest::ChildSignal("refused");
  if (zcpReceiveOnLink(link, &reply, nullptr, 30) != 0 || !IsReply(reply, "ZRGE", ipcZRGE)) return 14;
  if (zcpDeletePacket(link, reply) != 0) return 15;
  HSHMEMB p = NULL_HSHMEMB;
  // A client of a shut-down set may still take its reply and delete it, but gets no new packet to
  // ask with.
  if (zcpCreatePacket(link, 16, &p) != zrcC_E_INVALID_HANDLE) return 16;
  if (zcpDetachLink(link, 1) != 0) return 17;
  return xcsTerminate(hsp, xcsTERM_DISCONNECT) == 0 ? 0 : 18;
}

TEST_F(IpcTest, ShutDownSetRefusesNewLinksWhileRepliesStillReachItsClients) {
  BuildController();
  HSHMEMB appLink = NULL_HSHMEMB;
  ASSERT_EQ(zcpCreateClientLink(agent_, &appLink, 1, 1), 0u);
  IpcHandle alias = zcpNULL_IPC_HANDLE;
  // The alias is shut down and deleted on its own, and the agent's set must stay open, since the
  // rest of the test still needs it.
  ASSERT_EQ(zcpCreateIPCAlias(hsp_, ipcc_, agent_, &alias), 0u);
  uint32_t waiting = 99;
  EXPECT_EQ(zcpShutdownIPC(alias, &waiting), 0u);
  EXPECT_EQ(Header(agent_)->Flags & zcpSET_SHUT_DOWN, 0u) << "shutting an alias down changes nothing";
  EXPECT_EQ(zcpDeleteIPC(alias, 0), 0u);

  auto waiter = Child::Start("waiter", {root(), Words(agent_), Words(appLink)});
  HSHMEMB req = NULL_HSHMEMB;
  // Taking the request before the shutdown has two effects: the server link has a requester to
  // answer, and no request is left waiting, so the count below is 0.
  ASSERT_EQ(zcpReceiveOnLink(agentServer_, &req, nullptr, 30), 0u);
  EXPECT_EQ(zcpShutdownIPC(agent_, &waiting), 0u);
  EXPECT_EQ(waiting, 0u);

  HSHMEMB link = NULL_HSHMEMB;
  for (uint32_t kind : {zcpLINK_CLIENT, zcpLINK_SERVER})
    EXPECT_EQ(zcpConnectLink(hsp_, nullptr, 0, agent_, kind, 5, &link), zrcC_E_INVALID_HANDLE) << kind;
  EXPECT_EQ(zcpCreateClientLink(agent_, &link, 5, 1), zrcC_E_INVALID_HANDLE);
  HSHMEMB other = NULL_HSHMEMB;
  // An open set with an empty queue would give a timeout here; the invalid handle comes from the
  // shutdown.
  EXPECT_EQ(zcpReceiveOnLink(agentServer_, &other, nullptr, zcpWAIT_NONE), zrcC_E_INVALID_HANDLE)
      << "a server link no longer receives";

  // The reply is held back until the waiter has seen the refusal, or it could end the waiter's
  // loop before that.
  ASSERT_TRUE(waiter.WaitFor("refused"));
  ASSERT_EQ(zcpDeletePacket(agentServer_, req), 0u);
  EXPECT_EQ(SendReply(agentServer_, "ZRGE", ipcZRGE), 0u) << "a server link still replies";
  EXPECT_EQ(ExitCode(waiter), 0);
  EXPECT_EQ(zcpDeleteClientLink(appLink), 0u);
}

// Larger than the set's 8192-byte packets, so no cached packet can carry it.
constexpr uint32_t kLargeReply = 20000;

// Asks once and checks the large reply, whose packet lies in the extension set.
KJM_CHILD(extension_client) {
  // The child is given only the agent's set and its link; nothing in its arguments names the
  // extension set.
  SubpoolHandle hsp{};
  if (!kjmtest::JoinIpc(argv, &hsp)) return 10;
  const IpcHandle set = FromWords<IpcHandle>(argv[2]);
  HSHMEMB link = FromWords<HSHMEMB>(argv[3]);
  if (zcpAttachLink(hsp, nullptr, 1, set, 30, &link) != 0) return 11;
  if (SendRequest(link, "ZMGE", ipcZMGE) != 0) return 12;
  HSHMEMB reply = NULL_HSHMEMB;
  if (zcpReceiveOnLink(link, &reply, nullptr, zcpWAIT_DEFAULT) != 0) return 13;
  IpcPacket *p = kjmtest::PacketAt(reply);
  // A different shared memory id shows that the packet lies outside the agent's set, and that its
  // handle alone was enough to reach it from this process.
  if (p == nullptr || p->Set.Shmid == set.Set.Shmid || p->BodyLength != kLargeReply) return 14;
  std::string expected(kLargeReply, '\0');
  // Seed 5 is the one the parent fills with; the body is pattern from its first byte, with no
  // reply header in front.
  kjmtest::FillPattern(reinterpret_cast<unsigned char *>(expected.data()), kLargeReply, 5);
  if (std::memcmp(zcpPacketBody(p), expected.data(), kLargeReply) != 0) return 15;
  if (zcpDeletePacket(link, reply) != 0 || zcpDetachLink(link, 1) != 0) return 16;
  return xcsTerminate(hsp, xcsTERM_DISCONNECT) == 0 ? 0 : 17;
}

TEST_F(IpcTest, PacketsInTheExtensionSetReachAnotherProcess) {
  BuildController(zcpIPC_CACHED_PACKETS | zcpIPC_EXTENSION, 256u << 10);
  HSHMEMB appLink = NULL_HSHMEMB;
  ASSERT_EQ(zcpCreateClientLink(agent_, &appLink, 30, 1), 0u);
  auto app = Child::Start("extension_client", {root(), Words(agent_), Words(appLink)});
  HSHMEMB req = NULL_HSHMEMB;
  ASSERT_EQ(zcpReceiveOnLink(agentServer_, &req, nullptr, 30), 0u);
  ASSERT_EQ(zcpDeletePacket(agentServer_, req), 0u);

  ASSERT_EQ(zcpAllocIPCExtent(agentServer_), 0u);
  // Kept as a copy, so that the comparison after the second call shows the same extension set and
  // not a new one.
  const HSHMEMS ext = Header(agent_)->ExtensionSet;
  EXPECT_EQ(Header(agent_)->Flags & zcpSET_EXTENSION_EXISTS, zcpSET_EXTENSION_EXISTS);
  EXPECT_EQ(zcpAllocIPCExtent(agentServer_), 0u) << "a set has one extension set at most";
  EXPECT_TRUE(xstEqualHSHMEMS(Header(agent_)->ExtensionSet, ext));
  HSHMEMB p = NULL_HSHMEMB;
  ASSERT_EQ(zcpCreatePacket(agentServer_, kLargeReply, &p), 0u);
  EXPECT_EQ(kjmtest::PacketAt(p)->Set.Shmid, ext.Shmid);
  // Written straight into the block, because SendReply would put a header at the front.
  kjmtest::FillPattern(static_cast<unsigned char *>(zcpPacketBody(kjmtest::PacketAt(p))), kLargeReply, 5);
  ASSERT_EQ(zcpSendOnLink(agentServer_, NULL_HSHMEMB, p), 0u);
  EXPECT_EQ(ExitCode(app), 0);
  EXPECT_EQ(zcpDeleteClientLink(appLink), 0u);
}

TEST_F(IpcTest, ConnectingTwiceKeepsTheSetForTheFirstLinkAndASetGoesWithRequestsStillQueued) {
  BuildController();
  HSHMEMB first = NULL_HSHMEMB, second = NULL_HSHMEMB;
  // Connecting by name makes a new link each time, even within one process, so the two handles are
  // separate and the set counts both.
  ASSERT_EQ(zcpConnectLink(hsp_, "IPCCPSet", 1, zcpNULL_IPC_HANDLE, zcpLINK_CLIENT, 5, &first), 0u);
  ASSERT_EQ(zcpConnectLink(hsp_, "IPCCPSet", 1, zcpNULL_IPC_HANDLE, zcpLINK_CLIENT, 5, &second), 0u);
  EXPECT_EQ(Header(ipccp_)->LinkCount, 3u) << "the controller's server link and two clients";
  // Only the second link goes; the request sent next shows that the set is still usable through
  // the first.
  ASSERT_EQ(zcpDisconnectLink(second, 1), 0u);
  EXPECT_EQ(SendRequest(first, "ZMSH", ipcZMSH), 0u) << "the first link still works";
  EXPECT_EQ(SendRequest(first, "ZMSH", ipcZMSH), 0u);
  // Disconnecting doesn't take back what was sent: both requests stay queued for the controller,
  // which never reads them here.
  EXPECT_EQ(zcpDisconnectLink(first, 1), 0u);

  // Two requests are still queued; deleting the set frees them with it.
  uint32_t waiting = 0;
  EXPECT_EQ(zcpShutdownIPC(ipccp_, &waiting), 0u);
  EXPECT_EQ(waiting, 2u);
  EXPECT_EQ(zcpDeleteIPC(ipccp_, 1), 0u);
  // TearDown deletes each set whose handle still carries "ZCPH"; the null handle keeps it from
  // deleting this one a second time.
  ipccp_ = zcpNULL_IPC_HANDLE;
}

TEST_F(IpcTest, SetNoLargerThanItsHeaderIsRefused) {
  ExpectFfst("ZC000002");
  IpcHandle h = zcpNULL_IPC_HANDLE;
  // A size equal to the header leaves no room for anything else and is refused; one byte more is
  // accepted below. That the same name then works shows the refused attempt left no set behind.
  EXPECT_EQ(zcpCreateIPC(hsp_, "Small", zcpNULL_IPC_HANDLE, 1, &h, sizeof(IpcSetHeader), 0, 0, kjmtest::kPacketSize,
                         kjmtest::kPacketSize, 10),
            static_cast<ReturnCode>(xecSTOP));
  ASSERT_EQ(zcpCreateIPC(hsp_, "Small", zcpNULL_IPC_HANDLE, 1, &h, sizeof(IpcSetHeader) + 1, 0, 0,
                         kjmtest::kPacketSize, kjmtest::kPacketSize, 10),
            0u);
  // A handle of its own, so that h still names the existing set for the delete below.
  IpcHandle again = zcpNULL_IPC_HANDLE;
  // The name alone decides: the size differs from the first set's and the call is still refused as
  // a duplicate.
  EXPECT_EQ(zcpCreateIPC(hsp_, "Small", zcpNULL_IPC_HANDLE, 1, &again, 4096, 0, 0, kjmtest::kPacketSize,
                         kjmtest::kPacketSize, 10),
            zrcC_E_DUPLICATE_LINK_NAME);
  // Deleted here because TearDown knows only the sets that the fixture holds.
  EXPECT_EQ(zcpDeleteIPC(h, 1), 0u);
}

}  // namespace
