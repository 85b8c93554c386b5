/*
 * Who owns the other end of a loopback TCP connection, from the kernel's own
 * socket table (the inet diagnostics over netlink): the client's socket has
 * our peer address as its source and our address as its destination, and the
 * kernel records the user that created it. Nothing the client sends is used.
 */
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "svrconn/server_connection.h"

namespace {

bool loopback(const sockaddr_storage &a) {
  if (a.ss_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

void fill(inet_diag_sockid &id, const sockaddr_storage &src, const sockaddr_storage &dst) {
  if (src.ss_family == AF_INET) {
    const auto *s = reinterpret_cast<const sockaddr_in *>(&src);
    const auto *d = reinterpret_cast<const sockaddr_in *>(&dst);
    id.idiag_sport = s->sin_port;
    id.idiag_dport = d->sin_port;
    std::memcpy(id.idiag_src, &s->sin_addr, 4);
    std::memcpy(id.idiag_dst, &d->sin_addr, 4);
  } else {
    const auto *s = reinterpret_cast<const sockaddr_in6 *>(&src);
    const auto *d = reinterpret_cast<const sockaddr_in6 *>(&dst);
    id.idiag_sport = s->sin6_port;
    id.idiag_dport = d->sin6_port;
    std::memcpy(id.idiag_src, &s->sin6_addr, 16);
    std::memcpy(id.idiag_dst, &d->sin6_addr, 16);
  }
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

// The uid owning the TCP socket from src to dst; false when the kernel does not show exactly one.
bool socket_owner(const sockaddr_storage &src, const sockaddr_storage &dst, uid_t *uid) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } request{};
  request.nlh.nlmsg_len = sizeof request;
  request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.nlh.nlmsg_flags = NLM_F_REQUEST;
  request.nlh.nlmsg_seq = 1;
  request.req.sdiag_family = static_cast<uint8_t>(src.ss_family);
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = ~0u;
  fill(request.req.id, src, dst);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    alignas(nlmsghdr) char answer[8192];
    const ssize_t n = recv(fd, answer, sizeof answer, 0);
    if (n > 0) {
      const auto *h = reinterpret_cast<const nlmsghdr *>(answer);
      int length = static_cast<int>(n);
      int seen = 0;
      for (; NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
        // The exact socket asked for: its ports must be the ones we named.
        if (m->id.idiag_sport != request.req.id.idiag_sport || m->id.idiag_dport != request.req.id.idiag_dport)
          continue;
        *uid = m->idiag_uid;
        ++seen;
      }
      found = seen == 1;
    }
  }
  close(fd);
  return found;
}

}  // namespace

extern "C" int32_t rriLoopbackPeerIsUser(int32_t sock, const char *user, int32_t length) noexcept {
  if (sock < 0 || user == nullptr || length <= 0) return 0;
  while (length > 0 && (user[length - 1] == ' ' || user[length - 1] == '\0')) --length;
  if (length == 0) return 0;
  sockaddr_storage peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &pl) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr *>(&local), &ll) != 0)
    return 0;
  if (peer.ss_family != local.ss_family || !loopback(peer)) return 0;
  uid_t owner = 0;
  if (!socket_owner(peer, local, &owner)) return 0;
  const std::string name(user, static_cast<size_t>(length));
  passwd pw{}, *found = nullptr;
  char text[4096];
  if (getpwnam_r(name.c_str(), &pw, text, sizeof text, &found) != 0 || found == nullptr) return 0;
  return found->pw_uid == owner ? 1 : 0;
}
