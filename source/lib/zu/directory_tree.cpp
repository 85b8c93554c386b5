/*
 * The machine and queue manager directory trees (directory_tree.h): their
 * layout and modes, the choice of a free directory name for a new queue
 * manager, and the creation, check and deletion of the trees.
 *
 * No locks: the create and delete commands run one at a time per queue
 * manager. Trees that are only completed (the machine tree, missing parts of a
 * queue manager's) may be completed by several commands at once, before any
 * lock is taken: a directory another made meanwhile counts as made. A creation that fails removes what it made of the tree; a deletion
 * that fails leaves what it could not remove and is simply run again.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "directory_tree.h"
#include "os_error_reports.h"
#include "queue_manager_names.h"
#include "trace.h"

namespace {

struct TreeEntry {
  const char *path;  // below the tree's top directory
  uint32_t mode;     // 0: the plain directory mode
};

// A queue manager's directory, in the order of creation.
constexpr TreeEntry kQMTree[] = {
    {"dce", 0},          {"plugcomp", 0},
    {"isem", 0},         {"esem", 0},
    {"msem", 0},         {"ssem", zutMODE_SHARED_WRITE},
    {"shmem", 0},        {"shmem/PerQUEUE", 0},
    {"startprm", 0},     {"errors", zutMODE_SHARED_WRITE},
    {"auth", 0},         {"auth/queues", 0},
    {"auth/queues/@MANGLED", 0}, {"auth/procdef", 0},
    {"auth/procdef/@MANGLED", 0}, {"auth/namelist", 0},
    {"auth/namelist/@MANGLED", 0}, {"auth/qmanager", 0},
    {"auth/qmanager/@MANGLED", 0},
};

// The IPC subpool's directory D/@ipcc.
constexpr TreeEntry kIPCCTree[] = {
    {"isem", 0}, {"esem", 0}, {"msem", 0}, {"ssem", zutMODE_SHARED_WRITE}, {"shmem", 0}, {"shmem/PerQUEUE", 0},
};

// The machine-wide subpool's directory R/qmgrs/@SYSTEM.
constexpr TreeEntry kSystemTree[] = {
    {"isem", 0}, {"esem", 0}, {"msem", 0}, {"ssem", zutMODE_SHARED_WRITE},
    {"shmem", 0}, {"shmem/PerQUEUE", 0}, {"errors", zutMODE_SHARED_WRITE},
};

constexpr const char *kQMChecked[] = {"plugcomp", "startprm", "errors", "auth/queues", "auth/procdef",
                                      "auth/namelist", "auth/qmanager", "shmem/PerQUEUE", "isem",
                                      "esem", "msem", "ssem"};
constexpr const char *kIPCCChecked[] = {"@ipcc/shmem/PerQUEUE", "@ipcc/isem", "@ipcc/esem",
                                        "@ipcc/msem", "@ipcc/ssem"};

// Deleted children first; the top directory itself last.
constexpr const char *kQMDeleted[] = {"isem", "esem", "msem", "ssem", "shmem/PerQUEUE", "shmem",
                                      "startprm", "errors", "plugcomp", "dce", "auth/queues",
                                      "auth/procdef", "auth/namelist", "auth/qmanager", "auth"};
constexpr const char *kIPCCDeleted[] = {"isem", "esem", "msem", "ssem", "shmem/PerQUEUE", "shmem"};

constexpr const char *kQmgrs = "qmgrs";
constexpr const char *kIPCC = "@ipcc";
constexpr const char *kSystem = "@SYSTEM";

// One path component that no link or ".." can turn into another place.
bool valid_dir_name(const char *dir) {
  if (dir == nullptr || dir[0] == '\0' || std::strlen(dir) > zutDIR_NAME_LENGTH) return false;
  if (std::strcmp(dir, ".") == 0 || std::strcmp(dir, "..") == 0) return false;
  return std::strchr(dir, '/') == nullptr;
}

bool valid_root(const char *root) { return root != nullptr && root[0] != '\0'; }

std::string qm_path(const char *root, const char *dir) {
  return std::string(root) + "/" + kQmgrs + "/" + dir;
}

bool exists(const std::string &path) { return zutCheckDirectory(path.c_str()) == 0; }

// Makes the directory when it is missing. Two commands may complete one tree at
// once (two creations both make the machine tree): a directory the other made
// between the look and the mkdir is there, as wanted, and not a failure.
ReturnCode ensure_directory(const std::string &path, bool *made) {
  *made = false;
  if (exists(path)) return 0;
  ReturnCode rc = zutCreateDirectory(path.c_str());
  if (rc == lpiRC_OS_OBJECT_EXISTS && exists(path)) return 0;
  *made = rc == 0;
  return rc;
}

// Creates top/entry for each entry, all new (mustBeNew) or only the missing ones.
// Two creations that meet in one empty top directory race for its first entry:
// the one that finds it made already gets 0x7041 (the tree is the other's) and
// must leave it alone; a later entry that exists is a creation error.
ReturnCode create_entries(const std::string &top, const TreeEntry *entries, size_t count,
                          bool mustBeNew, FunctionId fid) {
  ReturnCode rc = 0;
  for (size_t i = 0; i < count && rc == 0; ++i) {
    const std::string path = top + "/" + entries[i].path;
    uint32_t made = 0;
    if (mustBeNew) {
      rc = zutiCreateNewDirectory(path.c_str(), 0, &made);
    } else {
      // Only what this call made gets its mode: the maker of the rest gave it.
      bool ours = false;
      rc = ensure_directory(path, &ours);
      made = ours ? 1 : 0;
    }
    if (rc == lpiRC_OS_OBJECT_EXISTS && i > 0) rc = lpiRC_FILE_TREE_CREATION_ERROR;
    if (rc == 0 && made != 0 && entries[i].mode != 0)
      rc = zutiSetDirectoryMode(path.c_str(), entries[i].mode, fid, static_cast<uint32_t>(10 + i));
  }
  return rc;
}

// The first subdirectory missing below top, reported, as 0x7002.
ReturnCode check_entries(const std::string &top, const char *const *entries, size_t count,
                         FunctionId fid) {
  ReturnCode rc = 0;
  for (size_t i = 0; i < count && rc == 0; ++i) {
    const std::string path = top + "/" + entries[i];
    if (!exists(path)) {
      zutFFSTOnOSError(ENOENT, 33, xtrFID_INDEX(fid), 1, "stat", path.c_str());
      rc = lpiRC_FILE_ERROR;
    }
  }
  return rc;
}

// Deletes top/prefix + each entry and then top/prefix itself; goes on after a failure.
ReturnCode delete_entries(const std::string &qmgrs, const std::string &prefix,
                          const char *const *entries, size_t count) {
  ReturnCode last = 0;
  for (size_t i = 0; i < count; ++i) {
    ReturnCode r = zutiDeleteBelow(qmgrs.c_str(), (prefix + "/" + entries[i]).c_str());
    if (r != 0) last = r;
  }
  ReturnCode r = zutiDeleteBelow(qmgrs.c_str(), prefix.c_str());
  return r != 0 ? r : last;
}

// The directory name of a queue manager name: "." and "/" cannot stand in a
// file name, so they become "!" and "&".
void mangle(const char *qmName, char *out) {
  size_t i = 0;
  for (; qmName[i] != '\0' && i < zutDIR_NAME_LENGTH; ++i)
    out[i] = qmName[i] == '.' ? '!' : qmName[i] == '/' ? '&' : qmName[i];
  out[i] = '\0';
}

bool valid_qm_name(const char *qmName) {
  if (qmName == nullptr || std::strlen(qmName) > zutNAME_LENGTH) return false;
  char field[zutNAME_LENGTH];
  zutCvtKJNameFromStr(qmName, field, zutNAME_LENGTH);
  return zutCheckValidName(field, 0, 0, nullptr) == 0;
}

}  // namespace

extern "C" ReturnCode zutCreateRootDirName(const char *dataRoot, const char *dirName, char *path,
                                           uint32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_zutCreateRootDirName);
  ReturnCode rc = lpiRC_FILE_TREE_CREATION_ERROR;
  if (path != nullptr && length > 0) {
    path[0] = '\0';
    if (valid_root(dataRoot) && valid_dir_name(dirName)) {
      int n = std::snprintf(path, length, "%s/%s/%s", dataRoot, kQmgrs, dirName);
      if (n > 0 && static_cast<uint32_t>(n) < length) rc = 0;
      else path[0] = '\0';
    }
  }
  xtrFNC_EXIT(KJFN_zutCreateRootDirName, rc);
  return rc;
}

extern "C" ReturnCode zutCreateQMDirTree(const char *dirName, const char *dataRoot,
                                         uint32_t mustBeNew) noexcept {
  xtrFNC_ENTRY(KJFN_zutCreateQMDirTree);
  ReturnCode rc = 0;
  if (!valid_root(dataRoot) || !valid_dir_name(dirName)) {
    rc = lpiRC_FILE_TREE_CREATION_ERROR;
  } else {
    const std::string top = qm_path(dataRoot, dirName);
    uint32_t made = 0;
    if (mustBeNew != 0) {
      // An empty directory (a mount point's) is taken over; made only when this call made it.
      rc = zutiCreateNewDirectory(top.c_str(), 1, &made);
    } else {
      bool ours = false;
      rc = ensure_directory(top, &ours);
    }
    if (rc == 0) {
      rc = create_entries(top, kQMTree, sizeof kQMTree / sizeof kQMTree[0], mustBeNew != 0,
                          KJFN_zutCreateQMDirTree);
      if (rc == lpiRC_OS_OBJECT_EXISTS) {
        // Another creation is making its tree here: the name is taken, and what is in it is not ours to remove.
      } else if (rc != 0) {
        if (made != 0) (void)zutDeleteDirectory(top.c_str());
        rc = lpiRC_FILE_TREE_CREATION_ERROR;
      }
    }
  }
  xtrFNC_EXIT(KJFN_zutCreateQMDirTree, rc);
  return rc;
}

extern "C" ReturnCode zutCreateIPCCDirTree(const char *dirName, const char *dataRoot) noexcept {
  xtrFNC_ENTRY(KJFN_zutCreateIPCCDirTree);
  ReturnCode rc = 0;
  if (!valid_root(dataRoot) || !valid_dir_name(dirName)) {
    rc = lpiRC_FILE_TREE_CREATION_ERROR;
  } else {
    const std::string top = qm_path(dataRoot, dirName) + "/" + kIPCC;
    uint32_t made = 0;
    rc = zutiCreateNewDirectory(top.c_str(), 1, &made);
    if (rc == 0) {
      rc = create_entries(top, kIPCCTree, sizeof kIPCCTree / sizeof kIPCCTree[0], true,
                          KJFN_zutCreateIPCCDirTree);
      if (rc != 0) {
        (void)zutDeleteDirectory(top.c_str());
        rc = lpiRC_FILE_TREE_CREATION_ERROR;
      }
    }
  }
  xtrFNC_EXIT(KJFN_zutCreateIPCCDirTree, rc);
  return rc;
}

extern "C" ReturnCode zutCreateQMDirs(const char *dirName, const char *dataRoot) noexcept {
  xtrFNC_ENTRY(KJFN_zutCreateQMDirs);
  ReturnCode rc = zutCreateQMDirTree(dirName, dataRoot, 1);
  if (rc == 0) {
    rc = zutCreateIPCCDirTree(dirName, dataRoot);
    if (rc != 0) (void)zutDeleteQMDirTree(dirName, dataRoot);
  }
  xtrFNC_EXIT(KJFN_zutCreateQMDirs, rc);
  return rc;
}

extern "C" ReturnCode zutAddMangledQMDirs(const char *dirName, const char *dataRoot) noexcept {
  xtrFNC_ENTRY(KJFN_zutAddMangledQMDirs);
  ReturnCode rc = zutCreateQMDirTree(dirName, dataRoot, 0);
  if (rc == 0) {
    // The IPC tree belongs to the queue manager's tree: its missing parts too.
    const std::string top = qm_path(dataRoot, dirName) + "/" + kIPCC;
    bool ours = false;
    rc = ensure_directory(top, &ours);
    if (rc == 0)
      rc = create_entries(top, kIPCCTree, sizeof kIPCCTree / sizeof kIPCCTree[0], false, KJFN_zutAddMangledQMDirs);
  }
  if (rc != 0) rc = lpiRC_FILE_TREE_CREATION_ERROR;
  xtrFNC_EXIT(KJFN_zutAddMangledQMDirs, rc);
  return rc;
}

extern "C" ReturnCode zutCreateMangledDirs(const char *qmName, const char *dataRoot,
                                           char *dirName) noexcept {
  xtrFNC_ENTRY(KJFN_zutCreateMangledDirs);
  ReturnCode rc = 0;
  char candidate[zutDIR_NAME_LENGTH + 1];
  if (dirName != nullptr) dirName[0] = '\0';
  if (dirName == nullptr || !valid_qm_name(qmName)) {
    rc = lpiRC_FILE_TREE_CREATION_ERROR;
  } else {
    mangle(qmName, candidate);
    rc = zutCreateQMDirs(candidate, dataRoot);
    if (rc == lpiRC_OS_OBJECT_EXISTS && std::strlen(candidate) > 8) {
      candidate[8] = '\0';
      rc = zutCreateQMDirs(candidate, dataRoot);
    }
    if (rc == lpiRC_OS_OBJECT_EXISTS) {
      const std::string base = candidate;
      for (int n = 0; n < 64 && rc == lpiRC_OS_OBJECT_EXISTS; ++n) {
        std::snprintf(candidate, sizeof candidate, "%s.%.3d", base.c_str(), n);
        rc = zutCreateQMDirs(candidate, dataRoot);
      }
      if (rc == lpiRC_OS_OBJECT_EXISTS) rc = lpiRC_FILE_TREE_CREATION_ERROR;
    }
    if (rc == 0) std::memcpy(dirName, candidate, sizeof candidate);
  }
  xtrFNC_EXIT(KJFN_zutCreateMangledDirs, rc);
  return rc;
}

extern "C" ReturnCode zutEnsureQMDirTree(const char *dataRoot) noexcept {
  xtrFNC_ENTRY(KJFN_zutEnsureQMDirTree);
  ReturnCode rc = 0;
  if (!valid_root(dataRoot)) {
    rc = lpiRC_FILE_TREE_CREATION_ERROR;
  } else {
    const std::string root = dataRoot;
    const std::string tops[] = {root, root + "/errors", root + "/" + kQmgrs,
                                root + "/" + kQmgrs + "/" + kSystem};
    bool ours = false;
    for (const std::string &top : tops)
      if (rc == 0) rc = ensure_directory(top, &ours);
    if (rc == 0)
      rc = create_entries(tops[3], kSystemTree, sizeof kSystemTree / sizeof kSystemTree[0], false,
                          KJFN_zutEnsureQMDirTree);
  }
  xtrFNC_EXIT(KJFN_zutEnsureQMDirTree, rc);
  return rc;
}

extern "C" ReturnCode zutCheckQMDirs(const char *dirName, const char *dataRoot) noexcept {
  xtrFNC_ENTRY(KJFN_zutCheckQMDirs);
  ReturnCode rc = 0;
  if (!valid_root(dataRoot) || !valid_dir_name(dirName) || !exists(qm_path(dataRoot, dirName)))
    rc = lpiRC_Q_MGR_DOES_NOT_EXIST;
  else
    rc = check_entries(qm_path(dataRoot, dirName), kQMChecked, sizeof kQMChecked / sizeof kQMChecked[0],
                       KJFN_zutCheckQMDirs);
  xtrFNC_EXIT(KJFN_zutCheckQMDirs, rc);
  return rc;
}

extern "C" ReturnCode zutCheckIPCCDirs(const char *dirName, const char *dataRoot) noexcept {
  xtrFNC_ENTRY(KJFN_zutCheckIPCCDirs);
  ReturnCode rc = 0;
  if (!valid_root(dataRoot) || !valid_dir_name(dirName))
    rc = lpiRC_FILE_ERROR;
  else
    rc = check_entries(qm_path(dataRoot, dirName), kIPCCChecked,
                       sizeof kIPCCChecked / sizeof kIPCCChecked[0], KJFN_zutCheckIPCCDirs);
  xtrFNC_EXIT(KJFN_zutCheckIPCCDirs, rc);
  return rc;
}

extern "C" ReturnCode zutCheckIfInstalled(const char *dirName, const char *dataRoot) noexcept {
  xtrFNC_ENTRY(KJFN_zutCheckIfInstalled);
  ReturnCode rc = zutCheckQMDirs(dirName, dataRoot);
  if (rc == 0) rc = zutCheckIPCCDirs(dirName, dataRoot);
  xtrFNC_EXIT(KJFN_zutCheckIfInstalled, rc);
  return rc;
}

extern "C" ReturnCode zutDeleteQMDirTree(const char *dirName, const char *dataRoot) noexcept {
  xtrFNC_ENTRY(KJFN_zutDeleteQMDirTree);
  ReturnCode rc = lpiRC_FILE_TREE_DELETION_ERROR;
  if (valid_root(dataRoot) && valid_dir_name(dirName))
    rc = delete_entries(std::string(dataRoot) + "/" + kQmgrs, dirName, kQMDeleted,
                        sizeof kQMDeleted / sizeof kQMDeleted[0]);
  xtrFNC_EXIT(KJFN_zutDeleteQMDirTree, rc);
  return rc;
}

extern "C" ReturnCode zutDeleteIPCCDirTree(const char *dirName, const char *dataRoot) noexcept {
  xtrFNC_ENTRY(KJFN_zutDeleteIPCCDirTree);
  ReturnCode rc = lpiRC_FILE_TREE_DELETION_ERROR;
  if (valid_root(dataRoot) && valid_dir_name(dirName))
    rc = delete_entries(std::string(dataRoot) + "/" + kQmgrs, std::string(dirName) + "/" + kIPCC,
                        kIPCCDeleted, sizeof kIPCCDeleted / sizeof kIPCCDeleted[0]);
  xtrFNC_EXIT(KJFN_zutDeleteIPCCDirTree, rc);
  return rc;
}

extern "C" ReturnCode zutDeleteQMDirs(const char *dirName, const char *dataRoot,
                                      const char *extraDirectory) noexcept {
  xtrFNC_ENTRY(KJFN_zutDeleteQMDirs);
  ReturnCode rc = 0;
  if (extraDirectory != nullptr && extraDirectory[0] != '\0') {
    std::string extra = extraDirectory;
    if (extra.size() > 1 && extra.back() == '/') extra.pop_back();
    ReturnCode r = zutDeleteDirectory(extra.c_str());
    if (r != 0) rc = r;
  }
  ReturnCode r = zutDeleteIPCCDirTree(dirName, dataRoot);
  if (r != 0) rc = r;
  r = zutDeleteQMDirTree(dirName, dataRoot);
  if (r != 0) rc = r;
  xtrFNC_EXIT(KJFN_zutDeleteQMDirs, rc);
  return rc;
}
