/*
 * Get group and segment state: where a handle's last destructive get in
 * logical order left off in a group of messages or a segmented message, the
 * check and completion of a get's match options and descriptor before the
 * store is asked, and the update after a successful destructive get.
 *
 * The state (GetGroupState in the ObjectHandle): group identifier (24 zero
 * bytes when none), next sequence number (1 when no group is in progress),
 * next offset (0 when no segmented message is), state bits 0x2 segmented
 * message and 0x8 group in progress, the group's report class, and the
 * options of the last destructive get that changed it, syncpoint-if-
 * persistent resolved to 0x2 or 0x4 (0 when nothing is in progress). The
 * first destructive get of a unit of work backs the first five fields up
 * (saved-state bit 0x2); a back out restores them, the end of the unit drops
 * the backup.
 *
 * The state belongs to the handle's connection thread; no lock.
 */
#ifndef LQM_KERNEL_GET_GROUP_STATE_H
#define LQM_KERNEL_GET_GROUP_STATE_H

#include "kernel_interface.h"

KJM_BEGIN_C

struct ObjectHandle;

/* Get options this state reads. */
#define kqiGMO_WAIT 0x1u
#define kqiGMO_SYNCPOINT 0x2u
#define kqiGMO_NO_SYNCPOINT 0x4u
#define kqiGMO_UNIT_OF_WORK_BITS 0x6u
#define kqiGMO_BROWSE_FIRST 0x10u
#define kqiGMO_BROWSE_NEXT 0x20u
#define kqiGMO_BROWSE_KIND 0x30u
#define kqiGMO_MSG_UNDER_CURSOR 0x100u
#define kqiGMO_BROWSE_UNDER_CURSOR 0x800u
#define kqiGMO_BROWSE 0x830u
#define kqiGMO_SYNCPOINT_IF_PERSISTENT 0x1000u
#define kqiGMO_LOGICAL_ORDER 0x8000u
#define kqiGMO_COMPLETE_MSG 0x10000u
#define kqiGMO_ALL_MSGS_AVAILABLE 0x20000u
#define kqiGMO_ALL_SEGMENTS_AVAILABLE 0x40000u

/* Match options. */
#define kqiMO_MSG_ID 0x1u
#define kqiMO_CORREL_ID 0x2u
#define kqiMO_GROUP_ID 0x4u
#define kqiMO_SEQUENCE 0x8u
#define kqiMO_OFFSET 0x10u

/* State bits and the saved-state bit. */
#define kqiGS_SEGMENT_IN_PROGRESS 0x2u
#define kqiGS_GROUP_IN_PROGRESS 0x8u
#define kqiGS_IN_PROGRESS 0xAu
#define kqiGS_BACKUP_VALID 0x2u

#define kqiMAX_SEQUENCE 999999999

/*
 * Checks the get's match options against the handle's state and completes
 * them and the descriptor (identifiers of 24 zero bytes drop their match
 * option; a logical-order get takes the group, sequence number and offset in
 * progress). 0; the warnings 0x108008C1, 0x108008C2, 0x108008C5 with which
 * the get goes on; or 0x208008CA, 0x208008CB, 0x208008C7, 0x208008C5.
 */
KJM_EXPORT ReturnCode kqiValidateGetGroupSegInfo(struct ObjectHandle *handle, uint32_t options,
                                                 uint32_t *matchOptions, KJMD *msgDesc) KJM_NOEXCEPT;

/* After a successful destructive get of the message (its full data length). Returns 0. */
KJM_EXPORT ReturnCode kqiUpdateGetGroupSegState(struct ObjectHandle *handle, uint32_t options, const KJMD *msgDesc,
                                                int32_t dataLength) KJM_NOEXCEPT;

/* The report class of a message: 0 not a report, 2, 3, 4 for feedback 258, 259, 260, else 1. */
KJM_EXPORT uint32_t kqiReportClass(const KJMD *msgDesc) KJM_NOEXCEPT;

KJM_END_C

#endif
