/*
 * The frame of every call-interface front end and the interface parameter
 * trace (zst_internal.h). No records of its own; it reads the process block
 * of the common services, which may not exist yet when a first connect
 * enters.
 */
#include <cstdio>

#include "control_blocks.h"
#include "zse/kjmzse.h"
#include "signals.h"
#include "trace.h"
#include "zst_internal.h"

// Frames a call-interface call and writes its parameter trace. The constructor clears the caller's
// two codes, tries to save the signal actions and checks the environment; Finish maps the reason,
// restores signals if they were saved and traces the exit. The zstParmTrace methods format labels
// and storage through the free trace functions, most of them only when on_ is set.
zstCallFrame::zstCallFrame(FunctionId fid, int32_t *compCode, int32_t *reason) noexcept
    : fid_(fid), compCode_(compCode), reason_(reason) {
  xtrFNC_ENTRY(fid_);
  *compCode_ = KJCC_OK;
  *reason_ = KJRC_NONE;
  if (zstSaveSignalsForCall()) SignalsSaved = 1;
  // Runs after both codes are cleared, so a failure recorded here is not overwritten by the
  // initial values.
  if (zutCheckEnvironment(1) != 0) Fail(KJRC_ENVIRONMENT_ERROR);
}

void zstCallFrame::Finish() noexcept {
  // Mapping comes before the exit trace, which rereads *reason_ and so records the reason the
  // caller will see.
  zstMapStopCode(reason_);
  // Restoring without a matching save is avoided: the flag is set only when the constructor's save
  // returned true.
  if (SignalsSaved != 0) zstRestoreSignalsAfterCall();
  xtrFNC_EXIT(fid_, static_cast<uint32_t>(*reason_));
}

bool zstSaveSignalsForCall() noexcept {
  // The null test must stay first, since the later branches dereference CSCtrl. The numbered texts
  // tell the causes apart in a trace.
  if (CSCtrl == nullptr) {
    xtr_text(" Signals not saved (1)");
  } else if (CSCtrl->ServerProcess != 0) {
    xtr_text(" Signals not saved (2)");
  } else if (CSCtrl->SignalsInitialised == 0) {
    xtr_text(" Signals not saved (3)");
  } else {
    xcsSigSaveRecord record{};
    xcsSaveSigActionsF(&record);
    return true;
  }
  return false;
}

void zstRestoreSignalsAfterCall() noexcept {
  if (CSCtrl == nullptr)
    xtr_text(" Signals not restored (1)");
  else if (CSCtrl->ServerProcess != 0)
    xtr_text(" Signals not restored (2)");
  else if (CSCtrl->Initialised == 0)
    xtr_text(" Signals not restored (3)");
  else
    xcsRestoreSigActionsF();
}

void zstTraceText(const char *text) noexcept { xtr_text_api(text); }

void zstTraceArea(const char *label, const void *address, uint32_t length) noexcept {
  // A null address is traced as the label followed by NULL, and length is ignored.
  if (address == nullptr) {
    char line[64];
    std::snprintf(line, sizeof line, "%s NULL", label);
    xtr_text_api(line);
  } else {
    xtr_text_api(label);
    xtr_data_api(zstCOMPONENT, 0, address, length);
  }
}

void zstTraceCodes(const int32_t *compCode, const int32_t *reason) noexcept {
  zstTraceArea("Compcode:", compCode, sizeof *compCode);
  zstTraceArea("Reason:", reason, sizeof *reason);
}

// Does not test on_, unlike Area or Input, so the heading is written whenever this is called.
void zstParmTrace::Begin(const char *verb, bool after) const noexcept {
  xtr_text_api("________________________________________");
  char line[32];
  std::snprintf(line, sizeof line, "%s %s", verb, after ? "<<" : ">>");
  xtr_text_api(line);
}

void zstParmTrace::Area(const char *label, const void *address, uint32_t length) const noexcept {
  if (on_) zstTraceArea(label, address, length);
}

namespace {
void named_line(const char *name, const char *what) {
  char line[64];
  std::snprintf(line, sizeof line, "%-14s: %s", name, what);
  xtr_text_api(line);
}
}  // namespace

void zstParmTrace::Input(const char *name) const noexcept {
  if (on_) named_line(name, "Input  Parm");
}

void zstParmTrace::Output(const char *name) const noexcept {
  if (on_) named_line(name, "Output Parm");
}

void zstParmTrace::Data(const char *label, const void *address, int32_t length) const noexcept {
  if (!on_) return;
  // Null storage and a zero or negative length both trace as NULL; past here the conversion to
  // unsigned cannot wrap.
  if (address == nullptr || length <= 0) {
    zstTraceArea(label, nullptr, 0);
    return;
  }
  xtr_text_api(label);
  const auto *p = static_cast<const uint8_t *>(address);
  const auto n = static_cast<uint32_t>(length);
  if (n < 128) {
    xtr_data_api(zstCOMPONENT, 0, p, n);
  } else {
    // Long data shows only its two ends: for 200 bytes, offsets 0 to 63 and 136 to 199. At exactly
    // 128 the halves meet and nothing is omitted.
    xtr_data_api(zstCOMPONENT, 0, p, 64);
    xtr_text_api("..............");
    xtr_data_api(zstCOMPONENT, 0, p + n - 64, 64);
  }
}

void zstParmTrace::Ints(const char *label, const int32_t *address, int32_t count) const noexcept {
  // The mask keeps the byte length below 64K: 16383 integers give 65532 bytes, while 16384 gives
  // 0.
  if (on_) zstTraceArea(label, address, 4u * (static_cast<uint32_t>(count) & 0x3FFFu));
}

void zstParmTrace::Chars(const char *label, const char *address, int32_t length) const noexcept {
  if (on_) zstTraceArea(label, address, static_cast<uint32_t>(length) & 0xFFFFu);
}

void zstParmTrace::Codes(const int32_t *compCode, const int32_t *reason) const noexcept {
  if (on_) zstTraceCodes(compCode, reason);
}

void zstParmTrace::OutputCodes() const noexcept {
  Output("Compcode");
  Output("Reason");
}
