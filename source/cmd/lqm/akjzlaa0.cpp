/*
 * akjzlaa0, the agent of one queue manager, started by the execution
 * controller as
 *   akjzlaa0 -m<name> -f<parameter file>
 * Exits with the low 8 bits of its final return code.
 */
#include "agent_process.h"

int main(int argc, char **argv) { return static_cast<int>(zlaMain(argc, argv)); }
