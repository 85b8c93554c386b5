// The status entries and saved records of channel_status_entries.h, made with the channel library itself.
#include "channel_status_entries.h"

#include <cstring>

#include "kjmc.h"
#include "status/channel_status_table.h"
#include "sync/channel_sync_store.h"

namespace kjmtest {

namespace {

// Blank-pads a record field to its full width without a terminator; text beyond the width is
// dropped.
void Put(char *to, const std::string &text, size_t width) {
  std::memset(to, ' ', width);
  std::memcpy(to, text.data(), std::min(text.size(), width));
}

// Starts from the library's default definition, so fields that an instance does not describe hold
// the library's values.
ChannelDefinitionRecord DefinitionOf(const ChannelInstance &i) {
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  Put(d.ChannelName, i.name, sizeof d.ChannelName);
  Put(d.XmitQName, i.xmitq, sizeof d.XmitQName);
  Put(d.ConnectionName, i.connection, sizeof d.ConnectionName);
  d.ChannelType = i.type;
  return d;
}

// Builds the saved form of an instance. PutStatusEntries copies it into a table entry and
// WriteSavedStatus writes it to the store, so both show the same sequence numbers and identifiers.
ChannelSyncRecord SyncOf(const ChannelInstance &i) {
  ChannelSyncRecord r;
  std::memset(&r, 0, sizeof r);
  Put(r.XmitQName, i.xmitq, sizeof r.XmitQName);
  Put(r.ChannelName, i.name, sizeof r.ChannelName);
  Put(r.RemoteName, i.connection, sizeof r.RemoteName);
  r.Indoubt = i.indoubt;
  r.Length = rrxSYNC_STORED_LENGTH;
  r.CommittedSequence = i.committed;
  r.CurrentSequence = i.current;
  r.MessageCount = i.batchMessages;
  // Eight bytes are copied whatever the vector's size, so an instance must supply at least eight
  // for both identifiers, and ten counters for the 40 bytes copied further down.
  std::memcpy(r.CommittedLuwid, i.committedLuwid.data(), 8);
  std::memcpy(r.CurrentLuwid, i.currentLuwid.data(), 8);
  r.ChannelType = i.type;
  // The counters and the state byte follow the record's first 376 bytes, as in a status entry.
  std::memcpy(r.StatusCounters, i.counters.data(), 40);
  // Ten counters of 4 bytes fill positions 0 to 39, which puts the state byte at 40.
  r.StatusCounters[40] = static_cast<uint8_t>(i.state);
  return r;
}

// Couples a work area with the caller's connection. Hconn is set after rrxInitWorkArea, so the
// initialisation cannot replace it.
struct WorkArea {
  ChannelWorkArea wa;
  WorkArea(int32_t hconn, const std::string &qm) {
    rrxInitWorkArea(&wa, qm.c_str());
    wa.Hconn = hconn;
  }
};

// Words a failure for the test's output with the code as eight hex digits: "claim", "SDR1" and 1
// give "claim SDR1: 00000001".
std::string Code(const char *what, const std::string &name, ReturnCode rc) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X", rc);
  return std::string(what) + " " + name + ": " + text;
}

}  // namespace

// Attaches the table, then claims and fills one entry per instance in the order given. The first
// failure ends the call, and entries claimed before it are left in place.
std::string PutStatusEntries(int32_t hconn, const std::string &qm, const std::vector<ChannelInstance> &instances) {
  // The table stays attached while this process runs: the entries are its own.
  static WorkArea *area = new WorkArea(hconn, qm);
  // The area is made on the first call alone; later calls in the same process go on with that
  // first connection and queue manager name.
  ChannelWorkArea &wa = area->wa;
  if (const ReturnCode rc = rrxAccessStatusTable(1, &wa); rc != 0) return Code("attach", "", rc);
  for (const ChannelInstance &i : instances) {
    const ChannelDefinitionRecord d = DefinitionOf(i);
    // Receiver, server-connection and cluster-receiver channels are claimed as the answering end,
    // the other types as the calling end.
    const bool responder = i.type == rrxCT_RECEIVER || i.type == rrxCT_SVRCONN || i.type == rrxCT_CLUSRCVR;
    ChannelStatusEntry *e = nullptr;
    rrxInitErrorRecord(&wa.Error);
    if (const ReturnCode rc = rriAddStatusEntry(&d, responder ? rrxADD_RESPONDER : rrxADD_CALLER, &e, &wa); rc != 0)
      return Code("claim", i.name, rc);
    // The whole fill stands between the begin and end calls, so the entry is marked as being
    // updated until its last field is set.
    rriBeginStatusUpdate(e);
    const ChannelSyncRecord sync = SyncOf(i);
    // The size of the entry's own area sets how much of the record is copied, which may be less
    // than the full ChannelSyncRecord.
    std::memcpy(e->Status.Sync, &sync, sizeof e->Status.Sync);
    // The counters go out in the order listed at ChannelInstance: 0 is the last-message time, 1
    // starts the first block of statistics, 5 is the start time, 6 starts the second block, 8 and
    // 9 are the retries left.
    e->Status.LastActivityTime = i.counters[0];
    std::memcpy(e->Status.Statistics1, &i.counters[1], sizeof e->Status.Statistics1);
    e->Status.StateTime = i.counters[5];
    std::memcpy(e->Status.Statistics2, &i.counters[6], sizeof e->Status.Statistics2);
    e->Status.LongRetriesLeft = i.counters[8];
    e->Status.ShortRetriesLeft = i.counters[9];
    e->Status.State = static_cast<uint8_t>(i.state);
    e->Status.Active = i.agent ? 1 : 0;
    e->Status.StopRequested = i.stopRequested ? 1 : 0;
    e->Status.OwnerThread = i.ownerThread;
    rriEndStatusUpdate(e);
  }
  return "";
}

// Uses a work area of its own for one call. Once the store is open, success and failure both run
// through the close and the release at the end.
std::string WriteSavedStatus(int32_t hconn, const std::string &qm, const std::vector<ChannelInstance> &instances) {
  WorkArea area(hconn, qm);
  ChannelWorkArea &wa = area.wa;
  HCHLFILE file = nullptr;
  if (const ReturnCode rc = rrxOpenSync(rrxSYNC_OPEN_UPDATE, 0, &file, &wa); rc != 0) return Code("open", "", rc);
  std::string failed;
  for (const ChannelInstance &i : instances) {
    ChannelSyncRecord r = SyncOf(i);
    if (const ReturnCode rc = rrxWriteSync(file, &r, rrxSYNC_RECEIVER, &wa); rc != 0) {
      failed = Code("write", i.name, rc);
      break;
    }
    int32_t cc = 0, rs = 0;
    // The commit comes after each record, so a later failure does not take back the records
    // already written.
    KJCMIT(hconn, &cc, &rs);
    if (cc != KJCC_OK) {
      failed = Code("commit", i.name, static_cast<ReturnCode>(rs));
      break;
    }
  }
  (void)rrxCloseSync(file, &wa);
  (void)rrxReleaseStatusTable(&wa);
  return failed;
}

}  // namespace kjmtest
