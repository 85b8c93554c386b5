/*
 * What the demonstration program and the queue manager's benchmark build alike
 * for their applications: blank-padded names and the descriptor of a datagram in
 * the queue manager's code page, blanks where text goes.
 */
#ifndef KJM_DEMO_MESSAGES_H
#define KJM_DEMO_MESSAGES_H

#include <cstring>
#include <string>

#include "kjmc.h"

namespace kjmdemo {

inline std::string Padded(const std::string &text, size_t n) {
  std::string s = text.substr(0, n);
  s.resize(n, ' ');
  return s;
}

inline KJMD DatagramDescriptor(int32_t persistence = KJPER_NOT_PERSISTENT) {
  KJMD md{};
  std::memcpy(md.StrucId, KJMD_STRUC_ID, 4);
  md.Version = KJMD_VERSION_2;
  md.MsgType = 8; /* a datagram */
  md.Expiry = KJEI_UNLIMITED;
  md.Encoding = KJENC_NATIVE;
  md.CodedCharSetId = KJCCSI_Q_MGR;
  md.Priority = KJPRI_PRIORITY_AS_Q_DEF;
  md.Persistence = persistence;
  md.MsgSeqNumber = 1;
  md.OriginalLength = KJOL_UNDEFINED;
  std::memset(md.Format, ' ', sizeof md.Format);
  std::memset(md.ReplyToQ, ' ', sizeof md.ReplyToQ);
  std::memset(md.ReplyToQMgr, ' ', sizeof md.ReplyToQMgr);
  std::memset(md.UserIdentifier, ' ', sizeof md.UserIdentifier);
  std::memset(md.ApplIdentityData, ' ', sizeof md.ApplIdentityData);
  std::memset(md.PutApplName, ' ', sizeof md.PutApplName);
  std::memset(md.PutDate, ' ', sizeof md.PutDate);
  std::memset(md.PutTime, ' ', sizeof md.PutTime);
  std::memset(md.ApplOriginData, ' ', sizeof md.ApplOriginData);
  return md;
}

}  // namespace kjmdemo

#endif
