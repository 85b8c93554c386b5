/*
 * runkjlsr, the listener of one queue manager: it listens on its transport
 * (-t TCP) at the port of -p (0: any free port) with the backlog of -b, and
 * hands each connection to a responder thread. Its job pipe answers a query
 * with its listener record (process/listeners.h); once it listens, the port
 * it listens on is in that record and in the file "listener.<pid>.port" of
 * the queue manager's directory, one decimal line.
 *
 * SIGTERM or SIGINT ends it in order: it stops accepting, asks every
 * responder thread to end and waits for them (each disconnects from the queue
 * manager), then leaves the queue manager's services as any other end does.
 * Killed outright, it would leave the queue manager a lock to repair.
 *
 * Exit status: as a channel process's (cccJobEnd): 0 after a termination
 * signal, 20 when it cannot listen (the port in use: 0x20009218 with the port,
 * in the error log), 10 for a refused command line.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "configuration/comms_configuration.h"
#include "conversations/conversations.h"
#include "kjm_rc.h"
#include "paths.h"
#include "process/job_control.h"
#include "process/listeners.h"
#include "queue_manager_services.h"
#include "signals.h"
#include "termination_mask.h"

namespace {

constexpr const char *kProgram = "runkjlsr";
constexpr uint32_t kErrorLogAndStderr = 0xF0000002u;

constexpr int kEndingWaitMs = 30000;  // for the responders' own ends, then the listener ends regardless

std::mutex recordMutex;
ListenerRecord listenerRecord;  // guarded by recordMutex

std::atomic<bool> ending{false};
std::atomic<CommsParms *> listening{nullptr};

// Called on the signal monitor's thread: the mark, and the listening socket shut so that accept returns.
void end_listening(int) {
  ending = true;
  if (CommsParms *parms = listening.load()) {
    const int32_t s = std::atomic_ref<int32_t>(parms->ListeningSocket).load(std::memory_order_seq_cst);
    if (s >= 0) (void)shutdown(s, SHUT_RDWR);
  }
}

// The responders are asked again while they run: one handed its connection just before the end registers late.
void end_responders() {
  for (int waited = 0; waited < kEndingWaitMs; waited += 10) {
    (void)cccEndChannelThreads();
    if (ccxRespondersRunning() == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string port_file(const char qmName[48]) {
  char qm[49] = {};
  std::memcpy(qm, qmName, 48);
  for (int i = 47; i >= 0 && (qm[i] == ' ' || qm[i] == '\0'); --i) qm[i] = '\0';
  char directory[49] = {}, prefix[975] = {};
  if (lpiObtainQMDetails(qm[0] != '\0' ? qm : nullptr, nullptr, directory, prefix) != 0 || directory[0] == '\0')
    return "";
  char qmgrs[1024];
  if (xcsBuildPath(xcsPATH_QMGRS, directory, qmgrs, sizeof qmgrs) != 0) return "";
  return std::string(qmgrs) + "/listener." + std::to_string(getpid()) + ".port";
}

ReturnCode answer_query(int socket, const JobRequest *) {
  uint8_t answer[cccJOB_QUERY_ANSWER_LENGTH];
  JobRequest reply = {cccJOB_QUERY_ANSWER_LENGTH, cccJOB_QUERY_REPLY, 0, 0};
  std::memcpy(answer, &reply, cccJOB_REPLY_LENGTH);
  {
    std::lock_guard<std::mutex> guard(recordMutex);
    std::memcpy(answer + cccJOB_REPLY_LENGTH, &listenerRecord, sizeof listenerRecord);
  }
  int32_t count = 0;
  return cccProcessSend(socket, answer, cccJOB_QUERY_ANSWER_LENGTH, &count) == 0 ? 0 : rrcE_NO_INFORMATION;
}

// The port file, whole or not at all: written aside and renamed into place.
void write_port_file(const char qmName[48], int32_t port) {
  const std::string file = port_file(qmName);
  if (file.empty()) return;
  const std::string aside = file + ".new";
  const int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return;
  const std::string text = std::to_string(port) + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  if (!written || rename(aside.c_str(), file.c_str()) != 0) unlink(aside.c_str());
}

// The main thread waits in accept once it listens: this one learns the port meanwhile.
void publish_port(CommsParms *parms, std::atomic<bool> *done) {
  for (int i = 0; i < 60000 && !*done; ++i) {
    if (const int32_t s = std::atomic_ref<int32_t>(parms->ListeningSocket).load(std::memory_order_seq_cst); s >= 0) {
      // A termination signal before the socket was there found nothing to shut.
      if (ending) (void)shutdown(s, SHUT_RDWR);
      const int32_t port = parms->u.Tcp.Port;
      {
        std::lock_guard<std::mutex> guard(recordMutex);
        listenerRecord.Port = port;
      }
      std::printf("Listening on port %d.\n", static_cast<int>(port));
      write_port_file(parms->QMgrName, port);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  ChannelErrorRecord error;
  rrxInitErrorRecord(&error);
  std::memset(&listenerRecord, 0, sizeof listenerRecord);
  std::memcpy(listenerRecord.StrucId, "RLSN", 4);
  listenerRecord.Version = ccxLISTENER_RECORD_VERSION;
  listenerRecord.Port = -1;
  listenerRecord.ProcessId = static_cast<int32_t>(getpid());
  listenerRecord.StartTime = static_cast<int64_t>(std::time(nullptr));
  std::memset(listenerRecord.QMgrName, ' ', sizeof listenerRecord.QMgrName);
  CommsParms parms;
  ccxInitCommsParms(&parms, nullptr);
  listening = &parms;
  block_termination(SIG_BLOCK);
  ReturnCode rc = cccJobStartWith(kProgram, cccJOB_MONITOR, &error, 1, answer_query);
  if (rc == 0 && (xcsRegisterSIGTERMhandler(end_listening) != 0 || xcsRegisterSIGINThandler(end_listening) != 0))
    block_termination(SIG_UNBLOCK);  // no monitor takes them: the default action rather than a listener deaf to them
  if (rc == 0) rc = cciParseListenerParms(argc, argv, &parms, &error);
  if (rc == 0 && parms.TransportType == -1) {
    rc = rrcE_NO_PROTOCOL_SPECIFIED;
    rrxError(&error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  }
  Conversation *conv = nullptr;
  if (rc == 0) {
    {
      std::lock_guard<std::mutex> guard(recordMutex);
      std::memcpy(listenerRecord.QMgrName, parms.QMgrName, sizeof parms.QMgrName);
      listenerRecord.TransportType = parms.TransportType;
      listenerRecord.Backlog = parms.u.Tcp.Backlog;
    }
  }
  if (rc == 0) rc = ccxNetworkInit(&parms, &conv, &error, 1);
  std::atomic<bool> done{false};
  std::thread publisher;
  if (rc == 0) publisher = std::thread(publish_port, &parms, &done);
  while (rc == 0 && !ending) {
    rc = ccxListenConv(&parms, conv);
    if (rc != 0 || ending) break;
    // A connection that cannot be served is closed; the listener goes on with the next.
    if (ccxGiveConv(&parms, conv) != 0 && error.Code != 0) (void)rrxReportError(xcsIC_SYSTEM_SUBPOOL, &error, 0);
  }
  if (ending) {
    // The accept that the end cut short is no failure.
    rc = 0;
    rrxInitErrorRecord(&error);
    end_responders();
    const std::string file = port_file(parms.QMgrName);
    if (!file.empty()) (void)unlink(file.c_str());
  }
  done = true;
  if (publisher.joinable()) publisher.join();
  if (conv != nullptr) (void)ccxFreeConv(conv, 0, 1);
  const ReturnCode final = error.Code != 0 ? static_cast<ReturnCode>(error.Code) : rc;
  if (error.Code != 0) (void)rrxReportError(xcsIC_SYSTEM_SUBPOOL, &error, kErrorLogAndStderr);
  return cccJobEnd(kProgram, final);
}
