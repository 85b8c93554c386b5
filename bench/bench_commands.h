// For the benchmarks that run the control commands (crtkjm, dltkjm): System V
// objects of the benchmark's own, which end with it (the command locks outlive
// their commands by design), the product user kjm the commands work as
// (tests/harness/product_user.h), and a data root that user may write.
#ifndef BENCH_COMMANDS_H
#define BENCH_COMMANDS_H

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_root.h"
#include "product_user.h"

namespace kjmbench {

// First thing in main, while the process has one thread.
inline void PrepareForCommands(const char *program) {
  if (unshare(CLONE_NEWIPC) != 0) std::fprintf(stderr, "%s: note: no System V namespace of its own\n", program);
  if (const std::string why = kjmtest::ProvideProductUser(); !why.empty())
    std::fprintf(stderr, "%s: note: the product user kjm is not known: %s\n", program, why.c_str());
}

// The data root, its kjs.ini and the directories the commands make theirs in, given to kjm
// as an installed product's are (those that exist).
inline bool GiveRootToCommands(const std::string &root) {
  if (!kjmtest::GiveToProductUser(root) || !kjmtest::GiveToProductUser(root + "/kjs.ini")) return false;
  for (const char *d : {"/qmgrs", "/log", "/exits", "/errors"})
    if (access((root + d).c_str(), F_OK) == 0 && !kjmtest::GiveToProductUser(root + d)) return false;
  return true;
}

// A benchmark started as root runs as the product's user and group, as a fast-path application must
// (and a listener whose agents take the fast path). Whether the process is that user now.
inline bool BecomeProductUser() {
  const passwd *pw = getpwnam("kjm");
  const group *gr = getgrnam("kjm");
  if (pw == nullptr || gr == nullptr) return false;
  if (geteuid() == pw->pw_uid && getegid() == gr->gr_gid) return true;
  if (geteuid() != 0) return false;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = gr->gr_gid;
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

}  // namespace kjmbench

#endif
