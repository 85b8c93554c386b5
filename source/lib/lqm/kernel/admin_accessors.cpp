/*
 * The kernel's side of object administration's accessors (admin_neighbours.h):
 * the connection and open handle a verb's kernel handles name, and the few
 * fields of each that administration reads and writes, so that the layout of
 * KernelConnection and ObjectHandle stays the kernel's alone.
 *
 * Both records belong to the connection's thread, which is the caller's: no
 * lock is taken. A handle that names no live record of the right kind is
 * refused; that an object handle is the connection's own the server side has
 * made sure from its own table of the connection's objects.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/admin/admin_neighbours.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/object_handles.h"
#include "trace.h"

extern "C" ReturnCode kqiConnectionFromHandle(zsqKernelHandle hconn, KernelConnection **connection) noexcept {
  KernelConnection *c = kqiConnectionAddress(kqiHQCOf(hconn));
  if (c == nullptr) return lrcE_UNEXPECTED_ERROR;
  *connection = c;
  return 0;
}

extern "C" ReturnCode kqiObjectFromHandle(KernelConnection *connection, zsqKernelHandle hobj,
                                          ObjectHandle **handle) noexcept {
  ObjectHandle *h = kqiHandleAddress(kqiHQCOf(hobj));
  // The server side hands the kernel only handles of the connection's own object table, as for put and get.
  if (h == nullptr || connection == nullptr) return lrcE_UNEXPECTED_ERROR;
  *handle = h;
  return 0;
}

extern "C" void kqiConnectionFields(KernelConnection *c, kqaConnectionFields *fields) noexcept {
  fields->User = &c->Identity;
  fields->MaxMessageLength = &c->MaxMsgLength;
  fields->CacheHandle = &c->CacheHandle;
  fields->ObjectList = &c->ObjectLists[0];
  fields->EventReason = &c->PendingEvent.Reason;
  fields->EventQualifier = &c->PendingEvent.ReasonQualifier;
  fields->EventCommand = &c->PendingEvent.Command;
  fields->EventUser = c->PendingEvent.UserIdentifier;
}

extern "C" void kqiHandleFields(const ObjectHandle *h, kqaHandleFields *fields) noexcept {
  std::memset(fields, 0, sizeof *fields);
  fields->OpenOptions = h->OpenOptions;
  fields->ObjectType = h->ObjectType;
  std::memcpy(fields->ObjectName, h->ObjectName, sizeof fields->ObjectName);
  std::memcpy(fields->ResolvedQName, h->ResolvedQName, sizeof fields->ResolvedQName);
  // Resolution leaves a cluster mark only where it chose a cluster queue instance.
  if (h->Cluster.ClusterRemote != 0) {
    fields->ClusterMarks = kqaMARK_CLUSTER_RESOLVED;
    std::memcpy(fields->ClusterDestName, h->Cluster.TargetQName, sizeof fields->ClusterDestName);
  } else {
    std::memset(fields->ClusterDestName, ' ', sizeof fields->ClusterDestName);
  }
  for (int i = 0; i < kqaPATH_STEPS && i < kqiPATH_LENGTH; ++i) {
    fields->Path[i].InUse = h->Path[i].InUse;
    fields->Path[i].ChangeCount = static_cast<uint32_t>(h->Path[i].ChangeCount);
    fields->Path[i].Queue = h->Path[i].Queue;
  }
}
