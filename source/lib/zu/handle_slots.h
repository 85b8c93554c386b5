/*
 * Handle slots: the table behind every 32-bit handle this system hands out for
 * a process-private block (the server side's connection and object handles,
 * the application library's handle indexes).
 *
 * A handle is the slot number plus 1 in its low 16 bits and the slot's
 * generation in its high 16 bits. The generation changes whenever the slot is
 * freed, so a handle kept after its entry was removed names nothing, even once
 * the slot is used again; slot numbers run 1..0xFFFE, so neither 0 nor
 * 0xFFFFFFFF ever names an entry. Freed slots are reused oldest first, so that
 * a freed slot's handles stay unmatched as long as possible.
 *
 * Each table starts its generations at a random value, so that handles are not
 * the same in every process and cannot be guessed from the first one. A slot
 * whose generation has taken every one of its 65536 values is retired rather
 * than reused: a wrap would let a stale handle name a live entry again.
 *
 * No locking: each owner serialises its own table.
 */
#ifndef HANDLE_SLOTS_H
#define HANDLE_SLOTS_H

#include "xcs_types.h"

KJM_BEGIN_C

typedef struct zutHandleSlot zutHandleSlot;
typedef struct zutHandleSlots {
  zutHandleSlot *Slots;
  uint32_t Capacity;
  uint32_t InUse;
  uint32_t FreeHead;    /* first slot to reuse; all ones when none */
  uint32_t FreeTail;    /* last slot to reuse; all ones when none */
  uint32_t Generation0; /* generation of slots the table adds (random per table) */
} zutHandleSlots;

/* What a slot search answers when there is no such slot. */
#define zutNO_SLOT 0xFFFFFFFFu
/* zutSlotAdd's answer when every slot a table may have is in use. */
#define zutSLOTS_FULL 2u
/* An empty table. */
#define zutHANDLE_SLOTS_EMPTY {0, 0, 0, zutNO_SLOT, zutNO_SLOT, 0}

KJM_END_C

/* The slot a handle names, or zutNO_SLOT. */
uint32_t zutSlotLookup(const zutHandleSlots *t, uint32_t handle) noexcept;
/* The slot holding the block, or zutNO_SLOT (also for a null block). */
uint32_t zutSlotFind(const zutHandleSlots *t, const void *block) noexcept;
/* The block in a slot, null while it is free. */
void *zutSlotBlock(const zutHandleSlots *t, uint32_t slot) noexcept;
/* The handle that names a used slot now. */
uint32_t zutSlotHandle(const zutHandleSlots *t, uint32_t slot) noexcept;
/* Enters a block; the slot array grows as the component's private storage.
   0, zutSLOTS_FULL, or the code of the failed resize. */
ReturnCode zutSlotAdd(zutHandleSlots *t, void *block, uint16_t component, FunctionId fid,
                      uint32_t *handle) noexcept;
/* Frees a used slot: every handle made for it so far names nothing from now on
   (a slot that has used up its generations is retired). */
void zutSlotRemove(zutHandleSlots *t, uint32_t slot) noexcept;
/* Gives the slot array back and empties the table (the blocks are the owner's). */
ReturnCode zutSlotsFree(zutHandleSlots *t, uint16_t component) noexcept;

#endif
