// Sanitizer build: unwind allocation stacks fully.  Debian's GLib has no
// frame pointers, so the fast unwinder often stops right after g_malloc and
// the suppression of GLib's start-up quark table (tests/lsan.supp, matched
// by the loader's constructor call) cannot see the frame it names.  Options
// given in ASAN_OPTIONS still apply on top of this default.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
