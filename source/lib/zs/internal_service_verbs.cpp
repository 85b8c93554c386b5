/*
 * The internal-service verbs (internal_service_verbs.h) other than the
 * scratch pads: objects named by a selector, transactions, identity and
 * authority, and the creation and deletion of a queue manager.
 *
 * Records: none of its own; it reads the connection table (locked inside
 * connection_tables) and copies what it checks. No lock is held across a
 * kernel call.
 *
 * Creation and deletion run the kernel under a recovery point set in a
 * function of its own, so that nothing of the verb's frame is live across the
 * long jump; what a fault leaves in the half-made store is the kernel's to
 * repair when the command is run again.
 */
#include <csetjmp>
#include <cstring>

#include "ffst.h"
#include "internal_service_verbs.h"
#include "recovery.h"
#include "trace.h"

#include "call_check_helpers.h"

using namespace zsqcc;

namespace {

// The single-object verbs' selector rules: identifier and version, then the
// name; the copy the kernel gets has its user field blank-padded when padUser.
void check_named_selector(const ObjectSelector *selector, ObjectSelector *copy, bool padUser, int32_t *pCompCode,
                          int32_t *pReason) {
  // The whole selector is copied before any test, so the bytes that pass the checks are the bytes
  // the kernel later gets, and the padding below never touches the caller's structure. The copy is
  // filled even when a check then fails; callers go by CompCode, not by its contents.
  std::memcpy(copy, selector, sizeof *copy);
  check_selector_identity(copy, pCompCode, pReason);
  // Each step waits for CompCode 0, so a selector with both a bad identifier and a bad name keeps
  // the reason of the identifier check.
  if (*pCompCode == 0) check_object_name(copy->ObjectName, 0, KJRC_UNKNOWN_OBJECT_NAME, pCompCode, pReason);
  if (*pCompCode == 0 && padUser)
    zutBlankPad(copy->AlternateUser.UserIdentifier, sizeof copy->AlternateUser.UserIdentifier);
}

// The attribute and definition path of the selector verbs, kinds 2 to 6.
int32_t selector_verb(DapContext *context, uint32_t kind, uint32_t hconn, const ObjectSelector *selector,
                      int32_t option, const char *likeName, int32_t selectorCount, int32_t *selectors,
                      int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                      int32_t *attrErrors, int32_t *pCompCode, int32_t *pReason) {
  *pCompCode = 0;
  *pReason = 0;
  // The pointer is used only while CompCode is still 0; after a failed verification nothing but
  // the mapping of the codes follows.
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  // The object is named by the selector, so zsqHANDLE_NONE stands where an object handle would go.
  // The selector is passed on as the caller gave it: unlike the single-object verbs below, this
  // path neither copies nor checks it here.
  if (*pCompCode == 0)
    zsqInqSetDef(context, kind, pcd, zsqHANDLE_NONE, selector, option, likeName, selectorCount, selectors,
                 intAttrCount, intAttrs, charAttrLength, charAttrs, attrErrors, own_qm_name(), pCompCode, pReason);
  // Runs on both paths, after a failed connection check as well as after the call. It may rewrite
  // both codes, so the reason must be read after it, not saved before.
  map_stop_codes(pCompCode, pReason);
  return *pReason;
}

// Chooses both the trace identifier and the kernel call in media_verb. That function tests for
// Rebuild alone and treats anything else as Image, so a third value would need branches of its own
// in both places.
enum class Media { Rebuild, Image };

// Rebuild object and record image: the named selector checked, then the kernel's media verb. The
// kernel's verbs are called, never taken by address: the library loads before the kernel joins it.
int32_t media_verb(Media verb, DapContext *context, uint32_t hconn, const ObjectSelector *selector,
                   int32_t *pCompCode, int32_t *pReason) {
  // Worked out once so that the entry and exit traces carry the same identifier; the two exported
  // verbs do no tracing themselves.
  const FunctionId fid = verb == Media::Rebuild ? KJFN_zsqSPIRebuildObject : KJFN_zsqSPIRecordImage;
  xtrFNC_ENTRY(fid);
  *pCompCode = 0;
  *pReason = 0;
  // Stays uninitialised when the connection check fails, because check_named_selector is then
  // skipped. The CompCode tests on both kernel calls keep it from being read in that state.
  ObjectSelector copy;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  // With padUser false the alternate user field reaches the kernel exactly as the caller filled
  // it, unlike in zsqSPIInqRealName and zsqSPIPerf1, which pad it.
  if (*pCompCode == 0) check_named_selector(selector, &copy, false, pCompCode, pReason);
  // CompCode is tested again in the else branch: a plain else would record an image after a failed
  // check, since the first condition is false then too.
  if (*pCompCode == 0 && verb == Media::Rebuild)
    kpiSPIRebuildObject(context, pcd->KernelConnection, &copy, pCompCode, pReason);
  else if (*pCompCode == 0)
    kpiSPIRecordImage(context, pcd->KernelConnection, &copy, pCompCode, pReason);
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(fid, *pReason);
  return *pReason;
}

}  // namespace

// The only one of the five selector_verb callers that passes a likeName. With zsqSPISet1 it is
// also one of the two that pass attrErrors; the others give a null pointer there.
extern "C" int32_t zsqSPIDefine(DapContext *context, uint32_t hconn, int32_t option, const ObjectSelector *selector,
                                const char likeName[48], int32_t selectorCount, int32_t *selectors,
                                int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                                int32_t *attrErrors, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIDefine);
  int32_t reason = selector_verb(context, zsqINQSET_DEFINE, hconn, selector, option, likeName, selectorCount,
                                 selectors, intAttrCount, intAttrs, charAttrLength, charAttrs, attrErrors, pCompCode,
                                 pReason);
  xtrFNC_EXIT(KJFN_zsqSPIDefine, reason);
  return reason;
}

// Names an object and an option but no attributes, so every attribute count and length is 0 and
// its array null. A change to selector_verb's parameter list must keep these pairs together.
extern "C" int32_t zsqSPIDelete(DapContext *context, uint32_t hconn, const ObjectSelector *selector, int32_t option,
                                int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIDelete);
  int32_t reason = selector_verb(context, zsqINQSET_DELETE, hconn, selector, option, nullptr, 0, nullptr, 0,
                                 nullptr, 0, nullptr, nullptr, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIDelete, reason);
  return reason;
}

// Takes no option from its caller and passes 0 in that position; otherwise it follows the same
// route as zsqSPIDelete, told apart by the kind alone.
extern "C" int32_t zsqSPIPurge(DapContext *context, uint32_t hconn, const ObjectSelector *selector,
                               int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIPurge);
  int32_t reason = selector_verb(context, zsqINQSET_PURGE, hconn, selector, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                 nullptr, nullptr, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIPurge, reason);
  return reason;
}

// The caller has no option and no per-attribute error array to give, so 0 and a null pointer go
// down in their places, while the selector and attribute arrays pass through unchanged.
extern "C" int32_t zsqSPIInq1(DapContext *context, uint32_t hconn, const ObjectSelector *selector,
                              int32_t selectorCount, int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                              int32_t charAttrLength, char *charAttrs, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIInq1);
  int32_t reason = selector_verb(context, zsqINQSET_INQUIRE, hconn, selector, 0, nullptr, selectorCount, selectors,
                                 intAttrCount, intAttrs, charAttrLength, charAttrs, nullptr, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIInq1, reason);
  return reason;
}

extern "C" int32_t zsqSPISet1(DapContext *context, uint32_t hconn, const ObjectSelector *selector, int32_t option,
                              int32_t selectorCount, int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                              int32_t charAttrLength, char *charAttrs, int32_t *attrErrors, int32_t *pCompCode,
                              int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPISet1);
  int32_t reason = selector_verb(context, zsqINQSET_SET, hconn, selector, option, nullptr, selectorCount, selectors,
                                 intAttrCount, intAttrs, charAttrLength, charAttrs, attrErrors, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPISet1, reason);
  return reason;
}

// Repeats the steps of check_named_selector instead of calling it, because the object type has to
// be tested between the identity and the name. A selector with a wrong type and a bad name
// therefore answers KJRC_OBJECT_TYPE_ERROR.
extern "C" int32_t zsqSPIPerf1(DapContext *context, uint32_t hconn, const ObjectSelector *selector, PerfRecord *perf,
                               int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIPerf1);
  *pCompCode = 0;
  *pReason = 0;
  ObjectSelector copy;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0) {
    std::memcpy(&copy, selector, sizeof copy);
    check_selector_identity(&copy, pCompCode, pReason);
    if (*pCompCode == 0 && copy.ObjectType != apiOT_LOCAL_QUEUE) fail(pCompCode, pReason, KJRC_OBJECT_TYPE_ERROR);
    if (*pCompCode == 0) check_object_name(copy.ObjectName, 0, KJRC_UNKNOWN_OBJECT_NAME, pCompCode, pReason);
    if (*pCompCode == 0) {
      zutBlankPad(copy.AlternateUser.UserIdentifier, sizeof copy.AlternateUser.UserIdentifier);
      // The caller must fill in the identifier and version of the record before the call. The
      // version has to match exactly, not fall in a range, and the test comes last, so any
      // selector fault is reported first. The record itself is not copied: the kernel gets the
      // caller's own.
      if (std::memcmp(perf->StrucId, zsqPERF_RECORD_EYE, 4) != 0 || perf->Version != zsqPERF_RECORD_VERSION)
        fail(pCompCode, pReason, lpiRC_PERF_DATA_ERROR);
    }
  }
  // Tested once more outside the block, because the record check just above can fail after the
  // last test inside it.
  if (*pCompCode == 0) kpiSPIPerf1(context, pcd->KernelConnection, &copy, perf, pCompCode, pReason);
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIPerf1, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPIRebuildObject(DapContext *context, uint32_t hconn, const ObjectSelector *selector,
                                       int32_t *pCompCode, int32_t *pReason) noexcept {
  return media_verb(Media::Rebuild, context, hconn, selector, pCompCode, pReason);
}

extern "C" int32_t zsqSPIRecordImage(DapContext *context, uint32_t hconn, const ObjectSelector *selector,
                                     int32_t *pCompCode, int32_t *pReason) noexcept {
  return media_verb(Media::Image, context, hconn, selector, pCompCode, pReason);
}

extern "C" int32_t zsqSPIInqRealName(DapContext *context, uint32_t hconn, const ObjectSelector *selector,
                                     char *name1, int32_t *pLength1, char *name2, int32_t *pLength2, char *kind,
                                     int32_t *pKindLength, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIInquireRealName);
  *pCompCode = 0;
  *pReason = 0;
  ObjectSelector copy;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  // padUser is true here, so the kernel sees a blank-padded alternate user while the caller's
  // selector stays as it was.
  if (*pCompCode == 0) check_named_selector(selector, &copy, true, pCompCode, pReason);
  // The names, the kind and their lengths are handed straight to the kernel. When a check has
  // failed this verb writes none of them, so the caller must look at CompCode before using them.
  if (*pCompCode == 0)
    kpiSPIInqRealName(context, pcd->KernelConnection, &copy, name1, pLength1, name2, pLength2, kind, pKindLength,
                      pCompCode, pReason);
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIInquireRealName, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPIInqKJName(DapContext *, void *, void *, void *, void *, void *, void *, void *, void *,
                                   int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIInquireKJName);
  fail(pCompCode, pReason, KJRC_UNEXPECTED_ERROR);
  xtrFNC_EXIT(KJFN_zsqSPIInquireKJName, 0);
  return 0;
}

// ---- transactions ---------------------------------------------------------------------

extern "C" int32_t zsqSPIEnquireTransactions(DapContext *context, int32_t bufferLength, int32_t options,
                                             void *buffer, int32_t *pDataLength, int32_t *pCompCode,
                                             int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIEnquireTransactions);
  *pCompCode = 0;
  *pReason = 0;
  // This verb takes no connection handle, so there is nothing to verify and the kernel is called
  // unconditionally with the context. The same holds for the resource manager, XA and outcome
  // verbs below.
  kpiEnquireTransactions(context, 0, bufferLength, options, buffer, pDataLength, pCompCode, pReason);
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIEnquireTransactions, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPIResolveTransaction(DapContext *context, uint32_t hconn, void *transaction, int32_t action,
                                            int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIResolveTransaction);
  *pCompCode = 0;
  *pReason = 0;
  // Unlike the enquiry above, resolving acts for one connection: the kernel needs the
  // KernelConnection held in the verified entry, so a bad handle ends the verb before the
  // transaction is touched.
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0)
    kpiResolveTransaction(context, pcd->KernelConnection, transaction, action, pCompCode, pReason);
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIResolveTransaction, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPIInquireResourceMgrs(DapContext *context, int32_t bufferLength, void *buffer,
                                             int32_t *pDataLength, int32_t *pRequiredLength, int32_t *pCompCode,
                                             int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIInquireResourceMgrs);
  *pCompCode = 0;
  *pReason = 0;
  kpiInquireResourceMgrs(context, bufferLength, buffer, pDataLength, pRequiredLength, pCompCode, pReason);
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIInquireResourceMgrs, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPIInquireXATransactions(DapContext *context, int32_t bufferLength, void *buffer,
                                               int32_t options, int32_t *pDataLength, int32_t *pSecond,
                                               int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIInquireXATransactions);
  *pCompCode = 0;
  *pReason = 0;
  kpiInquireXATransactions(context, bufferLength, buffer, options, pDataLength, pSecond, pCompCode, pReason);
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIInquireXATransactions, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPIDeliverOutcome(DapContext *context, uint32_t tranHigh, uint32_t tranLow, int32_t outcome,
                                        int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIDeliverOutcome);
  *pCompCode = 0;
  *pReason = 0;
  // The transaction is named by two 32-bit words passed separately, high before low. Both have the
  // same type, so a swap would compile without complaint.
  kpiDeliverOutcome(context, tranHigh, tranLow, outcome, pCompCode, pReason);
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIDeliverOutcome, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPIResolveXATransactions(DapContext *context, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIResolveXATransactions);
  *pCompCode = 0;
  *pReason = 0;
  kpiResolveXATransactions(context, pCompCode, pReason);
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIResolveXATransactions, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPIPrepare(DapContext *context, uint32_t hconn, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIPrepare);
  *pCompCode = 0;
  *pReason = 0;
  // sync_point takes the connection handle itself, so no connection entry is looked up here, and
  // the codes are returned just as it leaves them.
  sync_point(context, hconn, kpiSYNC_PREPARE, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIPrepare, *pReason);
  return *pReason;
}

// ---- identity and authority ----------------------------------------------------------------

extern "C" int32_t zsqSPIAdoptUser(DapContext *context, uint32_t hconn, int32_t flags, UserContext *user,
                                   char *applName, int32_t applType, uint8_t *accountingToken, int32_t checkWord,
                                   int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIAdoptUser);
  *pCompCode = 0;
  *pReason = 0;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0) {
    // Pads the caller's own structure in place, not a copy, so user must be writable and the
    // caller sees the padded identifier afterwards. It is left alone when the connection check
    // fails.
    zutBlankPad(user->UserIdentifier, sizeof user->UserIdentifier);
    kpiSPIAdoptUser(context, pcd->KernelConnection, flags, user, applName, applType, accountingToken, checkWord,
                    pCompCode, pReason);
  }
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIAdoptUser, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPISetObjectAuthority(DapContext *context, uint32_t hconn, char *qmName, void *entity,
                                            int32_t entityType, const char objectName[48], int16_t objectType,
                                            int32_t authority, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPISetObjectAuthority);
  *pCompCode = 0;
  *pReason = 0;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0) {
    // objectName is const, so the padding is done in a local array. The copy reads all 48 bytes
    // however short the name is: the caller must supply a full 48-byte field, and a pointer to a
    // shorter string would be read past its end.
    char name[48];
    std::memcpy(name, objectName, sizeof name);
    zutBlankPad(name, sizeof name);
    kpiSetObjectAuthority(context, pcd->KernelConnection, qmName, entity, entityType, name, objectType, authority,
                          pCompCode, pReason);
  }
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPISetObjectAuthority, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPIGetObjectAuthority(DapContext *context, uint32_t hconn, char *qmName, void *entity,
                                            int32_t entityType, const char objectName[48], int16_t objectType,
                                            int32_t explicitOnly, int32_t *pAuthority, int32_t *pCompCode,
                                            int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIGetObjectAuthority);
  *pCompCode = 0;
  *pReason = 0;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0) {
    // The same 48-byte copy and padding as in zsqSPISetObjectAuthority, so that a name is put to
    // the kernel in the same form when an authority is set and when it is read back. The two
    // should change together.
    char name[48];
    std::memcpy(name, objectName, sizeof name);
    zutBlankPad(name, sizeof name);
    kpiGetObjectAuthority(context, pcd->KernelConnection, qmName, entity, entityType, name, objectType, explicitOnly,
                          pAuthority, pCompCode, pReason);
  }
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIGetObjectAuthority, *pReason);
  return *pReason;
}

// ---- the queue manager itself ------------------------------------------------------------------

namespace {

// Carries the arguments through the single void pointer that run_trapped hands to its body. It
// owns nothing: the pointers are the caller's and need to stay valid only until run_trapped
// returns. Fields are filled by position in zsqSPICreateQM, and several neighbours are all char
// pointers, so a reordering here must be matched there or values change places silently.
struct CreateArgs {
  DapContext *context;
  UserContext *creator;
  char *qmPath;
  char *qmName;
  char *description;
  int32_t triggerInterval;
  char *deadLetterQName;
  char *defXmitQName;
  int32_t maxHandles;
  int32_t maxUncommittedMsgs;
};

// The counterpart for deletion, also filled by position, path before name.
struct RemoveArgs {
  DapContext *context;
  char *qmPath;
  char *qmName;
};

// Matches the body signature of run_trapped. The cast has no check behind it: args must point to a
// CreateArgs, as it does in zsqSPICreateQM.
void create_body(void *p, int32_t *pCompCode, int32_t *pReason) {
  const CreateArgs *a = static_cast<const CreateArgs *>(p);
  // The kernel takes the name before the path, the reverse of the order in CreateArgs, and the one
  // path fills two consecutive parameters.
  kpiCreateQM(a->context, a->creator, a->qmName, a->qmPath, a->qmPath, a->description, a->triggerInterval,
              a->deadLetterQName, a->defXmitQName, a->maxHandles, a->maxUncommittedMsgs, pCompCode, pReason);
}

void remove_body(void *p, int32_t *pCompCode, int32_t *pReason) {
  const RemoveArgs *a = static_cast<const RemoveArgs *>(p);
  // As in create_body, the name comes first and the path is given twice.
  kpiRemoveQM(a->context, a->qmName, a->qmPath, a->qmPath, pCompCode, pReason);
}

/*
 * Runs body under a recovery point: a fault inside it (the handler has
 * already reported it and popped the point) answers CompCode 2 and Reason
 * 0x40406109. Nothing with a destructor lives in this frame.
 */
__attribute__((noinline)) void run_trapped(FunctionId fid, void (*body)(void *, int32_t *, int32_t *), void *args,
                                           int32_t *pCompCode, int32_t *pReason) {
  // The recovery point refers to this stack frame, so it must not stay pushed once the function
  // returns. That is why the normal path pops it before leaving.
  xehRecoveryFrame frame;
  // Returns 0 when first called and non-zero when a fault jumps back here. It comes before the
  // push so that Env is filled before a handler can find the frame. The argument 1 saves the
  // signal mask as well, so a jump out of a signal handler does not leave the signal blocked.
  // After the jump only parameters that were never changed are read, since a local modified since
  // sigsetjmp would have an indeterminate value.
  if (sigsetjmp(frame.Env, 1) != 0) {
    fail(pCompCode, pReason, xecSTOP);
    return;
  }
  ReturnCode rc = xehPushRecovery(&frame);
  // Without a recovery point a fault in body would have nowhere to return to, so body is not run
  // at all.
  if (rc != 0) {
    xcsFFSTUnexpectedRC(fid, 0, rc);
    fail(pCompCode, pReason, xecSTOP);
    return;
  }
  body(args, pCompCode, pReason);
  // Reached only when body returned normally; after a fault the point is already gone and the
  // branch at the top returns without a second pop.
  rc = xehPopRecovery(&frame);
  if (rc != 0) {
    // The second argument tells the two reports apart: 0 for a failed push, 1 for a failed pop.
    xcsFFSTUnexpectedRC(fid, 1, rc);
    // Replaces whatever body reported, success included: CompCode 2 with this reason does not
    // prove that the kernel's work was left undone.
    fail(pCompCode, pReason, xecSTOP);
  }
}

// Both ends are included. With low 0 a value of 0 passes and -1 fails; with low 1, as for the two
// maximums, 0 fails as well. zsqQM_MAX_NUMBER itself is accepted.
inline bool in_range(int32_t value, int32_t low) { return value >= low && value <= zsqQM_MAX_NUMBER; }

}  // namespace

// Checks the three numbers and the two queue names in a fixed order, the first fault deciding the
// reason, and starts the kernel only when all five pass. The remaining arguments go to the kernel
// as given, except the unnamed third one, which is not used. There is no connection to verify.
extern "C" int32_t zsqSPICreateQM(DapContext *context, UserContext *creator, const char * /*dataRoot*/,
                                  char *qmPath, char qmName[48], char description[64], int32_t triggerInterval,
                                  char deadLetterQName[48], char defXmitQName[48], int32_t maxHandles,
                                  int32_t maxUncommittedMsgs, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPICreateQM);
  *pCompCode = 0;
  *pReason = 0;
  if (!in_range(triggerInterval, 0)) fail(pCompCode, pReason, lpiRC_TRIGGER_INTERVAL_ERROR);
  // A field of blanks is allowed, so a queue manager can be created without naming a dead-letter
  // queue; the transmission queue below is treated alike. A non-zero answer means the name was
  // refused.
  if (*pCompCode == 0 && zapCheckValidName(deadLetterQName, zapNAME_ALL_BLANK_ALLOWED, nullptr) != 0)
    fail(pCompCode, pReason, lpiRC_DEAD_LETTER_Q_NAME_ERROR);
  if (*pCompCode == 0 && zapCheckValidName(defXmitQName, zapNAME_ALL_BLANK_ALLOWED, nullptr) != 0)
    fail(pCompCode, pReason, lpiRC_DEF_XMIT_Q_NAME_ERROR);
  if (*pCompCode == 0 && !in_range(maxHandles, 1)) fail(pCompCode, pReason, lpiRC_MAX_HANDLES_ERROR);
  if (*pCompCode == 0 && !in_range(maxUncommittedMsgs, 1)) fail(pCompCode, pReason, lpiRC_MAX_U_MSGS_ERROR);
  if (*pCompCode == 0) {
    // The initialisers must follow the field order of CreateArgs, path before name. The structure
    // lives in this frame, which outlasts the call to run_trapped.
    CreateArgs args{context,         creator,      qmPath,     qmName,           description, triggerInterval,
                    deadLetterQName, defXmitQName, maxHandles, maxUncommittedMsgs};
    run_trapped(KJFN_zsqSPICreateQM, create_body, &args, pCompCode, pReason);
  }
  xtrFNC_EXIT(KJFN_zsqSPICreateQM, *pReason);
  return *pReason;
}

extern "C" int32_t zsqSPIDeleteQM(DapContext *context, const char * /*dataRoot*/, char *qmPath, char qmName[48],
                                  int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSPIDeleteQM);
  *pCompCode = 0;
  *pReason = 0;
  // Nothing is checked first: path and name go straight to the kernel under the recovery point,
  // and its codes come back without any mapping.
  RemoveArgs args{context, qmPath, qmName};
  run_trapped(KJFN_zsqSPIDeleteQM, remove_body, &args, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqSPIDeleteQM, *pReason);
  return *pReason;
}
