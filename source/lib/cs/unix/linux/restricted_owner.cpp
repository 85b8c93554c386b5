/*
 * Restricted mode, Linux layer: membership of the application group, and the
 * hand-over of System V segments and semaphore sets to the product user and the
 * application group (IPC_SET).
 *
 * The ids of the application group and of the product user are process-wide,
 * -1 while unknown; a failed look-up is tried again at the next call, a found id
 * is kept for the life of the process. No lock: two threads that look up at
 * once find the same answer.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "control_blocks.h"
#include "platform_wrappers.h"
#include "restricted_mode.h"
#include "trace.h"
#include "unix/linux/database_lookups.h"

namespace {

std::atomic<int64_t> applicationGid{-1};
std::atomic<int64_t> productUid{-1};

// A found entry, or false.
template <typename Entry, typename Key, typename Lookup>
bool look_up(Lookup lookup, Key key, Entry *entry, std::vector<char> *buffer, int sysconfName) {
  return xcsdb::LookUp(lookup, key, sysconfName, entry, buffer) == 0;
}

// set_app_gid: only a process that has read the setting knows the group's name.
void set_app_gid() {
  if (applicationGid != -1 || CSCtrl == nullptr || CSCtrl->QMIniRead != 1 ||
      CSCtrl->ApplicationGroup[0] == '\0')
    return;
  struct group gr;
  std::vector<char> buffer;
  if (look_up(xcsGetgrnam, static_cast<const char *>(CSCtrl->ApplicationGroup), &gr, &buffer, _SC_GETGR_R_SIZE_MAX))
    applicationGid = gr.gr_gid;
}

void set_kjm_uid() {
  if (productUid != -1) return;
  struct passwd pw;
  std::vector<char> buffer;
  if (look_up(xcsGetpwnam, static_cast<const char *>(xgrPRODUCT_USER_NAME), &pw, &buffer, _SC_GETPW_R_SIZE_MAX))
    productUid = pw.pw_uid;
}

union SemControl {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

void trace_outcome(const char *what, int id, int rc, int error) {
  char text[128];
  std::snprintf(text, sizeof text, "%s  %s %d rc %d errno %d", what,
                std::strcmp(what, "xgrChangeSemOwner") == 0 ? "semid" : "shmid", id, rc, error);
  xtr_text(text);
}

}  // namespace

extern "C" int xgrProcessInGroup(uint32_t real, const char *group) noexcept {
  if (group == nullptr || group[0] == '\0') return 0;
  const gid_t gid = real != 0 ? getgid() : getegid();
  const uid_t uid = real != 0 ? getuid() : geteuid();
  std::vector<char> buffer;
  struct group gr;
  if (look_up(xcsGetgrgid, gid, &gr, &buffer, _SC_GETGR_R_SIZE_MAX) && std::strcmp(gr.gr_name, group) == 0) return 1;
  struct passwd pw;
  if (!look_up(xcsGetpwuid, uid, &pw, &buffer, _SC_GETPW_R_SIZE_MAX)) return 0;
  const std::string user = pw.pw_name;
  if (!look_up(xcsGetgrnam, group, &gr, &buffer, _SC_GETGR_R_SIZE_MAX)) return 0;
  for (char **m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
    if (user == *m) return 1;
  return 0;
}

extern "C" int xgrChangeSemOwner(int semid, uint32_t mode) noexcept {
  set_app_gid();
  set_kjm_uid();
  int rc = -1, error = 0;
  if (applicationGid != -1 && productUid != -1) {
    struct semid_ds ds;
    SemControl arg;
    arg.buf = &ds;
    errno = 0;
    rc = semctl(semid, 0, IPC_STAT, arg);
    if (rc == 0) {
      ds.sem_perm.uid = static_cast<uid_t>(productUid);
      ds.sem_perm.gid = static_cast<gid_t>(applicationGid);
      ds.sem_perm.mode = static_cast<unsigned short>(mode & 0777u);
      errno = 0;
      rc = semctl(semid, 0, IPC_SET, arg);
    }
    error = errno;
  }
  trace_outcome("xgrChangeSemOwner", semid, rc, error);
  return rc;
}

extern "C" int xgrChangeShmOwner(int shmid, uint32_t mode) noexcept {
  set_app_gid();
  set_kjm_uid();
  int rc = -1, error = 0;
  if (applicationGid != -1 && productUid != -1) {
    struct shmid_ds ds;
    errno = 0;
    rc = shmctl(shmid, IPC_STAT, &ds);
    if (rc == 0) {
      ds.shm_perm.uid = static_cast<uid_t>(productUid);
      ds.shm_perm.gid = static_cast<gid_t>(applicationGid);
      ds.shm_perm.mode = static_cast<unsigned short>(mode & 0777u);
      errno = 0;
      rc = shmctl(shmid, IPC_SET, &ds);
    }
    error = errno;
  }
  trace_outcome("xgrChangeShmOwner", shmid, rc, error);
  return rc;
}
