/*
 * The channel status table: one shared-memory set "AKJRSTAT" in the
 * connection's subpool with the ChannelStatusHeader ("RSTH"), MaxInitiators
 * InitiatorEntry slots and up to MaxChannels ChannelStatusEntry slots ("RSTE"),
 * one per channel instance that runs, is being started, retries, waits for an
 * active slot or is stopped.
 *
 * Locks: the set's own mutex (the work area's StatusMutex) guards every entry
 * and slot; a work area's LockNesting lets a function that holds it call the
 * others. The definition mutex kept in the header is separate and guards the
 * definition and synchronisation files only. The owning agent changes its
 * statistics without the mutex, between the two update counts; readers of one
 * entry copy it without the mutex and retry while the counts differ.
 *
 * Crash: an agent that dies leaves its entry in use and active; the next scan
 * that meets it finds its process gone (pid and start time, so a reused pid is
 * not taken for it) and frees the entry with state 255. A holder of the mutex
 * that dies hands it on with a warning; every change under it is a single
 * store of a field that a scan tolerates half done.
 */
#ifndef REMOTE_STATUS_CHANNEL_STATUS_TABLE_H
#define REMOTE_STATUS_CHANNEL_STATUS_TABLE_H

#include <stdint.h>

#include "definitions/channel_definitions.h"
#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define rrxSTATUS_SET_NAME "AKJRSTAT"
#define rrxSTATUS_VERSION 4
#define rrxSTATUS_FIRST_GENERATION 123
#define rrxSYNC_STATUS_LENGTH 376 /* the part of a ChannelSyncRecord kept in the entry */

/* ChannelState: the state byte of a status entry. */
#define rrxCS_INACTIVE 0
#define rrxCS_BINDING 1
#define rrxCS_RUNNING 2
#define rrxCS_STOPPING 3
#define rrxCS_RETRYING 4
#define rrxCS_STOPPED 5
#define rrxCS_REQUESTING 6
#define rrxCS_STARTING 7
#define rrxCS_PAUSED 8
#define rrxCS_INITIALIZING 9
#define rrxCS_RESTART 10
#define rrxCS_ENDED 255

/* Bits of ChannelStatus.Flags. */
#define rrxSF_THREAD 0x01u
#define rrxSF_CLUSTER 0x02u
#define rrxSF_FASTPATH 0x04u
#define rrxSF_NO_ADOPT 0x08u

/* Modes of rriAddStatusEntry. */
#define rrxADD_CALLER 0
#define rrxADD_STOP_OR_RESTORE 1
#define rrxADD_RESPONDER 2
#define rrxADD_PING 3
#define rrxADD_INITIATOR 5

/*
 * ChannelStatusHeader, at the start of the table:
 *   offset size
 *        0    4  "RSTH"
 *        4    4  version 4
 *        8    2  header length: this header and the initiator slots (where entry 1 begins)
 *       10    2  generation counter: 123 at first, + 1 for every entry (re)initialised
 *       12    4  table size: header, MaxInitiators slots and MaxChannels entries
 *       16    4  active limit (MaxActiveChannels)
 *       20    4  high-water mark: offset just behind the last entry ever allocated
 *       24    2  channels waiting for an active slot at the last initiator check
 *       26    2  (reserved)
 *       28   44  the definition mutex
 */
typedef struct ChannelStatusHeader {
  char StrucId[4];
  int32_t Version;
  uint16_t HeaderLength;
  uint16_t Generation;
  int32_t TableSize;
  int32_t ActiveLimit;
  int32_t HighWater;
  uint16_t Waiting;
  uint16_t Reserved;
  HMTX DefinitionMutex;
} ChannelStatusHeader;

/*
 * InitiatorEntry, MaxInitiators of them behind the header:
 *        0   48  initiation queue name (first byte 0: free)
 *       48    4  the initiator's process id
 *       52    4  next scan time (seconds since the epoch)
 *       56    4  completion messages sent to it since its last check
 */
typedef struct InitiatorEntry {
  char InitQName[48];
  int32_t ProcessId;
  int32_t NextScanTime;
  int32_t WakeCount;
} InitiatorEntry;

/*
 * ChannelStatus: the status part of an entry, what readers copy out; it
 * starts at the status length field.
 *   offset size
 *        0    2  status length: the size of this part
 *        2    2  (reserved)
 *        4 1788  the channel's definition (without exit lists)
 *     1792    1  state (ChannelState)
 *     1793    1  flags (rrxSF_*)
 *     1796    4  active: 1 while an agent owns the instance
 *     1800    4  stop requested
 *     1804    4  waiting for an active slot
 *     1808  376  the first 376 bytes of the channel's ChannelSyncRecord
 *     2184    4  last activity time
 *     2188   16  statistics
 *     2204    4  state time
 *     2208    8  statistics
 *     2216    4  long retries left
 *     2220    4  short retries left
 *     2224    1  saved state (255 once the owner ended)
 *     2228    4  owner process id
 *     2232    4  owner thread: the number the owning process gives its thread
 *     2240    8  owner process start time (clock ticks since boot; two words, low first)
 */
typedef struct ChannelStatus {
  uint16_t StatusLength;
  uint16_t Reserved1;
  ChannelDefinitionRecord Definition;
  uint8_t State;
  uint8_t Flags;
  uint16_t Reserved2;
  int32_t Active;
  int32_t StopRequested;
  int32_t WaitingForSlot;
  uint8_t Sync[rrxSYNC_STATUS_LENGTH];
  int32_t LastActivityTime;
  uint8_t Statistics1[16];
  int32_t StateTime;
  uint8_t Statistics2[8];
  int32_t LongRetriesLeft;
  int32_t ShortRetriesLeft;
  uint8_t SavedState;
  uint8_t Reserved3[3];
  int32_t OwnerProcess;
  int32_t OwnerThread;
  uint32_t Reserved4;
  /* Two words, low first: entries follow initiator slots of 60 bytes, so they are only 4-aligned. */
  uint32_t OwnerStartTime[2];
} ChannelStatus;

/*
 * ChannelStatusEntry:
 *        0    4  "RSTE"
 *        4    4  version 4
 *        8    4  overdue: scratch of the initiator check
 *       12    4  start time
 *       16    4  due link: scratch of the initiator check, an offset from the table's start
 *       20    2  entry length
 *       22    2  generation: the header's counter when initialised, + 1 when freed
 *       24    4  in use: 0 free
 *       28    2  update-begin count (incremented by the owner before a statistics change)
 *       30    2  update-end count (incremented after it)
 *       32 2248  ChannelStatus
 */
typedef struct ChannelStatusEntry {
  char StrucId[4];
  int32_t Version;
  int32_t Overdue;
  int32_t StartTime;
  uint32_t DueLink;
  uint16_t EntryLength;
  uint16_t Generation;
  int32_t InUse;
  uint16_t UpdateBegin;
  uint16_t UpdateEnd;
  ChannelStatus Status;
} ChannelStatusEntry;

/* A reader's handle of one channel's entry ("RHST"; "?" first once freed). The entry is
   named by its offset in the table, so that a handle stays good across a detach and a
   later attach at another address. */
typedef struct ChannelStatusHandle {
  char StrucId[4];
  int32_t Version;
  uint16_t Generation;
  char ChannelName[20];
  uint32_t EntryOffset;
} ChannelStatusHandle;

typedef ChannelStatusHandle *HCHLSTATUS;

/* Attaches the work area to the table, creating it when create is non-zero. */
KJM_EXPORT ReturnCode rrxAccessStatusTable(int32_t create, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxReleaseStatusTable(ChannelWorkArea *wa) KJM_NOEXCEPT;
/* The in-use entry of a channel: a new handle in *handle; 0x20809901 when there is none. */
KJM_EXPORT ReturnCode rrxAccessStatusEntry(const char name[20], HCHLSTATUS *handle, ChannelWorkArea *wa) KJM_NOEXCEPT;
/* A consistent copy of the entry's status part; 0x10009515 when the handle moved to a newer instance. */
KJM_EXPORT ReturnCode rrxQueryStatusEntry(HCHLSTATUS handle, ChannelStatus *status, ChannelWorkArea *wa) KJM_NOEXCEPT;
/* The next in-use entry behind *handle (null: the first): a new handle replaces *handle (the
   caller releases the old one) and its status part is copied; 0x20809901 at the end. */
KJM_EXPORT ReturnCode rrxGetNextStatusEntry(HCHLSTATUS *handle, ChannelStatus *status,
                                            ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxReleaseStatusEntry(HCHLSTATUS handle, ChannelWorkArea *wa) KJM_NOEXCEPT;
/* What a walk calls for each in-use entry; a non-zero answer ends the walk with it. */
typedef ReturnCode (*rrxStatusVisitor)(const ChannelStatus *status, void *context);
/*
 * Copies each in-use entry's status part in table order and hands it to visit,
 * releasing every handle the walk made. Returns 0x20809901 once the table is
 * done (also for a work area that finds no table), visit's non-zero answer, or
 * the failure that ended the walk.
 */
KJM_EXPORT ReturnCode rrxWalkStatusTable(ChannelWorkArea *wa, rrxStatusVisitor visit, void *context) KJM_NOEXCEPT;

/* Claims or creates the entry of a channel instance about to run (modes rrxADD_*). */
KJM_EXPORT ReturnCode rriAddStatusEntry(const ChannelDefinitionRecord *definition, int32_t mode,
                                        ChannelStatusEntry **entry, ChannelWorkArea *wa) KJM_NOEXCEPT;
/*
 * Takes over the active entry of a channel whose agent seems orphaned, the
 * table lock held: asks the old agent to end (stop type 4), waits for it up to
 * AdoptNewMCATimeout + 1 seconds without the lock, then ends it by force (stop
 * type 5). *adopted 1 when the entry is free to be claimed again; *lockHeld
 * says whether the caller holds the table lock on return.
 */
KJM_EXPORT ReturnCode rriAdoptMCA(const ChannelDefinitionRecord *definition, ChannelStatusEntry *entry,
                                  int32_t *lockHeld, int32_t *adopted, ChannelWorkArea *wa) KJM_NOEXCEPT;
/* Waits until the sender's or server's transmission queue opens for exclusive input: six tries, ten seconds apart. */
KJM_EXPORT ReturnCode rriCheckXmitQueue(const ChannelDefinitionRecord *definition, ChannelWorkArea *wa) KJM_NOEXCEPT;
/* The table lock with the work area's nesting, for the stop and start functions that change entries. */
KJM_EXPORT ReturnCode rriLockStatusTable(ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT void rriUnlockStatusTable(ChannelWorkArea *wa) KJM_NOEXCEPT;
/* Frees the entry of an ending agent unless its state (retrying, stopped, waiting) must stay. */
KJM_EXPORT ReturnCode rriDeleteStatusEntry(ChannelStatusEntry *entry, ChannelWorkArea *wa) KJM_NOEXCEPT;
/* Finds, or with claim non-zero claims, the initiator slot of an initiation queue. */
KJM_EXPORT ReturnCode rriAccessInitEntry(const char initQName[48], int32_t claim, InitiatorEntry **slot,
                                         ChannelWorkArea *wa) KJM_NOEXCEPT;
/* The initiator to wake for a channel to be retried at retryTime; *send 1: send it a message. */
KJM_EXPORT ReturnCode rriCheckInitiators(InitiatorEntry **slot, int32_t retryTime, int32_t *send,
                                         ChannelWorkArea *wa) KJM_NOEXCEPT;
/* The public channel status value of a state byte. */
KJM_EXPORT int32_t rriCacheStatus(int32_t state) KJM_NOEXCEPT;
/* The initiator's verbose label of a state byte (nine characters). */
KJM_EXPORT const char *rriStateLabel(int32_t state) KJM_NOEXCEPT;

/*
 * What this process holds in the table, for the job end (mode 0), the process
 * exit (1) and the end of one of its threads (2; thread is its number). Modes
 * 0 and 1 take the lock, clear this process's initiator slots, make its
 * retrying, stopped, starting, initializing and restart-pending entries
 * inactive and free the others. Mode 2 takes no lock (the ending thread may
 * hold it) and only asks the entry that thread owns to stop. Nothing to do
 * when the process has no table attached. 0, or the lock's failure.
 */
KJM_EXPORT ReturnCode rriReleaseProcessEntries(int32_t mode, int32_t thread) KJM_NOEXCEPT;

/*
 * For the delete of a channel, the lock held: 0x20009514 (recorded, with the
 * name) when an entry of the channel is active, else every inactive entry of
 * it is freed, except a cluster sender's when keepClusterSender is set.
 */
KJM_EXPORT ReturnCode rriFreeChannelEntries(const char name[20], int32_t keepClusterSender,
                                            ChannelWorkArea *wa) KJM_NOEXCEPT;
/*
 * For a stop by name, the lock held: applies rriStopChannel with stopType to
 * every entry of the channel that is in use or running (a running one is
 * marked in use first). Unless ending, an active entry whose owner has gone is
 * freed first. found/active/running: whether such an entry was met, and
 * whether one was active or running. 0, or the corruption code.
 */
KJM_EXPORT ReturnCode rriStopChannelEntries(const char name[20], int32_t ending, int32_t stopType, int32_t *found,
                                            int32_t *active, int32_t *running, ChannelWorkArea *wa) KJM_NOEXCEPT;
/*
 * For a start, the lock held: the scan of the channel's entries before an
 * agent is started. An active entry whose owner has gone is freed with state
 * 255 (*deadOwner 1). An active stopped entry runs again (*running 1: no
 * second agent); an active entry in another state, except a requester's, ends
 * the start: 0x20009514 (recorded) or, for a cluster start, 0 with *running 1
 * (a stopping entry then restart pending when not asked by a command). An
 * inactive stopped entry is freed and its tail copied to lifted (432 bytes,
 * the saved state 255) with *wasStopped 1. 0, the in-use code or corruption.
 */
KJM_EXPORT ReturnCode rriStartChannelEntries(const char name[20], int32_t byCommand, int32_t cluster,
                                             int32_t *running, int32_t *wasStopped, int32_t *deadOwner,
                                             uint8_t lifted[432], ChannelWorkArea *wa) KJM_NOEXCEPT;
/* What an initiator's pass calls for each entry in use, the lock held; non-zero ends the pass with it. */
typedef ReturnCode (*rrxEntryVisitor)(ChannelStatusEntry *entry, void *context);
/* Every entry in use in table order, the lock held: 0, visit's answer or the corruption code. */
KJM_EXPORT ReturnCode rriVisitEntries(ChannelWorkArea *wa, rrxEntryVisitor visit, void *context) KJM_NOEXCEPT;
/* The lock held: frees an entry, with state and saved state 255 when it ended with its owner. */
KJM_EXPORT void rriFreeEndedEntry(ChannelStatusEntry *entry) KJM_NOEXCEPT;
#define rrxKEEP(state) (1u << (state))
/* What an agent's end keeps: the operator's stop, and the states the retry decision and a start set. */
#define rrxKEEP_AT_END (rrxKEEP(rrxCS_STOPPED) | rrxKEEP(rrxCS_RETRYING) | rrxKEEP(rrxCS_STARTING) | rrxKEEP(rrxCS_RESTART))
/*
 * The owning agent's own change of its entry's state to `to`, without the lock: the state is left
 * as it is when it is one of those in keep (bit 1 << state; states above 31 are always kept), which
 * another process may have set meanwhile (an operator's stop sets Stopped under the lock). One
 * atomic step, so a stop between the agent's look and its change is never overwritten. 1 when the
 * state was changed. Inline: the session code that calls it is linked into the client library
 * too, without the table.
 */
static inline int32_t rriMoveState(ChannelStatusEntry *entry, uint8_t to, uint32_t keep) {
  uint8_t now = __atomic_load_n(&entry->Status.State, __ATOMIC_ACQUIRE);
  for (;;) {
    if (now > 31 || (keep & rrxKEEP(now)) != 0) return 0;
    if (__atomic_compare_exchange_n(&entry->Status.State, &now, to, 1, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return 1;
  }
}
/* An agent that ends while running: its entry, if it has one, becomes Stopping unless it was stopped. */
static inline void rriSetStopping(ChannelStatusEntry *entry) {
  if (entry) (void)rriMoveState(entry, rrxCS_STOPPING, rrxKEEP(rrxCS_STOPPED));
}
/* Whether the process that owns the entry lives (by id and start time). */
KJM_EXPORT int32_t rriOwnerAlive(const ChannelStatusEntry *entry) KJM_NOEXCEPT;

/* For a resolve, the lock held: the first 376 bytes of a synchronisation record into the entry of the handle. */
KJM_EXPORT ReturnCode rriSetStatusSync(HCHLSTATUS handle, const void *sync, ChannelWorkArea *wa) KJM_NOEXCEPT;

/* The owning agent brackets every change of its entry's statistics with these. */
KJM_EXPORT void rriBeginStatusUpdate(ChannelStatusEntry *entry) KJM_NOEXCEPT;
KJM_EXPORT void rriEndStatusUpdate(ChannelStatusEntry *entry) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(HMTX) == 44, "a mutex handle");
static_assert(sizeof(ChannelStatusHeader) == 72 && offsetof(ChannelStatusHeader, HeaderLength) == 8 &&
                  offsetof(ChannelStatusHeader, HighWater) == 20 && offsetof(ChannelStatusHeader, DefinitionMutex) == 28,
              "ChannelStatusHeader layout");
static_assert(sizeof(InitiatorEntry) == 60, "InitiatorEntry layout");
static_assert(sizeof(ChannelDefinitionRecord) == rrxDEFINITION_LENGTH, "the definition in an entry");
static_assert(offsetof(ChannelStatus, State) == 1792 && offsetof(ChannelStatus, Sync) == 1808 &&
                  offsetof(ChannelStatus, LongRetriesLeft) == 2216 && offsetof(ChannelStatus, SavedState) == 2224 &&
                  offsetof(ChannelStatus, OwnerProcess) == 2228 && offsetof(ChannelStatus, OwnerStartTime) == 2240 &&
                  sizeof(ChannelStatus) == 2248,
              "ChannelStatus layout");
static_assert(offsetof(ChannelStatusEntry, UpdateBegin) == 28 && offsetof(ChannelStatusEntry, Status) == 32 &&
                  sizeof(ChannelStatusEntry) == 2280,
              "ChannelStatusEntry layout");
static_assert(std::is_standard_layout_v<ChannelStatusEntry> && std::is_standard_layout_v<ChannelStatusHeader>,
              "status records are plain");
static_assert(alignof(ChannelStatusEntry) == 4 && alignof(InitiatorEntry) == 4,
              "entries behind any number of initiator slots stay aligned");
#endif

#endif
