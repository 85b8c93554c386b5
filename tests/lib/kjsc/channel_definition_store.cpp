// Writes a channel definition record as the fake channel library's files hold
// it (the record, then its six exit lists), for the channel processors' tests.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "definitions/channel_definitions.h"
#include "kjm_test.h"

// What a test says about a channel before Store lays it out as record bytes. The name and the type
// have no useful default and must be given; left alone, the rest means a blank password, no
// message exits, cluster kind 0 and properly ended lists.
struct Definition {
  std::string name;
  int32_t type;
  std::string password = "";
  std::vector<std::string> msgExits = {};
  int32_t clusterKind = 0;
  std::string cluster = "";
  // When true, Store leaves out the six \x01 bytes that end the lists, and ExitListsLength shrinks
  // with them, so a reader meets lists without their ends.
  bool brokenLists = false;
};

// Lays the fixed fields and then the exit lists into one zeroed buffer and writes it to a file
// named after the channel. Fields not set here stay zero bytes, not blanks.
void Store(const std::string &dir, const Definition &d) {
  std::string lists;
  // Each exit name is closed by \x02 and each list by \x01. Exits "a" and "b" give a, \x02, b,
  // \x02, then six \x01: the first ends the message exits, the other five are empty lists, 10
  // bytes in all.
  for (const std::string &e : d.msgExits) lists += e + "\x02";
  if (!d.brokenLists) lists += std::string("\x01") + "\x01\x01\x01\x01\x01";
  // The larger of the two sizes is taken so that long lists still fit behind the fixed part, while
  // a short record is filled up with zeros to rrxDEFINITION_LENGTH.
  std::string bytes(std::max<size_t>(rrxDEFINITION_LENGTH, offsetof(ChannelDefinitionRecord, ExitLists) + lists.size()),
                    '\0');
  // The record is a view into the string's own storage, so bytes must not be resized while r is in
  // use.
  auto *r = reinterpret_cast<ChannelDefinitionRecord *>(bytes.data());
  // Fields are blank-padded and carry no terminator; a value longer than its field is cut to the
  // field's width.
  auto text = [](char *field, size_t n, const std::string &v) {
    std::memset(field, ' ', n);
    std::memcpy(field, v.data(), std::min(n, v.size()));
  };
  text(r->ChannelName, 20, d.name);
  r->Version = 6;
  r->ChannelType = d.type;
  r->TransportType = 2;
  text(r->Description, 64, "channel " + d.name);
  text(r->XmitQName, 48, "XQ");
  text(r->UserIdentifier, 12, "");
  text(r->Password, 12, d.password);
  // Never replied: only a dump could show it.
  text(r->RemotePassword, 12, d.password);
  text(r->ConnectionName, 264, "host(1414)");
  r->BatchSize = 50;
  r->ClusterNameKind = d.clusterKind;
  text(r->ClusterName, 48, d.cluster);
  text(r->LongMCAUserIdentifier, 64, "");
  r->ExitListsLength = static_cast<int32_t>(lists.size());
  std::memcpy(bytes.data() + offsetof(ChannelDefinitionRecord, ExitLists), lists.data(), lists.size());
  // The result is not looked at, because a directory left by an earlier call makes mkdir fail and
  // can still be used.
  mkdir(dir.c_str(), 0755);
  kjmtest::WriteFile(dir + "/" + d.name, bytes);
}

// What a test reads back of a definition a command wrote into the fake's files.
struct StoredDefinition {
  bool exists = false;
  int32_t type = 0, transport = 0, batchSize = 0, discInterval = 0, heartbeat = 0, longMcaUserLength = 0;
  int32_t clusterKind = 0;
  std::string xmitQ, connName, description, mcaUser, longMcaUser, cluster, exitLists;
};

// Reads the fixed fields through a copy of the record, but takes the lists from the file's bytes,
// since they may run on past the structure.
StoredDefinition Stored(const std::string &file) {
  StoredDefinition s;
  const std::string bytes = kjmtest::ReadFile(file);
  // A file that ends before the lists begin is reported as exists == false, with the other fields
  // at their defaults.
  if (bytes.size() < offsetof(ChannelDefinitionRecord, ExitLists)) return s;
  ChannelDefinitionRecord r;
  std::memcpy(&r, bytes.data(), std::min(sizeof r, bytes.size()));
  auto text = [](const char *field, size_t n) {
    // A field filled to its width has no terminator, so the scan stops at n. Trailing blanks go as
    // well, which lets tests compare with the plain value.
    std::string t(field, strnlen(field, n));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  };
  s.exists = true;
  s.type = r.ChannelType;
  s.transport = r.TransportType;
  s.batchSize = r.BatchSize;
  s.discInterval = r.DiscInterval;
  s.heartbeat = r.HeartbeatInterval;
  s.longMcaUserLength = r.LongMCAUserIdLength;
  s.clusterKind = r.ClusterNameKind;
  s.xmitQ = text(r.XmitQName, 48);
  s.connName = text(r.ConnectionName, 264);
  s.description = text(r.Description, 64);
  // The two user identifiers keep all their bytes, unlike the trimmed fields, so a test can check
  // the padding too.
  s.mcaUser = std::string(r.MCAUserIdentifier, 12);
  s.longMcaUser = std::string(r.LongMCAUserIdentifier, 64);
  s.cluster = text(r.ClusterName, 48);
  const size_t at = offsetof(ChannelDefinitionRecord, ExitLists);
  // The stored length is not taken at its word: a negative one counts as 0, and one that reaches
  // past the end of the file is cut to the bytes present.
  s.exitLists = bytes.substr(at, std::min(bytes.size() - at, static_cast<size_t>(std::max(r.ExitListsLength, 0))));
  return s;
}
