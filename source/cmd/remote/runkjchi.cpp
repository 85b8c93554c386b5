/*
 * runkjchi, the channel initiator of one queue manager and one initiation
 * queue: it holds the queue for exclusive input and its initiator slot in the
 * channel status table, and alternates between the channel housekeeping and
 * draining the queue, dispatching each message by its format.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "configuration/comms_configuration.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "stanza_files.h"
#include "control/channel_services.h"
#include "timing/channel_clock.h"
#include "zst/internal_services.h"

extern "C" void zrtKJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) noexcept;

namespace {

constexpr const char *kProgram = "runkjchi";
constexpr const char *kDebugWord = "Tavorkin";
constexpr const char *kDefaultInitQ = "SYSTEM.CHANNEL.INITQ";
// A longer message is not dispatched by its format: drain fetches it whole and dead-letters it.
constexpr int32_t kBufferLength = 852;  // a channel completion message
// KJOO_SET is there for setup, which switches gets on through this same handle.
constexpr int32_t kOpenOptions = KJOO_INPUT_EXCLUSIVE | KJOO_SET | KJOO_FAIL_IF_QUIESCING;
constexpr int32_t kFirstGet = KJGMO_WAIT | KJGMO_FAIL_IF_QUIESCING;
constexpr int32_t kNextGet = KJGMO_NO_WAIT | KJGMO_FAIL_IF_QUIESCING;
constexpr int kConnectRetries = 5;
constexpr uint64_t kQuiescePauseMs = 5000;
constexpr uint16_t kDebugFlag = 0x0010;
constexpr uint32_t kErrorLogAndStderr = 0xF0000002u;

static_assert(sizeof(KJMD) > 0 && kBufferLength == 852, "the completion message buffer");

// Fills a fixed 48-character name field: short text is padded with blanks, longer text is cut,
// null gives all blanks. No terminator is written, so readers must pass the length 48.
void pad48(char out[48], const char *text) {
  std::memset(out, ' ', 48);
  if (text != nullptr) std::memcpy(out, text, strnlen(text, 48));
}

// Presets the settings as a fresh work area has them, so that a reread starts from nothing.
void preset_config(ChannelConfig *config) {
  // Every byte 0xFF makes an integer setting read as -1; the assignments that follow replace this
  // where another start value is needed.
  std::memset(config, 0xFF, sizeof *config);
  config->Loaded = 0;
  config->RetryAll = 1;
  config->ActiveGiven = 0;
  config->Convert = 1;
}

// Holds what one run has acquired. The flags and handles record how far setup got, so that main
// can undo just that much after a failure at any step.
struct Initiator {
  ChannelWorkArea wa;
  char initQ[48];
  bool debug = false;
  // Cleared when the connect finds the process already connected; main then leaves that connection
  // alone.
  bool ownConnection = true;
  bool tableAttached = false;
  KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;
  bool open = false;
  InitiatorEntry *entry = nullptr;
  SubpoolHandle ownSubpool = xcsIC_SYSTEM_SUBPOOL;
};

// Only fills the error record. Reporting it is left to main, and the callers return the code it
// holds.
void fail(Initiator &in, uint32_t code, int32_t reason, bool withQueue) {
  const char *qm = in.wa.QMgrName;
  if (withQueue)
    (void)rrxError(&in.wa.Error, code, reason, 0, 48, qm, 48, in.initQ, 0, nullptr);
  else
    (void)rrxError(&in.wa.Error, code, reason, 0, 48, qm, 0, nullptr, 0, nullptr);
}

bool open_queue(Initiator &in) {
  KJOD od = KJOD_DEFAULT;
  od.Version = KJOD_VERSION_3;
  std::memcpy(od.ObjectName, in.initQ, 48);
  std::memcpy(od.ObjectQMgrName, in.wa.QMgrName, 48);
  int32_t cc = 0, rs = 0;
  KJOPEN(in.wa.Hconn, &od, kOpenOptions, &in.hobj, &cc, &rs);
  if (cc == KJCC_FAILED) {
    (void)rrxError(&in.wa.Error, rrcE_KJOPEN_FAILED, rs, 0, 48, in.initQ, 48, in.wa.QMgrName, 0, nullptr);
    return false;
  }
  in.open = true;
  return true;
}

// May be called at any time: without an open queue it does nothing, which lets main call it after
// a failed setup or a failed reopen.
void close_queue(Initiator &in) {
  if (!in.open) return;
  int32_t cc = 0, rs = 0;
  KJCLOSE(in.wa.Hconn, &in.hobj, KJCO_NONE, &cc, &rs);
  in.open = false;
}

// Acquires things in the order they depend on each other: connection, settings, queue, status
// table and then the initiator slot in that table. It returns at the first failure and leaves the
// release to main.
ReturnCode setup(Initiator &in) {
  int32_t cc = 0, rs = 0;
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  // A queue manager that is still starting gets a few seconds to come up.
  zrtKJCONN(in.wa.QMgrName, &hconn, &cc, &rs);
  // Only a queue manager that is not available is retried, up to five times a second apart, which
  // makes six attempts at most. Any other reason fails at once.
  for (int retry = 0; cc == KJCC_FAILED && rs == KJRC_Q_MGR_NOT_AVAILABLE && retry < kConnectRetries; ++retry) {
    sleep(1);
    zrtKJCONN(in.wa.QMgrName, &hconn, &cc, &rs);
  }
  if (cc == KJCC_FAILED) {
    fail(in, rrcE_KJCONN_FAILED, rs, false);
    return in.wa.Error.Code;
  }
  in.wa.Hconn = static_cast<int32_t>(hconn);
  in.ownConnection = rs != KJRC_ALREADY_CONNECTED;
  if (const ReturnCode rc = cccGetConfig(in.wa.QMgrName, &in.wa.Config, &in.wa.Error); rc != 0) return rc;
  SubpoolHandle own = xcsIC_SYSTEM_SUBPOOL;
  lpiQueryHpool(hconn, &own, &cc, &rs);
  // If the query fails, the work area keeps the subpool it already had.
  if (rs == 0) in.wa.Subpool = own;
  if (!open_queue(in)) return in.wa.Error.Code;
  // Allows gets on the queue, since one left inhibited would make every get in drain fail.
  int32_t selector = KJIA_INHIBIT_GET, value = KJQA_GET_ALLOWED;
  KJSET(in.wa.Hconn, in.hobj, 1, &selector, 1, &value, 0, nullptr, &cc, &rs);
  if (cc == KJCC_FAILED) {
    fail(in, rrcE_KJSET_FAILED, rs, true);
    return in.wa.Error.Code;
  }
  if (const ReturnCode rc = rrxAccessStatusTable(1, &in.wa); rc != 0) return rc;
  // Set only after the attach succeeded, because main releases the table on the strength of it.
  in.tableAttached = true;
  return rriAccessInitEntry(in.initQ, 1, &in.entry, &in.wa);
}

// A failed put returns its code and so ends the program. After a good put the result is 0, yet the
// error record holds the notice of it, which drain reports on its next turn.
ReturnCode dead_letter(Initiator &in, const KJMD &md, const void *data, int32_t length) {
  const ReturnCode rc = rriAddDLQMessage(&in.wa, in.wa.QMgrName, in.initQ, &md, data, length,
                                         KJFB_TM_ERROR, 0);
  if (rc != 0) return rc;
  (void)rrxError(&in.wa.Error, rrcI_MSG_PUT_TO_DLQ, 266, 0, 48, in.initQ, 0, nullptr, 0, nullptr);
  return 0;
}

const char *feedback_word(int32_t feedback) {
  switch (feedback) {
    case 262: return "COMLPETED";
    case 263: return "RETRY";
    case 264: return "FAIL";
    default: return "Unknown";
  }
}

// One message of the queue; non-zero ends the program.
ReturnCode dispatch(Initiator &in, const KJMD &md, const char *data, int32_t length) {
  // The results of the trigger, completion and command handlers are dropped, so one bad message of
  // these kinds does not stop the initiator. Only a failed reread of the settings or a failed
  // dead-letter put gives a non-zero result.
  const int32_t debug = in.debug ? 1 : 0;
  if (std::memcmp(md.Format, KJFMT_TRIGGER, 8) == 0) {
    (void)riiTriggerMessage(&in.wa, &md, data, length, debug);
    return 0;
  }
  if (std::memcmp(md.Format, "KJCHCOM ", 8) == 0) {
    if (in.debug) {
      // The pid text starts at offset 32. The largest message, 852 bytes, leaves 820 characters,
      // and the array has one more for the terminator. The precision bounds the read, as the
      // message data need not end in a zero.
      char pid[kBufferLength - 32 + 1] = "";
      if (length > 32) std::snprintf(pid, sizeof pid, "%.*s", static_cast<int>(length - 32), data + 32);
      std::printf("Completion: '%.20s' Pid(%s) %s\n", length >= 20 ? data : "", pid, feedback_word(md.Feedback));
    }
    (void)riiCompletionMessage(&md, data, length);
    return 0;
  }
  if (std::memcmp(md.Format, KJFMT_ADMIN, 8) == 0) {
    if (in.debug) std::printf("Command:\n");
    (void)rriReadChannelCommand(&in.wa, &md, data, length, debug);
    return 0;
  }
  if (std::memcmp(md.Format, KJFMT_STRING, 8) == 0) {
    if (in.debug) std::printf("String Message.\n");
    // Only the first seven characters count, so text after REFRESH is ignored. A string that
    // starts otherwise falls through to the dead-letter queue.
    if (length >= 7 && std::memcmp(data, "REFRESH", 7) == 0) {
      // Convert too is preset as at start-up, so that a stanza without it reads as on again.
      preset_config(&in.wa.Config);
      const ReturnCode rc = cccGetConfig(in.wa.QMgrName, &in.wa.Config, &in.wa.Error);
      if (rc == 0 && in.debug) std::printf("Reread QM.INI file.\n");
      return rc;
    }
  }
  if (in.debug) std::printf("Unrecognised message.\n");
  return dead_letter(in, md, data, length);
}

// Drains the queue until it is empty (0) or something ends the program.
ReturnCode drain(Initiator &in, int32_t waitMs) {
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Version = KJGMO_VERSION_2;
  // Only the first get waits, for the time the housekeeping allowed. Later ones return at once, so
  // that an empty queue leads straight back to the housekeeping.
  gmo.Options = kFirstGet;
  gmo.WaitInterval = waitMs;
  std::vector<char> buffer(kBufferLength);
  for (;;) {
    // Reports what the housekeeping or the previous message left in the record. The report clears
    // it, so an old error does not become the exit code in main.
    if (in.wa.Error.Code != 0) (void)rrxReportError(in.wa.Subpool, &in.wa.Error, 0);
    // A fresh descriptor for each message: a get fills in the identifiers, and left in place they
    // would restrict the next get to that same message.
    KJMD md = KJMD_DEFAULT;
    md.Version = KJMD_VERSION_2;
    std::memcpy(md.MsgId, KJMI_NONE, sizeof md.MsgId);
    std::memcpy(md.CorrelId, KJCI_NONE, sizeof md.CorrelId);
    int32_t length = 0, cc = 0, rs = 0;
    KJGET(in.wa.Hconn, in.hobj, &md, &gmo, kBufferLength, buffer.data(), &length, &cc, &rs);
    gmo.Options = kNextGet;
    gmo.WaitInterval = 0;
    if (cc != KJCC_OK && in.debug) std::printf("KJGET Returned CompCode(%ld) Reason(%ld)\n", long{cc}, long{rs});
    if (cc == KJCC_OK) {
      if (const ReturnCode rc = dispatch(in, md, buffer.data(), length); rc != 0) return rc;
      continue;
    }
    if (cc == KJCC_WARNING) {
      // The truncated message stays on the queue and length now holds its full size, for example
      // 1000 against the buffer's 852.
      if (rs != KJRC_TRUNCATED_MSG_FAILED) continue;
      // The same message again, into a buffer of its own length.
      std::vector<char> whole;
      try {
        whole.resize(static_cast<size_t>(length));
      } catch (...) {
        (void)rrxError(&in.wa.Error, rrcE_NO_STORAGE, length, 0, 0, nullptr, 0, nullptr, 0, nullptr);
        return in.wa.Error.Code;
      }
      // The get overwrites length, so the buffer's size is kept apart. The descriptor is
      // deliberately not reset here: its identifiers select the same message.
      const int32_t room = length;
      KJGET(in.wa.Hconn, in.hobj, &md, &gmo, room, whole.data(), &length, &cc, &rs);
      if (cc == KJCC_OK)
        if (const ReturnCode rc = dead_letter(in, md, whole.data(), length); rc != 0) return rc;
      // A failed second get goes on to the switch with its own reason. If the message has gone
      // meanwhile, that is simply an empty queue.
      if (cc != KJCC_FAILED) continue;
    }
    switch (rs) {
      case KJRC_NO_MSG_AVAILABLE:
        return 0;
      case KJRC_HOBJ_ERROR:
      case KJRC_OBJECT_CHANGED:
        // The old handle is of no more use, so the queue is opened again and draining goes on,
        // without a wait.
        close_queue(in);
        if (!open_queue(in)) return in.wa.Error.Code;
        continue;
      case KJRC_Q_MGR_QUIESCING:
      case KJRC_Q_MGR_STOPPING:
        (void)rrxError(&in.wa.Error, rrcI_QM_TERMINATING, 0, 0, 48, in.wa.QMgrName, 0, nullptr, 0, nullptr);
        rrxClockSleepMs(kQuiescePauseMs);
        // The record holds the terminating notice, so this is non-zero and ends run as well.
        return in.wa.Error.Code;
      default:
        (void)rrxError(&in.wa.Error, rrcE_KJGET_FAILED, rs, 0, 48, in.wa.QMgrName, 48, in.initQ, 0, nullptr);
        return in.wa.Error.Code;
    }
  }
}

// Alternates housekeeping and draining until one of them returns a non-zero code; there is no
// other way out of the loop.
ReturnCode run(Initiator &in) {
  if (const ReturnCode rc = setup(in); rc != 0) return rc;
  for (;;) {
    int32_t waitMs = 0;
    do {
      // Sets the wait for the next drain. It is repeated while the slot's wake count is not zero,
      // so that the program does not settle into a wait with wakes outstanding.
      if (const ReturnCode rc = riiCheckChannels(&in.wa, in.entry, &waitMs, in.debug ? 1 : 0); rc != 0) return rc;
    } while (in.entry != nullptr && in.entry->WakeCount != 0);
    if (const ReturnCode rc = drain(in, waitMs); rc != 0) return rc;
  }
}

// False means a refused command line: a lone "?", an unknown option, a -d word other than the
// expected one, or operands left over.
bool parse(Initiator &in, int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "?") == 0) return false;
  for (int c; (c = xugGetOpt(argc, argv, "m:q:d:")) != -1;) {
    if (c == 'm') pad48(in.wa.QMgrName, xugoptarg);
    else if (c == 'q') pad48(in.initQ, xugoptarg);
    else if (c == 'd' && xugoptarg != nullptr && std::strcmp(xugoptarg, kDebugWord) == 0) {
      in.debug = true;
      in.wa.Flags |= kDebugFlag;
    } else {
      return false;
    }
  }
  return xugoptind >= argc;
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  static Initiator in;
  // Must come before parse, which writes the queue manager name and the debug flag into the work
  // area. The default queue name is likewise set first, so that -q can replace it.
  rrxInitWorkArea(&in.wa, nullptr);
  preset_config(&in.wa.Config);
  pad48(in.initQ, kDefaultInitQ);
  ReturnCode rc = cccJobStart(kProgram, cccJOB_MONITOR, &in.wa.Error);
  if (rc == 0) {
    if (!parse(in, argc, argv)) {
      (void)rrxError(&in.wa.Error, rrcW_BAD_INIT_PARM_FORMAT, 0, 0, -1, kProgram, 0, nullptr, 0, nullptr);
    } else {
      if (in.debug) std::printf("Channel initiator starting.\n");
      rc = run(in);
    }
  }
  // From here on every path passes through the same release steps, whether the start, the command
  // line or the run failed. The connection goes last because the steps before it still use it.
  close_queue(in);
  // The dead-letter queue's handle stays cached in the work area until here.
  rriFreeQueueArray(&in.wa);
  // The report clears the record: the exit code follows what it held.
  const ReturnCode final = in.wa.Error.Code != 0 ? static_cast<ReturnCode>(in.wa.Error.Code) : rc;
  if (in.wa.Error.Code != 0) (void)rrxReportError(in.wa.Subpool, &in.wa.Error, kErrorLogAndStderr);
  // What this process holds in the status table (its slot, its agent threads' entries) is released
  // while the table is still attached: the job end's own release finds no table after the detach, and the
  // table lives in the connection's subpool, which the disconnect leaves.
  (void)rrxReleaseRQMResource(0, 0);
  // Has to happen before the table is released, since the entry lies in it.
  if (in.entry != nullptr) in.entry->InitQName[0] = 0;
  if (in.tableAttached) (void)rrxReleaseStatusTable(&in.wa);
  // The handle is still -1 if no connection was made.
  if (in.wa.Hconn != -1 && in.ownConnection) {
    KJHCONN hconn = in.wa.Hconn;
    int32_t cc = 0, rs = 0;
    KJDISC(&hconn, &cc, &rs);
  }
  if (in.debug) std::printf("Channel initiator ending.\n");
  return cccJobEnd(kProgram, final);
}
