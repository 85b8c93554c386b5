/*
 * Put-message records (put_message_records.h): their size and layout, and a
 * destination's record copied into its own message's descriptor.
 */
#include "lqm/kernel/put_message_records.h"

#include <cstring>

#include "lqm/kernel/message_context.h"
#include "trace.h"

namespace {

struct Field {
  uint32_t bit, length;
};
// In the order the fields follow each other in a record.
constexpr Field kFields[] = {{kqiPMR_MSG_ID, 24},
                             {kqiPMR_CORREL_ID, 24},
                             {kqiPMR_GROUP_ID, 24},
                             {kqiPMR_FEEDBACK, 4},
                             {kqiPMR_ACCOUNTING_TOKEN, 32}};

}  // namespace

extern "C" uint32_t kqiPutMsgRecLength(uint32_t fields) noexcept {
  uint32_t length = 0;
  for (const Field &f : kFields)
    if ((fields & f.bit) != 0) length += f.length;
  return length;
}

extern "C" int32_t kqiPutMsgRecOffset(uint32_t fields, uint32_t field) noexcept {
  if ((fields & field) == 0) return -1;
  int32_t at = 0;
  for (const Field &f : kFields) {
    if (f.bit == field) break;
    if ((fields & f.bit) != 0) at += static_cast<int32_t>(f.length);
  }
  return at;
}

extern "C" ReturnCode kqiSetForSingle(uint32_t putOptions, uint32_t fields, const uint8_t *record,
                                      KJMD *md) noexcept {
  xtrFNC_ENTRY(KJFN_kqiSetForSingle);
  auto at = [&](uint32_t field) { return record + kqiPutMsgRecOffset(fields, field); };
  if ((fields & kqiPMR_MSG_ID) != 0) std::memcpy(md->MsgId, at(kqiPMR_MSG_ID), sizeof md->MsgId);
  if ((fields & kqiPMR_CORREL_ID) != 0 && (putOptions & kqiPMO_NEW_CORREL_ID) == 0)
    std::memcpy(md->CorrelId, at(kqiPMR_CORREL_ID), sizeof md->CorrelId);
  if ((fields & kqiPMR_FEEDBACK) != 0) std::memcpy(&md->Feedback, at(kqiPMR_FEEDBACK), sizeof md->Feedback);
  if ((fields & kqiPMR_ACCOUNTING_TOKEN) != 0)
    std::memcpy(md->AccountingToken, at(kqiPMR_ACCOUNTING_TOKEN), sizeof md->AccountingToken);
  xtrFNC_EXIT(KJFN_kqiSetForSingle, 0);
  return 0;
}
