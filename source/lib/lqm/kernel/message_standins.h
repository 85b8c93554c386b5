/*
 * Stand-ins for the kernel's own parts that put and get call before those
 * parts are built, each in the form its part gives it, so that each goes as
 * a whole when its part arrives. None answers a request an application can
 * make with a code that breaks its connection or with a first-failure
 * report:
 *
 *   - distribution-list put: an application's distribution list is refused
 *     at its open and its put-one (kqiDistListsRefused, reason 2044, the
 *     object descriptor's record count); the lists the queue manager opens
 *     for its own reports get the message on each destination by itself,
 *     never one shared message with a distribution header;
 *   - segmentation and groups on put: every put is a single message; a put
 *     in logical order is refused (reason 2046, options error), the size
 *     check counts the whole message even when it may be segmented (nothing
 *     would cut it), the descriptor is left as given and the handle's put
 *     state is not kept;
 *   - transmission headers: a message for another queue manager gets a
 *     transmission header with its destination and descriptor, but no
 *     descriptor extension, and its MessageHeader keeps the message's own
 *     descriptor; the dead-letter copy of a segment is not made; the cluster
 *     transmission queue cannot be opened (reason 2085, as for a queue that
 *     is not there);
 *   - cluster choice at put and channel starts: no handle is cluster-remote
 *     or chooses at each put (cluster resolution finds nothing), so these
 *     only answer as for a queue manager that needs nothing.
 *
 * Nothing here keeps state or takes a lock.
 */
#ifndef LQM_KERNEL_MESSAGE_STANDINS_H
#define LQM_KERNEL_MESSAGE_STANDINS_H

#include "kernel_interface.h"
#include "shared_memory_handles.h"
#include "lqm/kernel/report_messages.h"
#include "lqm/kernel/events.h"

KJM_BEGIN_C

struct KernelConnection;
struct ObjectHandle;
struct QHandle;

/* ---- distribution-list put ------------------------------------------------------ */

/*
 * The put to every destination of a list handle: each destination by itself
 * (its put-message record into the descriptor, the identifiers used back into
 * the record), response records, destination counts and the overall code
 * (the common one, or 0x10800858 / 0x20800858 when they differ). Sets CompCode
 * and Reason and returns the overall code.
 */
KJM_EXPORT ReturnCode kqiPutList(DapContext *context, int32_t put1, struct KernelConnection *connection,
                                 struct ObjectHandle *handle, MessageHeader *header, KernelPutOptions *putOpts,
                                 int32_t bufferLength, void *buffer, int32_t reportFlag, int32_t *pCompCode,
                                 int32_t *pReason, void *putMsgRecords, KJRR *responses) KJM_NOEXCEPT;
/* An application's open or put-one of a distribution list: 0x208007FC until the list put is built. */
KJM_EXPORT ReturnCode kqiDistListsRefused(void) KJM_NOEXCEPT;

/* ---- segmentation and groups on put ------------------------------------------------ */

KJM_EXPORT ReturnCode kqiValidatePutGroupSegInfo(struct ObjectHandle *handle, KernelPutOptions *putOpts,
                                                 KJMD *msgDesc) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiSetMDForGroupSegPut(struct ObjectHandle *handle, KernelPutOptions *putOpts,
                                             KJMD *msgDesc) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiUpdatePutGroupSegState(struct ObjectHandle *handle, uint32_t putOptions,
                                                const KJMD *msgDesc, int32_t keepGroup,
                                                int32_t dataLength) KJM_NOEXCEPT;
/* The length the size check holds against the maxima: the whole buffer, as no put is segmented yet. */
KJM_EXPORT int64_t kqiLengthToCheck(const KJMD *msgDesc, int32_t largestHeader, int32_t bufferLength) KJM_NOEXCEPT;

/* ---- transmission headers ------------------------------------------------------------ */

/* *mde: the 72-byte descriptor extension made for the transmission queue, or null. */
KJM_EXPORT ReturnCode kqiPrepareXmitMsg(struct ObjectHandle *handle, DapContext *context, void *xqh, KJMD *msgDesc,
                                        void **mde) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiTidyUpXmitMsg(struct ObjectHandle *handle, DapContext *context, void *xqh, KJMD *msgDesc,
                                       void **mde) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiCreateDLHWithMDE(KJMD *msgDesc, const void *data, int32_t dataLength,
                                          void **copy) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiOpenSysClusXQ(DapContext *context, struct KernelConnection *connection) KJM_NOEXCEPT;

/* ---- cluster choice at put ------------------------------------------------------------ */

KJM_EXPORT ReturnCode kqiFastnetSetResolvedQ(DapContext *context, struct KernelConnection *connection,
                                             struct ObjectHandle *handle, int32_t underSyncpoint, KJMD *msgDesc,
                                             int32_t length, void *data) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiFastnetSetCorrelId(struct ObjectHandle *handle, KJMD *msgDesc) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiFastnetAddQmgr(struct KernelConnection *connection, void *qmgrRecord) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiFastnetStartChannel(DapContext *context, struct KernelConnection *connection,
                                             void *qmgrRecord) KJM_NOEXCEPT;
/* Awaited of the repository requests; object administration declares it too. */
KJM_EXPORT ReturnCode kqiSetRefreshBit(DapContext *context, struct KernelConnection *connection, const char name[48],
                                       uint32_t kind) KJM_NOEXCEPT;

KJM_END_C

#endif
