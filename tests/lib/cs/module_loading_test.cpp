// Loading modules by name: search rules, reference counts, entry points and the
// reports of a failed load.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common_services.h"
#include "control_blocks.h"
#include "kjm_test.h"
#include "module_loading.h"
#include "threads.h"

namespace {

const std::string kLib = std::string(KJM_TEST_INSTALL_ROOT) + "/lib/";

class ModuleLoading : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    setenv("AKJ_INSTALL_ROOT", KJM_TEST_INSTALL_ROOT, 1);
    // The search paths come from the subpool's values, which need the services.
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini_), 0u);
  }
  void TearDown() override {
    if (CSCtrl != nullptr && CSCtrl->Initialised) xcsTerminate(mini_, xcsTERM_NO_SUBPOOL);
    KjmTest::TearDown();
  }
  SubpoolHandle mini_{};
  std::string ErrorLog() const { return kjmtest::ReadFile(path("errors/AKJERR01.LOG")); }
  // A copy of a test module at a path below the data root.
  std::string CopyModule(const std::string &module, const std::string &relative) const {
    std::string to = path(relative);
    std::string dir = to.substr(0, to.rfind('/'));
    mkdir(dir.c_str(), 0755);
    kjmtest::WriteFile(to, kjmtest::ReadFile(kLib + module));
    return to;
  }
};

// Whether the loader holds the file open in this process.
bool IsLoaded(const std::string &file) {
  void *h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

int InitCalls(void *module) {
  void *f = nullptr;
  EXPECT_EQ(xcsQueryProcAddr(module, "plugin_init_calls", &f), 0u);
  return f != nullptr ? reinterpret_cast<int (*)()>(f)() : -1;
}

std::string EntryText(ModuleEntryPoint entry) { return static_cast<const char *>(entry()); }

int32_t CountOf(const std::string &file) {
  int32_t count = -1;
  xcsQueryModuleTable(file.c_str(), &count);
  return count;
}

TEST_F(ModuleLoading, SamePathTwiceIsOpenedOnceCountedTwiceAndClosedByTheSecondUnload) {
  const std::string file = kLib + "kjm_test_plugin";
  ModuleEntryPoint e1 = nullptr, e2 = nullptr;
  void *m1 = nullptr, *m2 = nullptr;
  // The bare name with type 4 and the full path name the same file.
  ASSERT_EQ(xcsLoadFunction("kjm_test_plugin", xcsIC_MINI_SUBPOOL, &e1, &m1, xcsLOAD_TYPE_4), 0u);
  ASSERT_EQ(xcsLoadFunction(file.c_str(), xcsIC_MINI_SUBPOOL, &e2, &m2, xcsLOAD_TYPE_0), 0u);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(EntryText(e1), "init");
  EXPECT_EQ(InitCalls(m1), 1);
  EXPECT_EQ(CountOf(file), 2);

  EXPECT_EQ(xcsUnloadFunction(m1), 0u);
  EXPECT_TRUE(IsLoaded(file));
  EXPECT_EQ(CountOf(file), 1);
  EXPECT_EQ(xcsUnloadFunction(m2), 0u);
  EXPECT_FALSE(IsLoaded(file));
  EXPECT_EQ(CountOf(file), 0);
  EXPECT_EQ(xcsUnloadFunction(m2), 0u) << "an unknown handle changes nothing";

  // Nothing of the closed module is left in the table: the next load opens it anew.
  ASSERT_EQ(xcsLoadFunction(file.c_str(), xcsIC_MINI_SUBPOOL, &e1, &m1, xcsLOAD_TYPE_4), 0u);
  EXPECT_EQ(InitCalls(m1), 1);
  EXPECT_EQ(CountOf(file), 1);
  xcsUnloadFunction(m1);
  EXPECT_FALSE(IsLoaded(file));
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(ModuleLoading, KJStartIsTakenBeforeKJPlugInit) {
  const struct {
    const char *module;
    const char *entryText;
    int initCalls;
  } cases[] = {{"kjm_test_plugin", "init", 1}, {"kjm_test_start", "start", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.module);
    ModuleEntryPoint entry = nullptr;
    void *module = nullptr;
    ASSERT_EQ(xcsLoadFunction(c.module, xcsIC_MINI_SUBPOOL, &entry, &module, xcsLOAD_TYPE_1), 0u);
    EXPECT_EQ(EntryText(entry), c.entryText);
    EXPECT_EQ(InitCalls(module), c.initCalls);
    xcsUnloadFunction(module);
  }
}

TEST_F(ModuleLoading, LoadTypeChoosesWhereABareNameIsLookedFor) {
  const std::string inExits = CopyModule("kjm_test_plugin", "exits/kjm_test_plugin");
  const struct {
    uint32_t type;
    std::string name;
    std::string file;
  } cases[] = {
      {1, "kjm_test_plugin", kLib + "kjm_test_plugin"},
      {4, "kjm_test_plugin", kLib + "kjm_test_plugin"},
      {3, "kjm_test_plugin", inExits},
      {77, "kjm_test_plugin", inExits},
      {3, "akjzfu", kLib + "akjzfu"},
      {2, "akjzfu", kLib + "akjzfu"},
      {0, inExits, inExits},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " name " + c.name);
    ModuleEntryPoint entry = nullptr;
    void *module = nullptr;
    ASSERT_EQ(xcsLoadFunction(c.name.c_str(), xcsIC_MINI_SUBPOOL, &entry, &module,
                              static_cast<ModuleLoadType>(c.type)),
              0u);
    EXPECT_TRUE(IsLoaded(c.file));
    EXPECT_EQ(CountOf(c.file), 1);
    xcsUnloadFunction(module);
    EXPECT_FALSE(IsLoaded(c.file));
  }
}

TEST_F(ModuleLoading, ClientExitPathIsSearchedDirectoryByDirectory) {
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, xcsATTR_CLIENT, nullptr, root().c_str(), &h), 0u);
  mkdir(path("first").c_str(), 0755);
  const std::string file = CopyModule("kjm_test_plugin", "second/myexit");
  // As the client set-up leaves it after reading CLIENTEXITPATH from kjs.ini.
  std::snprintf(CSCtrl->ClientExitPath, sizeof CSCtrl->ClientExitPath, "%s:%s",
                path("first").c_str(), path("second").c_str());
  CSCtrl->ClientExitPathRead = 1;

  ModuleEntryPoint e1 = nullptr, e2 = nullptr;
  void *m1 = nullptr, *m2 = nullptr;
  ASSERT_EQ(xcsLoadFunction("myexit", h, &e1, &m1, xcsLOAD_TYPE_0), 0u);
  ASSERT_EQ(xcsLoadFunction("myexit", h, &e2, &m2, xcsLOAD_TYPE_2), 0u);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(CountOf(file), 2);
  xcsUnloadFunction(m1);
  xcsUnloadFunction(m2);
  EXPECT_FALSE(IsLoaded(file));

  EXPECT_EQ(xcsLoadFunction("noexit", h, &e1, &m1, xcsLOAD_TYPE_0), xecU_I_FUNCTION_NOT_FOUND);
  EXPECT_EQ(ErrorLog(), "") << "a missing exit is not reported";
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
  CSCtrl->ClientExitPathRead = 0;
}

TEST_F(ModuleLoading, NameWithoutExitPathGoesToTheLoaderAndTakesAnEntryEachTime) {
  char saved[1024];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  const std::string file = CopyModule("kjm_test_plugin", "sub/plugin");
  ASSERT_EQ(chdir(root().c_str()), 0);

  ModuleEntryPoint entry = nullptr;
  void *m1 = nullptr, *m2 = nullptr;
  ASSERT_EQ(xcsLoadFunction("sub/plugin", xcsIC_MINI_SUBPOOL, &entry, &m1, xcsLOAD_TYPE_0), 0u);
  ASSERT_EQ(xcsLoadFunction("sub/plugin", xcsIC_MINI_SUBPOOL, &entry, &m2, xcsLOAD_TYPE_0), 0u);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(InitCalls(m1), 2) << "each load is an entry of its own";
  EXPECT_EQ(CountOf("sub/plugin"), 1);
  xcsUnloadFunction(m1);
  EXPECT_TRUE(IsLoaded(file));
  xcsUnloadFunction(m2);
  EXPECT_FALSE(IsLoaded(file));

  // Not tested for existence: a missing file is a failed load.
  EXPECT_EQ(xcsLoadFunction("sub/none", xcsIC_MINI_SUBPOOL, &entry, &m1, xcsLOAD_TYPE_0),
            xecU_S_LOAD_FAILED);
  EXPECT_NE(ErrorLog().find("AKJ6175"), std::string::npos);
  ASSERT_EQ(chdir(saved), 0);
}

TEST_F(ModuleLoading, FailedLoadsGiveTheirCodeAndMessageAndNoOutputs) {
  const std::string bad = path("exits/bad");
  kjmtest::WriteFile(bad, "not a module\n");
  std::string badText;
  if (void *h = dlopen(bad.c_str(), RTLD_NOW); h == nullptr) badText = dlerror();
  ASSERT_FALSE(badText.empty());
  const std::string longDir = path(std::string(1020, 'd'));

  const struct {
    const char *what;
    std::string name;
    uint32_t type;
    ReturnCode rc;
    const char *message; /* none for no message */
    std::string inLog;
  } cases[] = {
      {"missing file", path("none/plugin"), 4, xecU_I_FUNCTION_NOT_FOUND, nullptr, ""},
      {"missing in the data root's exits", "none", 3, xecU_I_FUNCTION_NOT_FOUND, nullptr, ""},
      {"not a module", bad, 4, xecU_S_LOAD_FAILED, "AKJ6175", badText},
      {"not a module, by bare name", "bad", 3, xecU_S_LOAD_FAILED, "AKJ6175", badText},
      {"name longer than a path", longDir + "/plugin", 4, xecU_S_LOAD_FAILED, "AKJ6175", ""},
      {"name that no longer fits once joined", std::string(1020, 'n'), 4, xecU_S_LOAD_FAILED,
       "AKJ6175", ""},
      {"empty name", "", 4, xecU_S_LOAD_FAILED, "AKJ6175", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = ErrorLog();
    ModuleEntryPoint entry = reinterpret_cast<ModuleEntryPoint>(1);
    void *module = reinterpret_cast<void *>(1);
    EXPECT_EQ(xcsLoadFunction(c.name.c_str(), xcsIC_MINI_SUBPOOL, &entry, &module,
                              static_cast<ModuleLoadType>(c.type)),
              c.rc);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(module, nullptr);
    std::string written = ErrorLog().substr(before.size());
    if (c.message == nullptr) {
      EXPECT_EQ(written, "");
    } else {
      EXPECT_NE(written.find(c.message), std::string::npos) << written;
      EXPECT_NE(written.find(c.inLog), std::string::npos) << written;
    }
  }
}

TEST_F(ModuleLoading, ModuleWithoutEntryPointStaysOpenedAndCounted) {
  const std::string file = kLib + "kjm_test_no_entry";
  ModuleEntryPoint entry = nullptr;
  void *module = nullptr;
  EXPECT_EQ(xcsLoadFunction("kjm_test_no_entry", xcsIC_MINI_SUBPOOL, &entry, &module,
                            xcsLOAD_TYPE_4),
            xecU_E_ERROR_IN_DLL);
  EXPECT_EQ(module, nullptr);
  EXPECT_TRUE(IsLoaded(file));
  EXPECT_EQ(CountOf(file), 1);
  std::string log = ErrorLog();
  EXPECT_NE(log.find("AKJ6188"), std::string::npos) << log;
  EXPECT_NE(log.find(file), std::string::npos) << log;

  EXPECT_EQ(xcsLoadFunction(file.c_str(), xcsIC_MINI_SUBPOOL, &entry, &module, xcsLOAD_TYPE_4),
            xecU_S_LOAD_FAILED);
  EXPECT_EQ(CountOf(file), 2);
  EXPECT_NE(ErrorLog().find("AKJ6175"), std::string::npos);
}

TEST_F(ModuleLoading, ExitsOfASharedSubpoolWithoutItsExitPathAreNotLoadedAndSaySoOnStderr) {
  const SubpoolHandle shared{xcsSUBPOOL_KIND_SHARED, 0, 0x2203, -1};
  ModuleEntryPoint entry = nullptr;
  void *module = nullptr;
  testing::internal::CaptureStderr();
  ReturnCode rc = xcsLoadFunction("kjm_test_plugin", shared, &entry, &module, xcsLOAD_TYPE_0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, xecU_S_LOAD_FAILED);
  EXPECT_NE(err.find("AKJ6175"), std::string::npos) << err;
}

// Joins the main subpool of the queue manager under argv[1] and loads the
// exit argv[2] by its exit path; exits with 0 when that worked.
KJM_CHILD(load_exit) {
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, 0x2203, "QM1", argv[1], &h) != 0) return 10;
  ModuleEntryPoint entry = nullptr;
  void *module = nullptr;
  if (xcsLoadFunction(argv[2], h, &entry, &module, xcsLOAD_TYPE_2) != 0) return 11;
  return entry != nullptr && xcsUnloadFunction(module) == 0 && xcsTerminate(h, xcsTERM_DISCONNECT) == 0 ? 0 : 12;
}

TEST_F(ModuleLoading, ExitsOfAQueueManagerAreFoundByTheExitPathItsSubpoolKeeps) {
  kjmtest::WriteFile(path("kjs.ini"), "AllQueueManagers:\n   DefaultPrefix=" + root() +
                                          "\nQueueManager:\n   Name=QM1\n   Prefix=" + root() +
                                          "\n   Directory=QM1\n");
  mkdir(path("qmgrs/QM1").c_str(), 0755);
  mkdir(path("first").c_str(), 0755);
  const std::string file = CopyModule("kjm_test_plugin", "second/myexit");
  kjmtest::WriteFile(path("qmgrs/QM1/qm.ini"),
                     "ExitPath:\n   ExitsDefaultPath=" + path("first") + ":" + path("second") + "\n");
  // The queue manager's own process names it before it starts its subpool.
  std::snprintf(xihPeekThreadEntry()->QMName, sizeof xihPeekThreadEntry()->QMName, "QM1");
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, 0x2203, "QM1", root().c_str(), &h), 0u);
  ModuleEntryPoint entry = nullptr;
  void *module = nullptr;
  ASSERT_EQ(xcsLoadFunction("myexit", h, &entry, &module, xcsLOAD_TYPE_0), 0u);
  EXPECT_EQ(EntryText(entry), "init");
  EXPECT_EQ(CountOf(file), 1);
  EXPECT_EQ(xcsUnloadFunction(module), 0u);

  // A process that joins without the name finds the path the subpool keeps.
  auto child = kjmtest::Child::Start("load_exit", {root(), "myexit"});
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(xcsLoadFunction("noexit", h, &entry, &module, xcsLOAD_TYPE_2), xecU_I_FUNCTION_NOT_FOUND);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_DESTROY), 0u);
}

TEST_F(ModuleLoading, FiftyFirstModuleDoublesTheTable) {
  std::vector<std::string> files;
  std::vector<void *> modules;
  for (int i = 0; i < 51; ++i)
    files.push_back(CopyModule("kjm_test_plugin", "many/plugin" + std::to_string(i)));
  for (int i = 0; i < 51; ++i) {
    ModuleEntryPoint entry = nullptr;
    void *module = nullptr;
    ASSERT_EQ(xcsLoadFunction(files[i].c_str(), xcsIC_MINI_SUBPOOL, &entry, &module,
                              xcsLOAD_TYPE_3),
              0u)
        << i;
    EXPECT_EQ(EntryText(entry), "init");
    modules.push_back(module);
    EXPECT_EQ(xcsQueryModuleTable(nullptr, nullptr), i < 50 ? 50u : 100u) << i;
  }
  for (int i = 0; i < 51; ++i) EXPECT_EQ(CountOf(files[i]), 1) << i;
  for (void *m : modules) xcsUnloadFunction(m);
  for (const auto &f : files) EXPECT_FALSE(IsLoaded(f)) << f;
  EXPECT_EQ(xcsQueryModuleTable(nullptr, nullptr), 100u) << "the table is never shrunk";
}

TEST_F(ModuleLoading, OneUnloadGivesBackOneReferenceWhenTwoPathsShareAHandle) {
  const std::string file = CopyModule("kjm_test_plugin", "two/plugin");
  const std::string link = path("two/link");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  ModuleEntryPoint entry = nullptr;
  void *m[3] = {};
  ASSERT_EQ(xcsLoadFunction(file.c_str(), xcsIC_MINI_SUBPOOL, &entry, &m[0], xcsLOAD_TYPE_0), 0u);
  ASSERT_EQ(xcsLoadFunction(file.c_str(), xcsIC_MINI_SUBPOOL, &entry, &m[1], xcsLOAD_TYPE_0), 0u);
  ASSERT_EQ(xcsLoadFunction(link.c_str(), xcsIC_MINI_SUBPOOL, &entry, &m[2], xcsLOAD_TYPE_0), 0u);
  ASSERT_EQ(m[0], m[2]) << "the loader gives one handle for one file";
  xcsUnloadFunction(m[0]);
  xcsUnloadFunction(m[1]);
  EXPECT_TRUE(IsLoaded(file)) << "one reference is still held";
  EXPECT_EQ(InitCalls(m[2]), 2);
  xcsUnloadFunction(m[2]);
  EXPECT_FALSE(IsLoaded(file));
}

TEST_F(ModuleLoading, ConcurrentLoadsOfOnePathRunTheInitialiserOnce) {
  const std::string file = CopyModule("kjm_test_plugin", "racy/plugin");
  constexpr int kThreads = 8;
  void *modules[kThreads] = {};
  ReturnCode rcs[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      ModuleEntryPoint entry = nullptr;
      rcs[i] = xcsLoadFunction(file.c_str(), xcsIC_MINI_SUBPOOL, &entry, &modules[i],
                               xcsLOAD_TYPE_4);
    });
  for (auto &t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(rcs[i], 0u);
    EXPECT_EQ(modules[i], modules[0]);
  }
  EXPECT_EQ(InitCalls(modules[0]), 1);
  EXPECT_EQ(CountOf(file), kThreads);
  for (void *m : modules) xcsUnloadFunction(m);
  EXPECT_FALSE(IsLoaded(file));
}

TEST_F(ModuleLoading, QueryProcAddrFindsOnlyFunctionsOfTheModule) {
  ModuleEntryPoint entry = nullptr;
  void *module = nullptr;
  ASSERT_EQ(xcsLoadFunction("kjm_test_plugin", xcsIC_MINI_SUBPOOL, &entry, &module,
                            xcsLOAD_TYPE_4),
            0u);
  void *address = reinterpret_cast<void *>(1);
  EXPECT_EQ(xcsQueryProcAddr(module, "no_such_function", &address), xecU_I_FUNCTION_NOT_FOUND);
  EXPECT_EQ(address, reinterpret_cast<void *>(1)) << "left alone when not found";
  // A null handle would be the loader's default scope, where every function lives.
  EXPECT_EQ(xcsQueryProcAddr(nullptr, "xcsLoadFunction", &address), xecU_I_FUNCTION_NOT_FOUND);
  EXPECT_EQ(xcsQueryProcAddr(module, "KJPlugInit", &address), 0u);
  EXPECT_NE(address, reinterpret_cast<void *>(1));
  xcsUnloadFunction(module);
}

}  // namespace
