// The simulated camera's picture pipeline: a synthetic scene rendered at the
// stream's geometry, and one encoder per stream format behind one interface.
// Used by the generated frame source of a stream; knows nothing of streams,
// pools or the library's objects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelmsim {

// What a stream asks of its picture pipeline, taken from the stream map.
struct PictureConfig {
  uint32_t format = 0;         // KELM_FORMAT_*
  bool gray = false;           // raw subformat "Y800" (GRAY8) instead of NV12
  int width = 640;             // delivered picture, after rotation
  int height = 480;
  uint32_t rotation = 0;       // 0, 90, 180, 270: the scene is turned
  bool mirror = false;         // horizontal flip
  bool monochrome = false;     // chroma planes flat grey
  // Crop window on the sensor (sensor orientation); width 0 = whole sensor.
  uint32_t crop_x = 0, crop_y = 0, crop_width = 0, crop_height = 0;
  int sensor_width = 1920, sensor_height = 1080;
  double framerate = 30.0;
  uint32_t gop_length = 30;    // frames from one key frame to the next
  uint32_t compression = 30;   // 0 (best quality) to 100 (smallest)
  uint32_t rc_mode = 1;        // 1 vbr, 2 mbr, 3 abr
  uint32_t bitrate = 0;        // bit/s, 0 = none
  uint32_t h264_profile = 1;   // 0 baseline, 1 main, 2 high
  bool layers = false;         // AV1: several frames per temporal unit
  bool sign = false;           // user-data-unregistered SEI in key frames
  uint32_t gdr = 0;            // "trim.gdr": > 1 adds recovery-point SEI
};

// A picture in NV12 (Y plane then interleaved UV) or GRAY8 (Y plane only).
struct Picture {
  int width = 0, height = 0;
  bool gray = false;
  std::vector<uint8_t> data;
};

// Renders frame number `n` of the moving scene, with the frame number coded
// as blocks in the top-left corner (see scene_read_number).
void scene_render(const PictureConfig &cfg, uint64_t n, Picture &out);
// Reads back the number coded by scene_render from a decoded luma plane of
// the delivered orientation; -1 when the code is unreadable.
int64_t scene_read_number(const uint8_t *luma, int width, int height, int stride);

// One library buffer's worth of output: the frame's chunks in order.
struct EncodedFrame {
  uint32_t frame_type = 0;      // KELM_FRAME_TYPE_*
  int32_t header_size = 0;      // bytes of header NAL units in chunk 0
  std::vector<std::vector<uint8_t>> chunks;
  bool complete = true;         // completes the temporal unit
  bool shown = true;
  bool page_align = false;      // chunks at page-aligned offsets (JPEG)
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Encodes one picture into one or more frames (AV1 with layers gives one
  // per layer, the last one complete).  False with `error` on failure.
  virtual bool encode(const Picture &pic, bool force_key,
                      std::vector<EncodedFrame> &out, std::string &error) = 0;
  // Applies a running-stream change (bitrate, compression, gop, framerate).
  virtual bool reconfigure(const PictureConfig &cfg, std::string &error) = 0;
};

// The encoder for cfg.format (raw formats pass the picture through).
std::unique_ptr<Encoder> make_encoder(const PictureConfig &cfg, std::string &error);

}  // namespace kelmsim
