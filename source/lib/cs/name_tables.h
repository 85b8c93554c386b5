/*
 * Return-code names and component identities: the lookups that turn codes and
 * function identifiers into text for trace, first-failure reports and messages.
 *
 * The tables themselves are generated at build time from names/kjm_names.tbl
 * (kjm_names.cpp); a function keeps its row for good, new functions take new rows.
 */
#ifndef NAME_TABLES_H
#define NAME_TABLES_H

#include "xcs_types.h"

KJM_BEGIN_C

typedef struct xtrRetEntry {
  uint32_t Code;
  const char *Name;
} xtrRetEntry;

/* Lookup bits of xtrComponentEntry.Lookups. */
#define xtrLOOKUP_TRACE 0x1 /* xtr_fname knows the table */
#define xtrLOOKUP_FFST 0x2  /* xtrGetFunction knows the table */

typedef struct xtrComponentEntry {
  const char *ProbeLetters; /* two letters at the head of a probe identifier */
  const char *DisplayName;  /* null when the component has none */
  const char *Table;        /* rows of RowWidth bytes, null when there is no table */
  uint32_t RowWidth;
  uint32_t Rows;
  int32_t LastIndex;        /* highest index xtrGetFunction accepts, -1 none */
  uint32_t Lookups;
} xtrComponentEntry;

#define XTR_COMPONENT_COUNT 41

KJM_EXPORT extern const xtrRetEntry xtrRetList[]; /* ends with {0xFFFFFFFF, "Unknown"} */
KJM_EXPORT extern const unsigned xtrRetListCount;
KJM_EXPORT extern const xtrComponentEntry xtrComponents[XTR_COMPONENT_COUNT];

/* Buffers given to these hold at least XTR_NAME_BUFFER bytes. */
#define XTR_NAME_BUFFER 64

KJM_EXPORT void xtrFormatRC(char *buffer, uint32_t code) KJM_NOEXCEPT;
KJM_EXPORT char *xtr_rname(uint32_t code, char *buffer) KJM_NOEXCEPT;
KJM_EXPORT char *xtr_cname(uint32_t component, char *buffer) KJM_NOEXCEPT;
KJM_EXPORT const char *xtr_fname(uint32_t component, uint32_t index, char *buffer) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xtrGetFunction(uint32_t component, uint32_t index, const char **result) KJM_NOEXCEPT;
/* The two probe letters of a component ("UN" for numbers without letters). */
KJM_EXPORT const char *xtrProbeLetters(uint32_t component) KJM_NOEXCEPT;

KJM_END_C

#endif
