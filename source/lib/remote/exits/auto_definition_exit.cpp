// The channel auto-definition exit: loaded, initialised, called for one
// definition made at run time and terminated. See auto_definition_exit.h.
//
// The exit gets the definition record with room behind it for a whole exit-list
// text: it changes the exit lists by rewriting ExitLists and ExitListsLength,
// since the record's four-byte list address slots cannot hold an address of
// this machine.
#include "definitions/auto_definition_exit.h"

#include <cstdlib>
#include <cstring>

#include "exits/channel_exits.h"
#include "exits/exit_internal.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "private_storage.h"
#include "session/channel_session.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 20;
constexpr int32_t kRefusedFeedback = 277;
// A stored record's length is a 16-bit count: the most a definition may grow to.
constexpr uint32_t kMaxRecord = 65535;
constexpr int32_t kMaxListText = static_cast<int32_t>(kMaxRecord - rrxDEFINITION_FIXED_LENGTH);
constexpr uint8_t kItemEnd = 0x02;
constexpr uint8_t kListEnd = 0x01;
constexpr int kLists = 6;

using ChadFunction = void (*)(KJCXP *, ChannelDefinitionRecord *);

// -1 until first used, then 1, or 0 when KJNOCHADINIT is set. Threads deciding
// it at once compute the same value, so it takes no lock.
int g_initChadExit = -1;

bool init_calls() {
  if (g_initChadExit < 0) g_initChadExit = std::getenv("KJNOCHADINIT") != nullptr ? 0 : 1;
  return g_initChadExit != 0;
}

// The exit framework works on a session's exit state; a definition made before
// the session has one borrows a state of the session's values for the call.
class StateScope {
 public:
  explicit StateScope(ChannelWorkArea *wa) : wa_(wa) {
    if (wa_->Exits != nullptr) return;
    const ChannelSession *s = wa_->Session;
    rrxInitExitState(&own_, s != nullptr ? s->PartnerQMgrName : nullptr, s != nullptr ? s->Version : 0,
                     s != nullptr ? s->MaxTransmissionSize : 0);
    own_.DistListCapable = s != nullptr && (s->Flags2 & 0x01) != 0;
    wa_->Exits = &own_;
    borrowed_ = true;
  }
  ~StateScope() {
    if (!borrowed_) return;
    rrxFreeExitState(&own_);
    wa_->Exits = nullptr;
  }
  StateScope(const StateScope &) = delete;
  StateScope &operator=(const StateScope &) = delete;
  ChannelExitState *state() const { return wa_->Exits; }

 private:
  ChannelWorkArea *wa_;
  ChannelExitState own_{};
  bool borrowed_ = false;
};

int32_t reason_for(int32_t type) {
  switch (type) {
    case rrxCT_SVRCONN:
      return rrxXR_AUTO_SVRCONN;
    case rrxCT_CLUSRCVR:
      return rrxXR_AUTO_CLUSRCVR;
    case rrxCT_CLUSSDR:
      return rrxXR_AUTO_CLUSSDR;
    default:
      return rrxXR_AUTO_RECEIVER;
  }
}

void base_parms(KJCXP *p, const ChannelExitState *s, int32_t reason, const ExitSlot *slot) {
  rrxexit::FreshParms(p, s, reason);
  p->ExitKind = rrxEXIT_AUTO_DEFINITION;
  p->ExitNumber = 1;
  std::memcpy(p->ExitData, slot->ExitData, sizeof p->ExitData);
  std::memcpy(p->UserArea, slot->UserArea, sizeof p->UserArea);
}

// Whether a text is six lists, each closed by its end byte, and nothing after.
bool well_formed(const uint8_t *text, int32_t length) {
  int lists = 0;
  for (int32_t i = 0; i < length; ++i)
    if (text[i] == kListEnd && ++lists == kLists) return i + 1 == length;
  return false;
}

// The text with each item's trailing blanks taken off; returns its length.
int32_t tidy_text(const uint8_t *text, int32_t length, uint8_t *out) {
  int32_t n = 0;
  int32_t itemStart = 0;
  for (int32_t i = 0; i < length; ++i) {
    const uint8_t c = text[i];
    if (c == kItemEnd || c == kListEnd) {
      while (n > itemStart && (out[n - 1] == ' ' || out[n - 1] == '\0')) --n;
      out[n++] = c;
      itemStart = n;
    } else {
      out[n++] = c;
    }
  }
  return n;
}

ReturnCode refuse(ChannelWorkArea *wa, int32_t feedback, const ChannelDefinitionRecord *d, const char *name) {
  rrxError(&wa->Error, rrcE_CHAD_SUPPRESSED_BY_EXIT, feedback != 0 ? feedback : kRefusedFeedback, 0,
           rrxCHANNEL_NAME_LENGTH, d->ChannelName, rrxEXIT_NAME_LENGTH, name, 0, nullptr);
  return rrcE_CHAD_SUPPRESSED_BY_EXIT;
}

ReturnCode invalid(ChannelWorkArea *wa, int32_t reason, const ChannelDefinitionRecord *d, const char *name) {
  if (wa->Error.Code != 0) rrxReportError(wa->Subpool, &wa->Error, 0);
  rrxError(&wa->Error, rrcE_EXIT_ERROR, rrxEXIT_AUTO_DEFINITION, reason, rrxEXIT_NAME_LENGTH, name,
           rrxCHANNEL_NAME_LENGTH, d->ChannelName, 0, nullptr);
  return rrcE_EXIT_ERROR;
}

struct Scratch {
  ChannelDefinitionRecord *p = nullptr;
  ~Scratch() {
    if (p != nullptr) xcsFreeMem(kComponent, p);
  }
};

}  // namespace

extern "C" {

ReturnCode rriInitChadExit(ChannelWorkArea *wa, const char name[128], ExitSlot *slot,
                           ChannelDefinitionRecord *definition) noexcept {
  std::memset(slot, 0, sizeof *slot);
  StateScope scope(wa);
  ReturnCode rc = LoadExit(wa, name, slot);
  if (rc != 0) return rc;
  if (!slot->Loaded) return rrcE_CHAD_EXIT_NOT_LOADED;
  if (!init_calls()) return 0;
  KJCXP parms;
  base_parms(&parms, scope.state(), rrxXR_INIT, slot);
  TrustOff(wa);
  rc = rriInitExit(wa, definition, name, &parms, slot);
  TrustOn(wa);
  if (rc != 0) {
    rriTermExit(wa, definition, name, &parms, slot, 1);
    return rc;
  }
  return 0;
}

ReturnCode rriCallChadExit(ChannelWorkArea *wa, const char name[128], ExitSlot *slot,
                           ChannelDefinitionRecord **definition) noexcept {
  ChannelDefinitionRecord *d = *definition;
  StateScope scope(wa);
  if (!slot->Loaded || slot->Entry == nullptr) return rrcE_CHAD_EXIT_NOT_LOADED;
  const int32_t reason = reason_for(d->ChannelType);
  KJCXP parms;
  base_parms(&parms, scope.state(), reason, slot);

  // The exit works on a copy with room for any exit-list text, so that the
  // caller's record stays exactly as it was unless the answer is taken.
  Scratch scratch;
  void *room = nullptr;
  ReturnCode rc = xcsGetMem(kComponent, xtrFID_INDEX(KJFN_rriGetChannelDef), kMaxRecord, 0, &room);
  if (rc != 0) {
    rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    return rc;
  }
  scratch.p = static_cast<ChannelDefinitionRecord *>(room);
  const int32_t oldText = d->ExitListsLength > 0 && d->ExitListsLength <= kMaxListText ? d->ExitListsLength : 0;
  std::memset(room, 0, kMaxRecord);
  std::memcpy(room, d, rrxDEFINITION_FIXED_LENGTH + static_cast<size_t>(oldText));
  ChannelDefinitionRecord *x = scratch.p;
  x->ExitListsLength = oldText;
  MCAUserSnapshot snapshot;
  SaveMCAUser(&snapshot, x);

  TrustOff(wa);
  reinterpret_cast<ChadFunction>(reinterpret_cast<void (*)()>(slot->Entry))(&parms, x);
  TrustOn(wa);
  std::memcpy(slot->ExitData, parms.ExitData, sizeof slot->ExitData);
  std::memcpy(slot->UserArea, parms.UserArea, sizeof slot->UserArea);

  if (parms.Response != 0) return refuse(wa, parms.Feedback, d, name);

  TidyMCAUser(&snapshot, x);
  // What identifies the definition is not the exit's to change.
  std::memcpy(x->ChannelName, d->ChannelName, sizeof x->ChannelName);
  x->Version = d->Version;
  x->ChannelType = d->ChannelType;
  x->StrucLength = d->StrucLength;
  const int32_t newText = x->ExitListsLength;
  if (newText < 0 || newText > kMaxListText || !well_formed(x->ExitLists, newText)) {
    rrxInitErrorRecord(&wa->Error);
    return invalid(wa, reason, d, name);
  }
  rrxInitErrorRecord(&wa->Error);
  if (rrxValidateChannel(x, wa) != 0) return invalid(wa, reason, d, name);

  const bool listsSame = newText == oldText && std::memcmp(x->ExitLists, d->ExitLists, static_cast<size_t>(newText)) == 0;
  if (listsSame) {
    std::memcpy(d, x, rrxKJCD_LENGTH_V6);
    return 0;
  }
  // New lists: a new record of the fixed part and the tidied text.
  uint8_t *tidied = reinterpret_cast<uint8_t *>(x) + rrxDEFINITION_FIXED_LENGTH;
  const int32_t text = tidy_text(x->ExitLists, newText, tidied);
  size_t bytes = rrxDEFINITION_FIXED_LENGTH + static_cast<size_t>(text);
  if (bytes < rrxDEFINITION_LENGTH) bytes = rrxDEFINITION_LENGTH;
  void *fresh = nullptr;
  rc = xcsGetMem(kComponent, xtrFID_INDEX(KJFN_rriGetChannelDef), static_cast<uint32_t>(bytes), 0, &fresh);
  if (rc != 0) {
    rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    return rc;
  }
  std::memset(fresh, 0, bytes);
  auto *n = static_cast<ChannelDefinitionRecord *>(fresh);
  std::memcpy(n, x, rrxKJCD_LENGTH_V6);
  std::memcpy(reinterpret_cast<uint8_t *>(n) + rrxKJCD_LENGTH_V6, reinterpret_cast<const uint8_t *>(d) + rrxKJCD_LENGTH_V6,
              rrxDEFINITION_FIXED_LENGTH - rrxKJCD_LENGTH_V6);
  std::memcpy(n->ExitLists, tidied, static_cast<size_t>(text));
  n->ExitListsLength = text;
  xcsFreeMem(kComponent, d);
  *definition = n;
  return 0;
}

ReturnCode rriTermChadExit(ChannelWorkArea *wa, const char name[128], ExitSlot *slot,
                           ChannelDefinitionRecord *definition) noexcept {
  StateScope scope(wa);
  KJCXP parms;
  base_parms(&parms, scope.state(), rrxXR_TERM, slot);
  ReturnCode rc = 0;
  if (init_calls() && slot->Loaded) {
    TrustOff(wa);
    rc = rriTermExit(wa, definition, name, &parms, slot, 0);
    TrustOn(wa);
  }
  rriTermExit(wa, definition, name, &parms, slot, 1);
  return rc;
}

ReturnCode rriRunChadExit(const AutoDefinitionRequest *request, ChannelDefinitionRecord **definition,
                          ChannelWorkArea *wa) noexcept {
  ExitSlot slot;
  ReturnCode rc = rriInitChadExit(wa, request->ExitName, &slot, *definition);
  if (rc != 0) {
    rrxError(&wa->Error, rrcE_CHAD_EXIT_NOT_LOADED, 0, 0, rrxCHANNEL_NAME_LENGTH, (*definition)->ChannelName,
             sizeof request->ExitName, request->ExitName, 0, nullptr);
    return rrcE_CHAD_EXIT_NOT_LOADED;
  }
  rc = rriCallChadExit(wa, request->ExitName, &slot, definition);
  // A failed termination is logged by the framework; the definition's fate is the call's.
  ChannelErrorRecord keep = wa->Error;
  (void)rriTermChadExit(wa, request->ExitName, &slot, *definition);
  wa->Error = keep;
  return rc;
}

}  // extern "C"
