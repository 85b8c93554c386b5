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
// Calls: "open <table> <mode>", "read <name>", "write <name> <type>", "close",
// "status", "stop <name> <form> <type>", "release", "opensync", "readsync",
// "closesync".
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kjm_rc.h"
#include "standins/channel_services.h"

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

extern "C" ReturnCode rrxGetFirstChannelDef(ChannelDefFile *, const char *, uint16_t *, void *, ChannelWorkArea *) noexcept {
  return rrcE_NOT_FOUND;
}

extern "C" ReturnCode rrxGetNextChannelDef(ChannelDefFile *, uint16_t *, void *, ChannelWorkArea *) noexcept {
  return rrcE_NOT_FOUND;
}

extern "C" ReturnCode rrxWriteChannelDef(ChannelDefFile *handle, ChannelDefinitionRecord *d,
                                         ChannelWorkArea *) noexcept {
  const std::string n = trimmed(d->ChannelName, 20);
  record("write " + n + " " + std::to_string(d->ChannelType));
  if (const ReturnCode rc = failure("write"); rc != 0) return rc;
  std::ofstream(reinterpret_cast<File *>(handle)->dir + "/" + n, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(d), sizeof *d);
  return 0;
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

extern "C" ReturnCode rrxStopChannel(const char name[20], int32_t form, int32_t stopType,
                                     const ChannelDefinitionRecord *, int32_t, ChannelWorkArea *, void *) noexcept {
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
