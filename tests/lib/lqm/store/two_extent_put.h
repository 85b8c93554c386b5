/*
 * One persistent message of 20000 bytes put at priority 5 in two extents (2
 * units at index 1, 40 at index 3), as the crash tests of the store put it,
 * and where a queue file holds its bytes.
 */
#ifndef KJM_TWO_EXTENT_PUT_H
#define KJM_TWO_EXTENT_PUT_H

#include <string>

#include "store_fixture.h"

namespace kjmtest {

constexpr uint32_t kTwoExtentLength = 20000;
constexpr int32_t kTwoExtentPriority = 5;
// The offset of the priority's chain head in the queue file.
constexpr uint32_t kTwoExtentHead = 36 + 8 * kTwoExtentPriority;

// The put inside an operation: its extents taken, the message written, linked and logged.
inline ReturnCode PutInTwoExtents(StoreOpContext *op, QHandle *qh, const std::string &data) {
  op->Section->OpWord = aqsOP_CHANGING;
  Spc *first = nullptr, *second = nullptr;
  if (aqtIdxToNewSpcFn(op, 1, &first) != 0 || aqtIdxToNewSpcFn(op, 3, &second) != 0) return 20;
  first->Units = 2;
  first->NextExtent = 3;
  second->Units = 40;
  MessageHeader mh{};
  mh.MsgDesc.Expiry = -1;
  mh.MsgDesc.Priority = kTwoExtentPriority;
  adtQMSGD detail{};
  detail.SpaceIndex = 1;
  detail.Details.Priority = kTwoExtentPriority;
  detail.Details.Persistence = 1;
  detail.Details.DataLength = kTwoExtentLength;
  PutRequest r{};
  r.Header = &mh;
  r.DataLength = kTwoExtentLength;
  r.PieceCount = 1;
  r.PieceAddress[0] = data.data();
  r.PieceLength[0] = kTwoExtentLength;
  const ReturnCode rc = aqqWriteMsg(op, qh, &op->Control->Chains[kTwoExtentPriority], &detail, &r);
  // Done: nothing is left for the guard to undo.
  if (rc == 0) op->Section->OpWord = aqsOP_IDLE;
  return rc;
}

// The message's bytes as the two extents of a queue file hold them ("" when the file is too short).
inline std::string TwoExtentMessageAt(const std::string &file) {
  const uint32_t first = 2 * 512 - 448;
  if (file.size() < 2048 + 2 * 512 + 16 + (kTwoExtentLength - first)) return std::string();
  return file.substr(2048 + 448, first) + file.substr(2048 + 2 * 512 + 16, kTwoExtentLength - first);
}

}  // namespace kjmtest

#endif
