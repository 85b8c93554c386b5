/*
 * The definition commands of processes and namelists: create (5, 34),
 * change (3, 32), copy (4, 33) and delete (6, 35). Each checks its request as
 * the processor skeleton says (processor_steps.h), makes one
 * system-interface call on the requester's behalf and reports what the
 * interface refused; the caller sends the final reply.
 *
 * A namelist may name the clusters of other objects, so every namelist that
 * was created, changed, copied or deleted is handed to the repository
 * sender (repository_notification.h): its attributes as the internal inquiry
 * returns them, the names under 5500; for a delete, its name and an empty
 * list. Processes are not told.
 *
 * Process-private; no locks. The interface makes each change in one step;
 * the repository hears of it only after that step succeeded.
 */
#include <cstring>

#include "command_frame.h"
#include "private_storage.h"
#include "process_namelist_attributes.h"
#include "processor_steps.h"
#include "repository_notification.h"
#include "trace.h"

namespace {

constexpr int32_t kMaxIds = 8;
constexpr int32_t kRepositoryNames = pcmCLUSTER_NAMES_PARAMETER;

void put_word(char *at, int32_t v) { std::memcpy(at, &v, 4); }
int32_t word(const char *at) {
  int32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// The internal inquiry left the namelist's attributes in pReplyBuffer: its NAMES become 5500, and
// the sender gets it. When the inquiry failed it has answered for itself and nothing is sent.
void send_namelist(PcfCommandContext *context, const char name[48]) {
  if (pcmGetObjectData(context, name) != 0) return;
  char *reply = context->pReplyBuffer;
  KJCFH h;
  std::memcpy(&h, reply, sizeof h);
  if (h.Type != KJCFT_RESPONSE || h.CompCode == KJCC_FAILED) return;
  int32_t at = h.StrucLength;
  for (int32_t i = 0; i < h.ParameterCount; ++i) {
    if (at < KJCFH_STRUC_LENGTH || at + KJCFIN_STRUC_LENGTH > context->ReplyBufferSize) return;
    if (word(reply + at) == KJCFT_STRING_LIST && word(reply + at + 8) == KJCA_NAMES) {
      put_word(reply + at + 8, kRepositoryNames);
      pcmSendDataToRepository(context, nullptr);
      return;
    }
    const int32_t step = word(reply + at + 4);
    if (step < KJCFIN_STRUC_LENGTH) return;
    at += step;
  }
}

enum class Definition { Create, Change, Copy };

int32_t define_or_change(Definition what, const pcm::NonQueueKind &kind, PcfCommandContext *context,
                         int32_t length, KJCFH *request, int32_t *compCode, int32_t *reason) {
  const FunctionId fid = what == Definition::Create   ? kind.create
                         : what == Definition::Change ? kind.change
                                                      : kind.copy;
  xtrFNC_ENTRY(fid);
  const bool copy = what == Definition::Copy;
  pcm::Request r(context, fid, length, request);
  const int32_t leading = copy ? 2 : 1;
  if (what == Definition::Create) r.CheckCount(1, kind.createMax);
  if (what == Definition::Change) r.CheckCount(1, kind.changeMax);
  if (copy) r.CheckCount(2, kind.copyMax);

  // The names alone first: the object's, or the two of a copy in their order.
  char names[96];
  uint32_t probe = 1;
  if (copy) {
    const int32_t expected[] = {kind.fromId, kind.toId};
    const int32_t lengths[] = {pcmOBJECT_NAME_LENGTH, pcmOBJECT_NAME_LENGTH};
    int32_t seen[2], ints[2], seenCount = 0, intCount = 0, nameBytes = 96;
    r.Unpack(2, 2, expected, lengths, nullptr, nullptr, &seenCount, seen, &intCount, ints, &nameBytes, names);
    r.CheckOrder(seenCount, seen, expected);
    if (r.ok() && nameBytes != 96) r.Internal(1, static_cast<uint32_t>(nameBytes));
    if (r.ok() && seenCount != 2) r.Internal(2, static_cast<uint32_t>(seenCount));
    if (r.ok() && intCount != 0) r.Internal(3, static_cast<uint32_t>(intCount));
    probe = 4;
  } else {
    r.UnpackName(names, 1, kind.nameId);
    probe = 5;
  }
  const char *objectName = names + (copy ? 48 : 0);

  // A namelist's strings may be 12 KB: they are given room on the heap for this command only.
  char processStrings[648];
  void *heap = nullptr;
  char *strings = processStrings;
  if (r.ok() && kind.namelist) {
    if (xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(fid), static_cast<uint32_t>(kind.stringBuffer), 0, &heap) != 0)
      r.Error(KJRC_STORAGE_NOT_AVAILABLE);
    else
      strings = static_cast<char *>(heap);
  }

  // The attributes, with replace on a create or copy.
  int32_t replace = what != Definition::Change ? 1 : 0;
  int32_t selectors[kMaxIds], values[kMaxIds], selectorCount = 0, valueCount = 0;
  int32_t stringBytes = kind.stringBuffer;
  const int32_t rest = request->ParameterCount - leading;
  r.Unpack(rest, kind.defineCount, kind.defineIds, kind.defineMax, nullptr, replace != 0 ? &replace : nullptr,
           &selectorCount, selectors, &valueCount, values, &stringBytes, strings);
  if (r.ok() && selectorCount != rest && selectorCount != rest - 1)
    r.Internal(probe, static_cast<uint32_t>(selectorCount));
  r.CheckNothingLeft();

  if (r.ok()) {
    ObjectSelector selector;
    pcmObjectSelector(context, kind.objectType, objectName, &selector);
    int32_t errors[kMaxIds] = {};
    int32_t cc = 0, rc = 0;
    if (what == Definition::Change) {
      lpiSPISet1(context->hConn, &selector, 0, selectorCount, selectors, valueCount, values, stringBytes, strings,
                 errors, &cc, &rc);
    } else {
      char like[48];
      if (copy) {
        std::memcpy(like, names, sizeof like);
      } else {
        std::memset(like, ' ', sizeof like);
        std::memcpy(like, kind.defaultObject, std::strlen(kind.defaultObject));
      }
      lpiSPIDefine(context->hConn, replace, &selector, like, selectorCount, selectors, valueCount, values,
                   stringBytes, strings, errors, &cc, &rc);
    }
    r.CallResult(cc, rc, selectorCount, selectors, errors, probe + 1);
    if (r.ok() && kind.namelist) send_namelist(context, objectName);
  }
  if (heap != nullptr) xcsFreeMem(pcmCOMPONENT, heap);
  const int32_t rv = r.Finish(compCode, reason, 0);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}

int32_t delete_object(const pcm::NonQueueKind &kind, PcfCommandContext *context, int32_t length, KJCFH *request,
                      int32_t *compCode, int32_t *reason) {
  const FunctionId fid = kind.remove;
  xtrFNC_ENTRY(fid);
  pcm::Request r(context, fid, length, request);
  char name[48];
  r.OnlyName(name, 1, kind.nameId);
  if (r.ok()) {
    ObjectSelector selector;
    pcmObjectSelector(context, kind.objectType, name, &selector);
    int32_t cc = 0, rc = 0;
    lpiSPIDelete(context->hConn, &selector, 0, &cc, &rc);
    if (cc == KJCC_FAILED) {
      r.ErrorOnObject(rc, name);
    } else {
      r.Warn(cc, rc);
      if (kind.namelist) {
        pcmBuildDeleteReposNL(context, name);
        pcmSendDataToRepository(context, nullptr);
      }
    }
  }
  const int32_t rv = r.Finish(compCode, reason, 0);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}

}  // namespace

extern "C" void pcmBuildDeleteReposNL(PcfCommandContext *context, const char namelistName[48]) noexcept {
  constexpr FunctionId fid = KJFN_pcmBuildDeleteReposNL;
  xtrFNC_ENTRY(fid);
  char *buffer = context->pReplyBuffer;
  const KJCFH h{KJCFT_COMMAND, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, context->Command, 1, KJCFC_LAST, 0, 0, 2};
  const KJCFST name{KJCFT_STRING, KJCFST_LENGTH(48), KJCA_NAMELIST_NAME, 0, 48};
  const KJCFSL none{KJCFT_STRING_LIST, KJCFSL_STRUC_LENGTH_FIXED, kRepositoryNames, 0, 0, 48};
  std::memcpy(buffer, &h, sizeof h);
  char *at = buffer + KJCFH_STRUC_LENGTH;
  std::memcpy(at, &name, sizeof name);
  std::memcpy(at + KJCFST_STRUC_LENGTH_FIXED, namelistName, 48);
  at += KJCFST_LENGTH(48);
  std::memcpy(at, &none, sizeof none);
  xtrFNC_EXIT(fid, 0);
}

extern "C" int32_t pcmCreateProcess(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                    int32_t *reason) noexcept {
  return define_or_change(Definition::Create, pcm::ProcessKind(), context, length, request, compCode, reason);
}

extern "C" int32_t pcmChangeProcess(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                    int32_t *reason) noexcept {
  return define_or_change(Definition::Change, pcm::ProcessKind(), context, length, request, compCode, reason);
}

extern "C" int32_t pcmCopyProcess(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                  int32_t *reason) noexcept {
  return define_or_change(Definition::Copy, pcm::ProcessKind(), context, length, request, compCode, reason);
}

extern "C" int32_t pcmDeleteProcess(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                    int32_t *reason) noexcept {
  return delete_object(pcm::ProcessKind(), context, length, request, compCode, reason);
}

extern "C" int32_t pcmCreateNamelist(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                     int32_t *reason) noexcept {
  return define_or_change(Definition::Create, pcm::NamelistKind(), context, length, request, compCode, reason);
}

extern "C" int32_t pcmChangeNamelist(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                     int32_t *reason) noexcept {
  return define_or_change(Definition::Change, pcm::NamelistKind(), context, length, request, compCode, reason);
}

extern "C" int32_t pcmCopyNamelist(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                   int32_t *reason) noexcept {
  return define_or_change(Definition::Copy, pcm::NamelistKind(), context, length, request, compCode, reason);
}

extern "C" int32_t pcmDeleteNamelist(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                     int32_t *reason) noexcept {
  return delete_object(pcm::NamelistKind(), context, length, request, compCode, reason);
}
