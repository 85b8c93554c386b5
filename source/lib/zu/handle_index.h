/*
 * Handle indexes: the 32-bit handles the application library gives out for
 * its process-private blocks (a connection handle names a connection block).
 * A block's address does not fit in a handle, so an index keeps the blocks and
 * a handle names an entry of it: its slot and the slot's generation, which
 * changes when the entry is deleted, so that a handle kept after its block was
 * deleted names nothing, even once the slot is used again. The handles 0 and
 * 0xFFFFFFFF (what a disconnect leaves) never name a block.
 */
#ifndef HANDLE_INDEX_H
#define HANDLE_INDEX_H

#include "xcs_types.h"

KJM_BEGIN_C

#define zutHANDLE_NONE 0xFFFFFFFFu
/* Indexes a process may have at once. */
#define zutHANDLE_INDEXES 8u

/*
 * *index, when 0, becomes the word of a new empty index; an index word already
 * given is kept. 0, or 0x20800893 after a report when every index is in use.
 */
KJM_EXPORT ReturnCode zutInitHandleIdx(uint32_t *index) KJM_NOEXCEPT;
/* Enters the block (once, however often it is added). 0, 0x20800817 (no
   storage), or 0x20800893 after a report (no such index, or the index is full). */
KJM_EXPORT ReturnCode zutAddHandleToIdx(uint32_t index, void *block) KJM_NOEXCEPT;
/* Takes the block out: its handles name nothing from now on. 0, also for a
   block that is not in the index. */
KJM_EXPORT ReturnCode zutDelHandleFromIdx(uint32_t index, void *block) KJM_NOEXCEPT;
/* The block the handle names, or null. */
KJM_EXPORT void *zutIndexToHandle(uint32_t index, uint32_t handle) KJM_NOEXCEPT;
/* The block's handle, or zutHANDLE_NONE when it is not in the index. */
KJM_EXPORT uint32_t zutHandleToIndex(uint32_t index, const void *block) KJM_NOEXCEPT;

KJM_END_C

#endif
