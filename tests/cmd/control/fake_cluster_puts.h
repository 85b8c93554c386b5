// The kernel's resolution of the repository manager's puts, played over the test's own cache for an
// executable without a queue manager: the internal options a put sets on the connection name the
// destination (a cache object by offset, a queue manager by identifier, or a full repository of a
// cluster other than a given one), the put "reaches" it when the cache holds it, and the connection
// reports the identifier and object chosen. Every routed put is kept with its destination and the
// way it was named; a put of a connection that names no destination this way goes to the real
// KJPUT1 of the library, so a test beside a running queue manager still puts to its queues.
// Included by exactly one source file of a test executable (its definitions come before libkjm's).
#ifndef KJM_FAKE_CLUSTER_PUTS_H
#define KJM_FAKE_CLUSTER_PUTS_H

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cache/cache_internal.h"
#include "kjmc.h"
#include "queue_manager_services.h"

namespace fakeputs {

struct Sent {
  std::string To;  // the identifier of the queue manager the put reached
  std::vector<uint8_t> Body;
  uint32_t Mode = 0;  // the destination mode: 0x7000 by object, 0x5400 by identifier, 0x5200 to a repository
  bool Avoiding = false;  // a repository was named to be avoided
  bool Second = false;    // the second put of a pair: it avoids the repository the put before reached
  std::string Named;      // the identifier the connection held: asked for (0x5400) or avoided (0x5200)
  bool Reached = true;
};

// The destination-mode bits of the repository manager's puts.
constexpr uint32_t kRouted = 0x2000u | 0x400u | 0x200u;

struct Kernel {
  CacheHandle *Cache = nullptr;  // the cache the resolution reads
  InternalConnectOptions Set{};  // what the connection holds now
  char Chosen[48] = {};
  uint32_t ChosenOffset = 0;
  std::vector<Sent> Puts;   // the routed puts that reached a queue manager
  std::vector<Sent> Tried;  // every routed put, reached or not, in order
  int32_t FailWith = 0;  // a reason every put fails with, 0 for none
};
inline Kernel &kernel() {
  static Kernel k;
  return k;
}

// A live object of the identifier that carries InUse; with a cluster, only a full repository of it.
inline rfxCLUSTER_Q_MGR *resolve(const char *identifier, const char *cluster, const char *avoid) {
  struct Scope {
    const char *identifier, *cluster, *avoid;
    rfxCLUSTER_Q_MGR *found;
  } s{identifier, cluster, avoid, nullptr};
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, "QM1");
  (void)rfxEnumCLQMGR(
      &wa, kernel().Cache, rfxQMF_INUSE,
      [](ChannelWorkArea *, void *body, void *data) -> int32_t {
        auto *x = static_cast<Scope *>(data);
        auto *q = static_cast<rfxCLUSTER_Q_MGR *>(body);
        if (q->State != rfxSTATE_LIVE) return 0;
        if (x->identifier != nullptr && std::memcmp(q->Wdr.QMgrIdentifier, x->identifier, 48) != 0) return 0;
        if (x->avoid != nullptr && std::memcmp(q->Wdr.QMgrIdentifier, x->avoid, 48) == 0) return 0;
        if (x->cluster != nullptr) {
          bool repository = false;
          for (ClusterRecord *r = rfi::first_record(&q->Wdr, q->Wdr.ClusterRecOffset); r != nullptr;
               r = rfi::next_record(r))
            repository = repository || (r->State == rfxSTATE_LIVE && (r->Flags & rfxQMF_REPOS) != 0 &&
                                        std::memcmp(r->ClusterName, x->cluster, 48) == 0);
          if (!repository) return 0;
        }
        x->found = q;
        return -1;
      },
      &s, 0);
  return s.found;
}

}  // namespace fakeputs

extern "C" void lpiSPIAlter(KJHCONN, int32_t set, const InternalConnectOptions *options, int32_t *compCode,
                            int32_t *reason) noexcept {
  fakeputs::Kernel &k = fakeputs::kernel();
  if (set != 0) {
    k.Set = *options;
  } else {
    k.Set = InternalConnectOptions{};
  }
  *compCode = KJCC_OK;
  *reason = 0;
}

extern "C" void lpiSPIQueryUuid(KJHCONN, char uuid[48], int32_t *compCode, int32_t *reason) noexcept {
  std::memcpy(uuid, fakeputs::kernel().Chosen, 48);
  *compCode = KJCC_OK;
  *reason = 0;
}

extern "C" void lpiSPIQueryOffset(KJHCONN, uint32_t *offset, int32_t *compCode, int32_t *reason) noexcept {
  *offset = fakeputs::kernel().ChosenOffset;
  *compCode = KJCC_OK;
  *reason = 0;
}

extern "C" void KJPUT1(KJHCONN hconn, KJOD *od, KJMD *md, KJPMO *pmo, int32_t length, void *buffer,
                       int32_t *compCode, int32_t *reason) {
  fakeputs::Kernel &k = fakeputs::kernel();
  const uint32_t mode = k.Set.Options;
  if ((mode & fakeputs::kRouted) == 0) {
    using Put1 = void (*)(KJHCONN, KJOD *, KJMD *, KJPMO *, int32_t, void *, int32_t *, int32_t *);
    static const auto real = reinterpret_cast<Put1>(dlsym(RTLD_NEXT, "KJPUT1"));
    if (real == nullptr) {
      *compCode = KJCC_FAILED;
      *reason = 2195;
      return;
    }
    real(hconn, od, md, pmo, length, buffer, compCode, reason);
    return;
  }
  rfxCLUSTER_Q_MGR *to = nullptr;
  if (k.FailWith == 0) {
    if ((mode & 0x2000u) != 0 && k.Set.Offset != 0)
      to = reinterpret_cast<rfxCLUSTER_Q_MGR *>(rfi::base(k.Cache->Header) + k.Set.Offset);
    else if ((mode & 0x400u) != 0)
      to = fakeputs::resolve(k.Set.Uuid, nullptr, nullptr);
    else if ((mode & 0x200u) != 0)
      to = fakeputs::resolve(nullptr, k.Set.OriginName, k.Set.Uuid[0] != '\0' ? k.Set.Uuid : nullptr);
  }
  const auto *data = static_cast<const uint8_t *>(buffer);
  fakeputs::Sent tried{to != nullptr ? std::string(to->Wdr.QMgrIdentifier, 48) : std::string(),
             std::vector<uint8_t>(data, data + length), mode, (mode & 0x200u) != 0 && k.Set.Uuid[0] != '\0',
             false, std::string(k.Set.Uuid, 48), to != nullptr};
  tried.Second = tried.Avoiding && !k.Tried.empty() && (k.Tried.back().Mode & 0x200u) != 0 && k.Tried.back().Reached &&
                 k.Tried.back().To == tried.Named;
  k.Tried.push_back(tried);
  if (to == nullptr) {
    *compCode = KJCC_FAILED;
    *reason = k.FailWith != 0 ? k.FailWith : 2085 /* unknown object name */;
    return;
  }
  std::memcpy(k.Chosen, to->Wdr.QMgrIdentifier, 48);
  // The connection keeps the repository reached, so that the next put of a pair avoids it.
  std::memcpy(k.Set.Uuid, to->Wdr.QMgrIdentifier, 48);
  k.ChosenOffset = rfi::offset_of(k.Cache->Header, to);
  k.Puts.push_back(tried);
  *compCode = KJCC_OK;
  *reason = 0;
}

#endif
