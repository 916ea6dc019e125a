// Shared by the fuzz targets: one-time set-up and a check that aborts, so
// that a broken invariant is a finding like a crash.
#pragma once

#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

// Buffers need GStreamer's allocators.
// Included by exactly one source of each target.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gst_init(NULL, NULL);
  return 0;
}
