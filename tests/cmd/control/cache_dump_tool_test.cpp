// The cache dump tool against a running queue manager: the messages waiting on
// SYSTEM.CLUSTER.TRANSMIT.QUEUE counted and summed per channel, and the cache
// of the queue manager listed, through rfdRepository in an application and
// through the operator's program kjmcachedump.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "application.h"
#include "cache/cache_dump.h"
#include "cache/cache_internal.h"
#include "exit_status.h"
#include "kjm_rc.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;

FILE *out = nullptr;

extern "C" int32_t ToFile(CacheDumpRequest *, const char *text, char *buffer) {
  std::fprintf(out, "%s%s", text, std::strchr(text, '\n') != nullptr ? "" : "\n");
  if (buffer != nullptr) buffer[0] = '\0';
  return 0;
}

bool Put(KJHCONN hconn, const std::string &channel, size_t bytes) {
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded("SYSTEM.CLUSTER.TRANSMIT.QUEUE", 48).data(), 48);
  KJMD md = KJMD_DEFAULT;
  std::memcpy(md.CorrelId, Padded(channel, 24).data(), 24);
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Options = KJPMO_NO_SYNCPOINT;
  std::string data(bytes, 'x');
  int32_t cc = 0, reason = 0;
  KJPUT1(hconn, &od, &md, &pmo, static_cast<int32_t>(bytes), data.data(), &cc, &reason);
  return cc == KJCC_OK;
}

// Puts three messages for two channels, makes the cache with one queue manager,
// and runs the tool's commands into dump.out; then runs kjmcachedump on the same cache.
KJM_CHILD(dump_running_cache) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  if (!Put(app.hconn, "TO.A", 10) || !Put(app.hconn, "TO.A", 20) || !Put(app.hconn, "TO.B", 5)) return 11;
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, kjmtest::kQM);
  wa.Hconn = static_cast<int32_t>(app.hconn);
  CacheHandle *h = nullptr;
  if (rfiCreateCacheSet(&wa, 1024 * 1024, &h) != 0) return 12;
  rfi::set_flag(h->Header, rfxHF_READY);
  rfxCLUSTER_Q_MGR m;
  std::memset(&m, 0, sizeof m);
  std::memcpy(m.Wdr.StrucId, "WDR ", 4);
  m.Wdr.StrucLength = sizeof(KJWDR);
  m.Wdr.QMgrFlags = rfxQMF_INUSE;
  std::memcpy(m.Wdr.QMgrName, Padded("QM.A", 48).data(), 48);
  std::memcpy(m.Wdr.QMgrIdentifier, Padded("QM.A_ID", 48).data(), 48);
  std::memcpy(m.ChannelDef, Padded("TO.A", 20).data(), 20);
  rfxCLUSTER_Q_MGR *cached = nullptr;
  if (rfxAddCLQMGR(&wa, h, 0, &m, nullptr, &cached) != 0) return 13;

  out = std::fopen((std::string(std::getenv("AKJ_DATA_ROOT")) + "/dump.out").c_str(), "w");
  if (out == nullptr) return 14;
  CacheDumpRequest r;
  std::memset(&r, 0, sizeof r);
  r.Version = 1;
  r.Output = ToFile;
  r.Hconn = static_cast<int32_t>(app.hconn);
  r.Detail = rfdDETAIL_QMNAME | rfdDETAIL_CHANNEL;
  for (int32_t command : {rfdCMD_CONNECT, rfdCMD_TRANSMISSION_QUEUE, rfdCMD_QMGRS}) {
    r.Command = command;
    if (rfdRepository(&r) != 0) return 15;
  }
  std::fclose(out);
  // The operator's program connects by itself.
  const std::string command = std::string(KJM_STAGE_DIR) + "/bin/kjmcachedump -m " + kjmtest::kQM +
                              " -c 6 -c 17 > " + std::getenv("AKJ_DATA_ROOT") + "/program.out 2>&1";
  const int status = std::system(command.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 16;
  // The connection stays this program's: the tool gives up its cache handle and work area only.
  r.Command = rfdCMD_DISCONNECT;
  r.Hconn = -1;
  out = std::fopen("/dev/null", "w");
  if (rfdRepository(&r) != 0 || r.Cache != nullptr || r.WorkArea != nullptr) return 17;
  std::fclose(out);
  if (rfxDestroyCache(&wa, h) != 0) return 18;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

class CacheDumpTool : public QueueManagerFixture {};

TEST_F(CacheDumpTool, TheTransmissionQueueIsCountedPerChannelAndTheCacheListed) {
  Create();
  Start();
  Child child = Child::Start("dump_running_cache");
  EXPECT_EQ(kjmtest::ExitCode(child.Wait()), 0);
  End();
  for (const char *file : {"dump.out", "program.out"}) {
    SCOPED_TRACE(file);
    const std::string text = kjmtest::ReadFile(path(file));
    EXPECT_NE(text.find("Channel              Msgs  Bytes \n-------------------- ----- --------\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("TO.A                     2       30\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TO.B                     1        5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Qm(QM.A"), std::string::npos) << text;
    EXPECT_NE(text.find(" Channel(TO.A                ) Inactive "), std::string::npos) << text;
  }
}

}  // namespace
