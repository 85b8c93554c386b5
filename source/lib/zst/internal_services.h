/*
 * The internal service interface of the application library: the lpiSPI
 * entry points that only the system's own programs call (definition,
 * deletion and purge of objects, inquire and set of one object named by a
 * selector, statistics, media images, file names, transactions, resource
 * managers, adopted identities, authorities, scratch pads, prepare), and the
 * argument lists of the FunctionArray slots 30 to 55 through which each runs.
 *
 * Every entry point takes the connection handle first and CompCode and
 * Reason last, checks the handle and its own parameters in the caller's
 * process and only then calls its slot, with the PCD in place of the handle:
 * over IPC the slot sends one "ZV" request to the agent (service_verbs.cpp of
 * the IPC client), on a fast-path connection it runs the server-side check in
 * this process. The records (ObjectSelector, UserContext, PerfRecord) are
 * those of the server side (zs/kernel_interface.h).
 *
 * Nothing is kept between calls; the connection's block belongs to the
 * calling thread.
 */
#ifndef ZST_INTERNAL_SERVICES_H
#define ZST_INTERNAL_SERVICES_H

#include "connection_blocks.h"
#include "kernel_interface.h"
#include "kjmc.h"

KJM_BEGIN_C

/* Options of define (1 replace), delete (1 with the messages) and set (1 force). */
#define lpiOPTION_NONE 0
#define lpiOPTION_REPLACE 1
#define lpiOPTION_PURGE 1

/*
 * EntityDescriptor ("ZED ", version 1): the principal of an authority
 * request. The pointers are this process's; on this platform they are 8 bytes
 * wide, so the record is 64 bytes where a 4-byte-pointer layout has 56.
 */
#define lpiENTITY_DESCRIPTOR_EYE "ZED "
typedef struct EntityDescriptor {
  char StrucId[4];
  uint32_t Version;
  const char *EntityName; /* NUL-terminated */
  const char *Second;     /* NUL-terminated, or null */
  uint8_t Reserved[40];
} EntityDescriptor;

/* The argument lists of the internal-service slots (the PCD first). */
typedef ReturnCode (*zstSPIDefineFn)(PCD *pcd, int32_t options, ObjectSelector *selector, char likeName[48],
                                     int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
                                     int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                                     int32_t *attrErrors, int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstSPIDeleteFn)(PCD *pcd, ObjectSelector *selector, int32_t options, int32_t *compCode,
                                     int32_t *reason);
typedef ReturnCode (*zstSPIPerf1Fn)(PCD *pcd, ObjectSelector *selector, PerfRecord *perf, int32_t *compCode,
                                    int32_t *reason);
/* Purge, rebuild object and record image. */
typedef ReturnCode (*zstSPISelectorFn)(PCD *pcd, ObjectSelector *selector, int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstSPIInq1Fn)(PCD *pcd, ObjectSelector *selector, int32_t selectorCount, int32_t *selectors,
                                   int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                                   int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstSPISet1Fn)(PCD *pcd, ObjectSelector *selector, int32_t options, int32_t selectorCount,
                                   int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                                   int32_t charAttrLength, char *charAttrs, int32_t *attrErrors, int32_t *compCode,
                                   int32_t *reason);
typedef ReturnCode (*zstSPIInqRealNameFn)(PCD *pcd, ObjectSelector *selector, char *name1, int32_t *length1,
                                          char *name2, int32_t *length2, char *kind, int32_t *kindLength,
                                          int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstSPIInqKJNameFn)(PCD *pcd, const char *fileName1, int32_t length1, const char *fileName2,
                                        int32_t length2, char objectName[48], int32_t *objectType, int32_t *compCode,
                                        int32_t *reason);
typedef ReturnCode (*zstSPIEnquireTransactionsFn)(PCD *pcd, int32_t bufferLength, int32_t options, void *buffer,
                                                  int32_t *dataLength, int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstSPIResolveTransactionFn)(PCD *pcd, void *transaction, int32_t action, int32_t *compCode,
                                                 int32_t *reason);
typedef ReturnCode (*zstSPIInquireResourceMgrsFn)(PCD *pcd, int32_t bufferLength, void *buffer,
                                                  int32_t *dataLength, int32_t *requiredLength, int32_t *compCode,
                                                  int32_t *reason);
typedef ReturnCode (*zstSPIInquireXATransactionsFn)(PCD *pcd, int32_t bufferLength, void *buffer, int32_t options,
                                                    int32_t *dataLength, int32_t *second, int32_t *compCode,
                                                    int32_t *reason);
typedef ReturnCode (*zstSPIDeliverOutcomeFn)(PCD *pcd, uint32_t tranHigh, uint32_t tranLow, int32_t outcome,
                                             int32_t *compCode, int32_t *reason);
/* Resolve global transactions and prepare. */
typedef ReturnCode (*zstSPIPlainFn)(PCD *pcd, int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstSPIAdoptUserFn)(PCD *pcd, int32_t flags, UserContext *user, char applName[28],
                                        int32_t applType, uint8_t *accountingToken, int32_t checkWord,
                                        int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstSPISetObjectAuthorityFn)(PCD *pcd, char qmName[48], EntityDescriptor *entity,
                                                 int32_t entityType, char objectName[48], int32_t objectType,
                                                 int32_t authority, int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstSPIGetObjectAuthorityFn)(PCD *pcd, char qmName[48], EntityDescriptor *entity,
                                                 int32_t entityType, char objectName[48], int32_t objectType,
                                                 int32_t explicitOnly, int32_t *authority, int32_t *compCode,
                                                 int32_t *reason);
typedef ReturnCode (*zstSPICreateScratchPadFn)(PCD *pcd, char name[48], int32_t dataLength, int32_t numRecords,
                                               int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstSPINamedPadFn)(PCD *pcd, char name[48], int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstSPIOpenScratchPadFn)(PCD *pcd, char name[48], KJHOBJ *hobj, int32_t *compCode,
                                             int32_t *reason);
typedef ReturnCode (*zstSPICloseScratchPadFn)(PCD *pcd, KJHOBJ *hobj, int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstSPIQueryScratchPadFn)(PCD *pcd, KJHOBJ hobj, int32_t flags, int32_t *bufferLength,
                                              void *buffer, int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstSPIUpdateScratchPadFn)(PCD *pcd, KJHOBJ hobj, int32_t flags, int32_t bufferLength,
                                               void *buffer, int32_t *compCode, int32_t *reason);

/* The slots, as indices of FunctionArray.Service (slot 30 is index 0). */
enum zstServiceSlot {
  zstSPI_DEFINE = 0,
  zstSPI_DELETE,
  zstSPI_PERF1,
  zstSPI_PURGE,
  zstSPI_INQ1,
  zstSPI_SET1, /* 35 */
  zstSPI_INQ_REAL_NAME,
  zstSPI_INQ_KJ_NAME,
  zstSPI_REBUILD_OBJECT,
  zstSPI_RECORD_IMAGE,
  zstSPI_ENQUIRE_TRANSACTIONS, /* 40 */
  zstSPI_RESOLVE_TRANSACTION,
  zstSPI_INQUIRE_RESOURCE_MGRS,
  zstSPI_INQUIRE_XA_TRANSACTIONS,
  zstSPI_DELIVER_OUTCOME,
  zstSPI_RESOLVE_XA_TRANSACTIONS, /* 45 */
  zstSPI_ADOPT_USER,
  zstSPI_SET_OBJECT_AUTHORITY,
  zstSPI_GET_OBJECT_AUTHORITY,
  zstSPI_CREATE_SCRATCH_PAD,
  zstSPI_DELETE_SCRATCH_PAD, /* 50 */
  zstSPI_OPEN_SCRATCH_PAD,
  zstSPI_CLOSE_SCRATCH_PAD,
  zstSPI_QUERY_SCRATCH_PAD,
  zstSPI_UPDATE_SCRATCH_PAD,
  zstSPI_PREPARE /* 55 */
};

/* ---- the entry points ------------------------------------------------------------- */

KJM_EXPORT void lpiSPIDefine(KJHCONN hconn, int32_t options, ObjectSelector *selector, char likeName[48],
                             int32_t selectorCount, int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                             int32_t charAttrLength, char *charAttrs, int32_t *attrErrors, int32_t *compCode,
                             int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIDelete(KJHCONN hconn, ObjectSelector *selector, int32_t options, int32_t *compCode,
                             int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIPerf1(KJHCONN hconn, ObjectSelector *selector, PerfRecord *perf, int32_t *compCode,
                            int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIPurge(KJHCONN hconn, ObjectSelector *selector, int32_t *compCode,
                            int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIInq1(KJHCONN hconn, ObjectSelector *selector, int32_t selectorCount, int32_t *selectors,
                           int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                           int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPISet1(KJHCONN hconn, ObjectSelector *selector, int32_t options, int32_t selectorCount,
                           int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength,
                           char *charAttrs, int32_t *attrErrors, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIInqRealName(KJHCONN hconn, ObjectSelector *selector, char *name1, int32_t *length1,
                                  char *name2, int32_t *length2, char *kind, int32_t *kindLength, int32_t *compCode,
                                  int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIInqKJName(KJHCONN hconn, const char *fileName1, int32_t length1, const char *fileName2,
                                int32_t length2, char objectName[48], int32_t *objectType, int32_t *compCode,
                                int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIRebuildObject(KJHCONN hconn, ObjectSelector *selector, int32_t *compCode,
                                    int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIRecordImage(KJHCONN hconn, ObjectSelector *selector, int32_t *compCode,
                                  int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIEnquireTransactions(KJHCONN hconn, int32_t bufferLength, int32_t options, void *buffer,
                                          int32_t *dataLength, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIResolveTransaction(KJHCONN hconn, void *transaction, int32_t action, int32_t *compCode,
                                         int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIInquireResourceMgrs(KJHCONN hconn, int32_t bufferLength, void *buffer, int32_t *dataLength,
                                          int32_t *requiredLength, int32_t *compCode,
                                          int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIInquireXATransactions(KJHCONN hconn, int32_t bufferLength, void *buffer, int32_t options,
                                            int32_t *dataLength, int32_t *second, int32_t *compCode,
                                            int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIDeliverOutcome(KJHCONN hconn, uint32_t tranHigh, uint32_t tranLow, int32_t outcome,
                                     int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIResolveXATransactions(KJHCONN hconn, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIAdoptUser(KJHCONN hconn, int32_t flags, UserContext *user, char applName[28],
                                int32_t applType, uint8_t *accountingToken, int32_t checkWord, int32_t *compCode,
                                int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPISetObjectAuthority(KJHCONN hconn, char qmName[48], EntityDescriptor *entity,
                                         int32_t entityType, char objectName[48], int32_t objectType,
                                         int32_t authority, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIGetObjectAuthority(KJHCONN hconn, char qmName[48], EntityDescriptor *entity,
                                         int32_t entityType, char objectName[48], int32_t objectType,
                                         int32_t explicitOnly, int32_t *authority, int32_t *compCode,
                                         int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPICreateScratchPad(KJHCONN hconn, char name[48], int32_t dataLength, int32_t numRecords,
                                       int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIDeleteScratchPad(KJHCONN hconn, char name[48], int32_t *compCode,
                                       int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIOpenScratchPad(KJHCONN hconn, char name[48], KJHOBJ *hobj, int32_t *compCode,
                                     int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPICloseScratchPad(KJHCONN hconn, KJHOBJ *hobj, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIQueryScratchPad(KJHCONN hconn, KJHOBJ hobj, int32_t flags, int32_t *bufferLength, void *buffer,
                                      int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIUpdateScratchPad(KJHCONN hconn, KJHOBJ hobj, int32_t flags, int32_t bufferLength,
                                       void *buffer, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void lpiSPIPrepare(KJHCONN hconn, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/* The connection's subpool (16 bytes); the common services' mini-subpool when the handle names none usable. */
KJM_EXPORT void lpiQueryHpool(KJHCONN hconn, SubpoolHandle *subpool, int32_t *compCode,
                              int32_t *reason) KJM_NOEXCEPT;
/* Whether the connection runs on the fast path (1) or through an agent (0): the binding a connect
   got, which the environment may have kept on the standard one although the fast path was asked for. */
KJM_EXPORT void lpiQueryFastPath(KJHCONN hconn, int32_t *fastPath, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(EntityDescriptor) == 64 && offsetof(EntityDescriptor, EntityName) == 8 &&
                  offsetof(EntityDescriptor, Reserved) == 24,
              "EntityDescriptor: two native pointers and 40 bytes of zeros");
static_assert(zstSPI_PREPARE + 1 == zstSERVICE_SLOTS, "26 internal-service slots");

/* A slot of the table holds the member's function under the table's generic type: these convert
   between the two through the type-free function pointer, as the language allows. */
template <typename Slot>
inline Slot zstServiceSlotAs(zstServiceFn fn) noexcept {
  return reinterpret_cast<Slot>(reinterpret_cast<void (*)()>(fn));
}
template <typename Slot>
inline zstServiceFn zstServiceFnOf(Slot fn) noexcept {
  return reinterpret_cast<zstServiceFn>(reinterpret_cast<void (*)()>(fn));
}
#endif

#endif
