// The product user of the tests' processes (product_user.h).
#include "product_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kjmtest {

namespace {

constexpr const char *kUser = "kjm";

std::string read_file(const char *path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  std::string text = s.str();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// A copy of the file with the lines added, bound over it in this mount namespace.
std::string bind_copy(const char *target, const std::string &added) {
  char name[] = "/tmp/kjmtest-etc.XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return std::string("mkstemp: ") + std::strerror(errno);
  const std::string text = read_file(target) + added;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  fchmod(fd, 0644);
  close(fd);
  std::string failure;
  if (!written) failure = "the copy of " + std::string(target) + " could not be written";
  else if (mount(name, target, nullptr, MS_BIND, nullptr) != 0)
    failure = std::string("bind mount over ") + target + ": " + std::strerror(errno);
  // The mount holds the file; its name is not needed any more.
  unlink(name);
  return failure;
}

// The first id, counting down from 999, that neither a user nor a group has.
unsigned free_id() {
  for (unsigned id = 999; id >= 100; --id)
    if (getpwuid(id) == nullptr && getgrgid(id) == nullptr) return id;
  return 0;
}

// The first group id from start up that no group has.
unsigned free_gid(unsigned start) {
  while (getgrgid(start) != nullptr) ++start;
  return start;
}

}  // namespace

bool ProductUser(uid_t *uid, gid_t *gid) {
  const struct passwd *pw = getpwnam(kUser);
  if (pw == nullptr) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

std::string ProvideProductUser(const std::vector<TestGroup> &groups, const std::vector<TestUser> &testUsers) {
  const bool haveUser = getpwnam(kUser) != nullptr;
  if (haveUser && groups.empty() && testUsers.empty()) return "";
  if (geteuid() != 0) return "only root can add the user kjm for its tests";
  std::string users, groupLines;
  if (!haveUser) {
    const unsigned id = free_id();
    if (id == 0) return "no free id for the user kjm";
    users = std::string(kUser) + ":x:" + std::to_string(id) + ":" + std::to_string(id) + "::/var/kjm:/usr/sbin/nologin\n";
    if (getgrnam(kUser) == nullptr) groupLines = std::string(kUser) + ":x:" + std::to_string(id) + ":\n";
  }
  for (const TestUser &u : testUsers)
    users += u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.gid) +
             "::/nonexistent:/usr/sbin/nologin\n";
  unsigned gid = 60000;
  for (const TestGroup &g : groups) {
    std::string members;
    for (const std::string &m : g.members) members += (members.empty() ? "" : ",") + m;
    gid = free_gid(gid);
    groupLines += g.name + ":x:" + std::to_string(gid++) + ":" + members + "\n";
  }
  if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of its own: ") + std::strerror(errno);
  // What is mounted here must not show outside, nor the other way round.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mounts not made private: ") + std::strerror(errno);
  std::string failure;
  if (!users.empty()) failure = bind_copy("/etc/passwd", users);
  if (failure.empty() && !groupLines.empty()) failure = bind_copy("/etc/group", groupLines);
  return failure;
}

bool GiveToProductUser(const std::string &path) {
  uid_t uid;
  gid_t gid;
  return ProductUser(&uid, &gid) && chown(path.c_str(), uid, gid) == 0;
}

}  // namespace kjmtest
