/*
 * Link fakes of what the coordinator's transaction blocks call in code not
 * built yet: the persistence interface's numbering of the store's branch
 * (apiAllocateTranNum, apiTranNumFromXTranid), the coordinator's log
 * writes (apiWriteLogRecord: each record kept whole, and a line "log 0xTYPE
 * flags=0xF" in the journal file a test names, so that it stands among the
 * test resource manager's calls), the store's open and close of its branch
 * (atmOpenRMI, atmCloseRMI), and its listing of prepared XA branches
 * (apiEnquireTransactions: the XIDs a test puts in, one scan at a time). Each records its call and answers as the test
 * sets it. The record lives in the calling process.
 */
#ifndef KJM_STORE_NUMBERING_FAKES_H
#define KJM_STORE_NUMBERING_FAKES_H

#include <map>
#include <string>
#include <vector>

#include "kernel_interface.h"
#include "lqm/transactions/transaction_identifiers.h"

namespace kjmtest {

struct CoordinatorRecord {
  uint32_t owner, type, flags;
  bool hasXid;
  XID xid;
  std::string body;  // the pieces, back to back
};

struct StoreNumberingFakes {
  std::vector<std::string> calls;
  TranNum next{0, 100};                      // apiAllocateTranNum hands out this, then one more
  ReturnCode allocate = 0;                   // apiAllocateTranNum's answer
  std::map<std::string, TranNum> known;      // apiTranNumFromXTranid: the 148 bytes, as a string, to a number
  ReturnCode forget = 0;                     // apiWriteLogRecord's answer to a forget record (0x603)
  ReturnCode prepareRecord = 0;              // ... to a prepare record (0x602)
  ReturnCode participants = 0;               // ... to a participants record (0x601)
  std::vector<CoordinatorRecord> log;             // the records written with answer 0, in order
  std::string journal;                       // a file that gets a line per record written
  ReturnCode openRMI = 0;                    // atmOpenRMI's answer
  uint32_t openOptions = 0;                  // the context's options atmOpenRMI saw
  std::vector<XID> prepared;                 // apiEnquireTransactions: the store's prepared XA branches
  uint32_t enquiryLength = 0;                // its last buffer length and options
  uint32_t enquiryOptions = 0;
};

StoreNumberingFakes &StoreNumbering();

}  // namespace kjmtest

#endif
