/*
 * Code-page conversion: xcsConvertString converts a string from one CCSID to
 * another, with the records and settings of the code-page set-up and with
 * conversion tables read from files on first use and kept for the life of the
 * process.
 */
#ifndef CODE_PAGE_CONVERSION_H
#define CODE_PAGE_CONVERSION_H

#include "xcs_types.h"

KJM_BEGIN_C

/* xcsConvertString options */
#define xcsCONV_USE_DEFAULTS 0x1u /* no table for the pair: convert through the default CCSIDs */
#define xcsCONV_FILL_TARGET 0x2u  /* blank-fill the target; accept truncation at a terminator or blanks */

/*
 * Converts sourceLength bytes at source from fromCcsid to toCcsid (0: fromCcsid)
 * into target; *targetLength is the target's size on entry and the bytes
 * produced on return, also after a failure. Source and target may be the same
 * buffer.
 */
KJM_EXPORT ReturnCode xcsConvertString(uint32_t fromCcsid, uint32_t toCcsid, const char *source,
                                       uint32_t sourceLength, char *target,
                                       uint32_t *targetLength, uint32_t options) KJM_NOEXCEPT;

/*
 * Reads the table file for the pair ("%04X%04X.tbl"), from the data root's
 * conv/table or else the install root's lib/iconv, into private storage
 * (component 23) at *table, its size at *size. xecX_E_CONV_NOT_SUP when no file
 * can be opened (*opened 0) or it cannot be read whole (*opened 1); xecS_E_NONE
 * without storage.
 */
KJM_EXPORT ReturnCode xxxReadTableFile(uint32_t fromCcsid, uint32_t toCcsid, unsigned char **table,
                                       uint32_t *size, uint32_t *opened) KJM_NOEXCEPT;

KJM_END_C

#endif
