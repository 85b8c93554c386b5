/*
 * Conversion of segments and headers for a partner of another byte order or
 * code page: rriConvert turns one whole transmission segment into the target
 * byte order and CCSID in place (integers swapped, character fields converted,
 * eye-catchers rewritten in ASCII or EBCDIC), including the call-interface
 * structures of client call segments; rriConvertMsgHdrs walks the chain of
 * headers at the front of message data by format name and converts each.
 * Application data behind the headers is never touched here.
 *
 * Everything works in place and allocates nothing. Every length, count and
 * offset read from a partner's structure is checked against what remains of the
 * segment before it is used, so a structure that lies about its size is refused
 * with its reason instead of being read or written past the end. A failure
 * stops at once; what was converted stays converted and the caller must treat
 * the segment as unusable.
 *
 * The per-session state (ChannelConversionState, "RCNV") belongs to the one
 * thread that runs the channel: nothing is locked.
 */
#ifndef REMOTE_SEGMENT_CONVERSION_H
#define REMOTE_SEGMENT_CONVERSION_H

#include <stddef.h>
#include <stdint.h>

#include "kjmc.h"
#include "work_area/channel_work_area.h"

KJM_BEGIN_C

#define rrvLOCAL_ENCODING 546
#define rrvPARTNER_BIG_ENDIAN_ENCODING 273 /* assumed when a byte-order-1 partner named none */

/* Modes of rriConvertMsgHdrs. */
#define rrvHDRS_ALL 1
#define rrvHDRS_KEEP_XMIT 2 /* a nested transmission-queue header and its descriptor are walked, not converted */

/* Reasons of the structure checks (call-interface reason codes). */
#define rrvRC_OD_ERROR 2044
#define rrvRC_MD_ERROR 2026
#define rrvRC_GMO_ERROR 2186
#define rrvRC_PMO_ERROR 2173
#define rrvRC_XQH_ERROR 2260
#define rrvRC_MDE_ERROR 2248
#define rrvRC_DH_ERROR 2135
#define rrvRC_WIH_ERROR 2333
#define rrvRC_DLH_ERROR 2141
#define rrvRC_HEADER_ERROR 2142
#define rrvRC_SELECTOR_COUNT_ERROR 2065
#define rrvRC_INT_ATTR_COUNT_ERROR 2022
#define rrvRC_CHAR_ATTR_LENGTH_ERROR 2006
#define rrvRC_DATA_LENGTH_ERROR 2010
#define rrvRC_FORMAT_ERROR 2119 /* a get reply whose headers could not be converted */

/*
 * The code-page service as conversion uses it. A null service in the state
 * means the process's own (xcsCCSIDCompatible, xcsQueryCCSIDType,
 * xcsConvertString); tests hand in one that counts.
 */
typedef struct CodePageService {
  ReturnCode (*Compatible)(uint32_t first, uint32_t second);
  ReturnCode (*QueryType)(uint32_t ccsid, uint32_t type[2]);
  ReturnCode (*Convert)(uint32_t fromCcsid, uint32_t toCcsid, const char *source, uint32_t sourceLength,
                        char *target, uint32_t *targetLength, uint32_t options);
} CodePageService;

/* The one-entry cache of the last CCSID pair checked, with its classification. */
typedef struct CcsidPairCache {
  uint32_t Valid;
  uint32_t First;
  uint32_t Second;
  uint8_t Compatible;
  uint8_t FirstNotEbcdic;  /* not of kind 1, the EBCDIC family */
  uint8_t FirstMultiKind;  /* of kind 2 or 3 */
  uint8_t SecondNotEbcdic;
  uint8_t SecondMultiKind;
  /* Working flags for the direction of the last SAMECCSIDS. */
  uint8_t TargetNotEbcdic;
  uint8_t SourceMultiKind;
  uint8_t Reserved;
} CcsidPairCache;

/*
 * ChannelConversionState ("RCNV"): what conversion needs of the session, set
 * at session start and kept for the session's life.
 */
typedef struct ChannelConversionState {
  char StrucId[4];
  uint32_t LocalCcsid;
  int32_t PartnerEncoding;
  int32_t ConvertsOutgoing; /* the session converts segments it sends */
  int32_t CallingSide;
  int32_t ProtocolLevel;
  CcsidPairCache Cache;
  const CodePageService *Service;
  const struct ChannelSession *Session; /* for the structure versions the session allows; may be null */
} ChannelConversionState;

/* The representation of one segment or message as the converters walk it. */
typedef struct ConversionContext {
  ChannelConversionState *State;
  uint32_t LocalCcsid;
  uint32_t SegmentSourceCcsid;
  int32_t SegmentSourceEncoding;
  uint32_t SourceCcsid; /* of the next structure in a header chain */
  int32_t SourceEncoding;
  char Format[8]; /* of the next structure, in the local code page */
  uint32_t TargetCcsid;
  int32_t TargetEncoding;
  uint8_t *PrevCcsid; /* fields of the previous structure in the chain, or null */
  uint8_t *PrevEncoding;
  int32_t PrevHeldEncoding;
} ConversionContext;

KJM_EXPORT void rrxInitConversionState(ChannelConversionState *state, uint32_t localCcsid,
                                       int32_t partnerEncoding) KJM_NOEXCEPT;

/*
 * Converts one whole segment in place into the target byte order (1 or 2) and
 * CCSID; the byte order and CCSID it had before are handed back.
 */
KJM_EXPORT ReturnCode rriConvert(ChannelWorkArea *wa, ChannelConversionState *state, uint8_t *segment,
                                 uint32_t length, uint8_t targetByteOrder, uint32_t targetCcsid,
                                 uint8_t *priorByteOrder, uint32_t *priorCcsid) KJM_NOEXCEPT;

/*
 * Walks the headers at *data while the format names one of ours, converting
 * each (mode 1) or all but a nested transmission-queue header and its
 * descriptor (mode 2). *remaining and *data step past each header; *after is
 * where the headers end. The first failure or 0.
 */
KJM_EXPORT ReturnCode rriConvertMsgHdrs(ChannelWorkArea *wa, int32_t mode, ConversionContext *ctx,
                                        int32_t *remaining, uint8_t **data, uint8_t **after) KJM_NOEXCEPT;

/*
 * The context for the headers of a message held behind its 428-byte
 * transmission-queue header: target the partner when sending, the local CCSID
 * and 546 when receiving. The headers start at message + 428. Fails with 2260
 * when the message is shorter than the header.
 */
KJM_EXPORT ReturnCode rriXmitContext(ChannelConversionState *state, uint8_t *message, int32_t length,
                                     int32_t sending, uint32_t partnerCcsid, ConversionContext *ctx) KJM_NOEXCEPT;

/* The structure converters: check, step, and (convert != 0) convert. */
KJM_EXPORT ReturnCode ConvertKJOD(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx, int32_t *remaining,
                                  uint8_t *structure, uint8_t **after) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ConvertKJMD(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx, int32_t *remaining,
                                  uint8_t *structure, uint8_t **after) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ConvertGMO(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx, int32_t *remaining,
                                 uint8_t *structure, uint8_t **after) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ConvertPMO(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx, int32_t *remaining,
                                 uint8_t *structure, uint8_t **after) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ConvertKJXQH(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx,
                                   int32_t *remaining, uint8_t *structure, uint8_t **after) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ConvertKJMDE(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx,
                                   int32_t *remaining, uint8_t *structure, uint8_t **after) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ConvertKJDH(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx, int32_t *remaining,
                                  uint8_t *structure, uint8_t **after) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ConvertKJWIH(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx,
                                   int32_t *remaining, uint8_t *structure, uint8_t **after) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ConvertKJDLH(ChannelWorkArea *wa, ConversionContext *ctx, int32_t *remaining,
                                   uint8_t *structure, uint8_t **after) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ConvertHeader(ChannelWorkArea *wa, ConversionContext *ctx, int32_t *remaining,
                                    uint8_t *structure, uint8_t **after) KJM_NOEXCEPT;

/* Whether the cached pair is this one (either direction); sets the working flags for the direction. */
KJM_EXPORT int32_t SAMECCSIDS(ChannelConversionState *state, uint32_t sourceCcsid,
                              uint32_t targetCcsid) KJM_NOEXCEPT;
/* Fills the cache for the pair through the code-page service; failures are recorded in wa. */
KJM_EXPORT ReturnCode CheckCCSIDType(ChannelWorkArea *wa, ChannelConversionState *state, uint32_t sourceCcsid,
                                     uint32_t targetCcsid) KJM_NOEXCEPT;

KJM_END_C

#endif
