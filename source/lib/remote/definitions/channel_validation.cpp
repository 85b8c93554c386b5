/*
 * rrxValidateChannel: the normalising and checking of a definition that an
 * auto-definition exit returned or a client application passed in its connect
 * options. The first field out of range ends the check, named in the error record
 * with its value. No state, no locks.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "definitions/channel_definitions.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "trace.h"

namespace {

// Everything from the first NUL of a character field to its end becomes blanks.
void blank_after_nul(char *field, size_t length) {
  char *nul = static_cast<char *>(std::memchr(field, '\0', length));
  if (nul != nullptr) std::memset(nul, ' ', length - static_cast<size_t>(nul - field));
}

struct Range {
  const char *name;
  int64_t value;
  int64_t low, high;
  bool applies;
};

}  // namespace

extern "C" ReturnCode rrxValidateChannel(ChannelDefinitionRecord *d, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxValidateChannel);
  ReturnCode rc = 0;
  for (auto [field, length] : {std::pair<char *, size_t>{d->ChannelName, 20}, {d->Description, 64},
                               {d->QMgrName, 48}, {d->XmitQName, 48}, {d->MCAName, 20}, {d->ModeName, 8},
                               {d->TpName, 64}, {d->ShortConnectionName, 20}, {d->SecurityExit, 128},
                               {d->SecurityUserData, 32}, {d->UserIdentifier, 12}, {d->Password, 12},
                               {d->MCAUserIdentifier, 12}, {d->ConnectionName, 264}, {d->RemoteUserIdentifier, 12},
                               {d->RemotePassword, 12}, {d->MsgRetryExit, 128}, {d->MsgRetryUserData, 32}})
    blank_after_nul(field, length);
  const int32_t t = d->ChannelType;
  const bool client = t == rrxCT_CLNTCONN || t == rrxCT_SVRCONN;
  const bool receiving = t == rrxCT_RECEIVER || t == rrxCT_CLUSRCVR;
  const bool clusterSender = t == rrxCT_CLUSSDR;
  constexpr int64_t kBig = 999999999;
  const Range checks[] = {
      {"TransportType", d->TransportType, 0, 6, true},
      {"ChannelName", 0, 1, 1, d->ChannelName[0] == ' '},  // a blank name always fails, value 0
      {"SeqNumberWrap", d->SeqNumberWrap, 100, kBig, !client},
      {"BatchSize", d->BatchSize, 1, 9999, !client},
      {"MaxMsgLength", d->MaxMsgLength, 0, 104857600, true},
      {"PutAuthority", d->PutAuthority, 1, 2, receiving},
      {"NonPersistentMsgSpeed", d->NonPersistentMsgSpeed, 1, 2, receiving},
      {"MsgRetryCount", d->MsgRetryCount, 0, kBig, receiving},
      {"MsgRetryInterval", d->MsgRetryInterval, 0, kBig, receiving},
      {"DataConversion", d->DataConversion, 0, 1, clusterSender},
      {"ShortRetryCount", d->ShortRetryCount, 0, kBig, clusterSender},
      {"ShortRetryInterval", d->ShortRetryInterval, 0, kBig, clusterSender},
      {"LongRetryCount", d->LongRetryCount, 0, kBig, clusterSender},
      {"LongRetryInterval", d->LongRetryInterval, 0, kBig, clusterSender},
      {"DiscInterval", d->DiscInterval, 0, 999999, clusterSender},
      {"MCAType", d->MCAType, 1, 2, clusterSender},
      {"NonPersistentMsgSpeed", d->NonPersistentMsgSpeed, 1, 2, clusterSender},
      {"BatchInterval", d->BatchInterval, 0, kBig, clusterSender},
      {"NetworkPriority", d->NetworkPriority, 0, 9, t == rrxCT_CLUSRCVR || clusterSender},
      {"HeartbeatInterval", d->HeartbeatInterval, 0, 999999, true},
      {"ExitNameLength", d->ExitNameLength, 128, 128, true},
      {"ExitDataLength", d->ExitDataLength, 32, 32, true},
      {"MsgExitsDefined", d->MsgExitsDefined, 0, 100, true},
      {"SendExitsDefined", d->SendExitsDefined, 0, 100, true},
      {"ReceiveExitsDefined", d->ReceiveExitsDefined, 0, 100, true},
      {"MsgExitPtr", d->MsgExitPtr, 1, UINT32_MAX, d->MsgExitsDefined > 0},
      {"MsgUserDataPtr", d->MsgUserDataPtr, 1, UINT32_MAX, d->MsgExitsDefined > 0},
      {"SendExitPtr", d->SendExitPtr, 1, UINT32_MAX, d->SendExitsDefined > 0},
      {"SendUserDataPtr", d->SendUserDataPtr, 1, UINT32_MAX, d->SendExitsDefined > 0},
      {"ReceiveExitPtr", d->ReceiveExitPtr, 1, UINT32_MAX, d->ReceiveExitsDefined > 0},
      {"ReceiveUserDataPtr", d->ReceiveUserDataPtr, 1, UINT32_MAX, d->ReceiveExitsDefined > 0},
  };
  for (const Range &c : checks) {
    if (!c.applies || (c.value >= c.low && c.value <= c.high)) continue;
    char value[24];
    std::snprintf(value, sizeof value, "%ld", static_cast<long>(c.value));
    rc = rrcE_INVALID_KJCD;
    rrxError(&wa->Error, rc, 0, 0, -1, c.name, -1, value, 0, nullptr);
    break;
  }
  xtrFNC_EXIT(KJFN_rrxValidateChannel, rc);
  return rc;
}
