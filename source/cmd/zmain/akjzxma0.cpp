/*
 * akjzxma0, the execution controller of one queue manager:
 *   akjzxma0 -m <name> [-c]
 * Exits with the low 8 bits of its return code; startprm/ECRC holds all 32
 * (0 after a clean end).
 */
#include "execution_controller.h"

int main(int argc, char **argv) { return static_cast<int>(zxcMain(argc, argv)); }
