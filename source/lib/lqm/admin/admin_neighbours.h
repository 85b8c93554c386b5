/*
 * What object administration calls of the layers around it: the persistence
 * interface's object calls, the kernel run time's connections, object handles,
 * live-queue sections, waiter lists and services, and the cell registration of
 * object definition. Each is declared here as its owner specifies it; the
 * owners build them in their own folders.
 *
 * The kernel's records (KernelConnection, ObjectHandle, the KernelLiveQueue
 * section of a QHandle, GetWaiter) stay the kernel's: administration never
 * lays them out. It reaches the few fields it reads and writes through the
 * accessors below, which the kernel run time provides beside its records, so a
 * change of the kernel's layout never reaches this code.
 *
 * Pointers handed out by the accessors point into shared memory or into the
 * kernel's cells; they are valid in the calling process only and live only in
 * the caller's local variables.
 */
#ifndef LQM_ADMIN_ADMIN_NEIGHBOURS_H
#define LQM_ADMIN_ADMIN_NEIGHBOURS_H

#include "kernel_interface.h"
#include "session_anchor.h"
#include "lqm/catalogue/qhandles.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

typedef struct KernelConnection KernelConnection;
typedef struct ObjectHandle ObjectHandle;

/* ---- persistence interface: objects ---------------------------------------- */

/* Lock flags of apiLockQHandle and lock modes of apiEnquireObject. */
#define kqaLOCK_NONE 0u
#define kqaLOCK_OBJECT 1u
#define kqaLOCK_CATALOGUE 2u
#define kqaLOCK_BOTH 3u /* catalogue first */

/* 0 with the locks held; 0x10007472 (wounded) with the locks held and the object
   damaged; any other code with nothing held. */
KJM_EXPORT ReturnCode apiLockQHandle(DapContext *context, HSHMEMB qhandle, uint32_t lockFlags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiUnlockQHandle(DapContext *context, HSHMEMB qhandle, uint32_t lockFlags) KJM_NOEXCEPT;
/*
 * Finds an object by name and type, copies its record into attributes (when
 * given; at most 816 bytes; a namelist's names into the buffer whose address the
 * record holds at byte 188, kqaNamesOf) and returns its QHandle's block handle
 * locked as the mode asks. 0, 0x10007472 (found, damaged; locked as asked),
 * 0x20800825, 0x20007002, storage, resource, unexpected, the stop codes.
 */
KJM_EXPORT ReturnCode apiEnquireObject(DapContext *context, const char name[48], uint32_t objectType,
                                       void *attributes, HSHMEMB *qhandle, uint32_t lockMode) KJM_NOEXCEPT;
/* Replaces the object's record (a namelist's names from the address at byte 188),
   logs it and writes it to the object's file; the caller holds the object lock. */
KJM_EXPORT ReturnCode apiUpdateObject(DapContext *context, HSHMEMB qhandle, void *attributes) KJM_NOEXCEPT;
/* Loads a queue into the store and sets the live record's CurrentDepth; 0x20800808,
   damaged, storage, resource, unexpected, the stop codes. */
KJM_EXPORT ReturnCode apiLoadQueue(DapContext *context, HSHMEMB qhandle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiUnloadQueue(DapContext *context, HSHMEMB qhandle) KJM_NOEXCEPT;

/* ---- kernel run time: records ---------------------------------------------- */

/* The connection and object handle a verb names; the object handle must be one of
   the connection's. 0, or the kernel's code for a handle that names neither. */
KJM_EXPORT ReturnCode kqiConnectionFromHandle(zsqKernelHandle hconn, KernelConnection **connection) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiObjectFromHandle(KernelConnection *connection, zsqKernelHandle hobj,
                                          ObjectHandle **handle) KJM_NOEXCEPT;

/* The fields of a KernelConnection that administration reads and writes. */
typedef struct kqaConnectionFields {
  UserContext *User;         /* the identity authority is checked for */
  int32_t *MaxMessageLength; /* the connection's copy of the queue manager's */
  /* its cluster-cache connection (a CacheHandle), null until first used: an address of this
     process in a word that need not be 8-byte aligned, read and written as ObjectList is */
  zutLocalAddress *CacheHandle;
  /* the pending queue-manager error event (the event record) */
  int32_t *EventReason;
  int32_t *EventQualifier; /* the event kind */
  int32_t *EventCommand;
  char *EventUser; /* 12 characters */
  /* its administration object list (object_lists.cpp): an address of this process in a word
     that need not be 8-byte aligned, read and written with zutFromLocalAddress and zutToLocalAddress */
  zutLocalAddress *ObjectList;
} kqaConnectionFields;
KJM_EXPORT void kqiConnectionFields(KernelConnection *connection, kqaConnectionFields *fields) KJM_NOEXCEPT;

/* One step of a handle's resolution path. */
typedef struct kqaPathStep {
  int32_t InUse;
  uint32_t ChangeCount; /* the queue's change count when the step was taken */
  HSHMEMB Queue;        /* its QHandle; the first step's names the object opened */
} kqaPathStep;

#define kqaPATH_STEPS 5

/* The cluster marks queue-name resolution leaves on a handle, with the name each
   supplies for a cluster-cache lookup. */
#define kqaMARK_CLUSTER_DESTINATION 0x1u /* the cluster destination name */
#define kqaMARK_CLUSTER_RESOLVED 0x2u    /* the resolved queue name */
#define kqaMARK_CLUSTER_OBJECT 0x4u      /* the object name */

/* Open options an inquire or set reads. */
#define kqaOPEN_INQUIRE 0x20
#define kqaOPEN_SET 0x40
#define kqaOPEN_INPUT_BROWSE_SET 0x4F

/* A copy of what administration reads of an ObjectHandle. */
typedef struct kqaHandleFields {
  int32_t OpenOptions;
  int32_t ObjectType; /* 1 queue, 2 process, 4 queue manager, 1024 namelist */
  uint32_t ClusterMarks;
  char ObjectName[48];
  char ResolvedQName[48];
  char ClusterDestName[48];
  kqaPathStep Path[kqaPATH_STEPS];
} kqaHandleFields;
KJM_EXPORT void kqiHandleFields(const ObjectHandle *handle, kqaHandleFields *fields) KJM_NOEXCEPT;

/* The fields of an object's KernelLiveQueue section that administration uses;
   changed only under the object's lock. */
typedef struct kqaLiveQueueFields {
  int32_t *OpenHandleCount; /* handles whose path holds the object */
  uint32_t *ChangeCount;    /* raised by a change that invalidates open handles */
  int32_t *Deleted;
  int32_t *OpenStateCount; /* handles open for browse */
  int32_t *LoadedByKernel;
  uint32_t *WaiterState; /* 0: no waiter lists */
} kqaLiveQueueFields;
KJM_EXPORT void kqiLiveQueueFields(QHandle *qh, kqaLiveQueueFields *fields) KJM_NOEXCEPT;

/* A waiting getter as a walk of the waiter lists shows it. */
typedef struct kqaWaiter {
  ReturnCode *State; /* the reason its get returns once woken */
  HEV Event;         /* posted to wake it */
  ObjectHandle *Handle;
} kqaWaiter;
typedef void (*kqaWaiterVisitor)(const kqaWaiter *waiter, void *argument);
/*
 * Visits every waiter of the queue, the getter list first and then the browser
 * list, after completing any list operation a dead process left half done. The
 * caller holds the queue's object lock. 0 or the repair's code.
 */
KJM_EXPORT ReturnCode kqiWalkWaiters(QHandle *qh, kqaWaiterVisitor visit, void *argument) KJM_NOEXCEPT;

/* ---- kernel run time: services ----------------------------------------------- */

/* Authority bits of kqiAuthorityChecks. */
#define kqaAUTH_CREATE 0x10000u
#define kqaAUTH_DELETE 0x20000u
#define kqaAUTH_DISPLAY 0x40000u
#define kqaAUTH_CHANGE 0x80000u
#define kqaAUTH_CLEAR 0x100000u
#define kqaAUTH_ALTERNATE_USER 0x400u

/* 0, 0x208007F3, 0x20800835, 0x20800825, storage, resource, stop codes, 0x20800893. */
KJM_EXPORT ReturnCode kqiAuthorityChecks(DapContext *context, const UserContext *user, uint32_t openOptions,
                                         const char name[48], uint32_t objectType, const UserContext *alternate,
                                         uint32_t authority, uint32_t ignoreAlternate) KJM_NOEXCEPT;
/* Raises the error event that the connection's event record describes, if its class is on. */
KJM_EXPORT ReturnCode kqiErrorEvent(DapContext *context, KernelConnection *connection, ObjectHandle *handle,
                                    uint32_t reserved) KJM_NOEXCEPT;
/* Asks the repository for a refresh of a cluster queue's records (kind 4 from inquiry). */
KJM_EXPORT ReturnCode kqiSetRefreshBit(DapContext *context, KernelConnection *connection, const char name[48],
                                       uint32_t kind) KJM_NOEXCEPT;
/* Evaluates the queue's trigger conditions with the new record; releases the object lock. */
KJM_EXPORT ReturnCode kqiTriggerOnSet(DapContext *context, KernelConnection *connection, uint32_t refind,
                                      QHandle *qh, void *record) KJM_NOEXCEPT;
/* Re-evaluates the triggers of every queue naming this initiation queue; releases
   the object lock when it succeeds. */
KJM_EXPORT ReturnCode kqiTriggersFromInitQ(DapContext *context, KernelConnection *connection,
                                           QHandle *qh) KJM_NOEXCEPT;

/* ---- object definition, object lists -------------------------------------------- */

/* The cell-wide name of a queue of scope 2. */
KJM_EXPORT ReturnCode kqiDeclarePublicQueue(DapContext *context, HSHMEMB qhandle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiDeletePublicQueue(DapContext *context, HSHMEMB qhandle, uint32_t force) KJM_NOEXCEPT;
/* The inquiry of an object list (object type 64). */
KJM_EXPORT ReturnCode kqiInqObjectList(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                       int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
                                       int32_t *intAttrs, int32_t charAttrLength, char *charAttrs) KJM_NOEXCEPT;
/* The definition of the connection's object list (selector 1 the type listed, 2001 the generic names). */
KJM_EXPORT ReturnCode kqiCreateObjectList(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                          int32_t selectorCount, const int32_t *selectors, int32_t intAttrCount,
                                          const int32_t *intAttrs, int32_t charAttrLength, const char *charAttrs,
                                          int32_t *attrErrors) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiDeleteObjectList(DapContext *context, zsqKernelHandle hconn,
                                          ObjectSelector *selector) KJM_NOEXCEPT;
/* At disconnect: deletes the connection's administration object list, if it has one. */
KJM_EXPORT ReturnCode kqiDropObjectList(DapContext *context, KernelConnection *connection) KJM_NOEXCEPT;

KJM_END_C

#endif
