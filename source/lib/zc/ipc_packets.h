/*
 * IPC packets: the unit that travels between the links of an IPC set, and the
 * operations that create, send, receive, reject, cancel and inspect them.
 *
 * IpcPacket, the packet header (116 bytes), in shared memory:
 *   offset size
 *        0    4  "ZCPP"
 *        4    4  state: 0 held by its creator or queued; 1 taken by a receiver
 *                (and, unless cached, on the set's list of received packets);
 *                2 a free cached packet
 *        8   28  HSHMEMS of the set whose block holds the packet (the IPC set's
 *                own or its extension set)
 *       36   36  next packet on a receive queue or on the set's received list
 *       72   36  reply link: the sending client link; null from a server link
 *      108    4  body length
 *      112    4  spare
 *      116    n  the body (ipc_codes.h)
 * A body of n bytes needs a block of n + 120 bytes; the same figure decides
 * whether a cached packet is big enough (it must be smaller than the cached
 * packet's size).
 *
 * Ownership: a packet belongs to the thread that created or received it until
 * it sends it on or deletes it; the final receiver deletes it. A received
 * packet that is not cached may be sent on (a request becomes its reply); a
 * received cached packet is only ever deleted.
 */
#ifndef IPC_PACKETS_H
#define IPC_PACKETS_H

#include "ipc_sets.h"

KJM_BEGIN_C

typedef struct IpcPacket {
  char StrucId[4];
  uint32_t State;
  HSHMEMS Set;
  HSHMEMB Next;
  HSHMEMB ReplyLink;
  uint32_t BodyLength;
  uint32_t Spare;
} IpcPacket;

#define zcpPACKET_HELD 0u
#define zcpPACKET_RECEIVED 1u
#define zcpPACKET_FREE 2u

/* What a packet's block needs beyond its body. */
#define zcpPACKET_OVERHEAD 120u

/* States of zcpQueryLink. */
#define zcpLINK_STATE_EMPTY 2u     /* nothing pending */
#define zcpLINK_STATE_PENDING 4u   /* the event is posted: a packet or an error waits */
#define zcpLINK_STATE_CANCELLED 8u /* a receive was cancelled and nothing else is flagged */

/* A packet for a body of that length on the link. xecS_E_NO_MEM or xecS_E_MEM_NOT_ALLOC
   come back only while the set may still get its extension set (zcpAllocIPCExtent). */
KJM_EXPORT IpcReturnCode zcpCreatePacket(HSHMEMB link, uint32_t bodyLength, HSHMEMB *packet) KJM_NOEXCEPT;
KJM_EXPORT IpcReturnCode zcpDeletePacket(HSHMEMB link, HSHMEMB packet) KJM_NOEXCEPT;
/* target null (NULL_HSHMEMB): a client link sends to the set's server queue, a server
   link to the link it received from last. */
KJM_EXPORT IpcReturnCode zcpSendOnLink(HSHMEMB link, HSHMEMB target, HSHMEMB packet) KJM_NOEXCEPT;
/* timeout in seconds: -1 forever, -2 the link's default, 0 no wait. replyLink may be null.
   A client link's pending error comes back as the result, with no packet. */
KJM_EXPORT IpcReturnCode zcpReceiveOnLink(HSHMEMB link, HSHMEMB *packet, HSHMEMB *replyLink,
                                          int32_t timeout) KJM_NOEXCEPT;
/* Delivers an error code in place of a packet to a client link (from a server link). */
KJM_EXPORT IpcReturnCode zcpSendError(HSHMEMB link, HSHMEMB target, uint32_t error) KJM_NOEXCEPT;
/* Wakes a receiver of the link's queue without a packet (zrcC_E_TIMEOUT). */
KJM_EXPORT IpcReturnCode zcpCancelReceive(HSHMEMB link) KJM_NOEXCEPT;
KJM_EXPORT IpcReturnCode zcpQueryLink(HSHMEMB link, uint32_t *state, int32_t *timeout) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(IpcPacket) == 116 && alignof(IpcPacket) == 4 && offsetof(IpcPacket, State) == 4 &&
                  offsetof(IpcPacket, Set) == 8 && offsetof(IpcPacket, Next) == 36 &&
                  offsetof(IpcPacket, ReplyLink) == 72 && offsetof(IpcPacket, BodyLength) == 108 &&
                  offsetof(IpcPacket, Spare) == 112,
              "the packet header is 116 bytes");
static_assert(sizeof(IpcPacket) + 4 == zcpPACKET_OVERHEAD, "a body of n bytes needs n + 120");
static_assert(std::is_standard_layout_v<IpcPacket>, "the packet header is plain words");

/* The body behind a packet's header. */
inline void *zcpPacketBody(IpcPacket *packet) noexcept { return packet + 1; }
inline const void *zcpPacketBody(const IpcPacket *packet) noexcept { return packet + 1; }
#endif

#endif
