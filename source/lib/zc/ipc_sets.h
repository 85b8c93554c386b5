/*
 * IPC sets and links: the shared-memory regions through which the processes of
 * one queue manager (applications, the execution controller, the agents and
 * the end command) exchange requests and replies.
 *
 * An IPC set is a named shared memory set of its own ("IPCCSet", "IPCCPSet"),
 * or a block inside another IPC set (one per agent). It holds an IpcSetHeader,
 * the links of the set and the packets travelling between them. A link is an
 * endpoint with a receive queue of its own. Requests that a client link sends
 * without a target land on the server queue in the set header, from which
 * every server link of the set receives; replies go to the sending client
 * link's own queue. The packets and their operations are in ipc_packets.h.
 *
 * Everything here lives in shared memory and names other records by handle.
 * Return codes are IpcReturnCode values (zrcC_..., class 0x20, family 0x53);
 * a condition reported as "(report only)" is written as the reason of a
 * first-failure report and the call returns 0x40406109.
 */
#ifndef IPC_SETS_H
#define IPC_SETS_H

#include "event_semaphores.h"
#include "shared_memory_handles.h"
#include "xcs_types.h"

KJM_BEGIN_C

typedef ReturnCode IpcReturnCode;

/*
 * IpcHandle: the process-independent name of an IPC set (68 bytes), passed by
 * value and stored in shared memory and in packets.
 *   offset size
 *        0    4  "ZCPH" for a valid handle ("????" for the null one)
 *        4   28  HSHMEMS of the shared memory set that holds the header
 *       32   36  HSHMEMB of the IpcSetHeader
 */
typedef struct IpcHandle {
  char StrucId[4];
  HSHMEMS Set;
  HSHMEMB Header;
} IpcHandle;

/*
 * IpcReceiveQueue (176 bytes): the first-in first-out packet queue of a set's
 * server side and of every link.
 *        0   44  queue mutex (HMTX)
 *       44   44  queue event (HEV): posted when a packet is queued, an error is
 *                delivered or a receive is cancelled; reset only under the mutex
 *       88    4  pending error code, 0 none: taken by the next receive of a
 *                client link
 *       92    4  queue flags: 0x02 a receiver reset the event and has not waited
 *                yet; 0x08 a receive was cancelled
 *       96    4  packet count
 *      100    4  packets still to take since the event was last reset (sets
 *                with cached packets)
 *      104   36  first packet; the chain runs through the packets' next field
 *      140   36  last packet
 */
typedef struct IpcReceiveQueue {
  HMTX Mutex;
  HEV Event;
  uint32_t PendingError;
  uint32_t Flags;
  uint32_t Count;
  uint32_t ToTake;
  HSHMEMB First;
  HSHMEMB Last;
} IpcReceiveQueue;

#define zcpQUEUE_RESET 0x02u
#define zcpQUEUE_CANCELLED 0x08u

/*
 * IpcSetHeader (708 bytes); the set mutex guards the link list, the link
 * count, the list of received packets and the flags.
 *        0    4  "ZCPI"; "?CPI" once the set is deleted
 *        4   16  SubpoolHandle in which the set's semaphores and extension set live
 *       20   28  HSHMEMS of the shared memory set that holds the header
 *       48   44  set mutex (HMTX)
 *       92    4  link count: links connected or attached and not yet
 *                disconnected or detached (created client links do not count);
 *                a link whose process died gives its count back at the next
 *                activity check
 *       96   68  alias target (IpcHandle), "????" when the header is no alias
 *      164   36  first link of the doubly linked list of links
 *      200   36  first packet of the list of packets that receivers hold
 *      236  176  server receive queue
 *      412   36  the receive-size packet block, kept for freeing
 *      448   36  the send-size packet block, kept for freeing
 *      484    4  flags: 0x01 shut down; 0x10 cached packets; 0x20 an extension
 *                set may be made; 0x40 the extension set exists; 0x80 a
 *                pre-built link; 0x100 kept: the segments that carry the set
 *                are its user's and the product group's only, and so is its
 *                extension set
 *      488   36  cached packet of the client links (the send-size block)
 *      524   36  cached packet of the server links (the receive-size block)
 *      560   28  extension set (HSHMEMS)
 *      588   44  attach mutex: the mutex of the pre-built link's block, held by
 *                the process attached to that link
 *      632   36  pre-built link, null when there is none
 *      668    4  the process that last attached to the pre-built link
 *      672    4  the process that created the set
 *      676    4  extension set size
 *      680    4  send packet size: the client links' cached packet
 *      684    4  receive packet size: the server links' cached packet
 *      688    4  default timeout of the pre-built link, seconds
 *      692    8  start time of the creator (low word first): a pid alone may
 *                name another process by the time it is tested
 *      700    8  start time of the attached process
 */
typedef struct IpcSetHeader {
  char StrucId[4];
  SubpoolHandle Subpool;
  HSHMEMS Set;
  HMTX SetMutex;
  uint32_t LinkCount;
  IpcHandle AliasTarget;
  HSHMEMB FirstLink;
  HSHMEMB FirstReceived;
  IpcReceiveQueue ServerQueue;
  HSHMEMB ReceiveBlock;
  HSHMEMB SendBlock;
  uint32_t Flags;
  HSHMEMB ClientPacket;
  HSHMEMB ServerPacket;
  HSHMEMS ExtensionSet;
  HMTX AttachMutex;
  HSHMEMB PrebuiltLink;
  int32_t AttachedPid;
  int32_t CreatorPid;
  uint32_t ExtensionSize;
  uint32_t SendSize;
  uint32_t ReceiveSize;
  int32_t DefaultTimeout;
  uint32_t CreatorStartLow;
  uint32_t CreatorStartHigh;
  uint32_t AttachedStartLow;
  uint32_t AttachedStartHigh;
} IpcSetHeader;

#define zcpSET_SHUT_DOWN 0x01u
#define zcpSET_CACHED_PACKETS 0x10u
#define zcpSET_EXTENSION_ALLOWED 0x20u
#define zcpSET_EXTENSION_EXISTS 0x40u
#define zcpSET_PREBUILT_LINK 0x80u
#define zcpSET_KEPT 0x100u

/*
 * IpcLink (416 bytes), a block of its own in the set:
 *        0    4  "ZCPL"; "?CPL" once the link is deleted
 *        4    4  keep-set-connected: 1 when the process was connected to the set
 *                before this link was made, or for a created client link;
 *                removing the link then never disconnects the process
 *        8    4  1 when this link connected the process to the extension set
 *       12   28  HSHMEMS of the set
 *       40   36  HSHMEMB of the IpcSetHeader
 *       76    4  kind: 0 client, 1 server
 *       80   36  next link
 *      116   36  previous link
 *      152   36  last reply link: on a server link, the link that sent the packet
 *                received last; null once a reply has gone to it
 *      188    4  default receive timeout, seconds (-1 without limit)
 *      192  176  receive queue (a server link receives from the set's instead)
 *      368   36  the 2-byte block whose mutex is the receive queue's mutex
 *      404    4  the process whose connect or attach the link counts for in the
 *                set's link count, 0 while it counts for nobody
 *      408    8  that process's start time (low word first): the count of a
 *                process that died attached is given back by the next check
 */
typedef struct IpcLink {
  char StrucId[4];
  uint32_t KeepSetConnected;
  uint32_t ExtensionConnected;
  HSHMEMS Set;
  HSHMEMB Header;
  uint32_t Kind;
  HSHMEMB Next;
  HSHMEMB Prev;
  HSHMEMB LastReplyLink;
  int32_t DefaultTimeout;
  IpcReceiveQueue Queue;
  HSHMEMB MutexBlock;
  int32_t CountedPid;
  uint32_t CountedStartLow;
  uint32_t CountedStartHigh;
} IpcLink;

#define zcpLINK_CLIENT 0u
#define zcpLINK_SERVER 1u

/* Options of zcpCreateIPC. */
#define zcpIPC_CACHED_PACKETS 0x01u
#define zcpIPC_PREBUILT_LINK 0x02u
#define zcpIPC_EXTENSION 0x04u /* counts only together with cached packets */
/* The set carries one user's requests and messages: a named set is a kept
   shared memory set (xcsMEM_SET_KEPT), which its creator gives to that user
   with xcsGiveSharedMemSet; a set without a name lies in such a set. Its
   extension set is kept too and shares the access of the set's segments. */
#define zcpIPC_KEPT 0x08u

/* Receive timeouts, in seconds; any n > 0 waits n seconds. */
#define zcpWAIT_FOREVER (-1)
#define zcpWAIT_DEFAULT (-2)
#define zcpWAIT_NONE 0

KJM_EXPORT extern const IpcHandle zcpNULL_IPC_HANDLE; /* "????" and null handles */

/*
 * Creates a set: with a name, a named shared memory set of setSize bytes whose
 * control block is the header; without, a header block in the container's set.
 * semKind 1 gives the mutexes kind 1 and the events type 1, any other value
 * kind 2 and type 3. options: the zcpIPC_ bits. Packet sizes below 120 bytes
 * are refused like a set size that does not exceed the header.
 * 0, zrcC_E_NO_RESOURCE, zrcC_E_DUPLICATE_LINK_NAME, zrcC_E_INVALID_HANDLE, 0x40406109.
 */
KJM_EXPORT IpcReturnCode zcpCreateIPC(SubpoolHandle hsp, const char *name, IpcHandle container,
                                      uint32_t semKind, IpcHandle *out, uint32_t setSize,
                                      uint32_t options, uint32_t extensionSize, uint32_t sendSize,
                                      uint32_t receiveSize, int32_t defaultTimeout) KJM_NOEXCEPT;
/* A header in the container's set that stands for the target set. */
KJM_EXPORT IpcReturnCode zcpCreateIPCAlias(SubpoolHandle hsp, IpcHandle container, IpcHandle target,
                                           IpcHandle *out) KJM_NOEXCEPT;
/* destroy 1: the header is a named set's control block and the set is destroyed;
   0: the header block is freed from its containing set. */
KJM_EXPORT IpcReturnCode zcpDeleteIPC(IpcHandle handle, uint32_t destroy) KJM_NOEXCEPT;
/* Marks the set shut down and wakes every client link's receive, which then
   gives zrcC_E_INVALID_HANDLE; *waiting gets the requests still on the server queue. */
KJM_EXPORT IpcReturnCode zcpShutdownIPC(IpcHandle handle, uint32_t *waiting) KJM_NOEXCEPT;
/* Makes the set's one extension set when the set allows it and has none. */
KJM_EXPORT IpcReturnCode zcpAllocIPCExtent(HSHMEMB link) KJM_NOEXCEPT;
/* 1 while the set is in use (by another than the caller with excludeCaller 1), else 0. */
KJM_EXPORT uint32_t zcpCheckIPCActive(IpcHandle handle, uint32_t excludeCaller) KJM_NOEXCEPT;

/*
 * Links. The set is named by name (with connect 1) or by handle; connect 1
 * first connects the process to it. Timeouts in seconds, -1 without limit.
 */
KJM_EXPORT IpcReturnCode zcpConnectLink(SubpoolHandle hsp, const char *name, uint32_t connect,
                                        IpcHandle handle, uint32_t kind, int32_t timeout,
                                        HSHMEMB *link) KJM_NOEXCEPT;
/* With a name: the set's pre-built link, returned in *link; without: the link in *link. */
KJM_EXPORT IpcReturnCode zcpAttachLink(SubpoolHandle hsp, const char *name, uint32_t connect,
                                       IpcHandle handle, int32_t timeout, HSHMEMB *link) KJM_NOEXCEPT;
/* A client link for another process to attach to; the caller need not be connected. */
KJM_EXPORT IpcReturnCode zcpCreateClientLink(IpcHandle handle, HSHMEMB *link, int32_t timeout,
                                             uint32_t semKind) KJM_NOEXCEPT;
KJM_EXPORT IpcReturnCode zcpDisconnectLink(HSHMEMB link, uint32_t disconnect) KJM_NOEXCEPT;
KJM_EXPORT IpcReturnCode zcpDetachLink(HSHMEMB link, uint32_t disconnect) KJM_NOEXCEPT;
KJM_EXPORT IpcReturnCode zcpDeleteClientLink(HSHMEMB link) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>

// Alignment 4 proves that none of these records holds a pointer (8 bytes here).
static_assert(sizeof(IpcHandle) == 68 && alignof(IpcHandle) == 4 && offsetof(IpcHandle, Set) == 4 &&
                  offsetof(IpcHandle, Header) == 32,
              "IpcHandle is 68 bytes of 32-bit words");
static_assert(sizeof(IpcReceiveQueue) == 176 && alignof(IpcReceiveQueue) == 4 &&
                  offsetof(IpcReceiveQueue, Event) == 44 && offsetof(IpcReceiveQueue, PendingError) == 88 &&
                  offsetof(IpcReceiveQueue, Flags) == 92 && offsetof(IpcReceiveQueue, Count) == 96 &&
                  offsetof(IpcReceiveQueue, ToTake) == 100 && offsetof(IpcReceiveQueue, First) == 104 &&
                  offsetof(IpcReceiveQueue, Last) == 140,
              "IpcReceiveQueue layout");
static_assert(sizeof(IpcSetHeader) == 708 && alignof(IpcSetHeader) == 4 &&
                  offsetof(IpcSetHeader, Subpool) == 4 && offsetof(IpcSetHeader, Set) == 20 &&
                  offsetof(IpcSetHeader, SetMutex) == 48 && offsetof(IpcSetHeader, LinkCount) == 92 &&
                  offsetof(IpcSetHeader, AliasTarget) == 96 && offsetof(IpcSetHeader, FirstLink) == 164 &&
                  offsetof(IpcSetHeader, FirstReceived) == 200 &&
                  offsetof(IpcSetHeader, ServerQueue) == 236 &&
                  offsetof(IpcSetHeader, ReceiveBlock) == 412 && offsetof(IpcSetHeader, SendBlock) == 448 &&
                  offsetof(IpcSetHeader, Flags) == 484 && offsetof(IpcSetHeader, ClientPacket) == 488 &&
                  offsetof(IpcSetHeader, ServerPacket) == 524 &&
                  offsetof(IpcSetHeader, ExtensionSet) == 560 &&
                  offsetof(IpcSetHeader, AttachMutex) == 588 &&
                  offsetof(IpcSetHeader, PrebuiltLink) == 632 &&
                  offsetof(IpcSetHeader, AttachedPid) == 668 && offsetof(IpcSetHeader, CreatorPid) == 672 &&
                  offsetof(IpcSetHeader, SendSize) == 680 && offsetof(IpcSetHeader, DefaultTimeout) == 688 &&
                  offsetof(IpcSetHeader, CreatorStartLow) == 692,
              "IpcSetHeader layout");
static_assert(sizeof(IpcLink) == 416 && offsetof(IpcLink, CountedPid) == 404 && alignof(IpcLink) == 4 && offsetof(IpcLink, Set) == 12 &&
                  offsetof(IpcLink, Header) == 40 && offsetof(IpcLink, Kind) == 76 &&
                  offsetof(IpcLink, Next) == 80 && offsetof(IpcLink, Prev) == 116 &&
                  offsetof(IpcLink, LastReplyLink) == 152 && offsetof(IpcLink, DefaultTimeout) == 188 &&
                  offsetof(IpcLink, Queue) == 192 && offsetof(IpcLink, MutexBlock) == 368,
              "IpcLink layout");
static_assert(std::is_standard_layout_v<IpcHandle> && std::is_trivially_copyable_v<IpcHandle> &&
                  std::is_standard_layout_v<IpcSetHeader> && std::is_standard_layout_v<IpcLink>,
              "IPC records are plain words");
#endif

#endif
