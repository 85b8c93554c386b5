/*
 * The call interface of the client library: each verb makes the checks that
 * need no server, finds the caller's connection and hands the call to the
 * exchange; everything else is the queue manager's to judge at the other end,
 * and its completion code and reason come back unchanged.
 */
#include <csignal>
#include <optional>

#include "client_connections.h"
#include "kjm_fn.h"
#include "trace.h"

namespace {

// Keeps the application's signal actions across a verb: the channel code may change them.
class SignalActions {
 public:
  // A null new action makes sigaction only report the current one, so building this object changes
  // no signal handling.
  SignalActions() {
    for (int i = 0; i < kCount; ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
  }
  // Restoring is tied to the destructor, so a verb that returns early puts the actions back just
  // as one that runs to its end.
  ~SignalActions() {
    for (int i = 0; i < kCount; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  // A copy would carry its own destructor and restore the same actions a second time, possibly
  // after the application had changed them.
  SignalActions(const SignalActions &) = delete;
  SignalActions &operator=(const SignalActions &) = delete;

 private:
  static constexpr int kSignals[] = {SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2};
  // Derived from the list, four signals giving 4, so a signal added above is saved and restored
  // without another change.
  static constexpr int kCount = sizeof kSignals / sizeof kSignals[0];
  // Entry i belongs to kSignals[i]; both loops rely on that pairing.
  struct sigaction saved_[kCount]{};
};

// The frame of every verb: its entry traced under the verb's function, the signal actions kept, and the
// exit traced with the reason whichever way the verb leaves.
class VerbFrame {
 public:
  // Only the pointer to the reason is kept, because the reason isn't known until the verb ends.
  // The frame is therefore the first statement of a verb, ahead of its checks and early returns.
  VerbFrame(uint32_t function, const int32_t *reason) : function_(function), reason_(reason) {
    xtrFNC_ENTRY(function_);
    keep_.emplace();
  }
  ~VerbFrame() {
    // Reset explicitly so the signal actions are back before the exit is traced, mirroring the
    // constructor. Left to member destruction, the restore would come after this body, and so
    // after the trace.
    keep_.reset();
    xtrFNC_EXIT(function_, static_cast<uint32_t>(*reason_));
  }
  VerbFrame(const VerbFrame &) = delete;
  VerbFrame &operator=(const VerbFrame &) = delete;

 private:
  uint32_t function_;
  // The application's own reason field, read again in the destructor, so it must stay valid until
  // the verb returns.
  const int32_t *reason_;
  // Optional so that the actions are saved inside the constructor body, after the entry trace; a
  // plain member would be built before the body starts.
  std::optional<SignalActions> keep_;
};

void fail(int32_t *compCode, int32_t *reason, int32_t why) {
  *compCode = KJCC_FAILED;
  *reason = why;
}

// Tests the completion code and not the pointer, since zstGetConn also returns an entry that can't
// be used. A broken connection comes back as a non-null entry with 2009, and the verb gets null
// here with that reason already set.
ClientConnection *usable(KJHCONN hconn, int32_t *compCode, int32_t *reason) {
  ClientConnection *c = zstGetConn(hconn, compCode, reason);
  return *compCode == KJCC_FAILED ? nullptr : c;
}

// Negative counts of set and inquire, in the order both check them.
bool counts_bad(int32_t selectors, int32_t ints, int32_t chars, int32_t *compCode, int32_t *reason) {
  // fail returns nothing, so the comma supplies the true. Zero passes each test, and the first
  // negative count decides: selectors -1 with ints -1 reports the selector count.
  if (selectors < 0) return fail(compCode, reason, KJRC_SELECTOR_COUNT_ERROR), true;
  if (ints < 0) return fail(compCode, reason, KJRC_INT_ATTR_COUNT_ERROR), true;
  if (chars < 0) return fail(compCode, reason, KJRC_CHAR_ATTR_LENGTH_ERROR), true;
  return false;
}

}  // namespace

extern "C" {

KJMC_ENTRY void zrtKJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) noexcept {
  VerbFrame frame(KJFN_KJCONN_C20, Reason);
  zstKJCONN(QMgrName, Hconn, CompCode, Reason, 1);
}
KJMC_ENTRY void zrtKJCONNX(const char *QMgrName, KJCNO *Options, KJHCONN *Hconn, int32_t *CompCode,
                           int32_t *Reason) noexcept {
  VerbFrame frame(KJFN_KJCONNX_C20, Reason);
  zstKJCONNX(QMgrName, Options, Hconn, CompCode, Reason, 1);
}

void KJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) {
  // Traced under the same function as zrtKJCONN; the two differ only in the client option, 0 here
  // and 1 there.
  VerbFrame frame(KJFN_KJCONN_C20, Reason);
  zstKJCONN(QMgrName, Hconn, CompCode, Reason, 0);
}

void KJCONNX(const char *QMgrName, KJCNO *Options, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) {
  VerbFrame frame(KJFN_KJCONNX_C20, Reason);
  zstKJCONNX(QMgrName, Options, Hconn, CompCode, Reason, 0);
}

void KJDISC(KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) {
  VerbFrame frame(KJFN_KJDISC_C20, Reason);
  // No call to usable here: it would refuse a broken connection, while zstKJDISC does its own
  // lookup and still ends and frees such an entry.
  zstKJDISC(Hconn, CompCode, Reason);
}

void KJOPEN(KJHCONN Hconn, KJOD *ObjDesc, int32_t Options, KJHOBJ *Hobj, int32_t *CompCode, int32_t *Reason) {
  VerbFrame frame(KJFN_KJOPEN_C20, Reason);
  ClientConnection *c = usable(Hconn, CompCode, Reason);
  if (c != nullptr)
    (void)zstMakeCall(c, zstCALL_OPEN, Hobj, CompCode, Reason, ObjDesc, nullptr, nullptr, nullptr, &Options, nullptr,
                      nullptr);
}

void KJCLOSE(KJHCONN Hconn, KJHOBJ *Hobj, int32_t Options, int32_t *CompCode, int32_t *Reason) {
  VerbFrame frame(KJFN_KJCLOSE_C20, Reason);
  ClientConnection *c = usable(Hconn, CompCode, Reason);
  if (c == nullptr) return;
  // The exchange works on a copy, so the application's handle changes only through the assignment
  // below. A failed close leaves it as it was; a warning makes it unusable just as success does.
  KJHOBJ h = *Hobj;
  (void)zstMakeCall(c, zstCALL_CLOSE, &h, CompCode, Reason, nullptr, nullptr, nullptr, nullptr, &Options, nullptr,
                    nullptr);
  if (*CompCode != KJCC_FAILED) *Hobj = KJHO_UNUSABLE_HOBJ;
}

void KJGET(KJHCONN Hconn, KJHOBJ Hobj, KJMD *MsgDesc, KJGMO *GetMsgOpts, int32_t BufferLength, void *Buffer,
           int32_t *DataLength, int32_t *CompCode, int32_t *Reason) {
  VerbFrame frame(KJFN_KJGET_C20, Reason);
  // Checked before the connection is looked up, so a negative length is reported even when the
  // handle is invalid too.
  if (BufferLength < 0) return fail(CompCode, Reason, KJRC_BUFFER_LENGTH_ERROR);
  ClientConnection *c = usable(Hconn, CompCode, Reason);
  if (c != nullptr)
    (void)zstMakeCall(c, zstCALL_GET, &Hobj, CompCode, Reason, nullptr, MsgDesc, GetMsgOpts, Buffer, &BufferLength,
                      DataLength, nullptr);
}

void KJPUT(KJHCONN Hconn, KJHOBJ Hobj, KJMD *MsgDesc, KJPMO *PutMsgOpts, int32_t BufferLength, void *Buffer,
           int32_t *CompCode, int32_t *Reason) {
  VerbFrame frame(KJFN_KJPUT_C20, Reason);
  if (BufferLength < 0) return fail(CompCode, Reason, KJRC_BUFFER_LENGTH_ERROR);
  ClientConnection *c = usable(Hconn, CompCode, Reason);
  if (c != nullptr)
    (void)zstMakeCall(c, zstCALL_PUT, &Hobj, CompCode, Reason, nullptr, MsgDesc, PutMsgOpts, Buffer, &BufferLength,
                      nullptr, nullptr);
}

void KJPUT1(KJHCONN Hconn, KJOD *ObjDesc, KJMD *MsgDesc, KJPMO *PutMsgOpts, int32_t BufferLength, void *Buffer,
            int32_t *CompCode, int32_t *Reason) {
  VerbFrame frame(KJFN_KJPUT1_C20, Reason);
  if (BufferLength < 0) return fail(CompCode, Reason, KJRC_BUFFER_LENGTH_ERROR);
  ClientConnection *c = usable(Hconn, CompCode, Reason);
  // No object handle goes with this call; the object descriptor travels in the first argument, as
  // it does for KJOPEN.
  if (c != nullptr)
    (void)zstMakeCall(c, zstCALL_PUT1, nullptr, CompCode, Reason, ObjDesc, MsgDesc, PutMsgOpts, Buffer,
                      &BufferLength, nullptr, nullptr);
}

void KJINQ(KJHCONN Hconn, KJHOBJ Hobj, int32_t SelectorCount, int32_t *Selectors, int32_t IntAttrCount,
           int32_t *IntAttrs, int32_t CharAttrLength, char *CharAttrs, int32_t *CompCode, int32_t *Reason) {
  VerbFrame frame(KJFN_KJINQ_C20, Reason);
  ClientConnection *c = usable(Hconn, CompCode, Reason);
  // The connection is checked before the counts, the reverse of KJSET: an invalid handle with a
  // selector count of -1 gives the handle error here and the selector count error there.
  if (c == nullptr || counts_bad(SelectorCount, IntAttrCount, CharAttrLength, CompCode, Reason)) return;
  (void)zstMakeCall(c, zstCALL_INQ, &Hobj, CompCode, Reason, Selectors, IntAttrs, CharAttrs, nullptr, &SelectorCount,
                    &IntAttrCount, &CharAttrLength);
}

void KJSET(KJHCONN Hconn, KJHOBJ Hobj, int32_t SelectorCount, int32_t *Selectors, int32_t IntAttrCount,
           int32_t *IntAttrs, int32_t CharAttrLength, char *CharAttrs, int32_t *CompCode, int32_t *Reason) {
  VerbFrame frame(KJFN_KJSET_C20, Reason);
  if (counts_bad(SelectorCount, IntAttrCount, CharAttrLength, CompCode, Reason)) return;
  ClientConnection *c = usable(Hconn, CompCode, Reason);
  if (c != nullptr)
    (void)zstMakeCall(c, zstCALL_SET, &Hobj, CompCode, Reason, Selectors, IntAttrs, CharAttrs, nullptr,
                      &SelectorCount, &IntAttrCount, &CharAttrLength);
}

void KJCMIT(KJHCONN Hconn, int32_t *CompCode, int32_t *Reason) {
  VerbFrame frame(KJFN_KJCMIT_C20, Reason);
  ClientConnection *c = usable(Hconn, CompCode, Reason);
  if (c != nullptr)
    (void)zstMakeCall(c, zstCALL_COMMIT, nullptr, CompCode, Reason, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr);
}

void KJBACK(KJHCONN Hconn, int32_t *CompCode, int32_t *Reason) {
  VerbFrame frame(KJFN_KJBACK_C20, Reason);
  ClientConnection *c = usable(Hconn, CompCode, Reason);
  if (c != nullptr)
    (void)zstMakeCall(c, zstCALL_BACK, nullptr, CompCode, Reason, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr);
}

// A client cannot begin a global unit of work.
void KJBEGIN(KJHCONN Hconn, KJBO *, int32_t *CompCode, int32_t *Reason) {
  VerbFrame frame(KJFN_KJBEGIN_C20, Reason);
  // The handle is judged first, so an invalid one reports its own reason; a usable one gets the
  // environment error without any request being sent.
  if (usable(Hconn, CompCode, Reason) != nullptr) fail(CompCode, Reason, KJRC_ENVIRONMENT_ERROR);
}

}  // extern "C"
