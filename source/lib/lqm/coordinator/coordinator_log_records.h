/*
 * The coordinator's own records in the queue manager's recovery log (owner
 * 0x600): the participants list, the prepare record and the forget record,
 * written at run time and by every checkpoint, and replayed by the restart's
 * redo pass to rebuild the resource-manager list, the transaction state and
 * the in-doubt list.
 *
 * Every body follows the log's 192-byte ALRH; integers are 32-bit in the
 * machine's order (little-endian).
 *
 * Participants record, type 0x601, unforced; the null XTranid:
 *   offset size
 *        0    4  "TLPH"
 *        4    4  version, 1
 *        8    4  flags: 0x1 first record of the list, 0x2 last (3: the list fits one)
 *       12    4  entries that follow, 0..7
 *       16  804  each entry: name (32, NUL-terminated), rmid at the time of writing
 *                (4), switch file (256), open string (256), close string (256) - the
 *                configuration entry's bytes from its name on, in configuration order
 *   Body length 16 + 804 x entries. The open and close strings are written as
 *   zeros: they often carry a password, and nothing reads them back (an entry
 *   replay appends is never opened).
 *
 * Prepare record, type 0x602, the unit of work's XTranid:
 *   offset size
 *        0    4  "TLPR"
 *        4    4  version, 1
 *        8    4  1 written at prepare time (forced), 0 by a checkpoint (unforced)
 *       12    4  entries
 *       16    8  each: {rmid, participant state} of every participant whose state is
 *                not 0, in ascending rmid order
 *   Body length 16 + 8 x entries.
 *
 * Forget record, type 0x603, unforced, the unit of work's XTranid:
 *   "TLFG", version 1, 0 (12 bytes).
 *
 * Locks: run time writes are made by the thread that owns the unit of work
 * (the forget record under the TM mutex, from the block's destruction); a
 * checkpoint writes the participants list, then under the TM mutex a prepare
 * record for every prepared block. Replay runs alone during restart and takes
 * no coordinator mutex.
 *
 * Crash: a prepare record is forced before any participant is told to
 * commit, so a unit of work without one on disk is backed out at restart
 * (presumed abort). A unit marks itself prepared under the TM mutex before
 * its record is written, so a checkpoint that starts while the record is on
 * its way logs the unit again after its own start and the restart, which
 * begins at that checkpoint, does not miss the decision.
 */
#ifndef LQM_COORDINATOR_COORDINATOR_LOG_RECORDS_H
#define LQM_COORDINATOR_COORDINATOR_LOG_RECORDS_H

#include "lqm/coordinator/coordinator_anchors.h"
#include "lqm/coordinator/transaction_blocks.h"

KJM_BEGIN_C

#define tmiLOG_OWNER 0x600u
#define tmiLOG_PARTICIPANTS 0x601u
#define tmiLOG_PREPARED 0x602u
#define tmiLOG_FORGET 0x603u
#define tmiLOG_VERSION 1u
#define tmiLOG_PARTICIPANTS_EYE "TLPH"
#define tmiLOG_PREPARED_EYE "TLPR"
#define tmiLOG_FORGET_EYE "TLFG"
#define tmiLOG_LIST_FIRST 0x1u
#define tmiLOG_LIST_LAST 0x2u
#define tmiLOG_ENTRIES_PER_RECORD 7u
#define tmiLOG_ENTRY_LENGTH 804u
#define tmiLOG_HEADER_LENGTH 16u
#define tmiLOG_PREPARED_FIXED_ENTRIES 20u

typedef struct TMLogHeader {
  char StrucId[4];
  uint32_t Version;
  uint32_t Flags; /* participants: first/last; prepare: 1 forced */
  uint32_t Count;
} TMLogHeader;

typedef struct TMLogParticipant {
  char Name[tmiRM_NAME_LENGTH];
  int32_t Rmid;
  char SwitchFile[tmiRM_STRING_LENGTH];
  char OpenString[tmiRM_STRING_LENGTH];
  char CloseString[tmiRM_STRING_LENGTH];
} TMLogParticipant;

typedef struct TMLogPrepared {
  int32_t Rmid;
  int32_t State;
} TMLogPrepared;

typedef struct TMLogForget {
  char StrucId[4];
  uint32_t Version;
  uint32_t Zero;
} TMLogForget;

/* The checkpoint's part (creating nonzero: the queue manager is being created, one empty
   participants list): the participants list, then a prepare record per prepared unit of work.
   The first failure. */
KJM_EXPORT ReturnCode tmxCheckpoint(DapContext *context, uint32_t creating) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiLogParticipants(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiLogNoParticipants(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiLogAllIndoubts(DapContext *context) KJM_NOEXCEPT;
/* The block's prepare record, forced (1) at prepare time or unforced by a checkpoint (0). 2: the
   decision written unforced, for the store's commit record to follow it under one force
   (tmiForceDecision) before any participant is told. */
#define tmiLOG_DECISION_UNFORCED 2
KJM_EXPORT ReturnCode tmiLogPrepared(DapContext *context, TransactionBlock *block, int32_t forced) KJM_NOEXCEPT;
/* Everything logged so far on disk: 0, or a stop code. */
KJM_EXPORT ReturnCode tmiForceDecision(DapContext *context) KJM_NOEXCEPT;

/* The redo of one record of the coordinator; xid the header's XID, or null when the header's
   unit of work is not of XA type. 0; 0x20800893 for a record that is damaged or not the
   coordinator's (reported); 0x40406110 when a prepare record contradicts the rebuilt state. */
KJM_EXPORT ReturnCode tmxReplayLogRecord(DapContext *context, uint32_t owner, uint32_t type, const void *xid,
                                         const void *data, uint32_t length) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiReplayParticipants(const void *body, uint32_t length) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiReplayPrepared(DapContext *context, const XID *xid, const void *body,
                                        uint32_t length) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiReplayForget(DapContext *context, const XID *xid, const void *body,
                                      uint32_t length) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(TMLogHeader) == tmiLOG_HEADER_LENGTH && offsetof(TMLogHeader, Flags) == 8 &&
                  offsetof(TMLogHeader, Count) == 12,
              "the coordinator's record header");
static_assert(sizeof(TMLogParticipant) == tmiLOG_ENTRY_LENGTH && offsetof(TMLogParticipant, Rmid) == 32 &&
                  offsetof(TMLogParticipant, SwitchFile) == 36 && offsetof(TMLogParticipant, OpenString) == 292 &&
                  offsetof(TMLogParticipant, CloseString) == 548,
              "a participants entry is the configuration entry's bytes from its name on");
static_assert(offsetof(RMConfigEntry, CloseString) + tmiRM_STRING_LENGTH - offsetof(RMConfigEntry, Name) ==
                  tmiLOG_ENTRY_LENGTH,
              "the configuration entry holds a participants entry in place");
static_assert(sizeof(TMLogPrepared) == 8 && sizeof(TMLogForget) == 12, "prepare entry and forget body");
#endif

#endif
