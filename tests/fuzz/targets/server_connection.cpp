// Fuzz target: a client's bytes played to the server-connection agent over a
// socket pair, every call type among them, on no queue-manager connection.
// Whatever the bytes, the agent never crashes nor writes outside its buffers,
// and it ends either cleanly (the client went away after disconnecting) or
// with a code recorded in the work area. The first byte chooses whether the
// client already has an identity and takes short error replies.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common_services.h"
#include "control_blocks.h"
#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "kjm_rc.h"
#include "segments/transmission_segments.h"
#include "session/channel_session.h"
#include "svrconn/server_connection.h"
#include "fuzz_conversation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t *stream = data + 1;
  size -= 1;
  if (size > 60000) size = 60000;
  static ChannelErrorRecord error;
  rrxInitErrorRecord(&error);
  Conversation *conv = fuzztarget::TheConversation(&error);
  ChannelErrorRecord convError;
  rrxInitErrorRecord(&convError);
  conv->Error = &convError;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // The client writes and drains on threads of its own, so that neither end waits on a full pair.
  std::thread writer([fd = fds[1], stream, size] {
    size_t put = 0;
    while (put < size) {
      const ssize_t n = write(fd, stream + put, size - put);
      if (n <= 0) break;
      put += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
  });
  std::thread drain([fd = fds[1]] {
    char b[4096];
    while (read(fd, b, sizeof b) > 0) {
    }
  });
  fuzztarget::GiveSocket(conv, fds[0]);
  conv->ReceiveTimeout = 0;

  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, "QM1");
  if (rriNewSession(&wa, 0) != 0) std::abort();
  ChannelSession *s = wa.Session;
  s->Conv = conv;
  s->Role = rrsROLE_SVRCONN;
  s->MaxTransmissionSize = (mode & 4) ? 1040 : 32766;
  s->OwnCcsid = s->PartnerCcsid = 819;
  s->PartnerByteOrder = 2;
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  d.ChannelType = rrxCT_SVRCONN;
  d.MaxMsgLength = 65536;
  d.HeartbeatInterval = (mode & 8) ? 1 : 0;
  s->Definition = &d;
  if (mode & 1) wa.Flags |= rrxWA_ADOPTED_USER;
  if (mode & 2) s->Options |= rrsOPT_LATER_STRUCTURES;
  const ReturnCode rc = rriKJIServer(&wa);
  if (rc != 0 && wa.Error.Code == 0) std::abort();
  // The conversation is the target's: the session lets go of it before it is freed.
  s->Conv = nullptr;
  rriDropSession(&wa);
  shutdown(fds[0], SHUT_RDWR);
  writer.join();
  close(fds[0]);
  drain.join();
  close(fds[1]);
  return 0;
}
