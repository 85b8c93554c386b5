/*
 * Fakes of the store's numbering and the coordinator's forget record
 * (store_numbering_fakes.h).
 */
#include "store_numbering_fakes.h"

#include "lqm/coordinator/transaction_blocks.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/transactions/unit_of_work.h"

#include <cstdio>
#include <cstring>

namespace kjmtest {
// One record serves every fake below in this process; the fixture's SetUp assigns a fresh one over
// it, so answers and recorded calls do not carry over between tests.
StoreNumberingFakes &StoreNumbering() {
  static StoreNumberingFakes fakes;
  return fakes;
}
}  // namespace kjmtest

using kjmtest::StoreNumbering;

extern "C" ReturnCode apiAllocateTranNum(DapContext *, TranNum *number) noexcept {
  StoreNumbering().calls.push_back("apiAllocateTranNum");
  // A failing answer leaves the caller's number unset and uses up none: the next successful call
  // still hands out the same one.
  if (StoreNumbering().allocate != 0) return StoreNumbering().allocate;
  *number = StoreNumbering().next;
  ++StoreNumbering().next.Low;
  return 0;
}

extern "C" ReturnCode apiTranNumFromXTranid(DapContext *, const XTranid *tranid, TranNum *number) noexcept {
  StoreNumbering().calls.push_back("apiTranNumFromXTranid");
  // The whole structure is the key, zero bytes and anything behind the identifier's used data
  // included, so a test must register exactly the same bytes.
  const std::string key(reinterpret_cast<const char *>(tranid), sizeof *tranid);
  auto found = StoreNumbering().known.find(key);
  if (found == StoreNumbering().known.end()) return arcE_XAER_NOTA;
  *number = found->second;
  return 0;
}

extern "C" ReturnCode apiWriteLogRecord(DapContext *, uint32_t owner, uint32_t type, const XID *xid, uint32_t flags,
                                        uint32_t pieces, const void *const *addresses,
                                        const uint32_t *lengths) noexcept {
  auto &f = StoreNumbering();
  kjmtest::CoordinatorRecord r{owner, type, flags, xid != nullptr, xid != nullptr ? *xid : XID{}, {}};
  for (uint32_t i = 0; i < pieces; ++i)
    r.body.append(static_cast<const char *>(addresses[i]), lengths[i]);
  f.calls.push_back("log " + std::to_string(type));
  // Written before the answer is chosen, so a refused record still shows in the journal and in
  // calls, though not in log. Closing the file each time puts the line on record before the caller
  // goes on.
  if (!f.journal.empty()) {
    if (FILE *j = std::fopen(f.journal.c_str(), "a")) {
      std::fprintf(j, "log 0x%X flags=0x%X\n", type, flags);
      std::fclose(j);
    }
  }
  // Any type other than 0x603 and 0x602 gets the participants answer.
  const ReturnCode rc = type == 0x603u ? f.forget : type == 0x602u ? f.prepareRecord : f.participants;
  if (rc == 0) f.log.push_back(r);
  return rc;
}

extern "C" ReturnCode atmOpenRMI(DapContext *context, const char *, int32_t, int32_t) noexcept {
  StoreNumbering().calls.push_back("atmOpenRMI");
  StoreNumbering().openOptions = context->Options;
  return StoreNumbering().openRMI;
}

extern "C" ReturnCode atmCloseRMI(DapContext *, const char *, int32_t, int32_t) noexcept {
  StoreNumbering().calls.push_back("atmCloseRMI");
  return 0;
}

extern "C" ReturnCode apiEnquireTransactions(DapContext *, uint32_t, uint32_t length, uint32_t options, void *buffer,
                                             int32_t *count) noexcept {
  auto &f = StoreNumbering();
  f.calls.push_back("apiEnquireTransactions");
  f.enquiryLength = length;
  f.enquiryOptions = options;
  // The position lives outside the shared record, so a fresh record does not rewind it; only
  // option 0x10000 does.
  static size_t cursor = 0;
  if ((options & 0x10000u) != 0) cursor = 0;
  *count = 0;
  auto *out = static_cast<XID *>(buffer);
  while (cursor < f.prepared.size() && (static_cast<uint32_t>(*count) + 1) * sizeof(XID) <= length)
    std::memcpy(&out[(*count)++], &f.prepared[cursor++], sizeof(XID));
  // The nonzero code comes together with the last XIDs: with three prepared and room for two, the
  // first call gives two and 0, the second gives one and this code.
  return cursor < f.prepared.size() ? 0 : 0x10807058u;
}
