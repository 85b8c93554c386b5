/*
 * The parameters of the execution controller's command line: which queue
 * manager it is to run and where that queue manager's data is.
 */
#ifndef EC_PARAMETERS_H
#define EC_PARAMETERS_H

#include "xcs_types.h"

KJM_BEGIN_C

/*
 * Reads "-n <name>" from the arguments and the machine file for that name:
 * qmName gets the name (the default queue manager's when none is given),
 * defaultQMName the default queue manager's name, prefix the queue manager's
 * data path prefix; each buffer holds length bytes. 0x20805001 for another
 * option or a name that does not fit, 0x20805004 with neither a name nor a
 * default; otherwise the result of reading the machine file for the queue
 * manager named.
 */
KJM_EXPORT ReturnCode zutGetECParms(int argc, char **argv, char *qmName, char *defaultQMName,
                                    char *prefix, uint32_t length) KJM_NOEXCEPT;

/* Linux layer: the option scanner starts again at the first argument (also
   for the other programs that scan their command line more than once). */
KJM_EXPORT void zutiRestartOptionScan(void) KJM_NOEXCEPT;

KJM_END_C

#endif
