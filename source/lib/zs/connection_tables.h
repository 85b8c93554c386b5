/*
 * Server-side connection and object tables: one PerConnData per connection of
 * this process and, per connection, one PerConnObject per open object or open
 * scratch pad. The handles that callers hold name entries of these tables.
 *
 * Handles. A handle is a 32-bit value: the low 16 bits are the entry's slot
 * number plus 1, the high 16 bits the slot's generation, which changes each
 * time the slot is freed. A handle resolves only while the entry it was made
 * for lives, so a stale handle (its entry freed, the slot perhaps reused) and
 * a forged one resolve to nothing. 0 and 0xFFFFFFFF (the closed value) never
 * name an entry. Object handles are scoped to their connection: they are
 * resolved only in the table of the connection the call names.
 *
 * Trust. Whether a connection may skip the structure and option checks is a
 * property the server gives the connection (zsqMarkTrustedPCD, for its own
 * internal connections); the per-call options a request carries never grant
 * it (zsqStoreCallOptions).
 *
 * Everything here is private storage of the process that runs the kernel code;
 * nothing is shared between processes.
 */
#ifndef CONNECTION_TABLES_H
#define CONNECTION_TABLES_H

#include "handle_slots.h"
#include "kjmc.h"
#include "thread_mutexes.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* The kernel's 44-byte quick-cell handle, held by value; this layer never
   interprets it. */
typedef struct zsqKernelHandle {
  uint32_t Words[11];
} zsqKernelHandle;

/* The null quick-cell handle {0, 0, 0, -1, 0, 0, -1, 0, 0, 0, -1}. */
KJM_EXPORT extern const zsqKernelHandle zsqNULL_KERNEL_HANDLE;

#define zsqHANDLE_NONE 0u           /* never names an entry */
#define zsqHANDLE_CLOSED 0xFFFFFFFFu /* a closed or ended handle; never names an entry */

/* A table of entries named by handles. */
typedef zutHandleSlots zsqHandleTable;

/* Connection kinds. */
#define zsqCONN_KIND_AGENT 1u
#define zsqCONN_KIND_IN_PROCESS 2u

/* SPIConnectOptions bit of a trusted caller: structure and option checks skipped. */
#define zsqSPI_TRUSTED_CALLER 0x00000004u

/* Object kinds written by the kernel open (0 for a scratch pad). */
#define zsqOBJ_KIND_NOT_A_QUEUE 1u
#define zsqOBJ_KIND_QUEUE 2u
#define zsqOBJ_KIND_DYNAMIC 4u

typedef struct PerConnData {
  char StrucId[4];                  /* "ZSQC" */
  uint32_t Handle;                  /* this connection's handle */
  zsqKernelHandle KernelConnection; /* null until the kernel connect fills it */
  uint32_t ConnectionKind;          /* zsqCONN_KIND_AGENT or zsqCONN_KIND_IN_PROCESS */
  int32_t OpenHandleCount;          /* kernel object handles the connection holds */
  uint32_t ConnectValue;            /* passed at connect, kept by the kernel too */
  uint32_t ConnectOptions;          /* SPIConnectOptions of the latest call */
  uint32_t Trusted;                 /* 1 only for the server's own internal connections */
  zsqHandleTable Objects;           /* the connection's PerConnObject entries */
} PerConnData;

typedef struct PerConnObject {
  char StrucId[4];              /* "ZSQO" */
  uint32_t Handle;              /* this entry's object handle */
  zsqKernelHandle KernelObject; /* written by the kernel open through its address */
  uint32_t ObjectKind;          /* written by the kernel open */
} PerConnObject;

/*
 * Gives the process anchor (labpProcessAnchor) the thread mutex that guards
 * the connection table; the table is locked with the mutex the process anchor
 * keeps, and without a process anchor or with a null mutex (the initial
 * value) it works without a lock. Called before the process makes its first
 * connection. 0; 0x20800893 when a mutex is given and the process has no
 * process anchor to keep it.
 */
KJM_EXPORT ReturnCode zsqInitialise(ThreadMutex connectionTableMutex) KJM_NOEXCEPT;

/*
 * Makes a PerConnData and enters it in the connection table.
 * Returns 0 with the block and its handle; 2 when no storage is available or the
 * table is full; 0x40406109 when the lock failed.
 */
KJM_EXPORT ReturnCode zsqInsertPCD(const char *qmName, uint32_t connectionKind,
                                   PerConnData **ppPCD, uint32_t *pHandle) KJM_NOEXCEPT;

/*
 * Removes the block from the connection table and frees it, with any object
 * entries it still has. 0 when found and freed; 1 when the block is not in the
 * table (nothing is freed); 0x40406109 when the lock failed. The block is found
 * by address and read only after it was found.
 */
KJM_EXPORT ReturnCode zsqDeletePCD(PerConnData *pPCD) KJM_NOEXCEPT;

/*
 * Resolves a connection handle. 0 with the block when the handle names a live
 * connection; 1 (and a null block) when it does not; 0x40406109 when the lock
 * failed. Callers treat any non-zero result as a bad connection handle.
 */
KJM_EXPORT ReturnCode zsqVerifyPCD(uint32_t hconn, PerConnData **ppPCD) KJM_NOEXCEPT;

/*
 * Makes a zero-filled "ZSQO" entry in the connection's object table.
 * 0 with the entry and its handle; 2 when no storage is available or the
 * table is full.
 */
KJM_EXPORT ReturnCode zsqInsertObj(PerConnData *pPCD, PerConnObject **ppObj,
                                   uint32_t *pHandle) KJM_NOEXCEPT;

/* Removes and frees the entry the handle names: 0 when found, 1 when not
   (nothing freed). */
KJM_EXPORT ReturnCode zsqDeleteObj(PerConnData *pPCD, uint32_t hobj) KJM_NOEXCEPT;

/* Resolves an object handle of the connection: 0 with the entry, else 1 and null. */
KJM_EXPORT ReturnCode zsqVerifyObj(PerConnData *pPCD, uint32_t hobj,
                                   PerConnObject **ppObj) KJM_NOEXCEPT;

/*
 * As zsqVerifyObj, and refuses an entry whose object kind is exactly 1 (not a
 * queue). On refusal CompCode 2 and Reason 2019 and a non-zero result; on
 * success CompCode and Reason are left as they were.
 */
KJM_EXPORT ReturnCode zsqVerifyQueueObj(PerConnData *pPCD, uint32_t hobj, PerConnObject **ppObj,
                                        int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;

/*
 * Thread-end clean-up without a kernel call: reads the handle from the
 * variable, sets the variable to 0 and frees the connection's entries and block.
 * 0 when there was nothing to free, else the result of zsqDeletePCD (1 for a
 * handle that names no connection).
 */
KJM_EXPORT ReturnCode zsqTerminate(uint32_t *pHconn) KJM_NOEXCEPT;

/*
 * Abnormal-end clean-up of a thread's connection: when the context names a
 * connection of this process, the kernel's terminate ends it (backing out its
 * work) and its entries and block are freed; otherwise every mutex the thread
 * still holds in the context's subpool is released. Always 0.
 */
KJM_EXPORT ReturnCode zsqReleaseKJMResource(struct DapContext *context) KJM_NOEXCEPT;

/* The PerConnData a connection handle names, or null. Does not trace. */
KJM_EXPORT PerConnData *zutIndexToHandle2(uint32_t hconn) KJM_NOEXCEPT;

KJM_END_C

/*
 * Small helpers for the call checks. They keep the rules about trust, handle
 * accounting and closed handles in one place.
 */

/* Marks a connection the server made for itself as a trusted caller. */
static inline void zsqMarkTrustedPCD(PerConnData *pPCD) {
  pPCD->Trusted = 1;
  pPCD->ConnectOptions |= zsqSPI_TRUSTED_CALLER;
}

/*
 * Stores the SPIConnectOptions a call passes. The trusted-caller bit of the
 * stored value is the connection's own: a request cannot grant it.
 */
static inline void zsqStoreCallOptions(PerConnData *pPCD, uint32_t options) {
  options &= ~zsqSPI_TRUSTED_CALLER;
  if (pPCD->Trusted) options |= zsqSPI_TRUSTED_CALLER;
  pPCD->ConnectOptions = options;
}

/* Whether the structure and option checks are skipped for this connection. */
static inline int zsqIsTrustedCaller(const PerConnData *pPCD) { return pPCD->Trusted != 0; }

/*
 * The handle limit of an open or put-one: the call wants the descriptor's
 * record count of kernel handles, 1 when that is 0 (or below, which the
 * descriptor check refuses later). 0 while the connection's count plus that
 * stays within maxHandles, else KJRC_HANDLE_NOT_AVAILABLE.
 */
static inline int32_t zsqCheckHandleLimit(const PerConnData *pPCD, int32_t recsPresent,
                                          int32_t maxHandles) {
  int64_t wanted = recsPresent > 0 ? recsPresent : 1;
  return (int64_t)pPCD->OpenHandleCount + wanted > (int64_t)maxHandles ? KJRC_HANDLE_NOT_AVAILABLE
                                                                       : 0;
}

/* Adds what a kernel open reports (or 1 for a scratch pad) to the open-handle count. */
static inline void zsqAddOpenHandles(PerConnData *pPCD, int32_t count) {
  pPCD->OpenHandleCount += count;
}

/*
 * After a successful kernel close: deletes the entry the caller's variable
 * names, lowers the open-handle count by what the kernel released and sets the
 * variable to the closed value. 0, or 1 when the handle names no entry (then
 * nothing changes).
 */
static inline ReturnCode zsqCloseObj(PerConnData *pPCD, uint32_t *pHobj, int32_t released) {
  ReturnCode rc = zsqDeleteObj(pPCD, *pHobj);
  if (rc == 0) {
    pPCD->OpenHandleCount -= released;
    *pHobj = zsqHANDLE_CLOSED;
  }
  return rc;
}

/*
 * After a successful kernel disconnect: frees the connection's object entries
 * and its block and sets the caller's variable to the closed value. 0; 1 when
 * the handle names no connection (nothing changes); 0x40406109 when the lock
 * failed.
 */
static inline ReturnCode zsqDisconnectPCD(uint32_t *pHconn) {
  PerConnData *pcd = 0;
  ReturnCode rc = zsqVerifyPCD(*pHconn, &pcd);
  if (rc == 0) rc = zsqDeletePCD(pcd);
  if (rc == 0) *pHconn = zsqHANDLE_CLOSED;
  return rc;
}

#endif
