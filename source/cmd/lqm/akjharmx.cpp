/*
 * akjharmx, the log formatter and archiver of one queue manager with a
 * linear log: started by the log's start with its name, the queue manager's
 * instance name and instance data; joins the logger's shared set and runs the
 * formatter loop until the log stops it.
 * Exit codes: 0 stopped cleanly; 1 bad arguments; 2 the log is not started;
 * 3 the loop ended with a failure (reported on the start-up area).
 */
#include "logger/logger_services.h"
#include "lqm/log/log_archive.h"

int main(int argc, char **argv) {
  if (argc < 3) return 1;
  void *area = nullptr;
  if (hosInitialise(argv[1], argv[2], hosCONNECT, 0, &area) != 0) return 2;
  kjlz_krcbp = static_cast<LoggerProcessAnchor *>(area);
  const ReturnCode rc = kjlpgart();
  hosTerminate(area, 0);
  return rc == 0 ? 0 : 3;
}
