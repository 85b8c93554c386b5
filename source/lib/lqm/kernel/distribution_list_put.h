/*
 * The distribution-list put: one message to every destination a list handle
 * opened. The message is checked once; destinations that reach one
 * transmission queue with the distribution-list attribute share one stored
 * message that names them all in a KJDH (put_message_records.h), split over
 * several such messages when one header would make the message too large;
 * every other destination gets a message of its own. Each destination's
 * outcome goes into its response record; the list's outcome is the common
 * one, or the multiple-reasons code when they differ.
 *
 * The destinations of a list handle (object_handles.h): the handles chained
 * through NextInList in the order of the caller's object records (IndexInList
 * the record's position, ListCount the number of records), and, built at the
 * open, the chains through NextForSameQueue of destinations on one
 * transmission queue that takes distribution lists. What one put decides per
 * destination (its check's result, whether it leads a shared message or
 * travels alone, the message it travels in, its group identifier) lives in
 * the put's private table, never in the handles.
 *
 * Records written: the caller's put-message records (the identifiers used)
 * and response records; each destination's put group state.
 *
 * Locks: none of its own; each message's store step locks its target queue.
 * A process that dies part-way has put some destinations' messages and not
 * the others', as independent puts would.
 */
#ifndef LQM_KERNEL_DISTRIBUTION_LIST_PUT_H
#define LQM_KERNEL_DISTRIBUTION_LIST_PUT_H

#include "kernel_interface.h"

KJM_BEGIN_C

struct KernelConnection;
struct ObjectHandle;

/*
 * The put to every destination of the list handle; put1 non-zero for
 * put-one and the queue manager's own report lists (the response records
 * hold the open's outcome of destinations that did not open; no group state
 * is kept), reportFlag 1 for the queue manager's reports. Sets CompCode and
 * Reason, the destination counts, the response records and the put-message
 * records' identifiers; returns the overall code.
 */
KJM_EXPORT ReturnCode kqiPutList(DapContext *context, int32_t put1, struct KernelConnection *connection,
                                 struct ObjectHandle *handle, MessageHeader *header, KernelPutOptions *putOpts,
                                 int32_t bufferLength, void *buffer, int32_t reportFlag, int32_t *pCompCode,
                                 int32_t *pReason, void *putMsgRecords, KJRR *responses) KJM_NOEXCEPT;

/*
 * How many destinations one message may carry when n destinations share a
 * transmission queue whose messages may be maxLength bytes (the smaller of
 * the queue's and the queue manager's): *count in n, out the number per
 * message; *segment 1 when the messages will be cut into segments. The
 * header cost per destination is 96 + the record length of the put options'
 * fields. Always returns 0.
 */
KJM_EXPORT ReturnCode kqiCalcMsgSplitForList(int32_t maxLength, const KJMD *msgDesc, uint32_t recordFields,
                                             int32_t *count, int32_t *segment, const void *data,
                                             int32_t dataLength) KJM_NOEXCEPT;
/*
 * The length of the largest header or command-format structure at the front
 * of the data (at least 16): what a segment of the message must hold whole.
 * Reads only within the data.
 */
KJM_EXPORT uint32_t kqiLargestFrontHeader(const KJMD *msgDesc, const void *data, int32_t dataLength) KJM_NOEXCEPT;

KJM_END_C

#endif
