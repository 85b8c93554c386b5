/*
 * The queue inquiries: inquire queue (13), with its callback for the cluster
 * queues of the cluster cache, inquire queue names (18) and reset queue
 * statistics (17). All three are data processors: they send their own data
 * replies, the last with Control 1, and return 1.
 *
 * The queues that match a (generic) name are listed by the system interface
 * in a temporary object list of the connection, defined at the start of the
 * command and deleted at its end. The inquiry holds one reply back: each
 * match's reply is sent when the next match is found, so that the last of
 * the set can be marked Control 1 once the search has ended. Run with a
 * context whose command is not 13 (the internal inquiry of repository
 * notification), the inquiry sends no data reply and leaves the attributes
 * of the queue it found in pReplyBuffer.
 *
 * The state of one inquiry lives in a record on its stack, shared with the
 * cluster callback through the callback's argument; nothing is kept between
 * calls and no lock is taken. A crash leaves at most the connection's object
 * list, which goes with the connection.
 */
#include <cstring>

#include "cluster_cache_services.h"
#include "command_frame.h"
#include "object_name_lists.h"
#include "private_storage.h"
#include "processor_steps.h"
#include "queue_attributes.h"
#include "trace.h"

namespace {

constexpr int32_t kInquireQueue = KJCMD_INQUIRE_Q;
constexpr uint32_t kAnyQueue = 1;
constexpr int32_t kRepositoryUnavailable = urcMS_REPOS_UNAVAILABLE; /* 33844 */
constexpr int32_t kValuesArea = 1024;
constexpr int32_t kMaxWanted = 130;

// A name filter: the whole name, or the prefix before an asterisk ("" matches every name).
struct Filter {
  char text[48];
  int32_t length;
  bool generic;

  void Set(const char value[48]) {
    int32_t n = 0;
    while (n < 48 && value[n] != ' ' && value[n] != '\0') ++n;
    std::memset(text, ' ', sizeof text);
    std::memcpy(text, value, static_cast<size_t>(n));
    generic = false;
    length = n;
    for (int32_t i = 0; i < n; ++i) {
      if (value[i] == '*') {
        generic = true;
        length = i;
        break;
      }
    }
  }
  void MatchAll() {
    std::memset(text, ' ', sizeof text);
    length = 0;
    generic = true;
  }
  // The value cut at its first blank (and to the prefix's length) equals the filter.
  bool Matches(const char *value) const {
    int32_t n = 0;
    while (n < 48 && value[n] != ' ' && value[n] != '\0') ++n;
    if (generic) return n >= length && std::memcmp(value, text, static_cast<size_t>(length)) == 0;
    return n == length && std::memcmp(value, text, static_cast<size_t>(n)) == 0;
  }
};

// Queue types of the request and what they choose.
struct TypeChoice {
  int32_t type;
  uint32_t listFilter;   /* the ObjectType the object list lists */
  int32_t clusterQType;  /* the cluster queue type a cluster record must have; 1001 any */
};
constexpr TypeChoice kTypes[] = {
    {KJQT_ALL, kAnyQueue, 1001}, {KJQT_LOCAL, 0x10001u, 1},  {KJQT_MODEL, 0x80001u, 0},
    {KJQT_ALIAS, 0x40001u, 2},   {KJQT_REMOTE, 0x20001u, 3}, {KJQT_CLUSTER, 0, 1001},
};

const TypeChoice *choice_of(int32_t type) {
  for (const TypeChoice &t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

pcm::AttributeTable table_of(int32_t queueType, bool *known) {
  *known = true;
  switch (queueType) {
    case KJQT_LOCAL: return pcm::LocalQueueAttributes();
    case KJQT_MODEL: return pcm::ModelQueueAttributes();
    case KJQT_ALIAS: return pcm::AliasQueueAttributes();
    case KJQT_REMOTE: return pcm::RemoteQueueAttributes();
    default: *known = false; return pcm::AttributeTable{};
  }
}

// The offset of an attribute in a values area, or -1.
int32_t offset_of(const pcm::AttributeTable &t, int32_t id) {
  int32_t at = 0;
  for (int32_t i = 0; i < t.count; at += t.lengths[i], ++i)
    if (t.ids[i] == id) return at;
  return -1;
}

// The state of one queue inquiry, shared with its cluster callback.
struct Inquiry {
  pcm::Request *r;
  PcfCommandContext *context;
  bool held = false;   /* pReplyBuffer holds a reply not yet sent */
  int32_t msgSize = 0; /* its length */
  int32_t nameCount = 0;
  bool walkFailed = false;
  const int32_t *wanted = nullptr; /* null: every attribute of the table */
  int32_t wantedCount = 0;
  int32_t wantedStore[kMaxWanted];
  int32_t clusterQType = 1001;
  Filter name{}, cluster{}, clusterNamelist{};
  bool clusterFiltered = false;

  bool Sends() const { return context->Command == kInquireQueue; }

  // Sends the held reply (Control as it is); a reply that cannot be sent ends the walk in failure.
  void SendHeld() {
    int32_t compCode = 0, reason = 0;
    pcmSendReplyMsg(context, msgSize, context->pReplyBuffer, &compCode, &reason);
    if (compCode == KJCC_OK) {
      ++context->MsgSeqNumber;
    } else {
      r->Error(reason);
      walkFailed = true;
    }
  }
  // The reply of one match becomes the held one.
  void Hold(const pcm::AttributeTable &table, const char *values) {
    if (held && Sends()) SendHeld();
    if (walkFailed) return;
    KJCFH h{KJCFT_RESPONSE, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, context->Command, context->MsgSeqNumber,
            KJCFC_NOT_LAST, r->warningCompCode(), r->warningReason(), 0};
    int32_t length = KJCFH_STRUC_LENGTH;
    pcmBuildMsgParms(table.count, table.ids, table.lengths, wantedCount, wanted, kInquireQueue, values,
                     &h.ParameterCount, &length, context->pReplyBuffer + KJCFH_STRUC_LENGTH);
    std::memcpy(context->pReplyBuffer, &h, sizeof h);
    msgSize = length;
    held = true;
    ++nameCount;
  }
};

}  // namespace

// The cluster queue callback of the inquiry: a reply for each cluster the queue is in that the filter takes.
extern "C" KJM_EXPORT int32_t pcmDisplayClusQ(ChannelWorkArea *, void *body, void *argument) noexcept {
  constexpr FunctionId fid = KJFN_pcmDisplayClusQ;
  xtrFNC_ENTRY(fid);
  auto *q = static_cast<Inquiry *>(argument);
  const auto *record = static_cast<const rfxCLUSTER_Q *>(body);
  const KJWQR &w = record->Wqr;
  if (!q->walkFailed && q->name.Matches(w.QName) && (q->clusterQType == 1001 || q->clusterQType == w.QType)) {
    const pcm::AttributeTable table = pcm::ClusterQueueAttributes();
    // A chain longer than any record holds is cut.
    const ClusterRecord *entry = pcm::FirstClusterRecord(&w, w.ClusterRecOffset);
    for (int32_t guard = 0; entry != nullptr && guard < 4096 && !q->walkFailed;
         ++guard, entry = pcm::NextClusterRecord(entry)) {
      // Only a live record is the queue's membership now: a record replaced by a newer one of its
      // cluster (Changed) or deleted stays in the chain until it is collected. The record's flags
      // say whether the queue is defined here, which does not decide whether it is shown.
      if ((entry->State & rfxSTATE_LIVE) == 0 || !q->cluster.Matches(entry->ClusterName)) continue;
      alignas(8) char values[kValuesArea] = {};
      char *at = values;
      auto put = [&](const void *from, int32_t n) {
        std::memcpy(at, from, static_cast<size_t>(n));
        at += n;
      };
      put(w.QDesc, 64);
      put(entry->ClusterName, 48);
      put(w.QName, 48);
      put(record->QMgrName, 48);
      put(w.QMgrIdentifier, 48);
      char date[12], time[8];
      if (entry->UpdateTime == 0) {
        std::memset(date, ' ', sizeof date);
        std::memset(time, ' ', sizeof time);
      } else {
        const int64_t seconds = entry->UpdateTime;
        FormatTimeAndDate(&seconds, time, date);
      }
      put(date, 12);
      put(time, 8);
      put(record->AlterationDate, 12);
      put(record->AlterationTime, 8);
      const int32_t ints[] = {w.QType, KJQT_CLUSTER, w.InhibitPut, w.DefPriority, w.DefPersistence, w.DefBind};
      put(ints, sizeof ints);
      q->Hold(table, values);
    }
  }
  xtrFNC_EXIT(fid, 0);
  return 0;
}

extern "C" int32_t pcmInquireQ(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                               int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmInquireQ;
  xtrFNC_ENTRY(fid);
  pcm::Request r(context, fid, length, request);
  Inquiry q;
  q.r = &r;
  q.context = context;
  r.CheckCount(1, 5);

  // The queue name first.
  char name[48];
  r.UnpackName(name, 2);

  // Then, in any order and each once: the type, CLUSINFO, the cluster filters, the attribute list.
  int32_t type = KJQT_ALL;
  bool clusterInfo = false, generic = false, given[5] = {};
  const int32_t *list = nullptr;
  int32_t listCount = 0;
  char clusterName[48], clusterNamelist[48];
  for (int32_t i = 1; r.ok() && i < request->ParameterCount; ++i) {
    if (r.remaining < KJCFIN_STRUC_LENGTH) {
      r.Error(KJRCCF_MSG_LENGTH_ERROR);
      break;
    }
    int32_t structure = 0;
    std::memcpy(&structure, r.cursor, 4);
    if (structure == KJCFT_INTEGER_LIST) {
      if (given[4]) {
        r.Error(KJRCCF_CFIN_DUPLICATE_PARM, KJIACF_PARAMETER_ID, KJIACF_Q_ATTRS);
        break;
      }
      given[4] = true;
      int32_t selectorCount = 0, cc = 0, rc = 0;
      const int32_t *selectors = pcm::InquirySelectors(&selectorCount);
      pcmUnpackIntList(context, &r.remaining, &r.cursor, KJIACF_ALL, KJIACF_Q_ATTRS, selectorCount, selectors,
                       &listCount, &list, &cc, &rc);
      if (cc != KJCC_OK) r.Failed();
      int32_t n = 0;
      while (n < 48 && name[n] != ' ') ++n;
      generic = n > 0 && name[n - 1] == '*';
    } else if (structure == KJCFT_INTEGER || structure == KJCFT_STRING) {
      const int32_t ids[] = {KJIA_Q_TYPE, KJIACF_CLUSTER_INFO, KJCA_CLUSTER_NAME, KJCA_CLUSTER_NAMELIST};
      const int32_t lengths[] = {0, 0, 48, 48};
      int32_t seen[4], ints[4], seenCount = 0, intCount = 0, bytes = 48;
      char value[48];
      r.Unpack(1, 4, ids, lengths, nullptr, nullptr, &seenCount, seen, &intCount, ints, &bytes, value);
      if (r.ok() && seenCount != 1) r.Internal(6, static_cast<uint32_t>(seenCount));
      if (!r.ok()) break;
      const int32_t id = seen[0];
      int32_t slot = 0;
      while (ids[slot] != id) ++slot;
      if (given[slot]) {
        r.Error(id > 2000 ? KJRCCF_CFST_DUPLICATE_PARM : KJRCCF_CFIN_DUPLICATE_PARM, KJIACF_PARAMETER_ID, id);
        break;
      }
      given[slot] = true;
      if (id == KJIA_Q_TYPE) {
        if (intCount != 1) r.Internal(8, static_cast<uint32_t>(intCount));
        else if ((ints[0] < 1 || ints[0] > 7) && ints[0] != KJQT_ALL) r.Internal(7, static_cast<uint32_t>(ints[0]));
        else type = ints[0];
      } else if (id == KJIACF_CLUSTER_INFO) {
        clusterInfo = true;
      } else {
        std::memcpy(id == KJCA_CLUSTER_NAME ? clusterName : clusterNamelist, value, 48);
      }
    } else {
      // Left unread: the bytes left over are the request's error.
      break;
    }
  }

  // The filters and the attributes wanted.
  q.name.Set(name);
  q.cluster.MatchAll();
  q.clusterNamelist.MatchAll();
  if (given[2]) q.cluster.Set(clusterName);
  if (given[3]) q.clusterNamelist.Set(clusterNamelist);
  q.clusterFiltered = given[2] || given[3];
  int32_t all = 0;
  const int32_t *every = pcm::InquirySelectors(&all);
  if (list == every) {
    q.wanted = every;
    q.wantedCount = all;
  } else if (list != nullptr) {
    int32_t n = 0;
    for (int32_t i = 0; i < listCount && n < kMaxWanted - 1; ++i) q.wantedStore[n++] = list[i];
    q.wantedStore[n++] = KJCA_Q_NAME;
    q.wanted = q.wantedStore;
    q.wantedCount = n;
  }

  const TypeChoice *choice = nullptr;
  if (r.ok()) {
    choice = choice_of(type);
    if (choice == nullptr) r.Error(KJRCCF_Q_TYPE_ERROR, KJIACF_PARAMETER_ID, KJIA_Q_TYPE);
    else q.clusterQType = choice->clusterQType;
  }
  r.CheckNothingLeft();

  // The reply is built in pReplyBuffer, which an internal inquiry's caller reads afterwards.
  const KJCFH start{KJCFT_RESPONSE, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, context->Command, context->MsgSeqNumber,
                    KJCFC_NOT_LAST, 0, 0, 0};
  std::memcpy(context->pReplyBuffer, &start, sizeof start);
  q.msgSize = KJCFH_STRUC_LENGTH;

  bool queueManagerGone = false;
  if (r.ok() && type != KJQT_CLUSTER) {
    pcm::ObjectNameList names(context, "pcmInquireQNames", KJFN_pcmInquireQNames);
    int32_t cc = 0, rc = 0;
    names.Open(r, choice->listFilter, name, q.Sends());
    if (r.ok() && !names.Room()) r.Error(KJRC_STORAGE_NOT_AVAILABLE);
    if (r.ok()) names.Read(r, names.names());

    for (int32_t i = 0; r.ok() && !q.walkFailed && i < names.count(); ++i) {
      const char *queue = names.names() + 48 * i;
      ObjectSelector selector;
      pcmObjectSelector(context, kAnyQueue, queue, &selector);
      cc = rc = 0;
      int32_t queueType = type;
      if (type == KJQT_ALL) {
        int32_t selectorType = KJIA_Q_TYPE;
        lpiSPIInq1(context->hConn, &selector, 1, &selectorType, 1, &queueType, 0, nullptr, &cc, &rc);
      }
      bool known = true;
      const pcm::AttributeTable table = table_of(queueType, &known);
      alignas(8) char values[kValuesArea] = {};
      if (cc != KJCC_FAILED && !known) {
        r.Error(KJRC_UNEXPECTED_ERROR, KJIACF_PARAMETER_ID, KJIA_Q_TYPE);
        q.walkFailed = true;
        break;
      }
      if (cc != KJCC_FAILED)
        lpiSPIInq1(context->hConn, &selector, table.count, const_cast<int32_t *>(table.ids), table.intCount,
                   reinterpret_cast<int32_t *>(values + table.charLength), table.charLength, values, &cc, &rc);
      if (cc == KJCC_FAILED) {
        if (generic && rc == KJRC_UNKNOWN_OBJECT_NAME) continue;  // gone since the list was made
        if (rc == KJRC_OBJECT_DAMAGED) {
          r.ErrorNaming(rc, queue, false);
        } else if (pcm::QueueManagerGone(rc)) {
          r.Error(rc);
          queueManagerGone = true;
          break;
        } else {
          r.Error(rc, 0, 0, false);
        }
        continue;
      }
      r.Warn(cc, rc);
      // Model queues have no cluster attributes: they never match a cluster filter.
      const int32_t at = offset_of(table, KJCA_CLUSTER_NAME), nl = offset_of(table, KJCA_CLUSTER_NAMELIST);
      const bool clusters = at < 0 ? !q.clusterFiltered
                                   : q.cluster.Matches(values + at) && q.clusterNamelist.Matches(values + nl);
      if (clusters) q.Hold(table, values);
    }
    names.Delete(!queueManagerGone);
  }

  if (r.ok() && !q.walkFailed && (type == KJQT_CLUSTER || clusterInfo)) {
    ChannelWorkArea work;
    pcmPrepareWorkArea(&work, context->QMgrName, context->hConn);
    CacheHandle *cache = nullptr;
    if (rfxConnectCache(&work, &cache, 0) != 0) {
      r.Error(kRepositoryUnavailable);
    } else {
      (void)rfxEnumCLQ(&work, cache, 0, pcmDisplayClusQ, &q, 0);
      (void)rfxDisconnectCache(&work, cache);
    }
  }

  if (r.ok() && !q.walkFailed && q.Sends()) {
    if (q.nameCount == 0) {
      r.Error(KJRC_UNKNOWN_OBJECT_NAME);
    } else {
      KJCFH *held = reinterpret_cast<KJCFH *>(context->pReplyBuffer);
      held->Control = KJCFC_LAST;
      q.SendHeld();
    }
  }
  if (q.walkFailed) r.Failed();
  const int32_t rv = r.Finish(compCode, reason, 1);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}

extern "C" int32_t pcmInquireQNames(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                    int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmInquireQNames;
  xtrFNC_ENTRY(fid);
  pcm::Request r(context, fid, length, request);
  r.CheckCount(1, 2);
  char name[48];
  r.UnpackName(name, 1);
  int32_t type = KJQT_ALL;
  if (r.ok() && request->ParameterCount == 2) {
    const int32_t ids[] = {KJIA_Q_TYPE};
    const int32_t lengths[] = {0};
    int32_t seen[1], ints[1], seenCount = 0, intCount = 0, bytes = 0;
    r.Unpack(1, 1, ids, lengths, nullptr, nullptr, &seenCount, seen, &intCount, ints, &bytes, nullptr);
    if (r.ok() && seenCount != 1) r.Internal(5, static_cast<uint32_t>(seenCount));
    if (r.ok() && seen[0] != KJIA_Q_TYPE) r.Internal(6, static_cast<uint32_t>(seen[0]));
    if (r.ok() && intCount != 1) r.Internal(7, static_cast<uint32_t>(intCount));
    if (r.ok() && bytes != 0) r.Internal(8, static_cast<uint32_t>(bytes));
    if (r.ok()) type = ints[0];
  }
  r.CheckNothingLeft();
  const TypeChoice *choice = r.ok() ? choice_of(type) : nullptr;
  if (r.ok() && (choice == nullptr || type == KJQT_CLUSTER))
    r.Error(KJRCCF_Q_TYPE_ERROR, KJIACF_PARAMETER_ID, KJIA_Q_TYPE);

  int32_t putCompCode = 0, putReason = 0;
  if (r.ok()) {
    pcm::ObjectNameList names(context, "pcmInquireQNames", KJFN_pcmInquireQNames);
    names.Open(r, choice->listFilter, name, true);
    names.SendNames(r, KJCACF_Q_NAMES, &putCompCode, &putReason);
    names.Delete(true);
  }
  const int32_t rv = r.Finish(compCode, reason, 1);
  // The warning of the calls travels in the reply's header; the command ends with the put's result.
  if (r.ok()) {
    *compCode = putCompCode;
    *reason = putReason;
  }
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}

extern "C" int32_t pcmResetQStats(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                  int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmResetQStats;
  xtrFNC_ENTRY(fid);
  pcm::Request r(context, fid, length, request);
  char name[48];
  r.OnlyName(name, 2);
  if (r.ok()) {
    pcm::ObjectNameList names(context, "pcmResetQStats", KJFN_pcmResetQStats);
    names.Open(r, 0x10001u, name, true);
    if (r.ok() && names.count() == 0) r.Error(KJRC_UNKNOWN_OBJECT_NAME);
    if (r.ok() && !names.Room()) r.Error(KJRC_STORAGE_NOT_AVAILABLE);
    if (r.ok()) names.Read(r, names.names());
    int32_t cc = 0, rc = 0;
    static constexpr int32_t kIds[] = {KJCA_Q_NAME, KJIA_MSG_ENQ_COUNT, KJIA_MSG_DEQ_COUNT, KJIA_HIGH_Q_DEPTH,
                                       KJIA_TIME_SINCE_RESET};
    static constexpr int32_t kLengths[] = {48, 4, 4, 4, 4};
    for (int32_t i = 0; r.ok() && i < names.count(); ++i) {
      const char *queue = names.names() + 48 * i;
      ObjectSelector selector;
      pcmObjectSelector(context, 0x10001u, queue, &selector);
      PerfRecord perf{};
      std::memcpy(perf.StrucId, zsqPERF_RECORD_EYE, 4);
      perf.Version = zsqPERF_RECORD_VERSION;
      lpiSPIPerf1(context->hConn, &selector, &perf, &cc, &rc);
      if (cc == KJCC_FAILED) {
        r.Error(rc);
        break;
      }
      r.Warn(cc, rc);
      alignas(4) char values[48 + sizeof perf.Values];
      std::memcpy(values, queue, 48);
      std::memcpy(values + 48, perf.Values, sizeof perf.Values);
      KJCFH h{KJCFT_RESPONSE, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, context->Command, context->MsgSeqNumber,
              i + 1 == names.count() ? KJCFC_LAST : KJCFC_NOT_LAST, r.warningCompCode(), r.warningReason(), 0};
      int32_t size = KJCFH_STRUC_LENGTH;
      pcmBuildMsgParms(5, kIds, kLengths, 0, nullptr, KJCMD_RESET_Q_STATS, values, &h.ParameterCount, &size,
                       context->pReplyBuffer + KJCFH_STRUC_LENGTH);
      std::memcpy(context->pReplyBuffer, &h, sizeof h);
      pcmSendReplyMsg(context, size, context->pReplyBuffer, &cc, &rc);
      if (cc != KJCC_OK) {
        r.Error(rc);
        break;
      }
      ++context->MsgSeqNumber;
    }
    names.Delete(true);
  }
  const int32_t rv = r.Finish(compCode, reason, 1);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}
