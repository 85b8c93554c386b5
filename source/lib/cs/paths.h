/*
 * The one place that knows the system's fixed locations.
 *
 * The data root (default /var/kjm) holds kjs.ini, errors, trace, qmgrs, conv/table,
 * log and exits; the install root (default /opt/kjm) holds bin and lib. The
 * environment variables AKJ_DATA_ROOT and AKJ_INSTALL_ROOT move them, so that tests
 * run in private trees; the install root also holds lib/locale (the message
 * catalogues); a set-user-id or set-group-id process ignores both, because
 * a caller must not be able to point a privileged program at files of its choosing.
 * No other code builds these paths itself.
 */
#ifndef PATHS_H
#define PATHS_H

#include "xcs_types.h"

KJM_BEGIN_C

#define XCS_DEFAULT_DATA_ROOT "/var/kjm"
#define XCS_DEFAULT_INSTALL_ROOT "/opt/kjm"
#define XCS_MAX_PATH 1024

typedef enum xcsPathId {
  xcsPATH_DATA_ROOT = 0, /* the data root itself */
  xcsPATH_KJS_INI,       /* kjs.ini */
  xcsPATH_ERRORS,        /* errors */
  xcsPATH_TRACE,         /* trace */
  xcsPATH_QMGRS,         /* qmgrs */
  xcsPATH_CONV_TABLE,    /* conv/table */
  xcsPATH_LOG,           /* log */
  xcsPATH_EXITS,         /* exits */
  xcsPATH_INSTALL_ROOT,  /* the install root itself */
  xcsPATH_BIN,           /* bin under the install root */
  xcsPATH_LIB,           /* lib under the install root */
  xcsPATH_LOCALE,        /* lib/locale under the install root: the message catalogues,
                            <locale>/LC_MESSAGES/akj.cat */
  xcsPATH_CREDENTIAL_KEY /* AKJCRED.KEY: the installation's key of stored channel credentials */
} xcsPathId;

/* The roots; never null. The text lives until the environment changes. */
KJM_EXPORT const char *xcsDataRoot(void) KJM_NOEXCEPT;
KJM_EXPORT const char *xcsInstallRoot(void) KJM_NOEXCEPT;

/*
 * Writes the location, followed by "/" and tail when tail is not null, into buffer.
 * Returns 0, or -1 (buffer holds an empty string) when it does not fit.
 */
KJM_EXPORT int xcsBuildPath(xcsPathId id, const char *tail, char *buffer, size_t length) KJM_NOEXCEPT;

KJM_END_C

#endif
