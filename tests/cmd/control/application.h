// One application's connection through the application library and the handle
// of its queue, for the tests of whole queue managers: the calls of the call
// interface and the administration's define, change and delete of a local
// queue, each answering its completion and reason codes.
#ifndef KJM_TESTS_APPLICATION_H
#define KJM_TESTS_APPLICATION_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../../../source/cmd/control/demo_messages.h"
#include "kjmc.h"
#include "queue_manager_fixture.h"
#include "zst/internal_services.h"

namespace kjmtest {

using kjmdemo::DatagramDescriptor;
using kjmdemo::Padded;

constexpr int32_t kLocalQueueType = 0x10001;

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
    KJCONN(Padded(kQM, 48).c_str(), &hconn, &o.compCode, &o.reason);
    return o;
  }
  static ObjectSelector Selector(const std::string &name) {
    ObjectSelector s{};
    std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
    s.Version = zsqOBJECT_SELECTOR_VERSION;
    s.ObjectType = kLocalQueueType;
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

}  // namespace kjmtest

#endif
