/*
 * Extents: the System V segments a shared memory set is made of. Each extent
 * has an empty file of its own whose device and inode give the segment's key,
 * "<prefix>/qmgrs/<subpool>/shmem/<set>.<nnn>", nnn the extent number.
 *
 * ExtentHeader, at the start of every extent (40 bytes):
 *   offset size
 *        0    4  "XSSC"
 *        4    4  set identifier: Shmid of the set's first extent (0 until written)
 *        8    4  own identifier: this extent's Shmid
 *       12    4  requested size
 *       16    4  total size of the segment
 *       20    4  offset of the copy of the extent file's name
 *       24    4  offset of the root FreeChunk of the free-space tree, 0 when full
 *       28    4  first extent only: offset of the SetControlBlock
 *       32    8  extent lock (SpinLock): guards the free-space tree
 * The free space, and later the blocks, follow the header.
 *
 * ExtentList (inside the SetControlBlock, 524 bytes):
 *        0    8  list lock (SpinLock)
 *        8    4  highwater: number of extents
 *       12  512  128 extent identifiers in creation order, -1 where none
 */
#ifndef EXTENTS_H
#define EXTENTS_H

#include "shared_memory_handles.h"
#include "spin_locks.h"

KJM_BEGIN_C

#define xstEXTENT_EYE "XSSC"
#define xstMAX_EXTENTS 128
/* In a build with the crash points, a smaller number of extents a set may
   grow to (1 to 127), so that a test fills a queue manager's sets in seconds. */
#define xstEXTENT_LIMIT_VARIABLE "KJM_EXTENT_LIMIT"
#define xstEXTENT_FILE_NAME_MAX 2048

typedef struct ExtentHeader {
  char StrucId[4];
  int32_t SetId;
  int32_t OwnShmid;
  uint32_t RequestedSize;
  uint32_t TotalSize;
  uint32_t FileNameOffset;
  uint32_t FreeRoot;
  uint32_t ControlBlockOffset;
  SpinLock Lock;
} ExtentHeader;

typedef struct ExtentList {
  SpinLock Lock;
  uint32_t Highwater;
  int32_t Ids[xstMAX_EXTENTS];
} ExtentList;

struct ConnExtentList;
#ifndef __cplusplus
typedef struct ConnExtentList ConnExtentList;
#endif

/* The name of extent number `number` of a set; -1 when it does not fit. */
KJM_EXPORT int xstBuildExtentFileName(const char *prefix, const char *subpool, const char *set,
                                      uint32_t number, char *out, size_t length) KJM_NOEXCEPT;
/* The file and segment mode for a subpool's attributes. */
KJM_EXPORT uint32_t xstExtentMode(uint32_t attributes) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode xstCreateExtent(const char *fileName, uint32_t attributes,
                                      uint32_t requestedSize, int32_t *shmid, void **address,
                                      struct ConnExtentList *cel) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstCreateExtentFile(const char *fileName, uint32_t mode) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDeleteExtentFile(const char *fileName) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstConnectExtent(int32_t shmid, void **address,
                                       struct ConnExtentList *cel) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstConnectExtentViaFile(const char *fileName, uint32_t attributes,
                                              void **address, int32_t *shmid,
                                              struct ConnExtentList *cel) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDisconnectExtent(void *address, struct ConnExtentList *cel) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDestroyExtentBySHMID(struct ConnExtentList *cel, int32_t shmid) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstSerialiseExtent(void *address) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstReleaseSerialisationOnExtent(void *address) KJM_NOEXCEPT;

/*
 * Whether an attached segment is the extent it should be: eye-catcher, its own
 * identifier, and (setId not -1) the set it belongs to. A key file left behind
 * by an earlier set can name a segment that some other program made since.
 */
KJM_EXPORT int xstIsExtentOf(const void *address, int32_t shmid, int32_t setId) KJM_NOEXCEPT;

/*
 * The attach address of an extent of a set: from the list, or attached now and
 * checked to belong to the set (0x20806062 when it does not).
 */
KJM_EXPORT ReturnCode xstFindOrConnectExtent(int32_t shmid, int32_t setId,
                                             struct ConnExtentList *cel,
                                             void **address) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode xstInitExtentList(ExtentList *list) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstAddExtentToList(ExtentList *list, void *address) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstSizeofExtentList(ExtentList *list, uint32_t *count) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstSerialiseExtentList(ExtentList *list) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstReleaseSerialisationOnExtentList(ExtentList *list) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstConnectToAllExtents(ExtentList *list, int32_t firstShmid,
                                             struct ConnExtentList *cel) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDestroyAllExtentsOnList(ExtentList *list,
                                                 struct ConnExtentList *cel) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDisconnectFromAllExtentsOnList(int32_t firstShmid, ExtentList *list,
                                                        struct ConnExtentList *cel) KJM_NOEXCEPT;

/* xcsClearCS: detaches every segment the process inherited from its parent. */
KJM_EXPORT void xstDetachInheritedSegments(void) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
/*
 * xstConnectExtent for an extent a list names that a destroyer killed
 * half-way may have removed: a segment that is gone is 0x20806034
 * (xecS_E_MEM_SET_NOT_FOUND), without a report.
 */
ReturnCode xstConnectExtentIfThere(int32_t shmid, void **address, struct ConnExtentList *cel) noexcept;
/*
 * Extents of a kept set (xcsMEM_SET_KEPT): made for the creating process
 * alone (mode 0600), neither opened to the subpool's users nor handed to a
 * restricted owner. xstGiveKeptExtent then gives one to a user: that owner,
 * the product group (without it, the caller's group) and mode 0660, the
 * caller staying its creator. xstShareKeptExtentAccess gives the target the
 * model's group and mode and, as owner, whichever of the model's owner and
 * creator is not the target's creator, so that both may use every extent.
 * The two return 0 or the errno of the failed control.
 */
ReturnCode xstCreateKeptExtent(const char *fileName, uint32_t requestedSize, int32_t *shmid, void **address,
                               struct ConnExtentList *cel) noexcept;
int xstGiveKeptExtent(int32_t shmid, uint32_t uid) noexcept;
int xstShareKeptExtentAccess(int32_t model, int32_t target) noexcept;
static_assert(sizeof(ExtentHeader) == 40, "ExtentHeader is 40 bytes");
static_assert(offsetof(ExtentHeader, SetId) == 4 && offsetof(ExtentHeader, OwnShmid) == 8 &&
                  offsetof(ExtentHeader, RequestedSize) == 12 &&
                  offsetof(ExtentHeader, TotalSize) == 16 &&
                  offsetof(ExtentHeader, FileNameOffset) == 20 &&
                  offsetof(ExtentHeader, FreeRoot) == 24 &&
                  offsetof(ExtentHeader, ControlBlockOffset) == 28 &&
                  offsetof(ExtentHeader, Lock) == 32,
              "ExtentHeader layout");
static_assert(sizeof(ExtentList) == 524 && offsetof(ExtentList, Highwater) == 8 &&
                  offsetof(ExtentList, Ids) == 12,
              "ExtentList layout");
static_assert(std::is_standard_layout_v<ExtentHeader> && std::is_standard_layout_v<ExtentList>,
              "extent records are plain");
#endif

#endif
