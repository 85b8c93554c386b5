// The execution controller's resources: what creation makes and records,
// the tuning limits as the queue manager's processes see them, the services
// set, and the clean-up that removes everything, across processes where
// other processes take part.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "async_process_slots.h"
#include "controller_fixture.h"
#include "control_blocks.h"
#include "ipc_packets.h"
#include "ipc_sets.h"
#include "mutex_semaphores.h"
#include "plug_services.h"
#include "shared_memory_sets.h"
#include "test_component.h"
#include "threads.h"

namespace {

using kjmtest::ControllerTest;

// A complete creation leaves exactly these flags in the anchor. The tests compare for equality, so
// a resource flag added to creation must be added here too. A failed service start is expected to
// leave this value without zxcRES_SERVICES.
constexpr uint32_t kAllResources = zxcRES_IPC_SUBPOOL | zxcRES_PROCESS_ANCHOR | zxcRES_IPCC_SET | zxcRES_EC_LINK |
                                   zxcRES_CONN_MUTEX | zxcRES_SERVICES | zxcRES_AGENT_MUTEX |
                                   zxcRES_FAST_PATH_MUTEX | zxcRES_IPCC_PRIMARY_SET;

// Turns a shared memory handle into an address in this process, or nullptr if the conversion
// fails. The cast to T is unchecked: the caller must name the type the block really holds.
template <typename T>
T *At(const HSHMEMB &h) {
  void *p = nullptr;
  return xcsHSHMEMBtoPTRFn(&h, &p) == 0 ? static_cast<T *>(p) : nullptr;
}

IpcLink *Link(const HSHMEMB &h) { return At<IpcLink>(h); }

// The letter 'a' gives kjm_test_component_a.so in the component directory. Control() and Service()
// both build the path here, so the test and the queue manager load the same module.
std::string ComponentPath(char letter) {
  return std::string(KJM_TEST_COMPONENT_DIR) + "/kjm_test_component_" + letter + ".so";
}

TestComponentControl *Control(char letter) {
  // Opening a path that is already loaded yields the same module, so the control block returned is
  // the one the running service writes to. The handle is kept open, which keeps the module and its
  // counters in place from one test to the next.
  void *module = dlopen(ComponentPath(letter).c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (module == nullptr) return nullptr;
  auto *fn = reinterpret_cast<TestComponentControlFunction>(dlsym(module, "TestComponentControlBlock"));
  return fn != nullptr ? fn() : nullptr;
}

// Writes a Service stanza and its ServiceComponent stanza, tied together by the repeated service
// name. With letter 'b' and size 0, the component is named component.b and has
// ComponentDataSize=0.
std::string Service(const std::string &name, char letter, int dataSize) {
  return "Service:\n   Name=" + name + "\n   EntryPoints=9\nServiceComponent:\n   Service=" + name +
         "\n   Name=component." + letter + "\n   Module=" + ComponentPath(letter) +
         "\n   ComponentDataSize=" + std::to_string(dataSize) + "\n";
}

// Looks for a set by connecting to it. A process that is already connected gets a warning code,
// which counts as found as well; any other code gives false, whatever its cause.
bool SetExists(SubpoolHandle subpool, const char *name) {
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  const ReturnCode rc = xcsConnectSharedMem(subpool, name, 3, &set, &control, &mutex);
  if (rc == 0 || rc == xecS_W_ALREADY_CONNECTED) {
    xcsDisconnectSharedMem(set);
    return true;
  }
  return false;
}

TEST_F(ControllerTest, CreatesEveryResourceAndTheCleanUpRemovesThemAll) {
  WriteQmIni("");
  ASSERT_EQ(Create("QMDEFAULT"), 0u);
  ASSERT_NE(ec_, nullptr);
  SessionAnchor *a = Anchor();
  EXPECT_EQ(labpSessionAnchor, a);
  EXPECT_EQ(std::memcmp(a->StrucId, "LSAB", 4), 0);
  EXPECT_EQ(a->Status.Status, zapSTATUS_STARTING);
  EXPECT_EQ(std::memcmp(ec_->StrucId, "ZXEA", 4), 0);
  EXPECT_EQ(ec_->ResourceFlags, kAllResources);
  EXPECT_EQ(ec_->ECPid, getpid());
  EXPECT_EQ(ec_->DeferredStopMode, zxcSTOP_NONE);
  EXPECT_STREQ(ec_->DefaultQMName, "QMDEFAULT");
  EXPECT_STREQ(ec_->Prefix, root().c_str());
  EXPECT_TRUE(xstEqualHSHMEMS(ec_->SessionSet, a->Set));

  // The controller's context and its process anchor's: the main subpool
  // first, the IPC subpool last.
  ASSERT_NE(labpProcessAnchor, nullptr);
  EXPECT_TRUE(xstEqualHSHMEMB(ec_->ProcessAnchorBlock, labpProcessAnchor->Self));
  const DapContext context = zxcECContext(ec_);
  EXPECT_EQ(context.Subpool.Shmid, main_.Shmid);
  EXPECT_EQ(context.Subpool2.Shmid, ec_->IPCSubpool.Shmid);
  EXPECT_EQ(context.Options, 7u);
  EXPECT_EQ(std::memcmp(labpProcessAnchor->Context, ec_->ECContext, sizeof(DapContext)), 0);
  EXPECT_STREQ(xihQueryThreadEntry()->QMName, kjmtest::kControllerQM);

  // The three mutexes are there to be taken.
  for (const HMTX *m : {&ec_->ConnMutex, &ec_->AgentMutex, &ec_->FastPathMutex}) {
    // Each mutex is released straight after it is taken, so the test holds none of them when the
    // clean-up runs.
    EXPECT_EQ(xcsRequestMutexSem(*m, 0), 0u);
    EXPECT_EQ(xcsReleaseMutexSem(*m), 0u);
  }
  // The controller's link receives on "IPCCPSet" with the heartbeat as its timeout.
  IpcLink *link = Link(ec_->ECLink);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Kind, zcpLINK_SERVER);
  EXPECT_EQ(link->DefaultTimeout, 10);
  // The same header handle shows that the link belongs to the primary set and not to "IPCCSet".
  EXPECT_TRUE(xstEqualHSHMEMB(link->Header, ec_->IpccPrimarySet.Header));
  // PLUGSET, even without a configured service.
  auto *plug = At<PlugSetHeader>(a->PlugSetHeader);
  ASSERT_NE(plug, nullptr);
  EXPECT_EQ(std::memcmp(plug->StrucId, "ZFPS", 4), 0);
  EXPECT_STREQ(plug->Prefix, root().c_str());
  // A handle whose Set.Valid is 0 stands for no block: here an empty list, elsewhere the end of a
  // chain or a component without data.
  EXPECT_EQ(plug->ServiceListHead.Set.Valid, 0u);

  // Without a TuningParameters key, each word has its default.
  EXPECT_EQ(Word(zutTUNING_EC_HEARTBEAT_LEN), 10u);
  EXPECT_EQ(Word(zutTUNING_IPCC_SEND_SIZE), 8192u);
  EXPECT_EQ(Word(zutTUNING_IPCC_INIT_SET_SIZE), 100000u);
  EXPECT_EQ(Word(zutTUNING_IPCC_EXTENSION_SIZE), 1100000u);
  EXPECT_EQ(Word(zutTUNING_CLWL_MAX_CALLS), 100u);
  EXPECT_EQ(Word(zutTUNING_EC_END_PAUSE_LEN), 1u);
  EXPECT_EQ(Word(zutTUNING_EC_PLUG_MEM_SET_SIZE), 4096u);

  // The three sets are looked up while their subpool still exists. After the clean-up the failing
  // connect to the subpool itself, at the end of this test, covers them all.
  const SubpoolHandle ipc = ec_->IPCSubpool;
  EXPECT_TRUE(SetExists(ipc, "IPCCSet") && SetExists(ipc, "IPCCPSet") && SetExists(ipc, "PLUGSET"));
  CleanUp();
  EXPECT_EQ(labpSessionAnchor, nullptr);
  EXPECT_EQ(labpProcessAnchor, nullptr);
  EXPECT_FALSE(SetExists(main_, "zutSESSANC"));
  // The IPC subpool went with the controller's last hold on it; the harness
  // finds no System V object of either subpool left.
  SubpoolHandle again{};
  EXPECT_NE(xcsInitialize(xcsINIT_CONNECT, zslIPCC_SUBPOOL_ATTRIBUTES, "QM1/@ipcc", root().c_str(), &again), 0u);
}

// A limited value need not be a ceiling: 50000 for IPCCInitSetSize becomes 40000 and 90000 for
// IPCCExtensionSize becomes 80000, although the defaults, 100000 and 1100000, are larger than
// both.
TEST_F(ControllerTest, QmIniTuningValuesAreLimitedForEveryProcess) {
  WriteQmIni("", "   ECHeartBeatLen=13\n   IPCCInitSetSize=50000\n   IPCCExtensionSize=90000\n"
                 "   IPCCECPrimSetSize=9999999\n   AgentClassLimit1=(70,10,0)\n   ApplHeartBeatLen=1000\n");
  ASSERT_EQ(Create(), 0u);
  EXPECT_EQ(Word(zutTUNING_EC_HEARTBEAT_LEN), 10u);
  EXPECT_EQ(Word(zutTUNING_IPCC_INIT_SET_SIZE), 40000u);
  EXPECT_EQ(Word(zutTUNING_IPCC_EXTENSION_SIZE), 80000u);
  EXPECT_EQ(Word(zutTUNING_IPCC_EC_PRIM_SET_SIZE), 1000000u);
  EXPECT_EQ(Word(zutTUNING_APPL_HEARTBEAT_LEN), 600u);
  // The three values of one class lie three words apart, at offsets 0, 3 and 6 for the first class
  // and 1, 4 and 7 for the next. AgentClassLimit1=(70,10,0) is stored as 10, 10 and 1: the first
  // value ends equal to the second, and zero is raised to 1.
  EXPECT_EQ(Word(zutTUNING_AGENT_CLASS_LIMIT), 10u);
  EXPECT_EQ(Word(zutTUNING_AGENT_CLASS_LIMIT + 3), 10u);
  EXPECT_EQ(Word(zutTUNING_AGENT_CLASS_LIMIT + 6), 1u);
  // Classes not given take the defaults.
  EXPECT_EQ(Word(zutTUNING_AGENT_CLASS_LIMIT + 1), 63u);
  EXPECT_EQ(Word(zutTUNING_AGENT_CLASS_LIMIT + 4), 64u);
  EXPECT_EQ(Word(zutTUNING_AGENT_CLASS_LIMIT + 7), 500u);
  EXPECT_EQ(Word(zutTUNING_AGENT_CLASS_MAP), 0u);
  // The limited values are the ones the sets were made with.
  IpcLink *link = Link(ec_->ECLink);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->DefaultTimeout, 10);
  auto *header = At<IpcSetHeader>(ec_->IpccSet.Header);
  ASSERT_NE(header, nullptr);
  // This set carries the limited application heartbeat, 600, while the controller's link above has
  // the controller's own, 10. SendSize is not in the qm.ini, so it keeps its default.
  EXPECT_EQ(header->DefaultTimeout, 600);
  EXPECT_EQ(header->SendSize, 8192u);
}

TEST_F(ControllerTest, ServicesStartForTheWholeQueueManagerAndEndWithTheCleanUp) {
  TestComponentControl *a = Control('a'), *b = Control('b');
  ASSERT_TRUE(a != nullptr && b != nullptr);
  // The counters run on for as long as the modules stay loaded, so the test notes them first and
  // later checks only the differences.
  const int aStarts = a->initCalls, aEnds = a->termCalls, bEnds = b->termCalls;
  WriteQmIni(Service(zfpNAME_SERVICE, 'b', 0) + Service(zfpAUTHORIZATION_SERVICE, 'a', 16));
  ASSERT_EQ(Create(), 0u);
  EXPECT_EQ(ec_->ResourceFlags, kAllResources);
  ASSERT_NE(zfpPlugProcess.NameService, nullptr);
  ASSERT_NE(zfpPlugProcess.AuthorizationService, nullptr);
  EXPECT_EQ(zfpPlugProcess.UserIdentifierService, nullptr);
  EXPECT_EQ(a->initCalls - aStarts, 1);
  EXPECT_EQ(a->initOptions, zfpOPTIONS_GLOBAL);
  EXPECT_EQ(a->requestedVersion, 2);
  EXPECT_EQ(b->requestedVersion, 1);
  EXPECT_EQ(a->dataSize, 16);
  // The component receives the name padded with blanks to 48 characters: 3 for "QM1" and 45
  // blanks.
  EXPECT_EQ(std::string(a->initQM), "QM1" + std::string(45, ' '));

  // The copies of the definitions and the data block, where agents find them.
  SessionAnchor *anchor = Anchor();
  auto *plug = At<PlugSetHeader>(anchor->PlugSetHeader);
  ASSERT_NE(plug, nullptr);
  EXPECT_NE(plug->AuthorizationServiceData.Set.Valid, 0u);
  EXPECT_EQ(plug->NameServiceData.Set.Valid, 0u);  // its component wants no data
  // The records are chained by handles, so each Next goes through At() before it can be read. The
  // order is that of the qm.ini: the name service first, then the authorization service.
  auto *first = At<ServiceRecord>(plug->ServiceListHead);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->Name, zfpNAME_SERVICE);
  auto *second = At<ServiceRecord>(first->Next);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->Name, zfpAUTHORIZATION_SERVICE);
  EXPECT_EQ(second->EntryPoints, 9u);
  EXPECT_EQ(second->Next.Set.Valid, 0u);
  auto *firstComponent = At<ServiceComponentRecord>(plug->ComponentListHead);
  ASSERT_NE(firstComponent, nullptr);
  auto *component = At<ServiceComponentRecord>(firstComponent->Next);
  ASSERT_NE(component, nullptr);
  EXPECT_STREQ(component->Module, ComponentPath('a').c_str());
  EXPECT_EQ(component->DataSize, 16u);

  CleanUp();
  EXPECT_EQ(a->termCalls - aEnds, 1);
  EXPECT_EQ(a->termOptions, zfpOPTIONS_GLOBAL);
  EXPECT_EQ(b->termCalls - bEnds, 1);
  EXPECT_EQ(zfpPlugProcess.NameService, nullptr);
  EXPECT_EQ(zfpPlugProcess.AuthorizationService, nullptr);
}

TEST_F(ControllerTest, AFailedServiceStartEndsWhatStartedAndLeavesNoServicesSet) {
  TestComponentControl *a = Control('a'), *b = Control('b');
  ASSERT_TRUE(a != nullptr && b != nullptr);
  // The failure is set before creation, in the component that the qm.ini names second. Component b
  // has therefore already started when a fails, and there is something to end again.
  a->initCompCode = 2;
  a->initReason = 2195;
  const int bStarts = b->initCalls, bEnds = b->termCalls;
  WriteQmIni(Service(zfpNAME_SERVICE, 'b', 8) + Service(zfpAUTHORIZATION_SERVICE, 'a', 0));
  EXPECT_EQ(Create(), zrcF_GLOBAL_START_FAILED);
  ASSERT_NE(ec_, nullptr);
  // Creation reports the error but still hands back the anchor, and only the services flag is
  // missing from it.
  EXPECT_EQ(ec_->ResourceFlags, kAllResources & ~zxcRES_SERVICES);
  // The name service had started: it was ended again, and PLUGSET removed.
  EXPECT_EQ(b->initCalls - bStarts, 1);
  EXPECT_EQ(b->termCalls - bEnds, 1);
  EXPECT_EQ(zfpPlugProcess.NameService, nullptr);
  EXPECT_EQ(zfpPlugProcess.AuthorizationService, nullptr);
  EXPECT_EQ(Anchor()->PlugSet.Valid, 0u);
  EXPECT_FALSE(SetExists(ec_->IPCSubpool, "PLUGSET"));
  // The module stays loaded, so a failure left set here would also hit a later test in this
  // process that starts component a.
  a->initCompCode = 0;
  a->initReason = 0;
}

TEST_F(ControllerTest, AQueueManagerAlreadyRunningKeepsItsAnchorAndNothingIsMade) {
  WriteQmIni("");
  ASSERT_EQ(Create(), 0u);
  ECAnchor *running = ec_;
  // An address that is not null, so that finding nullptr afterwards proves the call stored it.
  ECAnchor *second = reinterpret_cast<ECAnchor *>(1);
  EXPECT_EQ(zxcCreateECResources(main_, kjmtest::kControllerQM, root().c_str(), kjmtest::kControllerQM, "",
                                 &second),
            xecS_E_SET_EXISTS);
  EXPECT_EQ(second, nullptr);
  // A clean-up without an anchor answers 0, so a caller may pass on the null pointer of a failed
  // creation.
  EXPECT_EQ(zxcCleanUp(nullptr), 0u);
  // The first anchor is untouched; the failed creation only cleared the process's pointers.
  EXPECT_EQ(running->ResourceFlags, kAllResources);
  EXPECT_EQ(labpSessionAnchor, nullptr);
  // The first queue manager still belongs to this process, so both pointers are set again from its
  // anchors; otherwise they would stay null while the anchors exist.
  labpSessionAnchor = Anchor();
  labpProcessAnchor = At<ProcessAnchor>(running->ProcessAnchorBlock);
}

// A slot process of the queue manager: it runs until it is killed (or its
// test is gone).
KJM_CHILD(slot_process) {
  // When the test process ends, this child gets another parent, so the changed parent id ends the
  // loop and no stray process remains.
  const pid_t test = getppid();
  kjmtest::ChildSignal("running");
  while (getppid() == test) usleep(100000);
  return 1;
}

// An application attached to "IPCCPSet": it stays until the set is shut
// down, and only then lets go.
KJM_CHILD(attached_application) {
  // Each failing step has its own exit code, 10 to 14, so the wait status tells the test which one
  // it was.
  SubpoolHandle hsp{};
  if (xcsInitialize(xcsINIT_CONNECT, zslIPCC_SUBPOOL_ATTRIBUTES, "QM1/@ipcc", argv[1], &hsp) != 0) return 10;
  HSHMEMB link = NULL_HSHMEMB;
  if (zcpAttachLink(hsp, "IPCCPSet", 1, zcpNULL_IPC_HANDLE, 1, &link) != 0) return 11;
  kjmtest::ChildSignal("attached");
  ReturnCode rc = 0;
  HSHMEMB packet = NULL_HSHMEMB;
  // A timeout means the set is still up, so the loop tries again, at most 60 times. Any other code
  // ends it, and only zrcC_E_INVALID_HANDLE passes the check below: a received packet or 60
  // timeouts both exit with 12.
  for (int turns = 0; turns < 60 && (rc = zcpReceiveOnLink(link, &packet, nullptr, 1)) == zrcC_E_TIMEOUT; ++turns) {
  }
  if (rc != zrcC_E_INVALID_HANDLE) return 12;
  if (zcpDetachLink(link, 1) != 0) return 13;
  return xcsTerminate(hsp, xcsTERM_DISCONNECT) == 0 ? 0 : 14;
}

TEST_F(ControllerTest, CleanUpKillsTheSlotProcessesAndWaitsForAttachedProcessesToLeave) {
  WriteQmIni("");
  ASSERT_EQ(Create(), 0u);
  auto slot = kjmtest::Child::Start("slot_process");
  ASSERT_TRUE(slot.WaitFor("running"));
  // Registering the child's process id in the checkpoint slot is what lets the clean-up find it
  // and kill it.
  ASSERT_EQ(zllRegisterAsyncProcess(zllCHECKPOINT_SLOT, slot.pid()), 0u);
  auto app = kjmtest::Child::Start("attached_application", {root()});
  // Without this wait the clean-up could run before the application has attached, and there would
  // be nobody to wait for.
  ASSERT_TRUE(app.WaitFor("attached"));
  EXPECT_EQ(zcpCheckIPCActive(ec_->IpccPrimarySet, 1), 1u);

  CleanUp();
  // Death by SIGKILL is the proof: had the child left its loop by itself, it would have exited
  // with 1.
  const int slotStatus = slot.Wait();
  EXPECT_TRUE(WIFSIGNALED(slotStatus) && WTERMSIG(slotStatus) == SIGKILL) << slotStatus;
  // The application saw the shutdown and left before the sets went.
  const int appStatus = app.Wait();
  EXPECT_TRUE(WIFEXITED(appStatus) && WEXITSTATUS(appStatus) == 0) << appStatus;
}

}  // namespace
