/*
 * Execute: an administration bag sent as a command message to the queue
 * manager's command queue, and every reply of the command server (matched by
 * a correlation identifier equal to the request's message identifier, until
 * the one marked last) read into a system bag nested in the response bag.
 *
 * It runs on the caller's connection through the call interface. The command
 * queue and a temporary reply queue that it opens itself are closed again on
 * every path (the reply queue with delete and purge, so that no temporary
 * queue stays behind); queues the caller passes are neither opened nor
 * closed. No records, no locks.
 */
#include <cstring>

#include "bag_checks.h"
#include "private_storage.h"
#include "trace.h"

namespace {

using zai::checked_bag;
using zai::fail;
using zai::set_result;

constexpr const char *kCommandQueue = "SYSTEM.ADMIN.COMMAND.QUEUE";
constexpr const char *kModelQueue = "SYSTEM.DEFAULT.MODEL.QUEUE";
constexpr const char *kReplyQueuePattern = "KJAI.REPLY.*";
constexpr int32_t kReplyBagOptions = KJCBO_SYSTEM_BAG | KJCBO_CHECK_SELECTORS;
constexpr int32_t kFirstReplyLength = 4096;

void blank_copy(char *to, size_t n, const char *from) {
  std::memset(to, ' ', n);
  std::memcpy(to, from, std::strlen(from) < n ? std::strlen(from) : n);
}

// The wait for each reply: KJIACF_WAIT_INTERVAL, the only user item an options bag may hold.
void options_bag_wait(DataBag *options, int32_t *waitInterval, int32_t *compCode, int32_t *reason) {
  xtrFNC_ENTRY(KJFN_zaiProcessExecuteOptionsBag);
  set_result(compCode, reason, 0, 0);
  *waitInterval = KJAI_DEFAULT_WAIT_INTERVAL;
  if (options != nullptr) {
    int32_t recognised = 0, value = 0;
    zaiInquireInteger(options, KJIACF_WAIT_INTERVAL, KJIND_NONE, &value, compCode, reason);
    if (*compCode == 0) {
      *waitInterval = value;
      recognised = 1;
    } else if (*reason == KJRC_SELECTOR_NOT_PRESENT) {
      set_result(compCode, reason, 0, 0);
    } else {
      fail(compCode, reason, KJRC_WAIT_INTERVAL_ERROR);
    }
    if (*compCode == 0 && zaiCountItems(options, 0, KJSEL_ANY_USER_SELECTOR) != recognised)
      fail(compCode, reason, KJRC_OPTIONS_ERROR);
  }
  xtrFNC_EXIT(KJFN_zaiProcessExecuteOptionsBag, *reason);
}

void close_queue(FunctionId fid, KJHCONN hconn, KJHOBJ *hobj, int32_t options) {
  xtrFNC_ENTRY(fid);
  int32_t cc = 0, rc = 0;
  // A failed close changes nothing of the result.
  KJCLOSE(hconn, hobj, options, &cc, &rc);
  xtrFNC_EXIT(fid, rc);
}

// The command queue, for output and inquiry: 2322 when no command server reads it.
void open_command_queue(KJHCONN hconn, KJHOBJ *hobj, int32_t *compCode, int32_t *reason) {
  xtrFNC_ENTRY(KJFN_zaiOpenSysAdminCmdQueue);
  KJOD od = KJOD_DEFAULT;
  blank_copy(od.ObjectName, sizeof od.ObjectName, kCommandQueue);
  KJOPEN(hconn, &od, KJOO_OUTPUT | KJOO_INQUIRE, hobj, compCode, reason);
  if (*compCode != 2) {
    int32_t selector = KJIA_OPEN_INPUT_COUNT, readers = 0, cc = 0, rc = 0;
    KJINQ(hconn, *hobj, 1, &selector, 1, &readers, 0, nullptr, &cc, &rc);
    if (cc == 2 || readers < 1) {
      close_queue(KJFN_zaiCloseSysAdminCmdQueue, hconn, hobj, KJCO_NONE);
      if (cc == 2)
        set_result(compCode, reason, cc, rc);
      else
        fail(compCode, reason, KJRC_CMD_SERVER_NOT_AVAILABLE);
    } else {
      set_result(compCode, reason, 0, 0);
    }
  }
  xtrFNC_EXIT(KJFN_zaiOpenSysAdminCmdQueue, *reason);
}

// A temporary dynamic queue of the model queue, read by this caller alone; its name comes back in the descriptor.
void open_reply_queue(KJHCONN hconn, KJHOBJ *hobj, char *name, int32_t *compCode, int32_t *reason) {
  xtrFNC_ENTRY(KJFN_zaiOpenTempReplyQueue);
  KJOD od = KJOD_DEFAULT;
  blank_copy(od.ObjectName, sizeof od.ObjectName, kModelQueue);
  blank_copy(od.DynamicQName, sizeof od.DynamicQName, kReplyQueuePattern);
  KJOPEN(hconn, &od, KJOO_INPUT_EXCLUSIVE, hobj, compCode, reason);
  if (*compCode != 2) std::memcpy(name, od.ObjectName, 48);
  xtrFNC_EXIT(KJFN_zaiOpenTempReplyQueue, *reason);
}

void reply_queue_name(KJHCONN hconn, KJHOBJ hobj, char *name, int32_t *compCode, int32_t *reason) {
  xtrFNC_ENTRY(KJFN_zaiInquireReplyQueueName);
  int32_t selector = KJCA_Q_NAME;
  KJINQ(hconn, hobj, 1, &selector, 0, nullptr, 48, name, compCode, reason);
  xtrFNC_EXIT(KJFN_zaiInquireReplyQueueName, *reason);
}

// One reply into a new system bag: its Control, CompCode and Reason.
void reply_to_bag(int32_t length, const char *message, int32_t ccsid, DataBag **made, int32_t *control,
                  int32_t *replyCompCode, int32_t *replyReason, int32_t *compCode, int32_t *reason) {
  xtrFNC_ENTRY(KJFN_zaiProcessPCFReplyMsg);
  zaiCreateBag(kReplyBagOptions, made, compCode, reason);
  if (*compCode == 0) zaiSetInteger(*made, KJIASY_CODED_CHAR_SET_ID, 0, ccsid, compCode, reason);
  if (*compCode == 0) zaiPCFMsgToBag(length, message, *made, compCode, reason);
  if (*compCode == 0) zaiInquireInteger(*made, KJIASY_CONTROL, 0, control, compCode, reason);
  if (*compCode == 0) zaiInquireInteger(*made, KJIASY_COMP_CODE, 0, replyCompCode, compCode, reason);
  if (*compCode == 0) zaiInquireInteger(*made, KJIASY_REASON, 0, replyReason, compCode, reason);
  if (*compCode != 0 && *made != nullptr) zaiDeleteBag(made);
  xtrFNC_EXIT(KJFN_zaiProcessPCFReplyMsg, *reason);
}

struct Request {
  KJHCONN hconn;
  KJHOBJ commandQueue;
  KJMD *md;
  KJPMO *pmo;
  int32_t length;
  char *buffer;
  KJHOBJ replyQueue;
  int32_t waitInterval;
};

void send_receive(const Request &r, DataBag *response, int32_t *compCode, int32_t *reason) {
  xtrFNC_ENTRY(KJFN_zaiSendReceivePCFMsg);
  set_result(compCode, reason, 0, 0);
  char *buffer = nullptr;
  int32_t length = kFirstReplyLength, ccsid = 0;
  if (xcsGetMemT(zaiCOMPONENT, KJFN_zaiSendReceivePCFMsg, static_cast<uint32_t>(length), &buffer) != 0 ||
      buffer == nullptr) {
    buffer = nullptr;
    fail(compCode, reason, KJRC_STORAGE_NOT_AVAILABLE);
  }
  if (*compCode == 0) zaiInquireInteger(response, KJIASY_CODED_CHAR_SET_ID, KJIND_NONE, &ccsid, compCode, reason);
  if (*compCode == 0) zaiClearBag(response, compCode, reason);
  if (*compCode == 0) {
    xtrFNC_ENTRY(KJFN_zaiSendPCFMsg);
    KJPUT(r.hconn, r.commandQueue, r.md, r.pmo, r.length, r.buffer, compCode, reason);
    xtrFNC_EXIT(KJFN_zaiSendPCFMsg, *reason);
  }
  int32_t replies = 0, failed = 0, lastCcsid = 0, lastCompCode = 0, lastReason = 0;
  bool last = false;
  while (*compCode != 2 && !last) {
    KJMD md = KJMD_DEFAULT;
    md.Version = KJMD_VERSION_1;
    std::memcpy(md.CorrelId, r.md->MsgId, 24);
    md.Encoding = KJENC_NATIVE;
    md.CodedCharSetId = ccsid;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Version = KJGMO_VERSION_1;
    gmo.Options = KJGMO_WAIT | KJGMO_NO_SYNCPOINT | KJGMO_CONVERT;
    gmo.WaitInterval = r.waitInterval;
    int32_t dataLength = 0;
    xtrFNC_ENTRY(KJFN_zaiReceivePCFMsg);
    KJGET(r.hconn, r.replyQueue, &md, &gmo, length, buffer, &dataLength, compCode, reason);
    xtrFNC_EXIT(KJFN_zaiReceivePCFMsg, *reason);
    // The call interface answers a message longer than the buffer with a warning or a failure.
    if (*compCode != 0 && *reason == KJRC_TRUNCATED_MSG_FAILED) {
      // The message stays on the queue: read it again into a buffer of its length.
      zaiFreeKJAIBuffer(&buffer);
      length = dataLength;
      if (length <= 0 || xcsGetMemT(zaiCOMPONENT, KJFN_zaiSendReceivePCFMsg, static_cast<uint32_t>(length), &buffer) != 0 ||
          buffer == nullptr) {
        buffer = nullptr;
        fail(compCode, reason, KJRC_STORAGE_NOT_AVAILABLE);
      } else {
        set_result(compCode, reason, 0, 0);
      }
      continue;
    }
    if (*compCode == 2) {
      // No further reply after at least one is a warning; the replies so far stay.
      if (*reason == KJRC_NO_MSG_AVAILABLE && replies > 0) set_result(compCode, reason, 1, KJRC_NO_MSG_AVAILABLE);
      break;
    }
    ++replies;
    DataBag *reply = nullptr;
    int32_t control = 0;
    reply_to_bag(dataLength, buffer, md.CodedCharSetId, &reply, &control, &lastCompCode, &lastReason, compCode,
                 reason);
    if (*compCode != 0) break;
    zaiAddBag(response, KJHA_BAG_HANDLE, reply, compCode, reason);
    if (*compCode != 0) {
      zaiDeleteBag(&reply);
      break;
    }
    lastCcsid = md.CodedCharSetId;
    if (lastCompCode != 0) ++failed;
    last = control == KJCFC_LAST;
  }
  if (last) {
    zaiSetInteger(response, KJIASY_CODED_CHAR_SET_ID, 0, lastCcsid, compCode, reason);
    if (*compCode == 0) zaiSetInteger(response, KJIASY_COMP_CODE, 0, lastCompCode, compCode, reason);
    if (*compCode == 0) zaiSetInteger(response, KJIASY_REASON, 0, lastReason, compCode, reason);
    zaiTraceBagContents(zaiCOMPONENT, KJFN_zaiSendReceivePCFMsg, response);
    if (*compCode == 0 && failed > 0) set_result(compCode, reason, failed == replies ? 2 : 1, KJRCCF_COMMAND_FAILED);
  }
  zaiFreeKJAIBuffer(&buffer);
  xtrFNC_EXIT(KJFN_zaiSendReceivePCFMsg, *reason);
}

}  // namespace

extern "C" int32_t zaiRequestExpiry(int32_t waitInterval) noexcept {
  // Tenths of a second: the request is of no use once its requester has stopped waiting.
  if (waitInterval == -1) return KJEI_UNLIMITED;
  return waitInterval / 100 > 0 ? waitInterval / 100 : 1;
}

extern "C" void zaiKJExecute(KJHCONN hconn, int32_t command, KJHBAG optionsBag, KJHBAG adminBag,
                             KJHBAG responseBag, KJHOBJ requestQueue, KJHOBJ replyQueue, int32_t *compCode,
                             int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJExecute);
  set_result(compCode, reason, 0, 0);
  DataBag *options = nullptr, *admin = nullptr, *response = nullptr;
  int32_t waitInterval = 0, type = 0;
  KJHOBJ commandQueue = requestQueue, replies = replyQueue;
  bool openedCommandQueue = false, openedReplyQueue = false;
  char *request = nullptr;
  KJMD md = KJMD_DEFAULT;
  md.Version = KJMD_VERSION_1;
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Version = KJPMO_VERSION_1;

  if (optionsBag != KJHB_NONE && (options = checked_bag(optionsBag, compCode, reason)) == nullptr) {
    // the reason is set
  } else if ((admin = checked_bag(adminBag, compCode, reason)) == nullptr) {
    // the reason is set
  } else if (responseBag != KJHB_NONE && (response = checked_bag(responseBag, compCode, reason)) == nullptr) {
    // the reason is set
  } else {
    options_bag_wait(options, &waitInterval, compCode, reason);
    if (*compCode == 0) {
      zaiInquireInteger(admin, KJIASY_TYPE, KJIND_NONE, &type, compCode, reason);
      if (*compCode != 0 || type != KJCFT_COMMAND) fail(compCode, reason, KJRC_COMMAND_TYPE_ERROR);
    }
    if (*compCode == 0 && commandQueue == 0) {
      open_command_queue(hconn, &commandQueue, compCode, reason);
      openedCommandQueue = *compCode == 0;
    }
    int32_t length = 0, msgType = 0;
    if (*compCode == 0) zaiBagToPCFMsgInKJAIBuffer(admin, command, &request, &length, &msgType, md.Format, compCode, reason);
    if (*compCode == 0) {
      md.MsgType = msgType;
      md.Report = KJRO_NONE;
      md.Expiry = zaiRequestExpiry(waitInterval);
      md.Encoding = KJENC_NATIVE;
      md.Priority = KJPRI_PRIORITY_AS_Q_DEF;
      md.Persistence = KJPER_PERSISTENCE_AS_Q_DEF;
      zaiInquireInteger(admin, KJIASY_CODED_CHAR_SET_ID, KJIND_NONE, &md.CodedCharSetId, compCode, reason);
      pmo.Options |= KJPMO_NO_SYNCPOINT;
    }
    if (*compCode == 0) {
      if (replies != 0) {
        reply_queue_name(hconn, replies, md.ReplyToQ, compCode, reason);
      } else {
        open_reply_queue(hconn, &replies, md.ReplyToQ, compCode, reason);
        openedReplyQueue = *compCode != 2;
      }
      if (*compCode == 1) set_result(compCode, reason, 0, 0);
    }
    if (*compCode == 0 && response == nullptr) fail(compCode, reason, KJRC_HBAG_ERROR);
    if (*compCode == 0) {
      const Request r{hconn, commandQueue, &md, &pmo, length, request, replies, waitInterval};
      send_receive(r, response, compCode, reason);
    }
  }
  zaiFreeKJAIBuffer(&request);
  if (openedReplyQueue) close_queue(KJFN_zaiCloseTempReplyQueue, hconn, &replies, KJCO_DELETE_PURGE);
  if (openedCommandQueue) close_queue(KJFN_zaiCloseSysAdminCmdQueue, hconn, &commandQueue, KJCO_NONE);
  xtrFNC_EXIT(KJFN_zaiKJExecute, *reason);
}
