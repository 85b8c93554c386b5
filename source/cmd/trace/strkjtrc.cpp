/*
 * strkjtrc: switches trace on for the processes of one queue manager, for
 * every process on the machine (-e), or both.
 *
 *   strkjtrc [-m QueueManagerName] [-e] [-t TraceClass ...] [-l MaxSizeInMB]
 *   strkjtrc ?                  the usage alone
 *
 * Exit status: the result reduced by zutMapRCTo8bit (0 done, 72 no such queue
 * manager or a bad name, 40 its directories incomplete, 71 any other refusal).
 */
#include "trace_control.h"

int main(int argc, char **argv) { return zslRunTraceCommand(argc, argv, 1); }
