/*
 * Transaction identifiers at the coordinator's edges: the queue manager's
 * own 140-byte XID (shared memory, log records, packets), its conversion to
 * and from the 152-byte struct xid_t of the XA switch, the test that tells a
 * global unit of work of this queue manager's making, equality, and a
 * bounded printable form.
 *
 * XID (140 bytes, kernel_interface.h):
 *   offset size
 *        0    4  FormatId (-1: the null identifier)
 *        4    4  GtridLength, 0..64
 *        8    4  BqualLength, 0..64
 *       12  128  Data: gtrid, then at once the bqual
 *
 * The queue manager's own: FormatId 0x004D4A4B ("KJM" and a zero byte when
 * stored little-endian); gtrid an 8-byte UniqueTag and the queue manager's
 * name without padding or terminator (GtridLength 8 + name length); bqual
 * 00 00 00 01 (BqualLength 4). The tag is the ordering key: 8 unsigned bytes
 * compared bytewise.
 *
 * An identifier a resource manager hands back (xa_recover) is outside
 * input: its lengths are checked before anything compares, copies or prints
 * its data.
 */
#ifndef LQM_COORDINATOR_XA_XIDS_H
#define LQM_COORDINATOR_XA_XIDS_H

#include "kernel_interface.h" /* XID */
#include "lqm/coordinator/xa_interface.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define tmiOWN_FORMAT_ID 0x004D4A4B
#define tmiNULL_FORMAT_ID (-1)
#define tmiTAG_LENGTH 8
#define tmiOWN_BQUAL_LENGTH 4
#define tmiMAX_XID_PART 64
/* Room for tmiXIDHexText: two digits for each of the 140 bytes and the terminator. */
#define tmiXID_HEX_LENGTH 281
/* Room for tmiFormatXID: "formatID:gtrid-hex:bqual-hex" and its terminator. */
#define tmiXID_TEXT_LENGTH 280

/* Whether both lengths lie in 0..64: the only identifiers whose data may be used. */
KJM_EXPORT int tmiXIDLengthsValid(const XID *xid) KJM_NOEXCEPT;
/* The platform form of a valid identifier; 0, or 0 filled in and -1 when its lengths are not valid. */
KJM_EXPORT int tmiXIDToPlatform(const XID *xid, struct xid_t *out) KJM_NOEXCEPT;
/* The queue manager's form of an identifier from a switch: 0; -1 (out zeroed) when a length
   lies outside 0..64 or the format identifier does not fit 32 bits. */
KJM_EXPORT int tmiXIDFromPlatform(const struct xid_t *xid, XID *out) KJM_NOEXCEPT;
/* Whether both identifiers are valid and equal: format, both lengths, then the data over both. */
KJM_EXPORT int tmiXIDEqual(const XID *a, const XID *b) KJM_NOEXCEPT;
/* Whether the identifier is of this queue manager's making (name of nameLength characters). */
KJM_EXPORT int tmiIsOwnXID(const XID *xid, const char *qmName, uint32_t nameLength) KJM_NOEXCEPT;
/* A new identifier of the queue manager's making with a zero tag. 0, or -1 when the name is
   longer than 56 characters (it would not fit the gtrid). */
KJM_EXPORT int tmiBuildOwnXID(XID *xid, const char *qmName, uint32_t nameLength) KJM_NOEXCEPT;
/* Orders two identifiers by their tags, bytewise: <0, 0, >0. */
KJM_EXPORT int tmiCompareXIDKeys(const XID *a, const XID *b) KJM_NOEXCEPT;
/* "formatID:gtrid:bqual" in hexadecimal, or "invalid(g,b)" for lengths outside 0..64. */
KJM_EXPORT void tmiFormatXID(const XID *xid, char text[tmiXID_TEXT_LENGTH]) KJM_NOEXCEPT;

/* The XID as message inserts show it: its first 12 + gtrid + bqual bytes as they lie in memory,
   two upper-case hexadecimal digits per byte; empty for null or invalid lengths. */
KJM_EXPORT void tmiXIDHexText(const XID *xid, char text[tmiXID_HEX_LENGTH]) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(XID) == 140 && offsetof(XID, GtridLength) == 4 && offsetof(XID, BqualLength) == 8 &&
                  offsetof(XID, Data) == 12,
              "the queue manager's XID is 140 bytes");
#endif

#endif
