// System V objects under the keys of a new tree's files: keys come from inode
// numbers, so a set or segment that a deleted tree (or another program) left
// can sit under the key a new file gets. One that is provably stale is removed
// and the object made again; one still in use is reported by key and file.
#include <dirent.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_services.h"
#include "control_blocks.h"
#include "kjm_test.h"
#include "trace.h"

namespace {

constexpr uint16_t kMain = 0x2203;

class StaleKeys : public kjmtest::KjmTest {
 protected:
  // The text of every first-failure report written so far.
  std::string Reports() const {
    std::string all;
    if (DIR *d = opendir(path("errors").c_str())) {
      while (dirent *e = readdir(d))
        if (std::strstr(e->d_name, ".FDC") != nullptr) all += kjmtest::ReadFile(path("errors/") + e->d_name);
      closedir(d);
    }
    return all;
  }
  int32_t Key(const std::string &file, int letter) const { return xcsFtok(path(file).c_str(), letter); }
};

// Makes what a killed earlier life left under a key: a semaphore set
// (kind 's', nsems, every value 1) or a segment (kind 'm', size), from a
// process that has ended by the time this returns. Its identifier.
int LeaveBehind(char kind, int32_t key, int size) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int id = kind == 's' ? semget(key, size, IPC_CREAT | IPC_EXCL | 0666)
                         : shmget(key, static_cast<size_t>(size), IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0 && kind == 's')
      for (int i = 0; i < size; ++i) semctl(id, i, SETVAL, 1);
    if (write(pipeFds[1], &id, sizeof id) != static_cast<ssize_t>(sizeof id)) _exit(1);
    _exit(0);
  }
  close(pipeFds[1]);
  int id = -1;
  if (read(pipeFds[0], &id, sizeof id) != static_cast<ssize_t>(sizeof id)) id = -1;
  close(pipeFds[0]);
  waitpid(pid, nullptr, 0);
  return id;
}

bool SetExists(int id) {
  struct semid_ds ds;
  return semctl(id, 0, IPC_STAT, &ds) == 0;
}

bool SegmentExists(int id) {
  struct shmid_ds ds;
  return shmctl(id, IPC_STAT, &ds) == 0;
}

TEST_F(StaleKeys, ADeadTreesSetUnderTheSubpoolsLockKeyIsRemovedAndTheLockMade) {
  const int stale = LeaveBehind('s', Key("kjs.ini", 'S'), 1);
  ASSERT_GE(stale, 0);
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, kMain, "QM1", root().c_str(), &h), 0u);
  EXPECT_NE(CSCtrl->SubpoolsLockSemId, stale);
  EXPECT_FALSE(SetExists(stale)) << "the stale set went";
  EXPECT_EQ(semctl(CSCtrl->SubpoolsLockSemId, 0, GETVAL), 0) << "the lock is free again";
  EXPECT_EQ(xcsTerminate(h, xcsTERM_DESTROY), 0u);
}

TEST_F(StaleKeys, ASetInUseUnderTheSubpoolsLockKeyIsReportedByKeyAndFile) {
  ExpectFfst("XY326212");
  const int32_t key = Key("kjs.ini", 'S');
  const int foreign = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(semctl(foreign, 0, SETVAL, 1), 0);  // its last user is this live process
  SubpoolHandle h{};
  EXPECT_NE(xcsInitialize(xcsINIT_CREATE, kMain, "QM1", root().c_str(), &h), 0u);
  EXPECT_TRUE(SetExists(foreign)) << "a set in use is never removed";
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(key));
  const std::string reports = Reports();
  EXPECT_NE(reports.find(hex), std::string::npos) << reports;
  EXPECT_NE(reports.find(path("kjs.ini")), std::string::npos) << reports;
  ASSERT_EQ(semctl(foreign, 0, IPC_RMID), 0);
}

TEST_F(StaleKeys, ADeadTreesSegmentUnderTheTraceControlsKeyIsRemovedAndTheControlsMade) {
  const int stale = LeaveBehind('m', Key("errors", 'M'), 64);
  ASSERT_GE(stale, 0);
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  ASSERT_NE(CSCtrl->Trace.CtlMem, nullptr) << "trace controls attached";
  EXPECT_NE(CSCtrl->Trace.CtlShmId, stale);
  EXPECT_EQ(std::memcmp(CSCtrl->Trace.CtlMem, "XTTS", 4), 0);
  EXPECT_FALSE(SegmentExists(stale));
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
}

// Stays attached to the segment argv[1] names until killed.
KJM_CHILD(attached_stranger) {
  void *p = shmat(std::atoi(argv[1]), nullptr, 0);
  if (p == reinterpret_cast<void *>(-1)) return 10;
  std::memset(p, 'Q', 64);
  kjmtest::ChildSignal("attached");
  for (;;) pause();
}

TEST_F(StaleKeys, ASegmentInUseUnderTheTraceControlsKeyIsReportedAndLeftAlone) {
  ExpectFfst("XY079023");
  const int foreign = shmget(Key("errors", 'M'), 4096, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(foreign, 0);
  auto user = kjmtest::Child::Start("attached_stranger", {std::to_string(foreign)});
  ASSERT_TRUE(user.WaitFor("attached"));
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u) << "the services start without trace";
  EXPECT_EQ(CSCtrl->Trace.CtlMem, nullptr);
  EXPECT_EQ(CSCtrl->Trace.CtlDenied, 1u);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
  user.Kill();
  user.Wait();
  ASSERT_TRUE(SegmentExists(foreign));
  void *p = shmat(foreign, nullptr, SHM_RDONLY);
  ASSERT_NE(p, reinterpret_cast<void *>(-1));
  EXPECT_EQ(static_cast<char *>(p)[0], 'Q') << "never written over";
  shmdt(p);
  ASSERT_EQ(shmctl(foreign, IPC_RMID, nullptr), 0);
}

}  // namespace
