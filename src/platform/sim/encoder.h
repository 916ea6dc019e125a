/* The simulated camera's picture pipeline: a synthetic scene rendered at the
 * stream's geometry, and one encoder per stream format behind one interface.
 * Used by the generated frame source of a stream; knows nothing of streams,
 * pools or the library's objects. */
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelmsim {

/* What a stream asks of its picture pipeline, taken from the stream map. */
struct PictureConfig {
  uint32_t format = 0; /* KELM_FORMAT_* */
  bool gray = false;   /* raw subformat "Y800" (GRAY8) instead of NV12 */
  int width = 640;     /* delivered picture, after rotation */
  int height = 480;
  uint32_t rotation = 0;   /* 0, 90, 180, 270: the scene is turned */
  bool mirror = false;     /* horizontal flip */
  bool monochrome = false; /* chroma planes flat grey */
  /* Crop window on the sensor (sensor orientation); width 0 = whole sensor. */
  uint32_t crop_x = 0, crop_y = 0, crop_width = 0, crop_height = 0;
  int sensor_width = 1920, sensor_height = 1080;
  double framerate = 30.0;
  uint32_t gop_length = 30;    /* frames from one key frame to the next */
  uint32_t compression = 30;   /* 0 (best quality) to 100 (smallest) */
  uint32_t rc_mode = 1;        /* 1 vbr, 2 mbr, 3 abr */
  uint32_t bitrate = 0;        /* bit/s, 0 = none */
  uint32_t h264_profile = 1;   /* 0 baseline, 1 main, 2 high */
  bool layers = false;         /* AV1: several frames per temporal unit */
  bool sign = false;           /* user-data-unregistered SEI in key frames */
  uint32_t gdr = 0;            /* "trim.gdr": > 1 adds recovery-point SEI */
  uint32_t stride_padding = 0; /* raw output: bytes after each row of a plane */
};

/* A picture in NV12 (Y plane then interleaved UV) or GRAY8 (Y plane only),
 * tightly packed: the Y stride is the width, the UV plane has (height + 1) / 2
 * rows of (width + 1) / 2 pairs. */
struct Picture {
  int width = 0, height = 0;
  bool gray = false;
  std::vector<uint8_t> data;
  /* Not 0: every picture with this id has the same chroma plane (the scene's
   * chroma does not move), so an encoder may keep what it made of it. */
  uint64_t chroma_id = 0;
};

/* Bytes of a Picture of that size. */
size_t picture_size(int width, int height, bool gray);

/* Renders frame number `n` of the moving scene, with the frame number coded
 * as blocks in the top-left corner (see scene_read_number).
 *
 * The scene is composed on the sensor (sensor_width x sensor_height) and
 * delivered as a camera would: the crop window (whole sensor when
 * crop_width is 0) is scaled to the picture, turned clockwise by `rotation`
 * (90 and 270 deliver a picture whose width is the window's height), then
 * mirrored left-right.  What a test can rely on:
 *  - Orientation markers: a white square (Y 235) in the sensor's top-left
 *    corner and a black square (Y 16) in its top-right corner, each a fifth
 *    of the sensor height on a side.  No other part of the scene leaves the
 *    luma range [64, 191].  Without crop: rotation 0 puts the black marker at
 *    the delivered top right, mirror puts the white one there, rotation 90
 *    puts white top right and black bottom right, 180 white bottom right and
 *    black bottom left, 270 white bottom left (black top left).
 *  - Position: U rises from 16 to 240 with the sensor x, V with the sensor y
 *    (both 128 everywhere when monochrome), so the chroma at a delivered
 *    pixel tells which sensor point it shows.
 *  - Motion: a bar crosses the sensor left to right every 90 frames and the
 *    background ramp drifts; consecutive pictures always differ.
 *  - The frame-number code is drawn after the geometry, upright in the
 *    delivered top-left corner, over whatever the scene has there: 8 x 5
 *    square cells of max(16, (min(width, height) / 24) rounded down to a
 *    multiple of 8) pixels (16 px up to 575 lines, 40 px at 1080), with
 *    neutral chroma under it.  Row 0 is the guard pattern 10110100, rows 1-3
 *    the frame number modulo 2^24 MSB first, row 4 its CRC-8.  Pictures
 *    smaller than the code get none. */
void scene_render(const PictureConfig &cfg, uint64_t n, Picture &out);
/* Reads back the number coded by scene_render from a decoded luma plane of
 * the delivered orientation; -1 when the code is unreadable (guard or CRC
 * mismatch, e.g. a mirrored, rotated or wrongly sized picture). */
int64_t scene_read_number(const uint8_t *luma, int width, int height, int stride);

/* One library buffer's worth of output: the frame's chunks in order.
 *
 * Layouts by format:
 *  - H.264 / H.265: key frames' chunk 0 holds the parameter sets (SPS, PPS,
 *    and VPS for H.265), then the header SEI (user data unregistered with
 *    "sign", recovery point with "gdr" > 1), then the first slice;
 *    header_size is the offset of the slice's start code.  Every further
 *    chunk holds one further NAL unit.  All start codes are 00 00 00 01.
 *    Delta frames have header_size 0 unless the encoder put a recovery point
 *    SEI (intra refresh) or parameter sets before their slice.
 *  - AV1: one frame per temporal unit, starting with the temporal delimiter
 *    (12 00), in key units followed by the sequence header; OBUs carry size
 *    fields.  With layers, a unit gives several frames (see enc-av1.cpp),
 *    all but the last with complete = false.  One chunk per frame.
 *  - JPEG: one chunk per frame, page_align true.
 *  - Raw: NV12 one chunk per plane, GRAY8 one chunk; each row followed by
 *    stride_padding bytes (the stride is the width plus the padding). */
struct EncodedFrame {
  uint32_t frame_type = 0; /* KELM_FRAME_TYPE_* */
  int32_t header_size = 0; /* bytes of header NAL units in chunk 0 */
  std::vector<std::vector<uint8_t>> chunks;
  bool complete = true; /* completes the temporal unit */
  bool shown = true;
  bool page_align = false; /* chunks at page-aligned offsets (JPEG) */
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  /* Encodes one picture into one or more frames (AV1 with layers gives one
   * per layer, the last one complete).  False with `error` on failure.
   * One picture in, its frames out: no encoder holds pictures back. */
  virtual bool encode(const Picture &pic, bool force_key, std::vector<EncodedFrame> &out,
                      std::string &error) = 0;
  /* Applies a running-stream change (bitrate, compression, gop, framerate,
   * rc_mode).  Geometry and format changes need a new encoder. */
  virtual bool reconfigure(const PictureConfig &cfg, std::string &error) = 0;
};

/* The encoder for cfg.format (raw formats pass the picture through).
 * Rate control: rc_mode 1 (vbr) codes at a quality taken from compression;
 * 2 (mbr) does the same capped at bitrate; 3 (abr) aims at bitrate on
 * average.  mbr and abr with bitrate 0 fall back to vbr.  A key frame comes
 * every gop_length frames (counted from the last key frame, forced ones
 * included; gop_length 0: only the first and forced ones). */
std::unique_ptr<Encoder> make_encoder(const PictureConfig &cfg, std::string &error);

/* ---- Shared by the encoder implementations --------------------------------- */
namespace detail {

std::unique_ptr<Encoder> make_jpeg_encoder(const PictureConfig &cfg, std::string &error);
std::unique_ptr<Encoder> make_x264_encoder(const PictureConfig &cfg, std::string &error);
std::unique_ptr<Encoder> make_x265_encoder(const PictureConfig &cfg, std::string &error);
std::unique_ptr<Encoder> make_av1_encoder(const PictureConfig &cfg, std::string &error);

/* Creates an encoder of type T and opens its library encoder
 * (`bool T::open(std::string &error)`); null with `error` on failure. */
template <typename T>
std::unique_ptr<Encoder> open_encoder(const PictureConfig &cfg, std::string &error) {
  auto enc = std::make_unique<T>(cfg);
  if (!enc->open(error)) return nullptr;
  return enc;
}

/* compression 0..100 mapped linearly onto [best, worst] of a codec's scale. */
int compression_to_scale(uint32_t compression, int best, int worst);

/* The rate control a PictureConfig asks for, in a codec's own terms. */
struct RateControl {
  enum Mode { kQuality, kCapped, kAverage } mode;
  int quality;   /* on the codec's [best, worst] scale (CRF, QP, cq level) */
  uint32_t kbps; /* cap (kCapped) or target (kAverage); 0 with kQuality */
};
RateControl plan_rate_control(const PictureConfig &cfg, int best, int worst);
/* The chroma of an NV12 picture as two planes of (width / 2) x (height / 2). */
void split_chroma(const Picture &pic, uint8_t *u, uint8_t *v);
/* The planar chroma an encoder reads, split again only when a picture's
 * chroma_id says its chroma differs from the last one split. */
class ChromaPlanes {
 public:
  void resize(int width, int height) {
    const size_t size = size_t(width / 2) * size_t(height / 2);
    u_.resize(size);
    v_.resize(size);
    id_ = 0;
  }
  void take(const Picture &pic) {
    if (pic.chroma_id != 0 && pic.chroma_id == id_) return;
    split_chroma(pic, u_.data(), v_.data());
    id_ = pic.chroma_id;
  }
  uint8_t *u() { return u_.data(); }
  uint8_t *v() { return v_.data(); }

 private:
  std::vector<uint8_t> u_, v_;
  uint64_t id_ = 0; /* chroma_id of the picture the planes come from */
};
/* Copies the settings a running stream may change (bit rate, compression,
 * rate-control mode, GOP length, frame rate) from `from` into `to`. */
void take_running_settings(PictureConfig &to, const PictureConfig &from);
/* The colour description the coded streams carry (H.264/H.265 VUI, AV1
 * sequence header), as ITU-T H.273 code points: BT.709 for pictures of 720
 * lines and more, BT.601 (SMPTE 170M) below, as GStreamer assumes for
 * YUV without colorimetry; always limited range, which the scene keeps to. */
struct ColourDescription {
  int primaries, transfer, matrix;
};
ColourDescription colour_description(const PictureConfig &cfg);
/* The ids of the process's threads, sorted (from /proc/self/task; empty
 * where that is not available). */
std::vector<pid_t> thread_ids();
/* Frame rate as a fraction (30000/1001 stays exact). */
void framerate_fraction(double framerate, uint32_t &num, uint32_t &den);

/* Decides which frames are key frames. */
class KeyFrameClock {
 public:
  explicit KeyFrameClock(uint32_t gop_length) : gop_(gop_length) {}
  void set_gop_length(uint32_t gop_length) { gop_ = gop_length; }
  /* True when the next frame must be a key frame. */
  bool next(bool force_key);

 private:
  uint32_t gop_;
  uint64_t since_key_ = 0;
  bool started_ = false;
};

/* The "sign" SEI payload: our UUID, then the GOP number (32-bit big-endian)
 * and the FNV-1a 64-bit hash (big-endian) of every chunk byte of the
 * previous GOP's frames, 0 for the first GOP. */
extern const uint8_t kSignUuid[16];
class GopSigner {
 public:
  /* Payload for a key frame that starts a new GOP. */
  std::vector<uint8_t> start_gop();
  void add(const EncodedFrame &frame);

 private:
  uint32_t gop_ = 0;
  uint64_t previous_ = 0, current_ = 0xcbf29ce484222325ull;
};

enum class H26x { kH264, kH265 };

/* An encoder's NAL unit without its start code. */
struct NalSpan {
  const uint8_t *data;
  size_t size;
};
/* Splits an Annex B byte stream (3- or 4-byte start codes) into NAL units. */
std::vector<NalSpan> split_annexb(const uint8_t *data, size_t size);
/* NAL unit type of a unit without start code. */
unsigned nal_type(H26x codec, const uint8_t *nal);
/* An SEI NAL unit (4-byte start code included) with one message. */
std::vector<uint8_t> sei_nal(H26x codec, unsigned payload_type,
                             const std::vector<uint8_t> &payload);
std::vector<uint8_t> recovery_point_sei(H26x codec, unsigned recovery_count);

/* Lays an encoder's NAL units out as the element expects: header units
 * (parameter sets, encoder SEI of the kinds the element keeps, then
 * `extra_header`) and the first slice in chunk 0, one further unit per
 * chunk.  Encoder SEI of other kinds and access unit delimiters are dropped. */
EncodedFrame pack_h26x(H26x codec, const std::vector<NalSpan> &nals,
                       const std::vector<std::vector<uint8_t>> &extra_header, uint32_t frame_type);

/* Key-frame scheduling, signing and layout shared by H.264 and H.265; the
 * library wrapper only codes a picture as told. */
class H26xEncoder : public Encoder {
 public:
  bool encode(const Picture &pic, bool force_key, std::vector<EncodedFrame> &out,
              std::string &error) final;
  bool reconfigure(const PictureConfig &cfg, std::string &error) final;

 protected:
  H26xEncoder(H26x codec, const PictureConfig &cfg)
      : codec_(codec), cfg_(cfg), clock_(cfg.gop_length) {}
  /* Codes `pic`, as an IDR picture when `key`; the NAL units stay valid until
   * the next call.  `frame_type` is the KELM_FRAME_TYPE_* of the result. */
  virtual bool code_picture(const Picture &pic, bool key, std::vector<NalSpan> &nals,
                            uint32_t &frame_type, std::string &error) = 0;
  /* Applies cfg_'s rate control and frame rate to the running library
   * encoder (or rebuilds it, asking for a key frame next). */
  virtual bool apply_rate_control(std::string &error) = 0;
  virtual bool is_key_type(uint32_t frame_type) const = 0;

  const H26x codec_;
  PictureConfig cfg_;
  bool rebuilt_ = false; /* set by apply_rate_control when it recreated */

 private:
  KeyFrameClock clock_;
  GopSigner signer_;
};

} /* namespace detail */
} /* namespace kelmsim */
