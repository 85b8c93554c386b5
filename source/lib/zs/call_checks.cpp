/*
 * The server-side call checks: one routine per verb of the call interface
 * (call_checks.h), with the kernel put parameters and the shared attribute and
 * definition path.
 *
 * Records: none of its own. It reads and changes the connection and object
 * tables (connection_tables.h), whose connection list is locked inside those
 * routines; nothing here holds a lock across a kernel call. It reads the
 * queue manager object's attribute record in the session set for MaxHandles.
 *
 * Order of a verb: handles, then the public structures and options, then the
 * kernel. An object entry is made before the checks that follow it and is
 * removed again when the verb fails, so a failed call leaves the tables as it
 * found them. Everything here runs on the thread that serves the connection;
 * a crash in the middle leaves only private storage, which dies with the
 * process.
 */
#include <cstring>

#include "call_checks.h"
#include "descriptor_checks.h"
#include "ffst.h"
#include "object_names.h"
#include "persistence_interface.h"
#include "queue_manager_names.h"
#include "queue_manager_status.h"
#include "shared_memory_sets.h"
#include "trace.h"

#include "call_check_helpers.h"

using namespace zsqcc;

namespace {

// The quiescing test of open, get, put and put-one: the call asked to fail
// while the queue manager ends controlled.
void check_quiescing(uint32_t qmStatus, int32_t options, uint32_t failIfQuiescing, int32_t *pCompCode,
                     int32_t *pReason) {
  // The test on the completion code lets the verbs call this without a guard of their own: after a
  // failed connection check it does nothing, so the earlier reason stands. The cast makes the mask
  // an unsigned operation on the signed options word.
  if (*pCompCode == 0 && qmStatus == zapSTATUS_ENDING_CONTROLLED &&
      (static_cast<uint32_t>(options) & failIfQuiescing) != 0)
    fail(pCompCode, pReason, KJRC_Q_MGR_QUIESCING);
}

// The kernel's object-type code for an open.
int32_t kernel_object_type(int32_t type) {
  // Four types have a kernel code of their own and the rest go through unchanged. Only the open
  // uses this mapping, and it does so after its descriptor checks, which therefore still see the
  // caller's codes.
  switch (type) {
    case KJOT_Q: return static_cast<int32_t>(apiOT_QUEUE);
    case KJOT_NAMELIST: return static_cast<int32_t>(apiOT_NAMELIST);
    case KJOT_PROCESS: return static_cast<int32_t>(apiOT_PROCESS);
    case KJOT_Q_MGR: return static_cast<int32_t>(apiOT_Q_MGR);
    default: return type;
  }
}

// A copy of the caller's object descriptor with the two names the kernel
// compares blank-padded from their first NUL.
void copy_object_descriptor(const KJOD *objDesc, KJOD *copy) {
  // The verbs check, pad and hand to the kernel this copy, so a failed call leaves the caller's
  // descriptor as it was. After a successful call they copy back chosen result fields one by one;
  // a new output field needs its own line there.
  std::memcpy(copy, objDesc, sizeof *copy);
  zutBlankPad(copy->DynamicQName, sizeof copy->DynamicQName);
  zutBlankPad(copy->AlternateUserId, sizeof copy->AlternateUserId);
}

/*
 * The message checks put and put-one share, after the descriptor check: the
 * original length of a report, the expiry of a message in transmission-queue
 * format against its embedded descriptor, the put options (untrusted only) and
 * the expiry-check mode. fid names the verb in the first-failure reports.
 */
void check_put_message(FunctionId fid, PerConnData *pcd, const KJMD *msgDesc, const KJPMO *putOpts,
                       int32_t bufferLength, const void *buffer, int put1, int32_t *pCompCode,
                       int32_t *pReason) {
  const uint16_t index = xtrFID_INDEX(fid);
  // A report may carry no more data than its stated original length: with OriginalLength 100, a
  // buffer of 100 bytes passes and one of 101 is refused. KJOL_UNDEFINED states no length, so the
  // comparison is skipped for it.
  if (*pCompCode == 0 && msgDesc->MsgType == KJMT_REPORT && msgDesc->OriginalLength != KJOL_UNDEFINED &&
      bufferLength > msgDesc->OriginalLength)
    fail(pCompCode, pReason, KJRC_ORIGINAL_LENGTH_ERROR);

  // A mismatch is the application's own mistake, which the reason tells it; a
  // first-failure report here would let any application fill the errors
  // directory at will.
  if (*pCompCode == 0 && buffer != nullptr && bufferLength >= zsqXMIT_HEADER_LENGTH &&
      std::memcmp(msgDesc->Format, zsqXMIT_FORMAT, sizeof msgDesc->Format) == 0) {
    // The length test above comes first because these bytes are in the caller's buffer, and a
    // shorter message would not hold the whole header. The expiry is copied out with memcpy since
    // the embedded descriptor need not be aligned for an int32_t.
    const char *embedded = static_cast<const char *>(buffer) + zsqXMIT_EMBEDDED_MD_OFFSET;
    int32_t embeddedExpiry = 0;
    std::memcpy(&embeddedExpiry, embedded + offsetof(KJMD, Expiry), sizeof embeddedExpiry);
    // The two values must be equal, not merely close: 600 outside and 600 inside passes, 600
    // outside and 599 inside is refused.
    if (embeddedExpiry != msgDesc->Expiry) fail(pCompCode, pReason, KJRC_EXPIRY_ERROR);
  }

  // The options checks take the descriptor's version, so they belong after zsqVerMsgDescForPut,
  // which prepare_put runs before it calls this function.
  if (*pCompCode == 0 && !zsqIsTrustedCaller(pcd)) {
    if (put1)
      zsqVerOptForPut1(pcd, putOpts, msgDesc->Version, pCompCode, pReason);
    else
      zsqVerOptForPut(pcd, putOpts, msgDesc->Version, pCompCode, pReason);
  }

  const ProcessAnchor *anchor = labpProcessAnchor;
  // With ExpiryChecks on, a message that reaches this point with any expiry other than
  // KJEI_UNLIMITED is reported and refused. Without a process anchor the mode cannot be read and
  // counts as off.
  if (*pCompCode == 0 && anchor != nullptr && anchor->ExpiryChecks != 0 && msgDesc->Expiry != KJEI_UNLIMITED) {
    xcsFFST(kComponent, index, 1, xecF_E_UNEXPECTED_RC, xcsInserts(KJRC_EXPIRY_ERROR),
            xcsDumpList({{"MD expiry ", &msgDesc->Expiry, sizeof msgDesc->Expiry}}), 0, 0);
    fail(pCompCode, pReason, KJRC_EXPIRY_ERROR);
  }
}

/*
 * The context object of a put: the entry the put options name when they pass
 * context, else none. An untrusted caller's handle was verified by the put
 * options check; a trusted caller's is resolved here, and one that names no
 * entry is refused as the options check would refuse it.
 */
const PerConnObject *context_object(PerConnData *pcd, const KJPMO *putOpts, int32_t *pCompCode,
                                    int32_t *pReason) {
  PerConnObject *obj = nullptr;
  // The lookup runs only when one of the two pass-context options is set, so a leftover value in
  // Context does no harm to other puts. In that case the result is null, which
  // zsqSetKernelPutParams turns into the null kernel handle.
  if (*pCompCode == 0 &&
      (putOpts->Options & (KJPMO_PASS_IDENTITY_CONTEXT | KJPMO_PASS_ALL_CONTEXT)) != 0 &&
      zsqVerifyObj(pcd, static_cast<uint32_t>(putOpts->Context), &obj) != 0)
    fail(pCompCode, pReason, KJRC_CONTEXT_HANDLE_ERROR);
  return obj;
}

/*
 * What put and put-one do alike once the object is known: the descriptor and
 * message checks (put1 chooses the options check), then the context object
 * the options name and the kernel's put parameters in a cleared header.
 */
void prepare_put(FunctionId fid, PerConnData *pcd, KJMD *msgDesc, KJPMO *putOpts, int32_t bufferLength,
                 const void *buffer, int put1, MessageHeader *header, KernelPutOptions *putParams, int32_t *pCompCode,
                 int32_t *pReason) {
  // Both put verbs call this function without testing the code first, so each step here has its
  // own guard. After an earlier failure nothing in it runs, and neither header nor putParams is
  // filled in; the callers use them only while the code is still 0.
  if (*pCompCode == 0) zsqVerMsgDescForPut(msgDesc, pCompCode, pReason);
  if (*pCompCode == 0)
    check_put_message(fid, pcd, msgDesc, putOpts, bufferLength, buffer, put1, pCompCode, pReason);
  if (*pCompCode == 0) {
    const PerConnObject *contextObj = context_object(pcd, putOpts, pCompCode, pReason);
    // This second test is essential, because zsqSetKernelPutParams sets both codes to 0 itself.
    // Called after a failed context lookup, it would wipe out KJRC_CONTEXT_HANDLE_ERROR and the
    // put would go ahead without the context the caller asked for.
    if (*pCompCode == 0) {
      // The descriptor part is written whole from the caller's.
      std::memset(header->Kernel, 0, sizeof header->Kernel);
      zsqSetKernelPutParams(putOpts, msgDesc, header, putParams, contextObj, pCompCode, pReason);
    }
  }
}

/*
 * The queue manager's MaxHandles. 0 with the value; 2195 after a report
 * (function fid, the given probe) when the attribute record cannot be reached.
 */
int32_t read_max_handles(FunctionId fid, uint32_t probe, int32_t *pMaxHandles) {
  int32_t reason = 0;
  void *qhandle = nullptr;
  const SessionAnchor *anchor = labpSessionAnchor;
  // The anchor holds a shared memory handle, not an address, so it must be converted to a pointer
  // of this process before use. A missing anchor is turned into an error code and takes the same
  // report path as a failed conversion.
  ReturnCode rc = anchor != nullptr ? xcsHSHMEMBtoPTRFn(&anchor->Dap.QMgrObject, &qhandle)
                                    : lrcE_UNEXPECTED_ERROR;
  // A conversion that reports success but yields no address is also a failure; otherwise the
  // attribute offset below would be added to a null pointer.
  if (rc == 0 && qhandle == nullptr) rc = lrcE_UNEXPECTED_ERROR;
  if (rc != 0) {
    xcsFFSTUnexpectedRC(fid, probe, rc);
    reason = KJRC_UNEXPECTED_ERROR;
  } else {
    const char *attrs = static_cast<const char *>(qhandle) + apiQHANDLE_ATTRIBUTES_OFFSET;
    // The limit is copied out of the record by its offset in QMgrAttrs. The output is written on
    // this path alone, so a caller must look at the returned reason before it uses the value.
    std::memcpy(pMaxHandles, attrs + offsetof(QMgrAttrs, HandleLimit), sizeof *pMaxHandles);
  }
  return reason;
}

}  // namespace

namespace zsqcc {

// Reads the limit afresh on each call and lets zsqCheckHandleLimit compare it with what the
// connection holds plus what is wanted now. Open and put-one pass the descriptor's RecsPresent as
// the wanted count. A limit that cannot be read fails the verb; it does not count as unlimited.
void check_handle_limit(FunctionId fid, const PerConnData *pcd, int32_t wanted, int32_t *pCompCode,
                        int32_t *pReason) {
  if (*pCompCode != 0) return;
  int32_t maxHandles = 0;
  int32_t reason = read_max_handles(fid, 10, &maxHandles);
  if (reason == 0) reason = zsqCheckHandleLimit(pcd, wanted, maxHandles);
  if (reason != 0) fail(pCompCode, pReason, reason);
}

// Whether the attribute and definition path of this kind takes the type.
bool selector_type_allowed(uint32_t kind, uint32_t type) {
  // Purge is the narrowest kind: it takes the general and the local queue type only. An object
  // list can be inquired, defined or deleted but not set, and the queue manager can be inquired or
  // set but not defined or deleted. A type not listed is refused, so a new one has to be added
  // here before the path accepts it.
  switch (type) {
    case apiOT_QUEUE:
    case apiOT_LOCAL_QUEUE: return true;
    case apiOT_REMOTE_QUEUE:
    case apiOT_ALIAS_QUEUE:
    case apiOT_MODEL_QUEUE:
    case apiOT_PROCESS:
    case apiOT_NAMELIST: return kind != zsqINQSET_PURGE;
    case apiOT_OBJECT_LIST: return kind != zsqINQSET_PURGE && kind != zsqINQSET_SET;
    case apiOT_Q_MGR: return kind != zsqINQSET_PURGE && kind != zsqINQSET_DEFINE && kind != zsqINQSET_DELETE;
    default: return false;
  }
}

// Works in place on the caller's private copy of the selector: a blank queue manager name may be
// filled in and the alternate user is padded. The kernel must therefore be given this same copy
// afterwards, not the selector the application passed.
void check_selector(uint32_t kind, ObjectSelector *sel, const char qmName[48], int32_t *pCompCode,
                    int32_t *pReason) {
  if (!selector_type_allowed(kind, sel->ObjectType)) fail(pCompCode, pReason, KJRC_OBJECT_TYPE_ERROR);
  check_selector_identity(sel, pCompCode, pReason);
  if (*pCompCode == 0) {
    if (sel->ObjectType == apiOT_Q_MGR) {
      check_object_name(sel->ObjectName, zapNAME_ALL_BLANK_ALLOWED, KJRC_Q_MGR_NAME_ERROR, pCompCode, pReason);
      // A blank name means this queue manager, so the real name is put in its place and the
      // comparison below then holds. A name that was given must equal qmName in all 48 bytes, the
      // padding included.
      if (*pCompCode == 0 && zutIsItBlank(sel->ObjectName)) std::memcpy(sel->ObjectName, qmName, 48);
      if (*pCompCode == 0 && std::memcmp(sel->ObjectName, qmName, 48) != 0)
        fail(pCompCode, pReason, KJRCCF_UNKNOWN_Q_MGR);
    } else {
      // The reason depends on the kind. A malformed name is an error in the name itself when an
      // object is being defined; for the other kinds it is answered as the name of an object that
      // is not known.
      check_object_name(sel->ObjectName, 0,
                        kind == zsqINQSET_DEFINE ? KJRCCF_OBJECT_NAME_ERROR : KJRC_UNKNOWN_OBJECT_NAME, pCompCode,
                        pReason);
    }
    zutBlankPad(sel->AlternateUser.UserIdentifier, sizeof sel->AlternateUser.UserIdentifier);
  }
}

}  // namespace zsqcc

// Makes the connection block first and the kernel connection second, because the kernel writes its
// handle straight into the block. The caller's handle is written only when the kernel call has
// succeeded; on any failure *pHconn stays untouched.
extern "C" int32_t zsqKJCONN(DapContext *context, uint32_t connectionKind, char userIdentifier[12], uint32_t userId,
                             const char applName[28], const uint8_t accountingToken[32], int32_t applType,
                             int32_t further, const char qmName[48], uint32_t options, uint32_t connectValue,
                             uint32_t *pHconn, void *furtherOut, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqKJCONN_C32);
  *pCompCode = 0;
  *pReason = 0;
  PerConnData *pcd = nullptr;
  uint32_t handle = zsqHANDLE_NONE;

  zutCheckQMName(qmName, pCompCode, pReason);
  if (*pCompCode == 0) {
    if (zsqInsertPCD(qmName, connectionKind, &pcd, &handle) != 0) {
      pcd = nullptr;
      fail(pCompCode, pReason, KJRC_UNEXPECTED_ERROR);
    } else {
      // The context points at the block before the kernel is called, so the failure path below has
      // to take the pointer back.
      context->PerConnData = pcd;
      pcd->ConnectValue = connectValue;
      zsqStoreCallOptions(pcd, options);
    }
  }
  if (*pCompCode == 0) {
    // The user identifier is padded in the caller's own 12 bytes. The application name is const,
    // so it is padded in a local copy: a name of 5 characters and a null becomes those 5 and 23
    // blanks.
    zutBlankPad(userIdentifier, 12);
    char applCopy[28];
    std::memcpy(applCopy, applName, sizeof applCopy);
    zutBlankPad(applCopy, sizeof applCopy);
    kpiKJCONN(context, userIdentifier, userId, applCopy, accountingToken, applType, further, qmName, connectValue,
              pcd->ConnectOptions, &pcd->KernelConnection, furtherOut, pCompCode, pReason);
  }
  // This covers both ways to fail once the block exists. If zsqInsertPCD itself failed, pcd was
  // set back to null above and there is nothing to undo.
  if (pcd != nullptr) {
    if (succeeded(*pCompCode)) {
      *pHconn = handle;
    } else {
      // The kernel made no connection: nothing may name the block any more.
      context->PerConnData = nullptr;
      zsqDeletePCD(pcd);
    }
  }
  // The mapping comes after the clean-up, which has to judge the codes as the kernel gave them.
  map_stop_codes(pCompCode, pReason);
  // A connect that succeeded returns 0 even when a reason is set; the caller finds that reason in
  // *pReason. The other verbs here return *pReason as it stands.
  int32_t result = succeeded(*pCompCode) ? 0 : *pReason;
  xtrFNC_EXIT(KJFN_zsqKJCONN_C32, result);
  return result;
}

// The kernel disconnects first and the block goes afterwards, since the call needs the kernel
// handle stored in it. Only a completion code of 0 releases the block; with any other code the
// block, its object entries and the caller's handle stay.
extern "C" int32_t zsqKJDISC(DapContext *context, uint32_t *pHconn, int32_t commit, int32_t *pCompCode,
                             int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqKJDISC_C32);
  *pCompCode = 0;
  *pReason = 0;
  PerConnData *pcd = verify_connection(context, *pHconn, pCompCode, pReason);
  if (*pCompCode == 0) kpiKJDISC(context, &pcd->KernelConnection, commit, pCompCode, pReason);
  if (*pCompCode == 0) {
    // The context must let go of the block before it is freed, or later code on this thread would
    // follow a dangling pointer.
    context->PerConnData = nullptr;
    // Frees the object entries with the block; a lock failure is reported
    // inside and leaves the handle to the thread-end clean-up.
    zsqDisconnectPCD(pHconn);
  }
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqKJDISC_C32, *pReason);
  return *pReason;
}

// Opens through a private descriptor copy and a new object entry. The entry has to exist before
// the kernel call, which stores the kernel handle and the object kind directly in it, and the
// handle value for the caller comes from zsqInsertObj, not from the kernel.
extern "C" int32_t zsqKJOPEN(DapContext *context, uint32_t hconn, uint32_t options, KJOD *objDesc,
                             KJOR *objectRecords, KJRR *responseRecords, int32_t openOptions, uint32_t *pHobj,
                             uint32_t qmStatus, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqKJOPEN_C32);
  *pCompCode = 0;
  *pReason = 0;
  PerConnObject *obj = nullptr;
  uint32_t hobj = zsqHANDLE_NONE;
  KJOD copy;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0) zsqStoreCallOptions(pcd, options);
  check_quiescing(qmStatus, openOptions, KJOO_FAIL_IF_QUIESCING, pCompCode, pReason);
  // The limit is tested before the entry is made, so a refusal here has nothing to remove.
  if (*pCompCode == 0) check_handle_limit(KJFN_zsqKJOPEN_C32, pcd, objDesc->RecsPresent, pCompCode, pReason);
  if (*pCompCode == 0 && zsqInsertObj(pcd, &obj, &hobj) != 0) {
    // A null obj tells the clean-up at the end that no entry was made.
    obj = nullptr;
    fail(pCompCode, pReason, KJRC_UNEXPECTED_ERROR);
  }
  if (*pCompCode == 0) {
    copy_object_descriptor(objDesc, &copy);
    // A caller that zsqIsTrustedCaller accepts skips these three checks. For the others the order
    // matters: the options are checked against a descriptor that has already passed, and the
    // cross-check of the two comes last.
    if (!zsqIsTrustedCaller(pcd)) {
      zsqVerObjDescForOpen(&copy, 0, pCompCode, pReason);
      if (*pCompCode == 0) zsqVerOptForOpen(openOptions, &copy, pCompCode, pReason);
      if (*pCompCode == 0) zsqXChkOptAndDescForOpen(openOptions, &copy, pCompCode, pReason);
    }
  }
  if (*pCompCode == 0) {
    // The type is changed in the copy only and is not copied back, so the application still finds
    // the type it passed.
    copy.ObjectType = kernel_object_type(copy.ObjectType);
    int32_t count = 0;
    kpiKJOPEN(context, pcd->KernelConnection, pcd->ConnectOptions, &copy, objectRecords, responseRecords,
              openOptions, &obj->KernelObject, &obj->ObjectKind, &count, pCompCode, pReason);
    if (succeeded(*pCompCode)) {
      *pHobj = hobj;
      // The kernel says how many handles the open took, and the connection's total is raised by
      // that count. The close passes its own count to zsqCloseObj, so both must keep to the
      // kernel's figures or the MaxHandles test will drift.
      zsqAddOpenHandles(pcd, count);
      objDesc->KnownDestCount = copy.KnownDestCount;
      objDesc->UnknownDestCount = copy.UnknownDestCount;
      objDesc->InvalidDestCount = copy.InvalidDestCount;
      std::memcpy(objDesc->ResolvedQName, copy.ResolvedQName, sizeof objDesc->ResolvedQName);
      std::memcpy(objDesc->ResolvedQMgrName, copy.ResolvedQMgrName, sizeof objDesc->ResolvedQMgrName);
      // For other kinds the names the caller passed are left alone; the resolved names above are
      // where it learns what was opened.
      if ((obj->ObjectKind & zsqOBJ_KIND_DYNAMIC) != 0) {
        // The queue the model made: the caller learns its real names.
        std::memcpy(objDesc->ObjectName, copy.ObjectName, sizeof objDesc->ObjectName);
        std::memcpy(objDesc->ObjectQMgrName, copy.ObjectQMgrName, sizeof objDesc->ObjectQMgrName);
      }
    }
  }
  // One place removes the entry for both cases, a check that failed after the insert and an open
  // the kernel refused. It runs before the stop codes are mapped, so it judges the code as the
  // kernel left it.
  if (obj != nullptr && !succeeded(*pCompCode)) zsqDeleteObj(pcd, hobj);
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqKJOPEN_C32, *pReason);
  return *pReason;
}

// The entry is given up only after the kernel has closed the object with code 0. Until then the
// application's handle still names a valid entry, so a refused close leaves the object open and
// usable.
extern "C" int32_t zsqKJCLOSE(DapContext *context, uint32_t hconn, uint32_t *pHobj, int32_t closeOptions,
                              int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqKJCLOSE_C32);
  *pCompCode = 0;
  *pReason = 0;
  PerConnObject *obj = nullptr;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0 && !zsqIsTrustedCaller(pcd)) zsqVerOptForClose(closeOptions, pCompCode, pReason);
  if (*pCompCode == 0) resolve_object(pcd, *pHobj, &obj, pCompCode, pReason);
  if (*pCompCode == 0) {
    int32_t count = 0;
    kpiKJCLOSE(context, pcd->KernelConnection, &obj->KernelObject, closeOptions, &count, pCompCode, pReason);
    if (*pCompCode == 0) zsqCloseObj(pcd, pHobj, count);
  }
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqKJCLOSE_C32, *pReason);
  return *pReason;
}

// Gives the kernel a private header with a copy of the message descriptor, and copies that back
// only on success. The whole KJMD is read and written whatever its Version says, so msgDesc must
// point to storage for the full structure.
extern "C" int32_t zsqKJGET(DapContext *context, uint32_t hconn, uint32_t options, uint32_t hobj, KJMD *msgDesc,
                            KJGMO *getOpts, void *buffer, int32_t bufferLength, int32_t *pDataLength,
                            uint32_t qmStatus, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqKJGET_C32);
  *pCompCode = 0;
  *pReason = 0;
  PerConnObject *obj = nullptr;
  MessageHeader header;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0) zsqStoreCallOptions(pcd, options);
  check_quiescing(qmStatus, getOpts->Options, KJGMO_FAIL_IF_QUIESCING, pCompCode, pReason);
  if (*pCompCode == 0) {
    std::memset(header.Kernel, 0, sizeof header.Kernel);
    std::memcpy(&header.MsgDesc, msgDesc, sizeof header.MsgDesc);
    // The object is resolved on both branches; only the depth of checking differs. The first
    // branch also requires a queue, a length that is not negative (0 is accepted), a known
    // descriptor identifier and version, and valid options.
    if (!zsqIsTrustedCaller(pcd)) {
      zsqVerifyQueueObj(pcd, hobj, &obj, pCompCode, pReason);
      if (*pCompCode == 0 && bufferLength < 0) fail(pCompCode, pReason, KJRC_BUFFER_LENGTH_ERROR);
      if (*pCompCode == 0 && (std::memcmp(msgDesc->StrucId, KJMD_STRUC_ID, 4) != 0 ||
                              (msgDesc->Version != KJMD_VERSION_1 && msgDesc->Version != KJMD_VERSION_2)))
        fail(pCompCode, pReason, KJRC_MD_ERROR);
      // The options check depends on the descriptor's version, so it may run only after the
      // version has been found to be one of the two known ones.
      if (*pCompCode == 0) zsqVerOptForGet(getOpts, msgDesc->Version, pCompCode, pReason);
    } else {
      resolve_object(pcd, hobj, &obj, pCompCode, pReason);
    }
  }
  if (*pCompCode == 0) {
    // The kernel may rewrite the match options while it searches; the caller's stay.
    const int32_t matchOptions = getOpts->MatchOptions;
    kpiKJGET(context, pcd->KernelConnection, pcd->ConnectOptions, obj->KernelObject, &header, getOpts,
             bufferLength, buffer, pDataLength, pCompCode, pReason);
    // The match options are put back whether the get succeeded or not, so an application that
    // reuses its options structure searches again with the same criteria.
    getOpts->MatchOptions = matchOptions;
    // After a failed get, the message and correlation identifiers the application set as search
    // values are still in place for its next call.
    if (succeeded(*pCompCode)) std::memcpy(msgDesc, &header.MsgDesc, sizeof *msgDesc);
  }
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqKJGET_C32, *pReason);
  return *pReason;
}

// Finds the object, lets prepare_put check the message and build the kernel's parameters, and
// copies results back only when the put succeeded. The kernel works on header and putParams;
// msgDesc and putOpts themselves are not passed to it.
extern "C" int32_t zsqKJPUT(DapContext *context, uint32_t hconn, uint32_t options, uint32_t hobj, KJMD *msgDesc,
                            KJPMO *putOpts, void *putMsgRecords, KJRR *responseRecords, int32_t bufferLength,
                            void *buffer, uint32_t qmStatus, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqKJPUT_C32);
  *pCompCode = 0;
  *pReason = 0;
  PerConnObject *obj = nullptr;
  MessageHeader header;
  KernelPutOptions putParams;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0) zsqStoreCallOptions(pcd, options);
  check_quiescing(qmStatus, putOpts->Options, KJPMO_FAIL_IF_QUIESCING, pCompCode, pReason);
  if (*pCompCode == 0) {
    if (!zsqIsTrustedCaller(pcd)) {
      zsqVerifyQueueObj(pcd, hobj, &obj, pCompCode, pReason);
      if (*pCompCode == 0 && bufferLength < 0) fail(pCompCode, pReason, KJRC_BUFFER_LENGTH_ERROR);
    } else {
      resolve_object(pcd, hobj, &obj, pCompCode, pReason);
    }
  }
  // The 0 selects the options check for a put; put-one passes 1. The function id makes a
  // first-failure report name this verb.
  prepare_put(KJFN_zsqKJPUT_C32, pcd, msgDesc, putOpts, bufferLength, buffer, 0, &header, &putParams, pCompCode,
              pReason);
  if (*pCompCode == 0) {
    kpiKJPUT(context, pcd->KernelConnection, pcd->ConnectOptions, obj->KernelObject, &header, &putParams,
             bufferLength, buffer, pCompCode, pReason, putMsgRecords, responseRecords);
    if (succeeded(*pCompCode)) zsqUpdateApplMsgDesc(msgDesc, putOpts, &header, &putParams);
  }
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqKJPUT_C32, *pReason);
  return *pReason;
}

// Opens, puts and closes in one kernel call, so no object entry is made and there is none to clean
// up on failure. The handle limit is still tested, as for an open with the same number of records.
extern "C" int32_t zsqKJPUT1(DapContext *context, uint32_t hconn, uint32_t options, char uuid[48],
                             char originName[48], int32_t *offsetWord, KJOD *objDesc, KJMD *msgDesc,
                             KJPMO *putOpts, KJOR *objectRecords, void *putMsgRecords, KJRR *responseRecords,
                             int32_t bufferLength, void *buffer, uint32_t qmStatus, int32_t *pCompCode,
                             int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqKJPUT1_C32);
  *pCompCode = 0;
  *pReason = 0;
  MessageHeader header;
  KernelPutOptions putParams;
  KJOD copy;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0) zsqStoreCallOptions(pcd, options);
  check_quiescing(qmStatus, putOpts->Options, KJPMO_FAIL_IF_QUIESCING, pCompCode, pReason);
  if (*pCompCode == 0) check_handle_limit(KJFN_zsqKJPUT1_C32, pcd, objDesc->RecsPresent, pCompCode, pReason);
  if (*pCompCode == 0 && !zsqIsTrustedCaller(pcd) && bufferLength < 0)
    fail(pCompCode, pReason, KJRC_BUFFER_LENGTH_ERROR);
  prepare_put(KJFN_zsqKJPUT1_C32, pcd, msgDesc, putOpts, bufferLength, buffer, 1, &header, &putParams, pCompCode,
              pReason);
  if (*pCompCode == 0) {
    copy_object_descriptor(objDesc, &copy);
    // Unlike the open, this check runs for every caller. The 1 tells it that the descriptor
    // belongs to a put-one, where the open passes 0.
    zsqVerObjDescForOpen(&copy, 1, pCompCode, pReason);
  }
  if (*pCompCode == 0) {
    kpiKJPUT1(context, pcd->KernelConnection, pcd->ConnectOptions, uuid, originName, offsetWord, &copy, &header,
              &putParams, bufferLength, buffer, pCompCode, pReason, objectRecords, putMsgRecords,
              responseRecords);
    if (succeeded(*pCompCode)) {
      zsqUpdateApplMsgDesc(msgDesc, putOpts, &header, &putParams);
      // Only the counts go back to the object descriptor. The resolved names reach the application
      // through the put options, which zsqUpdateApplMsgDesc has just filled in.
      objDesc->KnownDestCount = copy.KnownDestCount;
      objDesc->UnknownDestCount = copy.UnknownDestCount;
      objDesc->InvalidDestCount = copy.InvalidDestCount;
    }
  }
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqKJPUT1_C32, *pReason);
  return *pReason;
}

namespace {

// Inquire and set differ only in the kind of check the selector path runs.
void inquire_or_set(DapContext *context, uint32_t kind, uint32_t hconn, uint32_t hobj, int32_t selectorCount,
                    int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength,
                    char *charAttrs, int32_t *pCompCode, int32_t *pReason) {
  *pCompCode = 0;
  *pReason = 0;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  // The guard is needed because zsqInqSetDef clears both codes on entry and would erase a failed
  // connection check. The selector, like name and attribute errors are null since these two kinds
  // work on an open object and do not use them.
  if (*pCompCode == 0)
    zsqInqSetDef(context, kind, pcd, hobj, nullptr, 0, nullptr, selectorCount, selectors, intAttrCount, intAttrs,
                 charAttrLength, charAttrs, nullptr, own_qm_name(), pCompCode, pReason);
  // zsqInqSetDef returns the kernel's codes unmapped, so the mapping is done here, once for both
  // verbs.
  map_stop_codes(pCompCode, pReason);
}

}  // namespace

extern "C" int32_t zsqKJINQ(DapContext *context, uint32_t hconn, uint32_t hobj, int32_t selectorCount,
                            int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength,
                            char *charAttrs, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqKJINQ_C32);
  inquire_or_set(context, zsqINQSET_KJINQ, hconn, hobj, selectorCount, selectors, intAttrCount, intAttrs,
                 charAttrLength, charAttrs, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqKJINQ_C32, *pReason);
  return *pReason;
}

extern "C" int32_t zsqKJSET(DapContext *context, uint32_t hconn, uint32_t hobj, int32_t selectorCount,
                            int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength,
                            char *charAttrs, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqKJSET_C32);
  inquire_or_set(context, zsqINQSET_KJSET, hconn, hobj, selectorCount, selectors, intAttrCount, intAttrs,
                 charAttrLength, charAttrs, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqKJSET_C32, *pReason);
  return *pReason;
}

// Shared by commit and rollback, which differ only in the action. It neither clears the codes nor
// writes entry and exit traces; a caller must set both codes to 0 first, as the two verbs below
// do.
void zsqcc::sync_point(DapContext *context, uint32_t hconn, int32_t action, int32_t *pCompCode, int32_t *pReason) {
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0)
    kpiSyncPoint(context, &pcd->KernelConnection, nullptr, kpiALL_RESOURCE_MANAGERS, 0, action, pCompCode,
                 pReason);
  map_stop_codes(pCompCode, pReason);
}

extern "C" int32_t zsqKJCMIT(DapContext *context, uint32_t hconn, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqKJCMIT);
  *pCompCode = 0;
  *pReason = 0;
  sync_point(context, hconn, kpiSYNC_COMMIT, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqKJCMIT, *pReason);
  return *pReason;
}

extern "C" int32_t zsqKJBACK(DapContext *context, uint32_t hconn, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqKJBACK);
  *pCompCode = 0;
  *pReason = 0;
  sync_point(context, hconn, kpiSYNC_ROLLBACK, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqKJBACK, *pReason);
  return *pReason;
}

// Needs only a valid connection. The resource manager list and the transaction identifier go to
// the kernel as they came, and the kernel fills in the started ones.
extern "C" int32_t zsqKJBEGIN(DapContext *context, uint32_t hconn, int32_t count, const int32_t *rmids, XID *xid,
                              int32_t *startedCount, int32_t *startedRmids, uint32_t /*unused*/,
                              int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqKJBEGIN);
  *pCompCode = 0;
  *pReason = 0;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0)
    kpiKJBEGIN(context, pcd->KernelConnection, count, rmids, xid, startedCount, startedRmids, pCompCode, pReason);
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqKJBEGIN, *pReason);
  return *pReason;
}

// Releases what a browse locked on an open queue. The object and the options are checked for every
// caller, with no shorter path as in the get.
extern "C" int32_t zsqBrowseUnlock(DapContext *context, uint32_t hconn, uint32_t hobj, const KJGMO *getOpts,
                                   int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqBrowseUnlock);
  *pCompCode = 0;
  *pReason = 0;
  PerConnObject *obj = nullptr;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0) zsqVerifyQueueObj(pcd, hobj, &obj, pCompCode, pReason);
  // This call carries no message descriptor to take a version from, so the options are checked as
  // for a version 2 descriptor.
  if (*pCompCode == 0) zsqVerOptForGet(getOpts, KJMD_VERSION_2, pCompCode, pReason);
  if (*pCompCode == 0) kpiBrowseUnlock(context, pcd->KernelConnection, obj->KernelObject, pCompCode, pReason);
  // The stop codes reach the caller as they are: its reply carries the Reason
  // to an agent that ends the connection on them.
  xtrFNC_EXIT(KJFN_zsqBrowseUnlock, *pReason);
  return *pReason;
}

extern "C" int32_t zsqXAParticipantFailure(DapContext *context, uint32_t hconn, int32_t abandon, int32_t count,
                                           const int32_t *rmids, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqXAParticipantFailure);
  *pCompCode = 0;
  *pReason = 0;
  PerConnData *pcd = verify_connection(context, hconn, pCompCode, pReason);
  if (*pCompCode == 0)
    kpiXAParticipantFailure(context, pcd->KernelConnection, abandon, count, rmids, pCompCode, pReason);
  // The stop codes are mapped here, in contrast to zsqBrowseUnlock above.
  map_stop_codes(pCompCode, pReason);
  xtrFNC_EXIT(KJFN_zsqXAParticipantFailure, *pReason);
  return *pReason;
}

// Builds both kernel inputs of a put: the padded descriptor in the header and the put parameters.
// It checks nothing and sets both codes to 0, so it has to be the last step of the preparation.
// The kernel part of the header is left alone; prepare_put clears it beforehand.
extern "C" int32_t zsqSetKernelPutParams(const KJPMO *putOpts, const KJMD *msgDesc, MessageHeader *header,
                                         KernelPutOptions *putParams, const PerConnObject *contextObj,
                                         int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqSetKernelPutParams_C32);
  KJMD *md = &header->MsgDesc;
  std::memcpy(md, msgDesc, sizeof *md);
  // The kernel compares and stores these fields as blank-padded fixed fields. Most
  // callers' are already: only a field that holds a null goes to the padding routine.
  auto pad = [](char *field, uint32_t length) {
    // A 12-byte field with ABC and a null at index 3 becomes ABC and nine blanks; a field filled
    // to its last byte holds no null and stays as it is. The length is passed in because such a
    // full field has no terminator to stop at.
    if (std::memchr(field, '\0', length) != nullptr) zutBlankPad(field, length);
  };
  // The padding works on the copy made above, so the application's descriptor is not touched yet.
  // MsgId and CorrelId are left out because they are binary, and a zero byte in them is data.
  pad(md->ReplyToQ, sizeof md->ReplyToQ);
  pad(md->ReplyToQMgr, sizeof md->ReplyToQMgr);
  pad(md->UserIdentifier, sizeof md->UserIdentifier);
  pad(md->ApplIdentityData, sizeof md->ApplIdentityData);
  pad(md->PutApplName, sizeof md->PutApplName);
  pad(md->ApplOriginData, sizeof md->ApplOriginData);
  pad(md->Format, sizeof md->Format);
  pad(md->PutDate, sizeof md->PutDate);
  pad(md->PutTime, sizeof md->PutTime);

  // Clearing first gives the output fields, such as the counts and the resolved names, a defined
  // value before the kernel sets them. A field that is not assigned below reaches the kernel as
  // zero.
  std::memset(putParams, 0, sizeof *putParams);
  std::memcpy(putParams->StrucId, putOpts->StrucId, sizeof putParams->StrucId);
  putParams->Version = static_cast<uint32_t>(putOpts->Version);
  putParams->Options = static_cast<uint32_t>(putOpts->Options);
  putParams->Timeout = putOpts->Timeout;
  putParams->PutMsgRecFields = static_cast<uint32_t>(putOpts->PutMsgRecFields);
  putParams->RecsPresent = putOpts->RecsPresent;
  const bool passesContext = (putOpts->Options & (KJPMO_PASS_IDENTITY_CONTEXT | KJPMO_PASS_ALL_CONTEXT)) != 0;
  // The null handle is used unless the options ask for context and an entry was found, so an
  // object passed without either option has no effect.
  putParams->Context = passesContext && contextObj != nullptr ? contextObj->KernelObject : zsqNULL_KERNEL_HANDLE;
  *pCompCode = 0;
  *pReason = 0;
  xtrFNC_EXIT(KJFN_zsqSetKernelPutParams_C32, 0);
  return 0;
}

// The way back from the kernel's structures to the application's, for use after a successful put
// only. The put options receive the resolved names and the counts; the descriptor receives the
// identifiers, the reply-to queue manager and its tail.
extern "C" int32_t zsqUpdateApplMsgDesc(KJMD *msgDesc, KJPMO *putOpts, const MessageHeader *header,
                                        const KernelPutOptions *putParams) noexcept {
  xtrFNC_ENTRY(KJFN_zsqUpdateApplMsgDesc_C32);
  std::memcpy(putOpts->ResolvedQName, putParams->ResolvedQName, sizeof putOpts->ResolvedQName);
  std::memcpy(putOpts->ResolvedQMgrName, putParams->ResolvedQMgrName, sizeof putOpts->ResolvedQMgrName);
  putOpts->KnownDestCount = putParams->KnownDestCount;
  putOpts->UnknownDestCount = putParams->UnknownDestCount;
  putOpts->InvalidDestCount = putParams->InvalidDestCount;

  const KJMD *md = &header->MsgDesc;
  std::memcpy(msgDesc->MsgId, md->MsgId, sizeof msgDesc->MsgId);
  std::memcpy(msgDesc->CorrelId, md->CorrelId, sizeof msgDesc->CorrelId);
  // A reply-to queue manager left blank comes back as the one the put resolved it to.
  std::memcpy(msgDesc->ReplyToQMgr, md->ReplyToQMgr, sizeof msgDesc->ReplyToQMgr);
  // The context and group fields the kernel filled in, from the user
  // identifier to the end; the message flags stay the caller's.
  const int32_t flags = msgDesc->MsgFlags;
  // The copy relies on the field order of KJMD: whatever lies behind UserIdentifier is
  // overwritten, a field added there later included. Fields in front of it, such as Format and
  // Expiry, keep the caller's values. The text fields in this range come back blank-padded, since
  // zsqSetKernelPutParams padded them before the put.
  std::memcpy(&msgDesc->UserIdentifier, &md->UserIdentifier, sizeof(KJMD) - offsetof(KJMD, UserIdentifier));
  // MsgFlags lies inside the range just copied, so it was saved before and is put back after.
  msgDesc->MsgFlags = flags;
  xtrFNC_EXIT(KJFN_zsqUpdateApplMsgDesc_C32, 0);
  return 0;
}

// The common path for two families of calls. Inquire and set name an open object by hobj; the
// other kinds name an object by a selector and need no open. Checks come first, then one switch to
// the kernel. The stop codes are returned unmapped, so mapping them is left to the caller.
extern "C" int32_t zsqInqSetDef(DapContext *context, uint32_t kind, PerConnData *pPCD, uint32_t hobj,
                                const ObjectSelector *selector, int32_t option, const char *likeName,
                                int32_t selectorCount, int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                                int32_t charAttrLength, char *charAttrs, int32_t *attrErrors, const char qmName[48],
                                int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_zsqInqSetDef);
  *pCompCode = 0;
  *pReason = 0;
  PerConnObject *obj = nullptr;
  ObjectSelector sel;
  char likeCopy[48];
  const bool onOpenObject = kind == zsqINQSET_KJINQ || kind == zsqINQSET_KJSET;

  // The open-object kinds are taken out first, so the range test in the next branch applies to the
  // selector kinds alone.
  if (onOpenObject) {
    resolve_object(pPCD, hobj, &obj, pCompCode, pReason);
  } else if (kind > zsqINQSET_PURGE || selector == nullptr) {
    fail(pCompCode, pReason, KJRC_UNEXPECTED_ERROR);
  } else {
    // The selector is const and check_selector changes what it is given, so the checks and the
    // kernel call share this copy.
    std::memcpy(&sel, selector, sizeof sel);
    check_selector(kind, &sel, qmName, pCompCode, pReason);
    // For these three kinds the option is a plain 0 or 1, and 2 or -1 is refused. Inquire and
    // purge do not pass it to the kernel, so its value is not tested there.
    if (*pCompCode == 0 && (kind == zsqINQSET_SET || kind == zsqINQSET_DELETE || kind == zsqINQSET_DEFINE) &&
        option != 0 && option != 1)
      fail(pCompCode, pReason, lpiRC_OPTIONS_ERROR);
    if (*pCompCode == 0 && kind == zsqINQSET_DEFINE) {
      // No like name is expressed as 48 blanks, which the name check below accepts. likeCopy is
      // set for a define only, and only the define case reads it.
      if (likeName != nullptr)
        std::memcpy(likeCopy, likeName, sizeof likeCopy);
      else
        std::memset(likeCopy, ' ', sizeof likeCopy);
      zutBlankPad(likeCopy, sizeof likeCopy);
      if (zapCheckValidName(likeCopy, zapNAME_ALL_BLANK_ALLOWED, nullptr) != 0)
        fail(pCompCode, pReason, KJRC_UNKNOWN_OBJECT_NAME);
    }
  }
  // Delete and purge pass no attribute arguments to the kernel, so their counts are not looked at.
  if (*pCompCode == 0 && kind != zsqINQSET_DELETE && kind != zsqINQSET_PURGE) {
    // The order decides which reason is given when several values are wrong: a selector count of
    // -1 with an attribute count of -1 is answered with the selector count error. Zero is accepted
    // for all three, and a count equal to zsqMAX_SELECTORS still passes.
    if (selectorCount < 0)
      fail(pCompCode, pReason, KJRC_SELECTOR_COUNT_ERROR);
    else if (selectorCount > zsqMAX_SELECTORS)
      fail(pCompCode, pReason, KJRC_SELECTOR_LIMIT_EXCEEDED);
    else if (intAttrCount < 0)
      fail(pCompCode, pReason, KJRC_INT_ATTR_COUNT_ERROR);
    else if (charAttrLength < 0)
      fail(pCompCode, pReason, KJRC_CHAR_ATTR_LENGTH_ERROR);
  }
  if (*pCompCode == 0) {
    const zsqKernelHandle hc = pPCD->KernelConnection;
    // obj is set only for the two open-object kinds and sel only for the others, so a case must
    // use the one that belongs to its kind.
    switch (kind) {
      case zsqINQSET_KJINQ:
        kpiKJINQ(context, hc, obj->KernelObject, selectorCount, selectors, intAttrCount, intAttrs, charAttrLength,
                 charAttrs, pCompCode, pReason);
        break;
      case zsqINQSET_KJSET:
        kpiKJSET(context, hc, obj->KernelObject, selectorCount, selectors, intAttrCount, intAttrs, charAttrLength,
                 charAttrs, pCompCode, pReason);
        break;
      case zsqINQSET_INQUIRE:
        kpiSPIInq1(context, hc, &sel, selectorCount, selectors, intAttrCount, intAttrs, charAttrLength, charAttrs,
                   pCompCode, pReason);
        break;
      case zsqINQSET_SET:
        kpiSPISet1(context, hc, &sel, option, selectorCount, selectors, intAttrCount, intAttrs, charAttrLength,
                   charAttrs, attrErrors, pCompCode, pReason);
        break;
      case zsqINQSET_DEFINE:
        kpiSPIDefine(context, hc, option, &sel, likeCopy, selectorCount, selectors, intAttrCount, intAttrs,
                     charAttrLength, charAttrs, attrErrors, pCompCode, pReason);
        break;
      case zsqINQSET_DELETE:
        kpiSPIDelete(context, hc, &sel, option, pCompCode, pReason);
        break;
      // This is the purge. A new kind needs its own case above, because one without it that passed
      // the range test would end here and purge the object.
      default:
        kpiSPIPurge(context, hc, &sel, pCompCode, pReason);
        break;
    }
  }
  xtrFNC_EXIT(KJFN_zsqInqSetDef, *pReason);
  return *pReason;
}
