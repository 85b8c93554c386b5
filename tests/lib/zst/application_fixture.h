/*
 * The fixture of the application library's tests: a kjs.ini that lists the
 * queue managers QM1 (the default) and QM2 under the test's data root, and a
 * child process for each that stands for its queue manager's start-up,
 * holding its IPC subpool ("QMn/@ipcc", 0x4108) until the test ends, so that
 * the test process connects as an application does, to subpools another
 * process made.
 */
#ifndef KJM_APPLICATION_FIXTURE_H
#define KJM_APPLICATION_FIXTURE_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common_services.h"
#include "kjm_test.h"
#include "kjmc.h"

namespace kjmtest {

constexpr uint16_t kAppIpcAttributes = 0x4108;

inline bool Exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Whether the stop file is there, or the test process that started this child
// is gone (it failed hard): a child never outlives its test, where it would
// keep the test's output open and its sets in place.
inline bool Stopped(const std::string &file, pid_t test) { return Exists(file) || getppid() != test; }

// A queue manager's IPC subpool, kept until the file "stop" appears under the root.
KJM_CHILD(queue_manager) {
  const std::string root = argv[1], subpool = std::string(argv[2]) + "/@ipcc";
  const pid_t test = getppid();
  SubpoolHandle hsp{};
  if (xcsInitialize(xcsINIT_CREATE, kAppIpcAttributes, subpool.c_str(), root.c_str(), &hsp) != 0) return 10;
  ChildSignal("ready");
  while (!Stopped(root + "/stop", test)) usleep(5000);
  return xcsTerminate(hsp, xcsTERM_DESTROY) == 0 ? 0 : 12;
}

// A public structure with its identifier and version, the rest zero.
template <typename T>
T Structure(const char *id, int32_t version) {
  T s{};
  std::memcpy(s.StrucId, id, 4);
  s.Version = version;
  return s;
}

// A put of length bytes of the pattern through the call interface; the reason.
template <typename Pattern>
int32_t PutPattern(KJHCONN h, int32_t length, Pattern byteAt) {
  KJMD md = Structure<KJMD>(KJMD_STRUC_ID, KJMD_VERSION_2);
  KJPMO pmo = Structure<KJPMO>(KJPMO_STRUC_ID, KJPMO_VERSION_2);
  std::vector<uint8_t> data(static_cast<size_t>(length));
  for (size_t i = 0; i < data.size(); ++i) data[i] = byteAt(i);
  int32_t cc = -1, rs = -1;
  KJPUT(h, 1, &md, &pmo, length, data.data(), &cc, &rs);
  return rs;
}

inline std::string MachineFile(const std::string &root, bool withDefault = true) {
  std::string ini = "AllQueueManagers:\n   DefaultPrefix=" + root + "\n";
  if (withDefault) ini += "DefaultQueueManager:\n   Name=QM1\n";
  for (const char *qm : {"QM1", "QM2"})
    ini += std::string("QueueManager:\n   Name=") + qm + "\n   Prefix=" + root + "\n   Directory=" + qm + "\n";
  return ini;
}

class ApplicationTest : public KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char *d : {"qmgrs/QM1", "qmgrs/QM2"}) mkdir(path(d).c_str(), 0777);
    WriteFile(path("kjs.ini"), MachineFile(root(), WithDefaultQueueManager()));
    for (const char *qm : {"QM1", "QM2"}) {
      qms_.push_back(Child::Start("queue_manager", {root(), qm}));
      ASSERT_TRUE(qms_.back().WaitFor("ready")) << qm;
    }
  }
  void TearDown() override {
    WriteFile(path("stop"), "");
    for (Child &qm : qms_) EXPECT_EQ(qm.Wait(), 0) << "a queue manager's subpool was not destroyed";
    qms_.clear();
    KjmTest::TearDown();
  }
  virtual bool WithDefaultQueueManager() const { return true; }

  // A 48-character blank-padded name.
  static std::string Name(const char *name) {
    std::string n(name);
    n.resize(48, ' ');
    return n;
  }

  std::vector<Child> qms_;
};

}  // namespace kjmtest

#endif
