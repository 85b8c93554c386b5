/*
 * The purge of a subpool's semaphore families: every System V set keyed by a
 * file of "isem", "msem", "esem" and "ssem" is removed, and the file with it.
 * Sets and files outlive the processes that made them, so every start of a
 * subpool's semaphores begins here and every end comes back.
 *
 * Numbered files go first, from "1" up, until the first number that has no
 * set or no file; then every other entry of the directory, so that strays
 * (files moved aside by a crash in a key collision, numbers past a gap) go
 * too. The purge takes no lock: it runs under the subpools lock, while no
 * process of the subpool uses its semaphores.
 *
 * Every file goes, but a set goes only when its key file was made for it
 * (semaphore_key_files.h): "ssem" is open to every user, and a link planted
 * there, or a stale file whose key another set has taken since, must not make
 * a start remove another queue manager's set or the machine-wide lock set.
 */
#include <dirent.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common_services.h"
#include "ffst.h"
#include "platform_wrappers.h"
#include "semaphore_anchor.h"
#include "subpool_control_block.h"
#include "trace.h"
#include "unix/linux/semaphore_key_files.h"

namespace {

constexpr const char *kFamilies[] = {"isem", "msem", "esem", "ssem"};

uint32_t text_length(const char *text) { return static_cast<uint32_t>(std::strlen(text)); }

}  // namespace

extern "C" ReturnCode xllDeleteFile(const char *path, uint32_t *fMoreFiles) noexcept {
  xtrFNC_ENTRY(KJFN_xllDeleteFile);
  ReturnCode rc = 0;
  errno = 0;
  if (unlink(path) == 0) {
    *fMoreFiles = 1;
  } else {
    const int error = errno;
    *fMoreFiles = 0;
    if (error == EISDIR || error == EPERM || error == EACCES) {
      // Not a key file (a directory), or another user's entry that a sticky
      // directory keeps: it leads to no set, so it may stay, and a start must
      // not fail on what a stranger put there.
      xtrPARMS(KJFN_xllDeleteFile, 0, "%s left in place", path);
    } else if (error != 0 && error != ENOENT) {
      xcsFFSTSystemCall(KJFN_xllDeleteFile, 1, "unlink", error,
                        xcsDumpList({{"file name passed to unlink", path, text_length(path)}}));
      rc = xecSTOP;
    }
  }
  xtrFNC_EXIT(KJFN_xllDeleteFile, rc);
  return rc;
}

extern "C" ReturnCode xllDeleteSemSet(const char *path, uint32_t *fMoreSems) noexcept {
  xtrFNC_ENTRY(KJFN_xllDeleteSemSet);
  ReturnCode rc = 0;
  int32_t key = -1;
  int semid = -1, error = 0;
  switch (xllSetOfKeyFile(path, &key, &semid, &error)) {
    case xllKeySet::NoFile:
      break;  // no file, no key: nothing of it can be left in the system
    case xllKeySet::NotOurs:
      xtrPARMS(KJFN_xllDeleteSemSet, 0, "no set of this subpool is keyed by %s", path);
      *fMoreSems = 0;
      break;
    case xllKeySet::NoSet:
      *fMoreSems = 0;
      break;
    case xllKeySet::Failed:
      xcsFFSTSystemCall(KJFN_xllDeleteSemSet, 1, key == -1 ? "open" : "semget", error,
                        xcsDumpList({{"Key passed to semget", &key, sizeof key},
                                     {"file name passed to xcsFtok to obtain key", path, text_length(path)}}));
      rc = xecSTOP;
      break;
    case xllKeySet::Ours:
      errno = 0;
      if (semctl(semid, 0, IPC_RMID) != 0) {
        xcsFFSTSystemCall(KJFN_xllDeleteSemSet, 2, "semctl", errno,
                          xcsDumpList({{"SemID passed to semctl", &semid, sizeof semid}}));
        rc = xecSTOP;
      }
      break;
  }
  xtrFNC_EXIT(KJFN_xllDeleteSemSet, rc);
  return rc;
}

extern "C" ReturnCode xllPurgeNames(const char *directory) noexcept {
  xtrFNC_ENTRY(KJFN_xllPurgeNames);
  ReturnCode rc = 0;
  char file[XCS_MAX_PATH + 8];
  uint32_t fMoreSems = 1;
  uint32_t fMoreFiles = 1;
  for (uint16_t n = 1; fMoreSems == 1 && fMoreFiles == 1 && rc == 0 && n != 0; ++n) {
    std::snprintf(file, sizeof file, "%s/%hu", directory, n);
    xtrPARMS(KJFN_xllPurgeNames, 0, "szSemFileName(%s)", file);
    ReturnCode sub = xllDeleteSemSet(file, &fMoreSems);
    if (sub != 0) {
      xtrPARMS(KJFN_xllPurgeNames, 0, "xllDeleteSemSet gave rcsub(%x)", sub);
      rc = xecSTOP;
    } else if ((sub = xllDeleteFile(file, &fMoreFiles)) != 0) {
      xtrPARMS(KJFN_xllPurgeNames, 0, "xllDeleteFile gave rcsub(%x)", sub);
      rc = xecSTOP;
    }
    xtrPARMS(KJFN_xllPurgeNames, 0, "fMoreSems(%d) fMoreFiles(%d) rc(%d)", static_cast<int>(fMoreSems),
             static_cast<int>(fMoreFiles), static_cast<int>(rc));
  }

  xtrPARMS(KJFN_xllPurgeNames, 0, "szSemDirName(%s)", directory);
  errno = 0;
  DIR *dir = opendir(directory);
  if (dir == nullptr) {
    xcsFFSTSystemCall(KJFN_xllPurgeNames, 1, "opendir", errno,
                      xcsDumpList({{"Directory passed to opendir", directory, text_length(directory)}}));
    rc = xecSTOP;
  } else {
    struct dirent entry;
    for (;;) {
      errno = 0;
      struct dirent *e = xcsReaddir(dir, &entry, nullptr);
      if (e == nullptr) {
        const int error = errno;
        if (error != 0) {
          xcsFFSTSystemCall(KJFN_xllPurgeNames, 2, "readdir", error,
                            xcsDumpList({{"Directory passed to readdir", directory, text_length(directory)}}));
          rc = xecSTOP;
        } else {
          xtr_text("xcsReaddir gave NULL pDirEntry");
        }
        break;
      }
      xtrPARMS(KJFN_xllPurgeNames, 0, "pDirEntry->d_name(%s)", e->d_name);
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
        xtrPARMS(KJFN_xllPurgeNames, 0, "entry %s ignored", e->d_name);
        continue;
      }
      std::snprintf(file, sizeof file, "%s/%s", directory, e->d_name);
      uint32_t ignored = 1;
      (void)xllDeleteSemSet(file, &ignored);
      // A file that cannot be deleted has been reported; the sweep stops there.
      if (xllDeleteFile(file, &ignored) != 0) {
        rc = xecSTOP;
        break;
      }
    }
    errno = 0;
    if (closedir(dir) != 0) {
      xcsFFSTSystemCall(KJFN_xllPurgeNames, 3, "closedir", errno,
                        xcsDumpList({{"Directory passed to closedir", directory, text_length(directory)}}));
      rc = xecSTOP;
    }
  }
  xtrFNC_EXIT(KJFN_xllPurgeNames, rc);
  return rc;
}

extern "C" ReturnCode xllCleanUpSems(SubpoolControlBlock *subpool) noexcept {
  xtrFNC_ENTRY(KJFN_xllCleanUpSems);
  ReturnCode rc = 0;
  char directory[XCS_MAX_PATH];
  // Every family is purged, whatever became of the one before.
  for (const char *family : kFamilies) {
    if (!xllBuildFamilyPath(subpool, family, directory, sizeof directory) || xllPurgeNames(directory) != 0)
      rc = xecSTOP_ALL;
  }
  xtrFNC_EXIT(KJFN_xllCleanUpSems, rc);
  return rc;
}
