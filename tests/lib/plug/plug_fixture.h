/*
 * A queue manager under the test's data root with its session anchor, its
 * qm.ini, the services set PLUGSET built from what the readers kept (as the
 * execution controller builds it), and the test components' control blocks.
 */
#ifndef KJM_PLUG_FIXTURE_H
#define KJM_PLUG_FIXTURE_H

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "authority_interface.h"
#include "common_services.h"
#include "configuration_files.h"
#include "kjm_test.h"
#include "module_loading.h"
#include "name_services.h"
#include "plug_services.h"
#include "running_checks.h"
#include "session_anchor.h"
#include "session_anchors.h"
#include "shared_memory_sets.h"
#include "test_component.h"

namespace kjmtest {

// Six characters; SetUp pads it with 42 blanks for the calls that take a 48-byte name.
constexpr const char *kPlugQM = "QMPLUG";
// Creating and connecting must use the same class; the child process in the framework test
// connects to PLUGSET with it.
constexpr uint32_t kPlugSetClass = 3;

inline std::string ComponentPath(char letter) {
  return std::string(KJM_TEST_COMPONENT_DIR) + "/kjm_test_component_" + letter + ".so";
}

// A test component's control block; the module stays open (one more
// reference than the framework's) until the process ends.
inline TestComponentControl *Control(char letter) {
  // Opening a module that is already loaded yields the same copy, so the block returned is the one
  // the framework's component uses. Settings made here before a service starts are therefore seen
  // by its init().
  void *module = dlopen(ComponentPath(letter).c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (module == nullptr) return nullptr;
  auto *fn = reinterpret_cast<TestComponentControlFunction>(dlsym(module, "TestComponentControlBlock"));
  return fn != nullptr ? fn() : nullptr;
}

// A Service stanza and its components' stanzas: {letter, data size}.
inline std::string ServiceStanzas(const std::string &service, int entryPoints,
                                  const std::vector<std::pair<char, int>> &components) {
  // With "NameService", 5 and {{'a', 16}} this writes one Service stanza with EntryPoints=5, then
  // a ServiceComponent stanza for component.a with ComponentDataSize=16. Stanzas follow the order
  // of the vector.
  std::string text = "Service:\n   Name=" + service + "\n   EntryPoints=" + std::to_string(entryPoints) + "\n";
  for (const auto &[letter, size] : components)
    text += "ServiceComponent:\n   Service=" + service + "\n   Name=component." + letter +
            "\n   Module=" + ComponentPath(letter) + "\n   ComponentDataSize=" + std::to_string(size) + "\n";
  return text;
}

// Follows a chain of shared memory handles and turns each into an address in this process. An
// invalid handle ends it, and so does a failed conversion, which returns the records found so far.
// The pointers refer to the shared memory itself and last as long as it is connected. Record needs
// a Next handle.
template <typename Record>
std::vector<Record *> Records(HSHMEMB head) {
  std::vector<Record *> out;
  for (HSHMEMB h = head; h.Set.Valid != 0;) {
    void *address = nullptr;
    if (xcsHSHMEMBtoPTRFn(&h, &address) != 0) break;
    out.push_back(static_cast<Record *>(address));
    h = out.back()->Next;
  }
  return out;
}

// SetUp makes the queue manager with its session anchor. Configure() then reads qm.ini into the
// anchor's lists and copies them into PLUGSET, from which StartGlobal() starts services. What is
// left running is ended in TearDown.
class PlugTest : public KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    // mini_ is a connection made with no queue manager name; it is used to add the queue manager's
    // stanza.
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini_), 0u);
    ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, zslMAIN_SUBPOOL_ATTRIBUTES, kPlugQM, root().c_str(), &qm_), 0u);
    ASSERT_EQ(zslCreateSessionAnchor(qm_, root().c_str(), kPlugQM, kPlugQM, 128, &anchor_), 0u);
    ASSERT_EQ(zutCreateQMStanza(mini_, kPlugQM, root().c_str(), kPlugQM), 0u);
    // The directory must exist before qm.ini can be written into it. The result is not looked at,
    // so an existing directory is no error.
    mkdir(path(std::string("qmgrs/") + kPlugQM).c_str(), 0775);
    // The result is 48 characters, the name and then blanks, with a null at index 48.
    std::memset(qmName_, ' ', 48);
    std::memcpy(qmName_, kPlugQM, std::strlen(kPlugQM));
    qmName_[48] = '\0';
  }
  // Takes things down in the reverse order of use: services first, then PLUGSET, the session
  // anchor and the subpools. A global service is ended with plugSet_ as an argument, so the set
  // must still be connected.
  void TearDown() override {
    for (ServiceAnchor **a : {&zfpPlugProcess.NameService, &zfpPlugProcess.AuthorizationService,
                              &zfpPlugProcess.UserIdentifierService})
      if (*a != nullptr) {
        EXPECT_EQ(zfp_ss_delete_service_process(qmName_, a), 0u);
      }
    // Bound by reference, so the deletion clears the entry itself. An entry the test has already
    // ended through global_ has a null anchor and is passed over.
    for (auto &[a, data] : global_)
      if (a != nullptr) {
        EXPECT_EQ(zfp_ss_delete_service_global(qmName_, plugSet_, &a, &data), 0u);
      }
    if (plugSet_.Valid != 0) {
      (void)xcsDisconnectSharedMem(plugSet_);
      (void)xcsDestroySharedMemSet(plugSet_, xcsDESTROY_ALWAYS);
    }
    if (anchor_ != nullptr) {
      EXPECT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
    }
    // The anchor it could point to is gone by now; a later test must not find the old address.
    labpSessionAnchor = nullptr;
    xcsTerminate(qm_, xcsTERM_DESTROY);
    xcsTerminate(mini_, xcsTERM_NO_SUBPOOL);
    KjmTest::TearDown();
  }

  std::string QmIniPath() const { return path(std::string("qmgrs/") + kPlugQM + "/qm.ini"); }
  // Writes qm.ini and reads it as the queue manager's start does.
  ReturnCode ReadQmIni(const std::string &text) {
    // The records go to the session anchor's lists, which Services() and Components() read. A
    // configuration must be read before BuildPlugSet() copies it.
    WriteFile(QmIniPath(), text);
    uint32_t chinit = 0;
    return zutReadQMIniFile(1, qm_, kPlugQM, &chinit);
  }
  std::vector<ServiceRecord *> Services() const { return Records<ServiceRecord>(anchor_->ServiceListHead); }
  std::vector<ServiceComponentRecord *> Components() const {
    return Records<ServiceComponentRecord>(anchor_->ComponentListHead);
  }

  // PLUGSET with copies of the session anchor's lists.
  void BuildPlugSet() {
    HMTX mutex = NULL_HMTX;
    // Asks for a set of 200000 with a first block the size of PlugSetHeader, whose handle comes
    // back in header_.
    ASSERT_EQ(xcsCreateSharedMemSet(qm_, "PLUGSET", kPlugSetClass, 200000, sizeof(PlugSetHeader),
                                    static_cast<MemBlockOptions>(9), &plugSet_, &header_, &mutex),
              0u);
    PlugSetHeader *h = Header();
    std::memcpy(h->StrucId, zfpPLUG_SET_HEADER_EYE, 4);
    std::strcpy(h->Prefix, root().c_str());
    // Copy() writes a head only when there is a record, so the heads must be null first for an
    // empty list to end properly.
    h->ServiceListHead = h->ComponentListHead = NULL_HSHMEMB;
    h->NameServiceData = h->AuthorizationServiceData = h->UserIdentifierServiceData = NULL_HSHMEMB;
    Copy(Services(), &h->ServiceListHead);
    Copy(Components(), &h->ComponentListHead);
  }
  PlugSetHeader *Header() const {
    // Converts the handle anew at each call, so it needs a set built by BuildPlugSet().
    void *address = nullptr;
    EXPECT_EQ(xcsHSHMEMBtoPTRFn(&header_, &address), 0u);
    return static_cast<PlugSetHeader *>(address);
  }
  // Reads the stanzas and builds PLUGSET from them.
  void Configure(const std::string &text) {
    // A failed read ends the function here, and PLUGSET is not built.
    ASSERT_EQ(ReadQmIni(text), 0u);
    BuildPlugSet();
  }
  // Started for the whole queue manager; ended by TearDown unless the test does.
  ReturnCode StartGlobal(const char *service, uint32_t version, ServiceAnchor **anchor, HSHMEMB *data) {
    // The entry is made before the start, so TearDown finds the anchor even if the start fails
    // half way. The caller gets copies of the anchor and the handle. A test that ends the service
    // itself must pass the members of global_.back(); clearing its own copies would make TearDown
    // end the service a second time.
    global_.emplace_back(nullptr, NULL_HSHMEMB);
    ReturnCode rc = zfp_ss_start_service_global(qm_, qmName_, plugSet_, header_, root().c_str(), service, version,
                                                &global_.back().first, &global_.back().second);
    *anchor = global_.back().first;
    *data = global_.back().second;
    return rc;
  }

  SubpoolHandle mini_{};
  SubpoolHandle qm_{};
  SessionAnchor *anchor_ = nullptr;
  HSHMEMS plugSet_ = NULL_HSHMEMS;
  HSHMEMB header_ = NULL_HSHMEMB;
  // One entry per StartGlobal() call, the latest at the back, including starts that failed or
  // found nothing configured.
  std::vector<std::pair<ServiceAnchor *, HSHMEMB>> global_;
  char qmName_[49];

 private:
  // Appends through a pointer to the last handle, first the head and then the Next of the newest
  // copy, so the order is kept without a special case for the first record.
  template <typename Record>
  void Copy(const std::vector<Record *> &records, HSHMEMB *head) {
    HSHMEMB *link = head;
    for (const Record *r : records) {
      HSHMEMB block = NULL_HSHMEMB;
      ASSERT_EQ(xcsAllocateMemBlock(plugSet_, sizeof(Record), static_cast<MemBlockOptions>(1), &block, nullptr),
                0u);
      void *address = nullptr;
      ASSERT_EQ(xcsHSHMEMBtoPTRFn(&block, &address), 0u);
      std::memcpy(address, r, sizeof(Record));
      // The copied Next still leads to the session anchor's own list. Clearing it ends the new
      // chain here until another record is linked.
      static_cast<Record *>(address)->Next = NULL_HSHMEMB;
      *link = block;
      link = &static_cast<Record *>(address)->Next;
    }
  }
};

// A service made in this process from components given directly.
inline ServiceAnchor *MakeService(SubpoolHandle subpool, const char *name, uint32_t entryPoints,
                                  const std::string &letters, uint32_t version, const char *qmName) {
  // The components get no data block and are started with the process option. The order of the
  // letters is the order of the walk, and the first component that cannot be added makes the
  // result null. The caller has to end the service, or store it in zfpPlugProcess for TearDown to
  // do so.
  ServiceAnchor *anchor = nullptr;
  if (zfp_ss_create_service(name, entryPoints, &anchor) != 0) return nullptr;
  for (char letter : letters) {
    const std::string component = std::string("component.") + letter;
    if (zfp_ss_add_component(subpool, anchor, qmName, version, ComponentPath(letter).c_str(), component.c_str(), 0,
                             nullptr, zfpOPTIONS_PROCESS) != 0)
      return nullptr;
  }
  return anchor;
}

}  // namespace kjmtest

#endif
