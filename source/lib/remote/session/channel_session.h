/*
 * ChannelSession ("RSES"): the session block of one channel, hung from its
 * work area. Only the fields that the conversation layer and the segment
 * helpers read are declared so far; session initiation and acceptance add the
 * rest behind them.
 *
 * A session belongs to the one thread that runs the channel; nothing here is
 * shared or locked.
 */
#ifndef REMOTE_CHANNEL_SESSION_H
#define REMOTE_CHANNEL_SESSION_H

#include <stdint.h>

#include "xcs_types.h"

KJM_BEGIN_C

struct Conversation;

/* Bits of ChannelSession.Options. */
#define rrsOPT_LATER_STRUCTURES 0x01u /* later call-interface structure versions allowed */
#define rrsOPT_PING 0x02u
#define rrsOPT_BATCH_INDOUBT 0x04u
#define rrsOPT_NEVER_RETRY 0x10u

/* Bits of ChannelSession.Flags. */
#define rrsFLAG_NO_ADOPT 0x08u /* the partner asked that this session not take over an orphaned one */

typedef struct ChannelSession {
  char StrucId[4]; /* "RSES"; "?" first once freed */
  uint8_t Role;
  uint8_t Flags;
  uint8_t Flags2;
  uint8_t Reserved;
  struct Conversation *Conv;
  int32_t SendingTurn;
  int32_t ConversationFailed; /* the transport's failure word; read as "retry wanted" */
  int32_t MaxTransmissionSize;
  int32_t Converts;
  uint16_t OwnCcsid;
  uint16_t PartnerCcsid;
  uint8_t PartnerByteOrder;
  uint8_t Version;
  uint32_t Options;
  /* The channel's name as its status entry holds it, for message inserts. */
  char ChannelName[20];
  /* This side's message sequence number and the channel's wrap value, for the
     inserts of a partner's sequence and wrap reports. */
  uint32_t SequenceNumber;
  uint32_t SequenceWrap;
  /* The partner's queue-manager name once its initial data named it; blank before. */
  char PartnerQMgrName[48];
} ChannelSession;

KJM_END_C

#endif
