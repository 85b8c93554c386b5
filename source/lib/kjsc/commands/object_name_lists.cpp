/*
 * The temporary object list of one inquiry (object_name_lists.h).
 */
#include "object_name_lists.h"

#include <cstring>

#include "private_storage.h"
#include "trace.h"

namespace {

constexpr uint32_t kObjectList = 64;
constexpr int32_t kListTypeSelector = 1;
constexpr int32_t kListCountSelector = 2;
constexpr int32_t kListNamesSelector = 2001;

void result(pcm::Request &r, int32_t compCode, int32_t reason) {
  if (compCode == KJCC_FAILED)
    r.Error(reason);
  else
    r.Warn(compCode, reason);
}

}  // namespace

namespace pcm {

ObjectSelector ObjectNameList::Selector() const noexcept {
  ObjectSelector s;
  pcmObjectSelector(context_, kObjectList, listName_, &s);
  return s;
}

void ObjectNameList::Open(Request &r, uint32_t filter, const char name[48], bool answerRefusal) noexcept {
  ObjectSelector s = Selector();
  int32_t selectors[2] = {kListTypeSelector, kListNamesSelector};
  int32_t type = static_cast<int32_t>(filter);
  char like[48], chars[48];
  std::memset(like, ' ', sizeof like);
  std::memcpy(chars, name, 48);
  int32_t errors[2] = {};
  int32_t compCode = 0, reason = 0;
  lpiSPIDefine(context_->hConn, 0, &s, like, 2, selectors, 1, &type, 48, chars, errors, &compCode, &reason);
  defined_ = compCode != KJCC_FAILED;
  if (!defined_) {
    if (answerRefusal)
      r.Error(reason);
    else
      r.Failed();
    return;
  }
  r.Warn(compCode, reason);
  int32_t selector = kListCountSelector;
  lpiSPIInq1(context_->hConn, &s, 1, &selector, 1, &count_, 0, nullptr, &compCode, &reason);
  if (compCode == KJCC_FAILED || count_ < 0) count_ = 0;
  result(r, compCode, reason);
}

bool ObjectNameList::Room() noexcept {
  if (count_ <= kFixedNames) return true;
  void *area = nullptr;
  if (xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(fid_), static_cast<uint32_t>(count_) * 48u, 0, &area) != 0) return false;
  names_ = static_cast<char *>(area);
  return true;
}

void ObjectNameList::Read(Request &r, char *into) noexcept {
  if (count_ == 0) return;
  ObjectSelector s = Selector();
  int32_t selector = kListNamesSelector, compCode = 0, reason = 0;
  lpiSPIInq1(context_->hConn, &s, 1, &selector, 0, nullptr, 48 * count_, into, &compCode, &reason);
  result(r, compCode, reason);
}

void ObjectNameList::SendNames(Request &r, int32_t parameter, int32_t *putCompCode, int32_t *putReason) noexcept {
  constexpr int32_t kHead = KJCFH_STRUC_LENGTH + KJCFSL_STRUC_LENGTH_FIXED;
  char *reply = context_->pReplyBuffer;
  void *area = nullptr;
  if (r.ok() && kHead + 48 * static_cast<int64_t>(count_) > context_->ReplyBufferSize) {
    if (xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(fid_), static_cast<uint32_t>(kHead + 48 * count_), 0, &area) != 0)
      r.Error(KJRC_STORAGE_NOT_AVAILABLE);
    else
      reply = static_cast<char *>(area);
  }
  if (r.ok()) Read(r, reply + kHead);
  if (r.ok()) {
    const KJCFH h{KJCFT_RESPONSE, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, context_->Command, context_->MsgSeqNumber++,
                  KJCFC_LAST, r.warningCompCode(), r.warningReason(), 1};
    const KJCFSL sl{KJCFT_STRING_LIST, KJCFSL_LENGTH(count_, 48), parameter, 0, count_, 48};
    std::memcpy(reply, &h, sizeof h);
    std::memcpy(reply + KJCFH_STRUC_LENGTH, &sl, sizeof sl);
    pcmSendReplyMsg(context_, kHead + 48 * count_, reply, putCompCode, putReason);
    if (*putCompCode != KJCC_OK) r.Error(*putReason);
  }
  if (area != nullptr) xcsFreeMem(pcmCOMPONENT, area);
}

void ObjectNameList::Delete(bool log) noexcept {
  if (defined_) {
    ObjectSelector s = Selector();
    int32_t compCode = 0, reason = 0;
    lpiSPIDelete(context_->hConn, &s, 0, &compCode, &reason);
    if (compCode == KJCC_FAILED && log)
      pcmHandleReasonCodeError(context_->MsgSubpool, pcmSPIDELETEOL_FAILURE, 2, reason);
    defined_ = false;
  }
  if (names_ != fixed_) xcsFreeMem(pcmCOMPONENT, names_);
  names_ = fixed_;
}

}  // namespace pcm
