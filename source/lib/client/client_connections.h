/*
 * The client library's connection table and its call exchange: one
 * ClientConnection ("RKJC") per connection a thread made over a
 * client-connection channel, found by handle and owning thread, and
 * zstMakeCall, which carries one verb as one request and one reply.
 *
 * The table is process-private and guarded by one recursive mutex held only
 * while the list is searched or changed; a connection is used by the thread
 * that made it, so a call on it takes no lock.
 */
#ifndef CLIENT_CONNECTIONS_H
#define CLIENT_CONNECTIONS_H

#include <stdint.h>

#include "kjmc.h"
#include "work_area/channel_work_area.h"

KJM_BEGIN_C

/* ClientConnection.State bits. */
#define zstCONN_BROKEN 0x02u
#define zstCONN_IN_PROGRESS 0x04u

/* The first handle of a process; handles grow by one and are never reused. */
#define zstFIRST_HCONN 5
/* Below this negotiated transmission size no call-interface structure fits an empty segment. */
#define zstMIN_TRANSMISSION_SIZE 1040
/* Bytes of the segment header and the call header in front of a call's data. */
#define zstCALL_HEADER 44
#define zstSEGMENT_HEADER 28

typedef struct ClientConnection {
  char StrucId[4]; /* "RKJC"; "?" first once freed */
  struct ClientConnection *Next;
  int32_t Handle;
  uint32_t State;
  char QMgrName[48];
  ChannelWorkArea WorkArea;
  uint64_t Thread; /* the creating thread */
  uint32_t ServicesJoined; /* 1: the entry holds a client registration with the common services */
} ClientConnection;

/* The calls of the exchange (request types; the reply is the type plus 0x10). */
#define zstCALL_CONNECT 0x81
#define zstCALL_DISCONNECT 0x82
#define zstCALL_OPEN 0x83
#define zstCALL_CLOSE 0x84
#define zstCALL_GET 0x85
#define zstCALL_PUT 0x86
#define zstCALL_PUT1 0x87
#define zstCALL_SET 0x88
#define zstCALL_INQ 0x89
#define zstCALL_COMMIT 0x8A
#define zstCALL_BACK 0x8B

/*
 * The entry of the handle on the calling thread. Completion code 2 with 2018
 * (none), 2009 (broken) or 2219 (a call runs); the entry is returned when found.
 */
KJM_EXPORT ClientConnection *zstGetConn(KJHCONN hconn, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT void zstFreeConn(ClientConnection *conn) KJM_NOEXCEPT;
/* Ends the work area's client session: its private status entry, then the conversation and the session. */
KJM_EXPORT void zstEndClientSession(ChannelWorkArea *wa) KJM_NOEXCEPT;

/*
 * One call: the request built from the arguments (their meaning by type, as
 * the verbs pass them), sent in segments no longer than the negotiated
 * transmission size, and the reply copied back into the application's own
 * storage. Returns 0 or the internal failure; the call's outcome is in the
 * completion code and reason.
 */
KJM_EXPORT ReturnCode zstMakeCall(ClientConnection *conn, int32_t type, KJHOBJ *hobj, int32_t *compCode,
                                  int32_t *reason, void *arg1, void *arg2, void *arg3, void *arg4, int32_t *arg5,
                                  int32_t *arg6, int32_t *arg7) KJM_NOEXCEPT;

/*
 * Adds a usable connection over a work area whose session is established
 * already (the work area is taken over): how a harness that negotiates the
 * session itself hands it to the verbs. Completion code 2 with 2071 when no
 * entry can be made.
 */
KJM_EXPORT void zstAdoptConnection(const char *qmName, ChannelWorkArea *wa, KJHCONN *hconn, int32_t *compCode,
                                   int32_t *reason) KJM_NOEXCEPT;

/* The client's connect and disconnect; clientOption 1 for the zrt entry points, 0 for the others. */
KJM_EXPORT void zstKJCONN(const char *qmName, KJHCONN *hconn, int32_t *compCode, int32_t *reason,
                          int32_t clientOption) KJM_NOEXCEPT;
KJM_EXPORT void zstKJCONNX(const char *qmName, KJCNO *options, KJHCONN *hconn, int32_t *compCode, int32_t *reason,
                           int32_t clientOption) KJM_NOEXCEPT;
KJM_EXPORT void zstKJDISC(KJHCONN *hconn, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
static_assert(zstCALL_HEADER == zstSEGMENT_HEADER + 16, "the call header follows the segment header");
#endif

#endif
