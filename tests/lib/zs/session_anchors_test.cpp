// The session anchor and the process anchors of a queue manager, the
// commands' thread block, and the checks a command makes before it acts:
// whether the queue manager runs, and whether its IPC subpool is empty.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "queue_manager_status.h"
#include "session_anchor_fixture.h"

namespace {

using kjmtest::Child;

class SessionAnchors : public kjmtest::SessionAnchorTest {
 protected:
  SessionAnchors() { initialStatus_ = zapSTATUS_BEING_CREATED; }
  // Replaces the fixture's anchor by one for another name.
  ReturnCode Recreate(const std::string &name) {
    EXPECT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
    return zslCreateSessionAnchor(subpool_, root().c_str(), name.c_str(), "QM1", initialStatus_, &anchor_);
  }
  bool SetExists() {
    HSHMEMS set = NULL_HSHMEMS;
    HSHMEMB control = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    ReturnCode rc = xcsConnectSharedMem(subpool_, zslSESSION_SET_NAME, 0, &set, &control, &mutex);
    return rc == 0 || rc == xecS_W_ALREADY_CONNECTED;
  }
};

// Runs fn with standard error going to a file and returns what was written.
template <typename Fn>
std::string capture_stderr(const std::string &file, Fn fn) {
  int saved = dup(2);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  close(fd);
  fn();
  dup2(saved, 2);
  close(saved);
  return kjmtest::ReadFile(file);
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A control command asking about the queue manager named argv[2]: writes the answer to argv[1]/answer.
KJM_CHILD(ask_running) {
  SubpoolHandle mini{};
  if (xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini) != 0) return 10;
  char text[32];
  std::snprintf(text, sizeof text, "%x", zslCheckIfRunning(argv[2], argv[1]));
  kjmtest::WriteFile(std::string(argv[1]) + "/answer", text);
  return 0;
}

// Attaches to the IPC subpool argv[2] and stays.
KJM_CHILD(attach_ipcc) {
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, zslIPCC_SUBPOOL_ATTRIBUTES, argv[2], argv[1], &h) != 0) return 10;
  kjmtest::ChildSignal("attached");
  for (;;) pause();
}

TEST_F(SessionAnchors, CreationFillsTheAnchorAndPadsTheName) {
  EXPECT_EQ(labpSessionAnchor, anchor_) << "the creating process now works for the queue manager";
  EXPECT_EQ(std::memcmp(anchor_->StrucId, "LSAB", 4), 0);
  EXPECT_STREQ(anchor_->DirName, "QM1");
  EXPECT_STREQ(anchor_->Prefix, root().c_str());
  EXPECT_EQ(anchor_->Status.Status, zapSTATUS_BEING_CREATED);
  EXPECT_EQ(anchor_->Status.SavedValid, 0u);
  for (uint32_t w : anchor_->Tuning.Word) EXPECT_EQ(w, zutTUNING_NOT_GIVEN);
  EXPECT_EQ(anchor_->Set.Valid, 1u);
  EXPECT_TRUE(xstEqualHSHMEMS(anchor_->Set, anchor_->Set2));
  EXPECT_FALSE(xstIsNullHQC(anchor_->StatusMutex));
  EXPECT_EQ(anchor_->RestrictedModeBlock.Set.Valid, 0u);
  for (const AsyncProcessSlot &s : anchor_->Slots) EXPECT_EQ(s.Active, 0u);
  EXPECT_EQ(std::memcmp(anchor_->EC.StrucId, "ZXEA", 4), 0);
  EXPECT_EQ(anchor_->EC.ECPid, getpid());
  EXPECT_STREQ(anchor_->EC.Prefix, root().c_str());
  EXPECT_TRUE(xstEqualHSHMEMS(anchor_->EC.SessionSet, anchor_->Set));
  DapContext context;
  std::memcpy(&context, anchor_->EC.ECContext, sizeof context);
  EXPECT_EQ(context.Options, 7u);
  EXPECT_EQ(context.Subpool.Shmid, subpool_.Shmid);
  EXPECT_EQ(context.ThreadAnchor, nullptr);
  EXPECT_EQ(context.Subpool2.Kind, 0u);

  const std::string full(48, 'Q');
  const struct {
    std::string name, padded;
  } names[] = {{"QM1", "QM1" + std::string(45, ' ')}, {full, full}, {"A.B/C", "A.B/C" + std::string(43, ' ')}};
  for (const auto &n : names) {
    ASSERT_EQ(Recreate(n.name), 0u) << n.name;
    EXPECT_EQ(std::string(anchor_->QMName, 48), n.padded);
    EXPECT_EQ(std::string(anchor_->QMNameString), n.name);
  }

  ExpectFfst("ZS082001");
  EXPECT_EQ(Recreate(std::string(49, 'Q')), zapE_UNEXPECTED_ERROR) << "refused, not cut";
  EXPECT_EQ(anchor_, nullptr);
  EXPECT_FALSE(SetExists());
}

TEST_F(SessionAnchors, DestroyingRemovesTheSetAndForgetsTheAnchors) {
  HSHMEMS set = NULL_HSHMEMS;
  ASSERT_EQ(zutCreateProcessAnchor(subpool_, &set), 0u);
  ASSERT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
  EXPECT_EQ(anchor_, nullptr);
  EXPECT_EQ(labpSessionAnchor, nullptr);
  EXPECT_EQ(labpProcessAnchor, nullptr) << "its block went with the set";
  EXPECT_FALSE(SetExists());
}

TEST_F(SessionAnchors, ProcessAnchorIsInitialisedAndFreed) {
  HSHMEMS set = NULL_HSHMEMS;
  ASSERT_EQ(zutCreateProcessAnchor(subpool_, &set), 0u);
  EXPECT_TRUE(xstEqualHSHMEMS(set, anchor_->Set));
  ProcessAnchor *p = labpProcessAnchor;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p->StrucId, "LPAB", 4), 0);
  EXPECT_EQ(p->Version, 1u);
  EXPECT_EQ(zutFromLocalAddress(p->StatusSection), &p->Status);
  EXPECT_EQ(zutProcessMutex(p), nullptr);
  EXPECT_EQ(std::memcmp(p->Status.StrucId, "ZLAM", 4), 0);
  EXPECT_TRUE(xstIsNullHQC(p->Status.KernelCell));
  EXPECT_EQ(p->Status.Kernel4, 1u);
  EXPECT_EQ(p->Status.Kernel5, 0x7FFFu);
  EXPECT_EQ(p->Status.Share1, 0);
  EXPECT_EQ(p->Status.SavedValid, 0u);
  void *address = nullptr;
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&p->Self, &address), 0u);
  EXPECT_EQ(address, p) << "it keeps its own handle";

  EXPECT_EQ(zutDestroyProcessAnchor(set), 0u);
  EXPECT_EQ(labpProcessAnchor, nullptr);
  ASSERT_EQ(zutCreateProcessAnchor(subpool_, &set), 0u) << "a process may make its anchor again";
}

TEST_F(SessionAnchors, ThreadDataCarriesTheSubpoolAndTheThread) {
  ThreadData t;
  std::memset(&t, 0xAB, sizeof t);
  ASSERT_EQ(zslInitThreadData(&t, subpool_), 0u);
  EXPECT_EQ(t.Kind, 3u);
  EXPECT_EQ(t.Word, -1);
  EXPECT_EQ(t.Context.Subpool.Shmid, subpool_.Shmid);
  EXPECT_EQ(t.Context.ThreadAnchor, nullptr);
  EXPECT_EQ(t.Context.ThreadAnchorBlock.Set.Valid, 0u);
  EXPECT_EQ(t.Context.Options, 7u);
  EXPECT_EQ(t.Context.CoordinatorThread, nullptr);
  EXPECT_EQ(t.Context.Subpool2.Kind, 0u);
  EXPECT_EQ(t.Context.ThreadId, zutQueryThreadId());
  EXPECT_NE(t.Context.ThreadId, 0u);
  EXPECT_EQ(t.Context.PerConnData, nullptr);
}

TEST_F(SessionAnchors, RunningCheckAnswersByTheStatusWord) {
  const struct {
    uint32_t status;
    ReturnCode answer;
  } cases[] = {{2, 0x7005}, {4, 0x7031}, {8, 0x7031}, {64, 0x7031}, {16, 0x7007}, {128, 0x7003}, {1, 2059}};
  auto ask = [&](const char *name) {
    std::remove(path("answer").c_str());
    auto child = Child::Start("ask_running", {root(), name});
    EXPECT_EQ(child.Wait(), 0);
    return std::strtoul(kjmtest::ReadFile(path("answer")).c_str(), nullptr, 16);
  };
  for (const auto &c : cases) {
    anchor_->Status.Status = c.status;
    EXPECT_EQ(ask("QM1"), c.answer) << c.status;
  }
  EXPECT_EQ(ask("QM2"), 2059u) << "no such queue manager";

  std::memcpy(anchor_->StrucId, "LSAX", 4);
  EXPECT_EQ(ask("QM1"), static_cast<unsigned long>(xecSTOP)) << "a damaged anchor";
  std::memcpy(anchor_->StrucId, "LSAB", 4);

  ASSERT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
  EXPECT_EQ(ask("QM1"), 2059u) << "the subpool without its session anchor";
}

// Works for the queue manager (its own process anchor) until it is killed.
KJM_CHILD(anchored_worker) {
  if (!kjmtest::JoinQueueManager(argv)) return 10;
  kjmtest::ChildSignal("anchored");
  for (;;) pause();
}

TEST_F(SessionAnchors, AnchorsOfKilledProcessesAreReclaimedSoNewProcessesStillGetTheirs) {
  anchor_->Status.Status = zapSTATUS_RUNNING;
  const char *more = std::getenv("KJM_STRESS_KILLS");
  // More than the set has room for: without the reclaim the later ones get none.
  const int killed = more != nullptr ? std::atoi(more) : 240;
  for (int done = 0; done < killed;) {
    std::vector<Child> batch;
    for (int i = 0; i < 12 && done + static_cast<int>(batch.size()) < killed; ++i)
      batch.push_back(Child::Start("anchored_worker", {root()}));
    for (auto &c : batch) {
      ASSERT_TRUE(c.WaitFor("anchored")) << "process " << done << " got no anchor";
      c.Kill(SIGKILL);
      c.Wait();
      ++done;
    }
  }
  // A live process's anchor is never taken.
  auto live = Child::Start("anchored_worker", {root()});
  ASSERT_TRUE(live.WaitFor("anchored"));
  HSHMEMS own = NULL_HSHMEMS;
  ASSERT_EQ(zutCreateProcessAnchor(subpool_, &own), 0u) << "this process gets one too";
  uint32_t freed = 99;
  EXPECT_EQ(zutReclaimProcessAnchors(&freed), 0u);
  EXPECT_EQ(freed, 0u) << "only anchors of ended processes are freed";
  EXPECT_EQ(std::memcmp(labpProcessAnchor->StrucId, "LPAB", 4), 0);

  std::remove(path("answer").c_str());
  auto ask = Child::Start("ask_running", {root(), "QM1"});
  EXPECT_EQ(ask.Wait(), 0);
  EXPECT_EQ(std::strtoul(kjmtest::ReadFile(path("answer")).c_str(), nullptr, 16), 0x7005u);
}

TEST_F(SessionAnchors, IPCSubpoolCheckWaitsForOtherProcessesAndNamesThoseLeft) {
  EXPECT_EQ(zslCheckIPCCSubpool("QM1/@ipcc", root().c_str(), subpool_), 0u) << "no IPC subpool";
  SubpoolHandle ipcc{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, zslIPCC_SUBPOOL_ATTRIBUTES, "QM1/@ipcc", root().c_str(), &ipcc), 0u);
  EXPECT_EQ(zslCheckIPCCSubpool("QM1/@ipcc", root().c_str(), subpool_), 0u) << "only this process";

  auto other = Child::Start("attach_ipcc", {root(), "QM1/@ipcc"});
  ASSERT_TRUE(other.WaitFor("attached"));
  ReturnCode rc = 0;
  const std::string shown =
      capture_stderr(path("stderr"), [&] { rc = zslCheckIPCCSubpool("QM1/@ipcc", root().c_str(), subpool_); });
  EXPECT_EQ(rc, 0x20007018u);
  EXPECT_EQ(count(shown, "AKJ8041"), 1u) << shown;
  EXPECT_EQ(count(shown, "is still running."), 1u) << shown;
  EXPECT_NE(shown.find("Process " + std::to_string(other.pid()) + " is still running."), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find(std::to_string(getpid())), std::string::npos) << "not this process itself";
  other.Kill(SIGKILL);
  other.Wait();
  EXPECT_EQ(zslCheckIPCCSubpool("QM1/@ipcc", root().c_str(), subpool_), 0u) << "a dead process does not count";

  // Left by every process, the subpool is removed by the next look at it.
  ASSERT_EQ(xcsTerminate(ipcc, xcsTERM_DISCONNECT), 0u);
  EXPECT_EQ(zslCheckIPCCSubpool("QM1/@ipcc", root().c_str(), subpool_), 0u);
}

}  // namespace
