/* Shared by the fuzz targets: one-time set-up and a check that aborts, so
 * that a broken invariant is a finding like a crash. */
#pragma once

#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

/* Inputs each target runs once at start-up, so that every quark, type and
 * caps field it ever needs exists before fuzzing begins: GLib abandons its
 * quark table when it grows, which a leak check inside an input would report. */
std::vector<std::vector<uint8_t>> fuzz_warm_up_inputs();

/* Buffers need GStreamer's allocators.  Included by exactly one source of
 * each target. */
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gst_init(NULL, NULL);
  for (const std::vector<uint8_t> &input : fuzz_warm_up_inputs())
    LLVMFuzzerTestOneInput(input.data(), input.size());
  return 0;
}
