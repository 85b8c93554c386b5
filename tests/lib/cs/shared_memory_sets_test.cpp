// Shared memory sets across processes: create, connect, grow, disconnect, destroy.
#include <fcntl.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "exit_status.h"
#include "subpool_fixture.h"
#include "crash_points.h"
#include "product_group.h"

namespace {

using kjmtest::Address;
using kjmtest::Child;

// Create passes sizeof(Shared) as the control size, so this record is each such set's control
// block, seen by the test and its child processes at once. It holds block handles, not pointers,
// because every process translates them through Address for its own attachment.
struct Shared {
  char Text[64];
  HSHMEMB Second;
  uint32_t Count;
  HSHMEMB Blocks[8];
};

class SharedMemorySets : public kjmtest::SubpoolTest {
 protected:
  // Creating also connects the calling thread, so each set made here needs a disconnect as well as
  // a destroy. A failure is only recorded and the test runs on with a zeroed handle.
  HSHMEMS Create(const char *name, uint32_t size, MemBlockOptions options, HSHMEMB *ctrl) {
    HSHMEMS hsms{};
    HMTX mutex{};
    EXPECT_EQ(xcsCreateSharedMemSet(hsp_, name, 0, size, sizeof(Shared), options, &hsms, ctrl, &mutex), 0u)
        << name;
    return hsms;
  }
  // Either disconnect code will do, since a killed child may still be counted in the set. The
  // destroy returns 0 even when it spares a set in use, so callers look for the extent files to
  // know that the set is gone.
  void DisconnectAndDestroy(const HSHMEMS &hsms) {
    ReturnCode rc = xcsDisconnectSharedMem(hsms);
    EXPECT_TRUE(rc == 0 || rc == xecS_I_NO_OTHER_CONNS) << std::hex << rc;
    EXPECT_EQ(xcsDestroySharedMemSet(hsms, xcsDESTROY_IF_UNUSED), 0u);
  }
};


// Each failing step has its own exit code. Codes from 20 up give the index of the wrong word: 23
// means words[3], the segment id.
KJM_CHILD(reader) {
  SubpoolHandle mini{};
  SubpoolControlBlock *sp = kjmtest::JoinTestSubpool(argv, &mini);
  if (sp == nullptr) return 10;
  // The handle must be null for a connect by name: a name together with a set handle is refused as
  // ambiguous.
  HSHMEMS hsms = NULL_HSHMEMS;
  HSHMEMB ctrl = NULL_HSHMEMB, again = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  if (xcsConnectSharedMem(sp->Handle, "DATA", 3, &hsms, &ctrl, &mutex) != 0) return 11;
  HSHMEMS second = NULL_HSHMEMS;
  // A second connect from the same thread is a warning, not a failure, and must give back the same
  // set and control block handles as the first.
  if (xcsConnectSharedMem(sp->Handle, "DATA", 3, &second, &again, &mutex) != xecS_W_ALREADY_CONNECTED ||
      !xstEqualHSHMEMB(again, ctrl) || !xstEqualHSHMEMS(second, hsms))
    return 12;
  auto *s = Address<Shared>(ctrl);
  char expected[64];
  // The test process is this child's parent, so the expected text carries getppid() where the test
  // wrote its getpid().
  std::snprintf(expected, sizeof expected, "written by %d", static_cast<int>(getppid()));
  if (s == nullptr || std::strcmp(s->Text, expected) != 0) return 13;
  char *reply = Address<char>(s->Second);
  if (reply == nullptr) return 14;
  std::strcpy(reply, "reply from reader");
  // Where the block lies in this process's attachment, as addresses are printed:
  // the second word its offset, the fourth its extent; the third, sixth and
  // ninth are zeroed and the others left as they were.
  uint32_t words[11];
  // The fill pattern tells a word that was left alone from one that was set to zero.
  for (uint32_t &w : words) w = 0xA5A5A5A5u;
  if (xcsPTRtoHSHMEMB(reply, reinterpret_cast<HQC *>(words)) != 0) return 16;
  const uint32_t expectedWords[11] = {0xA5A5A5A5u, s->Second.Offset, 0, static_cast<uint32_t>(s->Second.Shmid),
                                      0xA5A5A5A5u, 0, 0xA5A5A5A5u, 0xA5A5A5A5u, 0, 0xA5A5A5A5u, 0xA5A5A5A5u};
  for (int i = 0; i < 11; ++i)
    if (words[i] != expectedWords[i]) return 20 + i;
  // The creator is still attached: this is not the last disconnect.
  if (xcsDisconnectSharedMem(hsms) != 0) return 15;
  int rc = kjmtest::LeaveTestSubpool(sp, mini);
  // Signalled only after leaving the subpool, so the test's own disconnect, which follows this
  // signal, finds itself the last one.
  kjmtest::ChildSignal("done");
  return rc;
}

TEST_F(SharedMemorySets, AnotherProcessConnectsByNameAndReadsThroughTranslatedHandles) {
  HSHMEMB ctrl{};
  HSHMEMS hsms = Create("DATA", 8192, 0, &ctrl);
  auto *s = Address<Shared>(ctrl);
  ASSERT_NE(s, nullptr);
  std::snprintf(s->Text, sizeof s->Text, "written by %d", static_cast<int>(getpid()));
  // The new block's handle goes straight into the shared control block, which is how the reader
  // finds it. The text and this handle are both in place before the child starts, so no lock is
  // needed.
  ASSERT_EQ(xcsAllocateMemBlock(hsms, 256, xcsMEM_ZERO_FILL, &s->Second, nullptr), 0u);

  auto child = Child::Start("reader", {root()});
  ASSERT_TRUE(child.WaitFor("done"));
  EXPECT_EQ(kjmtest::ExitCode(child.Wait()), 0);
  EXPECT_STREQ(Address<char>(s->Second), "reply from reader");

  EXPECT_EQ(xcsDisconnectSharedMem(hsms), static_cast<ReturnCode>(xecS_I_NO_OTHER_CONNS))
      << "the reader left first: this process was the last";
  EXPECT_EQ(xcsDestroySharedMemSet(hsms, xcsDESTROY_IF_UNUSED), 0u);
  EXPECT_FALSE(Exists(ExtentFile("DATA", 0)));
}

// The test waits for this child to exit before it looks at the set, so Count and Blocks are
// complete by then and need no signal or lock.
KJM_CHILD(filler) {
  SubpoolHandle mini{};
  SubpoolControlBlock *sp = kjmtest::JoinTestSubpool(argv, &mini);
  if (sp == nullptr) return 10;
  HSHMEMS grow{}, fixed{};
  HSHMEMB growCtrl{}, fixedCtrl{};
  if (!kjmtest::ConnectSet(sp, "GROW", &grow, &growCtrl) || !kjmtest::ConnectSet(sp, "FIXED", &fixed, &fixedCtrl))
    return 11;
  auto *g = Address<Shared>(growCtrl);
  // Four blocks of 1000 bytes are far more than the 1024 the set was created with, so the set has
  // to add extents on the way. The test expects at least files 1 and 2.
  for (uint32_t i = 0; i < 4; ++i) {
    if (xcsAllocateMemBlock(grow, 1000, 0, &g->Blocks[i], nullptr) != 0) return 12;
    std::snprintf(Address<char>(g->Blocks[i]), 1000, "block %u", i);
    g->Count = i + 1;
  }
  // A set that may not grow: full after a few blocks, and it says so.
  ReturnCode rc = 0;
  // The loop ends at the first refusal. If twenty blocks all fitted, rc would still be 0 and the
  // check below would exit with 13.
  for (int i = 0; i < 20 && rc == 0; ++i) {
    HSHMEMB b{};
    rc = xcsAllocateMemBlock(fixed, 1000, 0, &b, nullptr);
  }
  if (rc != xecS_E_NO_MEM) return 13;
  xcsDisconnectSharedMem(grow);
  xcsDisconnectSharedMem(fixed);
  return kjmtest::LeaveTestSubpool(sp, mini);
}

TEST_F(SharedMemorySets, FullGrowableSetGrowsByNewExtentFilesAndAFixedSetRefuses) {
  HSHMEMB growCtrl{}, fixedCtrl{};
  HSHMEMS grow = Create("GROW", 1024, xcsMEM_SET_MAY_GROW, &growCtrl);
  HSHMEMS fixed = Create("FIXED", 1024, 0, &fixedCtrl);

  auto child = Child::Start("filler", {root()});
  EXPECT_EQ(kjmtest::ExitCode(child.Wait()), 0);

  EXPECT_TRUE(Exists(ExtentFile("GROW", 1)));
  EXPECT_TRUE(Exists(ExtentFile("GROW", 2)));
  EXPECT_FALSE(Exists(ExtentFile("FIXED", 1)));
  // Extents another process added are attached here on first use.
  auto *g = Address<Shared>(growCtrl);
  ASSERT_EQ(g->Count, 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    char expected[16];
    std::snprintf(expected, sizeof expected, "block %u", i);
    // The child made these blocks, some in extents this process has never used, so translating the
    // handle must attach the extent first. A null address would mean that it did not.
    const char *text = Address<char>(g->Blocks[i]);
    ASSERT_NE(text, nullptr) << i;
    EXPECT_STREQ(text, expected);
  }

  DisconnectAndDestroy(grow);
  DisconnectAndDestroy(fixed);
  for (int n = 0; n < 5; ++n) EXPECT_FALSE(Exists(ExtentFile("GROW", n))) << n;
}

// argv: uid, then segment ids: attaches each as that user; 0 when all could
// be attached, 1 when none could, 2 for a mixture.
KJM_CHILD(attach_as) {
  const uid_t uid = static_cast<uid_t>(std::atoi(argv[1]));
  // Groups and group id go first, because a process that has given up root may no longer change
  // them. Real, effective and saved ids are all set, so nothing of root's access remains for the
  // attaches.
  if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return 9;
  int attached = 0, refused = 0;
  for (int i = 2; i < argc; ++i) {
    // Flags of 0 ask for read and write access, so a segment that grants only one of them counts
    // as refused.
    void *at = shmat(std::atoi(argv[i]), nullptr, 0);
    // shmat reports failure as the address -1, not as null.
    if (at == reinterpret_cast<void *>(-1)) {
      ++refused;
    } else {
      ++attached;
      shmdt(at);
    }
  }
  // With three segments, three refusals give 1, and one refusal beside two attaches gives 2. An
  // empty list would give 0, which is why the test first asserts that it collected at least two
  // ids.
  return refused == 0 ? 0 : attached == 0 ? 1 : 2;
}

// A kept set in a subpool whose segments every user may attach: each of its
// extents, the first given by its creator and every later one when it is
// made, belongs to the set's user and the group alone.
TEST_F(SharedMemorySets, EveryExtentOfAKeptSetIsItsUsersAndTheGroupsAloneWhateverTheSubpoolAllows) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give segments to other users";
  constexpr uid_t kUser = 65533;
  HSHMEMB ctrl{}, openCtrl{};
  HSHMEMS kept = Create("KEPT", 1024, xcsMEM_SET_MAY_GROW | xcsMEM_SET_KEPT, &ctrl);
  HSHMEMS open = Create("OPEN", 1024, 0, &openCtrl);
  ASSERT_EQ(xcsGiveSharedMemSet(kept, kUser), 0u);
  EXPECT_EQ(xcsGiveSharedMemSet(open, kUser), static_cast<ReturnCode>(xecS_E_INVALID_HSMS)) << "only a kept set";
  // These allocations come after the set was given away and overrun its first extent, so the loop
  // below sees extents made both before and after the change of owner.
  for (int i = 0; i < 6; ++i) {
    HSHMEMB b{};
    ASSERT_EQ(xcsAllocateMemBlock(kept, 1000, 0, &b, nullptr), 0u);
  }
  std::vector<std::string> ids;
  // The result of xcsProductGroup is not looked at: the effective group stands as the expected
  // value wherever the call leaves the variable alone.
  gid_t group = getegid();
  xcsProductGroup(&group);
  // Extents are numbered without gaps, so the first missing file ends the walk. Size 0 without
  // IPC_CREAT only looks a segment up by its key and never makes one.
  for (int n = 0; Exists(ExtentFile("KEPT", n)); ++n) {
    const int id = shmget(xcsFtok(ExtentFile("KEPT", n).c_str(), 'S'), 0, 0);
    ASSERT_GE(id, 0) << n;
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.uid, kUser) << "extent " << n;
    // Giving a segment away changes its owner, not its creator, so cuid still names this process's
    // user.
    EXPECT_EQ(ds.shm_perm.cuid, geteuid()) << "extent " << n;
    EXPECT_EQ(ds.shm_perm.gid, group) << "extent " << n;
    // The mask drops the status flags that the kernel keeps in the same field above the permission
    // bits.
    EXPECT_EQ(ds.shm_perm.mode & 0777u, 0660u) << "extent " << n;
    ids.push_back(std::to_string(id));
  }
  ASSERT_GE(ids.size(), 2u) << "the set grew";
  // Each check needs a process of its own, since the child cannot take back the user id it gave
  // up. The uid goes first, then the segment ids, as attach_as reads them.
  const auto attach = [&](uid_t uid) {
    std::vector<std::string> args = {std::to_string(uid)};
    args.insert(args.end(), ids.begin(), ids.end());
    return kjmtest::ExitCode(Child::Start("attach_as", args).Wait());
  };
  EXPECT_EQ(attach(kUser), 0) << "the set's user attaches every extent";
  EXPECT_EQ(attach(kjmtest::kStranger), 1) << "a stranger attaches none";
  struct shmid_ds ds;
  // A block handle carries the id of the segment it lies in, so the control block's handle leads
  // to the first extent without going through its key file.
  ASSERT_EQ(shmctl(openCtrl.Shmid, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777u, 0666u) << "the subpool's own mode for a set that is not kept";
  DisconnectAndDestroy(kept);
  DisconnectAndDestroy(open);
}

// argv: root. Fills the growable set until it grows, killed at the point armed in its environment.
KJM_CHILD(killed_grower) {
  // Any normal exit fails the test, which accepts only death by SIGKILL. The code then tells how
  // far the child came.
  SubpoolHandle mini{};
  SubpoolControlBlock *sp = kjmtest::JoinTestSubpool(argv, &mini);
  if (sp == nullptr) return 10;
  HSHMEMS grow{};
  HSHMEMB growCtrl{};
  if (!kjmtest::ConnectSet(sp, "GROW", &grow, &growCtrl)) return 11;
  for (int i = 0; i < 8; ++i) {
    HSHMEMB b{};
    if (xcsAllocateMemBlock(grow, 1000, 0, &b, nullptr) != 0) return 12;
  }
  return 13;  // grew without reaching the point
}

// A grower killed while it makes the set's next extent, before the set lists it,
// leaves a segment keyed from that extent's file. The next growth of the set
// makes the same extent: it removes that segment instead of moving the file
// aside and losing the segment for good (the end of the test finds none left).
TEST_F(SharedMemorySets, AGrowthKilledBeforeItsExtentIsListedLeavesNoSegmentOnceTheSetGrowsAgain) {
  for (const char *point : {"extent-made-before-stamp", "extent-stamped-before-listing"}) {
    SCOPED_TRACE(point);
    HSHMEMB growCtrl{};
    // Both rounds use the same name, so the second can create its set only because the first one
    // destroyed its own.
    HSHMEMS grow = Create("GROW", 1024, xcsMEM_SET_MAY_GROW, &growCtrl);
    // Armed for the child only: this process read its points when it made the set.
    setenv(xcsCRASH_POINT_VARIABLE, point, 1);
    auto child = Child::Start("killed_grower", {root()});
    unsetenv(xcsCRASH_POINT_VARIABLE);
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(Exists(ExtentFile("GROW", 1))) << "the killed grower made the extent's file";
    // The blocks overrun the first extent again, so this process has to make extent 1 over what
    // the killed child left behind.
    for (int i = 0; i < 8; ++i) {
      HSHMEMB b{};
      ASSERT_EQ(xcsAllocateMemBlock(grow, 1000, 0, &b, nullptr), 0u) << i;
    }
    // The killed child never disconnected and may still be counted, so the disconnect may return
    // 0. The destroy then drops the ended process and removes the set.
    DisconnectAndDestroy(grow);
    for (int n = 0; n < 4; ++n) EXPECT_FALSE(Exists(ExtentFile("GROW", n))) << n;
  }
}

KJM_CHILD(asker) {
  // Another user than the set's creator: it may not create extents itself.
  if (setgid(65534) != 0 || setuid(65534) != 0) return 9;
  SubpoolHandle mini{};
  SubpoolControlBlock *sp = kjmtest::JoinTestSubpool(argv, &mini);
  if (sp == nullptr) return 10;
  HSHMEMS hsms{};
  HSHMEMB ctrl{};
  if (!kjmtest::ConnectSet(sp, "ASK", &hsms, &ctrl)) return 11;
  auto *s = Address<Shared>(ctrl);
  // The request exceeds the 1024 bytes the set was created with, so it needs a new extent. The
  // test keeps calling xcsCheckExtendMemory meanwhile to serve it.
  if (xcsAllocateMemBlock(hsms, 3000, 0, &s->Second, nullptr) != 0) return 12;
  // Written before the signal and the disconnect. The test reads it after this process has ended,
  // which shows that the extent does not depend on the process that asked for it.
  std::strcpy(Address<char>(s->Second), "served");
  kjmtest::ChildSignal("allocated");
  xcsDisconnectSharedMem(hsms);
  return kjmtest::LeaveTestSubpool(sp, mini);
}

TEST_F(SharedMemorySets, AnotherUsersRequestForAnExtentIsServedByTheQueueManager) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to start a process under another user id";
  HSHMEMB ctrl{};
  HSHMEMS hsms = Create("ASK", 1024, xcsMEM_SET_MAY_GROW, &ctrl);
  auto child = Child::Start("asker", {root()});
  bool allocated = false;
  // The request can come at any moment, so serving and waiting take turns: 600 rounds of up to 50
  // ms bound the wait at about 30 seconds.
  for (int i = 0; i < 600 && !allocated; ++i) {
    EXPECT_EQ(xcsCheckExtendMemory(hsp_), 0u);
    allocated = child.WaitFor("allocated", std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(allocated);
  EXPECT_EQ(kjmtest::ExitCode(child.Wait()), 0);
  struct stat st;
  // The file's owner shows who made the extent: had the asker made it, st_uid would be 65534.
  ASSERT_EQ(stat(ExtentFile("ASK", 1).c_str(), &st), 0) << "the new extent is this process's";
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_STREQ(Address<char>(Address<Shared>(ctrl)->Second), "served");
  DisconnectAndDestroy(hsms);
}

KJM_CHILD(attacher) {
  SubpoolHandle mini{};
  SubpoolControlBlock *sp = kjmtest::JoinTestSubpool(argv, &mini);
  if (sp == nullptr) return 10;
  HSHMEMS hsms{};
  HSHMEMB ctrl{};
  if (!kjmtest::ConnectSet(sp, "KEEP", &hsms, &ctrl)) return 11;
  kjmtest::ChildSignal("attached");
  for (;;) pause();
}

TEST_F(SharedMemorySets, DestroyIfUnusedSparesASetInUseAndForgetsProcessesThatEnded) {
  HSHMEMB ctrl{};
  HSHMEMS hsms = Create("KEEP", 4096, 0, &ctrl);
  auto child = Child::Start("attacher", {root()});
  ASSERT_TRUE(child.WaitFor("attached"));

  // A result of 0, and not xecS_I_NO_OTHER_CONNS, shows that the child's connection is counted.
  EXPECT_EQ(xcsDisconnectSharedMem(hsms), 0u) << "the child is still attached";
  EXPECT_EQ(xcsDestroySharedMemSet(hsms, xcsDESTROY_IF_UNUSED), 0u);
  EXPECT_TRUE(Exists(ExtentFile("KEEP", 0))) << "a set in use stays";

  // Killed without a disconnect: its id stays in the list until it is found gone.
  child.Kill(SIGKILL);
  child.Wait();
  EXPECT_EQ(xcsDestroySharedMemSet(hsms, xcsDESTROY_IF_UNUSED), 0u);
  EXPECT_FALSE(Exists(ExtentFile("KEEP", 0)));
}

KJM_CHILD(survivor) {
  SubpoolHandle mini{};
  SubpoolControlBlock *sp = kjmtest::JoinTestSubpool(argv, &mini);
  HSHMEMS hsms{};
  HSHMEMB ctrl{};
  if (sp == nullptr || !kjmtest::ConnectSet(sp, "GONE", &hsms, &ctrl)) return 10;
  kjmtest::ChildSignal("attached");
  // This must be the same file that the test writes through path("destroyed"), or the loop below
  // never ends.
  std::string gone = std::string(argv[1]) + "/destroyed";
  while (access(gone.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Destroyed under it: its disconnect only detaches.
  if (xcsDisconnectSharedMem(hsms) != xecS_I_NO_OTHER_CONNS) return 11;
  return kjmtest::LeaveTestSubpool(sp, mini);
}

TEST_F(SharedMemorySets, AProcessStillAttachedToADestroyedSetJustDetaches) {
  HSHMEMB ctrl{};
  HSHMEMS hsms = Create("GONE", 4096, 0, &ctrl);
  auto child = Child::Start("survivor", {root()});
  ASSERT_TRUE(child.WaitFor("attached"));
  EXPECT_EQ(xcsDisconnectSharedMem(hsms), 0u);
  // Here the return code is the same as for a spared set. The missing file and the survivor's
  // disconnect code show that the set really went.
  EXPECT_EQ(xcsDestroySharedMemSet(hsms, xcsDESTROY_ALWAYS), 0u) << "destroyed whoever is attached";
  EXPECT_FALSE(Exists(ExtentFile("GONE", 0)));
  // Written only after the destroy, because the survivor disconnects as soon as it sees the file.
  kjmtest::WriteFile(path("destroyed"), "");
  EXPECT_EQ(kjmtest::ExitCode(child.Wait()), 0);
}

TEST_F(SharedMemorySets, ASetNameIsLookedUpInTheSubpoolGiven) {
  SubpoolControlBlock *other = nullptr;
  ASSERT_EQ(kjmtest::CreateTestSubpool(root(), "QM9", kjmtest::kTestSubpoolAttributes, &other), 0u);
  HSHMEMS here{}, there{};
  ASSERT_EQ(xcsCreateSharedMemSet(hsp_, "SAME", 0, 4096, 0, 0, &here, nullptr, nullptr), 0u);
  ASSERT_EQ(xcsCreateSharedMemSet(other->Handle, "SAME", 0, 4096, 0, 0, &there, nullptr, nullptr), 0u);
  HSHMEMS found[2] = {NULL_HSHMEMS, NULL_HSHMEMS};
  // The creating thread is already connected to both sets and would get xecS_W_ALREADY_CONNECTED.
  // A fresh thread has to look each name up and gets a plain 0.
  std::thread([&] {
    HSHMEMB ctrl{};
    HMTX mutex{};
    EXPECT_EQ(xcsConnectSharedMem(other->Handle, "SAME", 0, &found[1], &ctrl, &mutex), 0u);
    EXPECT_EQ(xcsConnectSharedMem(hsp_, "SAME", 0, &found[0], &ctrl, &mutex), 0u);
    // The thread gives back both connections before it ends, so the creator's disconnects below
    // are the last ones and return xecS_I_NO_OTHER_CONNS.
    xcsDisconnectSharedMem(found[0]);
    xcsDisconnectSharedMem(found[1]);
  }).join();
  EXPECT_EQ(found[0].Shmid, here.Shmid);
  EXPECT_EQ(found[1].Shmid, there.Shmid);
  EXPECT_EQ(xcsDisconnectSharedMem(here), static_cast<ReturnCode>(xecS_I_NO_OTHER_CONNS));
  EXPECT_EQ(xcsDisconnectSharedMem(there), static_cast<ReturnCode>(xecS_I_NO_OTHER_CONNS));
  EXPECT_EQ(kjmtest::DestroyTestSubpool(other), 0u) << "destroys its set SAME as well";
}

TEST_F(SharedMemorySets, ArgumentsAreCheckedInOrder) {
  // The first case breaks two rules, a name of eleven characters and a block mutex without a
  // control block, and must report the control size: that check comes before the name check. Size
  // 1 has a code of its own, and a control size of 200 does not fit in a set of 100.
  struct Case {
    const char *name;
    uint32_t size, ctrl;
    MemBlockOptions options;
    ReturnCode rc;
  } cases[] = {
      {"BAD NAME 11", 4096, 0, xcsMEM_BLOCK_MUTEX, xecS_E_CONTROL_SIZE_BAD},
      {"ELEVENCHARS", 4096, 0, 0, xecS_E_INVALID_NAME},
      {"", 4096, 0, 0, xecS_E_INVALID_NAME},
      {"ONE", 1, 0, 0, xecS_E_MUST_BE_FINITE},
      {"ZERO", 0, 16, 0, xecS_E_INVALID_SIZE},
      {"SMALL", 100, 200, 0, xecS_E_CONTROL_SIZE_BAD},
      // Size and the set's own room would wrap in 32 bits.
      {"HUGE", UINT32_MAX - 100, 0, 0, xecS_E_INVALID_SIZE},
  };
  for (const Case &c : cases) {
    HSHMEMS hsms{};
    EXPECT_EQ(xcsCreateSharedMemSet(hsp_, c.name, 0, c.size, c.ctrl, c.options, &hsms, nullptr, nullptr), c.rc)
        << "'" << c.name << "'";
  }

  // Ten characters is the longest name allowed: TENCHARSOK passes where ELEVENCHARS above fails.
  // Creating the same name again is refused and does not connect to the existing set.
  HSHMEMS ten{}, dup{}, anon1{}, anon2{};
  ASSERT_EQ(xcsCreateSharedMemSet(hsp_, "TENCHARSOK", 0, 4096, 0, 0, &ten, nullptr, nullptr), 0u);
  EXPECT_EQ(xcsCreateSharedMemSet(hsp_, "TENCHARSOK", 0, 4096, 0, 0, &dup, nullptr, nullptr),
            static_cast<ReturnCode>(xecS_E_SET_EXISTS));
  // A null name is not an error, unlike an empty one: the set gets the next free name in the order
  // Anon001, Anon002.
  ASSERT_EQ(xcsCreateSharedMemSet(hsp_, nullptr, 0, 4096, 0, 0, &anon1, nullptr, nullptr), 0u);
  ASSERT_EQ(xcsCreateSharedMemSet(hsp_, nullptr, 0, 4096, 0, 0, &anon2, nullptr, nullptr), 0u);
  EXPECT_TRUE(Exists(ExtentFile("Anon001", 0)));
  EXPECT_TRUE(Exists(ExtentFile("Anon002", 0)));

  // The largest size lies 50 below the 32-bit limit. It must end as no memory and not wrap round
  // to a small block once the block's own overhead is added.
  struct Block {
    uint32_t size;
    ReturnCode rc;
  } blocks[] = {{0, xecS_E_BLOCKSIZEZERO}, {1, xecS_E_MUST_BE_FINITE}, {UINT32_MAX - 50, xecS_E_NO_MEM}};
  for (const Block &b : blocks) {
    HSHMEMB hsmb{};
    EXPECT_EQ(xcsAllocateMemBlock(ten, b.size, 0, &hsmb, nullptr), b.rc) << b.size;
  }

  // Name and handle exclude each other, and one of them is required: both given is ambiguous,
  // neither is an invalid handle, and an unknown name is not found.
  HSHMEMS probe = ten;
  HSHMEMB ctrl{};
  HMTX mutex{};
  EXPECT_EQ(xcsConnectSharedMem(hsp_, "TENCHARSOK", 0, &probe, &ctrl, &mutex),
            static_cast<ReturnCode>(xecS_E_AMBIGUOUS_NAME));
  probe = NULL_HSHMEMS;
  EXPECT_EQ(xcsConnectSharedMem(hsp_, nullptr, 0, &probe, &ctrl, &mutex),
            static_cast<ReturnCode>(xecS_E_INVALID_HSMS));
  EXPECT_EQ(xcsConnectSharedMem(hsp_, "NOSUCHSET", 0, &probe, &ctrl, &mutex),
            static_cast<ReturnCode>(xecS_E_MEM_SET_NOT_FOUND));

  // A block freed through another set's handle stays allocated.
  ExpectFfst("XC288001");
  HSHMEMB block{};
  ASSERT_EQ(xcsAllocateMemBlock(ten, 64, 0, &block, nullptr), 0u);
  EXPECT_EQ(xcsFreeMemBlock(anon1, block), static_cast<ReturnCode>(xecSTOP));
  // The header lies directly before the address the handle translates to. Its mark must survive
  // the refused free, and the free through the owning set must then succeed.
  EXPECT_EQ(std::memcmp(Address<char>(block) - sizeof(BlockHeader), "XSHB", 4), 0);
  EXPECT_EQ(xcsFreeMemBlock(ten, block), 0u);

  for (const HSHMEMS &h : {ten, anon1, anon2}) {
    EXPECT_EQ(xcsDisconnectSharedMem(h), static_cast<ReturnCode>(xecS_I_NO_OTHER_CONNS));
    EXPECT_EQ(xcsDestroySharedMemSet(h, xcsDESTROY_ALWAYS), 0u);
  }
}

TEST_F(SharedMemorySets, AThreadThatEndsLeavesOnlyTheSetsItAloneUsed) {
  HSHMEMS shared{}, own{};
  ASSERT_EQ(xcsCreateSharedMemSet(hsp_, "SHARED", 0, 4096, 0, 0, &shared, nullptr, nullptr), 0u);
  std::thread([&] {
    HSHMEMB ctrl{};
    HMTX mutex{};
    HSHMEMS h = NULL_HSHMEMS;
    ASSERT_EQ(xcsConnectSharedMem(hsp_, "SHARED", 0, &h, &ctrl, &mutex), 0u) << "a second thread";
    ASSERT_EQ(xcsCreateSharedMemSet(hsp_, "OWN", 0, 4096, 0, 0, &own, nullptr, nullptr), 0u);
    // Called directly so that the end-of-thread tidy-up runs at a known point, with both
    // connections still open. The thread makes no disconnect of its own.
    xstThreadDestructor(0, nullptr);
  }).join();
  {
    // The list of connected sets is shared by the threads of this process, so the mutex is held
    // for as long as the set pointer is used. The block ends before the disconnect and destroy
    // calls.
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    ConnSet *set = nullptr;
    ASSERT_EQ(xihGetSetConnDetailsFromListByID(shared.Shmid, &set), 0u);
    EXPECT_EQ(set->Extents->ThreadCount, 1u) << "only the ended thread's registration went";
    EXPECT_EQ(xihGetSetConnDetailsFromListByID(own.Shmid, &set),
              static_cast<ReturnCode>(xecS_E_NOT_CONNECTED))
        << "the set only the ended thread used is disconnected";
  }
  // The handle outlives the connection: this process has left the set, yet can still name it for
  // the destroy.
  EXPECT_EQ(xcsDestroySharedMemSet(own, xcsDESTROY_IF_UNUSED), 0u);
  EXPECT_EQ(xcsDisconnectSharedMem(shared), static_cast<ReturnCode>(xecS_I_NO_OTHER_CONNS));
  EXPECT_EQ(xcsDestroySharedMemSet(shared, xcsDESTROY_IF_UNUSED), 0u);
}

// A destroy "if unused" by a process that still uses the set itself, through a handle it has
// not given back or through another of its threads: the set stays, whole and usable, and only the
// process's last disconnect lets the next such destroy remove it. (Joined again to look, the
// process counted twice in the set's list, which was reported as a broken list.)
TEST_F(SharedMemorySets, DestroyIfUnusedSparesASetThisProcessStillUses) {
  HSHMEMB ctrl{};
  HSHMEMS hsms = Create("MINE", 4096, 0, &ctrl);
  EXPECT_EQ(xcsDestroySharedMemSet(hsms, xcsDESTROY_IF_UNUSED), 0u) << "the creator never disconnected";
  ASSERT_TRUE(Exists(ExtentFile("MINE", 0)));

  // Another thread of this process joins it; this thread then lets it go.
  std::atomic<int> step{0};
  std::thread other([&] {
    HSHMEMB c{};
    HMTX mutex{};
    HSHMEMS h = NULL_HSHMEMS;
    EXPECT_EQ(xcsConnectSharedMem(hsp_, "MINE", 0, &h, &c, &mutex), 0u) << "a second thread";
    step = 1;
    while (step.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(xcsDisconnectSharedMem(h), static_cast<ReturnCode>(xecS_I_NO_OTHER_CONNS)) << "the process leaves";
  });
  while (step.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(xcsDisconnectSharedMem(hsms), 0u) << "the other thread's connection holds the set";
  EXPECT_EQ(xcsDestroySharedMemSet(hsms, xcsDESTROY_IF_UNUSED), 0u);
  ASSERT_TRUE(Exists(ExtentFile("MINE", 0)));
  // This thread has disconnected, but attachments belong to the process. The other thread's
  // connection keeps the address valid.
  auto *s = Address<Shared>(ctrl);
  ASSERT_NE(s, nullptr) << "still attached";
  std::strcpy(s->Text, "still here");

  step = 2;
  other.join();
  EXPECT_EQ(xcsDestroySharedMemSet(hsms, xcsDESTROY_IF_UNUSED), 0u);
  EXPECT_FALSE(Exists(ExtentFile("MINE", 0)));
}

TEST_F(SharedMemorySets, ProcessListMovesToABiggerBlockAndDropsEndedProcesses) {
  HSHMEMS hsms{};
  ASSERT_EQ(xcsCreateSharedMemSet(hsp_, "MANY", 0, 8192, 0, 0, &hsms, nullptr, nullptr), 0u);
  // Processes that live until they are killed, each counted in the list.
  std::vector<pid_t> others;
  // The children only need to be living processes with distinct ids. They never connect; the test
  // enters them in the list by hand, and the endless pause keeps them out of the rest of the test.
  for (int i = 0; i < 40; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    others.push_back(pid);
  }
  {
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    ConnSet *set = nullptr;
    ASSERT_EQ(xihGetSetConnDetailsFromListByID(hsms.Shmid, &set), 0u);
    ConnProcessList *list = &set->ControlBlock->Processes;
    // A copy of the handle, kept to show later that growing moved the array to another block.
    HSHMEMB first = list->Ids;
    for (pid_t pid : others)
      ASSERT_EQ(xstAddConnProcessToList(list, set->ControlBlock, set->Extents, hsms, pid, nullptr, nullptr), 0u);
    // Forty children and this process make 41. The ninth entry raises the capacity from 8 to 40,
    // and the forty-first raises it to 72.
    EXPECT_EQ(list->Count, 41u);
    EXPECT_EQ(list->Capacity, 72u) << "8, then 32 more at a time";
    EXPECT_FALSE(xstEqualHSHMEMB(list->Ids, first)) << "the array moved";
    // Translated only after the last addition, as an address taken earlier would point into the
    // block the array has moved out of.
    auto *entries = Address<ConnProcess>(list->Ids);
    // Strictly ascending, so this also shows that no process is listed twice.
    for (uint32_t i = 1; i < list->Count; ++i) EXPECT_LT(entries[i - 1].Pid, entries[i].Pid) << "sorted";
    uint32_t inUse = 0;
    EXPECT_EQ(xstIsConnProcessListInUse(list, set->Extents, &inUse), 0u);
    // inUse is a yes or no, not a count: it is 1 with 41 living processes, and none of them is
    // dropped.
    EXPECT_EQ(inUse, 1u);
    EXPECT_EQ(list->Count, 41u);

    // An id another process took since it was entered counts as ended, and so
    // does a killed process before it is reaped.
    for (uint32_t i = 0; i < list->Count; ++i)
      if (entries[i].Pid == others[0]) entries[i].StartLow ^= 1;
    // The first child is left running on purpose. With the lowest bit of its start time flipped,
    // its id alone would still pass for alive, so only the comparison of start times can drop it.
    for (size_t i = 1; i < others.size(); ++i) kill(others[i], SIGKILL);
    // kill returns before the process has ended. In the stat file the state follows the bracketed
    // command name, so ") Z " marks a child that is dead but not yet reaped, the case wanted here.
    ASSERT_TRUE(kjmtest::Eventually([&] {
      for (size_t i = 1; i < others.size(); ++i)
        if (kjmtest::ReadFile("/proc/" + std::to_string(others[i]) + "/stat").find(") Z ") == std::string::npos)
          return false;
      return true;
    }));
    EXPECT_EQ(xstIsConnProcessListInUse(list, set->Extents, &inUse), 0u);
    EXPECT_EQ(inUse, 0u);
    EXPECT_EQ(list->Count, 1u) << "only this process is left";
  }
  // An unreaped child keeps its process id, so the second kill cannot reach another process. For
  // the first child this is the only kill.
  for (pid_t pid : others) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(xcsDisconnectSharedMem(hsms), static_cast<ReturnCode>(xecS_I_NO_OTHER_CONNS));
  EXPECT_EQ(xcsDestroySharedMemSet(hsms, xcsDESTROY_ALWAYS), 0u);
}

// A full set is a limit an application's request can reach (a define too many): the
// allocation fails with no room, not with a stop code that would end the caller.
TEST_F(SharedMemorySets, TheHundredAndTwentyNinthExtentIsRefused) {
  HSHMEMS hsms{};
  ASSERT_EQ(xcsCreateSharedMemSet(hsp_, "BIG", 0, 64, 0, xcsMEM_SET_MAY_GROW, &hsms, nullptr, nullptr), 0u);
  ReturnCode rc = 0;
  int blocks = 0;
  // The bound of 200 ends the loop even if no limit were enforced; blocks counts only the
  // allocations that succeeded.
  while (rc == 0 && blocks < 200) {
    HSHMEMB b{};
    rc = xcsAllocateMemBlock(hsms, 2000, 0, &b, nullptr);
    if (rc == 0) ++blocks;
  }
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecS_E_NO_MEM));
  // Files 0 to 127 are 128 extents. The first was made for 64 bytes and has no room for a block of
  // 2000, which leaves 127 blocks. The next would need file 128 and is refused.
  EXPECT_EQ(blocks, 127) << "one block in each extent after the first";
  EXPECT_TRUE(Exists(ExtentFile("BIG", 127)));
  EXPECT_FALSE(Exists(ExtentFile("BIG", 128)));
  EXPECT_EQ(xcsDisconnectSharedMem(hsms), static_cast<ReturnCode>(xecS_I_NO_OTHER_CONNS));
  EXPECT_EQ(xcsDestroySharedMemSet(hsms, xcsDESTROY_ALWAYS), 0u);
  EXPECT_FALSE(Exists(ExtentFile("BIG", 127)));
}

TEST_F(SharedMemorySets, AKeyFileThatLeadsToAnotherSegmentIsNoSubpool) {
  // Someone else's segment under a stale key file.
  std::string dir = kjmtest::ShmemDir(root(), "QM2");
  kjmtest::MakeDirs(dir);
  std::string file = dir + "/SUBPOOL.000";
  kjmtest::WriteFile(file, "");
  // IPC_EXCL makes sure that the segment is new and the test's own, so it may be overwritten and
  // removed below.
  int id = shmget(xcsFtok(file.c_str(), 'S'), 8192, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(id, 0);
  void *foreign = shmat(id, nullptr, 0);
  std::memset(foreign, 'Z', 8192);
  SubpoolControlBlock *block = nullptr;
  EXPECT_EQ(ConnectToSubpoolSharedMem("QM2", root().c_str(), kjmtest::kTestSubpoolAttributes, &block),
            static_cast<ReturnCode>(xecI_E_NO_SUCH_SUBPOOL));
  EXPECT_EQ(block, nullptr);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  // The refused connect may have attached the segment to look at it, but must have detached it
  // again. The byte check below shows that it wrote nothing there.
  EXPECT_EQ(ds.shm_nattch, 1u) << "attached here only, by the test itself";
  EXPECT_EQ(static_cast<char *>(foreign)[4], 'Z');
  shmdt(foreign);
  // A System V segment outlives the processes that used it, so the test has to remove it itself.
  shmctl(id, IPC_RMID, nullptr);

  // A key file of one subpool that names another subpool's set.
  std::string alias = kjmtest::ShmemDir(root(), "QM3");
  kjmtest::MakeDirs(alias);
  // A hard link is a second name for the same file, so the key leads to the real segment of a
  // living subpool. Only what the segment says about itself can show that it is not QM3.
  ASSERT_EQ(link(ExtentFile("SUBPOOL", 0).c_str(), (alias + "/SUBPOOL.000").c_str()), 0);
  EXPECT_EQ(ConnectToSubpoolSharedMem("QM3", root().c_str(), kjmtest::kTestSubpoolAttributes, &block),
            static_cast<ReturnCode>(xecI_E_NO_SUCH_SUBPOOL));
  // Only the second name goes; the running subpool keeps its key file.
  unlink((alias + "/SUBPOOL.000").c_str());
}

// Linux lists each attached System V segment in the maps file under a name that starts with /SYSV,
// so the matching lines count this process's attachments.
int count_sysv_mappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line))
    if (line.find("/SYSV") != std::string::npos) ++n;
  return n;
}

TEST_F(SharedMemorySets, ClearCSDetachesTheSegmentsAForkedChildInherited) {
  HSHMEMS hsms{};
  ASSERT_EQ(xcsCreateSharedMemSet(hsp_, "FORK", 0, 4096, 0, 0, &hsms, nullptr, nullptr), 0u);
  int attached = count_sysv_mappings();
  // At least the subpool's own segment and that of FORK must be attached, or the comparison in the
  // child would prove nothing.
  ASSERT_GE(attached, 2);
  pid_t pid = fork();
  if (pid == 0) {
    int before = count_sysv_mappings();
    xcsClearCS();
    // _exit keeps the child from running exit handlers and test teardown that belong to the
    // parent. Status 0 needs all three: the attachments were inherited, none is left, and CSCtrl
    // is null.
    _exit(before == attached && count_sysv_mappings() == 0 && CSCtrl == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(kjmtest::ExitCode(status), 0);
  EXPECT_EQ(count_sysv_mappings(), attached) << "the parent keeps its attachments";
  EXPECT_EQ(xcsDisconnectSharedMem(hsms), static_cast<ReturnCode>(xecS_I_NO_OTHER_CONNS));
  EXPECT_EQ(xcsDestroySharedMemSet(hsms, xcsDESTROY_ALWAYS), 0u);
}

}  // namespace
