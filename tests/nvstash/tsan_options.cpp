// ThreadSanitizer settings of the device test program (see tsan.supp).
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "suppressions=" NVSTASH_TSAN_SUPPRESSIONS;
}
#endif
