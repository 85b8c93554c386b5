/*
 * The server-side call checks: one routine per verb of the call interface,
 * called by the agent thread for each request an application sends and by the
 * in-process interface directly. Each verifies the caller's handles against
 * the connection and object tables, checks the public structures and options
 * in a fixed order, turns names and fields into the form the kernel expects,
 * calls one kernel entry point and copies back what the kernel returns.
 *
 * Every verb takes the caller's DapContext first and CompCode and Reason last,
 * sets both to 0 first, and runs each check only while CompCode is still 0;
 * the first failing check sets CompCode 2 and its Reason and the kernel is not
 * called. The stop codes 0x40406109 and 0x40406110 become CompCode 2 and
 * Reason 2195 (0x40406110 also sets the queue manager's status to ending
 * preemptively), except in zsqBrowseUnlock. The verbs return the final Reason;
 * zsqKJCONN returns 0 when CompCode is 0 or 1.
 *
 * Handles are the 32-bit values of the tables (connection_tables.h). A verb
 * accepts only the connection handle of the caller's own connection, the one
 * its DapContext was connected on (2018 otherwise): the table is the whole
 * process's, and one connection's caller must not act on another's. A
 * connection whose caller is trusted (a connection the server made for itself)
 * skips the structure and option checks marked for untrusted callers; its
 * handles are still resolved, since only a resolved handle leads to the
 * kernel's handle. The options word a call passes never grants that trust.
 * The structures are full-size: an object descriptor of version 3, a message
 * descriptor of version 2, the option structures in their latest version.
 *
 * The open, put-one and scratch-pad open read MaxHandles from the queue
 * manager object's attribute record, which the session anchor names; when it
 * cannot be read the call fails with 2195 after a first-failure report.
 */
#ifndef CALL_CHECKS_H
#define CALL_CHECKS_H

#include "connection_tables.h"
#include "kernel_interface.h"
#include "kjmc.h"
#include "session_anchor.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* The data length from which a message in transmission-queue format is checked. */
#define zsqXMIT_HEADER_LENGTH 428
#define zsqXMIT_FORMAT "KJXMIT  "
/* Where the transmission-queue header's embedded message descriptor starts. */
#define zsqXMIT_EMBEDDED_MD_OFFSET 104

/*
 * connectionKind: zsqCONN_KIND_AGENT or zsqCONN_KIND_IN_PROCESS. The user
 * identifier is blank-padded in place; the application name is padded in a
 * copy. On CompCode 0 or 1 *pHconn receives the new connection's handle and
 * the context points at its PerConnData; otherwise neither changes.
 */
KJM_EXPORT int32_t zsqKJCONN(DapContext *context, uint32_t connectionKind, char userIdentifier[12], uint32_t userId,
                             const char applName[28], const uint8_t accountingToken[32], int32_t applType,
                             int32_t further, const char qmName[48], uint32_t options, uint32_t connectValue,
                             uint32_t *pHconn, void *furtherOut, int32_t *pCompCode,
                             int32_t *pReason) KJM_NOEXCEPT;
/* commit: non-zero commits the open unit of work, zero backs it out. A
   successful disconnect sets *pHconn to the closed value. */
KJM_EXPORT int32_t zsqKJDISC(DapContext *context, uint32_t *pHconn, int32_t commit, int32_t *pCompCode,
                             int32_t *pReason) KJM_NOEXCEPT;
/* qmStatus: the status word as the caller last read it (the in-process
   interface passes 2). On CompCode 0 or 1 *pHobj receives the object handle. */
KJM_EXPORT int32_t zsqKJOPEN(DapContext *context, uint32_t hconn, uint32_t options, KJOD *objDesc,
                             KJOR *objectRecords, KJRR *responseRecords, int32_t openOptions, uint32_t *pHobj,
                             uint32_t qmStatus, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/* A successful close sets *pHobj to the closed value. */
KJM_EXPORT int32_t zsqKJCLOSE(DapContext *context, uint32_t hconn, uint32_t *pHobj, int32_t closeOptions,
                              int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqKJGET(DapContext *context, uint32_t hconn, uint32_t options, uint32_t hobj, KJMD *msgDesc,
                            KJGMO *getOpts, void *buffer, int32_t bufferLength, int32_t *pDataLength,
                            uint32_t qmStatus, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqKJPUT(DapContext *context, uint32_t hconn, uint32_t options, uint32_t hobj, KJMD *msgDesc,
                            KJPMO *putOpts, void *putMsgRecords, KJRR *responseRecords, int32_t bufferLength,
                            void *buffer, uint32_t qmStatus, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/* uuid, originName and offsetWord are the kernel's and are only passed on. */
KJM_EXPORT int32_t zsqKJPUT1(DapContext *context, uint32_t hconn, uint32_t options, char uuid[48],
                             char originName[48], int32_t *offsetWord, KJOD *objDesc, KJMD *msgDesc,
                             KJPMO *putOpts, KJOR *objectRecords, void *putMsgRecords, KJRR *responseRecords,
                             int32_t bufferLength, void *buffer, uint32_t qmStatus, int32_t *pCompCode,
                             int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqKJINQ(DapContext *context, uint32_t hconn, uint32_t hobj, int32_t selectorCount,
                            int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength,
                            char *charAttrs, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqKJSET(DapContext *context, uint32_t hconn, uint32_t hobj, int32_t selectorCount,
                            int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength,
                            char *charAttrs, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqKJCMIT(DapContext *context, uint32_t hconn, int32_t *pCompCode,
                             int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqKJBACK(DapContext *context, uint32_t hconn, int32_t *pCompCode,
                             int32_t *pReason) KJM_NOEXCEPT;
/* The values are the kernel begin's; unused is not looked at. */
KJM_EXPORT int32_t zsqKJBEGIN(DapContext *context, uint32_t hconn, int32_t count, const int32_t *rmids,
                              XID *xid, int32_t *startedCount, int32_t *startedRmids, uint32_t unused,
                              int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/* The get options are checked but not passed on. A stop code reaches the
   caller unchanged as the Reason. */
KJM_EXPORT int32_t zsqBrowseUnlock(DapContext *context, uint32_t hconn, uint32_t hobj, const KJGMO *getOpts,
                                   int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqXAParticipantFailure(DapContext *context, uint32_t hconn, int32_t abandon, int32_t count,
                                           const int32_t *rmids, int32_t *pCompCode,
                                           int32_t *pReason) KJM_NOEXCEPT;

/*
 * The kernel's form of a put: the descriptor goes into the header with its
 * character fields blank-padded from their first NUL, the put options into
 * *putParams; the context object's kernel handle when the options pass
 * context. Sets CompCode and Reason to 0 and returns 0.
 */
KJM_EXPORT int32_t zsqSetKernelPutParams(const KJPMO *putOpts, const KJMD *msgDesc, MessageHeader *header,
                                         KernelPutOptions *putParams, const PerConnObject *contextObj,
                                         int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/*
 * Copies what the kernel put set back into the caller's structures: resolved
 * names and destination counts into the put options, the message and
 * correlation identifiers, the reply-to queue manager (a blank one resolved)
 * and the fields from the user identifier on into the descriptor, keeping the
 * caller's message flags. Returns 0.
 */
KJM_EXPORT int32_t zsqUpdateApplMsgDesc(KJMD *msgDesc, KJPMO *putOpts, const MessageHeader *header,
                                        const KernelPutOptions *putParams) KJM_NOEXCEPT;

/* Kinds of zsqInqSetDef. */
#define zsqINQSET_KJINQ 0u
#define zsqINQSET_KJSET 1u
#define zsqINQSET_INQUIRE 2u
#define zsqINQSET_SET 3u
#define zsqINQSET_DEFINE 4u
#define zsqINQSET_DELETE 5u
#define zsqINQSET_PURGE 6u
/* The most selectors one inquire, set or define may carry. */
#define zsqMAX_SELECTORS 256

/*
 * The shared attribute and definition path. Kinds 0 and 1 act on the open
 * object hobj of the connection; kinds 2 to 6 on the object the selector
 * names (copied before it is checked). likeName, option and attrErrors are
 * read only by the kinds that take them. The connection is verified by the
 * caller. Returns the final Reason.
 */
KJM_EXPORT int32_t zsqInqSetDef(DapContext *context, uint32_t kind, PerConnData *pPCD, uint32_t hobj,
                                const ObjectSelector *selector, int32_t option, const char *likeName,
                                int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
                                int32_t *intAttrs, int32_t charAttrLength, char *charAttrs, int32_t *attrErrors,
                                const char qmName[48], int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;

KJM_END_C

#endif
