/* A module for the module-loading tests, built several ways: with PLUGIN_START it
   exports KJStart, with PLUGIN_INIT it exports KJPlugInit. The entry point answers
   the way it was reached ("start" or "init"); plugin_init_calls counts the calls of
   KJPlugInit since the module was last opened. */
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef void *(*Entry)(void);

static int initCalls;

EXPORT int plugin_init_calls(void) { return __atomic_load_n(&initCalls, __ATOMIC_SEQ_CST); }

#ifdef PLUGIN_START
EXPORT void *KJStart(void) { return (void *)"start"; }
#endif

#ifdef PLUGIN_INIT
static void *entry_from_init(void) { return (void *)"init"; }

EXPORT Entry KJPlugInit(void) {
  /* Lingers, so that a second caller let in at the same time would be seen. */
  __atomic_add_fetch(&initCalls, 1, __ATOMIC_SEQ_CST);
  usleep(20000);
  return entry_from_init;
}
#endif
