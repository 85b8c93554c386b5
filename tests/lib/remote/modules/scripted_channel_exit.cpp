// A channel exit that does what its exit data says, for the framework's tests.
// The exit data holds blank-separated settings for the initialisation call:
//   i=<n> Response   s=<n> SecondaryResponse   p=<n> ProtocolLevel
//   u=<text> the 12-character agent user   l=<text> the long agent user
// and t=<n> the Response of the termination call. The UserArea, which the
// framework keeps between calls, counts the calls: [0] initialisation, [1]
// termination; [2] and [3] hold ExitNumber and ExitKind of the last call, [4]
// the first character of the definition's single-exit user data field.
#include <cstdlib>
#include <cstring>

#include "exits/channel_exits.h"

namespace {

void apply_init(KJCXP *p, ChannelDefinitionRecord *d) {
  char data[33];
  std::memcpy(data, p->ExitData, 32);
  data[32] = '\0';
  for (char *token = std::strtok(data, " "); token != nullptr; token = std::strtok(nullptr, " ")) {
    if (std::strlen(token) < 2 || token[1] != '=') continue;
    const char *value = token + 2;
    switch (token[0]) {
      case 'i': p->Response = static_cast<int32_t>(std::strtol(value, nullptr, 0)); break;
      case 's': p->SecondaryResponse = static_cast<int32_t>(std::strtol(value, nullptr, 0)); break;
      case 'p': p->ProtocolLevel = static_cast<int32_t>(std::strtol(value, nullptr, 0)); break;
      case 'u':
        std::memset(d->MCAUserIdentifier, ' ', sizeof d->MCAUserIdentifier);
        std::memcpy(d->MCAUserIdentifier, value, std::strlen(value));
        break;
      case 'l':
        std::memset(d->LongMCAUserIdentifier, ' ', sizeof d->LongMCAUserIdentifier);
        std::memcpy(d->LongMCAUserIdentifier, value, std::strlen(value));
        d->LongMCAUserIdLength = static_cast<int32_t>(std::strlen(value));
        break;
      default: break;
    }
  }
}

int32_t term_response(const KJCXP *p) {
  char data[33];
  std::memcpy(data, p->ExitData, 32);
  data[32] = '\0';
  const char *t = std::strstr(data, "t=");
  return t != nullptr ? static_cast<int32_t>(std::strtol(t + 2, nullptr, 0)) : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void *KJStart(void) { return nullptr; }

__attribute__((visibility("default"))) void ScriptedExit(KJCXP *p, ChannelDefinitionRecord *d, int32_t *, int32_t *,
                                                         void *, int32_t *, void **) {
  p->UserArea[2] = static_cast<uint8_t>(p->ExitNumber);
  p->UserArea[3] = static_cast<uint8_t>(p->ExitKind);
  if (p->ExitReason == rrxXR_INIT) {
    ++p->UserArea[0];
    const char *field = p->ExitKind == rrxEXIT_SEND ? d->SendUserData
                        : p->ExitKind == rrxEXIT_MESSAGE ? d->MsgUserData
                                                          : d->ReceiveUserData;
    p->UserArea[4] = static_cast<uint8_t>(field[0]);
    apply_init(p, d);
  } else if (p->ExitReason == rrxXR_TERM) {
    ++p->UserArea[1];
    p->Response = term_response(p);
  }
}

}  // extern "C"
