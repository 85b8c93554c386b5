/*
 * What the process and namelist commands know of their two kinds of object:
 * the object type of the system interface, the parameters that name them,
 * the attributes a create, change or copy accepts, the attributes an inquiry
 * returns in reply order (strings first, each with its length in the values
 * area), and the list and name-reply parameters of the inquiries.
 *
 * Constant data; no locks.
 */
#ifndef KJSC_COMMANDS_PROCESS_NAMELIST_ATTRIBUTES_H
#define KJSC_COMMANDS_PROCESS_NAMELIST_ATTRIBUTES_H

#include "command_frame.h"

namespace pcm {

struct NonQueueKind {
  uint32_t objectType;       /* of the system interface: 2 process, 1024 namelist */
  int32_t nameId;            /* 2012 or 2010 */
  int32_t fromId, toId;      /* the two names of a copy */
  const char *defaultObject; /* the like object of a create */
  bool namelist;             /* its commands are told to the repository; its strings come from the heap */
  int32_t stringBuffer;      /* bytes the packed strings of a create, change or copy may take */
  int32_t createMax, changeMax, copyMax;
  const int32_t *defineIds;  /* what create, change and copy accept after the names */
  const int32_t *defineMax;  /* the longest string of each (0 for integers) */
  int32_t defineCount;
  int32_t inquireCommand;    /* 7 or 36 */
  int32_t attrsListId;       /* the inquiry's integer list: 1003 or 1004 */
  const int32_t *replyIds;   /* the inquiry's attributes in reply order */
  const int32_t *replyLengths;
  int32_t replyCount;
  int32_t replyCharLength;   /* the strings' bytes, NAMES counted as none */
  int32_t namesReplyId;      /* 3012 or 3013 */
  const char *listName;      /* the temporary object list of both inquiries */
  FunctionId create, change, copy, remove, inquire, inquireNames;
};

const NonQueueKind &ProcessKind() noexcept;
const NonQueueKind &NamelistKind() noexcept;

}  // namespace pcm

#endif
