/*
 * The queue definition commands: create (11), change (8), copy (10),
 * delete (12) and clear (9). Each checks its request as the processor
 * skeleton says (processor_steps.h), makes one system-interface call on the
 * requester's behalf and reports what the interface refused; the caller then
 * sends the final reply. Create, change, copy and delete also tell the
 * cluster repository when a queue enters, stays in or leaves a cluster
 * (repository_notification.h); a model queue never belongs to one.
 *
 * Process-private; no locks. The interface makes each change in one step:
 * a crash leaves the queue as it was or as it was asked to become.
 */
#include <cstring>

#include "command_frame.h"
#include "processor_steps.h"
#include "queue_attributes.h"
#include "repository_notification.h"
#include "trace.h"

namespace {

constexpr int32_t kStringBuffer = 584;
constexpr int32_t kMaxIds = 40;
constexpr uint32_t kAnyQueue = 1;

struct QueueKind {
  int32_t type;
  uint32_t objectType;
  const char *defaultObject;
  int32_t maxCount; /* of create and change; copy takes one more */
  pcm::DefinitionTable (*table)();
};

constexpr QueueKind kKinds[] = {
    {KJQT_LOCAL, 0x10001u, "SYSTEM.DEFAULT.LOCAL.QUEUE", 37, pcm::LocalQueueDefinition},
    {KJQT_MODEL, 0x80001u, "SYSTEM.DEFAULT.MODEL.QUEUE", 34, pcm::ModelQueueDefinition},
    {KJQT_ALIAS, 0x40001u, "SYSTEM.DEFAULT.ALIAS.QUEUE", 13, pcm::AliasQueueDefinition},
    {KJQT_REMOTE, 0x20001u, "SYSTEM.DEFAULT.REMOTE.QUEUE", 14, pcm::RemoteQueueDefinition},
};

const QueueKind *kind_of(int32_t type) {
  for (const QueueKind &k : kKinds)
    if (k.type == type) return &k;
  return nullptr;
}

// Whether the attributes of the internal inquiry name a cluster or cluster namelist.
bool clustered_by_inquiry(PcfCommandContext *context, const char name[48]) {
  if (pcmGetObjectData(context, name) != 0) return false;
  int32_t found = 0;
  char cluster[48], namelist[48];
  pcmFindClusterNames(context, &found, cluster, namelist, nullptr);
  return found != 0;
}

// Whether the queue names a cluster or cluster namelist. Most queues are in none: their two
// attributes, asked for alone, say so in one call. A queue that names one, or whose attributes
// cannot be read so, takes the internal inquiry, whose reply in pReplyBuffer the repository's
// request is built from and whose failures are answered as they always were.
bool clustered(PcfCommandContext *context, const char name[48]) {
  ObjectSelector selector;
  pcmObjectSelector(context, kAnyQueue, name, &selector);
  int32_t selectors[] = {KJCA_CLUSTER_NAME, KJCA_CLUSTER_NAMELIST};
  char names[96];
  int32_t cc = 0, rc = 0;
  lpiSPIInq1(context->hConn, &selector, 2, selectors, 0, nullptr, sizeof names, names, &cc, &rc);
  if (cc == KJCC_FAILED && rc == KJRC_UNKNOWN_OBJECT_NAME) return false;
  if (cc == KJCC_OK && names[0] == ' ' && names[48] == ' ') return false;
  return clustered_by_inquiry(context, name);
}

// The request in pReplyBuffer becomes the queue's name alone, and goes to the repository.
void send_queue_name(PcfCommandContext *context, const char name[48]) {
  KJCFH *h = reinterpret_cast<KJCFH *>(context->pReplyBuffer);
  char *at = context->pReplyBuffer + h->StrucLength;
  const KJCFST st{KJCFT_STRING, KJCFST_LENGTH(48), KJCA_Q_NAME, 0, 48};
  std::memcpy(at, &st, sizeof st);
  std::memcpy(at + KJCFST_STRUC_LENGTH_FIXED, name, 48);
  h->ParameterCount = 1;
  pcmSendDataToRepository(context, nullptr);
}

// The repository hears of a queue in a cluster, or of one that has left it. The request of a
// queue that left is built in the reply of an inquiry made after the change.
void tell_repository(PcfCommandContext *context, const char name[48], bool wasClustered) {
  const bool isClustered = wasClustered ? clustered_by_inquiry(context, name) : clustered(context, name);
  KJCFH *h = reinterpret_cast<KJCFH *>(context->pReplyBuffer);
  if (isClustered) {
    h->Command = 1000;
    pcmNotifyRepository(context, name);
  } else if (wasClustered) {
    h->Command = 1004;
    send_queue_name(context, name);
  }
}

// Create, change and copy: one of the three, and what differs between them.
enum class Definition { Create, Change, Copy };

int32_t define_or_change(Definition what, PcfCommandContext *context, int32_t length, KJCFH *request,
                         int32_t *compCode, int32_t *reason) {
  const FunctionId fid = what == Definition::Create   ? KJFN_pcmCreateQ
                         : what == Definition::Change ? KJFN_pcmChangeQ
                                                      : KJFN_pcmCopyQ;
  xtrFNC_ENTRY(fid);
  const bool copy = what == Definition::Copy;
  const int32_t leading = copy ? 3 : 2;
  pcm::Request r(context, fid, length, request);

  if (r.ok() && request->ParameterCount < leading) r.Error(KJRCCF_PARM_COUNT_TOO_SMALL);

  // The leading parameters: the name (or the two names of a copy), then the type.
  const int32_t createLeading[] = {KJCA_Q_NAME, KJIA_Q_TYPE};
  const int32_t copyLeading[] = {KJCACF_FROM_Q_NAME, KJCACF_TO_Q_NAME, KJIA_Q_TYPE};
  const int32_t *expected = copy ? copyLeading : createLeading;
  const int32_t leadLengths[] = {48, 48, 0};
  const int32_t createLengths[] = {48, 0};
  int32_t seen[kMaxIds], ints[kMaxIds], seenCount = 0, intCount = 0;
  char names[96];
  int32_t nameBytes = copy ? 96 : 48;
  r.Unpack(leading, leading, expected, copy ? leadLengths : createLengths, nullptr, nullptr, &seenCount, seen,
           &intCount, ints, &nameBytes, names);
  r.CheckOrder(seenCount, seen, expected);
  if (r.ok() && nameBytes != (copy ? 96 : 48)) r.Internal(1, static_cast<uint32_t>(nameBytes));
  if (r.ok() && seenCount != leading) r.Internal(2, static_cast<uint32_t>(seenCount));
  if (r.ok() && intCount != 1) r.Internal(3, static_cast<uint32_t>(intCount));

  const QueueKind *kind = nullptr;
  if (r.ok()) {
    kind = kind_of(ints[0]);
    if (kind == nullptr)
      r.Error(KJRCCF_Q_TYPE_ERROR, KJIACF_PARAMETER_ID, KJIA_Q_TYPE);
    else if (request->ParameterCount > kind->maxCount + (copy ? 1 : 0))
      r.Error(KJRCCF_PARM_COUNT_TOO_BIG);
  }

  // The attributes, with replace (create, copy) or force (change of any type but model).
  const char *queueName = names + (copy ? 48 : 0);
  const char *likeName = copy ? names : kind != nullptr ? kind->defaultObject : "";
  int32_t force = what == Definition::Change && kind != nullptr && kind->type != KJQT_MODEL ? 1 : 0;
  int32_t replace = what != Definition::Change ? 1 : 0;
  int32_t selectors[kMaxIds], values[kMaxIds], selectorCount = 0, valueCount = 0;
  char strings[kStringBuffer];
  int32_t stringBytes = kStringBuffer;
  if (r.ok()) {
    const pcm::DefinitionTable table = kind->table();
    const int32_t rest = request->ParameterCount - leading;
    r.Unpack(rest, table.count, table.ids, table.maxLengths, what == Definition::Change ? &force : nullptr,
             what != Definition::Change ? &replace : nullptr, &selectorCount, selectors, &valueCount, values,
             &stringBytes, strings);
    // Every structure is an attribute but the option (replace, or force), which may be one of them.
    if (r.ok() && selectorCount != rest && selectorCount != rest - 1) r.Internal(4, static_cast<uint32_t>(selectorCount));
  } else {
    force = replace = 0;
  }
  r.CheckNothingLeft();

  bool wasClustered = false;
  const bool model = kind != nullptr && kind->type == KJQT_MODEL;
  if (r.ok() && !model && (what == Definition::Change || replace == 1)) wasClustered = clustered(context, queueName);

  if (r.ok()) {
    ObjectSelector selector;
    pcmObjectSelector(context, kind->objectType, queueName, &selector);
    int32_t errors[kMaxIds] = {};
    int32_t cc = 0, rc = 0;
    if (what == Definition::Change) {
      lpiSPISet1(context->hConn, &selector, force, selectorCount, selectors, valueCount, values, stringBytes,
                 strings, errors, &cc, &rc);
    } else {
      char like[48];
      std::memset(like, ' ', sizeof like);
      for (size_t i = 0; i < sizeof like && likeName[i] != '\0'; ++i) like[i] = likeName[i];
      lpiSPIDefine(context->hConn, replace, &selector, like, selectorCount, selectors, valueCount, values,
                   stringBytes, strings, errors, &cc, &rc);
    }
    r.CallResult(cc, rc, selectorCount, selectors, errors, 5);
    if (r.ok() && !model) tell_repository(context, queueName, wasClustered);
  }
  const int32_t rv = r.Finish(compCode, reason, 0);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}

}  // namespace

extern "C" int32_t pcmCreateQ(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                              int32_t *reason) noexcept {
  return define_or_change(Definition::Create, context, length, request, compCode, reason);
}

extern "C" int32_t pcmChangeQ(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                              int32_t *reason) noexcept {
  return define_or_change(Definition::Change, context, length, request, compCode, reason);
}

extern "C" int32_t pcmCopyQ(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                            int32_t *reason) noexcept {
  return define_or_change(Definition::Copy, context, length, request, compCode, reason);
}

extern "C" int32_t pcmDeleteQ(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                              int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmDeleteQ;
  xtrFNC_ENTRY(fid);
  pcm::Request r(context, fid, length, request);
  r.CheckCount(1, 3);
  char name[48];
  r.UnpackName(name, 1);

  // Then the type and purge, each optional, in that order when both are given.
  const int32_t options[] = {KJIA_Q_TYPE, KJIACF_PURGE};
  const int32_t lengths[] = {0, 0};
  int32_t seen[2], ints[2], seenCount = 0, intCount = 0, bytes = 0;
  const int32_t rest = request->ParameterCount - 1;
  r.Unpack(rest, 2, options, lengths, nullptr, nullptr, &seenCount, seen, &intCount, ints, &bytes, nullptr);
  if (r.ok() && seenCount != rest) r.Internal(5, static_cast<uint32_t>(seenCount));
  if (r.ok() && intCount != seenCount) r.Internal(6, static_cast<uint32_t>(intCount));
  if (seenCount == 2) r.CheckOrder(2, seen, options);

  int32_t type = KJQT_ALL, purge = 0;
  for (int32_t i = 0; r.ok() && i < seenCount; ++i) (seen[i] == KJIA_Q_TYPE ? type : purge) = ints[i];
  uint32_t objectType = 0;
  if (r.ok()) {
    if (type == KJQT_ALL) {
      objectType = 1;
    } else if (const QueueKind *kind = kind_of(type)) {
      objectType = kind->objectType;
    } else {
      r.Error(KJRCCF_Q_TYPE_ERROR, KJIACF_PARAMETER_ID, KJIA_Q_TYPE);
    }
  }
  if (r.ok() && purge != 0 && purge != 1) r.Error(KJRCCF_PURGE_VALUE_ERROR, KJIACF_PARAMETER_ID, KJIACF_PURGE);
  r.CheckNothingLeft();

  if (r.ok()) {
    const bool wasClustered = clustered(context, name);
    ObjectSelector selector;
    pcmObjectSelector(context, objectType, name, &selector);
    int32_t cc = 0, rc = 0;
    lpiSPIDelete(context->hConn, &selector, purge, &cc, &rc);
    if (cc == KJCC_FAILED) {
      r.ErrorOnObject(rc, name);
    } else {
      r.Warn(cc, rc);
      // The buffer still holds the internal inquiry's reply, whose command (12) the sender turns into its request.
      if (wasClustered) send_queue_name(context, name);
    }
  }
  const int32_t rv = r.Finish(compCode, reason, 0);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}

extern "C" int32_t pcmClearQ(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                             int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmClearQ;
  xtrFNC_ENTRY(fid);
  pcm::Request r(context, fid, length, request);
  char name[48];
  r.OnlyName(name, 1);
  if (r.ok()) {
    ObjectSelector selector;
    pcmObjectSelector(context, 1, name, &selector);
    int32_t cc = 0, rc = 0;
    lpiSPIPurge(context->hConn, &selector, &cc, &rc);
    if (cc == KJCC_FAILED)
      r.ErrorOnObject(rc, name);
    else
      r.Warn(cc, rc);
  }
  const int32_t rv = r.Finish(compCode, reason, 0);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}
