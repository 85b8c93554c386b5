// The queue manager library defines every entry point of the kernel frame, open and close itself: a
// program that links only it and libkjmcs and binds every symbol at load needs nothing
// of the kernel from elsewhere (that nothing at all is left to the loader, the library's
// link with --no-undefined makes sure, and shared_libraries_test loads it to see). The
// cluster cache it consults is the channel library's, which it names.
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

std::set<std::string> Symbols(const std::string &library, const char *which) {
  std::set<std::string> out;
  const std::string command = "nm -D " + std::string(which) + " " + library + " 2>/dev/null";
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    const size_t at = s.rfind(' ');
    std::string name = at == std::string::npos ? s : s.substr(at + 1);
    // A versioned name is the system library's (the C library's), not the system's own.
    if (!name.empty() && name.find('@') == std::string::npos) out.insert(name);
  }
  pclose(p);
  return out;
}

TEST(KernelSymbols, TheKernelFramesEntryPointsAreDefinedInTheQueueManagerLibrary) {
  const std::string kjml = std::string(KJM_STAGE_DIR) + "/lib/libkjml.so";
  const std::set<std::string> defined = Symbols(kjml, "--defined-only");
  if (defined.empty()) GTEST_SKIP() << "nm is not available";
  for (const char *name :
       {"kpiStartup", "kpiStop", "kpiShutdown", "kpiInitialise", "kpiTerminate", "kpiKJCONN", "kpiKJDISC",
        "kpiSPIAdoptUser", "kpiRunawayActive", "kpiStrip", "kpiRecoverByMagic", "kpiInitLiveQ",
        "kqiSPIConnectOptions", "kqiAllocateObjectHandle", "kqiFreeObjectHandle", "kqiIncOpenCountByMagic",
        "kqiDecOpenCountByMagic", "kqiSetOpenStateByMagic", "kqiUnsetOpenStateByMagic", "kqiLinkByMagic",
        "kqiUnlinkByMagic", "kqiInitWaiters", "kqiTermWaiters", "kqiCheckWaiters", "kqiSetupStop",
        "kqiAuthorityChecks", "kpiKJOPEN", "kpiKJCLOSE",
        "kpiSetObjectAuthority", "kpiGetObjectAuthority", "kqiSetObjectOwner", "kqiOpenIt", "kqiOpenDistList",
        "kqiOpenQueue", "kqiSetOpenOptions", "kqiOpenModel", "kqiOpenNonQueue", "kqiCloseNonQueue",
        "kqiDeleteNonQueue", "kqiCloseIt", "kqiCloseQueue", "kqiCheckForDelete", "kqiClearWaitersOnClose",
        "kqiDeleteTemporaryQueue", "kqiSetupQPath", "kqiResolveHereQName", "kqiResolveFarQName",
        "kqiResolveAliasQDefn", "kqiResolveRemoteQ", "kqiResolveToXmitQ", "kqiResolveViaDefXmitQ",
        "kqiDeleteQPath", "kqiQPathCheckAndSet", "kqiLookupPublicQueue", "kpiSPIDefine", "kpiSPIDelete",
        "kpiSPIPurge", "kqiGetAttrsForDefine", "kqiDefineNewObject", "kqiDeclarePublicQueue",
        "kpiDeletePublicQueue", "kqiTriggerOnPut", "kqiTriggerOnClose", "kqiTriggerOnSet", "kqiTriggersFromInitQ",
        "kqiCreateTriggerMsg", "kqiStoreTriggerTime"})
    EXPECT_EQ(defined.count(name), 1u) << name;
}

TEST(KernelSymbols, TheClusterCacheTheKernelCallsIsTheChannelLibrarysAlone) {
  const std::string stage = std::string(KJM_STAGE_DIR) + "/lib/";
  const std::set<std::string> kernel = Symbols(stage + "libkjml.so", "--defined-only");
  const std::set<std::string> channels = Symbols(stage + "libkjmr.so", "--defined-only");
  if (kernel.empty() || channels.empty()) GTEST_SKIP() << "nm is not available";
  const std::set<std::string> needed = Symbols(stage + "libkjml.so", "--undefined-only");
  for (const char *name : {"rfxConnectCache", "rfxDisconnectCache", "rfxQueryCLQ", "rfxQueryCLQMGR", "rfxDeregister"}) {
    EXPECT_EQ(kernel.count(name), 0u) << name << ": no second cache in the queue manager library";
    EXPECT_EQ(channels.count(name), 1u) << name;
  }
  EXPECT_EQ(needed.count("rfxConnectCache"), 1u) << "the kernel takes it from the channel library";
}

}  // namespace
