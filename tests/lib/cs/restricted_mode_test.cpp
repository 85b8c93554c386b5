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

#include "control_blocks.h"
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
