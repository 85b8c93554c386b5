/*
 * The in-memory queue: a loaded queue's image in shared memory (the
 * allocation units of its file and QueueBuffer, the Spc descriptors, the
 * allocation map, the ten priority chains of its QControl, the message
 * detail table) and the routines that place, find, get, browse, load,
 * unload, compact and repair messages in it.
 *
 * Unit indexes. One index space covers the file region {2048, M, 1, F} and
 * the buffer region {1024, B, F + 1, F + 1 + (B - 1024)/G} (base offset, end
 * offset, first index, end index exclusive), F = (M - 2048)/G + 1 - (B -
 * 1024)/G. Index 0 means none everywhere and index F is never given out, so
 * a run of used units never crosses from one region into the other.
 *
 * Allocation map: one byte per index (0 free, 1 persistent, 2 non-persistent)
 * in 8194-byte chunks of 8192 entries ending in {0, 0x10}, so that a string
 * scan from any byte stops at its chunk's end. Chunk-full map: one byte per
 * chunk, 1 when a scan from the chunk's start found no free unit.
 *
 * Every routine runs under the queue's object lock and inside the operation
 * guard (operation_guard.h). An operation writes opWord 2 and the recovery
 * bits of each step before the step (aqsR_PLACING, aqsR_PLACED_LINKED,
 * aqsR_REMOVING, aqsR_REMOVED_UNLINKED, aqsR_LOAD for the depth snapshot, ...),
 * opWord 1 once everything is in place, and then calls aqhRecoverQueue, which
 * completes it; a process that dies before opWord 1 leaves the next
 * operation to undo it with the same routine. Descriptor flags that make a
 * message persistent or uncommitted are given at completion only, from
 * QControl's set-flags word, so no reader sees a message as more than it is.
 */
#ifndef LQM_STORE_IN_MEMORY_QUEUE_H
#define LQM_STORE_IN_MEMORY_QUEUE_H

#include "lqm/store/message_records.h"

KJM_BEGIN_C

struct QHandle;

/* Queue operation codes of the chain and counter routines (1 to 8 are also soft-log reasons). */
#define aqmQOPPUT 1u
#define aqmQOPPUTSYNC 2u
#define aqmQOPPUTRBCK 3u
#define aqmQOPPUTCMT 4u
#define aqmQOPGET 5u
#define aqmQOPGETSYNC 6u
#define aqmQOPGETRBCK 7u
#define aqmQOPGETCMT 8u
#define aqmQOPLOAD 9u
#define aqmQOPLOADNP 10u
#define aqmQOPLOADGETSYNC 11u
/* Reasons of a wake-up that are no chain operation. */
#define aqmTICKLE_BROWSE_UNLOCKED 12u
#define aqmTICKLE_LOGICAL_UNLOCKED 13u

/* Allocation map tags */
#define aqhTAG_PERSISTENT 1u
#define aqhTAG_NON_PERSISTENT 2u

/* Spc flags beyond those of the record layer */
#define aqsSPC_EXTENT_IN_USE 0x100u
#define aqsSPC_DETAILS_CACHED 0x2000u
#define aqsSPC_BROWSE_LOCKED 0x4000u
#define aqsSPC_SEGMENT 0x20000u
#define aqsSPC_LAST_SEGMENT 0x40000u
#define aqsSPC_IN_GROUP 0x80000u
#define aqsSPC_LAST_IN_GROUP 0x100000u
#define aqsSPC_SEGMENTATION_ALLOWED 0x400000u
#define aqsSPC_GROUP_BITS 0x5E0000u
/* The flags completion writes over from the set-flags or kept-message word. */
#define aqsSPC_COMPLETION_BITS 0xDC00u

/* BrowseCursor flags */
#define aqhBC_POSITIONED 0x1u
#define aqhBC_LOCKED 0x2u
#define aqhBC_LOGICAL_VALID 0x20u
#define aqhBC_GROUP_START_INDEX 0x40u
#define aqhBC_STARTED 0x80u
#define aqhBC_LOGICAL_ORDER 0x100u
#define aqhBC_LOGICAL_LOCK 0x400u

/* Get options the store reads beyond the public names. */
#define aqhGO_ALL_MSGS_AVAILABLE 0x20000u
#define aqhGO_ALL_SEGMENTS_AVAILABLE 0x40000u
#define aqhGO_REMOVE_ALWAYS 0x80000000u
/* getFlags: the caller started the unit of work for this get. */
#define aqhGF_OWN_UNIT_OF_WORK 0x1u

/* Report type to match: any. */
#define aqhREPORT_ANY 255u

/* The largest QSEQN: once reached, no further number is given out. */
#define aqhQSEQN_LAST 0xFFFFFFFFu

/* What a get or browse hands the in-memory get (on the caller's stack). */
typedef struct GetRequest {
  uint32_t Options;
  uint32_t MatchOptions;
  uint32_t GetFlags;
  uint32_t BufferLength;
  uint32_t ReturnedLength;  /* out: data length of the message (logical length for a complete one) */
  uint32_t SegmentReturned; /* out: bytes returned of one segment */
  uint32_t TotalReturned;   /* out: bytes returned in all; 0 at the call */
  uint32_t *DataLength;     /* out: the caller's data-length word */
  MessageHeader *Header;    /* in: the descriptor to match; out: the message's header */
  void *Buffer;
  uint32_t *AuxLength;      /* a buffer the read may allocate: its length */
  void **AuxBuffer;         /* and its address */
} GetRequest;

/* ---- space allocation, priority chains and the in-memory put ---- */

/* The thread's lastLSN null, no transaction, inUnitOfWork and logged 0; no operation transaction. */
KJM_EXPORT void aqhPrepareOperation(StoreOpContext *op) KJM_NOEXCEPT;
/* Joins the connection's unit of work for a put or get under syncpoint: 0x20800818 in this build. */
KJM_EXPORT ReturnCode aqhJoinUnitOfWork(StoreOpContext *op) KJM_NOEXCEPT;

/* 0; 0x20800818 (unit of work asked but none usable); 0x20800808; 0x208007D3; the codes of what it calls. */
KJM_EXPORT ReturnCode aqhPutMessage(StoreOpContext *op, struct QHandle *qh, PutRequest *request) KJM_NOEXCEPT;
/* Places a message of length bytes: 0 and the Spc of its first unit; 0x20800808; failure codes. */
KJM_EXPORT ReturnCode aqhLocateSpace(StoreOpContext *op, struct QHandle *qh, uint32_t nonPersistent,
                                     uint32_t length, Spc **first) KJM_NOEXCEPT;
/*
 * Takes up to wanted consecutive units from start (below end) as one extent
 * chained after previous (0: a message's first extent). 0 when all were
 * taken; 0x20800808 when fewer (only with obtained given); 0x40406110.
 */
KJM_EXPORT ReturnCode aqhAllocateSpace(StoreOpContext *op, struct QHandle *qh, uint32_t previous, uint32_t start,
                                       uint32_t end, uint16_t wanted, uint8_t tag,
                                       uint16_t *obtained) KJM_NOEXCEPT;
/* Gives back every unit of the message whose first unit is first (0: nothing). Always 0. */
KJM_EXPORT ReturnCode aqhReleaseSpace(StoreOpContext *op, struct QHandle *qh, uint32_t first) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhAddMsg(StoreOpContext *op, struct QHandle *qh, Spc *spc, uint32_t code) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhRemoveMsg(StoreOpContext *op, struct QHandle *qh, Spc *spc, uint32_t code) KJM_NOEXCEPT;
/* Takes the message out of its chain (its own links kept), and puts it back where they say. */
KJM_EXPORT void aqhUnlinkMsg(StoreOpContext *op, Spc *spc) KJM_NOEXCEPT;
KJM_EXPORT void aqhRelinkMsg(StoreOpContext *op, Spc *spc) KJM_NOEXCEPT;
/* The new copy takes the old one's place in its chain (compaction); counters stay. */
KJM_EXPORT ReturnCode aqhReplaceMsg(StoreOpContext *op, struct QHandle *qh, adtQMSGD *oldCopy,
                                    adtQMSGD *newCopy) KJM_NOEXCEPT;
/* The map byte of a unit index, its chunk made when missing. 0, or 0x40406110 after a report. */
KJM_EXPORT ReturnCode aqhIdxToPtrFn(StoreOpContext *op, uint32_t index, uint8_t **map) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhAllocSpcIdx(StoreOpContext *op, uint32_t index, uint8_t **map) KJM_NOEXCEPT;

/* The three match hashes and the expiry stamp the descriptors keep. */
KJM_EXPORT uint16_t aqhIdHash16(const uint8_t id[24]) KJM_NOEXCEPT;
KJM_EXPORT uint8_t aqhIdHash8(const uint8_t id[24]) KJM_NOEXCEPT;
/* Bits 18 to 41 of the put time plus expiry tenths of a second; 0 for -1 (never). */
KJM_EXPORT uint32_t aqhExpiryStamp(const uint32_t putTime[2], int32_t expiry) KJM_NOEXCEPT;
/* Bits 18 to 41 of a time. */
KJM_EXPORT uint32_t aqhTimeStamp(const uint32_t time[2]) KJM_NOEXCEPT;
KJM_EXPORT uint32_t aqhSpcExpiry(const Spc *spc) KJM_NOEXCEPT;
KJM_EXPORT void aqhSetSpcExpiry(Spc *spc, uint32_t stamp) KJM_NOEXCEPT;
/* A message's hashes, group and segment bits and expiry stamp into its first Spc. */
KJM_EXPORT void aqhDescribeMessage(Spc *spc, const MessageDetails *details, const uint32_t putTime[2],
                                   int32_t expiry) KJM_NOEXCEPT;
/* The report kind of a descriptor: 0 not a report, 2 to 4 for feedback 258 to 260, else 1. */
KJM_EXPORT uint8_t aqhReportKind(const KJMD *md) KJM_NOEXCEPT;
/* -1, 0 or 1 as QSEQN a is below, equal to or above b (unsigned, high word first). */
KJM_EXPORT int aqhCompareSeqn(const uint32_t a[2], const uint32_t b[2]) KJM_NOEXCEPT;
/* Gives out the queue's next QSEQN into seqn; 0 when both words have reached their end. */
KJM_EXPORT uint32_t aqhAssignSeqn(uint32_t next[2], uint32_t seqn[2]) KJM_NOEXCEPT;
/* The detail table's entry of a slot, and the next slot taken for spc (its owner evicted). */
KJM_EXPORT adtQMSGD *aqhDetailEntry(const StoreOpContext *op, uint32_t slot) KJM_NOEXCEPT;
KJM_EXPORT adtQMSGD *aqhTakeDetailSlot(StoreOpContext *op, Spc *spc) KJM_NOEXCEPT;
/* Frees the slot spc holds, if any. */
KJM_EXPORT void aqhFreeDetailSlot(StoreOpContext *op, Spc *spc) KJM_NOEXCEPT;

/* ---- in-memory repair and queue shutdown ---- */

/* aqhRecoverQueue, aqhResetQueue and aqhReCalculateDepth are declared with the store's memory. */
/* The details of the message whose first unit spc is (read back into a slot when not cached). */
KJM_EXPORT ReturnCode aqhLoadMsgDetails(StoreOpContext *op, Spc *spc, adtQMSGD **detail,
                                        uint32_t extra[4]) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhTruncateQueue(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhShutdownQueue(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;

/* ---- locating, getting and browsing ---- */

KJM_EXPORT ReturnCode aqhGetMessage(StoreOpContext *op, struct QHandle *qh, BrowseCursor *cursor,
                                    GetRequest *request) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhLocateMessage(StoreOpContext *op, struct QHandle *qh, BrowseCursor *cursor,
                                       GetRequest *request, uint32_t options, uint32_t matchOptions,
                                       uint32_t reportType, adtQMSGD **detail,
                                       uint32_t *logicalLength) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhCheckMsgChains(StoreOpContext *op, const KJMD *match, BrowseCursor *cursor,
                                        uint32_t options, uint32_t matchOptions, uint32_t reportType,
                                        uint32_t *index, uint32_t *logicalLength) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhChkGroupGetOptions(StoreOpContext *op, uint32_t *available, Spc *spc,
                                            BrowseCursor *cursor, uint32_t options,
                                            uint32_t *logicalLength) KJM_NOEXCEPT;
/* 1 when the message at index may be had by this caller, else 0. */
KJM_EXPORT uint32_t aqhCheckMsgUnencumbered(StoreOpContext *op, uint32_t index, BrowseCursor *cursor,
                                            ReturnCode *rc, uint32_t *notGot) KJM_NOEXCEPT;
/* Moves the cursors of the queue off a removed message. */
KJM_EXPORT ReturnCode aqhMoveBcid(StoreOpContext *op, struct QHandle *qh, uint32_t index) KJM_NOEXCEPT;

/* ---- loading and unloading ---- */

KJM_EXPORT ReturnCode aqhLoadQueue(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhLoadMsgChain(StoreOpContext *op, struct QHandle *qh, StoreRegion *region,
                                      PriorityChain *chain, uint32_t priority) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhLoadMsg(StoreOpContext *op, struct QHandle *qh, StoreRegion *region, PriorityChain *chain,
                                 uint32_t offset, uint32_t previous, uint32_t priority, uint32_t code,
                                 int32_t *next) KJM_NOEXCEPT;
KJM_EXPORT void aqhResetSpcBlk(StoreOpContext *op, uint32_t index) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhUnloadQueue(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhUnloadBuffer(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
/* aqhImageSize flags */
#define aqhIMAGE_FILE 0x1u
#define aqhIMAGE_PERSISTENT 0x2u
KJM_EXPORT ReturnCode aqhImageSize(StoreOpContext *op, struct QHandle *qh, uint32_t flags,
                                   uint32_t *length) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhCompactQueue(StoreOpContext *op, struct QHandle *qh, uint32_t discard) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhFindLastMsg(StoreOpContext *op, struct QHandle *qh, Spc **spc) KJM_NOEXCEPT;

/*
 * Of the kernel, called here and defined with it: wakes the first waiting
 * getter the message fits and every waiting browser of the queue.
 */
KJM_EXPORT ReturnCode kpiTickle(DapContext *context, HSHMEMB queue, const uint8_t *msgId, const uint8_t *correlId,
                                const uint8_t *groupId, int32_t offset, int32_t msgSeqNumber, uint32_t reportType,
                                uint32_t reason, uint32_t allMessages, uint32_t allSegments) KJM_NOEXCEPT;

KJM_END_C

#endif
