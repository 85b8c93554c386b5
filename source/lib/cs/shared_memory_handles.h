/*
 * Handles of shared memory: every record in shared memory names another by one
 * of these, never by an address, because each process attaches the segments at
 * addresses of its own. Other subsystems store the handles in their own shared
 * records and files, so the word layouts below are fixed.
 *
 * HSHMEMS, set handle (7 words, 28 bytes):
 *   offset size
 *        0    4  validity: 1 valid, 0 the null handle
 *        4    4  Offset of the set's SetControlBlock (the data of its first
 *                block) from the start of the set's first extent
 *        8    4  Shmid of the first extent, also the set's identifier
 *       12   16  SubpoolHandle of the owning subpool
 *
 * HSHMEMB, block handle (9 words, 36 bytes):
 *        0    4  Offset of the block's header from the start of its extent
 *        4    4  Shmid of that extent
 *        8   28  HSHMEMS of the block's set; validity 0 makes the null block handle
 *
 * HQC, quick-cell handle (11 words, 44 bytes); HMTX and HEV are quick-cell
 * handles, HQCB is the HSHMEMB of a quick-cell pool's block:
 *        0    4  QCNumber
 *        4    4  Offset of the cell's data in its extent block's data
 *        8   36  HSHMEMB of the cell's extent block
 */
#ifndef SHARED_MEMORY_HANDLES_H
#define SHARED_MEMORY_HANDLES_H

#include "xcs_types.h"

KJM_BEGIN_C

typedef struct HSHMEMS {
  uint32_t Valid;
  uint32_t Offset;
  int32_t Shmid;
  SubpoolHandle Subpool;
} HSHMEMS;

typedef struct HSHMEMB {
  uint32_t Offset;
  int32_t Shmid;
  HSHMEMS Set;
} HSHMEMB;

typedef struct HQC {
  uint32_t QCNumber;
  uint32_t Offset;
  HSHMEMB Block;
} HQC;

typedef HSHMEMB HQCB;
typedef HQC HMTX;
typedef HQC HEV;

/* MemBlockOptions: options of block and set creation. */
typedef uint32_t MemBlockOptions;
#define xcsMEM_ZERO_FILL 0x01u     /* zero the whole chunk, header included */
#define xcsMEM_BLOCK_MUTEX 0x02u   /* give the block a mutex */
#define xcsMEM_MUTEX_OWNED 0x04u   /* ... created held by the caller */
#define xcsMEM_SET_MAY_GROW 0x08u  /* set option: further extents may be added */
#define xcsMEM_MUTEX_KIND_1 0x10u
#define xcsMEM_MUTEX_KIND_2 0x20u
#define xcsMEM_MUTEX_KIND_3 0x40u
/* Set option: the set's segments are never opened to every user of the subpool
   (xcsGiveSharedMemSet gives them to one user and the product group). */
#define xcsMEM_SET_KEPT 0x80u

KJM_EXPORT extern const HSHMEMS NULL_HSHMEMS; /* {0, 0, -1, 0, 0, 0, -1} */
KJM_EXPORT extern const HSHMEMB NULL_HSHMEMB; /* {0, -1, 0, 0, -1, 0, 0, 0, -1} */
KJM_EXPORT extern const HQC NULL_HQC;         /* {0, 0, 0, -1, 0, 0, -1, 0, 0, 0, -1} */
KJM_EXPORT extern const HMTX NULL_HMTX;
KJM_EXPORT extern const HEV NULL_HEV;
KJM_EXPORT extern const HQCB NULL_HQCB;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>

static_assert(sizeof(HSHMEMS) == 28 && alignof(HSHMEMS) == 4, "HSHMEMS is seven words");
static_assert(offsetof(HSHMEMS, Offset) == 4 && offsetof(HSHMEMS, Shmid) == 8 &&
                  offsetof(HSHMEMS, Subpool) == 12,
              "HSHMEMS layout");
static_assert(sizeof(HSHMEMB) == 36 && alignof(HSHMEMB) == 4, "HSHMEMB is nine words");
static_assert(offsetof(HSHMEMB, Shmid) == 4 && offsetof(HSHMEMB, Set) == 8, "HSHMEMB layout");
static_assert(sizeof(HQC) == 44 && offsetof(HQC, Block) == 8, "HQC is eleven words");
static_assert(std::is_standard_layout_v<HSHMEMS> && std::is_trivially_copyable_v<HSHMEMS> &&
                  std::is_standard_layout_v<HSHMEMB> && std::is_trivially_copyable_v<HSHMEMB> &&
                  std::is_standard_layout_v<HQC> && std::is_trivially_copyable_v<HQC>,
              "handles are plain words");

/* Two set handles are equal when both are null, or both valid with the same Offset and Shmid. */
inline bool xstEqualHSHMEMS(const HSHMEMS &a, const HSHMEMS &b) noexcept {
  if (a.Valid == 0 && b.Valid == 0) return true;
  return a.Valid == 1 && b.Valid == 1 && a.Offset == b.Offset && a.Shmid == b.Shmid;
}
/* The same rule for block handles: the set part decides null, the block words identity. */
inline bool xstEqualHSHMEMB(const HSHMEMB &a, const HSHMEMB &b) noexcept {
  if (a.Set.Valid == 0 && b.Set.Valid == 0) return true;
  return a.Set.Valid == 1 && b.Set.Valid == 1 && a.Offset == b.Offset && a.Shmid == b.Shmid;
}
inline bool xstIsNullHQC(const HQC &h) noexcept { return h.Block.Set.Valid == 0; }
/* Two cell handles name the same cell: equal QCNumber and equal block handles. */
inline bool xstEqualHQC(const HQC &a, const HQC &b) noexcept {
  return a.QCNumber == b.QCNumber && xstEqualHSHMEMB(a.Block, b.Block);
}
#endif

#endif
