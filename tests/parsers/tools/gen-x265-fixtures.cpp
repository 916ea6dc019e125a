/* Encodes one flat 64x64 I420 key frame per profile with libx265 and writes
 * it in Annex B (VPS, SPS, PPS, SEI, IDR slice) to
 * <dir>/x265-<profile>.h265, the fixtures of test-crosscheck.cpp.  libx265
 * 3.5 leaks a little per encoder, so the tests read these files rather than
 * encode under the leak checker.
 * Built on demand only: ninja -C <builddir> tests/parsers/gen-x265-fixtures,
 * then run it with tests/parsers/fixtures as its argument. */
#include <stdint.h>
#include <x265.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> encode(const char *profile) {
  constexpr int kSize = 64;
  x265_param *param = x265_param_alloc();
  std::vector<uint8_t> frame;
  if (x265_param_default_preset(param, "ultrafast", "zerolatency") == 0) {
    param->sourceWidth = kSize;
    param->sourceHeight = kSize;
    param->fpsNum = 30;
    param->fpsDenom = 1;
    param->internalCsp = X265_CSP_I420;
    param->bRepeatHeaders = 1;
    param->bAnnexB = 1;
    param->logLevel = X265_LOG_NONE;
    param->frameNumThreads = 1;
    param->numaPools = "none";
    if (x265_param_apply_profile(param, profile) == 0) {
      if (x265_encoder *encoder = x265_encoder_open(param)) {
        x265_picture *picture = x265_picture_alloc();
        x265_picture_init(param, picture);
        std::vector<uint8_t> planes[3] = {std::vector<uint8_t>(kSize * kSize, 0x60),
                                          std::vector<uint8_t>(kSize * kSize / 4, 0x80),
                                          std::vector<uint8_t>(kSize * kSize / 4, 0x80)};
        for (int i = 0; i < 3; ++i) {
          picture->planes[i] = planes[i].data();
          picture->stride[i] = i ? kSize / 2 : kSize;
        }
        x265_nal *nals;
        uint32_t count = 0;
        int got = x265_encoder_encode(encoder, &nals, &count, picture, NULL);
        while (got == 0) got = x265_encoder_encode(encoder, &nals, &count, NULL, NULL);
        for (uint32_t i = 0; got > 0 && i < count; ++i)
          frame.insert(frame.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
        while (got > 0) got = x265_encoder_encode(encoder, &nals, &count, NULL, NULL);
        x265_picture_free(picture);
        x265_encoder_close(encoder);
      }
    }
  }
  x265_param_free(param);
  return frame;
}

} /* namespace */

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  for (const char *profile : {"main", "mainstillpicture"}) {
    const std::vector<uint8_t> frame = encode(profile);
    const std::string path = std::string(argv[1]) + "/x265-" + profile + ".h265";
    FILE *f = frame.empty() ? NULL : std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(frame.data(), 1, frame.size(), f) != frame.size()) return 1;
    std::fclose(f);
  }
  return 0;
}
