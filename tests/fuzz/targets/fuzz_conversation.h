// The one TCP conversation a fuzz target of the channel readers plays its
// input through: the common services started, a clock that never waits, and
// the module loaded once; the target hands it the socket of each input.
#ifndef TESTS_FUZZ_TARGETS_FUZZ_CONVERSATION_H
#define TESTS_FUZZ_TARGETS_FUZZ_CONVERSATION_H

#include <cstdint>
#include <cstdlib>

#include "common_services.h"
#include "control_blocks.h"
#include "conversations/conversations.h"
#include "timing/channel_clock.h"

namespace fuzztarget {

inline uint64_t NoTime(void *) { return 0; }
inline void NoSleep(void *, uint64_t) {}

inline Conversation *TheConversation(ChannelErrorRecord *error) {
  static Conversation *conv = nullptr;
  if (conv == nullptr) {
    if (CSCtrl == nullptr || !CSCtrl->Initialised) {
      SubpoolHandle mini{};
      if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini) != 0) std::abort();
    }
    static const ChannelClock clock = {NoTime, NoSleep, nullptr};
    rrxSetChannelClock(&clock);
    CommsParms parms;
    ccxInitCommsParms(&parms, "*");
    parms.TransportType = ccxTRANSPORT_TCP;
    if (ccxNetworkInit(&parms, &conv, error, 0) != 0) std::abort();
    conv->MaxSendLength = ccxTCP_MAX_SEND;
  }
  return conv;
}

// Hands the conversation the socket of a new input as a new connection would: nothing the module
// read ahead or held back for an earlier input is left, though the socket's number may be the same.
inline void GiveSocket(Conversation *conv, int fd) {
  conv->Socket = -1;
  (void)conv->Entry.FreeConv(conv, 0);
  conv->Socket = fd;
}

}  // namespace fuzztarget

#endif
