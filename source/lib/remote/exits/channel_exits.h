/*
 * The channel exit framework: user functions in shared modules, loaded by name
 * and called with the exit parameter block KJCXP at fixed points of a channel's
 * life. This layer parses the exit names and lists of a definition, loads,
 * initialises and terminates the exits, checks what an exit answered, guards
 * the agent's user identity around a call and lowers the connection's trust
 * while user code runs. The call sites of the security, send, receive, message
 * and retry exits build on it.
 *
 * KJCXP and the calling convention are an external interface: exits are
 * compiled against them, so their layout never changes.
 *
 * Everything here belongs to the thread that runs the channel: the exit state
 * hangs from that thread's work area and takes no lock.
 */
#ifndef REMOTE_CHANNEL_EXITS_H
#define REMOTE_CHANNEL_EXITS_H

#include <stddef.h>
#include <stdint.h>

#include "definitions/channel_definitions.h"
#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* ExitKind */
#define rrxEXIT_SECURITY 11
#define rrxEXIT_MESSAGE 12
#define rrxEXIT_SEND 13
#define rrxEXIT_RECEIVE 14
#define rrxEXIT_MSG_RETRY 15
#define rrxEXIT_AUTO_DEFINITION 16

/* ExitReason */
#define rrxXR_INIT 11
#define rrxXR_TERM 12
#define rrxXR_MSG 13
#define rrxXR_XMIT 14
#define rrxXR_SEC_MSG 15
#define rrxXR_INIT_SEC 16
#define rrxXR_RETRY 17
#define rrxXR_AUTO_CLUSSDR 18
#define rrxXR_AUTO_RECEIVER 19
#define rrxXR_AUTO_SVRCONN 27
#define rrxXR_AUTO_CLUSRCVR 28

/* Response */
#define rrxXCC_OK 0
#define rrxXCC_SUPPRESS_FUNCTION (-1)
#define rrxXCC_SEND_AND_REQUEST_SEC_MSG (-3)
#define rrxXCC_SEND_SEC_MSG (-4)
#define rrxXCC_SUPPRESS_EXIT (-5)
#define rrxXCC_CLOSE_CHANNEL (-6)

/* SecondaryResponse */
#define rrxXR2_DEFAULT_USER 0x01
#define rrxXR2_MESSAGE_USER 0x02
#define rrxXR2_EXIT_BUFFER 0x04
#define rrxXR2_CONTINUE_CHAIN 0x08
#define rrxXR2_END_CHAIN 0x10

#define rrxEXIT_NAME_LENGTH 128
#define rrxEXIT_DATA_LENGTH 32

/* The exit parameter block; all integers in the machine's own byte order. */
typedef struct KJCXP {
  char StructId[4]; /* "CXP " */
  int32_t Version;  /* 4 */
  int32_t ExitKind;
  int32_t ExitReason;
  int32_t Response;
  int32_t SecondaryResponse;
  int32_t Feedback;
  int32_t MaxSegmentLength;
  uint8_t UserArea[16];
  char ExitData[32];
  int32_t MsgRetryCount;
  int32_t MsgRetryInterval;
  int32_t MsgRetryReason;
  int32_t HeaderLength;
  char PartnerName[48];
  int32_t ProtocolLevel;
  int32_t CapabilityFlags;
  int32_t ExitNumber;
} KJCXP;

/* Every exit but the auto-definition exit, which takes the first two only. */
typedef void (*ChannelExitFunction)(KJCXP *parms, ChannelDefinitionRecord *definition, int32_t *dataLength,
                                    int32_t *agentBufferLength, void *agentBuffer, int32_t *exitBufferLength,
                                    void **exitBufferAddress);

/* One loaded or configured exit. */
typedef struct ExitSlot {
  int32_t Enabled; /* 1 while the exit is called for data */
  int32_t Loaded;  /* 1 once the module is loaded and the function found */
  char ExitData[32];
  uint8_t UserArea[16];
  int32_t ExitBufferLength;
  int32_t Reserved;
  void *ExitBufferAddress;
  void *Module;
  ChannelExitFunction Entry;
} ExitSlot;

/*
 * The agent's identity as it stood before an exit call. The long identifier
 * always lives in the definition's own 64-byte buffer: the definition's address
 * slot is too narrow for an address of this machine.
 */
typedef struct MCAUserSnapshot {
  char MCAUserIdentifier[12];
  int32_t LongLength;
  char LongFirst[64];
  uint8_t SecurityId[40];
} MCAUserSnapshot;

/*
 * The exit state of one channel session ("RXST"), made by rrxInitExitState and
 * hung from the work area's Exits before rriParseExits. The arrays are the ones
 * the definition's four-byte address slots cannot hold.
 */
typedef struct ChannelExitState {
  char StrucId[4];
  uint16_t MsgExitsEnabled;
  uint16_t SendExitsEnabled;
  uint16_t ReceiveExitsEnabled;
  uint16_t Reserved1;
  int32_t MsgExitsDefined;
  int32_t SendExitsDefined;
  int32_t ReceiveExitsDefined;
  int32_t Parsed;              /* 1 once rriParseExits made the lists */
  ExitSlot *Slots;             /* message, send, receive; null without exits */
  ExitSlot *FirstMsgSlot;
  ExitSlot *FirstSendSlot;
  ExitSlot *FirstReceiveSlot;
  char *NameArea;              /* 160 bytes an exit: each list's names, then its data */
  char *MsgExitNames;          /* what MsgExitPtr and the others would point at */
  char *MsgUserData;
  char *SendExitNames;
  char *SendUserData;
  char *ReceiveExitNames;
  char *ReceiveUserData;
  char (*ClusterNames)[48];    /* ClustersDefined names, or null */
  ExitSlot SecuritySlot;
  ExitSlot RetrySlot;
  int32_t SecurityExitCalled;
  int32_t RetryCalls;
  char PartnerName[48];
  uint8_t ProtocolLevel;
  uint8_t DistListCapable;
  uint8_t ServerConnection;    /* the trust goes back as bit 0x1 alone */
  uint8_t StatusEntry;         /* the channel has its status entry */
  int32_t MaxTransmissionSize;
  /* The definition the data exits see; set by rriParseExits and rriInitExits. */
  ChannelDefinitionRecord *Definition;
} ChannelExitState;

static_assert(sizeof(KJCXP) == 156, "KJCXP is an external interface of 156 bytes");
static_assert(offsetof(KJCXP, UserArea) == 32 && offsetof(KJCXP, ExitData) == 48 &&
                  offsetof(KJCXP, MsgRetryCount) == 80 && offsetof(KJCXP, HeaderLength) == 92 &&
                  offsetof(KJCXP, PartnerName) == 96 && offsetof(KJCXP, ProtocolLevel) == 144 &&
                  offsetof(KJCXP, ExitNumber) == 152,
              "KJCXP layout");
static_assert(sizeof(ExitSlot) == 88, "ExitSlot size");
static_assert(sizeof(MCAUserSnapshot) == 120, "MCAUserSnapshot size");

/* A fresh state: "RXST", nothing parsed or loaded, the session's values given. */
KJM_EXPORT void rrxInitExitState(ChannelExitState *state, const char partnerName[48], uint8_t protocolLevel,
                                 int32_t maxTransmissionSize) KJM_NOEXCEPT;
/* Gives back the arrays of rriParseExits and rriClusterFields (call after rriTermExits). */
KJM_EXPORT void rrxFreeExitState(ChannelExitState *state) KJM_NOEXCEPT;

/*
 * Loads one exit into the slot. A blank or NUL-led name: 0 with nothing loaded.
 * A failure before the channel has its status entry returns 0x20009402 and
 * records nothing; after it, 0x20009535 is recorded. A name from another queue
 * manager (work-area flag rrxWA_CLUSTER_DEF) is loaded only as a bare file name
 * in the installation's exit directory; any other is refused with 0x20009535,
 * recorded and logged.
 */
KJM_EXPORT ReturnCode LoadExit(ChannelWorkArea *wa, const char name[128], ExitSlot *slot) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriParseExits(ChannelDefinitionRecord *definition, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriInitExits(ChannelDefinitionRecord *definition, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriInitExit(ChannelWorkArea *wa, ChannelDefinitionRecord *definition, const char name[128],
                                  KJCXP *parms, ExitSlot *slot) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriTermExits(ChannelDefinitionRecord *definition, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriTermExit(ChannelWorkArea *wa, ChannelDefinitionRecord *definition, const char name[128],
                                  KJCXP *parms, ExitSlot *slot, int32_t unloadOnly) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode CheckExitResponse2(ChannelWorkArea *wa, const char name[128], const KJCXP *parms,
                                         const ChannelDefinitionRecord *definition) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode CheckExitLengths(ChannelWorkArea *wa, const char name[128], const KJCXP *parms,
                                       const ChannelDefinitionRecord *definition, int32_t dataLength,
                                       int32_t agentBufferLength, int32_t exitBufferLength) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode CheckExitBuffer(ChannelWorkArea *wa, const char name[128], const KJCXP *parms,
                                      const ChannelDefinitionRecord *definition,
                                      const void *exitBufferAddress) KJM_NOEXCEPT;
KJM_EXPORT void SaveMCAUser(MCAUserSnapshot *snapshot, ChannelDefinitionRecord *definition) KJM_NOEXCEPT;
KJM_EXPORT void TidyMCAUser(const MCAUserSnapshot *snapshot, ChannelDefinitionRecord *definition) KJM_NOEXCEPT;
/*
 * After an exit call that may have changed the agent user in the exits' copy of
 * the definition: the copy the session runs under (its status entry's) takes
 * the agent user too, so that the user the receiver adopts for its puts is the
 * one the exit chose.
 */
KJM_EXPORT void rriShareMCAUser(ChannelWorkArea *wa, const ChannelDefinitionRecord *exitCopy) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode TrustOff(ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode TrustOn(ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriClusterFields(ChannelDefinitionRecord *definition, ChannelWorkArea *wa) KJM_NOEXCEPT;

/*
 * The data exits of a running channel. Each walks the enabled slots of its
 * chain (or the retry slot) with the trust lowered and returns the first check
 * failure, else 0x20009536 when an exit asked to close the channel, else 0.
 *
 * rriCallSndExit: on return *dataLength and *buffer say what to send; data an
 * exit left in its own buffer is copied back, into a new conversation buffer
 * when it is longer than bufferLength.
 * rriCallRcvExit: *result is the segment buffer or the last exit's own buffer,
 * which belongs to that exit and must not be freed.
 * rriCallMsgExit: as the receive exits for a whole message; *feedback is 0 unless
 * an exit suppressed the message, *putAuthority 0, 1 (default user) or 2 (the
 * message's user).
 * rriCallMsgRetryExit: asks the retry exit about a failed put; *response is 0,
 * -5 or -1 (do not retry), *interval may be changed. Counts the call even
 * without an exit; refuses with 0x20009534 from the fourth call on while the
 * channel is stopped.
 */
KJM_EXPORT ReturnCode rriCallSndExit(ChannelWorkArea *wa, int32_t bufferLength, int32_t *dataLength,
                                     uint8_t **buffer) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriCallRcvExit(ChannelWorkArea *wa, int32_t bufferLength, int32_t *dataLength,
                                     uint8_t *buffer, uint8_t **result) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriCallMsgExit(ChannelWorkArea *wa, int32_t bufferLength, int32_t *messageLength,
                                     uint8_t *buffer, uint8_t **result, int32_t *feedback,
                                     int32_t *putAuthority) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriCallMsgRetryExit(ChannelWorkArea *wa, int32_t bufferLength, int32_t *messageLength,
                                          uint8_t *buffer, uint8_t **result, int32_t reason, int32_t *response,
                                          int32_t *interval) KJM_NOEXCEPT;
/* The length of a message's headers as a message exit sees them: 428, a distribution header, an extension. */
KJM_EXPORT int32_t rrxMessageHeaderLength(const uint8_t *message, int32_t length) KJM_NOEXCEPT;

KJM_END_C

#endif
