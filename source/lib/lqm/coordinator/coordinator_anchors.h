/*
 * The XA coordinator's anchors: TMAnchorBlock, the control block of the
 * coordinator's own shared-memory set (made at queue-manager start, gone at
 * stop); TMThreadAnchor, each connection context's private record of which
 * switches it loaded and which resource managers it has open; and the
 * process's SerialisationBlock, which counts the users of resource managers
 * opened once per process (thread of control PROCESS).
 *
 * TMAnchorBlock (644 bytes, shared; every process reads it in place):
 *   offset size
 *        0    4  "TMAB"
 *        4   44  TMMutex: the set's mutex; guards the entries' load-failure
 *                flag and time and the transaction list
 *       48    4  State (tmiSTATE_*)
 *       52    4  EntryCount: entries of the RMConfigList (entry 0 included)
 *       56   36  RMConfigList: its block
 *       92    4  TranBlockSize: size of one TransactionBlock (dumps read 16 bits)
 *       96   36  IndoubtMutexBlock: the 2-byte block made with the in-doubt mutex
 *      132   44  IndoubtMutex: guards the in-doubt list and recovery
 *      176   36  TranPool: the TransactionBlock cells, 50 per extent
 *      212   44  Proforma: the template block copied into every new one
 *      256  188  TranList: list anchor with its repair words (transaction_blocks.h)
 *      444  188  IndoubtList: the same for the in-doubt list
 *      632    4  ConfiguredCount: resource managers of qm.ini (entries 1..n)
 *      636    4  StaticCount: of those, the ones not registering dynamically
 *      640    4  HighestRmid: rmid of the last configured entry
 *
 * Locks: the in-doubt mutex before the TM mutex or a process thread mutex.
 * Either mutex taken over from a dead owner counts as taken: the lists they
 * guard repair themselves from their repair words before each operation.
 * A thread anchor belongs to its connection's thread and takes no lock; the
 * serialisation block is made under the process thread mutex.
 *
 * Crash: a process that dies leaves the set to the others; the set goes at
 * the queue manager's stop (destroyed once nobody is connected).
 */
#ifndef LQM_COORDINATOR_COORDINATOR_ANCHORS_H
#define LQM_COORDINATOR_COORDINATOR_ANCHORS_H

#include "lqm/coordinator/resource_managers.h"
#include "lqm/kernel/kernel_lists.h"
#include "session_anchor.h"
#include "shared_memory_handles.h"
#include "thread_mutexes.h"

KJM_BEGIN_C

#define tmiCOMPONENT 21u
#define tmiANCHOR_EYE "TMAB"
#define tmiTHREAD_ANCHOR_EYE "TMTA"
#define tmiSERIALISATION_EYE "TXSB"

/* The coordinator's set: unnamed, class 3, its anchor as control block with the set mutex. */
#define tmiSET_CLASS 3u
#define tmiSET_OPTIONS 11u
#define tmiTUNE_SET_SIZE 30 /* TuningParameters word TranMgrMemSetSize */
#define tmiSET_SIZE_UNIT 65536u
#define tmiSET_SIZE_MAX 1048576u

/* TMAnchorBlock.State */
#define tmiSTATE_CREATED 0u
#define tmiSTATE_PARTICIPANTS_PARTIAL 1u
#define tmiSTATE_PARTICIPANTS_COMPLETE 2u
#define tmiSTATE_TRANSACTIONS_BUILT 3u

/* TMSlot.StateFlags */
#define tmiSLOT_SWITCH_LOADED 0x1u
#define tmiSLOT_OPEN 0x2u
#define tmiSLOT_REGISTERED 0x4u
#define tmiSLOT_OPENED_BY_APPLICATION 0x8u
#define tmiSLOT_SYBASE 0x80u
#define tmiSLOT_TQL 0x100u
#define tmiSLOT_ORACLE 0x200u

typedef struct TMAnchorBlock {
  char StrucId[4];
  HMTX TMMutex;
  uint32_t State;
  int32_t EntryCount;
  HSHMEMB RMConfigList;
  uint32_t TranBlockSize;
  HSHMEMB IndoubtMutexBlock;
  HMTX IndoubtMutex;
  HQCB TranPool;
  HQC Proforma;
  KernelListHeader TranList;
  KernelListHeader IndoubtList;
  int32_t ConfiguredCount;
  int32_t StaticCount;
  int32_t HighestRmid;
} TMAnchorBlock;

struct xa_switch_t;
struct TransactionBlock;

/* One resource manager as one connection sees it; slot i is rmid i. */
typedef struct TMSlot {
  int32_t Rmid;
  ThreadMutex SerialisationMutex; /* the process thread mutex for PROCESS, else null */
  struct xa_switch_t *Switch;     /* null until loaded */
  uint32_t StateFlags;
} TMSlot;

/* TMThreadAnchor: private storage of one connection context. */
typedef struct TMThreadAnchor {
  char StrucId[4];
  uint32_t Length;
  struct TransactionBlock *CurrentTransaction;
  uint32_t SavedOptions;
  uint8_t ResumeKey[8];
  uint32_t SlotCount;
  TMSlot Slots[1]; /* SlotCount of them */
} TMThreadAnchor;

typedef struct SerialisationEntry {
  int32_t Rmid;
  int32_t OpenCount;
} SerialisationEntry;

/* SerialisationBlock: private storage of the process, made only for PROCESS resource managers. */
typedef struct SerialisationBlock {
  char StrucId[4];
  uint32_t Length;
  uint32_t Count;
  SerialisationEntry Entries[1]; /* Count of them */
} SerialisationBlock;

/* This process's coordinator anchor and resource-manager list; null when not connected. */
KJM_EXPORT TMAnchorBlock *tmiAnchor(void) KJM_NOEXCEPT;
KJM_EXPORT RMConfigEntry *tmiRMConfigList(void) KJM_NOEXCEPT;
/* The process thread mutex (null in processes that have none). */
KJM_EXPORT ThreadMutex tmiProcessThreadMutex(void) KJM_NOEXCEPT;
/* The process's serialisation block, null until made. */
KJM_EXPORT SerialisationBlock *tmiSerialisationBlock(void) KJM_NOEXCEPT;

/* Loads and unloads a switch file in the process's list (the process anchor's head), under
   the process thread mutex when the process has one (switch_loading.h). */
KJM_EXPORT struct xa_switch_t *tmiLoadSwitch(SubpoolHandle subpool, const char *switchFile) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiUnloadSwitch(SubpoolHandle subpool, const char *switchFile) KJM_NOEXCEPT;

/* Normalises TranMgrMemSetSize in place: unset 65536, down to a multiple of 65536, 65536..1048576. */
KJM_EXPORT void tmiSettleSetSize(TuningParameters *tuning) KJM_NOEXCEPT;

/* Gives the context its thread anchor, one slot per entry of the list. 0, 0x20800817,
   0x20800836, 0x20800893, 0x40406110 (an entry without its configured flag or rmid), stop codes. */
KJM_EXPORT ReturnCode tmiAllocateThreadAnchor(DapContext *context) KJM_NOEXCEPT;
/* Frees the context's thread anchor and clears the pointer: the free's result. */
KJM_EXPORT ReturnCode tmiDeallocateThreadAnchor(DapContext *context) KJM_NOEXCEPT;
/* Makes the process's serialisation block; the caller holds the process thread mutex. */
KJM_EXPORT ReturnCode tmiAllocSerialisationBlk(void) KJM_NOEXCEPT;

/* The two coordinator mutexes, without time limit; a dead owner's counts as taken (0). */
KJM_EXPORT ReturnCode tmiLockTMMutex(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiUnlockTMMutex(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiLockIndoubtMutex(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiUnlockIndoubtMutex(void) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <type_traits>
static_assert(sizeof(TMAnchorBlock) == 644 && offsetof(TMAnchorBlock, TMMutex) == 4 &&
                  offsetof(TMAnchorBlock, State) == 48 && offsetof(TMAnchorBlock, EntryCount) == 52 &&
                  offsetof(TMAnchorBlock, RMConfigList) == 56 && offsetof(TMAnchorBlock, TranBlockSize) == 92 &&
                  offsetof(TMAnchorBlock, IndoubtMutexBlock) == 96 && offsetof(TMAnchorBlock, IndoubtMutex) == 132 &&
                  offsetof(TMAnchorBlock, TranPool) == 176 && offsetof(TMAnchorBlock, Proforma) == 212 &&
                  offsetof(TMAnchorBlock, TranList) == 256 && offsetof(TMAnchorBlock, IndoubtList) == 444 &&
                  offsetof(TMAnchorBlock, ConfiguredCount) == 632 && offsetof(TMAnchorBlock, StaticCount) == 636 &&
                  offsetof(TMAnchorBlock, HighestRmid) == 640,
              "TMAnchorBlock layout");
static_assert(std::is_standard_layout_v<TMAnchorBlock> && std::is_trivially_copyable_v<TMAnchorBlock> &&
                  alignof(TMAnchorBlock) == 4,
              "the anchor is a plain record of words");
#endif

#endif
