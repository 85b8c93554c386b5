/*
 * Message groups and segmented messages as the in-memory queue uses them:
 * the group index of a queue (its cells hang from the section's first group
 * cell), the availability of a whole group or logical message, the next
 * logical message after a logical state, and the lock of a logical message.
 *
 * The routines are defined with the message groups; the in-memory put, get,
 * load and repair call them only for messages whose message flags carry any
 * group or segment bit (0x1F), or for gets that ask for whole groups or
 * logical messages.
 */
#ifndef LQM_STORE_MESSAGE_GROUPS_H
#define LQM_STORE_MESSAGE_GROUPS_H

#include "lqm/store/message_records.h"

KJM_BEGIN_C

/* The one size of the index's cells (group, logical-message and segment cells). */
#define aqhGROUP_CELL_SIZE 192u

/* aqhLogicalMsgLock actions */
#define aqhLML_LOCK 1u
#define aqhLML_UNLOCK 2u
#define aqhLML_QUERY 3u

/* Records the message of the detail entry in its group's cells: 0 or a memory code. */
KJM_EXPORT ReturnCode aqhAddGroupCell(StoreOpContext *op, adtQMSGD *detail) KJM_NOEXCEPT;
/* Removes it again: 0, 0x20800893 (no such cell) or a memory code. */
KJM_EXPORT ReturnCode aqhDeleteGroupCell(StoreOpContext *op, adtQMSGD *detail) KJM_NOEXCEPT;
/* The inner steps of the two above on one list: a group's messages, a logical message's segments. */
KJM_EXPORT ReturnCode aqhAddMsgCell(StoreOpContext *op, HQC *list, adtQMSGD *detail) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhAddSegmentCell(StoreOpContext *op, HQC *list, adtQMSGD *detail) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhDeleteMsgCell(StoreOpContext *op, HQC *list, adtQMSGD *detail) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhDeleteSegmentCell(StoreOpContext *op, HQC *list, adtQMSGD *detail) KJM_NOEXCEPT;
/*
 * The commit of a put under syncpoint of a message with group or segment
 * bits (the sync point calls it for the Spc): the last message of a group,
 * or the last segment of a logical message, becomes visible to every
 * caller. 0, or 0x20800893 when its cells are missing.
 */
KJM_EXPORT ReturnCode aqhCommitGroupCell(StoreOpContext *op, Spc *spc) KJM_NOEXCEPT;
/* available: 1 when every message of the group can be had by the caller. */
KJM_EXPORT ReturnCode aqhChkAllMsgsAvailable(StoreOpContext *op, uint32_t *available, const uint8_t *groupId,
                                             BrowseCursor *cursor, uint32_t inUnitOfWork,
                                             const HSHMEMB *tranBlock) KJM_NOEXCEPT;
/* available: 1 when every segment of the logical message can be had; its length into logicalLength. */
KJM_EXPORT ReturnCode aqhChkAllSegmentsAvailable(StoreOpContext *op, uint32_t *available, const uint8_t *groupId,
                                                 int32_t msgSeqNumber, uint32_t reportType,
                                                 uint32_t *logicalLength, BrowseCursor *cursor,
                                                 uint32_t inUnitOfWork, const HSHMEMB *tranBlock) KJM_NOEXCEPT;
/* The first unit of the next logical message after state; found 0 when there is none. */
KJM_EXPORT ReturnCode aqhFindNextLogical(StoreOpContext *op, aqtGRPSEGSTATE *state, BrowseCursor *cursor,
                                         uint32_t *index, uint32_t *found) KJM_NOEXCEPT;
/* Locks, unlocks or queries the lock of a logical message for the owner QSEQN. */
KJM_EXPORT ReturnCode aqhLogicalMsgLock(StoreOpContext *op, const uint8_t *groupId, int32_t msgSeqNumber,
                                        uint32_t ownerHigh, uint32_t ownerLow, uint32_t action, uint32_t *locked,
                                        uint32_t owner[2]) KJM_NOEXCEPT;

KJM_END_C

#endif
