/*
 * Link fakes of the persistence interface's entry points and (in
 * coordinator_fakes.cpp, for the kernel's tests alone) of the XA
 * coordinator's, which the kernel calls. Each
 * records its calls and answers as the test sets it (0 by default); the
 * object lock does what the real one does for the kernel: it takes the
 * object mutex (a dead holder's counts as taken) and rolls a left-over
 * kernel intent record forward with kpiRecoverByMagic, returning its code
 * with the mutex still held.
 *
 * The lock and the lookup are weak: the small catalogue of
 * kernel_catalogue_fakes.h, linked beside them, replaces them with its own.
 *
 * The fakes' record lives in the process that calls them; a child process
 * has its own.
 */
#ifndef KJM_PERSISTENCE_FAKES_H
#define KJM_PERSISTENCE_FAKES_H

#include <cstdint>
#include <string>
#include <vector>

#include "xcs_types.h"

namespace kjmtest {

struct PersistenceCall {
  std::string name;
  int64_t argument = 0; // the call's mode, action or flags, where it has one
};

struct PersistenceFakes {
  std::vector<PersistenceCall> calls;
  std::string journal;  // set: apiSyncPoint appends "store<action>" lines to this file too
  ReturnCode startup = 0;           // apiStartup
  ReturnCode coordinatorStartup = 0; // tmxStartup1
  ReturnCode shutdown = 0;          // apiShutdown
  ReturnCode queryActive = 0;       // apiQueryActive (0x2080709A: a local unit of work is active)
  ReturnCode syncPoint = 0;         // apiSyncPoint
  int32_t syncPointAction = 0;      // apiSyncPoint: the one action (1..5) that answers syncPointAnswer
  ReturnCode syncPointAnswer = 0;
  ReturnCode coordinatorSyncPoint = 0; // tmxSyncPoint
  uint32_t recoveries = 0;          // kpiRecoverByMagic calls made by the object lock

  // Names of the calls made so far, in order; how many calls of one name.
  std::vector<std::string> Names() const;
  size_t Count(const std::string &name) const;
  // The argument of the last call of that name, -1 when there is none.
  int64_t Last(const std::string &name) const;
};

PersistenceFakes &Persistence();

}  // namespace kjmtest

#endif
