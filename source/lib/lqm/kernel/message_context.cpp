/*
 * Message context and identifiers (message_context.h).
 *
 * Records read: the connection's identity, accounting token and
 * application, the context handle's saved context, the queue manager's
 * name. Nothing is locked and nothing shared is written.
 */
#include "lqm/kernel/message_context.h"

#include <cstring>

#include "dates.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/object_handles.h"
#include "trace.h"

namespace {

// Descriptor fields have a fixed length and are padded with spaces, without a terminating null.
void blank(char *field, size_t length) { std::memset(field, ' ', length); }

// Put date and time now; a clock that cannot be read leaves them blank.
ReturnCode stamp_now(KJMD *md) {
  // The code is returned as well as the fields blanked, because the callers differ: kqiSetContext
  // passes it on for the queue manager's own messages and ignores it for an application's.
  const ReturnCode rc = xcsQueryPutDateTime(md->PutDate, md->PutTime);
  if (rc != 0) {
    blank(md->PutDate, sizeof md->PutDate);
    blank(md->PutTime, sizeof md->PutTime);
  }
  return rc;
}

void queue_manager_context(KJMD *md) {
  std::memset(md->AccountingToken, 0, sizeof md->AccountingToken);
  blank(md->UserIdentifier, sizeof md->UserIdentifier);
  blank(md->ApplIdentityData, sizeof md->ApplIdentityData);
  blank(md->ApplOriginData, sizeof md->ApplOriginData);
  md->PutApplType = kqiAPPL_TYPE_QMGR;
  char name[48];
  kqiLocalQMgrName(name);
  // The name buffer holds 48 characters; only as many as the field has room for are kept.
  std::memcpy(md->PutApplName, name, sizeof md->PutApplName);
}

// The descriptor's identifier decides; the draw is the same for all three.
ReturnCode set_identifier(FunctionId fid, uint8_t field[24], const DapContext *context, bool make) {
  xtrFNC_ENTRY(fid);
  // When make is false the field keeps what the caller put there.
  if (make) kqiMakeIdentifier(field, context);
  xtrFNC_EXIT(fid, 0);
  return 0;
}

}  // namespace

extern "C" int kqiIsNoIdentifier(const uint8_t identifier[24]) noexcept {
  static constexpr uint8_t none[kqiIDENTIFIER_LENGTH] = {};
  return std::memcmp(identifier, none, sizeof none) == 0 ? 1 : 0;
}

extern "C" void kqiMakeIdentifier(uint8_t identifier[24], const DapContext *context) noexcept {
  char name[48];
  kqiLocalQMgrName(name);
  std::memcpy(identifier, kqiIDENTIFIER_PREFIX, 4);
  // The 24 bytes are 4 of prefix, 12 of queue manager name and 8 of tag. Queue managers whose
  // names agree in the first 12 characters share bytes 0-15, so only the tag tells their
  // identifiers apart.
  std::memcpy(identifier + 4, name, 12);
  // The tag part is preset so a failed draw leaves a recognisable identifier, not stale bytes.
  std::memcpy(identifier + 16, kqiIDENTIFIER_NO_TAG, 8);
  UniqueTag tag{};
  // Without a context there is no subpool to draw from, and the preset tag stays. The function
  // returns nothing, so a failed draw shows only in the identifier.
  if (context != nullptr && xcsGetUniqueTag(&tag, context->Subpool) == 0) std::memcpy(identifier + 16, &tag, 8);
}

extern "C" ReturnCode kqiSetContext(KernelConnection *connection, KJMD *md, uint32_t options,
                                    HQC contextHandle) noexcept {
  xtrFNC_ENTRY(KJFN_kqiSetContext);
  ReturnCode rc = 0;
  // This is compared as a whole value, not tested as a bit: combined with any other option it
  // takes the other branch. The connection is not read here.
  if (options == kqiCONTEXT_QUEUE_MANAGER) {
    queue_manager_context(md);
    rc = stamp_now(md);
  } else {
    const bool passIdentity = (options & kqiPMO_PASS_IDENTITY) != 0;
    const bool passAll = (options & kqiPMO_PASS_ALL) != 0;
    // Options that name no context choice at all count as a request for the default context.
    const bool byDefault = (options & kqiPMO_DEFAULT_CONTEXT) != 0 || (options & kqiPMO_CONTEXT_CHOICES) == 0;
    if (passIdentity || passAll) {
      const ObjectHandle *h = kqiHandleAddress(contextHandle);
      // The handle must exist and have been opened to save context; only then does an empty save
      // count as context not available, a separate error. Both errors leave the descriptor
      // unchanged, since every later step needs rc to be 0.
      if (h == nullptr || (h->OpenOptions & kqiOO_SAVE_ALL_CONTEXT) == 0) {
        rc = lrcE_CONTEXT_HANDLE_ERROR;
      } else if (h->Context.Saved == 0) {
        rc = lrcE_CONTEXT_NOT_AVAILABLE;
      } else {
        const SavedContext &s = h->Context;
        // Passing identity and passing all share these three fields. Only passing all goes on to
        // take the origin: application type and name, put date and time, and origin data.
        std::memcpy(md->UserIdentifier, s.UserIdentifier, sizeof md->UserIdentifier);
        std::memcpy(md->AccountingToken, s.AccountingToken, sizeof md->AccountingToken);
        std::memcpy(md->ApplIdentityData, s.ApplIdentityData, sizeof md->ApplIdentityData);
        if (passAll) {
          md->PutApplType = s.PutApplType;
          std::memcpy(md->PutApplName, s.PutApplName, sizeof md->PutApplName);
          std::memcpy(md->PutDate, s.PutDate, sizeof md->PutDate);
          std::memcpy(md->PutTime, s.PutTime, sizeof md->PutTime);
          std::memcpy(md->ApplOriginData, s.ApplOriginData, sizeof md->ApplOriginData);
        }
      }
    }
    // The default identity comes from the connection. It runs after the passing step and would
    // overwrite an identity copied there.
    if (rc == 0 && byDefault) {
      std::memcpy(md->AccountingToken, connection->AccountingToken, sizeof md->AccountingToken);
      std::memcpy(md->UserIdentifier, connection->Identity.UserIdentifier, sizeof md->UserIdentifier);
      blank(md->ApplIdentityData, sizeof md->ApplIdentityData);
    }
    // The origin is filled from the connection whenever only the identity was passed or set. With
    // pass-all alone this is skipped, so the saved origin survives; with pass-identity set too,
    // the connection's origin replaces it.
    if (rc == 0 && (byDefault || passIdentity || (options & kqiPMO_SET_IDENTITY) != 0)) {
      md->PutApplType = connection->ApplType;
      std::memcpy(md->PutApplName, connection->ApplName, sizeof md->PutApplName);
      // The code is dropped on purpose of the flow: an unreadable clock leaves date and time blank
      // and rc stays 0.
      stamp_now(md);
      blank(md->ApplOriginData, sizeof md->ApplOriginData);
    }
    // This comes last so that it clears whatever the steps above or the caller put in the fields.
    if (rc == 0 && (options & kqiPMO_NO_CONTEXT) != 0) {
      std::memset(md->AccountingToken, 0, sizeof md->AccountingToken);
      blank(md->UserIdentifier, sizeof md->UserIdentifier);
      blank(md->ApplIdentityData, sizeof md->ApplIdentityData);
      blank(md->PutApplName, sizeof md->PutApplName);
      blank(md->PutDate, sizeof md->PutDate);
      blank(md->PutTime, sizeof md->PutTime);
      blank(md->ApplOriginData, sizeof md->ApplOriginData);
      md->PutApplType = 0;
    }
  }
  xtrFNC_EXIT(KJFN_kqiSetContext, rc);
  return rc;
}

extern "C" ReturnCode kqiSetMsgID(uint8_t msgId[24], const DapContext *context, uint32_t putOptions) noexcept {
  // An identifier is made on request or when the field is all zeros, so a message does not go on
  // without one.
  return set_identifier(KJFN_kqiSetMsgID, msgId, context,
                        (putOptions & kqiPMO_NEW_MSG_ID) != 0 || kqiIsNoIdentifier(msgId) != 0);
}

extern "C" ReturnCode kqiSetCorrelID(uint8_t correlId[24], const DapContext *context, uint32_t putOptions) noexcept {
  // Unlike the message identifier, an all-zero correlation identifier is left as it is: zero is a
  // valid way to say there is none.
  return set_identifier(KJFN_kqiSetCorrelId, correlId, context, (putOptions & kqiPMO_NEW_CORREL_ID) != 0);
}

extern "C" ReturnCode kqiSetGroupID(uint8_t groupId[24], const DapContext *context, const KJMD *md) noexcept {
  // Only messages in a group or segmented need one, and an identifier already given is kept, so
  // further messages can join the same group.
  return set_identifier(KJFN_kqiSetGroupId, groupId, context,
                        (md->MsgFlags & kqiMF_GROUP_OR_SEGMENT) != 0 && kqiIsNoIdentifier(groupId) != 0);
}
