/*
 * The IPC implementations of the call-interface verbs (call_bodies.h): each
 * makes its request packet, fills the body, exchanges it with the agent and
 * reads its outputs from the reply, which it deletes. Put and put-one hand
 * their request as pieces to the segmenting send; a get reply that comes in
 * segments is joined into the caller's buffer.
 *
 * Replies come from another process: every output is read only as far as the
 * reply's packet holds it, and copied into the caller's storage only as far
 * as the caller gave room.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "call_bodies.h"
#include "ffst.h"
#include "platform_wrappers.h"
#include "lqm/coordinator/xa_xids.h"
#include "ztm/unit_of_work_begin.h"
#include "trace.h"
#include "zi_internal.h"

namespace {

constexpr uint32_t kSegmentHeader = sizeof(IpcSegmentHeader);
// Selectors up to and including this value name integer attributes; ziiKJINQ counts them to learn
// how many integers the reply holds. Larger ones do not add to that count.
constexpr int32_t kMaxIntegerSelector = 2000;

// Gives 0 when the handle leads to no packet, so length comparisons made with it fail for a lost
// reply instead of reading through a null pointer.
uint32_t body_length(const HSHMEMB &packet) {
  const IpcPacket *p = ziPacket(packet);
  return p != nullptr ? p->BodyLength : 0;
}

// The exchange of a header-only or fixed request made by fill, with the reply
// left in *reply for the caller. 0 when a reply came back.
template <typename T, typename F>
ReturnCode exchange(PCD *pcd, uint32_t length, const char *id, uint32_t code, HSHMEMB *reply, int32_t *compCode,
                    int32_t *reason, F fill) {
  *compCode = *reason = 0;
  // length may exceed sizeof(T): callers add the bytes of the arrays that follow the fixed head,
  // and fill writes them from body + 1. Both must be computed from the same count, or fill writes
  // past the request.
  T *body = ziNewRequest<T>(pcd, length, reply, compCode, reason);
  if (body == nullptr) return static_cast<ReturnCode>(*reason);
  // The connection header goes in first, so fill has just the verb's own fields and arrays to
  // write.
  ziFillConnRequest(reinterpret_cast<IpcConnRequestHeader *>(body), pcd, id, code);
  fill(body);
  return ziiSendReceiveAgent(pcd, reply, compCode, reason);
}

// Accepts a null destination and a zero length, which lets callers pass optional arrays and the
// data pointer of an empty vector without testing them. It does not test from: a null source is
// accepted only together with a null to or n = 0.
void copy_out(void *to, const void *from, size_t n) {
  if (to != nullptr && n != 0) std::memcpy(to, from, n);
}

// A reply that must hold at least length bytes; when it does not, a report and 2195.
template <typename T>
const T *reply_body(const HSHMEMB &reply, uint32_t length, int32_t *compCode, int32_t *reason) {
  // The length is checked before any field is read. Callers include the trailing records in it, so
  // r + 1 can then be read up to that length without another test.
  const T *r = ziBody<T>(reply, length);
  if (r == nullptr) {
    xcsFFST(ziCOMPONENT, xtrFID_INDEX(KJFN_ziiSendReceiveAgent), 3, xecF_E_UNEXPECTED_RC,
            xcsInserts(length, body_length(reply)), nullptr, 0, 0);
    // This turns an exchange that had succeeded into a failure, so a caller that gets null must
    // leave its outputs alone and can go straight to deleting the reply.
    ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
  }
  return r;
}

// The get's reply when it came in segments: the head and the data into the
// caller's places, asking the agent for each further segment.
void join_get_reply(PCD *pcd, HSHMEMB *packet, void *md, void *gmo, int32_t bufferLength, void *buffer,
                    int32_t *dataLength, int32_t *compCode, int32_t *reason) {
  auto *h = ziBody<IpcSegmentHeader>(*packet);
  // A nonzero Reserved2 is taken as the completion code, with Reserved3 as its reason. The get
  // ends here, before the descriptor, options, length or buffer have been touched.
  if (h->Reserved2 != 0) {
    *compCode = static_cast<int32_t>(h->Reserved2);
    *reason = static_cast<int32_t>(h->Reserved3);
    return;
  }
  uint32_t copied = 0;
  bool first = true;
  // The first segment's warning is kept aside because each later exchange writes compCode and
  // reason again. Without these two, a warning such as a truncated message would be lost once a
  // second segment was fetched.
  int32_t warning = 0, warningReason = 0;
  // A negative or zero buffer length gives no room; the segments are then still read to the last
  // one, but no data is copied.
  const uint32_t room = bufferLength > 0 ? static_cast<uint32_t>(bufferLength) : 0;
  for (;;) {
    // Looked up again on each round, because the exchange is given the handle's address and the
    // body may be elsewhere after it. A pointer kept from the round before must not be used.
    h = ziBody<IpcSegmentHeader>(*packet);
    // The sum is made in 64 bits: a Length near 4 GiB would wrap in 32 bits, look small and pass
    // the test. Once this holds, all Length bytes after the segment header lie inside the packet.
    if (h == nullptr || std::memcmp(h->Identifier, "ZMSX", 4) != 0 || h->Code != ipcZMSX ||
        static_cast<uint64_t>(h->Length) + kSegmentHeader > body_length(*packet)) {
      const void *shown = h != nullptr ? static_cast<const void *>(h) : static_cast<const void *>(packet);
      xcsFFST(ziCOMPONENT, xtrFID_INDEX(KJFN_ziiKJGET), 1, xecF_E_UNEXPECTED_RC, xcsInserts(*compCode, *reason),
              xcsDumpList({{"Bad Message", shown, kSegmentHeader}}), 0, 0);
      ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
      return;
    }
    const uint8_t *data = reinterpret_cast<const uint8_t *>(h) + kSegmentHeader;
    uint32_t length = h->Length;
    if (first) {
      // The first segment starts with the whole fixed get reply, 488 bytes, and the data follows
      // it. A first segment of 1488 bytes therefore carries 1000 bytes of message; one shorter
      // than 488 cannot be split and fails the call.
      if (length < sizeof(ziGetReply)) {
        xcsFFST(ziCOMPONENT, xtrFID_INDEX(KJFN_ziiKJGET), 2, xecF_E_UNEXPECTED_RC, xcsInserts(length), nullptr, 0,
                0);
        ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
        return;
      }
      ziGetReply head;
      std::memcpy(&head, data, sizeof head);
      *compCode = head.Header.CompCode;
      *reason = head.Header.Reason;
      // On a failed get the caller's descriptor, options and data length stay as they were, and no
      // further segment is asked for.
      if (*compCode == 2) return;
      if (*compCode == 1) {
        warning = 1;
        warningReason = *reason;
      }
      std::memcpy(md, head.Md, ziMD_LENGTH);
      std::memcpy(gmo, head.Gmo, ziGMO_LENGTH);
      *dataLength = head.DataLength;
      data += sizeof head;
      length -= sizeof head;
      first = false;
    }
    // Copies no more than the room left. With room for 100 bytes, 80 already copied and a segment
    // of 50, n is 20; the next segment then gives n = 0. Since copied never passes room, the
    // subtraction cannot go below zero.
    const uint32_t n = std::min(length, room - std::min(room, copied));
    copy_out(static_cast<uint8_t *>(buffer) + copied, data, n);
    copied += n;
    // The flag ends the loop, not a full buffer: segments beyond the caller's room are still
    // fetched and dropped until the last one has come.
    if ((h->Flags & zcpSEGMENT_LAST) != 0) break;
    // The same packet asks for the next segment.
    std::memcpy(h->Identifier, "ZRSX", 4);
    h->Code = ipcZRSX;
    ziiSendReceiveAgent(pcd, packet, compCode, reason);
    // A failure part way leaves the data already joined in the buffer, and its own codes replace
    // the warning that was kept aside.
    if (*compCode == 2) return;
  }
  *compCode = warning;
  *reason = warning != 0 ? warningReason : 0;
}

}  // namespace

extern "C" {

// Sends the disconnect with commit as its options word. The return value is read after
// ziDeleteReply, which is handed the same two codes, so it matches what the caller sees in reason;
// the other verbs here that pass those codes to the deletion do likewise.
ReturnCode ziiKJDISC(PCD *pcd, uint32_t commit, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiKJDISC);
  HSHMEMB reply = NULL_HSHMEMB;
  ReturnCode rc = exchange<ziDisconnectRequest>(pcd, sizeof(ziDisconnectRequest), "ZMDI", ipcZMDI, &reply, compCode,
                                                reason, [&](ziDisconnectRequest *b) { b->Options = commit; });
  // Both tests are needed: rc says whether a reply came, compCode what the agent answered. Unless
  // both are 0 the handle and the connected flag stay, and the process still counts as connected.
  if (rc == 0 && *compCode == 0) {
    pcd->ServerHconn = 0xFFFFFFFFu;
    pcd->State &= ~zstSTATE_CONNECTED;
  }
  ziDeleteReply(pcd, &reply, compCode, reason);
  xtrFNC_EXIT(KJFN_ziiKJDISC, *reason);
  return static_cast<ReturnCode>(*reason);
}

ReturnCode ziiKJOPEN(PCD *pcd, void *objDesc, void *objectRecords, void *responseRecords, int32_t options,
                     int32_t *hobj, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiKJOPEN);
  KJOD od;
  // Works from a local copy of the descriptor, so the record count that sizes the packet and the
  // bytes that are sent come from one reading. A negative RecsPresent counts as no records.
  std::memcpy(&od, objDesc, sizeof od);
  const uint32_t records = od.RecsPresent > 0 ? static_cast<uint32_t>(od.RecsPresent) : 0;
  HSHMEMB reply = NULL_HSHMEMB;
  ReturnCode rc = exchange<ziOpenRequest>(
      pcd, sizeof(ziOpenRequest) + ziOBJECT_RECORD_LENGTH * records, "ZMOP", ipcZMOP, &reply, compCode, reason,
      [&](ziOpenRequest *b) {
        // The records follow the fixed head directly. With 3 object records the request is 368 + 3
        // x 96 = 656 bytes, and the first record starts at 368.
        b->InternalOptions = pcd->InternalOptions;
        b->Options = options;
        std::memcpy(b->Od, &od, ziOD_LENGTH);
        copy_out(b + 1, objectRecords, ziOBJECT_RECORD_LENGTH * records);
      });
  if (rc == 0 && *compCode != 2) {
    // Response records are read from the reply just for KJRC_MULTIPLE_REASONS and when the caller
    // gave a place for them. For 3 records the reply must then hold 368 + 3 x 8 = 392 bytes; in
    // the other cases 368 are enough.
    const bool responses = records > 0 && responseRecords != nullptr && *reason == KJRC_MULTIPLE_REASONS;
    const uint32_t need = sizeof(ziOpenReply) + (responses ? ziRESPONSE_RECORD_LENGTH * records : 0);
    if (const auto *r = reply_body<ziOpenReply>(reply, need, compCode, reason)) {
      *hobj = r->Hobj;
      std::memcpy(objDesc, r->Od, ziOD_LENGTH);
      if (responses) copy_out(responseRecords, r + 1, ziRESPONSE_RECORD_LENGTH * records);
    }
  }
  ziDeleteReply(pcd, &reply, compCode, reason);
  xtrFNC_EXIT(KJFN_ziiKJOPEN, *reason);
  return static_cast<ReturnCode>(*reason);
}

ReturnCode ziiKJCLOSE(PCD *pcd, int32_t *hobj, int32_t options, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiKJCLOSE);
  HSHMEMB reply = NULL_HSHMEMB;
  ReturnCode rc = exchange<ziCloseRequest>(pcd, sizeof(ziCloseRequest), "ZMCL", ipcZMCL, &reply, compCode, reason,
                                           [&](ziCloseRequest *b) {
                                             b->Hobj = *hobj;
                                             b->Options = options;
                                           });
  if (rc == 0 && *compCode == 0) {
    // The handle is replaced by the value the agent returns, not by a constant chosen here. After
    // a warning or a failure the caller's handle keeps its value.
    if (const auto *r = reply_body<ziCloseReply>(reply, sizeof(ziCloseReply), compCode, reason)) *hobj = r->Hobj;
  }
  ziDeleteReply(pcd, &reply, compCode, reason);
  xtrFNC_EXIT(KJFN_ziiKJCLOSE, *reason);
  return static_cast<ReturnCode>(*reason);
}

ReturnCode ziiKJGET(PCD *pcd, int32_t hobj, void *msgDesc, void *getOpts, int32_t bufferLength, void *buffer,
                    int32_t *dataLength, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiKJGET);
  HSHMEMB reply = NULL_HSHMEMB;
  ReturnCode rc = exchange<ziGetRequest>(pcd, sizeof(ziGetRequest), "ZMGE", ipcZMGE, &reply, compCode, reason,
                                         [&](ziGetRequest *b) {
                                           b->InternalOptions = pcd->InternalOptions;
                                           b->Hobj = hobj;
                                           std::memcpy(b->Md, msgDesc, ziMD_LENGTH);
                                           std::memcpy(b->Gmo, getOpts, ziGMO_LENGTH);
                                           b->BufferLength = bufferLength;
                                         });
  // A get can be answered by a plain reply or by the first of several segments, so only the header
  // is looked at before the code tells which one it is. The segmented form takes its codes from
  // inside the segments, in join_get_reply.
  const auto *h = rc == 0 ? ziBody<IpcReplyHeader>(reply) : nullptr;
  if (h != nullptr && h->Code == ipcZMSX) {
    join_get_reply(pcd, &reply, msgDesc, getOpts, bufferLength, buffer, dataLength, compCode, reason);
  } else if (rc == 0 && (*compCode == 0 || *compCode == 1)) {
    if (const auto *r = reply_body<ziGetReply>(reply, sizeof(ziGetReply), compCode, reason)) {
      std::memcpy(msgDesc, r->Md, ziMD_LENGTH);
      std::memcpy(getOpts, r->Gmo, ziGMO_LENGTH);
      *dataLength = r->DataLength;
      // Cannot go below zero, because reply_body has just established that the reply holds the
      // fixed part.
      const uint32_t carried = body_length(reply) - sizeof(ziGetReply);
      // Three limits apply to the copy: the message length, the caller's buffer and what the reply
      // carries. For a message of 500 bytes, a buffer of 200 and a reply carrying 200, 200 bytes
      // are copied while dataLength still says 500. The clamp to 0 keeps a negative length from
      // becoming a huge unsigned one.
      const uint32_t wanted = static_cast<uint32_t>(std::max(0, std::min(r->DataLength, bufferLength)));
      copy_out(buffer, r + 1, std::min(wanted, carried));
    }
  }
  ziDeleteReply(pcd, &reply, compCode, reason);
  xtrFNC_EXIT(KJFN_ziiKJGET, *reason);
  return static_cast<ReturnCode>(*reason);
}

ReturnCode ziiKJPUT(PCD *pcd, int32_t hobj, void *msgDesc, void *putOpts, void *putMsgRecords, void *responseRecords,
                    int32_t bufferLength, const void *buffer, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiKJPUT);
  *compCode = *reason = 0;
  KJPMO pmo;
  std::memcpy(&pmo, putOpts, sizeof pmo);
  const uint32_t records = pmo.RecsPresent > 0 ? static_cast<uint32_t>(pmo.RecsPresent) : 0;
  const uint32_t recordSize = zstPutMsgRecordSize(pmo.PutMsgRecFields);
  // The options say whether put-message records exist, by offset or by pointer; the records
  // themselves come in through putMsgRecords. If neither is set, no record bytes are sent or
  // expected back, whatever the record count is.
  const bool pmrGiven = pmo.PutMsgRecOffset != 0 || pmo.PutMsgRecPtr != nullptr;
  const uint32_t pmrBytes = pmrGiven ? records * recordSize : 0;
  HSHMEMB reply = NULL_HSHMEMB;
  // Options that promise records without an address for them are refused before anything is sent.
  // reply is still the null handle when it reaches ziDeleteReply on this path.
  if (records > 0 && recordSize != 0 && pmrGiven && putMsgRecords == nullptr) {
    ziFail(compCode, reason, KJRC_PUT_MSG_RECORDS_ERROR);
  } else {
    const char id[4] = {'Z', 'M', 'P', 'U'};
    const uint32_t code = ipcZMPU, zero = 0, internal = pcd->InternalOptions, conn = pcd->ServerHconn;
    // The pieces, joined in this order, must give exactly ziPutRequest followed by the records and
    // the data: 4 x 4 bytes of header, 3 x 4 bytes of fields, 364 and 160 make 552. A change to
    // that structure has to be repeated here, since no assertion ties the two together.
    const void *addresses[] = {id, &code, &zero, &conn, &internal, &hobj, &bufferLength, msgDesc, putOpts,
                               putMsgRecords, buffer};
    const uint32_t lengths[] = {4, 4, 4, 4, 4, 4, 4, ziMD_LENGTH, ziPMO_LENGTH, pmrBytes,
                                static_cast<uint32_t>(std::max(bufferLength, 0))};
    constexpr int32_t o = ziPIECE_OURS;
    // Runs parallel to addresses and lengths, and all three must have the 11 entries named in the
    // call. Pieces from the application's storage are paired with the reason that names their
    // parameter; ziPIECE_OURS marks those held by this process's own code.
    const int32_t reasons[] = {o, o, o, o, o, o, o, KJRC_MD_ERROR, KJRC_PMO_ERROR, KJRC_PUT_MSG_RECORDS_ERROR,
                               KJRC_BUFFER_ERROR};
    ReturnCode rc = ziiVSendReceiveAgent(pcd, 11, addresses, lengths, reasons, &reply, compCode, reason);
    if (rc == 0 && *compCode != 2) {
      // Unlike the open, a put also takes the response records when the reason is KJRC_NONE, so
      // the caller's records are refreshed after full success too.
      const bool responses = records > 0 && responseRecords != nullptr &&
                             (*reason == KJRC_MULTIPLE_REASONS || *reason == KJRC_NONE);
      // The put-message records come back before the responses. With 48 bytes of records and 2
      // responses the reply must hold 544 + 48 + 16 = 608 bytes, and the responses start at 592.
      const uint32_t need = sizeof(ziPutReply) + pmrBytes + (responses ? ziRESPONSE_RECORD_LENGTH * records : 0);
      if (const auto *r = reply_body<ziPutReply>(reply, need, compCode, reason)) {
        std::memcpy(msgDesc, r->Md, ziMD_LENGTH);
        std::memcpy(putOpts, r->Pmo, ziPMO_LENGTH);
        const uint8_t *after = reinterpret_cast<const uint8_t *>(r + 1);
        if (putMsgRecords != nullptr) copy_out(putMsgRecords, after, pmrBytes);
        if (responses) copy_out(responseRecords, after + pmrBytes, ziRESPONSE_RECORD_LENGTH * records);
      }
    }
  }
  ziDeleteReply(pcd, &reply, compCode, reason);
  xtrFNC_EXIT(KJFN_ziiKJPUT, *reason);
  return static_cast<ReturnCode>(*reason);
}

ReturnCode ziiKJPUT1(PCD *pcd, void *objDesc, void *msgDesc, void *putOpts, void *objectRecords, void *putMsgRecords,
                     void *responseRecords, int32_t bufferLength, const void *buffer, int32_t *compCode,
                     int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiKJPUT1);
  *compCode = *reason = 0;
  KJOD od;
  KJPMO pmo;
  std::memcpy(&od, objDesc, sizeof od);
  std::memcpy(&pmo, putOpts, sizeof pmo);
  // Two separate counts are in use: the object descriptor's count sizes the object and response
  // records, the put options' count sizes the put-message records.
  const uint32_t objects = od.RecsPresent > 0 ? static_cast<uint32_t>(od.RecsPresent) : 0;
  const uint32_t pmrCount = pmo.RecsPresent > 0 ? static_cast<uint32_t>(pmo.RecsPresent) : 0;
  const bool pmrGiven = pmo.PutMsgRecOffset != 0 || pmo.PutMsgRecPtr != nullptr;
  const uint32_t pmrBytes = pmrGiven ? pmrCount * zstPutMsgRecordSize(pmo.PutMsgRecFields) : 0;
  const char id[4] = {'Z', 'M', 'P', '1'};
  const uint32_t code = ipcZMP1, zero = 0, internal = pcd->InternalOptions, conn = pcd->ServerHconn;
  // Same scheme as in ziiKJPUT, here laid out as ziPutOneRequest: the fixed pieces add up to 996
  // bytes. zero serves twice, as the third header word and as the Zero word that puts the options
  // at 836. The put-message records go before the object records.
  const void *addresses[] = {id, &code, &zero, &conn, &internal, pcd->Uuid, pcd->OriginName, &pcd->Offset,
                             &bufferLength, objDesc, msgDesc, &zero, putOpts, putMsgRecords, objectRecords, buffer};
  const uint32_t lengths[] = {4, 4, 4, 4, 4, 48, 48, 4, 4, ziOD_LENGTH, ziMD_LENGTH, 4, ziPMO_LENGTH,
                              pmrBytes, ziOBJECT_RECORD_LENGTH * objects,
                              static_cast<uint32_t>(std::max(bufferLength, 0))};
  constexpr int32_t o = ziPIECE_OURS;
  const int32_t reasons[] = {o, o, o, o, o, o, o, o, o, KJRC_OD_ERROR, KJRC_MD_ERROR, o, KJRC_PMO_ERROR,
                             KJRC_PUT_MSG_RECORDS_ERROR, KJRC_OBJECT_RECORDS_ERROR, KJRC_BUFFER_ERROR};
  HSHMEMB reply = NULL_HSHMEMB;
  ReturnCode rc = ziiVSendReceiveAgent(pcd, 16, addresses, lengths, reasons, &reply, compCode, reason);
  if (rc == 0 && *compCode != 2) {
    const bool withRecords = objects > 0;
    const bool responses = withRecords && responseRecords != nullptr && *reason == KJRC_MULTIPLE_REASONS;
    // The reply is expected to repeat the put-message records only when there are object records;
    // without them 940 bytes are enough, even if put-message records were sent.
    const uint32_t need = sizeof(ziPutOneReply) + (withRecords ? pmrBytes : 0) +
                          (responses ? ziRESPONSE_RECORD_LENGTH * objects : 0);
    if (const auto *r = reply_body<ziPutOneReply>(reply, need, compCode, reason)) {
      std::memcpy(objDesc, r->Od, ziOD_LENGTH);
      std::memcpy(msgDesc, r->Md, ziMD_LENGTH);
      std::memcpy(putOpts, r->Pmo, ziPMO_LENGTH);
      // Uuid and Offset are kept in the PCD, and the next put-one sends them from there. They
      // change only after a reply of sufficient length and a completion code other than 2.
      std::memcpy(pcd->Uuid, r->Uuid, sizeof pcd->Uuid);
      pcd->Offset = r->Offset;
      const uint8_t *after = reinterpret_cast<const uint8_t *>(r + 1);
      if (withRecords && putMsgRecords != nullptr) copy_out(putMsgRecords, after, pmrBytes);
      if (responses) copy_out(responseRecords, after + pmrBytes, ziRESPONSE_RECORD_LENGTH * objects);
    }
  }
  ziDeleteReply(pcd, &reply, compCode, reason);
  xtrFNC_EXIT(KJFN_ziiKJPUT1, *reason);
  return static_cast<ReturnCode>(*reason);
}

ReturnCode ziiKJINQ(PCD *pcd, int32_t hobj, int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
                    int32_t *intAttrs, int32_t charAttrLength, char *charAttrs, int32_t *compCode,
                    int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiKJINQ);
  const uint32_t selectorBytes = 4u * static_cast<uint32_t>(std::max(selectorCount, 0));
  HSHMEMB reply = NULL_HSHMEMB;
  // The fixed length is 36 while the structure is 32 bytes, and the selectors start right after
  // the structure. Three selectors make a packet of 48 bytes with the selectors at 32 to 43.
  ReturnCode rc = exchange<ziInquireRequest>(pcd, ziINQUIRE_REQUEST_LENGTH + selectorBytes, "ZMIN", ipcZMIN, &reply,
                                             compCode, reason, [&](ziInquireRequest *b) {
                                               b->Hobj = hobj;
                                               b->SelectorCount = selectorCount;
                                               b->IntAttrCount = intAttrCount;
                                               b->CharAttrLength = charAttrLength;
                                               copy_out(b + 1, selectors, selectorBytes);
                                             });
  if (rc == 0 && *compCode != 2) {
    const uint32_t ints = static_cast<uint32_t>(std::max(intAttrCount, 0));
    const uint32_t chars = static_cast<uint32_t>(std::max(charAttrLength, 0));
    const uint32_t carried = body_length(reply);
    // Integers: one per selector not above 2000, in selector order, at most Intattrcount.
    uint32_t returned = 0;
    // The reply carries no count of its integers, so it is worked out from the selectors. For
    // selectors 15, 2016 and 1 with room for 2 integers, returned becomes 2.
    for (int32_t i = 0; i < selectorCount && returned < ints; ++i)
      if (selectors[i] <= kMaxIntegerSelector) ++returned;
    const uint8_t *body = ziBody(reply, 0);
    // The characters start after the room for all intAttrCount integers, not after those returned:
    // with intAttrCount 4 they start at 20 + 16 = 36 even if just 2 integers came back.
    const uint32_t intStart = sizeof(IpcReplyHeader), charStart = intStart + 4 * ints;
    if (intStart + 4 * returned <= carried) copy_out(intAttrs, body + intStart, 4 * returned);
    if (chars > 0 && charStart < carried) {
      // Takes no more than the caller's room and what the reply holds, and stops before the first
      // zero byte. With 48 bytes available and a zero at offset 10, 10 bytes are copied and the
      // rest of charAttrs is left as it was.
      const uint32_t available = std::min(chars, carried - charStart);
      const void *end = std::memchr(body + charStart, 0, available);
      copy_out(charAttrs, body + charStart,
               end != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(end) - (body + charStart))
                              : available);
    }
  }
  ziDeleteReply(pcd, &reply, compCode, reason);
  xtrFNC_EXIT(KJFN_ziiKJINQ, *reason);
  return static_cast<ReturnCode>(*reason);
}

ReturnCode ziiKJSET(PCD *pcd, int32_t hobj, int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
                    int32_t *intAttrs, int32_t charAttrLength, char *charAttrs, int32_t *compCode,
                    int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiKJSET);
  const uint32_t s = 4u * static_cast<uint32_t>(std::max(selectorCount, 0));
  const uint32_t i = 4u * static_cast<uint32_t>(std::max(intAttrCount, 0));
  const uint32_t c = static_cast<uint32_t>(std::max(charAttrLength, 0));
  HSHMEMB reply = NULL_HSHMEMB;
  // The three arrays follow each other without gaps: for 2 selectors, 1 integer and 48 characters
  // they start at 32, 40 and 44. The result of the exchange is not needed, as nothing is read from
  // the reply and reason already holds the outcome.
  exchange<ziInquireRequest>(pcd, ziINQUIRE_REQUEST_LENGTH + s + i + c, "ZMSE", ipcZMSE, &reply, compCode, reason,
                             [&](ziInquireRequest *b) {
                               b->Hobj = hobj;
                               b->SelectorCount = selectorCount;
                               b->IntAttrCount = intAttrCount;
                               b->CharAttrLength = charAttrLength;
                               auto *to = reinterpret_cast<uint8_t *>(b + 1);
                               copy_out(to, selectors, s);
                               copy_out(to + s, intAttrs, i);
                               copy_out(to + s + i, charAttrs, c);
                             });
  ziDeleteReply(pcd, &reply, compCode, reason);
  xtrFNC_EXIT(KJFN_ziiKJSET, *reason);
  return static_cast<ReturnCode>(*reason);
}

// Commit and back out: the header alone, and the reply's codes.
static ReturnCode header_only(PCD *pcd, const char *id, uint32_t code, int32_t *compCode, int32_t *reason) noexcept {
  HSHMEMB reply = NULL_HSHMEMB;
  exchange<IpcConnRequestHeader>(pcd, sizeof(IpcConnRequestHeader), id, code, &reply, compCode, reason,
                                 [](IpcConnRequestHeader *) {});
  ziDeleteReply(pcd, &reply, compCode, reason);
  return static_cast<ReturnCode>(*reason);
}

// The result is the reason code, so a commit that ends with a warning also returns a nonzero
// value. The state flags in the PCD are not changed here.
ReturnCode ziiKJCMIT(PCD *pcd, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiKJCMIT);
  ReturnCode rc = header_only(pcd, "ZMCM", ipcZMCM, compCode, reason);
  xtrFNC_EXIT(KJFN_ziiKJCMIT, rc);
  return rc;
}

// Sends the same request as ziiRollbackInstead, but hands back the agent's codes unchanged and
// leaves the state flags alone.
ReturnCode ziiKJBACK(PCD *pcd, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiKJBACK);
  ReturnCode rc = header_only(pcd, "ZMBA", ipcZMBA, compCode, reason);
  xtrFNC_EXIT(KJFN_ziiKJBACK, rc);
  return rc;
}

ReturnCode ziiKJBEGIN(PCD *pcd, void *, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiKJBEGIN);
  *compCode = *reason = 0;
  // The resource managers this process opens first; the queue manager makes the ones it could
  // open participants and names those whose branches this process starts.
  int32_t open = 0;
  const ReturnCode ready = ztmBeginInitialise(pcd, &open);
  std::vector<int32_t> rmids;
  // Failure is judged by the class of the return code, so lesser classes go on with whatever
  // resource managers are marked open. With none open the begin is still sent, with a count of 0.
  if (xecRC_CLASS(ready) > 0x10u) {
    ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
  } else if (const ThreadAssocList *list = pcd->ThreadAssociations) {
    for (int32_t i = 0; i < list->Count; ++i)
      if ((list->Entries[i].Flags & ztmENTRY_OPEN) != 0) rmids.push_back(list->Entries[i].RMId);
  }
  XID xid{};
  std::vector<int32_t> participants;
  bool damaged = false;
  if (*compCode == 0) {
    const auto count = static_cast<int32_t>(rmids.size());
    HSHMEMB reply = NULL_HSHMEMB;
    const ReturnCode rc =
        exchange<ziBeginRequest>(pcd, sizeof(ziBeginRequest) + 4u * static_cast<uint32_t>(count), "ZMBG", ipcZMBG,
                                 &reply, compCode, reason, [&](ziBeginRequest *b) {
                                   b->Count = count;
                                   copy_out(b + 1, rmids.data(), 4u * static_cast<uint32_t>(count));
                                 });
    if (rc == 0 && *compCode != 2) {
      // The participants are the listed ones, each once, and lie inside the reply.
      const auto *r = reply_body<ziBeginReply>(reply, sizeof(ziBeginReply), compCode, reason);
      const int32_t n = r != nullptr ? r->Participants : 0;
      // The negative test has to come first, since n is cast to unsigned for the size. With 3
      // listed resource managers and n = 2 the reply must hold 164 + 8 = 172 bytes. A null r is
      // not treated as damage: reply_body has already failed the call.
      if (r != nullptr && (n < 0 || n > count ||
                           sizeof(ziBeginReply) + 4ull * static_cast<uint32_t>(n) > body_length(reply))) {
        xcsFFST(ziCOMPONENT, xtrFID_INDEX(KJFN_ziiKJBEGIN), 1, xecF_E_INVALID_PARAMETER_VALUE,
                xcsInserts(static_cast<uint32_t>(n), body_length(reply)), nullptr, 0, 0);
        damaged = true;
      } else if (r != nullptr) {
        std::memcpy(&xid, r->Xid, sizeof xid);
        participants.resize(static_cast<size_t>(n));
        copy_out(participants.data(), r + 1, 4u * static_cast<uint32_t>(n));
        // The identifier's lengths are checked before it is handed to the participants, because it
        // arrives from another process.
        damaged = tmiXIDLengthsValid(&xid) == 0;
        if (damaged)
          xcsFFST(ziCOMPONENT, xtrFID_INDEX(KJFN_ziiKJBEGIN), 2, xecF_E_INVALID_PARAMETER_VALUE,
                  xcsInserts(static_cast<uint32_t>(xid.GtridLength), static_cast<uint32_t>(xid.BqualLength)),
                  nullptr, 0, 0);
      }
    }
    // The reply goes before the outcome is acted on; xid and participants are copies for that
    // reason, and r must not be used after this.
    ziDeleteReply(pcd, &reply, compCode, reason);
  }
  if (damaged) {
    // The queue manager began a unit of work this process cannot take part in.
    (void)ztmBeginTidyUp(pcd, 1);
    // Set after the tidy-up, so the begin is reported as failed however the tidy-up went.
    ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
  } else if (*compCode != 2) {
    (void)ztmAssociateParticipants(pcd, &xid, static_cast<int32_t>(participants.size()), participants.data(),
                                   compCode, reason);
    // A warning still counts as begun; the flags stay clear if the association failed.
    if (*compCode != 2) pcd->State |= zstSTATE_BEGUN | zstSTATE_IN_TRANSACTION;
  }
  xtrFNC_EXIT(KJFN_ziiKJBEGIN, *reason);
  return static_cast<ReturnCode>(*reason);
}

ReturnCode ziiBrowseUnlock(PCD *pcd, int32_t hobj, void *getOpts, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiBrowseUnlock);
  HSHMEMB reply = NULL_HSHMEMB;
  // The get options travel to the agent only; unlike the get, nothing is copied back into them.
  exchange<ziBrowseUnlockRequest>(pcd, sizeof(ziBrowseUnlockRequest), "ZMBU", ipcZMBU, &reply, compCode, reason,
                                  [&](ziBrowseUnlockRequest *b) {
                                    b->Hobj = hobj;
                                    std::memcpy(b->Gmo, getOpts, ziGMO_LENGTH);
                                  });
  ziDeleteReply(pcd, &reply, compCode, reason);
  xtrFNC_EXIT(KJFN_ziiBrowseUnlock, *reason);
  return static_cast<ReturnCode>(*reason);
}

// "ZMXF": the participants that failed, or the abandon of the whole unit of work.
static ReturnCode participant_failure(PCD *pcd, uint32_t abandon, const int32_t *rmids, int32_t count,
                                      int32_t *compCode, int32_t *reason) noexcept {
  // One handle serves both directions: it holds the request up to the exchange and the reply
  // afterwards, and ziDeleteReply releases what is left in it.
  HSHMEMB packet = NULL_HSHMEMB;
  const uint32_t length = sizeof(ziParticipantRequest) + 4u * static_cast<uint32_t>(count);
  ReturnCode rc = zcpCreatePacket(pcd->AgentLink, length, &packet);
  auto *b = rc == 0 ? ziBody<ziParticipantRequest>(packet, length) : nullptr;
  if (b == nullptr) {
    // A packet that was created but has no usable body must be given back here, because this path
    // returns before ziDeleteReply.
    if (rc == 0) zcpDeletePacket(pcd->AgentLink, packet);
    ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
    return KJRC_UNEXPECTED_ERROR;
  }
  ziFillConnRequest(&b->Header, pcd, "ZMXF", ipcZMXF);
  b->Abandon = abandon;
  b->Count = count;
  copy_out(b + 1, rmids, 4u * static_cast<uint32_t>(count));
  ziiSendReceiveAgent(pcd, &packet, compCode, reason);
  ziDeleteReply(pcd, &packet, compCode, reason);
  // A nonzero result means the agent or the exchange reported a warning or a failure. The begin
  // and tidy-up callers pass on this value alone and drop the two codes.
  return *compCode != 0 ? static_cast<ReturnCode>(*reason) : 0;
}

ReturnCode ziiRemoveParticipant(PCD *pcd, int32_t rmid) noexcept {
  xtrFNC_ENTRY(KJFN_ziiRemoveParticipant);
  int32_t cc = 0, rs = 0;
  ReturnCode rc = participant_failure(pcd, 0, &rmid, 1, &cc, &rs);
  xtrFNC_EXIT(KJFN_ziiRemoveParticipant, rc);
  return rc;
}

ReturnCode ziiBeginTidyUp(PCD *pcd, int32_t abandon) noexcept {
  xtrFNC_ENTRY(KJFN_ziiBeginTidyUp);
  int32_t cc = 0, rs = 0;
  std::vector<int32_t> failed;
  // When the whole unit of work is abandoned the list is not looked at: the request goes out with
  // Abandon 1 and a count of 0, and any start-failed flags stay set.
  if (ThreadAssocList *list = pcd->ThreadAssociations; list != nullptr && abandon == 0) {
    for (int32_t i = 0; i < list->Count; ++i) {
      ThreadAssocEntry &e = list->Entries[i];
      if ((e.Flags & ztmENTRY_START_FAILED) == 0) continue;
      failed.push_back(e.RMId);
      // Cleared as soon as the entry is collected, so a later tidy-up does not name the same
      // resource manager again. With 2 of 3 entries flagged, the request is 24 + 8 = 32 bytes.
      e.Flags &= ~ztmENTRY_START_FAILED;
    }
  }
  ReturnCode rc = participant_failure(pcd, abandon != 0 ? 1u : 0u, failed.data(), static_cast<int32_t>(failed.size()),
                                      &cc, &rs);
  xtrFNC_EXIT(KJFN_ziiBeginTidyUp, rc);
  return rc;
}

ReturnCode ziiRollbackInstead(PCD *pcd, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ziiRollbackInstead);
  *compCode = *reason = 0;
  HSHMEMB packet = NULL_HSHMEMB;
  ReturnCode rc = zcpCreatePacket(pcd->AgentLink, sizeof(IpcConnRequestHeader), &packet);
  auto *b = rc == 0 ? ziBody<IpcConnRequestHeader>(packet) : nullptr;
  if (b == nullptr) {
    if (rc == 0) zcpDeletePacket(pcd->AgentLink, packet);
    ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
  } else {
    ziFillConnRequest(b, pcd, "ZMBA", ipcZMBA);
    if (ziiSendReceiveAgent(pcd, &packet, compCode, reason) == 0) {
      // Once the exchange has worked the transaction flags are dropped, whatever completion code
      // the agent gave. If the exchange itself fails they stay.
      pcd->State &= ~(zstSTATE_BEGUN | zstSTATE_IN_TRANSACTION);
      // A back-out without error becomes a warning with KJRC_BACKED_OUT, so the caller cannot take
      // it for a plain success. A code the agent already set is kept.
      if (*compCode == 0) {
        *compCode = KJCC_WARNING;
        *reason = KJRC_BACKED_OUT;
      }
    }
    ziDeleteReply(pcd, &packet, compCode, reason);
  }
  xtrFNC_EXIT(KJFN_ziiRollbackInstead, *reason);
  return static_cast<ReturnCode>(*reason);
}

}  // extern "C"

void ziiFillXASlots(FunctionArray *t) noexcept;

// Points the verb slots of the caller's table at the IPC implementations above, and leaves the XA
// and service slots to two other functions. t is written without a null test, so the caller must
// supply the table. A new verb here is reached through the table only once its slot is set.
void ziiFillVerbSlots(FunctionArray *t) noexcept {
  t->KJDISC = ziiKJDISC;
  t->KJOPEN = ziiKJOPEN;
  t->KJCLOSE = ziiKJCLOSE;
  t->KJPUT = ziiKJPUT;
  t->KJPUT1 = ziiKJPUT1;
  t->KJGET = ziiKJGET;
  t->KJSET = ziiKJSET;
  t->KJINQ = ziiKJINQ;
  t->KJCMIT = ziiKJCMIT;
  t->KJBACK = ziiKJBACK;
  t->KJBEGIN = ziiKJBEGIN;
  t->BrowseUnlock = ziiBrowseUnlock;
  ziiFillXASlots(t);
  t->RemoveParticipant = ziiRemoveParticipant;
  t->BeginTidyUp = ziiBeginTidyUp;
  t->RollbackInstead = ziiRollbackInstead;
  ziiFillServiceSlots(t);
}
