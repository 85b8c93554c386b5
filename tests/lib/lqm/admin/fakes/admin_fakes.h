/*
 * Fakes of what object administration calls and that is not built yet: the
 * persistence interface's object calls (over the real catalogue table and its
 * QHandles), the kernel run time's connections, object handles, live-queue
 * words and waiter lists, its authority, event, refresh and trigger services,
 * the cell registration of definition, and the cluster cache. Each records
 * its calls and answers as the test sets it.
 *
 * The live-queue words are kept in the QHandle's kernel section in the order
 * of the kernel's record: 0 eye-catcher, 1 open-handle count, 2 change count,
 * 3 deleted, 4 input state, 5 browse count, 6 provisional, 7 loaded by the
 * kernel, 8 waiter state.
 */
#ifndef KJM_ADMIN_FAKES_H
#define KJM_ADMIN_FAKES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lqm/admin/attribute_services.h"
#include "lqm/kernel/cluster_resolution.h"

namespace kjmtest {

struct FakeConnection {
  char eye[4] = {'K', 'C', 'O', 'N'};
  UserContext user{};
  int32_t maxMessageLength = 4194304;
  zutLocalAddress cacheHandle{};
  int32_t eventReason = 0;
  int32_t eventQualifier = 0;
  int32_t eventCommand = 0;
  char eventUser[12] = {};
};

struct FakeHandle {
  char eye[4] = {'K', 'H', 'O', 'B'};
  FakeConnection *connection = nullptr;
  kqaHandleFields fields{};
};

struct FakeWaiter {
  ReturnCode state = lrcE_NO_MSG_AVAILABLE;
  HEV event{};
  FakeHandle *handle = nullptr;
};

// One lock, unlock, enquiry or update as the persistence fakes saw it.
struct PersistenceCall {
  std::string name;
  const QHandle *qh;
  uint32_t flags;
};

struct AdminFakes {
  // Persistence interface.
  std::map<const QHandle *, uint32_t> held; /* the lock flags held on each QHandle */
  std::vector<PersistenceCall> calls;
  std::vector<ReturnCode> lockAnswers;    /* answered in order by apiLockQHandle, then 0 */
  std::vector<ReturnCode> enquireAnswers; /* answered in order by apiEnquireObject (wounded: found, locked) */
  std::vector<ReturnCode> updateAnswers;  /* answered in order by apiUpdateObject, then it writes */
  uint32_t updates = 0;
  uint32_t catalogueHeldAtUpdate = 0; /* updates made while the catalogue lock was held */
  int32_t loadDepth = 0;
  ReturnCode loadAnswer = 0;
  uint32_t loads = 0;
  uint32_t unloads = 0;
  // Kernel run time.
  FakeConnection *connecting = nullptr; /* what the kernel connect hands out */
  FakeHandle *opening = nullptr;        /* what the kernel open hands out */
  ReturnCode authorityAnswer = 0;
  std::vector<uint32_t> authorityBits;
  std::vector<std::string> authorityAlternates;
  uint32_t errorEvents = 0;
  FakeConnection eventSeen{};
  std::vector<std::string> refreshes;
  uint32_t triggerOnSet = 0;
  int32_t triggerEligibleSeen = -1;
  uint32_t triggersFromInitQ = 0;
  std::map<const QHandle *, std::vector<FakeWaiter *>> waiters;
  // Definition's cell registration and object lists.
  ReturnCode declareAnswer = 0;
  ReturnCode deleteAnswer = 0;
  uint32_t declares = 0;
  uint32_t deletes = 0;
  uint32_t objectListInquiries = 0;
  // Cluster cache.
  bool cacheUp = false;
  int32_t cacheCount = 1;
  rfxCLUSTER_Q cacheQueue{};
  uint32_t cacheConnects = 0;
  uint32_t cacheQueries = 0;
  uint32_t cacheDeregisters = 0;
  uint32_t locksHeldAtQuery = 0;
};

AdminFakes &Admin();

// The kernel handle a fake connection or handle is known by.
zsqKernelHandle HandleOf(void *record);

// A word of the QHandle's kernel section (see above).
int32_t &LiveWord(QHandle *qh, int index);
constexpr int kLiveOpenCount = 1;
constexpr int kLiveChangeCount = 2;
constexpr int kLiveDeleted = 3;
constexpr int kLiveBrowseCount = 5;
constexpr int kLiveLoaded = 7;
constexpr int kLiveWaiterState = 8;

}  // namespace kjmtest

#endif
