// What the bag tests share: results as one value, a fixture that deletes the
// bags a test made, and a bag's items as one line of text.
#ifndef KJAI_BAG_FIXTURE_H
#define KJAI_BAG_FIXTURE_H

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bags.h"
#include "common_services.h"
#include "control_blocks.h"
#include "kjm_test.h"
#include "trace.h"

namespace kjaitest {

struct Result {
  int32_t cc = -1, rc = -1;
  bool operator==(const Result &o) const { return cc == o.cc && rc == o.rc; }
};
inline std::ostream &operator<<(std::ostream &os, const Result &r) { return os << r.cc << "/" << r.rc; }
constexpr Result kOk{0, 0};
inline Result Failed(int32_t rc) { return {2, rc}; }

constexpr const char *kAdminSystemItems = "-8=15 -2=1 -1=0 -3=0 -4=1 -5=1 -6=0 -7=0";
constexpr const char *kUserSystemItems = "-8=0 -2=8 -1=0 -3=0 -4=1 -5=1 -6=0 -7=0";

class BagTest : public kjmtest::KjmTest {
 protected:
  void TearDown() override {
    // System bags too: in the order made, so that a bag goes before any it was nested in.
    for (KJHBAG h : bags_)
      if (DataBag *bag = zaiBagFromHandle(h)) zaiDeleteBag(&bag);
    kjmtest::KjmTest::TearDown();
  }

  KJHBAG Create(int32_t options) {
    KJHBAG h = 0;
    Result r;
    zaiKJCreateBag(options, &h, &r.cc, &r.rc);
    EXPECT_EQ(r, kOk) << "options " << options;
    bags_.push_back(h);
    return h;
  }
  DataBag *CreateInternal(int32_t options) {
    DataBag *bag = nullptr;
    Result r;
    zaiCreateBag(options, &bag, &r.cc, &r.rc);
    EXPECT_EQ(r, kOk) << "options " << options;
    bags_.push_back(bag->Handle);
    return bag;
  }

  std::vector<KJHBAG> bags_;
};

// A bag test with trace written to the process's trace file while it is on.
class BagTraceTest : public BagTest {
 protected:
  void TearDown() override {
    if (CSCtrl != nullptr && CSCtrl->Initialised) {
      SetOptions(0);
      xcsTerminate(handle_, xcsTERM_NO_SUBPOOL);
    }
    BagTest::TearDown();
  }
  // Starts the common services and traces what the options say.
  void TraceOn(uint32_t options) {
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &handle_), 0u);
    ASSERT_NE(CSCtrl->Trace.CtlMem, nullptr);
    SetOptions(options);
  }
  // Ends the trace and reads what it wrote.
  std::string TraceOff() {
    SetOptions(0);
    return kjmtest::ReadFile(path("trace/AKJ" + std::to_string(getpid()) + ".TRC"));
  }
  static void SetOptions(uint32_t options) {
    static_cast<TraceControlMemory *>(CSCtrl->Trace.CtlMem)->GlobalOptions = options;
    xtrForceEstablishTraceStatus();
  }
  SubpoolHandle handle_{};
};

inline int32_t Count(KJHBAG bag, int32_t selector) {
  Result r;
  int32_t n = -1;
  zaiKJCountItems(bag, selector, &n, &r.cc, &r.rc);
  return n;
}

// The bag's items in order as "selector=value": strings quoted, a NUL in them as
// \0, bags as "bag".
inline std::string Items(KJHBAG bag) {
  std::string out;
  const int32_t n = Count(bag, KJSEL_ANY_SELECTOR);
  for (int32_t i = 0; i < n; ++i) {
    Result r;
    int32_t selector = 0, type = 0;
    zaiKJInquireItemInfo(bag, KJSEL_ANY_SELECTOR, i, &selector, &type, &r.cc, &r.rc);
    if (!out.empty()) out += " ";
    out += std::to_string(selector) + "=";
    if (type == KJIT_INTEGER) {
      int32_t value = 0;
      zaiKJInquireInteger(bag, KJSEL_ANY_SELECTOR, i, &value, &r.cc, &r.rc);
      out += std::to_string(value);
    } else if (type == KJIT_STRING) {
      char buffer[128];
      int32_t length = 0, ccsid = 0;
      zaiKJInquireString(bag, KJSEL_ANY_SELECTOR, i, sizeof buffer, buffer, &length, &ccsid, &r.cc, &r.rc);
      out += "'";
      for (int32_t c = 0; c < std::min<int32_t>(length, sizeof buffer); ++c)
        out += buffer[c] == '\0' ? std::string("\\0") : std::string(1, buffer[c]);
      out += "'";
    } else {
      out += "bag";
    }
  }
  return out;
}

inline std::vector<std::string> Words(const std::string &text) {
  std::vector<std::string> words;
  for (size_t at = 0, next; at < text.size(); at = next + 1) {
    next = text.find(' ', at);
    if (next == std::string::npos) next = text.size();
    words.push_back(text.substr(at, next - at));
  }
  return words;
}

// The items of a bag other than the system items it had when new, in order.
inline std::string ChangedItems(const std::string &items, const std::string &fresh) {
  const std::vector<std::string> unchanged = Words(fresh);
  std::string out;
  for (const std::string &w : Words(items))
    if (std::find(unchanged.begin(), unchanged.end(), w) == unchanged.end()) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace kjaitest

#endif
