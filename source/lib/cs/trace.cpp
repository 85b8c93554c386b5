/*
 * Function trace: every entry and exit goes onto the calling thread's function
 * stack and history ring, which first-failure reports print. Trace files are not
 * written by this build of the module: the process never switches trace on.
 *
 * The entry and exit paths take no lock and make no system call.
 */
#include <cstdarg>

#include "control_blocks.h"
#include "threads.h"
#include "trace.h"

namespace {

inline void record_entry(uint32_t entryWord) {
  ThreadControlBlock *t = xihPeekThreadEntry();
  if (t == nullptr) return;
  XihTraceThread &tr = t->Trace;
  if (tr.StackDepth < XIH_STACK_SLOTS) tr.Stack[tr.StackDepth] = entryWord;
  ++tr.StackDepth;
  if (tr.HistoryIndex >= XIH_HISTORY_SLOTS) tr.HistoryIndex = 0;
  tr.History[tr.HistoryIndex++] = entryWord;
}

inline void record_exit(uint32_t functionId, uint32_t rc) {
  ThreadControlBlock *t = xihPeekThreadEntry();
  if (t == nullptr) return;
  XihTraceThread &tr = t->Trace;
  if (tr.StackDepth > 0) --tr.StackDepth;
  if (tr.HistoryIndex >= XIH_HISTORY_SLOTS) tr.HistoryIndex = 0;
  tr.History[tr.HistoryIndex++] = functionId + (rc << 16);
}

}  // namespace

extern "C" void xtr_FNC_entry(uint32_t entryWord, uint32_t) noexcept { record_entry(entryWord); }
extern "C" void xtr_CEI_entry(uint32_t entryWord, uint32_t) noexcept { record_entry(entryWord); }
extern "C" void xtr_API_entry(uint32_t entryWord, uint32_t) noexcept { record_entry(entryWord); }
extern "C" void xtr_FNC_retcode(uint32_t fid, uint32_t rc) noexcept { record_exit(fid, rc); }
extern "C" void xtr_CEI_retcode(uint32_t fid, uint32_t rc) noexcept { record_exit(fid, rc); }
extern "C" void xtr_API_retcode(uint32_t fid, uint32_t rc) noexcept { record_exit(fid, rc); }

extern "C" void xtr_text(const char *) noexcept {}
extern "C" void xtr_text_api(const char *) noexcept {}
extern "C" void xtr_data(uint32_t, uint32_t, const void *, uint32_t) noexcept {}
extern "C" void xtr_data_api(uint32_t, uint32_t, const void *, uint32_t) noexcept {}
extern "C" void xtr_data_detail(uint32_t, uint32_t, uint32_t, const void *, uint32_t) noexcept {}
extern "C" void xtr_parms(const char *, ...) noexcept {}
extern "C" void xtr_comm(uint32_t, const void *, uint32_t, const char *) noexcept {}
extern "C" void xtr_message(uint32_t, uint32_t, uint32_t, uint32_t, MessageInserts) noexcept {}

extern "C" ReturnCode xtrInitialize(void) noexcept {
  if (CSCtrl != nullptr) {
    CSCtrl->Trace.LockSemId = -1;
    CSCtrl->Trace.CtlShmId = -1;
    CSCtrl->Trace.CtlMem = nullptr;
    CSCtrl->Trace.Fd = -1;
    CSCtrl->Trace.Options = 0;
    CSCtrl->Trace.Initialised = 1;
  }
  return 0;
}

extern "C" ReturnCode xtrTerminate(void) noexcept {
  if (CSCtrl != nullptr) CSCtrl->Trace.Initialised = 0;
  return 0;
}

extern "C" void xtrEstablishTraceStatus(void) noexcept {}
extern "C" void xtrForceEstablishTraceStatus(void) noexcept {}

extern "C" int xtrParmsWanted(uint32_t, uint32_t) noexcept { return 0; }
