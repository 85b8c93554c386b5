// Object lists and queue statistics of object administration, through the
// internal service interface against a running queue manager: the define,
// inquire and delete of object type 64 on one connection, and the reset of a
// local queue's statistics. The applications are children of this binary
// that reach the queue manager through libkjm only.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "exit_status.h"
#include "../../../source/cmd/control/demo_messages.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "queue_manager_fixture.h"
#include "zst/internal_services.h"

namespace {

using kjmdemo::Padded;
using kjmtest::Child;
using kjmtest::QueueManagerFixture;

constexpr uint32_t kObjectList = 64;
constexpr uint32_t kLocalQueue = 0x10001;

// Both codes start at -1, a value no check here expects, so a call that leaves them unset is
// counted as a failure and not taken for 0/0.
struct Result {
  int32_t compCode = -1, reason = -1;
};

// One connection and the failures counted on it. Checks do not stop the run: a failed one prints a
// line and the steps go on, so one failure can cause others further down. The child returns the
// count as its exit status.
struct Session {
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  int failures = 0;

  void Expect(bool ok, const std::string &what) {
    if (ok) return;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
  void ExpectResult(const Result &r, int32_t compCode, int32_t reason, const std::string &what) {
    Expect(r.compCode == compCode && r.reason == reason, what + ": got " + std::to_string(r.compCode) + "/" +
                                                             std::to_string(r.reason) + ", wanted " +
                                                             std::to_string(compCode) + "/" + std::to_string(reason));
  }
  // Succeeds only on completion code 0. The reason is dropped, so the children return 100 or 101
  // instead, which is more than the number of checks either child makes.
  bool Connect() {
    Result r;
    KJCONN(Padded(kjmtest::kQM, 48).c_str(), &hconn, &r.compCode, &r.reason);
    return r.compCode == 0;
  }
  void Disconnect() {
    Result r;
    KJDISC(&hconn, &r.compCode, &r.reason);
  }
  // Names are fixed fields of 48 bytes, so the name is blank-padded before the copy, which reads
  // 48 bytes whatever the name's length. The user identifier is blanked too, while fields not set
  // here stay zero.
  static ObjectSelector Selector(uint32_t type, const std::string &name) {
    ObjectSelector s{};
    std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
    s.Version = zsqOBJECT_SELECTOR_VERSION;
    s.ObjectType = type;
    std::memcpy(s.ObjectName, Padded(name, 48).data(), 48);
    std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
    return s;
  }
  // A list of the generic names (48 characters each, or the bytes given) of objects of the type.
  Result DefineList(const std::string &list, int32_t type, const std::string &names,
                    std::vector<int32_t> selectors = {1, 2001}, int32_t *errors = nullptr) {
    ObjectSelector s = Selector(kObjectList, list);
    // The length of the names is passed on as given and not rounded to 48, which lets a test send
    // 47 bytes. The like name is blank.
    std::string like = Padded("", 48), chars = names;
    // Used when the caller wants no error entries. There is one entry for each selector, so a call
    // without its own array may pass at most four selectors.
    int32_t own[4] = {};
    Result r;
    // One integer, the type, goes with the call however many selectors there are, so {1, 1} and
    // {1, 2001, 2} also send just one.
    lpiSPIDefine(hconn, 0, &s, like.data(), static_cast<int32_t>(selectors.size()), selectors.data(), 1, &type,
                 static_cast<int32_t>(chars.size()), chars.data(), errors != nullptr ? errors : own, &r.compCode,
                 &r.reason);
    return r;
  }
  Result InquireList(const std::string &list, std::vector<int32_t> selectors, std::vector<int32_t> *ints,
                     std::string *chars) {
    // The sizes of ints and chars are the room offered to the service, so callers size both
    // beforehand. Integers come back in selector order: {2, 1, 2001} puts the count in ints[0] and
    // the type in ints[1]. A null chars offers no room for names; ints must not be null.
    ObjectSelector s = Selector(kObjectList, list);
    Result r;
    lpiSPIInq1(hconn, &s, static_cast<int32_t>(selectors.size()), selectors.data(), static_cast<int32_t>(ints->size()),
               ints->data(), chars != nullptr ? static_cast<int32_t>(chars->size()) : 0,
               chars != nullptr ? chars->data() : nullptr, &r.compCode, &r.reason);
    return r;
  }
  Result DeleteList(const std::string &list) {
    ObjectSelector s = Selector(kObjectList, list);
    Result r;
    lpiSPIDelete(hconn, &s, 0, &r.compCode, &r.reason);
    return r;
  }
  // A local queue like the default one, or an alias of it.
  Result DefineQueue(const std::string &name, uint32_t type = kLocalQueue) {
    // Three parallel inputs are built: the selectors, the integers for those below 2000, and one
    // run of characters for those above. Nothing marks where a string ends, so values must be
    // added in the order of their selectors and at the right width.
    std::vector<int32_t> selectors;
    std::vector<int32_t> ints;
    std::string chars;
    if (type == kLocalQueue) {
      // Pairs of selector and value. For example {15, 5000} sets selector 15, which the object
      // file tests call kMaxDepth, to 5000.
      const int32_t values[][2] = {{4, 2},  {5, 0},  {6, 0},  {8, 1},  {9, 0},   {10, 0}, {12, 0},  {13, 4194304},
                                   {15, 5000}, {16, 0}, {21, 0}, {22, 0}, {23, 1}, {24, 0}, {26, 0},   {28, 1},
                                   {29, 1}, {34, 0}, {40, 80}, {41, 20}, {42, 1}, {43, 0}, {44, 0},   {45, 1},
                                   {46, 0}, {54, 999999999}, {61, 0}};
      for (const auto &v : values) {
        selectors.push_back(v[0]);
        ints.push_back(v[1]);
      }
      // Five strings of 48 and then two of 64 make 5 * 48 + 2 * 64 = 368 characters. Moving a
      // selector between the two loops would shift the strings after it.
      for (int32_t c : {2008, 2012, 2019, 2029, 2030}) {
        selectors.push_back(c);
        chars += Padded("", 48);
      }
      for (int32_t c : {2013, 2023}) {
        selectors.push_back(c);
        chars += Padded("", 64);
      }
    } else {
      // Any type other than kLocalQueue takes this branch, with the shorter set of attributes.
      const int32_t values[][2] = {{5, 0}, {6, 0}, {9, 0}, {10, 0}, {45, 1}, {61, 0}};
      for (const auto &v : values) {
        selectors.push_back(v[0]);
        ints.push_back(v[1]);
      }
      selectors.insert(selectors.end(), {2002, 2013, 2029, 2030});
      // The strings follow the selectors 2002, 2013, 2029 and 2030, so 48 + 64 + 48 + 48 = 208
      // characters. The first is the target, which is STATS.Q whatever name the alias has.
      chars = Padded("STATS.Q", 48) + Padded("", 64) + Padded("", 48) + Padded("", 48);
    }
    ObjectSelector s = Selector(type, name);
    std::string like = Padded("", 48);
    std::vector<int32_t> errors(selectors.size(), 0);
    Result r;
    lpiSPIDefine(hconn, 0, &s, like.data(), static_cast<int32_t>(selectors.size()), selectors.data(),
                 static_cast<int32_t>(ints.size()), ints.data(), static_cast<int32_t>(chars.size()), chars.data(),
                 errors.data(), &r.compCode, &r.reason);
    return r;
  }
  Result Put(const std::string &queue) {
    KJOD od{};
    std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
    od.Version = KJOD_VERSION_1;
    od.ObjectType = KJOT_Q;
    std::memcpy(od.ObjectName, Padded(queue, 48).data(), 48);
    KJMD md = kjmdemo::DatagramDescriptor();
    KJPMO pmo{};
    std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
    pmo.Version = KJPMO_VERSION_2;
    // Outside syncpoint the message is on the queue at once, so the depths checked later need no
    // commit.
    pmo.Options = KJPMO_NO_SYNCPOINT;
    char data[] = "m";
    Result r;
    KJPUT1(hconn, &od, &md, &pmo, 1, data, &r.compCode, &r.reason);
    return r;
  }
  Result Statistics(const std::string &queue, PerfRecord *perf) {
    ObjectSelector s = Selector(kLocalQueue, queue);
    *perf = PerfRecord{};
    // The record was cleared just above, so values from an earlier call cannot satisfy a later
    // check. The eye-catcher and version must then be set again before each call.
    std::memcpy(perf->StrucId, zsqPERF_RECORD_EYE, 4);
    perf->Version = zsqPERF_RECORD_VERSION;
    Result r;
    lpiSPIPerf1(hconn, &s, perf, &r.compCode, &r.reason);
    return r;
  }
};

KJM_CHILD(object_lists) {
  Session s;
  if (!s.Connect()) return 100;
  for (const char *q : {"OL.A1", "OL.A2", "OL.B1"}) s.ExpectResult(s.DefineQueue(q), 0, 0, std::string("define ") + q);

  // The names of one generic name and of two, each list answering its type and count.
  s.ExpectResult(s.DefineList("LIST1", 1, Padded("OL.A*", 48)), 0, 0, "a list of OL.A*");
  // Filled with values the service would not return, so output it did not write shows up in the
  // checks.
  std::vector<int32_t> ints(2, -1);
  std::string names(48 * 2, '?');
  s.ExpectResult(s.InquireList("LIST1", {2, 1, 2001}, &ints, &names), 0, 0, "the list's count, type and names");
  s.Expect(ints[0] == 2 && ints[1] == 1, "2 names of type 1: " + std::to_string(ints[0]) + " " + std::to_string(ints[1]));
  s.Expect(names == Padded("OL.A1", 48) + Padded("OL.A2", 48), "the names in order: " + names);
  // A second list while the first lives: 4001, until the first is deleted.
  s.ExpectResult(s.DefineList("LIST2", 1, Padded("OL.*", 48)), 2, 4001, "a second list");
  std::string small(48, '?');
  // Two names need 96 bytes and 48 are offered. The call ends with a warning and leaves the buffer
  // alone; it does not return the one name that would fit.
  s.ExpectResult(s.InquireList("LIST1", {2001}, &ints, &small), 1, 2008, "room for one name of two");
  s.Expect(small == std::string(48, '?'), "no name is returned then");
  std::vector<int32_t> one(1, -1);
  // Integers behave differently from names here: with room for one of two, the first selector's
  // value is still returned along with the warning.
  s.ExpectResult(s.InquireList("LIST1", {1, 2}, &one, nullptr), 1, 2022, "type and count with one integer");
  s.Expect(one[0] == 1, "the type comes back");
  s.ExpectResult(s.InquireList("OTHER", {2}, &one, nullptr), 2, 2085, "a list of another name");
  s.ExpectResult(s.InquireList("LIST1", {3}, &one, nullptr), 2, 2067, "a selector a list has not");
  s.ExpectResult(s.DeleteList("OTHER"), 2, 2085, "deleting another name");
  s.ExpectResult(s.DeleteList("LIST1"), 0, 0, "deleting the list");
  s.ExpectResult(s.DeleteList("LIST1"), 2, 2085, "it is gone");

  // Two generic names, and the refusals of a define.
  s.ExpectResult(s.DefineList("LIST2", kLocalQueue, Padded("OL.B*", 48) + Padded("OL.A1", 48)), 0, 0, "two names");
  s.ExpectResult(s.InquireList("LIST2", {2}, &one, nullptr), 0, 0, "their count");
  s.Expect(one[0] == 2, "OL.A1 and OL.B1: " + std::to_string(one[0]));
  s.ExpectResult(s.DeleteList("LIST2"), 0, 0, "deleting it");
  // The names must come in whole units of 48 bytes. None of the refused defines from here on may
  // leave a list behind, or the define of LEFT would get 4001.
  s.ExpectResult(s.DefineList("LIST3", 1, std::string(47, 'X')), 2, 2006, "47 bytes of names");
  // Starting at -1 shows that the entry of an accepted selector is set to 0 and not merely left
  // alone.
  int32_t errors[3] = {-1, -1, -1};
  s.ExpectResult(s.DefineList("LIST3", 77, Padded("OL.*", 48), {1, 2001}, errors), 2, 4005, "a type no list holds");
  s.Expect(errors[0] == 4005 && errors[1] == 0, "the type's entry says so");
  s.ExpectResult(s.DefineList("LIST3", 1, Padded("OL.**", 48), {1, 2001}, errors), 2, 4008, "an invalid generic name");
  s.Expect(errors[1] == 4008, "the names' entry says so");
  s.ExpectResult(s.DefineList("LIST3", 1, Padded("OL.*", 48), {1, 2001, 2}), 2, 2065, "three selectors");
  // The number of selectors is right this time but 2001 is missing, so the reason is 2067 and not
  // 2065.
  s.ExpectResult(s.DefineList("LIST3", 1, Padded("OL.*", 48), {1, 1}), 2, 2067, "the type twice");
  // A list the connection did not delete goes with the connection.
  s.ExpectResult(s.DefineList("LEFT", 1, Padded("*", 48)), 0, 0, "a list left at disconnect");
  s.Disconnect();
  if (!s.Connect()) return 101;
  s.ExpectResult(s.InquireList("LEFT", {2}, &one, nullptr), 2, 2085, "the new connection has none");
  // A list surviving from the first connection would make this define fail with 4001.
  s.ExpectResult(s.DefineList("LIST4", 1, Padded("*", 48)), 0, 0, "and may define its own");
  s.Disconnect();
  return s.failures;
}

// The order of steps matters: each successful Statistics call also resets the counts, so the
// second reading covers only what happened after the first.
KJM_CHILD(statistics) {
  Session s;
  if (!s.Connect()) return 100;
  s.ExpectResult(s.DefineQueue("STATS.Q"), 0, 0, "define");
  s.ExpectResult(s.DefineQueue("STATS.ALIAS", 0x40001), 0, 0, "define the alias");
  for (int i = 0; i < 2; ++i) s.ExpectResult(s.Put("STATS.Q"), 0, 0, "put");
  PerfRecord perf{};
  s.ExpectResult(s.Statistics("STATS.Q", &perf), 0, 0, "the first statistics");
  s.Expect(perf.Values[2] == 2, "the highest depth is the depth: " + std::to_string(perf.Values[2]));
  s.ExpectResult(s.Put("STATS.Q"), 0, 0, "one more put");
  // The interval is checked to be at least 1, so more than a full second must pass between the two
  // readings.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  s.ExpectResult(s.Statistics("STATS.Q", &perf), 0, 0, "the second");
  // Three messages were put in all, but two came before the reset, so the put count is 1. The
  // highest depth restarts from the current depth and not from zero: 2 messages still there plus 1
  // gives 3.
  s.Expect(perf.Values[0] == 1 && perf.Values[1] == 0 && perf.Values[2] == 3,
           "one put since the reset, none got, 3 deep: " + std::to_string(perf.Values[0]) + " " +
               std::to_string(perf.Values[1]) + " " + std::to_string(perf.Values[2]));
  s.Expect(perf.Values[3] >= 1 && perf.Values[3] < 600, "the interval the first reset started: " +
                                                            std::to_string(perf.Values[3]));
  // The alias is asked for under the local queue type. The reason 4007 differs from the 2085 given
  // below for a name that does not exist.
  ObjectSelector alias = Session::Selector(0x10001, "STATS.ALIAS");
  Result r;
  PerfRecord p{};
  std::memcpy(p.StrucId, zsqPERF_RECORD_EYE, 4);
  p.Version = zsqPERF_RECORD_VERSION;
  lpiSPIPerf1(s.hconn, &alias, &p, &r.compCode, &r.reason);
  s.ExpectResult(r, 2, 4007, "statistics of an alias");
  s.ExpectResult(s.Statistics("NO.SUCH.Q", &perf), 2, 2085, "statistics of no queue");
  s.Disconnect();
  return s.failures;
}

class ObjectLists : public QueueManagerFixture {
 protected:
  // Waits for the child to finish, so End is not reached while the child is still connected.
  static int Exit(Child &child) {
    const int status = child.Wait();
    return kjmtest::ExitCode(status);
  }
};

// The child's exit status is the only result that reaches the test: 0 for no differences,
// otherwise their number, or 100 or 101 when a connection failed.
TEST_F(ObjectLists, AConnectionHasOneListOfTheNamesItsGenericNamesMatch) {
  Create();
  Start();
  Child child = Child::Start("object_lists");
  EXPECT_EQ(Exit(child), 0) << "the differences are on standard error";
  End();
}

TEST_F(ObjectLists, QueueStatisticsAreReadAndResetTogether) {
  Create();
  Start();
  Child child = Child::Start("statistics");
  EXPECT_EQ(Exit(child), 0) << "the differences are on standard error";
  End();
}

}  // namespace
