/*
 * The listener interface (listeners.h): the start of the listener program
 * through the transport's listener module, and the query of the running
 * listeners over their job pipes.
 *
 * No state, no locks; a connection made for a start is ended before it returns.
 */
#include "process/listeners.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "conversations/conversations.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "process/job_control.h"
#include "trace.h"
#include "unix/linux/listener_processes.h"

extern "C" void zrtKJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) noexcept;

namespace {

// With this reason the process was connected before the call, so ccxStartListener uses the handle
// but leaves the connection up.
constexpr int32_t kAlreadyConnected = 2002;

static_assert(sizeof(ListenerStartBlock) == sizeof(CommsParms) &&
                  offsetof(ListenerStartBlock, QMgrName) == offsetof(CommsParms, QMgrName),
              "a start block is read as comms parameters");

// Records a failure and gives its code back, so that a caller can record and return in one
// statement. A null text forces the length to 0.
ReturnCode record(ChannelWorkArea *wa, ReturnCode rc, int32_t n1, const char *text = nullptr, int32_t length = 0) {
  rrxError(&wa->Error, rc, n1, 0, text != nullptr ? length : 0, text, 0, nullptr, 0, nullptr);
  return rc;
}

// The queue manager's own name as it reports it.
ReturnCode query_qm_name(ChannelWorkArea *wa, char name[48]) {
  KJOD od = {};
  std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
  od.Version = KJOD_VERSION_1;
  od.ObjectType = KJOT_Q_MGR;
  std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
  std::memset(od.ObjectQMgrName, ' ', sizeof od.ObjectQMgrName);
  KJHOBJ object = 0;
  int32_t cc = 0, rs = 0;
  KJOPEN(wa->Hconn, &od, KJOO_INQUIRE, &object, &cc, &rs);
  if (cc == KJCC_FAILED) return record(wa, rrcE_KJOPEN_FAILED, rs, wa->QMgrName, 48);
  int32_t selector = KJCA_Q_MGR_NAME;
  // One selector, no integers and 48 characters: the name arrives at its full field width, without
  // a terminator.
  KJINQ(wa->Hconn, object, 1, &selector, 0, nullptr, 48, name, &cc, &rs);
  // The close runs whether or not the inquiry worked, and has its own codes so that cc and rs
  // still hold the inquiry's result for the test below.
  int32_t ccClose = 0, rsClose = 0;
  KJCLOSE(wa->Hconn, &object, KJCO_NONE, &ccClose, &rsClose);
  if (cc == KJCC_FAILED) return record(wa, rrcE_KJINC_FAILED, rs, wa->QMgrName, 48);
  return 0;
}

// Carries the caller's arguments and the running count through the callback's untyped context
// pointer.
struct QueryScan {
  ChannelWorkArea *wa;
  ListenerRecord *records;
  int32_t capacity;
  int32_t count;
  ccxListenerFn function;
  void *argument;
};

// Handles one listener process reported by rrlFindListeners. It returns 0 in every case, so one
// that is filtered out or does not answer is not reported as an error.
int32_t visit_listener(int32_t pid, const char qmName[48], void *context) {
  auto *scan = static_cast<QueryScan *>(context);
  const char *wanted = scan->wa->QMgrName;
  const bool anyQm = wanted[0] == ' ' || wanted[0] == '\0';
  // All 48 bytes are compared, so both names must be padded in the same way to match.
  if (!anyQm && std::memcmp(wanted, qmName, 48) != 0) return 0;
  ListenerRecord found;
  std::memset(&found, 0, sizeof found);
  (void)GetListenerInfo(scan->wa, pid, &found, scan->function, scan->argument);
  // The count goes on after the array is full: with capacity 2 and three matching listeners, two
  // records are stored and the count is 3.
  if (scan->records != nullptr && scan->count < scan->capacity) scan->records[scan->count] = found;
  ++scan->count;
  return 0;
}

}  // namespace

extern "C" ReturnCode ccxStartListener(ListenerStartBlock *block, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_ccxStartListener);
  auto *parms = reinterpret_cast<CommsParms *>(block);
  std::memcpy(parms->QMgrName, wa->QMgrName, sizeof parms->QMgrName);
  Conversation *conv = nullptr;
  ReturnCode rc = ccxNetworkInit(parms, &conv, &wa->Error, 1);
  bool disconnect = false;
  // A connection is made only when the work area has none; disconnect remembers whether this call
  // has to end it.
  if (rc == 0 && wa->Hconn == -1) {
    KJHCONN hconn = KJHC_UNUSABLE_HCONN;
    int32_t cc = 0, rs = 0;
    char qm[49] = {};
    std::memcpy(qm, wa->QMgrName, 48);
    zrtKJCONN(qm, &hconn, &cc, &rs);
    if (cc == KJCC_FAILED) {
      rc = record(wa, rrcE_KJCONN_FAILED, rs, wa->QMgrName, 48);
    } else {
      wa->Hconn = hconn;
      disconnect = rs != kAlreadyConnected;
    }
  }
  char name[48];
  if (rc == 0) rc = query_qm_name(wa, name);
  // The reported name replaces the given one in both places before the transport's StartListener
  // entry reads the parameters.
  if (rc == 0) {
    std::memcpy(wa->QMgrName, name, sizeof name);
    std::memcpy(parms->QMgrName, name, sizeof name);
    rc = conv->Entry.StartListener(conv, parms);
  }
  // The conversation served only to reach the transport's entry points, so it is released on
  // success and failure alike.
  if (conv != nullptr) (void)ccxFreeConv(conv, 0, 1);
  if (disconnect) {
    KJHCONN hconn = wa->Hconn;
    int32_t cc = 0, rs = 0;
    KJDISC(&hconn, &cc, &rs);
    // Back to -1, so that a later call does not use the ended handle.
    wa->Hconn = -1;
  }
  // A step may record an error and still return 0. Such a code becomes the result unless its class
  // is 0x10.
  if (rc == 0 && wa->Error.Code != 0 && rrxCLASS(wa->Error.Code) != 0x10) rc = static_cast<ReturnCode>(wa->Error.Code);
  xtrFNC_EXIT(KJFN_ccxStartListener, rc);
  return rc;
}

extern "C" ReturnCode GetListenerInfo(ChannelWorkArea *wa, int32_t pid, ListenerRecord *record,
                                      ccxListenerFn function, void *argument) noexcept {
  // This result stands when the connection, the send or the receive fails.
  ReturnCode rc = rrcE_STOP_NOT_AVAILABLE;
  int socket = -1;
  if (cccProcessConnect(pid, &socket) == 0) {
    // Only the first 8 of the 12 bytes are sent, as a query has no argument; Length says the same.
    JobRequest request = {cccJOB_REPLY_LENGTH, cccJOB_QUERY, 0, 0};
    uint8_t answer[cccJOB_QUERY_ANSWER_LENGTH];
    int32_t count = 0;
    if (cccProcessSend(socket, &request, cccJOB_REPLY_LENGTH, &count) == 0 &&
        cccProcessReceive(socket, answer, sizeof answer, &count) == 0) {
      JobRequest reply;
      std::memcpy(&reply, answer, cccJOB_REPLY_LENGTH);
      rc = static_cast<ReturnCode>(reply.Value);
      // A full answer is 8 + 224 = 232 bytes. A zero result in a shorter one brings no record and
      // becomes rrcE_NO_INFORMATION.
      if (rc == 0 && count == cccJOB_QUERY_ANSWER_LENGTH) {
        std::memcpy(record, answer + cccJOB_REPLY_LENGTH, sizeof *record);
        // The function runs while the connection is still open, so it can go on talking to the
        // listener; its result replaces the query's.
        if (function != nullptr) rc = function(wa, record, socket, argument);
      } else if (rc == 0) {
        rc = rrcE_NO_INFORMATION;
      }
    }
    cccProcessDisconnect(socket);
  }
  return rc;
}

extern "C" ReturnCode ccxQueryListeners(ChannelWorkArea *wa, ListenerRecord *records, int32_t capacity,
                                        int32_t *count, ccxListenerFn function, void *argument) noexcept {
  xtrFNC_ENTRY(KJFN_ccxQueryListeners);
  const int32_t verbose = (wa->Flags & rrxWA_VERBOSE) != 0 ? 1 : 0;
  if (verbose != 0) std::printf("ccxQueryListeners\n");
  // A negative capacity counts as 0, so nothing is stored but the listeners are still counted.
  QueryScan scan = {wa, records, capacity < 0 ? 0 : capacity, 0, function, argument};
  ReturnCode rc = 0;
  const int32_t error = rrlFindListeners(visit_listener, &scan, verbose);
  if (error != 0) rc = record(wa, rrcE_UNEXPECTED_RETURN_CODE, error);
  *count = scan.count;
  xtrFNC_EXIT(KJFN_ccxQueryListeners, rc);
  return rc;
}
