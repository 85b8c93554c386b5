/*
 * The name service (which queue manager owns a public queue name) and the
 * user-identifier service: one dispatch routine per operation, which asks the
 * service's components in order and turns their answers into one internal
 * result.
 *
 * Slots (function identifiers): NameService 2 look up, 3 insert, 4 delete;
 * UserIdentifierService 2 find. A component answers with a continuation (1:
 * ask no further component), CompCode and Reason; the names passed are
 * 48-character copies made for each call.
 *
 * Results: 0; 0x10805515 (zrcF_BAD_SERVICE_HANDLE), 0x10805516
 * (zrcF_ENTRY_EXISTS), 0x10805517 (zrcF_NOT_FOUND), 0x2080551D
 * (zrcF_SERVICE_NOT_AVAILABLE), 0x2080551E (zrcF_SERVICE_ERROR), 0x20005513
 * (zrcF_UNEXPECTED, a component answered what no caller expects), 0x20800893
 * (a fault inside a component), the stop codes. A component name that is
 * given and not empty restricts the call to that component.
 */
#ifndef NAME_SERVICES_H
#define NAME_SERVICES_H

#include "plug_services.h"

KJM_BEGIN_C

#define zfdFUNCTION_LOOKUP 2u
#define zfdFUNCTION_INSERT 3u
#define zfdFUNCTION_DELETE 4u
#define zfrFUNCTION_FIND 2u

typedef void (*zfdLookupFunction)(char *qmName, char *queueName, char *owner, void *data, int32_t *continuation,
                                  int32_t *compCode, int32_t *reason);
typedef void (*zfdInsertFunction)(char *qmName, char *queueName, char *owner, void *data, int32_t *continuation,
                                  int32_t *compCode, int32_t *reason);
typedef void (*zfdDeleteFunction)(char *qmName, char *queueName, void *data, int32_t *continuation,
                                  int32_t *compCode, int32_t *reason);
typedef void (*zfrFindFunction)(char *qmName, void *value1, void *value2, void *data, int32_t *continuation,
                                int32_t *compCode, int32_t *reason);

/* owner: 48 characters, written by the component that knows the name. */
KJM_EXPORT ReturnCode zfd_ns_pubq_lookup(ServiceAnchor *anchor, const char *qmName, const char *component,
                                         const char *queueName, char *owner) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zfd_ns_pubq_insert(ServiceAnchor *anchor, const char *qmName, const char *component,
                                         const char *queueName, const char *owner) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zfd_ns_pubq_delete(ServiceAnchor *anchor, const char *qmName, const char *component,
                                         const char *queueName) KJM_NOEXCEPT;
/* The two values go to the components unchanged. */
KJM_EXPORT ReturnCode zfr_userid_find(ServiceAnchor *anchor, const char *qmName, const char *component,
                                      void *value1, void *value2) KJM_NOEXCEPT;

KJM_END_C

#endif
