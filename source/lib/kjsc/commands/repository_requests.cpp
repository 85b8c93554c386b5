/*
 * The repository requests the processors send (repository_notification.h):
 * pcmNotifyRepository, which fetches a changed object's attributes and sends
 * them when the object names a cluster or cluster namelist, and
 * pcmSendDataToRepository, which completes the request in pReplyBuffer and
 * puts it on SYSTEM.CLUSTER.COMMAND.QUEUE as one persistent datagram.
 *
 * A request as it is put:
 *   KJCFH            Type 1, StrucLength 36, Version 1, the request code,
 *                    MsgSeqNumber 1, Control 1, ParameterCount
 *   the object's     the attribute reply of its inquiry, or what a cluster
 *   parameters       command placed; queues then carry 59 (cluster queue
 *                    type), channels 1084 (cluster queue-manager definition
 *                    type)
 *   a  2015  KJCFST  the queue manager's name (68 bytes, CCSID 0)
 *   b  2032  KJCFST  its identifier, and the same at c 5514, d 5515, e 5502
 *   f  5007  KJCFIN  the time stamp: seconds, from the millisecond clock
 *   g  5001  KJCFIN  0
 *   h  5500  KJCFSL  the cluster names, when a list is given (24 + 48 each)
 * The repository manager reads these fields by identifier and in this order.
 *
 * Nothing is sent without the queue manager's name and identifier. A put
 * that fails is answered to the requester with the put's reason; the
 * command's own change stands. The request is put outside any unit of work:
 * once a command has changed its object the repository hears of it whatever
 * the requester does next. Process-private; no locks.
 */
#include <cstring>

#include "dates.h"
#include "private_storage.h"
#include "repository_notification.h"
#include "trace.h"

namespace {

constexpr int32_t kClusterQType = KJIA_CLUSTER_Q_TYPE; /* 59 */
constexpr int32_t kClusterDefinitionType = 1084;
constexpr int32_t kIdentityIds[] = {2032, 5514, 5515, 5502};
constexpr int32_t kTimeStamp = 5007;
constexpr int32_t kReserved = 5001;
constexpr int32_t kIdentityLength = 4 * KJCFST_LENGTH(48) + KJCFST_LENGTH(48) + 2 * KJCFIN_STRUC_LENGTH;
static_assert(kIdentityLength == 372, "items a to g: five strings of 68 bytes and two integers");
constexpr int32_t kClusterSender = 9;
constexpr int32_t kClusterReceiver = 8;
constexpr char kCommandQueue[] = "SYSTEM.CLUSTER.COMMAND.QUEUE";
constexpr int32_t kExpiry = 432000; /* twelve hours, in tenths of a second */

int32_t word(const char *at) {
  int32_t v;
  std::memcpy(&v, at, 4);
  return v;
}


// The end of the parameters in pReplyBuffer, walked by their lengths; -1 when they leave the buffer.
int32_t parameters_end(const PcfCommandContext *context) {
  KJCFH h;
  std::memcpy(&h, context->pReplyBuffer, sizeof h);
  int32_t at = h.StrucLength;
  if (at < KJCFH_STRUC_LENGTH) return -1;
  for (int32_t i = 0; i < h.ParameterCount; ++i) {
    if (at + KJCFIN_STRUC_LENGTH > context->ReplyBufferSize) return -1;
    const int32_t length = word(context->pReplyBuffer + at + 4);
    if (length < KJCFIN_STRUC_LENGTH || length > context->ReplyBufferSize - at) return -1;
    at += length;
  }
  return at;
}

// Appends one integer parameter at the end of the parameters and counts it; false when it does not fit.
bool append_integer(PcfCommandContext *context, int32_t parameter, int32_t value) {
  const int32_t at = parameters_end(context);
  if (at < 0 || at + KJCFIN_STRUC_LENGTH > context->ReplyBufferSize) return false;
  const KJCFIN in{KJCFT_INTEGER, KJCFIN_STRUC_LENGTH, parameter, value};
  std::memcpy(context->pReplyBuffer + at, &in, sizeof in);
  auto *h = reinterpret_cast<KJCFH *>(context->pReplyBuffer);
  ++h->ParameterCount;
  return true;
}

char *append_string(char *at, int32_t parameter, const char *value) {
  const KJCFST st{KJCFT_STRING, KJCFST_LENGTH(48), parameter, 0, 48};
  std::memcpy(at, &st, KJCFST_STRUC_LENGTH_FIXED);
  std::memcpy(at + KJCFST_STRUC_LENGTH_FIXED, value, 48);
  return at + KJCFST_LENGTH(48);
}

// The first parameter of a type and identifier in pReplyBuffer, whole inside the buffer, or null.
const char *find_parameter(const PcfCommandContext *context, int32_t type, int32_t parameter) {
  KJCFH h;
  std::memcpy(&h, context->pReplyBuffer, sizeof h);
  int32_t at = h.StrucLength;
  for (int32_t i = 0; i < h.ParameterCount && at >= KJCFH_STRUC_LENGTH; ++i) {
    if (at + KJCFIN_STRUC_LENGTH > context->ReplyBufferSize) break;
    const char *p = context->pReplyBuffer + at;
    const int32_t step = word(p + 4);
    if (step < KJCFIN_STRUC_LENGTH || step > context->ReplyBufferSize - at) break;
    if (word(p) == type && word(p + 8) == parameter) return p;
    at += step;
  }
  return nullptr;
}

// The seconds of the millisecond clock, as the repository manager computes them from its two words.
int32_t time_stamp() {
  uint32_t words[2] = {0, 0};
  xcsQueryTime(words);
  return static_cast<int32_t>(words[0] * 4294967u + words[1] / 1000u);
}

}  // namespace

extern "C" void pcmFillInClusterQType(PcfCommandContext *context) noexcept {
  constexpr FunctionId fid = KJFN_pcmFillInClusterQType;
  xtrFNC_ENTRY(fid);
  int32_t type = 0;
  const char *queueType = find_parameter(context, KJCFT_INTEGER, KJIA_Q_TYPE);
  switch (queueType != nullptr ? word(queueType + 12) : 0) {
    case KJQT_LOCAL: type = 1; break;
    case KJQT_ALIAS: type = 2; break;
    case KJQT_REMOTE: {
      // A remote definition without a remote queue name stands for a queue-manager alias.
      const char *rname = find_parameter(context, KJCFT_STRING, KJCA_REMOTE_Q_NAME);
      bool blank = true;
      if (rname != nullptr) {
        const int32_t room = word(rname + 4) - KJCFST_STRUC_LENGTH_FIXED, given = word(rname + 16);
        const int32_t n = given < 0 ? 0 : given > room ? room : given > 48 ? 48 : given;
        for (int32_t i = 0; i < n; ++i) blank = blank && rname[KJCFST_STRUC_LENGTH_FIXED + i] == ' ';
      }
      type = blank ? 4 : 3;
      break;
    }
    default: break;
  }
  append_integer(context, kClusterQType, type);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(type));
}

extern "C" void pcmFillInClusterChannelType(PcfCommandContext *context) noexcept {
  constexpr FunctionId fid = KJFN_pcmFillInClusterChannelType;
  xtrFNC_ENTRY(fid);
  int32_t channelType = 0;
  pcmFindChlType(context, 0, &channelType);
  const int32_t type = channelType == kClusterSender ? 1 : channelType == kClusterReceiver ? 3 : 0;
  append_integer(context, kClusterDefinitionType, type);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(type));
}

int32_t pcm::SendToRepository(PcfCommandContext *context, const KJCFSL *list) noexcept {
  constexpr FunctionId fid = KJFN_pcmSendDataToRrepository;
  xtrFNC_ENTRY(fid);
  int32_t putReason = 0;
  const int32_t stamp = time_stamp();
  if (context->QMgrIdentifier[0] == ' ') pcmFillInUUID(context);
  const bool identified = context->QMgrIdentifier[0] != ' ' && context->QMgrName[0] != ' ' &&
                          context->QMgrName[0] != '\0';
  if (identified) {
    auto *h = reinterpret_cast<KJCFH *>(context->pReplyBuffer);
    const int32_t command = h->Command;
    h->Command = pcmRepositoryRequestCode(command);
    switch (command) {
      case KJCMD_CHANGE_Q:
      case KJCMD_COPY_Q:
      case KJCMD_CREATE_Q: pcmFillInClusterQType(context); break;
      case KJCMD_CHANGE_CHANNEL:
      case KJCMD_COPY_CHANNEL:
      case KJCMD_CREATE_CHANNEL:
      case KJCMD_DELETE_CHANNEL:
      case 1005: pcmFillInClusterChannelType(context); break;
      default: break;
    }
    h->Type = KJCFT_COMMAND;
    h->MsgSeqNumber = 1;
    h->Control = KJCFC_LAST;
    const int32_t listLength = list != nullptr ? list->StrucLength : 0;
    const int32_t end = parameters_end(context);
    if (end < 0 || listLength < 0 || listLength > pcmCLUSTER_LIST_AREA ||
        end + kIdentityLength + listLength > context->ReplyBufferSize) {
      // Attributes that leave no room for the identity and the names: nothing goes half-built.
      putReason = KJRC_STORAGE_NOT_AVAILABLE;
    } else {
      char name[48];
      std::memset(name, ' ', sizeof name);
      for (size_t i = 0; i < sizeof name && context->QMgrName[i] != '\0'; ++i) name[i] = context->QMgrName[i];
      char *at = append_string(context->pReplyBuffer + end, KJCA_Q_MGR_NAME, name);
      for (int32_t id : kIdentityIds) at = append_string(at, id, context->QMgrIdentifier);
      const KJCFIN when{KJCFT_INTEGER, KJCFIN_STRUC_LENGTH, kTimeStamp, stamp};
      const KJCFIN reserved{KJCFT_INTEGER, KJCFIN_STRUC_LENGTH, kReserved, 0};
      std::memcpy(at, &when, sizeof when);
      std::memcpy(at + KJCFIN_STRUC_LENGTH, &reserved, sizeof reserved);
      at += 2 * KJCFIN_STRUC_LENGTH;
      h->ParameterCount += 7;
      if (list != nullptr) {
        std::memcpy(at, list, static_cast<size_t>(listLength));
        at += listLength;
        ++h->ParameterCount;
      }
      KJMD md = KJMD_DEFAULT;
      md.MsgType = KJMT_DATAGRAM;
      md.Expiry = kExpiry;
      md.Persistence = KJPER_PERSISTENT;
      md.Priority = KJPRI_PRIORITY_AS_Q_DEF;
      std::memcpy(md.Format, KJFMT_ADMIN, sizeof md.Format);
      KJPMO pmo = KJPMO_DEFAULT;
      pmo.Version = KJPMO_VERSION_2;
      pmo.Options = KJPMO_NONE;
      KJOD od = KJOD_DEFAULT;
      od.Version = KJOD_VERSION_3;
      od.ObjectType = KJOT_Q;
      std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
      std::memcpy(od.ObjectName, kCommandQueue, sizeof kCommandQueue - 1);
      int32_t compCode = 0;
      KJPUT1(context->hConn, &od, &md, &pmo, static_cast<int32_t>(at - context->pReplyBuffer), context->pReplyBuffer,
             &compCode, &putReason);
      if (compCode != KJCC_FAILED) putReason = 0;
    }
    if (putReason != 0) pcm::RepositoryErrorReply(context, putReason);
  }
  xtrFNC_EXIT(fid, static_cast<uint32_t>(putReason));
  return putReason;
}

extern "C" void pcmSendDataToRepository(PcfCommandContext *context, const KJCFSL *list) noexcept {
  pcm::SendToRepository(context, list);
}

extern "C" void pcmNotifyRepository(PcfCommandContext *context, const char objectName[48]) noexcept {
  constexpr FunctionId fid = KJFN_pcmNotifyRepository;
  xtrFNC_ENTRY(fid);
  void *area = nullptr;
  if (xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(fid), pcmCLUSTER_LIST_AREA, 0, &area) != 0) {
    pcm::RepositoryErrorReply(context, KJRC_STORAGE_NOT_AVAILABLE);
  } else {
    auto *list = static_cast<KJCFSL *>(area);
    if (pcmGetObjectData(context, objectName) == 0) {
      int32_t found = 0;
      char cluster[48], namelist[48];
      pcmFindClusterNames(context, &found, cluster, namelist, list);
      if (found != 0) pcmSendDataToRepository(context, list);
    }
    xcsFreeMem(pcmCOMPONENT, area);
  }
  xtrFNC_EXIT(fid, 0);
}
