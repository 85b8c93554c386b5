// What the running repository manager's tests share to feed it: requests put on its command queue
// as another queue manager's repository puts them, and a namelist defined through the internal
// interface.
#ifndef KJM_TEST_CLUSTER_REQUEST_TEXT_H
#define KJM_TEST_CLUSTER_REQUEST_TEXT_H

#include <cstring>
#include <string>
#include <vector>

#include "application.h"
#include "definitions/channel_definitions.h"
#include "definitions/definition_fields.h"
#include "kjmc.h"
#include "repository_requests.h"

namespace kjmtest::cluster {

// One request on SYSTEM.CLUSTER.COMMAND.QUEUE, outside a unit of work, living an hour by default as
// repositories send them (expiry in tenths of a second).
inline bool PutRequest(KJHCONN hconn, const void *data, int32_t length, int32_t expiry = 36000) {
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, kjmtest::Padded(rrmCOMMAND_QUEUE, 48).data(), 48);
  KJMD md = KJMD_DEFAULT;
  std::memcpy(md.Format, "KJADMIN ", 8);
  md.Expiry = expiry;
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Options = KJPMO_NO_SYNCPOINT;
  int32_t cc = 0, reason = 0;
  KJPUT1(hconn, &od, &md, &pmo, length, const_cast<void *>(data), &cc, &reason);
  return cc == KJCC_OK;
}

// A namelist of the names, made or replaced.
inline bool DefineNamelist(KJHCONN hconn, const std::string &name, const std::vector<std::string> &names) {
  std::string text = kjmtest::Padded("", 64);
  const int32_t head[2] = {static_cast<int32_t>(names.size()), 48};
  text.append(reinterpret_cast<const char *>(head), sizeof head);
  for (const auto &n : names) text += kjmtest::Padded(n, 48);
  ObjectSelector s = kjmtest::Application::Selector(name, 1024);
  std::string like = kjmtest::Padded("", 48);
  int32_t selectors[2] = {KJCA_NAMELIST_DESC, KJCA_NAMES}, errors[2] = {}, cc = 0, reason = 0;
  lpiSPIDefine(hconn, lpiOPTION_NONE, &s, like.data(), 2, selectors, 0, nullptr, static_cast<int32_t>(text.size()),
               text.data(), errors, &cc, &reason);
  return cc == KJCC_OK;
}

// This queue manager's cluster-receiver TO.RUN.QM (127.0.0.1(1414)) in the clusters of the
// namelist, appended to the channel definitions.
inline bool DefineClusterReceiver(ChannelWorkArea *wa, const std::string &namelist) {
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, wa) != 0) return false;
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memcpy(d.ChannelName, kjmtest::Padded("TO.RUN.QM", 20).data(), 20);
  d.ChannelType = rrxCT_CLUSRCVR;
  d.TransportType = 2;
  std::memcpy(d.ConnectionName, kjmtest::Padded("127.0.0.1(1414)", 264).data(), 264);
  d.ClusterNameKind = 0;
  std::memcpy(d.ClusterName, kjmtest::Padded(namelist, 48).data(), 48);
  const bool written = rrxWriteChannelDef(file, &d, wa) == 0;
  return rrxCloseChannelDef(file, wa) == 0 && written;
}

}  // namespace kjmtest::cluster

#endif
