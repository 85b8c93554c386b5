// kjmdemo: a queue manager's first life through the control commands, and the
// application steps the end-to-end tests drive one process at a time. It links
// only the application library and the common services, as any application
// does; crtkjm creates the queue manager (with its default objects), strkjm
// starts it, endkjm -w ends it and dltkjm deletes it, each as a program of its
// own. Its end request (-e) is the end command's, for the tests that end a
// queue manager started by hand.
//
//   kjmdemo [<qm>]                     the whole run (default queue manager DEMO.QM):
//                                      create (an older one of the name is deleted
//                                      first), start, define TEST.Q, put one
//                                      persistent message under syncpoint, commit,
//                                      get it back, commit, end, and delete the
//                                      queue manager again unless -k is given
//   kjmdemo -k [<qm>]                  the same, keeping the queue manager
//   kjmdemo -s <steps> <qm>            application steps on a running queue
//                                      manager, comma-separated: defaults (the
//                                      four SYSTEM.DEFAULT queues a command
//                                      script's define takes its attributes
//                                      from, replaced), processdefaults (the
//                                      default process and namelist, replaced),
//                                      define, exists (a
//                                      define of TEST.Q again: 4001), incomplete (a
//                                      define that lacks MaxDepth: 28930), put
//                                      (persistent, under syncpoint), commit, get
//                                      (under syncpoint; must find the demo's
//                                      message), empty (a get that must find none),
//                                      badrequest (an internal-service request of an
//                                      unknown code), eventqueue (replaces
//                                      SYSTEM.ADMIN.QMGR.EVENT, persistent by default),
//                                      event=<reason>[/<qualifier>] (the next message of
//                                      that queue must be an event of the reason, and
//                                      of the reason qualifier when one is given)
//   kjmdemo -e <mode> [-w] <qm>        ends a running queue manager: 0 controlled,
//                                      1 immediate, 2 preemptive; with -w it waits
//                                      until the queue manager has ended and prints
//                                      how it ended (qmstatus.ini, ECRC) and when
//
// Exit 0 when every step did what it should; 1 otherwise, with the step and its
// reason on standard error.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common_services.h"
#include "demo_messages.h"
#include "configuration_files.h"
#include "ipc_codes.h"
#include "ipc_packets.h"
#include "ipc_sets.h"
#include "kjmc.h"
#include "paths.h"
#include "peer_identity.h"
#include "processes.h"
#include "shared_memory_sets.h"
#include "zi/ipc_client.h"
#include "zst/internal_services.h"

extern char **environ;

namespace {

constexpr const char *kDefaultQM = "DEMO.QM";
constexpr const char *kQueue = "TEST.Q";
constexpr const char *kEventQueue = "SYSTEM.ADMIN.QMGR.EVENT";
constexpr int32_t kMessageLength = 100;
constexpr uint16_t kIpcAttributes = 0x4108;

using kjmdemo::Padded;
using kjmdemo::DatagramDescriptor;

bool check(const char *step, int32_t compCode, int32_t reason, int32_t wantedReason = 0) {
  if (reason == wantedReason && (wantedReason != 0 || compCode == 0)) return true;
  std::fprintf(stderr, "kjmdemo: %s: CompCode %d, Reason %d (wanted %d)\n", step, compCode, reason, wantedReason);
  return false;
}

// The demo's message: 100 bytes of a pattern that says which byte is which.
std::vector<uint8_t> message() {
  std::vector<uint8_t> data(kMessageLength);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('A' + i % 26);
  return data;
}

struct IntAttr {
  int32_t selector, value;
};
struct CharAttr {
  int32_t selector;
  size_t length;
  const char *value;
};

// A definition of the object type with the attributes given (none left to a like-object); it must end with
// the reason wanted.
bool define_object(KJHCONN h, uint32_t type, const char *name, const std::vector<IntAttr> &ints,
                   const std::vector<CharAttr> &chars, int32_t wanted, const char *step,
                   int32_t options = lpiOPTION_NONE) {
  std::vector<int32_t> selectors, values;
  std::string text;
  for (const IntAttr &i : ints) {
    selectors.push_back(i.selector);
    values.push_back(i.value);
  }
  for (const CharAttr &c : chars) {
    selectors.push_back(c.selector);
    if (c.selector == 2020) {
      // A namelist's names: their count and length, then the names; here none.
      const int32_t head[2] = {0, 48};
      text.append(reinterpret_cast<const char *>(head), sizeof head);
    } else {
      text += Padded(c.value, c.length);
    }
  }
  ObjectSelector s{};
  std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
  s.Version = zsqOBJECT_SELECTOR_VERSION;
  s.ObjectType = type;
  std::memcpy(s.ObjectName, Padded(name, 48).data(), 48);
  std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
  std::string like = Padded("", 48);
  std::vector<int32_t> errors(selectors.size(), 0);
  int32_t cc = -1, rs = -1;
  lpiSPIDefine(h, options, &s, like.data(), static_cast<int32_t>(selectors.size()), selectors.data(),
               static_cast<int32_t>(values.size()), values.data(), static_cast<int32_t>(text.size()), text.data(),
               errors.data(), &cc, &rs);
  if (!check(step, cc, rs, wanted)) return false;
  if (wanted == 0) std::printf("kjmdemo: queue %s defined\n", name);
  else std::printf("kjmdemo: %s: reason %d, as it should\n", step, rs);
  return true;
}

// Every attribute a local queue must have, with the values a default local queue has, but the
// one omitted (0: none); the define must end with the reason wanted.
bool define_queue(KJHCONN h, const char *queue, int32_t omitted, int32_t wanted, const char *step,
                  int32_t persistence = 0, int32_t options = lpiOPTION_NONE) {
  const IntAttr ints[] = {{4, 1},  {5, persistence},         {6, 0},  {8, 1},  {9, 0},  {10, 0}, {12, 0},  {13, 4194304},
                          {15, 100000}, {16, 0},     {21, 0}, {22, 0}, {23, 1}, {24, 0}, {26, 0},  {28, 1},
                          {29, 1},  {34, 0},       {40, 80}, {41, 20}, {42, 1}, {43, 0}, {44, 0}, {45, 1},
                          {46, 0},  {54, 999999999}, {61, 0}};
  const CharAttr chars[] = {{2008, 48, ""}, {2012, 48, ""}, {2013, 64, "queue of the first run"}, {2019, 48, ""},
                            {2023, 64, ""}, {2029, 48, ""}, {2030, 48, ""}};
  std::vector<IntAttr> given;
  std::vector<CharAttr> named;
  for (const IntAttr &i : ints)
    if (i.selector != omitted) given.push_back(i);
  for (const CharAttr &c : chars)
    if (c.selector != omitted) named.push_back(c);
  return define_object(h, 0x10001, queue, given, named, wanted, step, options);
}

// The default process and namelist a define takes its unnamed attributes from, defined again with the
// demo's values (the start command in create mode made them already).
bool define_default_process_and_namelist(KJHCONN h) {
  return define_object(h, 2, "SYSTEM.DEFAULT.PROCESS", {{1, 6}},
                       {{2001, 256, ""}, {2007, 128, ""}, {2011, 64, ""}, {2021, 128, ""}}, 0,
                       "define the default process", lpiOPTION_REPLACE) &&
         define_object(h, 1024, "SYSTEM.DEFAULT.NAMELIST", {}, {{2009, 64, ""}, {2020, 8, ""}}, 0,
                       "define the default namelist", lpiOPTION_REPLACE);
}

// The default queues a define takes its unnamed attributes from (SYSTEM.DEFAULT.LOCAL.QUEUE, .MODEL.,
// .ALIAS. and .REMOTE.QUEUE), defined again with the demo's values: the start command in create mode
// made them already, a queue manager made before it did not have them.
bool define_default_queues(KJHCONN h) {
  const std::vector<IntAttr> queue = {{4, 2},  {5, 0},   {6, 0},  {8, 1},  {9, 0},  {10, 0}, {12, 0},
                                      {13, 4194304}, {15, 5000}, {16, 0}, {21, 0}, {22, 0}, {23, 1},
                                      {24, 0}, {26, 0},  {28, 1}, {29, 1}, {34, 0}, {40, 80}, {41, 20},
                                      {42, 1}, {43, 0},  {44, 0}, {46, 0}, {54, 999999999}};
  const std::vector<CharAttr> queueChars = {{2008, 48, ""}, {2012, 48, ""}, {2013, 64, ""}, {2019, 48, ""},
                                            {2023, 64, ""}};
  const std::vector<IntAttr> shared = {{45, 1}, {61, 0}};
  const std::vector<CharAttr> clusters = {{2029, 48, ""}, {2030, 48, ""}};
  auto join = [](auto a, const auto &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  return define_object(h, 0x10001, "SYSTEM.DEFAULT.LOCAL.QUEUE", join(queue, shared), join(queueChars, clusters), 0,
                       "define the default local queue", lpiOPTION_REPLACE) &&
         define_object(h, 0x80001, "SYSTEM.DEFAULT.MODEL.QUEUE", join(queue, std::vector<IntAttr>{{7, 2}}),
                       queueChars, 0, "define the default model queue", lpiOPTION_REPLACE) &&
         define_object(h, 0x40001, "SYSTEM.DEFAULT.ALIAS.QUEUE", join(std::vector<IntAttr>{{5, 0}, {6, 0}, {9, 0}, {10, 0}}, shared),
                       join(std::vector<CharAttr>{{2002, 48, ""}, {2013, 64, ""}}, clusters), 0,
                       "define the default alias queue", lpiOPTION_REPLACE) &&
         define_object(h, 0x20001, "SYSTEM.DEFAULT.REMOTE.QUEUE", join(std::vector<IntAttr>{{5, 0}, {6, 0}, {10, 0}}, shared),
                       join(std::vector<CharAttr>{{2013, 64, ""}, {2017, 48, ""}, {2018, 48, ""}, {2024, 48, ""}},
                            clusters),
                       0, "define the default remote queue", lpiOPTION_REPLACE);
}

struct Application {
  KJHCONN hconn = 0;
  KJHOBJ hobj = 0;

  bool open(const std::string &qm) {
    int32_t cc = -1, rs = -1;
    KJCONN(Padded(qm, 48).c_str(), &hconn, &cc, &rs);
    return check("connect", cc, rs);
  }
  bool open_named(const char *queue, int32_t options, KJHOBJ *h, const char *step) {
    KJOD od{};
    std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
    od.Version = KJOD_VERSION_1;
    od.ObjectType = KJOT_Q;
    std::memcpy(od.ObjectName, Padded(queue, 48).data(), 48);
    int32_t cc = -1, rs = -1;
    KJOPEN(hconn, &od, options, h, &cc, &rs);
    return check(step, cc, rs);
  }
  bool open_queue() { return hobj != 0 || open_named(kQueue, KJOO_OUTPUT | KJOO_INPUT_AS_Q_DEF, &hobj, "open TEST.Q"); }
  // One get through the handle into data: the descriptor in *md, the length in *length.
  void get_one(KJHOBJ h, int32_t options, KJMD *md, std::vector<uint8_t> *data, int32_t *length, int32_t *cc,
               int32_t *rs) {
    *md = DatagramDescriptor();
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
    gmo.Version = KJGMO_VERSION_2;
    gmo.Options = options;
    KJGET(hconn, h, md, &gmo, static_cast<int32_t>(data->size()), data->data(), length, cc, rs);
  }
  bool put() {
    if (!open_queue()) return false;
    KJMD md = DatagramDescriptor();
    md.Persistence = KJPER_PERSISTENT;
    KJPMO pmo{};
    std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
    pmo.Version = KJPMO_VERSION_2;
    pmo.Options = KJPMO_SYNCPOINT | KJPMO_NEW_MSG_ID;
    std::vector<uint8_t> data = message();
    int32_t cc = -1, rs = -1;
    KJPUT(hconn, hobj, &md, &pmo, static_cast<int32_t>(data.size()), data.data(), &cc, &rs);
    if (!check("put", cc, rs)) return false;
    std::printf("kjmdemo: %d persistent bytes put under syncpoint\n", kMessageLength);
    return true;
  }
  bool get(bool expectMessage) {
    if (!open_queue()) return false;
    KJMD md;
    std::vector<uint8_t> data(1024, 0);
    int32_t length = -1, cc = -1, rs = -1;
    get_one(hobj, KJGMO_SYNCPOINT, &md, &data, &length, &cc, &rs);
    if (!expectMessage) {
      if (!check("get from an empty queue", cc, rs, KJRC_NO_MSG_AVAILABLE)) return false;
      std::printf("kjmdemo: the queue is empty (2033)\n");
      return true;
    }
    if (!check("get", cc, rs)) return false;
    static const uint8_t kNone[24] = {};
    const std::vector<uint8_t> wanted = message();
    if (length != kMessageLength || std::memcmp(data.data(), wanted.data(), wanted.size()) != 0) {
      std::fprintf(stderr, "kjmdemo: get: %d bytes that are not the demo's message\n", length);
      return false;
    }
    if (md.Persistence != KJPER_PERSISTENT || std::memcmp(md.MsgId, kNone, sizeof kNone) == 0) {
      std::fprintf(stderr, "kjmdemo: get: persistence %d, message identifier %s\n", md.Persistence,
                   std::memcmp(md.MsgId, kNone, sizeof kNone) == 0 ? "none" : "given");
      return false;
    }
    std::printf("kjmdemo: the message came back: %d bytes, persistent, with its own message identifier\n", length);
    return true;
  }
  // The next queue-manager event: its reason, and its reason qualifier (parameter 1020) when wanted is not -1.
  bool event(int32_t reason, int32_t qualifier) {
    KJHOBJ events = 0;
    if (!open_named(kEventQueue, KJOO_INPUT_AS_Q_DEF, &events, "open the event queue")) return false;
    KJMD md;
    std::vector<uint8_t> data(4096, 0);
    int32_t length = -1, cc = -1, rs = -1;
    get_one(events, KJGMO_NO_SYNCPOINT, &md, &data, &length, &cc, &rs);
    const bool got = check("get an event", cc, rs);
    KJCLOSE(hconn, &events, KJCO_NONE, &cc, &rs);
    if (!got) return false;
    // The command-format header: reason at 28, parameter count at 32; then the parameters.
    int32_t words[9] = {};
    if (length < 36 || std::memcmp(md.Format, "KJEVENT ", 8) != 0) {
      std::fprintf(stderr, "kjmdemo: event: %d bytes that are no event\n", length);
      return false;
    }
    std::memcpy(words, data.data(), sizeof words);
    int32_t found = -1;
    for (int32_t at = 36, i = 0; i < words[8] && at + 16 <= length; ++i) {
      int32_t p[4];
      std::memcpy(p, data.data() + at, sizeof p);
      if (p[0] == 3 && p[2] == 1020) found = p[3];
      if (p[1] < 16) break;
      at += p[1];
    }
    if (words[7] != reason || (qualifier != -1 && found != qualifier)) {
      std::fprintf(stderr, "kjmdemo: event: reason %d, qualifier %d (wanted %d, %d)\n", words[7], found, reason,
                   qualifier);
      return false;
    }
    std::printf("kjmdemo: event %d came\n", reason);
    return true;
  }
  bool commit() {
    int32_t cc = -1, rs = -1;
    KJCMIT(hconn, &cc, &rs);
    if (!check("commit", cc, rs)) return false;
    std::printf("kjmdemo: committed\n");
    return true;
  }
  // An internal-service request of a code no service has: the agent ends the connection without a reply.
  bool bad_request() {
    ObjectSelector s{};
    int32_t cc = -1, rs = -1;
    PCD *pcd = zstHandleToPCD(static_cast<uint32_t>(hconn));
    if (pcd == nullptr) return check("bad request", 2, KJRC_HCONN_ERROR);
    IpcConnRequestHeader h{};
    std::memcpy(h.Request.Identifier, "ZVXX", 4);
    h.Request.Code = 5027;
    h.Connection = static_cast<int32_t>(pcd->ServerHconn);
    const void *addresses[] = {&h, &s};
    const uint32_t lengths[] = {sizeof h, sizeof s};
    const int32_t reasons[] = {KJRC_UNEXPECTED_ERROR, KJRC_UNEXPECTED_ERROR};
    HSHMEMB reply = NULL_HSHMEMB;
    ReturnCode rc = ziiVSendReceiveAgent(pcd, 2, addresses, lengths, reasons, &reply, &cc, &rs);
    if (rc == 0) {
      std::fprintf(stderr, "kjmdemo: bad request: the agent answered it\n");
      return false;
    }
    return check("bad request", cc, rs, KJRC_CONNECTION_BROKEN);
  }
  void close() {
    int32_t cc = -1, rs = -1;
    if (hobj != 0) KJCLOSE(hconn, &hobj, KJCO_NONE, &cc, &rs);
    if (hconn != 0) KJDISC(&hconn, &cc, &rs);
  }
};

bool run_steps(const std::string &qm, const std::string &steps) {
  Application app;
  bool ok = app.open(qm);
  size_t at = 0;
  while (ok && at <= steps.size()) {
    const size_t comma = steps.find(',', at);
    const std::string step = steps.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? steps.size() + 1 : comma + 1;
    if (step == "define") ok = define_queue(app.hconn, kQueue, 0, 0, "define TEST.Q");
    else if (step == "defaults") ok = define_default_queues(app.hconn);
    else if (step == "processdefaults") ok = define_default_process_and_namelist(app.hconn);
    else if (step == "exists") ok = define_queue(app.hconn, kQueue, 0, 4001, "define TEST.Q again");
    else if (step == "incomplete") ok = define_queue(app.hconn, "TEST.Q2", 15, 28930, "define without MaxDepth");
    else if (step == "put") ok = app.put();
    else if (step == "commit") ok = app.commit();
    else if (step == "get") ok = app.get(true);
    else if (step == "empty") ok = app.get(false);
    else if (step == "badrequest") ok = app.bad_request();
    // The default objects hold the event queue already: it is replaced by one whose messages persist.
    else if (step == "eventqueue")
      ok = define_queue(app.hconn, kEventQueue, 0, 0, "define the event queue", 1, lpiOPTION_REPLACE);
    else if (step.rfind("event=", 0) == 0) {
      const size_t slash = step.find('/');
      ok = app.event(std::atoi(step.c_str() + 6), slash == std::string::npos ? -1 : std::atoi(step.c_str() + slash + 1));
    }
    else if (!step.empty()) {
      std::fprintf(stderr, "kjmdemo: unknown step %s\n", step.c_str());
      ok = false;
    }
  }
  app.close();
  return ok;
}

// ---- the queue manager's programs ---------------------------------------------------------

pid_t spawn(const std::vector<std::string> &words) {
  std::vector<char *> argv;
  for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string program(const char *name) {
  char path[XCS_MAX_PATH];
  xcsBuildPath(xcsPATH_BIN, name, path, sizeof path);
  return path;
}

bool queue_manager_exists(const std::string &qm) {
  return zutPreReadMachineIniFile(0, qm.c_str(), nullptr, nullptr, nullptr, nullptr) == 0;
}

const char *mode_name(uint32_t mode) {
  switch (mode) {
    case 0: return "a controlled end";
    case 1: return "an immediate end";
    case 2: return "a preemptive end";
    default: return "an end of an unknown mode";
  }
}

double seconds_since(const timespec &start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// How the last run of the queue manager ended: qmstatus.ini's CurrentStatus and the 32-bit code of ECRC.
std::string how_it_ended(const char *prefix, const char *dir) {
  const std::string top = std::string(prefix) + "/qmgrs/" + dir;
  std::string status = "unknown";
  if (FILE *f = std::fopen((top + "/qmstatus.ini").c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      const char *at = std::strstr(line, "CurrentStatus=");
      if (at == nullptr) continue;
      status = at + std::strlen("CurrentStatus=");
      while (!status.empty() && (status.back() == '\n' || status.back() == '\r' || status.back() == ' '))
        status.pop_back();
    }
    std::fclose(f);
  }
  uint32_t code = 0;
  std::string rc = "no ECRC";
  if (FILE *f = std::fopen((top + "/startprm/ECRC").c_str(), "rb")) {
    char text[32];
    if (std::fread(&code, sizeof code, 1, f) == 1) {
      std::snprintf(text, sizeof text, "ECRC %08X", code);
      rc = text;
    }
    std::fclose(f);
  }
  return status + ", " + rc;
}

// The end command's part: the controller's link joined, the sender's identity proved, the shutdown request sent.
int end_queue_manager(const std::string &qm, uint32_t mode, bool wait) {
  char prefix[975] = {}, dir[49] = {};
  if (zutPreReadMachineIniFile(0, qm.c_str(), prefix, dir, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "kjmdemo: queue manager %s does not exist\n", qm.c_str());
    return 1;
  }
  SubpoolHandle hsp{};
  HSHMEMB link = NULL_HSHMEMB;
  const std::string subpool = std::string(dir) + "/@ipcc";
  if (xcsInitialize(xcsINIT_CONNECT, kIpcAttributes, subpool.c_str(), prefix, &hsp) != 0 ||
      zcpConnectLink(hsp, "IPCCPSet", 1, zcpNULL_IPC_HANDLE, zcpLINK_CLIENT, 10, &link) != 0) {
    std::fprintf(stderr, "kjmdemo: queue manager %s is not running\n", qm.c_str());
    return 1;
  }
  int fd = -1, result = 1;
  pid_t controller = 0;
  uint64_t controllerStart = 0;
  timespec asked{};
  clock_gettime(CLOCK_MONOTONIC, &asked);
  HSHMEMB packet = NULL_HSHMEMB, reply = NULL_HSHMEMB;
  void *address = nullptr;
  uint32_t *body = nullptr;
  if (zcpCreatePacket(link, 24, &packet) == 0 && xcsHSHMEMBtoPTRFn(&packet, &address) == 0) {
    body = static_cast<uint32_t *>(zcpPacketBody(static_cast<IpcPacket *>(address)));
    std::memset(body, 0, 24);
    std::memcpy(body, "ZMSH", 4);
    body[1] = ipcZMSH;
    body[3] = mode;
  }
  if (body != nullptr && zutProveIdentity(prefix, dir, link, body, 24, &fd) == 0) {
    if (zcpSendOnLink(link, NULL_HSHMEMB, packet) == 0 && zcpReceiveOnLink(link, &reply, nullptr, 60) == 0 &&
        xcsHSHMEMBtoPTRFn(&reply, &address) == 0) {
      const auto *r = static_cast<const IpcReplyHeader *>(zcpPacketBody(static_cast<IpcPacket *>(address)));
      result = check("end", r->CompCode, r->Reason) ? 0 : 1;
      // The reply's last word is the controller's process id.
      int32_t pid = 0;
      std::memcpy(&pid, reinterpret_cast<const char *>(r) + sizeof *r, sizeof pid);
      controller = pid;
      if (controller <= 0 || xcsQueryProcessStartTime(controller, &controllerStart) != 0) controller = 0;
      zcpDeletePacket(link, reply);
    } else {
      std::fprintf(stderr, "kjmdemo: end: the controller did not answer\n");
    }
  } else {
    std::fprintf(stderr, "kjmdemo: end: the request could not be made\n");
  }
  zutEndIdentityProof(fd);
  zcpDisconnectLink(link, 1);
  xcsTerminate(hsp, xcsTERM_DISCONNECT);
  if (result != 0) return result;
  if (!wait) {
    std::printf("kjmdemo: %s of %s was accepted\n", mode_name(mode), qm.c_str());
    return 0;
  }
  // The end is done when the controller, the queue manager's last process, has gone.
  const timespec pause{0, 10000000};
  while (controller != 0 && xcsCheckProcessIdentity(controller, controllerStart) == 0) nanosleep(&pause, nullptr);
  std::printf("kjmdemo: queue manager %s ended after %s (%s) %.2f s after the request\n", qm.c_str(),
              mode_name(mode), how_it_ended(prefix, dir).c_str(), seconds_since(asked));
  return 0;
}

int whole_run(const std::string &self, const std::string &qm, bool keep) {
  // Without the authorization service's module the queue manager is made without one: every check passes.
  char module[XCS_MAX_PATH];
  xcsBuildPath(xcsPATH_LIB, "akjzfu", module, sizeof module);
  if (access(module, R_OK) != 0) setenv("KJSNOAUT", "1", 0);
  if (queue_manager_exists(qm) && wait_for(spawn({program("dltkjm"), qm})) != 0) return 1;
  if (wait_for(spawn({program("crtkjm"), qm})) != 0) return 1;
  std::printf("kjmdemo: queue manager %s created\n", qm.c_str());
  // strkjm returns once the queue manager runs, and endkjm -w once it has ended.
  bool ok = wait_for(spawn({program("strkjm"), qm})) == 0;
  if (ok) std::printf("kjmdemo: queue manager %s running\n", qm.c_str());
  // Each step's process is an application of its own, as the queue manager sees them.
  if (ok) ok = wait_for(spawn({self, "-s", "define,put,commit,get,empty,commit", qm})) == 0;
  timespec asked{};
  clock_gettime(CLOCK_MONOTONIC, &asked);
  const int ended = wait_for(spawn({program("endkjm"), "-w", qm}));
  if (ended != 0) {
    std::fprintf(stderr, "kjmdemo: the end of %s: endkjm exit %d\n", qm.c_str(), ended);
    ok = false;
  } else {
    char prefix[975] = {}, dir[49] = {};
    if (zutPreReadMachineIniFile(0, qm.c_str(), prefix, dir, nullptr, nullptr) == 0)
      std::printf("kjmdemo: queue manager %s ended after a controlled end (%s) %.2f s after the request\n",
                  qm.c_str(), how_it_ended(prefix, dir).c_str(), seconds_since(asked));
    std::printf("kjmdemo: queue manager %s ended\n", qm.c_str());
  }
  if (!keep) {
    if (wait_for(spawn({program("dltkjm"), qm})) == 0) std::printf("kjmdemo: queue manager %s deleted\n", qm.c_str());
    else ok = false;
  }
  std::printf("kjmdemo: %s\n", ok ? "the first run worked" : "the first run failed");
  return ok ? 0 : 1;
}

std::string self_path(const char *argv0) {
  char path[XCS_MAX_PATH];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return argv0;
  path[n] = '\0';
  return path;
}

int usage() {
  std::fprintf(stderr,
               "usage: kjmdemo [-k] [<qm>]\n"
               "       kjmdemo -s <defaults|processdefaults|define|exists|incomplete|put|commit|get|empty|badrequest,...> <qm>\n"
               "       kjmdemo -e <0|1|2> [-w] <qm>\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  // A line at a time, also into a file or a pipe: the lines of the steps' own processes come in order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc >= 2 && std::strcmp(argv[1], "-s") == 0) {
    if (argc != 4) return usage();
    return run_steps(argv[3], argv[2]) ? 0 : 1;
  }
  if (argc >= 2 && std::strcmp(argv[1], "-e") == 0) {
    const bool wait = argc == 5 && std::strcmp(argv[3], "-w") == 0;
    if (argc != 4 && !wait) return usage();
    return end_queue_manager(argv[argc - 1], static_cast<uint32_t>(std::atoi(argv[2])), wait);
  }
  bool keep = false;
  int next = 1;
  if (next < argc && std::strcmp(argv[next], "-k") == 0) {
    keep = true;
    ++next;
  }
  if (argc - next > 1 || (next < argc && argv[next][0] == '-')) return usage();
  const std::string qm = next < argc ? argv[next] : kDefaultQM;
  return whole_run(self_path(argv[0]), qm, keep);
}
