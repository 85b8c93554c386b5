/*
 * Link fakes of the persistence layer's entry points (and of the two
 * coordinator calls that only the persistence layer makes) for the test
 * build of the execution controller, so that "akjzxma0 -c -m QM" runs as a
 * real process, with the real kernel start and coordinator, before that
 * layer exists.
 *
 * The persistence start does what the real one does for the processes the
 * controller supervises: it makes the queue manager object's QHandle in the
 * session anchor set (the attributes the controller reads: WorkloadLength
 * 100, WorkloadExit from KJM_TEST_WORKLOAD_EXIT), creates the recovery log
 * on the first start under <prefix>/log/<directory>/, starts it with the real
 * writer akjhasmx (slot 1) and starts the checkpoint program akjzllp0 (slot 0)
 * from the installation's program directory. The stop stops the log and the
 * checkpoint program (through the stand-in's stop file) and frees the object.
 *
 * Each step is written as a line to <data root>/persistence.log: "created",
 * "started" or "started recovery-pending", "writer <pid>", "checkpoint
 * <pid>", "stopped <mode>". A start that needs no recovery writes one
 * forced record, so that a queue manager that ends without stopping its log
 * leaves one that the next start must recover. With
 * KJM_TEST_PERSISTENCE_START=fail the start fails as when the log is not
 * available. With KJM_TEST_AGENT_FAULT=n the test agent's n-th persistence
 * initialisation (one for each connection it serves) raises SIGSEGV.
 * Everything else answers 0.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "async_process_slots.h"
#include "logger/logger_interface.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/log/log_config.h"
#include "paths.h"
#include "processes.h"
#include "shared_memory_sets.h"

namespace {

void note(const std::string &line) {
  const std::string file = std::string(xcsDataRoot()) + "/persistence.log";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string l = line + "\n";
  (void)!write(fd, l.data(), l.size());
  close(fd);
}

std::string directory_name() { return labpSessionAnchor->DirName; }
std::string prefix() { return labpSessionAnchor->Prefix; }
std::string log_path() { return prefix() + "/log/" + directory_name() + "/"; }
std::string stop_file() { return std::string(xcsDataRoot()) + "/akjzllp0.stop"; }

bool make_queue_manager_object(const char *paddedName) {
  HSHMEMB block = NULL_HSHMEMB;
  if (xcsAllocateMemBlock(labpSessionAnchor->Set, sizeof(QHandle), xcsMEM_ZERO_FILL, &block, nullptr) != 0)
    return false;
  void *address = nullptr;
  if (xcsHSHMEMBtoPTRFn(&block, &address) != 0 || address == nullptr) return false;
  auto *q = static_cast<QHandle *>(address);
  std::memset(q, 0, sizeof *q);
  std::memcpy(q->StrucId, "AQHD", 4);
  q->Self = block;
  std::memcpy(q->Name, paddedName, sizeof q->Name);
  q->ObjectType = apiOT_Q_MGR;
  QMgrAttrs &attrs = q->Attributes.QMgr;
  attrs.WorkloadLength = 100;
  std::memset(attrs.WorkloadExit, ' ', sizeof attrs.WorkloadExit);
  if (const char *exit = std::getenv("KJM_TEST_WORKLOAD_EXIT"); exit != nullptr)
    std::memcpy(attrs.WorkloadExit, exit, std::min(std::strlen(exit), sizeof attrs.WorkloadExit));
  labpSessionAnchor->Dap.QMgrObject = block;
  return true;
}

ReturnCode start_log(DapContext *context) {
  const std::string logPath = log_path();
  LogConfig config = almLogConfigDefaults;
  config.PrimaryFiles = 3;
  config.SecondaryFiles = 0;
  config.FilePages = 4;
  config.BufferPages = 4;
  struct stat st;
  if (stat((logPath + "akjhlctl.lfh").c_str(), &st) != 0) {
    mkdir((prefix() + "/log").c_str(), 0775);
    mkdir(logPath.c_str(), 0775);
    if (hlgCreateLog(directory_name().c_str(), prefix().c_str(), logPath.c_str(), &config) != 0)
      return lrcE_S_LOG_NOT_AVAILABLE;
    note("created");
  }
  char bin[XCS_MAX_PATH] = "";
  uint16_t length = sizeof bin - 2;
  xcsQueryValueForSubpool(context->Subpool, xcsQV_BIN_DIRECTORY, bin, &length);
  bin[length] = '\0';
  std::strcat(bin, "/");
  const ReturnCode rc = hlgStartLog(directory_name().c_str(), prefix().c_str(), logPath.c_str(), bin, &config);
  if (rc != 0 && rc != hrcI_CRASH_REC_REQUIRED) return lrcE_S_LOG_NOT_AVAILABLE;
  note(rc == 0 ? "started" : "started recovery-pending");
  // One forced record, as a running queue manager writes them: the log is
  // consistent again only once it is stopped.
  hlgHandle handle = nullptr;
  if (rc == 0 && hlgInitialise(directory_name().c_str(), prefix().c_str(), &handle) == 0) {
    const char record[] = "queue manager started";
    const void *address = record;
    const uint32_t length = sizeof record;
    LSN lsn;
    hlgWriteLogRecord(handle, 1, &address, &length, hlgWRITE_FORCE, 0, &lsn);
    hlgTerminate(handle);
  }
  pid_t writer = 0;
  uint32_t active = 0;
  zllLookupAsyncProcess(1, &writer, &active);
  note("writer " + std::to_string(writer));
  return 0;
}

}  // namespace

extern "C" ReturnCode apiStartup(DapContext *context, const char *qmName, const char *, const char *) noexcept {
  if (const char *how = std::getenv("KJM_TEST_PERSISTENCE_START"); how != nullptr && std::strcmp(how, "fail") == 0)
    return lrcE_S_LOG_NOT_AVAILABLE;
  if (!make_queue_manager_object(qmName)) return lrcE_UNEXPECTED_ERROR;
  ReturnCode rc = start_log(context);
  if (rc == 0) {
    unlink(stop_file().c_str());
    pid_t checkpoint = 0;
    if (zllStartAsyncProcess(context, zllCHECKPOINT_SLOT, &checkpoint) != 0) return lrcE_UNEXPECTED_ERROR;
    note("checkpoint " + std::to_string(checkpoint));
  }
  return rc;
}

extern "C" ReturnCode apiShutdown(DapContext *, uint32_t mode) noexcept {
  const int fd = open(stop_file().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  zllWaitForAsyncProcess(zllCHECKPOINT_SLOT, 5);
  hlgStopLog(directory_name().c_str(), prefix().c_str());
  if (labpSessionAnchor->Dap.QMgrObject.Set.Valid != 0) {
    xcsFreeMemBlock(labpSessionAnchor->Set, labpSessionAnchor->Dap.QMgrObject);
    labpSessionAnchor->Dap.QMgrObject = NULL_HSHMEMB;
  }
  note("stopped " + std::to_string(mode));
  return 0;
}

extern "C" ReturnCode apiInitialise(DapContext *) noexcept {
  // KJM_TEST_AGENT_FAULT=n: the test agent's n-th kernel start faults, as a
  // bad call would while its connection is served.
  static std::atomic<int> calls{0};
  const char *fault = std::getenv("KJM_TEST_AGENT_FAULT");
  if (fault != nullptr && std::strcmp(program_invocation_short_name, "akjzlaa0") == 0 && ++calls == std::atoi(fault))
    raise(SIGSEGV);
  return 0;
}
extern "C" ReturnCode apiTerminate(DapContext *) noexcept { return 0; }
extern "C" ReturnCode apiLockQHandle(DapContext *, HSHMEMB, uint32_t) noexcept { return lrcE_UNEXPECTED_ERROR; }
extern "C" ReturnCode apiUnlockQHandle(DapContext *, HSHMEMB, uint32_t) noexcept { return 0; }
extern "C" ReturnCode apiEnquireObject(DapContext *, const char *, uint32_t, void *, HSHMEMB *, uint32_t) noexcept {
  return lrcE_UNKNOWN_OBJECT_NAME;
}
extern "C" ReturnCode apiDeleteObjectList(DapContext *, ObjectList *) noexcept { return 0; }
extern "C" ReturnCode apiSyncPoint(DapContext *, XTranid *, int32_t, int32_t, int32_t) noexcept { return 0; }
extern "C" ReturnCode apiQueryActive(DapContext *) noexcept { return 0; }
extern "C" ReturnCode apiRollbackAssociations(DapContext *) noexcept { return 0; }

extern "C" ReturnCode tmxSyncPoint(DapContext *, int32_t) noexcept { return 0; }
extern "C" ReturnCode tmxAbandonTransaction(DapContext *) noexcept { return 0; }
