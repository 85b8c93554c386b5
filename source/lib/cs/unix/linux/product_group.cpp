/*
 * Lookups of the product group and its members, and the ownership given to the
 * files and System V objects that only the owner and the group may use.
 *
 * The group is looked up once per process; the answer is kept for the life of
 * the process (a group created later is seen by processes started later).
 * No locks beyond the one-time initialisation; nothing is shared.
 */
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "product_group.h"

namespace {

pthread_once_t groupOnce = PTHREAD_ONCE_INIT;
bool groupExists = false;
gid_t groupId = 0;
std::vector<std::string> *groupMembers = nullptr;

void look_up_group() {
  std::vector<char> buffer(16384);
  struct group gr;
  struct group *result = nullptr;
  for (;;) {
    int e = getgrnam_r(xcsPRODUCT_GROUP_NAME, &gr, buffer.data(), buffer.size(), &result);
    if (e == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  if (result == nullptr) return;
  groupExists = true;
  groupId = gr.gr_gid;
  groupMembers = new (std::nothrow) std::vector<std::string>();
  if (groupMembers != nullptr)
    for (char **m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) groupMembers->emplace_back(*m);
}

}  // namespace

extern "C" int xcsProductGroup(gid_t *gid) noexcept {
  pthread_once(&groupOnce, look_up_group);
  if (groupExists && gid != nullptr) *gid = groupId;
  return groupExists ? 1 : 0;
}

extern "C" int xcsIsProductGroupMember(uid_t uid) noexcept {
  if (uid == 0) return 1;
  gid_t gid;
  if (!xcsProductGroup(&gid)) return 0;
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd *result = nullptr;
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
    return 0;
  if (pw.pw_gid == gid) return 1;
  if (groupMembers != nullptr)
    for (const std::string &m : *groupMembers)
      if (m == pw.pw_name) return 1;
  return 0;
}

extern "C" int xcsIsAdministratorName(const char *name) noexcept {
  if (name == nullptr || *name == '\0') return 0;
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd *result = nullptr;
  if (getpwnam_r(name, &pw, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) return 0;
  return xcsIsAdministratorUid(pw.pw_uid);
}

extern "C" int xcsIsAdministratorUid(uid_t uid) noexcept {
  return uid == geteuid() || xcsIsProductGroupMember(uid) ? 1 : 0;
}

extern "C" void xcsSetProductAccess(int fd, mode_t mode) noexcept {
  gid_t gid;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) return;  // not ours to change
  if (xcsProductGroup(&gid)) {
    if (st.st_gid != gid && fchown(fd, static_cast<uid_t>(-1), gid) != 0)
      mode &= ~static_cast<mode_t>(070);  // the group could not be given: keep it to the owner
  } else {
    mode &= ~static_cast<mode_t>(070);
  }
  (void)fchmod(fd, mode);
}

extern "C" int xcsProductIpcMode(void) noexcept { return xcsProductGroup(nullptr) ? 0660 : 0600; }

namespace {

// The product group's id when this process may give objects to it.
bool may_give_to_group(gid_t *gid) {
  return xcsProductGroup(gid) && xcsIsProductGroupMember(geteuid());
}

}  // namespace

extern "C" void xcsGiveFileToProductGroup(int fd) noexcept {
  gid_t gid;
  struct stat st;
  if (!may_give_to_group(&gid) || fstat(fd, &st) != 0 || st.st_uid != geteuid() || st.st_gid == gid)
    return;
  (void)fchown(fd, static_cast<uid_t>(-1), gid);
}

extern "C" void xcsGiveIpcToProductGroup(int kind, int id) noexcept {
  gid_t gid;
  if (!may_give_to_group(&gid)) return;
  if (kind == 'm') {
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_perm.gid == gid) return;
    ds.shm_perm.gid = gid;
    (void)shmctl(id, IPC_SET, &ds);
  } else if (kind == 's') {
    struct semid_ds ds;
    if (semctl(id, 0, IPC_STAT, &ds) != 0 || ds.sem_perm.gid == gid) return;
    ds.sem_perm.gid = gid;
    (void)semctl(id, 0, IPC_SET, &ds);
  }
}
