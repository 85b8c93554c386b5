/*
 * A fake kernel, persistence layer and coordinator for the server-side verbs'
 * tests: every entry point records its call (name, key arguments) and answers
 * with what the test scripted for it (CompCode 0 and Reason 0 by default).
 *
 * Kernel connection and object handles it hands out carry a serial number in
 * their first word, so a test can tell which handle the verbs passed on.
 */
#ifndef KJM_FAKE_KERNEL_H
#define KJM_FAKE_KERNEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_interface.h"

namespace fake {

struct Call {
  std::string name;
  std::vector<int64_t> args; // the call's key integer arguments, in order
  std::string text;          // its key name argument, as passed
};

struct Answer {
  int32_t compCode = 0;
  int32_t reason = 0;
  int32_t result = 0; // the function result of the XA and coordinator calls
};

struct Kernel {
  std::vector<Call> calls;
  std::vector<std::pair<std::string, Answer>> script; // answered in order, each once
  // Outputs of an open, a close and a get.
  uint32_t openKind = zsqOBJ_KIND_QUEUE;
  int32_t openCount = 1;
  int32_t closeCount = 1;
  int32_t getMatchOptions = 0x7; // what the get leaves in the match options
  uint32_t nextHandle = 100;     // serial of the next kernel handle made
  // The records the last call of each kind received (copies).
  KJOD objDesc{};
  MessageHeader header{};
  KernelPutOptions putOptions{};
  ObjectSelector selector{};
  zsqKernelHandle connection{}; // the connection handle the last call passed
  zsqKernelHandle object{};     // the object handle the last call passed
};

// The fake's state; Reset() before each test.
Kernel &K();
void Reset();
// The next call of name answers with this.
void Script(const std::string &name, int32_t compCode, int32_t reason, int32_t result = 0);
// The names of the calls made so far, in order.
std::vector<std::string> Names();
// The last call of name (a failed expectation when there is none).
const Call &Last(const std::string &name);
// The serial number of a kernel handle the fake made.
inline uint32_t Serial(const zsqKernelHandle &h) { return h.Words[0]; }

}  // namespace fake

#endif
