/*
 * Basic types of the common services, shared by every component and by the C
 * programs and modules that call libkjmcs by name.
 *
 * Everything here is C compatible: fixed-width fields, no C++ types. Records that
 * cross processes (shared memory, files, packets) are built only from these.
 */
#ifndef XCS_TYPES_H
#define XCS_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "kjm_fn.h"
#include "kjm_rc.h"

#ifdef __cplusplus
#define KJM_EXTERN_C extern "C"
#define KJM_BEGIN_C extern "C" {
#define KJM_END_C }
#define KJM_NOEXCEPT noexcept
#else
#define KJM_EXTERN_C extern
#define KJM_BEGIN_C
#define KJM_END_C
#define KJM_NOEXCEPT
#endif

/* Functions other programs and modules find by name keep default visibility. */
#define KJM_EXPORT __attribute__((visibility("default")))

typedef uint32_t ReturnCode;  /* class byte, flags, message number in the low 16 bits */
typedef uint32_t FunctionId;  /* component * 1024 + index */
typedef uint16_t ComponentId; /* 0..40 */

/* Return-code classes (the top byte of a ReturnCode). */
#define xecCLASS_INFO 0x00u
#define xecCLASS_WARNING 0x10u
#define xecCLASS_ERROR 0x20u
#define xecCLASS_SEVERE 0x40u
#define xecRC_CLASS(rc) (((uint32_t)(rc)) >> 24)
/* Bit 23: the code has no catalogue message of its own. */
#define xecRC_NO_MESSAGE_BIT 0x00800000u
/* The two stop codes: every caller passes them on unchanged and reports neither. */
static inline int xcsIsStopCode(ReturnCode rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

/* Split a FunctionId into its parts. */
#define xtrFID_COMPONENT(fid) ((uint16_t)(((uint32_t)(fid)) >> 10))
#define xtrFID_INDEX(fid) ((uint16_t)(((uint32_t)(fid)) & 0x3FFu))
#define xtrFID(component, index) ((FunctionId)((uint32_t)(component) * 1024u + (uint32_t)(index)))

/*
 * MessageInserts: the "XMSA" block passed by value with catalogue messages and
 * first-failure reports. It only ever lives on a caller's stack, so the three
 * comments are plain pointers (they are 8 bytes wide here, not 4).
 */
typedef struct MessageInserts {
  char StrucId[4]; /* "XMSA" */
  uint32_t Arith1;
  uint32_t Arith2;
  const char *Comment1;
  const char *Comment2;
  const char *Comment3;
} MessageInserts;

/*
 * SubpoolHandle: four 32-bit words passed and stored by value.
 *   kind      0 null, 1 system, 2 process-private (mini), 3 shared
 *   offset    offset of the SubpoolControlBlock in the first extent of "SUBPOOL"
 *   attributes the SubpoolAttributes of the subpool
 *   shmid     System V identifier of that first extent, -1 for none
 */
typedef struct SubpoolHandle {
  uint32_t Kind;
  uint32_t Offset;
  uint32_t Attributes;
  int32_t Shmid;
} SubpoolHandle;

#define xcsSUBPOOL_KIND_NULL 0u
#define xcsSUBPOOL_KIND_SYSTEM 1u
#define xcsSUBPOOL_KIND_MINI 2u
#define xcsSUBPOOL_KIND_SHARED 3u

#ifdef __cplusplus
static_assert(sizeof(SubpoolHandle) == 16, "SubpoolHandle is four words");
#endif

KJM_BEGIN_C
KJM_EXPORT extern const SubpoolHandle xcsIC_NULL_SUBPOOL;   /* {0, 0, 0, -1} */
KJM_EXPORT extern const SubpoolHandle xcsIC_SYSTEM_SUBPOOL; /* {1, 0, 0, -1} */
KJM_EXPORT extern const SubpoolHandle xcsIC_MINI_SUBPOOL;   /* {2, 0, 0, -1} */
KJM_END_C

#endif
