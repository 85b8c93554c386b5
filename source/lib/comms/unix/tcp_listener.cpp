/*
 * akjcltca: listening for channel connections over TCP/IP, handing each one
 * to a responder thread, and starting the listener program.
 *
 * Records owned: the process's listening socket (made by the first
 * cciTcpListenConv, kept in the comms parameters and in the module-wide
 * flag) and each accepted socket until a responder thread takes it with its
 * copy of the parameters. The listener calls listen and give in one thread;
 * nothing else is shared. A started listener program is reaped by a thread of
 * its own, so that it never lingers as a zombie of a long-lived starter.
 * A crash leaves only sockets, which the kernel closes.
 */
#include "tcp_listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kjm_fn.h"
#include "kjm_rc.h"
#include "paths.h"
#include "private_storage.h"
#include "trace.h"

extern char **environ;

namespace {

constexpr const char *kTransport = "TCP/IP";
constexpr const char *kService = "Veltrane";
constexpr const char *kProgram = "runkjlsr";
constexpr int32_t kDefaultPort = 1414;
constexpr int32_t kDefaultBacklog = 100;
constexpr int kLingerSeconds = 10;

std::atomic<bool> listening{false};

ReturnCode fail(Conversation *conv, uint32_t code, int32_t value) {
  cciReportError(conv, code, value, 0, nullptr, kTransport, " (socket)");
  return code;
}

int32_t service_port(Conversation *conv) {
  struct servent entry, *result = nullptr;
  char buffer[1024];
  ThreadMutex mutex = conv->ThreadMutexAddress != nullptr ? *conv->ThreadMutexAddress : nullptr;
  if (mutex != nullptr) xcsRequestThreadMutexSem(mutex, 1);
  const int rc = getservbyname_r(kService, "tcp", &entry, buffer, sizeof buffer, &result);
  if (mutex != nullptr) xcsReleaseThreadMutexSem(mutex);
  return rc == 0 && result != nullptr ? ntohs(static_cast<uint16_t>(result->s_port)) : kDefaultPort;
}

ReturnCode open_listening_socket(Conversation *conv, CommsParms *parms) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail(conv, rrcE_COMMUNICATIONS_ERROR, errno);
  const int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) xtr_text("setsockopt(SO_REUSEADDR) not supported.");
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(parms->u.Tcp.Port));
  const int32_t backlog = parms->u.Tcp.Backlog > 0 ? parms->u.Tcp.Backlog : kDefaultBacklog;
  if (bind(s, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 || listen(s, backlog) != 0) {
    close(s);
    return fail(conv, rrcE_LISTENER_BIND_FAILURE, parms->u.Tcp.Port);
  }
  // Port 0 asks the kernel for a free one: what it chose is the port the listener reports.
  socklen_t length = sizeof address;
  if (getsockname(s, reinterpret_cast<struct sockaddr *>(&address), &length) == 0)
    parms->u.Tcp.Port = ntohs(address.sin_port);
  // The socket last: a reader that sees it sees the port too.
  std::atomic_ref<int32_t>(parms->ListeningSocket).store(s, std::memory_order_seq_cst);
  listening = true;
  return 0;
}

// A detached program of its own session, with default signal handling.
int spawn_detached(const std::string &path, const std::vector<std::string> &words, pid_t *pid) {
  std::vector<char *> argv;
  for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = posix_spawn(pid, path.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  return rc;
}

}  // namespace

extern "C" void *KJStart(void) noexcept { return nullptr; }

extern "C" ReturnCode cciTcpListenConv(Conversation *conv, CommsParms *parms) noexcept {
  xtrFNC_ENTRY(KJFN_cciTcpListenConv);
  ReturnCode rc = 0;
  if (parms->u.Tcp.Port == -1) parms->u.Tcp.Port = service_port(conv);
  if (!listening) rc = open_listening_socket(conv, parms);
  if (rc == 0) {
    int s = -1;
    do s = accept4(parms->ListeningSocket, nullptr, nullptr, SOCK_CLOEXEC);
    while (s < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (s < 0)
      rc = fail(conv, rrcE_LISTENER_ACCEPT_FAILED, errno);
    else
      parms->u.Tcp.AcceptedSocket = s;
  }
  xtrFNC_EXIT(KJFN_cciTcpListenConv, rc);
  return rc;
}

extern "C" ReturnCode cciTcpGiveConv(Conversation *, CommsParms *parms) noexcept {
  xtrFNC_ENTRY(KJFN_cciTcpGiveConv);
  ReturnCode rc = 0;
  struct linger l = {1, kLingerSeconds};
  if (setsockopt(parms->u.Tcp.AcceptedSocket, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
    xtr_text("setsockopt(SO_LINGER) not supported.");
  CommsParms *copy = cciCopyCommsParms(parms);
  if (copy == nullptr) {
    // Not served: the caller sees its connection end and may try again.
    close(parms->u.Tcp.AcceptedSocket);
    rc = rrcE_RESPONDER_NOT_STARTED;
  } else {
    if (const char *delay = std::getenv("KJSCHLDELAY"); delay != nullptr && std::atoi(delay) > 0)
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(delay)));
    try {
      std::thread(cciResponderThread, static_cast<void *>(copy)).detach();
    } catch (const std::system_error &e) {
      close(copy->u.Tcp.AcceptedSocket);
      cciDropCommsParms(copy);
      rc = static_cast<ReturnCode>(e.code().value());
    }
  }
  parms->u.Tcp.AcceptedSocket = -1;
  xtrFNC_EXIT(KJFN_cciTcpGiveConv, rc);
  return rc;
}

extern "C" ReturnCode cciTcpStartListener(Conversation *conv, CommsParms *parms) noexcept {
  xtrFNC_ENTRY(KJFN_cciTcpStartListener);
  ReturnCode rc = 0;
  char path[1024];
  std::string program = kProgram;
  if (xcsBuildPath(xcsPATH_BIN, kProgram, path, sizeof path) == 0) program = path;
  try {
    std::vector<std::string> words = {kProgram};
    size_t named = sizeof parms->QMgrName;
    while (named > 0 && (parms->QMgrName[named - 1] == ' ' || parms->QMgrName[named - 1] == '\0')) --named;
    if (named > 0) {
      words.push_back("-m");
      words.emplace_back(parms->QMgrName, named);
    }
    words.push_back("-t");
    words.push_back("TCP");
    if (parms->u.Tcp.Port != -1) {
      words.push_back("-p");
      words.push_back(std::to_string(parms->u.Tcp.Port));
    }
    pid_t pid = -1;
    const int spawned = spawn_detached(program, words, &pid);
    if (spawned != 0) {
      rrxError(conv->Error, rrcE_LISTENER_NOT_STARTED, spawned, 0, -1, program.c_str(), -1, kTransport, 0, nullptr);
      rrxReportError(xcsIC_SYSTEM_SUBPOOL, conv->Error, 0);
      rrxError(conv->Error, rrcE_LISTENER_NOT_STARTED, 0, 0, -1, kTransport, 0, nullptr, 0, nullptr);
      rc = rrcE_LISTENER_NOT_STARTED;
    } else {
      std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  } catch (...) {
    rrxError(conv->Error, rrcE_LISTENER_NOT_STARTED, 0, 0, -1, kTransport, 0, nullptr, 0, nullptr);
    rc = rrcE_LISTENER_NOT_STARTED;
  }
  xtrFNC_EXIT(KJFN_cciTcpStartListener, rc);
  return rc;
}
