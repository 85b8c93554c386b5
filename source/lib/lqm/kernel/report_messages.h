/*
 * The kernel's own messages to other queues: confirm-on-arrival,
 * confirm-on-delivery and expiry reports, and dead-letter messages behind
 * their KJDLH header. Each runs on the connection's thread and holds no queue
 * lock when it starts; the connection's identity is replaced only around the
 * open of the report's destination.
 */
#ifndef LQM_KERNEL_REPORT_MESSAGES_H
#define LQM_KERNEL_REPORT_MESSAGES_H

#include "kernel_interface.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

struct KernelConnection;
struct ObjectHandle;

/* Report kinds; 4 and above are the queue manager's messages that are not reports. */
#define kqiREPORT_ARRIVAL 1
#define kqiREPORT_DELIVERY 2
#define kqiREPORT_EXPIRY 3
#define kqiREPORT_DEAD_LETTER 4

/* KJDLH, the dead-letter header (little-endian integers). */
typedef struct KJDLH {
  char StrucId[4];
  int32_t Version;
  int32_t Reason;
  char DestQName[48];
  char DestQMgrName[48];
  int32_t Encoding;
  int32_t CodedCharSetId;
  char Format[8];
  int32_t PutApplType;
  char PutApplName[28];
  char PutDate[8];
  char PutTime[8];
} KJDLH;
#define kqiDLH_LENGTH 172
#define kqiDLH_ENCODING 546
/* The reason a dead-letter header records for a code it cannot hold. */
#define kqiDLH_REASON_OTHER 2195

/*
 * The number of bytes of the data a report carries for the descriptor's
 * report options under the mask: none, all, or the first 100 bytes of the
 * application data behind the chain of "KJH" headers at its front. A header
 * whose length is below the header's minimum ends the walk. Returns 0.
 */
KJM_EXPORT ReturnCode kqiQueryReportLen(DapContext *context, struct KernelConnection *connection, const KJMD *msgDesc,
                                        int32_t dataLength, uint32_t mask, const void *data,
                                        int32_t *reportLength) KJM_NOEXCEPT;
/* The report descriptor (kinds 1 to 3) for the reported message's descriptor. Returns 0. */
KJM_EXPORT ReturnCode kqiSetReportMD(struct KernelConnection *connection, DapContext *context, const KJMD *reported,
                                     KJMD *report, int32_t kind) KJM_NOEXCEPT;
/*
 * The expiry of a report of the kind: -1, or for kinds 1 and 2 what
 * KJCOAEXPIRY or KJCODEXPIRY says ("R": the reported message's expiry; a
 * decimal number; 0, a number out of range or text that is no number: -1).
 */
KJM_EXPORT int32_t kqiReportExpiry(int32_t kind, int32_t reportedExpiry) KJM_NOEXCEPT;
/*
 * Puts one report, or one queue-manager message of kind 4 or above, to the
 * named queue. A report that cannot be put goes to the dead-letter queue.
 */
KJM_EXPORT ReturnCode kqiPut1Report(DapContext *context, struct KernelConnection *connection,
                                    struct ObjectHandle *handle, const char replyToQ[48], const char replyToQMgr[48],
                                    MessageHeader *report, uint32_t unitOfWork, int32_t kind, int32_t dataLength,
                                    const void *data, int32_t reportFlag) KJM_NOEXCEPT;
/*
 * Puts the undeliverable message behind a KJDLH to the queue manager's
 * dead-letter queue (the header's descriptor becomes the dead-letter one).
 * 0x00807311 when none is defined, 0x10007306 when it is no local queue
 * reached directly, else the put's outcome.
 */
KJM_EXPORT ReturnCode kqiPut1DeadLetter(DapContext *context, struct KernelConnection *connection,
                                        const char destQName[48], const char destQMgrName[48], MessageHeader *header,
                                        KernelPutOptions *putOpts, int32_t dataLength, const void *data,
                                        int32_t reason) KJM_NOEXCEPT;
/* The reason a dead-letter header records for a code: its low 16 bits, 2195 above 4095. */
KJM_EXPORT int32_t kqiDeadLetterReason(int32_t code) KJM_NOEXCEPT;
/* Writes the message to the error log, the reason and the queue and queue-manager names (each cut
   at its first blank) as inserts. */
KJM_EXPORT void kqiDisplayQueueMessage(DapContext *context, ReturnCode message, int32_t reason, const char q[48],
                                       const char qmgr[48]) KJM_NOEXCEPT;
/* The number of path steps in use (at most 5); 0x20800893 after a report when the first is not. */
KJM_EXPORT ReturnCode kqiQueryQPathLen(struct ObjectHandle *handle, int32_t *count) KJM_NOEXCEPT;

/*
 * One report (kind 1 or 3) per destination of a distribution list, all to
 * the reported message's reply-to queue in one list put: count records of
 * the given put-message fields supply each report's identifiers. A report
 * that cannot be put goes to the dead-letter queue with the list's code.
 * Returns the list put's code, or the list's failure (a stop code from a
 * dead-letter put first).
 */
KJM_EXPORT ReturnCode kqiPut1ReportList(DapContext *context, struct KernelConnection *connection,
                                        struct ObjectHandle *handle, int32_t count, uint32_t fields,
                                        const uint8_t *records, const KJMD *reported, uint32_t unitOfWork,
                                        int32_t kind, int32_t dataLength, const void *data) KJM_NOEXCEPT;
/*
 * The same reports, one put-one each (order 0: each built from the reported
 * descriptor with its destination's record; order 1: from the reported
 * descriptor alone). The last put's outcome.
 */
KJM_EXPORT ReturnCode kqiPut1ReportListErr(DapContext *context, struct KernelConnection *connection,
                                           struct ObjectHandle *handle, int32_t count, uint32_t fields,
                                           const uint8_t *records, const KJMD *reported, uint32_t unitOfWork,
                                           int32_t kind, int32_t dataLength, const void *data,
                                           int32_t order) KJM_NOEXCEPT;
/*
 * The expiry reports of an expired message whose data starts with a
 * distribution header: one per destination it names, identified as the
 * header's records and the report options say. The data is what the get
 * holds of the message; a header that does not fit it gets one expiry
 * report for the message as a whole.
 */
KJM_EXPORT ReturnCode kqiPut1ExpiryList(DapContext *context, struct KernelConnection *connection,
                                        struct ObjectHandle *handle, const KJMD *msgDesc, int32_t dataLength,
                                        const void *data) KJM_NOEXCEPT;

KJM_END_C

#endif
