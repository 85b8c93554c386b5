/*
 * Transmission segments: the 28-byte header of everything two channel ends
 * exchange, the segment types, the initial data that opens every session, the
 * status data that carries an error code to the partner, and the sizes of the
 * call-interface structures inside client call segments.
 *
 * Integers of a segment are in the byte order its header names (this system
 * writes 2, least significant byte first, encoding 546), except the segment
 * length at offset 4, which is always big-endian and written by ccxSend. The
 * helpers here read only what the received length covers; a partner's segment
 * is never trusted to be as long as its fields say.
 */
#ifndef REMOTE_TRANSMISSION_SEGMENTS_H
#define REMOTE_TRANSMISSION_SEGMENTS_H

#include <stddef.h>
#include <stdint.h>

#include "kjmc.h"
#include "session/channel_session.h"
#include "work_area/channel_work_area.h"

KJM_BEGIN_C

#define rrtTSH_LENGTH 28u
#define rrtBYTE_ORDER_NORMAL 1 /* most significant byte first */
#define rrtBYTE_ORDER_REVERSED 2 /* least significant byte first: this system */
#define rrtENCODING 546

/* SegmentType, the byte at offset 9. */
#define rrtSEG_INITIAL_DATA 1
#define rrtSEG_RESYNC 2
#define rrtSEG_RESET 3
#define rrtSEG_MESSAGE 4
#define rrtSEG_STATUS 5
#define rrtSEG_SECURITY 6
#define rrtSEG_PING 7
#define rrtSEG_USERID 8
#define rrtSEG_HEARTBEAT 9
#define rrtSEG_API_FIRST 0x81
#define rrtSEG_API_LAST 0x8B
#define rrtSEG_API_REPLY 0x10 /* added to a request's type */

/* Control flags, the byte at offset 10. */
#define rrtCF_ANSWER 0x01
#define rrtCF_ERROR_DATA 0x02
#define rrtCF_END_CHANNEL 0x04
#define rrtCF_CLOSE 0x08
#define rrtCF_FIRST 0x10
#define rrtCF_LAST 0x20
#define rrtCF_SERVER 0x40
#define rrtCF_DEAD_LETTERED 0x80

/*
 * TransmissionSegmentHeader
 *   offset size field
 *        0    4 StrucId "TSH " (EBCDIC E3 E2 C8 40 accepted on receipt)
 *        4    4 Length: the whole segment, big-endian always
 *        8    1 ByteOrder: 2 in every segment this system builds
 *        9    1 SegmentType
 *       10    1 ControlFlags
 *       11    1 reserved
 *       12    8 LuwId: current or committed logical unit of work id; zeros in a final status
 *       20    4 Encoding 546
 *       24    2 Ccsid of the segment's text
 *       26    2 reserved
 */
typedef struct TransmissionSegmentHeader {
  char StrucId[4];
  uint8_t Length[4];
  uint8_t ByteOrder;
  uint8_t SegmentType;
  uint8_t ControlFlags;
  uint8_t Reserved1;
  uint8_t LuwId[8];
  int32_t Encoding;
  uint16_t Ccsid;
  uint16_t Reserved2;
} TransmissionSegmentHeader;

/* Capability flags (offset 33) and flags 2 (offset 72) of initial data. */
#define rrtID_REQUIRED 0x01
#define rrtID_CALLER_CONVERTS 0x02
#define rrtID_MULTI_SEGMENT 0x04
#define rrtID_REQUESTER 0x08
#define rrtID_REQUESTER_SECURITY 0x10
#define rrtID_CLIENT 0x20
#define rrtID_SERVER_SECURITY 0x40
#define rrtID_CLIENT_OPTION 0x80
#define rrtID2_DISTRIBUTION_LISTS 0x01
#define rrtID2_FAST_MESSAGES 0x02
#define rrtID2_CONVERSION 0x04
#define rrtID2_DEFINED 0x07
/* Error indicators (offset 35) of an answer. */
#define rrtIDE_CONVERT 0x01
#define rrtIDE_CONVERT_PARTNER 0x02
#define rrtIDE_TRANSMISSION_SIZE 0x04
#define rrtIDE_VERSION 0x08
#define rrtIDE_MESSAGE_LENGTH 0x10
#define rrtIDE_BATCH_SIZE 0x20
#define rrtIDE_WRAP 0x40
#define rrtIDE_HEARTBEAT 0x80

#define rrtID_VERSION_OFFERED 5

/*
 * InitialDataSegment (segment type 1); fields beyond the version's length are not sent:
 * 72 bytes for versions 1 and 2, 76 for 3, 132 for 4 and later.
 *   offset size field
 *        0   28 header
 *       28    4 StrucId "ID  "
 *       32    1 Version         33 1 Flags        34 1 ErrorFlags     35 1 ErrorIndicators
 *       36    2 reserved        38 2 BatchSize
 *       40    4 MaxTransmissionSize
 *       44    4 MaxMessageLength
 *       48    4 SequenceWrap
 *       52   20 ChannelName, blank-padded
 *       72    1 Flags2 (v3)     73 1 ErrorFlags2 (v3)   74 2 Ccsid (v3)
 *       76   48 QMgrName (v4), blank-padded
 *      124    4 HeartbeatInterval (v4), seconds
 *      128    2 reserved (v4)  130 2 pad
 */
typedef struct InitialDataSegment {
  TransmissionSegmentHeader Header;
  char StrucId[4];
  uint8_t Version;
  uint8_t Flags;
  uint8_t ErrorFlags;
  uint8_t ErrorIndicators;
  uint16_t Reserved1;
  uint16_t BatchSize;
  uint32_t MaxTransmissionSize;
  uint32_t MaxMessageLength;
  uint32_t SequenceWrap;
  char ChannelName[20];
  uint8_t Flags2;
  uint8_t ErrorFlags2;
  uint16_t Ccsid;
  char QMgrName[48];
  int32_t HeartbeatInterval;
  uint16_t Reserved2;
  uint16_t Pad;
} InitialDataSegment;

/*
 * StatusSegment (type 5 or 9 with control flag 0x02)
 *   offset size field
 *        0   28 header
 *       28    4 DataLength: 8 or 12, counting itself
 *       32    4 ErrorCode
 *       36    4 ErrorValue, only when DataLength is 12
 */
typedef struct StatusSegment {
  TransmissionSegmentHeader Header;
  uint32_t DataLength;
  uint32_t ErrorCode;
  uint32_t ErrorValue;
} StatusSegment;

/* The protocol-error detail (value 1 of 0x20009504) of initial data that is too short or not initial data. */
#define rrtDETAIL_UNEXPECTED_TYPE 10
#define rrtDETAIL_WRONG_LENGTH 18
#define rrtDETAIL_OUT_OF_ORDER 19

/* The segment length that carries an initial-data version. */
KJM_EXPORT uint32_t rriInitialDataLength(uint32_t version) KJM_NOEXCEPT;
/* A header as this system builds it: "TSH ", byte order 2, type, flags, unit of work id or zeros, 546, CCSID. */
KJM_EXPORT void rriBuildHeader(TransmissionSegmentHeader *header, uint8_t type, uint8_t flags,
                               const uint8_t *luwId, uint16_t ccsid) KJM_NOEXCEPT;
/* Whether the first four bytes are "TSH " in ASCII or EBCDIC. */
KJM_EXPORT int32_t rriIsSegmentHeader(const uint8_t *segment, uint32_t length) KJM_NOEXCEPT;
/*
 * Reads a received initial-data segment into out, in this machine's byte order;
 * fields the version does not carry are zero (blank for names). A version of 6
 * or more is read as 5. A segment that is not initial data or is shorter than
 * its version needs records 0x20009504 with detail 18 (or 10 for another type).
 */
KJM_EXPORT ReturnCode rriReadInitialData(ChannelErrorRecord *error, const uint8_t *segment,
                                         uint32_t length, InitialDataSegment *out) KJM_NOEXCEPT;
/* Status data for the work area's recorded failure; whether any was written (length grows by 8 or 12). */
KJM_EXPORT int32_t rriMakeErrorSegment(ChannelWorkArea *wa, uint32_t *length, uint8_t *segment) KJM_NOEXCEPT;
/* The partner's status data recorded as this side's return code; 0 when nothing applied. */
KJM_EXPORT ReturnCode rriAnalyseErrorSegment(ChannelWorkArea *wa, uint32_t length,
                                             const uint8_t *segment) KJM_NOEXCEPT;

/* Bytes of a call-interface structure in a client call segment, or 0 with completion code 2 and a reason. */
KJM_EXPORT int32_t rriSizeofKJMD(const ChannelSession *session, const KJMD *md, int32_t *compCode,
                                 int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t rriSizeofKJOD(const ChannelSession *session, const KJOD *od, const void **objectRecords,
                                 const void **responseRecords, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t rriSizeofKJGMO(const ChannelSession *session, const KJGMO *gmo, int32_t *compCode,
                                  int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t rriSizeofKJPMO(const ChannelSession *session, const KJPMO *pmo, const void **putRecords,
                                  const void **responseRecords, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
static_assert(sizeof(TransmissionSegmentHeader) == 28, "the segment header is 28 bytes");
static_assert(offsetof(TransmissionSegmentHeader, LuwId) == 12 &&
                  offsetof(TransmissionSegmentHeader, Encoding) == 20 &&
                  offsetof(TransmissionSegmentHeader, Ccsid) == 24,
              "segment header layout");
static_assert(sizeof(InitialDataSegment) == 132, "initial data of version 4 and later is 132 bytes");
static_assert(offsetof(InitialDataSegment, Version) == 32 && offsetof(InitialDataSegment, BatchSize) == 38 &&
                  offsetof(InitialDataSegment, MaxTransmissionSize) == 40 &&
                  offsetof(InitialDataSegment, SequenceWrap) == 48 &&
                  offsetof(InitialDataSegment, ChannelName) == 52 && offsetof(InitialDataSegment, Flags2) == 72 &&
                  offsetof(InitialDataSegment, Ccsid) == 74 && offsetof(InitialDataSegment, QMgrName) == 76 &&
                  offsetof(InitialDataSegment, HeartbeatInterval) == 124,
              "initial data layout");
static_assert(sizeof(StatusSegment) == 40 && offsetof(StatusSegment, DataLength) == 28 &&
                  offsetof(StatusSegment, ErrorValue) == 36,
              "status segment layout");
#endif

#endif
