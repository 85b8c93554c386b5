/*
 * Connections: the kernel's record of one connection of an application, a
 * queue-manager process or the kernel itself, a cell of the anchor's
 * connection pool on the anchor's connection list, known to its owner by the
 * cell's HQC (kept by the server side in its PerConnData); and the connect,
 * disconnect, option, adopt-user and uncommitted-limit verbs.
 *
 * KernelConnection ("KCON"; "?CON" once freed; 1240 bytes):
 *   offset size
 *        0    4  "KCON"
 *        4   92  link in the anchor's connection list (link offset 4)
 *       96   52  user identity: 12-character user identifier, 40-byte security identity
 *      148   28  application name          176 4  application type (6 at connect)
 *      180   32  accounting token
 *      212  188  handle list (link offset 8, sentinel from the object-handle pool)
 *      400   44  waiter: the connection's GetWaiter cell, null until its first wait
 *      444   44  event semaphore, null until its first wait
 *      488   16  the two object lists built for it (addresses): object administration's
 *                (its own record, with the list's name), the trigger walk's (the list)
 *      504   44  own HQC
 *      548    4  in-event guard: 1 while it puts an event message
 *      552  308  event record of the next queue-manager error event
 *      860    4  process id given at connect
 *      864    4  identity adopted
 *      868    4  caller value (0x1: no liveness checks or heartbeat slices)
 *      872    4  SPIConnectOptions
 *      876    4  the queue manager's maximum message length
 *      880    8  its own cluster transmission queue handle (address)
 *      888  116  saved identity, application name, type and token (at connect)
 *     1004    4  connection tag
 *     1008   16  start list: capacity, count, array (private storage)
 *     1024    8  cluster-cache handle (address), null until first used
 *     1032   16  cluster-workload exit: module handle and entry point
 *     1048  136  cluster fields: exit user area (16), channel of the last
 *                choice (20), target queue-manager identifier (48), target
 *                cluster name (48), last chosen queue-manager record (offset)
 *     1184    4  serving process: the process that runs the kernel for the
 *                connection (an agent, a fast-path application, a process of
 *                the queue manager), set at connect
 *     1188    8  its start time (xcsQueryProcessStartTime, low word first; 0 unknown)
 *     1196   36  the persistence thread anchor of the connection's context at
 *                connect, whose units of work a clean-up after the serving
 *                process's death ends (dead_connections.h)
 *     1232    4  the user id the operating system gave for the connecting
 *                process (the agent's peer credentials, the fast path's own
 *                uid); kpiUSER_ID_UNKNOWN for the queue manager's own
 *     1236    4  reserved, 0
 * The addresses are valid only in the process that serves the connection.
 *
 * Locks: connect and disconnect take the anchor mutex for the tag counter and
 * the connection list only; everything else in a connection belongs to the
 * thread that owns it (other processes only post its event semaphore and,
 * during stop, its waiter).
 *
 * Trust: the option bits that change routing or skip checks (0x100 to 0x2000)
 * are accepted only from a connection the server made for itself or from the
 * queue manager's own code; an application's request carrying them is
 * refused like any invalid option.
 */
#ifndef LQM_KERNEL_CONNECTIONS_H
#define LQM_KERNEL_CONNECTIONS_H

#include "kernel_interface.h"
#include "lqm/kernel/kernel_lists.h"
#include "session_anchor.h"

KJM_BEGIN_C

#define kqiCONNECTION_EYE "KCON"
#define kqiCONNECTION_FREED_EYE "?CON"
#define kqiAPPL_TYPE_AT_CONNECT 6

/* SPIConnectOptions */
#define kqiSPI_VALID_OPTIONS 0x1FFF7u
#define kqiSPI_PRIVILEGED 0x10u
#define kqiSPI_CLUSTER_DLQ 0x100u
#define kqiSPI_REPOS_SUBSCRIPTION 0x200u
#define kqiSPI_PUT_BY_QMGR_ID 0x400u
#define kqiSPI_NO_WORKLOAD_EXIT 0x800u
#define kqiSPI_INTERNAL 0x1000u
#define kqiSPI_CHOSEN_AGAIN 0x2000u
/* The bits that change routing or skip checks: only for trusted connections. */
#define kqiSPI_INTERNAL_OPTIONS 0x3F00u

/* Caller value bits. */
#define kqiCALLER_NO_LIVENESS 0x1u

/* Choices of kpiSPIAdoptUser. */
#define kqiADOPT_IDENTITY 0x1
#define kqiADOPT_APPL_NAME 0x2
#define kqiADOPT_ACCOUNTING 0x4
#define kqiADOPT_APPL_TYPE 0x8
#define kqiADOPT_RESTORE 0x10

/* Authority bits the connection verbs check on the queue-manager object. */
#define kqiAUTH_CONNECT 0x1u
#define kqiAUTH_SET 0x20u
#define kqiAUTH_ALTERNATE_USER 0x400u

/* The data of the next queue-manager error event. */
typedef struct EventRecord {
  int32_t Reason; /* 0: none */
  char QMgrName[48];
  int32_t ApplType;
  char ApplName[28];
  char ObjectQMgrName[48];
  int32_t ReasonQualifier;
  char ObjectName[48];
  int32_t ObjectType;
  char BaseObjectName[48];
  int32_t QueueType;
  char UserIdentifier[12];
  int32_t OpenOptions;
  int32_t Command;
  char XmitQName[48];
} EventRecord;

/* One queue manager chosen by cluster resolution in the current unit of work. */
typedef struct StartListEntry {
  zutLocalAddress QMgrRecord;
  int32_t Registration; /* the cache's registration of the record, 0 for none */
  uint32_t Reserved;
  uint32_t Flags; /* 0x1: a start was requested */
} StartListEntry;

typedef struct KernelConnection {
  char StrucId[4];
  CellLinks Link;
  UserContext Identity;
  char ApplName[28];
  int32_t ApplType;
  uint8_t AccountingToken[32];
  KernelListHeader Handles;
  HQC Waiter;
  HEV Event;
  zutLocalAddress ObjectLists[2];
  HQC Self;
  int32_t InEvent;
  EventRecord PendingEvent;
  int32_t ProcessId;
  int32_t IdentityAdopted;
  uint32_t CallerValue;
  uint32_t Options;
  int32_t MaxMsgLength;
  zutLocalAddress ClusterXmitHandle;
  UserContext SavedIdentity;
  char SavedApplName[28];
  int32_t SavedApplType;
  uint8_t SavedAccountingToken[32];
  uint32_t Tag;
  uint32_t StartListCapacity;
  uint32_t StartListCount;
  zutLocalAddress StartList;
  zutLocalAddress CacheHandle;
  zutLocalAddress ExitModule;
  zutLocalAddress ExitFunction;
  uint8_t ExitUserArea[16];
  char LastChannelName[20];
  char TargetQMgrId[48];
  char TargetClusterName[48];
  uint32_t LastQMgrRecordOffset;
  int32_t ServerPid;
  uint32_t ServerStartLow;
  uint32_t ServerStartHigh;
  HSHMEMB ThreadAnchor;
  uint32_t UserId;
  uint32_t Reserved;
} KernelConnection;

/* The connection a handle names in this process; null when none or not "KCON". */
KJM_EXPORT KernelConnection *kqiConnectionAddress(HQC handle) KJM_NOEXCEPT;

/*
 * Validates and stores the options of a connect or of a later verb that
 * passes a different value: a bit outside 0x1FFF7, or one of 0x3F00 from a
 * caller that is not trusted, is reported and gives 0x20800893; 0x10 needs set
 * authority on the queue-manager object for the connection's connect-time
 * identity. Nothing is stored on a refusal.
 */
KJM_EXPORT ReturnCode kqiSPIConnectOptions(DapContext *context, KernelConnection *connection,
                                           uint32_t options) KJM_NOEXCEPT;

/*
 * Step 3 of disconnect: closes every handle of the connection, frees what it
 * holds and the cell itself, unlinked from the anchor's list (under the
 * anchor mutex); *pHconn becomes null. The combined outcome.
 */
KJM_EXPORT ReturnCode kqiFreeConnection(DapContext *context, struct KernelAnchor *anchor, KernelConnection *connection,
                                        zsqKernelHandle *pHconn) KJM_NOEXCEPT;

/*
 * Gives up the connection's hold on the cluster cache: the registrations of
 * its start list and its cache handle. The next need connects again.
 */
KJM_EXPORT void kqiReleaseConnectionCache(DapContext *context, KernelConnection *connection) KJM_NOEXCEPT;

/* Sets *bound to 1 when the context's connection is held to the uncommitted-message limit. Returns 0. */
KJM_EXPORT ReturnCode kpiRunawayActive(DapContext *context, int32_t *bound) KJM_NOEXCEPT;

/* Object administration's (admin/object_lists.cpp): deletes the connection's object list, if it has one. */
KJM_EXPORT ReturnCode kqiDropObjectList(DapContext *context, KernelConnection *connection) KJM_NOEXCEPT;

/* Removes leading and trailing white space in place; returns the text. */
KJM_EXPORT char *kpiStrip(char *text) KJM_NOEXCEPT;

/*
 * Loads the cluster-workload exit the queue manager's 128-character attribute
 * names ("  module(function)"): 0 when none is named or it loaded, else the
 * warning 0x108008DB after message AKJ7210 or AKJ7212.
 */
KJM_EXPORT ReturnCode kqiLoadWorkloadExit(DapContext *context, KernelConnection *connection,
                                          const char attribute[128]) KJM_NOEXCEPT;
/* Splits the attribute: module and function names, each NUL-terminated (at most 128 characters). */
KJM_EXPORT void kqiParseWorkloadExit(const char attribute[128], char module[129], char function[129]) KJM_NOEXCEPT;
/* Unloads the connection's exit, if one is loaded. */
KJM_EXPORT void kqiUnloadWorkloadExit(KernelConnection *connection) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <cstring>
#include <type_traits>

/* A kernel handle as the server side carries it is the quick-cell handle of its cell. */
inline HQC kqiHQCOf(const zsqKernelHandle &h) noexcept {
  HQC out;
  static_assert(sizeof out == sizeof h, "kernel handles are quick-cell handles");
  std::memcpy(&out, &h, sizeof out);
  return out;
}
inline zsqKernelHandle kqiKernelHandleOf(const HQC &h) noexcept {
  zsqKernelHandle out;
  std::memcpy(&out, &h, sizeof out);
  return out;
}

static_assert(sizeof(EventRecord) == 308 && sizeof(StartListEntry) == 20, "connection sub-records");
static_assert(sizeof(KernelConnection) == 1240 && offsetof(KernelConnection, Link) == 4 &&
                  offsetof(KernelConnection, Identity) == 96 && offsetof(KernelConnection, ApplName) == 148 &&
                  offsetof(KernelConnection, AccountingToken) == 180 && offsetof(KernelConnection, Handles) == 212 &&
                  offsetof(KernelConnection, Waiter) == 400 && offsetof(KernelConnection, Event) == 444 &&
                  offsetof(KernelConnection, ObjectLists) == 488 && offsetof(KernelConnection, Self) == 504 &&
                  offsetof(KernelConnection, PendingEvent) == 552 && offsetof(KernelConnection, ProcessId) == 860 &&
                  offsetof(KernelConnection, Options) == 872 && offsetof(KernelConnection, SavedIdentity) == 888 &&
                  offsetof(KernelConnection, Tag) == 1004 && offsetof(KernelConnection, StartList) == 1016 &&
                  offsetof(KernelConnection, CacheHandle) == 1024 && offsetof(KernelConnection, ExitModule) == 1032 &&
                  offsetof(KernelConnection, ExitUserArea) == 1048 &&
                  offsetof(KernelConnection, ServerPid) == 1184 && offsetof(KernelConnection, ThreadAnchor) == 1196 &&
                  offsetof(KernelConnection, UserId) == 1232,
              "KernelConnection layout");
static_assert(std::is_standard_layout_v<KernelConnection>, "a connection is a plain record");
#endif

#endif
