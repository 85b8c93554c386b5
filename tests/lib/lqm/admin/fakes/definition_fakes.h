/*
 * Fakes of the persistence calls that object definition, deletion and purge
 * make beside those of admin_fakes.h: the creation and deletion of an object
 * (over the real catalogue table, so that the enquiry fake finds what a
 * define made and no longer finds what a delete removed), the purge of a
 * queue, and the object-list services of the connection. Each records its
 * calls and answers as the test sets it.
 */
#ifndef KJM_DEFINITION_FAKES_H
#define KJM_DEFINITION_FAKES_H

#include <string>
#include <vector>

#include "admin_fakes.h"

namespace kjmtest {

struct DefinitionFakes {
  std::vector<ReturnCode> createAnswers; /* answered in order by apiCreateObject instead of creating, then 0 */
  ReturnCode deleteAnswer = 0;           /* apiDeleteObject's answer instead of deleting */
  ReturnCode purgeAnswer = 0;
  std::vector<std::string> created;      /* names, in order */
  std::vector<uint32_t> createdTypes;
  std::vector<std::string> creators;     /* the creators' user identifiers */
  std::vector<std::string> deleted;
  uint32_t purges = 0;
  uint32_t objectListsMade = 0;
  uint32_t objectListsDeleted = 0;
};

DefinitionFakes &Definition();

}  // namespace kjmtest

#endif
