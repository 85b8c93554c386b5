/*
 * The fixture of the IPC tests: a queue manager's IPC subpool ("QM1/@ipcc",
 * 0x4108) created under the test's data root, the sets the execution
 * controller builds ("IPCCSet" and "IPCCPSet" with their pre-built links, and
 * an agent's set inside "IPCCSet"), and what a child process does to join
 * them and to exchange packets.
 */
#ifndef KJM_IPC_FIXTURE_H
#define KJM_IPC_FIXTURE_H

#include <cstdlib>
#include <cstring>
#include <string>

#include "common_services.h"
#include "ipc_codes.h"
#include "ipc_packets.h"
#include "ipc_segments.h"
#include "kjm_test.h"
#include "private_storage.h"
#include "shared_memory_sets.h"

namespace kjmtest {

constexpr uint16_t kIpcAttributes = 0x4108;
constexpr const char *kIpcSubpool = "QM1/@ipcc";
constexpr uint32_t kPacketSize = 8192;

// A handle as one argument of a child, and back: its 32-bit words in decimal.
template <typename T>
std::string Words(const T &h) {
  static_assert(sizeof(T) % 4 == 0);
  uint32_t w[sizeof(T) / 4];
  std::memcpy(w, &h, sizeof h);
  std::string text;
  for (size_t i = 0; i < sizeof h / 4; ++i) text += (i ? "," : "") + std::to_string(w[i]);
  return text;
}
template <typename T>
T FromWords(const char *text) {
  uint32_t w[sizeof(T) / 4] = {};
  for (size_t i = 0; i < sizeof w / 4 && *text != '\0'; ++i) {
    char *end = nullptr;
    w[i] = static_cast<uint32_t>(std::strtoul(text, &end, 10));
    text = *end == ',' ? end + 1 : end;
  }
  T h;
  std::memcpy(&h, w, sizeof h);
  return h;
}

inline IpcPacket *PacketAt(const HSHMEMB &h) {
  void *p = nullptr;
  return xcsHSHMEMBtoPTRFn(&h, &p) == 0 ? static_cast<IpcPacket *>(p) : nullptr;
}
template <typename T>
T *BodyOf(const HSHMEMB &h) {
  IpcPacket *p = PacketAt(h);
  return p == nullptr ? nullptr : static_cast<T *>(zcpPacketBody(p));
}

// Sends a body of that many bytes, beginning with a request header, on the link.
inline ReturnCode SendRequest(const HSHMEMB &link, const char *id, uint32_t code, const void *data = nullptr,
                              uint32_t length = 0, const HSHMEMB &target = NULL_HSHMEMB) {
  HSHMEMB p = NULL_HSHMEMB;
  ReturnCode rc = zcpCreatePacket(link, sizeof(IpcRequestHeader) + length, &p);
  if (rc != 0) return rc;
  auto *r = BodyOf<IpcRequestHeader>(p);
  std::memcpy(r->Identifier, id, 4);
  r->Code = code;
  r->Reserved = 0;
  if (length != 0) std::memcpy(r + 1, data, length);
  rc = zcpSendOnLink(link, target, p);
  if (rc != 0) zcpDeletePacket(link, p);
  return rc;
}

// Sends a reply body (reply header, then data) to the link's last requester.
inline ReturnCode SendReply(const HSHMEMB &link, const char *id, uint32_t code, const void *data = nullptr,
                            uint32_t length = 0, const HSHMEMB &target = NULL_HSHMEMB) {
  HSHMEMB p = NULL_HSHMEMB;
  ReturnCode rc = zcpCreatePacket(link, sizeof(IpcReplyHeader) + length, &p);
  if (rc != 0) return rc;
  auto *r = BodyOf<IpcReplyHeader>(p);
  std::memcpy(r->Identifier, id, 4);
  r->Code = code;
  r->Reserved = 0;
  r->CompCode = 0;
  r->Reason = 0;
  if (length != 0) std::memcpy(r + 1, data, length);
  rc = zcpSendOnLink(link, target, p);
  if (rc != 0) zcpDeletePacket(link, p);
  return rc;
}

// The bytes of a test body: a pattern no shift or truncation reproduces.
inline void FillPattern(unsigned char *to, uint32_t length, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1u;
  for (uint32_t i = 0; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    to[i] = static_cast<unsigned char>(x);
  }
}

// In a child: the common services joined to the IPC subpool under the root argv[1].
inline bool JoinIpc(char **argv, SubpoolHandle *hsp) {
  return xcsInitialize(xcsINIT_CONNECT, kIpcAttributes, kIpcSubpool, argv[1], hsp) == 0;
}

class IpcTest : public KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, kIpcAttributes, kIpcSubpool, root().c_str(), &hsp_), 0u);
  }
  void TearDown() override {
    if (!agentDeleted_ && std::memcmp(agent_.StrucId, "ZCPH", 4) == 0) {
      EXPECT_EQ(zcpDeleteIPC(agent_, 0), 0u);
    }
    for (IpcHandle *h : {&ipcc_, &ipccp_})
      if (std::memcmp(h->StrucId, "ZCPH", 4) == 0) {
        EXPECT_EQ(zcpDeleteIPC(*h, 1), 0u);
      }
    EXPECT_EQ(xcsTerminate(hsp_, xcsTERM_DESTROY), 0u);
    KjmTest::TearDown();
  }

  // The controller's start-up: "IPCCSet" and "IPCCPSet" with their pre-built links,
  // a server link on "IPCCPSet", and an agent's set inside "IPCCSet" with its server link.
  void BuildController(uint32_t agentOptions = zcpIPC_CACHED_PACKETS, uint32_t extensionSize = 0) {
    ASSERT_EQ(zcpCreateIPC(hsp_, "IPCCSet", zcpNULL_IPC_HANDLE, 1, &ipcc_, 1u << 20, zcpIPC_PREBUILT_LINK, 0,
                           kPacketSize, kPacketSize, 10),
              0u);
    ASSERT_EQ(zcpCreateIPC(hsp_, "IPCCPSet", zcpNULL_IPC_HANDLE, 1, &ipccp_, 256u << 10, zcpIPC_PREBUILT_LINK,
                           0, kPacketSize, kPacketSize, 10),
              0u);
    ASSERT_EQ(zcpConnectLink(hsp_, nullptr, 0, ipccp_, zcpLINK_SERVER, 5, &controller_), 0u);
    ASSERT_EQ(zcpCreateIPC(hsp_, nullptr, ipcc_, 1, &agent_, 64u << 10, agentOptions, extensionSize, kPacketSize,
                           kPacketSize, -1),
              0u);
    ASSERT_EQ(zcpConnectLink(hsp_, nullptr, 0, agent_, zcpLINK_SERVER, -1, &agentServer_), 0u);
  }
  IpcSetHeader *Header(const IpcHandle &h) {
    void *p = nullptr;
    return xcsHSHMEMBtoPTRFn(&h.Header, &p) == 0 ? static_cast<IpcSetHeader *>(p) : nullptr;
  }

  SubpoolHandle hsp_{};
  IpcHandle ipcc_ = zcpNULL_IPC_HANDLE, ipccp_ = zcpNULL_IPC_HANDLE, agent_ = zcpNULL_IPC_HANDLE;
  HSHMEMB controller_ = NULL_HSHMEMB, agentServer_ = NULL_HSHMEMB;
  bool agentDeleted_ = false;
};

}  // namespace kjmtest

#endif
