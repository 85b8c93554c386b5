/*
 * The password and group databases on Linux (user_database.h): getpwnam_r,
 * getpwuid_r, getgrgid_r and getgrnam_r with buffers sized by sysconf and
 * grown on ERANGE, and getgrouplist() for the groups that list a user, which
 * asks the system's name services in one call instead of a scan of the whole
 * group file and keeps no scan position of its own, so concurrent callers do
 * not disturb each other. No lock is taken here.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "unix/linux/database_lookups.h"
#include "user_database.h"

namespace {

int answer(int found) { return found == -1 ? zfuDB_NOT_KNOWN : found; }

int primary_group_of_user(const char *user, uint32_t *gid) {
  passwd entry{};
  std::vector<char> buffer;
  const int found = xcsdb::LookUp(getpwnam_r, user, _SC_GETPW_R_SIZE_MAX, &entry, &buffer);
  if (found == 0) *gid = static_cast<uint32_t>(entry.pw_gid);
  return answer(found);
}

int name_of_uid(uint32_t uid, std::string *name) {
  passwd entry{};
  std::vector<char> buffer;
  const int found = xcsdb::LookUp(getpwuid_r, static_cast<uid_t>(uid), _SC_GETPW_R_SIZE_MAX, &entry, &buffer);
  if (found == 0) *name = entry.pw_name;
  return answer(found);
}

int name_of_gid(uint32_t gid, std::string *name) {
  group entry{};
  std::vector<char> buffer;
  const int found = xcsdb::LookUp(getgrgid_r, static_cast<gid_t>(gid), _SC_GETGR_R_SIZE_MAX, &entry, &buffer);
  if (found == 0) *name = entry.gr_name;
  return answer(found);
}

int group_exists(const char *name) {
  group entry{};
  std::vector<char> buffer;
  return answer(xcsdb::LookUp(getgrnam_r, name, _SC_GETGR_R_SIZE_MAX, &entry, &buffer));
}

int member_groups(const char *user, uint32_t primaryGid, std::vector<std::string> *groups) {
  std::vector<gid_t> gids(32);
  for (;;) {
    int count = static_cast<int>(gids.size());
    if (getgrouplist(user, static_cast<gid_t>(primaryGid), gids.data(), &count) >= 0) {
      gids.resize(static_cast<size_t>(count));
      break;
    }
    // Too small: count says how many there are.
    if (count <= static_cast<int>(gids.size()) || count > 65536) return ERANGE;
    gids.resize(static_cast<size_t>(count));
  }
  for (gid_t gid : gids) {
    std::string name;
    const int found = name_of_gid(gid, &name);
    if (found == 0) {
      groups->push_back(name);
    } else if (found != zfuDB_NOT_KNOWN) {
      return found;
    }
  }
  return 0;
}

constexpr zfuUserDatabase kSystem = {primary_group_of_user, name_of_uid, name_of_gid, group_exists, member_groups};

std::atomic<const zfuUserDatabase *> installed{&kSystem};

}  // namespace

const zfuUserDatabase &zfuDatabase() { return *installed.load(std::memory_order_acquire); }

void zfuSetUserDatabase(const zfuUserDatabase *database) {
  installed.store(database != nullptr ? database : &kSystem, std::memory_order_release);
}

const zfuUserDatabase &zfuSystemDatabase() { return kSystem; }
