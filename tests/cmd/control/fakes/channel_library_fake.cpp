// A fake of the channel library's definition files, status table and
// synchronisation records for the tests of the control commands: a module a
// test preloads into the command it runs (LD_PRELOAD), whose entries take the
// place of the library's. Everything lives in the directory KJM_FAKE_CHANNELS
// names, so each test has its own and a test reads back what a command did:
//   defs/<name>, client/<name>  one definition each, the record's bytes
//   status                      a status entry a line: "<name> <type>", in table order
//   sync                        a synchronisation record a line: "<channel>"
//   fail                        "<call> <hex code>" lines: that call answers the code
//   calls                       every call, a line each, appended
//   library-open                when present, rrxOpenChannelDef is the library's own: for a
//                               test whose definition file the library refuses to open; a
//                               handle it does give is closed at once and answered
//                               rrcE_BAD_PARAMETER, never handed to the fake's other calls
//   ping-corrupt                a data byte offset: the ping's echo differs there
//   accounts                    when present, the password and group databases of
//                               the authority checks: "user <name> <gid>" and
//                               "group <name> <gid> <member,...|->" lines; a
//                               look-up whose buffer is too small answers ERANGE
// Calls: "open <table> <mode>", "read <name>", "write <name> <type>", "close",
// "status", "stop <name> <form> <type>", "release", "opensync", "readsync",
// "closesync", "first <start>", "delete <defs|client> <name>", "ping <name> <length word>", "reset <name> <number>",
// "start <name> <by command>", "initiator <queue>", "listener <eye-catcher>
// <transport> <blank name: 1 or 0>", "resolve <name> <commit>". A failing call
// (other than those that always were recorded first) names itself in "fail". The channel
// initiator's: "jobstart <program>", "config <Convert> <Loaded>", "initentry <queue> <claim>",
// "trigger <first 4 bytes>", "command <length>", and at the end of a process that claimed an
// initiator slot "slot free" or "slot taken".
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kjm_rc.h"
#include "platform_wrappers.h"
#include "comms_configuration.h"
#include "control/channel_services.h"

#include <dlfcn.h>

namespace {

std::string root() {
  const char *d = std::getenv("KJM_FAKE_CHANNELS");
  return d != nullptr ? d : "/nonexistent";
}

void record(const std::string &line) {
  std::ofstream(root() + "/calls", std::ios::app) << line << "\n";
}

// The code a test asked the call to fail with, or 0.
ReturnCode failure(const std::string &call) {
  std::ifstream in(root() + "/fail");
  for (std::string name, code; in >> name >> code;)
    if (name == call) return static_cast<ReturnCode>(std::strtoul(code.c_str(), nullptr, 16));
  return 0;
}

std::string trimmed(const char *field, size_t length) {
  std::string s(field, strnlen(field, length));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

struct File {
  std::string dir;
  std::vector<std::string> names;  // of a walk in name order
  size_t next = 0;
};

std::vector<std::string> lines(const std::string &name) {
  std::vector<std::string> out;
  std::ifstream in(root() + "/" + name);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace

extern "C" ReturnCode rrxOpenChannelDef(int32_t mode, int32_t, const char *table, ChannelDefFile **handle,
                                        ChannelWorkArea *wa) noexcept {
  const bool client = table != nullptr && std::strcmp(table, "*") == 0;
  record(std::string("open ") + (client ? "client " : "defs ") + std::to_string(mode));
  *handle = nullptr;
  if (access((root() + "/library-open").c_str(), F_OK) == 0) {
    using Fn = ReturnCode (*)(int32_t, int32_t, const char *, ChannelDefFile **, ChannelWorkArea *);
    const ReturnCode rc = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rrxOpenChannelDef"))(mode, 0, table, handle, wa);
    if (rc != 0) return rc;
    // A handle of the library's, which the fake's calls cannot read: given back, and the test told.
    using Close = ReturnCode (*)(ChannelDefFile *, ChannelWorkArea *);
    reinterpret_cast<Close>(dlsym(RTLD_NEXT, "rrxCloseChannelDef"))(*handle, wa);
    *handle = nullptr;
    return rrcE_BAD_PARAMETER;
  }
  if (const ReturnCode rc = failure(client ? "open-client" : "open-defs"); rc != 0) {
    // As the library records an open's failure, without calling into it: this module is preloaded
    // into every program a command starts, most of which do not have the library.
    wa->Error.Code = rc;
    std::strcpy(wa->Error.Text1, client ? "client" : "defs");
    wa->Error.Text1Length = static_cast<uint8_t>(std::strlen(wa->Error.Text1));
    return rc;
  }
  auto *f = new File{root() + (client ? "/client" : "/defs")};
  mkdir(f->dir.c_str(), 0755);
  *handle = reinterpret_cast<ChannelDefFile *>(f);
  return 0;
}

extern "C" ReturnCode rrxReadChannelDef(ChannelDefFile *handle, const char *name, int32_t, uint16_t *length,
                                        void *buffer, ChannelWorkArea *) noexcept {
  const std::string n = trimmed(name, 20);
  record("read " + n);
  if (const ReturnCode rc = failure("read"); rc != 0) return rc;
  std::ifstream in(reinterpret_cast<File *>(handle)->dir + "/" + n, std::ios::binary);
  if (!in) return rrcE_CHANNEL_NOT_FOUND;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t room = *length;
  std::memcpy(buffer, bytes.data(), std::min(room, bytes.size()));
  *length = static_cast<uint16_t>(bytes.size());
  return room < bytes.size() ? rrcW_TRUNCATED : 0;
}

namespace {

// The next definition of a walk, as a read by name gives it.
ReturnCode walk_next(File *f, uint16_t *length, void *buffer) {
  if (f->next >= f->names.size()) return rrcE_NOT_FOUND;
  const std::string n = f->names[f->next++];
  std::ifstream in(f->dir + "/" + n, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t room = *length;
  std::memcpy(buffer, bytes.data(), std::min(room, bytes.size()));
  *length = static_cast<uint16_t>(bytes.size());
  return room < bytes.size() ? rrcW_TRUNCATED : 0;
}

}  // namespace

// A walk from the first name at or after the start, in name order.
extern "C" ReturnCode rrxGetFirstChannelDef(ChannelDefFile *handle, const char *start, uint16_t *length,
                                            void *buffer, ChannelWorkArea *) noexcept {
  const std::string from = trimmed(start, 20);
  record("first " + from);
  if (const ReturnCode rc = failure("first"); rc != 0) return rc;
  File *f = reinterpret_cast<File *>(handle);
  f->names.clear();
  if (DIR *d = opendir(f->dir.c_str()); d != nullptr) {
    for (dirent *e; (e = readdir(d)) != nullptr;)
      if (e->d_name[0] != '.' && std::string(e->d_name) >= from) f->names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(f->names.begin(), f->names.end());
  f->next = 0;
  return walk_next(f, length, buffer);
}

extern "C" ReturnCode rrxGetNextChannelDef(ChannelDefFile *handle, uint16_t *length, void *buffer,
                                           ChannelWorkArea *) noexcept {
  if (const ReturnCode rc = failure("next"); rc != 0) return rc;
  return walk_next(reinterpret_cast<File *>(handle), length, buffer);
}

extern "C" ReturnCode rrxWriteChannelDef(ChannelDefFile *handle, ChannelDefinitionRecord *d,
                                         ChannelWorkArea *) noexcept {
  const std::string n = trimmed(d->ChannelName, 20);
  record("write " + n + " " + std::to_string(d->ChannelType));
  if (const ReturnCode rc = failure("write"); rc != 0) return rc;
  std::ofstream(reinterpret_cast<File *>(handle)->dir + "/" + n, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(d),
             static_cast<std::streamsize>(offsetof(ChannelDefinitionRecord, ExitLists) + d->ExitListsLength));
  return 0;
}

extern "C" ReturnCode rrxDeleteChannel(const char *table, const char name[20], const ChannelDefinitionRecord *,
                                       ChannelWorkArea *) noexcept {
  const bool client = table != nullptr && std::strcmp(table, "*") == 0;
  const std::string n = trimmed(name, 20);
  record(std::string("delete ") + (client ? "client " : "defs ") + n);
  if (const ReturnCode rc = failure("delete"); rc != 0) return rc;
  return unlink((root() + (client ? "/client/" : "/defs/") + n).c_str()) == 0 ? 0 : rrcE_CHANNEL_NOT_FOUND;
}

extern "C" ReturnCode rrxCloseChannelDef(ChannelDefFile *handle, ChannelWorkArea *) noexcept {
  record("close");
  delete reinterpret_cast<File *>(handle);
  return failure("close");
}

extern "C" ReturnCode rrxAccessStatusTable(int32_t, ChannelWorkArea *) noexcept { return 0; }

extern "C" ReturnCode rrxReleaseStatusTable(ChannelWorkArea *) noexcept {
  record("release");
  return 0;
}

// The status handle is the number of entries given out so far in this walk (null: none yet).
extern "C" ReturnCode rrxGetNextStatusEntry(HCHLSTATUS *status, ChannelStatus *entry, ChannelWorkArea *) noexcept {
  record("status");
  if (const ReturnCode rc = failure("status"); rc != 0) return rc;
  const std::vector<std::string> table = lines("status");
  const size_t given = reinterpret_cast<uintptr_t>(*status);
  if (given >= table.size()) {
    *status = nullptr;
    return rrcE_NOT_FOUND;
  }
  std::istringstream line(table[given]);
  std::string name;
  int type = 0;
  line >> name >> type;
  std::memset(entry, 0, sizeof *entry);
  std::memset(entry->Definition.ChannelName, ' ', 20);
  std::memcpy(entry->Definition.ChannelName, name.data(), std::min<size_t>(name.size(), 20));
  entry->Definition.ChannelType = type;
  entry->State = rrxCS_RUNNING;
  *status = reinterpret_cast<HCHLSTATUS>(given + 1);
  return 0;
}

extern "C" ReturnCode rrxReleaseStatusEntry(HCHLSTATUS, ChannelWorkArea *) noexcept { return 0; }

extern "C" ReturnCode rrxStopChannel(const char name[20], int32_t form, int32_t stopType, ChannelStatusEntry *,
                                     int32_t, ChannelWorkArea *, void *) noexcept {
  record("stop " + trimmed(name, 20) + " " + std::to_string(form) + " " + std::to_string(stopType));
  return failure("stop");
}

extern "C" ReturnCode rrxOpenSync(int32_t, int32_t, HCHLFILE *handle, ChannelWorkArea *) noexcept {
  record("opensync");
  *handle = new File{root()};
  return 0;
}

extern "C" ReturnCode rrxReadSync(HCHLFILE, int32_t, int32_t, void *position, const char *channelName, int32_t,
                                  uint16_t *length, void *out, ChannelWorkArea *) noexcept {
  record("readsync");
  uint32_t *next = static_cast<uint32_t *>(position);
  const std::vector<std::string> table = lines("sync");
  for (; *next < table.size(); ++*next) {
    const std::string &channel = table[*next];
    if (channelName != nullptr && trimmed(channelName, 20) != channel) continue;
    ChannelSyncRecord r;
    std::memset(&r, ' ', sizeof r);
    std::memcpy(r.ChannelName, channel.data(), std::min<size_t>(channel.size(), 20));
    r.PadNumber = static_cast<int32_t>(*next);
    std::memcpy(out, &r, std::min<size_t>(*length, sizeof r));
    *length = sizeof r;
    ++*next;
    return 0;
  }
  return rrcE_NOT_FOUND;
}

extern "C" ReturnCode rrxCloseSync(HCHLFILE handle, ChannelWorkArea *) noexcept {
  record("closesync");
  delete static_cast<File *>(handle);
  return 0;
}

// ---- channel operations ----

extern "C" ReturnCode rrxPingChannel(const char name[20], void *sendArea, void *receiveArea,
                                     ChannelWorkArea *) noexcept {
  uint32_t word = 0;
  std::memcpy(&word, sendArea, 4);
  record("ping " + trimmed(name, 20) + " " + std::to_string(word));
  if (const ReturnCode rc = failure("ping"); rc != 0) return rc;
  // The whole echo is written, so that a receive area too small for it shows under the sanitizer.
  std::memcpy(receiveArea, sendArea, word);
  std::ifstream corrupt(root() + "/ping-corrupt");
  if (size_t at = 0; corrupt >> at && 4 + at < word) static_cast<unsigned char *>(receiveArea)[4 + at] ^= 0x5A;
  return 0;
}

extern "C" ReturnCode rrxResetChannel(const char name[20], int32_t sequenceNumber, ChannelWorkArea *) noexcept {
  record("reset " + trimmed(name, 20) + " " + std::to_string(sequenceNumber));
  return failure("reset");
}

extern "C" ReturnCode rrxStartChannel(const char name[20], int32_t byCommand, ChannelWorkArea *) noexcept {
  record("start " + trimmed(name, 20) + " " + std::to_string(byCommand));
  return failure("start");
}

extern "C" ReturnCode rrxStartChannelInitiator(const char queueName[48], ChannelWorkArea *) noexcept {
  record("initiator " + trimmed(queueName, 48));
  return failure("initiator");
}

extern "C" ReturnCode rrxResolveChannel(const char name[20], int32_t commit, ChannelWorkArea *) noexcept {
  record("resolve " + trimmed(name, 20) + " " + std::to_string(commit));
  return failure("resolve");
}

extern "C" ReturnCode ccxStartListener(ListenerStartBlock *block, ChannelWorkArea *) noexcept {
  const bool blank = std::string(block->QMgrName, 48) == std::string(48, ' ');
  record("listener " + std::string(block->StrucId, 4) + " " + std::to_string(block->TransportType) + " " +
         (blank ? "1" : "0"));
  return failure("listener");
}

// ---- the password and group databases ----

namespace {

struct Account {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
};

// The accounts of that kind ("user" or "group"), or false when the test gave no databases.
bool accounts(const char *kind, std::vector<Account> *out) {
  std::ifstream in(root() + "/accounts");
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string k, members;
    Account a;
    if (!(words >> k >> a.name >> a.gid) || k != kind) continue;
    if (words >> members && members != "-") {
      std::istringstream list(members);
      for (std::string m; std::getline(list, m, ',');) a.members.push_back(m);
    }
    out->push_back(a);
  }
  return true;
}

// Copies a string into the caller's buffer: null when it does not fit.
char *place(const std::string &s, char **at, size_t *left) {
  if (*left < s.size() + 1) return nullptr;
  char *p = *at;
  std::memcpy(p, s.c_str(), s.size() + 1);
  *at += s.size() + 1;
  *left -= s.size() + 1;
  return p;
}

int fill_user(const Account &a, struct passwd *pw, char *buffer, size_t size, struct passwd **result) {
  char *at = buffer;
  size_t left = size;
  std::memset(pw, 0, sizeof *pw);
  pw->pw_name = place(a.name, &at, &left);
  pw->pw_passwd = place("x", &at, &left);
  pw->pw_dir = place("/", &at, &left);
  pw->pw_shell = place("/bin/false", &at, &left);
  pw->pw_gecos = place("", &at, &left);
  if (pw->pw_name == nullptr || pw->pw_passwd == nullptr || pw->pw_dir == nullptr || pw->pw_shell == nullptr ||
      pw->pw_gecos == nullptr)
    return ERANGE;
  pw->pw_gid = a.gid;
  *result = pw;
  return 0;
}

int fill_group(const Account &a, struct group *gr, char *buffer, size_t size, struct group **result) {
  const size_t pointers = (a.members.size() + 1) * sizeof(char *);
  if (size < pointers) return ERANGE;
  char **list = reinterpret_cast<char **>(buffer);
  char *at = buffer + pointers;
  size_t left = size - pointers;
  std::memset(gr, 0, sizeof *gr);
  gr->gr_name = place(a.name, &at, &left);
  gr->gr_passwd = place("x", &at, &left);
  if (gr->gr_name == nullptr || gr->gr_passwd == nullptr) return ERANGE;
  for (size_t i = 0; i < a.members.size(); ++i)
    if ((list[i] = place(a.members[i], &at, &left)) == nullptr) return ERANGE;
  list[a.members.size()] = nullptr;
  gr->gr_mem = list;
  gr->gr_gid = a.gid;
  *result = gr;
  return 0;
}

template <typename F>
F next_definition(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// ---- the channel initiator's services ----

namespace {

InitiatorEntry slot;
bool slotGiven = false;

__attribute__((destructor)) void report_slot() {
  if (slotGiven) record(slot.InitQName[0] == 0 ? "slot free" : "slot taken");
}

}  // namespace

// As the traced wrappers answer: 0 found, -1 no such entry, else the error number.
extern "C" int xcsGetpwnam(const char *name, struct passwd *pw, char *buffer, size_t size,
                           struct passwd **result) noexcept {
  std::vector<Account> users;
  if (!accounts("user", &users)) {
    using Fn = int (*)(const char *, struct passwd *, char *, size_t, struct passwd **);
    return next_definition<Fn>("xcsGetpwnam")(name, pw, buffer, size, result);
  }
  *result = nullptr;
  for (const Account &a : users)
    if (a.name == name) return fill_user(a, pw, buffer, size, result);
  return -1;
}

extern "C" int xcsGetgrgid(gid_t gid, struct group *gr, char *buffer, size_t size, struct group **result) noexcept {
  std::vector<Account> groups;
  if (!accounts("group", &groups)) {
    using Fn = int (*)(gid_t, struct group *, char *, size_t, struct group **);
    return next_definition<Fn>("xcsGetgrgid")(gid, gr, buffer, size, result);
  }
  *result = nullptr;
  for (const Account &a : groups)
    if (a.gid == gid) return fill_group(a, gr, buffer, size, result);
  return -1;
}

extern "C" int xcsGetgrnam(const char *name, struct group *gr, char *buffer, size_t size,
                           struct group **result) noexcept {
  std::vector<Account> groups;
  if (!accounts("group", &groups)) {
    using Fn = int (*)(const char *, struct group *, char *, size_t, struct group **);
    return next_definition<Fn>("xcsGetgrnam")(name, gr, buffer, size, result);
  }
  *result = nullptr;
  for (const Account &a : groups)
    if (a.name == name) {
      record("group " + a.name + " " + std::to_string(size));
      return fill_group(a, gr, buffer, size, result);
    }
  return -1;
}

extern "C" ReturnCode cccJobStart(const char *program, int32_t, ChannelErrorRecord *) noexcept {
  record(std::string("jobstart ") + program);
  return failure("jobstart");
}

extern "C" ReturnCode cccGetConfig(const char *, ChannelConfig *config, ChannelErrorRecord *) noexcept {
  record("config " + std::to_string(config->Convert) + " " + std::to_string(config->Loaded));
  config->Loaded = 1;
  return failure("config");
}

extern "C" ReturnCode rriAccessInitEntry(const char initQName[48], int32_t claim, InitiatorEntry **entry,
                                         ChannelWorkArea *) noexcept {
  record("initentry " + trimmed(initQName, 48) + " " + std::to_string(claim));
  std::memcpy(slot.InitQName, initQName, 48);
  slot.ProcessId = static_cast<int32_t>(getpid());
  slotGiven = true;
  *entry = &slot;
  return failure("initentry");
}

// Nothing to look after: the initiator waits a second at most for its next message.
extern "C" ReturnCode riiCheckChannels(ChannelWorkArea *, InitiatorEntry *entry, int32_t *waitMs, int32_t) noexcept {
  if (entry != nullptr) entry->WakeCount = 0;
  *waitMs = 1000;
  return failure("check");
}

extern "C" ReturnCode riiTriggerMessage(ChannelWorkArea *, const KJMD *, const void *message, int32_t length,
                                        int32_t) noexcept {
  record("trigger " + std::string(static_cast<const char *>(message), std::min<size_t>(4, static_cast<size_t>(length))));
  return 0;
}

extern "C" ReturnCode rriReadChannelCommand(ChannelWorkArea *, const KJMD *, const void *, int32_t length,
                                            int32_t) noexcept {
  record("command " + std::to_string(length));
  return 0;
}
