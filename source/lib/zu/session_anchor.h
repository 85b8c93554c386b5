/*
 * The session anchor and the process anchors of a queue manager: the records
 * through which every process of one queue manager meets the others.
 *
 * SessionAnchor ("LSAB") is the user control block of the shared memory set
 * "zutSESSANC" of the queue manager's main subpool; its mutex (the set's
 * control-block mutex) is the status mutex. Every process that works for the
 * queue manager allocates one ProcessAnchor ("LPAB") block in the same set.
 * Both are read in place by every process, so they are plain records of
 * 32-bit words and characters (a block of a set is only word-aligned) that
 * name other records by handle. The few addresses in them (a process
 * anchor's status-section address and thread mutex, the controller's
 * DapContext) are valid only in the process that wrote them, are never read
 * by another, and are kept as two words each.
 *
 * The persistence sections, the services lists, the controller's anchor and
 * the kernel's words of the status section are other subsystems'; they are
 * laid out here only as far as their place among the fields of this layer.
 *
 * Crash safety of the status block: see queue_manager_status.h.
 */
#ifndef SESSION_ANCHOR_H
#define SESSION_ANCHOR_H

#include "configuration_files.h"
#include "ipc_sets.h"
#include "shared_memory_handles.h"
#include "thread_mutexes.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define zslSESSION_SET_NAME "zutSESSANC"
#define zslSESSION_SET_CLASS 3u
#define zslSESSION_SET_SIZE 152492u
/* The execution controller's form of the set: a control block of this size
   (room beyond the anchor stays zero), zero-filled, its mutex created held,
   and a set that may grow as agents and connections come. */
#define zslCONTROLLER_ANCHOR_SIZE 6300u
#define zslCONTROLLER_ANCHOR_OPTIONS 13u
/* Zero-filled control block with a mutex created held by the creator. */
#define zslSESSION_ANCHOR_OPTIONS 7u
#define zslSESSION_ANCHOR_EYE "LSAB"
#define zslEC_ANCHOR_EYE "ZXEA"
#define zutPROCESS_ANCHOR_EYE "LPAB"
#define zutPROCESS_STATUS_EYE "ZLAM"
#define zutPROCESS_ANCHOR_VERSION 1u
#define zutPROCESS_ANCHOR_OPTIONS 7u

/* QMStatusWord */
#define zapSTATUS_STARTING 1u
#define zapSTATUS_RUNNING 2u
#define zapSTATUS_ENDING_CONTROLLED 4u
#define zapSTATUS_ENDING_IMMEDIATELY 8u
#define zapSTATUS_BEING_DELETED 16u
#define zapSTATUS_ENDING_PREEMPTIVELY 64u /* final: never changed again */
#define zapSTATUS_BEING_CREATED 128u
#define zapSTATUS_NONE 0x7FFFu /* as a mask: every status; as a new status: keep it */

#define zllASYNC_SLOTS 3u
#define zllCHECKPOINT_SLOT 0u

/* An address valid only in the process that wrote it, as two words, low first. */
typedef struct zutLocalAddress {
  uint32_t Low;
  uint32_t High;
} zutLocalAddress;

static inline zutLocalAddress zutToLocalAddress(const void *address) {
  const uint64_t value = (uint64_t)(uintptr_t)address;
  zutLocalAddress a = {(uint32_t)value, (uint32_t)(value >> 32)};
  return a;
}
static inline void *zutFromLocalAddress(zutLocalAddress a) {
  return (void *)(uintptr_t)(((uint64_t)a.High << 32) | a.Low);
}

/*
 * DapContext: the context a thread passes first to every persistence and
 * kernel entry point. Private storage of the thread (or of the controller's
 * anchor, for the controller's own use).
 *   offset size
 *        0   16  Subpool
 *       16    8  ThreadAnchor (null here)
 *       24   36  ThreadAnchorBlock (null here)
 *       60    4  Options (7)
 *       64    8  CoordinatorThread: the XA coordinator's block of the connection (null here)
 *       72   16  Subpool2 (null here)
 *       88    4  ThreadId
 *       96    8  PerConnData of the connection (written by the server-side connect)
 *      104  160  the persistence layer's own fields
 */
struct PerConnData;
typedef struct DapContext {
  SubpoolHandle Subpool;
  void *ThreadAnchor;
  HSHMEMB ThreadAnchorBlock;
  uint32_t Options;
  struct TMThreadAnchor *CoordinatorThread;
  SubpoolHandle Subpool2;
  uint32_t ThreadId;
  uint32_t Reserved;
  struct PerConnData *PerConnData;
  uint8_t Persistence[160];
} DapContext;

#define zslDAP_CONTEXT_OPTIONS 7u

/* ThreadData: the thread block of the control commands (zslInitThreadData). */
typedef struct ThreadData {
  uint32_t Kind; /* 3 */
  int32_t Word;  /* -1 */
  DapContext Context;
} ThreadData;

/*
 * The persistence layer's sections, left zero-filled by this layer. Of the
 * session area the server side reads only the block handle of the queue
 * manager object's QHandle, whose attribute record gives MaxHandles (null
 * until the persistence layer has loaded the object). The persistence layer
 * lays its fields out from byte 8 of the anchor, so the area's first word is
 * a spare that keeps its offsets.
 *   offset size  (in the area; add 4 for the anchor)
 *        0    4  spare
 *        4    4  "ASAB"
 *        8  528  the persistence layer's fields
 *      536   36  QMgrObject
 *      572 1476  the persistence layer's fields
 */
typedef struct DapSessionArea {
  uint8_t Spare[4];
  char StrucId[4]; /* "ASAB" once the persistence layer has made it */
  uint8_t Data1[528];
  HSHMEMB QMgrObject;
  uint8_t Data2[1476];
} DapSessionArea;

typedef struct DapProcessArea {
  char StrucId[4]; /* "APAB" once the persistence layer has made it */
  uint8_t Data[508];
} DapProcessArea;

/* One child-process slot; slot 0 is the checkpoint process. */
typedef struct AsyncProcessSlot {
  int32_t Pid;
  uint32_t Active; /* 1 active, 0 not */
} AsyncProcessSlot;

/* The start time of a slot's process (xcsQueryProcessStartTime, low word
   first; 0 unknown), which tells it from a later process given its id. */
typedef struct AsyncProcessStart {
  uint32_t Low;
  uint32_t High;
} AsyncProcessStart;

/*
 * QMStatusBlock: the status word, its two counters and their saved copies.
 *   offset size
 *        0    4  Status (QMStatusWord)
 *        4    8  Counter1, Counter2
 *       12    4  SavedStatus
 *       16    8  SavedCounter1, SavedCounter2
 *       24    4  SavedValid: 1 while an update is in progress
 *       28   36  SavedUpdater: the ProcessAnchor of the process whose update
 *                the saved copies belong to (null when it had none)
 */
typedef struct QMStatusBlock {
  uint32_t Status;
  int32_t Counter1;
  int32_t Counter2;
  uint32_t SavedStatus;
  int32_t SavedCounter1;
  int32_t SavedCounter2;
  uint32_t SavedValid;
  HSHMEMB SavedUpdater;
} QMStatusBlock;

/*
 * ECAnchor ("ZXEA", 2252 bytes): the execution controller's anchor. The
 * creator of the session anchor zeroes it and gives it its first fields
 * (eye-catcher, ECContext, SessionSet, ECPid, Prefix); the controller fills
 * the rest while it creates its resources and runs. Its context is kept as
 * bytes and copied in and out, because the anchor is only word-aligned; the
 * two addresses (ConnDataList, RMConfig) are the controller's own.
 *   offset size
 *        0    4  "ZXEA"
 *        4  264  ECContext: the controller's DapContext
 *      268   16  IPCSubpool
 *      284   28  SessionSet: the session anchor's set
 *      312   36  SessionBlock: left null, copied into each new AgentAnchor
 *      348   28  ProcessAnchorSet
 *      376   36  ProcessAnchorBlock: the controller's ProcessAnchor
 *      412    4  ECPid
 *      416    4  ResourceFlags (zxcRES_ bits)
 *      420   12  AgentCount, per agent class
 *      432   12  ConnCount, per agent class
 *      444    4  AgentsStarted
 *      448   48  DefaultQMName, NUL-padded (all NULs when there is none)
 *      496  975  Prefix, NUL-terminated (1 byte of padding follows)
 *     1472   68  IpccSet ("IPCCSet")
 *     1540   68  IpccPrimarySet ("IPCCPSet")
 *     1608   36  ECLink: the controller's server link in "IPCCPSet"
 *     1644   44  ConnMutex        1688 36  its block
 *     1724    8  ConnDataList (the controller's address)
 *     1732   44  AgentMutex       1776 36  its block
 *     1812  108  AgentChain, per agent class
 *     1920   84  AgentChainSet, per agent class
 *     2004    4  RMConfigLength   2008 8  RMConfig (address)  2016 4  RMConfigLoaded
 *     2020   36  block of FastPathMutex   2056 44  FastPathMutex
 *     2100   36  FastPathList     2136 4  FastPathCount
 *     2140    4  PacketCountdown
 *     2144    4  ChildExitNext: the ring entry the next child exit goes to
 *     2148   80  ChildExitRing: the last 10 child exits {pid, wait status}
 *     2228    4  RepositoryPid
 *     2232    4  StartChannelInitiator
 *     2236    4  DeferredStopMode (zxcSTOP_ values)
 *     2240    4  CreateMode
 *     2244    8  reserved
 */
#define zxcAGENT_CLASSES 3u
#define zxcCHILD_EXIT_RING 10u
#define zxcEC_ANCHOR_SIZE 2252u

/* ResourceFlags: which of the controller's resources exist. */
#define zxcRES_IPC_SUBPOOL 0x1u
#define zxcRES_KERNEL 0x2u
#define zxcRES_PROCESS_ANCHOR 0x4u
#define zxcRES_IPCC_SET 0x8u
#define zxcRES_EC_LINK 0x20u
#define zxcRES_CONN_MUTEX 0x40u
#define zxcRES_SERVICES 0x80u
#define zxcRES_AGENT_MUTEX 0x100u
#define zxcRES_FAST_PATH_MUTEX 0x400u
#define zxcRES_IPCC_PRIMARY_SET 0x800u
#define zxcRES_WLM_SET 0x4000u
#define zxcRES_REPOSITORY 0x8000u
#define zxcRES_REPOSITORY_STOPPING 0x10000u
#define zxcRES_REPOSITORY_CONNECTED 0x20000u

/* DeferredStopMode */
#define zxcSTOP_IMMEDIATE 1u
#define zxcSTOP_PREEMPTIVE 2u
#define zxcSTOP_NONE 9u

typedef struct zxcChildExit {
  int32_t Pid;
  int32_t Status; /* as waitpid gave it */
} zxcChildExit;

typedef struct ECAnchor {
  char StrucId[4];
  uint8_t ECContext[sizeof(DapContext)];
  SubpoolHandle IPCSubpool;
  HSHMEMS SessionSet;
  HSHMEMB SessionBlock;
  HSHMEMS ProcessAnchorSet;
  HSHMEMB ProcessAnchorBlock;
  int32_t ECPid;
  uint32_t ResourceFlags;
  uint32_t AgentCount[zxcAGENT_CLASSES];
  uint32_t ConnCount[zxcAGENT_CLASSES];
  uint32_t AgentsStarted;
  char DefaultQMName[zutQM_NAME_LENGTH];
  char Prefix[zutPREFIX_LENGTH + 1];
  uint8_t Pad1[1];
  IpcHandle IpccSet;
  IpcHandle IpccPrimarySet;
  HSHMEMB ECLink;
  HMTX ConnMutex;
  HSHMEMB ConnMutexBlock;
  zutLocalAddress ConnDataList;
  HMTX AgentMutex;
  HSHMEMB AgentMutexBlock;
  HSHMEMB AgentChain[zxcAGENT_CLASSES];
  HSHMEMS AgentChainSet[zxcAGENT_CLASSES];
  uint32_t RMConfigLength;
  zutLocalAddress RMConfig;
  uint32_t RMConfigLoaded;
  HSHMEMB FastPathMutexBlock;
  HMTX FastPathMutex;
  HSHMEMB FastPathList;
  uint32_t FastPathCount;
  int32_t PacketCountdown;
  uint32_t ChildExitNext;
  zxcChildExit ChildExitRing[zxcCHILD_EXIT_RING];
  int32_t RepositoryPid;
  uint32_t StartChannelInitiator;
  uint32_t DeferredStopMode;
  uint32_t CreateMode;
  uint8_t Reserved[8];
} ECAnchor;

/*
 * SessionAnchor, in field order (offsets in the static_asserts below):
 * eye-catcher; persistence section; queue manager name, 48 characters padded
 * with blanks, and as a string; directory name; data path prefix; the
 * services framework's list heads, set and its control block (PLUGSET's
 * PlugSetHeader), and the restricted-mode block;
 * child-process slots and their processes' start times; set handle; tuning
 * parameters; repository event; status mutex; set handle again; status block;
 * the controller's anchor; the kernel's set handle; the XA coordinator's set
 * handle and, while qm.ini is read at start, the coordinator's private list
 * of resource managers (an address of the starting process) and its count;
 * the workload-manager set "WLMset" and its header block (workload_set.h),
 * null while there is none; the authority component's principal cache: the
 * head record of its list (a block of this set) and the cache mutex that
 * guards the list, both null until the component's first initialisation of
 * this queue-manager run.
 */
typedef struct SessionAnchor {
  char StrucId[4];
  DapSessionArea Dap;
  char QMName[zutQM_NAME_LENGTH];
  char QMNameString[zutQM_NAME_LENGTH + 1];
  char DirName[zutQM_NAME_LENGTH + 1];
  char Prefix[zutPREFIX_LENGTH + 1];
  uint8_t Pad1[3];
  HSHMEMB ServiceListHead;
  HSHMEMB ComponentListHead;
  HSHMEMS PlugSet;
  HSHMEMB PlugSetHeader;
  HSHMEMB RestrictedModeBlock; /* null: the queue manager has no restricted mode */
  AsyncProcessSlot Slots[zllASYNC_SLOTS];
  AsyncProcessStart SlotStarts[zllASYNC_SLOTS];
  HSHMEMS Set;
  TuningParameters Tuning;
  HEV RepositoryEvent;
  HMTX StatusMutex;
  HSHMEMS Set2;
  QMStatusBlock Status;
  uint32_t Pad2;
  ECAnchor EC;
  HSHMEMS KernelSet; /* the kernel's set; null (zero) while none exists */
  HSHMEMS CoordinatorSet; /* the XA coordinator's set; null while none exists */
  zutLocalAddress RMConfigPending;
  uint32_t RMConfigPendingCount;
  HSHMEMS WLMSet;
  HSHMEMB WLMHeader;
  HSHMEMB PrincipalHead;
  HMTX PrincipalMutex;
} SessionAnchor;

/*
 * ProcessStatusSection ("ZLAM"): the kernel's per-process words, with this
 * process's shares of the two status counters and their saved copies.
 *   offset size
 *        0    4  "ZLAM"
 *        4    4  kernel word, 0
 *        8   44  kernel quick-cell handle, null
 *       52    8  two kernel words, 0
 *       60    4  kernel word, not set here
 *       64   16  four kernel words, 0
 *       80    4  kernel word, 1
 *       84    4  kernel word, 0x7FFF
 *       88    8  Share1, Share2
 *       96    8  SavedShare1, SavedShare2
 *      104    4  SavedValid
 *      108    8  two kernel words, 0
 */
typedef struct ProcessStatusSection {
  char StrucId[4];
  uint32_t Kernel0;
  HQC KernelCell;
  uint32_t Kernel1[2];
  uint32_t Kernel2;
  uint32_t Kernel3[4];
  uint32_t Kernel4; /* 1 */
  uint32_t Kernel5; /* 0x7FFF */
  int32_t Share1;
  int32_t Share2;
  int32_t SavedShare1;
  int32_t SavedShare2;
  uint32_t SavedValid;
  uint32_t Kernel6[2];
} ProcessStatusSection;

/*
 * ProcessAnchor ("LPAB"): eye-catcher; version 1; its status section's address
 * (in the owning process); persistence section; the process's mutex fields
 * (ProcessMutex: the ThreadMutex that serialises the process's server-side
 * connection table, null for none), with the expiry-check flag of the
 * agent's puts beside them; its own block handle; status section; the
 * process-level DapContext, kept as bytes like the controller's (the anchor is
 * only word-aligned) and filled by the process that owns the anchor; the
 * owner's id and start time; the XA coordinator's addresses in this process
 * (its anchor, its resource-manager list, the head of the process's list of
 * loaded switches, the process's serialisation block). ProcessMutex is also
 * the coordinator's process thread mutex.
 */
typedef struct ProcessAnchor {
  char StrucId[4];
  uint32_t Version;
  zutLocalAddress StatusSection;
  DapProcessArea Dap;
  uint32_t ProcessMutexFlags;
  uint32_t ExpiryChecks; /* 1: every put with an expiry is refused and reported */
  zutLocalAddress ProcessMutex;
  HSHMEMB Self;
  ProcessStatusSection Status;
  uint8_t Context[sizeof(DapContext)];
  /* The owning process, by id and start time (xcsQueryProcessStartTime), so that
     the anchors of processes that were killed can be told and reclaimed. */
  int32_t OwnerPid;
  uint32_t OwnerStartLow;
  uint32_t OwnerStartHigh;
  zutLocalAddress CoordinatorAnchor;
  zutLocalAddress RMConfigList;
  zutLocalAddress SwitchList;
  zutLocalAddress SerialisationBlock;
} ProcessAnchor;

static inline ThreadMutex zutProcessMutex(const ProcessAnchor *anchor) {
  return (ThreadMutex)zutFromLocalAddress(anchor->ProcessMutex);
}

/* The queue manager this process works for, and its own anchor; null when none. */
KJM_EXPORT extern SessionAnchor *labpSessionAnchor;
KJM_EXPORT extern ProcessAnchor *labpProcessAnchor;

/*
 * Allocates and initialises this process's anchor in the set of
 * labpSessionAnchor, sets labpProcessAnchor and returns the set's handle.
 * 0; 0x20800817 (no storage), 0x20800836 (the set cannot grow), 0x20800893;
 * the stop codes.
 */
KJM_EXPORT ReturnCode zutCreateProcessAnchor(SubpoolHandle subpool, HSHMEMS *set) KJM_NOEXCEPT;
/* Gives the anchor labpProcessAnchor names its initial values. 0 or 0x20800893. */
KJM_EXPORT ReturnCode zutInitProcessAnchor(SubpoolHandle subpool, uint32_t unused) KJM_NOEXCEPT;
/* Clears labpProcessAnchor and frees the anchor. 0, 0x20800893 or a stop code. */
KJM_EXPORT ReturnCode zutDestroyProcessAnchor(HSHMEMS set) KJM_NOEXCEPT;
/*
 * Frees the anchors in the set of labpSessionAnchor whose processes have ended
 * (id and start time), as a creation does before it allocates and when the set
 * has no room; for the queue manager's housekeeping too. *freed (may be null)
 * receives their number. 0 or the stop codes.
 */
KJM_EXPORT ReturnCode zutReclaimProcessAnchors(uint32_t *freed) KJM_NOEXCEPT;
/*
 * Frees the anchor at block of set when it is still the anchor of process
 * pid and that process has ended, claimed first as zutReclaimProcessAnchors
 * claims one: whoever else frees dead processes' anchors meanwhile, the block
 * is freed once, and never once a new process has it. Whether this call
 * freed it.
 */
KJM_EXPORT bool zutReclaimProcessAnchorOf(HSHMEMS set, HSHMEMB block, int32_t pid) KJM_NOEXCEPT;

/* The calling thread's number: its thread registry entry's, 1 without one. */
KJM_EXPORT uint32_t zutQueryThreadId(void) KJM_NOEXCEPT;
/* The same number, 0 without a thread registry entry. Returns 0. */
KJM_EXPORT ReturnCode zutGetTid(uint32_t *tid) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(DapContext) == 264 && offsetof(DapContext, ThreadAnchorBlock) == 24 &&
                  offsetof(DapContext, Options) == 60 && offsetof(DapContext, CoordinatorThread) == 64 &&
                  offsetof(DapContext, Subpool2) == 72 &&
                  offsetof(DapContext, ThreadId) == 88 && offsetof(DapContext, PerConnData) == 96,
              "DapContext layout");
static_assert(sizeof(DapSessionArea) == 2048 && offsetof(DapSessionArea, StrucId) == 4 &&
                  offsetof(DapSessionArea, QMgrObject) == 536,
              "DapSessionArea layout");
static_assert(sizeof(ThreadData) == 272 && offsetof(ThreadData, Context) == 8, "ThreadData layout");
static_assert(sizeof(AsyncProcessSlot) == 8 && sizeof(AsyncProcessStart) == 8, "slot layout");
static_assert(sizeof(QMStatusBlock) == 64 && offsetof(QMStatusBlock, SavedStatus) == 12 &&
                  offsetof(QMStatusBlock, SavedValid) == 24 && offsetof(QMStatusBlock, SavedUpdater) == 28,
              "status block layout");
static_assert(offsetof(SessionAnchor, Dap) + offsetof(DapSessionArea, StrucId) == 8 &&
                  offsetof(SessionAnchor, Dap) + offsetof(DapSessionArea, QMgrObject) == 540,
              "the persistence layer's offsets in the anchor");
static_assert(offsetof(SessionAnchor, Dap) == 4 && offsetof(SessionAnchor, QMName) == 2052 &&
                  offsetof(SessionAnchor, QMNameString) == 2100 && offsetof(SessionAnchor, DirName) == 2149 &&
                  offsetof(SessionAnchor, Prefix) == 2198 && offsetof(SessionAnchor, ServiceListHead) == 3176 &&
                  offsetof(SessionAnchor, PlugSetHeader) == 3276 &&
                  offsetof(SessionAnchor, RestrictedModeBlock) == 3312 && offsetof(SessionAnchor, Slots) == 3348 &&
                  offsetof(SessionAnchor, SlotStarts) == 3372 && offsetof(SessionAnchor, Set) == 3396 &&
                  offsetof(SessionAnchor, Tuning) == 3424 && offsetof(SessionAnchor, RepositoryEvent) == 3636 &&
                  offsetof(SessionAnchor, StatusMutex) == 3680 && offsetof(SessionAnchor, Set2) == 3724 &&
                  offsetof(SessionAnchor, Status) == 3752 && offsetof(SessionAnchor, EC) == 3820,
              "SessionAnchor layout");
static_assert(offsetof(SessionAnchor, KernelSet) == 6072 && offsetof(SessionAnchor, CoordinatorSet) == 6100 &&
                  offsetof(SessionAnchor, WLMSet) == 6140 &&
                  offsetof(SessionAnchor, WLMHeader) == 6168 &&
                  offsetof(SessionAnchor, PrincipalHead) == 6204 &&
                  offsetof(SessionAnchor, PrincipalMutex) == 6240,
              "the sets behind the controller's anchor");
static_assert(sizeof(ECAnchor) == zxcEC_ANCHOR_SIZE && alignof(ECAnchor) == 4 &&
                  offsetof(ECAnchor, ECContext) == 4 && offsetof(ECAnchor, IPCSubpool) == 268 &&
                  offsetof(ECAnchor, SessionSet) == 284 && offsetof(ECAnchor, SessionBlock) == 312 &&
                  offsetof(ECAnchor, ProcessAnchorSet) == 348 && offsetof(ECAnchor, ProcessAnchorBlock) == 376 &&
                  offsetof(ECAnchor, ECPid) == 412 && offsetof(ECAnchor, ResourceFlags) == 416 &&
                  offsetof(ECAnchor, AgentCount) == 420 && offsetof(ECAnchor, ConnCount) == 432 &&
                  offsetof(ECAnchor, AgentsStarted) == 444 && offsetof(ECAnchor, DefaultQMName) == 448 &&
                  offsetof(ECAnchor, Prefix) == 496 && offsetof(ECAnchor, IpccSet) == 1472 &&
                  offsetof(ECAnchor, IpccPrimarySet) == 1540 && offsetof(ECAnchor, ECLink) == 1608 &&
                  offsetof(ECAnchor, ConnMutex) == 1644 && offsetof(ECAnchor, ConnMutexBlock) == 1688 &&
                  offsetof(ECAnchor, ConnDataList) == 1724 && offsetof(ECAnchor, AgentMutex) == 1732 &&
                  offsetof(ECAnchor, AgentMutexBlock) == 1776 && offsetof(ECAnchor, AgentChain) == 1812 &&
                  offsetof(ECAnchor, AgentChainSet) == 1920 && offsetof(ECAnchor, RMConfigLength) == 2004 &&
                  offsetof(ECAnchor, RMConfig) == 2008 && offsetof(ECAnchor, RMConfigLoaded) == 2016 &&
                  offsetof(ECAnchor, FastPathMutexBlock) == 2020 && offsetof(ECAnchor, FastPathMutex) == 2056 &&
                  offsetof(ECAnchor, FastPathList) == 2100 && offsetof(ECAnchor, FastPathCount) == 2136 &&
                  offsetof(ECAnchor, PacketCountdown) == 2140 && offsetof(ECAnchor, ChildExitNext) == 2144 &&
                  offsetof(ECAnchor, ChildExitRing) == 2148 && offsetof(ECAnchor, RepositoryPid) == 2228 &&
                  offsetof(ECAnchor, StartChannelInitiator) == 2232 &&
                  offsetof(ECAnchor, DeferredStopMode) == 2236 && offsetof(ECAnchor, CreateMode) == 2240,
              "ECAnchor layout");
static_assert(sizeof(zxcChildExit) == 8, "child-exit entry");
static_assert(sizeof(SessionAnchor) <= zslSESSION_SET_SIZE / 2, "the anchor leaves room for the process anchors");
static_assert(sizeof(SessionAnchor) <= zslCONTROLLER_ANCHOR_SIZE, "the controller's control block holds the anchor");
static_assert(std::is_standard_layout_v<ECAnchor> && std::is_trivially_copyable_v<ECAnchor>, "ECAnchor is plain");
static_assert(sizeof(ProcessStatusSection) == 116 && offsetof(ProcessStatusSection, KernelCell) == 8 &&
                  offsetof(ProcessStatusSection, Kernel4) == 80 && offsetof(ProcessStatusSection, Share1) == 88 &&
                  offsetof(ProcessStatusSection, SavedShare1) == 96 &&
                  offsetof(ProcessStatusSection, SavedValid) == 104,
              "status section layout");
static_assert(offsetof(ProcessAnchor, StatusSection) == 8 && offsetof(ProcessAnchor, Dap) == 16 &&
                  offsetof(ProcessAnchor, ProcessMutexFlags) == 528 && offsetof(ProcessAnchor, ExpiryChecks) == 532 &&
                  offsetof(ProcessAnchor, ProcessMutex) == 536 &&
                  offsetof(ProcessAnchor, Self) == 544 && offsetof(ProcessAnchor, Status) == 580 &&
                  offsetof(ProcessAnchor, Context) == 696 && offsetof(ProcessAnchor, OwnerPid) == 960 &&
                  offsetof(ProcessAnchor, CoordinatorAnchor) == 972 && sizeof(ProcessAnchor) == 1004,
              "ProcessAnchor layout");
static_assert(alignof(SessionAnchor) == 4 && alignof(ProcessAnchor) == 4, "word-aligned records");
static_assert(std::is_standard_layout_v<SessionAnchor> && std::is_trivially_copyable_v<SessionAnchor> &&
                  std::is_standard_layout_v<ProcessAnchor> && std::is_trivially_copyable_v<ProcessAnchor>,
              "anchors are plain records");
#endif

#endif
