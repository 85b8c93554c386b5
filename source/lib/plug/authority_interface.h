/*
 * The authority interface: every authority decision of the queue manager
 * goes through these routines to the components of the installable
 * AuthorizationService, whose answers they turn into internal results. With
 * no authorization service started every check passes and every get returns
 * all authorities (-1).
 *
 * Slots (function identifiers): 0 initialisation, 1 termination, 2 check,
 * 3 copy all, 4 delete, 5 set, 6 get, 7 get explicit. A component answering
 * interface version 1 receives the 12-character entity name (blank-padded)
 * where a version-2 component receives the EntityData.
 *
 * Results: 0; 0x208007F3 (lrcE_NOT_AUTHORIZED), 0x20800825
 * (lrcE_UNKNOWN_OBJECT_NAME), 0x208008F4 (lrcE_UNKNOWN_ENTITY), 0x2080080F
 * (lrcE_SECURITY_ERROR), 0x10805515 (zrcF_BAD_SERVICE_HANDLE), 0x20005513
 * (zrcF_UNEXPECTED: a fault inside a component, or an object type the
 * service has no code for), 0x20800893 (a component answered what no caller
 * expects), the stop codes.
 */
#ifndef AUTHORITY_INTERFACE_H
#define AUTHORITY_INTERFACE_H

#include "plug_services.h"

KJM_BEGIN_C

struct DapContext;

#define gpiENTITY_DATA_EYE "ZED "
#define gpiENTITY_DATA_VERSION 1u
#define gpiENTITY_NAME_LENGTH 12
#define gpiSECURITY_ID_LENGTH 40

/* Entity types. */
#define gpiENTITY_PRINCIPAL 1
#define gpiENTITY_GROUP 2

/* Slots of the AuthorizationService. */
#define gpiFUNCTION_CHECK 2u
#define gpiFUNCTION_COPY_ALL 3u
#define gpiFUNCTION_DELETE 4u
#define gpiFUNCTION_SET 5u
#define gpiFUNCTION_GET 6u
#define gpiFUNCTION_GET_EXPLICIT 7u

/* Persistence object types that the routines treat apart. */
#define gpiTYPE_QUEUE_MANAGER 4u
#define gpiTYPE_AUTHORITY_OBJECT 16u
#define gpiTYPE_CATALOGUE 32u
#define gpiTYPE_SCRATCH_PAD 512u

/* Authority values. */
#define gpiAUTHORITY_CREATE 0x00010000u
#define gpiAUTHORITY_ALL_BUT_CREATE 0x0F9E07FFu
#define gpiAUTHORITY_ALL_WITH_CREATE 0x0F9F07FFu
#define gpiAUTHORITY_ALL 0xFFFFFFFFu /* returned when no service is started */

/*
 * EntityData ("ZED "): the principal or group the callers pass (private to
 * the caller, 64 bytes).
 *   offset size
 *        0    4  "ZED "
 *        4    4  version, 1
 *        8    8  address of the entity name (12 characters, blank-padded)
 *       16    8  address of the entity domain
 *       24   40  security identifier
 */
typedef struct EntityData {
  char StrucId[4];
  uint32_t Version;
  char *EntityNamePtr;
  char *EntityDomainPtr;
  uint8_t SecurityId[gpiSECURITY_ID_LENGTH];
} EntityData;

/*
 * AuthorityCallContext: the first argument of slots 2 to 7 (64 bytes). It
 * opens with the 48-character queue-manager name, so a component that takes
 * only the name reads the same bytes. InternalRC is 0 on the way in; a
 * component that answers reason 2289 may leave there the internal code of
 * what failed inside it, which the caller then reports.
 *   offset size
 *        0   48  queue-manager name, blank-padded
 *       48    8  the caller's DapContext
 *       56    4  InternalRC
 *       60    4  reserved
 */
typedef struct AuthorityCallContext {
  char QMName[zfpNAME_LENGTH];
  struct DapContext *Context;
  int32_t InternalRC;
  int32_t Reserved;
} AuthorityCallContext;

/* entity: an EntityData (version 2) or the 12-character name (version 1). */
typedef void (*gpiCheckFunction)(AuthorityCallContext *call, void *entity, int32_t entityType, char *objectName,
                                 int32_t objectType, int32_t authority, void *data, int32_t *continuation,
                                 int32_t *compCode, int32_t *reason);
typedef gpiCheckFunction gpiSetFunction;
typedef void (*gpiGetFunction)(AuthorityCallContext *call, void *entity, int32_t entityType, char *objectName,
                               int32_t objectType, int32_t *authority, void *data, int32_t *continuation,
                               int32_t *compCode, int32_t *reason);
typedef void (*gpiDeleteFunction)(AuthorityCallContext *call, char *objectName, int32_t objectType, void *data,
                                  int32_t *continuation, int32_t *compCode, int32_t *reason);
typedef void (*gpiCopyAllFunction)(AuthorityCallContext *call, char *fromName, char *toName, int32_t objectType,
                                   void *data, int32_t *continuation, int32_t *compCode, int32_t *reason);

/*
 * component: null or empty for every component of the service in turn,
 * otherwise only the component of that name. Object types are those of the
 * persistence layer; the routines map them to the service's codes.
 */
/* The entity type passed on is always 1 (principal). Objects of the catalogue pass at once. */
KJM_EXPORT ReturnCode gpiCheckObjectAuthority(struct DapContext *context, const char *component,
                                              EntityData *entity, const char *objectName, uint32_t objectType,
                                              uint32_t authority) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode gpiSetObjectAuthority(struct DapContext *context, const char *component,
                                            EntityData *entity, int32_t entityType, const char *objectName,
                                            uint32_t objectType, uint32_t authority,
                                            uint32_t unused) KJM_NOEXCEPT;
/* *authority: the value the components start from on the way in; 0 unless a
   component answers, -1 without a service. explicitFlag: slot 7 where offered. */
KJM_EXPORT ReturnCode gpiGetObjectAuthority(struct DapContext *context, const char *component,
                                            EntityData *entity, int32_t entityType, const char *objectName,
                                            uint32_t objectType, uint32_t explicitFlag,
                                            uint32_t *authority) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode gpiDeleteObjectAuthority(struct DapContext *context, const char *component,
                                               const char *objectName, uint32_t objectType) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode gpiCopyAllObjectAuthority(struct DapContext *context, const char *component,
                                                const char *fromName, const char *toName,
                                                uint32_t objectType) KJM_NOEXCEPT;
/* The creator's and the group kjm's authority on a new object (nothing for
   the types 16, 32 and 512). */
KJM_EXPORT ReturnCode gpiSetInitAuthority(struct DapContext *context, const char *component, EntityData *entity,
                                          int32_t entityType, const char *objectName,
                                          uint32_t objectType) KJM_NOEXCEPT;
/* The service's code of a persistence object type; 0x20005513 for a type it has none for. */
KJM_EXPORT ReturnCode gpiMapObjectType(uint32_t objectType, uint32_t *serviceType) KJM_NOEXCEPT;
/* Nothing to do on this platform: 0. */
KJM_EXPORT ReturnCode gpiChangeSystemObjectOwner(const char *realName, const char *directory,
                                                 const char *objectType, const char *owner) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode gpiGrantSystemObjectAuth(const char *realName, const char *directory,
                                               const char *objectType, const char *authority,
                                               const char *user) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(EntityData) == 64 && offsetof(EntityData, Version) == 4 &&
                  offsetof(EntityData, EntityNamePtr) == 8 && offsetof(EntityData, EntityDomainPtr) == 16 &&
                  offsetof(EntityData, SecurityId) == 24,
              "EntityData layout");
static_assert(sizeof(AuthorityCallContext) == 64 && offsetof(AuthorityCallContext, Context) == 48 &&
                  offsetof(AuthorityCallContext, InternalRC) == 56,
              "AuthorityCallContext layout");
#endif

#endif
