/*
 * rsvkjtrn: settles in-doubt units of work of a running queue manager:
 * commits (-c) or backs out (-b) one that an outside transaction manager
 * left prepared, resolves every one the queue manager coordinates (-a), or
 * tells it the outcome one resource manager reached (-r).
 *
 *   rsvkjtrn -m QueueManagerName (-a | (-b | -c | -r RMId) High,Low)
 *   rsvkjtrn ?                                 the usage alone
 *
 * A unit of work is named by the two words of its number as dspkjtrn shows
 * them, decimal, separated by a comma and nothing else; each must fit 32
 * bits (a larger value would name another unit of work). RMId is decimal,
 * 0x hexadecimal or 0 octal. A refused command line changes nothing.
 *
 * Exit status: the final code through zutMapRCTo8bit (0 settled). Messages
 * on standard error. Single-threaded.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_messages.h"
#include "exit_codes.h"
#include "stanza_files.h"
#include "transaction_commands.h"

namespace {

constexpr const char *kLetters = "m:r:abc";
constexpr ReturnCode kArgumentCount = 0x20007965;
constexpr uint16_t kFunction = 106;  // zslGetRSVArgs

enum Action : uint32_t { kAll = 1, kBackOut = 2, kCommit = 4, kDeliver = 8 };

struct RsvArgs {
  uint32_t Action = 0;
  uint32_t High = 0, Low = 0;
  int32_t Rmid = 0;
  const char *QMgrName = nullptr;
};

// One unsigned decimal 32-bit word, as strtoul reads it, ending at *end.
bool read_word(const char *text, char **end, uint32_t *value) {
  if (*text < '0' || *text > '9') return false;  // strtoul would take a sign or blanks
  errno = 0;
  const unsigned long v = std::strtoul(text, end, 10);
  if (errno != 0 || v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// "High,Low" and nothing after it.
bool read_transaction(const char *text, RsvArgs *a) {
  char *end = nullptr;
  if (!read_word(text, &end, &a->High) || *end != ',') return false;
  return read_word(end + 1, &end, &a->Low) && *end == '\0';
}

ReturnCode argument_count() {
  (void)oooDisplayMessage(kArgumentCount, xcsInserts());
  return lrcE_CSPRC_INVALID_ARGUMENTS;
}

ReturnCode bad_argument(const char *word, const char *program) {
  (void)oooDisplayMessage(lrcE_CSPRC_BAD_ARGUMENT, xcsInserts(0, 0, word, program));
  return lrcE_CSPRC_INVALID_ARGUMENTS;
}

ReturnCode zslGetRSVArgs(int argc, char *const argv[], RsvArgs *a, const char *program) {
  xugoptind = 1;
  int actions = 0, rOptions = 0, mOptions = 0;
  for (int before = 1, c; (c = xugGetOpt(argc, argv, kLetters)) != -1; before = xugoptind) {
    switch (c) {
      case 'a':
      case 'b':
      case 'c':
        a->Action = c == 'a' ? kAll : c == 'b' ? kBackOut : kCommit;
        ++actions;
        break;
      case 'r': {
        a->Action = kDeliver;
        ++actions;
        ++rOptions;
        if (xugoptarg[0] == '-') return bad_argument("r", program);
        char *end = nullptr;
        errno = 0;
        const long v = std::strtol(xugoptarg, &end, 0);
        // An identifier that does not read whole, or does not fit, names no resource manager.
        if (errno != 0 || end == xugoptarg || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
          return bad_argument("r", program);
        a->Rmid = static_cast<int32_t>(v);
        break;
      }
      case 'm':
        if (xugoptarg[0] == '-' || std::strlen(xugoptarg) > zutQM_NAME_LENGTH) return lrcE_Q_MGR_NAME_ERROR;
        a->QMgrName = xugoptarg;
        ++mOptions;
        break;
      default:
        return bad_argument(argv[before < argc ? before : argc - 1], program);
    }
  }
  if (mOptions != 1 || actions != 1 || rOptions > 1) return argument_count();
  const int operands = argc - xugoptind;
  if (a->Action == kAll) return operands == 0 ? 0 : argument_count();
  if (operands != 1 || !read_transaction(argv[xugoptind], a)) return argument_count();
  return 0;
}

// The command's code for a failed resolution's reason.
ReturnCode resolve_failure(int32_t reason, const char qm[zutQM_NAME_LENGTH]) {
  switch (reason) {
    case lpiRC_INDOUBTS_REMAIN:
      return zrc_CSPRC_INDOUBTS_REMAIN;
    case lpiRC_RM_NOT_KNOWN:
      return zrc_CSPRC_RM_NOT_KNOWN;
    case lpiRC_RM_BAD_STATE:
      return zrc_CSPRC_RM_BAD_STATE;
    case lpiRC_TRAN_NOT_KNOWN:
    case 0x7057:
      return zrc_CSPRC_TRAN_NOT_KNOWN;
    case 2162:
      return 0x20800872;
    case KJRC_CONNECTION_BROKEN:
    case KJRC_UNEXPECTED_ERROR:
      return lrcE_UNEXPECTED_ERROR;
    default:
      xcsFFST(zsl::kControlComponent, kFunction, 2, static_cast<uint32_t>(reason),
              xcsInserts(static_cast<uint32_t>(reason), 0, "Unknown error resolving transactions for QMGR"),
              xcsDumpList({{"QMgrName", qm, zutQM_NAME_LENGTH}}), 0, 0);
      return lrcE_UNEXPECTED_ERROR;
  }
}

ReturnCode resolve(const RsvArgs &a, ReturnCode *success) {
  zsl::Connection c;
  ReturnCode rc = zsl::connect(a.QMgrName, nullptr, &c);
  if (rc == lpiRC_CSPRC_UNEXPECTED_ERROR)
    xcsFFST(zsl::kControlComponent, kFunction, 1, static_cast<uint32_t>(c.Reason),
            xcsInserts(static_cast<uint32_t>(c.Reason), static_cast<uint32_t>(c.CompCode), "Error in KJCONN to QMGR"),
            xcsDumpList({{"QMgrName", c.QMgr, zutQM_NAME_LENGTH}}), 0, 0);
  if (rc != 0) return rc;
  int32_t compCode = 0, reason = 0;
  switch (a.Action) {
    case kAll:
      lpiSPIResolveXATransactions(c.Hconn, &compCode, &reason);
      *success = zrc_CSPRC_ALL_RESOLVED;
      break;
    case kBackOut:
    case kCommit: {
      // The unit of work named by one record: "LIBR", field mask 4 (TranNum), its length, high, low.
      struct {
        char StrucId[4];
        uint32_t Mask, Length, High, Low;
      } record = {{'L', 'I', 'B', 'R'}, 4, 8, a.High, a.Low};
      static_assert(sizeof record == 20, "the resolve record");
      lpiSPIResolveTransaction(c.Hconn, &record, a.Action == kCommit ? 4 : 5, &compCode, &reason);
      *success = a.Action == kCommit ? zrc_CSPRC_COMMITTED : zrc_CSPRC_BACKED_OUT;
      break;
    }
    default:
      lpiSPIDeliverOutcome(c.Hconn, a.High, a.Low, a.Rmid, &compCode, &reason);
      *success = zrc_CSPRC_DELIVERED;
      break;
  }
  rc = compCode != 0 ? resolve_failure(reason, c.QMgr) : 0;
  zsl::disconnect(&c, rc);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool started = false;
  ReturnCode rc = zsl::start_services(&started);
  const char *program = argc > 0 ? argv[0] : "rsvkjtrn";
  if (rc == 0 && argc == 2 && std::strcmp(argv[1], "?") == 0) {
    (void)oooDisplayMessage(zrcCSP_RSVKJTRN_USAGE, xcsInserts());
  } else {
    RsvArgs args;
    ReturnCode success = 0;
    if (rc == 0) rc = zslGetRSVArgs(argc, argv, &args, program);
    if (rc == 0) rc = resolve(args, &success);
    (void)oooDisplayMessage(rc != 0 ? rc : success, xcsInserts(rc));
    if (rc == lrcE_CSPRC_INVALID_ARGUMENTS) (void)oooDisplayMessage(zrcCSP_RSVKJTRN_USAGE, xcsInserts());
  }
  return zsl::end_services(started, rc);
}
