/*
 * A started kernel with a connection of the test's own and the small
 * catalogue (fakes/kernel_catalogue_fakes.h) to define objects in: local, model,
 * alias and remote queues, processes and namelists, with the attributes the
 * open and close read; the authorization service and the kernel's hooks
 * scripted and recorded. Opens and closes go through kpiKJOPEN and
 * kpiKJCLOSE, the verbs the server side calls.
 */
#ifndef KJM_OBJECTS_FIXTURE_H
#define KJM_OBJECTS_FIXTURE_H

#include <cstring>
#include <string>

#include "fakes/authority_fakes.h"
#include "fakes/kernel_catalogue_fakes.h"
#include "fakes/kernel_hook_fakes.h"
#include "fakes/message_store_fakes.h"
#include "kernel_fixture.h"
#include "lqm/kernel/close_objects.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/open_objects.h"
#include "lqm/kernel/put_message.h"
#include "lqm/kernel/resolution_paths.h"

namespace kjmtest {

// Open options and close options the tests use.
constexpr int32_t kInputShared = 0x2, kInputExclusive = 0x4, kBrowse = 0x8, kOutput = 0x10, kInquire = 0x20;
constexpr int32_t kSetAllContext = 0x800, kAlternateUser = 0x1000;

struct Outcome {
  int32_t compCode = -1;
  int32_t reason = -1;
  bool operator==(const Outcome &o) const { return compCode == o.compCode && reason == o.reason; }
};
inline std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  return os << "{" << o.compCode << ", " << o.reason << "}";
}

inline std::string Trimmed(const char *field, size_t length = 48) {
  std::string s(field, length);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// An object descriptor as the server side hands the kernel its copy.
inline KJOD Descriptor(const std::string &name, const std::string &qmgr = "", int32_t type = kqiOT_QUEUE) {
  KJOD od{};
  std::memcpy(od.StrucId, "OD  ", 4);
  od.Version = 3;
  od.ObjectType = type;
  kqaSetCharField(od.ObjectName, 48, name.c_str());
  kqaSetCharField(od.ObjectQMgrName, 48, qmgr.c_str());
  kqaSetCharField(od.DynamicQName, 48, "AKJ.*");
  std::memset(od.AlternateUserId, ' ', sizeof od.AlternateUserId);
  kqaSetCharField(od.ResolvedQName, 48, "");
  kqaSetCharField(od.ResolvedQMgrName, 48, "");
  return od;
}

class ObjectsTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    if (HasFatalFailure()) return;
    Catalogue() = KernelCatalogueFakes{};
    Authority() = AuthorityFakes{};
    Hooks() = KernelHookFakes{};
    connection_ = ConnectHere(&hconn_);
    ASSERT_NE(connection_, nullptr);
    Authority().asked.clear();
    Authority().paths.clear();
  }

  // A predefined local queue, shareable, input shared by default, empty.
  QHandle *DefineLocal(const std::string &name, int32_t usage = 0) {
    QHandle *qh = NewQueue(name);
    if (qh == nullptr) return nullptr;
    LocalQAttrs &a = qh->Attributes.Local;
    a.DefinitionKind = kqaDK_PREDEFINED;
    a.Shareable = 1;
    a.DefaultShareOption = kInputShared;
    a.QueueUsage = usage;
    a.CurrentDepth = 0;
    a.Q.DefaultPriority = 4;
    a.Q.DefaultPersistence = 1;
    FileNameOf(qh, name);
    return qh;
  }
  QHandle *DefineModel(const std::string &name, int32_t definitionKind) {
    QHandle *qh = Define(name, apiOT_MODEL_QUEUE);
    if (qh == nullptr) return nullptr;
    LocalQAttrs &a = qh->Attributes.Local;
    a.DefinitionKind = definitionKind;
    a.Shareable = 1;
    a.DefaultShareOption = kInputShared;
    a.CurrentDepth = 0;
    FileNameOf(qh, name);
    return qh;
  }
  QHandle *DefineAlias(const std::string &name, const std::string &target) {
    QHandle *qh = Define(name, apiOT_ALIAS_QUEUE);
    if (qh != nullptr) kqaSetCharField(qh->Attributes.Alias.TargetQueueName, 48, target.c_str());
    return qh;
  }
  QHandle *DefineRemote(const std::string &name, const std::string &remoteQ, const std::string &remoteQMgr,
                        const std::string &xmitQ = "") {
    QHandle *qh = Define(name, apiOT_REMOTE_QUEUE);
    if (qh == nullptr) return nullptr;
    kqaSetCharField(qh->Attributes.Remote.RemoteQueueName, 48, remoteQ.c_str());
    kqaSetCharField(qh->Attributes.Remote.RemoteQMgrName, 48, remoteQMgr.c_str());
    kqaSetCharField(qh->Attributes.Remote.XmitQueueName, 48, xmitQ.c_str());
    return qh;
  }
  // Processes, namelists and remote definitions: any object with its kernel section ready.
  QHandle *Define(const std::string &name, uint32_t type) {
    QHandle *qh = NewObject(name, type);
    if (qh != nullptr) {
      EXPECT_EQ(kpiInitLiveQ(qh->Self), 0u);
    }
    return qh;
  }
  static void FileNameOf(QHandle *qh, const std::string &name) {
    std::string file = "queues/";
    for (char ch : name) file += ch == '.' ? '!' : ch;
    file += "/q";
    std::snprintf(qh->FileName, sizeof qh->FileName, "%s", file.c_str());
  }

  // Opens through the verb; *hobj the handle (null when none), *kind the object-kind word.
  Outcome Open(KJOD *od, int32_t options, HQC *hobj, uint32_t *kind = nullptr, int32_t *count = nullptr,
               KJOR *records = nullptr, KJRR *responses = nullptr, HQC hconn = NULL_HQC,
               DapContext *context = nullptr) {
    Outcome out;
    zsqKernelHandle h = zsqNULL_KERNEL_HANDLE, c;
    const HQC connection = xstIsNullHQC(hconn) ? hconn_ : hconn;
    std::memcpy(&c, &connection, sizeof c);
    uint32_t k = 0;
    int32_t n = 0;
    kpiKJOPEN(context != nullptr ? context : &context_, c, kqiConnectionAddress(connection)->Options, od, records,
              responses, options, &h, &k, &n, &out.compCode, &out.reason);
    *hobj = ToHQC(h);
    if (kind != nullptr) *kind = k;
    if (count != nullptr) *count = n;
    return out;
  }
  // Opens a distribution list as the queue manager's own report lists do; *hobj the first destination's handle.
  Outcome OpenList(KJOD *od, int32_t options, HQC *hobj, int32_t *count, KJOR *records, KJRR *responses) {
    Outcome out;
    uint32_t kind = 0;
    int32_t n = 0;
    od->KnownDestCount = od->UnknownDestCount = od->InvalidDestCount = 0;
    kqiOpenDistList(&context_, kqiPUT1_NONE, kqiConnectionAddress(hconn_), od, records, responses, options, hobj,
                    &kind, &n, &out.compCode, &out.reason);
    if (count != nullptr) *count = n;
    return out;
  }
  Outcome Open(const std::string &name, int32_t options, HQC *hobj, const std::string &qmgr = "") {
    KJOD od = Descriptor(name, qmgr);
    return Open(&od, options, hobj);
  }
  // Closes through the verb; the handle becomes null when the close let it go.
  Outcome Close(HQC *hobj, int32_t options = 0, int32_t *count = nullptr, HQC hconn = NULL_HQC,
                DapContext *context = nullptr) {
    Outcome out;
    zsqKernelHandle h, c;
    const HQC connection = xstIsNullHQC(hconn) ? hconn_ : hconn;
    std::memcpy(&h, hobj, sizeof h);
    std::memcpy(&c, &connection, sizeof c);
    int32_t n = 0;
    kpiKJCLOSE(context != nullptr ? context : &context_, c, &h, options, &n, &out.compCode, &out.reason);
    *hobj = ToHQC(h);
    if (count != nullptr) *count = n;
    return out;
  }

  // One put through the verb on an open handle, outside any unit of work; *md in and out (null: the default).
  Outcome PutOn(HQC h, const std::string &data, KJMD *md = nullptr) {
    MessageHeader bare{};
    MessageHeader *header = &bare;
    header->MsgDesc = md != nullptr ? *md : DefaultDescriptor();
    KernelPutOptions opts{};
    std::memcpy(opts.StrucId, "PMO ", 4);
    opts.Version = 2;
    opts.Options = kqiPMO_NO_SYNCPOINT;
    Outcome out;
    zsqKernelHandle c, o;
    std::memcpy(&c, &hconn_, sizeof c);
    std::memcpy(&o, &h, sizeof o);
    kpiKJPUT(&context_, c, connection_->Options, o, header, &opts, static_cast<int32_t>(data.size()),
             const_cast<char *>(data.data()), &out.compCode, &out.reason, nullptr, nullptr);
    if (md != nullptr) *md = header->MsgDesc;
    return out;
  }
  // One get through the verb on an open handle, outside any unit of work: the data ("" on failure) and descriptor.
  Outcome GetOn(HQC h, std::string *data = nullptr, KJMD *md = nullptr) {
    MessageHeader header{};
    header.MsgDesc = DefaultDescriptor();
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, "GMO ", 4);
    gmo.Version = 2;
    gmo.Options = KJGMO_NO_SYNCPOINT;
    std::vector<char> buffer(8192);
    int32_t length = 0;
    Outcome out;
    zsqKernelHandle c, o;
    std::memcpy(&c, &hconn_, sizeof c);
    std::memcpy(&o, &h, sizeof o);
    kpiKJGET(&context_, c, connection_->Options, o, &header, &gmo, static_cast<int32_t>(buffer.size()),
             buffer.data(), &length, &out.compCode, &out.reason);
    if (data != nullptr) *data = out.compCode == 2 ? std::string() : std::string(buffer.data(), length);
    if (md != nullptr) *md = header.MsgDesc;
    return out;
  }

  // The names of the objects on a handle's path, first step first.
  static std::vector<std::string> PathOf(const ObjectHandle *h) {
    std::vector<std::string> names;
    for (const QPathElement &e : h->Path) {
      if (e.InUse == 0) break;
      void *address = nullptr;
      HSHMEMB q = e.Queue;
      xcsHSHMEMBtoPTRFn(&q, &address);
      const QHandle *qh = static_cast<const QHandle *>(address);
      names.push_back(qh->ObjectType == apiOT_Q_MGR ? "<qmgr>" : Trimmed(qh->Name));
    }
    return names;
  }

  // Whether the test's own connection holds no lock (the thread anchor's record of them).
  bool NoLocksHeld() { return Anchor()->LockFlags == 0 && Anchor()->ObjectLockCount == 0; }

  HQC hconn_ = NULL_HQC;
  KernelConnection *connection_ = nullptr;
};

// The same over a fresh in-memory message store, with the queue manager's maximum message length
// (4 MiB) read by the connection too.
class MessageObjectsTest : public ObjectsTest {
 protected:
  void SetUp() override {
    MessageStoreFake::Detach();
    ObjectsTest::SetUp();
    if (HasFatalFailure()) return;
    qmgr_->Attributes.QMgr.MaxMessageLength = 4 * 1024 * 1024;
    connection_->MaxMsgLength = 4 * 1024 * 1024;
  }
};

}  // namespace kjmtest

#endif
