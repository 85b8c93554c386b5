/*
 * akjcctca: channel conversations over TCP/IP (IPv4 stream sockets).
 *
 * Records owned: the socket of each Conversation the module opened or adopted,
 * the segment buffers it allocates beyond the conversation's cached one, and
 * the conversation's stream buffers (TcpStream, private storage named by its
 * TransportData): the bytes read ahead of the segment handed out, so that a
 * run of segments costs one read and not two reads and four descriptor-flag
 * calls each, and the segments a sender marked as followed at once by another
 * (ccxCONV_MORE_FOLLOWS), held back to go out in one write with the next
 * segment not so marked. A held-back segment is only in this process: a crash
 * loses it as it would lose a segment still in the socket's buffer, and a
 * failed write reports it with the segment that went out in the same write.
 * Lock: the conversation's thread mutex (the layer's process-wide one) around
 * the name resolver and services database; nothing else is shared between
 * threads. A crash leaves only sockets, which the kernel closes.
 *
 * Every failure is recorded through cciReportError with the partner or host,
 * "TCP/IP" and the failing call, and sets the caller's failure word where it has
 * one. Sends use MSG_NOSIGNAL, so a partner that went away never raises SIGPIPE
 * in a client application. Every wait goes through the channel clock.
 */
#include "tcp_conversations.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ffst.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "paths.h"
#include "private_storage.h"
#include "segments/transmission_segments.h"
#include "timing/channel_clock.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 8;
constexpr const char *kTransport = "TCP/IP";
constexpr const char *kService = "Veltrane";
constexpr uint16_t kDefaultPort = 1414;
constexpr int kLingerSeconds = 10;
constexpr uint32_t kOutOfStepPauseMs = 2000;
constexpr uint32_t kReadLimit = 65535;
constexpr size_t kConfigLine = 512;
// Room for the longest segment twice over, so that a read brings in the whole of many short ones.
constexpr uint32_t kReadAhead = 2 * 32768;
static_assert(kReadAhead >= ccxTCP_MAX_SEND, "a whole segment fits the read-ahead");
// A dozen 1 KiB segments a write: few enough that the partner works on the first while the
// sender gets the next, many enough that the writes cost little beside the gets.
constexpr uint32_t kHeldBack = 16384;

struct TcpStream {
  int32_t Socket;    // the socket the bytes belong to: a conversation given another starts afresh
  uint32_t InStart;  // the first byte read ahead and not yet handed out
  uint32_t InEnd;
  uint32_t OutFill;  // bytes held back for the next write
  uint8_t In[kReadAhead];
  uint8_t Out[kHeldBack];
};
// The stream's address lies on its natural boundary inside TransportData, where a reader of
// the process's memory (a leak checker, a dump) finds it as a pointer.
constexpr size_t kStreamAt =
    (alignof(TcpStream *) - offsetof(Conversation, TransportData) % alignof(TcpStream *)) % alignof(TcpStream *);
static_assert(kStreamAt + sizeof(TcpStream *) <= sizeof(static_cast<Conversation *>(nullptr)->TransportData),
              "the stream's address fits the transport's part of the conversation");

TcpStream *stream_of(const Conversation *conv) {
  TcpStream *t = nullptr;
  std::memcpy(&t, conv->TransportData + kStreamAt, sizeof t);
  return t;
}

// A stream given to a socket starts with nothing read ahead or held back.
void start_afresh(TcpStream *t, int32_t socket) {
  t->Socket = socket;
  t->InStart = t->InEnd = t->OutFill = 0;
}

// The conversation's stream buffers, made at its first use; null when no storage is left.
TcpStream *stream(Conversation *conv) {
  TcpStream *t = stream_of(conv);
  if (t != nullptr) {
    if (t->Socket != conv->Socket) start_afresh(t, conv->Socket);
    return t;
  }
  void *p = nullptr;
  if (xcsGetMem(kComponent, xtrFID_INDEX(KJFN_cciTcpReceive), sizeof(TcpStream), 0, &p) != 0) return nullptr;
  t = static_cast<TcpStream *>(p);
  start_afresh(t, conv->Socket);
  std::memcpy(conv->TransportData + kStreamAt, &t, sizeof t);
  return t;
}

// A new connection starts with nothing read ahead or held back.
void reset_stream(Conversation *conv) {
  if (TcpStream *t = stream_of(conv); t != nullptr) start_afresh(t, conv->Socket);
}

// Moves the bytes read ahead and not yet handed out to the buffer's start.
void compact(TcpStream *t) {
  if (t->InStart == 0) return;
  std::memmove(t->In, t->In + t->InStart, t->InEnd - t->InStart);
  t->InEnd -= t->InStart;
  t->InStart = 0;
}

void free_stream(Conversation *conv) {
  TcpStream *t = stream_of(conv);
  if (t == nullptr) return;
  xcsFreeMem(kComponent, t);
  t = nullptr;
  std::memcpy(conv->TransportData + kStreamAt, &t, sizeof t);
}

class ResolverLock {
 public:
  explicit ResolverLock(const Conversation *conv)
      : mutex_(conv != nullptr && conv->ThreadMutexAddress != nullptr ? *conv->ThreadMutexAddress : nullptr) {
    if (mutex_ != nullptr) xcsRequestThreadMutexSem(mutex_, 1);
  }
  ~ResolverLock() {
    if (mutex_ != nullptr) xcsReleaseThreadMutexSem(mutex_);
  }
  ResolverLock(const ResolverLock &) = delete;
  ResolverLock &operator=(const ResolverLock &) = delete;

 private:
  ThreadMutex mutex_;
};

ReturnCode fail(Conversation *conv, int32_t *failed, uint32_t code, int32_t v1, int32_t v2, const char *t1,
                const char *t3) {
  cciReportError(conv, code, v1, v2, t1, kTransport, t3);
  if (failed != nullptr) *failed = 1;
  return code;
}

// The host part of a connection name (before "(" and the first blank) and the
// port in parentheses, if any; false when the port is not a number of 1 to 65535.
bool split_name(const char *field, size_t length, char *host, size_t hostLength, int32_t *port) {
  size_t n = 0;
  while (n < length && field[n] != '\0' && field[n] != '(' && field[n] != ' ') ++n;
  size_t copy = n < hostLength - 1 ? n : hostLength - 1;
  std::memcpy(host, field, copy);
  host[copy] = '\0';
  *port = -1;
  const char *open = static_cast<const char *>(std::memchr(field, '(', strnlen(field, length)));
  if (open == nullptr) return true;
  long value = 0;
  const char *p = open + 1;
  const char *end = field + strnlen(field, length);
  size_t digits = 0;
  while (p < end && *p == ' ') ++p;
  while (p < end && *p >= '0' && *p <= '9' && value <= 65535) {
    value = value * 10 + (*p - '0');
    ++p;
    ++digits;
  }
  while (p < end && *p == ' ') ++p;
  if (digits == 0 || value < 1 || value > 65535 || (p < end && *p != ')')) return false;
  *port = static_cast<int32_t>(value);
  return true;
}

int32_t service_port(const Conversation *conv, const char *service) {
  ResolverLock lock(conv);
  struct servent entry;
  struct servent *found = nullptr;
  char buffer[1024];
  if (getservbyname_r(service, "tcp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return 0;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// A dotted address as given, else the first IPv4 address of the name.
bool resolve(const Conversation *conv, const char *host, struct in_addr *out, int *error) {
  *error = 0;
  if (inet_pton(AF_INET, host, out) == 1) return true;
  ResolverLock lock(conv);
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *list = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    *error = rc == EAI_SYSTEM ? errno : rc;
    return false;
  }
  *out = reinterpret_cast<struct sockaddr_in *>(list->ai_addr)->sin_addr;
  freeaddrinfo(list);
  return true;
}

bool set_blocking(int socket, bool blocking) {
  int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return false;
  int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || fcntl(socket, F_SETFL, wanted) == 0;
}

void set_no_delay(int socket) {
  int on = 1;
  xtr_text(setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? "TCP/IP TCP_NODELAY active"
                                                                              : "TCP/IP TCP_NODELAY failed");
}

bool set_keep_alive(const CommsParms *parms, int socket) {
  if (parms->u.Tcp.KeepAlive != 1) return true;
  int on = 1;
  if (setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return false;
  xtr_text("TCP/IP KEEPALIVE active");
  return true;
}

void set_partner(Conversation *conv, const struct in_addr &address) {
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  std::memset(conv->PartnerAddress, ' ', ccxCONNECTION_NAME_LENGTH);
  std::memcpy(conv->PartnerAddress, dotted, std::strlen(dotted));
  conv->PartnerAddress[ccxCONNECTION_NAME_LENGTH] = '\0';
}

// KJTCPSDRPORT "low,high": bind the first free local port of the range; the
// connection goes ahead unbound whatever happens.
void bind_sender_port(int socket) {
  const char *v = std::getenv("KJTCPSDRPORT");
  if (v == nullptr) return;
  int low = 0;
  int high = 0;
  if (std::sscanf(v, " %d , %d", &low, &high) != 2 || low <= 0 || high <= 0 || high < low || high > 65535) {
    xtr_parms("KJTCPSDRPORT: bad ports=%d,%d", low, high);
    return;
  }
  for (int port = low; port <= high; ++port) {
    struct sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(socket, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == 0) return;
    if (errno != EADDRINUSE && errno != EINVAL) {
      xtr_parms("KJTCPSDRPORT: bind errno=%d", errno);
      return;
    }
  }
  xtr_text("KJTCPSDRPORT: no free ports in range");
}

// connect, carried on to its end when a signal interrupts it.
int connect_whole(int socket, const struct sockaddr_in &to) {
  if (connect(socket, reinterpret_cast<const struct sockaddr *>(&to), sizeof to) == 0) return 0;
  if (errno != EINTR) return errno;
  struct pollfd p = {socket, POLLOUT, 0};
  while (poll(&p, 1, -1) < 0)
    if (errno != EINTR) return errno;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

void trace_data(uint32_t direction, const Conversation *conv, const uint8_t *data, uint32_t length) {
  char id[sizeof conv->TraceId + 1];
  std::memcpy(id, conv->TraceId, sizeof conv->TraceId);
  id[sizeof conv->TraceId] = '\0';
  xtr_comm(direction, data, length, id);
}

// The partner as "name (address)" for messages.
void partner_text(Conversation *conv, char out[ccxCONNECTION_NAME_LENGTH + 1]) {
  std::memcpy(out, conv->PartnerAddress, ccxCONNECTION_NAME_LENGTH);
  out[ccxCONNECTION_NAME_LENGTH] = '\0';
  cciTcpGetNameandAddress(conv, out);
}

// Writes the pieces whole, carrying on after a short write or a signal; 0 or the errno (-1: nothing written).
int write_all(int socket, struct iovec *pieces, int count, uint32_t *written, int flags = 0) {
  *written = 0;
  while (count > 0) {
    struct msghdr m;
    std::memset(&m, 0, sizeof m);
    m.msg_iov = pieces;
    m.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = sendmsg(socket, &m, MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) return n < 0 ? errno : -1;
    *written += static_cast<uint32_t>(n);
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<uint8_t *>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return 0;
}

/*
 * Reads until at least need bytes wait in the stream's read-ahead, taking whatever else
 * the socket has ready as far as the buffer goes. A timed conversation reads without
 * blocking and waits for data at most its receive time-out each time; one read that
 * finds the bytes already there is the whole cost.
 */
ReturnCode fill(Conversation *conv, TcpStream *t, uint32_t need) {
  if (t->InEnd - t->InStart >= need) return 0;
  compact(t);
  const bool timed = conv->ReceiveTimeout > 0;
  while (t->InEnd < need) {
    const ssize_t n = recv(conv->Socket, t->In + t->InEnd, kReadAhead - t->InEnd, timed ? MSG_DONTWAIT : 0);
    if (n > 0) {
      t->InEnd += static_cast<uint32_t>(n);
    } else if (n == 0) {
      return rrcE_CONNECTION_CLOSED;
    } else if (errno == EINTR) {
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd p = {conv->Socket, POLLIN, 0};
      uint64_t wait = rrxScaledMs(static_cast<uint64_t>(conv->ReceiveTimeout) * 1000u);
      int ready = poll(&p, 1, timed ? static_cast<int>(wait) : -1);
      if (ready == 0) {
        xtr_parms("Aborting connection %d to %.32s after %lu seconds", conv->Socket, conv->PartnerAddress,
                  static_cast<unsigned long>(conv->ReceiveTimeout));
        return rrcE_CONNECTION_CLOSED;
      }
      if (ready < 0 && errno != EINTR) return static_cast<ReturnCode>(errno);
    } else {
      return static_cast<ReturnCode>(errno);
    }
  }
  return 0;
}

// Hands out count bytes of the stream, read ahead or read now.
ReturnCode take(Conversation *conv, TcpStream *t, uint8_t *to, uint32_t count, uint32_t *got) {
  *got = 0;
  ReturnCode rc = fill(conv, t, count);
  // A stream that ended or failed still hands out what came before.
  const uint32_t have = std::min(count, t->InEnd - t->InStart);
  std::memcpy(to, t->In + t->InStart, have);
  t->InStart += have;
  *got = have;
  return rc;
}

// What is waiting on a stream that is out of step, read without waiting and handed out for the dump.
uint32_t take_waiting(Conversation *conv, TcpStream *t, uint8_t *to, uint32_t room) {
  compact(t);
  for (;;) {
    const ssize_t n = recv(conv->Socket, t->In + t->InEnd, kReadAhead - t->InEnd, MSG_DONTWAIT);
    if (n > 0 && t->InEnd + static_cast<uint32_t>(n) < kReadAhead) {
      t->InEnd += static_cast<uint32_t>(n);
      continue;
    }
    if (n > 0) t->InEnd += static_cast<uint32_t>(n);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  const uint32_t have = std::min(room, t->InEnd);
  std::memcpy(to, t->In, have);
  t->InStart = t->InEnd = 0;
  return have;
}

}  // namespace

extern "C" void *KJStart(void) noexcept { return nullptr; }

extern "C" ReturnCode TcpError(int error) noexcept {
  switch (error) {
    case ENETUNREACH:
      return rrcE_ALLOCATE_FAILED;
    case EADDRINUSE: case ENETDOWN: case ECONNABORTED: case ECONNRESET: case ENOBUFS:
    case EISCONN: case ETIMEDOUT: case ECONNREFUSED: case EALREADY: case EINPROGRESS:
      return rrcE_HOST_NOT_AVAILABLE;
    case ENOTSOCK: case EDESTADDRREQ: case EMSGSIZE: case EPROTOTYPE: case ENOPROTOOPT:
    case EPROTONOSUPPORT: case ESOCKTNOSUPPORT: case EOPNOTSUPP: case EPFNOSUPPORT:
    case EAFNOSUPPORT: case EADDRNOTAVAIL:
      return rrcE_BAD_PARAMETER;
    default:
      return rrcE_COMMUNICATIONS_ERROR;
  }
}

extern "C" ReturnCode cciTcpAllocConv(CommsParms *parms, Conversation *conv, int32_t *failed) noexcept {
  xtrFNC_ENTRY(KJFN_cciTcpAllocConv);
  ReturnCode rc = 0;
  char host[ccxCONNECTION_NAME_LENGTH + 1];
  int32_t port = -1;
  struct in_addr address;
  int error = 0;
  int s = -1;
  if (!split_name(parms->ConnectionName, sizeof parms->ConnectionName, host, sizeof host, &port)) {
    rc = fail(conv, failed, rrcE_INVALID_CONFIGURATION, 0, 0, host, " (port)");
  } else {
    if (port == -1) port = parms->u.Tcp.Port;
    if (port == -1) port = service_port(conv, kService);
    if (port <= 0) port = kDefaultPort;
    if (host[0] == '\0' || !resolve(conv, host, &address, &error)) {
      rc = fail(conv, failed, rrcE_INVALID_CONFIGURATION, error, 0, host, " (gethostbyname)");
    } else if ((s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0) {
      rc = fail(conv, failed, rrcE_SOCKET_ERROR, errno, 0, host, " (socket)");
    } else {
      bind_sender_port(s);
      struct sockaddr_in to;
      std::memset(&to, 0, sizeof to);
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr = address;
      if (!set_blocking(s, true)) {
        rc = fail(conv, failed, rrcE_COMMUNICATIONS_ERROR, errno, 0, host, " (ioctl)");
      } else if ((error = connect_whole(s, to)) != 0) {
        ReturnCode mapped = TcpError(error);
        if (mapped == rrcE_HOST_NOT_AVAILABLE) {
          char named[ccxCONNECTION_NAME_LENGTH + 1];
          std::snprintf(named, sizeof named, "%s", host);
          cciTcpGetNameandAddress(conv, named);
          char text[ccxCONNECTION_NAME_LENGTH + 16];
          std::snprintf(text, sizeof text, "%s (%hu)", named, static_cast<unsigned short>(port));
          rc = fail(conv, failed, mapped, error, 0, text, " (connect)");
        } else {
          rc = fail(conv, failed, mapped == rrcE_BAD_PARAMETER ? rrcE_INVALID_CONFIGURATION : mapped, error, 0,
                    host, " (connect)");
        }
      } else {
        struct linger l = {1, kLingerSeconds};
        if (setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) xtr_text("setsockopt(SO_LINGER) not supported.");
        set_no_delay(s);
        if (!set_keep_alive(parms, s)) {
          rc = fail(conv, failed, rrcE_COMMUNICATIONS_ERROR, errno, 0, host, " (setsockopt(SO_KEEPALIVE))");
        } else {
          conv->MaxSendLength = ccxTCP_MAX_SEND;
          set_partner(conv, address);
          conv->Socket = s;
          reset_stream(conv);
        }
      }
    }
  }
  if (rc != 0 && s >= 0) close(s);
  xtrFNC_EXIT(KJFN_cciTcpAllocConv, rc);
  return rc;
}

extern "C" ReturnCode cciTcpAcceptConv(CommsParms *parms, Conversation *conv) noexcept {
  xtrFNC_ENTRY(KJFN_cciTcpAcceptConv);
  ReturnCode rc = 0;
  int s = parms->u.Tcp.AcceptedSocket;
  struct sockaddr_storage peer;
  socklen_t length = sizeof peer;
  conv->Socket = s;
  reset_stream(conv);
  if (!set_blocking(s, true)) {
    rc = fail(conv, nullptr, rrcE_COMMUNICATIONS_ERROR, errno, 0, nullptr, " (ioctl)");
  } else {
    set_no_delay(s);
    if (!set_keep_alive(parms, s)) {
      rc = fail(conv, nullptr, rrcE_COMMUNICATIONS_ERROR, errno, 0, nullptr, " (setsockopt(SO_KEEPALIVE))");
    } else if (getpeername(s, reinterpret_cast<struct sockaddr *>(&peer), &length) != 0) {
      rc = fail(conv, nullptr, rrcE_COMMUNICATIONS_ERROR, errno, 0, nullptr, " (getpeername)");
    } else if (peer.ss_family != AF_INET) {
      rc = fail(conv, nullptr, rrcE_COMMUNICATIONS_ERROR, peer.ss_family, peer.ss_family, nullptr, "inet_ntoa");
    } else {
      conv->MaxSendLength = ccxTCP_MAX_SEND;
      set_partner(conv, reinterpret_cast<struct sockaddr_in *>(&peer)->sin_addr);
    }
  }
  xtrFNC_EXIT(KJFN_cciTcpAcceptConv, rc);
  return rc;
}

extern "C" ReturnCode cciTcpFreeConv(Conversation *conv, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_cciTcpFreeConv);
  if (conv->Socket >= 0) {
    TcpStream *t = stream_of(conv);
    if (t != nullptr && t->Socket == conv->Socket && t->OutFill > 0 && (conv->Flags & ccxCONV_NO_LINGER) == 0) {
      // Segments held back go out before the close, as those already in the socket's buffer do;
      // without waiting, so that a partner that reads no more cannot hold the close.
      struct iovec held = {t->Out, t->OutFill};
      uint32_t written = 0;
      (void)write_all(conv->Socket, &held, 1, &written, MSG_DONTWAIT);
      t->OutFill = 0;
    }
    if ((conv->Flags & ccxCONV_NO_LINGER) != 0) {
      // The owning thread is gone: reset the connection at once instead of
      // lingering over data nobody will wait for.
      struct linger l = {1, 0};
      setsockopt(conv->Socket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(conv->Socket);
    conv->Socket = -1;
  }
  free_stream(conv);
  xtrFNC_EXIT(KJFN_cciTcpFreeConv, 0);
  return 0;
}

extern "C" ReturnCode cciTcpSend(Conversation *conv, uint32_t length, uint8_t *segment, int32_t *failed) noexcept {
  xtrFNC_ENTRY(KJFN_cciTcpSend);
  ReturnCode rc = 0;
  const bool more = (conv->Flags & ccxCONV_MORE_FOLLOWS) != 0;
  TcpStream *t = more || stream_of(conv) != nullptr ? stream(conv) : nullptr;
  const uint32_t held = t != nullptr ? t->OutFill : 0;
  if (more && t != nullptr && held + length <= kHeldBack) {
    std::memcpy(t->Out + held, segment, length);
    t->OutFill += length;
    trace_data(xtrCOMM_SENT, conv, segment, length);
  } else {
    // What was held back goes first, in the same write; a segment that does not fit behind it waits for the next.
    struct iovec pieces[2];
    int count = 0;
    if (held > 0) pieces[count++] = {t->Out, held};
    const bool keep = more && t != nullptr && length <= kHeldBack;
    if (!keep) pieces[count++] = {segment, length};
    uint32_t written = 0;
    const int error = write_all(conv->Socket, pieces, count, &written);
    if (t != nullptr) t->OutFill = 0;
    if (error != 0) {
      char partner[ccxCONNECTION_NAME_LENGTH + 1];
      partner_text(conv, partner);
      rc = fail(conv, failed, rrcE_SEND_FAILED, error > 0 ? error : 0, 0, partner, "(write)");
    } else if (keep) {
      std::memcpy(t->Out, segment, length);
      t->OutFill = length;
      trace_data(xtrCOMM_SENT, conv, segment, length);
    }
    if (written > held && !keep) trace_data(xtrCOMM_SENT, conv, segment, written - held);
  }
  xtrFNC_EXIT(KJFN_cciTcpSend, rc);
  return rc;
}

extern "C" ReturnCode cciTcpReadn(Conversation *conv, uint8_t *buffer, uint32_t count, uint32_t *got) noexcept {
  *got = 0;
  if (count > kReadLimit) count = kReadLimit;
  TcpStream *t = stream(conv);
  if (t == nullptr) return static_cast<ReturnCode>(ENOMEM);
  ReturnCode rc = 0;
  // The read-ahead holds at most its size; a longer count is handed out in turns.
  while (rc == 0 && *got < count) {
    uint32_t piece = 0;
    rc = take(conv, t, buffer + *got, std::min(count - *got, kReadAhead), &piece);
    *got += piece;
  }
  return rc;
}

extern "C" ReturnCode cciTcpReceive(Conversation *conv, uint32_t *length, uint8_t **segment, int32_t *failed) noexcept {
  xtrFNC_ENTRY(KJFN_cciTcpReceive);
  ReturnCode rc = 0;
  ReturnCode readRc = 0;
  uint8_t *buffer = nullptr;
  uint32_t got = 0;
  uint32_t total = 0;
  char partner[ccxCONNECTION_NAME_LENGTH + 1];
  TcpStream *t = stream(conv);
  *segment = nullptr;
  *length = 0;
  if (t == nullptr) {
    rc = fail(conv, failed, rrcE_NO_STORAGE, static_cast<int32_t>(sizeof(TcpStream)), 0, nullptr, nullptr);
  } else if ((rc = ccxAllocMem(conv, 0, ccxFIRST_BUFFER, &buffer)) != 0) {
    if (failed != nullptr) *failed = 1;
  } else if ((readRc = take(conv, t, buffer, 8, &got)) == 0) {
    total = (uint32_t{buffer[4]} << 24) | (uint32_t{buffer[5]} << 16) | (uint32_t{buffer[6]} << 8) | buffer[7];
    // A length below the header's own 28 bytes cannot start a segment: the
    // stream is out of step, not a short segment to be read as length - 8.
    if (!rriIsSegmentHeader(buffer, 8) || total > conv->MaxSendLength || total < 28) {
      rrxClockSleepMs(kOutOfStepPauseMs);
      uint8_t *dump = nullptr;
      uint32_t room = 0;
      if (cciTcpAllocMem(conv, 0, kReadAhead + 8, &dump) == 0 && dump != nullptr) {
        std::memcpy(dump, buffer, 8);
        room = kReadAhead;
      } else {
        dump = buffer;
        room = ccxFIRST_BUFFER - 8;
      }
      const uint32_t extra = take_waiting(conv, t, dump + 8, room);
      trace_data(xtrCOMM_RECEIVED, conv, dump, extra + 8);
      partner_text(conv, partner);
      rc = fail(conv, failed, rrcE_BAD_DATA_RECEIVED, static_cast<int32_t>(total), 0, partner, nullptr);
      xcsFFST(kComponent, xtrFID_INDEX(KJFN_cciTcpReceive), 1, rrcE_BAD_DATA_RECEIVED,
              xcsInserts(total, extra + 8, partner),
              xcsDumpList({{"Dump of Transmission Segment Header", dump, extra + 8}}), 0, 0);
      if (dump != buffer) cciTcpFreeMem(conv, dump);
    } else {
      if (total > ccxFIRST_BUFFER) {
        uint8_t *bigger = nullptr;
        if ((rc = ccxAllocMem(conv, 0, total, &bigger)) == 0) {
          std::memcpy(bigger, buffer, 8);
          ccxFreeMem(conv, buffer);
          buffer = bigger;
        } else if (failed != nullptr) {
          *failed = 1;
        }
      }
      if (rc == 0 && (readRc = take(conv, t, buffer + 8, total - 8, &got)) == 0) {
        trace_data(xtrCOMM_RECEIVED, conv, buffer, total);
      }
    }
  }
  if (readRc != 0) {
    partner_text(conv, partner);
    rc = readRc == rrcE_CONNECTION_CLOSED
             ? fail(conv, failed, rrcE_CONNECTION_CLOSED, 0, 0, partner, nullptr)
             : fail(conv, failed, rrcE_RECEIVE_FAILED, static_cast<int32_t>(readRc), 0, partner, " (read)");
  }
  if (rc != 0 && failed != nullptr) *failed = 1;
  if (rc == 0) {
    *length = total;
    *segment = buffer;
  } else if (buffer != nullptr) {
    ccxFreeMem(conv, buffer);
  }
  xtrFNC_EXIT(KJFN_cciTcpReceive, rc);
  return rc;
}

extern "C" ReturnCode cciTcpGetUniversalAddress(Conversation *conv, char *name) noexcept {
  xtrFNC_ENTRY(KJFN_cciTcpGetUniversalAddress);
  ReturnCode rc = 0;
  char host[ccxCONNECTION_NAME_LENGTH + 1];
  int32_t port = -1;
  split_name(name, ccxCONNECTION_NAME_LENGTH, host, sizeof host, &port);
  struct in_addr address;
  int error = 0;
  if (!resolve(conv, host, &address, &error)) {
    rc = fail(conv, nullptr, rrcE_INVALID_ENTRY, error, 0, host, nullptr);
  } else {
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    std::memset(name, ' ', ccxCONNECTION_NAME_LENGTH);
    std::memcpy(name, dotted, std::strlen(dotted));
  }
  xtrFNC_EXIT(KJFN_cciTcpGetUniversalAddress, rc);
  return rc;
}

extern "C" ReturnCode cciTcpSetBuffers(Conversation *conv, int32_t sending) noexcept {
  xtrFNC_ENTRY(KJFN_cciTcpSetBuffers);
  const char *variable = sending != 0 ? "KJ_COMMS_IP_SDRBUF" : "KJ_COMMS_IP_RCVBUF";
  int size = static_cast<int>(conv->MaxSendLength);
  const char *v = std::getenv(variable);
  char *end = nullptr;
  long given = v != nullptr ? std::strtol(v, &end, 10) : 0;
  if (v != nullptr && end != v && given > 0 && given <= 0x7FFFFFFF) {
    size = static_cast<int>(given);
    xtr_parms(sending != 0 ? "Set Send Buffer Size = %d" : "Set Receive Buffer Size = %d", size);
  } else {
    xtr_text(sending != 0 ? "Using default value for Send Buffer Size" : "Using default value for Receive Buffer Size");
  }
  int small = 2048;
  int send = sending != 0 ? size : small;
  int receive = sending != 0 ? small : size;
  setsockopt(conv->Socket, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
  setsockopt(conv->Socket, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  xtrFNC_EXIT(KJFN_cciTcpSetBuffers, 0);
  return 0;
}

extern "C" ReturnCode cciTcpGetNameandAddress(Conversation *conv, char *text) noexcept {
  xtrFNC_ENTRY(KJFN_cciTcpGetNameandAddress);
  char name[ccxCONNECTION_NAME_LENGTH + 1];
  size_t n = 0;
  while (n < ccxCONNECTION_NAME_LENGTH && text[n] != ' ' && text[n] != '\0') ++n;
  std::memcpy(name, text, n);
  name[n] = '\0';
  struct in_addr address;
  if (n == 0) {
  } else if (inet_pton(AF_INET, name, &address) == 1) {
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    char found[NI_MAXHOST] = "";
    int rc;
    {
      ResolverLock lock(conv);
      rc = getnameinfo(reinterpret_cast<struct sockaddr *>(&sa), sizeof sa, found, sizeof found, nullptr, 0,
                       NI_NAMEREQD);
    }
    if (rc == 0 && found[0] != ' ' && found[0] != '\0') {
      char *dot = std::strchr(found, '.');
      if (dot != nullptr) *dot = '\0';
      // Name, " (", address and ")" within 260 characters.
      int room = 260 - static_cast<int>(std::strlen(name)) - 3;
      std::snprintf(text, ccxCONNECTION_NAME_LENGTH, "%.*s (%.15s)", room > 0 ? room : 0, found, name);
    }
  } else {
    int error = 0;
    char dotted[INET_ADDRSTRLEN] = "";
    if (resolve(conv, name, &address, &error)) inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    std::snprintf(text, ccxCONNECTION_NAME_LENGTH, "%.240s (%s)", name, dotted);
  }
  xtrFNC_EXIT(KJFN_cciTcpGetNameandAddress, 0);
  return 0;
}

extern "C" ReturnCode cciTcpCheckComms(Conversation *) noexcept {
  xtrFNC_ENTRY(KJFN_cciTcpCheckComms);
  ReturnCode rc = 0;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) rc = rrcE_SOCKET_ERROR;
  else close(s);
  xtrFNC_EXIT(KJFN_cciTcpCheckComms, rc);
  return rc;
}

namespace {

// Whether a line of the internet daemon's configuration starts our responder
// for this queue manager: "akjcrsta" before any comment, and "-m" naming the
// queue manager (a line without "-m" serves the default queue manager only).
bool names_responder(const char *line, const char *qmName) {
  char text[kConfigLine + 1];
  std::snprintf(text, sizeof text, "%s", line);
  if (char *hash = std::strchr(text, '#'); hash != nullptr) *hash = '\0';
  if (std::strstr(text, "akjcrsta") == nullptr && std::strstr(text, "AKJCRSTA") == nullptr) return false;
  const char *m = std::strstr(text, "-m");
  if (m == nullptr) return qmName[0] == '\0';
  m += 2;
  while (*m == ' ' || *m == '\t') ++m;
  size_t n = 0;
  while (m[n] != '\0' && m[n] != ' ' && m[n] != '\t' && m[n] != '\n' && m[n] != '\r') ++n;
  return n == std::strlen(qmName) && std::strncmp(m, qmName, n) == 0;
}

}  // namespace

extern "C" ReturnCode cciTcpCheckConfig(CommsParms *parms) noexcept {
  xtrFNC_ENTRY(KJFN_cciTcpCheckConfig);
  ReturnCode rc = 0;
  const char *dir = std::getenv("KJ_COMMS_CONFIG_LIB");
  if (dir == nullptr) dir = std::getenv("ETC");
  if (dir == nullptr) dir = "/etc";
  const char *file = std::getenv("KJ_COMMS_CONFIG_FILE");
  if (file == nullptr) file = "inetd.conf";
  char path[XCS_MAX_PATH];
  size_t dirLength = std::strlen(dir);
  const char *separator = dirLength > 0 && dir[dirLength - 1] == '/' ? "" : "/";
  char qm[49];
  size_t q = 0;
  while (q < 48 && parms->QMgrName[q] != ' ' && parms->QMgrName[q] != '\0') ++q;
  std::memcpy(qm, parms->QMgrName, q);
  qm[q] = '\0';
  FILE *f = nullptr;
  if (dirLength == 0 || std::snprintf(path, sizeof path, "%s%s%s", dir, separator, file) >= static_cast<int>(sizeof path) ||
      (f = std::fopen(path, "re")) == nullptr) {
    rc = rrcE_INVALID_CONFIGURATION;
  } else {
    char line[kConfigLine + 1];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
      if (!names_responder(line, qm)) continue;
      found = true;
      char service[kConfigLine + 1] = "";
      std::sscanf(line, "%512s", service);
      int32_t port = service_port(nullptr, service);
      parms->u.Tcp.Port = port;
      if (port == 0) rc = rrcE_TCP_SERVICES_ERROR;
    }
    if (!found) rc = rrcE_LISTENER_NOT_DEFINED;
    std::fclose(f);
  }
  xtrFNC_EXIT(KJFN_cciTcpCheckConfig, rc);
  return rc;
}

extern "C" ReturnCode cciTcpAllocMem(Conversation *conv, int32_t, uint32_t length, uint8_t **buffer) noexcept {
  xtrFNC_ENTRY(KJFN_cciTcpAllocMem);
  void *p = nullptr;
  ReturnCode rc = xcsGetMem(kComponent, xtrFID_INDEX(KJFN_cciTcpAllocMem), length, 0, &p);
  if (rc != 0) {
    cciReportError(conv, rc, static_cast<int32_t>(length), 0, nullptr, kTransport, nullptr);
    p = nullptr;
  }
  *buffer = static_cast<uint8_t *>(p);
  xtrFNC_EXIT(KJFN_cciTcpAllocMem, rc);
  return rc;
}

extern "C" ReturnCode cciTcpFreeMem(Conversation *, uint8_t *buffer) noexcept {
  if (buffer != nullptr) xcsFreeMem(kComponent, buffer);
  return 0;
}
