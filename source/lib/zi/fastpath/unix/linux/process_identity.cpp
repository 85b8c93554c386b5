/*
 * The fast path's view of who the process is (fast_path.h): the real,
 * effective and saved user and group ids as the kernel reports them, and
 * whether all of them are the product's user "kjm" and group "kjm". Nothing
 * the application passes takes part: a process that calls the queue manager
 * in place runs inside its trust. And whether the calling thread's ids can
 * still change, so that a thread whose ids cannot is spared the two calls a
 * verb would otherwise make to see that they did not.
 *
 * No locks; the lookups use the reentrant forms.
 */
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../fast_path.h"

namespace {

constexpr const char *kProductName = "kjm";

bool user_named(uid_t uid, const char *name) {
  std::vector<char> buffer(4096);
  passwd entry{}, *found = nullptr;
  return getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
         std::strcmp(found->pw_name, name) == 0;
}

bool group_named(gid_t gid, const char *name) {
  std::vector<char> buffer(16384);
  group entry{}, *found = nullptr;
  return getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
         std::strcmp(found->gr_name, name) == 0;
}

// Whether a file of subordinate ids (newuidmap's and newgidmap's, "name or id:first:count" a line)
// gives the named user or group any; a file that cannot be read for another reason than its absence
// counts as giving some.
bool has_subordinate_ids(const char *file, const char *name, unsigned long id) {
  FILE *f = std::fopen(file, "re");
  if (f == nullptr) return errno != ENOENT;
  const std::string number = std::to_string(id);
  bool found = false;
  char line[512];
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    const char *colon = std::strchr(line, ':');
    if (colon == nullptr) continue;
    const std::string owner(line, static_cast<size_t>(colon - line));
    found = owner == name || owner == number;
  }
  std::fclose(f);
  return found;
}

// Whether the name service may hand out subordinate ids from elsewhere than the two files.
bool subordinate_ids_from_service() {
  FILE *f = std::fopen("/etc/nsswitch.conf", "re");
  if (f == nullptr) return errno != ENOENT;
  bool found = false;
  char line[512];
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    const char *p = line;
    while (*p == ' ' || *p == '\t') ++p;
    found = std::strncmp(p, "subid", 5) == 0;
  }
  std::fclose(f);
  return found;
}

}  // namespace

bool zifIdentityCanChange(const zifIdentity &id) noexcept {
  // Linux keeps the ids per thread and changes a thread's only by a call made on that thread (the C
  // library's set*id of a threaded process makes the call on every thread and ends the process when
  // one refuses). A thread without CAP_SETUID and CAP_SETGID in its permitted set, which only an exec
  // can widen, moves only among the ids it has: all the product's once admitted. The one way left
  // is a user namespace the product user owns whose map a privileged helper wrote with subordinate
  // ids: a product user that has any keeps the check.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (!id.Known || syscall(SYS_capget, &header, data) != 0) return true;
  constexpr uint32_t kChangeIds = (1u << CAP_SETUID) | (1u << CAP_SETGID);
  if ((data[0].permitted & kChangeIds) != 0) return true;
  return has_subordinate_ids("/etc/subuid", kProductName, id.Uid[0]) ||
         has_subordinate_ids("/etc/subgid", kProductName, id.Gid[0]) || subordinate_ids_from_service();
}

zifIdentity zifProcessIdentity() noexcept {
  zifIdentity id{};
  uid_t r = 0, e = 0, s = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  if (getresuid(&r, &e, &s) != 0 || getresgid(&rg, &eg, &sg) != 0) return id;
  id.Known = true;
  id.Uid[0] = r, id.Uid[1] = e, id.Uid[2] = s;
  id.Gid[0] = rg, id.Gid[1] = eg, id.Gid[2] = sg;
  return id;
}

bool zifIsProductIdentity(const zifIdentity &id) noexcept {
  if (!id.Known) return false;
  // Every one of the three ids: a saved root id would let the process become
  // anyone again after it was admitted.
  for (int i = 1; i < 3; ++i)
    if (id.Uid[i] != id.Uid[0] || id.Gid[i] != id.Gid[0]) return false;
  return user_named(id.Uid[0], kProductName) && group_named(id.Gid[0], kProductName);
}

bool zifSameIdentity(const zifIdentity &a, const zifIdentity &b) noexcept {
  return a.Known && b.Known && std::memcmp(a.Uid, b.Uid, sizeof a.Uid) == 0 &&
         std::memcmp(a.Gid, b.Gid, sizeof a.Gid) == 0;
}
