/*
 * rriGetChannelDef: a definition read into storage of its own, and the automatic
 * definition of a missing receiver or server connection from its template
 * ("SYSTEM.AUTO.RECEIVER", "SYSTEM.AUTO.SVRCONN"), made from the built-in template
 * when the queue manager has none yet.
 *
 * Records owned: the storage handed back (component 20). Locks: those of the reads
 * and writes it makes (channel_definitions.cpp). A crash between storing a template
 * and storing the new definition leaves the template, which the next auto-definition
 * uses.
 */
#include <cstring>

#include "conversations/conversations.h"
#include "dates.h"
#include "definitions/auto_definition_exit.h"
#include "definitions/definition_fields.h"
#include "events/channel_events.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "private_storage.h"
#include "session/channel_session.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 20;
constexpr uint32_t kFirstReadLength = 2288;
constexpr char kAutoDefined[] = "Auto-defined by";  // 15 characters
constexpr size_t kAutoDefinedLength = sizeof kAutoDefined - 1;

// The definition read into storage of its own, read again at its full length when the first was short.
ReturnCode read_definition(ChannelDefFile *h, const char *name, ChannelDefinitionRecord **out, ChannelWorkArea *wa) {
  *out = nullptr;
  uint16_t length = kFirstReadLength;
  ChannelDefinitionRecord *d = nullptr;
  ReturnCode rc = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    rc = xcsGetMemT(kComponent, xtrFID_INDEX(KJFN_rriGetChannelDef), length, &d);
    if (rc != 0) {
      rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
      return rc;
    }
    const uint16_t capacity = length;
    rc = rrxReadChannelDef(h, name, 0, &length, d, wa);
    if (rc != rrcW_TRUNCATED || length <= capacity) break;
    xcsFreeMem(kComponent, d);
    d = nullptr;
  }
  if (rc != 0) {
    if (d != nullptr) xcsFreeMem(kComponent, d);
    return rc == rrcW_TRUNCATED ? rrcE_FILE_ERROR : rc;
  }
  *out = d;
  return 0;
}

// The description of a new definition: who asked for it and when, where the template left room.
void describe(ChannelDefinitionRecord *d, const AutoDefinitionRequest *request, ChannelWorkArea *wa) {
  char *text = d->Description;
  if (std::memcmp(text, kAutoDefined, kAutoDefinedLength) == 0 && rriBlank(text + kAutoDefinedLength, 29) &&
      std::memchr(text + kAutoDefinedLength, '\0', 29) == nullptr) {
    std::memset(text + 15, ' ', 28);
    const bool named = request->ChannelType == rrxCT_RECEIVER && request->PartnerVersion >= 4;
    const char *partner = nullptr;
    if (named)
      partner = request->PartnerQMgrName;
    else if (wa->Session != nullptr && wa->Session->Conv != nullptr)
      partner = wa->Session->Conv->PartnerAddress;
    if (partner != nullptr) rriPad(text + 16, 28, partner, named ? sizeof request->PartnerQMgrName : 28);
  }
  if (rriBlank(text + 44, 20)) {
    char date[12], time[8];
    xcsQueryDateTime(xcsTIME_LOCAL, date, time);
    std::memcpy(text + 45, date, sizeof date);
    std::memcpy(text + 56, time, sizeof time);
  }
}

// The template of the requested type: read, or made from the built-in one when missing.
ReturnCode template_for(ChannelDefFile *h, int32_t type, ChannelDefinitionRecord **out, ChannelWorkArea *wa) {
  const char *name = type == rrxCT_RECEIVER ? "SYSTEM.AUTO.RECEIVER" : "SYSTEM.AUTO.SVRCONN";
  ReturnCode rc = rriGetChannelDef(h, name, 0, nullptr, out, wa);
  if (rc != rrcE_CHANNEL_NOT_FOUND) return rc;
  rrxInitErrorRecord(&wa->Error);  // its absence is dealt with here
  ChannelDefinitionRecord t;
  rriTemplateDefinition(&t);
  t.ChannelType = type;
  rriPad(t.ChannelName, sizeof t.ChannelName, name, sizeof t.ChannelName);
  std::memcpy(t.Description, kAutoDefined, kAutoDefinedLength);
  rc = rrxWriteChannelDef(h, &t, wa);
  if (rc == 0) rc = rriGetChannelDef(h, name, 0, nullptr, out, wa);
  return rc;
}

}  // namespace

extern "C" ReturnCode rriGetChannelDef(ChannelDefFile *h, const char *channelName, int32_t /*reserved*/,
                                       const AutoDefinitionRequest *request, ChannelDefinitionRecord **out,
                                       ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rriGetChannelDef);
  ReturnCode rc = read_definition(h, channelName, out, wa);
  const bool wanted = rc == rrcE_CHANNEL_NOT_FOUND && request != nullptr && channelName != nullptr &&
                      channelName[0] != ' ' && channelName[0] != '\0' &&
                      (request->ChannelType == rrxCT_RECEIVER || request->ChannelType == rrxCT_SVRCONN);
  if (wanted) {
    rrxInitErrorRecord(&wa->Error);
    ChannelDefinitionRecord *d = nullptr;
    rc = template_for(h, request->ChannelType, &d, wa);
    if (rc == 0) {
      rriPad(d->ChannelName, sizeof d->ChannelName, channelName, sizeof d->ChannelName);
      d->SeqNumberWrap = request->SeqNumberWrap;
      if (!rriBlank(request->ExitName, sizeof request->ExitName)) rc = rriRunChadExit(request, &d, wa);
    }
    if (rc == 0) {
      describe(d, request, wa);
      rc = rrxWriteChannelDef(h, d, wa);
    }
    if (rc == 0) {
      rrxError(&wa->Error, rrcI_CHAD_OK, 0, 0, rrxCHANNEL_NAME_LENGTH, d->ChannelName, 0, nullptr, 0, nullptr);
      rrxReportError(wa->Subpool, &wa->Error, 0);
      *out = d;
      // A lost event does not undo the definition.
      if (request->Events == 1) (void)rriEvent(rrxEV_AUTO_DEFINED, request->ChannelType, d->ChannelName, nullptr, wa, nullptr);
    } else {
      if (d != nullptr) xcsFreeMem(kComponent, d);
      if (request->Events == 1) {
        char name[rrxCHANNEL_NAME_LENGTH];
        rriPad(name, sizeof name, channelName, sizeof name);
        (void)rriEvent(rrxEV_AUTO_DEFINE_FAILED, request->ChannelType, name, nullptr, wa, nullptr);
      }
    }
  }
  xtrFNC_EXIT(KJFN_rriGetChannelDef, rc);
  return rc;
}
