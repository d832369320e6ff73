// ThreadSanitizer settings of the GPS device test program (see tsan.supp).
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "suppressions=" GPS_TSAN_SUPPRESSIONS;
}
#endif
