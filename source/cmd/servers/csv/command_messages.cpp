/*
 * The command server's processing of one message from the command queue:
 * pcmProcessMessage fills a PcfCommandContext for it, opens the requester's
 * reply queue with the requester's authority, checks the request, hands it
 * to the processor of its command code and sends the final reply; a request
 * that cannot be answered (not a request, or its reply queue cannot be
 * opened) goes to the dead-letter queue through the frame's put-error path.
 *
 * The dispatch is the command code table of libkjmu (pcmFindCommand): a code
 * the server serves directly, or one of the channel half, is answered by
 * the row's processor; a code without a row or without a processor yet is
 * answered 3007 naming the code, then 3008.
 *
 * Replies are put outside syncpoint with the request's identity context
 * (passed from the command queue's handle, which saved it at the get). No
 * locks; nothing survives from one message to the next.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "command_server.h"
#include "messages.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr int32_t kEncodingNative = 546;
constexpr int32_t kQueueManagerCcsidSelector = 2;
constexpr uint32_t kQueueManagerObject = 4;
constexpr int32_t kCommandCodeParameter = 1021;
constexpr int32_t kReplyOpenOptions = KJOO_OUTPUT | KJOO_PASS_IDENTITY_CONTEXT | KJOO_ALTERNATE_USER_AUTHORITY;
constexpr int32_t kReplyPutOptions = KJPMO_NO_SYNCPOINT | KJPMO_PASS_IDENTITY_CONTEXT;

// The codes the server hands to their processors itself; every other goes to the channel half.
constexpr int32_t kDirectCodes[][2] = {{1, 13}, {17, 19}, {32, 38}, {40, 40}, {70, 74}};
// The channel half's codes that have processors.
constexpr int32_t kChannelCodes[][2] = {{20, 31}, {39, 39}, {42, 42}};

template <size_t N>
bool in_ranges(const int32_t (&ranges)[N][2], int32_t code) {
  for (const auto &r : ranges)
    if (code >= r[0] && code <= r[1]) return true;
  return false;
}

// The processor of a code in the code table, when the server offers it and it is built.
PcfProcessor processor_of(int32_t command) {
  const PcfCommandCode *row = pcmFindCommand(command);
  return row != nullptr && row->Server != 0 ? row->Processor : nullptr;
}

/*
 * The expiry of replies: unlimited, unless KJCSVRESPEXPIRY says otherwise: a
 * value starting "R" or "r" takes the request's, any other is a decimal
 * number of the descriptor's unit, 0 meaning unlimited. A number beyond 32
 * bits is clamped, not wrapped.
 */
int32_t reply_expiry(const KJMD *request) {
  const char *v = std::getenv("KJCSVRESPEXPIRY");
  if (v == nullptr) return KJEI_UNLIMITED;
  if (v[0] == 'R' || v[0] == 'r') return request->Expiry;
  errno = 0;
  long n = std::strtol(v, nullptr, 10);
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  return n == 0 ? KJEI_UNLIMITED : static_cast<int32_t>(n);
}

void reply_descriptor(const KJMD *request, KJMD *md) {
  *md = KJMD{};
  std::memcpy(md->StrucId, KJMD_STRUC_ID, 4);
  md->Version = KJMD_VERSION_2;
  md->Report = 0;
  md->MsgType = KJMT_REPLY;
  md->Expiry = reply_expiry(request);
  md->Feedback = 0;
  md->Encoding = kEncodingNative;
  md->CodedCharSetId = 0;
  std::memcpy(md->Format, KJFMT_ADMIN, 8);
  md->Priority = request->Priority;
  md->Persistence = request->Persistence;
  if ((request->Report & KJRO_PASS_MSG_ID) != 0) std::memcpy(md->MsgId, request->MsgId, sizeof md->MsgId);
  if ((request->Report & KJRO_PASS_CORREL_ID) != 0)
    std::memcpy(md->CorrelId, request->CorrelId, sizeof md->CorrelId);
  else
    std::memcpy(md->CorrelId, request->MsgId, sizeof md->CorrelId);
  std::memset(md->ReplyToQ, ' ', sizeof md->ReplyToQ);
  std::memset(md->ReplyToQMgr, ' ', sizeof md->ReplyToQMgr);
  std::memset(md->UserIdentifier, ' ', sizeof md->UserIdentifier);
  std::memset(md->ApplIdentityData, ' ', sizeof md->ApplIdentityData);
  std::memset(md->PutApplName, ' ', sizeof md->PutApplName);
  std::memset(md->PutDate, ' ', sizeof md->PutDate);
  std::memset(md->PutTime, ' ', sizeof md->PutTime);
  std::memset(md->ApplOriginData, ' ', sizeof md->ApplOriginData);
  md->MsgSeqNumber = 1;
  md->OriginalLength = -1;
}

void preset_header(char *at, int32_t type, int32_t command, int32_t seq, int32_t count) {
  const KJCFH h{type, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, command, seq, KJCFC_LAST, 0, 0, count};
  std::memcpy(at, &h, sizeof h);
}

bool blank(const char *text, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (text[i] != ' ') return false;
  return true;
}

}  // namespace

extern "C" void pcmProcessChannelCommand(int32_t *result, int32_t command, PcfCommandContext *context,
                                         int32_t length, KJCFH *request, int32_t *compCode,
                                         int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmProcessChannelCommand;
  xtrFNC_ENTRY(fid);
  *compCode = KJCC_FAILED;
  *reason = KJRCCF_CFH_COMMAND_ERROR;
  *result = 0;
  const PcfProcessor processor = in_ranges(kChannelCodes, command) ? processor_of(command) : nullptr;
  if (processor != nullptr) {
    *result = processor(context, length, request, compCode, reason);
  } else {
    int32_t putReason = 0, second = 0;
    pcmSendNonDataReplyMsg(context, KJCC_FAILED, KJRCCF_CFH_COMMAND_ERROR, kCommandCodeParameter, command,
                           KJCFC_NOT_LAST, &putReason, &second);
    *compCode = KJCC_FAILED;
    *reason = KJRCCF_COMMAND_FAILED;
  }
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
}

extern "C" int32_t pcmProcessMessage(KJHCONN hconn, SubpoolHandle subpool, KJHOBJ commandQueue, KJMD *requestMD,
                                     int32_t length, char *message, char *replyArea, const char *qmgrName,
                                     int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmProcessMessage;
  xtrFNC_ENTRY(fid);
  const int32_t getReason = *reason;
  KJMD replyMD;
  reply_descriptor(requestMD, &replyMD);
  KJPMO pmo{};
  std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
  pmo.Version = KJPMO_VERSION_2;
  pmo.Options = kReplyPutOptions;
  pmo.Context = commandQueue;

  PcfCommandContext context{};
  context.hConn = hconn;
  context.MsgSubpool = subpool;
  context.hReplyQ = KJHO_UNUSABLE_HOBJ;
  context.pReplyMD = &replyMD;
  context.pReplyPMO = &pmo;
  context.Command = 0;
  context.MsgSeqNumber = 1;
  context.pRequestMD = requestMD;
  context.Flags = pcmFLAG_SERVER_4 | pcmFLAG_SERVER_8;
  context.pReplyBuffer = replyArea;
  context.ReplyBufferSize = pcmREPLY_BUFFER_SIZE;
  context.pTextBuffer = replyArea + pcmREPLY_BUFFER_SIZE;
  context.TextOffset = KJCFH_STRUC_LENGTH;
  context.TextBufferSize = pcmTEXT_BUFFER_SIZE;
  preset_header(replyArea, KJCFT_RESPONSE, 0, 1, 0);
  std::snprintf(context.QMgrName, sizeof context.QMgrName, "%.48s", qmgrName);
  std::memset(context.QMgrIdentifier, ' ', sizeof context.QMgrIdentifier);

  int32_t finalCompCode = KJCC_OK, finalReason = 0;
  bool replyPath = true;  // false once the request went to the dead-letter queue for good
  void *requestBuffer = nullptr;
  if (xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(fid), pcmREQUEST_BUFFER_SIZE, 0, &requestBuffer) != 0) {
    int32_t putReason = 0, second = 0;
    pcmSendNonDataReplyMsg(&context, KJCC_FAILED, KJRC_STORAGE_NOT_AVAILABLE, 0, 0, KJCFC_LAST, &putReason,
                           &second);
    *compCode = KJCC_FAILED;
    xtrFNC_EXIT(fid, KJRC_STORAGE_NOT_AVAILABLE);
    return KJRC_STORAGE_NOT_AVAILABLE;
  }
  context.pRequestBuffer = static_cast<char *>(requestBuffer);

  int32_t ccsidCompCode = KJCC_OK, ccsidReason = 0, qmgrCcsid = 0;
  if (requestMD->MsgType != KJMT_REQUEST) {
    // Nobody waits for an answer to anything but a request: the message is kept on the dead-letter queue.
    context.pReplyMD = requestMD;
    pcmHandlePutError(hconn, &context, length, message, KJRC_MSG_TYPE_ERROR);
    replyPath = false;
  } else {
    KJOD od{};
    std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
    od.Version = KJOD_VERSION_3;
    od.ObjectType = KJOT_Q;
    std::memcpy(od.ObjectName, requestMD->ReplyToQ, 48);
    std::memcpy(od.ObjectQMgrName, requestMD->ReplyToQMgr, 48);
    std::memset(od.DynamicQName, ' ', 48);
    std::memcpy(od.AlternateUserId, requestMD->UserIdentifier, 12);
    UserContext requester;
    pcmRequesterIdentity(requestMD, &requester);
    std::memcpy(od.AlternateSecurityId, requester.Further, sizeof od.AlternateSecurityId);
    int32_t openCompCode = 0, openReason = 0;
    KJOPEN(hconn, &od, kReplyOpenOptions, &context.hReplyQ, &openCompCode, &openReason);
    if (openCompCode != KJCC_OK) {
      // Kept on the dead-letter queue with the open's reason; after a warning the request still runs, unanswered.
      context.pReplyMD = requestMD;
      pcmHandlePutError(hconn, &context, length, message, openReason);
      context.pReplyMD = &replyMD;
      if (openCompCode == KJCC_FAILED) {
        context.hReplyQ = KJHO_UNUSABLE_HOBJ;
        replyPath = false;
      }
    }
    if (replyPath) {
      ObjectSelector qmgr;
      pcmObjectSelector(&context, kQueueManagerObject, nullptr, &qmgr);
      int32_t selector = kQueueManagerCcsidSelector;
      lpiSPIInq1(hconn, &qmgr, 1, &selector, 1, &qmgrCcsid, 0, nullptr, &ccsidCompCode, &ccsidReason);
    }
  }

  if (replyPath) {
    KJCFH h{};
    const bool readable = length >= 16 && requestMD->Encoding == kEncodingNative &&
                          std::memcmp(requestMD->Format, KJFMT_ADMIN, 8) == 0;
    if (readable) {
      std::memcpy(&h, message, std::min<size_t>(sizeof h, static_cast<size_t>(length)));
      if (h.StrucLength >= 16) context.Command = h.Command;
    }
    if (length >= static_cast<int32_t>(sizeof h)) std::memcpy(&h, message, sizeof h);
    int32_t failed = 0;
    if (blank(requestMD->UserIdentifier, sizeof requestMD->UserIdentifier)) {
      failed = KJRC_NOT_AUTHORIZED;
    } else if (ccsidCompCode == KJCC_FAILED) {
      failed = ccsidReason;
    } else if (getReason == KJRC_TRUNCATED_MSG_ACCEPTED) {
      failed = KJRCCF_MSG_TRUNCATED;
    } else if (getReason != 0) {
      failed = getReason;
    } else if (std::memcmp(requestMD->Format, KJFMT_ADMIN, 8) != 0) {
      std::memcpy(replyMD.Format, requestMD->Format, 8);
      failed = KJRCCF_MD_FORMAT_ERROR;
    } else if (requestMD->Encoding != kEncodingNative) {
      failed = KJRCCF_ENCODING_ERROR;
    } else if (requestMD->CodedCharSetId != qmgrCcsid) {
      int32_t putReason = 0, second = 0;
      pcmSendNonDataReplyMsg(&context, KJCC_FAILED, KJRCCF_CCSID_ERROR, kQueueManagerCcsidSelector, qmgrCcsid,
                             KJCFC_NOT_LAST, &putReason, &second);
      failed = KJRCCF_COMMAND_FAILED;
    } else if (length < KJCFH_STRUC_LENGTH) {
      failed = KJRCCF_MSG_LENGTH_ERROR;
    } else if (h.StrucLength != KJCFH_STRUC_LENGTH) {
      failed = KJRCCF_CFH_LENGTH_ERROR;
    } else if (h.Type != KJCFT_COMMAND) {
      failed = KJRCCF_CFH_TYPE_ERROR;
    } else if (h.Version != KJCFH_VERSION_1) {
      failed = KJRCCF_CFH_VERSION_ERROR;
    } else if (h.MsgSeqNumber != 1) {
      failed = KJRCCF_CFH_MSG_SEQ_NUMBER_ERR;
    } else if (h.Control != KJCFC_LAST) {
      failed = KJRCCF_CFH_CONTROL_ERROR;
    } else if (h.ParameterCount < 0) {
      failed = KJRCCF_CFH_PARM_COUNT_ERROR;
    }

    int32_t result = 0;
    if (failed != 0) {
      finalCompCode = KJCC_FAILED;
      finalReason = failed;
    } else {
      context.Command = h.Command;
      preset_header(context.pRequestBuffer, KJCFT_COMMAND, h.Command, 0, 1);
      auto *request = reinterpret_cast<KJCFH *>(message);
      const PcfProcessor direct = in_ranges(kDirectCodes, h.Command) ? processor_of(h.Command) : nullptr;
      if (direct != nullptr) {
        result = direct(&context, length, request, &finalCompCode, &finalReason);
      } else if (in_ranges(kDirectCodes, h.Command)) {
        // A code the server serves whose processor is not built yet: answered as a code without one.
        int32_t putReason = 0, second = 0;
        pcmSendNonDataReplyMsg(&context, KJCC_FAILED, KJRCCF_CFH_COMMAND_ERROR, kCommandCodeParameter, h.Command,
                               KJCFC_NOT_LAST, &putReason, &second);
        finalCompCode = KJCC_FAILED;
        finalReason = KJRCCF_COMMAND_FAILED;
      } else {
        pcmProcessChannelCommand(&result, h.Command, &context, length, request, &finalCompCode, &finalReason);
      }
    }
    if (!(result != 0 && finalCompCode == KJCC_OK)) {
      int32_t putReason = 0, second = 0;
      pcmSendNonDataReplyMsg(&context, finalCompCode, finalReason, 0, 0, KJCFC_LAST, &putReason, &second);
    }
  }
  if (context.hReplyQ != KJHO_UNUSABLE_HOBJ) {
    int32_t closeCompCode = 0, closeReason = 0;
    KJCLOSE(hconn, &context.hReplyQ, KJCO_NONE, &closeCompCode, &closeReason);
    if (closeCompCode != KJCC_OK) pcmHandleReasonCodeError(subpool, pcmKJCLOSE_FAILURE, closeReason, closeCompCode);
  }
  xcsFreeMem(pcmCOMPONENT, requestBuffer);
  *compCode = finalCompCode;
  xtrFNC_EXIT(fid, static_cast<uint32_t>(finalReason));
  return finalReason;
}
