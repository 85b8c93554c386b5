/*
 * The fixture of the tests that run a log: a queue manager with its session
 * anchor, a log made in the test's root and started with the real writer
 * program from the staged tree, and a reader of the records as they lie in
 * the extent files.
 */
#ifndef KJM_LOG_WRITER_FIXTURE_H
#define KJM_LOG_WRITER_FIXTURE_H

#include <cstring>
#include <string>
#include <vector>

#include "logger/log_engine.h"
#include "logger/logger_interface.h"
#include "logger_fixture.h"
#include "shared_memory_sets.h"

namespace kjmtest {

inline const std::string &ProgramDir() {
  static const std::string dir = std::string(KJM_STAGE_DIR) + "/bin/";
  return dir;
}

// In a child: joins the queue manager of the root as the process that runs its log.
inline bool JoinQueueManagerForLog(const char *root) {
  SubpoolHandle subpool{};
  if (xcsInitialize(xcsINIT_CONNECT, zslMAIN_SUBPOOL_ATTRIBUTES, kLoggerQM, root, &subpool) != 0) return false;
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  if (xcsConnectSharedMem(subpool, zslSESSION_SET_NAME, zslSESSION_SET_CLASS, &set, &control, &mutex) != 0) return false;
  void *sa = nullptr;
  xcsHSHMEMBtoPTRFn(&control, &sa);
  labpSessionAnchor = static_cast<SessionAnchor *>(sa);
  return labpSessionAnchor != nullptr;
}

// One record read back from the extents: its LSN and body.
struct DiskRecord {
  uint64_t lsn;
  std::string body;
};

class LogRunTest : public LoggerTest {
 protected:
  void SetUp() override {
    withSessionAnchor_ = true;
    LoggerTest::SetUp();
  }
  LogConfig Config(uint16_t primary = 3, uint16_t secondary = 0, uint16_t pages = 4, uint16_t buffers = 4,
                   uint32_t type = almLOG_TYPE_CIRCULAR) const {
    LogConfig c = almLogConfigDefaults;
    c.PrimaryFiles = primary;
    c.SecondaryFiles = secondary;
    c.FilePages = pages;
    c.BufferPages = buffers;
    c.LogType = type;
    return c;
  }
  void Create(const LogConfig &c) { ASSERT_EQ(hlgCreateLog(kLoggerQM, root().c_str(), logDir_.c_str(), &c), 0u); }
  ReturnCode Start(LogConfig *c) { return hlgStartLog(kLoggerQM, root().c_str(), logDir_.c_str(), ProgramDir().c_str(), c); }
  ReturnCode Stop() { return hlgStopLog(kLoggerQM, root().c_str()); }
  hlgHandle Attach() {
    hlgHandle h = nullptr;
    EXPECT_EQ(hlgInitialise(kLoggerQM, root().c_str(), &h), 0u);
    return h;
  }
  static ReturnCode Write(hlgHandle h, const std::string &body, uint32_t flags, LSN *lsn = nullptr) {
    const void *address = body.data();
    const uint32_t length = static_cast<uint32_t>(body.size());
    LSN ignored;
    return hlgWriteLogRecord(h, 1, &address, &length, flags, 0, lsn != nullptr ? lsn : &ignored);
  }

  /*
   * The records as they lie in the extents of the table, in LSN order, taken
   * from the byte stream of the pages (data at 14 .. 14 + used) from the
   * first page on, up to the first page that does not follow on.
   */
  std::vector<DiskRecord> RecordsOnDisk() const {
    std::vector<DiskRecord> out;
    LFH lfh;
    if (!ReadHeader(ControlFile(), &lfh)) return out;
    std::string stream;
    uint64_t streamStart = 0;
    bool started = false;
    uint64_t expectNext = 0;
    for (uint32_t slot = 0; slot < lfh.FileCount; ++slot) {
      XHDR h;
      if (!ReadHeader(Extent(lfh.Extents[slot].ExtNum), &h)) break;
      for (uint32_t page = 0; page < h.ExtSize; ++page) {
        const std::string file = Extent(lfh.Extents[slot].ExtNum);
        auto follows = [&](const LogPage &x) {
          return x.used != 0 && x.used <= hlgPAGE_DATA && (!started || hlgLSNValue(x.pageLSN) - x.used + 1 == expectNext);
        };
        LogPage p;
        const bool own = ReadPage(file, page, &p) && follows(p);
        // A partial page's newer copy may lie one position beyond its own; a
        // page begun as the one before filled lies only there, while its own
        // still holds a copy of the page before.
        LogPage beyond;
        if ((!own || p.used != hlgPAGE_DATA) && page + 1 <= h.ExtSize && ReadPage(file, page + 1, &beyond) &&
            (own ? beyond.used > p.used && hlgLSNValue(beyond.pageLSN) - beyond.used == hlgLSNValue(p.pageLSN) - p.used
                 : started && follows(beyond)))
          p = beyond;
        else if (!own)
          goto done;
        const uint64_t last = hlgLSNValue(p.pageLSN);
        const uint64_t firstByte = last - p.used + 1;
        if (started && firstByte != expectNext) goto done;
        if (!started) {
          streamStart = firstByte;
          started = true;
        }
        stream.append(reinterpret_cast<const char *>(p.data), p.used);
        expectNext = last + (p.used == hlgPAGE_DATA ? hlgPAGE_STEP : 1);
        if (p.used != hlgPAGE_DATA) goto done;
      }
    }
  done:
    // Walk the records by their lengths; LSNs step over page boundaries.
    auto lsn_of = [&](size_t offset) {
      const uint64_t firstPageRoom = hlgPAGE_DATA - ((streamStart - hlgPAGE_HEADER) % hlgPAGE_SIZE);
      if (offset < firstPageRoom) return streamStart + offset;
      const uint64_t rest = offset - firstPageRoom;
      const uint64_t firstPageStart = streamStart - ((streamStart - hlgPAGE_HEADER) % hlgPAGE_SIZE) - hlgPAGE_HEADER;
      return firstPageStart + hlgPAGE_SIZE * (1 + rest / hlgPAGE_DATA) + hlgPAGE_HEADER + rest % hlgPAGE_DATA;
    };
    for (size_t at = 0; at + sizeof(HLRH) <= stream.size();) {
      HLRH header;
      std::memcpy(&header, stream.data() + at, sizeof header);
      if (std::memcmp(header.Eyecatcher, "HLRH", 4) != 0 || header.lrecsize < sizeof header ||
          at + header.lrecsize > stream.size())
        break;
      out.push_back({lsn_of(at), stream.substr(at + sizeof header, header.lrecsize - sizeof header)});
      at += header.lrecsize;
    }
    return out;
  }
};

}  // namespace kjmtest

#endif
