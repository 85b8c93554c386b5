/*
 * akjzaax, the dynamic-registration module: the application library loads
 * it with its symbols global before the first resource manager that
 * registers dynamically is opened, so that the resource managers' calls of
 * ax_reg and ax_unreg (the names the XA contract gives them) reach the
 * library's registration services (xa_entry_points.h). KJStart is only the
 * entry the module loader asks every module for; nobody calls it.
 */
#include "zst/xa_entry_points.h"

extern "C" {

KJM_EXPORT int ax_reg(int rmid, struct xid_t *xid, long flags) { return zstAXReg(rmid, xid, flags); }

KJM_EXPORT int ax_unreg(int rmid, long flags) { return zstAXUnreg(rmid, flags); }

KJM_EXPORT void *KJStart(void) { return nullptr; }

}  // extern "C"
