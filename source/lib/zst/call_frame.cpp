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

zstCallFrame::zstCallFrame(FunctionId fid, int32_t *compCode, int32_t *reason) noexcept
    : fid_(fid), compCode_(compCode), reason_(reason) {
  xtrFNC_ENTRY(fid_);
  *compCode_ = KJCC_OK;
  *reason_ = KJRC_NONE;
  if (CSCtrl == nullptr) {
    xtr_text(" Signals not saved (1)");
  } else if (CSCtrl->ServerProcess != 0) {
    xtr_text(" Signals not saved (2)");
  } else if (CSCtrl->SignalsInitialised == 0) {
    xtr_text(" Signals not saved (3)");
  } else {
    xcsSigSaveRecord record{};
    xcsSaveSigActionsF(&record);
    SignalsSaved = 1;
  }
  if (zutCheckEnvironment(1) != 0) Fail(KJRC_ENVIRONMENT_ERROR);
}

void zstCallFrame::Finish() noexcept {
  zstMapStopCode(reason_);
  if (SignalsSaved != 0) {
    if (CSCtrl == nullptr) xtr_text(" Signals not restored (1)");
    else if (CSCtrl->ServerProcess != 0)
      xtr_text(" Signals not restored (2)");
    else if (CSCtrl->Initialised == 0)
      xtr_text(" Signals not restored (3)");
    else
      xcsRestoreSigActionsF();
  }
  xtrFNC_EXIT(fid_, static_cast<uint32_t>(*reason_));
}

bool zstApiTraceOn() noexcept {
  return CSCtrl != nullptr && ((CSCtrl->Trace.Fd >= 0 && (CSCtrl->Trace.Options & xtrOPT_API) != 0) ||
                               CSCtrl->Trace.ServiceActive != 0);
}

void zstTraceText(const char *text) noexcept { xtr_text_api(text); }

void zstTraceArea(const char *label, const void *address, uint32_t length) noexcept {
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
