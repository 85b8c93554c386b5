// Fuzz target: a server's bytes played to the client library as the reply to
// one call (get, inquire, open, put, put-one or commit, chosen by the first
// byte; the second chooses the transmission size). Whatever the bytes, the
// client never writes outside the application's storage (every buffer is
// exactly the size the application gave), and the call ends with a
// completion code and reason: a failed one always carries a reason.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "client_connections.h"
#include "common_services.h"
#include "control_blocks.h"
#include "conversations/conversations.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "session/channel_session.h"
#include "timing/channel_clock.h"

namespace {

uint64_t NoTime(void *) { return 0; }
void NoSleep(void *, uint64_t) {}

void Once() {
  static bool done = false;
  if (done) return;
  done = true;
  if (CSCtrl == nullptr || !CSCtrl->Initialised) {
    SubpoolHandle mini{};
    if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini) != 0) std::abort();
  }
  static const ChannelClock clock = {NoTime, NoSleep, nullptr};
  rrxSetChannelClock(&clock);
}

constexpr int32_t kSizes[] = {1040, 2048, 32766};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  Once();
  const uint8_t verb = data[0] % 6;
  const int32_t mts = kSizes[data[1] % 3];
  const uint8_t *stream = data + 2;
  size -= 2;
  if (size > 60000) size = 60000;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread feed([fd = fds[1], stream, size] {
    size_t put = 0;
    while (put < size) {
      const ssize_t n = send(fd, stream + put, size - put, MSG_NOSIGNAL);
      if (n <= 0) break;
      put += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char b[4096];
    while (read(fd, b, sizeof b) > 0) {
    }
  });

  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, nullptr);
  if (rriNewSession(&wa, 1) != 0) std::abort();
  CommsParms parms;
  ccxInitCommsParms(&parms, "*");
  parms.TransportType = ccxTRANSPORT_TCP;
  if (ccxNetworkInit(&parms, &wa.Session->Conv, &wa.Error, 0) != 0) std::abort();
  wa.Session->Conv->Socket = fds[0];
  wa.Session->Conv->ReceiveTimeout = 0;
  wa.Session->Conv->MaxSendLength = ccxTCP_MAX_SEND;
  wa.Session->MaxTransmissionSize = mts;
  wa.Session->MaxMessageLength = 4194304;
  wa.Session->Version = 5;
  wa.Session->Options |= rrsOPT_LATER_STRUCTURES;
  KJHCONN h = KJHC_UNUSABLE_HCONN;
  int32_t cc = -1, rs = -1;
  zstAdoptConnection("QM1", &wa, &h, &cc, &rs);
  if (cc != KJCC_OK) std::abort();

  // Every piece of the application's storage on the heap at its exact size.
  std::vector<uint8_t> mdStore(sizeof(KJMD)), gmoStore(sizeof(KJGMO)), pmoStore(sizeof(KJPMO)), odStore(sizeof(KJOD));
  KJMD md = KJMD_DEFAULT;
  KJGMO gmo = KJGMO_DEFAULT;
  KJPMO pmo = KJPMO_DEFAULT;
  KJOD od = KJOD_DEFAULT;
  std::memcpy(mdStore.data(), &md, sizeof md);
  std::memcpy(gmoStore.data(), &gmo, sizeof gmo);
  std::memcpy(pmoStore.data(), &pmo, sizeof pmo);
  std::memcpy(odStore.data(), &od, sizeof od);
  auto *pmd = reinterpret_cast<KJMD *>(mdStore.data());
  auto *pgmo = reinterpret_cast<KJGMO *>(gmoStore.data());
  auto *ppmo = reinterpret_cast<KJPMO *>(pmoStore.data());
  auto *pod = reinterpret_cast<KJOD *>(odStore.data());
  std::vector<uint8_t> buffer(37);
  std::vector<int32_t> selectors = {KJIA_CURRENT_Q_DEPTH, KJCA_Q_NAME, KJIA_MAX_Q_DEPTH}, ints(2);
  std::vector<char> chars(48);
  int32_t dataLength = 0;
  KJHOBJ hobj = 1;
  switch (verb) {
    case 0: KJGET(h, hobj, pmd, pgmo, static_cast<int32_t>(buffer.size()), buffer.data(), &dataLength, &cc, &rs); break;
    case 1: KJINQ(h, hobj, 3, selectors.data(), 2, ints.data(), 48, chars.data(), &cc, &rs); break;
    case 2: KJOPEN(h, pod, KJOO_INQUIRE, &hobj, &cc, &rs); break;
    case 3: KJPUT(h, hobj, pmd, ppmo, static_cast<int32_t>(buffer.size()), buffer.data(), &cc, &rs); break;
    case 4: KJPUT1(h, pod, pmd, ppmo, static_cast<int32_t>(buffer.size()), buffer.data(), &cc, &rs); break;
    default: KJCMIT(h, &cc, &rs); break;
  }
  if (cc == KJCC_FAILED && rs == 0) std::abort();
  KJDISC(&h, &cc, &rs);
  if (h != KJHC_UNUSABLE_HCONN) std::abort();
  shutdown(fds[0], SHUT_RDWR);
  feed.join();
  close(fds[1]);
  return 0;
}
