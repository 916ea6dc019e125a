/* Default sanitizer options of the parser test programs (the environment's
 * ASAN_OPTIONS still win, flag by flag).  Full stack unwinding on malloc
 * lets tests/lsan.supp recognise GLib's start-up allocation: Debian's
 * libglib has no frame pointers, so the fast unwinder stops inside it. */
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PARSERS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PARSERS_ASAN 1
#endif

#ifdef PARSERS_ASAN
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
