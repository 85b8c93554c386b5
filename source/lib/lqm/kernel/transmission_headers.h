/*
 * Transmission headers: a message whose resolution path ends at a
 * transmission queue is stored there behind a KJXQH that names the final
 * queue and queue manager and keeps the version-1 part of the message's own
 * descriptor, and the stored (transmission) message gets a descriptor of its
 * own. The version-2 fields of a message with message flags travel in a
 * KJMDE behind the KJXQH. Here too: the dead-letter copy of a segment (its
 * group fields behind its KJDLH) and the connection's handle on
 * SYSTEM.CLUSTER.TRANSMIT.QUEUE.
 *
 * KJXQH ("XQH ", version 1, 428 bytes; integers in the encoding of the
 * transmission message's descriptor, 546 when the queue manager builds it;
 * format name "KJXMIT  "):
 *   offset size
 *        0    4  "XQH "
 *        4    4  version 1
 *        8   48  remote queue name: the handle's resolved queue name
 *       56   48  remote queue-manager name: the resolved one, or blanks for
 *                a handle that chooses its cluster destination at each put
 *                and was opened with a blank queue-manager name
 *      104  324  the message's descriptor, version-1 part, version set to 1;
 *                encoding, character set and format at 128, 132 and 136
 *                ("KJHMDE  ", the queue manager's, 546 when a KJMDE follows)
 *
 * The transmission message's descriptor: a version-2 datagram of the
 * message's priority and persistence, format "KJXMIT  ", the queue
 * manager's character set, encoding 546, a new message identifier, the
 * message's identifier as correlation identifier, the message's report
 * options less 0x3FF00 (no confirm requests travel on it), its expiry,
 * type, feedback, reply-to names and identity context, queue-manager origin
 * context and the group fields of a message in no group.
 *
 * Records: the KJXQH and the descriptor are the caller's; a KJMDE and a
 * dead-letter copy are private storage of the put that made them. The
 * cluster transmission queue handle is an ObjectHandle on the connection's
 * handle list, which the connection keeps until it ends (the disconnect's
 * close of its handles gives it back).
 *
 * Locks: only kqiOpenSysClusXQ locks, the queue it opens, for the open.
 */
#ifndef LQM_KERNEL_TRANSMISSION_HEADERS_H
#define LQM_KERNEL_TRANSMISSION_HEADERS_H

#include "kernel_interface.h"

KJM_BEGIN_C

struct KernelConnection;
struct ObjectHandle;

typedef struct KJXQH {
  char StrucId[4];
  int32_t Version;
  char RemoteQName[48];
  char RemoteQMgrName[48];
  uint8_t MsgDesc[324];
} KJXQH;

#define kqiXQH_EYE "XQH "
#define kqiXQH_VERSION 1
#define kqiXMIT_FORMAT "KJXMIT  "
#define kqiMDE_FORMAT "KJHMDE  "
/* The encoding of what the queue manager builds. */
#define kqiXMIT_ENCODING 546
/* Report options the transmission message never carries itself. */
#define kqiRO_NOT_ON_TRANSMISSION 0x3FF00
/* The dead-letter copy of a segment: its KJDLH, then a KJMDE. */
#define kqiDLH_COPY_LENGTH 244

/*
 * Builds the KJXQH (428 bytes at xqh) for a put through the handle and turns
 * *msgDesc into the transmission message's own descriptor. A message with
 * any message flag gets a KJMDE of its group fields (*mde, private storage;
 * null without flags). 0, or 0x20800817, 0x20800836, 0x20800893 or a stop
 * code when the KJMDE has no storage.
 */
KJM_EXPORT ReturnCode kqiPrepareXmitMsg(struct ObjectHandle *handle, DapContext *context, void *xqh, KJMD *msgDesc,
                                        void **mde) KJM_NOEXCEPT;
/*
 * Puts the message's own descriptor back from the KJXQH and the KJMDE (whose
 * encoding, character set, format and group fields it takes), keeping the
 * version the caller's descriptor had; frees the KJMDE. Returns 0.
 */
KJM_EXPORT ReturnCode kqiTidyUpXmitMsg(struct ObjectHandle *handle, DapContext *context, void *xqh, KJMD *msgDesc,
                                       void **mde) KJM_NOEXCEPT;
/* The group identifier, sequence number, offset, message flags and original length of the KJMDE. */
KJM_EXPORT void kqiTakeGroupFields(KJMD *msgDesc, const KJMDE *mde) KJM_NOEXCEPT;
/*
 * For a segment of format "KJDEAD  ": a 244-byte copy of its KJDLH with a
 * KJMDE behind it that carries the segment's group fields and the format the
 * KJDLH named (the KJDLH names "KJHMDE  "), and the descriptor reset to a
 * message in no group. 0; 0x2080085D for data shorter than a KJDLH; a
 * storage code.
 */
KJM_EXPORT ReturnCode kqiCreateDLHWithMDE(KJMD *msgDesc, const void *data, int32_t dataLength,
                                          void **copy) KJM_NOEXCEPT;
/*
 * Opens the connection's handle on SYSTEM.CLUSTER.TRANSMIT.QUEUE (a path of
 * one step, the queue loaded) and keeps it in the connection. 0, or the
 * failure of the step that failed, after message AKJ5521 in the error log
 * (not for a connection with SPIConnectOptions 0x1); nothing is left open.
 */
KJM_EXPORT ReturnCode kqiOpenSysClusXQ(DapContext *context, struct KernelConnection *connection) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(KJXQH) == 428 && offsetof(KJXQH, RemoteQName) == 8 && offsetof(KJXQH, RemoteQMgrName) == 56 &&
                  offsetof(KJXQH, MsgDesc) == 104,
              "KJXQH layout");
static_assert(offsetof(KJMD, Encoding) == 24 && offsetof(KJMD, CodedCharSetId) == 28 && offsetof(KJMD, Format) == 32,
              "the XQH's message encoding, character set and format lie at 128, 132 and 136");
#endif

#endif
