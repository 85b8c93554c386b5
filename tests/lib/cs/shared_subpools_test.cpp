// Shared subpools across processes: creation, joining, the init modes,
// registration, the destruction of subpools whose owner or users died (and
// of one whose destroyer died half-way), and the clean-up of the subpool's
// file tree.
#include <dirent.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common_services.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "extents.h"
#include "kjm_test.h"
#include "mutex_semaphores.h"
#include "private_storage.h"
#include "processes.h"
#include "product_group.h"
#include "quick_cells.h"
#include "shared_subpools.h"
#include "subpool_control_block.h"
#include "test_subpool.h"
#include "threads.h"

namespace {

using kjmtest::Child;

constexpr uint16_t kMain = 0x2203; // a queue manager's main subpool
constexpr uint16_t kIpc = 0x4108;  // its IPC subpool

// Gives the tests three separate views of a subpool: the files in its shmem directory, the System
// V segments by id, and the control block inside the shared memory. A destruction has to show in
// the first two, as a removed file does not by itself remove the segment whose key was made from
// it.
class SharedSubpools : public kjmtest::KjmTest {
 protected:
  std::string Shmem(const std::string &name) const { return path("qmgrs/" + name + "/shmem"); }
  // A directory that cannot be opened gives an empty list as well, so a check for no files holds
  // whether the directory is empty or was not made at all.
  std::vector<std::string> FilesIn(const std::string &dir) const {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  // Asks by id, not by key. A new segment made later from the same file has the same key but
  // another id, so it is not mistaken for the old one.
  static bool SegmentExists(int32_t shmid) {
    struct shmid_ds ds;
    return shmctl(shmid, IPC_STAT, &ds) == 0;
  }
  // The service hands over a linked list that the caller frees element by element. The order of
  // the list is kept, because one test relies on the newest process coming first.
  static std::vector<uint32_t> LiveProcesses(SubpoolHandle h) {
    std::vector<uint32_t> pids;
    SubpoolProcessList *list = nullptr;
    EXPECT_EQ(xcsGetProcessListForSubpool(h, &list), 0u);
    while (list != nullptr) {
      // The link has to be read before the element holding it is freed.
      SubpoolProcessList *next = list->Next;
      pids.push_back(list->Pid);
      xcsFreeMem(24, list);
      list = next;
    }
    return pids;
  }
  // The result of the conversion is not looked at. The pointer starts as null, so callers test it
  // before they use the block.
  static SubpoolControlBlock *Block(SubpoolHandle h) {
    SubpoolControlBlock *sp = nullptr;
    xihHANDLEtoSUBPOOLFn(h, &sp);
    return sp;
  }
  // A program of the queue manager finds no subpool and says so without a report; the next start makes the
  // subpool, and the segment old of the dead one goes.
  void ExpectNoSubpoolUntilTheNextStartMakesItAnew(const char *subpool, int old) {
    // The connection attempt runs first, while the remains of the dead subpool are still there.
    // The creation below must then cope with whatever that attempt has left.
    auto member = Child::Start("late_member", {root(), subpool});
    EXPECT_EQ(WEXITSTATUS(member.Wait()), 0);
    SubpoolHandle fresh{};
    // The caller has looked up old before this point, since the creation replaces the segment that
    // the file's key leads to.
    ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, kMain, subpool, root().c_str(), &fresh), 0u);
    EXPECT_FALSE(SegmentExists(old));
    EXPECT_EQ(Block(fresh)->CreatorPid, getpid());
    EXPECT_EQ(xcsTerminate(fresh, xcsTERM_DESTROY), 0u);
  }
  // Walks the process list inside the shared memory. Links are cell handles, not addresses, so one
  // has to be converted before it can be followed. Returns null when a conversion fails or no
  // entry has this process's id. It takes no lock; the test that uses it has no other process on
  // the subpool.
  static SubpoolProcessEntry *OwnEntry(SubpoolControlBlock *sp) {
    for (HQC h = sp->ProcessListHead; !xstIsNullHQC(h);) {
      void *p = nullptr;
      if (xcsHQCtoPTRFn(h, &p) != 0) return nullptr;
      auto *e = static_cast<SubpoolProcessEntry *>(p);
      if (e->Pid == static_cast<uint32_t>(getpid())) return e;
      h = e->Next;
    }
    return nullptr;
  }
};

bool same(const SubpoolHandle &a, const SubpoolHandle &b) {
  return a.Kind == b.Kind && a.Offset == b.Offset && a.Attributes == b.Attributes && a.Shmid == b.Shmid;
}

// Waits for the parent to create the file.
bool await_file(const std::string &file) {
  // 6000 rounds of 10 ms give up after about 60 seconds, so a child whose parent died does not
  // wait for ever.
  for (int i = 0; i < 6000; ++i) {
    if (access(file.c_str(), F_OK) == 0) return true;
    usleep(10000);
  }
  return false;
}

// Creates (argv[2] mode, argv[3] attributes, argv[4] name) and stays until killed.
KJM_CHILD(creator) {
  SubpoolHandle h{};
  // Base 0 lets the caller write the mode as "16" and the attributes as "0x2203" in the same
  // argument list.
  const uint16_t mode = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 0));
  const uint16_t attributes = static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 0));
  if (xcsInitialize(mode, attributes, argv[4], argv[1], &h) != 0) return 10;
  // Sent after the creation has succeeded, so a parent that has seen it may connect at once or
  // kill this process as the owner of a finished subpool.
  kjmtest::ChildSignal("created");
  // It does not disconnect, so a kill leaves its registration behind in the subpool, which is the
  // state the tests of dead owners need.
  for (;;) pause();
}

// Modes 16 and 48 on the existing subpool, then mode 32; leaves when argv[1]/go appears.
KJM_CHILD(joiner) {
  // The parent passes the id of its own segment, so the child can prove that it attached that one
  // and not a new one.
  const int32_t expectedShmid = static_cast<int32_t>(std::strtol(argv[2], nullptr, 0));
  SubpoolHandle h{};
  // Each step has an exit status of its own, so the status the parent prints tells which step went
  // wrong.
  if (xcsInitialize(xcsINIT_CREATE, kMain, "QM1", argv[1], &h) != xecI_S_FAIL) return 10;
  // xihIsSubpoolConn gives 0 when this process is connected to the subpool. Here 0 would therefore
  // mean that the refused call had left a connection behind.
  if (CSCtrl->ConnectionCount != 0 || xihIsSubpoolConn("QM1") == 0) return 11;
  // The error differs from the one for mode 16: this mode does not go with the attributes of the
  // main subpool, whether or not the subpool exists.
  if (xcsInitialize(xcsINIT_CONNECT_OR_CREATE, kMain, "QM1", argv[1], &h) != xecI_S_INVALID_SOURCE) return 17;
  if (CSCtrl->ConnectionCount != 0 || xihIsSubpoolConn("QM1") == 0) return 18;
  if (xcsInitialize(xcsINIT_CONNECT, kMain, "QM1", argv[1], &h) != 0) return 12;
  if (h.Kind != xcsSUBPOOL_KIND_SHARED || h.Shmid != expectedShmid || h.Attributes != kMain) return 13;
  kjmtest::ChildSignal("joined");
  // The child stays registered until the parent creates the file, which gives the parent time to
  // read the process list with both processes in it.
  if (!await_file(std::string(argv[1]) + "/go")) return 14;
  if (xcsTerminate(h, xcsTERM_DISCONNECT) != 0) return 15;
  // After the disconnection the meaning is turned round: 0 says the process still counts as
  // connected, so that is the failure.
  return xihIsSubpoolConn("QM1") == 0 ? 16 : 0;
}

// Joins the main subpool and stays until killed.
KJM_CHILD(member) {
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, kMain, "QM1", argv[1], &h) != 0) return 10;
  kjmtest::ChildSignal("joined");
  for (;;) pause();
}

// Uses no subpool at all.
KJM_CHILD(bystander) {
  kjmtest::ChildSignal("idle");
  for (;;) pause();
}

TEST_F(SharedSubpools, MainSubpoolIsCreatedUnderTheQueueManagerTreeAndJoinedByAnotherProcess) {
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, kMain, "QM1", root().c_str(), &h), 0u);
  EXPECT_EQ(h.Kind, static_cast<uint32_t>(xcsSUBPOOL_KIND_SHARED));
  EXPECT_EQ(h.Attributes, kMain);
  SubpoolControlBlock *sp = Block(h);
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(std::memcmp(sp->StrucId, "XIHQ", 4), 0);
  EXPECT_EQ(sp->State, xihSUBPOOL_STATE_READY);
  EXPECT_STREQ(sp->Name, "QM1");
  EXPECT_STREQ(sp->Prefix, root().c_str());
  EXPECT_EQ(sp->Number, 3u);
  EXPECT_EQ(sp->CreatorPid, getpid());
  EXPECT_NE(sp->SemaphoreAnchor.Set.Valid, 0u) << "the semaphores are started";

  // Queue data is kept to the owner and the product group, not opened to every user.
  gid_t group = 0;
  // The group is checked just where the library could have set it: an unprivileged user can give a
  // file only to a group he belongs to.
  const bool haveGroup = xcsProductGroup(&group) && xcsIsProductGroupMember(geteuid());
  struct stat st;
  // One file of the shared memory and one of the semaphores, as the two trees are made by
  // different services.
  for (const std::string &file : {Shmem("QM1") + "/SUBPOOL.000", path("qmgrs/QM1/isem/1")}) {
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << file;
    if (haveGroup) {
      EXPECT_EQ(st.st_gid, group) << file;
    }
  }
  // The segment has an owner and a mode apart from those of the file that supplies its key, so
  // both have to be restricted.
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(h.Shmid, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
  if (haveGroup) {
    EXPECT_EQ(ds.shm_perm.gid, group);
  }
  ASSERT_EQ(stat(path("qmgrs/QM1/ssem").c_str(), &st), 0);
  // The mask takes in the sticky bit here; the mask 0777 used above would have dropped it and
  // compared 0777.
  EXPECT_EQ(st.st_mode & 07777, 01777u) << "every user writes there; the sticky bit keeps their files apart";

  auto joiner = Child::Start("joiner", {root(), std::to_string(h.Shmid)});
  ASSERT_TRUE(joiner.WaitFor("joined"));
  // Has to be read between "joined" and the creation of the file "go", as the joiner takes its
  // entry away when it leaves.
  EXPECT_EQ(LiveProcesses(h), (std::vector<uint32_t>{static_cast<uint32_t>(joiner.pid()),
                                                     static_cast<uint32_t>(getpid())}))
      << "newest first; the refused mode-16 attempt left no entry";
  kjmtest::WriteFile(path("go"), "");
  int status = joiner.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(LiveProcesses(h), std::vector<uint32_t>{static_cast<uint32_t>(getpid())});

  // This is the last connection of the process, so the destruction also ends the common services,
  // as the next line checks.
  EXPECT_EQ(xcsTerminate(h, xcsTERM_DESTROY), 0u);
  EXPECT_EQ(CSCtrl->Initialised, 0u);
  EXPECT_FALSE(SegmentExists(h.Shmid));
  EXPECT_TRUE(FilesIn(Shmem("QM1")).empty());
}

TEST_F(SharedSubpools, InitModesThatDoNotFitTheSubpoolAreRefused) {
  struct {
    // Mode 16 creates, 32 connects, and 48, which is both bits together, does either. The 8 in the
    // last row is none of these.
    uint16_t mode;
    uint16_t attributes;
    ReturnCode expected;
  } cases[] = {
      {xcsINIT_CONNECT, kMain, xecI_S_FAIL},                       // none to connect to
      {xcsINIT_CONNECT_OR_CREATE, kMain, xecI_S_INVALID_SOURCE},   // not for the non-persistent kind
      {xcsINIT_CONNECT_OR_CREATE, 0x2003, xecI_S_INVALID_SOURCE},
      {8, 0x4003, xecI_S_INVALID_SOURCE},
  };
  // Runs before QM2 exists. A refused call must leave neither started services nor a file,
  // otherwise the next row would meet the remains of the one before it.
  for (const auto &c : cases) {
    SubpoolHandle h{};
    EXPECT_EQ(xcsInitialize(c.mode, c.attributes, "QM2", root().c_str(), &h), c.expected)
        << c.mode << " " << std::hex << c.attributes;
    EXPECT_EQ(CSCtrl->Initialised, 0u);
    EXPECT_TRUE(FilesIn(Shmem("QM2")).empty());
  }

  // Mode 48 creates a persistent subpool, and connects to it the next time.
  SubpoolHandle h{}, again{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0x4003, "QM2", root().c_str(), &h), 0u);
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0x4003, "QM2", root().c_str(), &again), 0u);
  // Equal handles show that the second call found the first subpool and did not make another.
  EXPECT_TRUE(same(h, again));
  // Mode 16 for a subpool this process is connected to already.
  EXPECT_EQ(xcsInitialize(xcsINIT_CREATE, 0x4003, "QM2", root().c_str(), &again),
            static_cast<ReturnCode>(xecI_S_FAIL));
  // Three calls were made since the services started and two succeeded, so the refused one must
  // not have been counted.
  EXPECT_EQ(CSCtrl->ConnectionCount, 2u);
  // Takes the count from 2 to 1, so that the destruction below is made by the last connection.
  EXPECT_EQ(xcsTerminate(h, xcsTERM_DISCONNECT), 0u);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_DESTROY), 0u);
}

TEST_F(SharedSubpools, FurtherConnectionsOfOneProcessAreCountedAndTheSubpoolStaysUntilTheLast) {
  SubpoolHandle first{}, second{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, kMain, "QM1", root().c_str(), &first), 0u);
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, kMain, "QM1", root().c_str(), &second), 0u)
      << "found among the process's subpools, one more connection";
  EXPECT_TRUE(same(first, second));
  // ConnectionCount counts successful connections of the process, while Count in the process entry
  // counts its threads. Two calls by one thread therefore give 2 here and 1 below.
  EXPECT_EQ(CSCtrl->ConnectionCount, 2u);
  SubpoolControlBlock *sp = Block(first);
  ASSERT_NE(sp, nullptr);
  ASSERT_NE(OwnEntry(sp), nullptr);
  EXPECT_EQ(OwnEntry(sp)->Count, 1u) << "one thread holds both";

  std::thread other([&] {
    // The call reads the subpool from the handle and gets a pointer to it, so the thread works on
    // a copy of its own. Name and prefix are null because the handle already identifies the
    // subpool.
    SubpoolHandle h = first;
    EXPECT_EQ(xcsInitialize(xcsINIT_JOIN, 0, nullptr, nullptr, &h), 0u) << "joined by handle";
    EXPECT_EQ(OwnEntry(sp)->Count, 2u) << "a second thread of the process";
    EXPECT_EQ(xcsTerminate(h, xcsTERM_DISCONNECT), 0u);
    EXPECT_EQ(OwnEntry(sp)->Count, 1u);
  });
  // The checks below need the thread's connection to be gone: the count is then back at 2, and the
  // next disconnection takes it to 1.
  other.join();

  // The process is still registered: the subpool stays attached.
  EXPECT_EQ(xcsTerminate(second, xcsTERM_DISCONNECT), 0u);
  // The same address as before shows that the subpool was not detached and attached again in
  // between.
  EXPECT_EQ(Block(first), sp);
  EXPECT_EQ(CSCtrl->Initialised, 1u);
  EXPECT_EQ(CSCtrl->ConnectionCount, 1u);

  EXPECT_EQ(xcsTerminate(first, xcsTERM_DESTROY), 0u);
  EXPECT_EQ(CSCtrl->Initialised, 0u);
}

TEST_F(SharedSubpools, FortyProcessesConnectWhileTheListsOfProcessesGrow) {
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, kMain, "QM1", root().c_str(), &h), 0u);
  std::vector<Child> members;
  // All are started before the first is waited for, so that their connections overlap and compete
  // for the growing lists.
  for (int i = 0; i < 40; ++i) members.push_back(Child::Start("member", {root()}));
  // The creator is process 1, so members[0] is reported as process 2.
  for (size_t i = 0; i < members.size(); ++i)
    EXPECT_TRUE(members[i].WaitFor("joined")) << "process " << i + 2 << " was refused";
  // The 40 members and this process.
  EXPECT_EQ(LiveProcesses(h).size(), 41u);
  for (auto &m : members) m.Kill();
  // A killed child keeps its process id until it is waited for, so all of them are reaped before
  // the list is read again. None has disconnected, so their entries must be recognised as those of
  // dead processes.
  for (auto &m : members) m.Wait();
  EXPECT_EQ(LiveProcesses(h), std::vector<uint32_t>{static_cast<uint32_t>(getpid())})
      << "the killed ones are no longer counted";
  EXPECT_EQ(xcsTerminate(h, xcsTERM_DESTROY), 0u);
}

TEST_F(SharedSubpools, DeadCreatorsSubpoolIsDestroyedWithItsRegisteredProcessesAndCreatedAgain) {
  auto creator = Child::Start("creator", {root(), "16", "0x2203", "QM1"});
  ASSERT_TRUE(creator.WaitFor("created"));
  auto member = Child::Start("member", {root()});
  ASSERT_TRUE(member.WaitFor("joined"));
  auto bystander = Child::Start("bystander");
  ASSERT_TRUE(bystander.WaitFor("idle"));

  // An entry whose id now belongs to an unrelated process must not get it killed.
  SubpoolHandle h{};
  // The test joins for a moment, as it can reach the process list only through an attached
  // subpool.
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, kMain, "QM1", root().c_str(), &h), 0u);
  SubpoolControlBlock *sp = Block(h);
  ASSERT_NE(sp, nullptr);
  uint64_t start = 0;
  // An entry names its process by id and start time together. The real start time is read here so
  // that the planted entry can be wrong by the smallest step.
  ASSERT_EQ(xcsQueryProcessStartTime(bystander.pid(), &start), 0u);
  HQC cell{};
  // The cell must come from the subpool's own block for process entries, because whoever destroys
  // the subpool will walk the list by handle.
  ASSERT_EQ(xcsAllocateQuickCell(sp->ProcessListBlock, &cell), 0u);
  void *p = nullptr;
  ASSERT_EQ(xcsHQCtoPTRFn(cell, &p), 0u);
  auto *stale = static_cast<SubpoolProcessEntry *>(p);
  stale->Pid = static_cast<uint32_t>(bystander.pid());
  stale->Count = 1;
  // One is added to the 64-bit value before it is split, so a carry reaches the high half: a start
  // of 0xFFFFFFFF would give low 0 and high 1.
  stale->StartLow = static_cast<uint32_t>(start + 1);
  stale->StartHigh = static_cast<uint32_t>((start + 1) >> 32);
  // The new cell takes over the old head before it becomes the head, so the rest of the list stays
  // reachable.
  stale->Next = sp->ProcessListHead;
  sp->ProcessListHead = cell;
  const int32_t old = h.Shmid;
  // Mode 16 is refused while this process is connected to the subpool, so it has to leave before
  // the creation below. The segment id is kept first, for the check that the old one is gone.
  ASSERT_EQ(xcsTerminate(h, xcsTERM_DISCONNECT), 0u);

  creator.Kill(SIGKILL);
  // Reaping the creator makes its process id disappear; until then it would still exist as a
  // zombie.
  creator.Wait();
  SubpoolHandle fresh{};
  // This one call does all the work under test: it finds the owner dead, ends the processes still
  // registered, removes the old segment and makes a new subpool.
  ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, kMain, "QM1", root().c_str(), &fresh), 0u);
  // A member pauses for ever by itself, so this returns only because something has killed it.
  int status = member.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "a live member dies with the subpool";
  EXPECT_EQ(kill(bystander.pid(), 0), 0) << "the stranger with a registered id lives";
  EXPECT_FALSE(SegmentExists(old));
  EXPECT_NE(fresh.Shmid, old);
  EXPECT_EQ(Block(fresh)->CreatorPid, getpid());
  EXPECT_EQ(LiveProcesses(fresh), std::vector<uint32_t>{static_cast<uint32_t>(getpid())});
  EXPECT_EQ(xcsTerminate(fresh, xcsTERM_DESTROY), 0u);
  bystander.Kill(SIGKILL);
  bystander.Wait();
}

// Creates the main subpool argv[2] with a set "OTHER", fills its "SUBPOOL" set with mutexes until it has a
// second extent, then stays.
KJM_CHILD(grower) {
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CREATE, kMain, argv[2], argv[1], &h) != 0) return 10;
  SubpoolControlBlock *sp = nullptr;
  if (xihHANDLEtoSUBPOOLFn(h, &sp) != 0 || sp == nullptr) return 11;
  HSHMEMS other{};
  // A second set beside the subpool's own, so that the test can take away a segment that does not
  // belong to the "SUBPOOL" set.
  if (xcsCreateSharedMemSet(h, "OTHER", 0, 4096, 0, 0, &other, nullptr, nullptr) != 0) return 12;
  const std::string second = std::string(argv[1]) + "/qmgrs/" + argv[2] + "/shmem/SUBPOOL.001";
  // The mutexes are not given back, so they use up the first extent and force a second. The
  // appearance of its file is the sign that this has happened, and the count only keeps the loop
  // from running without end.
  for (int i = 0; i < 100000 && access(second.c_str(), F_OK) != 0; ++i) {
    HMTX m = NULL_HMTX;
    if (xclCSCreateMutex(sp, 0, &m, xclMUTEX_DEFAULT) != 0) return 13;
  }
  // The loop ends for either of two reasons; this tells the file's appearance from the count
  // having run out.
  if (access(second.c_str(), F_OK) != 0) return 14;
  kjmtest::ChildSignal("grown");
  for (;;) pause();
}

// Connects to the subpool argv[2] as a queue manager's program does; 0 when refused as no subpool.
KJM_CHILD(late_member) {
  SubpoolHandle h{};
  const ReturnCode rc = xcsInitialize(xcsINIT_CONNECT, kMain, argv[2], argv[1], &h);
  // Any other result gives 20, a successful connection included.
  return rc == xecI_S_FAIL ? 0 : 20;
}

TEST_F(SharedSubpools, ASubpoolWhoseDestroyerDiedHalfWayIsMadeAnewAtTheNextStartWithoutAReport) {
  // What a destroyer of the dead subpool, killed after a removal, leaves: a segment gone that a list still names.
  const struct {
    const char *subpool, *removed;
  } cases[] = {
      {"QM1", "SUBPOOL.001"},  // killed between two extents of the subpool's own set
      {"QM2", "OTHER.000"},    // killed after another set, before the subpool's own
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.removed);
    auto grower = Child::Start("grower", {root(), c.subpool});
    ASSERT_TRUE(grower.WaitFor("grown"));
    grower.Kill(SIGKILL);
    grower.Wait();
    const std::string dir = Shmem(c.subpool);
    // Size 0 and no flags look up an existing segment and do not create one. Both ids are taken
    // before the removal, after which the key of the removed one leads nowhere.
    const int old = shmget(xcsFtok((dir + "/SUBPOOL.000").c_str(), 'S'), 0, 0);
    const int gone = shmget(xcsFtok((dir + "/" + c.removed).c_str(), 'S'), 0, 0);
    ASSERT_GE(old, 0);
    ASSERT_GE(gone, 0);
    // Takes away the segment alone. Its file and the entries that name it stay, as after a
    // destroyer that stopped at this point. The grower is already reaped, so no attachment of its
    // own delays the removal.
    ASSERT_EQ(shmctl(gone, IPC_RMID, nullptr), 0);

    ExpectNoSubpoolUntilTheNextStartMakesItAnew(c.subpool, old);
  }
}

// Makes the "SUBPOOL" set of the subpool argv[2] as a creation does first, names no control block in it, and
// stays until killed: what a creator killed at the start of its creation leaves.
KJM_CHILD(early_creator) {
  SubpoolHandle mini{};
  // Starts the common services without a subpool; the storage calls below are made on top of them.
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini) != 0) return 10;
  // The set's extent file goes into this directory, so it has to exist first.
  kjmtest::MakeDirs(kjmtest::ShmemDir(argv[1], argv[2]));
  ConnExtentList *cel = nullptr;
  if (xstCreateConnExtentList(&cel) != 0) return 11;
  HSHMEMS hsms{};
  SetControlBlock *set = nullptr;
  // From here on SUBPOOL.000 and its segment exist, yet nothing in them leads to a control block.
  // A later program therefore finds a file and a segment, but no subpool.
  if (xstCreateSet(argv[1], argv[2], xstSUBPOOL_SET_NAME, 163352, xcsMEM_SET_MAY_GROW, kMain, cel, &hsms,
                   &set) != 0)
    return 12;
  kjmtest::ChildSignal("made");
  for (;;) pause();
}

TEST_F(SharedSubpools, ASubpoolWhoseCreatorDiedBeforeItNamedTheControlBlockIsNoSubpoolAndIsMadeAnew) {
  auto creator = Child::Start("early_creator", {root(), "QM1"});
  ASSERT_TRUE(creator.WaitFor("made"));
  creator.Kill(SIGKILL);
  creator.Wait();
  // The test has no handle to take the id from, as there is nothing it could connect to; the key
  // made from the file leads to the segment instead.
  const int old = shmget(xcsFtok((Shmem("QM1") + "/SUBPOOL.000").c_str(), 'S'), 0, 0);
  ASSERT_GE(old, 0);

  ExpectNoSubpoolUntilTheNextStartMakesItAnew("QM1", old);
}

// Connects to the subpool argv[2], whose creator is dead, and is killed in the end of its semaphores.
KJM_CHILD(dying_destroyer) {
  // Has to be set before the library is called, so that it is in force when the destruction gets
  // to that point.
  setenv("KJM_CRASH_POINT", "sems-term-cleaned", 1);
  SubpoolHandle h{};
  // Connecting to a subpool whose owner is dead is what sets off the destruction. The result does
  // not matter, because coming back at all means the crash point was not reached.
  xcsInitialize(xcsINIT_CONNECT, kMain, argv[2], argv[1], &h);
  return 20;
}

TEST_F(SharedSubpools, ASubpoolWhoseDestroyerDiedEndingItsSemaphoresIsMadeAnewWithoutAReport) {
  auto creator = Child::Start("creator", {root(), "16", "0x2203", "QM1"});
  ASSERT_TRUE(creator.WaitFor("created"));
  creator.Kill(SIGKILL);
  creator.Wait();
  // Looked up before the destroyer runs, as it may take the segment away.
  const int old = shmget(xcsFtok((Shmem("QM1") + "/SUBPOOL.000").c_str(), 'S'), 0, 0);
  ASSERT_GE(old, 0);
  auto destroyer = Child::Start("dying_destroyer", {root(), "QM1"});
  const int status = destroyer.Wait();
  // The test itself sends this child no signal, so a death by SIGKILL shows that the crash point
  // was reached; otherwise the child would have ended with status 20.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // What it left is ended again by the next one, as far as it got.
  ExpectNoSubpoolUntilTheNextStartMakesItAnew("QM1", old);
}

TEST_F(SharedSubpools, IpcSubpoolStaysOpenToAllAndIsDestroyedOnceNoRegisteredProcessLives) {
  // Mode 48 is allowed for this kind, unlike for the main subpool, and creates here because
  // nothing exists yet.
  auto creator = Child::Start("creator", {root(), "48", "0x4108", "QM1/@ipcc"});
  ASSERT_TRUE(creator.WaitFor("created"));
  struct stat st;
  ASSERT_EQ(stat((Shmem("QM1/@ipcc") + "/SUBPOOL.000").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "applications of any user attach the IPC subpool";

  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, kIpc, "QM1/@ipcc", root().c_str(), &h), 0u);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(h.Shmid, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
  // Leaves the creator as the one registered process, so that its death below leaves none alive.
  EXPECT_EQ(xcsTerminate(h, xcsTERM_DISCONNECT), 0u);

  creator.Kill(SIGKILL);
  creator.Wait();
  // Mode 32 cannot create, so after the dead subpool has been cleared away the call has nothing to
  // connect to and fails.
  EXPECT_EQ(xcsInitialize(xcsINIT_CONNECT, kIpc, "QM1/@ipcc", root().c_str(), &h),
            static_cast<ReturnCode>(xecI_S_FAIL))
      << "destroyed on connection, then there is none to connect to";
  EXPECT_FALSE(SegmentExists(h.Shmid));
  EXPECT_TRUE(FilesIn(Shmem("QM1/@ipcc")).empty());
}

TEST_F(SharedSubpools, ExitPathOfTheConnectingQueueManagerIsReadOnce) {
  kjmtest::WriteFile(path("kjs.ini"), "AllQueueManagers:\n   DefaultPrefix=" + root() +
                                          "\nQueueManager:\n   Name=QM1\n   Prefix=" + root() +
                                          "\n   Directory=QM1\n");
  kjmtest::MakeDirs(path("qmgrs/QM1"));
  kjmtest::WriteFile(path("qmgrs/QM1/qm.ini"), "ExitPath:\n   ExitsDefaultPath=/opt/exits\n");
  SubpoolHandle mini{}, h{};
  // The name below goes into this thread's entry, which is there once the services have started,
  // so they are started without a subpool first.
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini), 0u);
  // The name has to be in place before the creation, which takes the exit path from the qm.ini of
  // the queue manager named here.
  std::snprintf(xihPeekThreadEntry()->QMName, sizeof xihPeekThreadEntry()->QMName, "QM1");
  ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, kMain, "QM1", root().c_str(), &h), 0u);
  SubpoolControlBlock *sp = Block(h);
  ASSERT_NE(sp, nullptr);
  // The flag and the path are kept in the control block, so they can be read from there without
  // going back to the file.
  EXPECT_EQ(sp->ExitPathRead, 1u);
  EXPECT_STREQ(sp->ExitPath, "/opt/exits");
  EXPECT_EQ(xcsTerminate(mini, xcsTERM_NO_SUBPOOL), 0u);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_DESTROY), 0u);
}

TEST_F(SharedSubpools, FileTreeCleanUpRemovesItsOwnExtentsAndSparesSegmentsItDidNotMake) {
  SubpoolHandle mini{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini), 0u);
  const std::string dir = Shmem("QM9");
  kjmtest::MakeDirs(dir);
  ConnExtentList *cel = nullptr;
  ASSERT_EQ(xstCreateConnExtentList(&cel), 0u);
  int32_t own = -1;
  void *at = nullptr;
  // The first of three files that look alike to the clean-up: this one has a segment with a proper
  // header, made by the library.
  ASSERT_EQ(xstCreateExtent((dir + "/Own.000").c_str(), 0, 4096, &own, &at, cel), 0u);
  // A removed segment lives on while it is attached, so SegmentExists would still find it if this
  // process kept its attachment.
  ASSERT_EQ(xstDisconnectExtent(at, cel), 0u);
  // A stale file whose key another program's segment uses.
  const std::string stray = dir + "/Stray.000";
  kjmtest::WriteFile(stray, "");
  // IPC_EXCL makes sure the segment is new. Its creator is this process, which is alive during the
  // clean-up, and that is what should save it.
  const int foreign = shmget(xcsFtok(stray.c_str(), 'S'), 4096, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(foreign, 0);

  // And one whose creator was killed before it wrote the extent's header: nobody's.
  const std::string killed = dir + "/Killed.000";
  kjmtest::WriteFile(killed, "");
  const pid_t creator = fork();
  // The segment outlives the child that made it. It has no header, just like the foreign one, and
  // differs from it in that its creator is dead. The child uses _exit so that it does not run the
  // test program's own ending.
  if (creator == 0) _exit(shmget(xcsFtok(killed.c_str(), 'S'), 4096, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 1);
  int status = 0;
  // The child must be reaped before the clean-up, so that its process id no longer exists.
  ASSERT_EQ(waitpid(creator, &status, 0), creator);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const int orphan = shmget(xcsFtok(killed.c_str(), 'S'), 0, 0600);
  ASSERT_GE(orphan, 0);

  EXPECT_EQ(xstCleanUpFileTree(root().c_str(), "QM9"), 0u);
  EXPECT_FALSE(SegmentExists(own));
  EXPECT_FALSE(SegmentExists(orphan));
  EXPECT_TRUE(SegmentExists(foreign)) << "its creator lives";
  // All three files go, even the one whose segment is spared.
  EXPECT_TRUE(FilesIn(dir).empty());

  // A System V segment stays after its process ends, so the one that was spared has to be removed
  // by hand.
  shmctl(foreign, IPC_RMID, nullptr);
  xstDestroyConnExtentList(cel);
  xcsTerminate(mini, xcsTERM_NO_SUBPOOL);
}

}  // namespace

namespace {

TEST_F(SharedSubpools, DestroyingOneSubpoolKeepsTheServicesOfTheProcessesOtherConnections) {
  SubpoolHandle main{}, ipc{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, kMain, "QM1", root().c_str(), &main), 0u);
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT_OR_CREATE, kIpc, "QM1/@ipcc", root().c_str(), &ipc), 0u);
  // Takes the count of connections from 2 to 1. The services may end only when it reaches 0, which
  // the destruction of the second subpool brings about.
  EXPECT_EQ(xcsTerminate(main, xcsTERM_DESTROY), 0u);
  EXPECT_EQ(CSCtrl->Initialised, 1u) << "the IPC subpool's connection still needs them";
  EXPECT_EQ(CSCtrl->ConnectionCount, 1u);
  EXPECT_NE(Block(ipc), nullptr);
  EXPECT_EQ(xcsTerminate(ipc, xcsTERM_DESTROY), 0u);
  EXPECT_EQ(CSCtrl->Initialised, 0u);
}

}  // namespace
