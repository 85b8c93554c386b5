/*
 * The skeleton every processor of this folder follows, as one small class: a
 * request's cursor and remaining bytes, the error replies it sends, the
 * warning it keeps, its internal-consistency probes and its result.
 *
 *   1. ParameterCount against the command's minimum and maximum (3019, 3020);
 *   2. the leading parameters, and their order (3035, the identifier expected);
 *   3. the remaining parameters against the attribute table of the type;
 *   4. bytes left over (3016);
 *   5. one system-interface call on the requester's behalf;
 *   6. its result: an error reply per rejected selector (4005, 2068), or one
 *      error reply with the reason, or the warning kept;
 *   7. a count that cannot occur: a first-failure report now, and at the end
 *      an error reply 2195 with 1013 = function index x 65536 + probe;
 *   8. CompCode 2, Reason 3008 when any error reply made the command fail.
 * Each step runs only while nothing has failed.
 *
 * Internal to the command processors; process-private, no locks.
 */
#ifndef KJSC_COMMANDS_PROCESSOR_STEPS_H
#define KJSC_COMMANDS_PROCESSOR_STEPS_H

#include <cstring>

#include "command_frame.h"

namespace pcm {

class Request {
 public:
  Request(PcfCommandContext *context, FunctionId fid, int32_t length, KJCFH *request) noexcept;
  Request(const Request &) = delete;
  Request &operator=(const Request &) = delete;

  bool ok() const noexcept { return !failed_; }
  PcfCommandContext *context() const noexcept { return context_; }
  KJCFH *header() const noexcept { return request_; }
  int32_t parameterCount() const noexcept { return request_->ParameterCount; }

  // An error reply (CompCode 2, Control 0); with fails the command ends with 3008.
  void Error(int32_t reason, int32_t parameter = 0, int32_t value = 0, bool fails = true) noexcept;
  // A string error reply naming an object (its 48 characters) under its name's parameter.
  void ErrorNaming(int32_t reason, const char name[48], bool fails = true, int32_t nameId = KJCA_Q_NAME) noexcept;
  // The error reply of an interface call on a named object: 2085 names it for the script formatter.
  void ErrorOnObject(int32_t reason, const char name[48]) noexcept;
  // The command fails without a reply of its own (the reasons were sent by a frame function).
  void Failed() noexcept { failed_ = true; }
  // A count or value that cannot occur: the report now, the 2195 reply at the end (the first probe only).
  void Internal(uint32_t probe, uint32_t value = 0) noexcept;
  // The same for a probe whose report the caller wrote itself (with dumps of its own).
  void Reported(uint32_t probe) noexcept {
    if (probe_ == 0) probe_ = probe;
    failed_ = true;
  }
  // A warning of an interface call, kept as the command's result.
  void Warn(int32_t compCode, int32_t reason) noexcept {
    if (compCode == KJCC_WARNING) {
      warnCompCode_ = compCode;
      warnReason_ = reason;
    }
  }
  int32_t warningCompCode() const noexcept { return warnCompCode_; }
  int32_t warningReason() const noexcept { return warnReason_; }

  // Step 1.
  void CheckCount(int32_t minimum, int32_t maximum) noexcept;
  // Step 2's order check: each accepted identifier against the one expected at its place.
  void CheckOrder(int32_t count, const int32_t *seen, const int32_t *expected) noexcept;
  // Step 4.
  void CheckNothingLeft() noexcept;
  // pcmUnpackMsgParms on the request's cursor; the command fails when it rejected anything.
  void Unpack(int32_t count, int32_t idCount, const int32_t *allowed, const int32_t *maxLengths, int32_t *force,
              int32_t *replace, int32_t *seenCount, int32_t *seenIds, int32_t *intCount, int32_t *intValues,
              int32_t *stringBytes, char *strings, const int32_t *reasons = nullptr) noexcept;
  // The object name (2016 for queues) that delete, clear and the inquiries take first, with the four
  // probes of its checks from firstProbe on: 48 string bytes, one identifier, no integer, the identifier.
  void UnpackName(char name[48], uint32_t firstProbe, int32_t nameId = KJCA_Q_NAME) noexcept;
  // Steps 1 to 4 of a request that names one object and nothing else: the count of one, the name, no
  // bytes left over.
  void OnlyName(char name[48], uint32_t firstProbe, int32_t nameId = KJCA_Q_NAME) noexcept {
    CheckCount(1, 1);
    UnpackName(name, firstProbe, nameId);
    CheckNothingLeft();
  }
  // Step 6 for define and set: the per-selector errors of 4005 and 2068, probe when there are none.
  void CallResult(int32_t compCode, int32_t reason, int32_t selectorCount, const int32_t *selectors,
                  const int32_t *errors, uint32_t emptyArrayProbe) noexcept;

  // Step 7 and 8: the 2195 reply of a probe, the result, and the processor's return value.
  int32_t Finish(int32_t *compCode, int32_t *reason, int32_t returnValue) noexcept;

  char *cursor;
  int32_t remaining;

 private:
  PcfCommandContext *context_;
  KJCFH *request_;
  FunctionId fid_;
  bool failed_ = false;
  uint32_t probe_ = 0;
  int32_t warnCompCode_ = 0, warnReason_ = 0;
};

// A blank-padded 48-character copy of a name given in a string buffer.
inline void CopyName(char out[48], const char *in) noexcept { std::memcpy(out, in, 48); }

// The name cut at its first blank, as the error formatter shows it.
void DetailNaming(ErrorInsertRecord *detail, const char name[48]) noexcept;

// The reasons that mean the queue manager is going away: they end any walk over objects.
inline bool QueueManagerGone(int32_t reason) noexcept {
  return reason == KJRC_Q_MGR_NOT_ACTIVE || reason == KJRC_CONNECTION_BROKEN || reason == KJRC_Q_MGR_NOT_AVAILABLE ||
         reason == KJRC_Q_MGR_QUIESCING || reason == KJRC_Q_MGR_STOPPING;
}

}  // namespace pcm

#endif
