// Proofs of identity to the controller: the kernel's word on a sender is
// recorded against the link it names and the request it carries, and handed
// to the first request from that link with that very body, never to another
// request put there, never to a later one, never for a dead or ambiguous
// claimant, and on the pre-built link only for the process attached to it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "../../lib/zc/ipc_fixture.h"
#include "controller_fixture.h"
#include "peer_identity.h"
#include "peer_identity_table.h"

namespace kjmtest {
namespace {

bool Exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// The request a prover claims: an end-agent body naming its tag.
std::string Request(const std::string &tag) {
  std::string body = "ZMEN" + std::string(24, '\0');
  std::memcpy(&body[12], tag.data(), std::min<size_t>(tag.size(), 16));
  return body;
}

// args: root, tag, "client" or "prebuilt", then "stranger", "noproof" and/or
// "claim <link words>" (a claim for another process's link). Writes its own link to
// root/answers/<tag>.link, signals "proved" and waits until root/<tag>.go exists.
KJM_CHILD(prover) {
  const std::string root = argv[1], tag = argv[2];
  const bool prebuilt = std::string(argv[3]) == "prebuilt";
  bool stranger = false, proof = true;
  HSHMEMB claimed = NULL_HSHMEMB;
  for (int i = 4; i < argc; ++i) {
    if (std::string(argv[i]) == "stranger") stranger = true;
    if (std::string(argv[i]) == "noproof") proof = false;
    if (std::string(argv[i]) == "claim" && i + 1 < argc) claimed = FromWords<HSHMEMB>(argv[++i]);
  }
  SubpoolHandle hsp{};
  const std::string subpool = std::string(kControllerQM) + "/@ipcc";
  if (xcsInitialize(xcsINIT_CONNECT, kIpcAttributes, subpool.c_str(), root.c_str(), &hsp) != 0) return 10;
  HSHMEMB link = NULL_HSHMEMB;
  const ReturnCode rc = prebuilt ? zcpAttachLink(hsp, "IPCCPSet", 1, zcpNULL_IPC_HANDLE, 10, &link)
                                 : zcpConnectLink(hsp, "IPCCPSet", 1, zcpNULL_IPC_HANDLE, zcpLINK_CLIENT, 10, &link);
  if (rc != 0) return 11;
  if (stranger && !BecomeStranger()) return 12;
  int fd = -1;
  const std::string body = Request(tag);
  if (proof && zutProveIdentity(root.c_str(), kControllerQM, claimed.Set.Valid != 0 ? claimed : link, body.data(),
                                static_cast<uint32_t>(body.size()), &fd) != 0)
    return 13;
  const std::string words = Words(link);
  WriteFile(root + "/answers/" + tag + ".link", words);
  ChildSignal("proved");
  while (!Exists(root + "/" + tag + ".go")) usleep(2000);
  zutEndIdentityProof(fd);
  if (prebuilt)
    zcpDetachLink(link, 1);
  else
    zcpDisconnectLink(link, 1);
  xcsTerminate(hsp, xcsTERM_DISCONNECT);
  return 0;
}

class PeerIdentity : public CreatedControllerTest {
 protected:
  void SetUp() override {
    CreatedControllerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(zxcOpenIdentitySocket(root().c_str(), kControllerQM, ec_->IpccPrimarySet), 0u);
    mkdir(path("answers").c_str(), 0777);
    chmod(path("answers").c_str(), 0777);
  }
  void TearDown() override {
    for (Child &c : provers_) {
      WriteFile(path(tags_[&c - provers_.data()] + ".go"), "");
      c.Wait();
    }
    zxcCloseIdentitySocket();
    EXPECT_FALSE(Exists(path(std::string("qmgrs/") + kControllerQM + "/@ipcc/" + zutIDENTITY_SOCKET)))
        << "the socket is removed with the table";
    ControllerTest::TearDown();
  }
  // Starts a prover and returns its own link once its proof is sent.
  HSHMEMB Prove(const std::string &tag, std::vector<std::string> how) {
    std::vector<std::string> args = {root(), tag};
    args.insert(args.end(), how.begin(), how.end());
    provers_.push_back(Child::Start("prover", args));
    tags_.push_back(tag);
    EXPECT_TRUE(provers_.back().WaitFor("proved"));
    return FromWords<HSHMEMB>(ReadFile(path("answers/" + tag + ".link")).c_str());
  }
  void Finish(size_t prover) {
    WriteFile(path(tags_[prover] + ".go"), "");
    provers_[prover].Wait();
  }
  // The identity for the request of a prover's tag from link.
  bool Take(HSHMEMB link, const std::string &tag, zxcPeerIdentity *peer) {
    const std::string body = Request(tag);
    return zxcTakePeerIdentity(link, body.data(), static_cast<uint32_t>(body.size()), peer);
  }
  std::vector<Child> provers_;
  std::vector<std::string> tags_;
};

TEST_F(PeerIdentity, AProofCoversTheNextRequestOfItsLinkOnlyAndCarriesTheKernelsIdentity) {
  const HSHMEMB link = Prove("owner", {"client"});
  zxcPeerIdentity peer{};
  ASSERT_TRUE(Take(link, "owner", &peer));
  EXPECT_EQ(peer.Pid, provers_[0].pid());
  EXPECT_EQ(peer.Uid, geteuid());
  EXPECT_NE(peer.StartTime, 0u);
  EXPECT_TRUE(zxcMayAdministerQueueManager(peer));
  EXPECT_FALSE(Take(link, "owner", &peer)) << "one proof, one request";
}

TEST_F(PeerIdentity, ARequestOtherThanTheOneProvedOnTheLinkGetsNoIdentityAndUsesTheProofUp) {
  // Another process puts its own request on the proved link before the prover's own.
  const HSHMEMB link = Prove("owner", {"client"});
  zxcPeerIdentity peer{};
  EXPECT_FALSE(Take(link, "forged", &peer));
  EXPECT_FALSE(Take(link, "owner", &peer)) << "the claim went with the request that came first";
}

TEST_F(PeerIdentity, AStrangerIsKnownAsItselfAndMayNotAdministerTheQueueManager) {
  if (geteuid() != 0) GTEST_SKIP() << "the stranger needs root to become one";
  const HSHMEMB link = Prove("stranger", {"client", "stranger"});
  zxcPeerIdentity peer{};
  ASSERT_TRUE(Take(link, "stranger", &peer));
  EXPECT_EQ(peer.Uid, kStranger);
  EXPECT_EQ(peer.Gid, kStranger);
  EXPECT_FALSE(zxcMayAdministerQueueManager(peer));
}

TEST_F(PeerIdentity, NoProofADeadClaimantOrTwoClaimantsOfOneLinkGiveNoIdentity) {
  const HSHMEMB unproved = Prove("unproved", {"client", "noproof"});
  zxcPeerIdentity peer{};
  EXPECT_FALSE(Take(unproved, "unproved", &peer)) << "a link nobody proved";

  const HSHMEMB dead = Prove("dead", {"client"});
  Finish(1);
  EXPECT_FALSE(Take(dead, "dead", &peer)) << "the claimant has ended";

  // A second process claims the first one's request on its link: neither is believed.
  const HSHMEMB victim = Prove("victim", {"client"});
  Prove("victim", {"client", "claim", Words(victim)});
  EXPECT_FALSE(Take(victim, "victim", &peer));
}

TEST_F(PeerIdentity, OnThePrebuiltLinkOnlyTheAttachedProcessIsBelieved) {
  const HSHMEMB prebuilt = Prove("attached", {"prebuilt"});
  // Another process claims the same request on the pre-built link without holding it.
  Prove("attached", {"client", "claim", Words(prebuilt)});
  zxcPeerIdentity peer{};
  ASSERT_TRUE(Take(prebuilt, "attached", &peer));
  EXPECT_EQ(peer.Pid, provers_[0].pid());
}

}  // namespace
}  // namespace kjmtest
