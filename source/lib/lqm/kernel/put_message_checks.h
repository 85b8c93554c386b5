/*
 * Put message checks: before anything is stored, the chain of headers the
 * descriptor's format announces at the front of the data is walked and each
 * header's identifier, version and length checked against the data there;
 * command-format segments are checked structure by structure; and the
 * segment length, offset and transmission-only message flags get their
 * final checks. The walk also gives the length of the largest header met,
 * which the size check of a message that may be cut into segments uses.
 *
 * Headers the walk knows (integers in the encoding the previous header, or
 * the descriptor, gives; byte-reversed when its low four bits are neither 0
 * nor 2):
 *   "KJXMIT  "  transmission header, 428 bytes; the message's descriptor at
 *               104 (encoding 128, character set 132, format 136)
 *   "KJDEAD  "  dead-letter header, 172 bytes; version at 4
 *   "KJTRIG  "  trigger message: 684 bytes in version 1, else 732
 *   "KJH....."  chained headers: identifier 0, version 4, length 8,
 *               encoding 12, character set 16, format 20 of what follows;
 *               "KJHDIST " at least 48, "KJHMDE  " 72 in version 2 (below 2
 *               refused), "KJHREF  " at least 108 in version 1, "KJHLX   "
 *               84 in version 1, any other at least 32
 *   "KJADMIN ", "KJEVENT ", "KJPCF   "  command format: a 36-byte KJCFH
 *               (length 4, version 8, parameter count 32) and structures of
 *               at least 16 bytes (type 0, length 4)
 *
 * Every length is compared unsigned against the data left, and a chained
 * header shorter than its 32-byte fixed part (a length of 0 or below among
 * them) is refused with its format's reason, so the walk always moves on
 * and never reads past the data. A report message is let through where the
 * data merely ends inside a header; a length or version wrong in itself is
 * refused for reports too.
 *
 * The walk writes into the data only the coded character sets it defaults
 * (a descriptor extension, distribution, reference or HLX bridge header with
 * character set 0 gets the queue manager's). No lock is taken: the first
 * path step's attributes are read as they stand.
 */
#ifndef LQM_KERNEL_PUT_MESSAGE_CHECKS_H
#define LQM_KERNEL_PUT_MESSAGE_CHECKS_H

#include "kernel_interface.h"

KJM_BEGIN_C

struct ObjectHandle;
struct QHandle;

/* Fixed sizes of the headers the walk measures. */
#define kqiXQH_LENGTH 428
#define kqiXQH_MSGDESC_OFFSET 104
#define kqiDLH_LENGTH 172
#define kqiDLH_VERSION_1_MINIMUM 124
#define kqiTM_LENGTH 684
#define kqiTMC2_LENGTH 732
#define kqiCHAINED_HEADER_FIXED 32
#define kqiDH_MINIMUM 48
#define kqiMDE_LENGTH 72
#define kqiRMH_MINIMUM 108
#define kqiIIH_LENGTH 84
#define kqiCFH_LENGTH 36
#define kqiCFIN_MINIMUM 16
/* The largest header length when no header is met. */
#define kqiLARGEST_HEADER_START 16
/* Offsets and offset plus data of a segment stay below this. */
#define kqiMAX_SEGMENT_OFFSET 1000000000
/* Message flags a message may carry only towards a transmission queue. */
#define kqiMF_TRANSMISSION_ONLY 0xFF000

/*
 * Checks the message (buffer of bufferLength bytes, its descriptor) for a
 * put through the handle; *largestHeader receives the length of the largest
 * header met, at most the buffer length. 0, or the first refusal:
 * 0x208008D4, 0x2080085D, 0x208008D9, 0x2080088F, 0x20800857, 0x208008C8,
 * 0x208008AC, 0x20800864, 0x2080085E, 0x208008BB, 0x208008BD, 0x20800865,
 * 0x208008CD, 0x208008CB, 0x208008C9.
 */
KJM_EXPORT ReturnCode kqiVerMsgForPutPutList(struct ObjectHandle *handle, int32_t bufferLength, void *buffer,
                                             const KJMD *msgDesc, int32_t *largestHeader) KJM_NOEXCEPT;

/* An integer of a header in the given encoding (byte-reversed unless its low nibble is 0 or 2). */
KJM_EXPORT int32_t kqiHeaderInteger(const void *at, int32_t encoding) KJM_NOEXCEPT;
/*
 * What a header names for the data behind it: the format, encoding and
 * character set at the given offsets of the header (its integers in the
 * encoding in force, *encoding). The format is converted to this process's
 * character set when the one in force (*ccsid) is neither 0 nor the
 * process's own; a character set of -2 leaves the one in force. 0 with the
 * three updated, or 1 (nothing changed) when the name does not convert. The
 * caller has checked that the header holds the three fields.
 */
KJM_EXPORT int32_t kqiFollowHeader(const uint8_t *header, uint32_t formatAt, uint32_t encodingAt, uint32_t ccsidAt,
                                   char format[8], int32_t *encoding, int32_t *ccsid) KJM_NOEXCEPT;
/* The coded character set of this process: the common services', 850 without them. */
KJM_EXPORT int32_t kqiProcessCCSID(void) KJM_NOEXCEPT;
/* The queue manager's coded character set, from its attribute record. */
KJM_EXPORT int32_t kqiQMgrCCSID(void) KJM_NOEXCEPT;
/* The queue manager object's attribute record, where the session anchor names it; null when none. */
struct QMgrAttrs;
KJM_EXPORT const struct QMgrAttrs *kqiQMgrAttributes(void) KJM_NOEXCEPT;
/* The QHandle of the queue the handle reaches, in the handle's own process; null when none. */
KJM_EXPORT struct QHandle *kqiHandleQueue(const struct ObjectHandle *handle) KJM_NOEXCEPT;

KJM_END_C

#endif
