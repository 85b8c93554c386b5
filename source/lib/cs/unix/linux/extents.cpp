/*
 * Extents: the System V segments of the shared memory sets, their key files,
 * their headers and the sets' ExtentLists.
 *
 * Every segment is created exclusively, keyed by xcsFtok of its own empty
 * file, so a key already in use is noticed; the file is then moved aside
 * (a new file has a new inode, so a new key) and removed once the segment
 * exists.
 *
 * A kept set's extents (xcsMEM_SET_KEPT) are made for their creator alone,
 * whatever the subpool allows, and given to the set's user and group before
 * anyone can learn of them: the first by the set's creator, each later one
 * here, from the first's own access. So the segments that carry one user's
 * messages are never, not for a moment, open to every user.
 *
 * Locks: a set's ExtentList lock before an extent's own lock. The extent lock
 * guards the free-space tree only; the other header fields are written once,
 * by the creator, before the extent is entered in the ExtentList.
 *
 * Crash: a creation that dies half-way leaves its file, maybe its segment;
 * the subpool's file-tree clean-up removes both when the subpool is next
 * created. A destroyed extent is zeroed before its removal, so that a process
 * still attached finds no valid header there. A destruction that dies
 * half-way leaves a set whose list names extents already removed: a
 * connection to it finds the set missing rather than failing, so that the
 * subpool is made anew (extents leave a live set only through its list,
 * under the list's lock, so a listed segment that is gone means that).
 */
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "block_allocation.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "crash_points.h"
#include "extents.h"
#include "ffst.h"
#include "common_services.h"
#include "product_group.h"
#include "restricted_mode.h"
#include "shared_subpools.h"
#include "trace.h"

namespace {

constexpr uint32_t kHeaderSize = sizeof(ExtentHeader);
constexpr int kMaxMovedAside = 50;
// A kept set's extent: its creator's alone until given, then its two owners' and their group's.
constexpr uint32_t kKeptCreationMode = 0600;
constexpr uint32_t kKeptMode = 0660;

uint64_t round4(uint64_t n) { return (n + 3u) & ~uint64_t{3}; }

ExtentHeader *header_of(void *address) { return static_cast<ExtentHeader *>(address); }

bool restricted_mode() {
  return CSCtrl != nullptr && CSCtrl->QMIniRead != 0 && CSCtrl->RestrictedMode != 0;
}

/*
 * In restricted mode a segment belongs to the product's user and the
 * configured application group, with the segment's mode. A hand-over that
 * fails leaves the segment with its creator; the creator goes on.
 */
void hand_segment_to_restricted_owner(int shmid, uint32_t mode) { (void)xgrChangeShmOwner(shmid, mode); }

// The extent file of a subpool kept to its owner and the product group.
void give_file_to_product_group(const char *fileName) {
  int fd = open(fileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  xcsGiveFileToProductGroup(fd);
  close(fd);
}

void put_errno_text(char *buffer, size_t length, int error) {
  const char *text = strerror_r(error, buffer, length);
  if (text != buffer) std::snprintf(buffer, length, "%s", text);
}

}  // namespace

extern "C" int xstBuildExtentFileName(const char *prefix, const char *subpool, const char *set,
                                      uint32_t number, char *out, size_t length) noexcept {
  int n = std::snprintf(out, length, "%s%cqmgrs%c%s%cshmem%c%s.%03ld", prefix, '/', '/', subpool,
                        '/', '/', set, static_cast<long>(number));
  if (n < 0 || static_cast<size_t>(n) >= length) {
    if (length > 0) out[0] = '\0';
    return -1;
  }
  return 0;
}

extern "C" uint32_t xstExtentMode(uint32_t attributes) noexcept {
  int group = 0;
  return xcsSubpoolAccessMode(attributes, &group);
}

extern "C" int xstIsExtentOf(const void *address, int32_t shmid, int32_t setId) noexcept {
  const auto *h = static_cast<const ExtentHeader *>(address);
  if (std::memcmp(h->StrucId, xstEXTENT_EYE, 4) != 0 || h->OwnShmid != shmid) return 0;
  if (setId != -1 && h->SetId != setId) return 0;
  // The header's sizes must agree with the segment the kernel knows.
  struct shmid_ds ds;
  errno = 0;
  if (shmctl(shmid, IPC_STAT, &ds) != 0) return 0;
  return h->TotalSize <= ds.shm_segsz && h->TotalSize >= kHeaderSize &&
         h->ControlBlockOffset < h->TotalSize;
}

extern "C" ReturnCode xstCreateExtentFile(const char *fileName, uint32_t mode) noexcept {
  xtrCEI_ENTRY(KJFN_xstCreateExtentFile);
  ReturnCode rc = 0;
  errno = 0;
  int fd = open(fileName, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    xcsFFSTSystemCall(KJFN_xstCreateExtentFile, 1, "open", errno,
                      xcsDumpList({{"file name", fileName,
                                    static_cast<uint32_t>(std::strlen(fileName) + 1)}}));
    rc = xecSTOP;
  } else {
    // The umask must not narrow the mode the subpool's processes rely on.
    errno = 0;
    if (fchmod(fd, mode) != 0) xcsFFSTSystemCall(KJFN_xstCreateExtentFile, 2, "chmod", errno);
    errno = 0;
    if (close(fd) != 0) {
      xcsFFSTSystemCall(KJFN_xstCreateExtentFile, 3, "close", errno);
      rc = xecSTOP;
    }
  }
  xtrCEI_EXIT(KJFN_xstCreateExtentFile, rc);
  return rc;
}

extern "C" ReturnCode xstDeleteExtentFile(const char *fileName) noexcept {
  xtrCEI_ENTRY(KJFN_xstDeleteExtentFile);
  ReturnCode rc = 0;
  errno = 0;
  if (unlink(fileName) != 0 && errno != ENOENT) {
    int err = errno;
    char text[128];
    put_errno_text(text, sizeof text, err);
    xcsFFSTSystemCall(KJFN_xstDeleteExtentFile, 1, "unlink", err,
                      xcsDumpList({{"file name passed to unlink", fileName,
                                    static_cast<uint32_t>(std::strlen(fileName) + 1)},
                                   {"strerror from unlink", text,
                                    static_cast<uint32_t>(std::strlen(text) + 1)}}));
    rc = xecSTOP;
  }
  xtrCEI_EXIT(KJFN_xstDeleteExtentFile, rc);
  return rc;
}

namespace {

// An extent of a kept set (kept true) is made for its creator alone, whatever
// the subpool allows; the caller gives it its user and group before anyone
// else can learn of it.
ReturnCode create_extent(const char *fileName, uint32_t attributes, bool kept, uint32_t requestedSize,
                         int32_t *shmid, void **address, ConnExtentList *cel) {
  ReturnCode rc = 0;
  int productGroup = 0;
  const uint32_t mode = kept ? kKeptCreationMode : xcsSubpoolAccessMode(attributes, &productGroup);
  const uint64_t nameRoom = round4(std::strlen(fileName) + 1);
  const uint64_t total64 = kHeaderSize + nameRoom + round4(requestedSize);
  // The size is a u32 in the header and in every caller's sums: one that does
  // not fit is more memory than any extent can have.
  const uint32_t total = total64 > UINT32_MAX ? 0u : static_cast<uint32_t>(total64);
  xtrPARMS(KJFN_xstCreateExtent, 0, "RequestedSize:%lu total_size:%lu",
           static_cast<unsigned long>(requestedSize), static_cast<unsigned long>(total64));
  int id = -1;
  void *at = nullptr;
  bool fileMade = false;
  int movedAside = 0;
  bool orphanRemoved = false;
  char aside[xstEXTENT_FILE_NAME_MAX + 16];

  if (total == 0) rc = xecS_E_NO_MEM;
  while (rc == 0 && id < 0) {
    if ((rc = xstCreateExtentFile(fileName, mode)) != 0) break;
    fileMade = true;
    if (productGroup) give_file_to_product_group(fileName);
    errno = 0;
    int32_t key = xcsFtok(fileName, 'S');
    if (key == -1) {
      xcsFFST(xtrFID_COMPONENT(KJFN_xstCreateExtent), xtrFID_INDEX(KJFN_xstCreateExtent), 1,
              xecF_E_UNEXPECTED_SYSTEM_RC, xcsInserts(0, 0, "-1 returned from xcsFtok"),
              xcsDumpList({{"Filename passed to xcsFtok", fileName,
                            static_cast<uint32_t>(std::strlen(fileName) + 1)}}),
              xcsFFST_OPT_SYSTEM_CALL, 0);
      rc = xecSTOP;
      break;
    }
    int flags = static_cast<int>(mode) | IPC_CREAT | IPC_EXCL;
    errno = 0;
    id = shmget(key, total, flags);
    if (id >= 0) {
      if (!kept && restricted_mode()) hand_segment_to_restricted_owner(id, mode);
      if (productGroup) xcsGiveIpcToProductGroup('m', id);
      break;
    }
    int err = errno;
    if (err == EEXIST && !orphanRemoved) {
      // A creator of this very extent killed before listing it left the
      // segment its file keys: moving the file aside would lose the only way
      // to find it again, and the segment would outlive every clean-up.
      const int old = shmget(key, 0, 0);
      if (old >= 0 && xstIsOrphanOfFile(old, fileName) != 0 && shmctl(old, IPC_RMID, nullptr) == 0) {
        xtr_text("Removed the segment a killed creator of this extent left.");
        orphanRemoved = true;
        continue;
      }
    }
    if (err == EEXIST && movedAside < kMaxMovedAside) {
      xtr_text("Duplicate key detected, will generate another one.");
      std::snprintf(aside, sizeof aside, "%s.%d", fileName, movedAside);
      errno = 0;
      if (rename(fileName, aside) != 0) {
        xcsFFSTSystemCall(KJFN_xstCreateExtent, 2, "rename", errno);
        rc = xecSTOP;
        break;
      }
      ++movedAside;
      continue;
    }
    if (err == ENOMEM || err == ENOSPC) {
      rc = xecS_E_NO_MEM;
    } else {
      char text[128];
      put_errno_text(text, sizeof text, err);
      size_t size = total;
      xcsFFSTSystemCall(KJFN_xstCreateExtent, 3, "shmget", err,
                        xcsDumpList({{"key passed to shmget", &key, sizeof key},
                                     {"Filename passed to xcsFtok to obtain key", fileName,
                                      static_cast<uint32_t>(std::strlen(fileName) + 1)},
                                     {"size passed to shmget", &size, sizeof size},
                                     {"flags passed to shmget", &flags, sizeof flags},
                                     {"strerror from shmat", text,
                                      static_cast<uint32_t>(std::strlen(text) + 1)}}));
      rc = xecSTOP;
    }
  }

  // The files moved aside only served to find a free key.
  for (int n = movedAside - 1; n >= 0; --n) {
    std::snprintf(aside, sizeof aside, "%s.%d", fileName, n);
    errno = 0;
    xtr_text(unlink(aside) == 0 ? "Removed a temporary file:" : "Couldnt remove a temporary file:");
    xtr_text(aside);
  }

  if (rc == 0) {
    errno = 0;
    at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void *>(-1)) {
      at = nullptr;
      int err = errno;
      if (err == ENOMEM) {
        rc = xecS_E_NO_MEM;
      } else {
        char text[128];
        put_errno_text(text, sizeof text, err);
        xcsFFSTSystemCall(KJFN_xstCreateExtent, 4, "shmat", err,
                          xcsDumpList({{"segid passed to shmat", &id, sizeof id},
                                       {"Filename passed to xcsFtok to obtain key", fileName,
                                        static_cast<uint32_t>(std::strlen(fileName) + 1)},
                                       {"strerror from shmat", text,
                                        static_cast<uint32_t>(std::strlen(text) + 1)}}));
        rc = xecSTOP;
      }
    }
  }

  if (rc == 0) {
    KJM_CRASH_POINT("extent-made-before-stamp");
    ExtentHeader *h = header_of(at);
    h->SetId = 0;
    h->OwnShmid = id;
    h->RequestedSize = requestedSize;
    h->TotalSize = total;
    h->FreeRoot = 0;
    h->ControlBlockOffset = 0;
    xllSpinLockInit(&h->Lock);
    rc = xstFreeChunk(at, &h->FreeRoot, total - kHeaderSize, kHeaderSize);
    if (rc != 0 && !xcsIsStopCode(rc)) {
      xcsFFSTUnexpectedRC(KJFN_xstCreateExtent, 5, rc,
                          xcsDumpList({{"Anchor passed to xstFreeChunk (after the call)",
                                        static_cast<char *>(at) + h->FreeRoot, sizeof(FreeChunk)}}));
      rc = xecSTOP;
    }
    uint32_t nameSize = static_cast<uint32_t>(nameRoom);
    uint32_t nameOffset = 0;
    if (rc == 0) {
      rc = xstAllocateChunk(at, &h->FreeRoot, &nameSize, &nameOffset);
      if (rc != 0 && !xcsIsStopCode(rc)) {
        xcsFFSTUnexpectedRC(KJFN_xstCreateExtent, 6, rc,
                            xcsDumpList({{"Anchor passed to xstAllocateChunk (after the call)",
                                          static_cast<char *>(at) + h->FreeRoot, sizeof(FreeChunk)}}));
        rc = xecSTOP;
      }
    }
    if (rc == 0) {
      std::memcpy(static_cast<char *>(at) + nameOffset, fileName, std::strlen(fileName) + 1);
      h->FileNameOffset = nameOffset;
      // The eye-catcher goes last: a creator killed before it leaves a segment
      // that still reads as never stamped, which the clean-up of the subpool's
      // files removes once its creator is gone; one killed after it leaves the
      // file name the clean-up matches. Stamped first, a kill in between left a
      // segment neither test knew, removed by nobody.
      __atomic_thread_fence(__ATOMIC_RELEASE);
      std::memcpy(h->StrucId, xstEXTENT_EYE, 4);
      KJM_CRASH_POINT("extent-stamped-before-listing");
      void *listed = at;
      rc = xstAddConnExtentToList(cel, id, &listed);
    }
  }

  if (rc == 0) {
    *shmid = id;
    *address = at;
  } else {
    // Undo in reverse, only what was done.
    if (at != nullptr) shmdt(at);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    if (fileMade) unlink(fileName);
  }
  return rc;
}

// The group that shares a kept extent with its two owners: the product
// group, or without it the group of the process that gives the extent.
gid_t kept_group() {
  gid_t gid = 0;
  return xcsProductGroup(&gid) ? gid : getegid();
}

int set_access(int shmid, uid_t uid, gid_t gid, uint32_t mode) {
  struct shmid_ds ds;
  errno = 0;
  if (shmctl(shmid, IPC_STAT, &ds) != 0) return errno;
  ds.shm_perm.uid = uid;
  ds.shm_perm.gid = gid;
  ds.shm_perm.mode = static_cast<unsigned short>(mode & 0777u);
  errno = 0;
  return shmctl(shmid, IPC_SET, &ds) == 0 ? 0 : errno;
}

}  // namespace

extern "C" ReturnCode xstCreateExtent(const char *fileName, uint32_t attributes,
                                      uint32_t requestedSize, int32_t *shmid, void **address,
                                      ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstCreateExtent);
  const ReturnCode rc = create_extent(fileName, attributes, false, requestedSize, shmid, address, cel);
  xtrCEI_EXIT(KJFN_xstCreateExtent, rc);
  return rc;
}

ReturnCode xstCreateKeptExtent(const char *fileName, uint32_t requestedSize, int32_t *shmid, void **address,
                               ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstCreateExtent);
  const ReturnCode rc = create_extent(fileName, 0, true, requestedSize, shmid, address, cel);
  xtrCEI_EXIT(KJFN_xstCreateExtent, rc);
  return rc;
}

int xstGiveKeptExtent(int32_t shmid, uint32_t uid) noexcept {
  return set_access(shmid, static_cast<uid_t>(uid), kept_group(), kKeptMode);
}

int xstShareKeptExtentAccess(int32_t model, int32_t target) noexcept {
  struct shmid_ds m, t;
  errno = 0;
  if (shmctl(model, IPC_STAT, &m) != 0 || shmctl(target, IPC_STAT, &t) != 0) return errno;
  // The two who may use the set are the model's owner and its creator: the
  // target's creator is one of them, the other becomes its owner.
  const uid_t owner = t.shm_perm.cuid == m.shm_perm.uid ? m.shm_perm.cuid : m.shm_perm.uid;
  return set_access(target, owner, m.shm_perm.gid, m.shm_perm.mode);
}

namespace {

// Attaches an extent; with goneIsMissing a segment removed already is the set's absence, not a failure.
ReturnCode connect_extent(int32_t shmid, void **address, ConnExtentList *cel, bool goneIsMissing) {
  ReturnCode rc = 0;
  errno = 0;
  void *at = shmat(shmid, nullptr, 0);
  if (at == reinterpret_cast<void *>(-1)) {
    int err = errno;
    if (err == ENOMEM) {
      rc = xecS_E_NO_MEM;
    } else if (goneIsMissing && (err == EINVAL || err == EIDRM)) {
      xtrPARMS(KJFN_xstConnectExtent, 0, "extent %d of the set is gone", static_cast<int>(shmid));
      rc = xecS_E_MEM_SET_NOT_FOUND;
    } else {
      char text[128];
      put_errno_text(text, sizeof text, err);
      xcsFFSTSystemCall(KJFN_xstConnectExtent, 1, "shmat", err,
                        xcsDumpList({{"segid passed to shmat", &shmid, sizeof shmid},
                                     {"connected extent list anchor", cel, sizeof *cel},
                                     {"connected extent list entries", cel->Extents,
                                      static_cast<uint32_t>(cel->ExtentCount * sizeof(ConnExtent))},
                                     {"strerror from shmat", text,
                                      static_cast<uint32_t>(std::strlen(text) + 1)}}));
      rc = xecSTOP;
    }
  } else {
    void *listed = at;
    rc = xstAddConnExtentToList(cel, shmid, &listed);
    if (rc == xecS_W_ALREADY_CONNECTED) {
      // Another thread of this process attached it first: use its attachment.
      shmdt(at);
      at = listed;
      rc = 0;
    } else if (rc != 0) {
      shmdt(at);
    }
    if (rc == 0) *address = at;
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode xstConnectExtent(int32_t shmid, void **address, ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstConnectExtent);
  const ReturnCode rc = connect_extent(shmid, address, cel, false);
  xtrCEI_EXIT(KJFN_xstConnectExtent, rc);
  return rc;
}

ReturnCode xstConnectExtentIfThere(int32_t shmid, void **address, ConnExtentList *cel) noexcept {
  return connect_extent(shmid, address, cel, true);
}

extern "C" ReturnCode xstConnectExtentViaFile(const char *fileName, uint32_t attributes,
                                              void **address, int32_t *shmid,
                                              ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstConnectExtentViaFile);
  ReturnCode rc = 0;
  int flags = static_cast<int>(xstExtentMode(attributes));
  errno = 0;
  int32_t key = xcsFtok(fileName, 'S');
  int id = -1;
  if (key == -1) {
    rc = xecS_E_MEM_SET_NOT_FOUND;
  } else {
    errno = 0;
    id = shmget(key, 0, flags);
    if (id < 0) {
      int err = errno;
      if (err == ENOENT) {
        rc = xecS_E_MEM_SET_NOT_FOUND;
      } else {
        char text[128];
        put_errno_text(text, sizeof text, err);
        xcsFFSTSystemCall(KJFN_xstConnectExtentViaFile, 1, "shmget", err,
                          xcsDumpList({{"key passed to shmget", &key, sizeof key},
                                       {"Filename passed to xcsFtok to obtain key", fileName,
                                        static_cast<uint32_t>(std::strlen(fileName) + 1)},
                                       {"flags passed to shmget", &flags, sizeof flags},
                                       {"strerror from shmget", text,
                                        static_cast<uint32_t>(std::strlen(text) + 1)}}));
        rc = xecSTOP;
      }
    } else if (restricted_mode()) {
      hand_segment_to_restricted_owner(id, static_cast<uint32_t>(flags));
    }
  }
  if (rc == 0) rc = xstConnectExtent(id, address, cel);
  if (rc == 0) *shmid = id;
  xtrCEI_EXIT(KJFN_xstConnectExtentViaFile, rc);
  return rc;
}

extern "C" ReturnCode xstDisconnectExtent(void *address, ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstDisconnectExtent);
  // The identifier comes from this process's own list: a destroyed extent's
  // header has been zeroed under us.
  int32_t shmid = -1;
  ReturnCode rc = xstGetConnExtentByAddress(cel, address, &shmid);
  if (rc == 0) rc = xstRemoveConnExtentFromList(cel, shmid);
  if (rc == 0) {
    errno = 0;
    if (shmdt(address) != 0) {
      xcsFFSTSystemCall(KJFN_xstDisconnectExtent, 1, "shmdt", errno);
      rc = xecSTOP;
    }
  }
  xtrCEI_EXIT(KJFN_xstDisconnectExtent, rc);
  return rc;
}

extern "C" ReturnCode xstDestroyExtentBySHMID(ConnExtentList *cel, int32_t shmid) noexcept {
  xtrCEI_ENTRY(KJFN_xstDestroyExtentBySHMID);
  void *at = nullptr;
  ReturnCode rc = xstGetConnExtentDetails(cel, shmid, &at);
  char fileName[xstEXTENT_FILE_NAME_MAX];
  fileName[0] = '\0';
  if (rc == 0) rc = xstRemoveConnExtentFromList(cel, shmid);
  if (rc == 0) {
    ExtentHeader *h = header_of(at);
    uint32_t total = h->TotalSize;
    if (std::memcmp(h->StrucId, xstEXTENT_EYE, 4) == 0 && h->FileNameOffset >= kHeaderSize &&
        h->FileNameOffset < total) {
      std::snprintf(fileName, sizeof fileName, "%.*s",
                    static_cast<int>(total - h->FileNameOffset),
                    static_cast<const char *>(at) + h->FileNameOffset);
    }
    // Zeroed before removal: a process still attached sees no valid header.
    if (std::memcmp(h->StrucId, xstEXTENT_EYE, 4) == 0) std::memset(at, 0, total);
    shmdt(at);
    errno = 0;
    if (shmctl(shmid, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM) {
      xcsFFSTSystemCall(KJFN_xstDestroyExtentBySHMID, 1, "shmctl", errno);
      rc = xecSTOP;
    }
    if (fileName[0] != '\0') {
      ReturnCode f = xstDeleteExtentFile(fileName);
      if (rc == 0) rc = f;
    }
  }
  xtrCEI_EXIT(KJFN_xstDestroyExtentBySHMID, rc);
  return rc;
}

extern "C" ReturnCode xstSerialiseExtent(void *address) noexcept {
  xtrCEI_ENTRY(KJFN_xstSerialiseExtent);
  // Taken for every block allocated and freed: the trace state is refreshed by the
  // callers' own requests, not on each of these.
  ReturnCode rc = xllSpinLockSlowRequest(&header_of(address)->Lock, -1);
  xtrCEI_EXIT(KJFN_xstSerialiseExtent, rc);
  return rc;
}

extern "C" ReturnCode xstReleaseSerialisationOnExtent(void *address) noexcept {
  xtrCEI_ENTRY(KJFN_xstReleaseSerialisationOnExtent);
  ReturnCode rc = xllSpinLockRelease(&header_of(address)->Lock);
  xtrCEI_EXIT(KJFN_xstReleaseSerialisationOnExtent, rc);
  return rc;
}

/* ---- ExtentList ---------------------------------------------------------------- */

extern "C" ReturnCode xstInitExtentList(ExtentList *list) noexcept {
  xtrCEI_ENTRY(KJFN_xstInitExtentList);
  std::memset(static_cast<void *>(list), 0, sizeof *list);
  xllSpinLockInit(&list->Lock);
  list->Highwater = 0;
  for (int32_t &id : list->Ids) id = -1;
  xtrCEI_EXIT(KJFN_xstInitExtentList, 0);
  return 0;
}

extern "C" ReturnCode xstAddExtentToList(ExtentList *list, void *address) noexcept {
  xtrCEI_ENTRY(KJFN_xstAddExtentToList);
  ReturnCode rc = 0;
  if (list->Highwater >= xstMAX_EXTENTS) {
    xcsFFSTUnexpectedRC(KJFN_xstAddExtentToList, 1, xecSTOP,
                        xcsDumpList({{"pExtentList->highwater", &list->Highwater,
                                      sizeof list->Highwater}}));
    rc = xecSTOP;
  } else {
    list->Ids[list->Highwater] = header_of(address)->OwnShmid;
    // The count moves on only once the identifier is there: a reader walks 0..highwater-1.
    __atomic_store_n(&list->Highwater, list->Highwater + 1, __ATOMIC_RELEASE);
  }
  xtrCEI_EXIT(KJFN_xstAddExtentToList, rc);
  return rc;
}

extern "C" ReturnCode xstSizeofExtentList(ExtentList *list, uint32_t *count) noexcept {
  xtrCEI_ENTRY(KJFN_xstSizeofExtentList);
  *count = __atomic_load_n(&list->Highwater, __ATOMIC_ACQUIRE);
  xtrCEI_EXIT(KJFN_xstSizeofExtentList, 0);
  return 0;
}

extern "C" ReturnCode xstSerialiseExtentList(ExtentList *list) noexcept {
  xtrCEI_ENTRY(KJFN_xstSerialiseExtentList);
  ReturnCode rc = xllSpinLockSlowRequest(&list->Lock, -1);
  xtrCEI_EXIT(KJFN_xstSerialiseExtentList, rc);
  return rc;
}

extern "C" ReturnCode xstReleaseSerialisationOnExtentList(ExtentList *list) noexcept {
  xtrCEI_ENTRY(KJFN_xstReleaseSerialisationOnExtentLis);
  ReturnCode rc = xllSpinLockRelease(&list->Lock);
  xtrCEI_EXIT(KJFN_xstReleaseSerialisationOnExtentLis, rc);
  return rc;
}

extern "C" ReturnCode xstConnectToAllExtents(ExtentList *list, int32_t firstShmid,
                                             ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstConnectToAllExtents);
  ReturnCode rc = xstSerialiseExtentList(list);
  if (rc == 0) {
    int32_t setId = list->Ids[0];
    for (uint32_t i = 0; i < list->Highwater && rc == 0; ++i) {
      int32_t id = list->Ids[i];
      if (id == firstShmid || id == -1) continue;
      void *at = nullptr;
      rc = connect_extent(id, &at, cel, true);
      if (rc == 0 && !xstIsExtentOf(at, id, setId)) {
        // The id of an extent removed since, taken by another segment: the set is as gone.
        xstDisconnectExtent(at, cel);
        rc = xecS_E_MEM_SET_NOT_FOUND;
      }
    }
    ReturnCode r = xstReleaseSerialisationOnExtentList(list);
    if (rc == 0) rc = r;
  }
  xtrCEI_EXIT(KJFN_xstConnectToAllExtents, rc);
  return rc;
}

extern "C" ReturnCode xstDisconnectFromAllExtentsOnList(int32_t firstShmid, ExtentList *list,
                                                        ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstDisconnectFromAllExtentsOnList);
  ReturnCode rc = xstSerialiseExtentList(list);
  if (rc == 0) {
    for (uint32_t i = 0; i < list->Highwater; ++i) {
      int32_t id = list->Ids[i];
      void *at = nullptr;
      if (id == firstShmid || id == -1 || xstGetConnExtentDetails(cel, id, &at) != 0) continue;
      ReturnCode r = xstDisconnectExtent(at, cel);
      if (rc == 0) rc = r;
    }
    ReturnCode r = xstReleaseSerialisationOnExtentList(list);
    if (rc == 0) rc = r;
  }
  // The first extent holds the list itself: it goes last.
  void *first = nullptr;
  if (xstGetConnExtentDetails(cel, firstShmid, &first) == 0) {
    ReturnCode r = xstDisconnectExtent(first, cel);
    if (rc == 0) rc = r;
  }
  xtrCEI_EXIT(KJFN_xstDisconnectFromAllExtentsOnList, rc);
  return rc;
}

extern "C" ReturnCode xstDestroyAllExtentsOnList(ExtentList *list, ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstDestroyAllExtentsOnList);
  const int32_t first = list->Ids[0];
  auto destroy = [cel](int32_t id) -> ReturnCode {
    ReturnCode r = xstDestroyExtentBySHMID(cel, id);
    if (r == xecS_E_NOT_CONNECTED) {
      void *at = nullptr;
      r = xstConnectExtent(id, &at, cel);
      if (r == 0) r = xstDestroyExtentBySHMID(cel, id);
    }
    return r;
  };
  ReturnCode rc = xstSerialiseExtentList(list);
  if (rc == 0) {
    for (uint32_t i = 1; i < list->Highwater && rc == 0; ++i)
      if (list->Ids[i] != -1) rc = destroy(list->Ids[i]);
    ReturnCode r = xstReleaseSerialisationOnExtentList(list);
    if (rc == 0) rc = r;
  }
  if (rc == 0) rc = destroy(first);
  xtrCEI_EXIT(KJFN_xstDestroyAllExtentsOnList, rc);
  return rc;
}

extern "C" ReturnCode xstFindOrConnectExtent(int32_t shmid, int32_t setId, ConnExtentList *cel,
                                             void **address) noexcept {
  ReturnCode rc = xstGetConnExtentDetails(cel, shmid, address);
  if (rc == xecS_E_NOT_CONNECTED) {
    // Added by another process since this one connected: attached on first use,
    // once it proves to be an extent of this set.
    void *at = nullptr;
    rc = xstConnectExtent(shmid, &at, cel);
    if (rc == 0 && !xstIsExtentOf(at, shmid, setId)) {
      xstDisconnectExtent(at, cel);
      rc = xecS_E_INVALID_HSMB;
    }
    if (rc == 0) *address = at;
  }
  return rc;
}

extern "C" void xstDetachInheritedSegments(void) noexcept {
  ConnSetList *l = CSCtrl != nullptr ? CSCtrl->ConnectedSets : nullptr;
  for (uint32_t i = 0; l != nullptr && i < l->Count; ++i) {
    ConnExtentList *cel = l->Entries[i]->Extents;
    for (uint32_t k = 0; cel != nullptr && k < cel->ExtentCount; ++k) {
      errno = 0;
      if (shmdt(cel->Extents[k].Address) == 0) {
        xtr_text("xcsClearCS: Successful shmdt");
      } else {
        char text[32];
        std::snprintf(text, sizeof text, "xcsClearCS: Errno: %d", errno);
        xtr_text("xcsClearCS: Unsuccessful shmdt");
        xtr_text(text);
      }
    }
  }
}
