// One end of a channel in a test's process: a work area on the test's
// connection, with a session and its synchronisation record (the stored one
// when there is one), and the conversation it accepts or calls over the TCP
// module. What the channel tests of whole queue managers share.
#ifndef KJM_TESTS_CONTROL_CHANNEL_END_H
#define KJM_TESTS_CONTROL_CHANNEL_END_H

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "conversations/conversations.h"
#include "kjm_rc.h"
#include "queue_manager_fixture.h"
#include "session/channel_session.h"
#include "sync/channel_sync_store.h"
#include "work_area/channel_work_area.h"

namespace kjmtest {

inline std::string BlankPadded(const std::string &s, size_t n) {
  std::string p = s.substr(0, n);
  p.resize(n, ' ');
  return p;
}

// The key of a channel's synchronisation record: transmission queue (blank for a receiver), channel, partner.
inline ChannelSyncRecord SyncKey(const std::string &xmitq, const std::string &remote, const std::string &channel) {
  ChannelSyncRecord r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.XmitQName, BlankPadded(xmitq, 48).data(), 48);
  std::memcpy(r.ChannelName, BlankPadded(channel, 20).data(), 20);
  std::memcpy(r.RemoteName, BlankPadded(remote, 264).data(), 264);
  r.Indoubt = 'N';
  r.Length = rrxSYNC_STORED_LENGTH;
  return r;
}

struct SessionEnd {
  ChannelWorkArea wa;
  HCHLFILE file = nullptr;
  std::vector<uint8_t> record;

  SessionEnd() = default;
  SessionEnd(const SessionEnd &) = delete;
  SessionEnd &operator=(const SessionEnd &) = delete;
  ~SessionEnd() { Finish(); }

  ChannelSyncRecord *rec() { return reinterpret_cast<ChannelSyncRecord *>(record.data()); }
  // The work area on the connection, its session and the record of the key.
  bool Start(KJHCONN hconn, const ChannelSyncRecord &key) {
    rrxInitWorkArea(&wa, kQM);
    wa.Hconn = static_cast<int32_t>(hconn);
    if (rriNewSession(&wa, 1) != 0 || rrxOpenSync(rrxSYNC_OPEN_UPDATE, 0, &file, &wa) != 0) return false;
    record.assign(sizeof(ChannelSyncRecord) + 24 * 50, 0);
    std::memcpy(rec(), &key, sizeof key);
    wa.Session->SyncFile = file;
    wa.Session->SyncRecord = rec();
    std::memcpy(wa.Session->ChannelName, key.ChannelName, 20);
    uint16_t length = static_cast<uint16_t>(record.size());
    SyncKeyRecord area;
    std::memcpy(&area, &key, sizeof area);
    area.PadNumber = 0;
    const ReturnCode rc = rrxReadSync(file, 0, sizeof area, &area, nullptr, 0, &length, rec(), &wa);
    if (rc == rrcE_NOT_FOUND) {
      std::memcpy(rec(), &key, sizeof key);
      rrxInitErrorRecord(&wa.Error);
      return true;
    }
    if (rc != 0) std::fprintf(stderr, "read of the record: %08X\n", static_cast<unsigned>(rc));
    return rc == 0;
  }
  // Reads another channel's record through this end's file.
  ReturnCode Read(const ChannelSyncRecord &key, ChannelSyncRecord *out) {
    uint16_t length = sizeof *out;
    SyncKeyRecord area;
    std::memcpy(&area, &key, sizeof area);
    area.PadNumber = 0;
    std::memset(out, 0, sizeof *out);
    return rrxReadSync(file, 0, sizeof area, &area, nullptr, 0, &length, out, &wa);
  }
  bool Call(uint16_t port) {
    CommsParms parms;
    ccxInitCommsParms(&parms, kQM);
    parms.TransportType = ccxTRANSPORT_TCP;
    const std::string name = "127.0.0.1(" + std::to_string(port) + ")";
    std::memcpy(parms.ConnectionName, name.data(), name.size());
    int32_t failed = 0;
    return ccxNetworkInit(&parms, &wa.Session->Conv, &wa.Error, 0) == 0 &&
           ccxAllocConv(&parms, wa.Session->Conv, &failed) == 0;
  }
  bool Accept(int fd) {
    CommsParms parms;
    ccxInitCommsParms(&parms, kQM);
    parms.TransportType = ccxTRANSPORT_TCP;
    parms.u.Tcp.AcceptedSocket = fd;
    return ccxNetworkInit(&parms, &wa.Session->Conv, &wa.Error, 0) == 0 && ccxAcceptConv(&parms, wa.Session->Conv) == 0;
  }
  // The session and the record's file go before the connection does.
  void Finish() {
    if (wa.Session != nullptr) {
      wa.Session->SyncRecord = nullptr;
      wa.Session->StatusEntry = nullptr;
      rriDropSession(&wa);
    }
    if (file != nullptr) (void)rrxCloseSync(file, &wa);
    file = nullptr;
  }
};

}  // namespace kjmtest

#endif
