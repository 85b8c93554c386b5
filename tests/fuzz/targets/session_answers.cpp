// Fuzz target: a partner's bytes played to a channel end over a socket pair:
// the responder's handling of initial data from the first offer to the
// agreement, a sender reading the answer to its confirmation request or to its
// resynchronisation request, and a receiver answering a confirmation or a
// resynchronisation request it was sent. Whatever the bytes, the end never
// crashes, and a session that is not agreed ends with a code recorded in the
// work area.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common_services.h"
#include "control_blocks.h"
#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "kjm_rc.h"
#include "segments/transmission_segments.h"
#include "session/batch_confirmation.h"
#include "session/channel_session.h"
#include "sync/channel_sync_store.h"
#include "fuzz_conversation.h"

namespace {

Conversation *TheConversation() {
  static ChannelErrorRecord error;
  rrxInitErrorRecord(&error);
  return fuzztarget::TheConversation(&error);
}

// The channel the responder finds for any name: its type from the input.
int32_t g_type = rrxCT_RECEIVER;
ReturnCode Lookup(void *, const char name[20], ChannelDefinitionRecord *d, ChannelWorkArea *) {
  rriDefaultDefinition(d);
  std::memcpy(d->ChannelName, name, 20);
  d->ChannelType = g_type;
  d->BatchSize = 50;
  d->MaxMsgLength = 4194304;
  d->SeqNumberWrap = 999999999;
  d->HeartbeatInterval = 300;
  std::memset(d->SecurityExit, ' ', sizeof d->SecurityExit);
  return 0;
}

constexpr int32_t kTypes[] = {rrxCT_RECEIVER, rrxCT_SENDER, rrxCT_SERVER, rrxCT_REQUESTER, rrxCT_SVRCONN,
                              rrxCT_CLUSRCVR};

bool recorded(const ChannelWorkArea &wa, ReturnCode rc) { return rc == 0 || wa.Error.Code != 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 5;
  g_type = kTypes[data[1] % (sizeof kTypes / sizeof kTypes[0])];
  const uint8_t *stream = data + 2;
  size -= 2;
  if (size > 60000) size = 60000;
  // The answer a sender reads after its resynchronisation request: a plain status segment
  // goes on to the synchronisation store, which needs a queue manager.
  if (mode == 2 && size >= 11 && stream[9] == rrtSEG_STATUS && (stream[10] & rrtCF_CLOSE) == 0) return 0;
  // Modes 3 and 4 are handed the bytes as the request they answer.
  std::vector<uint8_t> request(stream, stream + size);

  Conversation *conv = TheConversation();
  ChannelErrorRecord convError;
  rrxInitErrorRecord(&convError);
  conv->Error = &convError;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  size_t put = 0;
  while (mode < 3 && put < size) {
    const ssize_t n = write(fds[1], stream + put, size - put);
    if (n <= 0) std::abort();
    put += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  // Whatever the end sends back is read and dropped, so that it never waits on a full pair.
  std::thread drain([fd = fds[1]] {
    char b[4096];
    while (read(fd, b, sizeof b) > 0) {
    }
  });
  fuzztarget::GiveSocket(conv, fds[0]);
  conv->ReceiveTimeout = 0;

  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, "QM1");
  wa.Config.Convert = data[1] & 0x80 ? 1 : 0;
  if (rriNewSession(&wa, mode == 0 ? 0 : 1) != 0) std::abort();
  ChannelSession *s = wa.Session;
  s->Conv = conv;
  std::vector<uint8_t> recordBuffer(sizeof(ChannelSyncRecord) + 24 * 50, 0);
  auto *r = reinterpret_cast<ChannelSyncRecord *>(recordBuffer.data());
  r->Indoubt = 'Y';
  r->CurrentSequence = 7;
  r->CommittedSequence = 5;
  s->SyncRecord = r;
  ReturnCode rc = 0;
  switch (mode) {
    case 0: {
      SessionQMgrValues qm{};
      std::memset(qm.QMgrName, ' ', sizeof qm.QMgrName);
      std::memcpy(qm.QMgrName, "QM1", 3);
      qm.Ccsid = 819;
      qm.DistLists = 1;
      qm.MaxUncommitted = 10000;
      qm.MaxMsgLength = 4194304;
      ChannelDefinitionRecord d;
      char name[20];
      rc = rriNegotiateResponder(&wa, name, &qm, Lookup, nullptr, &d);
      if (!recorded(wa, rc)) std::abort();
      // An agreed session has paired its channel and learned its name.
      if (rc == 0 && (s->Role == rrsROLE_NONE || name[0] == ' ')) std::abort();
      break;
    }
    case 1:
      // A batch that went to the partner, without recorded messages: the answer decides its end.
      r->MessageCount = 0;
      s->BatchSent = 1;
      rc = rriConfirm(&wa, nullptr, 0, 1, data[1] & 1);
      if (!recorded(wa, rc)) std::abort();
      break;
    case 2:
      rc = rriResyncChannel(&wa);
      if (!recorded(wa, rc)) std::abort();
      break;
    case 3:
      rc = rriAnswerResync(&wa, request.data(), static_cast<uint32_t>(request.size()));
      break;
    default:
      rc = rriConfirmAccept(&wa, request.data(), static_cast<uint32_t>(request.size()));
      break;
  }
  // The conversation is the target's: the session lets go of it before it is freed.
  s->Conv = nullptr;
  s->SyncRecord = nullptr;
  rriDropSession(&wa);
  close(fds[0]);
  drain.join();
  close(fds[1]);
  conv->Socket = -1;
  return 0;
}
