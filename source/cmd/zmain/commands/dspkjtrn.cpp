/*
 * dspkjtrn: lists the in-doubt units of work of a running queue manager:
 * those an outside transaction manager coordinates that the queue manager
 * has prepared (-e), and the global units of work the queue manager itself
 * coordinates (-i); both without either option.
 *
 *   dspkjtrn [-m QueueManagerName] [-e] [-i]
 *   dspkjtrn ?                                 the usage alone
 *
 * Each unit of work is a block of lines on standard output: its number, its
 * XID and, for an internal one, the state of each resource manager. Reads
 * only; changes nothing. Options are separate words (-ei is refused).
 *
 * Exit status: the final code through zutMapRCTo8bit (0 listed; none in doubt
 * is the warning AKJ7066). Messages on standard error. Single-threaded.
 */
#include <cstdio>
#include <cstring>
#include <vector>

#include "command_messages.h"
#include "exit_codes.h"
#include "stanza_files.h"
#include "transaction_commands.h"

namespace {

constexpr const char *kLetters = "m:ei";
constexpr ReturnCode kArgumentCount = 0x20007965;
constexpr uint32_t kListExternal = 0x1u, kListInternal = 0x2u;

// The external listing: TranNum and XID of prepared units, no length words, from the start on the first call.
constexpr int32_t kExternalOptions = 0x96;
constexpr int32_t kFromTheStart = 0x10000;
constexpr size_t kListHeader = 16;
constexpr size_t kExternalRecord = 8 + zsl::kXidLength;
constexpr size_t kBatch = 5;
static_assert(kListHeader + kBatch * kExternalRecord == 756, "the external listing's buffer");

constexpr size_t kXARecordFixed = 156;
constexpr size_t kRMEntry = 36;
constexpr size_t kRMBuffer = 144;

struct DspTrnArgs {
  uint32_t Lists = 0;
  const char *QMgrName = nullptr;
};

ReturnCode zslGetDSPKJTRNArgs(int argc, char *const argv[], DspTrnArgs *a, const char *program) {
  xugoptind = 1;
  int words = 0;  // the argument words the options took
  for (int before = 1, c; (c = xugGetOpt(argc, argv, kLetters)) != -1; before = xugoptind) {
    switch (c) {
      case 'm':
        if (xugoptarg[0] == '-' || std::strlen(xugoptarg) > zutQM_NAME_LENGTH) return lrcE_Q_MGR_NAME_ERROR;
        a->QMgrName = xugoptarg;
        // A name in a word of its own is a second word; one joined to -m is not.
        words += xugoptarg == argv[xugoptind - 1] ? 2 : 1;
        break;
      case 'e':
        a->Lists |= kListExternal;
        ++words;
        break;
      case 'i':
        a->Lists |= kListInternal;
        ++words;
        break;
      default:
        (void)oooDisplayMessage(lrcE_CSPRC_BAD_ARGUMENT,
                                xcsInserts(0, 0, argv[before < argc ? before : argc - 1], program));
        return lrcE_CSPRC_INVALID_ARGUMENTS;
    }
  }
  if (words != argc - 1) {
    (void)oooDisplayMessage(kArgumentCount, xcsInserts());
    return lrcE_CSPRC_INVALID_ARGUMENTS;
  }
  if (a->Lists == 0) a->Lists = kListExternal | kListInternal;
  return 0;
}

constexpr uint16_t kFunction = 104;  // zslDisplayTransactions

ReturnCode zslDumpTransactionInfo(const uint32_t number[2], const XID &xid) {
  if (ReturnCode rc = zsl::print_message(zrc_CSPRC_TRAN_DETAILS_HEADER, xcsInserts(number[0], number[1]), kFunction))
    return rc;
  zsl::print_xid(xid);
  std::printf("\n");
  return 0;
}

ReturnCode zslDumpResourceMgrsInfo(uint32_t count, const uint8_t *entries) {
  for (uint32_t i = 0; i < count; ++i) {
    char name[33] = {};
    int32_t rmid = 0;
    std::memcpy(name, entries + i * kRMEntry, 32);
    std::memcpy(&rmid, entries + i * kRMEntry + 32, 4);
    for (size_t n = std::strlen(name); n > 0 && name[n - 1] == ' ';) name[--n] = '\0';
    if (ReturnCode rc = zsl::print_message(zrc_CSPRC_RM_NAME, xcsInserts(static_cast<uint32_t>(rmid), 0, name),
                                           kFunction))
      return rc;
  }
  std::printf("\n");
  return 0;
}

ReturnCode zslDumpXATransactionInfo(const uint8_t *record, uint32_t rmCount) {
  uint32_t number[2];
  XID xid;
  uint32_t flag = 0;
  std::memcpy(number, record + 4, sizeof number);
  std::memcpy(&xid, record + 12, sizeof xid);
  std::memcpy(&flag, record + 152, sizeof flag);
  const ReturnCode head = flag != 0 ? zrc_CSPRC_TRAN_DETAILS_HEAD_ERR : zrc_CSPRC_TRAN_DETAILS_HEADER;
  if (ReturnCode rc = zsl::print_message(head, xcsInserts(number[0], number[1]), kFunction)) return rc;
  zsl::print_xid(xid);
  for (uint32_t i = 0; i < rmCount; ++i) {
    uint32_t entry[2];
    std::memcpy(entry, record + kXARecordFixed + 8 * i, sizeof entry);
    ReturnCode line = 0;
    switch (entry[1]) {
      case 2: line = zrc_CSPRC_RM_PARTICIPATED; break;
      case 3: line = zrc_CSPRC_RM_PREPARED; break;
      case 4: line = zrc_CSPRC_RM_COMMITTED; break;
      case 5: line = zrc_CSPRC_RM_ROLLED_BACK; break;
      default: break;
    }
    if (line != 0)
      if (ReturnCode rc = zsl::print_message(line, xcsInserts(entry[0]), kFunction)) return rc;
  }
  std::printf("\n");
  return 0;
}

// A listing call's end: the list is done (*done) at end of list; a failure other than that is 0x20800893.
ReturnCode list_result(int32_t compCode, int32_t reason, bool *done) {
  *done = compCode != 0;
  if (compCode != 0 && reason != lpiRC_END_OF_LIST) return lrcE_UNEXPECTED_ERROR;
  return 0;
}

ReturnCode zslDisplayExtTransactions(KJHCONN hconn, bool *none) {
  std::vector<uint8_t> buffer(kListHeader + kBatch * kExternalRecord);
  uint32_t listed = 0;
  for (bool first = true, done = false; !done; first = false) {
    int32_t count = 0, compCode = 0, reason = 0;
    lpiSPIEnquireTransactions(hconn, static_cast<int32_t>(buffer.size()),
                              kExternalOptions | (first ? kFromTheStart : 0), buffer.data(), &count, &compCode,
                              &reason);
    if (ReturnCode rc = list_result(compCode, reason, &done)) return rc;
    if (count < 0 || static_cast<size_t>(count) > kBatch) return lrcE_UNEXPECTED_ERROR;
    for (int32_t i = 0; i < count; ++i) {
      const uint8_t *record = buffer.data() + kListHeader + static_cast<size_t>(i) * kExternalRecord;
      uint32_t number[2];
      XID xid;
      std::memcpy(number, record, sizeof number);
      std::memcpy(&xid, record + 8, sizeof xid);
      if (ReturnCode rc = zslDumpTransactionInfo(number, xid)) return rc;
    }
    listed += static_cast<uint32_t>(count);
  }
  *none = listed == 0;
  return 0;
}

ReturnCode zslDisplayIntTransactions(KJHCONN hconn, bool *none) {
  std::vector<uint8_t> rms(kRMBuffer);
  int32_t rmCount = 0, required = 0, compCode = 0, reason = 0;
  lpiSPIInquireResourceMgrs(hconn, static_cast<int32_t>(rms.size()), rms.data(), &rmCount, &required, &compCode,
                            &reason);
  if (compCode != 0 && reason == lpiRC_BUFFER_TOO_SMALL && required > 0) {
    rms.assign(static_cast<size_t>(required), 0);
    lpiSPIInquireResourceMgrs(hconn, required, rms.data(), &rmCount, &required, &compCode, &reason);
  }
  if (compCode != 0 || rmCount < 0 || static_cast<size_t>(rmCount) * kRMEntry > rms.size())
    return lrcE_UNEXPECTED_ERROR;
  const size_t recordLength = kXARecordFixed + 8 * static_cast<size_t>(rmCount);
  std::vector<uint8_t> buffer(kBatch * recordLength);
  uint32_t listed = 0;
  for (bool first = true, done = false; !done; first = false) {
    int32_t entries = 0, records = 0;
    lpiSPIInquireXATransactions(hconn, static_cast<int32_t>(buffer.size()), buffer.data(), first ? 1 : 0, &entries,
                                &records, &compCode, &reason);
    if (ReturnCode rc = list_result(compCode, reason, &done)) return rc;
    if (records < 0 || static_cast<size_t>(records) > kBatch || (records > 0 && entries != rmCount))
      return lrcE_UNEXPECTED_ERROR;
    if (first && records > 0)
      if (ReturnCode rc = zslDumpResourceMgrsInfo(static_cast<uint32_t>(rmCount), rms.data())) return rc;
    for (int32_t i = 0; i < records; ++i)
      if (ReturnCode rc = zslDumpXATransactionInfo(buffer.data() + static_cast<size_t>(i) * recordLength,
                                                   static_cast<uint32_t>(rmCount)))
        return rc;
    listed += static_cast<uint32_t>(records);
  }
  *none = listed == 0;
  return 0;
}

ReturnCode display_transactions(const DspTrnArgs &a) {
  zsl::Connection c;
  ReturnCode rc = zsl::connect(a.QMgrName, nullptr, &c);
  if (rc != 0) return rc;
  bool externalNone = true, internalNone = true;
  if ((a.Lists & kListExternal) != 0) rc = zslDisplayExtTransactions(c.Hconn, &externalNone);
  if (rc == 0 && (a.Lists & kListInternal) != 0) rc = zslDisplayIntTransactions(c.Hconn, &internalNone);
  std::fflush(stdout);
  if (rc == 0 && externalNone && internalNone) rc = zrc_CSPRC_NO_TRANSACTIONS;
  zsl::disconnect(&c, rc);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool started = false;
  ReturnCode rc = zsl::start_services(&started);
  const char *program = argc > 0 ? argv[0] : "dspkjtrn";
  if (rc == 0 && argc >= 2 && std::strcmp(argv[1], "?") == 0) {
    (void)oooDisplayMessage(zrcCSP_DSPKJTRN_USAGE, xcsInserts());
  } else {
    DspTrnArgs args;
    if (rc == 0) rc = zslGetDSPKJTRNArgs(argc, argv, &args, program);
    if (rc == 0) rc = display_transactions(args);
    if (rc != 0) {
      (void)oooDisplayMessage(rc, xcsInserts(rc));
      if (rc == lrcE_CSPRC_INVALID_ARGUMENTS) (void)oooDisplayMessage(zrcCSP_DSPKJTRN_USAGE, xcsInserts());
    }
  }
  return zsl::end_services(started, rc);
}
