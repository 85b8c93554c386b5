/*
 * The request ("ZX") and reply ("ZY") bodies of the XA verbs on an IPC
 * connection. Requests begin with the 12-byte request header and carry no
 * connection handle, except ax_reg's; replies with the 20-byte reply header
 * (CompCode and Reason always 0) and the XA return code at 20, outputs from
 * 24. Transaction identifiers travel as the 148-byte XTranid (version 2;
 * TranType 2 with an XID, 0 for none).
 */
#ifndef ZI_XA_BODIES_H
#define ZI_XA_BODIES_H

#include "ipc_codes.h"
#include "lqm/log/alm_records.h"

KJM_BEGIN_C

#define ziXA_STRING_LENGTH 256u
#define ziXTRANID_VERSION 2u
#define ziTRAN_TYPE_NONE 0u
#define ziTRAN_TYPE_XA 2u

/* "ZXOP" 3004 (280 bytes) and "ZXCL" 3001 (276): the information string,
   not terminated when it fills its 256 bytes. */
typedef struct ziXAStringRequest {
  IpcRequestHeader Header;
  char Info[ziXA_STRING_LENGTH];
  int32_t RMId;
  int32_t Flags;
  uint32_t AgentModel; /* open only */
} ziXAStringRequest;
#define ziXA_CLOSE_REQUEST_LENGTH 276u

/* "ZXST" 3008, "ZXEN" 3003, "ZXPR" 3005, "ZXCO" 3002, "ZXRO" 3007 (168 bytes). */
typedef struct ziXATranRequest {
  IpcRequestHeader Header;
  XTranid Tran;
  int32_t RMId;
  int32_t Flags;
} ziXATranRequest;

/* "ZXRE" 3006 (24 bytes) and "ZYRE" 4002 (28 + 148 x Count). */
typedef struct ziXARecoverRequest {
  IpcRequestHeader Header;
  int32_t Count;
  int32_t RMId;
  uint32_t Flags;
} ziXARecoverRequest;
typedef struct ziXARecoverReply {
  IpcReplyHeader Header;
  int32_t XAResult;
  int32_t ArrayCount;
} ziXARecoverReply;

/* "ZXST" 3009, ax_reg (24 bytes), and its "ZYRC" 4003 (164 bytes). */
typedef struct ziAXRegRequest {
  IpcRequestHeader Header;
  uint32_t ServerHconn;
  int32_t RMId;
  int32_t Flags;
} ziAXRegRequest;
typedef struct ziAXRegReply {
  IpcReplyHeader Header;
  int32_t XAResult;
  uint8_t Xid[140];
} ziAXRegReply;

/* "ZXST" 3010, ax_unreg (20 bytes). */
typedef struct ziAXUnregRequest {
  IpcRequestHeader Header;
  int32_t RMId;
  int32_t Flags;
} ziAXUnregRequest;

/* "ZYRC" 4001 (24 bytes). */
typedef struct ziXAReply {
  IpcReplyHeader Header;
  int32_t XAResult;
} ziXAReply;

/* The store's listing options of a recover for the caller's XA flags, over IPC and on the fast
   path alike: XTranids packed without header or length words, of XA transactions only
   (0x4008A), a new scan for TMSTARTRSCAN (0x01000000, giving 0x10000) and its end for
   TMENDRSCAN (0x00800000, giving 0x20000). A recover cut into several requests starts the
   scan in its first request only and ends it in its last only. */
static inline uint32_t ziRecoverListing(int32_t xaFlags, int first, int last) {
  const uint32_t xa = (uint32_t)xaFlags;
  return 0x4008Au | (first && (xa & 0x01000000u) != 0 ? 0x10000u : 0u) |
         (last && (xa & 0x00800000u) != 0 ? 0x20000u : 0u);
}

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(ziXAStringRequest) == 280 && offsetof(ziXAStringRequest, RMId) == 268 &&
                  offsetof(ziXAStringRequest, AgentModel) == 276,
              "open and close requests");
static_assert(sizeof(ziXATranRequest) == 168 && offsetof(ziXATranRequest, RMId) == 160, "branch requests");
static_assert(sizeof(ziXARecoverRequest) == 24 && sizeof(ziXARecoverReply) == 28, "recover bodies");
static_assert(sizeof(ziAXRegRequest) == 24 && sizeof(ziAXRegReply) == 164 && sizeof(ziAXUnregRequest) == 20 &&
                  sizeof(ziXAReply) == 24,
              "registration bodies and the reply");
#endif

#endif
