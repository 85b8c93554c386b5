/*
 * Reallocation of the messages a cluster-sender channel could not get away:
 * they are taken off SYSTEM.CLUSTER.TRANSMIT.QUEUE and put again to the
 * destination in their transmission header, so that the kernel's workload
 * choice picks an instance afresh; what cannot be put again goes to the
 * dead-letter queue.
 */
#ifndef CMD_REMOTE_MESSAGE_REALLOCATION_H
#define CMD_REMOTE_MESSAGE_REALLOCATION_H

#include <stdint.h>

#include "repository_requests.h"

/* Moves committed together until a failure makes the operation go one at a time. */
#define rrmREALLOC_BATCH 100
/* The first browse buffer; a longer message is browsed again into a larger one. */
#define rrmREALLOC_BUFFER 4096
/* The kernel's transmission header in front of every message on the transmission queue. */
#define rrmXQH_LENGTH 428

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Moves every message of the channel (20 characters) that the kernel routed
 * through its cluster resolution (first accounting-token byte 1) and whose
 * message identifier is not one of the skip list's (count 24-byte
 * identifiers). Each removal and its put are under the connection's unit of
 * work; moves are committed by 100, or one by one after a put failed for a
 * reason that is no fault of the destination. A destination unknown,
 * put-inhibited, full or unresolvable sends the message to the dead-letter
 * queue and AKJ9544 to the log once. 0, the last commit's code, or the last
 * failure recorded (0x10009542 while the queue manager quiesces, the stop flag
 * then set; 0x20009510 a browse failed; 0x20009410 no storage).
 */
ReturnCode rrmReallocMsgs(const char channel[20], ChannelWorkArea *wa, int32_t transmitQueue,
                          const uint8_t (*skip)[24], int32_t skipCount, uint32_t errorLog) noexcept;

/* Request 1006: the channel named by its first string parameter. */
ReturnCode rrmChannelEnded(ChannelWorkArea *wa, RepositoryContext *ctx, const void *request,
                           int32_t length) noexcept;

/*
 * Request 1027: the live queue managers of the channel (20 characters) still marked to have their
 * channel deleted go as this queue manager's own deletions, each deleting the channel again. 0 or
 * the first failure.
 */
ReturnCode rrmChannelDelete(const char channel[20], ChannelWorkArea *wa, RepositoryContext *ctx) noexcept;
/* Request 1027: the channel named by its first string parameter. */
ReturnCode rrmChannelDeleteRequest(ChannelWorkArea *wa, RepositoryContext *ctx, const void *request,
                                   int32_t length) noexcept;

#ifdef __cplusplus
}
#endif

#endif
