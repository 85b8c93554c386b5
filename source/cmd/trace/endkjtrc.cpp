/*
 * endkjtrc: switches trace off for one queue manager, for the early trace of
 * every process (-e), or everything (-a).
 *
 *   endkjtrc [-m QueueManagerName] [-e] | -a
 *   endkjtrc ?                  the usage alone
 *
 * Exit status: the result reduced by zutMapRCTo8bit (0 done, 71 refused).
 */
#include "trace_control.h"

int main(int argc, char **argv) { return zslRunTraceCommand(argc, argv, 0); }
