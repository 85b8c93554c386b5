// The command driver of the processor tests: in a child process connected to a
// running queue manager through libkjm, it puts request bytes through the
// processors of the command code table and captures every reply, as the
// command server would get them off its reply queue (server mode) or as the
// script engine's formatter would be handed them, with the error inserts of
// each error reply (formatter mode). In command-queue mode it puts the request
// on SYSTEM.ADMIN.COMMAND.QUEUE of a running command server instead and reads
// the server's replies off its reply queue, the one marked last ending them.
//
// It also stands in, inside the test binary, for what the processors reach by
// name and a test must steer: the script formatter (uscReply, which captures),
// a cluster cache with cluster queues a test chooses (else the library's
// stand-in answers), and one refusal of a define with an empty error array.
#ifndef KJM_TESTS_KJSC_COMMAND_DRIVER_H
#define KJM_TESTS_KJSC_COMMAND_DRIVER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cluster_cache_services.h"
#include "command_frame.h"

namespace kjmtest {

// ---- requests -----------------------------------------------------------------------

class RequestBuilder {
 public:
  explicit RequestBuilder(int32_t command);
  RequestBuilder &Int(int32_t id, int32_t value);
  // A string of exactly the text given, or padded with blanks to padTo.
  RequestBuilder &Str(int32_t id, const std::string &text, size_t padTo = 0);
  RequestBuilder &IntList(int32_t id, const std::vector<int32_t> &values);
  RequestBuilder &StrList(int32_t id, const std::vector<std::string> &values, int32_t stringLength);
  // A structure of the bytes given, counted as a parameter.
  RequestBuilder &Raw(const std::string &bytes);
  // Bytes after the structures, not counted.
  RequestBuilder &Trailing(const std::string &bytes);
  // ParameterCount as given, not as counted.
  RequestBuilder &Count(int32_t count);
  std::string bytes() const;

 private:
  int32_t command_;
  int32_t count_ = 0;
  int32_t forced_ = 0;
  bool countForced_ = false;
  std::string body_;
  std::string trailing_;
};

// A little-endian word, for raw structures.
std::string Word(int32_t value);

// ---- replies ------------------------------------------------------------------------

struct Parameter {
  int32_t type = 0, id = 0, value = 0, ccsid = 0, stringLength = 0;
  std::string text;                  // a string, unpadded as it came
  std::vector<int32_t> ints;         // an integer list
  std::vector<std::string> strings;  // a string list, each StringLength bytes
};

struct Reply {
  KJCFH header{};
  std::vector<Parameter> parameters;
  bool hasDetail = false;
  std::string detail;  // the first text of the error inserts
  std::string format;  // server mode: the descriptor's format, type and message identifier
  int32_t msgType = 0;
  std::string msgId;
  const Parameter *Find(int32_t id) const;
  // "CC/RC", then "!" when it is the last, then " id=value" or " id=\"text\"" per parameter.
  std::string Summary() const;
};

Reply ParseReply(const char *message, int32_t length);

struct Outcome {
  // In command-queue mode the processor's return is not seen (-1), and its completion code and reason
  // are the last reply's.
  int32_t returned = -1, compCode = -1, reason = -1;
  std::vector<Reply> replies;  // the processor's, then the caller's final reply
  // Every reply's summary, separated by "; ".
  std::string Summaries() const;
  std::string Transcript() const;
};

// A message got off a queue.
struct Message {
  KJMD md{};
  std::string data;
};

// ---- the driver ---------------------------------------------------------------------

enum class Mode { Server, Formatter, CommandQueue };

class CommandDriver {
 public:
  // Connects to the test's queue manager, defines what the processors need (the
  // default queues, a dead-letter queue named by the queue manager, the reply
  // queue) and opens the reply queue. False when any of it fails (on stderr).
  bool Start();
  ~CommandDriver();

  // Runs the request through the processor of its command code and the caller's final reply; the
  // request's descriptor has the Report options given and the message identifier of 24 'R's. In
  // command-queue mode the request is put with a message identifier of its own and the replies
  // correlated with it are collected, waiting at most 60 s for each.
  Outcome Run(const std::string &request, Mode mode = Mode::Server, int32_t report = 0);
  // Calls the body with a context as Run makes one for the request (its reply queue, its buffers).
  void WithContext(const std::string &request, const std::function<void(PcfCommandContext &)> &body);

  // In command-queue mode, the user identifier the requests carry (put with their identity set); "" for
  // the driver's own.
  void RequestUser(const std::string &user) { requestUser_ = user; }

  // Inhibits (1) or allows (0) puts on the reply queue, through the handle the replies are put with.
  int32_t InhibitReplies(int32_t inhibit);
  // An integer attribute of a queue that is not open, changed through the internal service interface.
  int32_t SetQueueInteger(const std::string &queue, int32_t selector, int32_t value);
  // Every message of a queue, got in order.
  std::vector<Message> Drain(const std::string &queue);
  // A datagram put on a queue: the reason of the put.
  int32_t Put(const std::string &queue, const std::string &data);

  KJHCONN hconn() const { return hconn_; }
  static constexpr const char *kReplyQueue = "DRIVER.REPLY.Q";
  static constexpr const char *kDeadLetterQueue = "DRIVER.DEAD.Q";
  static constexpr const char *kCommandQueue = "SYSTEM.ADMIN.COMMAND.QUEUE";

 private:
  Outcome Submit(const std::string &request, int32_t report);
  // A put of one message with the descriptor given: the reason.
  int32_t PutOne(const std::string &queue, KJMD &md, const std::string &data, int32_t options = 0);
  int32_t DefineQueue(const char *name, uint32_t type, const std::vector<std::pair<int32_t, int32_t>> &ints,
                      const std::vector<std::pair<int32_t, std::string>> &chars);

  KJHCONN hconn_ = KJHC_UNUSABLE_HCONN;
  KJHOBJ reply_ = KJHO_UNUSABLE_HOBJ;
  std::string requestUser_;
};

// ---- what the test binary stands in for -----------------------------------------

// The running queue manager's cluster cache, made again holding these records and ready for
// readers; disarmed, it is gone and every cluster search answers that it cannot be reached.
struct FakeClusterEntry {
  std::string cluster;
  int32_t time = 0;
  uint32_t state = rfxSTATE_LIVE;
  uint32_t flags = 0;  // the record's flags: Local (0x1) for a queue defined here
};
struct FakeClusterQueue {
  std::string name, qmgr, qmid, description = "a cluster queue";
  int32_t clusterQType = 1, putInhibited = 0, priority = 0, persistence = 0, bind = 0;
  std::vector<FakeClusterEntry> entries;
};
void ArmFakeClusterCache(const std::vector<FakeClusterQueue> &queues);
void DisarmFakeClusterCache();
// Cluster queue managers for the cache, each with its clusters in chain order.
struct FakeCluster {
  std::string name;
  uint32_t flags = 0, state = rfxSTATE_LIVE;
  int32_t time = 0;
};
struct FakeClusterQMgr {
  std::string name, qmid, channel, conname = "host(1414)", userid, password;
  uint32_t flags = rfxQMF_CLUSRCVR_DEF | pcmQMGR_NOT_SUSPENDED;
  int32_t channelType = 8, channelState = 3, putAuthority = 1, msgRetryCount = 10;
  std::vector<FakeCluster> clusters;
  std::vector<std::string> msgExits, sendExits;  // the definition's exit lists
};

// While armed, the next define of this object name fails with 4005 and an error array that is empty,
// or that holds the error given for the selector given.
void RefuseNextDefine(const std::string &object, int32_t selector = 0, int32_t error = 0);

// What the fake preloaded into the command server (fakes/command_server_fake.cpp) saw and is armed with.
// The repository calls since they were last forgotten, "notify 1011; send 1012"; "" for none.
std::string ServerRepositoryCalls();
void ForgetServerRepositoryCalls();
// The latest message the server handed to the repository sender; empty when there is none.
std::string ServerRepositoryMessage();
// The cluster cache the server reaches while armed: these queue managers and no cluster queue.
void ArmServerClusterQMgrs(const std::vector<FakeClusterQMgr> &qmgrs);
void DisarmServerClusterCache();
// The server's next define of this object fails with 4005, its error array naming the selector with the error.
void RefuseNextServerDefine(const std::string &object, int32_t selector, int32_t error);

// Reports a difference on stderr and counts it; the child's exit status is the count.
class Checks {
 public:
  void Expect(bool condition, const std::string &what);
  void Equal(const std::string &actual, const std::string &expected, const std::string &what);
  int failures() const { return failures_; }

 private:
  int failures_ = 0;
};

std::string Padded(const std::string &text, size_t n);
// A version 1 descriptor of a local queue of the queue manager connected to.
KJOD QueueDescriptor(const std::string &name);

}  // namespace kjmtest

#endif
