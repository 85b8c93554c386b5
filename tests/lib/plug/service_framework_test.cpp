// Starting, walking and ending installable services: components loaded from
// their modules and filled through KJZEP, their data slices, refused
// components, and a globally started service seen from another process.
#include <dlfcn.h>
#include <sys/wait.h>

#include <cstring>

#include "plug_fixture.h"

namespace {

using kjmtest::Control;
using kjmtest::ServiceStanzas;

// Adds two ways to look at a result: the error logs, and the names of the components that were
// kept.
class ServiceFramework : public kjmtest::PlugTest {
 protected:
  std::string Logs() const {
    // Joins the general log and the queue manager's own, so a test need not know which of the two
    // a message went to.
    return kjmtest::ReadFile(path("errors/AKJERR01.LOG")) +
           kjmtest::ReadFile(path(std::string("qmgrs/") + kjmtest::kPlugQM + "/errors/AKJERR01.LOG"));
  }
  static std::vector<std::string> Names(ServiceAnchor *anchor) {
    std::vector<std::string> names;
    EntryPointVector *epv = nullptr;
    // The vector pointer is itself the position of the walk. A return code other than 0 ends the
    // loop, so a service without components gives an empty list.
    for (ReturnCode rc = zfp_ss_getfirst_component(anchor, &epv); rc == 0; rc = zfp_ss_getnext_component(anchor, &epv))
      names.emplace_back(epv->Name, strnlen(epv->Name, zfpNAME_LENGTH));
    return names;
  }
};

TEST_F(ServiceFramework, DataSlicesFollowStanzaOrderInOneBlock) {
  TestComponentControl *a = Control('a'), *b = Control('b'), *c = Control('c');
  ASSERT_TRUE(a && b && c);
  // The two fill bytes differ, so a slice that starts or ends in the wrong place shows up in the
  // byte check below. b has no data and needs none.
  a->fill = 0xAA;
  c->fill = 0xCC;
  Configure(ServiceStanzas("AuthorizationService", 9, {{'a', 256}, {'b', 0}, {'c', 64}}));
  ServiceAnchor *service = nullptr;
  HSHMEMB data = NULL_HSHMEMB;
  ASSERT_EQ(StartGlobal(zfpAUTHORIZATION_SERVICE, 2, &service, &data), 0u);
  ASSERT_NE(service, nullptr);
  void *base = nullptr;
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&data, &base), 0u);
  ASSERT_NE(base, nullptr);

  // Offsets are the sums of the sizes before: a starts at 0, b has size 0 and gets a null pointer,
  // and c starts at 256 + 0 = 256.
  EXPECT_EQ(a->initData, base);
  EXPECT_EQ(b->initData, nullptr);
  EXPECT_EQ(c->initData, static_cast<char *>(base) + 256);
  EXPECT_EQ(a->dataSize, 256);
  EXPECT_EQ(b->dataSize, 0);
  EXPECT_EQ(c->dataSize, 64);
  for (TestComponentControl *t : {a, b, c}) {
    EXPECT_EQ(t->initCalls, 1);
    EXPECT_EQ(t->initOptions, zfpOPTIONS_GLOBAL);
    EXPECT_EQ(t->requestedVersion, 2);
    EXPECT_STREQ(t->initQM, qmName_);
  }
  // The slices are the block's 320 bytes, one after the other.
  const auto *bytes = static_cast<const uint8_t *>(base);
  // Bytes 0 to 255 were written by a and 256 to 319 by c. The streamed index tells which byte
  // differs.
  for (int i = 0; i < 320; ++i) ASSERT_EQ(bytes[i], i < 256 ? 0xAA : 0xCC) << i;

  EXPECT_EQ(Names(service), (std::vector<std::string>{"component.a", "component.b", "component.c"}));
  EntryPointVector *epv = nullptr;
  ASSERT_EQ(zfp_ss_getfirst_component(service, &epv), 0u);
  EXPECT_EQ(std::memcmp(epv->StrucId, "ZFEP", 4), 0);
  EXPECT_EQ(epv->Owner, service);
  EXPECT_EQ(epv->Version, 2u);
  // Nine entry points mean the slots 0 to 8; the test component fills 0 to 7 for this service.
  EXPECT_EQ(service->EntryPoints, 9u);
  for (uint32_t id = 0; id < 8; ++id) EXPECT_NE(epv->Slots[id], nullptr) << id;
  EXPECT_EQ(epv->Slots[8], nullptr);  // offered by nobody
}

// The same refusal has two outcomes: a global start reports a failure, while a process start
// succeeds with the components that are left.
TEST_F(ServiceFramework, RefusedComponentStopsAGlobalStartAndIsLeftOutOfAProcessStart) {
  TestComponentControl *a = Control('a'), *b = Control('b');
  ASSERT_TRUE(a && b);
  Configure(ServiceStanzas("AuthorizationService", 9, {{'a', 0}, {'b', 0}}));
  struct {
    const char *name;
    int32_t version, compCode;
  } rows[] = {{"version 3 when 2 was asked", 3, 0}, {"CompCode 2", 0, 2}};
  // In the first row b claims version 3 and succeeds otherwise. In the second, answerVersion 0
  // makes it echo the version asked for, so the completion code alone is the cause of the refusal.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    b->answerVersion = row.version;
    b->initCompCode = row.compCode;
    b->initReason = row.compCode != 0 ? 2286 : 0;
    ServiceAnchor *service = nullptr;
    HSHMEMB data = NULL_HSHMEMB;
    EXPECT_EQ(StartGlobal(zfpAUTHORIZATION_SERVICE, 2, &service, &data), zrcF_GLOBAL_START_FAILED);
    // The failed start still returns an anchor holding the component added before the refusal.
    EXPECT_EQ(Names(service), std::vector<std::string>{"component.a"});
    // Ended inside the loop, so the next row starts afresh. Passing the members of global_.back()
    // clears them, and TearDown then leaves them alone.
    EXPECT_EQ(zfp_ss_delete_service_global(qmName_, plugSet_, &global_.back().first, &global_.back().second), 0u);

    // Starts from the same PLUGSET, but without a data block to share.
    ASSERT_EQ(zfp_ss_start_service_process(qm_, qmName_, header_, nullptr, zfpAUTHORIZATION_SERVICE, 2,
                                           &zfpPlugProcess.AuthorizationService, NULL_HSHMEMB),
              0u);
    EXPECT_EQ(Names(zfpPlugProcess.AuthorizationService), std::vector<std::string>{"component.a"});
    EXPECT_EQ(zfp_ss_delete_service_process(qmName_, &zfpPlugProcess.AuthorizationService), 0u);
  }
  // Looked up after both rows. The second text has the codes of the second row, so the log must
  // carry what the component answered.
  EXPECT_NE(Logs().find("component.b"), std::string::npos);
  EXPECT_NE(Logs().find("CompCode = 2, Reason = 2286"), std::string::npos);
}

// The reader accepts the value 1 and keeps the record; it is the start that refuses it.
TEST_F(ServiceFramework, ServiceOfOneEntryPointIsKeptButCannotStart) {
  Configure(ServiceStanzas("AuthorizationService", 1, {{'a', 16}}));
  ASSERT_EQ(Services().size(), 1u);
  EXPECT_EQ(Services()[0]->EntryPoints, 1u);
  ServiceAnchor *service = nullptr;
  // The process start passes the precise code on, while the global start below turns the same
  // cause into its general failure.
  EXPECT_EQ(zfp_ss_start_service_process(qm_, qmName_, header_, nullptr, zfpAUTHORIZATION_SERVICE, 2, &service,
                                         NULL_HSHMEMB),
            zrcF_BAD_PARAMETER);
  EXPECT_EQ(service, nullptr);
  HSHMEMB data = NULL_HSHMEMB;
  EXPECT_EQ(StartGlobal(zfpAUTHORIZATION_SERVICE, 2, &service, &data), zrcF_GLOBAL_START_FAILED);
  EXPECT_EQ(service, nullptr);
  // With a null anchor the caller could not end the service, so the start must not leave a data
  // block behind.
  EXPECT_EQ(data.Set.Valid, 0u);  // no anchor to end it with: no block either

  // A service qm.ini does not name is simply not configured.
  EXPECT_EQ(StartGlobal(zfpNAME_SERVICE, 1, &service, &data), 0u);
  EXPECT_EQ(service, nullptr);
  EXPECT_EQ(data.Set.Valid, 0u);
}

// Unlike a component that refuses to start, one whose module cannot be loaded does not fail a
// global start.
TEST_F(ServiceFramework, ComponentWhoseModuleCannotBeLoadedIsLeftOut) {
  ASSERT_NE(Control('a'), nullptr);
  // The extra stanza is written by hand because ServiceStanzas builds module paths from a letter.
  // The path lies in the test's own data root, where no such file is made.
  Configure(ServiceStanzas("NameService", 5, {{'a', 16}}) +
            "ServiceComponent:\n   Service=NameService\n   Name=component.missing\n   Module=" + path("no-such-module") +
            "\n   ComponentDataSize=8\n");
  ServiceAnchor *service = nullptr;
  HSHMEMB data = NULL_HSHMEMB;
  ASSERT_EQ(StartGlobal(zfpNAME_SERVICE, 1, &service, &data), 0u);
  EXPECT_EQ(Names(service), std::vector<std::string>{"component.a"});
  // The log must name both the component and the module, so that the wrong stanza can be found.
  EXPECT_NE(Logs().find("component.missing"), std::string::npos);
  EXPECT_NE(Logs().find("no-such-module"), std::string::npos);
}

TEST_F(ServiceFramework, FaultInsideAComponentFailsTheStartNotTheProcess) {
  TestComponentControl *a = Control('a');
  ASSERT_NE(a, nullptr);
  AllowFfst("XC130004");  // the trapped fault
  // Faults in init() before it registers an entry point.
  a->fault = 1;
  Configure(ServiceStanzas("AuthorizationService", 9, {{'a', 0}}));
  ServiceAnchor *service = nullptr;
  // First the steps one by one, to see the code of the failed component itself; the global start
  // at the end gives its general failure for the same fault.
  EXPECT_EQ(zfp_ss_create_service(zfpAUTHORIZATION_SERVICE, 9, &service), 0u);
  EXPECT_EQ(zfp_ss_add_component(qm_, service, qmName_, 2, kjmtest::ComponentPath('a').c_str(), "component.a", 0,
                                 nullptr, zfpOPTIONS_PROCESS),
            zrcF_UNEXPECTED);
  // The faulting component must not stay in the chain, but the anchor made before it is still
  // there and has to be ended.
  EXPECT_EQ(Names(service), std::vector<std::string>{});
  EXPECT_EQ(zfp_ss_delete_service_process(qmName_, &service), 0u);
  HSHMEMB data = NULL_HSHMEMB;
  EXPECT_EQ(StartGlobal(zfpAUTHORIZATION_SERVICE, 2, &service, &data), zrcF_GLOBAL_START_FAILED);
}

TEST_F(ServiceFramework, EndingTerminatesEachComponentAndUnloadsItsModule) {
  TestComponentControl *a = Control('a'), *b = Control('b');
  ASSERT_TRUE(a && b);
  // b is told not to register its termination, to show that ending a service does without it. The
  // setting also holds for the second start below.
  b->skipSlots = 1u << zfpFUNCTION_TERM;
  Configure(ServiceStanzas("AuthorizationService", 9, {{'a', 32}, {'b', 0}}));
  ServiceAnchor *service = nullptr;
  HSHMEMB data = NULL_HSHMEMB;
  ASSERT_EQ(StartGlobal(zfpAUTHORIZATION_SERVICE, 2, &service, &data), 0u);
  int32_t count = 0;
  (void)xcsQueryModuleTable(kjmtest::ComponentPath('a').c_str(), &count);
  // The table counts the framework's own loads. The reference held by Control() is not in it,
  // which is why the count can fall to 0 while the control block stays readable.
  EXPECT_EQ(count, 1);

  // Given the addresses of the entry in global_, so the cleared values checked next are the ones
  // TearDown will see.
  ASSERT_EQ(zfp_ss_delete_service_global(qmName_, plugSet_, &global_.back().first, &global_.back().second), 0u);
  EXPECT_EQ(global_.back().first, nullptr);
  EXPECT_EQ(global_.back().second.Set.Valid, 0u);
  EXPECT_EQ(a->termCalls, 1);
  EXPECT_EQ(a->termOptions, zfpOPTIONS_GLOBAL);
  // The component gets the same slice at its end as at its start.
  EXPECT_EQ(a->termData, a->initData);
  EXPECT_EQ(b->termCalls, 0);  // no termination slot: unloaded without a call
  (void)xcsQueryModuleTable(kjmtest::ComponentPath('a').c_str(), &count);
  EXPECT_EQ(count, 0);
  (void)xcsQueryModuleTable(kjmtest::ComponentPath('b').c_str(), &count);
  EXPECT_EQ(count, 0);

  // A failed termination is reported and the end goes on.
  ExpectFfst("ZF010009");
  // Set after the global service has ended, so it affects the process start and its end that
  // follow. term() then answers 2 with the termination reason.
  a->termCompCode = 2;
  ASSERT_EQ(zfp_ss_start_service_process(qm_, qmName_, header_, nullptr, zfpAUTHORIZATION_SERVICE, 2,
                                         &zfpPlugProcess.AuthorizationService, NULL_HSHMEMB),
            0u);
  // The component's failure does not reach the caller: the result is 0, the anchor is cleared and
  // the module is unloaded.
  EXPECT_EQ(zfp_ss_delete_service_process(qmName_, &zfpPlugProcess.AuthorizationService), 0u);
  EXPECT_EQ(zfpPlugProcess.AuthorizationService, nullptr);
  // The count runs on from the global end above, 1 + 1 = 2.
  EXPECT_EQ(a->termCalls, 2);
  EXPECT_EQ(a->termOptions, zfpOPTIONS_PROCESS);
  (void)xcsQueryModuleTable(kjmtest::ComponentPath('a').c_str(), &count);
  EXPECT_EQ(count, 0);
}

TEST_F(ServiceFramework, FaultInsideATerminationStillEndsTheOtherComponentsAndFreesTheBlock) {
  TestComponentControl *a = Control('a'), *b = Control('b');
  ASSERT_TRUE(a && b);
  AllowFfst("XC130004");  // the trapped fault
  Configure(ServiceStanzas("AuthorizationService", 9, {{'a', 32}, {'b', 0}}));
  ServiceAnchor *service = nullptr;
  HSHMEMB data = NULL_HSHMEMB;
  ASSERT_EQ(StartGlobal(zfpAUTHORIZATION_SERVICE, 2, &service, &data), 0u);
  // Set once the service runs; term() is the place that looks for this value.
  a->fault = 3;
  // A fault does reach the caller, unlike a plain failed termination, but the clean-up is still
  // carried through to the end.
  EXPECT_EQ(zfp_ss_delete_service_global(qmName_, plugSet_, &global_.back().first, &global_.back().second),
            zrcF_UNEXPECTED);
  a->fault = 0;
  EXPECT_EQ(global_.back().first, nullptr);
  EXPECT_EQ(global_.back().second.Set.Valid, 0u);
  // term() counts before it faults, so a shows one call. The call to b proves that the walk went
  // on past the fault.
  EXPECT_EQ(a->termCalls, 1);
  EXPECT_EQ(b->termCalls, 1);
  // Starts at -1, so the 0 checked below must have been written by the query.
  int32_t count = -1;
  (void)xcsQueryModuleTable(kjmtest::ComponentPath('b').c_str(), &count);
  EXPECT_EQ(count, 0);
}

TEST_F(ServiceFramework, RegistrationFillsOnlyTheServicesSlots) {
  TestComponentControl *a = Control('a');
  ASSERT_NE(a, nullptr);
  struct {
    int32_t id, compCode, reason;
  } rows[] = {{8, 0, 0}, {9, 2, 2281}, {-1 - 0x7FFFFFFF, 2, 2281}};
  a->registerExtra = 1;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.id);
    a->extraId = row.id;
    // A value KJZEP is not expected to give, so codes left over from the row before cannot pass
    // for an answer.
    a->zepCompCode = a->zepReason = -1;
    // Succeeds in all three rows: the refused extra registration is recorded in the control block
    // and does not fail init().
    ServiceAnchor *service = kjmtest::MakeService(qm_, zfpAUTHORIZATION_SERVICE, 9, "a", 2, qmName_);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(a->zepCompCode, row.compCode);
    EXPECT_EQ(a->zepReason, row.reason);
    // Slot 8 is filled in the first row alone, so the refused ids did not end up there either.
    EXPECT_EQ(service->First->Slots[8] != nullptr, row.id == 8);
    EXPECT_EQ(zfp_ss_delete_service_process(qmName_, &service), 0u);
  }
  // A handle that is not a component's vector.
  auto *zep = reinterpret_cast<void (*)(EntryPointVector *, int32_t, zfpEntryPoint, int32_t *, int32_t *)>(
      dlsym(RTLD_DEFAULT, "KJZEP"));
  ASSERT_NE(zep, nullptr);
  ServiceAnchor *service = nullptr;
  ASSERT_EQ(zfp_ss_create_service(zfpNAME_SERVICE, 5, &service), 0u);
  int32_t cc = 0, reason = 0;
  // The anchor is readable memory but not an entry point vector, so it must be refused by its
  // contents and not by a null check.
  zep(reinterpret_cast<EntryPointVector *>(service), 0, nullptr, &cc, &reason);
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(reason, 2280);
  EXPECT_EQ(zfp_ss_delete_service_process(qmName_, &service), 0u);
}

// Two walks over the same service at once; the position lives in the caller's pointer and not in
// the anchor.
TEST_F(ServiceFramework, EachWalkKeepsItsOwnCursor) {
  ServiceAnchor *service = kjmtest::MakeService(qm_, zfpNAME_SERVICE, 5, "ab", 1, qmName_);
  ASSERT_NE(service, nullptr);
  EntryPointVector *one = nullptr, *two = nullptr;
  ASSERT_EQ(zfp_ss_getfirst_component(service, &one), 0u);
  ASSERT_EQ(zfp_ss_getfirst_component(service, &two), 0u);
  // Moves the second walk to b while the first stays at a. If the anchor held the position, the
  // first walk's next step would go past b.
  ASSERT_EQ(zfp_ss_getnext_component(service, &two), 0u);
  // The second walk's steps leave the first where it was.
  ASSERT_EQ(zfp_ss_getnext_component(service, &one), 0u);
  EXPECT_EQ(one, two);
  EXPECT_EQ(std::string(one->Name), "component.b");
  // At the end the pointer is cleared, so a finished walk does not leave the last component in the
  // caller's hands.
  EXPECT_EQ(zfp_ss_getnext_component(service, &one), zrcF_NOT_FOUND);
  EXPECT_EQ(one, nullptr);
  EXPECT_EQ(zfp_ss_delete_service_process(qmName_, &service), 0u);

  ASSERT_EQ(zfp_ss_create_service(zfpNAME_SERVICE, 5, &service), 0u);
  // An empty service gives the same code and null pointer as the end of a walk.
  EXPECT_EQ(zfp_ss_getfirst_component(service, &one), zrcF_NOT_FOUND);
  EXPECT_EQ(one, nullptr);
  // The walks report a bad anchor, one report for the first step and another for the next.
  ExpectFfst("ZF013011");
  ExpectFfst("ZF014012");
  char bad[sizeof(ServiceAnchor)] = "XXXX";
  // A bad anchor must not look like an empty service, so the code differs from not found;
  // otherwise loops such as Names() could not tell the two apart.
  EXPECT_EQ(zfp_ss_getfirst_component(reinterpret_cast<ServiceAnchor *>(bad), &one), krcE_UNEXPECTED_ERROR);
  EXPECT_EQ(zfp_ss_getnext_component(reinterpret_cast<ServiceAnchor *>(bad), &one), krcE_UNEXPECTED_ERROR);
  EXPECT_EQ(zfp_ss_delete_service_process(qmName_, &service), 0u);
}

// In a child: joins the queue manager of the root in argv[1], starts the
// authorization service for itself from PLUGSET and asks it once.
KJM_CHILD(process_start) {
  // Each failure returns a number of its own, 10 to 19 in the order of the steps. The parent
  // prints the wait status, and its exit code tells which step failed.
  SubpoolHandle subpool{};
  if (xcsInitialize(xcsINIT_CONNECT, zslMAIN_SUBPOOL_ATTRIBUTES, kjmtest::kPlugQM, argv[1], &subpool) != 0) return 10;
  HSHMEMS set = NULL_HSHMEMS, plugSet = NULL_HSHMEMS;
  HSHMEMB control = NULL_HSHMEMB, header = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  void *address = nullptr;
  // The session set comes first: its first block is the session anchor, from which the queue
  // manager's padded name is taken below.
  if (xcsConnectSharedMem(subpool, zslSESSION_SET_NAME, zslSESSION_SET_CLASS, &set, &control, &mutex) != 0 ||
      xcsHSHMEMBtoPTRFn(&control, &address) != 0)
    return 11;
  labpSessionAnchor = static_cast<SessionAnchor *>(address);
  // Finds PLUGSET by the name and class that BuildPlugSet() used in the parent.
  if (xcsConnectSharedMem(subpool, "PLUGSET", kjmtest::kPlugSetClass, &plugSet, &header, &mutex) != 0 ||
      xcsHSHMEMBtoPTRFn(&header, &address) != 0)
    return 12;
  const auto *h = static_cast<const PlugSetHeader *>(address);
  // The control block lies in this process's own memory, so settings made here do not reach the
  // parent's component. The data block is what the two share.
  TestComponentControl *a = Control('a');
  if (a == nullptr) return 13;
  a->fill = 0x77;  // after it has looked at what the controller's component left
  // init() does not use these two; they are the answer to the authority check made below.
  a->compCode = 2;
  a->reason = KJRC_NOT_AUTHORIZED;
  // The last argument is the handle the parent put into the header; through it the component gets
  // the existing block instead of none.
  if (zfp_ss_start_service_process(subpool, labpSessionAnchor->QMName, header, nullptr, zfpAUTHORIZATION_SERVICE, 2,
                                   &zfpPlugProcess.AuthorizationService, h->AuthorizationServiceData) != 0 ||
      zfpPlugProcess.AuthorizationService == nullptr)
    return 14;
  // The size 16 is known here from the component's record in PLUGSET, since this process has not
  // read qm.ini.
  if (a->initOptions != zfpOPTIONS_PROCESS || a->dataSize != 16) return 15;
  // These are the first 8 bytes, saved by init() before its own fill. The value 0x5A was written
  // by the parent's component at the global start.
  for (uint8_t byte : a->dataSeen)
    if (byte != 0x5A) return 16;
  // An array and not a literal, because the entity holds a pointer to characters that may be
  // changed.
  char user[] = "app";
  EntityData entity{{'Z', 'E', 'D', ' '}, 1, user, nullptr, {}};
  // The component's completion code 2 with its not-authorized reason must come out as the caller's
  // own code.
  if (gpiCheckObjectAuthority(nullptr, nullptr, &entity, "Q1", 0x10001, 0x10) != lrcE_NOT_AUTHORIZED) return 17;
  // Slot 2 is the check, so one call means the question went to the component once.
  if (a->calls[2] != 1 || std::strncmp(a->qmName, kjmtest::kPlugQM, std::strlen(kjmtest::kPlugQM)) != 0) return 18;
  // Ends this process's service. The shared block must outlive it, since the parent reads it
  // afterwards.
  if (zfp_ss_delete_service_process(labpSessionAnchor->QMName, &zfpPlugProcess.AuthorizationService) != 0 ||
      a->termCalls != 1)
    return 19;
  (void)xcsDisconnectSharedMem(plugSet);
  (void)xcsDisconnectSharedMem(set);
  // The address belongs to the set just disconnected and must not be used again.
  labpSessionAnchor = nullptr;
  // Leaves without destroying the subpool, which the parent still uses after the child has ended.
  xcsTerminate(subpool, xcsTERM_NO_SUBPOOL);
  return 0;
}

TEST_F(ServiceFramework, GlobalStartIsSeenFromAnotherProcess) {
  TestComponentControl *a = Control('a');
  ASSERT_NE(a, nullptr);
  // The mark the child looks for; the child's component replaces it with 0x77.
  a->fill = 0x5A;
  Configure(ServiceStanzas("AuthorizationService", 9, {{'a', 16}}));
  ServiceAnchor *service = nullptr;
  HSHMEMB data = NULL_HSHMEMB;
  ASSERT_EQ(StartGlobal(zfpAUTHORIZATION_SERVICE, 2, &service, &data), 0u);
  // StartGlobal() gives the handle to its caller alone, so it has to be put into PLUGSET before
  // the child starts and reads it there.
  Header()->AuthorizationServiceData = data;

  kjmtest::Child child = kjmtest::Child::Start("process_start", {root()});
  const int status = child.Wait();
  // A child ended by a signal has no exit code, so a normal exit is asked for first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with " << status;
  void *base = nullptr;
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&data, &base), 0u);
  // The first and last byte of the 16-byte slice; both changed, so the two processes work on the
  // same memory.
  EXPECT_EQ(static_cast<uint8_t *>(base)[0], 0x77);   // the other process's component wrote here
  EXPECT_EQ(static_cast<uint8_t *>(base)[15], 0x77);
  // These counts belong to the parent's copy of the component. The child's start and check show in
  // the child's copy, so here init() stays at 1 and the check at 0.
  EXPECT_EQ(a->initCalls, 1);  // this process's component was not asked again
  EXPECT_EQ(a->calls[2], 0);
}

}  // namespace
