/*
 * The execution controller as a real process: the test build of akjzxma0
 * (with fakes of the persistence and coordinator start, which start the real
 * log writer and a stand-in checkpoint program) run for a queue manager "QM"
 * under the test's data root, and the end command's part played by a child
 * of the test binary that joins the queue manager's IPC subpool, proves its
 * identity and sends the shutdown request.
 *
 * The fixture kills whatever a test left running and stops the stand-ins.
 */
#ifndef KJM_CONTROLLER_PROGRAM_H
#define KJM_CONTROLLER_PROGRAM_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common_services.h"
#include "directory_tree.h"
#include "ipc_codes.h"
#include "ipc_packets.h"
#include "kjm_test.h"
#include "peer_identity.h"
#include "shared_memory_sets.h"

extern char **environ;

namespace kjmtest {

constexpr const char *kProgramQM = "QM";
constexpr uint16_t kQMIpcAttributes = 0x4108;

inline std::string ProgramQMPath(const std::string &root, const std::string &tail) {
  return root + "/qmgrs/" + kProgramQM + "/" + tail;
}

// In a child: the queue manager's IPC subpool joined and a client link of
// the controller's set connected, as the end command does.
inline bool JoinController(const std::string &root, SubpoolHandle *hsp, HSHMEMB *link) {
  const std::string subpool = std::string(kProgramQM) + "/@ipcc";
  return xcsInitialize(xcsINIT_CONNECT, kQMIpcAttributes, subpool.c_str(), root.c_str(), hsp) == 0 &&
         zcpConnectLink(*hsp, "IPCCPSet", 1, zcpNULL_IPC_HANDLE, zcpLINK_CLIENT, 10, link) == 0;
}

// What a shutdown request got back: -1 when no reply came.
struct ShutdownAnswer {
  int32_t CompCode = -1;
  int32_t Reason = -1;
  int32_t ECPid = 0;
};

inline void SaveText(const std::string &file, const std::string &text) {
  const std::string temporary = file + ".new";
  WriteFile(temporary, text);
  rename(temporary.c_str(), file.c_str());
}

// The end command's part: args root, mode, then "stranger" (as uid 65534),
// "noproof" (no proof of identity) and/or "times=N" (the request N times, each
// answered before the next). Writes "cc rs pid" of the last answer to
// root/answers/answer (a directory the stranger may write).
KJM_CHILD(end_queue_manager) {
  const std::string root = argv[1];
  const uint32_t mode = static_cast<uint32_t>(std::atoi(argv[2]));
  bool stranger = false, proof = true;
  int times = 1;
  for (int i = 3; i < argc; ++i) {
    stranger = stranger || std::strcmp(argv[i], "stranger") == 0;
    proof = proof && std::strcmp(argv[i], "noproof") != 0;
    if (std::strncmp(argv[i], "times=", 6) == 0) times = std::atoi(argv[i] + 6);
  }
  if (stranger && !BecomeStranger()) return 9;
  SubpoolHandle hsp{};
  HSHMEMB link = NULL_HSHMEMB;
  if (!JoinController(root, &hsp, &link)) return 10;
  ShutdownAnswer answer;
  for (int time = 0; time < times; ++time) {
    int fd = -1;
    HSHMEMB packet = NULL_HSHMEMB;
    if (zcpCreatePacket(link, 24, &packet) != 0) return 13;
    void *address = nullptr;
    xcsHSHMEMBtoPTRFn(&packet, &address);
    auto *body = static_cast<uint32_t *>(zcpPacketBody(static_cast<IpcPacket *>(address)));
    std::memset(body, 0, 24);
    std::memcpy(body, "ZMSH", 4);
    body[1] = ipcZMSH;
    body[3] = mode;
    if (proof && zutProveIdentity(root.c_str(), kProgramQM, link, body, 24, &fd) != 0) return 12;
    if (zcpSendOnLink(link, NULL_HSHMEMB, packet) != 0) return 14;
    HSHMEMB reply = NULL_HSHMEMB;
    ReturnCode rc = zcpReceiveOnLink(link, &reply, nullptr, 30);
    if (rc == 0) {
      xcsHSHMEMBtoPTRFn(&reply, &address);
      const auto *r = static_cast<const int32_t *>(zcpPacketBody(static_cast<IpcPacket *>(address)));
      answer = {r[3], r[4], r[5]};
      zcpDeletePacket(link, reply);
    } else {
      answer.Reason = static_cast<int32_t>(rc);
    }
    zutEndIdentityProof(fd);
  }
  SaveText(root + "/answers/answer", std::to_string(answer.CompCode) + " " + std::to_string(answer.Reason) + " " +
                                 std::to_string(answer.ECPid));
  zcpDisconnectLink(link, 1);
  xcsTerminate(hsp, xcsTERM_DISCONNECT);
  return 0;
}

// Sends each kind of malformed packet and writes what came back for each to
// root/garbage, one code a line: args root.
KJM_CHILD(send_garbage) {
  const std::string root = argv[1];
  SubpoolHandle hsp{};
  HSHMEMB link = NULL_HSHMEMB;
  if (!JoinController(root, &hsp, &link)) return 10;
  struct Garbage {
    const char *text;
    uint32_t length;
    uint32_t code;
  } const kinds[] = {{"XXXXXXXX", 8, 0}, {"ZMQQ", 12, 4242}, {"ZM", 2, 0}, {"ZMSH", 12, ipcZMSH}, {"", 0, 0}};
  std::string lines;
  for (const Garbage &g : kinds) {
    HSHMEMB packet = NULL_HSHMEMB;
    if (zcpCreatePacket(link, g.length, &packet) != 0) return 12;
    void *address = nullptr;
    xcsHSHMEMBtoPTRFn(&packet, &address);
    auto *body = static_cast<char *>(zcpPacketBody(static_cast<IpcPacket *>(address)));
    std::memcpy(body, g.text, std::strlen(g.text) < g.length ? std::strlen(g.text) : g.length);
    if (g.length >= 8) std::memcpy(body + 4, &g.code, 4);
    if (zcpSendOnLink(link, NULL_HSHMEMB, packet) != 0) return 13;
    HSHMEMB reply = NULL_HSHMEMB;
    const ReturnCode rc = zcpReceiveOnLink(link, &reply, nullptr, 30);
    if (rc == 0) zcpDeletePacket(link, reply);
    lines += std::to_string(rc) + "\n";
  }
  SaveText(root + "/garbage", lines);
  zcpDisconnectLink(link, 1);
  xcsTerminate(hsp, xcsTERM_DISCONNECT);
  return 0;
}

// Sends count end-agent requests for no connection (each answered and changing
// nothing), so that the controller checks its children at once: args root, count.
KJM_CHILD(poke) {
  const std::string root = argv[1];
  const int count = std::atoi(argv[2]);
  SubpoolHandle hsp{};
  HSHMEMB link = NULL_HSHMEMB;
  if (!JoinController(root, &hsp, &link)) return 10;
  for (int i = 0; i < count; ++i) {
    HSHMEMB packet = NULL_HSHMEMB;
    if (zcpCreatePacket(link, 28, &packet) != 0) return 12;
    void *address = nullptr;
    xcsHSHMEMBtoPTRFn(&packet, &address);
    auto *body = static_cast<uint32_t *>(zcpPacketBody(static_cast<IpcPacket *>(address)));
    std::memset(body, 0, 28);
    std::memcpy(body, "ZMEN", 4);
    body[1] = ipcZMEN;
    // A queue manager that has ended meanwhile takes no more.
    if (zcpSendOnLink(link, NULL_HSHMEMB, packet) != 0) break;
    HSHMEMB reply = NULL_HSHMEMB;
    if (zcpReceiveOnLink(link, &reply, nullptr, 30) == 0) zcpDeletePacket(link, reply);
  }
  zcpDisconnectLink(link, 1);
  xcsTerminate(hsp, xcsTERM_DISCONNECT);
  return 0;
}

class ControllerProgramTest : public KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(zutCreateQMDirs(kProgramQM, root().c_str()), 0u);
    WriteFile(path("kjs.ini"), "AllQueueManagers:\n   DefaultPrefix=" + root() + "\nQueueManager:\n   Name=" +
                                   kProgramQM + "\n   Prefix=" + root() + "\n   Directory=" + kProgramQM + "\n");
    WriteQmIni("");
    setenv("AKJ_INSTALL_ROOT", KJM_TEST_CONTROLLER_ROOT, 1);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap();
    }
    for (const char *name : {"akjzllp0", "akjzlwa0", "akjrrmfa", "runkjchi"}) WriteFile(path(std::string(name) + ".stop"), "");
    unsetenv("AKJ_INSTALL_ROOT");
    KjmTest::TearDown();
  }

  std::string QMPath(const std::string &tail) const { return ProgramQMPath(root(), tail); }
  // qm.ini with the clean-up's pause cut to its minimum, and these lines.
  void WriteQmIni(const std::string &tuning, const std::string &stanzas = "") {
    WriteFile(QMPath("qm.ini"), "TuningParameters:\n   ECEndPauseLen=0\n" + tuning + stanzas);
  }

  // Starts the controller with the arguments; its standard output and error go to
  // files, its standard input comes from the file input when one is named.
  void Start(const std::vector<std::string> &args, const std::vector<std::string> &environment = {},
             const std::string &input = "") {
    std::vector<std::string> words = {std::string(KJM_TEST_CONTROLLER_ROOT) + "/bin/akjzxma0"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, path("controller.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, path("controller.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The controller's wait status once it has ended (bounded; -1 when it has not).
  int Exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    Eventually([&] { return !Running(); }, limit);
    return status_;
  }
  // Whether the controller still runs; its wait status is kept once it has ended.
  bool Running() {
    if (pid_ <= 0) return false;
    int s = 0;
    if (waitpid(pid_, &s, WNOHANG) != pid_) return true;
    status_ = s;
    pid_ = -1;
    return false;
  }
  void Reap() {
    int s = 0;
    if (pid_ > 0 && waitpid(pid_, &s, 0) == pid_) status_ = s;
    pid_ = -1;
  }

  std::string ErrorLog() const { return ReadFile(QMPath("errors/AKJERR01.LOG")); }
  bool LogHas(const std::string &text, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    return Eventually([&] { return ErrorLog().find(text) != std::string::npos; }, limit);
  }
  // The started queue manager: its log says so.
  bool Started() const { return LogHas("AKJ8003"); }
  std::string Status() const {
    const std::string file = ReadFile(QMPath("qmstatus.ini"));
    const size_t at = file.find("CurrentStatus=");
    if (at == std::string::npos) return "";
    return file.substr(at + 14, file.find('\n', at) - at - 14);
  }
  std::optional<uint32_t> Ecrc() const {
    const std::string bytes = ReadFile(QMPath("startprm/ECRC"));
    if (bytes.size() != 4) return std::nullopt;
    uint32_t rc = 0;
    std::memcpy(&rc, bytes.data(), 4);
    return rc;
  }
  // The pid a line of the fakes' persistence.log names ("writer", "checkpoint"), the last one.
  pid_t Recorded(const std::string &what) const {
    std::istringstream in(ReadFile(path("persistence.log")));
    pid_t pid = 0;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(what + " ", 0) == 0) pid = std::atoi(line.c_str() + what.size() + 1);
    return pid;
  }

  // The end command's request with that mode, as the test's own user.
  ShutdownAnswer End(uint32_t mode, const std::vector<std::string> &how = {}) {
    mkdir(path("answers").c_str(), 0777);
    chmod(path("answers").c_str(), 0777);
    unlink(path("answers/answer").c_str());
    std::vector<std::string> args = {root(), std::to_string(mode)};
    args.insert(args.end(), how.begin(), how.end());
    Child sender = Child::Start("end_queue_manager", args);
    const int status = sender.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the sender's wait status " << status;
    ShutdownAnswer a;
    std::istringstream(ReadFile(path("answers/answer"))) >> a.CompCode >> a.Reason >> a.ECPid;
    return a;
  }

  // Ten requests: the controller's next turn checks its children.
  void Poke() {
    Child sender = Child::Start("poke", {root(), "10"});
    sender.Wait();
  }
  bool Exists(const std::string &relative) const {
    struct stat st;
    return stat(path(relative).c_str(), &st) == 0;
  }
  pid_t StandIn(const std::string &name) const {
    pid_t pid = 0;
    Eventually([&] { return (pid = std::atoi(ReadFile(path(name + ".pid")).c_str())) > 0; }, std::chrono::seconds(30));
    return pid;
  }

  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace kjmtest

#endif
