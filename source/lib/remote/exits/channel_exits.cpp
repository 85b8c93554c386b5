// The channel exit framework: names, lists, loading, initialisation and
// termination, the response checks, the agent user around a call and the trust
// switch. See channel_exits.h.
#include "exits/channel_exits.h"

#include <cstring>

#include "kjm_fn.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"
#include "kjm_rc.h"
#include "module_loading.h"
#include "paths.h"
#include "private_storage.h"
#include "queue_manager_services.h"
#include "trace.h"

namespace {

// Goes with both the xcsGetMem and the xcsFreeMem calls here, so a block is released under the
// component that obtained it.
constexpr uint16_t kComponent = 20;
constexpr size_t kName = rrxEXIT_NAME_LENGTH;
constexpr size_t kData = rrxEXIT_DATA_LENGTH;
// Neither marker byte can be part of a name or a data item: Section::Next ends an item at
// whichever of the two it meets first.
constexpr uint8_t kItemEnd = 0x02;
constexpr uint8_t kListEnd = 0x01;
constexpr uint32_t kTrustBits = 0x7;

// Null comes back both for a missing work area and for one without exit state, so callers make one
// test.
ChannelExitState *state_of(ChannelWorkArea *wa) { return wa != nullptr ? wa->Exits : nullptr; }

const char *channel_name(const ChannelWorkArea *wa) {
  static const char kBlank[20] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  return wa->Session != nullptr ? wa->Session->ChannelName : kBlank;
}

// Only the first character decides, so a blank-padded field, an empty string and a null pointer
// all count as "no exit" without a scan of the field.
bool names_nothing(const char *name) { return name == nullptr || name[0] == ' ' || name[0] == '\0'; }

// Records the particular failure of an exit and writes it to the error log at
// once, then leaves the generic exit failure in the work area's record.
ReturnCode exit_failure(ChannelWorkArea *wa, uint32_t code, int32_t number1, int32_t number2, const char *name,
                        const KJCXP *parms, const ChannelDefinitionRecord *definition) {
  // A separate record keeps the detail apart from wa->Error, which ends up holding only the
  // generic failure. Both carry the exit name and the channel name as inserts.
  ChannelErrorRecord specific;
  rrxInitErrorRecord(&specific);
  rrxError(&specific, code, number1, number2, static_cast<int32_t>(kName), name,
           static_cast<int32_t>(sizeof definition->ChannelName), definition->ChannelName, 0, nullptr);
  rrxReportError(wa->Subpool, &specific, 0);
  // Callers see rrcE_EXIT_ERROR whatever the code argument was; ExitKind and ExitReason in the
  // inserts tell which call failed. Both must therefore be set in parms before any check runs.
  rrxError(&wa->Error, rrcE_EXIT_ERROR, parms->ExitKind, parms->ExitReason, static_cast<int32_t>(kName), name,
           static_cast<int32_t>(sizeof definition->ChannelName), definition->ChannelName, 0, nullptr);
  return rrcE_EXIT_ERROR;
}

// The library and function parts of a 128-character exit name, as C strings.
void split_name(const char *name, char library[kName + 1], char function[kName + 1]) {
  // "abc(fn)" gives library "abc" and function "fn". The scans stop at 128 characters because a
  // name that fills its field has no terminator, and the extra byte in each output array is there
  // for the one added here.
  size_t open = 0;
  while (open < kName && name[open] != '(' && name[open] != '\0') ++open;
  // Without a parenthesis the library ends at the first blank, which drops the field's padding,
  // and the function is left as an empty string.
  if (open == kName || name[open] == '\0') {
    size_t end = 0;
    while (end < kName && name[end] != ' ' && name[end] != '\0') ++end;
    std::memcpy(library, name, end);
    library[end] = '\0';
    function[0] = '\0';
    return;
  }
  std::memcpy(library, name, open);
  library[open] = '\0';
  size_t close = open + 1;
  while (close < kName && name[close] != ')' && name[close] != '\0') ++close;
  std::memcpy(function, name + open + 1, close - open - 1);
  function[close - open - 1] = '\0';
}

// A name another queue manager chose names a file of our exit directory only.
bool bare_name(const char *library) {
  // The ".." test looks anywhere in the name, so "my..exit" is refused as well as "../exit". An
  // empty library part is refused too.
  return library[0] != '\0' && std::strchr(library, '/') == nullptr && std::strstr(library, "..") == nullptr;
}

// Security and retry exits have no count, so their kinds fall through to a null pointer and change
// nothing.
void lower_enabled_count(ChannelExitState *s, int32_t kind) {
  uint16_t *count = kind == rrxEXIT_MESSAGE ? &s->MsgExitsEnabled
                    : kind == rrxEXIT_SEND  ? &s->SendExitsEnabled
                    : kind == rrxEXIT_RECEIVE ? &s->ReceiveExitsEnabled
                                              : nullptr;
  // The test for zero keeps the unsigned 16-bit count from wrapping to 65535.
  if (count != nullptr && *count > 0) --*count;
}

// Drops blanks and nulls from the end only: "ab" followed by blanks gives 2, and a field of
// nothing but padding gives 0.
size_t trimmed(const char *text, size_t length) {
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\0')) --length;
  return length;
}

// A reader of one section of the exit-list text. A text cut short ends every
// section where it stops: nothing past ExitListsLength is read.
struct Section {
  // Both pointers refer into the definition record's own text, so a Section and the items it
  // returns are valid only while that record stays in place and unchanged.
  const uint8_t *At;
  const uint8_t *End;

  // The next item of the section; false at the section's end byte.
  bool Next(const char **text, size_t *length) {
    // The end byte is left unread, so repeated calls keep returning false until Skip or the caller
    // steps over it.
    if (At >= End || *At == kListEnd) return false;
    const uint8_t *start = At;
    while (At < End && *At != kItemEnd && *At != kListEnd) ++At;
    *text = reinterpret_cast<const char *>(start);
    *length = static_cast<size_t>(At - start);
    // Only the separator is consumed here. For A 02 B 01 the calls give "A", then "B", then false
    // with At on the 01. Two separators in a row give an item of length 0, while a separator
    // directly before the end byte adds no item.
    if (At < End && *At == kItemEnd) ++At;
    return true;
  }
  // Moves past the rest of the section and its end byte.
  void Skip() {
    const char *t;
    size_t n;
    while (Next(&t, &n)) {
    }
    // At stands on the end byte unless the text ran out, in which case there is nothing to step
    // over and the following sections read as empty.
    if (At < End) ++At;
  }
};

// A zero or negative length becomes an empty section, so End never lies before At.
Section whole_text(const ChannelDefinitionRecord *d) {
  int32_t length = d->ExitListsLength > 0 ? d->ExitListsLength : 0;
  return Section{d->ExitLists, d->ExitLists + length};
}

// The index order is message, send, receive, the order in which the sections stand in the text.
// copy_lists and rriParseExits depend on the same order.
struct ListShape {
  int32_t Names[3];
};

// The text alternates a name section and a data section for each list. Empty names are not
// counted, and copy_lists must skip them by the same rule, because the arrays it fills are sized
// from these counts.
ListShape count_names(const ChannelDefinitionRecord *d) {
  ListShape shape{{0, 0, 0}};
  Section c = whole_text(d);
  for (int list = 0; list < 3; ++list) {
    const char *t;
    size_t n;
    while (c.Next(&t, &n)) shape.Names[list] += n > 0 ? 1 : 0;
    // Next has stopped on the end byte of the names; stepping over it puts the reader at the start
    // of the list's data, which Skip then passes.
    if (c.At < c.End) ++c.At;
    c.Skip();
  }
  return shape;
}

// Copies each list's names (128 apiece) and the data item at the same position
// as each (32 apiece); an empty name takes its data item with it.
void copy_lists(const ChannelDefinitionRecord *d, char *names[3], char *data[3]) {
  Section c = whole_text(d);
  for (int list = 0; list < 3; ++list) {
    // Two readers run side by side over the names and the data of one list, while c itself moves
    // on to the next list.
    Section nameSection = c;
    c.Skip();
    Section dataSection = c;
    c.Skip();
    const char *name;
    size_t nameLength;
    size_t copied = 0;
    while (nameSection.Next(&name, &nameLength)) {
      const char *item = nullptr;
      size_t itemLength = 0;
      // The data reader advances before the empty-name test so that positions stay paired. Names
      // A, empty, B with data x, y, z store A with x and B with z; y is dropped.
      bool hasData = dataSection.Next(&item, &itemLength);
      if (nameLength == 0) continue;
      // Longer names are cut at the slot width. Shorter ones keep the blanks that rriParseExits
      // filled the area with, so neither names nor data get a terminator.
      std::memcpy(names[list] + kName * copied, name, nameLength < kName ? nameLength : kName);
      if (hasData) std::memcpy(data[list] + kData * copied, item, itemLength < kData ? itemLength : kData);
      ++copied;
    }
  }
}

ReturnCode invalid_response(ChannelWorkArea *wa, const char *name, const KJCXP *parms,
                            const ChannelDefinitionRecord *definition) {
  return exit_failure(wa, rrcE_INVALID_EXIT_RESPONSE, parms->Response, 0, name, parms, definition);
}

// The fields an exit finds fresh at its initialisation or termination call.
void prepare_call(KJCXP *parms, const ChannelExitState *s, int32_t reason, const ExitSlot *slot) {
  parms->ExitReason = reason;
  parms->Response = 0;
  parms->SecondaryResponse = 0;
  parms->Feedback = 0;
  parms->MaxSegmentLength = 0;
  parms->HeaderLength = 0;
  parms->ProtocolLevel = s->ProtocolLevel;
  std::memcpy(parms->ExitData, slot->ExitData, kData);
  std::memcpy(parms->UserArea, slot->UserArea, sizeof parms->UserArea);
}

// These calls carry no message data, so both lengths start at zero and the agent buffer is null.
// What the exit writes to the two lengths is dropped, but its buffer length and address go
// straight into the slot. Entry must be set, which callers ensure by testing Loaded.
void call_exit(ExitSlot *slot, KJCXP *parms, ChannelDefinitionRecord *definition) {
  int32_t dataLength = 0;
  int32_t agentBufferLength = 0;
  slot->Entry(parms, definition, &dataLength, &agentBufferLength, nullptr, &slot->ExitBufferLength,
              &slot->ExitBufferAddress);
}

// Everything not set here is zero, including ExitKind and ExitNumber, which must be filled in
// before an exit is called.
void fresh_parms(KJCXP *p, const ChannelExitState *s, int32_t reason) {
  std::memset(p, 0, sizeof *p);
  std::memcpy(p->StructId, "CXP ", 4);
  p->Version = 4;
  p->ExitReason = reason;
  std::memcpy(p->PartnerName, s->PartnerName, sizeof p->PartnerName);
  p->ProtocolLevel = s->ProtocolLevel;
  p->CapabilityFlags = s->DistListCapable ? 1 : 0;
}

// The walk of initialisation and termination: each message, send and receive
// exit with its name and data placed in the definition, then the security and
// retry exits while enabled. The first failure ends it unless keepGoing.
template <typename F>
ReturnCode walk_exits(ChannelExitState *s, ChannelDefinitionRecord *d, KJCXP *parms, bool keepGoing, F &&call) {
  struct List {
    int32_t Kind;
    int32_t Count;
    ExitSlot *First;
    char *Names;
    char *Data;
    char *NameField;
    char *DataField;
  } lists[3] = {
      {rrxEXIT_MESSAGE, s->MsgExitsDefined, s->FirstMsgSlot, s->MsgExitNames, s->MsgUserData, d->MsgExit,
       d->MsgUserData},
      {rrxEXIT_SEND, s->SendExitsDefined, s->FirstSendSlot, s->SendExitNames, s->SendUserData, d->SendExit,
       d->SendUserData},
      {rrxEXIT_RECEIVE, s->ReceiveExitsDefined, s->FirstReceiveSlot, s->ReceiveExitNames, s->ReceiveUserData,
       d->ReceiveExit, d->ReceiveUserData},
  };
  ReturnCode result = 0;
  // List exits are visited whether or not they are still enabled; the callback decides from the
  // slot. A message exit that was suppressed at initialisation is still loaded and so still gets
  // its termination call.
  for (const List &l : lists) {
    if (l.Count == 1) std::memcpy(l.DataField, l.Data, kData);
    for (int32_t i = 0; i < l.Count; ++i) {
      ExitSlot *slot = l.First + i;
      // The slot takes its data from the parsed arrays on each walk, before the callback, because
      // prepare_call copies ExitData from the slot into the parameters.
      std::memcpy(slot->ExitData, l.Data + kData * i, kData);
      std::memcpy(l.NameField, l.Names + kName * i, kName);
      if (l.Count > 1) std::memcpy(l.DataField, l.Data + kData * i, kData);
      parms->ExitKind = l.Kind;
      parms->ExitNumber = i + 1;
      ReturnCode rc = call(l.Names + kName * i, slot);
      // With keepGoing set, later failures do not replace the first one, so the caller gets the
      // return code of the earliest exit that failed.
      if (rc != 0 && result == 0) result = rc;
      if (rc != 0 && !keepGoing) return rc;
    }
  }
  // Unlike the lists, these two slots are passed over once Enabled is 0, which is why rriTermExits
  // releases their modules separately.
  if (s->SecuritySlot.Enabled) {
    parms->ExitKind = rrxEXIT_SECURITY;
    parms->ExitNumber = 1;
    ReturnCode rc = call(d->SecurityExit, &s->SecuritySlot);
    if (rc != 0 && result == 0) result = rc;
    if (rc != 0 && !keepGoing) return rc;
  }
  if (s->RetrySlot.Enabled) {
    parms->ExitKind = rrxEXIT_MSG_RETRY;
    parms->ExitNumber = 1;
    ReturnCode rc = call(d->MsgRetryExit, &s->RetrySlot);
    if (rc != 0 && result == 0) result = rc;
  }
  return result;
}

void alter_trust(ChannelWorkArea *wa, int32_t set, uint32_t bits) {
  // A handle of -1 means there is no connection to alter, so the switch does nothing.
  if (wa == nullptr || wa->Hconn == -1) return;
  InternalConnectOptions options;
  std::memset(&options, 0, sizeof options);
  std::memcpy(options.StrucId, "LCNO", 4);
  options.Version = 1;
  options.Options = bits;
  options.ConnectionTag = -1;
  int32_t compCode = 0;
  int32_t reason = 0;
  // The outcome is not checked: an exit runs the same either way, and a failed
  // alteration leaves the connection as strict as it was.
  lpiSPIAlter(static_cast<KJHCONN>(wa->Hconn), set, &options, &compCode, &reason);
}

}  // namespace

namespace rrxexit {
// These forwarders give other sources access to helpers that the unnamed namespace above keeps
// local to this one.
ChannelExitState *StateOf(ChannelWorkArea *wa) { return state_of(wa); }
ReturnCode InvalidResponse(ChannelWorkArea *wa, const char *name, const KJCXP *parms,
                           const ChannelDefinitionRecord *definition) {
  return invalid_response(wa, name, parms, definition);
}
void LowerEnabledCount(ChannelExitState *s, int32_t kind) { lower_enabled_count(s, kind); }
void FreshParms(KJCXP *parms, const ChannelExitState *s, int32_t reason) { fresh_parms(parms, s, reason); }
}  // namespace rrxexit

extern "C" {

// Meant for a state that owns nothing: the memset would drop pointers to slots and name areas
// without freeing them. A null partner name leaves the field blank rather than zero.
void rrxInitExitState(ChannelExitState *state, const char partnerName[48], uint8_t protocolLevel,
                      int32_t maxTransmissionSize) noexcept {
  std::memset(state, 0, sizeof *state);
  std::memcpy(state->StrucId, "RXST", 4);
  std::memset(state->PartnerName, ' ', sizeof state->PartnerName);
  if (partnerName != nullptr) std::memcpy(state->PartnerName, partnerName, sizeof state->PartnerName);
  state->ProtocolLevel = protocolLevel;
  state->MaxTransmissionSize = maxTransmissionSize;
}

// Frees memory only and unloads no module. The module handles of the list exits live in Slots, so
// rriTermExits has to run first or they are lost.
void rrxFreeExitState(ChannelExitState *state) noexcept {
  if (state == nullptr) return;
  if (state->Slots != nullptr) xcsFreeMem(kComponent, state->Slots);
  if (state->NameArea != nullptr) xcsFreeMem(kComponent, state->NameArea);
  if (state->ClusterNames != nullptr) xcsFreeMem(kComponent, state->ClusterNames);
  // The per-list pointers point into the freed blocks, so they are cleared along with the owners;
  // a second call then finds nothing to free.
  state->Slots = state->FirstMsgSlot = state->FirstSendSlot = state->FirstReceiveSlot = nullptr;
  state->NameArea = nullptr;
  state->MsgExitNames = state->MsgUserData = state->SendExitNames = nullptr;
  state->SendUserData = state->ReceiveExitNames = state->ReceiveUserData = nullptr;
  state->MsgExitsDefined = state->SendExitsDefined = state->ReceiveExitsDefined = 0;
  state->MsgExitsEnabled = state->SendExitsEnabled = state->ReceiveExitsEnabled = 0;
  state->ClusterNames = nullptr;
  state->Definition = nullptr;
  // Lets a later rriParseExits build the arrays again instead of returning early.
  state->Parsed = 0;
}

ReturnCode LoadExit(ChannelWorkArea *wa, const char name[128], ExitSlot *slot) noexcept {
  // Cleared before anything can return, so an unnamed exit or a failed load leaves a slot that
  // rriInitExit and rriTermExit pass over. An unnamed exit is a success, not an error.
  slot->Enabled = 0;
  slot->Loaded = 0;
  if (names_nothing(name)) return 0;
  const ChannelExitState *s = state_of(wa);
  char library[kName + 1];
  char function[kName + 1];
  split_name(name, library, function);

  char path[XCS_MAX_PATH];
  const char *loadName = library;
  // For a clustered definition the library part has to pass bare_name and is then loaded by its
  // path in the exits directory. For example, "/tmp/x(fn)" is refused before any load is tried.
  // Other definitions load the library name as given.
  if ((wa->Flags & rrxWA_CLUSTER_DEF) != 0) {
    // A remote queue manager must not choose the code this one runs.
    if (!bare_name(library) || xcsBuildPath(xcsPATH_EXITS, library, path, sizeof path) != 0) {
      ChannelErrorRecord refused;
      rrxInitErrorRecord(&refused);
      rrxError(&refused, rrcE_USER_EXIT_INVALID, 0, 0, 20, channel_name(wa), static_cast<int32_t>(kName), name, 0,
               nullptr);
      rrxReportError(wa->Subpool, &refused, 0);
      rrxError(&wa->Error, rrcE_USER_EXIT_INVALID, 0, 0, 20, channel_name(wa), static_cast<int32_t>(kName), name,
               0, nullptr);
      return rrcE_USER_EXIT_INVALID;
    }
    loadName = path;
  }

  ModuleEntryPoint entry = nullptr;
  void *module = nullptr;
  void *function_address = nullptr;
  ReturnCode rc = xcsLoadFunction(loadName, wa->Subpool, &entry, &module, xcsLOAD_TYPE_2);
  if (rc == 0) {
    rc = xcsQueryProcAddr(module, function, &function_address);
    if (rc == 0 && function_address == nullptr) rc = xecU_I_FUNCTION_NOT_FOUND;
    // The slot has not taken the module yet, so a failed function lookup must give it back here;
    // no later step would know of it.
    if (rc != 0) xcsUnloadFunction(module);
  }
  if (rc != 0) {
    // Without a status entry the failure comes back under its own code and wa->Error is left
    // alone, so a caller cannot count on a filled error record in that case.
    if (s == nullptr || !s->StatusEntry) return rrcE_CHAD_EXIT_NOT_LOADED;
    rrxError(&wa->Error, rrcE_USER_EXIT_INVALID, static_cast<int32_t>(rc), 0, 20, channel_name(wa),
             static_cast<int32_t>(kName), name, 0, nullptr);
    return rrcE_USER_EXIT_INVALID;
  }
  // From here the slot owns the module, until rriTermExit is called with unloadOnly.
  slot->Module = module;
  slot->Entry = reinterpret_cast<ChannelExitFunction>(function_address);
  slot->Enabled = 1;
  slot->Loaded = 1;
  return 0;
}

ReturnCode rriParseExits(ChannelDefinitionRecord *definition, ChannelWorkArea *wa) noexcept {
  ChannelExitState *s = state_of(wa);
  if (s == nullptr) {
    rrxError(&wa->Error, rrcE_EXIT_ERROR, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    return rrcE_EXIT_ERROR;
  }
  // Updated even when the lists are already parsed, so that the state follows the definition
  // record now in use.
  s->Definition = definition;
  if (s->Parsed) return 0;
  // TrustOn reads this flag, so a server connection gets its narrower set of bits only after
  // parsing has come this far.
  s->ServerConnection = definition->ChannelType == rrxCT_SVRCONN ? 1 : 0;
  ReturnCode rc = rriClusterFields(definition, wa);
  if (rc != 0) return rc;

  ListShape shape = count_names(definition);
  int32_t total = shape.Names[0] + shape.Names[1] + shape.Names[2];
  if (total > 0) {
    void *slots = nullptr;
    void *area = nullptr;
    // One slot and one 160-byte share of the name area (128 for the name, 32 for the data) go to
    // each counted exit, over all three lists together.
    uint32_t slotBytes = static_cast<uint32_t>(total) * static_cast<uint32_t>(sizeof(ExitSlot));
    uint32_t areaBytes = static_cast<uint32_t>(total) * static_cast<uint32_t>(kName + kData);
    rc = xcsGetMem(kComponent, xtrFID_INDEX(KJFN_rriParseExits), slotBytes, 0, &slots);
    if (rc == 0) {
      rc = xcsGetMem(kComponent, xtrFID_INDEX(KJFN_rriParseExits), areaBytes, 0, &area);
      // Nothing is stored in the state until both blocks exist, so a failure here leaves Parsed at
      // 0 and no half-built arrays.
      if (rc != 0) xcsFreeMem(kComponent, slots);
    }
    if (rc != 0) {
      rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
      return rc;
    }
    std::memset(slots, 0, slotBytes);
    // Blanks are the padding of names and data, and names_nothing relies on them; zeroed slots
    // start as neither loaded nor enabled.
    std::memset(area, ' ', areaBytes);
    s->Slots = static_cast<ExitSlot *>(slots);
    // The lists share one block in order. Counts of 2, 0 and 1 put the send and receive slots both
    // at index 2; the send list has no exits, so its pointer is never used to reach one.
    s->FirstMsgSlot = s->Slots;
    s->FirstSendSlot = s->FirstMsgSlot + shape.Names[0];
    s->FirstReceiveSlot = s->FirstSendSlot + shape.Names[1];
    s->NameArea = static_cast<char *>(area);
    char *at = s->NameArea;
    char **names[3] = {&s->MsgExitNames, &s->SendExitNames, &s->ReceiveExitNames};
    char **data[3] = {&s->MsgUserData, &s->SendUserData, &s->ReceiveUserData};
    for (int list = 0; list < 3; ++list) {
      // With counts 2, 0 and 1 the area holds message names at 0, message data at 256, receive
      // names at 320 and receive data at 448, which fills its 480 bytes exactly. The send pointers
      // stay null.
      if (shape.Names[list] == 0) continue;
      *names[list] = at;
      at += kName * static_cast<size_t>(shape.Names[list]);
      *data[list] = at;
      at += kData * static_cast<size_t>(shape.Names[list]);
    }
    // A list without exits has no counted name, so its null arrays are never written.
    char *n[3] = {s->MsgExitNames, s->SendExitNames, s->ReceiveExitNames};
    char *d[3] = {s->MsgUserData, s->SendUserData, s->ReceiveUserData};
    copy_lists(definition, n, d);
  }
  // The single-exit fields are blanked because walk_exits places each exit's name and data in them
  // just before its call.
  std::memset(definition->MsgExit, ' ', kName);
  std::memset(definition->SendExit, ' ', kName);
  std::memset(definition->ReceiveExit, ' ', kName);
  std::memset(definition->MsgUserData, ' ', kData);
  std::memset(definition->SendUserData, ' ', kData);
  std::memset(definition->ReceiveUserData, ' ', kData);
  definition->MsgExitsDefined = s->MsgExitsDefined = shape.Names[0];
  definition->SendExitsDefined = s->SendExitsDefined = shape.Names[1];
  definition->ReceiveExitsDefined = s->ReceiveExitsDefined = shape.Names[2];
  s->MsgExitsEnabled = static_cast<uint16_t>(shape.Names[0]);
  s->SendExitsEnabled = static_cast<uint16_t>(shape.Names[1]);
  s->ReceiveExitsEnabled = static_cast<uint16_t>(shape.Names[2]);
  s->Parsed = 1;
  return 0;
}

ReturnCode rriInitExits(ChannelDefinitionRecord *definition, ChannelWorkArea *wa) noexcept {
  ChannelExitState *s = state_of(wa);
  if (s == nullptr) return rrcE_EXIT_ERROR;
  s->Definition = definition;
  // Trust is off while exits are loaded and called. Every path after this line must reach TrustOn
  // at the end, so failures are carried in rc instead of returned.
  TrustOff(wa);
  ReturnCode rc = 0;
  struct {
    int32_t Count;
    ExitSlot *First;
    const char *Names;
  } lists[3] = {{s->MsgExitsDefined, s->FirstMsgSlot, s->MsgExitNames},
                {s->SendExitsDefined, s->FirstSendSlot, s->SendExitNames},
                {s->ReceiveExitsDefined, s->FirstReceiveSlot, s->ReceiveExitNames}};
  // All exits are loaded before the first is called, so a name that cannot be loaded stops the
  // start before any exit has run. Modules loaded up to then stay in their slots for rriTermExits
  // to release.
  for (const auto &l : lists)
    for (int32_t i = 0; i < l.Count && rc == 0; ++i) rc = LoadExit(wa, l.Names + kName * i, l.First + i);
  if (rc == 0) {
    rc = LoadExit(wa, definition->SecurityExit, &s->SecuritySlot);
    std::memcpy(s->SecuritySlot.ExitData, definition->SecurityUserData, kData);
  }
  // On other channel types the retry slot is not filled here, so after rrxInitExitState it stays
  // disabled and walk_exits passes it over.
  if (rc == 0 && (definition->ChannelType == rrxCT_RECEIVER || definition->ChannelType == rrxCT_REQUESTER)) {
    rc = LoadExit(wa, definition->MsgRetryExit, &s->RetrySlot);
    std::memcpy(s->RetrySlot.ExitData, definition->MsgRetryUserData, kData);
  }
  if (rc == 0) {
    KJCXP parms;
    fresh_parms(&parms, s, rrxXR_INIT);
    // Stops at the first failure: exits after it are loaded but never initialised.
    rc = walk_exits(s, definition, &parms, false, [&](const char *name, ExitSlot *slot) {
      return rriInitExit(wa, definition, name, &parms, slot);
    });
  }
  TrustOn(wa);
  return rc;
}

ReturnCode rriInitExit(ChannelWorkArea *wa, ChannelDefinitionRecord *definition, const char name[128],
                       KJCXP *parms, ExitSlot *slot) noexcept {
  if (!slot->Loaded) return 0;
  ChannelExitState *s = state_of(wa);
  slot->ExitBufferLength = 0;
  slot->ExitBufferAddress = nullptr;
  // The user area starts as zeros and is copied back after each call, so what an exit stores at
  // initialisation is there again at its termination call.
  std::memset(slot->UserArea, 0, sizeof slot->UserArea);
  prepare_call(parms, s, rrxXR_INIT, slot);

  MCAUserSnapshot snapshot;
  // Has to come before the call, because TidyMCAUser finds what the exit changed by comparing the
  // definition with this snapshot.
  SaveMCAUser(&snapshot, definition);
  call_exit(slot, parms, definition);
  std::memcpy(slot->UserArea, parms->UserArea, sizeof slot->UserArea);
  ReturnCode rc = CheckExitResponse2(wa, name, parms, definition);
  if (rc != 0) return rc;
  // User changes are settled and shared before the response is looked at, so they take effect even
  // when the exit then closes the channel.
  TidyMCAUser(&snapshot, definition);
  rriShareMCAUser(wa, definition);

  switch (parms->Response) {
    case rrxXCC_OK:
      break;
    case rrxXCC_SUPPRESS_EXIT:
      // Only Enabled is cleared. Loaded stays set, so the module is still released and a list exit
      // still gets its termination call.
      slot->Enabled = 0;
      lower_enabled_count(s, parms->ExitKind);
      break;
    case rrxXCC_CLOSE_CHANNEL:
    case rrxXCC_SUPPRESS_FUNCTION:
      rrxError(&wa->Error, rrcE_TERMINATED_BY_EXIT, 0, 0, static_cast<int32_t>(sizeof definition->ChannelName),
               definition->ChannelName, static_cast<int32_t>(kName), name, 0, nullptr);
      return rrcE_TERMINATED_BY_EXIT;
    default:
      return invalid_response(wa, name, parms, definition);
  }
  // The level can only go down, and 0 is ignored. From level 10, an exit answering 8 lowers it to
  // 8 and the next exit is offered 8; an answer of 12 changes nothing.
  if (parms->ProtocolLevel > 0 && parms->ProtocolLevel < s->ProtocolLevel)
    s->ProtocolLevel = static_cast<uint8_t>(parms->ProtocolLevel);
  return 0;
}

ReturnCode rriTermExits(ChannelDefinitionRecord *definition, ChannelWorkArea *wa) noexcept {
  ChannelExitState *s = state_of(wa);
  if (s == nullptr) return 0;
  TrustOff(wa);
  KJCXP parms;
  fresh_parms(&parms, s, rrxXR_TERM);
  // Two passes are needed: every exit gets its termination call while all modules are still
  // loaded, and only then are modules released. Failures go to the error log and the work area but
  // do not stop the walk or change the return value.
  if (s->StatusEntry)
    walk_exits(s, definition, &parms, true, [&](const char *name, ExitSlot *slot) {
      return rriTermExit(wa, definition, name, &parms, slot, 0);
    });
  // Modules are released even without a status entry: a start that failed
  // half way must not leave the exits it did load behind.
  walk_exits(s, definition, &parms, true, [&](const char *name, ExitSlot *slot) {
    return rriTermExit(wa, definition, name, &parms, slot, 1);
  });
  // A security or retry exit that asked to be suppressed gets no termination
  // call, but its module is still given back.
  rriTermExit(wa, definition, definition->SecurityExit, &parms, &s->SecuritySlot, 1);
  // For slots the second walk has already released, Module is null and these calls change nothing.
  rriTermExit(wa, definition, definition->MsgRetryExit, &parms, &s->RetrySlot, 1);
  TrustOn(wa);
  return 0;
}

ReturnCode rriTermExit(ChannelWorkArea *wa, ChannelDefinitionRecord *definition, const char name[128],
                       KJCXP *parms, ExitSlot *slot, int32_t unloadOnly) noexcept {
  if (unloadOnly) {
    if (slot->Module != nullptr) xcsUnloadFunction(slot->Module);
    // Clearing the handle makes a repeated release harmless; the entry address goes too, since it
    // pointed into the unloaded module.
    slot->Module = nullptr;
    slot->Entry = nullptr;
    slot->Loaded = 0;
    slot->Enabled = 0;
    return 0;
  }
  if (!slot->Loaded) return 0;
  const ChannelExitState *s = state_of(wa);
  prepare_call(parms, s, rrxXR_TERM, slot);
  call_exit(slot, parms, definition);
  std::memcpy(slot->UserArea, parms->UserArea, sizeof slot->UserArea);
  ReturnCode rc = CheckExitResponse2(wa, name, parms, definition);
  // OK is the one response accepted at termination; anything else, even a request to suppress, is
  // reported as invalid.
  if (rc == 0 && parms->Response != 0) rc = invalid_response(wa, name, parms, definition);
  return rc;
}

ReturnCode CheckExitResponse2(ChannelWorkArea *wa, const char name[128], const KJCXP *parms,
                              const ChannelDefinitionRecord *definition) noexcept {
  // Reasons not listed below, initialisation and termination among them, permit no secondary flags
  // at all.
  int32_t allowed = 0;
  switch (parms->ExitReason) {
    case rrxXR_MSG:
      allowed = 0x1F;
      break;
    case rrxXR_XMIT:
      allowed = rrxXR2_EXIT_BUFFER | rrxXR2_CONTINUE_CHAIN | rrxXR2_END_CHAIN;
      break;
    case rrxXR_SEC_MSG:
    case rrxXR_INIT_SEC:
    case rrxXR_RETRY:
      allowed = rrxXR2_EXIT_BUFFER;
      break;
    default:
      break;
  }
  int32_t flags = parms->SecondaryResponse;
  // The flags come in opposing pairs, 0x01 with 0x02 and 0x08 with 0x10. For a message call 0x09
  // passes, while 0x18 fails although each bit is allowed by itself.
  bool both = [](int32_t f, int32_t pair) { return (f & pair) == pair; }(flags, 0x03) || (flags & 0x18) == 0x18;
  if ((flags & ~allowed) == 0 && !both) return 0;
  return exit_failure(wa, rrcE_INVALID_EXIT_RESPONSE2, flags, 0, name, parms, definition);
}

ReturnCode CheckExitLengths(ChannelWorkArea *wa, const char name[128], const KJCXP *parms,
                            const ChannelDefinitionRecord *definition, int32_t dataLength, int32_t agentBufferLength,
                            int32_t exitBufferLength) noexcept {
  if (dataLength < 0) return exit_failure(wa, rrcE_INVALID_EXIT_DATALEN, dataLength, 0, name, parms, definition);
  // The limit depends on which buffer the exit says holds its data. With 500 bytes returned, a
  // 400-byte exit buffer fails when the exit-buffer flag is set; without the flag only the agent
  // buffer length counts. A length equal to the limit passes.
  if ((parms->SecondaryResponse & rrxXR2_EXIT_BUFFER) != 0) {
    if (dataLength > exitBufferLength)
      return exit_failure(wa, rrcE_EXIT_DATALEN_GT_EXITBL, dataLength, exitBufferLength, name, parms, definition);
  } else if (dataLength > agentBufferLength) {
    return exit_failure(wa, rrcE_EXIT_DATALEN_GT_AGENTBL, dataLength, agentBufferLength, name, parms, definition);
  }
  return 0;
}

ReturnCode CheckExitBuffer(ChannelWorkArea *wa, const char name[128], const KJCXP *parms,
                           const ChannelDefinitionRecord *definition, const void *exitBufferAddress) noexcept {
  if (exitBufferAddress != nullptr) return 0;
  return exit_failure(wa, rrcE_INVALID_EXIT_BUF_ADDR, 0, 0, name, parms, definition);
}

// Changes the definition as well as reading it: with the pointer at zero beforehand, a nonzero
// pointer after the call shows that the exit set it.
void SaveMCAUser(MCAUserSnapshot *snapshot, ChannelDefinitionRecord *d) noexcept {
  d->LongMCAUserIdPtr = 0; /* the record's own buffer */
  std::memcpy(snapshot->MCAUserIdentifier, d->MCAUserIdentifier, sizeof snapshot->MCAUserIdentifier);
  snapshot->LongLength = d->LongMCAUserIdLength;
  std::memcpy(snapshot->LongFirst, d->LongMCAUserIdentifier, sizeof snapshot->LongFirst);
  std::memcpy(snapshot->SecurityId, d->MCASecurityId, sizeof snapshot->SecurityId);
}

void TidyMCAUser(const MCAUserSnapshot *snapshot, ChannelDefinitionRecord *d) noexcept {
  int32_t oldLength = snapshot->LongLength;
  // At most 64 bytes are compared, and none when the old length is zero or negative, so a bad
  // length never reaches memcmp as a huge size.
  size_t compared = oldLength > 0 ? static_cast<size_t>(oldLength < 64 ? oldLength : 64) : 0;
  bool longSame = d->LongMCAUserIdPtr == 0 && d->LongMCAUserIdLength == oldLength &&
                  std::memcmp(d->LongMCAUserIdentifier, snapshot->LongFirst, compared) == 0;
  bool securitySame = std::memcmp(d->MCASecurityId, snapshot->SecurityId, sizeof d->MCASecurityId) == 0;
  d->LongMCAUserIdPtr = 0;
  // The long identifier takes precedence: a change to it overrides the short one. Only when the
  // long one is unchanged does a new short identifier replace it, and when neither changed the
  // record stays as it is, security identifier included.
  if (longSame) {
    if (std::memcmp(d->MCAUserIdentifier, snapshot->MCAUserIdentifier, sizeof d->MCAUserIdentifier) == 0) return;
    size_t n = trimmed(d->MCAUserIdentifier, sizeof d->MCAUserIdentifier);
    std::memset(d->LongMCAUserIdentifier, ' ', sizeof d->LongMCAUserIdentifier);
    std::memcpy(d->LongMCAUserIdentifier, d->MCAUserIdentifier, n);
    d->LongMCAUserIdLength = static_cast<int32_t>(n);
  } else {
    int32_t length = d->LongMCAUserIdLength;
    if (length > 12) length = 12;
    if (length < 1) length = 0;
    char taken[12];
    // Copied out first because the source field is blanked before the trimmed text is written
    // back.
    std::memcpy(taken, d->LongMCAUserIdentifier, static_cast<size_t>(length));
    size_t n = trimmed(taken, static_cast<size_t>(length));
    std::memset(d->LongMCAUserIdentifier, ' ', sizeof d->LongMCAUserIdentifier);
    std::memcpy(d->LongMCAUserIdentifier, taken, n);
    d->LongMCAUserIdLength = static_cast<int32_t>(n);
    size_t user = 0;
    while (user < n && taken[user] != '@') ++user;
    std::memset(d->MCAUserIdentifier, ' ', sizeof d->MCAUserIdentifier);
    std::memcpy(d->MCAUserIdentifier, taken, user);
  }
  // Reached only when the user changed. A security identifier the exit left alone belonged to the
  // previous user, so it is zeroed; one the exit set itself is kept.
  if (securitySame) std::memset(d->MCASecurityId, 0, sizeof d->MCASecurityId);
}

void rriShareMCAUser(ChannelWorkArea *wa, const ChannelDefinitionRecord *exitCopy) noexcept {
  const ChannelSession *s = wa->Session;
  if (s == nullptr || s->StatusEntry == nullptr || exitCopy == nullptr) return;
  ChannelStatusEntry *entry = s->StatusEntry;
  ChannelDefinitionRecord *d = &entry->Status.Definition;
  // If the exit worked directly on the status entry's definition, its changes are already there.
  if (d == exitCopy) return;
  // Skips the status update when nothing differs, which spares the entry an update for each exit
  // that leaves the user alone.
  if (std::memcmp(d->MCAUserIdentifier, exitCopy->MCAUserIdentifier, sizeof d->MCAUserIdentifier) == 0 &&
      d->LongMCAUserIdLength == exitCopy->LongMCAUserIdLength &&
      std::memcmp(d->LongMCAUserIdentifier, exitCopy->LongMCAUserIdentifier, sizeof d->LongMCAUserIdentifier) == 0 &&
      std::memcmp(d->MCASecurityId, exitCopy->MCASecurityId, sizeof d->MCASecurityId) == 0)
    return;
  // All the user fields change inside one begin and end pair, so no return may be placed between
  // them.
  rriBeginStatusUpdate(entry);
  std::memcpy(d->MCAUserIdentifier, exitCopy->MCAUserIdentifier, sizeof d->MCAUserIdentifier);
  d->LongMCAUserIdLength = exitCopy->LongMCAUserIdLength;
  d->LongMCAUserIdPtr = 0;
  std::memcpy(d->LongMCAUserIdentifier, exitCopy->LongMCAUserIdentifier, sizeof d->LongMCAUserIdentifier);
  std::memcpy(d->MCASecurityId, exitCopy->MCASecurityId, sizeof d->MCASecurityId);
  rriEndStatusUpdate(entry);
}

ReturnCode TrustOff(ChannelWorkArea *wa) noexcept {
  alter_trust(wa, 0, kTrustBits);
  return 0;
}

ReturnCode TrustOn(ChannelWorkArea *wa) noexcept {
  const ChannelExitState *s = state_of(wa);
  // TrustOff names all three bits, but for a server connection only 0x1 is put back. The two calls
  // are therefore not mirror images there. With no exit state the full set is used.
  alter_trust(wa, 1, s != nullptr && s->ServerConnection ? 0x1u : kTrustBits);
  return 0;
}

ReturnCode rriClusterFields(ChannelDefinitionRecord *definition, ChannelWorkArea *wa) noexcept {
  ChannelExitState *s = state_of(wa);
  // A list already held by the state is left alone, so a parse repeated after a failed allocation
  // does not allocate the name twice.
  if (definition->ChannelType == rrxCT_CLNTCONN || s->ClusterNames != nullptr) return 0;
  definition->ClustersDefined = 0;
  definition->ClusterPtr = 0;
  if (names_nothing(definition->ClusterName)) return 0;
  if ((definition->ClusterNameKind & 0x1) == 0) {
    // A namelist of clusters: not read yet, so the channel has no list.
    return 0;
  }
  void *names = nullptr;
  ReturnCode rc = xcsGetMem(kComponent, xtrFID_INDEX(KJFN_rriParseExits), 48, 0, &names);
  if (rc != 0) {
    rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    return rc;
  }
  // The list has a single 48-byte entry, copied with its padding and without a terminator. The
  // state owns it from here and rrxFreeExitState releases it.
  std::memcpy(names, definition->ClusterName, 48);
  s->ClusterNames = static_cast<char(*)[48]>(names);
  definition->ClustersDefined = 1;
  return 0;
}

}  // extern "C"
