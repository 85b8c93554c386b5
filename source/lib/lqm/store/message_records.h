/*
 * Message records in the queue file and the QueueBuffer (layouts in
 * queue_file_layouts.h): writing a record and linking it into its
 * persistent chain, reading it back as a MessageHeader and data, loading and
 * checking headers and part headers while a chain is loaded, converting old
 * layouts, copying a record (compaction), re-chaining the records of an
 * appended buffer, and unlinking and re-linking a record.
 *
 * A message is one record of one or more extents of consecutive units; the
 * first extent begins with the 448-byte RecHdr, every further one with a
 * 16-byte part header. Each priority has a persistent chain (head in the
 * file header, links logged) and a chain of non-persistent records whose
 * head lives only in the PriorityChain entry.
 *
 * Write-ahead: a new record is written unlinked, its put is logged, and only
 * then is the link to it written. Each link rewrite is announced in the
 * QControl first (pendingOffset, pendingValue, opPrevLSN, opTran, recoveryBits
 * 0x200, then 0x1000 once logged), so that a process dying in between leaves
 * the operation guard what it needs to undo it (aqqRecoverQueue).
 *
 * Every routine takes the StoreOpContext and the QHandle first and runs under
 * the queue's object lock.
 */
#ifndef LQM_STORE_MESSAGE_RECORDS_H
#define LQM_STORE_MESSAGE_RECORDS_H

#include "kernel_interface.h"
#include "lqm/store/queue_file_layouts.h"

KJM_BEGIN_C

struct QHandle;

/*
 * adtQMSGD (116 bytes): an entry of the message detail table.
 *        0    2  own slot   4 4  space index of the message's first unit (0 free)
 *        8  108  MessageDetails
 */
typedef struct adtQMSGD {
  uint16_t Slot;
  uint16_t Spare;
  uint32_t SpaceIndex;
  MessageDetails Details;
} adtQMSGD;

#define aqqMAX_PIECES 4u

/* What a put hands the record writer (on the caller's stack). */
typedef struct PutRequest {
  uint32_t Flags;        /* the caller's put options; 0x2 inside a unit of work */
  int16_t Priority;
  uint16_t Spare;
  MessageHeader *Header; /* 540 bytes; the store part is filled here */
  uint32_t RecordOffset; /* out: the byte position of the message's first unit */
  uint32_t DataLength;
  uint32_t ReportLength;
  uint32_t PieceCount;   /* 1 to 4 */
  const void *PieceAddress[aqqMAX_PIECES];
  uint32_t PieceLength[aqqMAX_PIECES];
  uint8_t RecordImage[aqqRECORD_HEADER_LENGTH]; /* the header as written and logged */
} PutRequest;

/*
 * What a read hands aqqReadMsg. The caller's buffer of BufferLength bytes
 * already holds Held bytes; the data goes after them. When Replacement is
 * given the store may hand back a larger buffer of its own (private storage
 * of component 4) in *Replacement, its length in *ReplacementLength; a buffer
 * already named there is the caller's to free, or is replaced and freed here.
 */
typedef struct ReadRequest {
  MessageHeader *Header;
  void *Buffer;
  uint32_t BufferLength;
  uint32_t Held;
  void **Replacement;
  uint32_t *ReplacementLength;
  uint32_t ReadLength; /* out: data bytes read */
} ReadRequest;

/* aqqReadMsg modes */
#define aqqREAD_BROWSE 0u
#define aqqREAD_GET 1u

/* aqqDeQueueMsg and aqqReQueueMsg actions */
#define aqqACTION_UNDO_PUT 3u

/* Layout flag of aqqLoadMsgHdr: the record is (now) in layout 3. */
#define aqqLAYOUT_3 0x10000u

/* Spc flags used here */
#define aqsSPC_PRIORITY 0xFu
#define aqsSPC_INITIALISED 0x10u
#define aqsSPC_IN_FILE 0x20u
#define aqsSPC_LINKED 0x40u
#define aqsSPC_PRESENT 0x80u
#define aqsSPC_GOT_UNCOMMITTED 0x400u
#define aqsSPC_PUT_UNCOMMITTED 0x800u
#define aqsSPC_PERSISTENT 0x1000u
#define aqsSPC_LINK_OWED 0x8000u
#define aqsSPC_OLD_LAYOUT 0x10000u
#define aqsSPC_EXPIRED 0x200000u

/* QControl words 96 and 98 */
#define aqsOWED_PUT_LINK 0x8000u
#define aqsOWED_GET_LINK 0x8000u
#define aqsOWED_SELECTOR 0x2u

/* The byte position of a unit: in the file below the buffer region, else in the QueueBuffer. */
KJM_EXPORT uint32_t aqqUnitOffset(const StoreOpContext *op, uint32_t index) KJM_NOEXCEPT;
/* The aqp flags of an extent: the file when its Spc has flag 0x20, else the buffer. */
KJM_EXPORT uint32_t aqqTargetOf(const Spc *spc) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode aqqWriteMsg(StoreOpContext *op, struct QHandle *qh, PriorityChain *chain, adtQMSGD *detail,
                                  PutRequest *request) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqqWriteMsgData(StoreOpContext *op, struct QHandle *qh, adtQMSGD *detail,
                                      PutRequest *request, FileLink next) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqqReadMsg(StoreOpContext *op, struct QHandle *qh, adtQMSGD *detail, ReadRequest *request,
                                 uint32_t mode) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqqLoadMsgHdr(StoreOpContext *op, struct QHandle *qh, uint32_t position,
                                    uint32_t previous, uint32_t priority, int32_t *next, uint32_t *secondExtent,
                                    uint32_t *units, uint32_t *layout) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqqLoadPartMsg(StoreOpContext *op, struct QHandle *qh, uint32_t position,
                                     uint32_t firstUnit, uint32_t *nextExtent, uint32_t *units) KJM_NOEXCEPT;
/* old: the record's old header, 448 (layout 1) or 468 (layout 2) bytes. */
KJM_EXPORT ReturnCode aqqMigrateMessage(StoreOpContext *op, struct QHandle *qh, uint32_t position,
                                        const void *old) KJM_NOEXCEPT;
/* extra, when given, receives {report-data length, put time (2 words), expiry}. */
KJM_EXPORT ReturnCode aqqLoadMsgDtl(StoreOpContext *op, struct QHandle *qh, const Spc *spc, adtQMSGD *detail,
                                    uint32_t extra[4]) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqqCopyMsg(StoreOpContext *op, struct QHandle *qh, adtQMSGD *source, adtQMSGD *target,
                                 void *buffer) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqqRechainMsgs(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqqDeQueueMsg(StoreOpContext *op, struct QHandle *qh, uint32_t action, Spc *spc) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqqReQueueMsg(StoreOpContext *op, struct QHandle *qh, uint32_t action, Spc *spc) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(adtQMSGD) == aqsDETAIL_ENTRY_SIZE && offsetof(adtQMSGD, SpaceIndex) == 4 &&
                  offsetof(adtQMSGD, Details) == 8,
              "a detail entry is 116 bytes");
#endif

#endif
