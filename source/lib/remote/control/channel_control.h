/*
 * What the start and the stop of a channel share: the connection they make
 * when the work area has none, the record of a failure, a queue's descriptor
 * and the read of a definition, from the file or the cluster cache. Internal
 * to control/.
 */
#ifndef REMOTE_CONTROL_CHANNEL_CONTROL_H
#define REMOTE_CONTROL_CHANNEL_CONTROL_H

#include <algorithm>
#include <cstring>
#include <string>

#include "processes.h"

#include "control/cluster_channel.h"
#include "definitions/channel_definitions.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "private_storage.h"
#include "work_area/channel_work_area.h"

// The product's own connect, of the application library.
extern "C" void zrtKJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) noexcept;

namespace rriControl {

constexpr uint16_t kComponent = 20;

inline bool is_failure(ReturnCode rc) { return rc != 0 && rrxCLASS(rc) != 0x10; }

// A side step whose failure must not replace what the operation recorded keeps the record aside.
struct ErrorSnapshot {
  ChannelWorkArea *wa;
  ChannelErrorRecord saved;
  explicit ErrorSnapshot(ChannelWorkArea *w) : wa(w) { std::memcpy(&saved, &w->Error, sizeof saved); }
  ~ErrorSnapshot() { std::memcpy(&wa->Error, &saved, sizeof saved); }
};

inline ReturnCode record(ChannelWorkArea *wa, ReturnCode rc, int32_t number, int32_t length1, const char *text1,
                  int32_t length2 = 0, const char *text2 = nullptr) {
  rrxError(&wa->Error, rc, number, 0, length1, text1, length2, text2, 0, nullptr);
  return rc;
}

// The operation's connection: the work area's, or one made for it and ended with it.
struct ControlConnection {
  ChannelWorkArea *wa;
  bool connectedHere = false;
  bool borrowed = false;
  ReturnCode Open() {
    if (wa->Hconn != -1) return 0;
    KJHCONN hconn = -1;
    int32_t cc = 0, rs = 0;
    zrtKJCONN(wa->QMgrName, &hconn, &cc, &rs);
    if (cc == KJCC_FAILED) return record(wa, rrcE_KJCONN_FAILED, rs, 48, wa->QMgrName);
    wa->Hconn = hconn;
    borrowed = true;
    connectedHere = rs != KJRC_ALREADY_CONNECTED;
    return 0;
  }
  ~ControlConnection() {
    if (connectedHere) {
      KJHCONN hconn = wa->Hconn;
      int32_t cc = 0, rs = 0;
      KJDISC(&hconn, &cc, &rs);
    }
    if (borrowed) wa->Hconn = -1;
  }
};

inline KJOD queue_descriptor(const char name[48]) {
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, name, sizeof od.ObjectName);
  std::memset(od.ObjectQMgrName, ' ', sizeof od.ObjectQMgrName);
  return od;
}

// The channel's definition from the definition file; its absence is recorded by the read.
inline ReturnCode read_definition(const char name[20], ChannelDefinitionRecord *out, ChannelWorkArea *wa) {
  ChannelDefFile *file = nullptr;
  ReturnCode rc = rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, &file, wa);
  if (rc != 0) return rc;
  ChannelDefinitionRecord *d = nullptr;
  rc = rriGetChannelDef(file, name, 0, nullptr, &d, wa);
  if (rc == 0 && d != nullptr) {
    std::memcpy(out, d, sizeof *out);
    (void)xcsFreeMem(kComponent, d);
  }
  (void)rrxCloseChannelDef(file, wa);
  return rc;
}

// The channel's definition from the definition file (unless fileToo is false) or, where the file
// lacks it, the cluster cache's, which sets the work area's cluster flag; the caller clears the
// flag again. 0, the file's failure other than not found when fileFailureStops, or 0x20009519.
inline ReturnCode find_definition(const char name[20], ChannelDefinitionRecord *out, bool fileToo,
                                  bool fileFailureStops, ChannelWorkArea *wa) {
  if (fileToo) {
    const ReturnCode rc = read_definition(name, out, wa);
    if (rc == 0) return 0;
    if (fileFailureStops && rc != rrcE_CHANNEL_NOT_FOUND) return rc;
  }
  // A failed read is not the caller's error: a cluster sender may be known to the cluster cache only.
  rrxInitErrorRecord(&wa->Error);
  ChannelDefinitionRecord *cached = nullptr;
  if (rriQueryClusterChannel(wa, nullptr, name, &cached) != 0) {
    rrxInitErrorRecord(&wa->Error);
    return record(wa, rrcE_CHANNEL_NOT_FOUND, 0, rrxCHANNEL_NAME_LENGTH, name);
  }
  std::memcpy(out, cached, sizeof *out);
  xcsFreeMem(kComponent, cached);
  wa->Flags |= rrxWA_CLUSTER_DEF;
  return 0;
}

// The product's program directory, cut at its first blank; empty when it cannot be asked.
inline std::string program_directory(ChannelWorkArea *wa) {
  char directory[256] = {};
  uint16_t length = sizeof directory - 1;
  if (xcsQueryValueForSubpool(wa->Subpool, xcsQV_BIN_DIRECTORY, directory, &length) != 0) return {};
  directory[std::min<size_t>(length, sizeof directory - 1)] = '\0';
  std::string text(directory);
  if (const size_t blank = text.find(' '); blank != std::string::npos) text.resize(blank);
  return text;
}

}  // namespace rriControl

#endif
