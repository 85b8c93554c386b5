/*
 * The fixture of the logger's tests: a queue manager's main subpool "QM1"
 * under the test's data root (optionally with its session anchor, whose
 * process slots the log start uses), a log directory below the root, and
 * readers of the log's files straight from disk.
 */
#ifndef KJM_LOGGER_FIXTURE_H
#define KJM_LOGGER_FIXTURE_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common_services.h"
#include "kjm_test.h"
#include "logger/log_formats.h"
#include "logger/logger_anchors.h"
#include "running_checks.h"
#include "session_anchors.h"

namespace kjmtest {

constexpr const char *kLoggerQM = "QM1";

class LoggerTest : public KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, zslMAIN_SUBPOOL_ATTRIBUTES, kLoggerQM, root().c_str(), &subpool_), 0u);
    if (withSessionAnchor_) {
      ASSERT_EQ(zslCreateSessionAnchor(subpool_, root().c_str(), kLoggerQM, kLoggerQM, zapSTATUS_STARTING, &anchor_),
                0u);
    }
    logDir_ = root() + "/log/QM1/";
    mkdir((root() + "/log").c_str(), 0770);
    mkdir(logDir_.c_str(), 0770);
  }
  void TearDown() override {
    if (anchor_ != nullptr) {
      EXPECT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
    }
    labpSessionAnchor = nullptr;
    xcsTerminate(subpool_, xcsTERM_DESTROY);
    KjmTest::TearDown();
  }

  // The valid copy of a file's two header copies, as a reader chooses it; false when none.
  template <typename H>
  static bool ReadHeader(const std::string &file, H *out, int *copy = nullptr) {
    const int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    H copies[2];
    bool valid[2];
    for (int i = 0; i < 2; ++i) {
      valid[i] = pread(fd, &copies[i], sizeof(H), i * 4096) == static_cast<ssize_t>(sizeof(H));
      uint16_t first, last;
      std::memcpy(&first, &copies[i], 2);
      std::memcpy(&last, reinterpret_cast<char *>(&copies[i]) + sizeof(H) - 4, 2);
      valid[i] = valid[i] && first == last;
    }
    close(fd);
    uint16_t c0, c1;
    std::memcpy(&c0, &copies[0], 2);
    std::memcpy(&c1, &copies[1], 2);
    const int chosen = hlgChooseHeaderCopy(valid[0], c0, valid[1], c1);
    if (chosen < 0) return false;
    *out = copies[chosen];
    if (copy != nullptr) *copy = chosen;
    return true;
  }
  // Both raw copies of a header file.
  template <typename H>
  static bool ReadBothCopies(const std::string &file, H out[2]) {
    const int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool ok = pread(fd, &out[0], sizeof(H), 0) == static_cast<ssize_t>(sizeof(H)) &&
              pread(fd, &out[1], sizeof(H), 4096) == static_cast<ssize_t>(sizeof(H));
    close(fd);
    return ok;
  }
  // Page n of an extent file, read from disk.
  static bool ReadPage(const std::string &extent, uint32_t n, LogPage *page) {
    const int fd = open(extent.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool ok = pread(fd, page, sizeof *page, 8192 + static_cast<off_t>(n) * 4096) == 4096;
    close(fd);
    return ok;
  }
  std::string ControlFile() const { return logDir_ + hlgCONTROL_FILE_NAME; }
  std::string Extent(uint32_t number) const {
    char name[hlgEXTENT_NAME_LENGTH];
    hlgExtentFileName(number, name);
    return logDir_ + "active/" + name;
  }
  static bool Exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  static uint32_t Mode(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string ErrorLog() const { return ReadFile(path("qmgrs/QM1/errors/AKJERR01.LOG")); }

  bool withSessionAnchor_ = false; /* set before SetUp */
  SubpoolHandle subpool_{};
  SessionAnchor *anchor_ = nullptr;
  std::string logDir_;
};

}  // namespace kjmtest

#endif
