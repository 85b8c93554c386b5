/*
 * The agent's handlers of the call requests (call_handlers.h): each checks
 * the counts and lengths of its request against the body received, makes the
 * reply packet on the connection's link, copies the structures the verb
 * changes into it and calls the server-side check of the verb, whose outputs
 * land in the reply.
 *
 * The public structures travel as bytes at 4-byte alignment (zi/call_bodies.h):
 * they are copied into aligned locals for the server side and back. Records
 * and data are used in place. A pointer field inside a structure is the
 * application's address: the server side only asks whether it is given.
 *
 * No locks; everything belongs to the connection's thread. A reply packet
 * made here belongs to the dispatcher, which sends or deletes it.
 */
#include <algorithm>
#include <cstring>

#include "call_checks.h"
#include "call_handlers.h"
#include "ffst.h"
#include "ipc_packets.h"
#include "lqm/admin/attribute_records.h"
#include "persistence_interface.h"
#include "private_storage.h"
#include "shared_memory_sets.h"
#include "trace.h"
#include "xa_verbs.h"
#include "zi/call_bodies.h"
#include "zi/control_bodies.h"
#include "zs/connection_tables.h"
#include "zst/connection_blocks.h"

namespace {

// A get's message data starts this many bytes into the reply, whether the get writes into the
// packet or into a private buffer. It is also the length of a reply that carries no data, and the
// number of bytes get_message clears.
constexpr uint32_t kGetHead = sizeof(ziGetReply);
constexpr uint32_t kSegmentHeader = sizeof(IpcSegmentHeader);
// Upper bound of the piece size planned before the get is done. zlaMaxReplyData also keeps this
// much of a set extension back, so its result never falls below 65536.
constexpr uint32_t kMaxSegmentData = 65536;
constexpr int32_t kGetCompleteMessage = 0x10000;
// The longest message any queue manager accepts: the bound of a get buffer
// that asks for a whole segmented message.
constexpr uint64_t kLongestMessage = 104857600;

// Null for a handle whose set is not valid or whose address cannot be resolved. A caller must test
// the result before writing.
uint8_t *body_of(const HSHMEMB &packet) {
  void *p = nullptr;
  if (packet.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&packet, &p) != 0 || p == nullptr) return nullptr;
  return static_cast<uint8_t *>(zcpPacketBody(static_cast<IpcPacket *>(p)));
}

// A request that fails the agent's checks: a report with its first bytes, and
// nothing for the server side.
ReturnCode refuse(FunctionId fid, uint32_t probe, const zlaRequestBody &r, zlaReplyPlan *reply, uint64_t value,
                  uint64_t room) {
  // The inserts are 32 bits wide, so larger values are cut to 4294967295 and not wrapped. The dump
  // takes 8 bytes at most and fewer from a shorter body: a 3-byte request dumps 3.
  xcsFFST(zlaCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_INVALID_PARAMETER_VALUE,
          xcsInserts(static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)),
                     static_cast<uint32_t>(std::min<uint64_t>(room, UINT32_MAX))),
          xcsDumpList({{"BadMsg", r.data, std::min<uint32_t>(r.length, 8)}}), 0, 0);
  // The result is 0 for a refused request too, so whoever called the handler must look at this
  // flag. Handlers refuse before they call make_reply, so the plan holds no packet at this point.
  reply->refused = true;
  return 0;
}

// The reply packet of length bytes, its first cleared bytes zero (all of it unless
// given), with the reply header the dispatcher chose. retry: a set without room
// first gets its extension.
ReturnCode make_reply(AgentConnectionData *acd, uint64_t length, FunctionId fid, uint32_t probe, bool retry,
                      HSHMEMB *packet, uint8_t **body, uint64_t cleared = UINT64_MAX) {
  *packet = NULL_HSHMEMB;
  // Without this test the casts below would wrap: 4294967396 bytes would become a packet of 100.
  // Callers get only 0, zrcC_E_NO_RESOURCE or xecSTOP from this function, with a null handle
  // beside xecSTOP.
  if (length > UINT32_MAX) return zrcC_E_NO_RESOURCE;
  const HSHMEMB link = acd->ThreadLink;
  ReturnCode rc = zcpCreatePacket(link, static_cast<uint32_t>(length), packet);
  if (retry && (rc == xecS_E_NO_MEM || rc == xecS_E_MEM_NOT_ALLOC)) {
    // The extension's own code is not looked at, because the second create shows whether it
    // helped. There is one retry only. The get and the two puts ask for it, as their replies may
    // be large.
    zcpAllocIPCExtent(link);
    rc = zcpCreatePacket(link, static_cast<uint32_t>(length), packet);
  }
  // A shortage is an expected outcome and goes back without a report. Any other failure below
  // becomes xecSTOP, and is reported unless zlaPassedCode knows the code.
  if (rc == zrcC_E_NO_RESOURCE) return rc;
  if (rc != 0) {
    if (!zlaPassedCode(rc)) xcsFFSTUnexpectedRC(fid, probe, rc);
    *packet = NULL_HSHMEMB;
    return xecSTOP;
  }
  *body = body_of(*packet);
  if (*body == nullptr) {
    xcsFFSTUnexpectedRC(fid, probe, xecF_E_UNEXPECTED_RC);
    // The caller is given a null handle, so it could not delete this packet itself.
    zcpDeletePacket(link, *packet);
    *packet = NULL_HSHMEMB;
    return xecSTOP;
  }
  // At least the reply header and at most the packet is cleared. With the default the whole length
  // is zeroed, so an output field that a handler or verb does not set reaches the application as
  // 0. A get passes kGetHead and so avoids clearing a large data area that the verb fills itself.
  std::memset(*body, 0, static_cast<size_t>(std::min(length, std::max<uint64_t>(cleared, sizeof(IpcReplyHeader)))));
  auto *h = reinterpret_cast<IpcReplyHeader *>(*body);
  std::memcpy(h->Identifier, acd->ReplyId, 4);
  h->Code = acd->ReplyCode;
  return 0;
}

IpcReplyHeader *header(uint8_t *body) { return reinterpret_cast<IpcReplyHeader *>(body); }

// Copies the fixed part of a request into an aligned local. The body must hold at least sizeof(T)
// bytes, so every handler compares r.length first; nothing is checked here.
template <typename T>
T read_head(const zlaRequestBody &r) {
  T t;
  std::memcpy(&t, r.data, sizeof t);
  return t;
}

uint32_t server_hconn(const zlaRequestBody &r) {
  return static_cast<uint32_t>(read_head<IpcConnRequestHeader>(r).Connection);
}

// The bound of counts whose records the reply must hold.
uint64_t reply_limit() {
  // zlaQMgrMaxMsgLength gives 0 when the value cannot be read. The fallback then keeps a finite
  // bound, so that a request cannot ask for a reply of arbitrary size.
  const int32_t m = zlaQMgrMaxMsgLength();
  return m > 0 ? static_cast<uint64_t>(m) : kLongestMessage;
}

// The put-message records a put's options describe: bytes in the request.
uint64_t put_msg_record_bytes(const KJPMO &pmo) {
  // Records count only when the options say where they are, by offset or by pointer, and their
  // number is positive. If a record takes 24 bytes, 3 records make 72, but 3 with neither offset
  // nor pointer make 0. A negative number also gives 0, so callers must refuse it themselves. The
  // product is 64 bits wide and cannot wrap.
  const bool given = pmo.PutMsgRecOffset != 0 || pmo.PutMsgRecPtr != nullptr;
  return given && pmo.RecsPresent > 0 ? static_cast<uint64_t>(pmo.RecsPresent) * zstPutMsgRecordSize(pmo.PutMsgRecFields)
                                      : 0;
}

// The header-only verbs: commit and back out.
template <int32_t (*Verb)(DapContext *, uint32_t, int32_t *, int32_t *)>
ReturnCode sync_verb(FunctionId fid, AgentConnectionData *acd, const zlaRequestBody &r, zlaReplyPlan *reply) {
  // The verb is a template parameter, so commit and back out share these steps. It writes CompCode
  // and Reason straight into the reply packet, while its return value becomes the handler's
  // result. A verb can therefore fail for the application and still let the connection go on.
  if (r.length < sizeof(IpcConnRequestHeader)) return refuse(fid, 1, r, reply, r.length, 0);
  uint8_t *b = nullptr;
  if (ReturnCode rc = make_reply(acd, sizeof(IpcReplyHeader), fid, 2, false, &reply->packet, &b); rc != 0) return rc;
  return static_cast<ReturnCode>(Verb(zlaContext(acd), server_hconn(r), &header(b)->CompCode, &header(b)->Reason));
}

ReturnCode backout(AgentAnchor *, AgentConnectionData *acd, const zlaRequestBody &r, zlaReplyPlan *reply) {
  return sync_verb<zsqKJBACK>(KJFN_zlaKJBACK, acd, r, reply);
}

ReturnCode commit(AgentAnchor *, AgentConnectionData *acd, const zlaRequestBody &r, zlaReplyPlan *reply) {
  return sync_verb<zsqKJCMIT>(KJFN_zlaKJCMIT, acd, r, reply);
}

ReturnCode browse_unlock(AgentAnchor *, AgentConnectionData *acd, const zlaRequestBody &r, zlaReplyPlan *reply) {
  if (r.length < sizeof(ziBrowseUnlockRequest)) return refuse(KJFN_zlaBrowseUnlock, 1, r, reply, r.length, 0);
  const auto req = read_head<ziBrowseUnlockRequest>(r);
  uint8_t *b = nullptr;
  if (ReturnCode rc = make_reply(acd, sizeof(IpcReplyHeader), KJFN_zlaBrowseUnlock, 2, false, &reply->packet, &b);
      rc != 0)
    return rc;
  // The options are only an input here: the reply is a header alone, so whatever the verb changes
  // in this copy is dropped.
  KJGMO gmo;
  std::memcpy(&gmo, req.Gmo, sizeof gmo);
  return static_cast<ReturnCode>(zsqBrowseUnlock(zlaContext(acd), static_cast<uint32_t>(req.Header.Connection),
                                                 static_cast<uint32_t>(req.Hobj), &gmo, &header(b)->CompCode,
                                                 &header(b)->Reason));
}

ReturnCode close_object(AgentAnchor *, AgentConnectionData *acd, const zlaRequestBody &r, zlaReplyPlan *reply) {
  if (r.length < sizeof(ziCloseRequest)) return refuse(KJFN_zlaKJCLOSE, 1, r, reply, r.length, 0);
  const auto req = read_head<ziCloseRequest>(r);
  uint8_t *b = nullptr;
  if (ReturnCode rc = make_reply(acd, sizeof(ziCloseReply), KJFN_zlaKJCLOSE, 2, false, &reply->packet, &b); rc != 0)
    return rc;
  auto *out = reinterpret_cast<ziCloseReply *>(b);
  // Handed over by address, because the verb may change the handle. The value it leaves is what
  // the application gets back in the reply.
  uint32_t hobj = static_cast<uint32_t>(req.Hobj);
  const int32_t result = zsqKJCLOSE(zlaContext(acd), static_cast<uint32_t>(req.Header.Connection), &hobj, req.Options,
                                    &out->Header.CompCode, &out->Header.Reason);
  out->Hobj = static_cast<int32_t>(hobj);
  return static_cast<ReturnCode>(result);
}

// The user the controller verified for the connection, never the request's claim.
void verified_user(const AgentConnectionData *acd, char user[12]) {
  std::memcpy(user, acd->UserName, 12);
}

ReturnCode connect(AgentAnchor *, AgentConnectionData *acd, const zlaRequestBody &r, zlaReplyPlan *reply) {
  if (r.length < sizeof(ziConnectRequest)) return refuse(KJFN_zlaKJCONN, 1, r, reply, r.length, 0);
  const auto req = read_head<ziConnectRequest>(r);
  uint8_t *b = nullptr;
  if (ReturnCode rc = make_reply(acd, sizeof(ziConnectReply), KJFN_zlaKJCONN, 2, false, &reply->packet, &b); rc != 0)
    return rc;
  auto *out = reinterpret_cast<ziConnectReply *>(b);
  DapContext *context = zlaContext(acd);
  // Must be set before zsqKJCONN, which receives this context.
  context->Options = req.AgentModel;
  char user[12];
  verified_user(acd, user);
  uint32_t hconn = 0, tag = 0;
  const SessionAnchor *session = labpSessionAnchor;
  // User name, user id, process and thread come from the connection's block, which the controller
  // filled. Only the program name, the token, the options and the connection type are taken from
  // the request.
  const int32_t result =
      zsqKJCONN(context, zsqCONN_KIND_AGENT, user, acd->UserId, req.ProgramName, req.UserToken, acd->ApplPid,
                static_cast<int32_t>(acd->ApplTid), session->QMName, req.InternalOptions, req.ConnectionType, &hconn,
                &tag, &out->Header.CompCode, &out->Header.Reason);
  out->ServerHconn = hconn;
  out->ConnectionTag = static_cast<int32_t>(tag);
  if (result == 0) {
    // Kept in the block because the connection loop hands it to zsqTerminate when it ends. It is
    // stored only for a result of 0, as are the reply's queue manager values below.
    acd->PerConnData = hconn;
    // The repository manager's connection is the queue manager's own: the controller proved its
    // sender, so it may set the options that route its puts through the cluster cache.
    if ((acd->State & zxaACD_REPOSITORY) != 0)
      if (PerConnData *pcd = zutIndexToHandle2(hconn); pcd != nullptr) zsqMarkTrustedPCD(pcd);
    // When the queue manager object cannot be resolved, the connect still succeeds and the two
    // values stay 0 from the clearing in make_reply.
    void *qhandle = nullptr;
    if (xcsHSHMEMBtoPTRFn(&session->Dap.QMgrObject, &qhandle) == 0 && qhandle != nullptr) {
      const char *attrs = static_cast<const char *>(qhandle) + apiQHANDLE_ATTRIBUTES_OFFSET;
      std::memcpy(&out->QMCCSID, attrs + offsetof(QMgrAttrs, QMgrCCSID), sizeof out->QMCCSID);
      std::memcpy(&out->MaxMsgLength, attrs + offsetof(QMgrAttrs, MaxMessageLength), sizeof out->MaxMsgLength);
    }
    // The same figure decides in get_message whether a reply is sent in pieces, and it is part of
    // the size limit in create_packet. The application thus learns the limit the agent works with.
    out->MaxPacketData = zlaMaxReplyData();
  }
  return static_cast<ReturnCode>(result);
}

ReturnCode disconnect(AgentAnchor *, AgentConnectionData *acd, const zlaRequestBody &r, zlaReplyPlan *reply) {
  if (r.length < sizeof(ziDisconnectRequest)) return refuse(KJFN_zlaKJDISC, 1, r, reply, r.length, 0);
  const auto req = read_head<ziDisconnectRequest>(r);
  uint8_t *b = nullptr;
  if (ReturnCode rc = make_reply(acd, sizeof(IpcReplyHeader), KJFN_zlaKJDISC, 2, false, &reply->packet, &b); rc != 0)
    return rc;
  // A local copy, as the verb takes the handle by address. The reply has no field for it.
  uint32_t hconn = static_cast<uint32_t>(req.Header.Connection);
  const int32_t result = zsqKJDISC(zlaContext(acd), &hconn, static_cast<int32_t>(req.Options),
                                   &header(b)->CompCode, &header(b)->Reason);
  // The loop's end passes this field to zsqTerminate, so it must not keep naming a connection that
  // zsqKJDISC has already dealt with.
  acd->PerConnData = 0;
  return static_cast<ReturnCode>(result);
}

ReturnCode open_object(AgentAnchor *anchor, AgentConnectionData *acd, const zlaRequestBody &r, zlaReplyPlan *reply) {
  if (r.length < sizeof(ziOpenRequest)) return refuse(KJFN_zlaKJOPEN, 1, r, reply, r.length, 0);
  const auto req = read_head<ziOpenRequest>(r);
  KJOD od;
  std::memcpy(&od, req.Od, sizeof od);
  const uint64_t records = od.RecsPresent > 0 ? static_cast<uint64_t>(od.RecsPresent) : 0;
  // The object records follow the fixed part of the request, so their number has to fit in the
  // bytes received. This test also bounds the reply, which is sized from the same number. A
  // negative count was taken as 0 for the sum and is refused by its own test; -1 shows in the
  // report as 4294967295.
  if (od.RecsPresent < 0 || sizeof req + records * ziOBJECT_RECORD_LENGTH > r.length)
    return refuse(KJFN_zlaKJOPEN, 3, r, reply, static_cast<uint32_t>(od.RecsPresent), r.length);
  uint8_t *b = nullptr;
  if (ReturnCode rc = make_reply(acd, sizeof(ziOpenReply) + records * ziRESPONSE_RECORD_LENGTH, KJFN_zlaKJOPEN, 2,
                                 false, &reply->packet, &b);
      rc != 0)
    return rc;
  auto *out = reinterpret_cast<ziOpenReply *>(b);
  // The object records are read where they lie in the request packet. Their responses are written
  // directly behind the fixed part of the reply, one for each object.
  auto *objects = records > 0 ? reinterpret_cast<KJOR *>(const_cast<uint8_t *>(r.data) + sizeof req) : nullptr;
  auto *responses = records > 0 ? reinterpret_cast<KJRR *>(out + 1) : nullptr;
  uint32_t hobj = 0;
  const int32_t result = zsqKJOPEN(zlaContext(acd), static_cast<uint32_t>(req.Header.Connection), req.InternalOptions,
                                   &od, objects, responses, req.Options, &hobj, anchor->LastStatus,
                                   &out->Header.CompCode, &out->Header.Reason);
  out->Hobj = static_cast<int32_t>(hobj);
  // The verb worked on the aligned local, so its changes reach the application only through this
  // copy.
  std::memcpy(out->Od, &od, sizeof od);
  return static_cast<ReturnCode>(result);
}

// Works in one of two ways. A reply that fits in zlaMaxReplyData bytes is built directly in its
// packet. A larger one is built in a private buffer, and the plan gets a packet for one piece at a
// time, with packetSize, length and buffer telling the dispatcher what to send. Either way the
// verb sees one contiguous area, the head followed by the data.
ReturnCode get_message(AgentAnchor *anchor, AgentConnectionData *acd, const zlaRequestBody &r, zlaReplyPlan *reply) {
  if (r.length < sizeof(ziGetRequest)) return refuse(KJFN_zlaKJGET, 1, r, reply, r.length, 0);
  const auto req = read_head<ziGetRequest>(r);
  KJMD md;
  KJGMO gmo;
  std::memcpy(&md, req.Md, sizeof md);
  std::memcpy(&gmo, req.Gmo, sizeof gmo);
  // A buffer beyond the longest message is only for a whole segmented message.
  const uint64_t limit = (gmo.Options & kGetCompleteMessage) != 0 ? kLongestMessage : reply_limit();
  // With a maximum message length of 4194304, a buffer of 5000000 is refused unless the options
  // ask for a complete message; then up to 104857600 is allowed. The test must come first, because
  // the buffer or packet below is sized from this number.
  if (req.BufferLength < 0 || static_cast<uint64_t>(req.BufferLength) > limit)
    return refuse(KJFN_zlaKJGET, 3, r, reply, static_cast<uint32_t>(req.BufferLength), limit);
  const uint32_t total = kGetHead + static_cast<uint32_t>(req.BufferLength);
  const uint32_t maxReply = static_cast<uint32_t>(zlaMaxReplyData());
  uint8_t *head = nullptr;
  uint32_t segments = 1;
  ReturnCode rc = 0;
  if (total > maxReply) {
    // Both divisions round up. Example: with a limit of 1034464, a total of 2100000 gives 3
    // segments of 700000, cut to 65536 for the first packet. With a limit of 65536, a total of
    // 100000 gives 2 segments of 50000, which stay as they are. The full buffer is often not
    // needed, so a modest packet is taken until the real length is known.
    segments = (total + maxReply - 1) / maxReply;
    reply->packetSize = std::min((total + segments - 1) / segments, kMaxSegmentData) + kSegmentHeader;
    // A piece has to hold at least the whole head of the reply.
    if (reply->packetSize < kGetHead + kSegmentHeader) {
      xcsFFST(zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaKJGET), 0, xecF_E_INVALID_PARAMETER_VALUE,
              xcsInserts(reply->packetSize, total), xcsDumpList({{"BadMsg", r.data, sizeof req}}), 0, 0);
      return xecSTOP;
    }
    // The buffer belongs to the plan from here on. Nothing in this function frees it, not even
    // when make_reply fails below.
    rc = xcsGetMem(zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaKJGET), total, 0, reinterpret_cast<void **>(&reply->buffer));
    // Despite its name this code means that no storage was obtained, so it is handled as a
    // shortage and before the general failure test.
    if (rc == xecS_E_NONE) return zrcC_E_NO_RESOURCE;
    if (rc != 0) {
      reply->buffer = nullptr;
      return rc;
    }
    // Only the head needs clearing: the verb writes the data, and reply->length later leaves out
    // whatever it did not write.
    std::memset(reply->buffer, 0, kGetHead);
    uint8_t *unused = nullptr;
    rc = make_reply(acd, reply->packetSize, KJFN_zlaKJGET, 2, true, &reply->packet, &unused);
    if (rc != 0) return rc;
    head = reply->buffer;
    // make_reply put the identifier and code into the packet, but this reply is built in the
    // buffer, so the header has to be carried over.
    std::memcpy(head, unused, sizeof(IpcReplyHeader));
  } else {
    // Only the head is cleared: the get writes the data in place, and the
    // application takes no byte beyond the data's length.
    rc = make_reply(acd, total, KJFN_zlaKJGET, 2, true, &reply->packet, &head, kGetHead);
    if (rc != 0) return rc;
    reply->packetSize = total;
  }
  auto *out = reinterpret_cast<ziGetReply *>(head);
  int32_t dataLength = 0;
  const int32_t result = zsqKJGET(zlaContext(acd), static_cast<uint32_t>(req.Header.Connection), req.InternalOptions,
                                  static_cast<uint32_t>(req.Hobj), &md, &gmo, head + kGetHead, req.BufferLength,
                                  &dataLength, anchor->LastStatus, &out->Header.CompCode, &out->Header.Reason);
  // Descriptor and options go back whatever the completion code, since the head is sent for a
  // failed get as well.
  std::memcpy(out->Md, &md, sizeof md);
  std::memcpy(out->Gmo, &gmo, sizeof gmo);
  out->DataLength = dataLength;
  const bool got = out->Header.CompCode == KJCC_OK || out->Header.CompCode == KJCC_WARNING;
  // Data is sent only for a completion code of OK or warning, and never more than the buffer took.
  // Example: a message of 250 bytes got into a buffer of 100 with a warning sends 100 bytes, while
  // DataLength still tells the application 250. A failed get sends the head alone.
  reply->length = got ? kGetHead + static_cast<uint32_t>(std::clamp(dataLength, 0, req.BufferLength)) : kGetHead;
  if (reply->buffer != nullptr) {
    // Pieces as equal as the data allows: a real reply larger than planned
    // gets a packet for larger pieces, when the set has room for it.
    const uint32_t wanted = (reply->length + segments - 1) / segments + kSegmentHeader;
    // Continues the example of 3 segments with a packet for 65536: a real reply of 2100000 wants
    // pieces of 700000 and so a new packet, while one of 150000 wants 50000 and keeps the old one.
    // If the larger packet cannot be made, for whatever reason, the reply goes out in smaller
    // pieces with the first.
    if (reply->length > reply->packetSize && wanted > reply->packetSize) {
      HSHMEMB larger = NULL_HSHMEMB;
      uint8_t *unused = nullptr;
      if (make_reply(acd, wanted, KJFN_zlaKJGET, 4, true, &larger, &unused) == 0) {
        // Deleted only now that its replacement exists, so the plan holds a usable packet at every
        // moment.
        zcpDeletePacket(acd->ThreadLink, reply->packet);
        reply->packet = larger;
        reply->packetSize = wanted;
      }
    }
  }
  return static_cast<ReturnCode>(result);
}

ReturnCode put_message(AgentAnchor *anchor, AgentConnectionData *acd, const zlaRequestBody &r, zlaReplyPlan *reply) {
  if (r.length < sizeof(ziPutRequest)) return refuse(KJFN_zlaKJPUT, 1, r, reply, r.length, 0);
  const auto req = read_head<ziPutRequest>(r);
  KJMD md;
  KJPMO pmo;
  std::memcpy(&md, req.Md, sizeof md);
  std::memcpy(&pmo, req.Pmo, sizeof pmo);
  const uint64_t records = pmo.RecsPresent > 0 ? static_cast<uint64_t>(pmo.RecsPresent) : 0;
  const uint64_t pmrBytes = put_msg_record_bytes(pmo);
  const uint64_t data = req.BufferLength > 0 ? static_cast<uint64_t>(req.BufferLength) : 0;
  // The request is the fixed part, the put-message records and then the data, and all of it must
  // have arrived. The last test is needed because the response records take no room in the
  // request: a count of 1000000 without put-message records passes the length test and would still
  // size the reply.
  if (pmo.RecsPresent < 0 || req.BufferLength < 0 || sizeof req + pmrBytes + data > r.length ||
      records * ziRESPONSE_RECORD_LENGTH > reply_limit())
    return refuse(KJFN_zlaKJPUT, 3, r, reply, sizeof req + pmrBytes + data, r.length);
  uint8_t *b = nullptr;
  if (ReturnCode rc = make_reply(acd, sizeof(ziPutReply) + pmrBytes + records * ziRESPONSE_RECORD_LENGTH,
                                 KJFN_zlaKJPUT, 2, true, &reply->packet, &b);
      rc != 0)
    return rc;
  auto *out = reinterpret_cast<ziPutReply *>(b);
  uint8_t *pmr = b + sizeof *out;
  // The verb gets the records at their place in the reply, so whatever it changes in them is
  // returned without another copy. The response records follow them directly.
  std::memcpy(pmr, r.data + sizeof req, static_cast<size_t>(pmrBytes));
  const int32_t result =
      zsqKJPUT(zlaContext(acd), static_cast<uint32_t>(req.Header.Connection), req.InternalOptions,
               static_cast<uint32_t>(req.Hobj), &md, &pmo, records > 0 ? pmr : nullptr,
               records > 0 ? reinterpret_cast<KJRR *>(pmr + pmrBytes) : nullptr, req.BufferLength,
               const_cast<uint8_t *>(r.data) + sizeof req + pmrBytes, anchor->LastStatus, &out->Header.CompCode,
               &out->Header.Reason);
  // As with the get, the verb changed only the aligned locals; the reply needs their final state.
  std::memcpy(out->Md, &md, sizeof md);
  std::memcpy(out->Pmo, &pmo, sizeof pmo);
  return static_cast<ReturnCode>(result);
}

ReturnCode put_one(AgentAnchor *anchor, AgentConnectionData *acd, const zlaRequestBody &r, zlaReplyPlan *reply) {
  if (r.length < sizeof(ziPutOneRequest)) return refuse(KJFN_zlaKJPUT1, 1, r, reply, r.length, 0);
  const auto req = read_head<ziPutOneRequest>(r);
  KJOD od;
  KJMD md;
  KJPMO pmo;
  std::memcpy(&od, req.Od, sizeof od);
  std::memcpy(&md, req.Md, sizeof md);
  std::memcpy(&pmo, req.Pmo, sizeof pmo);
  const uint64_t objects = od.RecsPresent > 0 ? static_cast<uint64_t>(od.RecsPresent) : 0;
  const uint64_t pmrBytes = put_msg_record_bytes(pmo);
  const uint64_t data = req.BufferLength > 0 ? static_cast<uint64_t>(req.BufferLength) : 0;
  // The parts in the order they arrive: fixed part, put-message records, object records, data.
  // Each count is below 2147483648 and widened first, so the 64-bit sum cannot wrap. As the object
  // records are part of it, the test bounds the response records of the reply too.
  const uint64_t need = sizeof req + pmrBytes + objects * ziOBJECT_RECORD_LENGTH + data;
  if (od.RecsPresent < 0 || pmo.RecsPresent < 0 || req.BufferLength < 0 || need > r.length)
    return refuse(KJFN_zlaKJPUT1, 3, r, reply, need, r.length);
  uint8_t *b = nullptr;
  if (ReturnCode rc = make_reply(acd, sizeof(ziPutOneReply) + pmrBytes + objects * ziRESPONSE_RECORD_LENGTH,
                                 KJFN_zlaKJPUT1, 2, true, &reply->packet, &b);
      rc != 0)
    return rc;
  auto *out = reinterpret_cast<ziPutOneReply *>(b);
  uint8_t *pmr = b + sizeof *out;
  std::memcpy(pmr, r.data + sizeof req, static_cast<size_t>(pmrBytes));
  // Copied before the call, because the verb is given the reply's field itself and may change it
  // there.
  std::memcpy(out->Uuid, req.Uuid, sizeof out->Uuid);
  char origin[48];
  std::memcpy(origin, req.OriginName, sizeof origin);
  // Passed by address and returned in the reply, so the application sees the value the verb
  // leaves.
  int32_t offset = static_cast<int32_t>(req.Offset);
  // Start of the object records; the message data begins behind the last of them, or right here
  // when there are none.
  const uint8_t *after = r.data + sizeof req + pmrBytes;
  auto *objectRecords = objects > 0 ? reinterpret_cast<KJOR *>(const_cast<uint8_t *>(after)) : nullptr;
  const int32_t result = zsqKJPUT1(
      zlaContext(acd), static_cast<uint32_t>(req.Header.Connection), req.InternalOptions, out->Uuid, origin, &offset,
      &od, &md, &pmo, objectRecords, pmo.RecsPresent > 0 ? pmr : nullptr,
      objects > 0 ? reinterpret_cast<KJRR *>(pmr + pmrBytes) : nullptr, req.BufferLength,
      const_cast<uint8_t *>(after) + objects * ziOBJECT_RECORD_LENGTH, anchor->LastStatus, &out->Header.CompCode,
      &out->Header.Reason);
  out->Offset = static_cast<uint32_t>(offset);
  std::memcpy(out->Od, &od, sizeof od);
  std::memcpy(out->Md, &md, sizeof md);
  std::memcpy(out->Pmo, &pmo, sizeof pmo);
  return static_cast<ReturnCode>(result);
}

// The counts of inquire and set, bounded before anything is sized by them.
bool counts_fit(const ziInquireRequest &req) {
  // Negative numbers are refused here, which the sizes computed in inquire and set_attributes rely
  // on: they take a negative count as 0 just to form a sum.
  return req.SelectorCount >= 0 && req.SelectorCount <= zsqMAX_SELECTORS && req.IntAttrCount >= 0 &&
         req.IntAttrCount <= zsqMAX_SELECTORS && req.CharAttrLength >= 0 &&
         static_cast<uint64_t>(req.CharAttrLength) <= reply_limit();
}

ReturnCode inquire(AgentAnchor *, AgentConnectionData *acd, const zlaRequestBody &r, zlaReplyPlan *reply) {
  if (r.length < sizeof(ziInquireRequest)) return refuse(KJFN_zlaKJINQ, 1, r, reply, r.length, 0);
  const auto req = read_head<ziInquireRequest>(r);
  // Without the maximum, a count of -1 would turn into 17179869180 bytes. It counts as 0 here and
  // is then refused by counts_fit.
  const uint64_t selectors = 4ull * static_cast<uint32_t>(std::max(req.SelectorCount, 0));
  if (!counts_fit(req) || sizeof req + selectors > r.length)
    return refuse(KJFN_zlaKJINQ, 3, r, reply, sizeof req + selectors, r.length);
  const uint64_t ints = 4ull * static_cast<uint32_t>(req.IntAttrCount);
  uint8_t *b = nullptr;
  // The reply is the header, the integer values, the character values and four more bytes. For 2
  // integers and 48 characters that is 60 bytes behind the header. The two output areas need no
  // bytes in the request, so counts_fit alone bounds them.
  if (ReturnCode rc = make_reply(acd, sizeof(IpcReplyHeader) + ints + static_cast<uint32_t>(req.CharAttrLength) + 4,
                                 KJFN_zlaKJINQ, 2, false, &reply->packet, &b);
      rc != 0)
    return rc;
  uint8_t *values = b + sizeof(IpcReplyHeader);
  // The selectors are used in the request packet itself, directly behind its fixed part.
  auto *selectorArea = reinterpret_cast<int32_t *>(const_cast<uint8_t *>(r.data) + sizeof req);
  return static_cast<ReturnCode>(zsqKJINQ(zlaContext(acd), static_cast<uint32_t>(req.Header.Connection),
                                          static_cast<uint32_t>(req.Hobj), req.SelectorCount, selectorArea,
                                          req.IntAttrCount, reinterpret_cast<int32_t *>(values), req.CharAttrLength,
                                          reinterpret_cast<char *>(values + ints), &header(b)->CompCode,
                                          &header(b)->Reason));
}

// Uses the request layout of inquire, but here the values are inputs and must have arrived as
// well: 2 selectors, 1 integer and 48 characters need 8 + 4 + 48 = 60 bytes behind the fixed part.
// Nothing but the two codes goes back.
ReturnCode set_attributes(AgentAnchor *, AgentConnectionData *acd, const zlaRequestBody &r, zlaReplyPlan *reply) {
  if (r.length < sizeof(ziInquireRequest)) return refuse(KJFN_zlaKJSET, 1, r, reply, r.length, 0);
  const auto req = read_head<ziInquireRequest>(r);
  const uint64_t selectors = 4ull * static_cast<uint32_t>(std::max(req.SelectorCount, 0));
  const uint64_t ints = 4ull * static_cast<uint32_t>(std::max(req.IntAttrCount, 0));
  const uint64_t chars = static_cast<uint32_t>(std::max(req.CharAttrLength, 0));
  if (!counts_fit(req) || sizeof req + selectors + ints + chars > r.length)
    return refuse(KJFN_zlaKJSET, 3, r, reply, sizeof req + selectors + ints + chars, r.length);
  uint8_t *b = nullptr;
  if (ReturnCode rc = make_reply(acd, sizeof(IpcReplyHeader), KJFN_zlaKJSET, 2, false, &reply->packet, &b); rc != 0)
    return rc;
  auto *in = const_cast<uint8_t *>(r.data) + sizeof req;
  return static_cast<ReturnCode>(zsqKJSET(zlaContext(acd), static_cast<uint32_t>(req.Header.Connection),
                                          static_cast<uint32_t>(req.Hobj), req.SelectorCount,
                                          reinterpret_cast<int32_t *>(in), req.IntAttrCount,
                                          reinterpret_cast<int32_t *>(in + selectors), req.CharAttrLength,
                                          reinterpret_cast<char *>(in + selectors + ints), &header(b)->CompCode,
                                          &header(b)->Reason));
}

ReturnCode begin(AgentAnchor *anchor, AgentConnectionData *acd, const zlaRequestBody &r, zlaReplyPlan *reply) {
  if (r.length < sizeof(ziBeginRequest)) return refuse(KJFN_zlaKJBEGIN, 1, r, reply, r.length, 0);
  const auto req = read_head<ziBeginRequest>(r);
  const uint64_t rmids = 4ull * static_cast<uint32_t>(std::max(req.Count, 0));
  // The same number sizes the list read from the request and the list of results in the reply, so
  // this test covers both.
  if (req.Count < 0 || sizeof req + rmids > r.length) return refuse(KJFN_zlaKJBEGIN, 3, r, reply, rmids, r.length);
  uint8_t *b = nullptr;
  if (ReturnCode rc = make_reply(acd, sizeof(ziBeginReply) + rmids, KJFN_zlaKJBEGIN, 2, false, &reply->packet, &b);
      rc != 0)
    return rc;
  auto *out = reinterpret_cast<ziBeginReply *>(b);
  // Starts as zeros, so the reply carries a zero identifier when the verb sets none.
  XID xid{};
  int32_t started = 0;
  const int32_t result = zsqKJBEGIN(
      zlaContext(acd), static_cast<uint32_t>(req.Header.Connection), req.Count,
      reinterpret_cast<const int32_t *>(r.data + sizeof req), &xid, &started, reinterpret_cast<int32_t *>(out + 1),
      anchor->LastStatus, &out->Header.CompCode, &out->Header.Reason);
  std::memcpy(out->Xid, &xid, sizeof out->Xid);
  // The application must not be told of more participants than the reply has entries for: with a
  // Count of 3, a value of 5 is returned as 3.
  out->Participants = std::clamp(started, 0, req.Count);
  return static_cast<ReturnCode>(result);
}

ReturnCode participant_failure(AgentAnchor *, AgentConnectionData *acd, const zlaRequestBody &r,
                               zlaReplyPlan *reply) {
  if (r.length < sizeof(ziParticipantRequest))
    return refuse(KJFN_zlaXAParticipantFailure, 1, r, reply, r.length, 0);
  const auto req = read_head<ziParticipantRequest>(r);
  // The list of Count integers is read in place behind the fixed part, hence the length test
  // before the verb sees it. The reply has no list, only the completion and reason codes.
  const uint64_t rmids = 4ull * static_cast<uint32_t>(std::max(req.Count, 0));
  if (req.Count < 0 || sizeof req + rmids > r.length)
    return refuse(KJFN_zlaXAParticipantFailure, 3, r, reply, rmids, r.length);
  uint8_t *b = nullptr;
  if (ReturnCode rc = make_reply(acd, sizeof(IpcReplyHeader), KJFN_zlaXAParticipantFailure, 2, false,
                                 &reply->packet, &b);
      rc != 0)
    return rc;
  return static_cast<ReturnCode>(zsqXAParticipantFailure(
      zlaContext(acd), static_cast<uint32_t>(req.Header.Connection), static_cast<int32_t>(req.Abandon), req.Count,
      reinterpret_cast<const int32_t *>(r.data + sizeof req), &header(b)->CompCode, &header(b)->Reason));
}

// A packet for the application, in the connection's set; it belongs to the
// application from then on.
ReturnCode create_packet(AgentAnchor *, AgentConnectionData *acd, const zlaRequestBody &r, zlaReplyPlan *reply) {
  if (r.length < sizeof(ziCreatePacketRequest)) return refuse(KJFN_zlaCreatePacket, 1, r, reply, r.length, 0);
  const auto req = read_head<ziCreatePacketRequest>(r);
  // No packet larger than one segment of the largest piece plus its header.
  const uint64_t largest = static_cast<uint64_t>(zlaMaxReplyData()) + kMaxSegmentData;
  // With the default limit of 1034464, the largest size is 1034464 + 65536 = 1100000; a request
  // for 1100001 is refused, as are 0 and negative sizes.
  if (req.Size <= 0 || static_cast<uint64_t>(req.Size) > largest)
    return refuse(KJFN_zlaCreatePacket, 3, r, reply, static_cast<uint32_t>(req.Size), largest);
  uint8_t *b = nullptr;
  // The reply is made before the application's packet, so that the shortage further down can be
  // answered in it.
  ReturnCode rc = make_reply(acd, sizeof(ziCreatePacketReply), KJFN_zlaCreatePacket, 17, false, &reply->packet, &b);
  if (rc != 0) return rc;
  const HSHMEMB link = acd->ThreadLink;
  // The set is extended before the packet is made, not only after a failed attempt as in
  // make_reply. A failure here ends the connection, even a plain shortage, though that one is not
  // reported.
  rc = zcpAllocIPCExtent(link);
  if (rc != 0) {
    if (rc != zrcC_E_NO_RESOURCE && !zlaPassedCode(rc)) xcsFFSTUnexpectedRC(KJFN_zlaCreatePacket, 19, rc);
    zcpDeletePacket(link, reply->packet);
    // The dispatcher sends or deletes whatever packet the plan names, so a deleted one must not
    // stay there.
    reply->packet = NULL_HSHMEMB;
    // xecSTOP_ALL keeps its meaning; any other failure ends just this connection.
    return rc == xecSTOP_ALL ? xecSTOP_ALL : xecSTOP;
  }
  auto *out = reinterpret_cast<ziCreatePacketReply *>(b);
  HSHMEMB made = NULL_HSHMEMB;
  rc = zcpCreatePacket(link, static_cast<uint32_t>(req.Size), &made);
  if (rc == zrcC_E_NO_RESOURCE) {
    // A shortage at this step is the application's to handle: it gets a failed completion code in
    // a normal reply, and the result 0 lets the connection go on.
    out->Header.CompCode = KJCC_FAILED;
    out->Header.Reason = KJRC_STORAGE_NOT_AVAILABLE;
    return 0;
  }
  if (rc != 0) {
    if (!zlaPassedCode(rc)) xcsFFSTUnexpectedRC(KJFN_zlaCreatePacket, 18, rc);
    zcpDeletePacket(link, reply->packet);
    reply->packet = NULL_HSHMEMB;
    return xcsIsStopCode(rc) ? rc : xecSTOP;
  }
  // The handle travels in the reply, and no copy of it is kept here.
  out->Packet = made;
  return 0;
}

struct HandlerRow {
  uint32_t code;
  zlaHandler handler;
};

// One row for each request code served here. A new verb needs its row, since zlaFindHandler looks
// nowhere else; if a code stood twice, the first row would win.
constexpr HandlerRow kHandlers[] = {
    {ipcZMBA, backout},       {ipcZMBU, browse_unlock}, {ipcZMCL, close_object},   {ipcZMCM, commit},
    {ipcZMCO, connect},       {ipcZMDI, disconnect},    {ipcZMGE, get_message},    {ipcZMIN, inquire},
    {ipcZMOP, open_object},   {ipcZMPU, put_message},   {ipcZMP1, put_one},        {ipcZMSE, set_attributes},
    {ipcZMCP, create_packet}, {ipcZMBG, begin},         {ipcZMXF, participant_failure},
};

}  // namespace

zlaHandler zlaFindHandler(uint32_t code) noexcept {
  for (const HandlerRow &row : kHandlers)
    if (row.code == code) return row.handler;
  // Null means that no handler exists for the code, so the caller must test the result before
  // calling through it.
  return nullptr;
}

// Tells only whether a code goes without a report. It does not mean that the code itself is
// returned: make_reply turns these codes into xecSTOP as well.
bool zlaPassedCode(ReturnCode rc) noexcept {
  return rc == xecSTOP || rc == xecSTOP_ALL || rc == lrcE_STORAGE_NOT_AVAILABLE || rc == lrcE_RESOURCE_PROBLEM ||
         rc == zapE_UNEXPECTED_ERROR;
}

int32_t zlaQMgrMaxMsgLength() noexcept {
  const SessionAnchor *session = labpSessionAnchor;
  void *qhandle = nullptr;
  // 0 stands for an unknown length, with no session or no resolvable queue manager object.
  // reply_limit replaces it by its own bound.
  if (session == nullptr || xcsHSHMEMBtoPTRFn(&session->Dap.QMgrObject, &qhandle) != 0 || qhandle == nullptr)
    return 0;
  int32_t length = 0;
  // Read from the queue manager object at each call, so nothing here holds on to an older value.
  // The copy also avoids any assumption about the field's alignment.
  std::memcpy(&length,
              static_cast<const char *>(qhandle) + apiQHANDLE_ATTRIBUTES_OFFSET + offsetof(QMgrAttrs, MaxMessageLength),
              sizeof length);
  return length;
}

extern "C" int32_t zlaMaxReplyData(void) noexcept {
  const SessionAnchor *session = labpSessionAnchor;
  const uint32_t extension = session != nullptr ? session->Tuning.Word[zutTUNING_IPCC_EXTENSION_SIZE] : 0;
  // One segment's worth is kept back from the extension size: 1048576 gives 983040, and a size
  // that is not given counts as 1100000 and gives 1034464. A size below 131072 or above 2147483647
  // gives 65536. The result is thus always at least 65536 and fits a positive int32_t, so
  // get_message can divide by it.
  if (extension == zutTUNING_NOT_GIVEN || extension > 0x7FFFFFFFu || extension < 2 * kMaxSegmentData)
    return static_cast<int32_t>(extension == zutTUNING_NOT_GIVEN ? 1100000 - kMaxSegmentData : kMaxSegmentData);
  return static_cast<int32_t>(extension - kMaxSegmentData);
}
