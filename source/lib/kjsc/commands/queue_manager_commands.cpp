/*
 * The commands on the queue manager object: change (1), inquire (2) and
 * ping (40).
 *
 * The inquiry reads all 34 attributes with one system-interface call (the
 * 15 strings, then the 19 integers) and answers with those wanted in one data
 * reply. It also serves repository notification: run with a context of
 * another command it sends nothing and leaves its reply in pReplyBuffer, and
 * a repository request being prepared there (1011, 1012) keeps its command.
 *
 * The change tells the repository when the queue manager takes up (1011),
 * changes (1011) or gives up (1012) a repository role (REPOS, REPOSNL), and
 * only after the change was made.
 *
 * Process-private; no locks. The interface makes the change in one step.
 */
#include <cstring>
#include <iterator>

#include "command_frame.h"
#include "processor_steps.h"
#include "repository_notification.h"
#include "trace.h"

namespace {

constexpr uint32_t kQueueManagerObject = 4;
constexpr int32_t kTakesRole = 1011;
constexpr int32_t kGivesUpRole = 1012;
constexpr int32_t kChangeStrings = 804;
constexpr int32_t kCcsidErrorInternal = 0x20007090; /* lrcE_S_QM_CCSID_ERROR */
constexpr int32_t kCcsidError = 0x7090;             /* lpiRC_QM_CCSID_ERROR */

// The 34 attributes in the order of the inquiry's values area and of its reply.
constexpr int32_t kAttributeIds[] = {
    KJCA_Q_MGR_DESC,       KJCA_DEAD_LETTER_Q_NAME,     KJCA_DEF_XMIT_Q_NAME,       KJCA_CHANNEL_AUTO_DEF_EXIT,
    KJCA_CLUSTER_WORKLOAD_EXIT, KJCA_CLUSTER_WORKLOAD_DATA, KJCA_REPOSITORY_NAME,   KJCA_REPOSITORY_NAMELIST,
    KJCA_COMMAND_INPUT_Q_NAME, KJCA_Q_MGR_NAME,          KJCA_CREATION_DATE,         KJCA_CREATION_TIME,
    KJCA_ALTERATION_DATE,  KJCA_ALTERATION_TIME,        KJCA_Q_MGR_IDENTIFIER,      KJIA_TRIGGER_INTERVAL,
    KJIA_MAX_HANDLES,      KJIA_MAX_UNCOMMITTED_MSGS,   KJIA_AUTHORITY_EVENT,       KJIA_INHIBIT_EVENT,
    KJIA_LOCAL_EVENT,      KJIA_REMOTE_EVENT,           KJIA_PERFORMANCE_EVENT,     KJIA_START_STOP_EVENT,
    KJIA_CHANNEL_AUTO_DEF, KJIA_CHANNEL_AUTO_DEF_EVENT, KJIA_CLUSTER_WORKLOAD_LENGTH, KJIA_MAX_MSG_LENGTH,
    KJIA_CODED_CHAR_SET_ID, KJIA_MAX_PRIORITY,          KJIA_COMMAND_LEVEL,         KJIA_PLATFORM,
    KJIA_SYNCPOINT,        KJIA_DIST_LISTS};
constexpr int32_t kAttributeLengths[] = {64, 48, 48, 128, 128, 32, 48, 48, 48, 48, 12, 8, 12, 8, 48, 4, 4,
                                         4,  4,  4,  4,   4,   4,  4,  4,  4,  4,  4,  4,  4, 4,  4,  4, 4};
constexpr int32_t kAttributeCount = static_cast<int32_t>(std::size(kAttributeIds));
constexpr int32_t kStringCount = 15;
constexpr int32_t kIntegerCount = kAttributeCount - kStringCount;

constexpr int32_t string_bytes() {
  int32_t n = 0;
  for (int32_t i = 0; i < kStringCount; ++i) n += kAttributeLengths[i];
  return n;
}
constexpr int32_t kStringBytes = string_bytes();
static_assert(kAttributeCount == 34 && std::size(kAttributeLengths) == 34 && kStringBytes == 728,
              "34 attributes: 15 strings of 728 bytes, then 19 integers");

// What a change accepts: the first 8 strings and the first 14 integers of the table.
constexpr int32_t kChangeCount = 22;
struct ChangeTable {
  int32_t ids[kChangeCount];
  int32_t maxLengths[kChangeCount];
};
constexpr ChangeTable change_table() {
  ChangeTable t{};
  int32_t n = 0;
  for (int32_t i = 0; i < 8; ++i, ++n) {
    t.ids[n] = kAttributeIds[i];
    t.maxLengths[n] = kAttributeLengths[i];
  }
  for (int32_t i = kStringCount; i < kStringCount + 14; ++i, ++n) t.ids[n] = kAttributeIds[i];
  return t;
}
constexpr ChangeTable kChange = change_table();
static_assert(kChange.ids[7] == KJCA_REPOSITORY_NAMELIST && kChange.ids[8] == KJIA_TRIGGER_INTERVAL &&
                  kChange.ids[21] == KJIA_CODED_CHAR_SET_ID,
              "a change takes DESCR to REPOSNL and TRIGINT to CCSID");

// Reads all 34 attributes into the area given (the strings, then the integers).
void read_all(PcfCommandContext *context, char *values, int32_t *compCode, int32_t *reason) {
  ObjectSelector selector;
  pcmObjectSelector(context, kQueueManagerObject, nullptr, &selector);
  int32_t ints[kIntegerCount];
  lpiSPIInq1(context->hConn, &selector, kAttributeCount, const_cast<int32_t *>(kAttributeIds), kIntegerCount, ints,
             kStringBytes, values, compCode, reason);
  std::memcpy(values + kStringBytes, ints, sizeof ints);
}

// The repository role as the internal inquiry left it in pReplyBuffer: whether there is one, and
// REPOS and REPOSNL as given.
struct Role {
  bool held = false;
  char repository[48], namelist[48];

  void Read(PcfCommandContext *context) {
    std::memset(repository, ' ', sizeof repository);
    std::memset(namelist, ' ', sizeof namelist);
    const char blank[48] = {};
    if (pcmGetObjectData(context, blank) != 0) return;
    int32_t found = 0;
    char cluster[48], list[48];
    pcmFindClusterNames(context, &found, cluster, list, nullptr);
    held = found != 0;
    const char *reply = context->pReplyBuffer;
    KJCFH h;
    std::memcpy(&h, reply, sizeof h);
    int32_t at = h.StrucLength;
    for (int32_t i = 0; i < h.ParameterCount; ++i) {
      if (at < KJCFH_STRUC_LENGTH || at + KJCFST_STRUC_LENGTH_FIXED > context->ReplyBufferSize) break;
      KJCFST st;
      std::memcpy(&st, reply + at, sizeof st);
      if (st.StrucLength < KJCFIN_STRUC_LENGTH || at + st.StrucLength > context->ReplyBufferSize) break;
      if (st.Type == KJCFT_STRING && (st.Parameter == KJCA_REPOSITORY_NAME || st.Parameter == KJCA_REPOSITORY_NAMELIST)) {
        char *into = st.Parameter == KJCA_REPOSITORY_NAME ? repository : namelist;
        const int32_t n = st.StringLength < 0 ? 0 : st.StringLength > 48 ? 48 : st.StringLength;
        if (n <= st.StrucLength - KJCFST_STRUC_LENGTH_FIXED)
          std::memcpy(into, reply + at + KJCFST_STRUC_LENGTH_FIXED, static_cast<size_t>(n));
      }
      at += st.StrucLength;
    }
  }
  bool Same(const Role &other) const {
    return std::memcmp(repository, other.repository, 48) == 0 && std::memcmp(namelist, other.namelist, 48) == 0;
  }
};

// The request in pReplyBuffer becomes the queue manager's repository request of the command given.
void repository_request(PcfCommandContext *context, int32_t command) {
  KJCFH *h = reinterpret_cast<KJCFH *>(context->pReplyBuffer);
  h->Command = command;
  h->ParameterCount = 0;
}

}  // namespace

extern "C" int32_t pcmChangeQueueManager(PcfCommandContext *context, int32_t length, KJCFH *request,
                                         int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmChangeQueueManager;
  xtrFNC_ENTRY(fid);
  pcm::Request r(context, fid, length, request);
  r.CheckCount(0, kChangeCount + 1);
  int32_t force = 1, selectors[kChangeCount], values[kChangeCount], selectorCount = 0, valueCount = 0;
  char strings[kChangeStrings];
  int32_t stringBytes = kChangeStrings;
  const int32_t count = request->ParameterCount;
  r.Unpack(count, kChangeCount, kChange.ids, kChange.maxLengths, &force, nullptr, &selectorCount, selectors,
           &valueCount, values, &stringBytes, strings);
  if (r.ok() && selectorCount != count && selectorCount != count - 1)
    r.Internal(1, static_cast<uint32_t>(selectorCount));
  r.CheckNothingLeft();

  if (r.ok()) {
    Role before;
    before.Read(context);
    ObjectSelector selector;
    pcmObjectSelector(context, kQueueManagerObject, nullptr, &selector);
    int32_t errors[kChangeCount] = {};
    int32_t cc = 0, rc = 0;
    lpiSPISet1(context->hConn, &selector, force, selectorCount, selectors, valueCount, values, stringBytes, strings,
               errors, &cc, &rc);
    if (cc == KJCC_FAILED && (rc == kCcsidErrorInternal || rc == kCcsidError))
      r.Error(KJRCCF_Q_MGR_CCSID_ERROR);
    else
      r.CallResult(cc, rc, selectorCount, selectors, errors, 2);
    if (r.ok()) {
      Role after;
      after.Read(context);
      if (before.held && !after.held) {
        repository_request(context, kGivesUpRole);
        pcmSendDataToRepository(context, nullptr);
      } else if (after.held && (!before.held || !before.Same(after))) {
        repository_request(context, kTakesRole);
        const char blank[48] = {};
        pcmNotifyRepository(context, blank);
      }
    }
  }
  const int32_t rv = r.Finish(compCode, reason, 0);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}

extern "C" int32_t pcmInquireQueueManager(PcfCommandContext *context, int32_t length, KJCFH *request,
                                          int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmInquireQueueManager;
  xtrFNC_ENTRY(fid);
  pcm::Request r(context, fid, length, request);
  r.CheckCount(0, 1);
  // Every attribute, or those of the list and always the queue manager's name.
  const int32_t *wanted = nullptr;
  int32_t wantedCount = 0, wantedStore[kAttributeCount + 1];
  if (r.ok() && request->ParameterCount == 1) {
    const int32_t *list = nullptr;
    int32_t listCount = 0, cc = 0, rc = 0;
    pcmUnpackIntList(context, &r.remaining, &r.cursor, KJIACF_ALL, KJIACF_Q_MGR_ATTRS, kAttributeCount,
                     kAttributeIds, &listCount, &list, &cc, &rc);
    if (cc != KJCC_OK) {
      r.Failed();
    } else if (list != kAttributeIds) {
      // Each selector is one of the 34 and given once, so the list and the name fit.
      for (int32_t i = 0; i < listCount && wantedCount < kAttributeCount; ++i) wantedStore[wantedCount++] = list[i];
      wantedStore[wantedCount++] = KJCA_Q_MGR_NAME;
      wanted = wantedStore;
    }
  }
  r.CheckNothingLeft();

  if (r.ok()) {
    alignas(4) char values[kStringBytes + 4 * kIntegerCount] = {};
    int32_t cc = 0, rc = 0;
    read_all(context, values, &cc, &rc);
    if (cc == KJCC_FAILED) {
      r.Error(rc);
    } else {
      r.Warn(cc, rc);
      KJCFH h;
      std::memcpy(&h, context->pReplyBuffer, sizeof h);
      const int32_t command = h.Command == kTakesRole || h.Command == kGivesUpRole ? h.Command : context->Command;
      h = KJCFH{KJCFT_RESPONSE, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, command, context->MsgSeqNumber, KJCFC_LAST,
                r.warningCompCode(), r.warningReason(), 0};
      int32_t size = KJCFH_STRUC_LENGTH;
      pcmBuildMsgParms(kAttributeCount, kAttributeIds, kAttributeLengths, wantedCount, wanted, KJCMD_INQUIRE_Q_MGR,
                       values, &h.ParameterCount, &size, context->pReplyBuffer + KJCFH_STRUC_LENGTH);
      std::memcpy(context->pReplyBuffer, &h, sizeof h);
      if (context->Command == KJCMD_INQUIRE_Q_MGR) {
        pcmSendReplyMsg(context, size, context->pReplyBuffer, &cc, &rc);
        if (cc != KJCC_OK) r.Error(rc);
      }
    }
  }
  const int32_t rv = r.Finish(compCode, reason, 1);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}

extern "C" int32_t pcmPingQueueManager(PcfCommandContext *context, int32_t length, KJCFH *request,
                                       int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmPingQueueManager;
  xtrFNC_ENTRY(fid);
  pcm::Request r(context, fid, length, request);
  r.CheckCount(0, 0);
  if (r.ok() && length != KJCFH_STRUC_LENGTH) r.Error(KJRCCF_MSG_LENGTH_ERROR);
  if (r.ok()) {
    alignas(4) char values[kStringBytes + 4 * kIntegerCount];
    int32_t cc = 0, rc = 0;
    read_all(context, values, &cc, &rc);
    // The queue manager answered: a warning of the inquiry is no concern of the ping.
    if (cc == KJCC_FAILED) r.Error(rc);
  }
  const int32_t rv = r.Finish(compCode, reason, 0);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}
