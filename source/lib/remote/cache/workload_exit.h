/*
 * The cluster-workload exit's interface: the parameter block the exit reads
 * and writes (KJWXP), the caller's context of one choice (WLMCallHeader), the
 * request block a safe-mode call leaves in "WLMset" for the workload-manager
 * server (WLMRequest), and the calls that run the exit in either mode.
 *
 * This system's layout on x86-64: the address fields of KJWXP are 8-byte
 * pointers, so the block is 224 bytes, not 208; everything in front of the
 * first address field keeps its offset. A WLMRequest never holds an address
 * of the requesting process: its destination and queue slots hold offsets
 * into the cluster cache (CacheBase 0), which the server turns into its own
 * addresses in place (rfxFixupWLMParms; CacheBase then records the base they
 * are relative to, so a second fix-up by a restarted server is harmless).
 */
#ifndef REMOTE_CACHE_WORKLOAD_EXIT_H
#define REMOTE_CACHE_WORKLOAD_EXIT_H

#include <stdint.h>

#include "cache/cluster_cache.h"
#include "shared_memory_sets.h"
#include "workload_set.h"

KJM_BEGIN_C

#define rfxWXP_STRUC_ID "WXP "
#define rfxWXP_EXIT_ID_CLUSTER 20
#define rfxWXP_REASON_INIT 11
#define rfxWXP_REASON_TERM 12
#define rfxWXP_RESPONSE_OK 0
#define rfxWXP_RESPONSE_FAILED (-1)
#define rfxWXP_RESPONSE_SUPPRESS (-5)
#define rfxMSG_DESC_LENGTH 364u

/*
 * KJWXP, the workload exit parameter block (224 bytes):
 *   offset size
 *        0    4  "WXP "
 *        4    4  Version, 1
 *        8    4  ExitId, 20
 *       12    4  ExitReason: 11 initialisation, 12 termination, else the kernel's
 *       16    4  ExitResponse: 0 before each call; -5 suppresses, -1 fails the choice
 *       20   12  Reserved
 *       32   16  ExitUserArea: the connection's, copied in and back
 *       48   32  ExitData: the queue manager's cluster-workload data
 *       80    8  MsgDescPtr, or null
 *       88    8  MsgPtr, or null
 *       96    4  MsgBufferLength: message bytes the exit may read
 *      100    4  MsgLength
 *      104   48  QName
 *      152   48  QMgrName
 *      200    4  DestinationCount
 *      204    4  DestinationChosen, 1-based
 *      208    8  DestinationArrayPtr: DestinationCount KJWDR addresses
 *      216    8  QArrayPtr: DestinationCount KJWQR addresses, or null
 */
typedef struct KJWXP {
  char StrucId[4];
  int32_t Version;
  int32_t ExitId;
  int32_t ExitReason;
  int32_t ExitResponse;
  int32_t Reserved[3];
  uint8_t ExitUserArea[16];
  uint8_t ExitData[32];
  void *MsgDescPtr;
  void *MsgPtr;
  int32_t MsgBufferLength;
  int32_t MsgLength;
  char QName[48];
  char QMgrName[48];
  int32_t DestinationCount;
  int32_t DestinationChosen;
  KJWDR **DestinationArrayPtr;
  KJWQR **QArrayPtr;
} KJWXP;

/* The part of a caller's KJWXP every copy takes: all in front of the two arrays. */
#define rfxWXP_COPIED_LENGTH 208u

/* The exit's entry point: called with the parameter block as its only argument. */
typedef void (*rfxWorkloadExit)(KJWXP *parms);

/* The caller's context of one choice, private to its process. */
typedef struct WLMCallHeader {
  char StrucId[4]; /* "ZLWH" */
  rfxWorkloadExit ExitEntry; /* null: no exit is called */
  WLMSetHeader *SetHeader;   /* this process's mapping of the WLMset header */
  CacheHandle *Cache;
  uint8_t *UserArea; /* the connection's 16-byte exit user area */
} WLMCallHeader;

/* Block states. */
#define rfxWLM_SUBMITTED 0u
#define rfxWLM_SERVING 1u
#define rfxWLM_SERVED 2u
#define rfxWLM_FREE 3u
#define rfxWLM_RELEASE 4u

/*
 * WLMRequest, one block of "WLMset" ("ZLWR", a multiple of 256 bytes):
 *   offset size
 *        0    4  "ZLWR"
 *        4    4  Size
 *        8    4  State (rfxWLM_*)
 *       12   44  ReplyEvent: the requester's, posted by the server
 *       56   36  Next: the next block of the chain, null at the end
 *       92  364  MsgDescCopy
 *      456    8  CacheBase: 0 while the slots hold cache offsets, else the
 *                address they were last rebased to
 *      464    4  HasMsgDesc
 *      468    4  HasMsgData
 *      472    4  HasQueueArray
 *      476    4  Unused
 *      480  224  Parms (KJWXP)
 *      704       8-byte slots: the destinations, the queues (room is kept even
 *                without queues), then the message data
 * The request begins at the block's first 8-aligned byte (rfw::request_of);
 * Size counts the whole block.
 */
typedef struct WLMRequest {
  char StrucId[4];
  uint32_t Size;
  uint32_t State;
  HEV ReplyEvent;
  HSHMEMB Next;
  uint8_t MsgDescCopy[rfxMSG_DESC_LENGTH];
  uint64_t CacheBase;
  uint32_t HasMsgDesc;
  uint32_t HasMsgData;
  uint32_t HasQueueArray;
  uint32_t Unused;
  KJWXP Parms;
} WLMRequest;

#define rfxWLM_REQUEST_FIXED 704u
#define rfxWLM_SLOT 8u
#define rfxWLM_ALIGN_SLACK 8u /* a block is that much larger than its request may need */
#define rfxWLM_KEEP_LIMIT 2080u /* a larger block made for one call goes back to the set */

/* The bytes a request of count destinations and length message bytes needs. */
KJM_EXPORT uint32_t rfxWLMRequestSize(int32_t count, int32_t length) KJM_NOEXCEPT;

/*
 * Offers the destinations to the exit and lets it change DestinationChosen:
 * 0, 0x10809909 when the exit answered -1, 0x108008da when the server that was
 * serving a safe call died, or 0x40406109 for a semaphore, mutex or set failure.
 */
KJM_EXPORT ReturnCode rfxCallWLM(WLMCallHeader *header, KJWXP *parms, int32_t repository, int32_t count,
                                 KJWDR **destinations, KJWQR **queues) KJM_NOEXCEPT;
/* The server's: makes the block's addresses valid in its own process. Returns 0. */
KJM_EXPORT ReturnCode rfxFixupWLMParms(WLMRequest *request, CacheHandle *cache) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(KJWXP) == 224 && offsetof(KJWXP, ExitUserArea) == 32 && offsetof(KJWXP, ExitData) == 48 &&
                  offsetof(KJWXP, MsgDescPtr) == 80 && offsetof(KJWXP, MsgBufferLength) == 96 &&
                  offsetof(KJWXP, QName) == 104 && offsetof(KJWXP, QMgrName) == 152 &&
                  offsetof(KJWXP, DestinationCount) == 200 && offsetof(KJWXP, DestinationChosen) == 204 &&
                  offsetof(KJWXP, DestinationArrayPtr) == rfxWXP_COPIED_LENGTH && offsetof(KJWXP, QArrayPtr) == 216,
              "KJWXP layout");
static_assert(offsetof(WLMRequest, ReplyEvent) == 12 && offsetof(WLMRequest, Next) == 56 &&
                  offsetof(WLMRequest, MsgDescCopy) == 92 && offsetof(WLMRequest, CacheBase) == 456 &&
                  offsetof(WLMRequest, HasMsgDesc) == 464 && offsetof(WLMRequest, Parms) == 480 &&
                  sizeof(WLMRequest) == rfxWLM_REQUEST_FIXED,
              "WLMRequest layout");
static_assert(std::is_standard_layout_v<KJWXP> && std::is_standard_layout_v<WLMRequest>, "exit blocks are plain");

#include <atomic>

// The words of the set that requesters, the server and the controller share without a lock.
namespace rfw {
inline uint32_t flags(const WLMSetHeader *s) { return std::atomic_ref<const uint32_t>(s->Flags).load(); }
inline void set_flags(WLMSetHeader *s, uint32_t f) { std::atomic_ref<uint32_t>(s->Flags).fetch_or(f); }
inline void clear_flags(WLMSetHeader *s, uint32_t f) { std::atomic_ref<uint32_t>(s->Flags).fetch_and(~f); }
inline uint32_t state(const WLMRequest *r) { return std::atomic_ref<const uint32_t>(r->State).load(); }
inline void set_state(WLMRequest *r, uint32_t v) { std::atomic_ref<uint32_t>(r->State).store(v); }
// Codes that already say the queue manager is ending: passed on without a report of their own.
inline bool pass_through(ReturnCode rc) {
  return rc == 0x40406109u || rc == 0x40406110u || rc == 0x20800817u || rc == 0x20800836u || rc == 0x20800893u;
}
template <typename T>
T *address_of(const HSHMEMB &b) {
  void *p = nullptr;
  return b.Set.Valid != 0 && xcsHSHMEMBtoPTRFn(&b, &p) == 0 ? static_cast<T *>(p) : nullptr;
}
// The request in a block: blocks of the set are 4-aligned and a request holds
// 8-byte words, so it starts at the block's first 8-aligned byte. Every process
// maps the set page-aligned, so all find it at the same place.
inline WLMRequest *request_of(const HSHMEMB &b) {
  auto *p = address_of<uint8_t>(b);
  if (p == nullptr) return nullptr;
  const auto a = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<WLMRequest *>(p + ((alignof(WLMRequest) - a % alignof(WLMRequest)) % alignof(WLMRequest)));
}
}  // namespace rfw
#endif

#endif
