/*
 * What the tests that run global units of work on a whole queue manager share: an external
 * participant's switch as the application's process reaches it (the module the coordinator
 * loaded, with the test resource manager's side store or PostgreSQL's session), and what a
 * restart left in doubt, through the coordinator's listing and the store's.
 */
#ifndef KJM_GLOBAL_UNIT_PARTICIPANTS_H
#define KJM_GLOBAL_UNIT_PARTICIPANTS_H

#include <dlfcn.h>

#include <string>
#include <vector>

#include "kernel_interface.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/coordinator/xa_interface.h"

namespace kjmwhole {

struct Participant {
  xa_switch_t *sw = nullptr;
  int (*write)(const char *) = nullptr;         // the test resource manager's side store
  int (*execute)(int, const char *) = nullptr;  // PostgreSQL's session
};

// The switch of the module file: loaded again in this process, so that it is the coordinator's.
inline bool LoadParticipant(const std::string &file, Participant *p) {
  void *module = dlopen(file.c_str(), RTLD_NOW);
  if (module == nullptr) return false;
  auto start = reinterpret_cast<void *(*)()>(dlsym(module, "KJStart"));
  p->write = reinterpret_cast<int (*)(const char *)>(dlsym(module, "kjmTestRMWrite"));
  p->execute = reinterpret_cast<int (*)(int, const char *)>(dlsym(module, "kjmpgExecute"));
  p->sw = start != nullptr ? static_cast<xa_switch_t *>(start()) : nullptr;
  return p->sw != nullptr;
}

// " / indoubt <the coordinator's units in doubt> <the store's prepared branches>".
inline std::string InDoubt(DapContext *c) {
  std::vector<uint8_t> buffer(64 * 1024);
  uint32_t rms = 0, records = 0;
  const ReturnCode listed = tmxInquireXATransactions(c, static_cast<uint32_t>(buffer.size()), buffer.data(), 1, &rms,
                                                      &records);
  std::vector<XID> xids(16);
  int32_t prepared = -1;
  (void)apiEnquireTransactions(c, 0, static_cast<uint32_t>(xids.size() * sizeof(XID)), 0x40092u | 0x10000u | 0x20000u,
                               xids.data(), &prepared);
  return " / indoubt " + (listed == lpiRC_END_OF_LIST ? std::to_string(records) : "?" + std::to_string(listed)) +
         " " + std::to_string(prepared);
}

}  // namespace kjmwhole

#endif
