/*
 * The processor skeleton (processor_steps.h).
 */
#include "processor_steps.h"

#include "ffst.h"
#include "trace.h"

namespace pcm {

// The cursor starts at the first parameter, just past the header, and remaining counts the bytes
// from there. The request is not copied, so it must outlive this object.
Request::Request(PcfCommandContext *context, FunctionId fid, int32_t length, KJCFH *request) noexcept
    : cursor(reinterpret_cast<char *>(request) + KJCFH_STRUC_LENGTH),
      remaining(length - KJCFH_STRUC_LENGTH),
      context_(context),
      request_(request),
      fid_(fid) {}

// The reply goes out at once, and the results of sending it are dropped. With fails false ok()
// stays true, so an inquiry can report one object and go on to the next.
void Request::Error(int32_t reason, int32_t parameter, int32_t value, bool fails) noexcept {
  int32_t putReason = 0, second = 0;
  pcmSendNonDataReplyMsg(context_, KJCC_FAILED, reason, parameter, value, KJCFC_NOT_LAST, &putReason, &second);
  if (fails) failed_ = true;
}

void Request::ErrorNaming(int32_t reason, const char name[48], bool fails, int32_t nameId) noexcept {
  int32_t putReason = 0, second = 0;
  pcmSendNonDataReplyMsgString(context_, KJCC_FAILED, reason, nameId, pcmOBJECT_NAME_LENGTH, name,
                               KJCFC_NOT_LAST, &putReason, &second);
  if (fails) failed_ = true;
}

// Only an unknown name gets the detail record; other reasons go out as a plain error reply.
void Request::ErrorOnObject(int32_t reason, const char name[48]) noexcept {
  ErrorInsertRecord detail;
  if (reason == KJRC_UNKNOWN_OBJECT_NAME) {
    DetailNaming(&detail, name);
    context_->pErrorDetail = &detail;
  }
  Error(reason);
  // The detail record lives on this stack frame, so the context must not keep its address after
  // the return.
  context_->pErrorDetail = nullptr;
}

// No reply is sent here: failed_ stops the later steps, and Finish sends the reply for the first
// probe kept.
void Request::Internal(uint32_t probe, uint32_t value) noexcept {
  xcsFFST(pcmCOMPONENT, xtrFID_INDEX(fid_), probe, xecF_E_INVALID_PARAMETER_COUNT, xcsInserts(value), nullptr, 0,
          0);
  if (probe_ == 0) probe_ = probe;
  failed_ = true;
}

void Request::CheckCount(int32_t minimum, int32_t maximum) noexcept {
  if (!ok()) return;
  if (request_->ParameterCount < minimum)
    Error(KJRCCF_PARM_COUNT_TOO_SMALL);
  else if (request_->ParameterCount > maximum)
    Error(KJRCCF_PARM_COUNT_TOO_BIG);
}

// The loop does not stop at the first mismatch: a copy whose two names arrive swapped gets two
// replies, one per place, each with the identifier expected there.
void Request::CheckOrder(int32_t count, const int32_t *seen, const int32_t *expected) noexcept {
  if (!ok()) return;
  for (int32_t i = 0; i < count; ++i)
    if (seen[i] != expected[i]) Error(KJRCCF_PARM_SEQUENCE_ERROR, KJIACF_PARAMETER_ID, expected[i]);
}

void Request::CheckNothingLeft() noexcept {
  if (ok() && remaining > 0) Error(KJRCCF_MSG_LENGTH_ERROR);
}

// The counts are cleared before the ok() test, so callers can read them even when an earlier step
// failed and nothing was unpacked. stringBytes is left as the caller set it in that case.
void Request::Unpack(int32_t count, int32_t idCount, const int32_t *allowed, const int32_t *maxLengths,
                     int32_t *force, int32_t *replace, int32_t *seenCount, int32_t *seenIds, int32_t *intCount,
                     int32_t *intValues, int32_t *stringBytes, char *strings, const int32_t *reasons) noexcept {
  *seenCount = 0;
  *intCount = 0;
  if (!ok()) return;
  int32_t compCode = 0, reason = 0;
  pcmUnpackMsgParms(context_, count, &remaining, &cursor, idCount, allowed, reasons, maxLengths, force, replace,
                    seenCount, seenIds, intCount, intValues, stringBytes, strings, &compCode, &reason);
  if (compCode != KJCC_OK) failed_ = true;
}

// Internal clears ok(), so at most one of the four probes fires. With firstProbe 1 they are 1 to
// 4, which is why the next check in a caller starts at 5.
void Request::UnpackName(char name[48], uint32_t firstProbe, int32_t nameId) noexcept {
  const int32_t ids[] = {nameId};
  const int32_t lengths[] = {pcmOBJECT_NAME_LENGTH};
  int32_t seen[1] = {0}, ints[1], seenCount = 0, intCount = 0, bytes = pcmOBJECT_NAME_LENGTH;
  Unpack(1, 1, ids, lengths, nullptr, nullptr, &seenCount, seen, &intCount, ints, &bytes, name);
  if (ok() && bytes != pcmOBJECT_NAME_LENGTH) Internal(firstProbe, static_cast<uint32_t>(bytes));
  if (ok() && seenCount != 1) Internal(firstProbe + 1, static_cast<uint32_t>(seenCount));
  if (ok() && intCount != 0) Internal(firstProbe + 2, static_cast<uint32_t>(intCount));
  if (ok() && seen[0] != nameId) Internal(firstProbe + 3, static_cast<uint32_t>(seen[0]));
}

// errors runs parallel to selectors and the caller must zero it before the call. With three
// selectors and only errors[1] set, one reply goes out, carrying errors[1] and selectors[1].
void Request::CallResult(int32_t compCode, int32_t reason, int32_t selectorCount, const int32_t *selectors,
                         const int32_t *errors, uint32_t emptyArrayProbe) noexcept {
  if (compCode == KJCC_FAILED && (reason == KJRCCF_ATTR_VALUE_ERROR || reason == KJRC_SELECTOR_NOT_FOR_TYPE)) {
    bool any = false;
    for (int32_t i = 0; i < selectorCount; ++i) {
      if (errors[i] == 0) continue;
      any = true;
      Error(errors[i], KJIACF_PARAMETER_ID, selectors[i]);
    }
    if (!any) Internal(emptyArrayProbe, static_cast<uint32_t>(reason));
  } else if (compCode == KJCC_FAILED) {
    Error(reason);
  } else {
    Warn(compCode, reason);
  }
}

// Must come last, since it turns a kept probe into its reply: function index 10 with probe 4 gives
// 10 x 65536 + 4 = 655364. A failure outranks a kept warning.
int32_t Request::Finish(int32_t *compCode, int32_t *reason, int32_t returnValue) noexcept {
  if (probe_ != 0)
    Error(KJRC_UNEXPECTED_ERROR, KJIACF_ERROR_ID, static_cast<int32_t>(xtrFID_INDEX(fid_) * 65536u + probe_));
  if (failed_) {
    *compCode = KJCC_FAILED;
    *reason = KJRCCF_COMMAND_FAILED;
  } else {
    *compCode = warnCompCode_;
    *reason = warnReason_;
  }
  return returnValue;
}

// The name ends at the first blank or null, or at 48 characters: ORDERS and 42 blanks give Length1
// 6, with the rest of the record zero.
void DetailNaming(ErrorInsertRecord *detail, const char name[48]) noexcept {
  std::memset(detail, 0, sizeof *detail);
  uint8_t n = 0;
  while (n < 48 && name[n] != ' ' && name[n] != '\0') ++n;
  detail->Length1 = n;
  std::memcpy(detail->Text1, name, n);
}

}  // namespace pcm
