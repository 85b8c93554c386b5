/*
 * Fakes of the layers beside the catalogue table and the store that are not
 * built yet, or counted in front of the real ones (the reclaim of a zombie,
 * the catalogue's reaper, the kernel's wake-up of getters of a damaged
 * queue, media images). Each records its calls and answers as the test sets it.
 */
#ifndef KJM_NEIGHBOUR_FAKES_H
#define KJM_NEIGHBOUR_FAKES_H

#include <cstdint>
#include <string>
#include <vector>

#include "xcs_types.h"

namespace kjmtest {

struct NeighbourFakes {
  uint32_t deleteZombieCalls = 0;
  uint32_t accessQueueCalls = 0;  /* the store's queue access, faked for the catalogue's tests (access_fake.cpp) */
  ReturnCode accessQueueResult = 0;
  uint32_t tickleOnDamageCalls = 0;
  uint32_t reaperCalls = 0;
  bool realReaper = false; /* the catalogue's own reaper runs behind the count */
  uint32_t mediaImageCalls = 0;
  std::vector<uint32_t> mediaImageSizes; /* the sizes it was given, in order */
  uint32_t mediaImageLength = 0; /* the length of the last image asked for */
};

/*
 * The log manager in front of its own routines: every record the store
 * writes is kept (header and data as one byte string) with its flags and the
 * handle it named; LSNs count up from 0x1000 by the record's length and
 * reservations are only counted. With forward set the calls go on to the
 * real log manager over a running log, and the records are kept as well.
 */
struct LoggedRecord {
  std::string bytes; /* ALRH and data */
  uint32_t flags = 0;
  uint32_t pieces = 0;
  uint32_t space = 0; /* QCNumber of the handle, 0 for none */
  uint64_t lsn = 0;
  uint32_t type() const;
  uint32_t length() const { return static_cast<uint32_t>(bytes.size()); }
  const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(bytes.data()) + 192; }
};

struct LogFake {
  std::vector<LoggedRecord> records;
  ReturnCode result = 0;         /* of the next writes */
  uint32_t failAfter = 0xFFFFFFFFu; /* writes that succeed before result applies */
  int64_t reserved = 0;          /* bytes reserved and not yet used or released, all handles */
  uint32_t reserveCalls = 0;
  uint32_t releaseCalls = 0;
  uint64_t next = 0x1000;
  // Set: every call goes on to the log manager itself, records kept all the same.
  bool forward = false;
  uint32_t uncovered = 0; /* records drawing on a handle that held less than they took */
  int64_t checkpointWeight = 0; /* what almAdjustCheckPoint added to the records since the checkpoint */
  std::vector<uint64_t> forces; /* the LSNs almForceLog was asked to make durable, in order */
  ReturnCode forceResult = 0;   /* what almForceLog answers (unless forwarded) */
  std::string journal;          /* set: almForceLog appends "force" lines to this file too */
  // The records of one type.
  std::vector<const LoggedRecord *> OfType(uint32_t type) const;
};

/*
 * With this environment variable naming a file, every record is also
 * appended to it (a 4-byte length, then the record), so that a test can
 * replay what a killed process logged.
 */
constexpr const char *kLogFileVariable = "KJM_TEST_LOG_FILE";
// The records of such a file, in the order they were written.
std::vector<std::string> ReadLogFile(const std::string &path);

// The fakes' record, reset by each test's fixture.
NeighbourFakes &Fakes();
LogFake &Log();

}  // namespace kjmtest

#endif
