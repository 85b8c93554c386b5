/*
 * Global units of work over the store's faked branch and copies of the test
 * resource manager (rm1.so .. rmN.so, rmids 1..N, each with a script and a
 * state file of its own and one shared journal, into which the fake log
 * write also puts a line per record), and the coordinator's log records as
 * a test builds them to replay into a fresh coordinator: what the two-phase
 * commit's, the recovery's and the in-doubt listing's tests share.
 */
#ifndef KJM_GLOBAL_UNIT_FIXTURE_H
#define KJM_GLOBAL_UNIT_FIXTURE_H

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "coordinator_fixture.h"
#include "fakes/persistence_fakes.h"
#include "lqm/coordinator/coordinator_log_records.h"
#include "lqm/coordinator/xa_xids.h"

namespace kjmtest {

// The journal's lines that name a call of a participant or a log record, without the XID.
inline std::vector<std::string> JournalSteps(const std::string &journal) {
  std::vector<std::string> out;
  std::istringstream in(journal);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("xa_open", 0) == 0 || line.rfind("xa_close", 0) == 0 || line.rfind("KJStart", 0) == 0 ||
        line.rfind("xa_recover", 0) == 0)
      continue;
    std::istringstream words(line);
    std::string name, rmid, flags, rc;
    words >> name >> rmid >> flags >> rc;
    out.push_back(name == "log" ? name + " " + rmid + " " + flags : name + " " + rmid + " " + rc);
  }
  return out;
}

class GlobalUnitTest : public CoordinatorTest {
 protected:
  void SetUp() override {
    CoordinatorTest::SetUp();
    if (HasFatalFailure()) return;
    Persistence() = PersistenceFakes{};
    StoreNumbering().journal = path("journal");
  }
  // n copies of the test resource manager, rmids 1..n, each with a script of its own; more is
  // appended to every open string.
  void Configure(int n, const std::string &more = "") {
    std::string stanzas;
    for (int i = 1; i <= n; ++i) {
      const std::string rm = "rm" + std::to_string(i);
      WriteFile(path(rm + ".script"), "");
      stanzas += Stanza("RM" + std::to_string(i), SwitchCopy(rm + ".so"),
                        "   XAOpenString=journal=" + path("journal") + ",script=" + path(rm + ".script") +
                            ",state=" + path(rm + ".state") + more + "\n");
    }
    WriteQmIni(stanzas);
  }
  void Script(int rmid, const std::string &lines) { WriteFile(path("rm" + std::to_string(rmid) + ".script"), lines); }
  std::string State(int rmid) { return ReadFile(path("rm" + std::to_string(rmid) + ".state")); }
  ReturnCode Begin(std::vector<int32_t> rmids, DapContext *context = nullptr) {
    int32_t started = -1, startedRmids[16] = {};
    return tmxBeginTransaction(context != nullptr ? context : &context_, static_cast<int32_t>(rmids.size()),
                               rmids.data(), &xid_, &started, startedRmids, 0);
  }
  // Only what the units of work do from here on.
  void Mark() {
    WriteFile(path("journal"), "");
    StoreNumbering().log.clear();
    Persistence().calls.clear();
  }
  std::string RawJournal() { return ReadFile(path("journal")); }
  std::vector<std::string> Journal() { return JournalSteps(RawJournal()); }
  std::vector<int64_t> StoreActions() const {
    std::vector<int64_t> out;
    for (const auto &c : Persistence().calls)
      if (c.name == "apiSyncPoint") out.push_back(c.argument);
    return out;
  }
  std::vector<uint32_t> RecordTypes() const {
    std::vector<uint32_t> out;
    for (const auto &r : StoreNumbering().log) out.push_back(r.type);
    return out;
  }
  size_t Listed(KernelListHeader *list) {
    size_t n = 0;
    kqiListWalk(0, list, [&](HQC, void *) { return ++n < 100; });
    return n;
  }

  // ---- log records to replay ----

  // The first start phase only: the redo pass comes between the two.
  ReturnCode StartPhase1() {
    ReturnCode rc = ReadQmIni();
    return rc == 0 ? tmxStartup1(&context_, nullptr) : rc;
  }
  static std::string Body(const TMLogHeader &h, const std::string &entries = "") {
    return std::string(reinterpret_cast<const char *>(&h), sizeof h) + entries;
  }
  static TMLogHeader Header(const char *eye, uint32_t flags, uint32_t count) {
    TMLogHeader h{};
    std::memcpy(h.StrucId, eye, 4);
    h.Version = 1;
    h.Flags = flags;
    h.Count = count;
    return h;
  }
  static std::string Participant(const std::string &name, int32_t rmid) {
    TMLogParticipant p{};
    std::snprintf(p.Name, sizeof p.Name, "%s", name.c_str());
    p.Rmid = rmid;
    std::snprintf(p.SwitchFile, sizeof p.SwitchFile, "/gone/%s.so", name.c_str());
    return std::string(reinterpret_cast<const char *>(&p), sizeof p);
  }
  // A participants record of one part: entries {name, rmid} in order.
  static std::string Participants(const std::vector<std::pair<std::string, int32_t>> &entries) {
    std::string body;
    for (const auto &[name, rmid] : entries) body += Participant(name, rmid);
    return Body(Header("TLPH", 3, static_cast<uint32_t>(entries.size())), body);
  }
  static std::string Prepared(uint32_t forced, std::vector<std::pair<int32_t, int32_t>> entries) {
    std::string s = Body(Header("TLPR", forced, static_cast<uint32_t>(entries.size())));
    for (auto [rmid, state] : entries) {
      const TMLogPrepared e{rmid, state};
      s.append(reinterpret_cast<const char *>(&e), sizeof e);
    }
    return s;
  }
  ReturnCode Replay(uint32_t type, const std::string &body, const XID *xid = nullptr) {
    return tmxReplayLogRecord(&context_, 0x600, type, xid, body.data(), static_cast<uint32_t>(body.size()));
  }
  // An XID of this queue manager whose key (its first 8 data bytes) ends in tag.
  static XID Own(uint8_t tag) {
    XID x{};
    tmiBuildOwnXID(&x, kQueueManager, static_cast<uint32_t>(std::strlen(kQueueManager)));
    x.Data[7] = static_cast<char>(tag);
    return x;
  }
  // The hexadecimal digits of x's data that a script's @HEX selector matches.
  static std::string Hex(const XID &x) {
    std::string out;
    char hex[3];
    for (int i = 0; i < x.GtridLength + x.BqualLength; ++i) {
      std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(x.Data[i]));
      out += hex;
    }
    return out;
  }

  XID xid_{};
};

}  // namespace kjmtest

#endif
