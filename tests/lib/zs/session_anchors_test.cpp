// The session anchor and the process anchors of a queue manager, the
// commands' thread block, and the checks a command makes before it acts:
// whether the queue manager runs, and whether its IPC subpool is empty.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// The anchors of the set whose owner field is one of the pids, by owner; a pid found twice counts twice.
std::multimap<int32_t, HSHMEMB> AnchorsOf(HSHMEMS set, const std::vector<int32_t> &pids) {
  std::vector<xcsSetBlock> blocks(4096);
  uint32_t listed = 0;
  EXPECT_EQ(xcsListMemBlocks(set, blocks.data(), static_cast<uint32_t>(blocks.size()), &listed), 0u);
  std::multimap<int32_t, HSHMEMB> out;
  for (uint32_t i = 0; i < listed; ++i) {
    void *address = nullptr;
    if (blocks[i].Length < sizeof(ProcessAnchor) || xcsHSHMEMBtoPTRFn(&blocks[i].Block, &address) != 0) continue;
    const auto *a = static_cast<const ProcessAnchor *>(address);
    if (std::memcmp(a->StrucId, zutPROCESS_ANCHOR_EYE, 4) != 0) continue;
    for (int32_t pid : pids)
      if (a->OwnerPid == pid) out.emplace(pid, blocks[i].Block);
  }
  return out;
}

std::string HandleText(const HSHMEMB &b) {
  std::string out;
  const auto *bytes = reinterpret_cast<const unsigned char *>(&b);
  for (size_t i = 0; i < sizeof b; ++i) out += "0123456789abcdef"[bytes[i] >> 4], out += "0123456789abcdef"[bytes[i] & 15];
  return out;
}

HSHMEMB HandleOf(const std::string &text) {
  HSHMEMB b{};
  auto *bytes = reinterpret_cast<unsigned char *>(&b);
  for (size_t i = 0; i < sizeof b && 2 * i + 1 < text.size(); ++i)
    bytes[i] = static_cast<unsigned char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return b;
}

// Joins the queue manager (with its own anchor when argv[3] is "anchored"), says "ready" and waits for argv[2].
bool JoinAndAwait(char **argv) {
  if (!kjmtest::JoinQueueManager(argv, std::strcmp(argv[3], "anchored") == 0)) return false;
  kjmtest::ChildSignal("ready");
  struct stat st;
  while (stat(argv[2], &st) != 0) sched_yield();
  return true;
}

/*
 * argv: root, go file, "anchored", the file of the dead processes' anchors
 * ("<pid> <handle>" lines), the file for the count. As the controller removes
 * its dead agents: each anchor freed by its handle and its owner's id.
 */
KJM_CHILD(free_dead_anchors) {
  if (!JoinAndAwait(argv)) return 10;
  std::ifstream in(argv[4]);
  int freed = 0;
  for (std::string pid, handle; in >> pid >> handle;)
    if (zutReclaimProcessAnchorOf(labpSessionAnchor->Set, HandleOf(handle), std::stoi(pid))) ++freed;
  kjmtest::WriteFile(argv[5], std::to_string(freed));
  kjmtest::ChildSignal("done");
  for (;;) pause();
}

// argv: root, go file, "bare", the file for the count. As a process starting: the reclaim, then its own anchor.
KJM_CHILD(reclaim_and_anchor) {
  if (!JoinAndAwait(argv)) return 10;
  uint32_t freed = 0;
  if (zutReclaimProcessAnchors(&freed) != 0) return 11;
  HSHMEMS own = NULL_HSHMEMS;
  if (zutCreateProcessAnchor(labpSessionAnchor->Set.Subpool, &own) != 0) return 12;
  kjmtest::WriteFile(argv[4], std::to_string(freed));
  kjmtest::ChildSignal("done");
  for (;;) pause();
}

/*
 * The controller frees each dead agent's anchor by the handle it recorded,
 * while processes that start reclaim every dead process's anchor and make
 * their own: each anchor is freed by exactly one of them, with no report of
 * a bad block, and the anchors the starting processes made stay theirs.
 */
TEST_F(SessionAnchors, ADeadAgentsAnchorFreedByTheControllerWhileOthersReclaimItIsFreedOnce) {
  anchor_->Status.Status = zapSTATUS_RUNNING;
  constexpr int kRounds = 8, kKilled = 16, kReclaimers = 2;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string go = path("go." + std::to_string(round)), handles = path("handles." + std::to_string(round));
    auto count_file = [&](int who) { return path("freed." + std::to_string(round) + "." + std::to_string(who)); };
    Child controller = Child::Start("free_dead_anchors", {root(), go, "anchored", handles, count_file(0)});
    std::vector<Child> starters;
    for (int i = 1; i <= kReclaimers; ++i)
      starters.push_back(Child::Start("reclaim_and_anchor", {root(), go, "bare", count_file(i)}));
    ASSERT_TRUE(controller.WaitFor("ready"));
    for (Child &c : starters) ASSERT_TRUE(c.WaitFor("ready"));
    std::vector<Child> workers;
    std::vector<int32_t> killed;
    for (int i = 0; i < kKilled; ++i) workers.push_back(Child::Start("anchored_worker", {root()}));
    // All anchored before any dies: a worker still starting would reclaim an earlier one's anchor.
    for (Child &w : workers) ASSERT_TRUE(w.WaitFor("anchored"));
    for (Child &w : workers) {
      killed.push_back(w.pid());
      w.Kill(SIGKILL);
      w.Wait();
    }
    const std::multimap<int32_t, HSHMEMB> dead = AnchorsOf(anchor_->Set, killed);
    ASSERT_EQ(dead.size(), static_cast<size_t>(kKilled));
    std::ostringstream list;
    for (const auto &[pid, block] : dead) list << pid << " " << HandleText(block) << "\n";
    kjmtest::WriteFile(handles, list.str());
    kjmtest::WriteFile(go, "");
    ASSERT_TRUE(controller.WaitFor("done"));
    for (Child &c : starters) ASSERT_TRUE(c.WaitFor("done"));
    int freed = 0;
    for (int who = 0; who <= kReclaimers; ++who) freed += std::atoi(kjmtest::ReadFile(count_file(who)).c_str());
    ASSERT_EQ(freed, kKilled) << "every dead anchor freed once";
    EXPECT_TRUE(AnchorsOf(anchor_->Set, killed).empty());
    std::vector<int32_t> living{controller.pid()};
    for (Child &c : starters) living.push_back(c.pid());
    const std::multimap<int32_t, HSHMEMB> kept = AnchorsOf(anchor_->Set, living);
    for (int32_t pid : living) EXPECT_EQ(kept.count(pid), 1u) << "process " << pid << " keeps its own anchor";
    // The next round counts only its own dead.
    controller.Kill(SIGKILL);
    controller.Wait();
    for (Child &c : starters) {
      c.Kill(SIGKILL);
      c.Wait();
    }
    uint32_t left = 0;
    EXPECT_EQ(zutReclaimProcessAnchors(&left), 0u);
    EXPECT_EQ(left, static_cast<uint32_t>(1 + kReclaimers));
  }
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
