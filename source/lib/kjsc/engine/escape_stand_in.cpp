/*
 * STAND-IN for the escape to another queue manager (indirect mode, -w), which
 * a later issue builds: sending command texts to a target's command server
 * and printing the escape replies that come back. Until then the open of the
 * target's queues answers reason 2285 (service not available), so an
 * indirect run prints AKJ8444, reads no command and ends with Severity 20;
 * the sends answer the same, and nothing is waited for. No report is
 * written. The file goes when the escape is built.
 */
#include "script_engine.h"
#include "trace.h"

namespace {
constexpr ReturnCode kNoIndirectMode = 0x8444;  // AKJ8444
}

extern "C" int32_t uscOpenEsc(PcfCommandContext *) noexcept {
  xtrFNC_ENTRY(KJFN_uscOpenEsc);
  xtrFNC_EXIT(KJFN_uscOpenEsc, KJRC_SERVICE_NOT_AVAILABLE);
  return KJRC_SERVICE_NOT_AVAILABLE;
}

extern "C" int32_t uscCloseEsc(PcfCommandContext *) noexcept {
  xtrFNC_ENTRY(KJFN_uscCloseEsc);
  xtrFNC_EXIT(KJFN_uscCloseEsc, 0);
  return 0;
}

extern "C" int32_t uscSendEscape(PcfCommandContext *, const char *) noexcept {
  xtrFNC_ENTRY(KJFN_uscSendEscape);
  xtrFNC_EXIT(KJFN_uscSendEscape, KJRC_SERVICE_NOT_AVAILABLE);
  return KJRC_SERVICE_NOT_AVAILABLE;
}

extern "C" int32_t uscSendVicyCmd(PcfCommandContext *, const char *) noexcept {
  xtrFNC_ENTRY(KJFN_uscSendVicyCmd);
  xtrFNC_EXIT(KJFN_uscSendVicyCmd, KJRC_SERVICE_NOT_AVAILABLE);
  return KJRC_SERVICE_NOT_AVAILABLE;
}

extern "C" int32_t uscReportEscapeReply(PcfCommandContext *, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_uscReprtEscapeReply);
  xtrFNC_EXIT(KJFN_uscReprtEscapeReply, kNoIndirectMode);
  return static_cast<int32_t>(kNoIndirectMode);
}

extern "C" int32_t uscReportVicyReply(PcfCommandContext *, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_uscReportVicyReply);
  xtrFNC_EXIT(KJFN_uscReportVicyReply, kNoIndirectMode);
  return static_cast<int32_t>(kNoIndirectMode);
}

extern "C" int32_t uscTidyUpReplyQ(PcfCommandContext *) noexcept {
  xtrFNC_ENTRY(KJFN_uscTidyUpReplyQ);
  xtrFNC_EXIT(KJFN_uscTidyUpReplyQ, 0);
  return 0;
}

extern "C" void uscSendEscapeReply(PcfCommandContext *, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_uscSendEscapeReply);
  *compCode = KJCC_FAILED;
  *reason = KJRC_SERVICE_NOT_AVAILABLE;
  xtrFNC_EXIT(KJFN_uscSendEscapeReply, KJRC_SERVICE_NOT_AVAILABLE);
}
