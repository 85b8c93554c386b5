/*
 * The work cluster resolution hands to two other processes, as command
 * messages the kernel writes itself on system queues, outside any unit of
 * work:
 *
 *   - the start of a chosen queue manager's cluster-sender channel: one
 *     80-byte start command (200, the channel name) on SYSTEM.CHANNEL.INITQ,
 *     at once for a put outside syncpoint, at commit for the queue managers a
 *     unit of work listed (the connection's start list); nothing after a
 *     back-out;
 *   - the repository manager's requests on SYSTEM.CLUSTER.COMMAND.QUEUE: a
 *     subscription (1002 for a queue name, 1003 for a queue-manager name)
 *     when the cache lacks a name, a refresh (1025) at the first use of a
 *     cached record; 272 bytes each.
 *
 * Records: the start list is private storage of the connection's process
 * (50 entries, then 50 more at a time); each entry keeps its queue-manager
 * record alive by a registration of the cache. A channel whose record shows
 * "starting" (2) after a start command is not asked for again until the
 * channel initiator writes a new state.
 *
 * Locks: each routine locks the system queue it writes only for its own
 * duration. A failure to start a channel never fails the put that caused it.
 */
#ifndef LQM_KERNEL_CLUSTER_CHANNEL_START_H
#define LQM_KERNEL_CLUSTER_CHANNEL_START_H

#include "kernel_interface.h"
#include "kjmcf.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

struct KernelConnection;
struct MessageHeader;

#define kqiCHANNEL_INITQ "SYSTEM.CHANNEL.INITQ"
#define kqiCLUSTER_COMMAND_QUEUE "SYSTEM.CLUSTER.COMMAND.QUEUE"

/* Commands and parameters of the messages. */
#define kqiCMD_START_CLUSTER_CHANNEL 200
#define kqiCMD_SUBSCRIBE_QUEUE 1002
#define kqiCMD_SUBSCRIBE_QMGR 1003
#define kqiCMD_REFRESH 1025
#define kqiPARM_CHANNEL_NAME 3501

/* Refresh kinds. */
#define kqiREFRESH_QUEUE 4u
#define kqiREFRESH_QMGR_ID 8u
#define kqiREFRESH_QMGR_NAME 16u

/* Name types of a subscription. */
#define kqiSUBSCRIBE_QUEUE 0
#define kqiSUBSCRIBE_QMGR 1

/* A start-list entry's flag: its start command was put. */
#define kqiSTART_REQUESTED 0x1u
#define kqiSTART_LIST_STEP 50u

/* A string parameter of a repository request: 48 characters. */
typedef struct kqiRequestString {
  int32_t Type; /* 4 */
  int32_t StrucLength; /* 68 */
  int32_t Parameter;
  int32_t CodedCharSetId;
  int32_t StringLength; /* 48 */
  char String[48];
} kqiRequestString;

/* The start command of one cluster-sender channel, 80 bytes. */
typedef struct ChannelStartRequest {
  KJCFH Header; /* command 200, one parameter */
  int32_t Type; /* 6, a string list */
  int32_t StrucLength; /* 44 */
  int32_t Parameter; /* 3501 */
  int32_t CodedCharSetId;
  int32_t Count; /* 1 */
  int32_t StringLength; /* 20 */
  char ChannelName[20];
} ChannelStartRequest;

/* A subscription (1002, 1003) or refresh (1025) request, 272 bytes. */
typedef struct RepositoryRequest {
  KJCFH Header; /* five parameters */
  kqiRequestString Origin; /* 5514: this queue manager's identifier */
  kqiRequestString Destination; /* 5502: the same */
  KJCFIN Kind; /* 5000 name type 1 or 3; or 5023 the refresh kind */
  kqiRequestString Name; /* 5513 the subscribed name; or 5516 the name or identifier concerned */
  KJCFIN Time; /* 5007: seconds since the epoch */
} RepositoryRequest;

/*
 * Adds the chosen queue manager's record to the connection's start list,
 * registered while listed; a record listed already is not added again.
 * 0; 0x20800817, 0x20800836, 0x20800893 or a stop code.
 */
KJM_EXPORT ReturnCode kqiFastnetAddQmgr(DapContext *context, struct KernelConnection *connection,
                                        void *qmgrRecord) KJM_NOEXCEPT;
/*
 * After a commit: starts the listed channels (those not starting, running,
 * retrying or stopped), releases the registrations and empties the list.
 * The first failure stops the starting of further channels and is returned.
 */
KJM_EXPORT ReturnCode kqiFastnetStartChannels(DapContext *context, struct KernelConnection *connection) KJM_NOEXCEPT;
/* After a back-out: the registrations released and the list emptied, nothing started. */
KJM_EXPORT void kqiFastnetDropChannels(DapContext *context, struct KernelConnection *connection) KJM_NOEXCEPT;
/* Starts one channel now (a put outside syncpoint). Always 0: a failure is reported by message. */
KJM_EXPORT ReturnCode kqiFastnetStartChannel(DapContext *context, struct KernelConnection *connection,
                                             void *qmgrRecord) KJM_NOEXCEPT;
/*
 * Puts the start command of the record's channel on the locked, loaded
 * SYSTEM.CHANNEL.INITQ with the prepared header (a new MsgId each time) and
 * marks the record "starting"; AKJ7208 on a failure, which is returned.
 */
KJM_EXPORT ReturnCode kqiFastnetStartOneChannel(DapContext *context, struct KernelConnection *connection,
                                                HSHMEMB initq, struct MessageHeader *header,
                                                void *qmgrRecord) KJM_NOEXCEPT;
/* Puts a subscription request for the 48-character name (name type 0 queue, 1 queue manager). */
KJM_EXPORT ReturnCode kqiSubscriptionCommand(DapContext *context, struct KernelConnection *connection,
                                             int32_t nameType, const char name[48]) KJM_NOEXCEPT;
/* Puts a refresh request of the kind for the 48-character name or identifier. Object administration declares it too. */
KJM_EXPORT ReturnCode kqiSetRefreshBit(DapContext *context, struct KernelConnection *connection, const char name[48],
                                       uint32_t kind) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(kqiRequestString) == 68 && sizeof(ChannelStartRequest) == 80 &&
                  offsetof(ChannelStartRequest, Type) == 36 && offsetof(ChannelStartRequest, ChannelName) == 60,
              "ChannelStartRequest layout");
static_assert(sizeof(RepositoryRequest) == 272 && offsetof(RepositoryRequest, Origin) == 36 &&
                  offsetof(RepositoryRequest, Destination) == 104 && offsetof(RepositoryRequest, Kind) == 172 &&
                  offsetof(RepositoryRequest, Name) == 188 && offsetof(RepositoryRequest, Time) == 256,
              "RepositoryRequest layout");
static_assert(std::is_standard_layout_v<RepositoryRequest> && std::is_standard_layout_v<ChannelStartRequest>,
              "command messages are plain records");
#endif

#endif
