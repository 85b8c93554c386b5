/*
 * Message context and identifiers: the identity and origin context every
 * message the kernel puts carries, for an application's put or for the
 * queue manager's own messages (events, reports, triggers, commands), and
 * the 24-byte message, correlation and group identifiers the queue manager
 * makes.
 *
 * An identifier made here is "AKJ ", the first 12 characters of the queue
 * manager's name and an 8-byte UniqueTag drawn from the calling
 * connection's subpool (so every identifier of one queue manager shares its
 * first 16 bytes, and two made in a row differ only in the tag). When no tag
 * can be drawn the tag part reads "********" and the put goes on.
 *
 * Context fields of the KJMD: identity context = user identifier (12),
 * accounting token (32), application identity data (32); origin context =
 * put application type, put application name (28), put date (YYYYMMDD),
 * put time (HHMMSSTH, GMT), application origin data (4).
 *
 * Everything here works on a descriptor in the caller's memory and takes no
 * lock; the context handle is read, never written.
 */
#ifndef LQM_KERNEL_MESSAGE_CONTEXT_H
#define LQM_KERNEL_MESSAGE_CONTEXT_H

#include "kernel_interface.h"

KJM_BEGIN_C

struct KernelConnection;

#define kqiIDENTIFIER_PREFIX "AKJ "
#define kqiIDENTIFIER_LENGTH 24
/* The tag part of an identifier made while the tag service failed. */
#define kqiIDENTIFIER_NO_TAG "********"

/* The options word of kqiSetContext for the queue manager's own messages. */
#define kqiCONTEXT_QUEUE_MANAGER 1u
/* The put application type of queue-manager context. */
#define kqiAPPL_TYPE_QMGR 7

/* Put options that choose context and identifiers. */
#define kqiPMO_SYNCPOINT 0x2u
#define kqiPMO_NO_SYNCPOINT 0x4u
#define kqiPMO_DEFAULT_CONTEXT 0x20u
#define kqiPMO_NEW_MSG_ID 0x40u
#define kqiPMO_NEW_CORREL_ID 0x80u
#define kqiPMO_PASS_IDENTITY 0x100u
#define kqiPMO_PASS_ALL 0x200u
#define kqiPMO_SET_IDENTITY 0x400u
#define kqiPMO_SET_ALL 0x800u
#define kqiPMO_NO_CONTEXT 0x4000u
#define kqiPMO_LOGICAL_ORDER 0x8000u
#define kqiPMO_CONTEXT_CHOICES 0x4F00u

/* Open option that keeps the context of the messages a handle gets. */
#define kqiOO_SAVE_ALL_CONTEXT 0x80

/* Message flags of a version-2 descriptor. */
#define kqiMF_SEGMENTATION_ALLOWED 0x1
#define kqiMF_SEGMENT 0x2
#define kqiMF_LAST_SEGMENT 0x4
#define kqiMF_IN_GROUP 0x8
#define kqiMF_LAST_IN_GROUP 0x10
#define kqiMF_GROUP_OR_SEGMENT 0x1F

/*
 * Fills the descriptor's context for a put with these put options, or for
 * the queue manager's own message (options exactly 1). Pass identity or pass
 * all copies the saved context of the context handle, which must have been
 * opened with 0x80 (else 0x20800831) and have got a message (else
 * 0x20800832); the descriptor is then left partly filled. Queue-manager
 * context returns the clock's code (0, or 0x20806082).
 */
KJM_EXPORT ReturnCode kqiSetContext(struct KernelConnection *connection, KJMD *msgDesc, uint32_t options,
                                    HQC contextHandle) KJM_NOEXCEPT;

/* A new message identifier when option 0x40 is set or the field is 24 zero bytes. Returns 0. */
KJM_EXPORT ReturnCode kqiSetMsgID(uint8_t msgId[24], const DapContext *context, uint32_t putOptions) KJM_NOEXCEPT;
/* A new correlation identifier when option 0x80 is set. Returns 0. */
KJM_EXPORT ReturnCode kqiSetCorrelID(uint8_t correlId[24], const DapContext *context,
                                     uint32_t putOptions) KJM_NOEXCEPT;
/* A new group identifier when the descriptor has a flag of 0x1F and the field is 24 zero bytes. Returns 0. */
KJM_EXPORT ReturnCode kqiSetGroupID(uint8_t groupId[24], const DapContext *context, const KJMD *msgDesc) KJM_NOEXCEPT;

/* Writes a new identifier into the field: "AKJ ", 12 characters of the queue manager's name, a tag. */
KJM_EXPORT void kqiMakeIdentifier(uint8_t identifier[24], const DapContext *context) KJM_NOEXCEPT;
/* 1 when the 24 bytes are all zero (no identifier). */
KJM_EXPORT int kqiIsNoIdentifier(const uint8_t identifier[24]) KJM_NOEXCEPT;

KJM_END_C

#endif
