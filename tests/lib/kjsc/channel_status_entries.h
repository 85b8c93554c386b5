// Channel instances that a test process puts into the queue manager's real
// status table (owned by that process, so they live while it runs) or writes
// as saved records into the synchronisation store. Kept apart from the
// command driver's headers, which bring in the cluster cache's.
#ifndef KJM_TESTS_KJSC_CHANNEL_STATUS_ENTRIES_H
#define KJM_TESTS_KJSC_CHANNEL_STATUS_ENTRIES_H

#include <cstdint>
#include <string>
#include <vector>

namespace kjmtest {

struct ChannelInstance {
  std::string name;
  int32_t type;  // 1 sender, 3 receiver, 7 server connection, ...
  std::string xmitq = "";
  std::string connection = "";
  int32_t state = 2;       // the entry's state byte (the saved record's for a saved instance)
  bool agent = true;       // an agent owns the entry
  bool stopRequested = false;
  char indoubt = 'N';
  uint32_t committed = 0, current = 0, batchMessages = 0;
  std::vector<uint8_t> committedLuwid = std::vector<uint8_t>(8, 0), currentLuwid = std::vector<uint8_t>(8, 0);
  // last-message time, messages, bytes sent, bytes received, batches, start time, buffers sent, buffers
  // received, long retries left, short retries left
  std::vector<int32_t> counters = std::vector<int32_t>(10, 0);
  int32_t ownerThread = 0;
};

// Through the connection given: creates the status table and claims an entry for each instance, owned by
// this process. "" or what failed.
std::string PutStatusEntries(int32_t hconn, const std::string &qm, const std::vector<ChannelInstance> &instances);
// Writes a committed saved record for each instance. "" or what failed.
std::string WriteSavedStatus(int32_t hconn, const std::string &qm, const std::vector<ChannelInstance> &instances);

}  // namespace kjmtest

#endif
