/*
 * The fixture of the conversion tests: an application connected through the
 * library's call interface, whose gets answer with the message the test
 * stages (descriptor fields and data), so that every conversion runs as an
 * application's get with the convert option runs it. Queue manager QM1 has an
 * exit path (exits/ under the test's root) for data-conversion exits.
 */
#ifndef KJM_TESTS_DC_CONVERSION_FIXTURE_H
#define KJM_TESTS_DC_CONVERSION_FIXTURE_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../zst/application_fixture.h"
#include "../zst/fake_connection.h"
#include "kjmc.h"
#include "kjmdx.h"
#include "control_blocks.h"
#include "threads.h"
#include "zst/connection_blocks.h"

namespace kjmtest {

// Integers as a message holds them: normal (big-endian) or reversed encoding.
inline std::string Int(int32_t v, int32_t encoding) {
  const auto u = static_cast<uint32_t>(v);
  char b[4];
  for (int i = 0; i < 4; ++i) b[encoding == 2 ? i : 3 - i] = static_cast<char>(u >> (8 * i));
  return std::string(b, 4);
}
inline std::string Short(int32_t v, int32_t encoding) {
  const auto u = static_cast<uint16_t>(v);
  char b[2];
  b[encoding == 2 ? 0 : 1] = static_cast<char>(u);
  b[encoding == 2 ? 1 : 0] = static_cast<char>(u >> 8);
  return std::string(b, 2);
}
inline std::string Blank(std::string s, size_t n, char pad = ' ') {
  s.resize(n, pad);
  return s;
}
inline int32_t IntAt(const std::string &s, size_t offset, int32_t encoding) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const auto b = static_cast<uint8_t>(s.at(offset + static_cast<size_t>(i)));
    v |= uint32_t{b} << (8 * (encoding == 2 ? i : 3 - i));
  }
  return static_cast<int32_t>(v);
}
// The native encoding of this machine's integers (reversed on x86-64).
constexpr int32_t kNative = 2;

struct StagedMessage {
  char format[8];
  int32_t encoding = kNative, ccsid = 819, msgFlags = 0, offset = 0;
  std::string data;
};
inline StagedMessage staged;

inline ReturnCode StagedGet(PCD *, int32_t, void *md, void *, int32_t length, void *buffer, int32_t *dataLength,
                            int32_t *cc, int32_t *rs) {
  auto *m = static_cast<KJMD *>(md);
  std::memcpy(m->Format, staged.format, 8);
  m->Encoding = staged.encoding;
  m->CodedCharSetId = staged.ccsid;
  m->MsgFlags = staged.msgFlags;
  m->Offset = staged.offset;
  const auto n = std::min(static_cast<size_t>(length), staged.data.size());
  std::memcpy(buffer, staged.data.data(), n);
  *dataLength = static_cast<int32_t>(staged.data.size());
  *cc = *rs = 0;
  return 0;
}

// Queue manager QM1's IPC subpool, made as the queue manager's own process
// makes it (its name known first, so that its exit path is read into the
// subpool), kept until the file "stop" appears under the root.
KJM_CHILD(converting_queue_manager) {
  const std::string root = argv[1];
  const pid_t test = getppid();
  SubpoolHandle main{}, ipc{};
  if (xcsInitialize(xcsINIT_CREATE, 0x2203, "QM1", root.c_str(), &main) != 0) return 9;
  ThreadControlBlock *thread = xihQueryThreadEntry();
  if (thread == nullptr) return 10;
  std::snprintf(thread->QMName, sizeof thread->QMName, "QM1");
  if (xcsInitialize(xcsINIT_CREATE, kAppIpcAttributes, "QM1/@ipcc", root.c_str(), &ipc) != 0) return 11;
  ChildSignal("ready");
  while (!Stopped(root + "/stop", test)) usleep(5000);
  return xcsTerminate(ipc, xcsTERM_DESTROY) == 0 && xcsTerminate(main, xcsTERM_DESTROY) == 0 ? 0 : 12;
}

class ConversionTest : public KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    if (HasFatalFailure()) return;
    mkdir(path("qmgrs/QM1").c_str(), 0777);
    mkdir(path("exits").c_str(), 0755);
    WriteFile(path("kjs.ini"), MachineFile(root()));
    WriteFile(path("qmgrs/QM1/qm.ini"), "ExitPath:\n   ExitsDefaultPath=" + path("exits") + "\n");
    qm_.push_back(Child::Start("converting_queue_manager", {root()}));
    ASSERT_TRUE(qm_.back().WaitFor("ready"));
    FunctionArray &t = IPCCFunctionArray;
    FillFakeConnection(t);
    t.KJGET = StagedGet;
    int32_t cc = -1, rs = -1;
    KJCONN(Name("QM1").c_str(), &hconn_, &cc, &rs);
    ASSERT_EQ(rs, 0);
  }
  void TearDown() override {
    int32_t cc = -1, rs = -1;
    if (hconn_ != KJHC_UNUSABLE_HCONN) KJDISC(&hconn_, &cc, &rs);
    WriteFile(path("stop"), "");
    for (Child &qm : qm_) EXPECT_EQ(qm.Wait(), 0) << "the queue manager's subpool was not destroyed";
    qm_.clear();
    KjmTest::TearDown();
  }

  struct Got {
    int32_t cc = -1, rs = -1, length = -1, returned = -1;
    KJMD md{};
    std::string data;  // the bytes the get returned
  };
  // Stages the message and gets it with the options, asking for the encoding and CCSID.
  Got Get(const char *format, int32_t encoding, int32_t ccsid, const std::string &data, int32_t wantEncoding,
          int32_t wantCcsid, int32_t options = KJGMO_CONVERT, int32_t bufferLength = 65536) {
    std::memcpy(staged.format, format, 8);
    staged.encoding = encoding;
    staged.ccsid = ccsid;
    staged.data = data;
    Got g;
    g.md = Structure<KJMD>(KJMD_STRUC_ID, KJMD_VERSION_2);
    g.md.Encoding = wantEncoding;
    g.md.CodedCharSetId = wantCcsid;
    KJGMO gmo = Structure<KJGMO>(KJGMO_STRUC_ID, KJGMO_VERSION_3);
    gmo.Options = options;
    std::string buffer(static_cast<size_t>(bufferLength), '\x7f');
    KJGET(hconn_, 1, &g.md, &gmo, bufferLength, buffer.data(), &g.length, &g.cc, &g.rs);
    g.returned = gmo.ReturnedLength;
    g.data = buffer.substr(0, static_cast<size_t>(std::max(0, std::min(g.returned, bufferLength))));
    staged = StagedMessage{};
    return g;
  }

  static std::string Name(const char *name) { return Blank(name, 48); }

  KJHCONN hconn_ = KJHC_UNUSABLE_HCONN;
  std::vector<Child> qm_;
};

}  // namespace kjmtest

#endif
