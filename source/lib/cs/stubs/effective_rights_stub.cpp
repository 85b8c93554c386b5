// Stand-in for the effective-rights test of the platform wrappers, until they
// are complete: the owner, group or other bits for the effective user and groups.
#include <sys/stat.h>
#include <unistd.h>

#include "platform_wrappers.h"

extern "C" int xufCheckEffectiveRights(const char *path, uint32_t rights) noexcept {
  if (path == nullptr) return -1;
  if (rights == 0) return access(path, F_OK) == 0 ? 0 : -1;
  uid_t euid = geteuid();
  gid_t egid = getegid();
  gid_t groups[32];
  int count = getgroups(32, groups);
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (euid == 0) return 0;
  int shift;
  if (st.st_uid == euid) {
    shift = 6;
  } else {
    bool member = st.st_gid == egid;
    for (int i = 0; i < count && !member; ++i) member = groups[i] == st.st_gid;
    shift = member ? 3 : 0;
  }
  uint32_t have = (static_cast<uint32_t>(st.st_mode) >> shift) & 7u;
  return (have & rights) == (rights & 7u) ? 0 : -1;
}
