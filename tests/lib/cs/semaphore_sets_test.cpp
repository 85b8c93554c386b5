// System V semaphore sets of a subpool: chains of 64-semaphore sets, requests
// with and without limits, key collisions, and the purge of key files.
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "exit_status.h"
#include "common_services.h"
#include "semaphore_fixture.h"

namespace {

using kjmtest::Address;
using kjmtest::Child;
using kjmtest::SemValue;
using kjmtest::SemSetExists;
using Clock = std::chrono::steady_clock;


class SemaphoreSets : public kjmtest::SemaphoreTest {
 protected:
  // A set of its own in "ssem", removed by the purge at the end.
  int32_t MakeSet(const char *name, uint32_t sems) {
    int32_t key = -1, id = -1;
    EXPECT_EQ(xllGetSemSet((Family("ssem") + "/" + name).c_str(), &key, &id, sems, subpool_), 0u);
    return id;
  }
  bool DirectoryIsEmpty(const std::string &dir) const {
    DIR *d = opendir(dir.c_str());
    bool empty = true;
    while (dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    closedir(d);
    return empty;
  }
};

TEST_F(SemaphoreSets, TheSixtyFifthSemaphoreCreatesSetFileTwoAndFreedOnesAreHandedOutFirst) {
  ASSERT_EQ(xllSemReq(anchor_->GuardId, xllGUARD_MUTEX_SEM, -1, -1), 0u);
  const std::string dir = Family("msem");
  int32_t keys[65], ids[65];
  uint32_t nums[65];
  for (int i = 0; i < 65; ++i)
    ASSERT_EQ(xllAllocSemNum(subpool_, dir.c_str(), &anchor_->MutexSets, &keys[i], &ids[i], &nums[i]), 0u) << i;
  for (uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(nums[i], i);
    EXPECT_EQ(ids[i], ids[0]);
  }
  EXPECT_EQ(nums[64], 0u) << "the 65th is the first of a new set";
  EXPECT_NE(ids[64], ids[0]);
  EXPECT_TRUE(Exists(dir + "/1"));
  EXPECT_TRUE(Exists(dir + "/2"));
  EXPECT_FALSE(Exists(dir + "/3"));
  EXPECT_EQ(keys[64], xcsFtok((dir + "/2").c_str(), 'S'));

  auto *first = Address<SemaphoreSetBlock>(anchor_->MutexSets);
  auto *second = Address<SemaphoreSetBlock>(first->Next);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->FreeMap[0], 0x7FFFFFFFu);

  // A semaphore given back is the next one handed out: first fit from the oldest set.
  ASSERT_EQ(xllFreeSem(anchor_->MutexSets, keys[5], ids[5], 5), 0u);
  int32_t key = 0, id = 0;
  uint32_t num = 0;
  ASSERT_EQ(xllAllocSemNum(subpool_, dir.c_str(), &anchor_->MutexSets, &key, &id, &num), 0u);
  EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(num, 5u);

  ExpectFfst("XC180001");
  EXPECT_EQ(xllFreeSem(anchor_->MutexSets, keys[0] + 1, ids[0], 7), static_cast<ReturnCode>(xecSTOP))
      << "no set has that key";
  EXPECT_EQ(first->FreeMap[0] | first->FreeMap[1], 0u) << "no free map changed";
  EXPECT_EQ(second->FreeMap[0], 0x7FFFFFFFu);
  EXPECT_EQ(xllSemRel(anchor_->GuardId, xllGUARD_MUTEX_SEM), 0u);
}

TEST_F(SemaphoreSets, RequestsThatMayNotWaitAnswerAtOnce) {
  const int32_t id = MakeSet("1", 1);
  struct Case {
    int value;
    int32_t timeout;
    int16_t op;
    ReturnCode rc;
    int after;
  } cases[] = {
      {1, 0, -1, 0, 0},                    // free: taken
      {0, 0, -1, xecL_W_TIMEOUT, 0},       // held: no wait
      {0, 30, -1, xecL_W_TIMEOUT, 0},      // so short a limit only tries
      {0, 5000, 0, 0, 0},                  // waiting for zero on zero
      {0, -1, 0, 0, 0},
      {1, -1, -1, 0, 0},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(xllSemSetVal(id, 0, c.value), 0u);
    EXPECT_EQ(xllSemReq(id, 0, c.timeout, c.op), c.rc) << c.value << " " << c.timeout << " " << c.op;
    int32_t v = -1;
    EXPECT_EQ(xllSemGetVal(id, 0, &v), 0u);
    EXPECT_EQ(v, c.after);
  }
  pid_t last = 0;
  EXPECT_EQ(xllSemGetPID(id, 0, &last), 0u);
  EXPECT_EQ(last, getpid());
}

TEST_F(SemaphoreSets, ABoundedRequestTimesOutNoEarlierThanItsDeadlineWhateverSignalsArrive) {
  const int32_t id = MakeSet("1", 1);
  ASSERT_EQ(xllSemSetVal(id, 0, 0), 0u);
  // Other signals interrupt the wait; each time it goes back to wait for the time left.
  std::atomic<bool> waiting{true};
  const pthread_t requester = pthread_self();
  std::thread disturber([&] {
    while (waiting) {
      pthread_kill(requester, SemopSig2Use);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  const auto start = Clock::now();
  const ReturnCode rc = xllSemReq(id, 0, 400, -1);
  const auto waited = Clock::now() - start;
  waiting = false;
  disturber.join();
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecL_W_TIMEOUT));
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_EQ(SemValue(id, 0), 0);
}

KJM_CHILD(releaser) {
  SubpoolHandle mini{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini) != 0) return 10;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ReturnCode rc = xllSemRel(std::atoi(argv[1]), 0);
  xcsTerminate(mini, xcsTERM_NO_SUBPOOL);
  return rc == 0 ? 0 : 11;
}

TEST_F(SemaphoreSets, RequestsAreGrantedWhenAnotherProcessReleasesThroughOtherSignals) {
  const int32_t id = MakeSet("1", 1);
  ASSERT_EQ(xllSemSetVal(id, 0, 0), 0u);
  auto child = Child::Start("releaser", {std::to_string(id)});
  EXPECT_EQ(xllSemReq(id, 0, 30000, -1), 0u) << "released before the deadline";
  EXPECT_EQ(kjmtest::ExitCode(child.Wait()), 0);
  EXPECT_EQ(SemValue(id, 0), 0) << "and taken";

  // Without a limit: interrupted again and again, the request waits until it is granted.
  std::atomic<bool> done{false};
  ReturnCode rc = 1;
  std::thread requester([&] {
    rc = xllSemReq(id, 0, -1, -1);
    done = true;
  });
  for (int i = 0; i < 5 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pthread_kill(requester.native_handle(), SemopSig2Use);
  }
  EXPECT_FALSE(done);
  ASSERT_EQ(xllSemRel(id, 0), 0u);
  requester.join();
  EXPECT_EQ(rc, 0u);
}

TEST_F(SemaphoreSets, AKeyThatAnotherSetUsesMovesTheKeyFileAside) {
  const std::string file = Family("msem") + "/1";
  kjmtest::WriteFile(file, "");
  const int32_t taken = xcsFtok(file.c_str(), 'S');
  // Keys come from inode numbers: another test's set may hold this key already,
  // which is the same case, but that set is not ours to remove.
  const int foreign = semget(taken, 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_TRUE(foreign >= 0 || errno == EEXIST) << strerror(errno);
  int32_t key = -1, id = -1;
  EXPECT_EQ(xllGetSemSet(file.c_str(), &key, &id, 64, subpool_), 0u);
  EXPECT_NE(key, taken);
  EXPECT_EQ(key, xcsFtok(file.c_str(), 'S')) << "the new file's key";
  EXPECT_FALSE(Exists(file + ".0")) << "the file moved aside is gone";
  // The subpool asks for files and sets open to everybody.
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  semid_ds ds{};
  ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u);
  if (foreign >= 0) {
    EXPECT_EQ(semctl(foreign, 0, IPC_RMID), 0);
  }
}

TEST_F(SemaphoreSets, APurgeRemovesNumberedFilesStrayFilesAndTheirSets) {
  struct Layout {
    const char *withSet[3];
    const char *withoutSet[2];
  } layouts[] = {
      {{"1", "2", "x"}, {nullptr, nullptr}},
      // The numbered run stops at the first file without a set; the sweep takes the rest.
      {{"2", nullptr, nullptr}, {"1", "x"}},
  };
  const std::string dir = Family("ssem");
  for (const Layout &l : layouts) {
    std::vector<int32_t> ids;
    for (const char *name : l.withSet)
      if (name != nullptr) ids.push_back(MakeSet(name, 1));
    for (const char *name : l.withoutSet)
      if (name != nullptr) kjmtest::WriteFile(dir + "/" + name, "");
    EXPECT_EQ(xllPurgeNames(dir.c_str()), 0u);
    EXPECT_TRUE(DirectoryIsEmpty(dir));
    for (int32_t id : ids) EXPECT_FALSE(SemSetExists(id)) << id;
  }
}

// The stranger plants argv[2] at argv[1]: a link when argv[3] is "link", a
// directory when it is "dir".
KJM_CHILD(ssem_planter) {
  if (!kjmtest::BecomeStranger()) return 9;
  const std::string kind = argv[3];
  if (kind == "link") return symlink(argv[2], argv[1]) == 0 ? 0 : 8;
  return mkdir(argv[1], 0777) == 0 ? 0 : 7;
}

TEST_F(SemaphoreSets, APurgeRemovesNoSetThatItsKeyFileWasNotMadeFor) {
  // Sets of others: the machine-wide subpools lock (keyed by kjs.ini), another
  // queue manager's guard set, and a set that took the key of a stale file.
  ASSERT_EQ(AccessSubpoolsLock(), 0u);
  const int lockSet = CSCtrl->SubpoolsLockSemId;
  const std::string otherGuard = path("qmgrs/QM2/isem/1");
  kjmtest::MakeDirs(path("qmgrs/QM2/isem"));
  kjmtest::WriteFile(otherGuard, "");
  const int otherSet = semget(xcsFtok(otherGuard.c_str(), 'S'), 2, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(otherSet, 0);
  const std::string dir = Family("ssem");
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);  // as a subpool makes it: every user writes there
  const std::string stale = dir + "/stale";
  kjmtest::WriteFile(stale, "");  // left by a crash before its set existed
  const int staleKeySet = semget(xcsFtok(stale.c_str(), 'S'), 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(staleKeySet, 0);
  // The stranger's links in the family directory every user may write, and a
  // directory there that no purge can remove.
  const struct {
    const char *name, *target, *kind;
  } planted[] = {{"1", "kjs.ini", "link"}, {"x", "qmgrs/QM2/isem/1", "link"}, {"d", "", "dir"}};
  for (const auto &p : planted) {
    kjmtest::Child c = kjmtest::Child::Start("ssem_planter", {dir + "/" + p.name, path(p.target), p.kind});
    ASSERT_EQ(c.Wait(), 0) << p.name;
  }
  const int32_t ours = MakeSet("2", 1);

  EXPECT_EQ(xllPurgeNames(dir.c_str()), 0u) << "a stranger's entries do not fail the start";
  EXPECT_FALSE(SemSetExists(ours)) << "the set made for its file goes";
  for (int id : {lockSet, otherSet, staleKeySet}) EXPECT_TRUE(SemSetExists(id)) << id;
  for (const char *name : {"1", "x", "2", "stale"}) EXPECT_FALSE(Exists(dir + "/" + name)) << name;
  EXPECT_TRUE(Exists(otherGuard));
  rmdir((dir + "/d").c_str());
  semctl(otherSet, 0, IPC_RMID);
  semctl(staleKeySet, 0, IPC_RMID);
}

TEST_F(SemaphoreSets, ANewSetsKeyFileReplacesALinkInsteadOfFollowingIt) {
  const std::string victim = path("victim");
  kjmtest::WriteFile(victim, "keep me");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(chmod(Family("ssem").c_str(), 01777), 0);
  const std::string file = Family("ssem") + "/k";
  kjmtest::Child c = kjmtest::Child::Start("ssem_planter", {file, victim, "link"});
  ASSERT_EQ(c.Wait(), 0);
  int32_t key = -1, id = -1;
  ASSERT_EQ(xllGetSemSet(file.c_str(), &key, &id, 1, subpool_), 0u);
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the mode of the file the link named was changed";
  EXPECT_EQ(kjmtest::ReadFile(victim), "keep me");
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(key, xcsFtok(file.c_str(), 'S'));
  EXPECT_EQ(xllPurgeNames(Family("ssem").c_str()), 0u);
  EXPECT_FALSE(SemSetExists(id));
}

TEST_F(SemaphoreSets, TheEndPurgesTheFamiliesAndASecondEndFindsNothing) {
  const int32_t guard = anchor_->GuardId;
  EXPECT_EQ(SemValue(guard, xllGUARD_MUTEX_SEM), 1);
  EXPECT_EQ(SemValue(guard, xllGUARD_EVENT_SEM), 1);
  EXPECT_TRUE(Exists(Family("isem") + "/1"));
  EXPECT_EQ(xllSemsTerm(subpool_), 0u);
  EXPECT_FALSE(SemSetExists(guard));
  EXPECT_FALSE(Exists(Family("isem") + "/1"));
  EXPECT_EQ(subpool_->SemaphoreAnchor.Set.Valid, 0u);
  EXPECT_EQ(xllSemsTerm(subpool_), static_cast<ReturnCode>(xecSTOP_ALL)) << "no anchor, nothing changes";
}

/* ---- a crashed earlier life ---------------------------------------------------------- */

class SemaphoreRestart : public kjmtest::SemaphoreTest {
 protected:
  SemaphoreRestart() { startSems_ = false; }
};

// Starts the subpool's semaphores, takes two mutex sets and an event set, and is killed.
KJM_CHILD(crashing_starter) {
  SubpoolHandle mini{};
  SubpoolControlBlock *sp = kjmtest::JoinTestSubpool(argv, &mini);
  if (sp == nullptr || xllSemsInit(sp) != 0) return 10;
  HQC h{};
  for (int i = 0; i < 65; ++i)
    if (kjmtest::MakeScb(sp, xllSYSVMUTEX, 0, 0, &h) != 0) return 11;
  if (kjmtest::MakeScb(sp, xllSYSVEVENT, getpid(), kjmtest::ThisTid(), &h) != 0) return 12;
  kjmtest::ChildSignal("started");
  for (;;) pause();
}

TEST_F(SemaphoreRestart, StartingOverACrashedTreePurgesTheOldSetsAndFiles) {
  auto child = Child::Start("crashing_starter", {root()});
  ASSERT_TRUE(child.WaitFor("started"));
  SemaphoreAnchor *old = xllFindAnchor(subpool_);
  ASSERT_NE(old, nullptr);
  auto *set1 = Address<SemaphoreSetBlock>(old->MutexSets);
  auto *set2 = Address<SemaphoreSetBlock>(set1->Next);
  auto *events = Address<SemaphoreSetBlock>(old->EventSets);
  ASSERT_NE(set2, nullptr);
  ASSERT_NE(events, nullptr);
  const std::vector<int32_t> oldSets = {old->GuardId, set1->SemId, set2->SemId, events->SemId};
  child.Kill(SIGKILL);
  child.Wait();
  for (const char *file : {"msem/1", "msem/2", "esem/1"})
    ASSERT_TRUE(Exists(Family("") + file)) << file << " outlives its creator";

  // A new life of the subpool knows nothing of the old anchor.
  subpool_->SemaphoreAnchor = NULL_HSHMEMB;
  ASSERT_EQ(xllSemsInit(subpool_), 0u);
  for (int32_t id : oldSets) EXPECT_FALSE(SemSetExists(id)) << id;
  for (const char *file : {"msem/1", "msem/2", "esem/1"}) EXPECT_FALSE(Exists(Family("") + file)) << file;
  SemaphoreAnchor *fresh = xllFindAnchor(subpool_);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(Exists(Family("isem") + "/1"));
  EXPECT_EQ(fresh->GuardKey, xcsFtok((Family("isem") + "/1").c_str(), 'S'));
  EXPECT_EQ(SemValue(fresh->GuardId, xllGUARD_MUTEX_SEM), 1);
  EXPECT_EQ(SemValue(fresh->GuardId, xllGUARD_EVENT_SEM), 1);
  // The end of the test purges again; the harness then finds no set left.
}

}  // namespace
