/*
 * The server side of the internal-service verbs: what the queue manager's own
 * administration code asks of it (objects named by an ObjectSelector, media
 * images, scratch pads, transaction listing and resolution, authority
 * administration, adopting a user, creating and deleting a queue manager).
 *
 * Like the call checks (call_checks.h) every verb takes the caller's
 * DapContext first and CompCode and Reason last, sets both to 0, runs its
 * checks in a fixed order while CompCode is 0, calls the kernel only when every
 * check passed, turns the stop codes into CompCode 2 and Reason 2195 (0x40406110
 * also ends the queue manager preemptively) and returns the final Reason.
 * Connection handles are verified against the connection table (2018); the
 * selector is copied in full before it is checked, so the caller's stays as
 * it was. Names are checked after being blank-padded from their first NUL.
 *
 * zsqSPICreateQM and zsqSPIDeleteQM run the kernel under a recovery point: a
 * fault there answers CompCode 2, Reason 0x40406109, which these two do not map.
 */
#ifndef INTERNAL_SERVICE_VERBS_H
#define INTERNAL_SERVICE_VERBS_H

#include "call_checks.h"
#include "kernel_interface.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* Options of the scratch-pad query: at least one is needed. */
#define zsqPAD_QUERY_OPTIONS 0x3
/* The limits of the numbers a new queue manager is given. */
#define zsqQM_MAX_NUMBER 999999999

/* ---- objects named by a selector ------------------------------------------ */

KJM_EXPORT int32_t zsqSPIDefine(DapContext *context, uint32_t hconn, int32_t option, const ObjectSelector *selector,
                                const char likeName[48], int32_t selectorCount, int32_t *selectors,
                                int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                                int32_t *attrErrors, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqSPIDelete(DapContext *context, uint32_t hconn, const ObjectSelector *selector, int32_t option,
                                int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqSPIPurge(DapContext *context, uint32_t hconn, const ObjectSelector *selector,
                               int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqSPIInq1(DapContext *context, uint32_t hconn, const ObjectSelector *selector,
                              int32_t selectorCount, int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                              int32_t charAttrLength, char *charAttrs, int32_t *pCompCode,
                              int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqSPISet1(DapContext *context, uint32_t hconn, const ObjectSelector *selector, int32_t option,
                              int32_t selectorCount, int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                              int32_t charAttrLength, char *charAttrs, int32_t *attrErrors, int32_t *pCompCode,
                              int32_t *pReason) KJM_NOEXCEPT;
/* A local queue's performance data into *perf ("LPIP", version 1). */
KJM_EXPORT int32_t zsqSPIPerf1(DapContext *context, uint32_t hconn, const ObjectSelector *selector, PerfRecord *perf,
                               int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqSPIRebuildObject(DapContext *context, uint32_t hconn, const ObjectSelector *selector,
                                       int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqSPIRecordImage(DapContext *context, uint32_t hconn, const ObjectSelector *selector,
                                     int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/* The six values are the kernel's and are only passed on. */
KJM_EXPORT int32_t zsqSPIInqRealName(DapContext *context, uint32_t hconn, const ObjectSelector *selector,
                                     char *name1, int32_t *pLength1, char *name2, int32_t *pLength2, char *kind,
                                     int32_t *pKindLength, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/* Not supported: always CompCode 2, Reason 2195; returns 0. */
KJM_EXPORT int32_t zsqSPIInqKJName(DapContext *context, void *, void *, void *, void *, void *, void *, void *,
                                   void *, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;

/* ---- transactions ------------------------------------------------------------ */

/* Not bound to a connection. The kernel returns 0x10807058 after the last entry. */
KJM_EXPORT int32_t zsqSPIEnquireTransactions(DapContext *context, int32_t bufferLength, int32_t options, void *buffer,
                                             int32_t *pDataLength, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqSPIResolveTransaction(DapContext *context, uint32_t hconn, void *transaction, int32_t action,
                                            int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqSPIInquireResourceMgrs(DapContext *context, int32_t bufferLength, void *buffer,
                                             int32_t *pDataLength, int32_t *pRequiredLength, int32_t *pCompCode,
                                             int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqSPIInquireXATransactions(DapContext *context, int32_t bufferLength, void *buffer,
                                               int32_t options, int32_t *pDataLength, int32_t *pSecond,
                                               int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqSPIDeliverOutcome(DapContext *context, uint32_t tranHigh, uint32_t tranLow, int32_t outcome,
                                        int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqSPIResolveXATransactions(DapContext *context, int32_t *pCompCode,
                                               int32_t *pReason) KJM_NOEXCEPT;
/* Prepares the connection's unit of work. */
KJM_EXPORT int32_t zsqSPIPrepare(DapContext *context, uint32_t hconn, int32_t *pCompCode,
                                 int32_t *pReason) KJM_NOEXCEPT;

/* ---- identity and authority ---------------------------------------------------- */

/* The user identifier of *user is blank-padded in place. */
KJM_EXPORT int32_t zsqSPIAdoptUser(DapContext *context, uint32_t hconn, int32_t flags, UserContext *user,
                                   char *applName, int32_t applType, uint8_t *accountingToken, int32_t checkWord,
                                   int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/* The kernel receives a blank-padded copy of the object name. */
KJM_EXPORT int32_t zsqSPISetObjectAuthority(DapContext *context, uint32_t hconn, char *qmName, void *entity,
                                            int32_t entityType, const char objectName[48], int16_t objectType,
                                            int32_t authority, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqSPIGetObjectAuthority(DapContext *context, uint32_t hconn, char *qmName, void *entity,
                                            int32_t entityType, const char objectName[48], int16_t objectType,
                                            int32_t explicitOnly, int32_t *pAuthority, int32_t *pCompCode,
                                            int32_t *pReason) KJM_NOEXCEPT;

/* ---- scratch pads ------------------------------------------------------------------ */

/* The pad name is blank-padded in place. */
KJM_EXPORT int32_t zsqSPICreateScratchPad(DapContext *context, uint32_t hconn, char name[48], int32_t dataLength,
                                          int32_t records, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqSPIDeleteScratchPad(DapContext *context, uint32_t hconn, const char name[48],
                                          int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/* An open pad counts as one of the connection's handles. On CompCode 0 only,
   *pHpad receives the pad handle (an object handle of the connection). */
KJM_EXPORT int32_t zsqSPIOpenScratchPad(DapContext *context, uint32_t hconn, const char name[48], uint32_t *pHpad,
                                        int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/* A successful close sets *pHpad to the closed value. */
KJM_EXPORT int32_t zsqSPICloseScratchPad(DapContext *context, uint32_t hconn, uint32_t *pHpad, int32_t *pCompCode,
                                         int32_t *pReason) KJM_NOEXCEPT;
/* options: at least one of zsqPAD_QUERY_OPTIONS. */
KJM_EXPORT int32_t zsqSPIQueryScratchPad(DapContext *context, uint32_t hconn, uint32_t hpad, int32_t options,
                                         int32_t *pBufferLength, void *buffer, int32_t *pCompCode,
                                         int32_t *pReason) KJM_NOEXCEPT;
/* kind: 0, 4, 8 or 12. */
KJM_EXPORT int32_t zsqSPIUpdateScratchPad(DapContext *context, uint32_t hconn, uint32_t hpad, int32_t kind,
                                          int32_t bufferLength, void *buffer, int32_t *pCompCode,
                                          int32_t *pReason) KJM_NOEXCEPT;

/* ---- the queue manager itself -------------------------------------------------------- */

/*
 * Creates the queue manager's persistent store. dataRoot is not used; qmPath
 * is the queue manager's directory. The numbers must lie in 1 to 999999999
 * (the trigger interval in 0 to 999999999) and the two queue names must be
 * valid or blank.
 */
KJM_EXPORT int32_t zsqSPICreateQM(DapContext *context, UserContext *creator, const char *dataRoot, char *qmPath,
                                  char qmName[48], char description[64], int32_t triggerInterval,
                                  char deadLetterQName[48], char defXmitQName[48], int32_t maxHandles,
                                  int32_t maxUncommittedMsgs, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/* Removes the queue manager's persistent store; dataRoot is not used. */
KJM_EXPORT int32_t zsqSPIDeleteQM(DapContext *context, const char *dataRoot, char *qmPath, char qmName[48],
                                  int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;

KJM_END_C

#endif
