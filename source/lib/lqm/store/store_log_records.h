/*
 * The store's log records (owner 0x100, types 257 to 268) and their redo.
 * Every change to a logged queue file is written ahead as physical pieces
 * {u32 Locn (file offset), u32 Length, Length bytes} that redo writes straight
 * back into the file; compensation records (260) carry the pieces of an undo.
 *
 * Bodies (after the 192-byte ALRH; integers little-endian):
 *   257 "AQM Put Message": Version 3; SpcIndex; piece PrevLink {position of
 *       the link that will point to the record, 8, the record's offset as a
 *       link}; piece Data {record offset, 448 + n, header image, first n
 *       data bytes}, n = min(first-extent data, message length, 15328).
 *   258 "AQM Put Part": Version 1; one piece: a continuation extent {offset,
 *       16 + n, part header, n <= 15780 data bytes} or a run {Locn, <= 15796}.
 *   259 "AQM Get Message": Version 2; SpcIndex; i16 priority, 2 spare;
 *       piece PrevLink {the link to rewrite, 8, the new link}. (Version 1
 *       bodies lack the priority word.)
 *   260 "AQM CLR": Version 1; NextUndoLSN (8); CLRCount; entries of 16 bytes
 *       {Locn, Length 4 or 8, 8 value bytes}.
 *   261 "AQM Queue Depth": Version 1; {480, 4, depth}.
 *   262 "AQM Purge Queue": Version 1; {36, 80, ten empty heads}.
 *   263 "AQM Queue Attributes": Version 1; {116, record length, record}.
 *   264 "AQM Create Queue": Version 1; {0, 956 (pad object: 664 + 2052 x
 *       pads), the new header or file image}.
 *   265 "AQM Deferred Links": Version 1; count; entries of 16 bytes {Locn,
 *       8, link} or {Locn, 4, selector, 4 spare}; at most 987.
 *   266 "AQM Soft Log Image": Version 1; SLCount; entries {QID, Index, Reason}.
 *   267 "AQM Migrate": Version 2; old length; piece {Locn, new length, new
 *       image}; the old image.
 *   268 "AQM Scratchpad": Version 1; update flags; pad; piece {pad x 2052 +
 *       664, 4, selector}; piece {pad x 2052 + 668 + 1024 x selector, pad
 *       length, the half}.
 * The limits follow from the 16000-byte record: 15328 = 16000 - 192 - 32 -
 * 448, 15780 = 16000 - 192 - 12 - 16, 15796 = 16000 - 192 - 12.
 *
 * Records carry the queue's QID (266 the session's fixed QID), PrevLSN = the
 * connection's lastLSN (265 the null LSN) and the transaction identifier of
 * the connection's tranBlock for 257-260, 266 and 268 (the null one for the
 * rest). Each write sets the connection's logged word and the queue's 0x80;
 * a successful one makes its LSN the connection's lastLSN. Inside a unit of
 * work put, get and pad records are not forced and the link or selector they
 * change is owed (deferred_links.h).
 *
 * Redo writes pieces unforced; a piece that does not lie inside its record
 * or would write beyond the queue's largest file size marks the queue
 * damaged instead of being written.
 */
#ifndef LQM_STORE_STORE_LOG_RECORDS_H
#define LQM_STORE_STORE_LOG_RECORDS_H

#include "lqm/log/log_manager.h"
#include "lqm/store/message_records.h"

KJM_BEGIN_C

struct QHandle;

#define aqlT_PUT 0x101u
#define aqlT_PUT_PART 0x102u
#define aqlT_GET 0x103u
#define aqlT_CLR 0x104u
#define aqlT_QDEPTH 0x105u
#define aqlT_PURGE 0x106u
#define aqlT_QATTRS 0x107u
#define aqlT_QCREATE 0x108u
#define aqlT_DEFERRED 0x109u
#define aqlT_SL_IMAGE 0x10Au
#define aqlT_MIGRATE 0x10Bu
#define aqlT_SCRATCH_PAD 0x10Cu

#define aqlPUT_DATA_LIMIT 15328u   /* data bytes of a 257 */
#define aqlPART_DATA_LIMIT 15780u  /* data bytes of a 258 for a continuation extent */
#define aqlRUN_LIMIT 15796u        /* bytes of a 258 run */
#define aqlMAX_ENTRIES 987u        /* entries of a 265 */
#define aqlLOG_OVERHEAD 20u        /* the logger's header in front of every record, in log space */

/* Compensation reservations on the transaction's handle, and log-space counts of a put. */
#define aqlCLR_RESERVE_PUT 244u
#define aqlCLR_RESERVE_GET 276u
#define aqlCLR_RESERVE_PAD 240u

/* The transaction block's fields the store reads (its owner is the transaction manager). */
#define aqlTCB_XTRANID_OFFSET 8u
#define aqlTCB_SPACE_HDL_OFFSET 500u

/* The connection flag of the DapContext that makes every record forced. */
#define aqlCONTEXT_NO_UOW 0x10u

typedef struct aqlPiece {
  uint32_t Locn;
  uint32_t Length;
} aqlPiece;

typedef struct aqlPutBody {
  uint32_t Version;
  uint32_t SpcIndex;
  aqlPiece PrevLink;
  FileLink PrevDataLink;
  aqlPiece Data;
} aqlPutBody;

typedef struct aqlPieceBody {
  uint32_t Version;
  aqlPiece Piece;
} aqlPieceBody;

typedef struct aqlGetBody {
  uint32_t Version;
  uint32_t SpcIndex;
  int16_t QPriority;
  uint16_t Spare;
  aqlPiece PrevLink;
  FileLink PrevDataLink;
} aqlGetBody;

/* An entry of a 260 or a 265: a link (length 8) or a 4-byte value and 4 spare bytes. */
typedef struct aqlEntry {
  uint32_t Locn;
  uint32_t Length;
  uint8_t Value[8];
} aqlEntry;

typedef struct aqlCLRHead {
  uint32_t Version;
  LSN NextUndoLSN;
  uint32_t CLRCount;
} aqlCLRHead;

typedef struct aqlDepthBody {
  uint32_t Version;
  aqlPiece Piece;
  int32_t Value;
} aqlDepthBody;

typedef struct aqlCountHead {
  uint32_t Version;
  uint32_t Count;
} aqlCountHead;

typedef struct aqlSoftLogEntry {
  QID Qid;
  uint32_t Index;
  uint32_t Reason;
} aqlSoftLogEntry;

typedef struct aqlMigrateHead {
  uint32_t Version;
  uint32_t OldLength;
  aqlPiece Piece;
} aqlMigrateHead;

typedef struct aqlScratchPadHead {
  uint32_t Version;
  uint32_t UpdateFlags;
  uint32_t PadIndex;
  aqlPiece SelectorPiece;
  int32_t Selector;
  aqlPiece Half;
} aqlScratchPadHead;

/* An entry holding a link or a 4-byte value. */
KJM_EXPORT aqlEntry aqlLinkEntry(uint32_t locn, int32_t link) KJM_NOEXCEPT;
KJM_EXPORT aqlEntry aqlWordEntry(uint32_t locn, int32_t value) KJM_NOEXCEPT;

/* 1 when the connection's records are forced: no unit of work, or the context says so. */
KJM_EXPORT uint32_t aqlOutsideUnitOfWork(const StoreOpContext *op) KJM_NOEXCEPT;

/*
 * The records of a put: 258 runs for the first extent's data beyond what the
 * 257 carries, then the 257 with the link at linkPosition.
 */
KJM_EXPORT ReturnCode aqlLogPut(StoreOpContext *op, struct QHandle *qh, const PutRequest *request,
                                const Spc *first, uint32_t linkPosition, LSN *lsn) KJM_NOEXCEPT;
/* A 258 for one continuation extent (its part header and up to 15780 bytes), then runs for the rest. */
KJM_EXPORT ReturnCode aqlLogPutPart(StoreOpContext *op, struct QHandle *qh, const PutRequest *request,
                                    uint32_t dataOffset, uint32_t extentOffset, const PartHdr *part,
                                    uint32_t extentData, LSN *lsn) KJM_NOEXCEPT;
/* One 258 run of up to 15796 message bytes from dataOffset, written at fileOffset. */
KJM_EXPORT ReturnCode aqlLogPutData(StoreOpContext *op, struct QHandle *qh, const PutRequest *request,
                                    uint32_t dataOffset, uint32_t fileOffset, uint32_t length, LSN *lsn) KJM_NOEXCEPT;
/* Reserves on the connection's spaceHdl the log space of all the put's records. */
KJM_EXPORT ReturnCode aqlReservePutSpace(StoreOpContext *op, struct QHandle *qh, const PutRequest *request,
                                         const Spc *first) KJM_NOEXCEPT;
/* The log space aqlReservePutSpace reserves. */
KJM_EXPORT uint32_t aqlPutSpaceNeeded(StoreOpContext *op, uint32_t dataLength, const Spc *first) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqlLogGet(StoreOpContext *op, struct QHandle *qh, uint32_t spcIndex, int16_t priority,
                                uint32_t position, int32_t link, LSN *lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqlLogCLR(StoreOpContext *op, struct QHandle *qh, const LSN *undoNext, uint32_t count,
                                const aqlEntry *entries, LSN *lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqlLogQDepth(StoreOpContext *op, struct QHandle *qh, int32_t depth, LSN *lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqlLogPurge(StoreOpContext *op, struct QHandle *qh, const FileLink *heads, LSN *lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqlLogQAttrs(StoreOpContext *op, struct QHandle *qh, const void *attributes, uint32_t length,
                                   LSN *lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqlLogQCreate(StoreOpContext *op, struct QHandle *qh, const void *image, uint32_t length,
                                    LSN *lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqlLogQDeferred(StoreOpContext *op, struct QHandle *qh, uint32_t count,
                                      const aqlEntry *entries, LSN *lsn) KJM_NOEXCEPT;
/* A 266 of the connection's transaction (op names no queue). */
KJM_EXPORT ReturnCode aqlLogSLImage(StoreOpContext *op, uint32_t count, const aqlSoftLogEntry *entries,
                                    LSN *lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqlLogMigration(StoreOpContext *op, struct QHandle *qh, uint32_t locn, const void *image,
                                      uint32_t length, const void *oldImage, uint32_t oldLength,
                                      LSN *lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqlLogScratchPad(StoreOpContext *op, struct QHandle *qh, uint32_t updateFlags, uint32_t pad,
                                       int32_t selector, const void *half, uint32_t length, LSN *lsn) KJM_NOEXCEPT;

/*
 * Redo of one store record on its queue (through the persistence interface's
 * replay entry): 0x20807404 when the store is not started; the first failing
 * write's code; 0x20800835 (the queue marked damaged) for a piece that does
 * not fit. A type outside 257 to 268 is reported and ignored.
 */
KJM_EXPORT ReturnCode aqmReplayLog(DapContext *context, struct QHandle *qh, const ALRH *record) KJM_NOEXCEPT;
/* Writes the record's pieces into the queue file, unforced. */
KJM_EXPORT ReturnCode aqlDoReplayLog(StoreOpContext *op, struct QHandle *qh, const ALRH *record) KJM_NOEXCEPT;
/* Ends a store call that opened the queue file: closes it here and detaches the queue memory. */
KJM_EXPORT ReturnCode aqmCloseQueue(DapContext *context, struct QHandle *qh) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(aqlPiece) == 8 && sizeof(aqlPutBody) == 32 && offsetof(aqlPutBody, PrevLink) == 8 &&
                  offsetof(aqlPutBody, PrevDataLink) == 16 && offsetof(aqlPutBody, Data) == 24,
              "257 body");
static_assert(sizeof(aqlPieceBody) == 12 && sizeof(aqlGetBody) == 28 && offsetof(aqlGetBody, QPriority) == 8 &&
                  offsetof(aqlGetBody, PrevLink) == 12 && offsetof(aqlGetBody, PrevDataLink) == 20,
              "258 and 259 bodies");
static_assert(sizeof(aqlEntry) == 16 && sizeof(aqlCLRHead) == 16 && offsetof(aqlCLRHead, NextUndoLSN) == 4 &&
                  offsetof(aqlCLRHead, CLRCount) == 12,
              "260 body");
static_assert(sizeof(aqlDepthBody) == 16 && sizeof(aqlCountHead) == 8 && sizeof(aqlSoftLogEntry) == 16 &&
                  sizeof(aqlMigrateHead) == 16 && offsetof(aqlMigrateHead, Piece) == 8,
              "261, 265, 266 and 267 bodies");
static_assert(sizeof(aqlScratchPadHead) == 32 && offsetof(aqlScratchPadHead, SelectorPiece) == 12 &&
                  offsetof(aqlScratchPadHead, Half) == 24,
              "268 body");
static_assert(almMAX_RECORD - sizeof(ALRH) - sizeof(aqlPutBody) - aqqRECORD_HEADER_LENGTH == aqlPUT_DATA_LIMIT &&
                  almMAX_RECORD - sizeof(ALRH) - sizeof(aqlPieceBody) - sizeof(PartHdr) == aqlPART_DATA_LIMIT &&
                  almMAX_RECORD - sizeof(ALRH) - sizeof(aqlPieceBody) == aqlRUN_LIMIT &&
                  sizeof(aqlCountHead) + aqlMAX_ENTRIES * sizeof(aqlEntry) <= almMAX_RECORD - sizeof(ALRH),
              "the split limits fill one log record");
#endif

#endif
