/*
 * Soft logs: each transaction's array of soft-log entries (SLE), one per
 * queue operation of the unit of work, in a primary block sized when the
 * transaction is allocated and secondary blocks added on demand; two copies,
 * so that a prepared transaction that holds up the log's head can be
 * re-imaged into a fresh copy and switched over (duplicate, then swap).
 *
 * Primary block ("ATXP", a block of the TransactionSet with its own mutex,
 * which is the transaction's data mutex while the copy is in force; dump
 * label "SoftLog"):
 *   offset size
 *        0    4  "ATXP"          4 4  version 1      8 4  header length 96
 *       12    4  primary capacity: entries in this block
 *       16   36  owner: the TCB
 *       52    4  primary capacity again (the store's image builder reads this copy)
 *       56    4  secondary capacity: entries in each secondary block
 *       60   36  first secondary block, null when none
 *       96       the entries
 *
 * Secondary block ("ATXS", no mutex):
 *        0    4  "ATXS"          4 4  version 1      8 4  header length 88
 *       12    4  capacity       16 36  owner         52 36  next secondary, null at the end
 *       88       the entries
 *
 * SLE (68 bytes; dump label "SLE"):
 *        0   36  the queue's (or scratch pad's) QHandle block
 *       36    4  space index: the message's slot, or the pad's
 *       40    4  operation: low byte 1 put, 2 get, 8 scratch-pad update (+4, +0x10 as the
 *                store marks them); for a get bits 8-23 the store's 16-bit value
 *       44    4  flags (atmSLE_*)                48 4  index: the entry's own position
 *       52    8  previous LSN                    60 8  record LSN
 *
 * Entry k is in the primary block when k < primary capacity, else in
 * secondary block (k - primary) / secondary (counting from 0 along the
 * chain) at position (k - primary) mod secondary.
 *
 * Locks: entries, SLECount and the secondary chain of the copy in force
 * change under the transaction's data mutex; copies are made and freed
 * under the table mutex. Crash: a block is unchained before it is freed, so
 * a process that dies part way leaks at most one block and never frees one
 * twice; the swap is recorded in RecFlags (0xA00) and every step of it can
 * be repeated by the table's repair.
 */
#ifndef LQM_TRANSACTIONS_SOFT_LOGS_H
#define LQM_TRANSACTIONS_SOFT_LOGS_H

#include "lqm/transactions/transaction_table.h"

KJM_BEGIN_C

#define atmSOFTLOG_PRIMARY_EYE "ATXP"
#define atmSOFTLOG_SECONDARY_EYE "ATXS"
#define atmSOFTLOG_VERSION 1u

/* SLE flags */
#define atmSLE_ALLOCATED 0x1u
#define atmSLE_FILLED 0x2u
#define atmSLE_REBUILT 0x4u
#define atmSLE_PERSISTENT 0x8u

/* The tuning words of the soft log's sizes. */
#define atmTUNE_PRIMARY_ELEMENTS 25
#define atmTUNE_SECONDARY_ELEMENTS 26

/* The extra allowance of the store's own puts (put flag 0x20). */
#define atmSLE_GENERATED_ALLOWANCE 10u

typedef struct SoftLogPrimary {
  char StrucId[4];
  uint32_t Version;
  uint32_t HeaderLength;
  uint32_t Capacity;
  HSHMEMB Owner;
  uint32_t CapacityCopy;
  uint32_t SecondaryCapacity;
  HSHMEMB FirstSecondary;
} SoftLogPrimary;

typedef struct SoftLogSecondary {
  char StrucId[4];
  uint32_t Version;
  uint32_t HeaderLength;
  uint32_t Capacity;
  HSHMEMB Owner;
  HSHMEMB Next;
} SoftLogSecondary;

typedef struct SLE {
  HSHMEMB Queue;
  uint32_t SpaceIndex;
  uint32_t Operation;
  uint32_t Flags;
  uint32_t Index;
  LSN PrevLSN;
  LSN RecordLSN;
} SLE;

/*
 * Settles TranPrimaryElements and TranSecondaryElements in place, once per
 * start: unset (-1) becomes 128 and 1024, then rounding down to a multiple
 * of 32 and 128, then the bounds 32..1024 and 128..4096.
 */
KJM_EXPORT void atmSettleSoftLogTuning(TuningParameters *tuning) KJM_NOEXCEPT;
/* Entries of a primary block for that limit: min(limit + 10, TranPrimaryElements). */
KJM_EXPORT uint32_t atmPrimaryCapacity(uint32_t softLogLimit) KJM_NOEXCEPT;
/* Entries of each secondary block: TranSecondaryElements. */
KJM_EXPORT uint32_t atmSecondaryCapacity(void) KJM_NOEXCEPT;

/*
 * The address of entry SLECount of the copy in force, a secondary block
 * allocated when the entry lies beyond the chain; SLECount itself is the
 * caller's to raise. The caller holds the data mutex. 0x208007D3 for a
 * rollback-only transaction; 0x208007E8 when a connection bound by the limit
 * has SoftLogLimit + allowance entries (nothing allocated); the storage codes.
 */
KJM_EXPORT ReturnCode atmAllocNewSLE(DapContext *context, HSHMEMB tcb, uint32_t allowance, SLE **entry) KJM_NOEXCEPT;
/* The address of entry k (below SLECount) of the copy in force, null when it has none. */
KJM_EXPORT SLE *atmSoftLogEntry(const TCB *tcb, uint32_t k) KJM_NOEXCEPT;

/*
 * A new primary block of capacity entries with its mutex, its header filled
 * for owner (an empty soft log whose secondary blocks will hold
 * secondaryCapacity entries). The storage codes of aocStorageResult under
 * the function and probe.
 */
KJM_EXPORT ReturnCode attAllocSoftLogPrimary(FunctionId fid, uint32_t probe, HSHMEMB owner, uint32_t capacity,
                                             uint32_t secondaryCapacity, HSHMEMB *block, HMTX *mutex) KJM_NOEXCEPT;
/* Frees the copy's secondary blocks, unchaining each before it is freed; the primary stays. */
KJM_EXPORT void attFreeSecondaries(HSHMEMB primary) KJM_NOEXCEPT;

/* Builds the empty second copy with the capacities and number of blocks of the copy in force. */
KJM_EXPORT ReturnCode attDuplicateSoftLog(attTableContext *context, HSHMEMB tcb) KJM_NOEXCEPT;
/* Frees the copy not in force, when there is one; always 0. */
KJM_EXPORT ReturnCode attReleaseSoftLog(attTableContext *context, HSHMEMB tcb) KJM_NOEXCEPT;
/*
 * Makes the copy named in the session data current, frees the old one, sets
 * FirstLSN and LastLSN from the session data and moves the entry (RecFlags
 * 0xA00, then the move's). The entry is the one in work.
 */
KJM_EXPORT ReturnCode attSwapSoftLog(attTableContext *context, HSHMEMB tcb) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(SoftLogPrimary) == 96 && offsetof(SoftLogPrimary, Capacity) == 12 &&
                  offsetof(SoftLogPrimary, Owner) == 16 && offsetof(SoftLogPrimary, CapacityCopy) == 52 &&
                  offsetof(SoftLogPrimary, SecondaryCapacity) == 56 && offsetof(SoftLogPrimary, FirstSecondary) == 60,
              "the primary block's header is 96 bytes");
static_assert(sizeof(SoftLogSecondary) == 88 && offsetof(SoftLogSecondary, Owner) == 16 &&
                  offsetof(SoftLogSecondary, Next) == 52,
              "the secondary block's header is 88 bytes");
static_assert(sizeof(SLE) == 68 && offsetof(SLE, SpaceIndex) == 36 && offsetof(SLE, Operation) == 40 &&
                  offsetof(SLE, Flags) == 44 && offsetof(SLE, Index) == 48 && offsetof(SLE, PrevLSN) == 52 &&
                  offsetof(SLE, RecordLSN) == 60,
              "SLE layout");
#endif

#endif
