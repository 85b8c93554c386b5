/*
 * Put-message records: the per-destination fields a distribution-list put,
 * its confirm-on-arrival reports and the expiry reports of a message that
 * carries a distribution header exchange, and the distribution header
 * (KJDH) itself.
 *
 * A put-message record holds, in this order and only when its bit is set in
 * the record fields word:
 *   0x1   message identifier      24 bytes
 *   0x2   correlation identifier  24 bytes
 *   0x4   group identifier        24 bytes
 *   0x8   feedback                 4 bytes (integer)
 *   0x10  accounting token        32 bytes
 * Bits outside 0x1F are invalid. The same rule sizes the caller's records,
 * those in a KJDH and those of a report list.
 *
 * KJDH ("DH  ", version 1; integers in the encoding of the descriptor that
 * names it; format name "KJHDIST "):
 *   offset size
 *        0    4  "DH  "
 *        4    4  version 1
 *        8    4  length of the header with its records
 *       12    4  encoding of what follows the header
 *       16    4  coded character set of what follows
 *       20    8  format of what follows
 *       28    4  flags: 1 the receiver makes new message identifiers
 *       32    4  record fields
 *       36    4  number of destinations
 *       40    4  offset of the object records (96 bytes each, KJOR)
 *       44    4  offset of the put-message records
 *
 * Nothing here keeps state or takes a lock.
 */
#ifndef LQM_KERNEL_PUT_MESSAGE_RECORDS_H
#define LQM_KERNEL_PUT_MESSAGE_RECORDS_H

#include "kernel_interface.h"

KJM_BEGIN_C

#define kqiPMR_MSG_ID 0x1u
#define kqiPMR_CORREL_ID 0x2u
#define kqiPMR_GROUP_ID 0x4u
#define kqiPMR_FEEDBACK 0x8u
#define kqiPMR_ACCOUNTING_TOKEN 0x10u
#define kqiPMR_VALID_FIELDS 0x1Fu

typedef struct KJDH {
  char StrucId[4];
  int32_t Version;
  int32_t StrucLength;
  int32_t Encoding;
  int32_t CodedCharSetId;
  char Format[8];
  int32_t Flags;
  int32_t PutMsgRecFields;
  int32_t RecsPresent;
  int32_t ObjectRecOffset;
  int32_t PutMsgRecOffset;
} KJDH;
#define kqiDH_NEW_MSG_IDS 0x1

/* The length of one record with these fields (bits outside 0x1F are not counted). */
KJM_EXPORT uint32_t kqiPutMsgRecLength(uint32_t fields) KJM_NOEXCEPT;
/* Where a field starts in a record with these fields; -1 when the record lacks it. */
KJM_EXPORT int32_t kqiPutMsgRecOffset(uint32_t fields, uint32_t field) KJM_NOEXCEPT;
/*
 * A destination's record into the descriptor of its own message: message
 * identifier, correlation identifier unless the put options make a new one
 * (0x80), feedback and accounting token, each when the record holds it; never
 * the group identifier. Returns 0.
 */
KJM_EXPORT ReturnCode kqiSetForSingle(uint32_t putOptions, uint32_t fields, const uint8_t *record,
                                      KJMD *msgDesc) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(KJDH) == 48 && offsetof(KJDH, Flags) == 28 && offsetof(KJDH, PutMsgRecFields) == 32 &&
                  offsetof(KJDH, RecsPresent) == 36 && offsetof(KJDH, ObjectRecOffset) == 40 &&
                  offsetof(KJDH, PutMsgRecOffset) == 44,
              "KJDH layout");
#endif

#endif
