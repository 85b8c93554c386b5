/*
 * rcdkjimg: records media images of objects of a running queue manager in
 * its recovery log, so that a damaged object can be recreated from the log
 * later (rcrkjobj). Only a queue manager with a linear log keeps images.
 *
 *   rcdkjimg [-m QueueManagerName] [-z] -t ObjectType [ObjectName]
 *   rcdkjimg ?                                 the usage alone
 *
 * ObjectName may be generic (a trailing "*"); qmgr, catalogue and syncfile
 * name themselves and pass an operand over. "all" records the catalogue,
 * the queue manager, processes, the channel pads, queues and namelists. A
 * damaged object is shown and passed over. -z shows nothing.
 *
 * Exit status: the final code through zutMapRCTo8bit (0 recorded; that of a
 * damaged or temporary object met on the way). Single-threaded.
 */
#include "media_commands.h"

namespace {

ReturnCode RecordSingleImage(KJHCONN hconn, ObjectSelector *s, bool quiet) {
  int32_t compCode = 0, reason = 0;
  lpiSPIRecordImage(hconn, s, &compCode, &reason);
  ReturnCode rc = 0;
  if (compCode == KJCC_FAILED && (rc = zsl::object_call_failure(reason)) == 0) {
    switch (reason) {
      case KJRC_OBJECT_DAMAGED: rc = lrcE_OBJECT_DAMAGED; break;
      case KJRC_RESOURCE_PROBLEM: rc = lrcE_RESOURCE_PROBLEM; break;
      case 2162: rc = 0x20800872; break;
      default: rc = lrcE_UNEXPECTED_ERROR; break;
    }
  }
  if (rc == 0 || rc == lrcE_OBJECT_DAMAGED || rc == lrcE_S_TEMPORARY_OBJECT)
    if (ReturnCode shown = zsl::object_message(rc == 0 ? lrcI_CSPRC_IMAGE_RECORDED : rc, *s, quiet)) return shown;
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  const zsl::MediaCommandLine m = {zsl::kRecordImage, RecordSingleImage, nullptr, oooMSG_RCDKJIMG_USAGE};
  return zsl::media_main(argc, argv, m);
}
