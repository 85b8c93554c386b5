// Two queue managers joined by a channel, every part a real process: persistent messages put on
// the first travel through the channel program runkjchl and the second's listener runkjlsr, and
// arrive once with their identity, context and persistence; both ends log the channel's start and
// end, the channel program ends at its disconnect interval, and both synchronisation records agree.
// Ping goes through the same listener. Faults between and inside the two ends (a proxy that cuts,
// resets, holds or corrupts segments; named crash points; kills of the channel program, the
// listener or a whole queue manager) leave every message in exactly one place, unchanged, and
// both ends agreeing on the last committed batch.
// A channel program ended by a termination signal or its job pipe's end-process request leaves
// neither queue manager anything to repair.
// With exits in the definitions of both ends, the exits of both processes write one trace: the
// security exits exchange their messages before any message flows, the message exits mark every
// message, and an exit that closes the channel ends it with its code and its batch backed out.
// With the fast-path binding at both ends (the queue managers and the channel processes run as the
// product's user, the kernel in the channel processes themselves), the messages cross as they do
// through agents, a channel program killed mid-batch is recovered at the next start's resync, and
// an immediate end of the sending queue manager ends the channel program with an error, not a fault.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application.h"
#include "control/channel_operations.h"
#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "definitions/definition_fields.h"
#include "kjm_rc.h"
#include "private_storage.h"
#include "process/job_control.h"
#include "processes.h"
#include "control/channel_services.h"
#include "queue_manager_fixture.h"
#include "segment_proxy.h"
#include "sync/channel_sync_store.h"

namespace {

using kjmtest::Child;
using kjmtest::Padded;

constexpr char kQM1[] = "QM1", kQM2[] = "QM2", kChannel[] = "QM1.TO.QM2", kTarget[] = "TARGET";
constexpr int kMessages = 1000, kBatch = 50;

bool Connect(const std::string &qm, kjmtest::Application *app) {
  int32_t cc = 0, rs = 0;
  KJCONN(Padded(qm, 48).c_str(), &app->hconn, &cc, &rs);
  return cc == 0;
}

ChannelWorkArea WorkArea(const std::string &qm, const kjmtest::Application &app) {
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, qm.c_str());
  wa.Hconn = static_cast<int32_t>(app.hconn);
  return wa;
}

// The exits of one end: the exit data of its security, message and send-and-receive exits, none
// where empty.
struct EndExits {
  std::string security, message, segments;
  std::string securityFunction = "SecurityPair";
};

std::string ExitName(const char *function) { return Padded(std::string(KJM_TEST_EXIT_MODULE) + "(" + function + ")", 128); }

bool StoreChannel(const std::string &qm, const kjmtest::Application &app, int32_t type, const std::string &conname,
                  const EndExits &exits = {}, const std::string &name = kChannel, const std::string &xmitQ = kQM2,
                  int32_t mcaType = 1, int32_t speed = 1) {
  ChannelWorkArea wa = WorkArea(qm, app);
  // Room behind the record for the exit lists its single message exit becomes.
  std::vector<uint64_t> room((rrxDEFINITION_FIXED_LENGTH + rrxMAX_EXIT_LISTS_LENGTH) / 8 + 1, 0);
  ChannelDefinitionRecord &d = *reinterpret_cast<ChannelDefinitionRecord *>(room.data());
  rriDefaultDefinition(&d);
  if (!exits.security.empty()) {
    std::memcpy(d.SecurityExit, ExitName(exits.securityFunction.c_str()).data(), 128);
    std::memcpy(d.SecurityUserData, Padded(exits.security, 32).data(), 32);
  }
  if (!exits.message.empty()) {
    std::memcpy(d.MsgExit, ExitName("MarkMessage").data(), 128);
    std::memcpy(d.MsgUserData, Padded(exits.message, 32).data(), 32);
  }
  if (!exits.segments.empty()) {
    for (char *name : {d.SendExit, d.ReceiveExit}) std::memcpy(name, ExitName("TurnSegment").data(), 128);
    for (char *data : {d.SendUserData, d.ReceiveUserData}) std::memcpy(data, Padded(exits.segments, 32).data(), 32);
  }
  if (!exits.message.empty() || !exits.segments.empty()) d.ExitListsLength = rriSingleExitsToLists(&d);
  std::memcpy(d.ChannelName, Padded(name, 20).data(), 20);
  d.ChannelType = type;
  d.TransportType = 2;
  d.MCAType = mcaType;
  std::memcpy(d.ConnectionName, Padded(conname, 264).data(), 264);
  std::memcpy(d.ShortConnectionName, Padded(conname, 20).data(), 20);
  if (type == rrxCT_SENDER) std::memcpy(d.XmitQName, Padded(xmitQ, 48).data(), 48);
  d.BatchSize = kBatch;
  d.DiscInterval = 20;  // nominal seconds: the test's time scale makes it two
  d.SeqNumberWrap = 999999999;
  d.HeartbeatInterval = 300;
  d.NonPersistentMsgSpeed = speed;
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &wa) != 0) return false;
  const bool ok = rrxWriteChannelDef(file, &d, &wa) == 0;
  (void)rrxCloseChannelDef(file, &wa);
  return ok;
}

// argv: the security, message and segment exit data ("" none), the security exit's function
// [, the non-persistent message speed]. The receiving side: the target queue and the receiver.
KJM_CHILD(define_receiving_side) {
  kjmtest::Application app;
  if (!Connect(kQM2, &app) || app.Define(kTarget).compCode != 0) return 10;
  const int32_t speed = argc > 5 ? std::atoi(argv[5]) : 1;
  return StoreChannel(kQM2, app, rrxCT_RECEIVER, "", {argv[1], argv[2], argv[3], argv[4]}, kChannel, kQM2, 1, speed)
             ? 0
             : 11;
}

// argv: port, the security, message and segment exit data [, the non-persistent message speed]. The
// sending side: the transmission queue, the remote queue and the sender.
KJM_CHILD(define_sending_side) {
  kjmtest::Application app;
  if (!Connect(kQM1, &app) || app.Define(kQM2, {{12, 1}}).compCode != 0) return 10;
  if (app.DefineRemote(kTarget, kTarget, kQM2, kQM2).compCode != 0) return 11;
  const int32_t speed = argc > 5 ? std::atoi(argv[5]) : 1;
  return StoreChannel(kQM1, app, rrxCT_SENDER, std::string("127.0.0.1(") + argv[1] + ")", {argv[2], argv[3], argv[4]},
                      kChannel, kQM2, 1, speed)
             ? 0
             : 12;
}

std::string Hex(const uint8_t *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return s;
}

// One line of what identifies a message and its context: id, persistence, user, application, data.
std::string Line(const KJMD &md, const std::string &data) {
  return Hex(md.MsgId, 24) + " " + std::to_string(md.Persistence) + " " + std::string(md.UserIdentifier, 12) + " " +
         std::string(md.PutApplName, 28) + " " + std::string(md.PutDate, 8) + std::string(md.PutTime, 8) + " " + data;
}

// argv: file [, text before each message's number [, persistence]]. The messages put and committed
// in batches on the sending side; their lines to the file.
KJM_CHILD(put_messages) {
  kjmtest::Application app;
  if (!Connect(kQM1, &app)) return 10;
  app.queue = kTarget;
  if (app.Open(KJOO_OUTPUT).compCode != 0) return 11;
  std::string lines;
  const int32_t persistence = argc > 3 ? std::atoi(argv[3]) : KJPER_PERSISTENT;
  for (int i = 0; i < kMessages; ++i) {
    KJMD md = kjmtest::DatagramDescriptor(persistence);
    const std::string data = std::string(argc > 2 ? argv[2] : "message ") + std::to_string(i);
    if (app.Put(data, KJPMO_SYNCPOINT, persistence, &md).compCode != 0) return 12;
    lines += Line(md, data) + "\n";
    int32_t cc = 0, rs = 0;
    if ((i + 1) % kBatch == 0) KJCMIT(app.hconn, &cc, &rs);
    if (cc != 0) return 13;
  }
  kjmtest::WriteFile(argv[1], lines);
  return 0;
}

// argv: queue manager, queue, file. Every message on the queue got (none waited for); lines to the file.
KJM_CHILD(drain) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  app.queue = argv[2];
  if (app.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return 11;
  std::string lines, data;
  for (KJMD md; app.Get(KJGMO_NO_SYNCPOINT, &data, 0, &md).compCode == 0;) lines += Line(md, data) + "\n";
  kjmtest::WriteFile(argv[3], lines);
  return 0;
}

// argv: queue manager, file. The channel's synchronisation record: "<committed> <luwid> <in doubt>" to
// the file.
KJM_CHILD(sync_record) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  ChannelWorkArea wa = WorkArea(argv[1], app);
  HCHLFILE file = nullptr;
  if (rrxOpenSync(1, 0, &file, &wa) != 0) return 11;
  SyncKeyRecord key;
  std::memset(&key, 0, sizeof key);
  ChannelSyncRecord r;
  uint16_t length = sizeof r;
  const ReturnCode rc = rrxReadSync(file, 1, sizeof key, &key, Padded(kChannel, 20).data(), 0, &length, &r, &wa);
  (void)rrxCloseSync(file, &wa);
  if (rc != 0) return 12;
  kjmtest::WriteFile(argv[2], std::to_string(r.CommittedSequence) + " " + Hex(r.CommittedLuwid, 8) + " " +
                                  std::string(1, r.Indoubt));
  return 0;
}

// argv: queue manager, queue. Exit 1 when the queue holds a message (browsed, none taken), else 0.
KJM_CHILD(drain_count) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  app.queue = argv[2];
  if (app.Open(KJOO_BROWSE).compCode != 0) return 11;
  std::string data;
  return app.Get(KJGMO_BROWSE_FIRST | KJGMO_NO_SYNCPOINT, &data).compCode == 0 ? 1 : 0;
}

// A list of three destinations on the receiving side, the last of which it does not have.
constexpr char kDlq[] = "DEAD.LETTERS", kMissing[] = "NOT.THERE";
const char *const kListTargets[] = {"LIST.A", "LIST.B", kMissing};
constexpr int kListSize = 3;
std::string ListCorrel(int i) { return Padded("LIST-CORREL-" + std::to_string(i), 24); }

// The receiving side's list queues and dead-letter queue (NOT.THERE stays undefined); with argv[1],
// the dead-letter queue the queue manager names instead, which is not defined.
KJM_CHILD(define_list_targets) {
  kjmtest::Application app;
  if (!Connect(kQM2, &app)) return 10;
  for (const char *q : {"LIST.A", "LIST.B", kDlq})
    if (app.Define(q).compCode != 0) return 11;
  return app.SetQMgr(KJCA_DEAD_LETTER_Q_NAME, argc > 1 ? argv[1] : kDlq).compCode == 0 ? 0 : 12;
}

// The sending side: its transmission queue takes lists whole; a remote queue per destination.
KJM_CHILD(define_list_remotes) {
  kjmtest::Application app;
  if (!Connect(kQM1, &app)) return 10;
  app.queue = kQM2;
  if (app.Open(KJOO_SET).compCode != 0 || app.Set(KJIA_DIST_LISTS, 1).compCode != 0) return 11;
  app.Close();
  for (int i = 0; i < kListSize; ++i)
    if (app.DefineRemote("TO." + std::string(kListTargets[i]), kListTargets[i], kQM2, kQM2).compCode != 0) return 12;
  return 0;
}

// One persistent put of "to three" to the three remote queues as a list, each with its own correlation id.
KJM_CHILD(put_list) {
  kjmtest::Application app;
  if (!Connect(kQM1, &app)) return 10;
  std::vector<std::string> queues, correls;
  for (int i = 0; i < kListSize; ++i) {
    queues.push_back("TO." + std::string(kListTargets[i]));
    correls.push_back(ListCorrel(i));
  }
  const kjmtest::Outcome put = app.PutList(queues, correls, "to three");
  if (put.compCode != KJCC_OK) {
    std::fprintf(stderr, "list put: %d %d\n", put.compCode, put.reason);
    return 11;
  }
  return 0;
}

// argv: queue manager, queue, file. Each message's correlation id, the data and, on a dead-letter queue,
// the reason and destination of its header, a line each.
KJM_CHILD(drain_list) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  app.queue = argv[2];
  if (app.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return 11;
  std::string lines, data;
  for (KJMD md; app.Get(KJGMO_NO_SYNCPOINT, &data, 0, &md).compCode == 0;) {
    std::string line = std::string(reinterpret_cast<const char *>(md.CorrelId), 24) + "|";
    if (std::memcmp(md.Format, KJFMT_DEAD_LETTER_HEADER, 8) == 0 && data.size() >= 172) {
      int32_t reason = 0;
      std::memcpy(&reason, data.data() + 8, 4);
      line += std::to_string(reason) + "|" + data.substr(12, 48) + "|";
      data = data.substr(172);
    }
    lines += line + data + "\n";
  }
  kjmtest::WriteFile(argv[3], lines);
  return 0;
}

// argv: queue manager, channel, ping length, file. "<code> <length sent> <length back> <same>" to the
// file: the code of the ping, the send area's length word after it, the reply's and whether the
// bytes that came back are those sent.
KJM_CHILD(ping) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  ChannelWorkArea wa = WorkArea(argv[1], app);
  const uint32_t length = static_cast<uint32_t>(std::atoi(argv[3]));
  std::vector<uint8_t> out(length), back(length, 0xee);
  std::memcpy(out.data(), &length, 4);
  for (uint32_t i = 4; i < length; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  const ReturnCode rc = rrxPingChannel(Padded(argv[2], 20).data(), out.data(), back.data(), &wa);
  uint32_t sent = 0, got = 0;
  std::memcpy(&sent, out.data(), 4);
  std::memcpy(&got, back.data(), 4);
  const bool same = got <= length && std::memcmp(out.data() + 4, back.data() + 4, got > 4 ? got - 4 : 0) == 0;
  char line[64];
  std::snprintf(line, sizeof line, "%08x %u %u %d", static_cast<unsigned>(rc), sent, got, same ? 1 : 0);
  kjmtest::WriteFile(argv[4], line);
  return 0;
}

// argv: queue manager, sequence number. The channel's next number reset on this side alone.
KJM_CHILD(reset_channel) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  ChannelWorkArea wa = WorkArea(argv[1], app);
  return rrxResetChannel(Padded(kChannel, 20).data(), std::atoi(argv[2]), &wa) == 0 ? 0 : 11;
}

// argv: queue manager, 1 commit or 0 back out. The channel's batch in doubt resolved by hand.
KJM_CHILD(resolve_channel) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  ChannelWorkArea wa = WorkArea(argv[1], app);
  return rrxResolveChannel(Padded(kChannel, 20).data(), std::atoi(argv[2]), &wa) == 0 ? 0 : 11;
}

// argv: queue manager. The slot of an initiator of SYSTEM.CHANNEL.INITQ that scanned long ago, so
// that a channel's end tells it with a completion message.
KJM_CHILD(claim_initiator_slot) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  ChannelWorkArea wa = WorkArea(argv[1], app);
  InitiatorEntry *slot = nullptr;
  if (rriAccessInitEntry(Padded("SYSTEM.CHANNEL.INITQ", 48).c_str(), 1, &slot, &wa) != 0) return 11;
  slot->NextScanTime = 1;
  (void)rrxReleaseStatusTable(&wa);
  return 0;
}

// argv: queue manager, file. The channel completion messages on SYSTEM.CHANNEL.INITQ, got:
// "<feedback>|<the eight bytes at 20>|<channel>" a line each.
KJM_CHILD(completion_messages) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  app.queue = "SYSTEM.CHANNEL.INITQ";
  if (app.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return 11;
  std::string lines, data;
  for (KJMD md; app.Get(KJGMO_NO_SYNCPOINT, &data, 0, &md).compCode == 0;)
    if (std::memcmp(md.Format, "KJCHCOM ", 8) == 0 && data.size() == 852)
      lines += std::to_string(md.Feedback) + "|" + data.substr(20, 8) + "|" + data.substr(0, 20) + "\n";
  kjmtest::WriteFile(argv[2], lines);
  return 0;
}

constexpr char kRetried[] = "QM1.RETRIED", kRetriedXmitQ[] = "QM2.RETRIED";

// The retried channel's receiver on QM2.
KJM_CHILD(define_retried_receiver) {
  kjmtest::Application two;
  if (!Connect(kQM2, &two)) return 10;
  return two.Define(kTarget).compCode == 0 && StoreChannel(kQM2, two, rrxCT_RECEIVER, "", {}, kRetried) ? 0 : 11;
}

// argv: port. On QM1 a sender to that port run as a thread of its initiator, retried twice a minute
// after a failure and never for long, and one persistent message for it.
KJM_CHILD(define_retried_channel) {
  kjmtest::Application one;
  if (!Connect(kQM1, &one)) return 10;
  if (one.Define(kRetriedXmitQ, {{KJIA_USAGE, KJUS_TRANSMISSION}}).compCode != 0 ||
      one.DefineRemote("RETRIED.TARGET", kTarget, kQM2, kRetriedXmitQ).compCode != 0)
    return 12;
  if (!StoreChannel(kQM1, one, rrxCT_SENDER, std::string("127.0.0.1(") + argv[1] + ")", {}, kRetried, kRetriedXmitQ,
                    rrxMCA_THREAD))
    return 13;
  ChannelWorkArea wa = WorkArea(kQM1, one);
  ChannelDefFile *file = nullptr;
  ChannelDefinitionRecord *d = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &wa) != 0) return 14;
  if (rriGetChannelDef(file, Padded(kRetried, 20).c_str(), 0, nullptr, &d, &wa) != 0 || d == nullptr) return 15;
  d->ShortRetryCount = 2;
  d->ShortRetryInterval = 60;
  d->LongRetryCount = 0;
  const bool written = rrxWriteChannelDef(file, d, &wa) == 0;
  xcsFreeMem(20, d);
  if (!written || rrxCloseChannelDef(file, &wa) != 0) return 16;
  one.queue = "RETRIED.TARGET";
  if (one.Open(KJOO_OUTPUT).compCode != 0 || one.Put("retried", KJPMO_NO_SYNCPOINT, KJPER_PERSISTENT).compCode != 0)
    return 17;
  return 0;
}

// argv: queue manager, channel. The operator's start of the channel.
KJM_CHILD(start_channel) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  ChannelWorkArea wa = WorkArea(argv[1], app);
  const ReturnCode rc = rrxStartChannel(Padded(argv[2], 20).c_str(), 1, &wa);
  if (rc != 0) std::fprintf(stderr, "start %x\n", static_cast<unsigned>(rc));
  (void)rrxReleaseStatusTable(&wa);
  return rc == 0 ? 0 : 11;
}

// argv: queue manager, channel, file. What the text function makes of the channel's status entry,
// or "-" without one, to the file.
template <typename Text>
int DescribeStatusEntry(char **argv, Text text) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  ChannelWorkArea wa = WorkArea(argv[1], app);
  HCHLSTATUS h = nullptr;
  ChannelStatus st;
  std::string described = "-";
  if (rrxAccessStatusEntry(Padded(argv[2], 20).c_str(), &h, &wa) == 0) {
    if (rrxQueryStatusEntry(h, &st, &wa) == 0) described = text(st);
    (void)rrxReleaseStatusEntry(h, &wa);
  }
  (void)rrxReleaseStatusTable(&wa);
  kjmtest::WriteFile(argv[3], described);
  return 0;
}

// argv: queue manager, channel, file. "<state>/<short retries left>/<long retries left>".
KJM_CHILD(channel_state) {
  return DescribeStatusEntry(argv, [](const ChannelStatus &st) {
    return std::to_string(st.State) + "/" + std::to_string(st.ShortRetriesLeft) + "/" +
           std::to_string(st.LongRetriesLeft);
  });
}

// argv: queue manager, channel, file. "fast" when the entry says the channel connected with the
// fast-path binding, else "standard".
KJM_CHILD(channel_binding) {
  return DescribeStatusEntry(argv, [](const ChannelStatus &st) {
    return std::string((st.Flags & rrxSF_FASTPATH) != 0 ? "fast" : "standard");
  });
}

// A port nobody listens on now, for a listener started later.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  const bool bound = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                     getsockname(s, reinterpret_cast<sockaddr *>(&a), &length) == 0;
  close(s);
  return bound ? ntohs(a.sin_port) : 0;
}

// How often a text occurs in another.
size_t Occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(text.substr(at, end - at));
  return out;
}

class TwoQueueManagers : public kjmtest::QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char *p : {"runkjlsr", "runkjchl"}) ASSERT_NO_FATAL_FAILURE(LinkStaged(p));
    // The queue manager's start runs the real channel initiator in place of the install tree's stand-in.
    if (byStartCommand_) {
      ASSERT_EQ(unlink(path("install/bin/runkjchi").c_str()), 0);
      ASSERT_NO_FATAL_FAILURE(LinkStaged("runkjchi"));
    }
    // Every nominal wait of the channels a tenth as long.
    setenv("KJM_CHANNEL_TIME_SCALE", "0.1", 1);
    if (fastPath_) {
      // The fast path admits the product's user and group alone, and its kernel opens the queue
      // managers' files: everything of both queue managers runs as that user.
      kjmtest::AllowSharedComponents();
      RunQueueManagerAsProduct();
      if (HasFatalFailure() || IsSkipped()) return;
    }
    for (const char *qm : {kQM1, kQM2}) {
      if (authorityOnQM2_ && std::string(qm) == kQM2) unsetenv("KJSNOAUT");
      ASSERT_NO_FATAL_FAILURE(Create(qm));
      if (fastPath_) {
        std::ofstream ini(path("qmgrs/" + DirectoryOf(qm) + "/qm.ini"), std::ios::app);
        ini << "CHANNELS:\n   KJIBindType=FASTPATH\n";
        ASSERT_TRUE(ini.flush()) << qm;
      }
      if (byStartCommand_) {
        ASSERT_EQ(Run({"strkjm", qm}), 0);
        ASSERT_TRUE(kjmtest::Eventually([&] { return Run({"kjmdemo", "-s", "", qm}) == 0; }, std::chrono::seconds(120)));
        started_.push_back(qm);
      } else {
        ASSERT_NO_FATAL_FAILURE(Start(qm));
        controllers_.push_back(controller_);
      }
    }
  }
  void TearDown() override {
    proxy_.reset();
    if (listener_ > 0) {
      kill(listener_, SIGTERM);
      Wait(listener_);
    }
    for (size_t i = 0; i < controllers_.size(); ++i) {
      controller_ = controllers_[i];
      End(i == 0 ? kQM1 : kQM2);
    }
    for (const std::string &qm : started_) EXPECT_EQ(Run({"endkjm", "-w", qm}), 0);
    controller_ = -1;
    unsetenv("KJM_CHANNEL_TIME_SCALE");
    QueueManagerFixture::TearDown();
  }
  std::string ErrorLog(const std::string &qm) const {
    return kjmtest::ReadFile(path("qmgrs/" + DirectoryOf(qm) + "/errors/AKJERR01.LOG"));
  }
  int RunChild(const char *name, const std::vector<std::string> &args) {
    Child c = Child::Start(name, args);
    return kjmtest::ExitCode(c.Wait());
  }
  std::vector<pid_t> controllers_;
  std::vector<std::string> started_;
  bool byStartCommand_ = false;
  bool authorityOnQM2_ = false;  // QM2 made with its authorization service
  bool fastPath_ = false;        // the channel processes of both ends bound on the fast path

  // The listener of the receiving side, on a free port or the one given; its port.
  void Listen(const std::string &point = "", int port = 0) {
    listener_ = Spawn({"runkjlsr", "-m", kQM2, "-t", "TCP", "-p", std::to_string(port)}, point, path("listener.out"));
    const std::string portFile = path("qmgrs/" + DirectoryOf(kQM2) + "/listener." + std::to_string(listener_) + ".port");
    ASSERT_TRUE(kjmtest::Eventually([&] { return !kjmtest::ReadFile(portFile).empty(); }))
        << kjmtest::ReadFile(path("listener.out"));
    port_ = std::atoi(kjmtest::ReadFile(portFile).c_str());
  }
  // Both sides' objects with the exits given and the listener of the receiving side; the sender
  // reaches it directly or through a segment proxy; with messages, those put on the sending side.
  void Prepare(bool messages = true, bool proxied = false, const std::string &listenerPoint = "",
               const EndExits &receiving = {}, const EndExits &sending = {}) {
    ASSERT_EQ(RunChild("define_receiving_side",
                       {receiving.security, receiving.message, receiving.segments, receiving.securityFunction}),
              0);
    ASSERT_NO_FATAL_FAILURE(Listen(listenerPoint));
    int port = port_;
    if (proxied) {
      proxy_ = std::make_unique<kjmtest::SegmentProxy>(static_cast<uint16_t>(port_));
      ASSERT_NE(proxy_->port(), 0);
      port = proxy_->port();
    }
    ASSERT_EQ(RunChild("define_sending_side", {std::to_string(port), sending.security, sending.message, sending.segments}),
              0);
    if (messages) {
      ASSERT_EQ(RunChild("put_messages", {path("put")}), 0);
    }
  }
  // The listener started again on its port when it is gone.
  void RelistenIfGone() {
    if (listener_ > 0 && waitpid(listener_, nullptr, WNOHANG) == 0) return;
    listener_ = -1;
    // Its port may take a moment to be free again.
    const int port = port_;
    ASSERT_TRUE(kjmtest::Eventually([&] {
      const pid_t p = Spawn({"runkjlsr", "-m", kQM2, "-t", "TCP", "-p", std::to_string(port)}, "",
                            path("listener.out"));
      const std::string portFile = path("qmgrs/" + DirectoryOf(kQM2) + "/listener." + std::to_string(p) + ".port");
      const bool up = kjmtest::Eventually([&] { return !kjmtest::ReadFile(portFile).empty() ||
                                                       waitpid(p, nullptr, WNOHANG) == p; });
      if (up && !kjmtest::ReadFile(portFile).empty()) {
        listener_ = p;
        return true;
      }
      return false;
    })) << kjmtest::ReadFile(path("listener.out"));
  }
  // The channel program run again until it ends normally, as the channel's retry would.
  void RunChannelUntilItEndsWell() {
    std::string said;
    EXPECT_TRUE(kjmtest::Eventually([&] {
      return RunWithOutput({"runkjchl", "-c", kChannel, "-m", kQM1}, &said) == 0;
    }, std::chrono::seconds(120))) << said << ErrorLog(kQM1) << ErrorLog(kQM2) << ListenerState();
  }
  // Whether the receiving side's listener still runs, and what it wrote: a channel that cannot
  // reach its partner says which end is gone.
  std::string ListenerState() {
    int status = 0;
    const pid_t reaped = listener_ > 0 ? waitpid(listener_, &status, WNOHANG) : -1;
    std::string state = reaped == 0 ? "running" : "gone";
    if (reaped == listener_ && WIFSIGNALED(status)) state += " (signal " + std::to_string(WTERMSIG(status)) + ")";
    if (reaped == listener_ && WIFEXITED(status)) state += " (exit " + std::to_string(WEXITSTATUS(status)) + ")";
    if (reaped == listener_) listener_ = -1;
    return "listener " + state + "\n" + kjmtest::ReadFile(path("listener.out")) +
           (proxy_ ? "proxy connections " + std::to_string(proxy_->connections()) + "\n" : std::string());
  }
  // Both ends with their exits, the messages put.
  void PrepareWithExits(const EndExits &receiving, const EndExits &sending) {
    Prepare(true, false, "", receiving, sending);
  }
  // The channel program's run until its disconnect interval: exit 0.
  void RunChannel() {
    std::string said;
    EXPECT_EQ(RunWithOutput({"runkjchl", "-c", kChannel, "-m", kQM1}, &said), 0)
        << said << ErrorLog(kQM1) << kjmtest::ReadFile(path("errors/AKJERR01.LOG"));
  }
  // Every message put is on the target queue exactly once, as it was put (its data with the marks of
  // the message exits behind it), and none stayed behind.
  void ExpectEveryMessageOnceOnTheTarget(const std::string &marks = "") {
    ASSERT_EQ(RunChild("drain", {kQM2, kTarget, path("got")}), 0);
    ASSERT_EQ(RunChild("drain", {kQM1, kQM2, path("left")}), 0);
    std::vector<std::string> put = Lines(kjmtest::ReadFile(path("put")));
    const std::vector<std::string> got = Lines(kjmtest::ReadFile(path("got")));
    for (std::string &line : put) line += marks;
    EXPECT_EQ(put.size(), static_cast<size_t>(kMessages));
    EXPECT_EQ(got.size(), put.size()) << "left on the transmission queue: "
                                      << Lines(kjmtest::ReadFile(path("left"))).size();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "a message arrived twice";
    size_t same = 0;
    while (same < got.size() && same < put.size() && got[same] == put[same]) ++same;
    EXPECT_EQ(same, put.size()) << "identity, context, persistence or order changed at message " << same << ":\n"
                                << (same < put.size() ? put[same] : "") << "\n"
                                << (same < got.size() ? got[same] : "");
    EXPECT_TRUE(kjmtest::ReadFile(path("left")).empty());
  }
  // The two synchronisation records name the same last committed message number and unit of work.
  void ExpectSyncRecordsAgree(int committed = kMessages) {
    ASSERT_EQ(RunChild("sync_record", {kQM1, path("sync1")}), 0);
    // The receiver's end follows the sender's close; its record is written before it ends.
    std::string two;
    EXPECT_TRUE(kjmtest::Eventually([&] {
      return RunChild("sync_record", {kQM2, path("sync2")}) == 0 &&
             (two = kjmtest::ReadFile(path("sync2"))) == kjmtest::ReadFile(path("sync1"));
    })) << kjmtest::ReadFile(path("sync1")) << " / " << two;
    const std::string one = kjmtest::ReadFile(path("sync1"));
    EXPECT_EQ(one.substr(0, one.find(' ') + 1), std::to_string(committed) + " ");
    EXPECT_EQ(one.substr(one.size() - 2), " N") << "the batch is still in doubt";
  }
  pid_t listener_ = -1;
  int port_ = 0;
  std::unique_ptr<kjmtest::SegmentProxy> proxy_;
};

TEST_F(TwoQueueManagers, PersistentMessagesArriveOnceWithTheirIdentityAndBothEndsAgree) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  RunChannel();
  ExpectEveryMessageOnceOnTheTarget();
  for (const char *qm : {kQM1, kQM2}) {
    const std::string log = ErrorLog(qm);
    EXPECT_NE(log.find("AKJ9002"), std::string::npos) << qm << ": " << log;
    EXPECT_NE(log.find("AKJ9001"), std::string::npos) << qm << ": " << log;
    EXPECT_EQ(log.find("AKJ9999"), std::string::npos) << qm << ": " << log;
  }
  ExpectSyncRecordsAgree();
}

// The receiver's security exit starts the exchange before it answers the sender's offer, the
// sender's answers it: one message each way, then the message exits of both ends see every message.
TEST_F(TwoQueueManagers, SecurityExitsExchangeOneMessageEachWayFirstAndMessageExitsMarkEveryMessageOnBothEnds) {
  setenv("KJM_TEST_EXIT_TRACE", path("exits.trace").c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(PrepareWithExits({"RCVSEC", "+R"}, {"SDRSEC", "+S"}));
  RunChannel();
  unsetenv("KJM_TEST_EXIT_TRACE");
  EXPECT_EQ(kjmtest::ReadFile(path("exits.trace")),
            "RCVSEC sent\nSDRSEC got RCVSEC\nSDRSEC sent\nRCVSEC got SDRSEC\n+S first message\n+R first message\n");
  ExpectEveryMessageOnceOnTheTarget("+S+R");
  for (const char *qm : {kQM1, kQM2}) EXPECT_EQ(ErrorLog(qm).find("AKJ9999"), std::string::npos) << ErrorLog(qm);
  ExpectSyncRecordsAgree();
}

// Both ends turn every segment over in their send exits and back in their receive exits: a segment
// of either direction that missed an exit would be unreadable, yet every message arrives as put.
TEST_F(TwoQueueManagers, SendAndReceiveExitsOfBothEndsSeeEverySegment) {
  setenv("KJM_TEST_EXIT_TRACE", path("exits.trace").c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(PrepareWithExits({"", "", "RCV"}, {"", "", "SDR"}));
  RunChannel();
  unsetenv("KJM_TEST_EXIT_TRACE");
  EXPECT_EQ(kjmtest::ReadFile(path("exits.trace")),
            "SDR first segment sent\nRCV first segment received\nRCV first segment sent\nSDR first segment received\n");
  ExpectEveryMessageOnceOnTheTarget();
  for (const char *qm : {kQM1, kQM2}) EXPECT_EQ(ErrorLog(qm).find("AKJ9999"), std::string::npos) << ErrorLog(qm);
  ExpectSyncRecordsAgree();
}

// The receiver's message exit closes the channel in the second batch: the channel ends with the
// exit's code, the first batch stays delivered and the receiver backs out the second, which the
// sender holds in doubt. The next start (the exit closes one session only) resolves it and sends
// the rest: nothing is lost or doubled.
TEST_F(TwoQueueManagers, AnExitThatClosesTheChannelEndsItWithItsCodeAndItsBatchBackedOut) {
  setenv("KJM_TEST_EXIT_TRACE", path("exits.trace").c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(PrepareWithExits({"", "+R x=75"}, {}));
  std::string said;
  EXPECT_NE(RunWithOutput({"runkjchl", "-c", kChannel, "-m", kQM1}, &said), 0) << said;
  EXPECT_TRUE(kjmtest::Eventually([&] { return ErrorLog(kQM2).find("AKJ9536") != std::string::npos; }))
      << ErrorLog(kQM2);
  EXPECT_NE(ErrorLog(kQM1).find("AKJ9999"), std::string::npos) << ErrorLog(kQM1);
  ASSERT_EQ(RunChild("drain", {kQM2, kTarget, path("first")}), 0);
  const std::vector<std::string> put = Lines(kjmtest::ReadFile(path("put"))),
                                 first = Lines(kjmtest::ReadFile(path("first")));
  ASSERT_EQ(first.size(), static_cast<size_t>(kBatch)) << "only the first batch is delivered";
  // With a message exit the receiver leaves the user in the case it came in: the sender's upper case.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(Lower(first[i]), Lower(put[i] + "+R")) << i;

  RunChannel();
  unsetenv("KJM_TEST_EXIT_TRACE");
  EXPECT_EQ(kjmtest::ReadFile(path("exits.trace")),
            "+R x=75 first message\n+R x=75 closes at message 75\n+R x=75 first message\n");
  ASSERT_EQ(RunChild("drain", {kQM2, kTarget, path("rest")}), 0);
  ASSERT_EQ(RunChild("drain", {kQM1, kQM2, path("left")}), 0);
  const std::vector<std::string> rest = Lines(kjmtest::ReadFile(path("rest")));
  ASSERT_EQ(rest.size(), put.size() - first.size());
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(Lower(rest[i]), Lower(put[kBatch + i] + "+R")) << i;
  EXPECT_TRUE(kjmtest::ReadFile(path("left")).empty());
  ExpectSyncRecordsAgree();
}

TEST_F(TwoQueueManagers, AChannelProgramKilledMidTransferIsRestartedAndLosesOrDoublesNothing) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const pid_t channel = Spawn({"runkjchl", "-c", kChannel, "-m", kQM1}, "", path("killed.out"));
  // Killed once the receiving side has taken some batches, while the rest are on their way.
  kjmtest::Eventually([&] {
    return RunChild("drain_count", {kQM2, kTarget}) > 0;
  }, std::chrono::seconds(10));
  kill(channel, SIGKILL);
  Wait(channel);
  // Until the queue manager has seen the killed program's connection go, the transmission queue is
  // still that connection's and a restart ends with 0x20009509 (reason 2042), which the channel's
  // retry covers: the test retries as the initiator would.
  std::string said;
  EXPECT_TRUE(kjmtest::Eventually([&] {
    return RunWithOutput({"runkjchl", "-c", kChannel, "-m", kQM1}, &said) == 0;
  }, std::chrono::seconds(120))) << said << ErrorLog(kQM1);
  ExpectEveryMessageOnceOnTheTarget();
  ExpectSyncRecordsAgree();
}

// A list put on the first queue manager crosses the channel once and is delivered with one put on the
// second: each destination it has gets the message with its own correlation id, and only the one it
// lacks goes to its dead-letter queue, naming it with 2085.
TEST_F(TwoQueueManagers, AListCrossesOnceAndOnlyItsFailedDestinationIsDeadLettered) {
  ASSERT_EQ(RunChild("define_list_targets", {}), 0);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_EQ(RunChild("define_list_remotes", {}), 0);
  ASSERT_EQ(RunChild("put_list", {}), 0);
  RunChannel();
  ExpectEveryMessageOnceOnTheTarget();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(RunChild("drain_list", {kQM2, kListTargets[i], path("list")}), 0);
    EXPECT_EQ(Lines(kjmtest::ReadFile(path("list"))), std::vector<std::string>{ListCorrel(i) + "|to three"})
        << kListTargets[i];
  }
  ASSERT_EQ(RunChild("drain_list", {kQM2, kDlq, path("dead")}), 0);
  EXPECT_EQ(Lines(kjmtest::ReadFile(path("dead"))),
            std::vector<std::string>{ListCorrel(2) + "|2085|" + Padded(kMissing, 48) + "|to three"});
  // The thousand messages and the list: one message more, not three.
  ASSERT_EQ(RunChild("sync_record", {kQM1, path("sync1")}), 0);
  EXPECT_EQ(kjmtest::ReadFile(path("sync1")).substr(0, 5), std::to_string(kMessages + 1) + " ");
}

// A list whose missing destination cannot be dead-lettered either, the dead-letter queue the
// receiving side names being undefined: the receiver backs the batch out, no destination gets its
// copy, and the receiving side's log says of both queues which could not be opened, on which queue
// manager, for whom and why, in the catalogue's words.
TEST_F(TwoQueueManagers, AMessageThatCanNeitherBeDeliveredNorDeadLetteredIsLoggedByQueueAndReason) {
  ASSERT_EQ(RunChild("define_list_targets", {"NO.SUCH.DLQ"}), 0);
  ASSERT_NO_FATAL_FAILURE(Prepare(false));
  ASSERT_EQ(RunChild("define_list_remotes", {}), 0);
  ASSERT_EQ(RunChild("put_list", {}), 0);
  std::string said;
  EXPECT_NE(RunWithOutput({"runkjchl", "-c", kChannel, "-m", kQM1}, &said), 0) << said;
  // The sender may see the channel end before the receiving side's responder has written both
  // lines, so the log is read until they are there.
  const auto text_of = [](const char *queue) {
    return std::string("Queue ") + queue + " on queue manager " + kQM2 + " could not be opened";
  };
  std::string log;
  kjmtest::Eventually([&] {
    log = ErrorLog(kQM2);
    return log.find(text_of(kMissing)) != std::string::npos && log.find(text_of("NO.SUCH.DLQ")) != std::string::npos;
  }, std::chrono::seconds(30));
  for (const char *queue : {kMissing, "NO.SUCH.DLQ"})
    EXPECT_NE(log.find(text_of(queue)), std::string::npos) << text_of(queue) << "\n" << log;
  EXPECT_NE(log.find("(reason 2085)"), std::string::npos) << log;
  EXPECT_EQ(log.find("holds no text"), std::string::npos) << log;
  for (const char *queue : {"LIST.A", "LIST.B"}) {
    ASSERT_EQ(RunChild("drain_list", {kQM2, queue, path("list")}), 0);
    EXPECT_EQ(kjmtest::ReadFile(path("list")), "") << queue;
  }
}

// On a fast channel a batch of non-persistent messages only commits nothing and records nothing on
// either end: both stored numbers stay where they were, so the next run, with persistent messages,
// numbers from there at both ends and the records agree.
TEST_F(TwoQueueManagers, FastBatchesLeaveBothStoredNumbersAndTheNextRunAgreesFromThem) {
  ASSERT_EQ(RunChild("define_receiving_side", {"", "", "", "SecurityPair", "2"}), 0);
  ASSERT_NO_FATAL_FAILURE(Listen());
  ASSERT_EQ(RunChild("define_sending_side", {std::to_string(port_), "", "", "", "2"}), 0);
  ASSERT_EQ(RunChild("put_messages", {path("put"), "fast ", std::to_string(KJPER_NOT_PERSISTENT)}), 0);
  RunChannel();
  ExpectEveryMessageOnceOnTheTarget();
  for (const char *qm : {kQM1, kQM2})
    EXPECT_NE(RunChild("sync_record", {qm, path("none")}), 0) << qm << " stored a record for fast batches";
  ASSERT_EQ(RunChild("put_messages", {path("put"), "persistent "}), 0);
  // The first run's agent may still hold the transmission queue for a moment.
  RunChannelUntilItEndsWell();
  ExpectEveryMessageOnceOnTheTarget();
  ExpectSyncRecordsAgree(kMessages);
}

TEST_F(TwoQueueManagers, PingEchoesItsDataLowersWhatOneSegmentCannotCarryAndRefusesAReceiver) {
  ASSERT_NO_FATAL_FAILURE(Prepare(false));
  const uint32_t most = ccxTCP_MAX_SEND - 28;
  struct Case {
    const char *qm, *channel;
    uint32_t length;
    ReturnCode rc;
    uint32_t sent;  // the send area's length word afterwards; the echo's length when it succeeds
  };
  const Case cases[] = {
      {kQM1, kChannel, 100, 0, 100},
      {kQM1, kChannel, most + 1000, 0, most},
      {kQM1, kChannel, most, 0, most},
      {kQM2, kChannel, 100, rrcE_PING_INVALID, 100},
      {kQM1, "NO.SUCH.CHANNEL", 100, rrcE_CHANNEL_NOT_FOUND, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.qm) + " " + c.channel + " " + std::to_string(c.length));
    ASSERT_EQ(RunChild("ping", {c.qm, c.channel, std::to_string(c.length), path("ping")}), 0);
    unsigned rc = 0, sent = 0, back = 0;
    int same = 0;
    ASSERT_EQ(std::sscanf(kjmtest::ReadFile(path("ping")).c_str(), "%x %u %u %d", &rc, &sent, &back, &same), 4);
    EXPECT_EQ(rc, static_cast<unsigned>(c.rc)) << ErrorLog(c.qm);
    EXPECT_EQ(sent, c.sent);
    if (c.rc == 0) {
      EXPECT_EQ(back, c.sent);
      EXPECT_EQ(same, 1) << "the echo differs from what was sent";
    }
  }
  // A ping moves no message and leaves no batch behind: the channel runs as before.
  ASSERT_EQ(RunChild("put_messages", {path("put")}), 0);
  RunChannel();
  ExpectEveryMessageOnceOnTheTarget();
  ExpectSyncRecordsAgree();
}

TEST_F(TwoQueueManagers, ASequenceNumberResetOnOneSideAloneStopsTheChannelAndDeliversNothing) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // The receiver expects 5 while the sender, not reset, begins at 1.
  ASSERT_EQ(RunChild("reset_channel", {kQM2, "5"}), 0);
  std::string said;
  EXPECT_NE(RunWithOutput({"runkjchl", "-c", kChannel, "-m", kQM1}, &said), 0) << said;
  const std::string logs = ErrorLog(kQM1) + ErrorLog(kQM2);
  EXPECT_NE(logs.find("AKJ9526"), std::string::npos) << logs;
  EXPECT_EQ(RunChild("drain_count", {kQM2, kTarget}), 0) << "a message was delivered";
  // The operator's mend: the receiver set back to the sender's number. The batch the refusal left
  // in doubt goes again, and every message arrives once.
  ASSERT_EQ(RunChild("reset_channel", {kQM2, "1"}), 0);
  RunChannelUntilItEndsWell();
  ExpectEveryMessageOnceOnTheTarget();
  ExpectSyncRecordsAgree();
}

TEST_F(TwoQueueManagers, AResetSenderNumbersFromTheResetAndTheReceiverFollows) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_EQ(RunChild("reset_channel", {kQM1, "5"}), 0);
  RunChannel();
  ExpectEveryMessageOnceOnTheTarget();
  ExpectSyncRecordsAgree(kMessages + 4);
}

// The sender killed once the receiver committed its first batch and answered: the batch is in
// doubt on the sending side only. Resolved by hand, a commit is right (every message once); a back
// out is the operator's hazard the README warns of: the channel then stops at the sequence check,
// and once the sender is reset past it the batch goes again and arrives twice.
TEST_F(TwoQueueManagers, ResolvingABatchTheReceiverCommittedByCommitIsExactlyOnceByBackOutTwice) {
  for (const int commit : {1, 0}) {
    SCOPED_TRACE(commit != 0 ? "commit" : "back out");
    if (commit == 0) {
      // A second pair of queue managers for the second case.
      TearDown();
      controllers_.clear();
      SetUp();
    }
    ASSERT_NO_FATAL_FAILURE(Prepare());
    EXPECT_NE(Wait(Spawn({"runkjchl", "-c", kChannel, "-m", kQM1}, "channel-sender-answered", path("first.out"))), 0);
    ASSERT_TRUE(PointMet());
    // The killed program's prepared unit is the queue manager's to decide after a restart.
    controller_ = controllers_[0];
    End(kQM1);
    ASSERT_NO_FATAL_FAILURE(Start(kQM1));
    controllers_[0] = controller_;
    ASSERT_EQ(RunChild("resolve_channel", {kQM1, std::to_string(commit)}), 0);
    if (commit == 0) {
      // The sender numbers from the batch it backed out, the receiver from the one after it: the
      // channel refuses with a sequence error until the operator resets the sender past it.
      std::string said;
      EXPECT_NE(RunWithOutput({"runkjchl", "-c", kChannel, "-m", kQM1}, &said), 0) << said;
      EXPECT_NE(ErrorLog(kQM2).find("AKJ9526"), std::string::npos) << ErrorLog(kQM2);
      ASSERT_EQ(RunChild("reset_channel", {kQM1, std::to_string(kBatch + 1)}), 0);
    }
    RunChannelUntilItEndsWell();
    ASSERT_EQ(RunChild("drain", {kQM2, kTarget, path("got")}), 0);
    const std::vector<std::string> got = Lines(kjmtest::ReadFile(path("got")));
    const std::set<std::string> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kMessages));
    EXPECT_EQ(got.size(), static_cast<size_t>(commit != 0 ? kMessages : kMessages + kBatch));
    ASSERT_EQ(RunChild("drain_count", {kQM1, kQM2}), 0) << "left on the transmission queue";
  }
}

// Both ends of the channel on the fast path: the channel program and the listener's responder
// thread make their calls in their own processes, without an agent.
class FastPathChannels : public TwoQueueManagers {
 protected:
  FastPathChannels() { fastPath_ = true; }
  // What the channel's status entry on the queue manager says of its binding, once it has one.
  std::string Binding(const std::string &qm) {
    std::string binding;
    kjmtest::Eventually([&] {
      return RunChild("channel_binding", {qm, kChannel, path("binding")}) == 0 &&
             (binding = kjmtest::ReadFile(path("binding"))) != "-";
    });
    return binding;
  }
};

TEST_F(FastPathChannels, PersistentMessagesArriveOnceWithTheirIdentityAndBothEndsAgree) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const pid_t channel = Spawn({"runkjchl", "-c", kChannel, "-m", kQM1}, "", path("channel.out"));
  // Each end's entry lives until the session ends, after the disconnect interval.
  EXPECT_EQ(Binding(kQM1), "fast");
  EXPECT_EQ(Binding(kQM2), "fast");
  EXPECT_EQ(Wait(channel), 0) << kjmtest::ReadFile(path("channel.out")) << ErrorLog(kQM1);
  ExpectEveryMessageOnceOnTheTarget();
  for (const char *qm : {kQM1, kQM2}) EXPECT_EQ(ErrorLog(qm).find("AKJ9999"), std::string::npos) << ErrorLog(qm);
  ExpectSyncRecordsAgree();
}

// KJ_CONNECT_TYPE=STANDARD in the channel programs' environment keeps their connects on the agent
// although the stanza asks for the fast path: both status entries say the binding the channels got,
// and the messages arrive as on the fast path.
TEST_F(FastPathChannels, TheEnvironmentsStandardBindingIsTheOneBothStatusEntriesReport) {
  struct StandardBinding {
    StandardBinding() { setenv("KJ_CONNECT_TYPE", "STANDARD", 1); }
    ~StandardBinding() { unsetenv("KJ_CONNECT_TYPE"); }
  } standard;
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const pid_t channel = Spawn({"runkjchl", "-c", kChannel, "-m", kQM1}, "", path("channel.out"));
  EXPECT_EQ(Binding(kQM1), "standard");
  EXPECT_EQ(Binding(kQM2), "standard");
  EXPECT_EQ(Wait(channel), 0) << kjmtest::ReadFile(path("channel.out")) << ErrorLog(kQM1);
  ExpectEveryMessageOnceOnTheTarget();
  ExpectSyncRecordsAgree();
}

// The queue manager ends immediately while its channel program sends: the program's next call
// finds the connection broken, and the program goes on to its end with that error (exit 20) instead
// of touching what the broken connection let go. After a restart the channel moves the rest.
TEST_F(FastPathChannels, AnImmediateEndOfTheSendingQueueManagerEndsTheChannelProgramWithAnError) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const pid_t channel = Spawn({"runkjchl", "-c", kChannel, "-m", kQM1}, "", path("ended.out"));
  EXPECT_TRUE(kjmtest::Eventually([&] { return RunChild("drain_count", {kQM2, kTarget}) > 0; },
                                  std::chrono::seconds(60)));
  controller_ = controllers_[0];
  EXPECT_EQ(Run({"kjmdemo", "-e", "1", kQM1}), 0);
  EXPECT_EQ(Wait(channel), 20) << kjmtest::ReadFile(path("ended.out")) << ErrorLog(kQM1);
  EXPECT_EQ(Wait(controller_), 0);
  ASSERT_NO_FATAL_FAILURE(Start(kQM1));
  controllers_[0] = controller_;
  RunChannelUntilItEndsWell();
  ExpectEveryMessageOnceOnTheTarget();
  ExpectSyncRecordsAgree();
}

// One fault on the way between the two ends, or a named crash point of one of them.
struct Fault {
  const char *name;
  bool proxied;
  kjmtest::SegmentProxy::Rule rule;
  const char *senderPoint, *listenerPoint;
  bool firstRunFails;
  const char *report = "";  // the first-failure report the fault is expected to leave
  bool fastPath = false;    // both ends' channel processes bound on the fast path
};

class ChannelFaults : public TwoQueueManagers, public ::testing::WithParamInterface<Fault> {
 protected:
  void SetUp() override {
    fastPath_ = GetParam().fastPath;
    TwoQueueManagers::SetUp();
  }
};

using Proxy = kjmtest::SegmentProxy;
constexpr Proxy::Rule kNoRule{Proxy::kToResponder, 0, -1, Proxy::Action::kHold};
// The batch's last message carries the request for confirmation; the first status toward the
// caller is the receiver's answer to it, sent once the receiver committed.
const Fault kFaults[] = {
    {"CutBeforeTheConfirmation", true, {Proxy::kToResponder, kBatch, 4, Proxy::Action::kCut}, "", "", true},
    {"CutAfterTheReceiversCommit", true, {Proxy::kToCaller, 1, 5, Proxy::Action::kCut}, "", "", true},
    {"ResetInTheMiddleOfABatch", true, {Proxy::kToResponder, 20, 4, Proxy::Action::kReset}, "", "", true},
    {"ResetOfTheAnswer", true, {Proxy::kToCaller, 2, 5, Proxy::Action::kReset}, "", "", true},
    {"AnswerHeldAWhile", true, {Proxy::kToCaller, 2, 5, Proxy::Action::kHold, 0, 500}, "", "", false},
    // A segment that does not begin as one is dumped by the transport's report.
    {"CorruptedSegmentHeader", true, {Proxy::kToResponder, 10, 4, Proxy::Action::kCorrupt, 0}, "", "", true,
     "CO051001"},
    {"CorruptedSegmentType", true, {Proxy::kToResponder, 10, 4, Proxy::Action::kCorrupt, 9}, "", "", true},
    {"SenderKilledAfterPrepare", false, kNoRule, "channel-sender-prepared", "", true},
    {"SenderKilledAfterTheConfirmationRequest", false, kNoRule, "channel-sender-confirm-requested", "", true},
    {"SenderKilledAfterTheAnswer", false, kNoRule, "channel-sender-answered", "", true},
    {"ReceiverKilledBeforeItsCommit", false, kNoRule, "", "channel-receiver-commit-due", true},
    {"ReceiverKilledAfterItsCommit", false, kNoRule, "", "channel-receiver-committed", true},
    // The killed process ran the kernel itself: the queue manager ends its connection as a dead
    // agent's, and the channel's next start resynchronises with the other end.
    {"FastPathSenderKilledMidBatch", false, kNoRule, "channel-sender-segment-sent", "", true, "", true},
    {"FastPathSenderKilledAfterPrepare", false, kNoRule, "channel-sender-prepared", "", true, "", true},
    {"FastPathSenderKilledAfterTheAnswer", false, kNoRule, "channel-sender-answered", "", true, "", true},
    {"FastPathReceiverKilledBeforeItsCommit", false, kNoRule, "", "channel-receiver-commit-due", true, "", true},
};

TEST_P(ChannelFaults, EveryMessageEndsOnTheTargetOnceAndUnchanged) {
  const Fault &f = GetParam();
  if (*f.report != '\0') AllowFfst(f.report);
  // A killed fast-path process is the controller's to report, and the mutexes it held are handed
  // over with their repair as a dead agent's are.
  if (f.fastPath)
    for (const char *p : {"ZX005022", "XC027042", "XC027048", "XC027049"}) AllowFfst(p);
  ASSERT_NO_FATAL_FAILURE(Prepare(true, f.proxied, f.listenerPoint));
  if (f.proxied) proxy_->Arm(f.rule);
  const int first = Wait(Spawn({"runkjchl", "-c", kChannel, "-m", kQM1}, f.senderPoint, path("first.out")));
  if (f.proxied) {
    EXPECT_TRUE(proxy_->Fired()) << "the fault never met its segment";
  } else {
    EXPECT_TRUE(PointMet()) << "the crash point was not reached";
  }
  if (f.firstRunFails) {
    EXPECT_NE(first, 0) << kjmtest::ReadFile(path("first.out"));
  } else {
    EXPECT_EQ(first, 0) << kjmtest::ReadFile(path("first.out")) << ErrorLog(kQM1);
  }
  ASSERT_NO_FATAL_FAILURE(RelistenIfGone());
  RunChannelUntilItEndsWell();
  ExpectEveryMessageOnceOnTheTarget();
  ExpectSyncRecordsAgree();
}

INSTANTIATE_TEST_SUITE_P(Matrix, ChannelFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault> &i) { return std::string(i.param.name); });

// How the channel program's run is ended from outside: a termination signal, or the end-process
// request on its job pipe; the exit status each gives.
struct ProgramEnd {
  const char *name;
  int signal;  // 0: the job pipe's request
  int exit;
};

class ChannelProgramEnds : public TwoQueueManagers, public ::testing::WithParamInterface<ProgramEnd> {};

const ProgramEnd kProgramEnds[] = {
    {"Sigterm", SIGTERM, 0},
    {"Sigint", SIGINT, 0},
    {"EndProcessRequest", 0, cccJOB_PROCESS_EXIT},
};

// Ended mid-transfer, the channel program exits with its status; a signal's end leaves no batch in
// doubt and both synchronisation records agreeing; the next run moves the rest, every message once;
// and both queue managers' ends afterwards find nothing of it to repair (no first-failure report).
TEST_P(ChannelProgramEnds, MidTransferLeavesNothingToRepair) {
  const ProgramEnd &e = GetParam();
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const size_t reports = FfstProbes().size();
  const pid_t channel = Spawn({"runkjchl", "-c", kChannel, "-m", kQM1}, "", path("ended.out"));
  // Ended once the receiving side has taken some batches, while the rest are on their way.
  EXPECT_TRUE(kjmtest::Eventually([&] { return RunChild("drain_count", {kQM2, kTarget}) > 0; },
                                  std::chrono::seconds(60)));
  if (e.signal != 0) {
    kill(channel, e.signal);
  } else {
    int socket = -1;
    ASSERT_EQ(cccProcessConnect(channel, &socket), 0);
    JobRequest request = {cccJOB_REPLY_LENGTH, cccJOB_END_PROCESS, 0, 0}, answer = {};
    int32_t count = 0;
    EXPECT_EQ(cccProcessSend(socket, &request, cccJOB_REPLY_LENGTH, &count), 0);
    EXPECT_EQ(cccProcessReceive(socket, &answer, sizeof answer, &count), 0);
    EXPECT_EQ(answer.Type, cccJOB_END_PROCESS_REPLY);
    cccProcessDisconnect(socket);
  }
  EXPECT_EQ(Wait(channel), e.exit) << kjmtest::ReadFile(path("ended.out")) << ErrorLog(kQM1);
  if (e.signal != 0) {
    ASSERT_EQ(RunChild("sync_record", {kQM1, path("sync1")}), 0);
    const std::string one = kjmtest::ReadFile(path("sync1"));
    EXPECT_EQ(one.substr(one.size() - 2), " N") << "the batch is still in doubt";
  }
  RunChannelUntilItEndsWell();
  ExpectEveryMessageOnceOnTheTarget();
  ExpectSyncRecordsAgree();
  kill(listener_, SIGTERM);
  EXPECT_EQ(Wait(listener_), 0);
  listener_ = -1;
  for (size_t i = 0; i < controllers_.size(); ++i) {
    controller_ = controllers_[i];
    End(i == 0 ? kQM1 : kQM2);
  }
  controllers_.clear();
  const std::vector<std::string> probes = FfstProbes();
  EXPECT_EQ(probes.size(), reports) << "new first-failure report " << probes.back() << "\n"
                                    << ErrorLog(kQM1) << kjmtest::ReadFile(path("errors/AKJERR01.LOG"));
}

INSTANTIATE_TEST_SUITE_P(Matrix, ChannelProgramEnds, ::testing::ValuesIn(kProgramEnds),
                         [](const ::testing::TestParamInfo<ProgramEnd> &i) { return std::string(i.param.name); });

// KJM_CRASH_RUNS rounds (default 4) of a thousand messages each; in every round the channel
// program, the listener, every process of both queue managers or the receiving queue manager
// alone is killed at a random moment of the transfer, the killed parts are started again and the
// channel runs until it ends well.
TEST_F(TwoQueueManagers, KillsAtRandomMomentsLoseAndDoubleNothing) {
  const char *env = std::getenv("KJM_CRASH_RUNS");
  const int runs = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 4;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  ASSERT_NO_FATAL_FAILURE(Prepare(false));
  AllowKilledQueueManagerReports();
  for (int round = 0; round < runs; ++round) {
    const int victim = round % 4;
    const int afterMs = static_cast<int>(random() % 1500);
    SCOPED_TRACE("round " + std::to_string(round) + ", victim " + std::to_string(victim) + " after " +
                 std::to_string(afterMs) + " ms");
    ASSERT_EQ(RunChild("put_messages", {path("put"), "round " + std::to_string(round) + " message "}), 0);
    const pid_t channel = Spawn({"runkjchl", "-c", kChannel, "-m", kQM1}, "", path("killed.out"));
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    if (victim == 0) {
      kill(channel, SIGKILL);
    } else if (victim == 1) {
      kill(listener_, SIGKILL);
      Wait(listener_);
      listener_ = -1;
    } else if (victim == 3) {
      // The receiving queue manager alone, with its listener; the sending one runs on.
      kill(listener_, SIGKILL);
      Wait(listener_);
      listener_ = -1;
      controller_ = controllers_[1];
      for (int pass = 0; pass < 3; ++pass)
        for (const pid_t p : Processes(true)) kill(p, SIGKILL);
      kill(controller_, SIGKILL);
      Wait(controller_);
      ASSERT_NO_FATAL_FAILURE(Start(kQM2));
      controllers_[1] = controller_;
    } else {
      // A power cut: every process of both queue managers, the listener and the channel program.
      controller_ = controllers_[0];
      KillAll();
      controllers_.clear();
      listener_ = -1;
      for (const char *qm : {kQM1, kQM2}) {
        ASSERT_NO_FATAL_FAILURE(Start(qm));
        controllers_.push_back(controller_);
      }
    }
    Wait(channel);
    ASSERT_NO_FATAL_FAILURE(RelistenIfGone());
    RunChannelUntilItEndsWell();
    ExpectEveryMessageOnceOnTheTarget();
    ExpectSyncRecordsAgree(kMessages * (round + 1));
  }
}

// The channel's programs in a network namespace of their own whose loopback delays and loses
// packets: the queue managers stay where they are (they talk to the programs through files and
// Unix sockets of the data root), every message still arrives once.
class NetworkNamespace {
 public:
  explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
  ~NetworkNamespace() {
    Leave();
    if (made_) (void)std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str());
  }
  // Empty when made and shaped, else why not.
  std::string Make() {
    if (geteuid() != 0) return "only root may make a network namespace";
    if (std::system(("ip netns add " + name_ + " >/dev/null 2>&1").c_str()) != 0)
      return "no network namespace can be made here (ip netns add failed)";
    made_ = true;
    if (std::system(("ip netns exec " + name_ + " ip link set lo up >/dev/null 2>&1").c_str()) != 0)
      return "the namespace's loopback cannot be brought up";
    if (std::system(("ip netns exec " + name_ + " tc qdisc add dev lo root netem delay 5ms 2ms loss 1% >/dev/null 2>&1")
                        .c_str()) != 0)
      return "the kernel has no netem queueing discipline (tc qdisc add ... netem failed)";
    return "";
  }
  // This thread, and what it starts from now on, in the namespace.
  bool Enter() {
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool in = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    return in;
  }
  void Leave() {
    if (home_ < 0) return;
    (void)setns(home_, CLONE_NEWNET);
    close(home_);
    home_ = -1;
  }

 private:
  std::string name_;
  bool made_ = false;
  int home_ = -1;
};

TEST_F(TwoQueueManagers, MessagesCrossADelayingAndLosingNetworkOnce) {
  NetworkNamespace ns("kjmtest" + std::to_string(getpid()));
  if (const std::string why = ns.Make(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(ns.Enter());
  ASSERT_NO_FATAL_FAILURE(Prepare());
  RunChannelUntilItEndsWell();
  ns.Leave();
  ExpectEveryMessageOnceOnTheTarget();
  ExpectSyncRecordsAgree();
}

// ---- channels started by their triggered transmission queues ----

constexpr char kByName[] = "QM1.TO.QM2.T", kDecoy[] = "A.DECOY", kByNameQ[] = "QM2.T";
constexpr char kInitQ[] = "SYSTEM.CHANNEL.INITQ";

// The receivers of both triggered channels and their target queues.
KJM_CHILD(define_triggered_receivers) {
  kjmtest::Application app;
  if (!Connect(kQM2, &app) || app.Define(kTarget).compCode != 0 || app.Define("TARGET.T").compCode != 0) return 10;
  if (!StoreChannel(kQM2, app, rrxCT_RECEIVER, "") || !StoreChannel(kQM2, app, rrxCT_RECEIVER, "", {}, kByName)) return 11;
  return 0;
}

// A transmission queue that starts its channel through the initiator at its first message.
kjmtest::Outcome DefineTriggered(kjmtest::Application &app, const std::string &name, const std::string &data) {
  return app.Define(name, {{KJIA_USAGE, KJUS_TRANSMISSION}, {KJIA_TRIGGER_CONTROL, KJTC_ON},
                           {KJIA_TRIGGER_TYPE, KJTT_FIRST}},
                    {{KJCA_INITIATION_Q_NAME, kInitQ, 48}, {KJCA_TRIGGER_DATA, data, 64}});
}

// argv: port. Two triggered transmission queues: QM2 (no trigger data; its sender a process) and
// QM2.T (trigger data naming its threaded sender; a sender to nowhere on it sorts first).
KJM_CHILD(define_triggered_senders) {
  kjmtest::Application app;
  if (!Connect(kQM1, &app)) return 10;
  if (DefineTriggered(app, kQM2, "").compCode != 0 || DefineTriggered(app, kByNameQ, kByName).compCode != 0) return 11;
  if (app.DefineRemote(kTarget, kTarget, kQM2, kQM2).compCode != 0 ||
      app.DefineRemote("TARGET.T", "TARGET.T", kQM2, kByNameQ).compCode != 0)
    return 12;
  const std::string partner = std::string("127.0.0.1(") + argv[1] + ")";
  if (!StoreChannel(kQM1, app, rrxCT_SENDER, partner, {}, kChannel, kQM2, 1) ||
      !StoreChannel(kQM1, app, rrxCT_SENDER, partner, {}, kByName, kByNameQ, rrxMCA_THREAD) ||
      !StoreChannel(kQM1, app, rrxCT_SENDER, "127.0.0.1(1)", {}, kDecoy, kByNameQ, 1))
    return 13;
  return 0;
}

// argv: queue, data. One persistent message put and committed.
KJM_CHILD(put_and_commit) {
  kjmtest::Application app;
  if (!Connect(kQM1, &app)) return 10;
  app.queue = argv[1];
  if (app.Open(KJOO_OUTPUT).compCode != 0) return 11;
  if (app.Put(argv[2], KJPMO_SYNCPOINT, KJPER_PERSISTENT).compCode != 0) return 12;
  int32_t cc = 0, rs = 0;
  KJCMIT(app.hconn, &cc, &rs);
  return cc == 0 ? 0 : 13;
}

// argv: queue manager, group. Connect to the queue manager granted to the group, and nothing else.
KJM_CHILD(grant_connect) {
  kjmtest::Application app;
  if (!Connect(argv[1], &app)) return 10;
  std::string group = argv[2], qm = Padded(argv[1], 48);
  EntityDescriptor entity{};
  std::memcpy(entity.StrucId, lpiENTITY_DESCRIPTOR_EYE, 4);
  entity.Version = 1;
  entity.EntityName = group.c_str();
  int32_t cc = 0, rs = 0;
  lpiSPISetObjectAuthority(app.hconn, qm.data(), &entity, 2, qm.data(), kjmtest::kQMgrType, 0x1, &cc, &rs);
  return cc == 0 ? 0 : 11;
}

// QM2 checks authorities; the stranger's group may connect to it and nothing more.
class AgentUsers : public TwoQueueManagers {
 protected:
  AgentUsers() { authorityOnQM2_ = true; }
  void SetUp() override {
    if (getpwnam("nobody") == nullptr || getgrnam("nogroup") == nullptr)
      GTEST_SKIP() << "the stranger 65534 is not \"nobody\" of the group \"nogroup\" here";
    TwoQueueManagers::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(RunChild("grant_connect", {kQM2, "nogroup"}), 0);
  }
};

// The receiver's security exit makes the stranger the channel's agent user at its start, though the
// definition names none (so the listener's own user, who may put, would put): the receiver puts as
// the stranger, who may not, so no message reaches the target queue and the channel ends abnormally;
// the messages wait on the transmission queue, but for the batch the sender holds in doubt.
TEST_F(AgentUsers, AnAgentUserSetByTheSecurityExitIsTheUserTheReceiverPutsAs) {
  EndExits receiving;
  receiving.security = "u=nobody l=nobody";
  receiving.securityFunction = "ScriptedExit";
  ASSERT_NO_FATAL_FAILURE(Prepare(true, false, "", receiving, {}));
  std::string said;
  EXPECT_NE(RunWithOutput({"runkjchl", "-c", kChannel, "-m", kQM1}, &said), 0) << said;
  EXPECT_EQ(RunChild("drain_count", {kQM2, kTarget}), 0);
  const std::string log = ErrorLog(kQM2);
  EXPECT_NE(log.find("2035"), std::string::npos) << log;
  EXPECT_NE(log.find("TARGET"), std::string::npos) << log;
  EXPECT_NE(log.find("AKJ9999"), std::string::npos) << log;
  ASSERT_EQ(RunChild("drain", {kQM1, kQM2, path("left")}), 0);
  EXPECT_GE(Lines(kjmtest::ReadFile(path("left"))).size(), static_cast<size_t>(kMessages - kBatch));
}

class TriggeredChannels : public TwoQueueManagers {
 protected:
  TriggeredChannels() { byStartCommand_ = true; }
};

// A message put and committed on QM1 arrives on QM2 with no operator action: the queue manager's
// trigger message makes its initiator start the channel, as a process or as one of its threads, the
// one the trigger data names or else the transmission queue's.
TEST_F(TriggeredChannels, ACommittedMessageTravelsWithNoOperatorAction) {
  ASSERT_EQ(RunChild("define_triggered_receivers", {}), 0);
  ASSERT_NO_FATAL_FAILURE(Listen());
  ASSERT_EQ(RunChild("define_triggered_senders", {std::to_string(port_)}), 0);
  struct Case {
    const char *what, *remote, *target;
  };
  for (const Case &c : {Case{"a process, chosen by its transmission queue", kTarget, kTarget},
                        Case{"a thread, named by the trigger data", "TARGET.T", "TARGET.T"}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(RunChild("put_and_commit", {c.remote, c.what}), 0);
    EXPECT_TRUE(kjmtest::Eventually([&] { return RunChild("drain_count", {kQM2, c.target}) == 1; },
                                    std::chrono::seconds(60)))
        << ErrorLog(kQM1);
  }
  // The sender to nowhere was never started.
  EXPECT_EQ(ErrorLog(kQM1).find(kDecoy), std::string::npos) << ErrorLog(kQM1);
}

// A partner that is down: the sender's initiator starts it again a minute (on the test's time scale)
// after each of its first two failures and stops it after the third; once the partner listens, a
// start runs it and the message arrives.
TEST_F(TriggeredChannels, ASenderWhosePartnerIsDownIsRetriedOnItsTimerThenStoppedAndRunsOnceThePartnerIsBack) {
  const int port = FreePort();
  ASSERT_NE(port, 0);
  ASSERT_EQ(RunChild("define_retried_receiver", {}), 0);
  ASSERT_EQ(RunChild("define_retried_channel", {std::to_string(port)}), 0);
  ASSERT_EQ(RunChild("start_channel", {kQM1, kRetried}), 0);
  const std::string stopped = std::to_string(rrxCS_STOPPED) + "/0/0";
  std::string state;
  EXPECT_TRUE(kjmtest::Eventually([&] {
    if (RunChild("channel_state", {kQM1, kRetried, path("state")}) != 0) return false;
    state = kjmtest::ReadFile(path("state"));
    return state == stopped;
  }, std::chrono::seconds(120))) << state << "\n" << ErrorLog(kQM1);
  // Each agent's start is logged: the first and the two retries.
  EXPECT_EQ(Occurrences(ErrorLog(kQM1), "AKJ9002"), 3u) << ErrorLog(kQM1);
  ASSERT_NO_FATAL_FAILURE(Listen("", port));
  ASSERT_EQ(RunChild("start_channel", {kQM1, kRetried}), 0);
  EXPECT_TRUE(kjmtest::Eventually([&] { return RunChild("drain_count", {kQM2, kTarget}) == 1; },
                                  std::chrono::seconds(60)))
      << ErrorLog(kQM1) << ListenerState();
}

// A channel that ends at its disconnect interval tells its initiator so: feedback 262 and eight blanks
// where an error end names its message.
TEST_F(TwoQueueManagers, ANormalEndTellsTheInitiatorWithFeedback262AndEightBlanks) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_EQ(RunChild("claim_initiator_slot", {kQM1}), 0);
  RunChannel();
  ExpectEveryMessageOnceOnTheTarget();
  ASSERT_EQ(RunChild("completion_messages", {kQM1, path("completions")}), 0);
  EXPECT_EQ(kjmtest::ReadFile(path("completions")),
            std::to_string(KJFB_CHANNEL_COMPLETED) + "|        |" + Padded(kChannel, 20) + "\n");
}

}  // namespace
