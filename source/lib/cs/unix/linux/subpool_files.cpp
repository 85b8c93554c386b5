/*
 * The files of a shared subpool: the directories it needs below
 * "<prefix>/qmgrs/<name>", and the clean-up of its shmem directory, whose
 * files key the extents of its memory sets.
 *
 * No locks of their own: both run under the machine-wide subpools lock,
 * during the creation or the destruction of the subpool.
 *
 * Crash: a clean-up that stops half-way leaves files and segments that the
 * next one removes. A key is made from the low bits of a file's device and
 * inode, so a stale file can share its key with a live extent of another
 * subpool: a segment is removed only when it is an extent made through that
 * very file.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common_services.h"
#include "extents.h"
#include "ffst.h"
#include "platform_wrappers.h"
#include "shared_subpools.h"
#include "trace.h"

namespace {

constexpr mode_t kDirectoryMode = 0775;
/* ssem: every user's processes make files there; the sticky bit keeps each
   user's files from the others. */
constexpr mode_t kOpenDirectoryMode = 01777;

// Makes one directory unless it is there; a new one gets its mode exactly, whatever the umask.
bool make_directory(const char *path, mode_t mode) {
  errno = 0;
  if (mkdir(path, mode) == 0) {
    errno = 0;
    if (chmod(path, mode) != 0) xcsFFSTSystemCall(KJFN_xstCreateSubpoolDirectories, 2, "chmod", errno);
    return true;
  }
  int error = errno;
  if (error == EEXIST) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      // A tree made before the sticky bit was given gets it from its owner.
      if ((mode & S_ISVTX) != 0 && (st.st_mode & S_ISVTX) == 0 && st.st_uid == geteuid())
        (void)chmod(path, (st.st_mode & 07777) | S_ISVTX);
      return true;
    }
    error = ENOTDIR;
  }
  xcsFFSTSystemCall(KJFN_xstCreateSubpoolDirectories, 1, "mkdir", error,
                    xcsDumpList({{"Directory passed to mkdir", path,
                                  static_cast<uint32_t>(std::strlen(path) + 1)}}));
  return false;
}

// True when the segment is an extent whose own copy of its file name leads to the file at path.
bool is_extent_of_file(int shmid, const char *path) {
  struct shmid_ds ds;
  errno = 0;
  if (shmctl(shmid, IPC_STAT, &ds) != 0 || ds.shm_segsz < sizeof(ExtentHeader)) return false;
  void *at = shmat(shmid, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void *>(-1)) return false;
  bool same = false;
  const auto *h = static_cast<const ExtentHeader *>(at);
  if (std::memcmp(h->StrucId, xstEXTENT_EYE, 4) == 0 && h->OwnShmid == shmid &&
      h->TotalSize <= ds.shm_segsz && h->FileNameOffset >= sizeof(ExtentHeader) &&
      h->FileNameOffset < h->TotalSize) {
    const char *name = static_cast<const char *>(at) + h->FileNameOffset;
    const size_t room = h->TotalSize - h->FileNameOffset;
    struct stat mine, theirs;
    if (strnlen(name, room) < room && stat(path, &mine) == 0 && stat(name, &theirs) == 0)
      same = mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
  }
  shmdt(at);
  return same;
}

// Nobody is attached to the segment and the process that made it is gone (*ds: its status).
bool abandoned(int shmid, struct shmid_ds *ds) {
  errno = 0;
  if (shmctl(shmid, IPC_STAT, ds) != 0 || ds->shm_nattch != 0) return false;
  return ds->shm_cpid > 0 && kill(ds->shm_cpid, 0) != 0 && errno == ESRCH;
}

/*
 * True for a segment its creator never stamped: killed between the segment's
 * creation and the write of its header, it left no eye-catcher, nobody is
 * attached and the creator is gone. No other program's segment looks so: its
 * creator stamps it or is alive.
 */
bool is_unstamped_orphan(int shmid) {
  struct shmid_ds ds;
  if (!abandoned(shmid, &ds) || ds.shm_segsz < sizeof(ExtentHeader)) return false;
  void *at = shmat(shmid, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void *>(-1)) return false;
  static constexpr char kNone[sizeof(ExtentHeader::StrucId)] = {};
  const bool unstamped = std::memcmp(static_cast<const ExtentHeader *>(at)->StrucId, kNone, sizeof kNone) == 0;
  shmdt(at);
  return unstamped;
}

}  // namespace

extern "C" int xstIsOrphanOfFile(int shmid, const char *path) noexcept {
  struct shmid_ds ds;
  return is_unstamped_orphan(shmid) || (abandoned(shmid, &ds) && is_extent_of_file(shmid, path)) ? 1 : 0;
}

extern "C" ReturnCode xstCreateSubpoolDirectories(const char *prefix, const char *name) noexcept {
  xtrCEI_ENTRY(KJFN_xstCreateSubpoolDirectories);
  ReturnCode rc = 0;
  char path[XCS_MAX_PATH + 16];
  int n = std::snprintf(path, sizeof path, "%s/qmgrs", prefix);
  if (n < 0 || static_cast<size_t>(n) + std::strlen(name) + 8 >= XCS_MAX_PATH) {
    rc = xecSTOP;
  } else if (!make_directory(path, kDirectoryMode)) {
    rc = xecSTOP;
  }
  // Each level of the name ("QM1", then "QM1/@ipcc") in turn.
  for (const char *part = name; rc == 0 && *part != '\0';) {
    const char *slash = std::strchr(part, '/');
    const size_t length = slash != nullptr ? static_cast<size_t>(slash - part) : std::strlen(part);
    std::snprintf(path + std::strlen(path), sizeof path - std::strlen(path), "/%.*s",
                  static_cast<int>(length), part);
    if (!make_directory(path, kDirectoryMode)) rc = xecSTOP;
    part = slash != nullptr ? slash + 1 : part + length;
  }
  const size_t base = std::strlen(path);
  static constexpr struct {
    const char *name;
    mode_t mode;
  } kParts[] = {{"isem", kDirectoryMode},
                {"esem", kDirectoryMode},
                {"msem", kDirectoryMode},
                {"ssem", kOpenDirectoryMode},
                {"shmem", kDirectoryMode}};
  for (const auto &part : kParts) {
    if (rc != 0) break;
    std::snprintf(path + base, sizeof path - base, "/%s", part.name);
    if (!make_directory(path, part.mode)) rc = xecSTOP;
  }
  xtrCEI_EXIT(KJFN_xstCreateSubpoolDirectories, rc);
  return rc;
}

extern "C" ReturnCode xstCleanUpFileTree(const char *prefix, const char *name) noexcept {
  xtrCEI_ENTRY(KJFN_xstCleanUpFileTree);
  char directory[XCS_MAX_PATH];
  int n = std::snprintf(directory, sizeof directory, "%s/qmgrs/%s/shmem", prefix, name);
  DIR *dir = n > 0 && static_cast<size_t>(n) < sizeof directory ? opendir(directory) : nullptr;
  if (dir != nullptr) {
    struct dirent entry;
    while (struct dirent *e = xcsReaddir(dir, &entry, nullptr)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      char path[XCS_MAX_PATH + 256];
      std::snprintf(path, sizeof path, "%s/%s", directory, e->d_name);
      struct stat st;
      if (lstat(path, &st) != 0 || S_ISDIR(st.st_mode)) continue;
      const int32_t key = xcsFtok(path, 'S');
      if (key != -1) {
        errno = 0;
        const int id = shmget(key, 0, 0660);
        if (id >= 0) {
          if (is_extent_of_file(id, path) || is_unstamped_orphan(id)) {
            shmctl(id, IPC_RMID, nullptr);
          } else {
            xtrPARMS(KJFN_xstCleanUpFileTree, 0, "segment %d keyed from %s belongs elsewhere", id, path);
          }
        }
      }
      unlink(path);
    }
    closedir(dir);
  }
  xtrCEI_EXIT(KJFN_xstCleanUpFileTree, 0);
  return 0;
}
