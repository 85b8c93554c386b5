/*
 * The agent's side of the call-request tests, in a child process: a kernel
 * joined for the test's queue manager and a connection's loop that hands
 * each packet on its link to the call or XA dispatcher, as the agent's
 * connection thread does, writing each dispatch's result to the file
 * "events" under the root. Stand-ins for what the loop's neighbours give the
 * dispatchers (the status and health checks); the kernel's commit and
 * back-out are followed by the message store's side of them, which the
 * faked coordinator does not reach, and an XA call is written to "events" and
 * answered with kXAResult.
 */
#ifndef KJM_CONNECTION_LOOP_H
#define KJM_CONNECTION_LOOP_H

#include <string>
#include <vector>

#include "call_requests.h"
#include "ipc_sets.h"

struct QHandle;

namespace kjmtest {

constexpr const char *kCallQueue = "CALL.Q";
constexpr int32_t kCallMaxReplyData = 65536;  // IPCCExtensionSize 131072, as the tests set it
constexpr int32_t kCallMaxMsgLength = 4 << 20;
constexpr int32_t kXAResult = 0x4321;

// A line to the file "events" under the root.
void Event(const std::string &root, const std::string &line);
std::vector<std::string> Events(const std::string &root);

/*
 * Serves the link (a server link of the agent's set) until the loop is to end,
 * a dispatcher returns a code, the file "stop-agent" appears or the process
 * applPid ends; then writes "ended". The context is the joined kernel's.
 */
void ServeConnection(const std::string &root, const DapContext &context, HSHMEMB link, IpcHandle set,
                     int32_t applPid);

// The queue manager and queue the tests use: tuning, handle limit, longest message.
void PrepareQueueManager(QHandle *qmgr);
void PrepareQueue(QHandle *queue);

}  // namespace kjmtest

#endif
