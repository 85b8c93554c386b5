// A local stranger against the execution controller as a real process: a
// shutdown put on the pre-built link while the owner holds it and has proved
// a request of its own there takes no one's proof and ends nothing; a flood
// of refused shutdowns leaves one error-log entry a minute, not thousands.
#include <sys/types.h>

#include <string>

#include "controller_program.h"

namespace kjmtest {
namespace {

bool Exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

// The owner on the pre-built link: args root. Attaches it, proves a shutdown
// request of its own that it never sends, signals "proved" and holds the
// link until root/owner.go exists.
KJM_CHILD(prebuilt_owner) {
  const std::string root = argv[1];
  SubpoolHandle hsp{};
  const std::string subpool = std::string(kProgramQM) + "/@ipcc";
  if (xcsInitialize(xcsINIT_CONNECT, kQMIpcAttributes, subpool.c_str(), root.c_str(), &hsp) != 0) return 10;
  HSHMEMB link = NULL_HSHMEMB;
  if (zcpAttachLink(hsp, "IPCCPSet", 1, zcpNULL_IPC_HANDLE, 10, &link) != 0) return 11;
  uint32_t body[6] = {0, ipcZMSH, 0, 0, 0, 0};
  std::memcpy(body, "ZMSH", 4);
  int fd = -1;
  if (zutProveIdentity(root.c_str(), kProgramQM, link, body, sizeof body, &fd) != 0) return 12;
  ChildSignal("proved");
  while (!Exists(root + "/owner.go")) usleep(5000);
  zutEndIdentityProof(fd);
  zcpDetachLink(link, 1);
  xcsTerminate(hsp, xcsTERM_DISCONNECT);
  return 0;
}

// The stranger: args root. Puts a preemptive shutdown on the set's pre-built
// link, which it does not hold, as if its holder had sent it.
KJM_CHILD(forge_on_prebuilt) {
  const std::string root = argv[1];
  if (!BecomeStranger()) return 9;
  SubpoolHandle hsp{};
  HSHMEMB own = NULL_HSHMEMB;
  if (!JoinController(root, &hsp, &own)) return 10;
  void *address = nullptr;
  xcsHSHMEMBtoPTRFn(&own, &address);
  const HSHMEMB header = static_cast<const IpcLink *>(address)->Header;
  xcsHSHMEMBtoPTRFn(&header, &address);
  const HSHMEMB prebuilt = static_cast<const IpcSetHeader *>(address)->PrebuiltLink;
  HSHMEMB packet = NULL_HSHMEMB;
  if (zcpCreatePacket(prebuilt, 24, &packet) != 0) return 11;
  xcsHSHMEMBtoPTRFn(&packet, &address);
  auto *body = static_cast<uint32_t *>(zcpPacketBody(static_cast<IpcPacket *>(address)));
  std::memset(body, 0, 24);
  std::memcpy(body, "ZMSH", 4);
  body[1] = ipcZMSH;
  body[3] = 2;
  if (zcpSendOnLink(prebuilt, NULL_HSHMEMB, packet) != 0) return 12;
  ChildSignal("sent");
  zcpDisconnectLink(own, 1);
  xcsTerminate(hsp, xcsTERM_DISCONNECT);
  return 0;
}

class HostileRequests : public ControllerProgramTest {
 protected:
  int Count(const std::string &text, const std::string &part) const {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  void EndCleanly() {
    EXPECT_EQ(End(0).CompCode, 0);
    const int status = Exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
};

TEST_F(HostileRequests, AStrangersShutdownOnThePrebuiltLinkTakesNoProofAndEndsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "the stranger needs root to become one";
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started());
  Child owner = Child::Start("prebuilt_owner", {root()});
  ASSERT_TRUE(owner.WaitFor("proved"));
  Child stranger = Child::Start("forge_on_prebuilt", {root()});
  ASSERT_TRUE(stranger.WaitFor("sent"));
  EXPECT_EQ(stranger.Wait(), 0);
  ASSERT_TRUE(LogHas("AKJ5011", std::chrono::seconds(30))) << "the forged shutdown was refused";
  EXPECT_TRUE(ErrorLog().find("process 0 (user id 0)") != std::string::npos) << "as from nobody: " << ErrorLog();
  EXPECT_TRUE(Running());
  EXPECT_EQ(Status(), "Running");
  WriteFile(path("owner.go"), "");
  EXPECT_EQ(owner.Wait(), 0);
  EndCleanly();
}

TEST_F(HostileRequests, AFloodOfRefusedShutdownsLeavesOneLogEntryAMinute) {
  if (geteuid() != 0) GTEST_SKIP() << "the stranger needs root to become one";
  const bool longRun = std::getenv("KJM_LONG_TESTS") != nullptr;
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started());
  const size_t before = ErrorLog().size();
  for (const char *how : {"stranger", "noproof"}) {
    const ShutdownAnswer a = End(2, {how, "times=300"});
    EXPECT_EQ(a.CompCode, 2) << how;
    EXPECT_EQ(a.Reason, 2035) << how;
  }
  const std::string log = ErrorLog();
  EXPECT_EQ(Count(log, "AKJ5011"), 1) << log;
  EXPECT_LT(log.size() - before, 4096u) << "600 refusals cost the log one entry";
  EXPECT_TRUE(Running());
  if (longRun) {
    // Once the minute is over the next turn logs how many went unlogged.
    EXPECT_TRUE(LogHas("599 further refused", std::chrono::seconds(90))) << ErrorLog();
  }
  EndCleanly();
}

}  // namespace
}  // namespace kjmtest
