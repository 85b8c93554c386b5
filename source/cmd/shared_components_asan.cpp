// Built into every program of a sanitizer build. A program that runs the kernel loads the
// queue manager library and, through the channel library, the application library: the two
// share components by design (one copy of each symbol at run time, the first loaded). The
// address sanitizer's one-definition check is kept at the level that reports two definitions
// of one global with different sizes, a real fault; at its full level it would report every
// shared global, each defined alike in both libraries, and stop before main.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() {
  return "detect_odr_violation=1";
}
#endif
