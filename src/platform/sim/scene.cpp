// Placeholder scene until the real one lands: a flat grey picture.
#include "encoder.h"

namespace kelmsim {

void scene_render(const PictureConfig &cfg, uint64_t n, Picture &out) {
  out.width = cfg.width;
  out.height = cfg.height;
  out.gray = cfg.gray;
  size_t luma = size_t(cfg.width) * cfg.height;
  out.data.assign(cfg.gray ? luma : luma + luma / 2, 128);
}

int64_t scene_read_number(const uint8_t *, int, int, int) { return -1; }

}  // namespace kelmsim
