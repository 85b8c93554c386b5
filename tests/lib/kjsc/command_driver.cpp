// The command driver of the processor tests (command_driver.h).
#include "command_driver.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "../../../source/cmd/control/demo_messages.h"
#include "cluster_cache_records.h"
#include "kjm_test.h"
#include "queue_manager_fixture.h"
#include "zst/internal_services.h"

namespace kjmtest {

namespace {

int32_t word_at(const char *at) {
  int32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// What the formatter was handed since the last run.
std::vector<Reply> &captured() {
  static std::vector<Reply> replies;
  return replies;
}

std::string &refused_define() {
  static std::string name;
  return name;
}
// The selector the armed refusal names, with its reason (0: none, an empty error array).
int32_t refused_selector[2] = {0, 0};

template <typename F>
F next_definition(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void fill(char *to, size_t n, const std::string &from) {
  std::memset(to, ' ', n);
  std::memcpy(to, from.data(), std::min(n, from.size()));
}

KJMD descriptor(int32_t msgType) {
  KJMD md = kjmdemo::DatagramDescriptor();
  md.MsgType = msgType;
  std::memcpy(md.Format, KJFMT_ADMIN, 8);
  return md;
}

ObjectSelector selector_of(uint32_t type, const std::string &name) {
  ObjectSelector s{};
  std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
  s.Version = zsqOBJECT_SELECTOR_VERSION;
  s.ObjectType = type;
  fill(s.ObjectName, 48, name);
  std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
  return s;
}

// The length of a message by its own structures, at most the buffer.
int32_t message_length(const char *message, int32_t limit) {
  const int32_t count = word_at(message + 32);
  int32_t at = KJCFH_STRUC_LENGTH;
  for (int32_t i = 0; i < count && at + 8 <= limit; ++i) {
    const int32_t step = word_at(message + at + 4);
    if (step <= 0 || at + step > limit) break;
    at += step;
  }
  return at;
}

}  // namespace

// ---- requests -----------------------------------------------------------------------

std::string Word(int32_t value) { return std::string(reinterpret_cast<const char *>(&value), 4); }

std::string Padded(const std::string &text, size_t n) {
  std::string s = text.substr(0, n);
  s.resize(n, ' ');
  return s;
}

KJOD QueueDescriptor(const std::string &name) {
  KJOD od{};
  std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
  od.Version = KJOD_VERSION_1;
  od.ObjectType = KJOT_Q;
  fill(od.ObjectName, 48, name);
  fill(od.ObjectQMgrName, 48, "");
  return od;
}

RequestBuilder::RequestBuilder(int32_t command) : command_(command) {}

RequestBuilder &RequestBuilder::Int(int32_t id, int32_t value) {
  body_ += Word(KJCFT_INTEGER) + Word(KJCFIN_STRUC_LENGTH) + Word(id) + Word(value);
  ++count_;
  return *this;
}

RequestBuilder &RequestBuilder::Str(int32_t id, const std::string &text, size_t padTo) {
  const std::string value = padTo > 0 ? Padded(text, padTo) : text;
  std::string padded = value;
  padded.resize(static_cast<size_t>(KJCF_ROUND4(static_cast<int32_t>(value.size()))), '\0');
  body_ += Word(KJCFT_STRING) + Word(KJCFST_LENGTH(static_cast<int32_t>(value.size()))) + Word(id) + Word(0) +
           Word(static_cast<int32_t>(value.size())) + padded;
  ++count_;
  return *this;
}

RequestBuilder &RequestBuilder::IntList(int32_t id, const std::vector<int32_t> &values) {
  body_ += Word(KJCFT_INTEGER_LIST) + Word(KJCFIL_LENGTH(values.size())) + Word(id) +
           Word(static_cast<int32_t>(values.size()));
  for (int32_t v : values) body_ += Word(v);
  ++count_;
  return *this;
}

RequestBuilder &RequestBuilder::StrList(int32_t id, const std::vector<std::string> &values, int32_t stringLength) {
  std::string strings;
  for (const std::string &v : values) {
    std::string one = v.substr(0, static_cast<size_t>(stringLength));
    one.resize(static_cast<size_t>(stringLength), '\0');
    strings += one;
  }
  const int32_t length = KJCFSL_LENGTH(values.size(), stringLength);
  strings.resize(static_cast<size_t>(length - KJCFSL_STRUC_LENGTH_FIXED), '\0');
  body_ += Word(KJCFT_STRING_LIST) + Word(length) + Word(id) + Word(0) + Word(static_cast<int32_t>(values.size())) +
           Word(stringLength) + strings;
  ++count_;
  return *this;
}

RequestBuilder &RequestBuilder::Raw(const std::string &bytes) {
  body_ += bytes;
  ++count_;
  return *this;
}

RequestBuilder &RequestBuilder::Trailing(const std::string &bytes) {
  trailing_ += bytes;
  return *this;
}

RequestBuilder &RequestBuilder::Count(int32_t count) {
  forced_ = count;
  countForced_ = true;
  return *this;
}

std::string RequestBuilder::bytes() const {
  const KJCFH h{KJCFT_COMMAND, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, command_, 1, KJCFC_LAST, 0, 0,
                countForced_ ? forced_ : count_};
  return std::string(reinterpret_cast<const char *>(&h), sizeof h) + body_ + trailing_;
}

// ---- replies ------------------------------------------------------------------------

const Parameter *Reply::Find(int32_t id) const {
  for (const Parameter &p : parameters)
    if (p.id == id) return &p;
  return nullptr;
}

std::string Reply::Summary() const {
  std::ostringstream out;
  out << header.CompCode << "/" << header.Reason;
  if (header.Control == KJCFC_LAST) out << "!";
  for (const Parameter &p : parameters) {
    out << " " << p.id << "=";
    if (p.type == KJCFT_INTEGER) {
      out << p.value;
    } else if (p.type == KJCFT_STRING) {
      std::string t = p.text;
      while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
      out << "\"" << t << "\"";
    } else if (p.type == KJCFT_STRING_LIST) {
      out << "[" << p.strings.size() << "]";
    } else {
      out << "{" << p.ints.size() << "}";
    }
  }
  if (hasDetail) out << " <" << detail << ">";
  return out.str();
}

Reply ParseReply(const char *message, int32_t length) {
  Reply r;
  if (length < KJCFH_STRUC_LENGTH) return r;
  std::memcpy(&r.header, message, sizeof r.header);
  int32_t at = KJCFH_STRUC_LENGTH;
  for (int32_t i = 0; i < r.header.ParameterCount && at + KJCFIN_STRUC_LENGTH <= length; ++i) {
    const char *p = message + at;
    Parameter q;
    q.type = word_at(p);
    const int32_t step = word_at(p + 4);
    q.id = word_at(p + 8);
    if (step < KJCFIN_STRUC_LENGTH || at + step > length) break;
    if (q.type == KJCFT_INTEGER) {
      q.value = word_at(p + 12);
    } else if (q.type == KJCFT_STRING) {
      q.ccsid = word_at(p + 12);
      q.stringLength = word_at(p + 16);
      q.text.assign(p + KJCFST_STRUC_LENGTH_FIXED,
                    static_cast<size_t>(std::clamp(q.stringLength, 0, step - KJCFST_STRUC_LENGTH_FIXED)));
    } else if (q.type == KJCFT_STRING_LIST) {
      q.ccsid = word_at(p + 12);
      const int32_t count = word_at(p + 16);
      q.stringLength = word_at(p + 20);
      for (int32_t k = 0; k < count && KJCFSL_STRUC_LENGTH_FIXED + (k + 1) * q.stringLength <= step; ++k)
        q.strings.emplace_back(p + KJCFSL_STRUC_LENGTH_FIXED + k * q.stringLength,
                               static_cast<size_t>(q.stringLength));
    } else if (q.type == KJCFT_INTEGER_LIST) {
      const int32_t count = word_at(p + 12);
      for (int32_t k = 0; k < count && KJCFIL_STRUC_LENGTH_FIXED + 4 * (k + 1) <= step; ++k)
        q.ints.push_back(word_at(p + KJCFIL_STRUC_LENGTH_FIXED + 4 * k));
    }
    r.parameters.push_back(q);
    at += step;
  }
  return r;
}

std::string Outcome::Summaries() const {
  std::string out;
  for (const Reply &r : replies) out += (out.empty() ? "" : "; ") + r.Summary();
  return out;
}

std::string Outcome::Transcript() const {
  std::ostringstream out;
  out << "returned " << returned << " with " << compCode << "/" << reason << "; replies:";
  for (const Reply &r : replies)
    out << "\n    seq " << r.header.MsgSeqNumber << " cmd " << r.header.Command << ": " << r.Summary();
  return out.str();
}

// ---- the driver ---------------------------------------------------------------------

int32_t CommandDriver::DefineQueue(const char *name, uint32_t type,
                                   const std::vector<std::pair<int32_t, int32_t>> &ints,
                                   const std::vector<std::pair<int32_t, std::string>> &chars) {
  std::vector<int32_t> selectors, values;
  std::string text;
  for (const auto &[s, v] : ints) {
    selectors.push_back(s);
    values.push_back(v);
  }
  for (const auto &[s, v] : chars) {
    selectors.push_back(s);
    text += v;
  }
  ObjectSelector s = selector_of(type, name);
  char like[48];
  std::memset(like, ' ', sizeof like);
  std::vector<int32_t> errors(selectors.size() + 1, 0);
  int32_t cc = 0, rc = 0;
  lpiSPIDefine(hconn_, lpiOPTION_REPLACE, &s, like, static_cast<int32_t>(selectors.size()), selectors.data(),
               static_cast<int32_t>(values.size()), values.data(), static_cast<int32_t>(text.size()), text.data(),
               errors.data(), &cc, &rc);
  if (cc == KJCC_FAILED) {
    std::fprintf(stderr, "driver: define of %s failed with %d:", name, rc);
    for (size_t i = 0; i < selectors.size(); ++i)
      if (errors[i] != 0) std::fprintf(stderr, " %d=%d", selectors[i], errors[i]);
    std::fprintf(stderr, "\n");
  }
  return cc == KJCC_FAILED ? rc : 0;
}

bool CommandDriver::Start() {
  int32_t cc = 0, rc = 0;
  KJCONN(Padded(kQM, 48).c_str(), &hconn_, &cc, &rc);
  if (cc != KJCC_OK) {
    std::fprintf(stderr, "driver: connect failed with %d\n", rc);
    return false;
  }
  const std::vector<std::pair<int32_t, int32_t>> queueInts = {
      {5, 0},  {6, 0},  {9, 0},  {10, 0}, {4, 2},  {8, 1},  {12, 0}, {13, 4194304}, {15, 5000}, {16, 0},
      {21, 0}, {22, 0}, {23, 1}, {24, 0}, {26, 0}, {28, 1}, {29, 1}, {34, 0},       {40, 80},   {41, 20},
      {42, 1}, {43, 0}, {44, 0}, {46, 0}, {54, 999999999}};
  const std::vector<std::pair<int32_t, std::string>> queueChars = {
      {2008, Padded("", 48)}, {2012, Padded("", 48)}, {2013, Padded("", 64)},
      {2019, Padded("", 48)}, {2023, Padded("", 64)}};
  auto local = queueInts;
  local.insert(local.end(), {{45, 1}, {61, 0}});
  auto localChars = queueChars;
  localChars.insert(localChars.end(), {{2029, Padded("", 48)}, {2030, Padded("", 48)}});
  auto model = queueInts;
  model.push_back({7, 3});
  const std::vector<std::pair<int32_t, int32_t>> alias = {{5, 0}, {6, 0}, {9, 0}, {10, 0}, {45, 1}, {61, 0}};
  const std::vector<std::pair<int32_t, std::string>> aliasChars = {
      {2002, Padded("", 48)}, {2013, Padded("", 64)}, {2029, Padded("", 48)}, {2030, Padded("", 48)}};
  const std::vector<std::pair<int32_t, int32_t>> remote = {{5, 0}, {6, 0}, {10, 0}, {45, 1}, {61, 0}};
  const std::vector<std::pair<int32_t, std::string>> remoteChars = {
      {2013, Padded("", 64)}, {2017, Padded("", 48)}, {2018, Padded("", 48)},
      {2024, Padded("", 48)}, {2029, Padded("", 48)}, {2030, Padded("", 48)}};
  bool ok = DefineQueue("SYSTEM.DEFAULT.LOCAL.QUEUE", 0x10001u, local, localChars) == 0 &&
            DefineQueue("SYSTEM.DEFAULT.MODEL.QUEUE", 0x80001u, model, queueChars) == 0 &&
            DefineQueue("SYSTEM.DEFAULT.ALIAS.QUEUE", 0x40001u, alias, aliasChars) == 0 &&
            DefineQueue("SYSTEM.DEFAULT.REMOTE.QUEUE", 0x20001u, remote, remoteChars) == 0 &&
            DefineQueue(kReplyQueue, 0x10001u, local, localChars) == 0 &&
            DefineQueue(kDeadLetterQueue, 0x10001u, local, localChars) == 0;
  if (!ok) return false;
  // The queue manager's dead-letter queue.
  ObjectSelector qmgr = selector_of(4, "");
  int32_t selector = KJCA_DEAD_LETTER_Q_NAME, error = 0;
  std::string name = Padded(kDeadLetterQueue, 48);
  lpiSPISet1(hconn_, &qmgr, 0, 1, &selector, 0, nullptr, 48, name.data(), &error, &cc, &rc);
  if (cc != KJCC_OK) {
    std::fprintf(stderr, "driver: setting the dead-letter queue failed with %d (%d)\n", rc, error);
    return false;
  }
  KJOD od = kjmtest::QueueDescriptor(kReplyQueue);
  KJOPEN(hconn_, &od, KJOO_INPUT_AS_Q_DEF | KJOO_OUTPUT | KJOO_INQUIRE | KJOO_SET, &reply_, &cc, &rc);
  if (cc != KJCC_OK) {
    std::fprintf(stderr, "driver: open of the reply queue failed with %d\n", rc);
    return false;
  }
  return true;
}

CommandDriver::~CommandDriver() {
  int32_t cc = 0, rc = 0;
  if (reply_ != KJHO_UNUSABLE_HOBJ) KJCLOSE(hconn_, &reply_, KJCO_NONE, &cc, &rc);
  if (hconn_ != KJHC_UNUSABLE_HCONN) KJDISC(&hconn_, &cc, &rc);
}

int32_t CommandDriver::InhibitReplies(int32_t inhibit) {
  int32_t selector = KJIA_INHIBIT_PUT, cc = 0, rc = 0;
  char none[1] = {};
  KJSET(hconn_, reply_, 1, &selector, 1, &inhibit, 0, none, &cc, &rc);
  return rc;
}

int32_t CommandDriver::SetQueueInteger(const std::string &queue, int32_t selector, int32_t value) {
  ObjectSelector s = selector_of(1, queue);
  int32_t error = 0, cc = 0, rc = 0;
  char none[1] = {};
  lpiSPISet1(hconn_, &s, 0, 1, &selector, 1, &value, 0, none, &error, &cc, &rc);
  return rc;
}

std::vector<Message> CommandDriver::Drain(const std::string &queue) {
  std::vector<Message> out;
  int32_t cc = 0, rc = 0;
  KJHOBJ hobj = reply_;
  const bool own = queue != kReplyQueue;
  if (own) {
    KJOD od = kjmtest::QueueDescriptor(queue);
    KJOPEN(hconn_, &od, KJOO_INPUT_AS_Q_DEF, &hobj, &cc, &rc);
    if (cc != KJCC_OK) return out;
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    Message m;
    m.md = descriptor(0);
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
    gmo.Version = KJGMO_VERSION_3;
    gmo.Options = KJGMO_NO_SYNCPOINT | KJGMO_ACCEPT_TRUNCATED_MSG;
    int32_t length = 0;
    KJGET(hconn_, hobj, &m.md, &gmo, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &rc);
    if (cc == KJCC_FAILED) break;
    m.data.assign(buffer.data(), static_cast<size_t>(std::max(length, 0)));
    out.push_back(m);
  }
  if (own) KJCLOSE(hconn_, &hobj, KJCO_NONE, &cc, &rc);
  return out;
}

int32_t CommandDriver::Put(const std::string &queue, const std::string &data) {
  KJMD md = descriptor(8);
  std::memset(md.Format, ' ', 8);
  return PutOne(queue, md, data);
}

int32_t CommandDriver::PutOne(const std::string &queue, KJMD &md, const std::string &data, int32_t options) {
  KJOD od = kjmtest::QueueDescriptor(queue);
  KJPMO pmo{};
  std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
  pmo.Version = KJPMO_VERSION_2;
  pmo.Options = KJPMO_NO_SYNCPOINT | options;
  std::string copy = data;
  int32_t cc = 0, rc = 0;
  KJPUT1(hconn_, &od, &md, &pmo, static_cast<int32_t>(copy.size()), copy.data(), &cc, &rc);
  return rc;
}

// The context of one request, with the buffers and descriptors it points at.
struct RequestFrame {
  std::vector<char> requestBuffer = std::vector<char>(pcmREQUEST_BUFFER_SIZE, 0);
  std::vector<char> replyBuffer = std::vector<char>(pcmREPLY_BUFFER_SIZE, 0);
  std::vector<char> textBuffer = std::vector<char>(pcmTEXT_BUFFER_SIZE, 0);
  KJMD replyMD = descriptor(2);
  KJMD requestMD = descriptor(KJMT_REQUEST);
  KJPMO pmo{};
  PcfCommandContext context{};

  RequestFrame(KJHCONN hconn, KJHOBJ reply, const std::string &request, Mode mode, int32_t report) {
    std::memcpy(requestBuffer.data(), request.data(), std::min(request.size(), requestBuffer.size()));
    fill(requestMD.ReplyToQ, 48, CommandDriver::kReplyQueue);
    std::memset(requestMD.MsgId, 'R', sizeof requestMD.MsgId);
    requestMD.Report = report;
    std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
    pmo.Version = KJPMO_VERSION_2;
    pmo.Options = KJPMO_NO_SYNCPOINT;
    context.hConn = hconn;
    context.hReplyQ = reply;
    context.pReplyMD = &replyMD;
    context.pReplyPMO = &pmo;
    context.Command = header()->Command;
    context.MsgSeqNumber = 1;
    context.pRequestMD = &requestMD;
    context.Flags = mode == Mode::Formatter ? pcmFLAG_TO_FORMATTER : 0u;
    context.pReplyBuffer = replyBuffer.data();
    context.ReplyBufferSize = pcmREPLY_BUFFER_SIZE;
    context.pTextBuffer = textBuffer.data();
    context.TextBufferSize = pcmTEXT_BUFFER_SIZE;
    context.pRequestBuffer = requestBuffer.data();
    std::snprintf(context.QMgrName, sizeof context.QMgrName, "%-48s", kQM);
    std::memset(context.QMgrIdentifier, ' ', sizeof context.QMgrIdentifier);
  }
  KJCFH *header() { return reinterpret_cast<KJCFH *>(requestBuffer.data()); }
};

void CommandDriver::WithContext(const std::string &request, const std::function<void(PcfCommandContext &)> &body) {
  RequestFrame frame(hconn_, reply_, request, Mode::Server, 0);
  body(frame.context);
  Drain(kReplyQueue);
}

namespace {

Reply reply_of(const Message &m) {
  Reply r = ParseReply(m.data.data(), static_cast<int32_t>(m.data.size()));
  r.format.assign(m.md.Format, 8);
  r.msgType = m.md.MsgType;
  r.msgId.assign(reinterpret_cast<const char *>(m.md.MsgId), sizeof m.md.MsgId);
  return r;
}

}  // namespace

Outcome CommandDriver::Submit(const std::string &request, int32_t report) {
  Outcome o;
  static unsigned serial = 0;
  KJMD md = descriptor(KJMT_REQUEST);
  fill(md.ReplyToQ, 48, kReplyQueue);
  md.Report = report;
  char id[25];
  std::snprintf(id, sizeof id, "DRV%010d%011u", static_cast<int>(getpid()), ++serial);
  std::memcpy(md.MsgId, id, sizeof md.MsgId);
  std::memset(md.CorrelId, 'C', sizeof md.CorrelId);
  int32_t options = 0;
  if (!requestUser_.empty()) {
    fill(md.UserIdentifier, sizeof md.UserIdentifier, requestUser_.c_str());
    options = KJPMO_SET_IDENTITY_CONTEXT;
  }
  if (const int32_t put = PutOne(kCommandQueue, md, request, options); put != 0) {
    std::fprintf(stderr, "driver: the put on %s failed with %d\n", kCommandQueue, put);
    return o;
  }
  int32_t cc = 0, rc = 0;
  unsigned char correl[24];
  std::memcpy(correl, (report & KJRO_PASS_CORREL_ID) != 0 ? md.CorrelId : md.MsgId, sizeof correl);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    Message m;
    m.md = descriptor(0);
    std::memcpy(m.md.CorrelId, correl, sizeof correl);
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
    gmo.Version = KJGMO_VERSION_3;
    gmo.Options = KJGMO_WAIT | KJGMO_NO_SYNCPOINT | KJGMO_ACCEPT_TRUNCATED_MSG;
    gmo.WaitInterval = 60000;
    gmo.MatchOptions = KJMO_MATCH_CORREL_ID;
    int32_t length = 0;
    KJGET(hconn_, reply_, &m.md, &gmo, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &rc);
    if (cc == KJCC_FAILED) {
      std::fprintf(stderr, "driver: no reply marked last came from the command server (get: %d)\n", rc);
      break;
    }
    m.data.assign(buffer.data(), static_cast<size_t>(std::max(length, 0)));
    o.replies.push_back(reply_of(m));
    if (o.replies.back().header.Control == KJCFC_LAST) break;
  }
  if (!o.replies.empty()) {
    o.compCode = o.replies.back().header.CompCode;
    o.reason = o.replies.back().header.Reason;
  }
  return o;
}

Outcome CommandDriver::Run(const std::string &request, Mode mode, int32_t report) {
  if (mode == Mode::CommandQueue) return Submit(request, report);
  Outcome o;
  RequestFrame frame(hconn_, reply_, request, mode, report);
  PcfCommandContext &context = frame.context;
  KJCFH *h = frame.header();
  captured().clear();
  const PcfCommandCode *row = pcmFindCommand(h->Command);
  if (row == nullptr || row->Processor == nullptr) return o;
  o.returned = row->Processor(&context, static_cast<int32_t>(request.size()), h, &o.compCode, &o.reason);
  // The caller's final reply, as the command server sends it.
  if (o.returned == 0 || o.compCode != KJCC_OK) {
    int32_t putReason = 0, second = 0;
    pcmSendNonDataReplyMsg(&context, o.compCode, o.reason, 0, 0, KJCFC_LAST, &putReason, &second);
  }
  if (mode == Mode::Formatter) {
    o.replies = captured();
  } else {
    for (const Message &m : Drain(kReplyQueue)) o.replies.push_back(reply_of(m));
  }
  return o;
}

// ---- checks -----------------------------------------------------------------------

void Checks::Expect(bool condition, const std::string &what) {
  if (condition) return;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  ++failures_;
}

void Checks::Equal(const std::string &actual, const std::string &expected, const std::string &what) {
  if (actual == expected) return;
  std::fprintf(stderr, "FAILED: %s\n  got:    %s\n  wanted: %s\n", what.c_str(), actual.c_str(), expected.c_str());
  ++failures_;
}

// ---- the fakes ----------------------------------------------------------------------

namespace {

// The queue manager's cluster cache made again, empty, filled and ready for readers; false with
// the reason on standard error when it could not be.
// A connection of this thread to the queue manager for the cache's calls: the driver's own when the
// thread has one (the connect then says so and the connection is not this one's to end).
class CacheConnection {
 public:
  CacheConnection() {
    int32_t cc = 0;
    KJCONN(Padded(kQM, 48).c_str(), &hconn_, &cc, &reason_);
    ok_ = cc != KJCC_FAILED;
    own_ = ok_ && reason_ != KJRC_ALREADY_CONNECTED;
    rrxInitWorkArea(&wa_, kQM);
    wa_.Hconn = static_cast<int32_t>(hconn_);
  }
  ~CacheConnection() {
    int32_t cc = 0, rc = 0;
    if (own_) KJDISC(&hconn_, &cc, &rc);
  }
  CacheConnection(const CacheConnection &) = delete;
  CacheConnection &operator=(const CacheConnection &) = delete;
  bool ok() const { return ok_; }
  int32_t reason() const { return reason_; }
  ChannelWorkArea *wa() { return &wa_; }

 private:
  KJHCONN hconn_ = KJHC_UNUSABLE_HCONN;
  int32_t reason_ = 0;
  bool ok_ = false, own_ = false;
  ChannelWorkArea wa_{};
};

// The queue manager's cache goes: every reader's connect fails again.
void drop_cache(CacheConnection &c) {
  CacheHandle *h = nullptr;
  if (rfxConnectCache(c.wa(), &h, 1) == 0) (void)rfxDestroyCache(c.wa(), h);
}
void drop_cache() {
  CacheConnection c;
  if (c.ok()) drop_cache(c);
}

// The queue manager's cluster cache made again, empty, filled and ready for readers; false with
// the reason on standard error when it could not be.
template <typename Fill>
bool refill_cache(Fill fill) {
  CacheConnection c;
  if (!c.ok()) {
    std::fprintf(stderr, "cluster cache: connect %d\n", c.reason());
    return false;
  }
  drop_cache(c);
  CacheHandle *h = nullptr;
  bool ok = rfiCreateCacheSet(c.wa(), 1024 * 1024, &h) == 0;
  if (ok) {
    ok = fill(c.wa(), h);
    MarkCacheReady(h);
    ok = rfxDisconnectCache(c.wa(), h) == 0 && ok;
  }
  if (!ok) std::fprintf(stderr, "cluster cache: not filled (%08X)\n", c.wa()->Error.Code);
  return ok;
}

// An object's clusters, chained in the order given: each later one goes in first.
template <typename Body, typename Add>
bool add_clusters(ChannelWorkArea *wa, CacheHandle *h, Body *cached, const std::vector<ClusterRecord> &clusters,
                  Add add) {
  for (auto it = clusters.rbegin(); it != clusters.rend(); ++it) {
    ClusterRecord r = *it;
    const int32_t flags = (r.State & rfxSTATE_LIVE) != 0 ? 0 : rfxADD_DELETED;
    if (add(wa, h, flags, cached, &r, nullptr) != 0) return false;
  }
  return true;
}

}  // namespace

void ArmFakeClusterCache(const std::vector<FakeClusterQueue> &queues) {
  refill_cache([&](ChannelWorkArea *wa, CacheHandle *h) {
    for (const FakeClusterQueue &q : queues) {
      rfxCLUSTER_Q body = CacheQueue(q.name, q.qmgr);
      KJWQR &w = body.Wqr;
      CacheField(w.QMgrIdentifier, 48, q.qmid);
      CacheField(w.QDesc, 64, q.description);
      w.QType = q.clusterQType;
      w.DefBind = q.bind;
      w.DefPersistence = q.persistence;
      w.DefPriority = q.priority;
      w.InhibitPut = q.putInhibited;
      CacheField(body.AlterationDate, 12, "2001-02-03");
      CacheField(body.AlterationTime, 8, "04.05.06");
      rfxCLUSTER_Q *cached = nullptr;
      if (rfxAddCLQ(wa, h, 0, &body, nullptr, &cached) != 0) return false;
      std::vector<ClusterRecord> clusters;
      for (const FakeClusterEntry &e : q.entries)
        clusters.push_back(CacheCluster(e.cluster, e.flags, static_cast<uint32_t>(e.time), e.state));
      if (!add_clusters(wa, h, cached, clusters, rfxAddCLQ)) return false;
    }
    return true;
  });
}

void DisarmFakeClusterCache() { drop_cache(); }

void ArmServerClusterQMgrs(const std::vector<FakeClusterQMgr> &qmgrs) {
  refill_cache([&](ChannelWorkArea *wa, CacheHandle *h) {
    for (const FakeClusterQMgr &q : qmgrs) {
      // The six exit lists (message exits, their data, send exits, their data, receive exits, their data).
      std::string lists;
      for (const std::vector<std::string> *exits : {&q.msgExits, &q.sendExits}) {
        for (const std::string &e : *exits) lists += e + "\x02";
        lists += "\x01\x01";
      }
      lists += "\x01\x01";
      // The record, its channel definition running on into the exit lists behind it.
      std::vector<char> buffer(sizeof(rfxCLUSTER_Q_MGR) + std::max(lists.size(), sizeof(ChannelDefinitionRecord)), 0);
      auto *r = reinterpret_cast<rfxCLUSTER_Q_MGR *>(buffer.data());
      *r = CacheQMgr(q.name, q.channel, q.flags);
      CacheField(r->Wdr.QMgrIdentifier, 48, q.qmid);
      r->Wdr.ChannelState = q.channelState;
      auto &d = *reinterpret_cast<ChannelDefinitionRecord *>(r->ChannelDef);
      // The texts blank, as a stored definition's are.
      fill(d.Description, 64, "to " + q.name);
      fill(d.XmitQName, 48, "");
      fill(d.MCAName, 20, "");
      fill(d.ModeName, 8, "");
      fill(d.TpName, 64, "");
      fill(d.SecurityExit, 128, "");
      fill(d.SecurityUserData, 32, "");
      fill(d.MsgRetryExit, 128, "");
      fill(d.MsgRetryUserData, 32, "");
      fill(d.LongMCAUserIdentifier, 64, "");
      fill(d.ChannelName, 20, q.channel);
      fill(d.ConnectionName, 264, q.conname);
      fill(d.UserIdentifier, 12, q.userid);
      fill(d.Password, 12, q.password);
      d.ChannelType = q.channelType;
      d.TransportType = 2;
      d.BatchSize = 50;
      d.PutAuthority = q.putAuthority;
      d.MsgRetryCount = q.msgRetryCount;
      d.MsgRetryInterval = 1000;
      d.LastWriteTime = 981173106;  // 2001-02-03 04:05:06 UTC
      d.ExitListsLength = static_cast<int32_t>(lists.size());
      std::memcpy(d.ExitLists, lists.data(), lists.size());
      rfxCLUSTER_Q_MGR *cached = nullptr;
      if (rfxAddCLQMGR(wa, h, 0, r, nullptr, &cached) != 0) return false;
      std::vector<ClusterRecord> clusters;
      for (const FakeCluster &c : q.clusters)
        clusters.push_back(CacheCluster(c.name, c.flags, static_cast<uint32_t>(c.time), c.state));
      if (!add_clusters(wa, h, cached, clusters, rfxAddCLQMGR)) return false;
    }
    return true;
  });
}

void DisarmServerClusterCache() { drop_cache(); }

namespace {

std::string fake_file(const char *name) {
  const char *d = std::getenv("KJM_FAKE_COMMAND_SERVER");
  return std::string(d != nullptr ? d : "/nonexistent") + "/" + name;
}

}  // namespace

std::string ServerRepositoryCalls() {
  std::string out;
  std::istringstream in(ReadFile(fake_file("calls")));
  for (std::string line; std::getline(in, line);) out += (out.empty() ? "" : "; ") + line;
  return out;
}

void ForgetServerRepositoryCalls() {
  unlink(fake_file("calls").c_str());
  unlink(fake_file("message").c_str());
}

std::string ServerRepositoryMessage() { return ReadFile(fake_file("message")); }

void RefuseNextServerDefine(const std::string &object, int32_t selector, int32_t error) {
  WriteFile(fake_file("refuse"), object + " " + std::to_string(selector) + " " + std::to_string(error) + "\n");
}

void RefuseNextDefine(const std::string &object, int32_t selector, int32_t error) {
  refused_define() = Padded(object, 48);
  refused_selector[0] = selector;
  refused_selector[1] = error;
}

}  // namespace kjmtest

// ---- the names the processors call, taken by the test binary -------------------------

using kjmtest::captured;

extern "C" void uscReply(PcfCommandContext *context, int32_t *compCode, int32_t *reason) noexcept {
  const char *message = context->pReplyBuffer;
  kjmtest::Reply r = kjmtest::ParseReply(message, kjmtest::message_length(message, pcmREPLY_BUFFER_SIZE));
  if (context->pErrorDetail != nullptr) {
    r.hasDetail = true;
    r.detail.assign(context->pErrorDetail->Text1, context->pErrorDetail->Length1);
  }
  captured().push_back(r);
  *compCode = KJCC_OK;
  *reason = 0;
}

extern "C" void lpiSPIDefine(KJHCONN hconn, int32_t options, ObjectSelector *selector, char likeName[48],
                             int32_t selectorCount, int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                             int32_t charAttrLength, char *charAttrs, int32_t *attrErrors, int32_t *compCode,
                             int32_t *reason) noexcept {
  std::string &refused = kjmtest::refused_define();
  if (!refused.empty() && std::memcmp(selector->ObjectName, refused.data(), 48) == 0) {
    refused.clear();
    for (int32_t i = 0; i < selectorCount; ++i)
      attrErrors[i] = selectors[i] == kjmtest::refused_selector[0] ? kjmtest::refused_selector[1] : 0;
    *compCode = KJCC_FAILED;
    *reason = KJRCCF_ATTR_VALUE_ERROR;
    return;
  }
  kjmtest::next_definition<decltype(&lpiSPIDefine)>("lpiSPIDefine")(hconn, options, selector, likeName,
                                                                    selectorCount, selectors, intAttrCount, intAttrs,
                                                                    charAttrLength, charAttrs, attrErrors, compCode,
                                                                    reason);
}
