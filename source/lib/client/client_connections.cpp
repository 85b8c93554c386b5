/*
 * The client's connections: the per-process table of ClientConnection
 * entries, the connect that picks a client-connection definition (the
 * application's own in the connect options, the one KJSERVER names, or those
 * of the client channel table) and starts a session with it, and the
 * disconnect.
 *
 * ConnSem guards the list and the handle counter only while either is looked
 * at or changed, never while a call runs on a channel.
 */
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "client_connections.h"
#include "common_services.h"
#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"

namespace {

std::recursive_mutex ConnSem;
ClientConnection *Conns = nullptr;
int32_t HconnNumber = zstFIRST_HCONN;

constexpr int32_t kClientConnection = 6;  // the channel type of a client connection
constexpr uint32_t kDefinitionBuffer = 2288;
// Lengths of the application's client-connection definition by its version.
constexpr uint32_t kKjcdLengths[] = {984, 1312, 1480, 1540, 1552, 1648};
constexpr size_t kKjcdVersion = 20, kKjcdType = 24;

uint64_t this_thread() { return static_cast<uint64_t>(pthread_self()); }

ClientConnection *find(const char name[48]) {
  for (ClientConnection *c = Conns; c != nullptr; c = c->Next)
    if (c->Thread == this_thread() && std::memcmp(c->QMgrName, name, 48) == 0) return c;
  return nullptr;
}

void prepare_work_area(ClientConnection *c, int32_t clientOption) {
  rrxInitWorkArea(&c->WorkArea, nullptr);
  c->WorkArea.Subpool = xcsIC_MINI_SUBPOOL;
  c->WorkArea.ClientOption = clientOption;
}

void end_session(ClientConnection *c) { zstEndClientSession(&c->WorkArea); }

// The connect request over a started session; true when the queue manager took it.
bool send_connect(ClientConnection *c, const char name[48], const KJCNO *options, int32_t *compCode, int32_t *reason) {
  int32_t optionsWord = options != nullptr ? options->Options : 0;
  ReturnCode rc = zstMakeCall(c, zstCALL_CONNECT, nullptr, compCode, reason, const_cast<char *>(name), nullptr,
                              nullptr, nullptr, options != nullptr ? &optionsWord : nullptr, nullptr, nullptr);
  return rc == 0 && *compCode != KJCC_FAILED;
}

// A session over one definition, then the connect request; false leaves the reason of what failed.
bool try_definition(ClientConnection *c, ChannelDefinitionRecord *d, const char name[48], const KJCNO *options,
                    int32_t *compCode, int32_t *reason) {
  c->State &= ~zstCONN_BROKEN;
  *compCode = KJCC_FAILED;
  *reason = KJRC_Q_MGR_NOT_AVAILABLE;
  if (rriInitSess(&c->WorkArea, d, rrsMODE_CLIENT) == 0 && c->WorkArea.Session != nullptr &&
      send_connect(c, name, options, compCode, reason))
    return true;
  if (*compCode != KJCC_FAILED) *compCode = KJCC_FAILED, *reason = KJRC_Q_MGR_NOT_AVAILABLE;
  end_session(c);
  return false;
}

// The application's definition as a full record: defaults first, its own bytes over them.
bool convert_kjcd(ChannelWorkArea *wa, const uint8_t *kjcd, ChannelDefinitionRecord *d) {
  int32_t version = 0, type = 0;
  std::memcpy(&version, kjcd + kKjcdVersion, 4);
  std::memcpy(&type, kjcd + kKjcdType, 4);
  if (version < 1 || version > 6) {
    char value[16];
    std::snprintf(value, sizeof value, "%ld", static_cast<long>(version));
    rrxError(&wa->Error, rrcE_INVALID_KJCD, 0, 0, -1, "Version", -1, value, 0, nullptr);
    return false;
  }
  std::memset(d, 0, sizeof *d);
  rriDefaultDefinition(d);
  d->ChannelType = kClientConnection;
  std::memcpy(d, kjcd, kKjcdLengths[version - 1]);
  d->Version = 6;
  return rrxValidateChannel(d, wa) == 0;
}

/*
 * The process's common services in client mode, one registration per connection entry: an
 * application linked with this library alone has no one else to start them, and the transport
 * module cannot be loaded without them. The registration ends when the entry is freed.
 */
bool join_services(ClientConnection *c, int32_t *reason) {
  if (c->ServicesJoined != 0) return true;
  SubpoolHandle mini{};
  const ReturnCode rc = xcsInitialize(xcsINIT_CONNECT_OR_CREATE, xcsATTR_CLIENT, nullptr, nullptr, &mini);
  if (rc == xecE_E_ERROR_NO_USERID_FOUND) {
    *reason = KJRC_USER_ID_NOT_AVAILABLE;
    return false;
  }
  if (rc != 0) return false;  // the preset 2059 stands
  c->ServicesJoined = 1;
  return true;
}

void connect_from_source(ClientConnection *c, const char match[48], const char name[48], const KJCNO *options,
                         int32_t *compCode, int32_t *reason) {
  ChannelWorkArea *wa = &c->WorkArea;
  ChannelDefFile *source = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_READ, 0, "!", &source, wa) != 0) return;  // the preset 2059 stands
  std::vector<uint8_t> buffer(kDefinitionBuffer);
  bool candidate = false, connected = false;
  uint16_t length = static_cast<uint16_t>(buffer.size());
  ReturnCode rc = rrxGetFirstChannelDef(source, nullptr, &length, buffer.data(), wa);
  while (!connected) {
    if (rc == rrcW_TRUNCATED && length > buffer.size()) {
      buffer.resize(length);
      const auto *seen = reinterpret_cast<const ChannelDefinitionRecord *>(buffer.data());
      rc = rrxReadChannelDef(source, seen->ChannelName, 0, &length, buffer.data(), wa);
      continue;
    }
    if (rc != 0) break;
    auto *d = reinterpret_cast<ChannelDefinitionRecord *>(buffer.data());
    if (d->ChannelType == kClientConnection && (std::memcmp(d->QMgrName, match, 48) == 0 || d->QMgrName[0] == '*')) {
      candidate = true;
      rrxInitErrorRecord(&wa->Error);
      connected = try_definition(c, d, name, options, compCode, reason);
    }
    if (connected) break;
    length = static_cast<uint16_t>(buffer.size());
    rc = rrxGetNextChannelDef(source, &length, buffer.data(), wa);
  }
  rrxCloseChannelDef(source, wa);
  if (!candidate) *compCode = KJCC_FAILED, *reason = KJRC_Q_MGR_NAME_ERROR;
}

void do_connect(const char *qmName, const KJCNO *options, KJHCONN *hconn, int32_t *compCode, int32_t *reason,
                int32_t clientOption) {
  *compCode = KJCC_FAILED;
  *reason = KJRC_Q_MGR_NOT_AVAILABLE;
  char name[48];
  std::memset(name, ' ', sizeof name);
  if (qmName != nullptr) std::memcpy(name, qmName, strnlen(qmName, sizeof name));
  bool allBlank = true;
  for (char ch : name) allBlank = allBlank && ch == ' ';
  if (!allBlank && name[0] == ' ') {
    *reason = KJRC_Q_MGR_NAME_ERROR;
    return;
  }

  ClientConnection *c = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(ConnSem);
    c = find(name);
    if (c != nullptr && (c->State & zstCONN_BROKEN) != 0) {
      end_session(c);
      c->State = zstCONN_IN_PROGRESS;
    } else if (c != nullptr && (c->State & zstCONN_IN_PROGRESS) != 0) {
      *reason = KJRC_CALL_IN_PROGRESS;
      return;
    } else if (c != nullptr) {
      *hconn = c->Handle;
      *compCode = KJCC_WARNING;
      *reason = KJRC_ALREADY_CONNECTED;
      return;
    } else {
      c = new (std::nothrow) ClientConnection;
      if (c == nullptr) {
        *reason = KJRC_STORAGE_NOT_AVAILABLE;
        return;
      }
      std::memset(c, 0, sizeof *c);
      std::memcpy(c->StrucId, "RKJC", 4);
      c->Handle = HconnNumber++;
      std::memcpy(c->QMgrName, name, sizeof name);
      c->Thread = this_thread();
      c->State = zstCONN_IN_PROGRESS;
      c->Next = Conns;
      Conns = c;
    }
  }
  if (!join_services(c, reason)) {
    zstFreeConn(c);
    return;
  }
  prepare_work_area(c, clientOption);

  // A name beginning with "*" matches definitions for the name without it.
  char match[48];
  std::memset(match, ' ', sizeof match);
  if (name[0] == '*')
    std::memcpy(match, name + 1, 47);
  else
    std::memcpy(match, name, 48);

  const bool given = options != nullptr && options->Version >= 2 &&
                     (options->ClientConnOffset != 0 || options->ClientConnPtr != nullptr);
  if (given) {
    if (options->ClientConnOffset != 0 && options->ClientConnPtr != nullptr) {
      *reason = KJRC_CLIENT_CONN_ERROR;
    } else {
      const auto *kjcd = options->ClientConnPtr != nullptr
                             ? static_cast<const uint8_t *>(options->ClientConnPtr)
                             : reinterpret_cast<const uint8_t *>(options) + options->ClientConnOffset;
      int32_t type = 0;
      std::memcpy(&type, kjcd + kKjcdType, 4);
      ChannelDefinitionRecord d;
      if (type != kClientConnection) {
        char value[16];
        std::snprintf(value, sizeof value, "%ld", static_cast<long>(type));
        rrxError(&c->WorkArea.Error, rrcE_INVALID_KJCD, 0, 0, -1, "ChannelType", -1, value, 0, nullptr);
        *reason = KJRC_CD_ERROR;
      } else if (!convert_kjcd(&c->WorkArea, kjcd, &d)) {
        *reason = KJRC_CD_ERROR;
      } else {
        try_definition(c, &d, name, options, compCode, reason);
      }
    }
  } else {
    connect_from_source(c, match, name, options, compCode, reason);
  }

  if (c->WorkArea.Error.Code != 0) (void)rrxReportError(xcsIC_MINI_SUBPOOL, &c->WorkArea.Error, 0);
  if (*compCode == KJCC_FAILED) end_session(c);
  if (*reason == KJRC_NONE || *reason == KJRC_API_EXIT_NOT_FOUND) {
    c->State &= ~zstCONN_IN_PROGRESS;
    *hconn = c->Handle;
  } else {
    zstFreeConn(c);
  }
}

}  // namespace

extern "C" {

ClientConnection *zstGetConn(KJHCONN hconn, int32_t *compCode, int32_t *reason) noexcept {
  std::lock_guard<std::recursive_mutex> lock(ConnSem);
  *compCode = KJCC_FAILED;
  ClientConnection *c = Conns;
  while (c != nullptr && !(c->Handle == hconn && c->Thread == this_thread())) c = c->Next;
  if (c == nullptr)
    *reason = KJRC_HCONN_ERROR;
  else if (c->State & zstCONN_BROKEN)
    *reason = KJRC_CONNECTION_BROKEN;
  else if (c->State & zstCONN_IN_PROGRESS)
    *reason = KJRC_CALL_IN_PROGRESS;
  else
    *compCode = KJCC_OK, *reason = KJRC_NONE;
  return c;
}

void zstFreeConn(ClientConnection *conn) noexcept {
  {
    std::lock_guard<std::recursive_mutex> lock(ConnSem);
    for (ClientConnection **at = &Conns; *at != nullptr; at = &(*at)->Next) {
      if (*at == conn) {
        *at = conn->Next;
        break;
      }
    }
  }
  conn->StrucId[0] = '?';
  if (conn->ServicesJoined != 0) (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  delete conn;
}

void zstAdoptConnection(const char *qmName, ChannelWorkArea *wa, KJHCONN *hconn, int32_t *compCode,
                        int32_t *reason) noexcept {
  auto *c = new (std::nothrow) ClientConnection;
  if (c == nullptr) {
    *compCode = KJCC_FAILED, *reason = KJRC_STORAGE_NOT_AVAILABLE;
    return;
  }
  std::memset(c, 0, sizeof *c);
  std::memcpy(c->StrucId, "RKJC", 4);
  std::memset(c->QMgrName, ' ', 48);
  if (qmName != nullptr) std::memcpy(c->QMgrName, qmName, strnlen(qmName, 48));
  c->WorkArea = *wa;
  // The conversation reports into the work area it was made for: now the entry's.
  ChannelSession *s = c->WorkArea.Session;
  if (s != nullptr && s->Conv != nullptr && s->Conv->Error == &wa->Error) s->Conv->Error = &c->WorkArea.Error;
  wa->Session = nullptr;
  c->Thread = this_thread();
  std::lock_guard<std::recursive_mutex> lock(ConnSem);
  c->Handle = HconnNumber++;
  c->Next = Conns;
  Conns = c;
  *hconn = c->Handle;
  *compCode = KJCC_OK, *reason = KJRC_NONE;
}

void zstKJCONN(const char *qmName, KJHCONN *hconn, int32_t *compCode, int32_t *reason, int32_t clientOption) noexcept {
  do_connect(qmName, nullptr, hconn, compCode, reason, clientOption);
}

void zstKJCONNX(const char *qmName, KJCNO *options, KJHCONN *hconn, int32_t *compCode, int32_t *reason,
                int32_t clientOption) noexcept {
  if (options == nullptr || std::memcmp(options->StrucId, "CNO ", 4) != 0 || options->Version < 0 ||
      options->Version > 2) {
    *compCode = KJCC_FAILED, *reason = KJRC_CNO_ERROR;
    return;
  }
  do_connect(qmName, options, hconn, compCode, reason, clientOption);
}

void zstKJDISC(KJHCONN *hconn, int32_t *compCode, int32_t *reason) noexcept {
  ClientConnection *c = zstGetConn(*hconn, compCode, reason);
  if (c == nullptr || (*compCode == KJCC_FAILED && *reason != KJRC_CONNECTION_BROKEN)) return;
  const bool broken = *reason == KJRC_CONNECTION_BROKEN;
  if (c->WorkArea.Session != nullptr && !broken) {
    (void)zstMakeCall(c, zstCALL_DISCONNECT, nullptr, compCode, reason, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr);
  }
  end_session(c);
  if (broken) *compCode = KJCC_FAILED, *reason = KJRC_CONNECTION_BROKEN;
  *hconn = KJHC_UNUSABLE_HCONN;
  zstFreeConn(c);
}

}  // extern "C"

// A client session holds no transmission queue, synchronisation file or unit of work of a channel's:
// only its exits, its private status entry and the conversation go.
extern "C" void zstEndClientSession(ChannelWorkArea *wa) noexcept {
  ChannelSession *s = wa->Session;
  if (s == nullptr) return;
  // The exits end while the session still has its conversation and status entry.
  rriEndExits(wa);
  if (s->StatusEntry != nullptr) {
    ChannelErrorRecord keep = wa->Error;
    (void)rriDeleteStatusEntry(s->StatusEntry, wa);
    wa->Error = keep;  // the call's own failure is what the application gets
    s->StatusEntry = nullptr;
  }
  rriDropSession(wa);
}
