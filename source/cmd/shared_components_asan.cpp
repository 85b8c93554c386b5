// Built into every program of a sanitizer build. A program that runs the kernel loads the
// queue manager library and, through the channel library, the application library: the two
// share components by design (one copy of each symbol at run time, the first loaded), which
// the address sanitizer would report as a one-definition violation of every shared global and
// stop before main.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() {
  return "detect_odr_violation=0";
}
#endif
