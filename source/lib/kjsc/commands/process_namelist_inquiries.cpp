/*
 * The inquiries of processes and namelists: inquire (7, 36), one data reply
 * per object that matches a (generic) name, and inquire names (19, 37), one
 * reply with the names. Both are data processors: they send their own
 * replies and return 1.
 *
 * The matches are listed by the system interface in a temporary object list
 * of the connection (object_name_lists.h). The inquiry sends each object's
 * reply as soon as it is read, the one of the list's last name with
 * Control 1; when that last object could not be answered, the command fails
 * with 3008 so that the caller's final reply closes the set. Run with a
 * context whose command is not the inquiry's own (the internal inquiry of
 * repository notification), it sends no data reply and leaves the
 * attributes of the object in pReplyBuffer.
 *
 * Process-private; no locks. A crash leaves at most the connection's object
 * list, which goes with the connection.
 */
#include <cstring>

#include "command_frame.h"
#include "object_name_lists.h"
#include "private_storage.h"
#include "process_namelist_attributes.h"
#include "processor_steps.h"
#include "trace.h"

namespace {

constexpr int32_t kMaxWanted = 16;
constexpr int32_t kProcessValues = 648;

// The inquiry of one kind of object.
int32_t inquire(const pcm::NonQueueKind &kind, PcfCommandContext *context, int32_t length, KJCFH *request,
                int32_t *compCode, int32_t *reason) {
  const FunctionId fid = kind.inquire;
  xtrFNC_ENTRY(fid);
  pcm::Request r(context, fid, length, request);
  r.CheckCount(1, 2);
  char name[48];
  r.UnpackName(name, 2, kind.nameId);

  // The attributes wanted: all of them, or those of the list and always the object's name.
  const int32_t *wanted = nullptr;
  int32_t wantedCount = 0, wantedStore[kMaxWanted];
  bool generic = false;
  if (r.ok() && request->ParameterCount == 2) {
    const int32_t *list = nullptr;
    int32_t listCount = 0, cc = 0, rc = 0;
    pcmUnpackIntList(context, &r.remaining, &r.cursor, KJIACF_ALL, kind.attrsListId, kind.replyCount,
                     kind.replyIds, &listCount, &list, &cc, &rc);
    if (cc != KJCC_OK) {
      r.Failed();
    } else if (list == kind.replyIds) {
      wanted = kind.replyIds;
      wantedCount = kind.replyCount;
    } else {
      // Each selector is one of the table's and given once, so the list and the name fit.
      for (int32_t i = 0; i < listCount && wantedCount < kMaxWanted - 1; ++i) wantedStore[wantedCount++] = list[i];
      wantedStore[wantedCount++] = kind.nameId;
      wanted = wantedStore;
    }
    int32_t n = 0;
    while (n < 48 && name[n] != ' ') ++n;
    generic = n > 0 && name[n - 1] == '*';
  }
  r.CheckNothingLeft();

  const bool sends = context->Command == kind.inquireCommand;
  bool lastBuilt = false, queueManagerGone = false;
  pcm::ObjectNameList names(context, kind.listName, fid);
  void *heap = nullptr;
  if (r.ok()) {
    names.Open(r, kind.objectType, name, true);
    if (r.ok() && names.count() == 0) r.Error(KJRC_UNKNOWN_OBJECT_NAME);
  }
  // A namelist's names and its attributes share one area; a process's names beyond ten get their own.
  char processValues[kProcessValues];
  char *values = processValues, *listed = names.names();
  int32_t valuesLength = kProcessValues;
  if (r.ok() && kind.namelist) {
    valuesLength = kind.stringBuffer;
    const uint32_t size = 48u * static_cast<uint32_t>(names.count()) + static_cast<uint32_t>(valuesLength);
    if (xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(fid), size, 0, &heap) != 0) {
      r.Error(KJRC_STORAGE_NOT_AVAILABLE);
    } else {
      listed = static_cast<char *>(heap);
      values = listed + 48 * names.count();
    }
  } else if (r.ok()) {
    if (!names.Room()) r.Error(KJRC_STORAGE_NOT_AVAILABLE);
    listed = names.names();
  }
  if (r.ok()) names.Read(r, listed);

  int32_t skipped = 0;
  for (int32_t i = 0; r.ok() && i < names.count(); ++i) {
    const char *object = listed + 48 * i;
    ObjectSelector selector;
    pcmObjectSelector(context, kind.objectType, object, &selector);
    int32_t ints[1] = {0}, cc = 0, rc = 0;
    std::memset(values, 0, static_cast<size_t>(valuesLength));
    lpiSPIInq1(context->hConn, &selector, kind.replyCount, const_cast<int32_t *>(kind.replyIds), 1, ints,
               valuesLength - 4, values, &cc, &rc);
    if (cc == KJCC_FAILED) {
      if (generic && rc == KJRC_UNKNOWN_OBJECT_NAME) {
        ++skipped;  // gone since the list was made
      } else if (rc == KJRC_OBJECT_DAMAGED) {
        r.ErrorNaming(rc, object, false, kind.nameId);
      } else if (pcm::QueueManagerGone(rc)) {
        r.Error(rc);
        queueManagerGone = true;
      } else {
        r.Error(rc, 0, 0, false);
      }
      continue;
    }
    r.Warn(cc, rc);

    // The interface gives a namelist's names as NAMCOUNT x 48 bytes of the strings: NAMES takes
    // that length, and NAMCOUNT goes right after the strings, where the reply builder reads it.
    int32_t lengths[kMaxWanted];
    std::memcpy(lengths, kind.replyLengths, sizeof(int32_t) * static_cast<size_t>(kind.replyCount));
    int32_t charLength = kind.replyCharLength;
    if (kind.namelist) {
      const int32_t count = ints[0] < 0 ? 0 : ints[0] > 256 ? 256 : ints[0];
      for (int32_t a = 0; a < kind.replyCount; ++a)
        if (kind.replyIds[a] == KJCA_NAMES) lengths[a] = 48 * count;
      charLength += 48 * count;
    }
    std::memcpy(values + charLength, ints, sizeof ints);

    const bool last = i + 1 == names.count();
    KJCFH h{KJCFT_RESPONSE, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1,     context->Command, context->MsgSeqNumber,
            last ? KJCFC_LAST : KJCFC_NOT_LAST, r.warningCompCode(), r.warningReason(), 0};
    int32_t size = KJCFH_STRUC_LENGTH;
    pcmBuildMsgParms(kind.replyCount, kind.replyIds, lengths, wantedCount, wanted, kind.inquireCommand, values,
                     &h.ParameterCount, &size, context->pReplyBuffer + KJCFH_STRUC_LENGTH);
    std::memcpy(context->pReplyBuffer, &h, sizeof h);
    lastBuilt = last;
    if (sends) {
      pcmSendReplyMsg(context, size, context->pReplyBuffer, &cc, &rc);
      if (cc != KJCC_OK) {
        r.Error(rc);
        break;
      }
      ++context->MsgSeqNumber;
    }
  }
  if (r.ok() && generic && names.count() > 0 && skipped == names.count()) r.Error(KJRC_UNKNOWN_OBJECT_NAME);
  names.Delete(!queueManagerGone);
  if (heap != nullptr) xcsFreeMem(pcmCOMPONENT, heap);
  if (!lastBuilt) r.Failed();
  const int32_t rv = r.Finish(compCode, reason, 1);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}

// The names inquiry of one kind of object: one reply of the names that match.
int32_t inquire_names(const pcm::NonQueueKind &kind, PcfCommandContext *context, int32_t length, KJCFH *request,
                      int32_t *compCode, int32_t *reason) {
  const FunctionId fid = kind.inquireNames;
  xtrFNC_ENTRY(fid);
  pcm::Request r(context, fid, length, request);
  char name[48];
  r.OnlyName(name, 1, kind.nameId);
  int32_t putCompCode = 0, putReason = 0;
  if (r.ok()) {
    pcm::ObjectNameList names(context, kind.listName, fid);
    names.Open(r, kind.objectType, name, true);
    names.SendNames(r, kind.namesReplyId, &putCompCode, &putReason);
    names.Delete(true);
  }
  const int32_t rv = r.Finish(compCode, reason, 1);
  // The warning of the list calls travels in the reply's header; the command ends with the put's result.
  if (r.ok()) {
    *compCode = putCompCode;
    *reason = putReason;
  }
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}

}  // namespace

extern "C" int32_t pcmInquireProcess(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                     int32_t *reason) noexcept {
  return inquire(pcm::ProcessKind(), context, length, request, compCode, reason);
}

extern "C" int32_t pcmInquireProcessNames(PcfCommandContext *context, int32_t length, KJCFH *request,
                                          int32_t *compCode, int32_t *reason) noexcept {
  return inquire_names(pcm::ProcessKind(), context, length, request, compCode, reason);
}

extern "C" int32_t pcmInquireNamelist(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                      int32_t *reason) noexcept {
  return inquire(pcm::NamelistKind(), context, length, request, compCode, reason);
}

extern "C" int32_t pcmInquireNamelistNames(PcfCommandContext *context, int32_t length, KJCFH *request,
                                           int32_t *compCode, int32_t *reason) noexcept {
  return inquire_names(pcm::NamelistKind(), context, length, request, compCode, reason);
}
