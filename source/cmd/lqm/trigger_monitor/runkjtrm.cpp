// runkjtrm and runkjtmc: the trigger monitor, over the server library or the
// client library; see trigger_monitor.h.
//
//   runkjtrm [-m QueueManagerName] [-q InitiationQueueName]
//
// Exit 0 never (it runs until an error ends it), 10 after a failed get or
// commit, 20 after a failed connect or open or a bad command line.
#include "trigger_monitor.h"

int main(int argc, char **argv) { return ltmMain(argc, argv); }
