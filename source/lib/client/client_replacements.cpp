/*
 * What the channel modules the client shares with the queue manager call of
 * services only a queue manager has: the channel status table, the
 * synchronisation file, channel events and commands, the channel threads of an
 * agent process and the queue-manager connection services. A client answers
 * each with a fixed result that suits it; a session start gets a private
 * status entry of its own, since a client has no shared status table.
 */
#include <ctime>
#include <cstring>

#include "client_connections.h"
#include "definitions/auto_definition_exit.h"
#include "events/channel_events.h"
#include "process/agent_seams.h"
#include "process/job_control.h"
#include "status/channel_status_table.h"
#include "sync/channel_sync_store.h"
#include "private_storage.h"
#include "zst/internal_services.h"
#include "zst/queue_manager_details.h"
#include "zst/queue_manager_services.h"

namespace {
constexpr uint16_t kComponent = 20;
}

extern "C" {

ReturnCode rriAddStatusEntry(const ChannelDefinitionRecord *definition, int32_t, ChannelStatusEntry **entry,
                             ChannelWorkArea *wa) noexcept {
  *entry = nullptr;
  ChannelStatusEntry *e = nullptr;
  ReturnCode rc = xcsGetMem(kComponent, 27, sizeof *e, 0, reinterpret_cast<void **>(&e));
  if (rc != 0 || e == nullptr) {
    rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    return rc != 0 ? rc : static_cast<ReturnCode>(rrcE_BAD_PARAMETER);
  }
  std::memset(e, 0, sizeof *e);
  std::memcpy(e->StrucId, "RSTE", 4);
  e->Version = 4;
  e->EntryLength = sizeof *e;
  e->Status.StatusLength = sizeof e->Status;
  e->InUse = 1;
  e->StartTime = static_cast<int32_t>(std::time(nullptr));
  std::memcpy(&e->Status.Definition, definition, sizeof e->Status.Definition);
  e->Status.State = rrxCS_BINDING;
  *entry = e;
  return 0;
}

ReturnCode rriDeleteStatusEntry(ChannelStatusEntry *entry, ChannelWorkArea *) noexcept {
  return entry != nullptr ? xcsFreeMem(kComponent, entry) : 0;
}

// The entry is private to the session's thread: the two update counts move as in a shared entry, with
// nothing to fence.
void rriBeginStatusUpdate(ChannelStatusEntry *entry) noexcept {
  if (entry != nullptr) ++entry->UpdateBegin;
}
void rriEndStatusUpdate(ChannelStatusEntry *entry) noexcept {
  if (entry != nullptr) ++entry->UpdateEnd;
}
ReturnCode rrxReleaseStatusTable(ChannelWorkArea *) noexcept { return 0; }

ReturnCode rrxOpenSync(int32_t, int32_t, HCHLFILE *handle, ChannelWorkArea *) noexcept {
  *handle = nullptr;
  return rrcE_NOT_SUPPORTED;
}
ReturnCode rrxCloseSync(HCHLFILE, ChannelWorkArea *) noexcept { return 0; }
ReturnCode rrxReadSync(HCHLFILE, int32_t, int32_t, void *, const char *, int32_t, uint16_t *, void *,
                       ChannelWorkArea *) noexcept {
  return rrcE_NOT_SUPPORTED;
}
ReturnCode rrxWriteSync(HCHLFILE, ChannelSyncRecord *, int32_t, ChannelWorkArea *) noexcept {
  return rrcE_NOT_SUPPORTED;
}
ReturnCode rrxResetChannel(const char *, int32_t, ChannelWorkArea *) noexcept { return rrcE_NOT_SUPPORTED; }

// A client raises no channel events: it has no queue manager to put them on.
ReturnCode rriEvent(int32_t, int32_t, const char *, const char *, ChannelWorkArea *,
                    const ChannelStatusEntry *) noexcept {
  return 0;
}

// A client defines no channel at run time: only a responder auto-defines, so no exit is run.
ReturnCode rriRunChadExit(const AutoDefinitionRequest *, ChannelDefinitionRecord **, ChannelWorkArea *) noexcept {
  return rrcE_NOT_SUPPORTED;
}

// A client never accepts a conversation.
ReturnCode rriCallResponder(const char *, Conversation *, int32_t) noexcept { return rrcE_BAD_PARAMETER; }
ReturnCode cccAddChannelThread(int) noexcept { return 0; }
void cccRemoveChannelThread(void) noexcept {}

// A client's work area never has a queue-manager connection, nor a default queue manager.
void lpiQueryHpool(KJHCONN, SubpoolHandle *, int32_t *compCode, int32_t *reason) noexcept {
  *compCode = KJCC_FAILED;
  *reason = KJRC_HCONN_ERROR;
}
void lpiQueryFastPath(KJHCONN, int32_t *fastPath, int32_t *compCode, int32_t *reason) noexcept {
  *fastPath = 0;
  *compCode = KJCC_FAILED;
  *reason = KJRC_HCONN_ERROR;
}
ReturnCode lpiGetDefaultQmgrName(char *) noexcept { return 0; }
void lpiSPIKJConnect(const char *, InternalConnectOptions *, KJCNO *, KJHCONN *hconn, int32_t *compCode,
                     int32_t *reason) noexcept {
  *hconn = KJHC_UNUSABLE_HCONN;
  *compCode = KJCC_FAILED;
  *reason = KJRC_Q_MGR_NOT_AVAILABLE;
}
void lpiSPIAdoptUser(KJHCONN, int32_t, UserContext *, char *, int32_t, uint8_t *, int32_t, int32_t *compCode,
                     int32_t *reason) noexcept {
  *compCode = KJCC_FAILED;
  *reason = KJRC_HCONN_ERROR;
}
void lpiSPIAlter(KJHCONN, int32_t, const InternalConnectOptions *, int32_t *compCode, int32_t *reason) noexcept {
  *compCode = KJCC_OK;
  *reason = KJRC_NONE;
}
void lpiSPIQueryUuid(KJHCONN, char *, int32_t *compCode, int32_t *reason) noexcept {
  *compCode = KJCC_OK;
  *reason = KJRC_NONE;
}
void lpiSPIQueryOffset(KJHCONN, uint32_t *, int32_t *compCode, int32_t *reason) noexcept {
  *compCode = KJCC_OK;
  *reason = KJRC_NONE;
}

}  // extern "C"
