/*
 * The cluster commands: Resume (71), Suspend (72), Refresh (73) and Reset
 * (74) only check their parameters and hand a repository request to the
 * repository manager (repository_requests.cpp), built in pReplyBuffer behind
 * its header; Inquire Cluster Queue Manager (70) reads the cluster cache and
 * answers one reply per queue manager and cluster it belongs to.
 *
 * None of them makes the channel authority check: they change nothing here,
 * and what the repository does with a request is its own to check.
 *
 * The inquiry's state lives on its stack and reaches the cache's callback
 * through the callback's argument; process-private, no locks of its own. The
 * cache holds its records alive for the length of the enumeration.
 */
#include <cstring>
#include <iterator>

#include "channel_conventions.h"
#include "cluster_cache_services.h"
#include "private_storage.h"
#include "repository_notification.h"
#include "trace.h"

namespace {

constexpr int32_t kQuiesceMode = KJIACF_QUIESCE; /* 1008 */
constexpr int32_t kAction = 1086;
constexpr int32_t kForceRemove = 1;
constexpr int32_t kRemovedQMgr = 5501;
constexpr int32_t kClusQMgrAttrs = 1093;
constexpr int32_t kRepositoryUnavailable = urcMS_REPOS_UNAVAILABLE; /* 33844 */
constexpr int32_t kReceiverDefinition = 3;

int32_t word(const char *at) {
  int32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// ---- the four request commands ----------------------------------------------------------

// What the parameters of one request command gave.
struct ClusterRequest {
  char cluster[48];
  char namelist[48];
  char qmgr[48];
  bool clusterGiven = false, namelistGiven = false, qmgrGiven = false, actionGiven = false, modeGiven = false;
  int32_t mode = 1;  // QUIESCE
  ClusterRequest() {
    std::memset(cluster, ' ', sizeof cluster);
    std::memset(namelist, ' ', sizeof namelist);
    std::memset(qmgr, ' ', sizeof qmgr);
  }
};

// One command's accepted identifiers and whether its error replies name the parameter (1012).
struct RequestRules {
  int32_t command;
  int32_t requestCode;
  int32_t minimum, maximum;
  bool namesParameter;
  int32_t ids[3];
};

constexpr RequestRules kResume{KJCMD_RESUME_Q_MGR_CLUSTER, 1009, 1, 1, false,
                               {KJCA_CLUSTER_NAME, KJCA_CLUSTER_NAMELIST, 0}};
constexpr RequestRules kSuspend{KJCMD_SUSPEND_Q_MGR_CLUSTER, 1010, 1, 2, true,
                                {KJCA_CLUSTER_NAME, KJCA_CLUSTER_NAMELIST, kQuiesceMode}};
constexpr RequestRules kRefresh{KJCMD_REFRESH_CLUSTER, 1015, 1, 1, false, {KJCA_CLUSTER_NAME, 0, 0}};
constexpr RequestRules kReset{KJCMD_RESET_CLUSTER, 1016, 3, 3, true, {KJCA_CLUSTER_NAME, KJCA_Q_MGR_NAME, kAction}};

bool accepted(const RequestRules &rules, int32_t id) {
  for (int32_t allowed : rules.ids)
    if (allowed != 0 && allowed == id) return true;
  return false;
}

// The checks of the parameters, in request order, until the first that fails.
void check_parameters(pcm::Request &r, const RequestRules &rules, ClusterRequest *q) {
  auto fail = [&](int32_t reason, int32_t id) { r.Error(reason, rules.namesParameter ? KJIACF_PARAMETER_ID : 0, id); };
  int32_t first = 0;
  if (r.parameterCount() > 0 && r.remaining >= KJCFIN_STRUC_LENGTH) first = word(r.cursor + 8);
  if (r.parameterCount() < rules.minimum)
    fail(KJRCCF_PARM_COUNT_TOO_SMALL, first);
  else if (r.parameterCount() > rules.maximum)
    fail(KJRCCF_PARM_COUNT_TOO_BIG, first);
  for (int32_t i = 0; r.ok() && i < r.parameterCount(); ++i) {
    if (r.remaining < KJCFIN_STRUC_LENGTH) {
      r.Error(KJRCCF_MSG_LENGTH_ERROR);
      break;
    }
    const int32_t type = word(r.cursor), length = word(r.cursor + 4), id = word(r.cursor + 8);
    const bool isString = type == KJCFT_STRING;
    if ((type != KJCFT_STRING && type != KJCFT_INTEGER) || length > r.remaining ||
        length < (isString ? KJCFST_STRUC_LENGTH_FIXED : KJCFIN_STRUC_LENGTH) ||
        (!isString && length != KJCFIN_STRUC_LENGTH)) {
      fail(isString ? KJRCCF_CFST_LENGTH_ERROR : KJRCCF_CFIN_LENGTH_ERROR, id);
      break;
    }
    const bool wantsString = id != kQuiesceMode && id != kAction;
    // A second name where one is allowed, or one the command does not take, is not this command's.
    const bool repeated = (id == KJCA_CLUSTER_NAME && q->clusterGiven) ||
                          (id == KJCA_CLUSTER_NAMELIST && q->namelistGiven) ||
                          (id == KJCA_Q_MGR_NAME && q->qmgrGiven) || (id == kAction && q->actionGiven) ||
                          (id == kQuiesceMode && q->modeGiven) ||
                          (id == KJCA_CLUSTER_NAME && q->namelistGiven) ||
                          (id == KJCA_CLUSTER_NAMELIST && q->clusterGiven);
    if (!accepted(rules, id) || wantsString != isString || repeated) {
      fail(KJRCCF_CFST_PARM_ID_ERROR, id);
      break;
    }
    if (isString) {
      const int32_t n = word(r.cursor + 16);
      if (n < 0 || n > length - KJCFST_STRUC_LENGTH_FIXED) {
        fail(KJRCCF_CFST_LENGTH_ERROR, id);
        break;
      }
      if (n > 48) {
        fail(KJRCCF_CFST_STRING_LENGTH_ERR, id);
        break;
      }
      char *into = id == KJCA_CLUSTER_NAME ? q->cluster : id == KJCA_CLUSTER_NAMELIST ? q->namelist : q->qmgr;
      std::memset(into, ' ', 48);
      std::memcpy(into, r.cursor + KJCFST_STRUC_LENGTH_FIXED, static_cast<size_t>(n));
      for (int32_t c = 0; c < 48; ++c)
        if (into[c] == '\0') into[c] = ' ';
      int32_t position = 0;
      if (pcmCheckValidNameKJM(into, 48, 0, 0, &position) == 0) {
        fail(KJRCCF_OBJECT_NAME_ERROR, id);
        break;
      }
      (id == KJCA_CLUSTER_NAME ? q->clusterGiven : id == KJCA_CLUSTER_NAMELIST ? q->namelistGiven : q->qmgrGiven) =
          true;
    } else {
      const int32_t value = word(r.cursor + 12);
      if (id == kQuiesceMode) {
        if (value != 0 && value != 1) {
          fail(KJRCCF_QUIESCE_VALUE_ERROR, id);
          break;
        }
        q->mode = value;
        q->modeGiven = true;
      } else {
        if (value != kForceRemove) {
          fail(KJRCCF_ACTION_VALUE_ERROR, id);
          break;
        }
        q->actionGiven = true;
      }
    }
    r.cursor += length;
    r.remaining -= length;
  }
  r.CheckNothingLeft();
}

// The parameters placed behind the header, written at *at.
void place_integer(char **at, int32_t id, int32_t value) {
  const KJCFIN in{KJCFT_INTEGER, KJCFIN_STRUC_LENGTH, id, value};
  std::memcpy(*at, &in, sizeof in);
  *at += KJCFIN_STRUC_LENGTH;
}
void place_string(char **at, int32_t id, const char value[48]) {
  const KJCFST st{KJCFT_STRING, KJCFST_LENGTH(48), id, 0, 48};
  std::memcpy(*at, &st, KJCFST_STRUC_LENGTH_FIXED);
  std::memcpy(*at + KJCFST_STRUC_LENGTH_FIXED, value, 48);
  *at += KJCFST_LENGTH(48);
}
void place_one_name(char **at, const char name[48]) {
  const KJCFSL sl{KJCFT_STRING_LIST, KJCFSL_LENGTH(1, 48), pcmCLUSTER_NAMES_PARAMETER, 0, 1, 48};
  std::memcpy(*at, &sl, KJCFSL_STRUC_LENGTH_FIXED);
  std::memcpy(*at + KJCFSL_STRUC_LENGTH_FIXED, name, 48);
  *at += KJCFSL_LENGTH(1, 48);
}

int32_t cluster_request(const RequestRules &rules, FunctionId fid, PcfCommandContext *context, int32_t length,
                        KJCFH *request, int32_t *compCode, int32_t *reason) {
  xtrFNC_ENTRY(fid);
  pcm::Request r(context, fid, length, request);
  ClusterRequest q;
  check_parameters(r, rules, &q);
  if (r.ok()) {
    char *buffer = context->pReplyBuffer;
    const KJCFH h{KJCFT_COMMAND, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, rules.requestCode, 1, KJCFC_LAST, 0, 0, 0};
    std::memcpy(buffer, &h, sizeof h);
    char *at = buffer + KJCFH_STRUC_LENGTH;
    int32_t placed = 0;
    if (rules.command == KJCMD_SUSPEND_Q_MGR_CLUSTER) {
      place_integer(&at, kQuiesceMode, q.mode);
      ++placed;
    }
    if (rules.command == KJCMD_RESET_CLUSTER) {
      place_string(&at, kRemovedQMgr, q.qmgr);
      ++placed;
    }
    if (q.clusterGiven) {
      place_one_name(&at, q.cluster);
      ++placed;
    }
    reinterpret_cast<KJCFH *>(buffer)->ParameterCount = placed;
    int32_t putReason = 0;
    if (q.clusterGiven) {
      putReason = pcm::SendToRepository(context, nullptr);
    } else {
      // A namelist's names go as the list area, behind the sender's identity.
      void *area = nullptr;
      if (xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(fid), pcmCLUSTER_LIST_AREA, 0, &area) != 0) {
        r.Error(KJRC_STORAGE_NOT_AVAILABLE);
      } else {
        auto *list = static_cast<KJCFSL *>(area);
        list->Type = KJCFT_STRING_LIST;
        list->Parameter = pcmCLUSTER_NAMES_PARAMETER;
        list->CodedCharSetId = 0;
        list->StringLength = 48;
        pcmGetClusterNameListNames(context, q.namelist, list);
        putReason = pcm::SendToRepository(context, list);
        xcsFreeMem(pcmCOMPONENT, area);
      }
    }
    // The request is the whole of the command: one that was not put has not been done.
    if (putReason != 0) r.Failed();
  }
  const int32_t rv = r.Finish(compCode, reason, 0);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}

// ---- Inquire Cluster Queue Manager ---------------------------------------------------

// The 49 fields of a reply: identifier, width, and whether sender-type (S) and cluster-receiver (R)
// records return it.
struct Field {
  int32_t Id;
  int32_t Width;
  bool Sender, Receiver;
};
constexpr Field kFields[] = {
    {2031, 48, true, true},   {2029, 48, true, true},   {3501, 20, true, true},   {3506, 264, true, true},
    {2032, 48, true, true},   {3502, 64, true, true},   {3505, 48, false, false}, {2038, 8, true, true},
    {2037, 12, true, true},   {2028, 8, true, true},    {2027, 12, true, true},   {1501, 4, true, true},
    {1084, 4, true, true},    {1085, 4, true, true},    {3507, 20, true, true},   {3503, 8, true, true},
    {3504, 64, true, true},   {1502, 4, true, true},    {1503, 4, true, true},    {1505, 4, true, true},
    {1504, 4, true, true},    {1507, 4, true, true},    {1506, 4, true, true},    {3508, 128, true, true},
    {3513, 32, true, true},   {1509, 4, true, true},    {1510, 4, true, true},    {1508, 4, false, true},
    {1515, 4, true, true},    {3517, 12, true, false},  {3518, 12, true, false},  {3527, 64, true, true},
    {1517, 4, true, true},    {3534, 128, false, true}, {3535, 32, false, true},  {1544, 4, false, true},
    {1545, 4, false, true},   {1563, 4, true, true},    {1564, 4, true, true},    {1562, 4, true, true},
    {1565, 4, true, true},    {1087, 4, true, true},    {1527, 4, true, false},   {3510, 128, true, true},
    {3515, 32, true, true},   {3509, 128, true, true},  {3514, 32, true, true},   {3511, 128, true, true},
    {3516, 32, true, true},
};
constexpr int32_t kFieldCount = static_cast<int32_t>(std::size(kFields));
static_assert(kFieldCount == 49, "a cluster queue manager reply has 49 fields");

constexpr int32_t record_size() {
  int32_t n = 0;
  for (const Field &f : kFields) n += f.Width;
  return n;
}

struct Tables {
  int32_t all[kFieldCount], widths[kFieldCount], sender[kFieldCount], receiver[kFieldCount];
  Tables() {
    for (int32_t i = 0; i < kFieldCount; ++i) {
      all[i] = kFields[i].Id;
      widths[i] = kFields[i].Width;
      sender[i] = kFields[i].Sender ? kFields[i].Id : 0;
      receiver[i] = kFields[i].Receiver ? kFields[i].Id : 0;
    }
  }
};

// A requested name cut at its first blank; a "*" makes what is before it a prefix.
struct NameMatch {
  char name[48];
  int32_t width = 48, length = 48;
  bool generic = false;
  void Set(const char *given, int32_t w) {
    width = w;
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, given, static_cast<size_t>(w));
    int32_t n = 0;
    while (n < w && name[n] != ' ' && name[n] != '*') ++n;
    generic = n < w && name[n] == '*';
    length = generic ? n : w;
  }
  bool Matches(const char *field) const { return std::memcmp(field, name, static_cast<size_t>(length)) == 0; }
};

struct Inquiry {
  PcfCommandContext *context;
  pcm::Request *request;
  NameMatch qmgr, cluster, channel;
  int32_t wantedCount = 0;
  int32_t wanted[kFieldCount + 3];
  int32_t nameCount = 0;
  int32_t pendingSize = 0;
  const Tables *tables;
};

int32_t definition_type(uint32_t flags) {
  const bool manual = (flags & rfxQMF_CLUSSDR_DEF) != 0, automatic = (flags & rfxQMF_CLUSSDR_AUTO) != 0;
  if (manual && automatic) return 4;
  if (manual) return 1;
  if ((flags & rfxQMF_CLUSRCVR_DEF) != 0) return 3;
  if (automatic) return 2;
  return 0;
}

void put_text(char **at, const char *text, int32_t width) {
  std::memcpy(*at, text, static_cast<size_t>(width));
  *at += width;
}
void put_int(char **at, int32_t v) {
  std::memcpy(*at, &v, 4);
  *at += 4;
}

// The time stamp as the replies show it, blanks when there is none.
void put_stamp(char **at, int64_t seconds) {
  char time[8], date[12];
  std::memset(time, ' ', sizeof time);
  std::memset(date, ' ', sizeof date);
  if (seconds != 0) FormatTimeAndDate(&seconds, time, date);
  put_text(at, time, 8);
  put_text(at, date, 12);
}

// The 49 fields of a queue manager in one cluster, back to back in table order.
void fill_record(char *values, const rfxCLUSTER_Q_MGR *m, const ClusterRecord *c) {
  const ChannelDefinitionRecord &d = *pcm::ClusterChannel(m);
  char *at = values;
  char blanks[264];
  std::memset(blanks, ' ', sizeof blanks);
  put_text(&at, m->Wdr.QMgrName, 48);
  put_text(&at, c->ClusterName, 48);
  put_text(&at, d.ChannelName, 20);
  put_text(&at, d.ConnectionName, 264);
  put_text(&at, m->Wdr.QMgrIdentifier, 48);
  put_text(&at, d.Description, 64);
  put_text(&at, d.XmitQName, 48);
  put_stamp(&at, c->UpdateTime);
  put_stamp(&at, d.LastWriteTime);
  put_int(&at, d.TransportType);
  put_int(&at, definition_type(m->Wdr.QMgrFlags));
  put_int(&at, (c->Flags & rfxQMF_REPOS) != 0 ? 1 : 0);
  put_text(&at, d.MCAName, 20);
  put_text(&at, d.ModeName, 8);
  put_text(&at, d.TpName, 64);
  for (int32_t v : {d.BatchSize, d.DiscInterval, d.ShortRetryCount, d.ShortRetryInterval, d.LongRetryCount,
                    d.LongRetryInterval})
    put_int(&at, v);
  put_text(&at, d.SecurityExit, 128);
  put_text(&at, d.SecurityUserData, 32);
  put_int(&at, d.SeqNumberWrap);
  put_int(&at, d.MaxMsgLength);
  put_int(&at, d.PutAuthority);
  put_int(&at, d.DataConversion);
  put_text(&at, d.UserIdentifier, 12);
  // The password never leaves as it is stored.
  const bool password = d.Password[0] != '\0' && std::memcmp(d.Password, blanks, 12) != 0;
  put_text(&at, password ? "************" : d.Password, 12);
  put_text(&at, d.LongMCAUserIdentifier, 64);
  put_int(&at, d.MCAType);
  put_text(&at, d.MsgRetryExit, 128);
  put_text(&at, d.MsgRetryUserData, 32);
  put_int(&at, d.MsgRetryCount);
  put_int(&at, d.MsgRetryInterval);
  put_int(&at, d.HeartbeatInterval);
  put_int(&at, d.BatchInterval);
  put_int(&at, d.NonPersistentMsgSpeed);
  put_int(&at, d.NetworkPriority);
  put_int(&at, (m->Wdr.QMgrFlags & pcmQMGR_NOT_SUSPENDED) != 0 ? 0 : 1);
  put_int(&at, m->Wdr.ChannelState);
  // The exits come from the definition's lists.
  std::memset(at, ' ', static_cast<size_t>(3 * (128 + 32)));
}

void put_pending(Inquiry *q) {
  PcfCommandContext *context = q->context;
  int32_t cc = 0, rs = 0;
  pcmSendReplyMsg(context, q->pendingSize, context->pReplyBuffer, &cc, &rs);
  if (cc != KJCC_OK)
    q->request->Error(rs);
  else
    ++context->MsgSeqNumber;
}

}  // namespace

extern "C" KJM_EXPORT int32_t pcmDisplayClusQmgr(ChannelWorkArea *, void *body, void *argument) noexcept {
  auto *q = static_cast<Inquiry *>(argument);
  if (!q->request->ok()) return 1;
  const auto *record = static_cast<const rfxCLUSTER_Q_MGR *>(body);
  const ChannelDefinitionRecord *definition = pcm::ClusterChannel(record);
  if (!q->qmgr.Matches(record->Wdr.QMgrName) || !q->channel.Matches(definition->ChannelName)) return 0;
  PcfCommandContext *context = q->context;
  const int32_t *layout =
      definition_type(record->Wdr.QMgrFlags) == kReceiverDefinition ? q->tables->receiver : q->tables->sender;
  // A chain longer than any record holds is cut.
  const ClusterRecord *c = pcm::FirstClusterRecord(&record->Wdr, record->Wdr.ClusterRecOffset);
  for (int32_t guard = 0; c != nullptr && guard < 4096 && q->request->ok(); ++guard, c = pcm::NextClusterRecord(c)) {
    if ((c->State & rfxSTATE_LIVE) == 0 || !q->cluster.Matches(c->ClusterName)) continue;
    if (q->nameCount >= 1) {
      put_pending(q);
      if (!q->request->ok()) break;
    }
    alignas(8) char values[record_size()];
    fill_record(values, record, c);
    KJCFH h{KJCFT_RESPONSE, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, context->Command, context->MsgSeqNumber,
            KJCFC_NOT_LAST, 0, 0, 0};
    int32_t size = KJCFH_STRUC_LENGTH, added = 0, params = 0;
    char *out = context->pReplyBuffer;
    pcmBuildMsgParms(kFieldCount, layout, q->tables->widths, q->wantedCount, q->wanted,
                     KJCMD_INQUIRE_CLUSTER_Q_MGR, values, &h.ParameterCount, &size, out + KJCFH_STRUC_LENGTH);
    if (pcm::InquireChannelExits(kFieldCount, layout, q->wantedCount, q->wanted, definition, out + size,
                                 context->ReplyBufferSize - size, &added, &params) != 0) {
      q->request->Error(KJRC_UNEXPECTED_ERROR);
      break;
    }
    size += added;
    h.ParameterCount += params;
    std::memcpy(out, &h, sizeof h);
    q->pendingSize = size;
    ++q->nameCount;
  }
  return q->request->ok() ? 0 : 1;
}

extern "C" int32_t pcmInquireClusterQueueManager(PcfCommandContext *context, int32_t length, KJCFH *request,
                                                 int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmInquireClusterQueueManager;
  xtrFNC_ENTRY(fid);
  static const Tables tables;
  pcm::ChannelCall call(context);
  pcm::Request r(context, fid, length, request);
  CacheHandle *cache = nullptr;
  const bool connected = rfxConnectCache(call.wa(), &cache, 0) == 0;
  if (!connected) r.Error(kRepositoryUnavailable);
  Inquiry q{};
  q.context = context;
  q.request = &r;
  q.tables = &tables;
  r.CheckCount(1, 4);
  char name[48];
  if (r.ok()) r.UnpackName(name, 1, KJCA_CLUSTER_Q_MGR_NAME);
  if (r.ok()) q.qmgr.Set(name, 48);
  char star[48];
  std::memset(star, ' ', sizeof star);
  star[0] = '*';
  q.cluster.Set(star, 48);
  q.channel.Set(star, pcm::kChannelNameLength);
  bool listGiven = false;
  for (int32_t i = 1; r.ok() && i < r.parameterCount(); ++i) {
    if (r.remaining < KJCFIN_STRUC_LENGTH) break;
    const int32_t type = word(r.cursor), id = word(r.cursor + 8);
    if (type == KJCFT_INTEGER_LIST && id == kClusQMgrAttrs && !listGiven) {
      int32_t cc = 0, rs = 0, count = 0;
      const int32_t *list = nullptr;
      pcmUnpackIntList(context, &r.remaining, &r.cursor, KJIACF_ALL, kClusQMgrAttrs, kFieldCount, tables.all,
                       &count, &list, &cc, &rs);
      if (cc != KJCC_OK) {
        r.Failed();
      } else if (count > kFieldCount) {
        r.Internal(5, static_cast<uint32_t>(count));
      } else if (list == tables.all) {
        std::memcpy(q.wanted, tables.all, sizeof tables.all);
        q.wantedCount = kFieldCount;
      } else {
        // An explicit list always brings the three names that tell the replies apart.
        q.wanted[0] = KJCA_CLUSTER_Q_MGR_NAME;
        q.wanted[1] = KJCA_CLUSTER_NAME;
        q.wanted[2] = KJCACH_CHANNEL_NAME;
        std::memcpy(q.wanted + 3, list, sizeof(int32_t) * static_cast<size_t>(count));
        q.wantedCount = count + 3;
      }
      listGiven = true;
    } else if (type == KJCFT_STRING && (id == KJCA_CLUSTER_NAME || id == KJCACH_CHANNEL_NAME)) {
      const int32_t width = id == KJCA_CLUSTER_NAME ? 48 : pcm::kChannelNameLength;
      const int32_t ids[] = {id};
      const int32_t lengths[] = {width};
      char given[48];
      int32_t seen[1] = {0}, ints[1], seenCount = 0, intCount = 0, bytes = width;
      r.Unpack(1, 1, ids, lengths, nullptr, nullptr, &seenCount, seen, &intCount, ints, &bytes, given);
      if (r.ok() && bytes != width) r.Internal(6, static_cast<uint32_t>(bytes));
      if (r.ok()) (id == KJCA_CLUSTER_NAME ? q.cluster : q.channel).Set(given, width);
    } else {
      r.Error(KJRCCF_CFST_PARM_ID_ERROR, KJIACF_PARAMETER_ID, id);
    }
  }
  r.CheckNothingLeft();
  if (r.ok() && !listGiven) {
    std::memcpy(q.wanted, tables.all, sizeof tables.all);
    q.wantedCount = kFieldCount;
  }
  if (r.ok()) {
    const ReturnCode rc = rfxEnumCLQMGR(call.wa(), cache, 0, pcmDisplayClusQmgr, &q, 0);
    if (rc != 0 && r.ok()) r.Error(kRepositoryUnavailable);
  }
  if (connected) (void)rfxDisconnectCache(call.wa(), cache);
  if (r.ok() && q.nameCount == 0) r.Error(KJRC_UNKNOWN_OBJECT_NAME);
  if (r.ok()) {
    reinterpret_cast<KJCFH *>(context->pReplyBuffer)->Control = KJCFC_LAST;
    put_pending(&q);
  }
  const int32_t rv = r.Finish(compCode, reason, 1);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}

extern "C" int32_t pcmResumeQmgrCluster(PcfCommandContext *context, int32_t length, KJCFH *request,
                                        int32_t *compCode, int32_t *reason) noexcept {
  return cluster_request(kResume, KJFN_pcmResumeQmgrCluster, context, length, request, compCode, reason);
}

extern "C" int32_t pcmSuspendQmgrCluster(PcfCommandContext *context, int32_t length, KJCFH *request,
                                         int32_t *compCode, int32_t *reason) noexcept {
  return cluster_request(kSuspend, KJFN_pcmSuspendQmgrCluster, context, length, request, compCode, reason);
}

extern "C" int32_t pcmRefreshCluster(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                     int32_t *reason) noexcept {
  return cluster_request(kRefresh, KJFN_pcmRefreshCluster, context, length, request, compCode, reason);
}

extern "C" int32_t pcmResetCluster(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                   int32_t *reason) noexcept {
  return cluster_request(kReset, KJFN_pcmResetCluster, context, length, request, compCode, reason);
}
