/*
 * Block allocation inside an extent. The free space of an extent is a
 * Cartesian tree of free chunks whose nodes live in the chunks themselves:
 * ordered by offset as a search tree, and no node smaller than its children,
 * so the root is always a largest chunk. Free chunks never touch. Offsets are
 * from the extent's start (0 means none) and, like sizes, multiples of 4; the
 * smallest chunk is 12 bytes.
 *
 * FreeChunk, the first 12 bytes of every free chunk:
 *   offset size
 *        0    4  size of the chunk, node included
 *        4    4  offset of the left subtree's root (lower offsets), 0 none
 *        8    4  offset of the right subtree's root (higher offsets), 0 none
 *
 * An allocated chunk is a block:
 *   header (100 bytes)
 *        0    4  "XSHB"
 *        4   36  link: HSHMEMB of the next older block of the set's chain
 *       40    4  length of the whole chunk, header and tail included
 *       44   44  HMTX of the block's mutex, NULL_HMTX when none
 *       88    4  chain state: 0 not on the chain, 1 the newest member, 2 behind
 *                a newer member
 *       92    8  that newer member's block Offset and Shmid (state 2): a block
 *                leaves the chain without a walk from its head
 *   data (from byte 100; 4-byte aligned: shared records are built of 32-bit words)
 *   tail (the chunk's last 20 bytes): "XSHE", then the bytes 0, 1, ..., 15
 */
#ifndef BLOCK_ALLOCATION_H
#define BLOCK_ALLOCATION_H

#include "shared_memory_handles.h"

KJM_BEGIN_C

struct ConnExtentList;
struct ExtentList;
struct SetControlBlock;

typedef struct FreeChunk {
  uint32_t Size;
  uint32_t Left;
  uint32_t Right;
} FreeChunk;

typedef struct BlockHeader {
  char StrucId[4];
  HSHMEMB Link;
  uint32_t Length;
  HMTX Mutex;
  uint32_t ChainState;
  uint32_t NewerOffset;
  int32_t NewerShmid;
} BlockHeader;

#define xstCHAIN_NONE 0u
#define xstCHAIN_NEWEST 1u
#define xstCHAIN_BEHIND 2u

typedef struct BlockTail {
  char StrucId[4];
  uint8_t Check[16];
} BlockTail;

#define xstBLOCK_EYE "XSHB"
#define xstTAIL_EYE "XSHE"
#define xstMIN_CHUNK 12u
#define xstSPLIT_THRESHOLD 12u
/* What a block adds to its data: header and tail. */
#define xstBLOCK_OVERHEAD ((uint32_t)(sizeof(BlockHeader) + sizeof(BlockTail)))

KJM_EXPORT ReturnCode xstInsertChunk(void *extent, uint32_t offset, uint32_t size,
                                     uint32_t *link) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDeleteChunk(void *extent, uint32_t *link) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDemoteChunk(void *extent, uint32_t *link) KJM_NOEXCEPT;
/* size: in the request, out the size granted. */
KJM_EXPORT ReturnCode xstAllocateChunk(void *extent, uint32_t *anchor, uint32_t *size,
                                       uint32_t *offset) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstFreeChunk(void *extent, uint32_t *anchor, uint32_t size,
                                   uint32_t offset) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode xstInitialiseBlock(void *extent, uint32_t offset, MemBlockOptions options,
                                         HMTX mutex, uint32_t length) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstSetTail(BlockHeader *block) KJM_NOEXCEPT;
KJM_EXPORT int xstCheckHead(const BlockHeader *block) KJM_NOEXCEPT;
KJM_EXPORT int xstCheckTailEye(const BlockHeader *block) KJM_NOEXCEPT;
KJM_EXPORT int xstCheckTailBlock(const BlockHeader *block) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode xstAllocBlockInAnExtentOnList(struct ExtentList *list, uint32_t blksize,
                                                    MemBlockOptions options, HSHMEMS set,
                                                    struct ConnExtentList *cel, HSHMEMB *block,
                                                    HMTX *mutex) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstAllocBlockInExtent(int32_t shmid, uint32_t blksize,
                                            MemBlockOptions options, struct ConnExtentList *cel,
                                            HSHMEMS set, HSHMEMB *block,
                                            HMTX *mutex) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstFreeBlockInExtent(int32_t shmid, struct ConnExtentList *cel,
                                           HSHMEMB block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstScanMemBlocksInSet(struct SetControlBlock *set,
                                            struct ConnExtentList *cel) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDeleteBlockSem(HMTX mutex) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstDestroySemsForBlocksInSet(struct SetControlBlock *set,
                                                   struct ConnExtentList *cel) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(FreeChunk) == 12, "FreeChunk is 12 bytes");
static_assert(sizeof(BlockHeader) == 100 && offsetof(BlockHeader, Link) == 4 &&
                  offsetof(BlockHeader, Length) == 40 && offsetof(BlockHeader, Mutex) == 44 &&
                  offsetof(BlockHeader, ChainState) == 88 && offsetof(BlockHeader, NewerOffset) == 92,
              "BlockHeader layout");
static_assert(sizeof(BlockTail) == 20, "BlockTail is 20 bytes");
static_assert(std::is_standard_layout_v<BlockHeader> && alignof(BlockHeader) == 4,
              "BlockHeader is plain and 4-aligned");
#endif

#endif
