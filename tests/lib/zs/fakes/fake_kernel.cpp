// The fake kernel of the server-side verbs' tests (fake_kernel.h).
#include "fake_kernel.h"

#include <sys/mman.h>

#include <cstring>

#include <gtest/gtest.h>

#include "persistence_interface.h"
#include "transaction_interface.h"

namespace fake {

// Stands in for the kernel, the persistence layer and the coordinator behind the verbs, logging
// what the entry points are given and answering from a script. All state sits in the one static
// Kernel returned here. An entry point first saves the records and handles it received, then calls
// record(), which logs the call and takes the next scripted answer for its name, and only then
// fills its outputs. That order matters: a test must see what the verb sent, not what the fake
// wrote back. Tests script answers before the verb runs and read the log afterwards.
Kernel &K() {
  static Kernel k;
  return k;
}

// Assigning a fresh Kernel drops the logged calls, unused scripts and saved records together and
// puts nextHandle back to 100. References into the call list that Last() gave out earlier must not
// be used after this.
void Reset() { K() = Kernel{}; }

// Appends, so two scripts for one name answer its next two calls in the order written, while
// scripts for different names do not hold each other up. A script whose call never comes stays
// until Reset() and raises no failure.
void Script(const std::string &name, int32_t compCode, int32_t reason, int32_t result) {
  K().script.push_back({name, Answer{compCode, reason, result}});
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const Call &c : K().calls) names.push_back(c.name);
  return names;
}

// Searches from the newest call back, so of several calls with this name the latest is found. The
// reference points into K().calls and may dangle once another call is recorded, because growing
// the vector can move its elements.
const Call &Last(const std::string &name) {
  static const Call none;
  for (auto it = K().calls.rbegin(); it != K().calls.rend(); ++it)
    if (it->name == name) return *it;
  // ADD_FAILURE is not fatal, so the test goes on with an empty call whose args has no elements to
  // index.
  ADD_FAILURE() << "the kernel was not called with " << name;
  return none;
}

}  // namespace fake

namespace {

using fake::K;

// Records the call and writes its scripted answer; returns the scripted result.
int32_t record(const char *name, std::vector<int64_t> args, int32_t *pCompCode, int32_t *pReason,
               std::string text = {}) {
  K().calls.push_back({name, std::move(args), std::move(text)});
  fake::Answer answer;
  auto &script = K().script;
  // Takes only the first entry for this name. With scripts A, B, A, a call of B uses the second
  // entry and leaves both A answers in order for later calls. Without a match the answer stays all
  // zeros.
  for (auto it = script.begin(); it != script.end(); ++it) {
    if (it->first == name) {
      answer = it->second;
      // Erasing makes the answer good for one call. It also invalidates the iterator, so the break
      // has to follow at once.
      script.erase(it);
      break;
    }
  }
  // Null is allowed for entry points that have no such outputs: tmxRegisterRM and the RMI calls
  // pass null and use the returned result alone.
  if (pCompCode != nullptr) *pCompCode = answer.compCode;
  if (pReason != nullptr) *pReason = answer.reason;
  return answer.result;
}

// Words[0] takes the next serial and the other words stay zero. After Reset() the first handle
// made is 100, the second 101; connections and objects draw from the same counter.
zsqKernelHandle new_handle() {
  zsqKernelHandle h{};
  h.Words[0] = K().nextHandle++;
  return h;
}

int64_t serial(const zsqKernelHandle &h) { return h.Words[0]; }

// Takes exactly length bytes, blanks and NULs included, so a test can tell a blank-padded name
// from a NUL-ended one. The field must really have that many bytes; null gives an empty string.
std::string text(const char *field, size_t length) { return field != nullptr ? std::string(field, length) : ""; }

// Remembers the whole connection handle. A call without a connection, such as
// kpiEnquireTransactions, does not come here and leaves the earlier handle in place.
void passed(zsqKernelHandle hconn) { K().connection = hconn; }

// A kernel that faults: a write to a page nobody may touch.
void fault() {
  // PROT_NONE allows neither reads nor writes, so the store below raises a memory fault in the
  // calling thread. The volatile keeps the compiler from dropping a store whose value nobody
  // reads. If mmap fails, the function returns without a fault.
  void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page != MAP_FAILED) *static_cast<volatile char *>(page) = 1;
}

}  // namespace

extern "C" {

// Joins the three names in fixed widths, 12 + 1 + 28 + 1 + 48 = 90 characters when none is null,
// so each can be found by position. A new handle is made for CompCode 0 or 1; with 2 the caller's
// handle is left alone.
ReturnCode kpiKJCONN(DapContext *, const char userIdentifier[12], uint32_t, const char applName[28], const uint8_t *,
                     int32_t applType, int32_t, const char qmName[48], uint32_t connectValue, uint32_t connectOptions,
                     zsqKernelHandle *pHconn, void *, int32_t *pCompCode, int32_t *pReason) noexcept {
  record("kpiKJCONN", {applType, connectValue, connectOptions}, pCompCode, pReason,
         text(userIdentifier, 12) + "|" + text(applName, 28) + "|" + text(qmName, 48));
  if (*pCompCode == 0 || *pCompCode == 1) *pHconn = new_handle();
  return 0;
}

ReturnCode kpiKJDISC(DapContext *, zsqKernelHandle *pHconn, int32_t commit, int32_t *pCompCode,
                     int32_t *pReason) noexcept {
  passed(*pHconn);
  record("kpiKJDISC", {serial(*pHconn), commit}, pCompCode, pReason);
  return 0;
}

// Both the saved descriptor and the recorded name are taken before the block below overwrites
// ObjectName, so they show what the verb sent.
ReturnCode kpiKJOPEN(DapContext *, zsqKernelHandle hconn, uint32_t connectOptions, KJOD *objDesc, KJOR *, KJRR *,
                     int32_t openOptions, zsqKernelHandle *pHobj, uint32_t *pKind, int32_t *pCount,
                     int32_t *pCompCode, int32_t *pReason) noexcept {
  passed(hconn);
  K().objDesc = *objDesc;
  record("kpiKJOPEN", {serial(hconn), connectOptions, objDesc->ObjectType, openOptions}, pCompCode, pReason,
         text(objDesc->ObjectName, 48));
  if (*pCompCode == 0 || *pCompCode == 1) {
    *pHobj = new_handle();
    *pKind = K().openKind;
    *pCount = K().openCount;
    // Three different counts, so a verb that copies one of them into the wrong field is caught.
    objDesc->KnownDestCount = 3;
    objDesc->UnknownDestCount = 2;
    objDesc->InvalidDestCount = 1;
    // Copies the 10 characters without a terminator, so the rest of the field keeps what the
    // caller put there. The same goes for the 9 characters below: a short blank-padded name stays
    // blank-padded, a longer one would keep its tail.
    std::memcpy(objDesc->ResolvedQName, "RESOLVED.Q", 10);
    std::memcpy(objDesc->ObjectName, "DYNAMIC.Q", 9);
  }
  return 0;
}

// The count is written whatever the scripted CompCode, and the object handle is left unchanged, so
// what a caller's handle looks like after a close is the verb's doing.
ReturnCode kpiKJCLOSE(DapContext *, zsqKernelHandle hconn, zsqKernelHandle *pHobj, int32_t closeOptions,
                      int32_t *pCount, int32_t *pCompCode, int32_t *pReason) noexcept {
  passed(hconn);
  K().object = *pHobj;
  record("kpiKJCLOSE", {serial(hconn), serial(*pHobj), closeOptions}, pCompCode, pReason);
  *pCount = K().closeCount;
  return 0;
}

// The message buffer is an unnamed parameter and is not written: a get that completes reports 5
// bytes of data but supplies none. The saved header is the one from before the message id is
// filled in.
ReturnCode kpiKJGET(DapContext *, zsqKernelHandle hconn, uint32_t connectOptions, zsqKernelHandle hobj,
                    MessageHeader *header, KJGMO *getOpts, int32_t bufferLength, void *, int32_t *pDataLength,
                    int32_t *pCompCode, int32_t *pReason) noexcept {
  passed(hconn);
  K().object = hobj;
  K().header = *header;
  record("kpiKJGET", {serial(hconn), connectOptions, serial(hobj), bufferLength}, pCompCode, pReason);
  // Written for a failed get too, unlike the message id and length below.
  getOpts->MatchOptions = K().getMatchOptions;
  if (*pCompCode == 0 || *pCompCode == 1) {
    std::memcpy(header->MsgDesc.MsgId, "GOT-MESSAGE", 11);
    *pDataLength = 5;
  }
  return 0;
}

ReturnCode kpiBrowseUnlock(DapContext *, zsqKernelHandle hconn, zsqKernelHandle hobj, int32_t *pCompCode,
                           int32_t *pReason) noexcept {
  passed(hconn);
  K().object = hobj;
  record("kpiBrowseUnlock", {serial(hconn), serial(hobj)}, pCompCode, pReason);
  return 0;
}

namespace {
// What a kernel put fills in, for the copy-back tests.
void fill_put(MessageHeader *header, KernelPutOptions *putOpts) {
  std::memcpy(header->MsgDesc.MsgId, "PUT-MESSAGE-ID", 14);
  std::memcpy(header->MsgDesc.UserIdentifier, "kerneluser  ", 12);
  std::memcpy(header->MsgDesc.ReplyToQMgr, "RESOLVED.QMGR", 13);
  // A value of its own, so a test can tell whether ReplyToQ was carried back to the caller.
  std::memcpy(header->MsgDesc.ReplyToQ, "NOT.COPIED.Q", 12);
  header->MsgDesc.MsgFlags = 0x8;
  putOpts->KnownDestCount = 4;
  putOpts->UnknownDestCount = 5;
  putOpts->InvalidDestCount = 6;
  std::memcpy(putOpts->ResolvedQName, "PUT.RESOLVED.Q", 14);
}
}  // namespace

// The header and options are saved before fill_put() changes them in place. With CompCode 0 or 1
// the outputs are filled; with 2 the caller's records stay as they were.
ReturnCode kpiKJPUT(DapContext *, zsqKernelHandle hconn, uint32_t connectOptions, zsqKernelHandle hobj,
                    MessageHeader *header, KernelPutOptions *putOpts, int32_t bufferLength, void *, int32_t *pCompCode,
                    int32_t *pReason, void *, KJRR *) noexcept {
  passed(hconn);
  K().object = hobj;
  K().header = *header;
  K().putOptions = *putOpts;
  record("kpiKJPUT", {serial(hconn), connectOptions, serial(hobj), bufferLength}, pCompCode, pReason);
  if (*pCompCode == 0 || *pCompCode == 1) fill_put(header, putOpts);
  return 0;
}

ReturnCode kpiKJPUT1(DapContext *, zsqKernelHandle hconn, uint32_t connectOptions, char *, char *, int32_t *,
                     KJOD *objDesc, MessageHeader *header, KernelPutOptions *putOpts, int32_t bufferLength, void *,
                     int32_t *pCompCode, int32_t *pReason, KJOR *, void *, KJRR *) noexcept {
  passed(hconn);
  K().objDesc = *objDesc;
  K().header = *header;
  K().putOptions = *putOpts;
  record("kpiKJPUT1", {serial(hconn), connectOptions, objDesc->ObjectType, bufferLength}, pCompCode, pReason,
         text(objDesc->ObjectName, 48));
  if (*pCompCode == 0 || *pCompCode == 1) {
    fill_put(header, putOpts);
    // 7 here against the 4 that fill_put() sets in the put options, so a test sees which of the
    // two records a count was taken from.
    objDesc->KnownDestCount = 7;
  }
  return 0;
}

// Records the counts only. The selector and attribute arrays are neither read nor filled, so the
// fake accepts null for them.
ReturnCode kpiKJINQ(DapContext *, zsqKernelHandle hconn, zsqKernelHandle hobj, int32_t selectorCount, int32_t *,
                    int32_t intAttrCount, int32_t *, int32_t charAttrLength, char *, int32_t *pCompCode,
                    int32_t *pReason) noexcept {
  passed(hconn);
  K().object = hobj;
  record("kpiKJINQ", {serial(hconn), serial(hobj), selectorCount, intAttrCount, charAttrLength}, pCompCode,
         pReason);
  return 0;
}

ReturnCode kpiKJSET(DapContext *, zsqKernelHandle hconn, zsqKernelHandle hobj, int32_t selectorCount, int32_t *,
                    int32_t intAttrCount, int32_t *, int32_t charAttrLength, char *, int32_t *pCompCode,
                    int32_t *pReason) noexcept {
  passed(hconn);
  K().object = hobj;
  record("kpiKJSET", {serial(hconn), serial(hobj), selectorCount, intAttrCount, charAttrLength}, pCompCode,
         pReason);
  return 0;
}

// Returns the scripted result unchanged, apart from the two codes. A missing connection or XID is
// logged as -1: neither of them, with rmid 7, flags 0 and action 4, gives {-1, -1, 7, 0, 4}. An
// XID whose FormatId is -1 looks the same as a null one.
int32_t kpiSyncPoint(DapContext *, zsqKernelHandle *pHconn, XID *xid, int32_t rmid, int32_t flags, int32_t action,
                     int32_t *pCompCode, int32_t *pReason) noexcept {
  if (pHconn != nullptr) passed(*pHconn);
  return record("kpiSyncPoint",
                {pHconn != nullptr ? serial(*pHconn) : -1, xid != nullptr ? xid->FormatId : -1, rmid, flags, action},
                pCompCode, pReason);
}

ReturnCode kpiKJBEGIN(DapContext *, zsqKernelHandle hconn, int32_t count, const int32_t *, XID *, int32_t *,
                      int32_t *, int32_t *pCompCode, int32_t *pReason) noexcept {
  passed(hconn);
  record("kpiKJBEGIN", {serial(hconn), count}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiXAParticipantFailure(DapContext *, zsqKernelHandle hconn, int32_t abandon, int32_t count,
                                   const int32_t *, int32_t *pCompCode, int32_t *pReason) noexcept {
  passed(hconn);
  record("kpiXAParticipantFailure", {serial(hconn), abandon, count}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiTerminate(DapContext *, zsqKernelHandle *pHconn, int32_t *pCompCode, int32_t *pReason) noexcept {
  passed(*pHconn);
  record("kpiTerminate", {serial(*pHconn)}, pCompCode, pReason);
  return 0;
}

// The scripted result becomes the return code, separate from CompCode and Reason, so a test can
// script a store code and completion codes independently.
ReturnCode kpiEnquireTransactions(DapContext *, int32_t zero, int32_t bufferLength, int32_t options, void *,
                                  int32_t *, int32_t *pCompCode, int32_t *pReason) noexcept {
  return static_cast<ReturnCode>(
      record("kpiEnquireTransactions", {zero, bufferLength, options}, pCompCode, pReason));
}

ReturnCode kpiResolveTransaction(DapContext *, zsqKernelHandle hconn, void *, int32_t action, int32_t *pCompCode,
                                 int32_t *pReason) noexcept {
  passed(hconn);
  record("kpiResolveTransaction", {serial(hconn), action}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiInquireResourceMgrs(DapContext *, int32_t bufferLength, void *, int32_t *, int32_t *,
                                  int32_t *pCompCode, int32_t *pReason) noexcept {
  record("kpiInquireResourceMgrs", {bufferLength}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiInquireXATransactions(DapContext *, int32_t bufferLength, void *, int32_t options, int32_t *,
                                    int32_t *, int32_t *pCompCode, int32_t *pReason) noexcept {
  record("kpiInquireXATransactions", {bufferLength, options}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiDeliverOutcome(DapContext *, uint32_t tranHigh, uint32_t tranLow, int32_t outcome, int32_t *pCompCode,
                             int32_t *pReason) noexcept {
  record("kpiDeliverOutcome", {tranHigh, tranLow, outcome}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiResolveXATransactions(DapContext *, int32_t *pCompCode, int32_t *pReason) noexcept {
  record("kpiResolveXATransactions", {}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiSPIAdoptUser(DapContext *, zsqKernelHandle hconn, int32_t flags, UserContext *user, char *,
                           int32_t applType, uint8_t *, int32_t checkWord, int32_t *pCompCode,
                           int32_t *pReason) noexcept {
  passed(hconn);
  record("kpiSPIAdoptUser", {serial(hconn), flags, applType, checkWord}, pCompCode, pReason,
         text(user->UserIdentifier, 12));
  return 0;
}

ReturnCode kpiSetObjectAuthority(DapContext *, zsqKernelHandle hconn, char *, void *, int32_t entityType,
                                 char objectName[48], int16_t objectType, int32_t authority, int32_t *pCompCode,
                                 int32_t *pReason) noexcept {
  passed(hconn);
  record("kpiSetObjectAuthority", {serial(hconn), entityType, objectType, authority}, pCompCode, pReason,
         text(objectName, 48));
  return 0;
}

// The authority comes out as 5 whatever CompCode was scripted.
ReturnCode kpiGetObjectAuthority(DapContext *, zsqKernelHandle hconn, char *, void *, int32_t entityType,
                                 char objectName[48], int16_t objectType, int32_t explicitOnly, int32_t *pAuthority,
                                 int32_t *pCompCode, int32_t *pReason) noexcept {
  passed(hconn);
  record("kpiGetObjectAuthority", {serial(hconn), entityType, objectType, explicitOnly}, pCompCode, pReason,
         text(objectName, 48));
  *pAuthority = 0x5;
  return 0;
}

namespace {
// Shared by the object-selector calls. It saves the whole selector and builds args as connection
// serial, object type, then the caller's own values: an inquire with one of each count gives {100,
// type, 1, 1, 1}. The extra text follows the 48 name characters, so it starts at position 48.
void selected(const char *name, zsqKernelHandle hconn, ObjectSelector *selector, std::vector<int64_t> more,
              int32_t *pCompCode, int32_t *pReason, std::string extra = {}) {
  passed(hconn);
  K().selector = *selector;
  std::vector<int64_t> args{serial(hconn), selector->ObjectType};
  args.insert(args.end(), more.begin(), more.end());
  record(name, std::move(args), pCompCode, pReason, text(selector->ObjectName, 48) + extra);
}
}  // namespace

ReturnCode kpiSPIInq1(DapContext *, zsqKernelHandle hconn, ObjectSelector *selector, int32_t selectorCount,
                      int32_t *, int32_t intAttrCount, int32_t *, int32_t charAttrLength, char *, int32_t *pCompCode,
                      int32_t *pReason) noexcept {
  selected("kpiSPIInq1", hconn, selector, {selectorCount, intAttrCount, charAttrLength}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiSPISet1(DapContext *, zsqKernelHandle hconn, ObjectSelector *selector, int32_t option,
                      int32_t selectorCount, int32_t *, int32_t intAttrCount, int32_t *, int32_t charAttrLength,
                      char *, int32_t *, int32_t *pCompCode, int32_t *pReason) noexcept {
  selected("kpiSPISet1", hconn, selector, {option, selectorCount, intAttrCount, charAttrLength}, pCompCode,
           pReason);
  return 0;
}

ReturnCode kpiSPIDefine(DapContext *, zsqKernelHandle hconn, int32_t option, ObjectSelector *selector,
                        char likeName[48], int32_t selectorCount, int32_t *, int32_t intAttrCount, int32_t *,
                        int32_t charAttrLength, char *, int32_t *, int32_t *pCompCode, int32_t *pReason) noexcept {
  selected("kpiSPIDefine", hconn, selector, {option, selectorCount, intAttrCount, charAttrLength}, pCompCode,
           pReason, "|" + text(likeName, 48));
  return 0;
}

ReturnCode kpiSPIDelete(DapContext *, zsqKernelHandle hconn, ObjectSelector *selector, int32_t option,
                        int32_t *pCompCode, int32_t *pReason) noexcept {
  selected("kpiSPIDelete", hconn, selector, {option}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiSPIPurge(DapContext *, zsqKernelHandle hconn, ObjectSelector *selector, int32_t *pCompCode,
                       int32_t *pReason) noexcept {
  selected("kpiSPIPurge", hconn, selector, {}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiSPIPerf1(DapContext *, zsqKernelHandle hconn, ObjectSelector *selector, PerfRecord *, int32_t *pCompCode,
                       int32_t *pReason) noexcept {
  selected("kpiSPIPerf1", hconn, selector, {}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiSPIRebuildObject(DapContext *, zsqKernelHandle hconn, ObjectSelector *selector, int32_t *pCompCode,
                               int32_t *pReason) noexcept {
  selected("kpiSPIRebuildObject", hconn, selector, {}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiSPIRecordImage(DapContext *, zsqKernelHandle hconn, ObjectSelector *selector, int32_t *pCompCode,
                             int32_t *pReason) noexcept {
  selected("kpiSPIRecordImage", hconn, selector, {}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiSPIInqRealName(DapContext *, zsqKernelHandle hconn, ObjectSelector *selector, char *, int32_t *,
                             char *, int32_t *, char *, int32_t *, int32_t *pCompCode, int32_t *pReason) noexcept {
  selected("kpiSPIInqRealName", hconn, selector, {}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiSPICreateScratchPad(DapContext *, zsqKernelHandle hconn, char name[48], int32_t dataLength,
                                  int32_t records, int32_t *pCompCode, int32_t *pReason) noexcept {
  passed(hconn);
  record("kpiSPICreateScratchPad", {serial(hconn), dataLength, records}, pCompCode, pReason, text(name, 48));
  return 0;
}

ReturnCode kpiSPIDeleteScratchPad(DapContext *, zsqKernelHandle hconn, char name[48], int32_t *pCompCode,
                                  int32_t *pReason) noexcept {
  passed(hconn);
  record("kpiSPIDeleteScratchPad", {serial(hconn)}, pCompCode, pReason, text(name, 48));
  return 0;
}

// Makes a handle even when the scripted open fails, unlike kpiKJOPEN. A verb has to go by CompCode
// and not by whether a handle came back.
ReturnCode kpiSPIOpenScratchPad(DapContext *, zsqKernelHandle hconn, KJOD *objDesc, zsqKernelHandle *pHobj,
                                int32_t *pCompCode, int32_t *pReason) noexcept {
  passed(hconn);
  K().objDesc = *objDesc;
  record("kpiSPIOpenScratchPad", {serial(hconn), objDesc->ObjectType}, pCompCode, pReason,
         text(objDesc->ObjectName, 48));
  *pHobj = new_handle();
  return 0;
}

ReturnCode kpiSPICloseScratchPad(DapContext *, zsqKernelHandle hconn, zsqKernelHandle *pHobj, int32_t *pCompCode,
                                 int32_t *pReason) noexcept {
  passed(hconn);
  K().object = *pHobj;
  record("kpiSPICloseScratchPad", {serial(hconn), serial(*pHobj)}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiSPIQueryScratchPad(DapContext *, zsqKernelHandle hconn, zsqKernelHandle hobj, int32_t options,
                                 int32_t *, void *, int32_t *pCompCode, int32_t *pReason) noexcept {
  passed(hconn);
  K().object = hobj;
  record("kpiSPIQueryScratchPad", {serial(hconn), serial(hobj), options}, pCompCode, pReason);
  return 0;
}

ReturnCode kpiSPIUpdateScratchPad(DapContext *, zsqKernelHandle hconn, zsqKernelHandle hobj, int32_t kind,
                                  int32_t bufferLength, void *, int32_t *pCompCode, int32_t *pReason) noexcept {
  passed(hconn);
  K().object = hobj;
  record("kpiSPIUpdateScratchPad", {serial(hconn), serial(hobj), kind, bufferLength}, pCompCode, pReason);
  return 0;
}

// The fault comes after record(), so the call is already logged and both codes already hold the
// scripted values. A script with reason -1 therefore leaves -1 in *pReason at the moment of the
// trap; any other value read later was put there by the verb.
ReturnCode kpiCreateQM(DapContext *, UserContext *creator, char qmName[48], char *, char *, char *,
                       int32_t triggerInterval, char *, char *, int32_t maxHandles, int32_t maxUncommittedMsgs,
                       int32_t *pCompCode, int32_t *pReason) noexcept {
  record("kpiCreateQM", {triggerInterval, maxHandles, maxUncommittedMsgs}, pCompCode, pReason,
         text(qmName, 48) + "|" + text(creator->UserIdentifier, 12));
  // A test may make the kernel fault here, to show the trap.
  if (*pReason == -1) fault();
  return 0;
}

ReturnCode kpiRemoveQM(DapContext *, char qmName[48], char *, char *, int32_t *pCompCode, int32_t *pReason) noexcept {
  record("kpiRemoveQM", {}, pCompCode, pReason, text(qmName, 48));
  if (*pReason == -1) fault();
  return 0;
}

// Has no completion or reason output: a script's compCode and reason are lost and only its result
// counts.
ReturnCode tmxRegisterRM(DapContext *, int32_t rmid, int32_t flags, XID *, uint32_t appOpens) noexcept {
  return static_cast<ReturnCode>(record("tmxRegisterRM", {rmid, flags, appOpens}, nullptr, nullptr));
}

ReturnCode tmxUnregisterRM(DapContext *, int32_t rmid, int32_t flags) noexcept {
  return static_cast<ReturnCode>(record("tmxUnregisterRM", {rmid, flags}, nullptr, nullptr));
}

ReturnCode apiOpenRMI(DapContext *, char *openString, int32_t rmid, int32_t flags) noexcept {
  return static_cast<ReturnCode>(record("apiOpenRMI", {rmid, flags}, nullptr, nullptr, openString != nullptr ? openString : ""));
}

ReturnCode apiCloseRMI(DapContext *, char *closeString, int32_t rmid, int32_t flags) noexcept {
  return static_cast<ReturnCode>(record("apiCloseRMI", {rmid, flags}, nullptr, nullptr, closeString != nullptr ? closeString : ""));
}

}  // extern "C"
