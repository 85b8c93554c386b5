/*
 * Directory primitives of the queue manager trees, Linux layer: make, test,
 * empty and remove directories, set their modes and owners.
 *
 * Removal never follows a symbolic link: a directory is opened with O_NOFOLLOW
 * and its entries are examined with fstatat(AT_SYMLINK_NOFOLLOW) and removed
 * with unlinkat relative to it, so a link planted in a tree (by a user who can
 * write ssem or errors, say) is removed itself and what it names is left alone.
 * Modes and owners are set through a descriptor opened the same way.
 *
 * No locks. A removal that dies half-way leaves part of the tree; deleting the
 * tree again finishes it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "directory_tree.h"
#include "ffst.h"
#include "os_error_reports.h"
#include "platform_wrappers.h"
#include "restricted_mode.h"
#include "trace.h"
#include "unix/linux/database_lookups.h"

namespace {

// Deeper than any tree of the system; a deeper one is not ours to walk.
constexpr int kMaxDepth = 64;
constexpr int kNoFollowDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_dot(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

void trace_errno(int error) {
  char text[32];
  std::snprintf(text, sizeof text, "errno:%d", error);
  xtr_text(text);
}

// Removes everything inside the directory open at fd. 0, or the last errno.
int empty_at(int fd, int depth) {
  errno = 0;
  int copy = dup(fd);
  if (copy < 0) return errno;
  DIR *dir = fdopendir(copy);
  if (dir == nullptr) {
    int e = errno;
    close(copy);
    return e;
  }
  int failure = 0;
  for (;;) {
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failure = errno;
      break;
    }
    const char *name = entry->d_name;
    if (is_dot(name)) continue;
    struct stat st;
    errno = 0;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) failure = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxDepth) {
        failure = ELOOP;
        continue;
      }
      errno = 0;
      int sub = openat(fd, name, kNoFollowDir);
      if (sub < 0) {
        failure = errno;
        continue;
      }
      int r = empty_at(sub, depth + 1);
      close(sub);
      if (r != 0) failure = r;
      errno = 0;
      if (unlinkat(fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) failure = errno;
    } else {
      errno = 0;
      if (unlinkat(fd, name, 0) != 0 && errno != ENOENT) failure = errno;
    }
  }
  closedir(dir);
  return failure;
}

// Splits "a/b/c" into its components, dropping empty ones.
std::vector<std::string> components(const char *relative) {
  std::vector<std::string> parts;
  std::string part;
  for (const char *p = relative;; ++p) {
    if (*p == '/' || *p == '\0') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
      if (*p == '\0') break;
    } else {
      part += *p;
    }
  }
  return parts;
}

// Deletes the entry name of the directory open at parent with its contents.
ReturnCode delete_entry(int parent, const char *name, const char *path) {
  ReturnCode rc = 0;
  struct stat st;
  errno = 0;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      trace_errno(errno);
      rc = lpiRC_FILE_TREE_DELETION_ERROR;
    }
  } else if (S_ISLNK(st.st_mode)) {
    errno = 0;
    if (unlinkat(parent, name, 0) != 0 && errno != ENOENT) {
      zutFFSTOnOSError(errno, 33, xtrFID_INDEX(KJFN_zutDeleteDirectory), 1, "unlink", path);
      rc = lpiRC_FILE_TREE_DELETION_ERROR;
    }
  } else if (S_ISDIR(st.st_mode)) {
    errno = 0;
    int fd = openat(parent, name, kNoFollowDir);
    int r = fd < 0 ? errno : empty_at(fd, 0);
    if (fd >= 0) close(fd);
    if (r != 0) {
      trace_errno(r);
      rc = lpiRC_FILE_TREE_DELETION_ERROR;
    }
    errno = 0;
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && errno != EBUSY &&
        errno != ENOTDIR && rc == 0) {
      zutFFSTOnOSError(errno, 33, xtrFID_INDEX(KJFN_zutDeleteDirectory), 2, "rmdir", path);
      rc = lpiRC_FILE_TREE_DELETION_ERROR;
    }
  }
  // Anything else in the place of a directory stays, as rmdir would leave it.
  return rc;
}

}  // namespace

extern "C" ReturnCode zutiDeleteBelow(const char *base, const char *relative) noexcept {
  ReturnCode rc = 0;
  std::vector<std::string> parts = components(relative);
  std::string path = std::string(base) + "/" + relative;
  errno = 0;
  int fd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // Nothing there to delete.
    if (errno != ENOENT && errno != ENOTDIR) {
      trace_errno(errno);
      rc = lpiRC_FILE_TREE_DELETION_ERROR;
    }
    return rc;
  }
  for (size_t i = 0; i + 1 < parts.size() && fd >= 0; ++i) {
    errno = 0;
    int next = openat(fd, parts[i].c_str(), kNoFollowDir);
    int e = errno;
    close(fd);
    fd = next;
    // A link or a file on the way: nothing of ours lies below it.
    if (fd < 0 && e != ENOENT && e != ENOTDIR && e != ELOOP) {
      trace_errno(e);
      rc = lpiRC_FILE_TREE_DELETION_ERROR;
    }
  }
  if (fd >= 0) {
    if (!parts.empty()) rc = delete_entry(fd, parts.back().c_str(), path.c_str());
    close(fd);
  }
  return rc;
}

extern "C" ReturnCode zutiSetDirectoryMode(const char *path, uint32_t mode, FunctionId fid,
                                           uint32_t probe) noexcept {
  ReturnCode rc = 0;
  errno = 0;
  int fd = open(path, kNoFollowDir);
  if (fd < 0 || fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    zutFFSTOnOSError(errno, xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), probe, "chmod", path);
    rc = lpiRC_FILE_TREE_CREATION_ERROR;
  }
  if (fd >= 0) close(fd);
  return rc;
}

extern "C" ReturnCode zutCheckDirectory(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_zutCheckDirectory);
  struct stat st;
  errno = 0;
  ReturnCode rc = stat(path, &st) == 0 ? 0u : static_cast<ReturnCode>(zrcS_MISSING_DIRECTORY);
  xtrFNC_EXIT(KJFN_zutCheckDirectory, rc);
  return rc;
}

extern "C" ReturnCode zutCheckForEmptyDirectory(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_zutCheckForEmptyDirectory);
  ReturnCode rc = lpiRC_OS_OBJECT_EXISTS;
  errno = 0;
  int fd = open(path, kNoFollowDir);
  DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr && fd >= 0) close(fd);
  if (dir != nullptr) {
    bool other = false;
    while (struct dirent *entry = readdir(dir))
      if (!is_dot(entry->d_name) && std::strcmp(entry->d_name, "lost+found") != 0) other = true;
    closedir(dir);
    if (!other) rc = 0;
  }
  xtrFNC_EXIT(KJFN_zutCheckForEmptyDirectory, rc);
  return rc;
}

extern "C" ReturnCode zutCreateDirectory(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_zutCreateDirectory);
  ReturnCode rc = 0;
  errno = 0;
  if (mkdir(path, zutMODE_DIRECTORY) != 0) {
    int e = errno;
    struct stat st;
    if (e == EEXIST) {
      // Only a real, empty directory is taken over; a link in its place is not.
      if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || zutCheckForEmptyDirectory(path) != 0)
        rc = lpiRC_OS_OBJECT_EXISTS;
    } else {
      zutFFSTOnOSError(e, 33, xtrFID_INDEX(KJFN_zutCreateDirectory), 1, "mkdir", path);
      rc = lpiRC_FILE_TREE_CREATION_ERROR;
    }
  }
  // The umask must not narrow the mode the queue manager's users rely on.
  if (rc == 0) rc = zutiSetDirectoryMode(path, zutMODE_DIRECTORY, KJFN_zutCreateDirectory, 2);
  xtrFNC_EXIT(KJFN_zutCreateDirectory, rc);
  return rc;
}

extern "C" ReturnCode zutiCreateNewDirectory(const char *path, uint32_t takeOverEmpty, uint32_t *made) noexcept {
  ReturnCode rc = 0;
  *made = 0;
  errno = 0;
  if (mkdir(path, zutMODE_DIRECTORY) == 0) {
    *made = 1;
  } else if (errno == EEXIST) {
    struct stat st;
    if (takeOverEmpty == 0 || lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || zutCheckForEmptyDirectory(path) != 0)
      rc = lpiRC_OS_OBJECT_EXISTS;
  } else {
    zutFFSTOnOSError(errno, 33, xtrFID_INDEX(KJFN_zutCreateDirectory), 1, "mkdir", path);
    rc = lpiRC_FILE_TREE_CREATION_ERROR;
  }
  if (rc == 0) rc = zutiSetDirectoryMode(path, zutMODE_DIRECTORY, KJFN_zutCreateDirectory, 2);
  return rc;
}

extern "C" ReturnCode zutEmptyDirectory(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_zutEmptyDirectory);
  ReturnCode rc = 0;
  errno = 0;
  int fd = open(path, kNoFollowDir);
  int r = fd < 0 ? (errno == ENOENT ? 0 : errno) : empty_at(fd, 0);
  if (fd >= 0) close(fd);
  if (r != 0) {
    trace_errno(r);
    rc = lpiRC_FILE_TREE_DELETION_ERROR;
  }
  xtrFNC_EXIT(KJFN_zutEmptyDirectory, rc);
  return rc;
}

extern "C" ReturnCode zutDeleteDirectory(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_zutDeleteDirectory);
  std::string whole = path;
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  const size_t slash = whole.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
  std::string last = slash == std::string::npos ? whole : whole.substr(slash + 1);
  ReturnCode rc = last.empty() || is_dot(last.c_str()) ? static_cast<ReturnCode>(lpiRC_FILE_TREE_DELETION_ERROR)
                                                        : zutiDeleteBelow(parent.c_str(), last.c_str());
  xtrFNC_EXIT(KJFN_zutDeleteDirectory, rc);
  return rc;
}

namespace {

// The directories restricted mode changes, each opened without following a link.
struct GroupTree {
  int Root = -1, Ssem = -1, Ipcc = -1, IpccSsem = -1;
  ~GroupTree() {
    for (int fd : {IpccSsem, Ipcc, Ssem, Root})
      if (fd >= 0) close(fd);
  }
  // 0, or the errno of the first directory that could not be opened with its path in *failed.
  int Open(const std::string &root, std::string *failed) {
    errno = 0;
    Root = open(root.c_str(), kNoFollowDir);
    if (Root < 0) return *failed = root, errno;
    Ssem = openat(Root, "ssem", kNoFollowDir);
    if (Ssem < 0) return *failed = root + "/ssem", errno;
    Ipcc = openat(Root, "@ipcc", kNoFollowDir);
    if (Ipcc < 0) return *failed = root + "/@ipcc", errno;
    IpccSsem = openat(Ipcc, "ssem", kNoFollowDir);
    if (IpccSsem < 0) return *failed = root + "/@ipcc/ssem", errno;
    return 0;
  }
};

bool identify(int fd, zutDirectoryIdentity *id) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  id->Device = static_cast<uint64_t>(st.st_dev);
  id->Inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool same(const zutDirectoryIdentity &a, const zutDirectoryIdentity &b) {
  return a.Device == b.Device && a.Inode == b.Inode;
}

void report_group_call(uint32_t probe, int error, const char *call, const std::string &path) {
  char reason[128] = "";
  (void)xcsStrerror(error, reason, sizeof reason);
  reason[sizeof reason - 1] = '\0';
  xcsFFST(33, xtrFID_INDEX(KJFN_zutSetGroupId), probe, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsInserts(static_cast<uint32_t>(error), 0, reason, call, path.c_str()),
          xcsDumpList({{call, path.c_str(), static_cast<uint32_t>(path.size() + 1)}}), xcsFFST_OPT_SYSTEM_CALL, 0);
}

}  // namespace

extern "C" ReturnCode zutIdentifyGroupTree(const char *qmDirectoryPath, zutGroupTreeIdentity *identity) noexcept {
  xtrFNC_ENTRY(KJFN_zutSetGroupId);
  ReturnCode rc = lpiRC_FILE_TREE_CREATION_ERROR;
  GroupTree tree;
  std::string failed;
  if (qmDirectoryPath != nullptr && identity != nullptr && tree.Open(qmDirectoryPath, &failed) == 0 &&
      identify(tree.Root, &identity->Root) && identify(tree.Ssem, &identity->Ssem) &&
      identify(tree.Ipcc, &identity->Ipcc) && identify(tree.IpccSsem, &identity->IpccSsem))
    rc = 0;
  xtrFNC_EXIT(KJFN_zutSetGroupId, rc);
  return rc;
}

extern "C" ReturnCode zutSetGroupId(const char *qmDirectoryPath, const char *group) noexcept {
  return zutSetGroupIdOfTree(qmDirectoryPath, group, nullptr);
}

extern "C" ReturnCode zutSetGroupIdOfTree(const char *qmDirectoryPath, const char *group,
                                          const zutGroupTreeIdentity *made) noexcept {
  xtrFNC_ENTRY(KJFN_zutSetGroupId);
  ReturnCode rc = 0;
  char text[2 * 1100];
  std::snprintf(text, sizeof text, "zutSetGroupId  %s  %s ", qmDirectoryPath, group);
  xtr_text(text);
  const std::string root = qmDirectoryPath;
  GroupTree tree;
  std::string failed;
  if (int e = tree.Open(root, &failed); e != 0) {
    report_group_call(1, e, "open", failed);
    rc = KJRC_UNEXPECTED_ERROR;
  }
  if (rc == 0 && made != nullptr) {
    // A directory put in the place of one this process made (a link, another
    // directory) is not ours to hand to the group, whatever it is.
    zutGroupTreeIdentity now{};
    if (!identify(tree.Root, &now.Root) || !identify(tree.Ssem, &now.Ssem) || !identify(tree.Ipcc, &now.Ipcc) ||
        !identify(tree.IpccSsem, &now.IpccSsem) || !same(now.Root, made->Root) || !same(now.Ssem, made->Ssem) ||
        !same(now.Ipcc, made->Ipcc) || !same(now.IpccSsem, made->IpccSsem)) {
      xcsFFST(33, xtrFID_INDEX(KJFN_zutSetGroupId), 6, xecF_E_INVALID_PARAMETER_VALUE,
              xcsInserts(0, 0, "a directory of the tree is not the one made", qmDirectoryPath),
              xcsDumpList({{"made", made, sizeof *made}, {"found", &now, sizeof now}}), 0, 0);
      rc = KJRC_UNEXPECTED_ERROR;
    }
  }
  struct group gr;
  struct passwd pw;
  std::vector<char> grBuffer, pwBuffer;
  if (rc == 0) {
    if (int e = xcsdb::LookUp(xcsGetgrnam, group, _SC_GETGR_R_SIZE_MAX, &gr, &grBuffer); e != 0) {
      xcsFFST(33, xtrFID_INDEX(KJFN_zutSetGroupId), 2, xecF_E_UNEXPECTED_SYSTEM_RC,
              xcsInserts(static_cast<uint32_t>(e), 0, group),
              xcsDumpList({{"getgrnam for Group", group, static_cast<uint32_t>(std::strlen(group) + 1)}}),
              xcsFFST_OPT_SYSTEM_CALL, 0);
      rc = KJRC_UNEXPECTED_ERROR;
    }
  }
  if (rc == 0) {
    if (int e = xcsdb::LookUp(xcsGetpwnam, xgrPRODUCT_USER_NAME, _SC_GETPW_R_SIZE_MAX, &pw, &pwBuffer); e != 0) {
      xcsFFST(33, xtrFID_INDEX(KJFN_zutSetGroupId), 3, xecF_E_UNEXPECTED_SYSTEM_RC,
              xcsInserts(static_cast<uint32_t>(e), 0, xgrPRODUCT_USER_NAME),
              xcsDumpList({{"getpwnam for Owner", xgrPRODUCT_USER_NAME, 4}}), xcsFFST_OPT_SYSTEM_CALL, 0);
      rc = KJRC_UNEXPECTED_ERROR;
    }
  }
  errno = 0;
  if (rc == 0 && fchmod(tree.Ssem, static_cast<mode_t>(zutMODE_GROUP_SSEM)) != 0) {
    report_group_call(5, errno, "chmod", root + "/ssem");
    rc = KJRC_UNEXPECTED_ERROR;
  }
  // Owner first: a change of owner may clear the set-group-id bit.
  errno = 0;
  if (rc == 0 && fchown(tree.IpccSsem, pw.pw_uid, gr.gr_gid) != 0) {
    report_group_call(4, errno, "chown", root + "/@ipcc/ssem");
    rc = KJRC_UNEXPECTED_ERROR;
  }
  errno = 0;
  if (rc == 0 && fchmod(tree.IpccSsem, static_cast<mode_t>(zutMODE_GROUP_IPCC_SSEM)) != 0) {
    report_group_call(5, errno, "chmod", root + "/@ipcc/ssem");
    rc = KJRC_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_zutSetGroupId, rc);
  return rc;
}
