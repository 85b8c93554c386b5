/*
 * The agent's handling of internal-service requests ("ZV" 5001 to 5026): the
 * dispatcher zlaProcessSPIRequest, which records the reply's identifier and
 * code, runs the request's unpacker, deletes the request and sends the reply,
 * and one unpacker per request (the zlaSPI family), which makes the reply
 * packet, fills its header and calls the server-side check with pointers into
 * the request and reply bodies, so that the check writes its results straight
 * into the reply. The bodies are those of the IPC client's service_bodies.h.
 *
 * The request comes from the application's process: every count and length
 * in it is checked against the length of its packet before any of the body is
 * read through it, and the connection handle it names must be the one this
 * connection was given, so an application cannot reach another's connection.
 * A request that fails either check is answered CompCode 2, Reason 2195 (and
 * 2018 for a foreign handle) without reaching the queue manager.
 *
 * Runs on the thread that serves the connection, one request at a time; no
 * lock is taken here. A reply packet that cannot be made ends the connection
 * without a reply.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal_service_requests.h"
#include "ffst.h"
#include "internal_service_verbs.h"
#include "ipc_codes.h"
#include "ipc_packets.h"
#include "call_requests.h"
#include "shared_memory_sets.h"
#include "trace.h"
#include "zi/service_bodies.h"
#include "zst/internal_services.h"

namespace {

// The component number that both failure reports in this file are raised under.
constexpr uint16_t kAgentComponent = 29;

// Turns a signed count from the request into a size: a negative or zero count takes no room, so -1
// cannot become 4294967295 in a length sum. The unpackers use the result for sizes and offsets but
// still pass the signed original to the server-side check.
uint32_t nonnegative(int32_t n) { return n > 0 ? static_cast<uint32_t>(n) : 0u; }

// Resolves a shared-memory handle to an address in this process. A failed conversion and a null
// address both come back as nullptr, so callers have one case to test.
IpcPacket *packet_at(HSHMEMB packet) {
  void *address = nullptr;
  if (xcsHSHMEMBtoPTRFn(&packet, &address) != 0 || address == nullptr) return nullptr;
  return static_cast<IpcPacket *>(address);
}

// One request in hand: its body and length, and the reply being made for it.
struct Request {
  // Supplies the thread link that packets are made on, the handle requests are compared with, and
  // the reply identifier and code that make_reply copies.
  AgentConnectionData *acd;
  DapContext *context; /* the connection's kernel context, kept in its AgentConnectionData */
  // Points into the request packet itself, not a copy, so it and pointers derived from it are good
  // until the dispatcher deletes that packet after the unpacker returns.
  uint8_t *body;
  uint32_t length;
  // Points at the dispatcher's own handle variable. make_reply stores the new packet there, which
  // is how the dispatcher finds what to send.
  HSHMEMB *reply;
  // Stays null until make_reply succeeds, and the dispatcher tests it before it looks at the
  // reply's reason.
  uint8_t *out = nullptr; /* the reply's body, once made */
  uint32_t outLength = 0;

  // Views the body as T without checking anything. Taking the pointer early is fine, but its
  // fields may be read only after holds, acceptable or holds_fixed has confirmed the length.
  template <typename T>
  T *in() const {
    return reinterpret_cast<T *>(body);
  }
  // Reads one word by copying, so the offset need not be aligned. A word that does not lie wholly
  // inside the request reads as 0: with a length of 14, word(12) would need 16 bytes and gives 0.
  int32_t word(uint32_t offset) const {
    int32_t w = 0;
    if (offset + 4 <= length) std::memcpy(&w, body + offset, 4);
    return w;
  }
  // The connection handle the request names, taken from byte 12 of the body; a request shorter
  // than 16 bytes yields 0.
  uint32_t handle() const { return static_cast<uint32_t>(word(12)); }
  // This and reason() point into the reply, so neither may be used before make_reply has
  // succeeded.
  int32_t *compCode() const { return reinterpret_cast<int32_t *>(out + 12); }
  int32_t *reason() const { return reinterpret_cast<int32_t *>(out + 16); }
  // Whether the request holds at least n bytes.
  bool holds(uint64_t n) const { return n <= length; }
};

// Makes the reply packet of size bytes with its header; false (the connection ends) when it cannot be made.
bool make_reply(Request &r, uint32_t size, bool zeroed) {
  // The new packet's handle goes straight into the dispatcher's variable. Each failure path below
  // puts the null handle back, so a half-made reply is never left there to be sent.
  if (zcpCreatePacket(r.acd->ThreadLink, size, r.reply) != 0) {
    *r.reply = NULL_HSHMEMB;
    return false;
  }
  IpcPacket *p = packet_at(*r.reply);
  // A packet whose body is smaller than asked for counts as a failure, because the unpackers write
  // up to size bytes without checking again.
  if (p == nullptr || p->BodyLength < size) {
    zcpDeletePacket(r.acd->ThreadLink, *r.reply);
    *r.reply = NULL_HSHMEMB;
    return false;
  }
  r.out = static_cast<uint8_t *>(zcpPacketBody(p));
  r.outLength = size;
  // Clearing has to come before the header is filled in, or it would wipe the identifier and code.
  // Callers that pass false get just the header fields set here and must fill the rest themselves
  // or through the check.
  if (zeroed) std::memset(r.out, 0, size);
  auto *h = reinterpret_cast<IpcReplyHeader *>(r.out);
  // The dispatcher stores the identifier and code in the connection data before it runs the
  // unpacker, since this is where they are picked up.
  std::memcpy(h->Identifier, r.acd->ReplyId, 4);
  h->Code = r.acd->ReplyCode;
  h->Reserved = 0;
  h->CompCode = 0;
  h->Reason = 0;
  return true;
}

// A request that cannot be what its header says, or names another connection: refused here.
ReturnCode refuse(Request &r, int32_t reason) {
  *r.compCode() = 2;
  *r.reason() = reason;
  // The reason doubles as the return code. It is not xecSTOP, which would end the connection
  // without sending the refusal just written, and the dispatcher's trace shows it.
  return static_cast<ReturnCode>(reason);
}

// The checks every request that names a connection passes before its server-side check.
bool acceptable(Request &r, uint64_t needed, ReturnCode *rc) {
  // The comparison is made in 64 bits, so a huge count cannot wrap into a small length; the cut to
  // 32 bits below affects the failure report alone. Unpackers with variable parts call this twice:
  // first for the fixed head, so that its counts may be read, then for the head plus what those
  // counts claim.
  if (!r.holds(needed)) {
    xcsFFST(kAgentComponent, xtrFID_INDEX(KJFN_zlaProcessSPIRequest), 2, xecF_E_UNEXPECTED_RC,
            xcsInserts(static_cast<uint32_t>(needed), r.length), nullptr, 0, 0);
    *rc = refuse(r, KJRC_UNEXPECTED_ERROR);
    return false;
  }
  // Compared after the length, so that a request too short to carry a handle is reported as
  // malformed and not as naming a foreign connection.
  if (r.handle() != r.acd->PerConnData) {
    *rc = refuse(r, KJRC_HCONN_ERROR);
    return false;
  }
  return true;
}

// ---- the unpackers -------------------------------------------------------------------------

ReturnCode spi_delete(Request &r) {
  // The reply is made before the request is checked because refuse writes its codes into the reply
  // body. The other unpackers keep this order too; checking first would make a refusal write
  // through a null pointer.
  if (!make_reply(r, ziSPI_HEADER_REPLY, false)) return xecSTOP;
  ReturnCode rc = 0;
  // A refusal has already filled in the reply, so the unpacker just returns its reason and the
  // dispatcher sends what is there.
  if (!acceptable(r, sizeof(ziSPIDeleteRequest), &rc)) return rc;
  auto *q = r.in<ziSPIDeleteRequest>();
  return static_cast<ReturnCode>(
      zsqSPIDelete(r.context, r.handle(), &q->Selector, q->Options, r.compCode(), r.reason()));
}

// Define and set: the selectors, integers and characters back to back after the head, the
// attribute errors written straight into the reply. The server-side check refuses a count
// above 256 before it writes an error word, so the reply has room for at most 256.
template <typename Head, typename Check>
ReturnCode attribute_request(Request &r, Check check) {
  // The reply's size depends on a count in the request, so the count has to be read before the
  // request is formally checked. holds guards that read; a short request counts as zero selectors
  // and is refused below with a minimal reply.
  const auto *q = r.in<Head>();
  const uint32_t sel = r.holds(sizeof *q) ? nonnegative(q->SelectorCount) : 0;
  // The cap keeps an absurd selector count from demanding an absurd reply: 3 selectors give room
  // for 12 bytes of error words, 1000 selectors for 1024.
  if (!make_reply(r, ziSPI_ERRORS_REPLY + 4 * std::min<uint32_t>(sel, 256), false)) return xecSTOP;
  ReturnCode rc = 0;
  if (!acceptable(r, sizeof *q, &rc)) return rc;
  // These counts may be read now that the first acceptable call has shown the head is present.
  const uint64_t ints = nonnegative(q->IntAttrCount), chars = nonnegative(q->CharAttrLength);
  // With 3 selectors, 2 integers and 10 characters, the request must hold 4 * (3 + 2) + 10 = 30
  // bytes after the head. Once this passes, 4 * sel is no larger than the packet's length, so the
  // 32-bit offset arithmetic below cannot wrap.
  if (!acceptable(r, sizeof *q + 4 * (static_cast<uint64_t>(sel) + ints) + chars, &rc)) return rc;
  // The three arrays are found by offset from here. In the example of 3 selectors and 2 integers,
  // the integers start at byte 12 and the characters at byte 20.
  uint8_t *vars = r.body + sizeof *q;
  return static_cast<ReturnCode>(check(r.in<Head>(), reinterpret_cast<int32_t *>(vars),
                                       reinterpret_cast<int32_t *>(vars + 4 * sel),
                                       reinterpret_cast<char *>(vars + 4 * (sel + ints)),
                                       reinterpret_cast<int32_t *>(r.out + ziSPI_HEADER_REPLY)));
}

ReturnCode spi_define(Request &r) {
  // The lambda adapts the define check, whose argument order differs from that of set, to the
  // common layout worked out by attribute_request. It captures r by reference, which is sound
  // because it is called before attribute_request returns.
  return attribute_request<ziSPIDefineRequest>(r, [&](ziSPIDefineRequest *q, int32_t *selectors, int32_t *ints,
                                                      char *chars, int32_t *errors) {
    return zsqSPIDefine(r.context, r.handle(), q->Options, &q->Selector, q->LikeName, q->SelectorCount, selectors,
                        q->IntAttrCount, ints, q->CharAttrLength, chars, errors, r.compCode(), r.reason());
  });
}

ReturnCode spi_set(Request &r) {
  // Same request layout as define, but this check takes no LikeName and wants the selector ahead
  // of the options.
  return attribute_request<ziSPISetRequest>(r, [&](ziSPISetRequest *q, int32_t *selectors, int32_t *ints,
                                                   char *chars, int32_t *errors) {
    return zsqSPISet1(r.context, r.handle(), &q->Selector, q->Options, q->SelectorCount, selectors, q->IntAttrCount,
                      ints, q->CharAttrLength, chars, errors, r.compCode(), r.reason());
  });
}

ReturnCode spi_inquire(Request &r) {
  // Safe to form before any check, since the fields behind it are read just when fixed is true or
  // after acceptable has passed.
  const auto *q = r.in<ziSPIInquireRequest>();
  const bool fixed = r.holds(sizeof *q);
  const uint64_t ints = fixed ? nonnegative(q->IntAttrCount) : 0, chars = fixed ? nonnegative(q->CharAttrLength) : 0;
  // The values come back in the reply, so its size follows the integer and character counts, not
  // the selector count. In 64 bits the sum cannot wrap: an integer count of 2147483647 gives over
  // 8 billion bytes and is turned away by the next test.
  const uint64_t size = ziSPI_INQUIRE_REPLY + 4 * ints + chars;
  // A reply larger than any packet cannot be made: the connection ends as for any shortage.
  if (size > INT32_MAX || !make_reply(r, static_cast<uint32_t>(size), true)) return xecSTOP;
  ReturnCode rc = 0;
  if (!acceptable(r, sizeof *q, &rc)) return rc;
  const uint32_t sel = nonnegative(q->SelectorCount);
  // The selectors are the only variable part the request carries. The integer and character counts
  // describe room in the reply, so they add nothing to the length needed here.
  if (!acceptable(r, sizeof *q + 4 * static_cast<uint64_t>(sel), &rc)) return rc;
  auto *request = r.in<ziSPIInquireRequest>();
  return static_cast<ReturnCode>(
      zsqSPIInq1(r.context, r.handle(), &request->Selector, request->SelectorCount,
                 reinterpret_cast<int32_t *>(r.body + sizeof *q), request->IntAttrCount,
                 reinterpret_cast<int32_t *>(r.out + ziSPI_HEADER_REPLY), request->CharAttrLength,
                 reinterpret_cast<char *>(r.out + ziSPI_HEADER_REPLY + 4 * ints), r.compCode(), r.reason()));
}

ReturnCode spi_kj_name(Request &r) {
  if (!make_reply(r, ziSPI_KJNAME_REPLY, false)) return xecSTOP;
  ReturnCode rc = 0;
  if (!acceptable(r, sizeof(ziSPIKJNameRequest), &rc)) return rc;
  auto *q = r.in<ziSPIKJNameRequest>();
  // The lengths of two texts that follow the fixed part back to back, the second starting l1 bytes
  // after the first.
  const uint64_t l1 = nonnegative(q->Length1), l2 = nonnegative(q->Length2);
  if (!acceptable(r, sizeof *q + l1 + l2, &rc)) return rc;
  auto *reply = reinterpret_cast<ziSPIKJNameReply *>(r.out);
  // The server side does not offer this service; it answers 2195 whatever it is given.
  return static_cast<ReturnCode>(zsqSPIInqKJName(r.context, r.body + sizeof *q, &q->Length1,
                                                 r.body + sizeof *q + l1, &q->Length2, reply->ObjectName,
                                                 &reply->ObjectType, nullptr, nullptr, r.compCode(), r.reason()));
}

ReturnCode spi_real_name(Request &r) {
  const auto *q = r.in<ziSPIRealNameRequest>();
  const bool fixed = r.holds(sizeof *q);
  const uint64_t l1 = fixed ? nonnegative(q->Length1) : 0, l2 = fixed ? nonnegative(q->Length2) : 0;
  // Room for three areas laid end to end: two sized by the caller and a last one of fixed size.
  // With lengths 48 and 20 they start at offsets 0, 48 and 68 from the areas pointer.
  const uint64_t size = ziSPI_REALNAME_REPLY + l1 + l2 + ziSPI_KIND_LENGTH;
  if (size > INT32_MAX || !make_reply(r, static_cast<uint32_t>(size), true)) return xecSTOP;
  ReturnCode rc = 0;
  if (!acceptable(r, sizeof *q, &rc)) return rc;
  auto *reply = reinterpret_cast<ziSPIRealNameReply *>(r.out);
  // The buffer lengths go in and come back out in the reply's words.
  reply->Length1 = q->Length1;
  // The check gets pointers to these copies in the reply, so a length it changes reaches the
  // application without a further copy step.
  reply->Length2 = q->Length2;
  // The third area has a fixed size whatever the caller asks for, so a zero, negative or larger
  // length is replaced by ziSPI_KIND_LENGTH. Passing it on unchanged could announce more room than
  // was reserved.
  reply->Length3 = q->Length3 > 0 && q->Length3 <= ziSPI_KIND_LENGTH ? q->Length3 : ziSPI_KIND_LENGTH;
  auto *areas = reinterpret_cast<char *>(r.out + sizeof *reply);
  auto *request = r.in<ziSPIRealNameRequest>();
  return static_cast<ReturnCode>(zsqSPIInqRealName(r.context, r.handle(), &request->Selector, areas,
                                                   &reply->Length1, areas + l1, &reply->Length2, areas + l1 + l2,
                                                   &reply->Length3, r.compCode(), r.reason()));
}

ReturnCode spi_perf(Request &r) {
  if (!make_reply(r, ziSPI_PERF_REPLY, false)) return xecSTOP;
  ReturnCode rc = 0;
  if (!acceptable(r, sizeof(ziSPIPerfRequest), &rc)) return rc;
  auto *q = r.in<ziSPIPerfRequest>();
  auto *reply = reinterpret_cast<ziSPIPerfReply *>(r.out);
  // An in-and-out value: it is copied into the reply first because the check is handed the reply's
  // word, and what stands there afterwards goes back to the caller.
  reply->Perf = q->Perf;
  return static_cast<ReturnCode>(
      zsqSPIPerf1(r.context, r.handle(), &q->Selector, &reply->Perf, r.compCode(), r.reason()));
}

// One body for the services whose request is just a selector. The check is a template argument, so
// each instance is a plain function that fits the table's Unpacker type.
template <int32_t (*Check)(DapContext *, uint32_t, const ObjectSelector *, int32_t *, int32_t *) noexcept>
ReturnCode spi_selector(Request &r) {
  if (!make_reply(r, ziSPI_HEADER_REPLY, false)) return xecSTOP;
  ReturnCode rc = 0;
  if (!acceptable(r, sizeof(ziSPISelectorRequest), &rc)) return rc;
  return static_cast<ReturnCode>(
      Check(r.context, r.handle(), &r.in<ziSPISelectorRequest>()->Selector, r.compCode(), r.reason()));
}

// The services not bound to a connection: only the request's length is checked.
bool holds_fixed(Request &r, uint32_t needed, ReturnCode *rc) {
  // Unlike acceptable, this neither compares the handle nor raises a failure report; a short
  // request is simply refused with 2195.
  if (r.holds(needed)) return true;
  *rc = refuse(r, KJRC_UNEXPECTED_ERROR);
  return false;
}

ReturnCode spi_enquire_transactions(Request &r) {
  const auto *q = r.in<ziSPIEnquireTransactionsRequest>();
  const uint64_t room = r.holds(sizeof *q) ? nonnegative(q->BufferLength) : 0;
  // Comparing against the limit less the fixed part, instead of adding first, means the 32-bit sum
  // on the next line cannot pass INT32_MAX.
  if (room > INT32_MAX - ziSPI_ENQUIRE_TRANSACTIONS_REPLY ||
      !make_reply(r, static_cast<uint32_t>(room) + ziSPI_ENQUIRE_TRANSACTIONS_REPLY, false))
    return xecSTOP;
  ReturnCode rc = 0;
  if (!holds_fixed(r, sizeof *q, &rc)) return rc;
  auto *reply = reinterpret_cast<ziSPIDataReply *>(r.out);
  // The data is written just behind the reply's fixed fields, in the room reserved from the same
  // BufferLength that the check is given.
  return static_cast<ReturnCode>(zsqSPIEnquireTransactions(r.context, q->BufferLength, q->Options,
                                                           r.out + sizeof *reply, &reply->DataLength, r.compCode(),
                                                           r.reason()));
}

ReturnCode spi_resolve_transaction(Request &r) {
  if (!make_reply(r, ziSPI_HEADER_REPLY, false)) return xecSTOP;
  ReturnCode rc = 0;
  if (!acceptable(r, sizeof(ziSPIResolveTransactionRequest), &rc)) return rc;
  auto *q = r.in<ziSPIResolveTransactionRequest>();
  return static_cast<ReturnCode>(
      zsqSPIResolveTransaction(r.context, r.handle(), q->Transaction, q->Action, r.compCode(), r.reason()));
}

ReturnCode spi_adopt_user(Request &r) {
  if (!make_reply(r, ziSPI_HEADER_REPLY, false)) return xecSTOP;
  ReturnCode rc = 0;
  if (!acceptable(r, sizeof(ziSPIAdoptUserRequest), &rc)) return rc;
  auto *q = r.in<ziSPIAdoptUserRequest>();
  return static_cast<ReturnCode>(zsqSPIAdoptUser(r.context, r.handle(), q->Flags, &q->User, q->ApplName, q->ApplType,
                                                 q->AccountingToken, q->CheckWord, r.compCode(), r.reason()));
}

// The entity descriptor an authority request names, built in this thread's storage from the request's texts.
bool entity_of(Request &r, EntityDescriptor *entity, ReturnCode *rc) {
  // Clearing first leaves both name pointers null, which is how an absent text is passed to the
  // service.
  std::memset(entity, 0, sizeof *entity);
  std::memcpy(entity->StrucId, lpiENTITY_DESCRIPTOR_EYE, 4);
  entity->Version = 1;
  const auto *q = r.in<ziSPIAuthorityRequest>();
  // Reading the lengths here relies on the caller having already passed acceptable for the fixed
  // part; do not call this function before that.
  const uint64_t l1 = nonnegative(q->Length1), l2 = nonnegative(q->Length2);
  if (!acceptable(r, sizeof *q + l1 + l2, rc)) return false;
  const char *first = reinterpret_cast<const char *>(r.body + sizeof *q);
  // A text must end in its NUL inside the request, or the service would read past it.
  if ((l1 != 0 && first[l1 - 1] != '\0') || (l2 != 0 && first[l1 + l2 - 1] != '\0')) {
    *rc = refuse(r, KJRC_UNEXPECTED_ERROR);
    return false;
  }
  // The pointers lead into the request packet, so the descriptor must not outlive the call. With
  // lengths 5 and 3, the first text is bytes 0 to 4 with its NUL at 4, and the second starts at
  // byte 5. A zero length leaves its pointer null.
  if (l1 != 0) entity->EntityName = first;
  if (l2 != 0) entity->Second = first + l1;
  return true;
}

ReturnCode spi_authority(Request &r, bool get) {
  // Get needs one word more than set, for the authority value that the check writes directly
  // behind the header.
  if (!make_reply(r, get ? ziSPI_WORD_REPLY : ziSPI_HEADER_REPLY, false)) return xecSTOP;
  ReturnCode rc = 0;
  if (!acceptable(r, sizeof(ziSPIAuthorityRequest), &rc)) return rc;
  EntityDescriptor entity;
  if (!entity_of(r, &entity, &rc)) return rc;
  auto *q = r.in<ziSPIAuthorityRequest>();
  // The request carries the type in a wider field than the checks take, so only its low 16 bits
  // are passed on.
  const auto type = static_cast<int16_t>(q->ObjectType);
  if (get)
    return static_cast<ReturnCode>(zsqSPIGetObjectAuthority(r.context, r.handle(), q->QMgrName, &entity, q->EntityType,
                                                            q->ObjectName, type, q->Value,
                                                            reinterpret_cast<int32_t *>(r.out + ziSPI_HEADER_REPLY),
                                                            r.compCode(), r.reason()));
  return static_cast<ReturnCode>(zsqSPISetObjectAuthority(r.context, r.handle(), q->QMgrName, &entity, q->EntityType,
                                                          q->ObjectName, type, q->Value, r.compCode(), r.reason()));
}

ReturnCode spi_create_pad(Request &r) {
  if (!make_reply(r, ziSPI_HEADER_REPLY, false)) return xecSTOP;
  ReturnCode rc = 0;
  if (!acceptable(r, sizeof(ziSPIPadRequest), &rc)) return rc;
  auto *q = r.in<ziSPIPadRequest>();
  return static_cast<ReturnCode>(zsqSPICreateScratchPad(r.context, r.handle(), q->ObjectName, q->DataLength,
                                                        q->NumRecords, r.compCode(), r.reason()));
}

ReturnCode spi_named_pad(Request &r, bool open) {
  // Open returns the new pad's handle in one extra word; delete returns nothing beyond the header.
  if (!make_reply(r, open ? ziSPI_WORD_REPLY : ziSPI_HEADER_REPLY, false)) return xecSTOP;
  ReturnCode rc = 0;
  // The length tested is that of the named-pad request, not of the whole ziSPIPadRequest used to
  // view it. ObjectName is the one member read here; reading another would need a larger check.
  if (!acceptable(r, ziSPI_NAMED_PAD_REQUEST, &rc)) return rc;
  const char *name = r.in<ziSPIPadRequest>()->ObjectName;
  if (open)
    return static_cast<ReturnCode>(zsqSPIOpenScratchPad(r.context, r.handle(), name,
                                                        reinterpret_cast<uint32_t *>(r.out + ziSPI_HEADER_REPLY),
                                                        r.compCode(), r.reason()));
  return static_cast<ReturnCode>(zsqSPIDeleteScratchPad(r.context, r.handle(), name, r.compCode(), r.reason()));
}

ReturnCode spi_close_pad(Request &r) {
  if (!make_reply(r, ziSPI_WORD_REPLY, false)) return xecSTOP;
  ReturnCode rc = 0;
  if (!acceptable(r, ziSPI_CLOSE_PAD_REQUEST, &rc)) return rc;
  // The check takes the handle by address, so it is given a copy in the reply: any change it makes
  // to the handle is then returned to the application.
  auto *hobj = reinterpret_cast<uint32_t *>(r.out + ziSPI_HEADER_REPLY);
  *hobj = r.in<ziSPIPadDataRequest>()->Hobj;
  return static_cast<ReturnCode>(zsqSPICloseScratchPad(r.context, r.handle(), hobj, r.compCode(), r.reason()));
}

ReturnCode spi_pad_data(Request &r, bool query) {
  const auto *q = r.in<ziSPIPadDataRequest>();
  // One length serves both directions. For an update it is the data sent; for a query it is also
  // the room reserved in the reply.
  const uint64_t room = r.holds(sizeof *q) ? nonnegative(q->BufferLength) : 0;
  const uint64_t size = query ? ziSPI_QUERY_PAD_REPLY + room : ziSPI_HEADER_REPLY;
  if (size > INT32_MAX || !make_reply(r, static_cast<uint32_t>(size), false)) return xecSTOP;
  ReturnCode rc = 0;
  // A query must carry its buffer in full too, because those bytes are copied into the reply
  // below.
  if (!acceptable(r, sizeof *q + room, &rc)) return rc;
  uint8_t *data = r.body + sizeof *q;
  if (!query)
    return static_cast<ReturnCode>(zsqSPIUpdateScratchPad(r.context, r.handle(), q->Hobj, q->Flags, q->BufferLength,
                                                          data, r.compCode(), r.reason()));
  // The server reads the caller's buffer and its length where it writes its answer.
  auto *reply = reinterpret_cast<ziSPIDataReply *>(r.out);
  reply->DataLength = q->BufferLength;
  // The copy is within bounds on both sides: acceptable has shown the request holds room bytes
  // here, and the reply was sized with the same room.
  std::memcpy(r.out + sizeof *reply, data, room);
  return static_cast<ReturnCode>(zsqSPIQueryScratchPad(r.context, r.handle(), q->Hobj, q->Flags, &reply->DataLength,
                                                       r.out + sizeof *reply, r.compCode(), r.reason()));
}

ReturnCode spi_prepare(Request &r) {
  if (!make_reply(r, ziSPI_HEADER_REPLY, false)) return xecSTOP;
  ReturnCode rc = 0;
  if (!acceptable(r, ziSPI_HEADER_REQUEST, &rc)) return rc;
  return static_cast<ReturnCode>(zsqSPIPrepare(r.context, r.handle(), r.compCode(), r.reason()));
}

ReturnCode spi_resource_managers(Request &r) {
  const auto *q = r.in<ziSPIBufferRequest>();
  // Tested against this request's own length, not sizeof *q: BufferLength is the only member this
  // unpacker reads, whereas spi_xa_transactions also reads Options and so asks for the whole
  // structure.
  const uint64_t room = r.holds(ziSPI_RESOURCE_MANAGERS_REQUEST) ? nonnegative(q->BufferLength) : 0;
  if (room > INT32_MAX - ziSPI_TWO_WORDS_REPLY ||
      !make_reply(r, static_cast<uint32_t>(room) + ziSPI_TWO_WORDS_REPLY, false))
    return xecSTOP;
  ReturnCode rc = 0;
  if (!holds_fixed(r, ziSPI_RESOURCE_MANAGERS_REQUEST, &rc)) return rc;
  // The check fills the two words by address and puts its data directly after them.
  auto *reply = reinterpret_cast<ziSPITwoWordsReply *>(r.out);
  return static_cast<ReturnCode>(zsqSPIInquireResourceMgrs(r.context, q->BufferLength, r.out + sizeof *reply,
                                                           &reply->First, &reply->Second, r.compCode(), r.reason()));
}

ReturnCode spi_xa_transactions(Request &r) {
  const auto *q = r.in<ziSPIBufferRequest>();
  const uint64_t room = r.holds(sizeof *q) ? nonnegative(q->BufferLength) : 0;
  if (room > INT32_MAX - ziSPI_TWO_WORDS_REPLY ||
      !make_reply(r, static_cast<uint32_t>(room) + ziSPI_TWO_WORDS_REPLY, false))
    return xecSTOP;
  ReturnCode rc = 0;
  if (!holds_fixed(r, sizeof *q, &rc)) return rc;
  auto *reply = reinterpret_cast<ziSPITwoWordsReply *>(r.out);
  return static_cast<ReturnCode>(zsqSPIInquireXATransactions(r.context, q->BufferLength, r.out + sizeof *reply,
                                                             q->Options, &reply->First, &reply->Second, r.compCode(),
                                                             r.reason()));
}

ReturnCode spi_deliver_outcome(Request &r) {
  if (!make_reply(r, ziSPI_HEADER_REPLY, false)) return xecSTOP;
  ReturnCode rc = 0;
  // The transaction is named by the two words in the request and not through a connection handle,
  // so the length is all that is tested.
  if (!holds_fixed(r, sizeof(ziSPIDeliverOutcomeRequest), &rc)) return rc;
  auto *q = r.in<ziSPIDeliverOutcomeRequest>();
  return static_cast<ReturnCode>(
      zsqSPIDeliverOutcome(r.context, q->TranHigh, q->TranLow, q->Outcome, r.compCode(), r.reason()));
}

ReturnCode spi_resolve_xa(Request &r) {
  if (!make_reply(r, ziSPI_HEADER_REPLY, false)) return xecSTOP;
  // No field of the request is read here, so there is no length to test beyond what the dispatcher
  // has already tested.
  return static_cast<ReturnCode>(zsqSPIResolveXATransactions(r.context, r.compCode(), r.reason()));
}

// ---- the dispatch table ----------------------------------------------------------------------

using Unpacker = ReturnCode (*)(Request &);

// One row of the dispatch table: what the reply is labelled with, which function the trace shows,
// and who unpacks the request.
struct Service {
  uint32_t code;
  // Four characters and the literal's NUL; the dispatcher copies just the four.
  char reply[5];
  uint32_t replyCode;
  FunctionId fid;
  Unpacker unpack;
};

// Rows must stay in ascending code order without gaps, because the dispatcher indexes by code less
// 5001 and does not compare the code column. Swapping two rows would run the wrong unpacker and
// label its reply wrongly. The lambdas bind the flag where two services share one unpacker.
const Service kServices[] = {
    {ipcZVDE, "ZWDE", 6001, KJFN_zlaSPIDelete, spi_delete},
    {ipcZVDI, "ZWDI", 6002, KJFN_zlaSPIDefine, spi_define},
    {ipcZVI1, "ZWI1", 6003, KJFN_zlaSPIInq1, spi_inquire},
    {ipcZVIM, "ZWIM", ipcZWIM, KJFN_zlaSPIInqKJName, spi_kj_name},
    {ipcZVIR, "ZWIR", ipcZWIR, KJFN_zlaSPIInqRealName, spi_real_name},
    {ipcZVPE, "ZWPE", 6006, KJFN_zlaSPIPerf1, spi_perf},
    {ipcZVPU, "ZWPU", 6007, KJFN_zlaSPIPurge, spi_selector<zsqSPIPurge>},
    {ipcZVRI, "ZWRI", 6008, KJFN_zlaSPIRecordImage, spi_selector<zsqSPIRecordImage>},
    {ipcZVRO, "ZWRO", 6009, KJFN_zlaSPIRebuildObject, spi_selector<zsqSPIRebuildObject>},
    {ipcZVS1, "ZWS1", 6010, KJFN_zlaSPISet1, spi_set},
    {ipcZVET, "ZWET", 6011, KJFN_zlaSPIEnquireTransactions, spi_enquire_transactions},
    {ipcZVRT, "ZWRT", 6012, KJFN_zlaSPIResolveTransaction, spi_resolve_transaction},
    {ipcZVAU, "ZWAU", 6013, KJFN_zlaSPIAdoptUser, spi_adopt_user},
    {ipcZVGA, "ZWGA", 6014, KJFN_zlaSPIGetObjectAuthority, [](Request &r) { return spi_authority(r, true); }},
    {ipcZVSA, "ZWSA", 6015, KJFN_zlaSPISetObjectAuthority, [](Request &r) { return spi_authority(r, false); }},
    {ipcZVTD, "ZWTD", 6016, KJFN_zlaSPICreateScratchPad, spi_create_pad},
    {ipcZVTC, "ZWTC", 6017, KJFN_zlaSPIDeleteScratchPad, [](Request &r) { return spi_named_pad(r, false); }},
    {ipcZVTO, "ZWTO", 6018, KJFN_zlaSPIOpenScratchPad, [](Request &r) { return spi_named_pad(r, true); }},
    {ipcZVTL, "ZWTL", 6019, KJFN_zlaSPICloseScratchPad, spi_close_pad},
    {ipcZVTQ, "ZWTQ", 6020, KJFN_zlaSPIQueryScratchPad, [](Request &r) { return spi_pad_data(r, true); }},
    {ipcZVTU, "ZWTU", 6021, KJFN_zlaSPIUpdateScratchPad, [](Request &r) { return spi_pad_data(r, false); }},
    {ipcZVPR, "ZWPR", 6022, KJFN_zlaSPIPrepare, spi_prepare},
    {ipcZVRM, "ZWRM", 6023, KJFN_zlaSPIInquireResourceMgrs, spi_resource_managers},
    {ipcZVIX, "ZWIX", 6024, KJFN_zlaSPIInquireXATransactions, spi_xa_transactions},
    {ipcZVDO, "ZWDO", 6025, KJFN_zlaSPIDeliverOutcome, spi_deliver_outcome},
    {ipcZVRX, "ZWRX", 6026, KJFN_zlaSPIResolveXATransactions, spi_resolve_xa},
};
// Guards the count alone, 5026 - 5001 + 1 = 26, so that no accepted code indexes past the end; the
// order of the rows is not checked.
static_assert(sizeof kServices / sizeof kServices[0] == 26, "every internal-service request has its unpacker");

// These bounds and the table must change together: a new service needs its row, a higher last code
// and a new count in the assertion.
constexpr uint32_t kFirstCode = 5001;
constexpr uint32_t kLastCode = 5026;
constexpr uint32_t kErrorReplyCode = 9999;

}  // namespace

// Takes one request from packet to sent reply. Results travel in the reply packet and the
// connection's state bits; the two trailing output parameters are not used.
extern "C" ReturnCode zlaProcessSPIRequest(AgentAnchor *, AgentConnectionData *acd, HSHMEMB packet, HSHMEMB replyLink,
                                           int32_t *, int32_t *) noexcept {
  constexpr FunctionId fid = KJFN_zlaProcessSPIRequest;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  IpcPacket *p = packet_at(packet);
  auto *body = p != nullptr ? static_cast<uint8_t *>(zcpPacketBody(p)) : nullptr;
  const uint32_t length = p != nullptr ? p->BodyLength : 0;
  const auto *h = reinterpret_cast<const IpcRequestHeader *>(body);
  // The tests run left to right, so a null body or a short packet stops the evaluation before the
  // identifier is read. Such a packet ends the connection and leaves the stored reply identifier
  // and code as they were.
  if (body == nullptr || length < sizeof(IpcConnRequestHeader) - 4 || h->Identifier[0] != 'Z' ||
      h->Identifier[1] != 'V') {
    rc = xecSTOP;
  } else if (h->Code < kFirstCode || h->Code > kLastCode) {
    char text[64];
    // The identifier is four bytes without a NUL, so the precision in the format is what keeps
    // snprintf from reading beyond it.
    std::snprintf(text, sizeof text, "Agent received invalid IPCC msg: %4.4s", h->Identifier);
    xtr_text(text);
    std::memcpy(acd->ReplyId, "ZZZZ", 4);
    acd->ReplyCode = kErrorReplyCode;
    rc = xecSTOP;
  } else {
    // The range test above keeps the index between 0 and 25: code 5001 picks the first row and
    // 5026 the last.
    const Service &s = kServices[h->Code - kFirstCode];
    // Must precede the unpacker, whose make_reply copies both values into the reply header.
    std::memcpy(acd->ReplyId, s.reply, 4);
    acd->ReplyCode = s.replyCode;
    // Starts out null so that the test of Set.Valid below tells whether an unpacker made a reply.
    HSHMEMB reply = NULL_HSHMEMB;
    Request request{acd, zlaContext(acd), body, length, &reply};
    xtrFNC_ENTRY(s.fid);
    rc = s.unpack(request);
    xtrFNC_EXIT(s.fid, rc);
    // A stop code, such as a reply that could not be made, skips everything below: no answer goes
    // out and the reply-owed bit stays set. Other codes, refusals included, go on to be answered.
    if (!xcsIsStopCode(rc)) {
      // The request can go only now, since the unpacker and the check worked on pointers into it.
      // request.body must not be used from here on; request.out lies in the reply and is still
      // good.
      zcpDeletePacket(acd->ThreadLink, packet);
      // The queue manager is ending: the thread answers and then ends its connection.
      if (request.out != nullptr && *request.reason() == KJRC_Q_MGR_STOPPING) acd->State |= zxaACD_LOOP_END;
      ReturnCode sent = 0;
      if (reply.Set.Valid != 0) {
        sent = zcpSendOnLink(acd->ThreadLink, replyLink, reply);
        // A reply that was not sent is still this function's to delete; after a successful send it
        // is left alone.
        if (sent != 0) zcpDeletePacket(acd->ThreadLink, reply);
      } else {
        sent = zcpSendError(acd->ThreadLink, replyLink, kErrorReplyCode);
      }
      switch (sent) {
        case 0:
          // Cleared only when the send has succeeded, so the bit still shows an unanswered request
          // on the other paths.
          acd->State &= ~zxaACD_REPLY_OWED;
          // The unpacker's code is dropped because the application has it in the reply: a request
          // refused with 2018 still counts as handled, and the connection carries on.
          rc = 0;
          break;
        case zrcC_E_INVALID_HANDLE:
          // The link can no longer be used, so the loop is told to end, but the caller gets the
          // send's own code instead of a stop code.
          acd->State |= zxaACD_LOOP_END;
          rc = sent;
          break;
        case xecSTOP:
        case xecSTOP_ALL:
        case lrcE_STORAGE_NOT_AVAILABLE:
        case lrcE_RESOURCE_PROBLEM:
        // Failures expected of a send end the connection without a failure report; the default
        // branch reports any other code before doing the same.
        case lrcE_UNEXPECTED_ERROR: rc = xecSTOP; break;
        default:
          xcsFFST(kAgentComponent, xtrFID_INDEX(fid), 1, xecF_E_UNEXPECTED_RC, xcsInserts(sent), nullptr, 0, 0);
          rc = xecSTOP;
          break;
      }
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}
