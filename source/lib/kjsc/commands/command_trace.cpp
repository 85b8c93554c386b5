/*
 * Trace of command-format structures (command_trace.h). Formatting happens
 * only when the function's parameters are wanted in the trace.
 */
#include "command_trace.h"

#include <cstring>

#include "kjmcf.h"
#include "trace.h"

namespace {

constexpr const char kMasked[] = "********";

int32_t word(const char *at) {
  int32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// The shown part of a string: never past the structure's bytes, never a secret.
void show_string(const char *label, int32_t parameter, const char *text, int32_t length, int32_t room) {
  if (pcmSecretParameter(parameter)) {
    xtr_parms("Parm type %s  Parameter (%d) String (%s)", label, parameter, kMasked);
    return;
  }
  if (length < 0) length = 0;
  if (length > room) length = room < 0 ? 0 : room;
  xtr_parms("Parm type %s  Parameter (%d) String (%.*s)", label, parameter, length, text);
}

}  // namespace

bool pcmSecretParameter(int32_t parameter) noexcept { return parameter == KJCACF_CHANNEL_PASSWORD; }

void pcmTraceParameter(FunctionId fid, const char *p, int32_t available) noexcept {
  if (p == nullptr || available < KJCFIN_STRUC_LENGTH || !xtrParmsWanted(fid, 0)) return;
  const int32_t type = word(p), parameter = word(p + 8);
  int32_t length = word(p + 4);
  if (length > available || length < 0) length = available;
  switch (type) {
    case KJCFT_INTEGER:
      if (pcmSecretParameter(parameter))
        xtr_parms("Parm type KJCFT_INTEGER  Parameter (%d) Value (%s)", parameter, kMasked);
      else
        xtr_parms("Parm type KJCFT_INTEGER  Parameter (%d) Value (%d)", parameter, word(p + 12));
      break;
    case KJCFT_STRING:
      if (length >= KJCFST_STRUC_LENGTH_FIXED)
        show_string("KJCFT_STRING", parameter, p + KJCFST_STRUC_LENGTH_FIXED, word(p + 16),
                    length - KJCFST_STRUC_LENGTH_FIXED);
      break;
    case KJCFT_STRING_LIST:
      if (length >= KJCFSL_STRUC_LENGTH_FIXED) {
        const int32_t count = word(p + 16), each = word(p + 20);
        const int64_t all = static_cast<int64_t>(count) * each;
        show_string("KJCFT_STRING_LIST", parameter, p + KJCFSL_STRUC_LENGTH_FIXED,
                    all > INT32_MAX || all < 0 ? 0 : static_cast<int32_t>(all), length - KJCFSL_STRUC_LENGTH_FIXED);
      }
      break;
    case KJCFT_INTEGER_LIST:
      xtr_parms("Parm type KJCFT_INTEGER_LIST  Parameter (%d) Count (%d)", parameter, word(p + 12));
      break;
    default: xtr_parms("Parm type (%d)  Parameter (%d)", type, parameter); break;
  }
}

void pcmTraceMessage(FunctionId fid, const char *message, int32_t length) noexcept {
  if (message == nullptr || length < KJCFH_STRUC_LENGTH || !xtrParmsWanted(fid, 0)) return;
  KJCFH h;
  std::memcpy(&h, message, sizeof h);
  xtr_parms("Type (%d) Command (%d) MsgSeqNumber (%d) Control (%d) CompCode (%d) Reason (%d) ParameterCount (%d)",
            h.Type, h.Command, h.MsgSeqNumber, h.Control, h.CompCode, h.Reason, h.ParameterCount);
  int32_t at = KJCFH_STRUC_LENGTH;
  for (int32_t i = 0; i < h.ParameterCount && at + KJCFIN_STRUC_LENGTH <= length; ++i) {
    const int32_t step = word(message + at + 4);
    pcmTraceParameter(fid, message + at, length - at);
    if (step < KJCFIN_STRUC_LENGTH) break;
    at += step;
  }
}
