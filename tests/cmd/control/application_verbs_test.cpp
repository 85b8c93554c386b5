// Every verb of the call interface against a running queue manager: the
// queue manager's own processes (controller, agent, log writer, checkpoint
// process) and the applications, children of this binary that reach it only
// through libkjm and libkjmcs, each a process of its own.
#include <cstdint>
#include <string>
#include <vector>

#include "exit_status.h"
#include "application.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Outcome;
using kjmtest::QueueManagerFixture;
using kjmtest::RunCases;
using kjmtest::VerbCase;

constexpr int32_t kCurrentDepth = 3;
constexpr int32_t kInhibitGet = 9;
constexpr int32_t kInhibitPut = 10;
constexpr int32_t kUsage = 12;
constexpr int32_t kQueueType = 20;
constexpr int32_t kQueueName = 2016;
constexpr int32_t kForce = 1;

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

// A media image asked of a queue manager whose log keeps none (a circular log) is refused,
// and the connection goes on as it was; a scratch pad is made on the same connection.
KJM_CHILD(refused_image) {
  Application app;
  const std::vector<VerbCase> cases = {
      {"connect", 0, 0, [](Application &a, std::string *) { return a.Connect(); }, nullptr},
      {"define IMAGE.Q", 0, 0, [](Application &a, std::string *) { return a.Define("IMAGE.Q"); }, nullptr},
      {"record a media image", KJCC_FAILED, static_cast<int32_t>(lpiRC_MEDIA_REC_DISALLOWED),
       [](Application &a, std::string *) {
         ObjectSelector s = Application::Selector(a.queue);
         Outcome o;
         lpiSPIRecordImage(a.hconn, &s, &o.compCode, &o.reason);
         return o;
       },
       nullptr},
      {"create a scratch pad", 0, 0,
       [](Application &a, std::string *) {
         std::string name = kjmdemo::Padded("PAD", 48);
         Outcome o;
         lpiSPICreateScratchPad(a.hconn, name.data(), 64, 1, &o.compCode, &o.reason);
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
    return kjmtest::ExitCode(status);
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

TEST_F(ApplicationVerbs, AMediaImageOnACircularLogIsRefusedAndTheConnectionGoesOn) {
  Create();
  Start();
  Child app = Child::Start("refused_image");
  EXPECT_EQ(Exit(app), 0) << "the calls that differed are on standard error";
  End();
}

}  // namespace
