/*
 * Object lists: a shared list of the names of objects of one type, built up
 * by one or more (generic) names or by an initiation queue's triggerers, so
 * that the kernel's object administration can answer "all queues beginning
 * with ABC" or "all queues that use this initiation queue". A list lives in
 * the CatalogueSet and its address is kept by the connection that made it.
 *
 * ObjectList ("AOLH", 88 bytes, a block of the CatalogueSet):
 *   offset size
 *        0    4  "AOLH"; the first character becomes '?' once deleted
 *        4    4  ObjectType of the names
 *        8    4  count of names
 *       12    4  capacity in names (50 at creation)
 *       16   36  HSHMEMB of the list block itself
 *       52   36  HSHMEMB of the names block: capacity x 48 bytes, blank-padded
 *                names back to back, also in the CatalogueSet
 *
 * After a build by name the names are in ascending byte order over all 48
 * bytes without duplicates; after a build for an initiation queue they are
 * in the order of the catalogue table's walk.
 *
 * Locks: a build by name takes the catalogue lock for the table walk; a
 * build for an initiation queue runs under the caller's. The list itself has
 * no lock: one list is built or read by one thread at a time.
 */
#ifndef LQM_CATALOGUE_OBJECT_LISTS_H
#define LQM_CATALOGUE_OBJECT_LISTS_H

#include "lqm/catalogue/persistence_interface.h"

KJM_BEGIN_C

#define aolLIST_EYE "AOLH"
#define aolLIST_LENGTH 88u
#define aolINITIAL_CAPACITY 50u
#define aolNAME_LENGTH 48u

typedef struct ObjectList {
  char StrucId[4];
  uint32_t ObjectType;
  uint32_t Count;
  uint32_t Capacity;
  HSHMEMB Self;
  HSHMEMB Names;
} ObjectList;

/* The sort order of a list: the 48 bytes of two names compared as unsigned bytes. */
KJM_EXPORT int aolCompareNames(const void *first, const void *second) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode aolCreateObjectList(DapContext *context, uint32_t objectType, ObjectList **list) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aolDeleteObjectList(DapContext *context, ObjectList *list) KJM_NOEXCEPT;
/* Adds the objects the (generic) name matches; *count becomes the list's count. 0x20807401 for a bad name,
   0x20807429 when the list would pass 0x7FFFFFFF names. */
KJM_EXPORT ReturnCode aolBuildObjectList(DapContext *context, ObjectList *list, const char name[48],
                                         uint32_t *count) KJM_NOEXCEPT;
/* Under the catalogue lock: the list becomes the local queues whose initiation queue is the one named.
   0x20807433 unless the list holds local queues; 0x20800FA7 when the queue named is not local; the
   lookup's codes (0x10007472, 0x20800825) as they are. */
KJM_EXPORT ReturnCode aolBuildInitQObjectList(DapContext *context, ObjectList *list, const char initQName[48],
                                              uint32_t *count) KJM_NOEXCEPT;
/* Copies up to maxNames names into buffer (when both are given); the type, the count and the names
   block's address in this process come back. Always 0. */
KJM_EXPORT ReturnCode aolEnquireObjectList(DapContext *context, ObjectList *list, char *buffer, uint32_t maxNames,
                                           uint32_t *objectType, uint32_t *count, char **names) KJM_NOEXCEPT;

/* The persistence interface's entry points of the lists (apiDeleteObjectList is declared with the others). */
KJM_EXPORT ReturnCode apiCreateObjectList(DapContext *context, uint32_t objectType, ObjectList **list) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiBuildObjectList(DapContext *context, ObjectList *list, const char name[48],
                                         uint32_t *count) KJM_NOEXCEPT;
/* Takes and releases the catalogue lock around aolBuildInitQObjectList. */
KJM_EXPORT ReturnCode apiBuildInitQObjectList(DapContext *context, ObjectList *list, const char initQName[48],
                                              uint32_t *count) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiEnquireObjectList(DapContext *context, ObjectList *list, char *buffer, uint32_t maxNames,
                                           uint32_t *objectType, uint32_t *count, char **names) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(ObjectList) == aolLIST_LENGTH && offsetof(ObjectList, ObjectType) == 4 &&
                  offsetof(ObjectList, Count) == 8 && offsetof(ObjectList, Capacity) == 12 &&
                  offsetof(ObjectList, Self) == 16 && offsetof(ObjectList, Names) == 52,
              "ObjectList layout");
static_assert(std::is_standard_layout_v<ObjectList>, "an object list is a plain record");
#endif

#endif
