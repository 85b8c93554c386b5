// An application of the tests of whole queue managers: one connection made
// through the application library as a user's program makes it, its queue
// handle, and the calls of the call interface and of the internal services
// (define, set, delete) with the values a test gives. Each call answers its
// completion code and reason; nothing here checks them.
//
// The path says how the connection reaches the queue manager: through an
// agent over the IPC (KJCONN), or on the fast path (KJCONNX with the fast-path
// binding), where the server side runs in the application's own process. A
// fast-path application must run as the product's user and group: its
// Connect makes the process so first (the test's children start as root), and
// the queue manager must run as that user too (RunQueueManagerAsProduct).
// Every table of cases runs through both unchanged.
#ifndef KJM_TESTS_CONTROL_APPLICATION_H
#define KJM_TESTS_CONTROL_APPLICATION_H

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../../source/cmd/control/demo_messages.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "queue_manager_fixture.h"
#include "zst/internal_services.h"

namespace kjmtest {

using kjmdemo::DatagramDescriptor;
using kjmdemo::Padded;

enum class Path { Agent, FastPath };

inline const char *PathName(Path p) {
  switch (p) {
    case Path::Agent: return "agent";
    case Path::FastPath: return "fastpath";
  }
  return "?";
}
inline Path PathNamed(const std::string &name) { return name == "fastpath" ? Path::FastPath : Path::Agent; }

// This process as the product's user and group "kjm", for good: what a trusted
// fast-path application is. True when it is so.
inline bool BecomeProduct() {
  const passwd *pw = getpwnam("kjm");
  const group *gr = getgrnam("kjm");
  if (pw == nullptr || gr == nullptr) return false;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = gr->gr_gid;
  if (geteuid() == uid && getegid() == gid) return true;
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

/*
 * A fast-path process maps the application library and, through the plug-in, the
 * queue manager's library, which share components by design (one copy of each
 * symbol at run time, the first loaded). The address sanitizer reports each shared
 * global as a one-definition violation: the children of a fast-path test start
 * with the check only of definitions that differ in size.
 */
inline void AllowSharedComponents() {
  const char *given = std::getenv("ASAN_OPTIONS");
  std::string options = given != nullptr ? given : "";
  if (options.find("detect_odr_violation") != std::string::npos) return;
  setenv("ASAN_OPTIONS", (options.empty() ? "" : options + ":").append("detect_odr_violation=1").c_str(), 1);
}

// A fast-path connect of this process as it is.
inline void FastConnect(const std::string &qm, KJHCONN *hconn, int32_t *compCode, int32_t *reason) {
  KJCNO cno = KJCNO_DEFAULT;
  cno.Version = KJCNO_VERSION_1;
  cno.Options = KJCNO_FASTPATH_BINDING;
  KJCONNX(Padded(qm, 48).c_str(), &cno, hconn, compCode, reason);
}

constexpr int32_t kLocalQueueType = 0x10001;
constexpr int32_t kRemoteQueueType = 0x20001;
constexpr int32_t kProcessType = 2;
constexpr int32_t kQMgrType = 4;

struct Outcome {
  int32_t compCode = -1, reason = -1;
  bool operator==(const Outcome &o) const { return compCode == o.compCode && reason == o.reason; }
};

// An integer and a character attribute of a definition.
struct IntAttr {
  int32_t selector, value;
};
struct CharAttr {
  int32_t selector;
  std::string value;
  size_t length;
};

// One application's connection and the handle of its queue.
struct Application {
  Path path = Path::Agent;
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  KJHOBJ hobj = 0;
  std::string queue;

  Outcome Connect() {
    Outcome o;
    switch (path) {
      case Path::Agent: KJCONN(Padded(kQM, 48).c_str(), &hconn, &o.compCode, &o.reason); break;
      case Path::FastPath:
        if (!BecomeProduct()) return Outcome{KJCC_FAILED, -2};
        FastConnect(kQM, &hconn, &o.compCode, &o.reason);
        break;
    }
    return o;
  }
  static ObjectSelector Selector(const std::string &name, int32_t type = kLocalQueueType) {
    ObjectSelector s{};
    std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
    s.Version = zsqOBJECT_SELECTOR_VERSION;
    s.ObjectType = static_cast<uint32_t>(type);
    std::memcpy(s.ObjectName, Padded(name, 48).data(), 48);
    std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
    return s;
  }
  // A definition of the type with every attribute given.
  Outcome DefineObject(int32_t type, const std::string &name, const std::vector<IntAttr> &ints,
                       const std::vector<CharAttr> &chars) {
    std::vector<int32_t> selectors, values;
    std::string text;
    for (const IntAttr &i : ints) {
      selectors.push_back(i.selector);
      values.push_back(i.value);
    }
    for (const CharAttr &c : chars) {
      selectors.push_back(c.selector);
      text += Padded(c.value, c.length);
    }
    ObjectSelector s = Selector(name, type);
    std::string like = Padded("", 48);
    std::vector<int32_t> errors(selectors.size(), 0);
    Outcome o;
    lpiSPIDefine(hconn, lpiOPTION_NONE, &s, like.data(), static_cast<int32_t>(selectors.size()), selectors.data(),
                 static_cast<int32_t>(values.size()), values.data(), static_cast<int32_t>(text.size()), text.data(),
                 errors.data(), &o.compCode, &o.reason);
    return o;
  }
  // A local queue with the values of a default one, changed where the test says; it becomes the
  // application's queue.
  Outcome Define(const std::string &name, const std::vector<IntAttr> &changed = {},
                 const std::vector<CharAttr> &named = {}) {
    std::vector<IntAttr> ints = {{4, 2},  {5, 0},   {6, 0},  {8, 1},  {9, 0},  {10, 0}, {12, 0}, {13, 4194304},
                                 {15, 5000}, {16, 0}, {21, 0}, {22, 0}, {23, 1}, {24, 0}, {26, 0}, {28, 1},
                                 {29, 1},  {34, 0},  {40, 80}, {41, 20}, {42, 1}, {43, 0}, {44, 0}, {45, 1},
                                 {46, 0},  {54, 999999999}, {61, 0}};
    for (const IntAttr &c : changed)
      for (IntAttr &i : ints)
        if (i.selector == c.selector) i.value = c.value;
    std::vector<CharAttr> chars = {{2008, "", 48}, {2012, "", 48}, {2013, "", 64}, {2019, "", 48},
                                   {2023, "", 64}, {2029, "", 48}, {2030, "", 48}};
    for (const CharAttr &n : named)
      for (CharAttr &c : chars)
        if (c.selector == n.selector) c.value = n.value;
    queue = name;
    return DefineObject(kLocalQueueType, name, ints, chars);
  }
  // A remote queue definition: the queue on the queue manager, through the transmission queue.
  Outcome DefineRemote(const std::string &name, const std::string &remoteQ, const std::string &remoteQMgr,
                       const std::string &xmitQ) {
    return DefineObject(kRemoteQueueType, name, {{5, 0}, {6, 0}, {10, 0}, {45, 1}, {61, 0}},
                        {{2013, "", 64}, {2017, remoteQMgr, 48}, {2018, remoteQ, 48}, {2024, xmitQ, 48},
                         {2029, "", 48}, {2030, "", 48}});
  }
  Outcome DefineProcess(const std::string &name) {
    return DefineObject(kProcessType, name, {{1, 6}}, {{2001, "true", 256}, {2007, "", 128}, {2011, "", 64}, {2021, "", 128}});
  }
  // Administration's change of the queue manager's character attribute.
  Outcome SetQMgr(int32_t selector, const std::string &value) {
    ObjectSelector s = Selector("", kQMgrType);
    std::string text = Padded(value, 48);
    int32_t errors[1] = {0};
    Outcome o;
    lpiSPISet1(hconn, &s, 0, 1, &selector, 0, nullptr, 48, text.data(), errors, &o.compCode, &o.reason);
    return o;
  }
  // Administration's change of one integer attribute of the queue manager.
  Outcome SetQMgrInt(int32_t selector, int32_t value) {
    ObjectSelector s = Selector("", kQMgrType);
    char none[1] = {};
    int32_t errors[1] = {0};
    Outcome o;
    lpiSPISet1(hconn, &s, 0, 1, &selector, 1, &value, 0, none, errors, &o.compCode, &o.reason);
    return o;
  }
  // Administration's delete of a local queue.
  Outcome DeleteQueue(const std::string &name) {
    ObjectSelector s = Selector(name);
    Outcome o;
    lpiSPIDelete(hconn, &s, 0, &o.compCode, &o.reason);
    return o;
  }
  static KJOD Descriptor(const std::string &name, const std::string &qmgr = "") {
    KJOD od{};
    std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
    od.Version = KJOD_VERSION_1;
    od.ObjectType = KJOT_Q;
    std::memcpy(od.ObjectName, Padded(name, 48).data(), 48);
    std::memcpy(od.ObjectQMgrName, Padded(qmgr, 48).data(), 48);
    return od;
  }
  Outcome Open(int32_t options, const std::string &qmgr = "") {
    KJOD od = Descriptor(queue, qmgr);
    Outcome o;
    KJOPEN(hconn, &od, options, &hobj, &o.compCode, &o.reason);
    return o;
  }
  static KJPMO PutOptions(int32_t options) {
    KJPMO pmo{};
    std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
    pmo.Version = KJPMO_VERSION_2;
    pmo.Options = options;
    return pmo;
  }
  // One persistent put, outside syncpoint, to the local queues named as a distribution list, each
  // destination with its own correlation id (24 bytes each, in the queues' order).
  Outcome PutList(const std::vector<std::string> &queues, const std::vector<std::string> &correlIds,
                  const std::string &data) {
    const size_t n = queues.size();
    std::vector<KJOR> objects(n);
    std::vector<KJRR> responses(n);
    std::string records;
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(objects[i].ObjectName, Padded(queues[i], 48).data(), 48);
      std::memset(objects[i].ObjectQMgrName, ' ', 48);
      records += Padded(correlIds[i], 24);
    }
    KJOD od = KJOD_DEFAULT;
    od.Version = KJOD_VERSION_2;
    od.RecsPresent = static_cast<int32_t>(n);
    od.ObjectRecPtr = objects.data();
    od.ResponseRecPtr = responses.data();
    KJMD md = DatagramDescriptor(KJPER_PERSISTENT);
    KJPMO pmo = PutOptions(KJPMO_NO_SYNCPOINT);
    pmo.RecsPresent = static_cast<int32_t>(n);
    pmo.PutMsgRecFields = KJPMRF_CORREL_ID;
    pmo.PutMsgRecPtr = records.data();
    std::string bytes = data;
    Outcome o;
    KJPUT1(hconn, &od, &md, &pmo, static_cast<int32_t>(bytes.size()), bytes.data(), &o.compCode, &o.reason);
    return o;
  }
  // A put of the descriptor given (the datagram of the persistence asked for by default); *md in and out.
  Outcome Put(const std::string &data, int32_t options, int32_t persistence = KJPER_NOT_PERSISTENT,
              KJMD *md = nullptr) {
    KJMD own = DatagramDescriptor(persistence);
    KJMD *d = md != nullptr ? md : &own;
    KJPMO pmo = PutOptions(options);
    std::string copy = data;
    Outcome o;
    KJPUT(hconn, hobj, d, &pmo, static_cast<int32_t>(copy.size()), copy.data(), &o.compCode, &o.reason);
    return o;
  }
  Outcome PutOne(const std::string &data, const std::string &qmgr = "", KJMD *md = nullptr) {
    KJOD od = Descriptor(queue, qmgr);
    KJMD own = DatagramDescriptor();
    KJPMO pmo = PutOptions(KJPMO_NO_SYNCPOINT);
    std::string copy = data;
    Outcome o;
    KJPUT1(hconn, &od, md != nullptr ? md : &own, &pmo, static_cast<int32_t>(copy.size()), copy.data(), &o.compCode,
           &o.reason);
    return o;
  }
  // A get of the next message; the data it brought is in *data, its descriptor in *md.
  Outcome Get(int32_t options, std::string *data = nullptr, int32_t waitMillis = 0, KJMD *md = nullptr) {
    KJMD own = DatagramDescriptor();
    KJMD *d = md != nullptr ? md : &own;
    *d = DatagramDescriptor();
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
    gmo.Version = KJGMO_VERSION_3;
    gmo.Options = options;
    gmo.WaitInterval = waitMillis;
    char buffer[8192] = {};
    int32_t length = 0;
    Outcome o;
    KJGET(hconn, hobj, d, &gmo, static_cast<int32_t>(sizeof buffer), buffer, &length, &o.compCode, &o.reason);
    if (data != nullptr) data->assign(buffer, length > 0 ? std::min<size_t>(static_cast<size_t>(length), sizeof buffer) : 0u);
    return o;
  }
  Outcome Inquire(std::vector<int32_t> selectors, std::vector<int32_t> *ints, std::string *chars) {
    char text[48] = {};
    Outcome o;
    KJINQ(hconn, hobj, static_cast<int32_t>(selectors.size()), selectors.data(), static_cast<int32_t>(ints->size()),
          ints->data(), chars != nullptr ? 48 : 0, text, &o.compCode, &o.reason);
    if (chars != nullptr) chars->assign(text, 48);
    return o;
  }
  Outcome Set(int32_t selector, int32_t value) {
    char none[1] = {};
    Outcome o;
    KJSET(hconn, hobj, 1, &selector, 1, &value, 0, none, &o.compCode, &o.reason);
    return o;
  }
  // Administration's change of one integer attribute of the queue, forced or not.
  Outcome Change(int32_t selector, int32_t value, int32_t options) {
    ObjectSelector s = Selector(queue);
    char none[1] = {};
    int32_t errors[1] = {0};
    Outcome o;
    lpiSPISet1(hconn, &s, options, 1, &selector, 1, &value, 0, none, errors, &o.compCode, &o.reason);
    return o;
  }
  // Administration's delete of the queue (KJRCCF_OBJECT_OPEN while a handle holds it open).
  Outcome Delete() {
    ObjectSelector s = Selector(queue);
    Outcome o;
    lpiSPIDelete(hconn, &s, 0, &o.compCode, &o.reason);
    return o;
  }
  Outcome Begin() {
    KJBO bo{};
    std::memcpy(bo.StrucId, KJBO_STRUC_ID, 4);
    bo.Version = KJBO_VERSION_1;
    Outcome o;
    KJBEGIN(hconn, &bo, &o.compCode, &o.reason);
    return o;
  }
  Outcome Commit() {
    Outcome o;
    KJCMIT(hconn, &o.compCode, &o.reason);
    return o;
  }
  Outcome Back() {
    Outcome o;
    KJBACK(hconn, &o.compCode, &o.reason);
    return o;
  }
  Outcome Close() {
    Outcome o;
    KJCLOSE(hconn, &hobj, KJCO_NONE, &o.compCode, &o.reason);
    return o;
  }
  Outcome Disconnect() {
    Outcome o;
    KJDISC(&hconn, &o.compCode, &o.reason);
    return o;
  }
};

// A child's body: defines the local queue; 0 when it was defined.
inline int DefineLocalQueue(const std::string &queue) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  return app.Define(queue).compCode == 0 && app.Disconnect().compCode == 0 ? 0 : 1;
}

// A child's body: each message on the queue recorded as "message-<its data after the first byte>".
inline int RecordQueueContents(const std::string &queue) {
  Application app;
  app.queue = queue;
  if (app.Connect().compCode != 0 || app.Open(KJOO_BROWSE | KJOO_INPUT_AS_Q_DEF).compCode != 0) return 10;
  for (std::string data; app.Get(KJGMO_BROWSE_NEXT | KJGMO_NO_SYNCPOINT, &data).compCode == 0;)
    RecordResult("message-" + data.substr(1), 1);
  return app.Disconnect().compCode == 0 ? 0 : 11;
}

// A child's body: the queue must hold count messages, which it gets away; 0, 10 when it cannot be
// read, 11 (the difference on standard error) when it holds another number.
inline int TakeCounted(const std::string &queue, int count) {
  Application app;
  app.queue = queue;
  if (app.Connect().compCode != 0 || app.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return 10;
  int n = 0;
  while (app.Get(KJGMO_NO_SYNCPOINT).compCode == 0) ++n;
  app.Disconnect();
  if (n != count) {
    std::fprintf(stderr, "%s holds %d, expected %d\n", queue.c_str(), n, count);
    return 11;
  }
  return 0;
}

struct VerbCase {
  const char *verb;
  int32_t compCode, reason;
  std::function<Outcome(Application &, std::string *data)> call;
  const char *data;  // what the call must bring back, or null
};

// Runs the cases in order, each verb's outcome and data against the row's; the number that differed.
inline int RunCases(Application &app, const std::vector<VerbCase> &cases) {
  int failures = 0;
  for (const VerbCase &c : cases) {
    std::string data;
    const Outcome o = c.call(app, &data);
    const bool ok = o.compCode == c.compCode && o.reason == c.reason && (c.data == nullptr || data == c.data);
    if (!ok) {
      std::fprintf(stderr, "%s: CompCode %d Reason %d data \"%s\" (wanted %d %d \"%s\")\n", c.verb, o.compCode,
                   o.reason, data.c_str(), c.compCode, c.reason, c.data != nullptr ? c.data : "");
      ++failures;
    }
  }
  return failures;
}

}  // namespace kjmtest

#endif
