/*
 * Link fakes of what the coordinator's transaction blocks call in code not
 * built yet: the persistence interface's numbering of the store's branch
 * (apiAllocateTranNum, apiTranNumFromXTranid) and the coordinator's forget
 * record (tmiLogForget), and the store's open and close of its branch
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

struct StoreNumberingFakes {
  std::vector<std::string> calls;
  TranNum next{0, 100};                      // apiAllocateTranNum hands out this, then one more
  ReturnCode allocate = 0;                   // apiAllocateTranNum's answer
  std::map<std::string, TranNum> known;      // apiTranNumFromXTranid: the 148 bytes, as a string, to a number
  ReturnCode forget = 0;                     // tmiLogForget's answer
  ReturnCode openRMI = 0;                    // atmOpenRMI's answer
  uint32_t openOptions = 0;                  // the context's options atmOpenRMI saw
  std::vector<XID> prepared;                 // apiEnquireTransactions: the store's prepared XA branches
  uint32_t enquiryLength = 0;                // its last buffer length and options
  uint32_t enquiryOptions = 0;
};

StoreNumberingFakes &StoreNumbering();

}  // namespace kjmtest

#endif
