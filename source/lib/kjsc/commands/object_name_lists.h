/*
 * The temporary object list of one inquiry: the names of the objects that
 * match a (generic) name, listed by the system interface in an object list
 * of the connection (ObjectType 64). The list is defined and counted at the
 * start of the command, its names read into a fixed buffer of ten names or
 * an area of the heap, and deleted at its end. Each failure of an interface
 * call is the command's error reply, each warning its warning.
 *
 * Process-private; no locks. A crash leaves at most the connection's list,
 * which goes with the connection.
 */
#ifndef KJSC_COMMANDS_OBJECT_NAME_LISTS_H
#define KJSC_COMMANDS_OBJECT_NAME_LISTS_H

#include "command_frame.h"
#include "processor_steps.h"

namespace pcm {

class ObjectNameList {
 public:
  // The list is named listName; its heap areas are taken under the function fid.
  ObjectNameList(PcfCommandContext *context, const char *listName, FunctionId fid) noexcept
      : context_(context), listName_(listName), fid_(fid) {}
  ObjectNameList(const ObjectNameList &) = delete;
  ObjectNameList &operator=(const ObjectNameList &) = delete;
  ~ObjectNameList() { Delete(true); }

  // Defines the list of the objects of type filter that match name, and counts it. A refused define
  // is answered only when answerRefusal (an internal inquiry's caller does not want it); the command
  // fails either way.
  void Open(Request &r, uint32_t filter, const char name[48], bool answerRefusal) noexcept;
  // Room for the names in the list's own buffer (allocated beyond ten names): false when there is none.
  bool Room() noexcept;
  // The names into the area given (48 x count bytes).
  void Read(Request &r, char *into) noexcept;
  // The names as one reply, a KJCFSL of 48-character names under parameter (the last reply of the
  // command, with the warning of the list calls in its header); the put's result in putCompCode and
  // putReason, and a put that failed is the command's error reply.
  void SendNames(Request &r, int32_t parameter, int32_t *putCompCode, int32_t *putReason) noexcept;
  // Deletes the list; a failure is logged when log is set (not when the queue manager is going away).
  void Delete(bool log) noexcept;

  int32_t count() const noexcept { return count_; }
  char *names() const noexcept { return names_; }

  static constexpr int32_t kFixedNames = 10;

 private:
  ObjectSelector Selector() const noexcept;

  PcfCommandContext *context_;
  const char *listName_;
  FunctionId fid_;
  bool defined_ = false;
  int32_t count_ = 0;
  char fixed_[kFixedNames * 48];
  char *names_ = fixed_;
};

}  // namespace pcm

#endif
