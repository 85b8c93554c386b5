/*
 * The attributes a channel definition command may set: one row per
 * parameter, with the types whose requests may carry it, its longest string,
 * the reason a request of another type gets for it, the definition field it
 * goes to and the values it accepts. The definition commands take their
 * per-type parameter lists from the type columns; the definition update
 * applies and checks the values by the same rows.
 *
 * Constant tables only; no state, no locks.
 */
#ifndef KJSC_COMMANDS_CHANNEL_ATTRIBUTES_H
#define KJSC_COMMANDS_CHANNEL_ATTRIBUTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "definitions/channel_definitions.h"

namespace pcm {

// The column of a channel type in the type strings below (SDR SVR RCVR RQSTR CLNTCONN SVRCONN CLUSSDR
// CLUSRCVR), or -1 for a type outside the eight.
constexpr int32_t ChannelTypeColumn(int32_t type) {
  switch (type) {
    case rrxCT_SENDER: return 0;
    case rrxCT_SERVER: return 1;
    case rrxCT_RECEIVER: return 2;
    case rrxCT_REQUESTER: return 3;
    case rrxCT_CLNTCONN: return 4;
    case rrxCT_SVRCONN: return 5;
    case rrxCT_CLUSSDR: return 6;
    case rrxCT_CLUSRCVR: return 7;
    default: return -1;
  }
}

// How a value reaches the definition.
enum class ChannelValue : uint8_t {
  Integer,   // a range check, then the integer field
  Text,      // any text, into a field of its width
  XmitQ,     // an object name; blank only for the default sender and server
  ConnName,  // not blank, but for servers and the default definitions
  McaName,   // blanks only
  McaUser,   // the short and the long MCA user identifier
  Cluster,   // the new cluster name, set at the end
  Namelist,  // the new cluster namelist, set at the end
  Exit,      // an exit list, rebuilt from the request itself
};

struct ChannelAttribute {
  int32_t Id;
  const char *Types;   // 'x' where the type's requests may carry it
  int32_t Length;      // the longest string (and its slot in the unpacked strings); 0 for an integer
  int32_t WrongType;   // the reason for a request of another type; 0: the unpacker's own
  ChannelValue Value;
  size_t Offset;       // the field in the definition
  int32_t Minimum, Maximum, Reason;
};

#define PCM_FIELD(f) offsetof(ChannelDefinitionRecord, f)
// clang-format off
inline constexpr ChannelAttribute kChannelAttributes[] = {
    {1501, "xxxxxxxx",   0, 0,    ChannelValue::Integer,  PCM_FIELD(TransportType), 1, 2, 3036},
    {3502, "xxxxxxxx",  64, 0,    ChannelValue::Text,     PCM_FIELD(Description), 0, 0, 0},
    {2015, "....x...",  48, 0,    ChannelValue::Text,     PCM_FIELD(QMgrName), 0, 0, 0},
    {3505, "xx......",  48, 4052, ChannelValue::XmitQ,    PCM_FIELD(XmitQName), 0, 0, 4045},
    {3506, "xx.xx.xx", 264, 0,    ChannelValue::ConnName, PCM_FIELD(ConnectionName), 0, 0, 4062},
    {3507, "xx.x..xx",  20, 4053, ChannelValue::McaName,  PCM_FIELD(MCAName), 0, 0, 4047},
    {3503, "xx.xx.xx",   8, 0,    ChannelValue::Text,     PCM_FIELD(ModeName), 0, 0, 0},
    {3504, "xx.xx.xx",  64, 0,    ChannelValue::Text,     PCM_FIELD(TpName), 0, 0, 0},
    {1502, "xxxx..xx",   0, 0,    ChannelValue::Integer,  PCM_FIELD(BatchSize), 1, 9999, 3037},
    {1503, "xx....xx",   0, 4054, ChannelValue::Integer,  PCM_FIELD(DiscInterval), 0, 999999, 3038},
    {1505, "xx....xx",   0, 4055, ChannelValue::Integer,  PCM_FIELD(ShortRetryCount), 0, 999999999, 3039},
    {1504, "xx....xx",   0, 4056, ChannelValue::Integer,  PCM_FIELD(ShortRetryInterval), 0, 999999999, 3040},
    {1507, "xx....xx",   0, 4057, ChannelValue::Integer,  PCM_FIELD(LongRetryCount), 0, 999999999, 3041},
    {1506, "xx....xx",   0, 4058, ChannelValue::Integer,  PCM_FIELD(LongRetryInterval), 0, 999999999, 3042},
    {3508, "xxxxxxxx", 128, 0,    ChannelValue::Text,     PCM_FIELD(SecurityExit), 0, 0, 0},
    {3513, "xxxxxxxx",  32, 0,    ChannelValue::Text,     PCM_FIELD(SecurityUserData), 0, 0, 0},
    {3509, "xxxxxxxx", 128, 0,    ChannelValue::Exit,     0, 0, 0, 0},
    {3514, "xxxxxxxx",  32, 0,    ChannelValue::Exit,     0, 0, 0, 0},
    {3510, "xxxxxxxx", 128, 0,    ChannelValue::Exit,     0, 0, 0, 0},
    {3515, "xxxxxxxx",  32, 0,    ChannelValue::Exit,     0, 0, 0, 0},
    {3511, "xxxxxxxx", 128, 0,    ChannelValue::Exit,     0, 0, 0, 0},
    {3516, "xxxxxxxx",  32, 0,    ChannelValue::Exit,     0, 0, 0, 0},
    {1509, "xxxx..xx",   0, 0,    ChannelValue::Integer,  PCM_FIELD(SeqNumberWrap), 100, 999999999, 3043},
    {1510, "xxxxxxxx",   0, 0,    ChannelValue::Integer,  PCM_FIELD(MaxMsgLength), 0, 999999999, 3044},
    {1508, "..xx...x",   0, 4059, ChannelValue::Integer,  PCM_FIELD(PutAuthority), 1, 2, 3045},
    {1515, "xx....xx",   0, 0,    ChannelValue::Integer,  PCM_FIELD(DataConversion), 0, 1, 3052},
    {3517, "xx.xx.x.",  12, 0,    ChannelValue::Text,     PCM_FIELD(UserIdentifier), 0, 0, 0},
    {3518, "xx.xx.x.",  12, 0,    ChannelValue::Text,     PCM_FIELD(Password), 0, 0, 0},
    {3527, "xxxx.xxx",  12, 0,    ChannelValue::McaUser,  PCM_FIELD(MCAUserIdentifier), 0, 0, 0},
    {1517, "xx.x..xx",   0, 0,    ChannelValue::Integer,  PCM_FIELD(MCAType), 1, 2, 3063},
    {3534, "..xx...x", 128, 4072, ChannelValue::Text,     PCM_FIELD(MsgRetryExit), 0, 0, 0},
    {3535, "..xx...x",  32, 0,    ChannelValue::Text,     PCM_FIELD(MsgRetryUserData), 0, 0, 0},
    {1544, "..xx...x",   0, 4070, ChannelValue::Integer,  PCM_FIELD(MsgRetryCount), 0, 999999999, 4069},
    {1545, "..xx...x",   0, 4074, ChannelValue::Integer,  PCM_FIELD(MsgRetryInterval), 0, 999999999, 4073},
    {1562, "xxxx..xx",   0, 4076, ChannelValue::Integer,  PCM_FIELD(NonPersistentMsgSpeed), 1, 2, 4075},
    {1563, "xxxxxxxx",   0, 4078, ChannelValue::Integer,  PCM_FIELD(HeartbeatInterval), 0, 999999, 4077},
    {1564, "xx....xx",   0, 4087, ChannelValue::Integer,  PCM_FIELD(BatchInterval), 0, 999999999, 4086},
    {1565, ".......x",   0, 4089, ChannelValue::Integer,  PCM_FIELD(NetworkPriority), 0, 9, 4088},
    {2029, "......xx",  48, 0,    ChannelValue::Cluster,  PCM_FIELD(ClusterName), 0, 0, 3089},
    {2030, "......xx",  48, 0,    ChannelValue::Namelist, PCM_FIELD(ClusterName), 0, 0, 3089},
};
// clang-format on
#undef PCM_FIELD

constexpr int32_t kChannelAttributeCount = static_cast<int32_t>(std::size(kChannelAttributes));

// The number of attributes a type's requests may carry.
constexpr int32_t ChannelListSize(int32_t type) {
  const int32_t column = ChannelTypeColumn(type);
  int32_t n = 0;
  for (const ChannelAttribute &a : kChannelAttributes)
    if (column >= 0 && a.Types[column] == 'x') ++n;
  return n;
}
static_assert(ChannelListSize(rrxCT_SENDER) == 31 && ChannelListSize(rrxCT_SERVER) == 31 &&
                  ChannelListSize(rrxCT_RECEIVER) == 21 && ChannelListSize(rrxCT_REQUESTER) == 28 &&
                  ChannelListSize(rrxCT_CLNTCONN) == 18 && ChannelListSize(rrxCT_SVRCONN) == 13 &&
                  ChannelListSize(rrxCT_CLUSSDR) == 32 && ChannelListSize(rrxCT_CLUSRCVR) == 36,
              "the parameter list of each channel type");

// The row of a parameter, or null.
inline const ChannelAttribute *FindChannelAttribute(int32_t id) {
  for (const ChannelAttribute &a : kChannelAttributes)
    if (a.Id == id) return &a;
  return nullptr;
}

// The default definition of a type ("SYSTEM.DEF.SENDER" ...), or null for a type without one.
constexpr const char *ChannelDefaultName(int32_t type) {
  switch (type) {
    case rrxCT_SENDER: return "SYSTEM.DEF.SENDER";
    case rrxCT_SERVER: return "SYSTEM.DEF.SERVER";
    case rrxCT_RECEIVER: return "SYSTEM.DEF.RECEIVER";
    case rrxCT_REQUESTER: return "SYSTEM.DEF.REQUESTER";
    case rrxCT_CLNTCONN: return "SYSTEM.DEF.CLNTCONN";
    case rrxCT_SVRCONN: return "SYSTEM.DEF.SVRCONN";
    case rrxCT_CLUSRCVR: return "SYSTEM.DEF.CLUSRCVR";
    case rrxCT_CLUSSDR: return "SYSTEM.DEF.CLUSSDR";
    default: return nullptr;
  }
}

// A 20-character blank-padded channel name of a text.
inline void PadChannelName(char out[20], const char *text) {
  std::memset(out, ' ', 20);
  if (text != nullptr) std::memcpy(out, text, strnlen(text, 20));
}

}  // namespace pcm

#endif
