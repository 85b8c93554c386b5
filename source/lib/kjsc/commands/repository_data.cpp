/*
 * What repository notification reads of an object (repository_notification.h):
 * the internal inquiry that leaves the object's attributes in pReplyBuffer,
 * the search of those attributes for a cluster name or cluster namelist, the
 * names of a cluster namelist, the queue manager's identifier, and the
 * request code the repository manager receives for a command.
 *
 * The internal inquiry builds its request in a copy of the current request
 * and points pRequestBuffer at it for as long as the inquiry runs, so the
 * inquiry's processor sees a request of its own; pRequestBuffer is restored
 * before it returns. Process-private; no locks.
 */
#include <cstring>

#include "private_storage.h"
#include "repository_notification.h"
#include "trace.h"

namespace {

constexpr uint32_t kNamelistObject = KJOT_NAMELIST;
constexpr int32_t kInquireOption = KJOO_INQUIRE;
constexpr int32_t kNameCountSelector = 19;
constexpr int32_t kNamesSelector = 2020;
constexpr int32_t kOpenFailed = 4027;    /* KJRCCF_KJOPEN_FAILED */
constexpr int32_t kInquireFailed = 4036; /* KJRCCF_KJINQ_FAILED */
constexpr int32_t kMaxNames = 256;
constexpr uint32_t kQueueManagerObject = KJOT_Q_MGR;

void put_word(char *at, int32_t v) { std::memcpy(at, &v, 4); }
int32_t word(const char *at) {
  int32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

void error_reply(PcfCommandContext *context, int32_t reason) { pcm::RepositoryErrorReply(context, reason); }

// The failure of a namelist's or the queue manager's open, inquiry or close, by the failing call's
// reason: a broken connection (and, where the object may just not be there, an unknown one) is
// answered by nobody; the reasons a requester can act on carry the failure code; anything else is
// unexpected.
void reply_failure(PcfCommandContext *context, int32_t failure, int32_t failedReason, bool unknownIsQuiet) {
  switch (failedReason) {
    case KJRC_CONNECTION_BROKEN: break;
    case KJRC_UNKNOWN_OBJECT_NAME:
      if (!unknownIsQuiet) error_reply(context, KJRC_UNEXPECTED_ERROR);
      break;
    case KJRC_STORAGE_NOT_AVAILABLE:
    case KJRC_HANDLE_NOT_AVAILABLE:
    case KJRC_NOT_AUTHORIZED:
    case KJRC_RESOURCE_PROBLEM:
    case KJRC_Q_MGR_QUIESCING:
    case KJRC_Q_MGR_STOPPING: error_reply(context, failure); break;
    default: error_reply(context, KJRC_UNEXPECTED_ERROR); break;
  }
}

// KJOPEN for inquiry of a namelist or the queue manager (a blank name): true when it is open.
bool open_for_inquiry(PcfCommandContext *context, uint32_t objectType, const char name[48], KJHOBJ *hobj,
                      int32_t *reason) {
  KJOD od{};
  std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
  od.Version = KJOD_VERSION_1;
  od.ObjectType = static_cast<int32_t>(objectType);
  std::memcpy(od.ObjectName, name, 48);
  std::memset(od.ObjectQMgrName, ' ', sizeof od.ObjectQMgrName);
  int32_t compCode = 0;
  KJOPEN(context->hConn, &od, kInquireOption, hobj, &compCode, reason);
  return compCode != KJCC_FAILED;
}

// The inquiry of one object: its name (nameLength characters) under nameId, then the list [1009] of every
// attribute under listId.
int32_t object_inquiry(char *request, int32_t nameId, const char *name, int32_t nameLength, int32_t listId) {
  auto *h = reinterpret_cast<KJCFH *>(request);
  char *at = request + KJCFH_STRUC_LENGTH;
  put_word(at, KJCFT_STRING);
  put_word(at + 4, KJCFST_LENGTH(nameLength));
  put_word(at + 8, nameId);
  put_word(at + 12, 0);
  put_word(at + 16, nameLength);
  std::memcpy(at + KJCFST_STRUC_LENGTH_FIXED, name, static_cast<size_t>(nameLength));
  at += KJCFST_LENGTH(nameLength);
  put_word(at, KJCFT_INTEGER_LIST);
  put_word(at + 4, KJCFIL_LENGTH(1));
  put_word(at + 8, listId);
  put_word(at + 12, 1);
  put_word(at + 16, KJIACF_ALL);
  h->ParameterCount = 2;
  return KJCFH_STRUC_LENGTH + KJCFST_LENGTH(nameLength) + KJCFIL_LENGTH(1);
}

// The queue manager's inquiry of its repository role: the list [REPOS, REPOSNL] (QMNAME comes too).
int32_t queue_manager_inquiry(char *request) {
  auto *h = reinterpret_cast<KJCFH *>(request);
  char *at = request + KJCFH_STRUC_LENGTH;
  put_word(at, KJCFT_INTEGER_LIST);
  put_word(at + 4, KJCFIL_LENGTH(2));
  put_word(at + 8, KJIACF_Q_MGR_ATTRS);
  put_word(at + 12, 2);
  put_word(at + 16, KJCA_REPOSITORY_NAME);
  put_word(at + 20, KJCA_REPOSITORY_NAMELIST);
  h->ParameterCount = 1;
  return KJCFH_STRUC_LENGTH + KJCFIL_LENGTH(2);
}

}  // namespace

void pcm::RepositoryErrorReply(PcfCommandContext *context, int32_t reason) noexcept {
  int32_t putReason = 0, second = 0;
  pcmSendNonDataReplyMsg(context, KJCC_FAILED, reason, 0, 0, KJCFC_NOT_LAST, &putReason, &second);
}

extern "C" int32_t pcmGetObjectData(PcfCommandContext *context, const char objectName[48]) noexcept {
  constexpr FunctionId fid = KJFN_pcmGetObjectData;
  xtrFNC_ENTRY(fid);
  int32_t result = 0;
  void *area = nullptr;
  if (xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(fid), pcmINTERNAL_REQUEST_SIZE, 0, &area) != 0) {
    error_reply(context, KJRC_STORAGE_NOT_AVAILABLE);
    result = KJRC_STORAGE_NOT_AVAILABLE;
  } else {
    char *copy = static_cast<char *>(area);
    char *saved = context->pRequestBuffer;
    if (saved != nullptr) {
      std::memcpy(copy, saved, pcmINTERNAL_REQUEST_SIZE);
    } else {
      std::memset(copy, 0, pcmINTERNAL_REQUEST_SIZE);
      const KJCFH h{KJCFT_COMMAND, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, context->Command, 1, KJCFC_LAST, 0, 0, 0};
      std::memcpy(copy, &h, sizeof h);
    }
    context->pRequestBuffer = copy;
    auto *h = reinterpret_cast<KJCFH *>(copy);
    int32_t compCode = 0, reason = 0;
    switch (h->Command) {
      case KJCMD_CHANGE_Q_MGR:
      case 1011:
      case 1012:
        pcmInquireQueueManager(context, queue_manager_inquiry(copy), h, &compCode, &reason);
        break;
      case KJCMD_CHANGE_Q:
      case KJCMD_COPY_Q:
      case KJCMD_CREATE_Q:
      case KJCMD_DELETE_Q:
        pcmInquireQ(context, object_inquiry(copy, KJCA_Q_NAME, objectName, 48, KJIACF_Q_ATTRS), h, &compCode, &reason);
        break;
      case KJCMD_CHANGE_NAMELIST:
      case KJCMD_COPY_NAMELIST:
      case KJCMD_CREATE_NAMELIST:
        pcmInquireNamelist(context, object_inquiry(copy, KJCA_NAMELIST_NAME, objectName, 48, KJIACF_NAMELIST_ATTRS), h,
                           &compCode, &reason);
        break;
      case KJCMD_CHANGE_CHANNEL:
      case KJCMD_COPY_CHANNEL:
      case KJCMD_CREATE_CHANNEL:
      case KJCMD_DELETE_CHANNEL:
        // A channel's name is 20 characters; its attribute list is 1015.
        pcmInquireChannel(context, object_inquiry(copy, KJCACH_CHANNEL_NAME, objectName, 20, 1015), h, &compCode,
                          &reason);
        break;
      default:
        break;
    }
    context->pRequestBuffer = saved;
    xcsFreeMem(pcmCOMPONENT, area);
  }
  xtrFNC_EXIT(fid, static_cast<uint32_t>(result));
  return result;
}

extern "C" void pcmFindClusterNames(PcfCommandContext *context, int32_t *found, char clusterName[48],
                                    char namelistName[48], KJCFSL *list) noexcept {
  constexpr FunctionId fid = KJFN_pcmFindClusterNames;
  xtrFNC_ENTRY(fid);
  *found = 0;
  std::memset(clusterName, ' ', 48);
  std::memset(namelistName, ' ', 48);
  const char *reply = context->pReplyBuffer;
  KJCFH h;
  std::memcpy(&h, reply, sizeof h);
  int32_t at = h.StrucLength;
  for (int32_t i = 0; i < h.ParameterCount && *found == 0; ++i) {
    // The reply is the inquiry's own; the walk still stays inside the buffer.
    if (at < KJCFH_STRUC_LENGTH || at + KJCFST_STRUC_LENGTH_FIXED > context->ReplyBufferSize) break;
    const char *p = reply + at;
    const int32_t type = word(p), length = word(p + 4), parameter = word(p + 8);
    if (type == KJCFT_STRING) {
      const int32_t n = word(p + 16);
      const char *text = p + KJCFST_STRUC_LENGTH_FIXED;
      const bool named = n > 0 && n <= length - KJCFST_STRUC_LENGTH_FIXED && text[0] != ' ';
      char *into = nullptr;
      if (named && (parameter == KJCA_CLUSTER_NAME || parameter == 2035)) into = clusterName;
      if (named && (parameter == KJCA_CLUSTER_NAMELIST || parameter == 2036)) into = namelistName;
      if (into != nullptr) {
        std::memcpy(into, text, static_cast<size_t>(n < 48 ? n : 48));
        for (int32_t c = 0; c < 48; ++c)
          if (into[c] == '\0') into[c] = ' ';
        *found = 1;
      }
    }
    if (length < KJCFIN_STRUC_LENGTH) break;
    at += length;
  }
  if (*found != 0 && list != nullptr) {
    list->Type = KJCFT_STRING_LIST;
    list->Parameter = pcmCLUSTER_NAMES_PARAMETER;
    list->CodedCharSetId = 0;
    list->StringLength = 48;
    if (clusterName[0] == ' ') {
      pcmGetClusterNameListNames(context, namelistName, list);
    } else {
      list->Count = 1;
      list->StrucLength = KJCFSL_LENGTH(1, 48);
      std::memcpy(list->Strings, clusterName, 48);
    }
  }
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*found));
}

extern "C" void pcmGetClusterNameListNames(PcfCommandContext *context, const char namelistName[48],
                                           KJCFSL *list) noexcept {
  constexpr FunctionId fid = KJFN_pcmGetClusterNameListNames;
  xtrFNC_ENTRY(fid);
  list->StrucLength = KJCFSL_STRUC_LENGTH_FIXED;
  list->Count = 0;
  int32_t failure = 0, failedReason = 0;
  KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;
  int32_t compCode = 0, reason = 0;
  const bool opened = open_for_inquiry(context, kNamelistObject, namelistName, &hobj, &reason);
  if (!opened) {
    failure = kOpenFailed;
    failedReason = reason;
  }
  if (failure == 0) {
    int32_t selector = kNameCountSelector, count = 0;
    KJINQ(context->hConn, hobj, 1, &selector, 1, &count, 0, nullptr, &compCode, &reason);
    if (compCode == KJCC_FAILED || count < 0 || count > kMaxNames) {
      failure = kInquireFailed;
      failedReason = compCode == KJCC_FAILED ? reason : KJRC_UNEXPECTED_ERROR;
    } else {
      list->Count = count;
      list->StrucLength = KJCFSL_LENGTH(count, 48);
      if (count > 0) {
        selector = kNamesSelector;
        KJINQ(context->hConn, hobj, 1, &selector, 0, nullptr, 48 * count, list->Strings, &compCode, &reason);
        if (compCode == KJCC_FAILED) {
          failure = kInquireFailed;
          failedReason = reason;
        }
      }
    }
  }
  if (opened) {
    KJCLOSE(context->hConn, &hobj, KJCO_NONE, &compCode, &reason);
    if (compCode == KJCC_FAILED && failure == 0) {
      failure = reason;
      failedReason = reason;
    }
  }
  if (failure != 0) reply_failure(context, failure, failedReason, true);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(failure));
}

extern "C" int32_t pcmFillInUUID(PcfCommandContext *context) noexcept {
  constexpr FunctionId fid = KJFN_pcmFillInUUID;
  xtrFNC_ENTRY(fid);
  int32_t failure = 0, failedReason = 0;
  KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;
  int32_t compCode = 0, reason = 0;
  char blank[48];
  std::memset(blank, ' ', sizeof blank);
  if (!open_for_inquiry(context, kQueueManagerObject, blank, &hobj, &reason)) {
    failure = kOpenFailed;
    failedReason = reason;
  } else {
    int32_t selector = KJCA_Q_MGR_IDENTIFIER;
    char identifier[48];
    KJINQ(context->hConn, hobj, 1, &selector, 0, nullptr, sizeof identifier, identifier, &compCode, &reason);
    if (compCode == KJCC_FAILED) {
      failure = kInquireFailed;
      failedReason = reason;
    } else {
      std::memcpy(context->QMgrIdentifier, identifier, sizeof identifier);
    }
    KJCLOSE(context->hConn, &hobj, KJCO_NONE, &compCode, &reason);
    if (compCode == KJCC_FAILED && failure == 0) {
      failure = reason;
      failedReason = reason;
    }
  }
  // The queue manager is always there: not finding it is as unexpected as any other failure.
  if (failure != 0) reply_failure(context, failure, failedReason, false);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(failure));
  return failure;
}

extern "C" void pcmFindChlType(PcfCommandContext *context, int32_t, int32_t *channelType) noexcept {
  constexpr FunctionId fid = KJFN_pcmFindChlType;
  xtrFNC_ENTRY(fid);
  const char *reply = context->pReplyBuffer;
  KJCFH h;
  std::memcpy(&h, reply, sizeof h);
  int32_t at = h.StrucLength;
  for (int32_t i = 0; i < h.ParameterCount; ++i) {
    if (at < KJCFH_STRUC_LENGTH || at + KJCFIN_STRUC_LENGTH > context->ReplyBufferSize) break;
    const char *p = reply + at;
    if (word(p) == KJCFT_INTEGER && word(p + 8) == KJIACH_CHANNEL_TYPE) {
      *channelType = word(p + 12);
      break;
    }
    const int32_t length = word(p + 4);
    if (length < KJCFIN_STRUC_LENGTH) break;
    at += length;
  }
  xtrFNC_EXIT(fid, 0);
}

extern "C" int32_t pcmRepositoryRequestCode(int32_t command) noexcept {
  switch (command) {
    case KJCMD_CHANGE_Q:
    case KJCMD_COPY_Q:
    case KJCMD_CREATE_Q: return 1000;
    case KJCMD_DELETE_Q: return 1004;
    case KJCMD_CHANGE_CHANNEL:
    case KJCMD_COPY_CHANNEL:
    case KJCMD_CREATE_CHANNEL: return 1001;
    case KJCMD_DELETE_CHANNEL:
    case 1005: return 1005;
    case KJCMD_CHANGE_NAMELIST:
    case KJCMD_COPY_NAMELIST:
    case KJCMD_CREATE_NAMELIST:
    case KJCMD_DELETE_NAMELIST: return 1019;
    default: return command;
  }
}
