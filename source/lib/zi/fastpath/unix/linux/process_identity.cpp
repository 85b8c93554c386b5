/*
 * The fast path's view of who the process is (fast_path.h): the real,
 * effective and saved user and group ids as the kernel reports them, and
 * whether all of them are the product's user "kjm" and group "kjm". Nothing
 * the application passes takes part: a process that calls the queue manager
 * in place runs inside its trust.
 *
 * No locks; the lookups use the reentrant forms.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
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

}  // namespace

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
