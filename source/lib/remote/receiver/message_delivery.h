/*
 * Delivery of the messages a channel has to put: messages received from the
 * partner, dead-letter messages for those that cannot be delivered or sent,
 * and exception reports for them. rriAddMessage opens the destination through
 * the work area's cache of open queue handles (QueueCache, "RQCA", private
 * storage of the channel's thread, 30 entries, least recently used replaced,
 * idle ones closed after 900 s), puts with the sender's context, retries as
 * the channel definition says and falls back to the dead-letter queue.
 *
 * Records owned: the queue cache and the dead-letter and report buffers
 * (private storage, freed before each call returns). No locks: the cache
 * belongs to one work area on one thread; the channel's state byte is set to
 * paused around a retry sleep without the status-table lock. A crash leaves
 * the puts of an unconfirmed batch in a unit of work the queue manager backs
 * out; a fast non-persistent message put outside syncpoint stays delivered.
 */
#ifndef REMOTE_MESSAGE_DELIVERY_H
#define REMOTE_MESSAGE_DELIVERY_H

#include <stdint.h>

#include "kjmc.h"
#include "work_area/channel_work_area.h"

KJM_BEGIN_C

struct ChannelDefinitionRecord;
struct KJDLH;

#define rrqCACHE_ENTRIES 30
#define rrqIDLE_SECONDS 900

/* rriAddMessage targets. */
#define rrqTARGET_DLQ 0
#define rrqTARGET_QUEUE 1
/* Put authority: as the channel says, the default user, the message's user. */
#define rrqAUTH_CHANNEL 0
#define rrqAUTH_DEFAULT 1
#define rrqAUTH_CONTEXT 2

/* One cached open queue. */
typedef struct QueueCacheEntry {
  int32_t InUse;
  int32_t LastUsed; /* nominal seconds of the channel clock */
  char QName[48];
  char QMgrName[48];
  char UserIdentifier[12];
  int32_t Hobj;
  int32_t RetryIntervalMs; /* the message-retry interval last used for this queue, 0 none */
  uint8_t SecurityId[40];
  uint32_t UseStamp;       /* order of use: the smallest is the least recently used */
} QueueCacheEntry;

typedef struct QueueCache {
  char StrucId[4]; /* "RQCA" */
  uint32_t Stamp;
  QueueCacheEntry Entries[rrqCACHE_ENTRIES];
} QueueCache;

/*
 * Puts one message: target rrqTARGET_QUEUE the named queue, rrqTARGET_DLQ the
 * dead-letter queue; dlqAllowed lets a failure go to the dead-letter queue;
 * xmitMessage (or null) is the transmission header with the data behind it;
 * a non-zero compCode is taken as the open's outcome instead of opening.
 * Returns 0 when the message was put or dead-lettered, else the code recorded
 * in the work area (0x20009508, 0x20009509, 0x20009511, 0x20009530,
 * 0x20009565, 0x20009599, 0x10009542 while the queue manager quiesces).
 */
KJM_EXPORT ReturnCode rriAddMessage(ChannelWorkArea *wa, int32_t target, int32_t dlqAllowed, const char qmName[48],
                                    const char qName[48], KJMD *msgDesc, const void *data, int32_t length,
                                    int32_t putAuthority, int32_t underSyncpoint, const void *xmitMessage,
                                    int32_t compCode, int32_t reason) KJM_NOEXCEPT;
/*
 * Puts the message behind a KJDLH naming its destination (either name may be
 * null) and the reason on the local dead-letter queue, unless its report
 * options say discard, and sends the exception report it asks for. 0, or the
 * code of the put that failed.
 */
KJM_EXPORT ReturnCode rriAddDLQMessage(ChannelWorkArea *wa, const char qmName[48], const char queueName[48],
                                       const KJMD *descriptor, const void *data, int32_t length, int32_t reason,
                                       int32_t underSyncpoint) KJM_NOEXCEPT;
/* The dead-letter header of a message for that destination (either name may be null), put now by this program. */
KJM_EXPORT void rriFillDeadLetterHeader(struct KJDLH *header, const char qmName[48], const char queueName[48],
                                        const KJMD *md, int32_t reason) KJM_NOEXCEPT;
/* This program's name as a put-application name (28, blank-padded). */
KJM_EXPORT void rriProgramName(char program[28]) KJM_NOEXCEPT;
/*
 * How many bytes of the data an exception report carries: the chain of "KJH"
 * headers at the front plus extra, at most the data length. A header whose
 * length is below its minimum or beyond what is left ends the walk.
 */
KJM_EXPORT int32_t GetKJHdrsLen(const KJMD *msgDesc, int32_t dataLength, const void *data,
                                int32_t extra) KJM_NOEXCEPT;
/* The local queue manager's dead-letter queue name (48, blank-padded; blanks when none). */
KJM_EXPORT ReturnCode GetDLQName(ChannelWorkArea *wa, char name[48]) KJM_NOEXCEPT;
KJM_EXPORT int32_t rriIsQtheDlq(ChannelWorkArea *wa, const char name[48]) KJM_NOEXCEPT;
/* The queue manager's own name into the work area. */
KJM_EXPORT ReturnCode rrxQueryQMName(ChannelWorkArea *wa) KJM_NOEXCEPT;
/* Closes every cached handle and frees the cache. */
KJM_EXPORT void rriFreeQueueArray(ChannelWorkArea *wa) KJM_NOEXCEPT;
/* The cache, the connection this thread made and the status table. */
KJM_EXPORT void rriReleaseQMResources(ChannelWorkArea *wa) KJM_NOEXCEPT;
/* Sleeps nominal milliseconds on the channel clock. */
KJM_EXPORT void milliSleep(int32_t milliseconds) KJM_NOEXCEPT;

/*
 * Whether a message for SYSTEM.CLUSTER.COMMAND.QUEUE may be delivered: only
 * from a cluster receiver, only a "KJADMIN " command that one queue manager's
 * repository sends another, only with parameters that stay within the message,
 * and never with an origin naming this queue manager (selfId, whose CCSID is
 * selfCcsid): that is a request only its own repository manager makes. 0 to
 * deliver, else the reason to dead-letter it with (2035); 0 for any other queue.
 */
KJM_EXPORT int32_t rriCheckClusterCommand(int32_t channelType, const char qName[48], const KJMD *msgDesc,
                                          const void *data, int32_t length, const char selfId[48],
                                          int32_t selfCcsid) KJM_NOEXCEPT;
/* Whether a 48-character queue name is SYSTEM.CLUSTER.COMMAND.QUEUE. */
KJM_EXPORT int32_t rriIsClusterCommandQueue(const char qName[48]) KJM_NOEXCEPT;
/* The queue manager's identifier and CCSID, connecting to it first when the work area has no connection. */
KJM_EXPORT ReturnCode rriQueryClusterSelf(ChannelWorkArea *wa, char qmgrId[48], int32_t *ccsid) KJM_NOEXCEPT;

/* The definition the session runs under: the agent's, else the status entry's copy; null without either. */
KJM_EXPORT const struct ChannelDefinitionRecord *rriSessionDefinition(const ChannelWorkArea *wa) KJM_NOEXCEPT;

/*
 * The accounting token an adopted user carries, made from a 40-byte security
 * identifier of 11 to 39 bytes (the inverse of what a context put makes of a
 * message's token); any other leaves the token all zeros. Returns whether it
 * made one.
 */
KJM_EXPORT int32_t rriTokenFromSecurityId(const uint8_t securityId[40], uint8_t token[32]) KJM_NOEXCEPT;
/* The 40-byte security identifier a context put acts for, made from a message's accounting token; all zeros when the token holds none. */
KJM_EXPORT void rriSecurityIdFromToken(const uint8_t token[32], uint8_t securityId[40]) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
static_assert(sizeof(QueueCacheEntry) == 168, "a cached queue entry");
#endif

#endif
