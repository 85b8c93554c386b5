/*
 * The kernel's entry points that the server-side call checks and
 * internal-service verbs call, with the records they hand over: the message
 * header, the kernel put options, the object selector, the performance record,
 * the user context and the XA transaction identifier.
 *
 * The kernel lives in this library too but is built on its own; until it is,
 * these entry points stay undefined in libkjml, which names no other library as
 * needed, and resolve in the program that loads it.
 *
 * Every entry point takes the caller's DapContext first and, unless a line
 * says otherwise, ends with the outputs CompCode and Reason. The connection
 * handle is the 44-byte quick-cell handle of the kernel's connection block and
 * the object handle that of its open-object block, both by value unless the
 * argument is an address. Any Reason may be one of the two stop codes
 * 0x40406109 and 0x40406110, which the callers map themselves. Arguments this
 * layer only forwards keep the kernel's meaning.
 */
#ifndef KERNEL_INTERFACE_H
#define KERNEL_INTERFACE_H

#include "connection_tables.h"
#include "kjmc.h"
#include "session_anchor.h"
#include "xcs_types.h"

KJM_BEGIN_C

/*
 * MessageHeader: the internal header that travels with every message between
 * the kernel and the store. The server side fills and reads back only the
 * caller's message descriptor in it.
 *   offset size
 *        0  176  the kernel's and the store's fields
 *      176  364  MsgDesc: the message descriptor, version-2 layout
 */
typedef struct MessageHeader {
  uint8_t Kernel[176];
  KJMD MsgDesc;
} MessageHeader;

/*
 * KernelPutOptions: the kernel's form of the put-message options, built for
 * the kernel put and put-one and read back after them.
 *   offset size
 *        0    4  StrucId, from the put options
 *        4    4  Version, from the put options
 *        8    4  Options, from the put options
 *       12    4  Timeout, from the put options
 *       16   44  Context: the context object's kernel object handle, or the null one
 *       60   12  KnownDestCount, UnknownDestCount, InvalidDestCount: set by the kernel
 *       72   48  ResolvedQName: set by the kernel
 *      120   48  ResolvedQMgrName: set by the kernel
 *      168    4  PutMsgRecFields, from the put options
 *      172    4  RecsPresent, from the put options
 */
typedef struct KernelPutOptions {
  char StrucId[4];
  uint32_t Version;
  uint32_t Options;
  int32_t Timeout;
  zsqKernelHandle Context;
  int32_t KnownDestCount;
  int32_t UnknownDestCount;
  int32_t InvalidDestCount;
  char ResolvedQName[48];
  char ResolvedQMgrName[48];
  uint32_t PutMsgRecFields;
  int32_t RecsPresent;
} KernelPutOptions;

/*
 * UserContext: a user identity as the queue manager keeps it for a connection:
 * the 12-character blank-padded user identifier, then 40 bytes the queue
 * manager passes on unchanged.
 */
typedef struct UserContext {
  char UserIdentifier[12];
  uint8_t Further[40];
} UserContext;

/*
 * ObjectSelector ("LOS ", version 1): names one object for the internal-service
 * verbs; it travels in the request packets.
 *   offset size
 *        0    4  StrucId "LOS "
 *        4    4  Version, 1
 *        8    4  ObjectType: an ObjectType code, or 64 for an object list
 *       12   48  ObjectName: blank-padded; a NUL ends it
 *       60   52  AlternateUser: its user identifier is blank-padded before the
 *                kernel call; the rest passes unchanged
 */
#define zsqOBJECT_SELECTOR_EYE "LOS "
#define zsqOBJECT_SELECTOR_VERSION 1u
typedef struct ObjectSelector {
  char StrucId[4];
  uint32_t Version;
  uint32_t ObjectType;
  char ObjectName[48];
  UserContext AlternateUser;
} ObjectSelector;

/* PerfRecord ("LPIP", version 1): a local queue's performance data, filled by
   the kernel. */
#define zsqPERF_RECORD_EYE "LPIP"
#define zsqPERF_RECORD_VERSION 1u
typedef struct PerfRecord {
  char StrucId[4];
  uint32_t Version;
  int32_t Values[4];
} PerfRecord;

/* XID: the X/Open transaction identifier as the queue manager keeps it. */
#ifndef KJM_XID_DEFINED
#define KJM_XID_DEFINED
typedef struct XID {
  int32_t FormatId;
  int32_t GtridLength;
  int32_t BqualLength;
  char Data[128];
} XID;
#endif

/* Actions of kpiSyncPoint. */
#define kpiSYNC_START 1
#define kpiSYNC_END 2
#define kpiSYNC_PREPARE 3
#define kpiSYNC_COMMIT 4
#define kpiSYNC_ROLLBACK 5
/* The resource-manager identifier that means all resource managers. */
#define kpiALL_RESOURCE_MANAGERS 0x7FFFFFFF

/* Object kinds of kpiKJOPEN: bit 4 when a dynamic queue was made from a model. */
#define kpiKIND_DYNAMIC_QUEUE 4u

/* ---- connections, objects and messages ------------------------------------ */

/* The user id of a connection whose user no operating system call vouched for. */
#define kpiUSER_ID_UNKNOWN 0xFFFFFFFFu

/* userId: the uid the operating system gave for the connecting process (the
   agent's peer, the fast-path process), which alone decides whether the
   connection's own user is an administrator; kpiUSER_ID_UNKNOWN (all ones)
   for the queue manager's internal connections. */
KJM_EXPORT ReturnCode kpiKJCONN(DapContext *context, const char userIdentifier[12], uint32_t userId,
                                const char applName[28], const uint8_t accountingToken[32], int32_t applType,
                                int32_t unused, const char qmName[48], uint32_t connectValue, uint32_t connectOptions,
                                zsqKernelHandle *pHconn, void *further, int32_t *pCompCode,
                                int32_t *pReason) KJM_NOEXCEPT;
/* commit: non-zero commits the connection's open unit of work, zero backs it out. */
KJM_EXPORT ReturnCode kpiKJDISC(DapContext *context, zsqKernelHandle *pHconn, int32_t commit,
                                int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/* The descriptor is a full-size copy whose object type is already the kernel's
   code; *pKind receives the object kind, *pCount the kernel handles opened. */
KJM_EXPORT ReturnCode kpiKJOPEN(DapContext *context, zsqKernelHandle hconn, uint32_t connectOptions,
                                KJOD *objDesc, KJOR *objectRecords, KJRR *responseRecords,
                                int32_t openOptions, zsqKernelHandle *pHobj, uint32_t *pKind,
                                int32_t *pCount, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiKJCLOSE(DapContext *context, zsqKernelHandle hconn, zsqKernelHandle *pHobj,
                                 int32_t closeOptions, int32_t *pCount, int32_t *pCompCode,
                                 int32_t *pReason) KJM_NOEXCEPT;
/* It may change the get options' match options; the caller restores them. */
KJM_EXPORT ReturnCode kpiKJGET(DapContext *context, zsqKernelHandle hconn, uint32_t connectOptions,
                               zsqKernelHandle hobj, MessageHeader *header, KJGMO *getOpts,
                               int32_t bufferLength, void *buffer, int32_t *pDataLength,
                               int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiBrowseUnlock(DapContext *context, zsqKernelHandle hconn, zsqKernelHandle hobj,
                                      int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiKJPUT(DapContext *context, zsqKernelHandle hconn, uint32_t connectOptions,
                               zsqKernelHandle hobj, MessageHeader *header, KernelPutOptions *putOpts,
                               int32_t bufferLength, void *buffer, int32_t *pCompCode, int32_t *pReason,
                               void *putMsgRecords, KJRR *responseRecords) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiKJPUT1(DapContext *context, zsqKernelHandle hconn, uint32_t connectOptions,
                                char uuid[48], char originName[48], int32_t *offsetWord, KJOD *objDesc,
                                MessageHeader *header, KernelPutOptions *putOpts, int32_t bufferLength,
                                void *buffer, int32_t *pCompCode, int32_t *pReason, KJOR *objectRecords,
                                void *putMsgRecords, KJRR *responseRecords) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiKJINQ(DapContext *context, zsqKernelHandle hconn, zsqKernelHandle hobj,
                               int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
                               int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                               int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiKJSET(DapContext *context, zsqKernelHandle hconn, zsqKernelHandle hobj,
                               int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
                               int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                               int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;

/* ---- units of work -------------------------------------------------------- */

/* For the XA actions the result is an XA return code; commit, back out and
   prepare report through CompCode and Reason. */
KJM_EXPORT int32_t kpiSyncPoint(DapContext *context, zsqKernelHandle *pHconn, XID *xid, int32_t rmid,
                                int32_t flags, int32_t action, int32_t *pCompCode,
                                int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiKJBEGIN(DapContext *context, zsqKernelHandle hconn, int32_t count,
                                 const int32_t *rmids, XID *xid, int32_t *startedCount,
                                 int32_t *startedRmids, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiXAParticipantFailure(DapContext *context, zsqKernelHandle hconn, int32_t abandon,
                                              int32_t count, const int32_t *rmids, int32_t *pCompCode,
                                              int32_t *pReason) KJM_NOEXCEPT;
/* Backs out or abandons the connection's units of work, disconnects and frees
   its kernel resources. */
KJM_EXPORT ReturnCode kpiTerminate(DapContext *context, zsqKernelHandle *pHconn, int32_t *pCompCode,
                                   int32_t *pReason) KJM_NOEXCEPT;
/* Returns 0x10807058 (lrcW_S_END_OF_LIST) when no more entries follow. */
KJM_EXPORT ReturnCode kpiEnquireTransactions(DapContext *context, int32_t zero, int32_t bufferLength,
                                             int32_t options, void *buffer, int32_t *pDataLength,
                                             int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiResolveTransaction(DapContext *context, zsqKernelHandle hconn, void *transaction,
                                            int32_t action, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiInquireResourceMgrs(DapContext *context, int32_t bufferLength, void *buffer,
                                             int32_t *pDataLength, int32_t *pRequiredLength,
                                             int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiInquireXATransactions(DapContext *context, int32_t bufferLength, void *buffer,
                                               int32_t options, int32_t *pDataLength, int32_t *pSecond,
                                               int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiDeliverOutcome(DapContext *context, uint32_t tranHigh, uint32_t tranLow,
                                        int32_t outcome, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiResolveXATransactions(DapContext *context, int32_t *pCompCode,
                                               int32_t *pReason) KJM_NOEXCEPT;

/* ---- identity and authority ----------------------------------------------- */

KJM_EXPORT ReturnCode kpiSPIAdoptUser(DapContext *context, zsqKernelHandle hconn, int32_t flags,
                                      UserContext *user, char *applName, int32_t applType,
                                      uint8_t *accountingToken, int32_t checkWord, int32_t *pCompCode,
                                      int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiSetObjectAuthority(DapContext *context, zsqKernelHandle hconn, char *qmName,
                                            void *entity, int32_t entityType, char objectName[48],
                                            int16_t objectType, int32_t authority, int32_t *pCompCode,
                                            int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiGetObjectAuthority(DapContext *context, zsqKernelHandle hconn, char *qmName,
                                            void *entity, int32_t entityType, char objectName[48],
                                            int16_t objectType, int32_t explicitOnly, int32_t *pAuthority,
                                            int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;

/* ---- object administration ------------------------------------------------- */

KJM_EXPORT ReturnCode kpiSPIInq1(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                 int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
                                 int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                                 int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiSPISet1(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                 int32_t option, int32_t selectorCount, int32_t *selectors,
                                 int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength,
                                 char *charAttrs, int32_t *attrErrors, int32_t *pCompCode,
                                 int32_t *pReason) KJM_NOEXCEPT;
/* Object type 64 defines an object list. */
KJM_EXPORT ReturnCode kpiSPIDefine(DapContext *context, zsqKernelHandle hconn, int32_t option,
                                   ObjectSelector *selector, char likeName[48], int32_t selectorCount,
                                   int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                                   int32_t charAttrLength, char *charAttrs, int32_t *attrErrors,
                                   int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiSPIDelete(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                   int32_t option, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiSPIPurge(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                  int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/* Returns a local queue's performance data in the record and resets the counters. */
KJM_EXPORT ReturnCode kpiSPIPerf1(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                  PerfRecord *perf, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiSPIRebuildObject(DapContext *context, zsqKernelHandle hconn,
                                          ObjectSelector *selector, int32_t *pCompCode,
                                          int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiSPIRecordImage(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                        int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiSPIInqRealName(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                        char *name1, int32_t *pLength1, char *name2, int32_t *pLength2,
                                        char *kind, int32_t *pKindLength, int32_t *pCompCode,
                                        int32_t *pReason) KJM_NOEXCEPT;
/* The object stored under the two file names (each up to its length or first blank); the server side refuses
   the request, so only the queue manager's own code reaches it. */
KJM_EXPORT ReturnCode kpiSPIInqKJName(DapContext *context, zsqKernelHandle hconn, const char *name1, int32_t length1,
                                      const char *name2, int32_t length2, char objectName[48], int32_t *pObjectType,
                                      int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiSPICreateScratchPad(DapContext *context, zsqKernelHandle hconn, char name[48],
                                             int32_t dataLength, int32_t records, int32_t *pCompCode,
                                             int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiSPIDeleteScratchPad(DapContext *context, zsqKernelHandle hconn, char name[48],
                                             int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/* The descriptor names the pad (object type 512). */
KJM_EXPORT ReturnCode kpiSPIOpenScratchPad(DapContext *context, zsqKernelHandle hconn, KJOD *objDesc,
                                           zsqKernelHandle *pHobj, int32_t *pCompCode,
                                           int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiSPICloseScratchPad(DapContext *context, zsqKernelHandle hconn,
                                            zsqKernelHandle *pHobj, int32_t *pCompCode,
                                            int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiSPIQueryScratchPad(DapContext *context, zsqKernelHandle hconn, zsqKernelHandle hobj,
                                            int32_t options, int32_t *pBufferLength, void *buffer,
                                            int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;
/* kind: 0, 4, 8 or 12. */
KJM_EXPORT ReturnCode kpiSPIUpdateScratchPad(DapContext *context, zsqKernelHandle hconn,
                                             zsqKernelHandle hobj, int32_t kind, int32_t bufferLength,
                                             void *buffer, int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;

/* ---- the queue manager itself ----------------------------------------------- */

/* Creates the queue manager's persistent store with its first attribute record. */
KJM_EXPORT ReturnCode kpiCreateQM(DapContext *context, UserContext *creator, char qmName[48],
                                  char *qmPath, char *startPath, char description[64],
                                  int32_t triggerInterval, char deadLetterQName[48], char defXmitQName[48],
                                  int32_t maxHandles, int32_t maxUncommittedMsgs, int32_t *pCompCode,
                                  int32_t *pReason) KJM_NOEXCEPT;
/* Removes the queue manager's persistent store. */
KJM_EXPORT ReturnCode kpiRemoveQM(DapContext *context, char qmName[48], char *qmPath, char *startPath,
                                  int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(zsqKernelHandle) == 44, "kernel handles are quick-cell handles");
static_assert(sizeof(MessageHeader) == 540 && offsetof(MessageHeader, MsgDesc) == 176, "MessageHeader layout");
static_assert(sizeof(KernelPutOptions) == 176 && offsetof(KernelPutOptions, Context) == 16 &&
                  offsetof(KernelPutOptions, KnownDestCount) == 60 &&
                  offsetof(KernelPutOptions, ResolvedQName) == 72 &&
                  offsetof(KernelPutOptions, ResolvedQMgrName) == 120 &&
                  offsetof(KernelPutOptions, PutMsgRecFields) == 168 &&
                  offsetof(KernelPutOptions, RecsPresent) == 172,
              "KernelPutOptions layout");
static_assert(sizeof(UserContext) == 52, "UserContext layout");
static_assert(sizeof(ObjectSelector) == 112 && offsetof(ObjectSelector, ObjectType) == 8 &&
                  offsetof(ObjectSelector, ObjectName) == 12 && offsetof(ObjectSelector, AlternateUser) == 60,
              "ObjectSelector layout");
static_assert(sizeof(PerfRecord) == 24, "PerfRecord layout");
static_assert(sizeof(XID) == 140, "XID layout");
static_assert(std::is_standard_layout_v<KernelPutOptions> && std::is_standard_layout_v<ObjectSelector> &&
                  std::is_standard_layout_v<MessageHeader>,
              "records handed over are plain");
#endif

#endif
