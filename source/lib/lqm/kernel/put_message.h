/*
 * Put: the kernel's put verb and its inner routines, which fill a message's
 * descriptor (context, identifiers, defaults, the reply-to queue manager),
 * check the put options and the headers at the front of the data, check
 * sizes, hand the message to a waiting getter or to the store through the
 * persistence interface, and afterwards trigger and count the put.
 *
 * The MessageHeader's kernel part (its first 176 bytes):
 *   offset size
 *        0  160  the store's record part, zero from the kernel
 *      160    4  "KQMH"
 *      164    4  version, 1
 *      168    8  put time: milliseconds since 1970, high word first
 * Callers hand over a bare 540-byte MessageHeader: a put to a transmission
 * queue builds the 428-byte transmission header in an area of its own,
 * behind a copy of the caller's header, and copies the header back after
 * the store step.
 *
 * Locks: the only lock a put takes is the target queue's object lock,
 * through the persistence interface, from the deleted and depth checks until
 * the store has the message and the trigger check ran (the trigger check
 * releases it). The reply-to lookup holds a remote definition's lock only
 * while it copies two names. The handle's reply-to cache and put state
 * belong to the connection's thread.
 *
 * A put that fails leaves nothing stored: every refusal comes before the
 * store step, and the store's own failure stores nothing.
 */
#ifndef LQM_KERNEL_PUT_MESSAGE_H
#define LQM_KERNEL_PUT_MESSAGE_H

#include "kernel_interface.h"

KJM_BEGIN_C

struct KernelConnection;
struct ObjectHandle;

#define kqiMESSAGE_HEADER_EYE "KQMH"
#define kqiMESSAGE_HEADER_VERSION 1
#define kqiMH_EYE_OFFSET 160u
#define kqiMH_VERSION_OFFSET 164u
#define kqiMH_PUT_TIME_OFFSET 168u
#define kqiMH_XMIT_LENGTH 968u

/* Open options the put checks (output: crash_safe_updates.h). */
#define kqiOO_PASS_IDENTITY_OR_MORE 0xF00
#define kqiOO_SET_IDENTITY_OR_MORE 0xC00
#define kqiOO_PASS_ALL_OR_MORE 0xA00
#define kqiOO_SET_ALL 0x800
#define kqiOO_BIND_ON_OPEN 0x4000

/* Report options the put reads. */
#define kqiRO_COA 0x100
#define kqiRO_COA_MASK 0x700u
#define kqiRO_REPORT_LENGTH 0x200800
#define kqiRO_REPORT_LENGTH_MASK 0xE03800u
#define kqiRO_TRANSMISSION_ONLY 0x3C000
#define kqiRO_UNKNOWN 0xE003C03Cu

/*
 * The put verb kpiKJPUT (declared in kernel_interface.h): one message on the
 * queue the handle reaches (a distribution-list handle goes to the list
 * put). CompCode and Reason as a verb completes; the destination counts in
 * the options grow unless it failed. Returns 0, or the code of a refused
 * change of connection options.
 */

/*
 * One put on an open handle; put1 non-zero for put-one and the queue
 * manager's own reports (no open-option checks, no reply-to cache), report
 * flag 1 for the reports the queue manager puts (store put flag 0x20).
 */
KJM_EXPORT ReturnCode kqiPutIt(DapContext *context, int32_t put1, struct KernelConnection *connection,
                               struct ObjectHandle *handle, MessageHeader *header, KernelPutOptions *putOpts,
                               int32_t bufferLength, void *buffer, int32_t reportFlag) KJM_NOEXCEPT;

/* The put options against the handle's open options, the unit of work, transmission-only reports. */
KJM_EXPORT ReturnCode kqiVerOptForPut(DapContext *context, struct ObjectHandle *handle, KernelPutOptions *putOpts,
                                      const KJMD *msgDesc, int32_t put1) KJM_NOEXCEPT;
/* The header's eye-catcher and put time, the context, defaults, the reply-to queue manager, the flags. */
KJM_EXPORT ReturnCode kqiInitForPutPutList(DapContext *context, MessageHeader *header, int32_t put1,
                                           struct KernelConnection *connection, struct ObjectHandle *handle,
                                           KernelPutOptions *putOpts) KJM_NOEXCEPT;
/* The reply-to queue manager of a blank one (through a remote definition), with the handle's cache. */
KJM_EXPORT ReturnCode kqiResolveReplyQ(DapContext *context, KJMD *msgDesc, struct ObjectHandle *handle,
                                       MessageHeader *header, int32_t put1) KJM_NOEXCEPT;
/* After the store step: the confirm-on-arrival report, the unknown-report warning, the put's count. */
KJM_EXPORT ReturnCode kqiPostPutMsg(DapContext *context, MessageHeader *header, struct KernelConnection *connection,
                                    struct ObjectHandle *target, const KJMD *msgDesc, uint32_t putFlags,
                                    int32_t dataLength, const void *data, ReturnCode stored) KJM_NOEXCEPT;
/*
 * One put to one destination of a distribution list: what kqiPutIt does from
 * the dead-letter copy of a segment on, with the distribution header of the
 * destination's shared message (dh, dhLength; null for a destination put on
 * its own) as the first header piece and the message identifier made here
 * from the options. No refresh requests, resolved names, group state or
 * error event: the list put sees to those.
 */
KJM_EXPORT ReturnCode kqiPutMsgInList(DapContext *context, struct KernelConnection *connection,
                                      struct ObjectHandle *destination, MessageHeader *header, uint32_t putOptions,
                                      uint32_t putFlags, int32_t reportFlag, void *dh, uint32_t dhLength,
                                      int32_t bufferLength, void *buffer, int32_t reportLength) KJM_NOEXCEPT;
/*
 * The store step (put_segments.cpp): the header pieces (the put's own
 * copies) and the data areas, at most four together, to a waiting getter or
 * the store, under the target queue's lock; a message that allows
 * segmentation and is too large for the queue or the queue manager is cut
 * into segments first (put_segments.h). The store's result, 0x20800835,
 * 0x20800804, 0x20800805, 0x208007EE or 0x208007EF for a message no cut
 * makes fit, 0x208008CF, 0x208007D3, or 0x20800893 for an unexpected code.
 */
KJM_EXPORT ReturnCode kqiPutMsgSegments(DapContext *context, struct KernelConnection *connection,
                                        struct ObjectHandle *target, uint32_t putFlags, MessageHeader *header,
                                        uint32_t headerLength, uint32_t pieceCount, const void *const *pieces,
                                        const uint32_t *pieceLengths, uint32_t areaCount, const void *const *areas,
                                        const uint32_t *areaLengths, int32_t reportLength) KJM_NOEXCEPT;

KJM_END_C

#endif
