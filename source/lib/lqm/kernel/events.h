/*
 * Events: the messages the kernel puts on the two event queues when a verb
 * fails in a way the queue manager reports (queue-manager error events of
 * the authority, inhibit, local and remote classes), when a queue's depth or
 * service interval crosses what its attributes arm (performance events), and
 * when the queue manager starts and stops; and the put of one message of the
 * queue manager's own that the execution controller asks for.
 *
 * Every event message is a command-format message ("KJEVENT "): a 36-byte
 * KJCFH, then integer (KJCFIN, 16 bytes) and string (KJCFST, 20 bytes and
 * the string) parameters, all little-endian (encoding 546). It is put outside
 * any unit of work through kqiPut1Report with the queue manager's context.
 *
 * Records: the connection's EventRecord and in-event guard
 * (connections.h), the handle's two PerformanceEventRecords
 * (object_handles.h), the queue's event and statistics attributes (re-armed
 * and reset through apiUpdateObject, which logs the record before it writes
 * it), and the queue's service-interval time (live_queues.h).
 *
 * Locks: kqiSetPerformanceEvent runs under the caller's queue lock and takes
 * none; every routine that puts runs with no queue lock held (the event put
 * takes the event queue's). The queue-manager object's switches are single
 * words read without its lock. The in-event guard keeps an event put that
 * fails itself from raising a further event on the same connection.
 */
#ifndef LQM_KERNEL_EVENTS_H
#define LQM_KERNEL_EVENTS_H

#include "kernel_interface.h"
#include "put_message_checks.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

struct EventRecord;
struct KernelConnection;
struct ObjectHandle;
struct QHandle;
struct QMgrAttrs;

/* Verb kinds of the performance-event routines. */
#define kqiPERF_PUT 2
#define kqiPERF_GET 3

/* Kinds of the start and stop events. */
#define kqiEVENT_START 4
#define kqiEVENT_STOP_CONTROLLED 5
#define kqiEVENT_STOP_IMMEDIATE 6

/* Report kinds of the event puts (kqiPut1Report). */
#define kqiREPORT_ERROR_EVENT 5
#define kqiREPORT_PERFORMANCE_EVENT 6
#define kqiREPORT_QMGR_MESSAGE 8

#define kqiQMGR_EVENT_QUEUE "SYSTEM.ADMIN.QMGR.EVENT"
#define kqiPERFM_EVENT_QUEUE "SYSTEM.ADMIN.PERFM.EVENT"
#define kqiEVENT_FORMAT "KJEVENT "

/* Commands of the event header. */
#define kqiCMD_QMGR_EVENT 44
#define kqiCMD_PERFM_EVENT 45

/* The largest error-event body: the header and at most nine parameters of up to 68 bytes. */
#define kqiEVENT_BODY_MAX 1024

/*
 * Raises the queue-manager error event the connection's record describes:
 * 0 when the guard is set, the record holds no reason or its reason is of no
 * class; 0x00807312 when the class is switched off; else the put's outcome.
 * The record's reason is cleared in every case but the first.
 */
KJM_EXPORT ReturnCode kqiErrorEvent(DapContext *context, struct KernelConnection *connection,
                                    struct ObjectHandle *handle, uint32_t reserved) KJM_NOEXCEPT;
/* The header and parameters of the record's error event into body (kqiEVENT_BODY_MAX bytes). Returns 0. */
KJM_EXPORT ReturnCode kqiErrorEventFields(const struct EventRecord *record, void *body, int32_t *length) KJM_NOEXCEPT;
/*
 * The connect-not-authorized event of a refused connect: through an internal
 * connection with the refused application's name, token and process id.
 * Returns 0.
 */
KJM_EXPORT ReturnCode kqiConAuthorityEvent(DapContext *context, const char userIdentifier[12], const char applName[28],
                                           const uint8_t accountingToken[32], int32_t processId,
                                           const char qmName[48]) KJM_NOEXCEPT;
/*
 * Under the queue lock, after a put (kind 2) or get (kind 3) with the
 * outcome: records in the handle which performance events it causes and
 * writes the queue's re-armed attributes and reset statistics. Returns 0.
 */
KJM_EXPORT ReturnCode kqiSetPerformanceEvent(DapContext *context, struct KernelConnection *connection,
                                             struct ObjectHandle *handle, struct QHandle *qh, int32_t kind,
                                             ReturnCode outcome) KJM_NOEXCEPT;
/* With no queue lock held: puts the handle's pending performance events. 0 or a stop code. */
KJM_EXPORT ReturnCode kqiPerformanceEvent(DapContext *context, struct KernelConnection *connection,
                                          struct ObjectHandle *handle, int32_t reserved) KJM_NOEXCEPT;
/* Puts the start (4) or stop (5 controlled, 6 immediate) event through the connection: the put's outcome. */
KJM_EXPORT ReturnCode kpiStartStopEvent_internal(DapContext *context, zsqKernelHandle hconn, int32_t kind) KJM_NOEXCEPT;
/* The stop event through a connection of its own: 0, 0x00807312 (switched off), 0x20800893 or a stop code. */
KJM_EXPORT ReturnCode kpiStartStopEvent(DapContext *context, int32_t kind) KJM_NOEXCEPT;
/*
 * Puts one message of the queue manager's own on the named queue (48
 * characters) of this queue manager, outside any unit of work, through a
 * connection of its own: 0, or 0x20800893 when it could not connect. The
 * put's own outcome is not returned.
 */
KJM_EXPORT ReturnCode kpiPutQmgrMessage(DapContext *context, const char *queue, const char *format, const void *body,
                                        uint32_t length, uint32_t persistence, uint32_t priority) KJM_NOEXCEPT;

KJM_END_C

#endif
