// Restricted mode: the setting in qm.ini, who may use the queue manager (also
// from a process of another user), and the hand-over of new System V objects
// to the product user and the application group.
#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "connection_lists.h"
#include "control_blocks.h"
#include "mutex_semaphores.h"
#include "restricted_mode.h"
#include "subpool_fixture.h"

namespace {

std::string GroupName(gid_t gid) {
  struct group *gr = getgrgid(gid);
  return gr != nullptr ? gr->gr_name : "";
}

// The ids of the product user and group, when this machine has them.
bool ProductIds(uid_t *uid, gid_t *gid) {
  struct passwd *pw = getpwnam("kjm");
  struct group *gr = getgrnam("kjm");
  if (pw == nullptr || gr == nullptr) return false;
  *uid = pw->pw_uid;
  *gid = gr->gr_gid;
  return true;
}

void WriteQmIni(const std::string &root, const std::string &qm, const std::string &text) {
  kjmtest::MakeDirs(root + "/qmgrs/" + qm);
  kjmtest::WriteFile(root + "/qmgrs/" + qm + "/qm.ini", text);
}

class RestrictedMode : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini_), 0u);
  }
  void TearDown() override {
    xcsTerminate(mini_, xcsTERM_NO_SUBPOOL);
    KjmTest::TearDown();
  }
  SubpoolHandle mini_{};
};

TEST_F(RestrictedMode, OnlyExactlyNamedStanzasCountAndTheLastGroupLineWins) {
  WriteQmIni(root(), "QMA", "Log:\n   LogPrimaryFiles=3\n");
  EXPECT_EQ(xgrGetQMIniRestrictedMode("QMA"), 0u);
  EXPECT_EQ(CSCtrl->QMIniRead, 1u);
  EXPECT_EQ(CSCtrl->RestrictedMode, 0u);
  EXPECT_EQ(xgrValidateGroupId(), 0u);
  EXPECT_EQ(xgrValidateUser(root().c_str(), "QMA"), 0u);

  const std::string mine = GroupName(getegid());
  WriteQmIni(root(), "QMB",
             "restrictedmode:\n   ApplicationGroup=nobody-else\n"
             "Log:\n   LogPrimaryFiles=3\n"
             "RestrictedMode:\n   applicationgroup=nobody-else\n   ApplicationGroup=nobody-else\n"
             "   ApplicationGroup=" + mine + "\n");
  EXPECT_EQ(xgrGetQMIniRestrictedMode("QMB"), 0u);
  EXPECT_EQ(CSCtrl->RestrictedMode, 1u);
  EXPECT_EQ(std::string(CSCtrl->ApplicationGroup), mine) << "the stanza at the end of the file is read";
  EXPECT_EQ(xgrValidateGroupId(), 0u) << "the process's own primary group passes without a member list";
}

TEST_F(RestrictedMode, UnknownEmptyOrOverlongGroupsAdmitNobody) {
  const std::string groups[] = {"no-such-group-kjm", "", std::string(40, 'g')};
  for (const std::string &g : groups) {
    WriteQmIni(root(), "QMC", "RestrictedMode:\n   ApplicationGroup=" + g + "\n");
    EXPECT_EQ(xgrGetQMIniRestrictedMode("QMC"), 0u);
    EXPECT_EQ(CSCtrl->RestrictedMode, 1u) << g;
    EXPECT_EQ(xgrValidateGroupId(), static_cast<ReturnCode>(xecX_E_NOT_AUTH)) << g;
    EXPECT_EQ(xgrValidateUser(root().c_str(), "QMC"), static_cast<ReturnCode>(xecX_E_NOT_AUTH)) << g;
  }
}

TEST_F(RestrictedMode, AnUnreadableSettingRefusesTheProcessButAdmitsTheStartingUser) {
  EXPECT_EQ(xgrGetQMIniRestrictedMode("NOQM"), 0u);
  EXPECT_EQ(CSCtrl->QMIniRead, 0u);
  EXPECT_EQ(xgrValidateGroupId(), static_cast<ReturnCode>(xecX_E_NOT_AUTH));
  EXPECT_EQ(xgrValidateUser(root().c_str(), "NOQM"), 0u);
  // Without the setting nothing is handed over.
  EXPECT_EQ(xgrChangeShmOwner(0, 0660), -1);
}

// Ids that no user or group of this machine has.
uid_t UnusedId() {
  for (uid_t id = 61000; id < 65000; ++id)
    if (getpwuid(id) == nullptr && getgrgid(id) == nullptr) return id;
  return 0;
}

KJM_CHILD(outsider) {
  const uid_t id = static_cast<uid_t>(std::stoul(argv[2]));
  if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) return 9;
  // Start-up checks the effective identity, the start command the real one.
  SubpoolHandle h{};
  ReturnCode rc = xcsInitialize(xcsINIT_CONNECT, kjmtest::kTestSubpoolAttributes, "QMR", argv[1], &h);
  if (rc != xecX_E_NOT_AUTH) return 10;
  SubpoolHandle mini{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini) != 0) return 11;
  if (xgrValidateUser(argv[1], "QMR") != xecX_E_NOT_AUTH) return 12;
  xcsTerminate(mini, xcsTERM_NO_SUBPOOL);
  return 0;
}

TEST_F(RestrictedMode, AUserOutsideTheApplicationGroupIsRefusedAtStartUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process under an unused user id";
  const uid_t unused = UnusedId();
  ASSERT_NE(unused, 0u);
  WriteQmIni(root(), "QMR", "RestrictedMode:\n   ApplicationGroup=" + GroupName(getegid()) + "\n");
  auto child = kjmtest::Child::Start("outsider", {root(), std::to_string(unused)});
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(xgrGetQMIniRestrictedMode("QMR"), 0u);
  EXPECT_EQ(xgrValidateGroupId(), 0u) << "a member passes";
}

TEST_F(RestrictedMode, NewSegmentsAndSemaphoreSetsBelongToTheProductUserAndTheApplicationGroup) {
  uid_t uid;
  gid_t gid;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give objects to another owner";
  if (!ProductIds(&uid, &gid)) GTEST_SKIP() << "no product user and group kjm";
  WriteQmIni(root(), "QMO", "RestrictedMode:\n   ApplicationGroup=kjm\n");
  ASSERT_EQ(xgrGetQMIniRestrictedMode("QMO"), 0u);

  const int shmid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(shmid, 0);
  const int semid = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
  ASSERT_GE(semid, 0);
  EXPECT_EQ(xgrChangeShmOwner(shmid, 0660), 0);
  EXPECT_EQ(xgrChangeSemOwner(semid, 0660), 0);

  struct shmid_ds shm;
  ASSERT_EQ(shmctl(shmid, IPC_STAT, &shm), 0);
  EXPECT_EQ(shm.shm_perm.uid, uid);
  EXPECT_EQ(shm.shm_perm.gid, gid);
  EXPECT_EQ(shm.shm_perm.mode & 0777u, 0660u);
  struct semid_ds sem;
  ASSERT_EQ(semctl(semid, 0, IPC_STAT, &sem), 0);
  EXPECT_EQ(sem.sem_perm.uid, uid);
  EXPECT_EQ(sem.sem_perm.gid, gid);
  EXPECT_EQ(sem.sem_perm.mode & 0777u, 0660u);
  shmctl(shmid, IPC_RMID, nullptr);
  semctl(semid, 0, IPC_RMID);
}

TEST_F(RestrictedMode, AnApplicationGroupThatDoesNotExistLeavesObjectsWithTheirCreator) {
  WriteQmIni(root(), "QMU", "RestrictedMode:\n   ApplicationGroup=no-such-group-kjm\n");
  ASSERT_EQ(xgrGetQMIniRestrictedMode("QMU"), 0u);
  const int shmid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(shmid, 0);
  EXPECT_EQ(xgrChangeShmOwner(shmid, 0660), -1);
  struct shmid_ds shm;
  ASSERT_EQ(shmctl(shmid, IPC_STAT, &shm), 0);
  EXPECT_EQ(shm.shm_perm.uid, geteuid());
  EXPECT_EQ(shm.shm_perm.mode & 0777u, 0600u);
  shmctl(shmid, IPC_RMID, nullptr);
}

// The start command's check as the stranger, for the queue manager argv[2]:
// 0 when it is refused.
KJM_CHILD(stranger_starts) {
  if (!kjmtest::BecomeStranger()) return 9;
  SubpoolHandle mini{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini) != 0) return 10;
  ReturnCode rc = xgrValidateUser(argv[1], argv[2]);
  xcsTerminate(mini, xcsTERM_NO_SUBPOOL);
  return rc == xecX_E_NOT_AUTH ? 0 : 11;
}

TEST_F(RestrictedMode, TheStartCheckReadsTheSettingInTheQueueManagersDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  const std::string text = "RestrictedMode:\n   ApplicationGroup=" + GroupName(getegid()) + "\n";
  // "." and "/" do not stand in a directory name; a long name's directory is
  // the one its kjs.ini stanza gives.
  WriteQmIni(root(), "QM!A", text);
  WriteQmIni(root(), "A&B", text);
  WriteQmIni(root(), "LONG!QUE", text);
  kjmtest::WriteFile(path("kjs.ini"), kjmtest::ReadFile(path("kjs.ini")) +
                                          "QueueManager:\n   Name=LONG.QUEUE.MANAGER\n   Prefix=" + root() +
                                          "\n   Directory=LONG!QUE\n");
  for (const char *qm : {"QM.A", "A/B", "LONG.QUEUE.MANAGER"}) {
    auto child = kjmtest::Child::Start("stranger_starts", {root(), qm});
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qm << ": a user outside the group was admitted";
    EXPECT_EQ(xgrValidateUser(root().c_str(), qm), 0u) << qm << ": a member passes";
  }
  for (const std::string &bad : {std::string(), std::string(49, 'Q')})
    EXPECT_EQ(xgrValidateUser(root().c_str(), bad.c_str()), static_cast<ReturnCode>(xecX_E_NOT_AUTH))
        << "a name that names no directory admits nobody";
}

// Creates the subpool QM1 under argv[1] as a member of the application group
// "kjm" and checks who owns its new semaphore sets; then destroys it.
KJM_CHILD(restricted_creator) {
  const gid_t group = static_cast<gid_t>(std::stoul(argv[2]));
  const uid_t user = static_cast<uid_t>(std::stoul(argv[3]));
  if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0) return 9;
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CREATE, 0x2203, "QM1", argv[1], &h) != 0) return 10;
  int rc = 0;
  // The guard set the semaphore start made, and a mutex set made on demand.
  SubpoolControlBlock *sp = nullptr;
  xihHANDLEtoSUBPOOLFn(h, &sp);
  HMTX mutex{};
  CSCtrl->ProcessSharedPthreads = 0;  // a mutex of the System V kind
  if (sp == nullptr || xclCSCreateMutex(sp, 0, &mutex, xclMUTEX_DEFAULT) != 0) rc = 11;
  for (const char *file : {"isem/1", "msem/1"}) {
    const std::string key = std::string(argv[1]) + "/qmgrs/QM1/" + file;
    struct semid_ds ds;
    const int id = semget(xcsFtok(key.c_str(), 'S'), 0, 0);
    if (rc == 0 && (id < 0 || semctl(id, 0, IPC_STAT, &ds) != 0)) rc = 12;
    else if (rc == 0 && (ds.sem_perm.uid != user || ds.sem_perm.gid != group || (ds.sem_perm.mode & 0777) != 0660))
      rc = 13;
  }
  if (rc != 11) xclDeleteMutexMem(mutex);
  if (xcsTerminate(h, xcsTERM_DESTROY) != 0 && rc == 0) rc = 14;
  return rc;
}

TEST_F(RestrictedMode, ASubpoolOfARestrictedQueueManagerHandsItsNewSemaphoreSetsOver) {
  uid_t uid;
  gid_t gid;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give objects to another owner";
  if (!ProductIds(&uid, &gid)) GTEST_SKIP() << "no product user and group kjm";
  WriteQmIni(root(), "QM1", "RestrictedMode:\n   ApplicationGroup=kjm\n");
  auto child = kjmtest::Child::Start("restricted_creator", {root(), std::to_string(gid), std::to_string(uid)});
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class RestrictedSubpool : public kjmtest::SubpoolTest {};

TEST_F(RestrictedSubpool, AnExtentOfARestrictedQueueManagerIsHandedOverAtCreation) {
  uid_t uid;
  gid_t gid;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give objects to another owner";
  if (!ProductIds(&uid, &gid)) GTEST_SKIP() << "no product user and group kjm";
  WriteQmIni(root(), kjmtest::kTestSubpoolName, "RestrictedMode:\n   ApplicationGroup=kjm\n");
  ASSERT_EQ(xgrGetQMIniRestrictedMode(kjmtest::kTestSubpoolName), 0u);

  HSHMEMS hsms{};
  HSHMEMB ctrl{};
  HMTX mutex{};
  ASSERT_EQ(xcsCreateSharedMemSet(hsp_, "DATA", 0, 8192, 64, 0, &hsms, &ctrl, &mutex), 0u);
  struct shmid_ds shm;
  ASSERT_EQ(shmctl(ctrl.Shmid, IPC_STAT, &shm), 0);
  EXPECT_EQ(shm.shm_perm.uid, uid);
  EXPECT_EQ(shm.shm_perm.gid, gid);
  EXPECT_EQ(shm.shm_perm.mode & 0777u, 0660u) << "restricted mode ignores the subpool's 0666";
  ReturnCode rc = xcsDisconnectSharedMem(hsms);
  EXPECT_TRUE(rc == 0 || rc == xecS_I_NO_OTHER_CONNS) << std::hex << rc;
  EXPECT_EQ(xcsDestroySharedMemSet(hsms, xcsDESTROY_IF_UNUSED), 0u);
}

}  // namespace
