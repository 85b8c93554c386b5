// Script commands as the queue processors get them: each text parsed by
// uscParse and its request put through the processor of its command code on
// a real connection to a running queue manager (the command driver), so that
// what the parser builds is what the processors accept and carry out.
#include <cstdio>
#include <string>
#include <vector>

#include "command_driver.h"
#include "queue_manager_fixture.h"
#include "script_parser.h"

namespace {

using kjmtest::Checks;
using kjmtest::Child;
using kjmtest::CommandDriver;
using kjmtest::Outcome;
using kjmtest::QueueManagerFixture;

struct Case {
  const char *text;
  const char *expected;  // the summaries of every reply, the caller's final reply last
};

KJM_CHILD(script_requests) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  const Case cases[] = {
      {"DEFINE QLOCAL(QS1) MAXDEPTH(5) DESCR('from a script') SHARE DEFSOPT(EXCL) STGCLASS(ANY)", "0/0!"},
      {"DEFINE QLOCAL(QS1) REPLACE GET(DISABLED) TRIGTYPE(DEPTH) TRIGDPTH(3) TEXT('replaced')", "0/0!"},
      {"DEFINE QLOCAL(QS1)", "2/4001; 2/3008!"},
      {"DEFINE QLOCAL(QS2) LIKE(QS1)", "0/0!"},
      {"ALTER QLOCAL(QS2) FORCE MAXDEPTH(7) PUT(DISABLED)", "0/0!"},
      // A data processor sends its own replies; the last is marked.
      {"DISPLAY QLOCAL(QS2) MAXDEPTH GET PUT DESCR TRIGTYPE",
       "0/0! 2013=\"replaced\" 2016=\"QS2\" 9=1 10=1 15=7 28=3"},
      {"DISPLAY QUEUE(QS*)", "0/0 2016=\"QS1\" 20=1; 0/0! 2016=\"QS2\" 20=1"},
      {"CPYKJKJ FROMQ(QS1) TOQ(QS3) QTYPE(LCL) MAXDEPTH(9)", "0/0!"},
      {"DEFINE QALIAS(QA1) TARGQ(QS3)", "0/0!"},
      {"DEFINE QMODEL(QM1) DEFTYPE(PERMDYN)", "0/0!"},
      {"DEFINE QREMOTE(QR1) RNAME(X) RQMNAME(OTHER) XMITQ(T)", "0/0!"},
      {"DIS QUEUE(Q*) TYPE(QR) RQMNAME", "0/0! 2017=\"OTHER\" 2016=\"QR1\""},
      // The replace gave QS1 the default depth again; the copy took QS1's attributes but its own depth.
      {"DIS QUEUE(QS*) MAXDEPTH", "0/0 2016=\"QS1\" 15=5000; 0/0 2016=\"QS2\" 15=7; 0/0! 2016=\"QS3\" 15=9"},
      {"CLEAR QLOCAL(QS1)", "0/0!"},
      {"DELETE QALIAS(QA1)", "0/0!"},
      {"DELETE QMODEL(QM1)", "0/0!"},
      {"DLTKJKJ QNAME(QR1)", "0/0!"},
      {"DELETE QLOCAL(QS2) PURGE", "0/0!"},
      {"DELETE QLOCAL(QS3) NOPURGE", "0/0!"},
      {"DLTKJKJ QNAME(QS1)", "0/0!"},
      {"DISPLAY QUEUE(Q*)", "2/2085; 2/3008!"},
      {"ALTER QMGR DESCR('from a script') TRIGINT(500)", "0/0!"},
      {"DISPLAY QMGR DESCR TRIGINT", "0/0! 2014=\"from a script\" 2015=\"RUN.QM\" 25=500"},
      {"PING QMGR", "0/0!"},
  };
  for (const Case &c : cases) {
    char request[uscREQUEST_BUFFER_SIZE];
    int32_t length = 0;
    uscSyntaxError error{};
    const ReturnCode parsed = uscParse(c.text, request, &length, &error);
    if (parsed != 0) {
      checks.Expect(false, std::string(c.text) + ": does not parse (" + std::to_string(parsed) + " at " +
                               std::to_string(error.Position) + ")");
      continue;
    }
    const Outcome o = driver.Run(std::string(request, static_cast<size_t>(length)));
    checks.Equal(o.Summaries(), c.expected, std::string(c.text) + "\n  " + o.Transcript());
  }
  return checks.failures();
}

class ScriptRequests : public QueueManagerFixture {};

TEST_F(ScriptRequests, TheQueueProcessorsCarryOutWhatTheParserBuilds) {
  Create();
  Start();
  Child child = Child::Start("script_requests");
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the differences are on standard error (status " << status << ")";
  End();
}

}  // namespace
