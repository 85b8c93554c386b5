/*
 * Shared memory sets: named collections of up to 128 extents of one shared
 * subpool, handing out blocks addressed by handle.
 *
 * SetControlBlock: the data of the first block of a set's first extent
 * (792 bytes):
 *   offset size
 *        0    4  set identifier: Shmid of the first extent
 *        4   16  SubpoolHandle of the owning subpool
 *       20   36  HSHMEMB of the subpool's SubpoolControlBlock
 *       56   36  chain head: the newest block; each block header links the next
 *                older one, this block itself is the oldest (link NULL_HSHMEMB)
 *       92    8  chain lock: chain, subpool fields and user control block fields
 *      100    4  extent size: every later extent is at least this big
 *      104    4  MemBlockOptions (0x08: the set may grow)
 *      108    4  creator: effective user id of the creating process
 *      112   11  name, NUL-terminated (1 byte of padding follows)
 *      124   36  HSHMEMB of the user control block, or NULL_HSHMEMB
 *      160   44  HMTX of the user control block's mutex, or NULL_HMTX
 *      204    4  extend request: 1 while a process waits for a new extent
 *      208    4  requested extent size: the largest asked for by the waiters
 *      212    4  extend counter: incremented when a request has been served
 *      216  524  ExtentList
 *      740   52  ConnProcessList
 *
 * SPList, the sets of one subpool (in its SubpoolControlBlock, 1612 bytes):
 *        0    8  list lock (SpinLock)
 *        8    4  count
 *       12 1600  100 SubpoolSetRef {i32 set identifier; char name[11]; 1 pad}:
 *                the entries in use first, sorted by identifier; the rest
 *                zeroed with identifier -1
 *
 * Lock order: a quick-cell pool lock, SetListMutex (process), the SPList lock,
 * a set's ConnProcessList lock, its ExtentList lock, an extent's lock; a set's
 * chain lock is never held while another of these is requested.
 */
#ifndef SHARED_MEMORY_SETS_H
#define SHARED_MEMORY_SETS_H

#include "connection_lists.h"
#include "extents.h"
#include "shared_memory_handles.h"
#include "spin_locks.h"

KJM_BEGIN_C

#define xstSET_NAME_LENGTH 10
#define xstMAX_SETS_PER_SUBPOOL 100
/* Added to a set's size for its own control block and the extent file's name. */
#define xstSET_CONTROL_ROOM 1312u
#define xstSUBPOOL_SET_NAME "SUBPOOL"

/* xcsDestroySharedMemSet types */
#define xcsDESTROY_IF_UNUSED 1u
#define xcsDESTROY_ALWAYS 0u

typedef struct SetControlBlock {
  int32_t SetId;
  SubpoolHandle Subpool;
  HSHMEMB SubpoolBlock;
  HSHMEMB ChainHead;
  SpinLock ChainLock;
  uint32_t ExtentSize;
  uint32_t Options;
  uint32_t Creator;
  char Name[xstSET_NAME_LENGTH + 1];
  uint8_t Reserved;
  HSHMEMB UserControlBlock;
  HMTX UserControlBlockMutex;
  uint32_t ExtendRequest;
  uint32_t RequestedExtentSize;
  uint32_t ExtendCounter;
  ExtentList Extents;
  ConnProcessList Processes;
} SetControlBlock;

typedef struct SubpoolSetRef {
  int32_t SetId;
  char Name[xstSET_NAME_LENGTH + 1];
  uint8_t Reserved;
} SubpoolSetRef;

typedef struct SPList {
  SpinLock Lock;
  uint32_t Count;
  SubpoolSetRef Entries[xstMAX_SETS_PER_SUBPOOL];
} SPList;

/* ---- the set interface ---- */
KJM_EXPORT ReturnCode xcsCreateSharedMemSet(SubpoolHandle hsp, const char *name, uint32_t setClass,
                                            uint32_t size, uint32_t ctrlblksize,
                                            MemBlockOptions options, HSHMEMS *phsms,
                                            HSHMEMB *pctrlblk, HMTX *phmtx) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsConnectSharedMem(SubpoolHandle hsp, const char *name, uint32_t setClass,
                                          HSHMEMS *phsms, HSHMEMB *pctrlblk,
                                          HMTX *phmtx) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsDisconnectSharedMem(HSHMEMS hsms) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsDestroySharedMemSet(HSHMEMS hsms, uint32_t type) KJM_NOEXCEPT;
/*
 * A kept set (made with xcsMEM_SET_KEPT by this process, which is connected to
 * it): xcsGiveSharedMemSet gives each of its segments to the user uid and the
 * product group (without it, this process's group), mode 0660, this process
 * staying their creator; xcsShareSharedMemSetAccess gives each the users and
 * group of the model set's first segment. The set's later extents follow the
 * first by themselves. 0; xecS_E_INVALID_HSMS for a set that is not kept or
 * not connected; 0x40406109 after a report of the failed control.
 */
KJM_EXPORT ReturnCode xcsGiveSharedMemSet(HSHMEMS hsms, uint32_t uid) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsShareSharedMemSetAccess(HSHMEMS hsms, HSHMEMS model) KJM_NOEXCEPT;

/* ---- blocks, growth and translation ---- */
/* A set that may grow adds extents as blocks need them; once it has all 128
   (fewer under KJM_EXTENT_LIMIT in a test build) an allocation that finds no
   room gets xecS_E_NO_MEM, with no report: the request fails alone. */
KJM_EXPORT ReturnCode xcsAllocateMemBlock(HSHMEMS hsms, uint32_t blksize, MemBlockOptions options,
                                          HSHMEMB *phsmb, HMTX *phmtx) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsFreeMemBlock(HSHMEMS hsms, HSHMEMB hsmb) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsHSHMEMBtoPTRFn(const HSHMEMB *phsmb, void **address) KJM_NOEXCEPT;
/* Writes into an HQC-shaped record: word 1 the offset, word 3 the Shmid, words 2, 5 and 8 zero. */
KJM_EXPORT ReturnCode xcsPTRtoHSHMEMB(const void *address, HQC *out) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsCheckExtendMemory(SubpoolHandle hsp) KJM_NOEXCEPT;

/* One block of a set as xcsListMemBlocks finds it on the set's chain. */
typedef struct xcsSetBlock {
  HSHMEMB Block;
  HMTX Mutex;      /* NULL_HMTX when the block has none */
  uint32_t Length; /* bytes of data */
} xcsSetBlock;
/* Copies up to capacity blocks of the set, newest first, into blocks; *count
   receives how many. A snapshot: each may be gone by the time it is looked at. */
KJM_EXPORT ReturnCode xcsListMemBlocks(HSHMEMS hsms, xcsSetBlock *blocks, uint32_t capacity,
                                       uint32_t *count) KJM_NOEXCEPT;
/* Frees a block whose mutex a process that has ended held for as long as it
   lived: the mutex is deleted, not taken over (no report). The caller alone
   may free the block (it has claimed it). */
KJM_EXPORT ReturnCode xcsFreeMemBlockOfEndedOwner(HSHMEMS hsms, HSHMEMB hsmb) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode xstAllocateMemBlock(HSHMEMS hsms, uint32_t blksize, MemBlockOptions options,
                                          HSHMEMB *phsmb, HMTX *phmtx) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstFreeMemBlock(HSHMEMS hsms, HSHMEMB hsmb) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstAllocBlockInSharedMemSet(HSHMEMS hsms, SetControlBlock *set,
                                                  uint32_t blksize, MemBlockOptions options,
                                                  ConnExtentList *cel, const char *prefix,
                                                  const char *subpoolName, HSHMEMB *phsmb,
                                                  HMTX *phmtx) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstFreeBlockFromSharedMemSet(HSHMEMS hsms, SetControlBlock *set,
                                                   ConnExtentList *cel, HSHMEMB hsmb) KJM_NOEXCEPT;
/* header: the block's header; attach (may be null): its extent's attach address. */
KJM_EXPORT ReturnCode xstExtractBlockHdrAddrFromBH(const HSHMEMB *hsmb, ConnExtentList *cel,
                                                   void **header, void **attach) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstCvtBHToAddrInExtent(const HSHMEMB *hsmb, ConnExtentList *cel,
                                             void **data) KJM_NOEXCEPT;

/* ---- set operations ---- */
KJM_EXPORT ReturnCode xstCreateSet(const char *prefix, const char *subpoolName, const char *name,
                                   uint32_t size, MemBlockOptions options, uint32_t attributes,
                                   ConnExtentList *cel, HSHMEMS *phsms,
                                   SetControlBlock **set) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstConnSharedMemSet(int32_t shmid, ConnExtentList *cel, const char *prefix,
                                          const char *subpoolName, HSHMEMS *phsms,
                                          SetControlBlock **set) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstConnSharedMemSetByName(const char *prefix, const char *subpoolName,
                                                const char *name, uint32_t attributes,
                                                ConnExtentList *cel, HSHMEMS *phsms,
                                                SetControlBlock **set, HMTX *phmtx) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDisconnectFromSet(SetControlBlock *set, ConnExtentList *cel) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDestroySet(SetControlBlock *set, ConnExtentList *cel) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDestroySetIfUnused(SetControlBlock *set, ConnExtentList *cel) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode xstCreateSetInSP(SubpoolControlBlock *subpool, SubpoolHandle hsp,
                                       const char *name, uint32_t size, MemBlockOptions options,
                                       ConnExtentList *cel, HSHMEMS *phsms,
                                       SetControlBlock **set) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstConnSetInSPbyName(SubpoolControlBlock *subpool, const char *name,
                                           ConnExtentList *cel, HSHMEMS *phsms,
                                           SetControlBlock **set) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstConnSetInSPbyHandle(SubpoolControlBlock *subpool, const HSHMEMS *hsms,
                                             ConnExtentList *cel, HSHMEMS *phsms,
                                             SetControlBlock **set) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDestroySetInSP(SubpoolControlBlock *subpool, HSHMEMS hsms,
                                        SetControlBlock *set, ConnExtentList *cel) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDestroySetInSPIfUnused(SubpoolControlBlock *subpool, HSHMEMS hsms,
                                                SetControlBlock *set,
                                                ConnExtentList *cel) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDisconnectFromSetInSP(SubpoolControlBlock *subpool, SetControlBlock *set,
                                               ConnExtentList *cel) KJM_NOEXCEPT;

/* ---- the subpool's set list ---- */
KJM_EXPORT ReturnCode xstInitSPList(SPList *list) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstSerialiseSPList(SPList *list) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstReleaseSPListSerialisation(SPList *list) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstAddSetToSPList(SPList *list, int32_t setId, const char *name) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstRemoveSetFromSPList(SPList *list, HSHMEMS hsms) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstGetSetDetailsFromSPByName(SPList *list, const char *name,
                                                   int32_t *setId) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstGetSetDetailsFromSPByHandle(SPList *list, int32_t setId,
                                                     SubpoolSetRef **ref) KJM_NOEXCEPT;
/* cursor -1 gives the first entry. */
KJM_EXPORT ReturnCode xstGetNextSetDetailsFromSP(SPList *list, int32_t cursor,
                                                 SubpoolSetRef **ref) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstGetSetDetailsFromSPSetRef(const SubpoolSetRef *ref, int32_t *setId,
                                                   char name[xstSET_NAME_LENGTH + 1]) KJM_NOEXCEPT;
KJM_EXPORT int xihCompareSubpoolSetRef(const void *a, const void *b) KJM_NOEXCEPT;

/* ---- a process and a shared subpool's "SUBPOOL" set ---- */
KJM_EXPORT ReturnCode ConnectToSubpoolSharedMem(const char *subpoolName, const char *prefix,
                                                uint32_t attributes,
                                                SubpoolControlBlock **block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode DisconnectFromSubpoolSharedMem(SubpoolControlBlock *block) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
/*
 * xstConnSharedMemSet for a set that is being destroyed, whose destroyer may
 * have died after removing some of its extents: a set or an extent that is
 * gone is 0x20806034 (xecS_E_MEM_SET_NOT_FOUND), without a report.
 */
ReturnCode xstConnRemainsOfSet(int32_t shmid, ConnExtentList *cel, const char *prefix, const char *subpoolName,
                               HSHMEMS *phsms, SetControlBlock **set) noexcept;
static_assert(sizeof(SetControlBlock) == 792, "SetControlBlock is 792 bytes");
static_assert(offsetof(SetControlBlock, Subpool) == 4 &&
                  offsetof(SetControlBlock, SubpoolBlock) == 20 &&
                  offsetof(SetControlBlock, ChainHead) == 56 &&
                  offsetof(SetControlBlock, ChainLock) == 92 &&
                  offsetof(SetControlBlock, ExtentSize) == 100 &&
                  offsetof(SetControlBlock, Options) == 104 &&
                  offsetof(SetControlBlock, Creator) == 108 && offsetof(SetControlBlock, Name) == 112 &&
                  offsetof(SetControlBlock, UserControlBlock) == 124 &&
                  offsetof(SetControlBlock, UserControlBlockMutex) == 160 &&
                  offsetof(SetControlBlock, ExtendRequest) == 204 &&
                  offsetof(SetControlBlock, RequestedExtentSize) == 208 &&
                  offsetof(SetControlBlock, ExtendCounter) == 212 &&
                  offsetof(SetControlBlock, Extents) == 216 &&
                  offsetof(SetControlBlock, Processes) == 740,
              "SetControlBlock layout");
static_assert(sizeof(SubpoolSetRef) == 16 && sizeof(SPList) == 1612, "SPList layout");
static_assert(std::is_standard_layout_v<SetControlBlock> && std::is_standard_layout_v<SPList>,
              "set records are plain");
static_assert(sizeof(SetControlBlock) + 100 + 20 <= xstSET_CONTROL_ROOM,
              "the control room holds the set's own control block");
#endif

#endif
