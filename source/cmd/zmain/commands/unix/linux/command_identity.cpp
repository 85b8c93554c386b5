/*
 * The control commands' identities and children, Linux layer
 * (command_identity.h).
 *
 * Everything the child of zslRunProgram needs is prepared before the fork:
 * between fork and exec it makes only system calls, as a child of a process
 * with threads (the signal monitor) may.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_identity.h"
#include "restricted_mode.h"
#include "unix/linux/database_lookups.h"

extern char **environ;

namespace {

constexpr int kExecFailed = 71;

}  // namespace

extern "C" int zslLookUpProductUser(zslProductUser *user) noexcept {
  struct passwd pw;
  std::vector<char> buffer;
  int e = xcsdb::LookUp(getpwnam_r, xgrPRODUCT_USER_NAME, _SC_GETPW_R_SIZE_MAX, &pw, &buffer);
  if (e != 0) return e;
  user->Uid = pw.pw_uid;
  user->Gid = pw.pw_gid;
  int count = zslMAX_PRODUCT_GROUPS;
  if (getgrouplist(xgrPRODUCT_USER_NAME, pw.pw_gid, user->Groups, &count) < 0) {
    // More groups than kept: the primary one is enough to run the product's programs.
    user->Groups[0] = pw.pw_gid;
    count = 1;
  }
  user->GroupCount = count;
  return 0;
}

extern "C" int zslLookUpApplicationGroup(const char *name, int *kjmMember) noexcept {
  struct group gr;
  std::vector<char> buffer;
  *kjmMember = 0;
  int e = xcsdb::LookUp(getgrnam_r, name, _SC_GETGR_R_SIZE_MAX, &gr, &buffer);
  if (e != 0) return e;
  if (gr.gr_mem == nullptr) return -1;
  for (char **m = gr.gr_mem; *m != nullptr; ++m)
    if (std::strcmp(*m, xgrPRODUCT_USER_NAME) == 0) *kjmMember = 1;
  return 0;
}

extern "C" int zslSaveIdentity(zslIdentity *identity) noexcept {
  identity->RealUser = getuid();
  identity->EffectiveUser = geteuid();
  identity->RealGroup = getgid();
  identity->EffectiveGroup = getegid();
  errno = 0;
  identity->GroupCount = getgroups(zslMAX_GROUPS, identity->Groups);
  return identity->GroupCount < 0 ? errno : 0;
}

extern "C" int zslSetUserIdRun(const zslIdentity *identity) noexcept {
  return identity->RealUser != identity->EffectiveUser ? 1 : 0;
}

extern "C" int zslBecomeUser(const zslProductUser *user) noexcept {
  errno = 0;
  if (setgroups(static_cast<size_t>(user->GroupCount), user->Groups) != 0 ||
      setresgid(user->Gid, user->Gid, static_cast<gid_t>(-1)) != 0 ||
      setresuid(user->Uid, user->Uid, static_cast<uid_t>(-1)) != 0)
    return errno;
  return 0;
}

extern "C" int zslBecomeRoot(void) noexcept {
  errno = 0;
  return setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0 ? 0 : errno;
}

extern "C" int zslRestoreIdentity(const zslIdentity *identity) noexcept {
  // Root first (the saved id allows it): only root may set the other ids back.
  errno = 0;
  if ((geteuid() != 0 && setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0) ||
      setgroups(static_cast<size_t>(identity->GroupCount), identity->Groups) != 0 ||
      setresgid(identity->RealGroup, identity->EffectiveGroup, static_cast<gid_t>(-1)) != 0 ||
      setresuid(identity->RealUser, identity->EffectiveUser, static_cast<uid_t>(-1)) != 0)
    return errno;
  return 0;
}

extern "C" int zslProgramExists(const char *path) noexcept {
  struct stat st;
  return path != nullptr && lstat(path, &st) == 0 ? 1 : 0;
}

extern "C" int zslWhyNotWritable(const char *directory, char *why, size_t length) noexcept {
  struct stat st;
  if (stat(directory, &st) != 0) {
    std::snprintf(why, length, "%s", errno == ENOENT ? "it does not exist" : std::strerror(errno));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::snprintf(why, length, "it is not a directory");
    return 1;
  }
  if (faccessat(AT_FDCWD, directory, W_OK | X_OK, AT_EACCESS) == 0) return 0;
  if (errno == EROFS) {
    std::snprintf(why, length, "it is on a file system mounted read-only");
    return 1;
  }
  // The owner and group by name where the databases know them, else by number.
  struct passwd pw;
  struct group gr;
  std::vector<char> userBuffer, groupBuffer;
  const std::string owner = xcsdb::LookUp(getpwuid_r, st.st_uid, _SC_GETPW_R_SIZE_MAX, &pw, &userBuffer) == 0
                                ? std::string(pw.pw_name)
                                : std::to_string(st.st_uid);
  const std::string group = xcsdb::LookUp(getgrgid_r, st.st_gid, _SC_GETGR_R_SIZE_MAX, &gr, &groupBuffer) == 0
                                ? std::string(gr.gr_name)
                                : std::to_string(st.st_gid);
  std::snprintf(why, length, "it is owned by user %s and group %s with mode %04o", owner.c_str(), group.c_str(),
                static_cast<unsigned>(st.st_mode & 07777));
  return 1;
}

extern "C" int zslRunProgram(const char *program, char *const argv[], const zslProductUser *asUser,
                             int *status) noexcept {
  errno = 0;
  const pid_t child = fork();
  if (child < 0) return errno;
  if (child == 0) {
    if (asUser != nullptr &&
        (setgroups(static_cast<size_t>(asUser->GroupCount), asUser->Groups) != 0 ||
         setresgid(asUser->Gid, asUser->Gid, asUser->Gid) != 0 ||
         setresuid(asUser->Uid, asUser->Uid, asUser->Uid) != 0))
      _exit(kExecFailed);
    execve(program, argv, environ);
    _exit(kExecFailed);
  }
  int wstatus = 0;
  pid_t r;
  do {
    r = waitpid(child, &wstatus, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    *status = kExecFailed;
  } else if (WIFEXITED(wstatus)) {
    *status = WEXITSTATUS(wstatus);
  } else {
    *status = 128 + (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
  }
  return 0;
}
