/*
 * Checks of object descriptors, message descriptors and open, close, get and
 * put options (descriptor_checks.h). The rule order is part of the interface:
 * applications see the reason of the first rule that fails, and several rules
 * deliberately let a later test overwrite an earlier reason.
 *
 * No locks, no storage; the put options check resolves the context handle in
 * the calling connection's object table, which only that connection's thread
 * uses.
 */
#include <bit>
#include <cstring>

#include "descriptor_checks.h"
#include "trace.h"

namespace {

// Option and report bits as 32-bit patterns: callers pass the public fields'
// signed words.
constexpr uint32_t bits(int32_t word) { return static_cast<uint32_t>(word); }

bool any(uint32_t word, uint32_t mask) { return (word & mask) != 0; }

// A name field is blank when every character before its first NUL is a blank.
bool blank_to_nul(const char *field, size_t length) {
  for (size_t i = 0; i < length && field[i] != '\0'; ++i)
    if (field[i] != ' ') return false;
  return true;
}

void fail(int32_t *pCompCode, int32_t *pReason, int32_t reason) {
  *pCompCode = KJCC_FAILED;
  *pReason = reason;
}

bool is_ok(const int32_t *pCompCode) { return *pCompCode == KJCC_OK; }

// Open options.
constexpr uint32_t kOpenUndefined = 0xFFFF0000u;
constexpr uint32_t kOpenNotForDistList = 0xFFFF006Fu; // input, browse, set and undefined bits
constexpr uint32_t kOpenAccess = 0x7Fu;              // input, browse, output, inquire, set
constexpr uint32_t kOpenInput = KJOO_INPUT_AS_Q_DEF | KJOO_INPUT_SHARED | KJOO_INPUT_EXCLUSIVE;
constexpr uint32_t kOpenQueueOnly = 0x0FDFu; // every bit from 0x1 to 0x800 but inquire
constexpr uint32_t kOpenNotForDistListXChk = 0xFFFF00CFu;

// Message descriptor.
constexpr uint32_t kReportUndefined = 0x101C0000u;
constexpr uint32_t kReportWantsReplyQ = 0x00000100u | 0x00000800u | 0x00200000u | 0x01000000u;
// Each report kind: its variants need its base bit.
struct ReportKind {
  uint32_t variants;
  uint32_t base;
};
constexpr ReportKind kReportKinds[] = {
    {0x00000700u, 0x00000100u},
    {0x00003800u, 0x00000800u},
    {0x00E00000u, 0x00200000u},
    {0x07000000u, 0x01000000u},
};
constexpr uint32_t kMsgFlagsUndefined = 0x00000FE0u;
constexpr int32_t kMaxFieldValue = 999999999;

// Get options.
constexpr uint32_t kGetUndefined = 0xFFF80088u;
constexpr uint32_t kMatchUndefined = 0xFFFFFFE0u;
constexpr uint32_t kGetBrowse = KJGMO_BROWSE_FIRST | KJGMO_BROWSE_NEXT | KJGMO_BROWSE_MSG_UNDER_CURSOR;

// Put options.
constexpr uint32_t kPutUndefined = 0xFFFF0019u;
constexpr uint32_t kPutContext = KJPMO_NO_CONTEXT | KJPMO_DEFAULT_CONTEXT | KJPMO_PASS_IDENTITY_CONTEXT |
                                 KJPMO_PASS_ALL_CONTEXT | KJPMO_SET_IDENTITY_CONTEXT |
                                 KJPMO_SET_ALL_CONTEXT;
constexpr uint32_t kPutPassContext = KJPMO_PASS_IDENTITY_CONTEXT | KJPMO_PASS_ALL_CONTEXT;
constexpr uint32_t kPutSetContext = KJPMO_SET_IDENTITY_CONTEXT | KJPMO_SET_ALL_CONTEXT;
constexpr uint32_t kPutRecFieldsUndefined = 0xFFFFFFE0u;

}  // namespace

extern "C" int32_t zsqVerObjDescForOpen(const KJOD *od, uint32_t put1, int32_t *pCompCode,
                                        int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqVerObjDescForOpen_C32);
  *pCompCode = KJCC_OK;
  *pReason = KJRC_NONE;
  if (std::memcmp(od->StrucId, KJOD_STRUC_ID, 4) != 0 || od->Version < KJOD_VERSION_1 ||
      od->Version > KJOD_VERSION_3)
    fail(pCompCode, pReason, KJRC_OD_ERROR);
  if (is_ok(pCompCode)) {
    int32_t t = od->ObjectType;
    bool known = put1 ? t == KJOT_Q
                      : (t == KJOT_Q || t == KJOT_NAMELIST || t == KJOT_PROCESS || t == KJOT_Q_MGR);
    if (!known) fail(pCompCode, pReason, KJRC_OBJECT_TYPE_ERROR);
  }
  if (is_ok(pCompCode) && od->RecsPresent != 0) {
    // A distribution list. A negative count would later size record copies.
    bool objRecOffset = od->ObjectRecOffset != 0, objRecPtr = od->ObjectRecPtr != nullptr;
    if (od->ObjectType != KJOT_Q || od->RecsPresent < 0)
      fail(pCompCode, pReason, KJRC_RECS_PRESENT_ERROR);
    else if (objRecOffset == objRecPtr)
      fail(pCompCode, pReason, KJRC_OBJECT_RECORDS_ERROR);
    else if (!blank_to_nul(od->ObjectName, sizeof od->ObjectName))
      fail(pCompCode, pReason, KJRC_OBJECT_NAME_ERROR);
    else if (!blank_to_nul(od->ObjectQMgrName, sizeof od->ObjectQMgrName))
      fail(pCompCode, pReason, KJRC_OBJECT_Q_MGR_NAME_ERROR);
    else if (od->ResponseRecOffset != 0 && od->ResponseRecPtr != nullptr)
      fail(pCompCode, pReason, KJRC_RESPONSE_RECORDS_ERROR);
  }
  int32_t reason = *pReason;
  xtrFNC_EXIT(KJFN_zsqVerObjDescForOpen_C32, reason);
  return reason;
}

extern "C" int32_t zsqVerOptForOpen(int32_t options, const KJOD *od, int32_t *pCompCode,
                                    int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqVerOptForOpen_C32);
  *pCompCode = KJCC_OK;
  *pReason = KJRC_NONE;
  uint32_t o = bits(options);
  // The first two tests are both made: for a distribution list the second wins.
  if (any(o, kOpenUndefined)) fail(pCompCode, pReason, KJRC_OPTIONS_ERROR);
  if (od->RecsPresent != 0 && any(o, kOpenNotForDistList))
    fail(pCompCode, pReason, KJRC_OPTION_NOT_VALID_FOR_TYPE);
  if (is_ok(pCompCode)) {
    bool bad = !any(o, kOpenAccess) || std::popcount(o & kOpenInput) > 1 ||
               (any(o, KJOO_SAVE_ALL_CONTEXT) && !any(o, kOpenInput)) ||
               (any(o, KJOO_PASS_IDENTITY_CONTEXT | KJOO_PASS_ALL_CONTEXT |
                           KJOO_SET_IDENTITY_CONTEXT | KJOO_SET_ALL_CONTEXT) &&
                !any(o, KJOO_OUTPUT));
    if (bad) fail(pCompCode, pReason, KJRC_OPTIONS_ERROR);
  }
  int32_t reason = *pReason;
  xtrFNC_EXIT(KJFN_zsqVerOptForOpen_C32, reason);
  return reason;
}

extern "C" int32_t zsqXChkOptAndDescForOpen(int32_t options, const KJOD *od, int32_t *pCompCode,
                                            int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqXChkOptAndDescForOpen_C32);
  *pCompCode = KJCC_OK;
  *pReason = KJRC_NONE;
  uint32_t o = bits(options);
  if (od->ObjectType != KJOT_Q && any(o, kOpenQueueOnly))
    fail(pCompCode, pReason, KJRC_OPTION_NOT_VALID_FOR_TYPE);
  // Made whatever the first test gave.
  if (od->RecsPresent != 0 && any(o, kOpenNotForDistListXChk))
    fail(pCompCode, pReason, KJRC_OPTIONS_ERROR);
  int32_t reason = *pReason;
  xtrFNC_EXIT(KJFN_zsqXChkOptAndDescForOpen_C32, reason);
  return reason;
}

extern "C" int32_t zsqVerOptForClose(int32_t options, int32_t *pCompCode,
                                     int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqVerOptForClose_C32);
  *pCompCode = KJCC_OK;
  *pReason = KJRC_NONE;
  if (options != KJCO_NONE && options != KJCO_DELETE && options != KJCO_DELETE_PURGE)
    fail(pCompCode, pReason, KJRC_OPTIONS_ERROR);
  int32_t reason = *pReason;
  xtrFNC_EXIT(KJFN_zsqVerOptForClose_C32, reason);
  return reason;
}

extern "C" int32_t zsqVerMsgDescForPut(const KJMD *md, int32_t *pCompCode,
                                       int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqVerMsgDescForPut_C32);
  *pCompCode = KJCC_OK;
  *pReason = KJRC_NONE;
  uint32_t report = bits(md->Report);
  uint32_t flags = bits(md->MsgFlags);
  auto rule = [&](bool bad, int32_t reason) {
    if (is_ok(pCompCode) && bad) fail(pCompCode, pReason, reason);
  };
  rule(std::memcmp(md->StrucId, KJMD_STRUC_ID, 4) != 0 || md->Version < KJMD_VERSION_1 ||
           md->Version > KJMD_VERSION_2,
       KJRC_MD_ERROR);
  // The name is looked at only when the message wants a reply: not on every datagram's put.
  rule((md->MsgType == KJMT_REQUEST || any(report, kReportWantsReplyQ)) &&
           blank_to_nul(md->ReplyToQ, sizeof md->ReplyToQ),
       KJRC_MISSING_REPLY_TO_Q);
  rule(any(report, kReportUndefined), KJRC_REPORT_OPTIONS_ERROR);
  bool variantWithoutBase = false;
  for (const ReportKind &kind : kReportKinds)
    if (any(report, kind.variants) && !any(report, kind.base)) variantWithoutBase = true;
  rule(variantWithoutBase, KJRC_REPORT_OPTIONS_ERROR);
  rule(md->MsgType < 1 || md->MsgType > kMaxFieldValue, KJRC_MSG_TYPE_ERROR);
  rule(md->Expiry != KJEI_UNLIMITED && md->Expiry < 1, KJRC_EXPIRY_ERROR);
  rule(md->Priority != KJPRI_PRIORITY_AS_Q_DEF && md->Priority < 0, KJRC_PRIORITY_ERROR);
  rule(md->Persistence != KJPER_NOT_PERSISTENT && md->Persistence != KJPER_PERSISTENT &&
           md->Persistence != KJPER_PERSISTENCE_AS_Q_DEF,
       KJRC_PERSISTENCE_ERROR);
  rule(md->Feedback != KJFB_NONE && (md->Feedback < 1 || md->Feedback > kMaxFieldValue),
       KJRC_FEEDBACK_ERROR);
  rule(any(flags, kMsgFlagsUndefined), KJRC_MSG_FLAGS_ERROR);
  if (md->MsgType == KJMT_REPORT) {
    // A report on the last segment may carry a zero original length; one on an
    // earlier segment, or on a message that may be segmented, needs at least 1.
    bool bad = any(flags, KJMF_LAST_SEGMENT)
                   ? md->OriginalLength < 0
                   : any(flags, KJMF_SEGMENTATION_ALLOWED | KJMF_SEGMENT) && md->OriginalLength < 1;
    rule(bad, KJRC_ORIGINAL_LENGTH_ERROR);
  }
  rule(md->Offset < 0 || md->Offset > kMaxFieldValue, KJRC_OFFSET_ERROR);
  rule(md->MsgSeqNumber < 1 || md->MsgSeqNumber > kMaxFieldValue, KJRC_MSG_SEQ_NUMBER_ERROR);
  int32_t reason = *pReason;
  xtrFNC_EXIT(KJFN_zsqVerMsgDescForPut_C32, reason);
  return reason;
}

extern "C" int32_t zsqVerOptForGet(const KJGMO *gmo, int32_t msgDescVersion, int32_t *pCompCode,
                                   int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqVerOptForGet_C32);
  *pCompCode = KJCC_OK;
  *pReason = KJRC_NONE;
  uint32_t o = bits(gmo->Options);
  int browse = std::popcount(o & kGetBrowse);
  auto rule = [&](bool bad, int32_t reason) {
    if (is_ok(pCompCode) && bad) fail(pCompCode, pReason, reason);
  };
  rule(std::memcmp(gmo->StrucId, KJGMO_STRUC_ID, 4) != 0 || gmo->Version < KJGMO_VERSION_1 ||
           gmo->Version > KJGMO_VERSION_3,
       KJRC_GMO_ERROR);
  rule(any(o, kGetUndefined), KJRC_OPTIONS_ERROR);
  rule(any(bits(gmo->MatchOptions), kMatchUndefined), KJRC_MATCH_OPTIONS_ERROR);
  rule((any(o, KJGMO_SYNCPOINT) && any(o, KJGMO_NO_SYNCPOINT | KJGMO_SYNCPOINT_IF_PERSISTENT)) ||
           (any(o, KJGMO_NO_SYNCPOINT) && any(o, KJGMO_SYNCPOINT_IF_PERSISTENT)),
       KJRC_OPTIONS_ERROR);
  rule(any(o, KJGMO_SYNCPOINT_IF_PERSISTENT) && any(o, KJGMO_COMPLETE_MSG), KJRC_OPTIONS_ERROR);
  rule(browse > 1, KJRC_OPTIONS_ERROR);
  rule(any(o, KJGMO_MSG_UNDER_CURSOR) && browse > 0, KJRC_OPTIONS_ERROR);
  rule(any(o, KJGMO_SYNCPOINT | KJGMO_SYNCPOINT_IF_PERSISTENT) && browse > 0, KJRC_OPTIONS_ERROR);
  rule(any(o, KJGMO_LOCK) && browse == 0, KJRC_OPTIONS_ERROR);
  rule(any(o, KJGMO_UNLOCK) && any(o, ~(uint32_t)(KJGMO_UNLOCK | KJGMO_NO_SYNCPOINT)),
       KJRC_OPTIONS_ERROR);
  rule(gmo->WaitInterval < 0 && gmo->WaitInterval != KJWI_UNLIMITED, KJRC_WAIT_INTERVAL_ERROR);
  if (is_ok(pCompCode) && any(o, KJGMO_LOGICAL_ORDER)) {
    // Both tests are made: a too-old descriptor wins over too-old options.
    if (gmo->Version < KJGMO_VERSION_2) fail(pCompCode, pReason, KJRC_WRONG_GMO_VERSION);
    if (msgDescVersion < KJMD_VERSION_2) fail(pCompCode, pReason, KJRC_WRONG_MD_VERSION);
  }
  int32_t reason = *pReason;
  xtrFNC_EXIT(KJFN_zsqVerOptForGet_C32, reason);
  return reason;
}

extern "C" int32_t zsqVerOptForPutPut1(PerConnData *pPCD, const KJPMO *pmo,
                                       int32_t msgDescVersion, int32_t *pCompCode,
                                       int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqVerOptForPutPut1_C32);
  *pCompCode = KJCC_OK;
  *pReason = KJRC_NONE;
  uint32_t o = bits(pmo->Options);
  uint32_t fields = bits(pmo->PutMsgRecFields);
  auto rule = [&](bool bad, int32_t reason) {
    if (is_ok(pCompCode) && bad) fail(pCompCode, pReason, reason);
  };
  rule(std::memcmp(pmo->StrucId, KJPMO_STRUC_ID, 4) != 0 || pmo->Version < KJPMO_VERSION_1 ||
           pmo->Version > KJPMO_VERSION_2,
       KJRC_PMO_ERROR);
  rule(any(o, kPutUndefined), KJRC_OPTIONS_ERROR);
  rule(std::popcount(o & kPutContext) > 1, KJRC_OPTIONS_ERROR);
  rule(any(o, KJPMO_SYNCPOINT) && any(o, KJPMO_NO_SYNCPOINT), KJRC_OPTIONS_ERROR);
  // Records: a negative count would later size record copies.
  rule(pmo->RecsPresent < 0, KJRC_RECS_PRESENT_ERROR);
  rule(any(fields, kPutRecFieldsUndefined), KJRC_PMO_RECORD_FLAGS_ERROR);
  // An accounting token per record is set context: only with a set-context option.
  rule(any(fields, KJPMRF_ACCOUNTING_TOKEN) && !any(o, kPutSetContext), KJRC_PMO_RECORD_FLAGS_ERROR);
  if (pmo->RecsPresent > 0) {
    bool respOffset = pmo->ResponseRecOffset != 0, respPtr = pmo->ResponseRecPtr != nullptr;
    bool pmrOffset = pmo->PutMsgRecOffset != 0, pmrPtr = pmo->PutMsgRecPtr != nullptr;
    rule(respOffset && respPtr, KJRC_RESPONSE_RECORDS_ERROR);
    rule(pmrOffset && pmrPtr, KJRC_PUT_MSG_RECORDS_ERROR);
    // Records given need fields that say what they hold; none given, none named.
    rule((pmrOffset || pmrPtr) ? fields == 0 : fields != 0, KJRC_PMO_RECORD_FLAGS_ERROR);
  }
  if (any(o, kPutPassContext)) {
    // Made whatever the result so far: a bad context handle is always reported.
    int32_t cc = *pCompCode, rs = *pReason;
    if (zsqVerifyQueueObj(pPCD, bits(pmo->Context), nullptr, &cc, &rs) != 0)
      fail(pCompCode, pReason, KJRC_CONTEXT_HANDLE_ERROR);
  }
  rule(any(o, KJPMO_LOGICAL_ORDER) && msgDescVersion < KJMD_VERSION_2, KJRC_WRONG_MD_VERSION);
  int32_t reason = *pReason;
  xtrFNC_EXIT(KJFN_zsqVerOptForPutPut1_C32, reason);
  return reason;
}

extern "C" int32_t zsqVerOptForPut(PerConnData *pPCD, const KJPMO *pmo, int32_t msgDescVersion,
                                   int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqVerOptForPut_C32);
  zsqVerOptForPutPut1(pPCD, pmo, msgDescVersion, pCompCode, pReason);
  // Alternate-user authority belongs to the open; a put-one carries its own.
  if (is_ok(pCompCode) && any(bits(pmo->Options), KJPMO_ALTERNATE_USER_AUTHORITY))
    fail(pCompCode, pReason, KJRC_OPTIONS_ERROR);
  int32_t reason = *pReason;
  xtrFNC_EXIT(KJFN_zsqVerOptForPut_C32, reason);
  return reason;
}

extern "C" int32_t zsqVerOptForPut1(PerConnData *pPCD, const KJPMO *pmo, int32_t msgDescVersion,
                                    int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqVerOptForPut1_C32);
  *pCompCode = KJCC_OK;
  *pReason = KJRC_NONE;
  // A put-one opens and closes its queue in the call: no logical order across puts.
  if (any(bits(pmo->Options), KJPMO_LOGICAL_ORDER)) fail(pCompCode, pReason, KJRC_OPTIONS_ERROR);
  else
    zsqVerOptForPutPut1(pPCD, pmo, msgDescVersion, pCompCode, pReason);
  int32_t reason = *pReason;
  xtrFNC_EXIT(KJFN_zsqVerOptForPut1_C32, reason);
  return reason;
}
