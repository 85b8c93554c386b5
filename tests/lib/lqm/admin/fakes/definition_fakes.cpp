/*
 * Fakes of the persistence calls of object definition (definition_fakes.h).
 * A creation adds the object to the real catalogue table with the record it
 * was given and hands it back with its object lock counted as held, as the
 * persistence layer returns a new object; a deletion takes it out of the
 * table and gives both locks back.
 */
#include "definition_fakes.h"

#include <cstring>

#include <gtest/gtest.h>

#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/catalogue/persistence_areas.h"
#include "persistence_fixture.h"
#include "shared_memory_sets.h"

namespace kjmtest {

DefinitionFakes &Definition() {
  static DefinitionFakes fakes;
  return fakes;
}

}  // namespace kjmtest

using kjmtest::Admin;
using kjmtest::Definition;

extern "C" ReturnCode apiCreateObject(DapContext *context, const void *attributes, uint32_t type,
                                      const UserContext *creator, HSHMEMB *block) noexcept {
  if (!Definition().createAnswers.empty()) {
    const ReturnCode rc = Definition().createAnswers.front();
    Definition().createAnswers.erase(Definition().createAnswers.begin());
    if (rc != 0) return rc;
  }
  const auto *head = static_cast<const AttrsHead *>(attributes);
  QHandle *qh = kjmtest::CatalogueObject(context, attributes, type);
  if (qh == nullptr) return arcE_NAME_CLASH;
  Definition().created.emplace_back(head->ObjectName, kqaNAME_LENGTH);
  Definition().createdTypes.push_back(type);
  Definition().creators.emplace_back(creator->UserIdentifier, 12);
  Admin().held[qh] |= kqaLOCK_OBJECT;
  *block = qh->Self;
  return 0;
}

extern "C" ReturnCode apiDeleteObject(DapContext *context, HSHMEMB block) noexcept {
  QHandle *qh = kqaQHandleAt(block);
  Admin().calls.push_back({"delete", qh, 0});
  EXPECT_EQ(Admin().held[qh], kqaLOCK_BOTH) << "a deletion without both locks";
  if (Definition().deleteAnswer != 0) return Definition().deleteAnswer;
  Definition().deleted.emplace_back(qh->Name, kqaNAME_LENGTH);
  EXPECT_EQ(aouLockObjectCatalogue(context), 0u);
  EXPECT_EQ(aotRemoveEntry(context, qh), 0u);
  aotCompleteChange(context);
  EXPECT_EQ(aouUnlockObjectCatalogue(context), 0u);
  Admin().held.erase(qh);
  return 0;
}

extern "C" ReturnCode apiPurgeQueue(DapContext *, HSHMEMB block) noexcept {
  QHandle *qh = kqaQHandleAt(block);
  EXPECT_NE(Admin().held[qh] & kqaLOCK_OBJECT, 0u) << "a purge without the queue's lock";
  ++Definition().purges;
  if (Definition().purgeAnswer != 0) return Definition().purgeAnswer;
  qh->Attributes.Local.CurrentDepth = 0;
  return 0;
}

extern "C" ReturnCode kqiCreateObjectList(DapContext *, zsqKernelHandle, ObjectSelector *, int32_t, const int32_t *,
                                          int32_t, const int32_t *, int32_t, const char *, int32_t *) noexcept {
  ++Definition().objectListsMade;
  return 0;
}

extern "C" ReturnCode kqiDeleteObjectList(DapContext *, zsqKernelHandle, ObjectSelector *) noexcept {
  ++Definition().objectListsDeleted;
  return 0;
}
