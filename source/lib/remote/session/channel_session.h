/*
 * ChannelSession ("RSES"): the session block of one channel, hung from its
 * work area, with the session set-up of both ends: rriInitSess on the calling
 * side negotiates the initial data offer by offer; rriAcceptSess on the
 * responding side settles each offer, pairs the definition it found with the
 * caller's kind and answers.
 *
 * A session belongs to the one thread that runs the channel; nothing here is
 * shared or locked, except the count of responders still waiting for their
 * first initial data, which is process-wide and atomic.
 */
#ifndef REMOTE_CHANNEL_SESSION_H
#define REMOTE_CHANNEL_SESSION_H

#include <stdint.h>

#include "conversion/segment_conversion.h"
#include "xcs_types.h"

KJM_BEGIN_C

struct Conversation;
struct ChannelStatusEntry;
struct ChannelDefinitionRecord;
struct ChannelWorkArea;
struct ChannelSyncRecord;
struct InitialDataSegment;

/* Roles (ChannelSession.Role). */
#define rrsROLE_NONE 0     /* the partner closed during initial data */
#define rrsROLE_SENDER 1   /* sender; as responder: a sender that calls its requester back */
#define rrsROLE_RECEIVER 2 /* receiver, cluster-receiver */
#define rrsROLE_REQUESTER 3
#define rrsROLE_SERVER 4   /* server, cluster-sender as caller; server as responder */
#define rrsROLE_CLIENT 5
#define rrsROLE_SVRCONN 6

/* Bits of ChannelSession.Options. */
#define rrsOPT_LATER_STRUCTURES 0x01u /* later call-interface structure versions allowed */
#define rrsOPT_PING 0x02u
#define rrsOPT_BATCH_INDOUBT 0x04u
#define rrsOPT_NEVER_RETRY 0x10u

/* Bits of ChannelSession.Flags. */
#define rrsFLAG_NO_ADOPT 0x08u /* the partner asked that this session not take over an orphaned one */

/* rriInitSess modes. */
#define rrsMODE_CALLER 1
#define rrsMODE_CALL_BACK 2
#define rrsMODE_PING 3
#define rrsMODE_CLIENT 4

/* Exchanges of initial data before a negotiation is given up. */
#define rrsMAX_EXCHANGES 10
/* What a message needs in one segment beside its data: segment, message and transmission-queue headers. */
#define rrsSEGMENT_OVERHEAD 476
/* The first initial data is awaited this many seconds (plus the transport's 60). */
#define rrsFIRST_DATA_TIMEOUT 150
#define rrsDEFAULT_CCSID 850
#define rrsDEFAULT_ENCODING 546

typedef struct ChannelSession {
  char StrucId[4]; /* "RSES"; "?" first once freed */
  uint8_t Role;
  uint8_t Flags;  /* capability flags as negotiated */
  uint8_t Flags2; /* flags 2 as negotiated */
  uint8_t Reserved;
  struct Conversation *Conv;
  int32_t SendingTurn;
  int32_t ConversationFailed; /* the transport's failure word; read as "retry wanted" */
  int32_t MaxTransmissionSize;
  int32_t Converts;
  uint16_t OwnCcsid;
  uint16_t PartnerCcsid;
  uint8_t PartnerByteOrder;
  uint8_t Version; /* negotiated initial-data version; starts at 5 */
  uint16_t Reserved2;
  int32_t XmitQueue; /* object handle, -1 not open */
  void *SyncFile; /* HCHLFILE */
  struct ChannelStatusEntry *StatusEntry;
  /* Batch state. */
  struct ChannelSyncRecord *SyncRecord; /* the full record with its message ids */
  uint32_t SyncRecordLength;
  int32_t BatchIndoubt;     /* the batch is recorded in doubt and prepared */
  int32_t DeadLettered;     /* messages of the batch went to the dead-letter queue */
  int32_t BatchMessages;    /* messages of the current batch */
  int32_t BatchSent;        /* of them sent */
  int32_t BatchUnderSyncpoint; /* got under syncpoint */
  int32_t SecurityDone;     /* the security exchange has run */
  int32_t SecurityWanted;   /* the partner asked this side to start it */
  /* The negotiated values. */
  int32_t BatchSize;
  int32_t MaxMessageLength;
  int32_t HeartbeatInterval;
  int32_t NonPersistentSpeed; /* 1 normal, 2 fast */
  /* The channel's name as its status entry holds it, for message inserts. */
  char ChannelName[20];
  /* This side's message sequence number and the channel's wrap value, for the
     inserts of a partner's sequence and wrap reports. */
  uint32_t SequenceNumber;
  uint32_t SequenceWrap;
  int32_t PartnerEncoding; /* 546 at first */
  int32_t ServerSecurity;  /* the responder asked for the security exchange */
  int32_t Caller;          /* 1 opened by rriInitSess, 0 accepted */
  /* The partner's queue-manager name once its initial data named it; blank before. */
  char PartnerQMgrName[48];
  uint32_t Options;
  void *ClusterCache;
  void *ClusterQMgrRecord;
  int32_t StartedEvent;
  /* The definition the agent runs the session under; null: the status entry's copy. */
  const struct ChannelDefinitionRecord *Definition;
  /* What both directions of the session convert with, so a CCSID pair is looked up once for the
     session; made by rriSessionConversion on first use. */
  ChannelConversionState Conversion;
} ChannelSession;

/*
 * What the queue manager's inquiry gives a session: its name, coded character
 * set, distribution-list support, maximum uncommitted messages and maximum
 * message length.
 */
typedef struct SessionQMgrValues {
  char QMgrName[48];
  int32_t Ccsid;
  int32_t DistLists;
  int32_t MaxUncommitted;
  int32_t MaxMsgLength;
} SessionQMgrValues;

/* Makes the work area's session if it has none: "RSES", the process's CCSID, encoding 546, no queue. */
KJM_EXPORT ReturnCode rriNewSession(struct ChannelWorkArea *wa, int32_t caller) KJM_NOEXCEPT;
/* Closes the session's conversation and frees it; the work area no longer has one. */
KJM_EXPORT void rriDropSession(struct ChannelWorkArea *wa) KJM_NOEXCEPT;
/* The batch size a definition's value becomes under the queue manager's maximum uncommitted messages. */
KJM_EXPORT int32_t rriLimitBatchSize(int32_t batchSize, int32_t maxUncommitted) KJM_NOEXCEPT;
/* The role of a responder's channel type for a caller's capability flags; 0 when they cannot pair. */
KJM_EXPORT int32_t rriPairRole(int32_t channelType, uint8_t callerFlags) KJM_NOEXCEPT;
/* A channel name with "+QMNAME+" replaced by the queue manager's name, cut to 20 characters. */
KJM_EXPORT void rriExpandQMgrName(char name[20], const char qmName[48]) KJM_NOEXCEPT;

/*
 * The caller's negotiation over the session's open conversation, for the
 * definition (whose batch size, maximum message length and heartbeat take the
 * agreed values) and mode. 0 when agreed (role 0: the partner closed and will
 * call back), else the code recorded in the work area.
 */
KJM_EXPORT ReturnCode rriNegotiateCaller(struct ChannelWorkArea *wa, struct ChannelDefinitionRecord *definition,
                                         const SessionQMgrValues *qmgr, int32_t mode) KJM_NOEXCEPT;
/*
 * The responder's negotiation over the session's conversation: waits for the
 * first initial data, finds the definition with lookup (the name handed back),
 * pairs it with the caller and settles offer after offer until an answer
 * without changes is sent. 0 when agreed, else the code recorded.
 */
typedef ReturnCode (*rriDefinitionLookupFn)(void *context, const char name[20],
                                            struct ChannelDefinitionRecord *definition,
                                            struct ChannelWorkArea *wa);
KJM_EXPORT ReturnCode rriNegotiateResponder(struct ChannelWorkArea *wa, char channelName[20],
                                            const SessionQMgrValues *qmgr, rriDefinitionLookupFn lookup,
                                            void *context, struct ChannelDefinitionRecord *definition) KJM_NOEXCEPT;

/*
 * The responder's negotiation with hooks of the session acceptance: FirstData
 * sees the caller's first segment before anything is settled (it connects to
 * the queue manager and fills the values, which may be null before); Lookup
 * finds the definition; Paired runs once the definition's type paired with
 * the caller's kind (it claims the status entry). Any may be null but Lookup.
 */
typedef struct ResponderHooks {
  ReturnCode (*FirstData)(void *context, struct ChannelWorkArea *wa, const uint8_t *segment, uint32_t length,
                          SessionQMgrValues *qmgr);
  rriDefinitionLookupFn Lookup;
  ReturnCode (*Paired)(void *context, struct ChannelWorkArea *wa, struct ChannelDefinitionRecord *definition,
                       const struct InitialDataSegment *offer);
  void *Context;
} ResponderHooks;
KJM_EXPORT ReturnCode rriNegotiateResponderHooked(struct ChannelWorkArea *wa, char channelName[20],
                                                  SessionQMgrValues *qmgr, const ResponderHooks *hooks,
                                                  struct ChannelDefinitionRecord *definition) KJM_NOEXCEPT;

/*
 * Connects the work area to its queue manager as a channel's connection (the
 * fast-path binding when the settings ask for it) unless it has one: 0, or
 * 0x20009508 recorded with the reason and the queue manager's name.
 */
KJM_EXPORT ReturnCode rriConnectChannel(struct ChannelWorkArea *wa) KJM_NOEXCEPT;
/*
 * Opens a channel's session from the calling side (modes rrsMODE_*): claims
 * the status entry, inquires the queue manager (connecting when the work
 * area has none), opens a sender's or server's transmission queue, opens the
 * conversation to the definition's connection name and negotiates. 0 when the
 * session is established (role 0: the partner closed and will call back), else
 * the code recorded in the work area. On failure the session, its
 * conversation and status entry stay for the session's end to close. The
 * synchronisation record is read afterwards by rriCheckSync, as every start
 * of a sending session does.
 */
KJM_EXPORT ReturnCode rriInitSess(struct ChannelWorkArea *wa, struct ChannelDefinitionRecord *definition,
                                  int32_t mode) KJM_NOEXCEPT;
/*
 * Answers a caller over an accepted conversation, which the session takes
 * over: connects to the queue manager, negotiates, finds and pairs the
 * channel's definition and claims its status entry. 0 when agreed; the
 * channel name (20, blank padded) is filled in once known, also on failure.
 */
KJM_EXPORT ReturnCode rriAcceptSess(struct ChannelWorkArea *wa, char channelName[20],
                                    struct Conversation *conv) KJM_NOEXCEPT;
/*
 * The exits of a session (session_exits.cpp). rriMakeExits makes the work
 * area's exit state once, with the session's own copy of the definition (its
 * fixed part, then listsLength bytes of exit-list text from lists), and parses
 * the exit lists; rriStartExits loads and initialises the exits (an exit may
 * lower the level this side offers); rriExitsAgreed hands the negotiated
 * partner, level, capability and transmission size to the exits;
 * rriRunSecurity runs the security exchange from this side (0, 0x10809905
 * when a status ended it, or the failure recorded); rriEndExits terminates and
 * unloads the exits and frees the state (nothing without one).
 */
KJM_EXPORT ReturnCode rriMakeExits(struct ChannelWorkArea *wa, const struct ChannelDefinitionRecord *definition,
                                   const uint8_t *lists, int32_t listsLength) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriStartExits(struct ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT void rriExitsAgreed(struct ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriRunSecurity(struct ChannelWorkArea *wa, int32_t partnerAsked,
                                     int32_t userIdentity) KJM_NOEXCEPT;
KJM_EXPORT void rriEndExits(struct ChannelWorkArea *wa) KJM_NOEXCEPT;
/*
 * The send and receive exits around one segment; nothing happens without an
 * enabled exit of the kind. rriSendThroughExits: *out null means send the
 * segment as it is; else send *out (length *length), a conversation buffer the
 * caller frees with ccxFreeMem. rriReceiveThroughExits: the received segment
 * (*segment, a conversation buffer) afterwards holds what the exits made of
 * it, possibly in a new conversation buffer; the caller frees *segment as
 * before. Both return 0 or the exit's failure recorded in the work area.
 */
KJM_EXPORT ReturnCode rriSendThroughExits(struct ChannelWorkArea *wa, const uint8_t *segment, uint32_t *length,
                                          uint8_t **out) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriReceiveThroughExits(struct ChannelWorkArea *wa, uint32_t *length,
                                             uint8_t **segment) KJM_NOEXCEPT;
/* The role a channel type takes as caller; 0 when it cannot call. */
KJM_EXPORT int32_t rriCallerRole(int32_t channelType) KJM_NOEXCEPT;
/* Counts a segment sent (and batches ended) or received in the status entry; null: nothing. */
KJM_EXPORT void rriCountSent(struct ChannelStatusEntry *entry, uint32_t bytes, int32_t batches) KJM_NOEXCEPT;
KJM_EXPORT void rriCountReceived(struct ChannelStatusEntry *entry, uint32_t bytes) KJM_NOEXCEPT;
/* Counts a message sent, with the time of the last message; null: nothing. */
KJM_EXPORT void rriCountMessage(struct ChannelStatusEntry *entry) KJM_NOEXCEPT;

/*
 * Responders still waiting for their first initial data are limited to the
 * channel limit: rriAdmitResponder counts one in, or refuses with 0 when the
 * limit is reached (the caller closes the connection at once and logs it);
 * rriResponderHeard counts it out once its first initial data came or it ended.
 */
KJM_EXPORT int32_t rriAdmitResponder(int32_t maxChannels) KJM_NOEXCEPT;
KJM_EXPORT void rriResponderHeard(void) KJM_NOEXCEPT;
KJM_EXPORT int32_t rriRespondersWaiting(void) KJM_NOEXCEPT;

/*
 * The session's conversion state, set up on first use for the negotiated local
 * CCSID and partner encoding and kept (with its CCSID-pair cache and code-page
 * service) while those stay the same.
 */
KJM_EXPORT ChannelConversionState *rriSessionConversion(struct ChannelWorkArea *wa) KJM_NOEXCEPT;
/*
 * A segment about to be sent, in the partner's byte order and CCSID when the
 * session converts what it sends; untouched otherwise. 0, or the failure
 * recorded in the work area (the segment is then unusable).
 */
KJM_EXPORT ReturnCode rriConvertOutgoing(struct ChannelWorkArea *wa, uint8_t *segment,
                                         uint32_t length) KJM_NOEXCEPT;
/*
 * The headers inside the data of a message held behind its transmission-queue
 * header, for a partner that cannot convert them: walked by format name and
 * converted into the partner's CCSID and encoding, a nested transmission header
 * and its descriptor walked only. Nothing happens unless the session converts
 * and the message's format begins "KJ". Returns the walk's reason or 0; the
 * work area's error record is left as it was.
 */
KJM_EXPORT ReturnCode rriConvertOutgoingHeaders(struct ChannelWorkArea *wa, uint8_t *message,
                                                uint32_t length) KJM_NOEXCEPT;

KJM_END_C

#endif
