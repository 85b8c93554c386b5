/*
 * The byte layouts of a queue file: its header, message records and part
 * headers, in the current form and in the older forms a file written by an
 * earlier level may still hold. Nothing here does anything; the routines
 * that read, migrate and write these records are in queue_headers.h and
 * message_records.h.
 *
 * All integers little-endian (this machine's order). A link is an 8-byte
 * signed file offset, low word first; "none" is {-1, -1}, any other link has
 * a high word of 0.
 *
 * QHeader (version 3, file offset 0, 956 bytes):
 *   offset size
 *        0    4  "AQQF"; first byte '?' while the file is created or destroyed
 *        4    4  version 3           8  4  header length 956
 *       12    4  coded character set of the queue manager
 *       16    4  numeric encoding 546
 *       20    4  first record area 2048   24 4  chain heads 36
 *       28    4  attribute record 116     32 4  storage block 932
 *       36   80  ten chain heads (links), priority 0 first
 *      116  816  the queue's attribute record, zero after its length
 *      932   24  StorageBlock: version 1, granularity, shared-set flag,
 *                message cache size, maximum file size, buffer size
 * Message records follow from offset 2048.
 *
 * Older headers, read only to be migrated:
 *   version 2: the version 3 layout with length -1.
 *   version 1, length -1 (QHeaderV1, 932 bytes): eye-catcher, version,
 *     length, ten 4-byte chain heads at 12, 40 bytes at 52, the attribute
 *     record at 92, the storage block at 908.
 *   version 1, length 1024 (QHeaderV1Short, 748 bytes read): eye-catcher,
 *     version, length, ten 4-byte chain heads at 12, 40 bytes at 52, the
 *     first 140 bytes of the attribute record at 92, 324 further attribute
 *     bytes at 232, 192 bytes of no meaning; no storage block.
 *
 * RecHdr (layout 4, 448 bytes at a record's first unit):
 *        0    4  "AQRH"            4  4  layout 4
 *        8    8  link to the next record of the chain
 *       16    4  0                20  4  unit index of the second extent (0 none)
 *       24    4  unit index of the record's first unit
 *       28    2  units of the first extent   30 2  header length 448
 *       32    4  backout count
 *       36  108  MessageDetails
 *      144    4  report-data length  148 8  put time (ms since 1970, high word first)
 *      156    4  expiry at put time (tenths of a second, -1 unlimited)
 *      160   16  descriptor bytes 0-15    176 28  descriptor bytes 20-47
 *      204  224  descriptor bytes 100-323 428 20  0
 * The first 160 bytes are also the store part of the MessageHeader.
 *
 * MessageDetails (108 bytes; RecHdr offset 36, detail entry offset 8):
 *        0    2  priority           2  2  persistence (1 persistent)
 *        4    4  data length        8  8  QSEQN (high word first)
 *       16   24  message id        40 24  correlation id   64 24  group id
 *       88    4  logical sequence  92  4  offset   96 4  length before segmentation
 *      100    4  message flags    104  2  group and segment state
 *      106    1  report kind (0 none, 1 other, 2 expiry, 3 arrival, 4 delivery)
 *      107    1  0
 *
 * PartHdr ("AQPX", 16 bytes at the first unit of every further extent):
 *        0    4  "AQPX"   4 2  version 1   6 2  units of this extent
 *        8    4  unit index of the next extent (0 none)
 *       12    4  unit index of the record's first unit
 * Old part header "AQPH": 16-bit next-extent index at 4, 16-bit first-unit
 * index at 6, 16-bit unit count at 8.
 *
 * Older record headers (loading converts layouts 1 and 2 into layout 3):
 *   layout 3 (RecHdrV3, 404 bytes): "AQRH", 3, link at 8, 0 at 16, second
 *     extent at 20, first unit at 24, units (u16) at 28, header length (u16)
 *     at 30, the 64-byte detail block at 32, report-data length at 96,
 *     backout count at 100, put time at 104, descriptor bytes 0-47 at 112,
 *     100-323 at 160, zero from 384. Data starts at the header length (448 or
 *     468: the length of the layout it was converted from).
 *   layout 2 (RecHdrV2, 468 bytes): "AQRH", 2, a 4-byte link at 8, second
 *     extent (u32) at 12, first unit (u32) at 16, units (u16) at 20, the
 *     detail block at 24, "KQMH", version and put time from 88, a version 1
 *     descriptor (324 bytes) from 104, 40 bytes of no meaning.
 *   layout 1 (RecHdrV1, 448 bytes): "AQRH", 1, a 4-byte link at 8, second
 *     extent (u16) at 12, first unit (u16) at 14, units (u16) at 16, the
 *     detail block at 20, a version 1 descriptor at 84, 40 bytes of no
 *     meaning; no put time.
 *   The detail blocks of layouts 1 and 2 keep the two words at detail offsets
 *   8 and 12 (the QSEQN) in the opposite order.
 */
#ifndef LQM_STORE_QUEUE_FILE_LAYOUTS_H
#define LQM_STORE_QUEUE_FILE_LAYOUTS_H

#include "lqm/store/store_memory.h"

KJM_BEGIN_C

#define aqqHEADER_EYE "AQQF"
#define aqqHEADER_VERSION 3u
#define aqqHEADER_LENGTH 956u
#define aqqHEADER_V1_LENGTH 932u
#define aqqHEADER_V1_SHORT_LENGTH 748u
#define aqqHEADER_V1_SHORT_WORD 1024u /* the length word of the short version 1 header */
#define aqqENCODING 546u
#define aqqCHAIN_HEADS_OFFSET 36u
#define aqqATTRIBUTES_OFFSET 116u
#define aqqSTORAGE_OFFSET 932u
#define aqqDEPTH_OFFSET 480u /* the attribute record's current depth, in the file */
#define aqqATTRIBUTES_LENGTH 816u
#define aqqSTORAGE_VERSION 1u

#define aqqRECORD_EYE "AQRH"
#define aqqRECORD_LAYOUT 4u
#define aqqRECORD_HEADER_LENGTH 448u
#define aqqRECORD_V3_LENGTH 404u
#define aqqRECORD_V2_LENGTH 468u
#define aqqRECORD_V1_LENGTH 448u
#define aqqSTORE_PART_LENGTH 160u
#define aqqPART_EYE "AQPX"
#define aqqOLD_PART_EYE "AQPH"
#define aqqPART_HEADER_LENGTH 16u
#define aqqMESSAGE_HEADER_EYE "KQMH"
#define aqqDETAILS_LENGTH 108u
#define aqqLINK_OFFSET 8u         /* of the next link inside a record */
#define aqqBACKOUT_OFFSET 32u     /* of the backout count, layout 4 */
#define aqqV3_BACKOUT_OFFSET 100u /* of the backout count, layout 3 */

typedef struct FileLink {
  int32_t Low;
  int32_t High;
} FileLink;

typedef struct QHeader {
  char StrucId[4];
  uint32_t Version;
  int32_t Length;
  uint32_t CodedCharSetId;
  uint32_t Encoding;
  uint32_t FirstRecordOffset;
  uint32_t ChainHeadsOffset;
  uint32_t AttributesOffset;
  uint32_t StorageOffset;
  FileLink ChainHeads[aqsPRIORITIES];
  uint8_t Attributes[aqqATTRIBUTES_LENGTH];
  StorageBlock Storage;
} QHeader;

typedef struct QHeaderV1 {
  char StrucId[4];
  uint32_t Version;
  int32_t Length;
  int32_t ChainHeads[aqsPRIORITIES];
  uint8_t Area[40];
  uint8_t Attributes[aqqATTRIBUTES_LENGTH];
  StorageBlock Storage;
} QHeaderV1;

#define aqqV1_SHORT_FIRST_ATTRIBUTES 140u
#define aqqV1_SHORT_MORE_ATTRIBUTES 324u
#define aqqV1_SHORT_MORE_AT 220u /* where the further bytes go in the record */

typedef struct QHeaderV1Short {
  char StrucId[4];
  uint32_t Version;
  int32_t Length;
  int32_t ChainHeads[aqsPRIORITIES];
  uint8_t Area[40];
  uint8_t FirstAttributes[aqqV1_SHORT_FIRST_ATTRIBUTES];
  uint8_t MoreAttributes[aqqV1_SHORT_MORE_ATTRIBUTES];
  uint8_t Rest[192];
} QHeaderV1Short;

typedef struct MessageDetails {
  int16_t Priority;
  int16_t Persistence;
  uint32_t DataLength;
  uint32_t Seqn[2];
  uint8_t MsgId[24];
  uint8_t CorrelId[24];
  uint8_t GroupId[24];
  int32_t MsgSeqNumber;
  int32_t Offset;
  int32_t OriginalLength;
  int32_t MsgFlags;
  uint16_t State;
  uint8_t ReportKind;
  uint8_t Zero;
} MessageDetails;

/* The first 64 bytes of the details: the detail block of layouts 1 to 3. */
#define aqqDETAIL_BLOCK_LENGTH 64u

typedef struct RecHdr {
  char StrucId[4];
  uint32_t Version;
  FileLink Next;
  uint32_t Zero;
  uint32_t SecondExtent;
  uint32_t FirstUnit;
  uint16_t Units;
  uint16_t HeaderLength;
  int32_t BackoutCount;
  MessageDetails Details;
  uint32_t ReportLength;
  uint32_t PutTime[2];
  int32_t Expiry;
  uint8_t Descriptor0[16];
  uint8_t Descriptor20[28];
  uint8_t Descriptor100[224];
  uint8_t Zero2[20];
} RecHdr;

typedef struct RecHdrV3 {
  char StrucId[4];
  uint32_t Version;
  FileLink Next;
  uint32_t Zero;
  uint32_t SecondExtent;
  uint32_t FirstUnit;
  uint16_t Units;
  uint16_t HeaderLength;
  uint8_t DetailBlock[aqqDETAIL_BLOCK_LENGTH];
  uint32_t ReportLength;
  int32_t BackoutCount;
  uint32_t PutTime[2];
  uint8_t Descriptor0[48];
  uint8_t Descriptor100[224];
  uint8_t Zero2[20];
} RecHdrV3;

#define aqqV1_DESCRIPTOR_LENGTH 324u

typedef struct RecHdrV2 {
  char StrucId[4];
  uint32_t Version;
  int32_t Next;
  uint32_t SecondExtent;
  uint32_t FirstUnit;
  uint16_t Units;
  uint16_t Pad;
  uint8_t DetailBlock[aqqDETAIL_BLOCK_LENGTH];
  char HeaderId[4];
  uint32_t HeaderVersion;
  uint32_t PutTime[2];
  uint8_t Descriptor[aqqV1_DESCRIPTOR_LENGTH];
  uint8_t Rest[40];
} RecHdrV2;

typedef struct RecHdrV1 {
  char StrucId[4];
  uint32_t Version;
  int32_t Next;
  uint16_t SecondExtent;
  uint16_t FirstUnit;
  uint16_t Units;
  uint16_t Pad;
  uint8_t DetailBlock[aqqDETAIL_BLOCK_LENGTH];
  uint8_t Descriptor[aqqV1_DESCRIPTOR_LENGTH];
  uint8_t Rest[40];
} RecHdrV1;

typedef struct PartHdr {
  char StrucId[4];
  uint16_t Version;
  uint16_t Units;
  uint32_t NextExtent;
  uint32_t FirstUnit;
} PartHdr;

typedef struct OldPartHdr {
  char StrucId[4];
  uint16_t NextExtent;
  uint16_t FirstUnit;
  uint16_t Units;
  uint8_t Rest[6];
} OldPartHdr;

/*
 * The kernel's and the store's first 176 bytes of the 540-byte MessageHeader
 * (its descriptor, KJMD version 2, follows at 176):
 *        0  160  the store part: the RecHdr's first 160 bytes
 *      160    4  "KQMH"   164 4  version 1   168 8  put time (high word first)
 */
typedef struct MessageHeaderPrefix {
  uint8_t StorePart[aqqSTORE_PART_LENGTH];
  char StrucId[4];
  uint32_t Version;
  uint32_t PutTime[2];
} MessageHeaderPrefix;

/* Offsets of the descriptor fields the store reads (inside KJMD). */
#define aqqMD_REPORT 8u
#define aqqMD_MSG_TYPE 12u
#define aqqMD_EXPIRY 16u
#define aqqMD_FEEDBACK 20u
#define aqqMD_FORMAT 32u
#define aqqMD_BACKOUT_COUNT 96u
#define aqqMD_VERSION_1_LENGTH 324u
#define aqqMD_LENGTH 364u

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <cstring>
#include <type_traits>
static_assert(sizeof(FileLink) == 8, "a link is 8 bytes");
static_assert(sizeof(QHeader) == aqqHEADER_LENGTH && offsetof(QHeader, Version) == 4 &&
                  offsetof(QHeader, Length) == 8 && offsetof(QHeader, CodedCharSetId) == 12 &&
                  offsetof(QHeader, Encoding) == 16 && offsetof(QHeader, FirstRecordOffset) == 20 &&
                  offsetof(QHeader, ChainHeadsOffset) == 24 && offsetof(QHeader, AttributesOffset) == 28 &&
                  offsetof(QHeader, StorageOffset) == 32 && offsetof(QHeader, ChainHeads) == aqqCHAIN_HEADS_OFFSET &&
                  offsetof(QHeader, Attributes) == aqqATTRIBUTES_OFFSET &&
                  offsetof(QHeader, Storage) == aqqSTORAGE_OFFSET &&
                  offsetof(QHeader, Attributes) + 364 == aqqDEPTH_OFFSET,
              "QHeader layout");
static_assert(sizeof(QHeaderV1) == aqqHEADER_V1_LENGTH && offsetof(QHeaderV1, ChainHeads) == 12 &&
                  offsetof(QHeaderV1, Area) == 52 && offsetof(QHeaderV1, Attributes) == 92 &&
                  offsetof(QHeaderV1, Storage) == 908,
              "version 1 header layout");
static_assert(sizeof(QHeaderV1Short) == aqqHEADER_V1_SHORT_LENGTH && offsetof(QHeaderV1Short, ChainHeads) == 12 &&
                  offsetof(QHeaderV1Short, FirstAttributes) == 92 && offsetof(QHeaderV1Short, MoreAttributes) == 232,
              "short version 1 header layout");
static_assert(sizeof(MessageDetails) == aqqDETAILS_LENGTH && offsetof(MessageDetails, DataLength) == 4 &&
                  offsetof(MessageDetails, Seqn) == 8 && offsetof(MessageDetails, MsgId) == 16 &&
                  offsetof(MessageDetails, CorrelId) == 40 && offsetof(MessageDetails, GroupId) == 64 &&
                  offsetof(MessageDetails, MsgSeqNumber) == 88 && offsetof(MessageDetails, Offset) == 92 &&
                  offsetof(MessageDetails, OriginalLength) == 96 && offsetof(MessageDetails, MsgFlags) == 100 &&
                  offsetof(MessageDetails, State) == 104 && offsetof(MessageDetails, ReportKind) == 106,
              "MessageDetails layout");
static_assert(sizeof(RecHdr) == aqqRECORD_HEADER_LENGTH && offsetof(RecHdr, Next) == aqqLINK_OFFSET &&
                  offsetof(RecHdr, SecondExtent) == 20 && offsetof(RecHdr, FirstUnit) == 24 &&
                  offsetof(RecHdr, Units) == 28 && offsetof(RecHdr, HeaderLength) == 30 &&
                  offsetof(RecHdr, BackoutCount) == aqqBACKOUT_OFFSET && offsetof(RecHdr, Details) == 36 &&
                  offsetof(RecHdr, ReportLength) == 144 && offsetof(RecHdr, PutTime) == 148 &&
                  offsetof(RecHdr, Expiry) == 156 && offsetof(RecHdr, Descriptor0) == aqqSTORE_PART_LENGTH &&
                  offsetof(RecHdr, Descriptor20) == 176 && offsetof(RecHdr, Descriptor100) == 204 &&
                  offsetof(RecHdr, Zero2) == 428,
              "RecHdr layout");
static_assert(sizeof(RecHdrV3) == aqqRECORD_V3_LENGTH && offsetof(RecHdrV3, DetailBlock) == 32 &&
                  offsetof(RecHdrV3, ReportLength) == 96 && offsetof(RecHdrV3, BackoutCount) == aqqV3_BACKOUT_OFFSET &&
                  offsetof(RecHdrV3, PutTime) == 104 && offsetof(RecHdrV3, Descriptor0) == 112 &&
                  offsetof(RecHdrV3, Descriptor100) == 160 && offsetof(RecHdrV3, Zero2) == 384,
              "layout 3 record header");
static_assert(sizeof(RecHdrV2) == aqqRECORD_V2_LENGTH && offsetof(RecHdrV2, SecondExtent) == 12 &&
                  offsetof(RecHdrV2, FirstUnit) == 16 && offsetof(RecHdrV2, Units) == 20 &&
                  offsetof(RecHdrV2, DetailBlock) == 24 && offsetof(RecHdrV2, HeaderId) == 88 &&
                  offsetof(RecHdrV2, PutTime) == 96 && offsetof(RecHdrV2, Descriptor) == 104,
              "layout 2 record header");
static_assert(sizeof(RecHdrV1) == aqqRECORD_V1_LENGTH && offsetof(RecHdrV1, SecondExtent) == 12 &&
                  offsetof(RecHdrV1, FirstUnit) == 14 && offsetof(RecHdrV1, Units) == 16 &&
                  offsetof(RecHdrV1, DetailBlock) == 20 && offsetof(RecHdrV1, Descriptor) == 84,
              "layout 1 record header");
static_assert(sizeof(PartHdr) == aqqPART_HEADER_LENGTH && offsetof(PartHdr, Units) == 6 &&
                  offsetof(PartHdr, NextExtent) == 8 && offsetof(PartHdr, FirstUnit) == 12,
              "PartHdr layout");
static_assert(sizeof(OldPartHdr) == aqqPART_HEADER_LENGTH && offsetof(OldPartHdr, NextExtent) == 4 &&
                  offsetof(OldPartHdr, FirstUnit) == 6 && offsetof(OldPartHdr, Units) == 8,
              "old part header layout");
static_assert(sizeof(MessageHeaderPrefix) == 176 && offsetof(MessageHeaderPrefix, StrucId) == 160 &&
                  offsetof(MessageHeaderPrefix, PutTime) == 168,
              "the store's part of the MessageHeader");
static_assert(std::is_standard_layout_v<QHeader> && std::is_standard_layout_v<RecHdr> &&
                  std::is_trivially_copyable_v<QHeader> && std::is_trivially_copyable_v<RecHdr>,
              "queue file records are plain");

/* A link value as its two words, and back. */
inline FileLink aqqMakeLink(int64_t offset) noexcept {
  return offset < 0 ? FileLink{-1, -1} : FileLink{static_cast<int32_t>(offset), 0};
}
inline bool aqqIsNullLink(const FileLink &l) noexcept { return l.Low == -1; }
#endif

#endif
