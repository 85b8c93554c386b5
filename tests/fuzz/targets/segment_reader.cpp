// Fuzz target: the TCP module's segment reader, fed a partner's byte stream
// over a socket pair until the stream fails. Every segment it hands out is
// whole and framed; every other outcome is one of the reader's codes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common_services.h"
#include "control_blocks.h"
#include "conversations/conversations.h"
#include "kjm_rc.h"
#include "segments/transmission_segments.h"
#include "fuzz_conversation.h"
#include "timing/channel_clock.h"

namespace {

using fuzztarget::TheConversation;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static ChannelErrorRecord error;
  rrxInitErrorRecord(&error);
  Conversation *conv = TheConversation(&error);
  conv->Error = &error;
  if (size > 60000) size = 60000;  // what one socket pair holds without a reader
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  size_t put = 0;
  while (put < size) {
    ssize_t n = write(fds[1], data + put, size - put);
    if (n <= 0) std::abort();
    put += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  fuzztarget::GiveSocket(conv, fds[0]);
  // Odd first bytes take the timed (non-blocking) path of the reader.
  conv->ReceiveTimeout = size > 0 && (data[0] & 1) != 0 ? 5 : 0;
  for (int segments = 0; segments < 10000; ++segments) {
    uint32_t length = 0;
    uint8_t *segment = nullptr;
    int32_t failed = 0;
    rrxInitErrorRecord(&error);
    ReturnCode rc = ccxReceive(conv, &length, &segment, &failed);
    if (rc == 0) {
      if (segment == nullptr || length < 28 || length > ccxTCP_MAX_SEND || !rriIsSegmentHeader(segment, length) ||
          failed != 0)
        std::abort();
      uint32_t framed = (uint32_t{segment[4]} << 24) | (uint32_t{segment[5]} << 16) | (uint32_t{segment[6]} << 8) |
                        segment[7];
      if (framed != length) std::abort();
      ccxFreeMem(conv, segment);
      continue;
    }
    if (segment != nullptr || failed != 1 || error.Code != rc) std::abort();
    if (rc != rrcE_BAD_DATA_RECEIVED && rc != rrcE_CONNECTION_CLOSED && rc != rrcE_RECEIVE_FAILED) std::abort();
    break;
  }
  if (conv->CachedBuffer != nullptr && conv->CachedBufferFree != 1) std::abort();
  close(fds[0]);
  close(fds[1]);
  conv->Socket = -1;
  return 0;
}
