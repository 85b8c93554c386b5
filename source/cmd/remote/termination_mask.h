/*
 * The termination signals of the channel programs: blocked before any thread
 * starts, so that every thread inherits the mask and only the signal monitor
 * takes SIGTERM and SIGINT; unblocked again when no monitor could take them.
 */
#ifndef CMD_REMOTE_TERMINATION_MASK_H
#define CMD_REMOTE_TERMINATION_MASK_H

#include <pthread.h>
#include <signal.h>

namespace {

inline void block_termination(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  (void)pthread_sigmask(how, &set, nullptr);
}

}  // namespace

#endif
