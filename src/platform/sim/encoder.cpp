// Placeholder encoder factory until the real encoders land: raw pictures
// pass through as one chunk.
#include "encoder.h"

namespace kelmsim {

namespace {
class RawEncoder : public Encoder {
 public:
  bool encode(const Picture &pic, bool, std::vector<EncodedFrame> &out, std::string &) override {
    EncodedFrame f;
    f.frame_type = 2;
    f.chunks.push_back(pic.data);
    out.push_back(std::move(f));
    return true;
  }
  bool reconfigure(const PictureConfig &, std::string &) override { return true; }
};
}  // namespace

std::unique_ptr<Encoder> make_encoder(const PictureConfig &cfg, std::string &error) {
  if (cfg.format != 3) {
    error = "format not supported by the simulated camera";
    return nullptr;
  }
  return std::make_unique<RawEncoder>();
}

}  // namespace kelmsim
