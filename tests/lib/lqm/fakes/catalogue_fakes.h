/*
 * Fakes of what the catalogue and the persistence interface call in the
 * store and the store's transaction manager that is not built yet: the queue
 * and scratch-pad lifecycle (a queue file of the catalogue's naming is
 * created and removed, the record kept in the QHandle), a connection's
 * store attach, the transaction manager's attach, repair and unit-of-work
 * calls, and the store's queue recovery. Each records its calls and answers
 * as the test sets it (0 by default). The record lives in the calling
 * process.
 */
#ifndef KJM_CATALOGUE_FAKES_H
#define KJM_CATALOGUE_FAKES_H

#include <cstdint>
#include <string>
#include <vector>

#include "xcs_types.h"

struct QHandle;

namespace kjmtest {

struct CatalogueFakes {
  std::vector<std::string> calls;
  ReturnCode createQueue = 0;
  ReturnCode destroyQueue = 0;
  ReturnCode updateQAttrs = 0;
  ReturnCode therapy = 0;
  bool therapyClears = true; /* atmTherapy clears the transaction lock words it finds */
  QHandle *therapyQueue = nullptr;
  ReturnCode recoverQueue = 0; /* aqmDoRecoverQueue; 0 clears the operation word */
  ReturnCode queryActive = 0;
  ReturnCode syncPoint = 0;
  ReturnCode syncPointCheck = 0;
  ReturnCode storeInitialise = 0;
  /* Redo: the owners' replays, and the transaction a record names. */
  ReturnCode replayStore = 0, replayCatalogue = 0, replayTransactions = 0, replayMedia = 0;
  bool realCatalogueReplay = false; /* the catalogue's own redo runs behind the count */
  /* The store's checkpoint and shutdown of a queue: their answer, and the queues and force words as they came. */
  ReturnCode checkpointQueue = 0, shutdownQueue = 0;
  std::vector<std::string> checkpointed, shutDown;
  std::vector<uint32_t> shutdownForce;
  ReturnCode locateTransaction = 0;
  ReturnCode updateTransaction = 0;
  std::vector<uint64_t> replayLSNs, lastLSNs; /* as the transaction manager was given them */
  /* The store's queue and message calls: their one answer, and the get's buffer length as it came. */
  ReturnCode storeCall = 0;
  uint32_t getBufferLength = 0;
  /* Media images: the store's size of a queue's image and its answer. */
  uint32_t queueImage = 0;
  ReturnCode imageSize = 0;
  size_t Count(const std::string &name) const;
};

CatalogueFakes &CatalogueNeighbours();

}  // namespace kjmtest

#endif
