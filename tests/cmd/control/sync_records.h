// A channel's synchronisation record as the channel tests write and expect it: a sender's, with
// the committed and current numbers and each number's byte as its logical unit of work id.
#ifndef KJM_TESTS_CONTROL_SYNC_RECORDS_H
#define KJM_TESTS_CONTROL_SYNC_RECORDS_H

#include <cstring>
#include <string>

#include "application.h"
#include "definitions/channel_definitions.h"
#include "sync/channel_sync_store.h"

namespace kjmtest {

inline ChannelSyncRecord SenderSyncRecord(const std::string &xmitq, const std::string &channel,
                                          const std::string &remote, char indoubt, uint32_t committed,
                                          uint32_t current) {
  ChannelSyncRecord r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.XmitQName, Padded(xmitq, 48).data(), 48);
  std::memcpy(r.ChannelName, Padded(channel, 20).data(), 20);
  std::memcpy(r.RemoteName, Padded(remote, 264).data(), 264);
  r.Indoubt = indoubt;
  r.Length = rrxSYNC_STORED_LENGTH;
  r.CommittedSequence = committed;
  r.CurrentSequence = current;
  r.MessageCount = current - committed;
  r.ChannelType = rrxCT_SENDER;
  std::memset(r.CommittedLuwid, static_cast<int>(committed), sizeof r.CommittedLuwid);
  std::memset(r.CurrentLuwid, static_cast<int>(current), sizeof r.CurrentLuwid);
  return r;
}

}  // namespace kjmtest

#endif
