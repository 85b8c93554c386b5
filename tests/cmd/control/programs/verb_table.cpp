// One table of calls of the call interface, built twice: linked with the
// application library (a local connection) and with the client library (a
// client connection chosen by KJSERVER or the client channel table). Each row
// prints "<row> <completion code> <reason> [what it got]" on its own line, so a
// test can compare the two bindings' runs line by line. Nothing in a row may
// depend on the binding: handles and queue-manager-chosen values are not
// printed, only whether they are set.
//
// argv: queue manager name, queue name (a local queue, empty at the start), and
// optionally "client": the rows only a client connection has (its connect
// options, the queue manager's attributes as the channel shows them, the
// character set a put without one is stored with) instead of the common table,
// or the name of a short run a test cuts (UnitRows).
// Exit 0 when every row ran (whatever it answered), 2 on bad arguments.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "kjmc.h"

namespace {

// A get whose message did not fit: it still says how long the message is.
constexpr int32_t kTruncatedMsgFailed = 2080;

std::string Padded(const char *text, size_t n) {
  std::string s(text);
  s.resize(n, ' ');
  return s;
}

void Row(const char *name, int32_t cc, int32_t rs, const std::string &got = "") {
  std::printf("%s %d %d%s%s\n", name, cc, rs, got.empty() ? "" : " ", got.c_str());
  std::fflush(stdout);
}

struct Verbs {
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;
  int32_t cc = 0, rs = 0;

  void Put(const char *row, const std::string &data, int32_t options) {
    KJMD md = KJMD_DEFAULT;
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Options = options;
    md.Persistence = KJPER_NOT_PERSISTENT;
    KJPUT(hconn, hobj, &md, &pmo, static_cast<int32_t>(data.size()), const_cast<char *>(data.data()), &cc, &rs);
    Row(row, cc, rs);
  }
  // A get with the wait and options given; prints the data and its length when one came.
  void Get(const char *row, int32_t options, int32_t waitMs, int32_t bufferLength = 64) {
    KJMD md = KJMD_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = options;
    gmo.WaitInterval = waitMs;
    char buffer[64] = {};
    int32_t length = -1;
    KJGET(hconn, hobj, &md, &gmo, bufferLength, buffer, &length, &cc, &rs);
    Row(row, cc, rs,
        cc == KJCC_FAILED && rs != kTruncatedMsgFailed
            ? ""
            : std::to_string(length) + " " +
                  std::string(buffer, static_cast<size_t>(length < bufferLength ? length : bufferLength)));
  }
  // The queue's name, put-inhibited setting and depth.
  void Inquire(const char *row) {
    int32_t selectors[3] = {KJCA_Q_NAME, KJIA_INHIBIT_PUT, KJIA_CURRENT_Q_DEPTH};
    int32_t values[2] = {-1, -1};
    char text[48] = {};
    KJINQ(hconn, hobj, 3, selectors, 2, values, sizeof text, text, &cc, &rs);
    Row(row, cc, rs,
        cc == KJCC_FAILED
            ? ""
            : std::string(text, sizeof text) + "|" + std::to_string(values[0]) + " " + std::to_string(values[1]));
  }
  void InhibitPut(const char *row, int32_t value) {
    int32_t selector = KJIA_INHIBIT_PUT;
    KJSET(hconn, hobj, 1, &selector, 1, &value, 0, nullptr, &cc, &rs);
    Row(row, cc, rs);
  }
};

// The connect options a client sends, what the channel shows of the queue manager, and the
// character set a put without one gets.
int ClientRows(const char *qm, const char *queue) {
  Verbs v;
  for (int32_t options : {KJCNO_STANDARD_BINDING, KJCNO_FASTPATH_BINDING, 2}) {
    KJCNO cno = KJCNO_DEFAULT;
    cno.Options = options;
    KJHCONN h = KJHC_UNUSABLE_HCONN;
    KJCONNX(Padded(qm, 48).c_str(), &cno, &h, &v.cc, &v.rs);
    Row(("connect-options-" + std::to_string(options)).c_str(), v.cc, v.rs, "handle " + std::to_string(h));
    if (v.cc != KJCC_FAILED) KJDISC(&h, &v.cc, &v.rs);
  }
  KJCONN(Padded(qm, 48).c_str(), &v.hconn, &v.cc, &v.rs);
  Row("connect", v.cc, v.rs, "handle " + std::to_string(v.hconn));
  // A connection belongs to its thread: another thread's connect to the same name makes its own.
  std::thread([&] {
    KJHCONN h = KJHC_UNUSABLE_HCONN;
    int32_t cc = 0, rs = 0;
    KJCONN(Padded(qm, 48).c_str(), &h, &cc, &rs);
    Row("connect-other-thread", cc, rs, "handle " + std::to_string(h));
    if (cc != KJCC_FAILED) KJDISC(&h, &cc, &rs);
  }).join();
  // A client cannot coordinate a global unit of work.
  KJBEGIN(v.hconn, nullptr, &v.cc, &v.rs);
  Row("begin", v.cc, v.rs);
  KJOD od = KJOD_DEFAULT;
  od.ObjectType = KJOT_Q_MGR;
  KJHOBJ qmObject = KJHO_UNUSABLE_HOBJ;
  KJOPEN(v.hconn, &od, KJOO_INQUIRE, &qmObject, &v.cc, &v.rs);
  int32_t selectors[2] = {KJIA_CODED_CHAR_SET_ID, KJIA_MAX_MSG_LENGTH}, values[2] = {-1, -1};
  KJINQ(v.hconn, qmObject, 2, selectors, 2, values, 0, nullptr, &v.cc, &v.rs);
  Row("inquire-queue-manager", v.cc, v.rs, "max " + std::to_string(values[1]));
  od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded(queue, 48).data(), 48);
  KJOPEN(v.hconn, &od, KJOO_OUTPUT | KJOO_INPUT_SHARED, &v.hobj, &v.cc, &v.rs);
  Row("open", v.cc, v.rs);
  std::string big(static_cast<size_t>(values[1] > 0 ? values[1] + 1 : 1), 'b');
  v.Put("put-above-max", big, KJPMO_NO_SYNCPOINT);
  KJMD md = KJMD_DEFAULT;
  KJPMO pmo = KJPMO_DEFAULT;
  md.CodedCharSetId = 0;
  pmo.Options = KJPMO_NO_SYNCPOINT;
  KJPUT(v.hconn, v.hobj, &md, &pmo, 5, const_cast<char *>("ccsid"), &v.cc, &v.rs);
  Row("put-ccsid-0", v.cc, v.rs);
  KJMD got = KJMD_DEFAULT;
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Options = KJGMO_NO_SYNCPOINT;
  char buffer[8];
  int32_t length = 0;
  KJGET(v.hconn, v.hobj, &got, &gmo, sizeof buffer, buffer, &length, &v.cc, &v.rs);
  Row("get-ccsid", v.cc, v.rs, got.CodedCharSetId == values[0] ? "the inquired one" : "another");
  // A message of several transmission segments each way comes back as it was put.
  std::string large(50000, 'L');
  for (size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
  v.Put("put-large", large, KJPMO_NO_SYNCPOINT);
  // An empty buffer still learns the message's length and keeps the message.
  KJMD emptyMd = KJMD_DEFAULT;
  KJGMO emptyGmo = KJGMO_DEFAULT;
  emptyGmo.Options = KJGMO_NO_SYNCPOINT;
  KJGET(v.hconn, v.hobj, &emptyMd, &emptyGmo, 0, nullptr, &length, &v.cc, &v.rs);
  Row("get-empty-buffer", v.cc, v.rs, std::to_string(length) + (emptyMd.MsgId[0] != 0 ? " with its descriptor" : ""));
  std::string back(large.size() + 10, '\0');
  KJMD largeMd = KJMD_DEFAULT;
  KJGMO largeGmo = KJGMO_DEFAULT;
  largeGmo.Options = KJGMO_NO_SYNCPOINT;
  KJGET(v.hconn, v.hobj, &largeMd, &largeGmo, static_cast<int32_t>(back.size()), back.data(), &length, &v.cc, &v.rs);
  back.resize(length > 0 ? static_cast<size_t>(length) : 0);
  Row("get-large", v.cc, v.rs, back == large ? "as put" : "changed");
  KJCLOSE(v.hconn, &v.hobj, KJCO_NONE, &v.cc, &v.rs);
  KJCLOSE(v.hconn, &qmObject, KJCO_NONE, &v.cc, &v.rs);
  KJDISC(&v.hconn, &v.cc, &v.rs);
  Row("disconnect", v.cc, v.rs);
  return 0;
}

// The calls of a connection a test cuts somewhere: "unit-put" puts two messages in a unit of work and
// commits it, "unit-get" gets one in a unit of work and commits it, "put" puts one outside any,
// "long-wait" waits two minutes for a message that does not come.
int UnitRows(const char *qm, const char *queue, const std::string &mode) {
  Verbs v;
  KJCONN(Padded(qm, 48).c_str(), &v.hconn, &v.cc, &v.rs);
  Row("connect", v.cc, v.rs);
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded(queue, 48).data(), 48);
  KJOPEN(v.hconn, &od, KJOO_OUTPUT | KJOO_INPUT_SHARED, &v.hobj, &v.cc, &v.rs);
  Row("open", v.cc, v.rs);
  if (mode == "put") {
    v.Put("put", "once", KJPMO_NO_SYNCPOINT);
  } else if (mode == "long-wait") {
    v.Get("get", KJGMO_WAIT | KJGMO_NO_SYNCPOINT, 120000);
  } else {
    if (mode == "unit-put") {
      v.Put("put-1", "first", KJPMO_SYNCPOINT);
      v.Put("put-2", "second", KJPMO_SYNCPOINT);
    } else {
      v.Get("get", KJGMO_WAIT | KJGMO_SYNCPOINT, 2000);
    }
    KJCMIT(v.hconn, &v.cc, &v.rs);
    Row("commit", v.cc, v.rs);
  }
  KJDISC(&v.hconn, &v.cc, &v.rs);
  Row("disconnect", v.cc, v.rs);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[3], "client") == 0) return ClientRows(argv[1], argv[2]);
  if (argc == 4) return UnitRows(argv[1], argv[2], argv[3]);
  if (argc != 3) return 2;
  Verbs v;
  KJCONN(Padded(argv[1], 48).c_str(), &v.hconn, &v.cc, &v.rs);
  Row("connect", v.cc, v.rs, v.hconn != KJHC_UNUSABLE_HCONN ? "handle" : "no handle");
  KJHCONN again = KJHC_UNUSABLE_HCONN;
  KJCONN(Padded(argv[1], 48).c_str(), &again, &v.cc, &v.rs);
  Row("connect-again", v.cc, v.rs, again == v.hconn ? "same handle" : "other handle");

  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded("NO.SUCH.QUEUE", 48).data(), 48);
  KJOPEN(v.hconn, &od, KJOO_OUTPUT, &v.hobj, &v.cc, &v.rs);
  Row("open-unknown", v.cc, v.rs);
  od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded(argv[2], 48).data(), 48);
  KJOPEN(v.hconn, &od, KJOO_OUTPUT | KJOO_INPUT_SHARED | KJOO_INQUIRE | KJOO_SET | KJOO_FAIL_IF_QUIESCING, &v.hobj,
         &v.cc, &v.rs);
  Row("open", v.cc, v.rs, v.hobj != KJHO_UNUSABLE_HOBJ ? "handle" : "no handle");

  v.Inquire("inquire-empty");
  v.Put("put-syncpoint", "backed out", KJPMO_SYNCPOINT);
  v.Inquire("inquire-uncommitted");
  KJBACK(v.hconn, &v.cc, &v.rs);
  Row("back-out", v.cc, v.rs);
  v.Get("get-after-back-out", KJGMO_NO_SYNCPOINT, 0);
  v.Put("put-syncpoint-2", "committed", KJPMO_SYNCPOINT);
  KJCMIT(v.hconn, &v.cc, &v.rs);
  Row("commit", v.cc, v.rs);
  v.Inquire("inquire-committed");
  v.Get("get-truncated", KJGMO_NO_SYNCPOINT, 0, 4);
  v.Get("get-accept-truncated", KJGMO_NO_SYNCPOINT | KJGMO_ACCEPT_TRUNCATED_MSG, 0, 4);
  v.Put("put", "waited for", KJPMO_NO_SYNCPOINT);
  v.Get("get-wait", KJGMO_WAIT | KJGMO_NO_SYNCPOINT, 2000);
  v.Get("get-wait-empty", KJGMO_WAIT | KJGMO_NO_SYNCPOINT, 300);
  v.Put("put-under-syncpoint", "got back", KJPMO_NO_SYNCPOINT);
  v.Get("get-syncpoint", KJGMO_WAIT | KJGMO_SYNCPOINT, 2000);
  KJBACK(v.hconn, &v.cc, &v.rs);
  Row("back-out-get", v.cc, v.rs);
  v.Get("get-again", KJGMO_NO_SYNCPOINT, 0);

  v.InhibitPut("set-inhibit", KJQA_PUT_INHIBITED);
  v.Inquire("inquire-inhibited");
  v.Put("put-inhibited", "refused", KJPMO_NO_SYNCPOINT);
  v.InhibitPut("set-allow", KJQA_PUT_ALLOWED);
  v.Put("put-allowed", "kept", KJPMO_NO_SYNCPOINT);

  KJHOBJ kept = v.hobj;
  KJCLOSE(v.hconn, &v.hobj, KJCO_NONE, &v.cc, &v.rs);
  Row("close", v.cc, v.rs, v.hobj == KJHO_UNUSABLE_HOBJ ? "handle cleared" : "handle kept");
  KJCLOSE(v.hconn, &kept, KJCO_NONE, &v.cc, &v.rs);
  Row("close-again", v.cc, v.rs, kept != KJHO_UNUSABLE_HOBJ ? "handle kept" : "handle cleared");
  KJDISC(&v.hconn, &v.cc, &v.rs);
  Row("disconnect", v.cc, v.rs, v.hconn == KJHC_UNUSABLE_HCONN ? "handle cleared" : "handle kept");
  KJCMIT(v.hconn, &v.cc, &v.rs);
  Row("commit-after-disconnect", v.cc, v.rs);
  return 0;
}
