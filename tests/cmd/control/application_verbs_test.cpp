// Every verb of the call interface against a running queue manager: the
// queue manager's own processes (controller, agent, log writer, checkpoint
// process) and the applications, children of this binary that reach it only
// through libkjm and libkjmcs, each a process of its own.
#include <cstdint>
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

namespace {

using kjmdemo::DatagramDescriptor;
using kjmdemo::Padded;
using kjmtest::Child;
using kjmtest::QueueManagerFixture;

constexpr int32_t kCurrentDepth = 3;
constexpr int32_t kInhibitGet = 9;
constexpr int32_t kInhibitPut = 10;
constexpr int32_t kUsage = 12;
constexpr int32_t kQueueType = 20;
constexpr int32_t kQueueName = 2016;
constexpr int32_t kLocalQueue = 0x10001;
constexpr int32_t kForce = 1;
constexpr int32_t kObjectList = 64;

struct Outcome {
  int32_t compCode = -1, reason = -1;
};

// One application's connection and the handle of its queue.
struct Application {
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  KJHOBJ hobj = 0;
  std::string queue;

  Outcome Connect() {
    Outcome o;
    KJCONN(Padded(kjmtest::kQM, 48).c_str(), &hconn, &o.compCode, &o.reason);
    return o;
  }
  static ObjectSelector Selector(const std::string &name) {
    ObjectSelector s{};
    std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
    s.Version = zsqOBJECT_SELECTOR_VERSION;
    s.ObjectType = kLocalQueue;
    std::memcpy(s.ObjectName, Padded(name, 48).data(), 48);
    std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
    return s;
  }
  // Every attribute a local queue needs, with the values of a default one.
  Outcome Define(const std::string &name) {
    struct Int {
      int32_t selector, value;
    };
    const Int ints[] = {{4, 1},  {5, 0},  {6, 0},  {8, 1},  {9, 0},  {10, 0},  {12, 0}, {13, 4194304}, {15, 5000},
                        {16, 0}, {21, 0}, {22, 0}, {23, 1}, {24, 0}, {26, 0},  {28, 1}, {29, 1},       {34, 0},
                        {40, 80}, {41, 20}, {42, 1}, {43, 0}, {44, 0}, {45, 1}, {46, 0}, {54, 999999999}, {61, 0}};
    const int32_t chars[] = {2008, 2012, 2013, 2019, 2023, 2029, 2030};
    const size_t lengths[] = {48, 48, 64, 48, 64, 48, 48};
    std::vector<int32_t> selectors, values;
    std::string text;
    for (const Int &i : ints) {
      selectors.push_back(i.selector);
      values.push_back(i.value);
    }
    for (size_t i = 0; i < std::size(chars); ++i) {
      selectors.push_back(chars[i]);
      text += Padded("", lengths[i]);
    }
    ObjectSelector s = Selector(name);
    std::string like = Padded("", 48);
    std::vector<int32_t> errors(selectors.size(), 0);
    Outcome o;
    lpiSPIDefine(hconn, lpiOPTION_NONE, &s, like.data(), static_cast<int32_t>(selectors.size()), selectors.data(),
                 static_cast<int32_t>(values.size()), values.data(), static_cast<int32_t>(text.size()), text.data(),
                 errors.data(), &o.compCode, &o.reason);
    queue = name;
    return o;
  }
  static KJOD Descriptor(const std::string &name, const std::string &qmgr = "") {
    KJOD od{};
    std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
    od.Version = KJOD_VERSION_1;
    od.ObjectType = 1;
    std::memcpy(od.ObjectName, Padded(name, 48).data(), 48);
    std::memcpy(od.ObjectQMgrName, Padded(qmgr, 48).data(), 48);
    return od;
  }
  Outcome Open(int32_t options) {
    KJOD od = Descriptor(queue);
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
  Outcome Put(const std::string &data, int32_t options, int32_t persistence = KJPER_NOT_PERSISTENT) {
    KJMD md = DatagramDescriptor(persistence);
    KJPMO pmo = PutOptions(options);
    std::string copy = data;
    Outcome o;
    KJPUT(hconn, hobj, &md, &pmo, static_cast<int32_t>(copy.size()), copy.data(), &o.compCode, &o.reason);
    return o;
  }
  Outcome PutOne(const std::string &data, const std::string &qmgr = "") {
    KJOD od = Descriptor(queue, qmgr);
    KJMD md = DatagramDescriptor();
    KJPMO pmo = PutOptions(KJPMO_NO_SYNCPOINT);
    std::string copy = data;
    Outcome o;
    KJPUT1(hconn, &od, &md, &pmo, static_cast<int32_t>(copy.size()), copy.data(), &o.compCode, &o.reason);
    return o;
  }
  // A get of the next message; the data it brought is in *data.
  Outcome Get(int32_t options, std::string *data = nullptr, int32_t waitMillis = 0) {
    KJMD md = DatagramDescriptor();
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
    gmo.Version = KJGMO_VERSION_3;
    gmo.Options = options;
    gmo.WaitInterval = waitMillis;
    char buffer[256] = {};
    int32_t length = 0;
    Outcome o;
    KJGET(hconn, hobj, &md, &gmo, static_cast<int32_t>(sizeof buffer), buffer, &length, &o.compCode, &o.reason);
    if (data != nullptr) data->assign(buffer, length > 0 ? static_cast<size_t>(length) : 0u);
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

struct VerbCase {
  const char *verb;
  int32_t compCode, reason;
  std::function<Outcome(Application &, std::string *data)> call;
  const char *data; // what the call must bring back, or null
};

// Runs the cases in order, each verb's outcome and data against the row's; the number that differed.
int RunCases(Application &app, const std::vector<VerbCase> &cases) {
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

constexpr int32_t kInputOutput = KJOO_INPUT_AS_Q_DEF | KJOO_OUTPUT | KJOO_INQUIRE | KJOO_SET;
constexpr int32_t kNoSync = KJPMO_NO_SYNCPOINT;
constexpr int32_t kGetNoSync = KJGMO_NO_SYNCPOINT;

// One application through every verb, from connect to disconnect.
KJM_CHILD(every_verb) {
  Application app;
  const std::vector<VerbCase> cases = {
      {"connect", 0, 0, [](Application &a, std::string *) { return a.Connect(); }, nullptr},
      {"define VERBS.Q", 0, 0, [](Application &a, std::string *) { return a.Define("VERBS.Q"); }, nullptr},
      {"open", 0, 0, [](Application &a, std::string *) { return a.Open(kInputOutput); }, nullptr},
      {"put", 0, 0, [](Application &a, std::string *) { return a.Put("first", kNoSync); }, nullptr},
      {"put-one", 0, 0, [](Application &a, std::string *) { return a.PutOne("second"); }, nullptr},
      {"put-one to this queue manager by name", 0, 0,
       [](Application &a, std::string *) { return a.PutOne("third", kjmtest::kQM); }, nullptr},
      {"put-one to an invalid queue-manager name", KJCC_FAILED, KJRC_UNKNOWN_OBJECT_Q_MGR,
       [](Application &a, std::string *) { return a.PutOne("never", "BAD*NAME"); }, nullptr},
      {"inquire depth, type and name", 0, 0,
       [](Application &a, std::string *data) {
         std::vector<int32_t> ints(2, -1);
         std::string name;
         const Outcome o = a.Inquire({kCurrentDepth, kQueueType, kQueueName}, &ints, &name);
         *data = std::to_string(ints[0]) + " " + std::to_string(ints[1]) + " " + name.substr(0, name.find(' '));
         return o;
       },
       "3 1 VERBS.Q"},
      {"get", 0, 0, [](Application &a, std::string *d) { return a.Get(kGetNoSync, d); }, "first"},
      {"get the put-one message", 0, 0, [](Application &a, std::string *d) { return a.Get(kGetNoSync, d); },
       "second"},
      {"get the second put-one message", 0, 0, [](Application &a, std::string *d) { return a.Get(kGetNoSync, d); },
       "third"},
      {"set InhibitPut", 0, 0, [](Application &a, std::string *) { return a.Set(kInhibitPut, 1); }, nullptr},
      {"put while inhibited", KJCC_FAILED, KJRC_PUT_INHIBITED,
       [](Application &a, std::string *) { return a.Put("never", kNoSync); }, nullptr},
      {"put-one while inhibited", KJCC_FAILED, KJRC_PUT_INHIBITED,
       [](Application &a, std::string *) { return a.PutOne("never"); }, nullptr},
      {"set InhibitPut back", 0, 0, [](Application &a, std::string *) { return a.Set(kInhibitPut, 0); }, nullptr},
      // Without external resource managers the global unit of work spans the queue manager alone.
      {"begin", KJCC_WARNING, KJRC_NO_EXTERNAL_PARTICIPANTS, [](Application &a, std::string *) { return a.Begin(); },
       nullptr},
      {"begin again inside it", KJCC_FAILED, KJRC_UOW_IN_PROGRESS,
       [](Application &a, std::string *) { return a.Begin(); }, nullptr},
      {"persistent put in the unit of work", 0, 0,
       [](Application &a, std::string *) { return a.Put("global", KJPMO_SYNCPOINT, KJPER_PERSISTENT); }, nullptr},
      {"commit", 0, 0, [](Application &a, std::string *) { return a.Commit(); }, nullptr},
      {"get it in a local unit of work", 0, 0,
       [](Application &a, std::string *d) { return a.Get(KJGMO_SYNCPOINT, d); }, "global"},
      {"back out", 0, 0, [](Application &a, std::string *) { return a.Back(); }, nullptr},
      {"get it again after the back-out", 0, 0, [](Application &a, std::string *d) { return a.Get(kGetNoSync, d); },
       "global"},
      {"begin a second one", KJCC_WARNING, KJRC_NO_EXTERNAL_PARTICIPANTS,
       [](Application &a, std::string *) { return a.Begin(); }, nullptr},
      {"put in it", 0, 0, [](Application &a, std::string *) { return a.Put("dropped", KJPMO_SYNCPOINT); }, nullptr},
      {"back it out", 0, 0, [](Application &a, std::string *) { return a.Back(); }, nullptr},
      {"nothing of it is left", KJCC_FAILED, KJRC_NO_MSG_AVAILABLE,
       [](Application &a, std::string *) { return a.Get(kGetNoSync); }, nullptr},
      {"commit with no unit of work", 0, 0, [](Application &a, std::string *) { return a.Commit(); }, nullptr},
      {"close", 0, 0, [](Application &a, std::string *) { return a.Close(); }, nullptr},
      {"disconnect", 0, 0, [](Application &a, std::string *) { return a.Disconnect(); }, nullptr},
  };
  return RunCases(app, cases);
}

// Administration's change of a queue its own connection holds open: refused, then forced.
KJM_CHILD(changes) {
  Application app;
  const std::vector<VerbCase> cases = {
      {"connect", 0, 0, [](Application &a, std::string *) { return a.Connect(); }, nullptr},
      {"define CHANGED.Q", 0, 0, [](Application &a, std::string *) { return a.Define("CHANGED.Q"); }, nullptr},
      {"open", 0, 0, [](Application &a, std::string *) { return a.Open(kInputOutput); }, nullptr},
      {"unforced change of the usage", KJCC_FAILED, KJRCCF_OBJECT_OPEN,
       [](Application &a, std::string *) { return a.Change(kUsage, 1, 0); }, nullptr},
      {"the handle still works", 0, 0, [](Application &a, std::string *) { return a.Put("kept", kNoSync); },
       nullptr},
      {"forced change of the usage", 0, 0, [](Application &a, std::string *) { return a.Change(kUsage, 1, kForce); },
       nullptr},
      {"the handle's next call", KJCC_FAILED, KJRC_OBJECT_CHANGED,
       [](Application &a, std::string *) { return a.Put("never", kNoSync); }, nullptr},
      {"close", 0, 0, [](Application &a, std::string *) { return a.Close(); }, nullptr},
      {"disconnect", 0, 0, [](Application &a, std::string *) { return a.Disconnect(); }, nullptr},
  };
  return RunCases(app, cases);
}

// A getter that waits on an empty queue until something ends its wait.
KJM_CHILD(waiting_getter) {
  Application app;
  app.queue = "WAIT.Q";
  if (Outcome o = app.Connect(); o.compCode != 0) return 10;
  if (Outcome o = app.Open(KJOO_INPUT_AS_Q_DEF); o.compCode != 0) return 11;
  kjmtest::ChildSignal("waiting");
  const Outcome o = app.Get(KJGMO_WAIT | kGetNoSync, nullptr, 120000);
  std::fprintf(stderr, "waiting get: CompCode %d Reason %d\n", o.compCode, o.reason);
  return o.compCode == KJCC_FAILED && o.reason == KJRC_GET_INHIBITED ? 0 : 1;
}

KJM_CHILD(define_wait_queue) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  return app.Define("WAIT.Q").compCode == 0 && app.Disconnect().compCode == 0 ? 0 : 1;
}

KJM_CHILD(inhibit_gets) {
  Application app;
  app.queue = "WAIT.Q";
  const std::vector<VerbCase> cases = {
      {"connect", 0, 0, [](Application &a, std::string *) { return a.Connect(); }, nullptr},
      {"open for set", 0, 0, [](Application &a, std::string *) { return a.Open(KJOO_SET); }, nullptr},
      {"set InhibitGet", 0, 0, [](Application &a, std::string *) { return a.Set(kInhibitGet, 1); }, nullptr},
      {"disconnect", 0, 0, [](Application &a, std::string *) { return a.Disconnect(); }, nullptr},
  };
  return RunCases(app, cases);
}

// The administration services whose kernel side is not built yet (statistics, media images,
// scratch pads, object lists) refuse with 2285 and leave the connection as it was.
KJM_CHILD(unbuilt_services) {
  Application app;
  const std::vector<VerbCase> cases = {
      {"connect", 0, 0, [](Application &a, std::string *) { return a.Connect(); }, nullptr},
      {"define UNBUILT.Q", 0, 0, [](Application &a, std::string *) { return a.Define("UNBUILT.Q"); }, nullptr},
      {"queue statistics", KJCC_FAILED, KJRC_SERVICE_NOT_AVAILABLE,
       [](Application &a, std::string *) {
         ObjectSelector s = Application::Selector(a.queue);
         PerfRecord perf{};
         std::memcpy(perf.StrucId, "LPIP", 4);
         perf.Version = 1;
         Outcome o;
         lpiSPIPerf1(a.hconn, &s, &perf, &o.compCode, &o.reason);
         return o;
       },
       nullptr},
      {"record a media image", KJCC_FAILED, KJRC_SERVICE_NOT_AVAILABLE,
       [](Application &a, std::string *) {
         ObjectSelector s = Application::Selector(a.queue);
         Outcome o;
         lpiSPIRecordImage(a.hconn, &s, &o.compCode, &o.reason);
         return o;
       },
       nullptr},
      {"create a scratch pad", KJCC_FAILED, KJRC_SERVICE_NOT_AVAILABLE,
       [](Application &a, std::string *) {
         std::string name = Padded("PAD", 48);
         Outcome o;
         lpiSPICreateScratchPad(a.hconn, name.data(), 64, 1, &o.compCode, &o.reason);
         return o;
       },
       nullptr},
      {"define an object list", KJCC_FAILED, KJRC_SERVICE_NOT_AVAILABLE,
       [](Application &a, std::string *) {
         ObjectSelector s = Application::Selector("LIST");
         s.ObjectType = kObjectList;
         int32_t selectors[] = {1, KJCA_FIRST}, ints[] = {KJOT_Q}, errors[2] = {};
         std::string names = Padded("*", 48), like = Padded("", 48);
         Outcome o;
         lpiSPIDefine(a.hconn, lpiOPTION_NONE, &s, like.data(), 2, selectors, 1, ints, 48, names.data(), errors,
                      &o.compCode, &o.reason);
         return o;
       },
       nullptr},
      {"open", 0, 0, [](Application &a, std::string *) { return a.Open(kInputOutput); }, nullptr},
      {"put", 0, 0, [](Application &a, std::string *) { return a.Put("still served", kNoSync); }, nullptr},
      {"get", 0, 0, [](Application &a, std::string *d) { return a.Get(kGetNoSync, d); }, "still served"},
      {"close", 0, 0, [](Application &a, std::string *) { return a.Close(); }, nullptr},
      {"disconnect", 0, 0, [](Application &a, std::string *) { return a.Disconnect(); }, nullptr},
  };
  return RunCases(app, cases);
}

class ApplicationVerbs : public QueueManagerFixture {
 protected:
  static int Exit(Child &child) {
    const int status = child.Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_F(ApplicationVerbs, EveryVerbWorksThroughTheLibraryAndAttributeChangesReachOpenHandlesAndWaitingGetters) {
  Create();
  Start();
  Child app = Child::Start("every_verb");
  EXPECT_EQ(Exit(app), 0) << "the verbs that differed are on standard error";
  Child changes = Child::Start("changes");
  EXPECT_EQ(Exit(changes), 0);
  Child define = Child::Start("define_wait_queue");
  ASSERT_EQ(Exit(define), 0);
  Child getter = Child::Start("waiting_getter");
  ASSERT_TRUE(getter.WaitFor("waiting"));
  // The getter waits up to two minutes: only the inhibit ends its get sooner.
  Child inhibit = Child::Start("inhibit_gets");
  EXPECT_EQ(Exit(inhibit), 0);
  EXPECT_EQ(Exit(getter), 0) << "the waiting get did not end with 2016";
  End();
}

TEST_F(ApplicationVerbs, ServicesNotBuiltYetRefuseWith2285AndTheConnectionGoesOn) {
  Create();
  Start();
  Child app = Child::Start("unbuilt_services");
  EXPECT_EQ(Exit(app), 0) << "the calls that differed are on standard error";
  End();
}

}  // namespace
