/* Encoder factory, raw pass-through, and the machinery shared by the
 * H.264/H.265 encoders: key-frame scheduling, GOP signing, SEI writing and
 * the chunk layout of a coded frame. */
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "encoder.h"
#include "kelm.h"

namespace kelmsim {

namespace {

/* NV12 as one chunk per plane, GRAY8 as one chunk; rows padded as a
 * camera's line stride may be. */
class RawEncoder : public Encoder {
 public:
  // The padding is added to the width of each plane, so the Y and UV planes of one picture carry
  // the same number of extra bytes per row.
  explicit RawEncoder(uint32_t padding) : padding_(padding) {}
  bool encode(const Picture &pic, bool, std::vector<EncodedFrame> &out,
              std::string &error) override {
    const size_t luma = size_t(pic.width) * pic.height;
    // The planes below are read by offset from the picture's own width and height, so a short
    // buffer has to be refused before the first copy.
    if (pic.data.size() != picture_size(pic.width, pic.height, pic.gray)) {
      error = "picture size does not match its geometry";
      return false;
    }
    EncodedFrame f;
    f.frame_type = KELM_FRAME_TYPE_YUV;
    // For 640x480 the Y plane is 640 x 480 bytes and the UV plane starts at offset 307200 with 240
    // rows of 640 bytes. The rounding up matches the layout of Picture for odd sizes.
    f.chunks.push_back(plane(pic.data.data(), size_t(pic.width), size_t(pic.height)));
    if (!pic.gray)
      f.chunks.push_back(
          plane(pic.data.data() + luma, size_t(pic.width + 1) / 2 * 2, size_t(pic.height + 1) / 2));
    out.push_back(std::move(f));
    return true;
  }
  // Pass-through has no rate control or GOP, so a running change is accepted and has no effect.
  bool reconfigure(const PictureConfig &, std::string &) override { return true; }

 private:
  std::vector<uint8_t> plane(const uint8_t *rows, size_t width, size_t height) const {
    if (padding_ == 0) return std::vector<uint8_t>(rows, rows + width * height);
    // The buffer starts out filled with 0x80 and only the pixels are copied over it, so the
    // padding keeps that value. The last row is padded too: 640x480 with padding 64 gives 704 *
    // 480 = 337920 bytes.
    std::vector<uint8_t> out((width + padding_) * height, 0x80);
    for (size_t y = 0; y < height; ++y)
      std::copy(rows + y * width, rows + (y + 1) * width, out.begin() + y * (width + padding_));
    return out;
  }
  uint32_t padding_;
};

} /* namespace */

// Odd sizes are refused for every format, raw included. split_chroma depends on this, since it
// halves width and height without rounding up.
std::unique_ptr<Encoder> make_encoder(const PictureConfig &cfg, std::string &error) {
  if (cfg.width <= 0 || cfg.height <= 0 || cfg.width % 2 || cfg.height % 2) {
    error = "picture size must be positive and even";
    return nullptr;
  }
  switch (cfg.format) {
    case KELM_FORMAT_YUV: return std::make_unique<RawEncoder>(cfg.stride_padding);
    case KELM_FORMAT_JPEG: return detail::make_jpeg_encoder(cfg, error);
    case KELM_FORMAT_H264: return detail::make_x264_encoder(cfg, error);
    case KELM_FORMAT_H265: return detail::make_x265_encoder(cfg, error);
    case KELM_FORMAT_AV1: return detail::make_av1_encoder(cfg, error);
    default: error = "format not supported by the simulated camera"; return nullptr;
  }
}

namespace detail {

// best may be larger than worst, for scales where a high number means good quality: 95 to 5 at
// compression 30 gives 95 - 90 * 0.3 = 68. Compression above 100 counts as 100.
int compression_to_scale(uint32_t compression, int best, int worst) {
  const double c = std::min<uint32_t>(compression, 100) / 100.0;
  return int(std::lround(best + (worst - best) * c));
}

RateControl plan_rate_control(const PictureConfig &cfg, int best, int worst) {
  RateControl rc{RateControl::kQuality, compression_to_scale(cfg.compression, best, worst), 0};
  // Bit/s become kbit/s rounded down, but at least 1, so that a small non-zero bitrate such as 500
  // does not turn into 0.
  const uint32_t kbps = std::max<uint32_t>(cfg.bitrate / 1000, 1);
  // Without a bitrate, or with any other rc_mode, the plan made above stays at kQuality. The
  // quality is filled in for the capped and average modes as well.
  if (cfg.bitrate && cfg.rc_mode == 2) {
    rc.mode = RateControl::kCapped;
    rc.kbps = kbps;
  } else if (cfg.bitrate && cfg.rc_mode == 3) {
    rc.mode = RateControl::kAverage;
    rc.kbps = kbps;
  }
  return rc;
}

// The picture must have a UV plane, and u and v must each hold (width / 2) * (height / 2) bytes.
// The function checks neither.
void split_chroma(const Picture &pic, uint8_t *u, uint8_t *v) {
  const size_t n = size_t(pic.width / 2) * (pic.height / 2);
  const uint8_t *uv = pic.data.data() + size_t(pic.width) * pic.height;
  for (size_t i = 0; i < n; ++i) {
    u[i] = uv[2 * i];
    v[i] = uv[2 * i + 1];
  }
}

// Everything not listed here, such as geometry, format, sign and gdr, keeps the value the encoder
// was created with.
void take_running_settings(PictureConfig &to, const PictureConfig &from) {
  to.bitrate = from.bitrate;
  to.compression = from.compression;
  to.rc_mode = from.rc_mode;
  to.gop_length = from.gop_length;
  to.framerate = from.framerate;
}

ColourDescription colour_description(const PictureConfig &cfg) {
  if (cfg.height >= 720) return {1, 1, 1}; /* BT.709 */
  return {6, 6, 6};                        /* SMPTE 170M (BT.601, 525 lines) */
}

std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (const dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.') ids.push_back(pid_t(std::atoi(entry->d_name)));
    closedir(dir);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void framerate_fraction(double framerate, uint32_t &num, uint32_t &den) {
  // Written as a negated comparison so that NaN also falls back to 30.
  if (!(framerate > 0) || framerate > 1000) framerate = 30.0;
  // The denominator 1001 is tried first because it hits both the NTSC rates and whole numbers: 30
  // gives 30030/1001. A rate it misses by more than 1e-6 uses thousandths instead, so 12.5 becomes
  // 12500/1000.
  den = 1001;
  num = uint32_t(std::lround(framerate * den));
  if (std::fabs(num / double(den) - framerate) > 1e-6) {
    den = 1000;
    num = uint32_t(std::lround(framerate * den));
  }
}

/* ---- Key frames and signing -------------------------------------------------- */

bool KeyFrameClock::next(bool force_key) {
  // since_key_ counts the frames since the last key frame, that one included, so with gop_ 30 the
  // frames 0, 30 and 60 are keys. A forced key restarts the count. A shorter GOP set while running
  // can make the very next frame a key.
  const bool key = !started_ || force_key || (gop_ && since_key_ >= gop_);
  started_ = true;
  since_key_ = key ? 1 : since_key_ + 1;
  return key;
}

const uint8_t kSignUuid[16] = {0x6b, 0x65, 0x6c, 0x6d, 0x2d, 0x73, 0x69, 0x67,
                               0x9e, 0x41, 0x0c, 0x57, 0xd2, 0x83, 0x1a, 0xf4};

namespace {
void put_be(std::vector<uint8_t> &out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}
} /* namespace */

// Call this before add() sees the key frame: it closes the hash of the old GOP and restarts the
// running one, so the key frame's own bytes count towards the new GOP. The payload is 16 + 4 + 8 =
// 28 bytes.
std::vector<uint8_t> GopSigner::start_gop() {
  if (gop_) previous_ = current_;
  current_ = 0xcbf29ce484222325ull;
  std::vector<uint8_t> payload(kSignUuid, kSignUuid + 16);
  put_be(payload, gop_++, 4);
  put_be(payload, previous_, 8);
  return payload;
}

void GopSigner::add(const EncodedFrame &frame) {
  for (const auto &chunk : frame.chunks)
    for (uint8_t b : chunk) current_ = (current_ ^ b) * 0x100000001b3ull;
}

/* ---- NAL units ----------------------------------------------------------------- */

std::vector<NalSpan> split_annexb(const uint8_t *data, size_t size) {
  // The spans point into data and copy nothing, so the buffer must outlive them. Bytes ahead of
  // the first start code are ignored, and start stays SIZE_MAX until one is found.
  std::vector<NalSpan> nals;
  size_t start = SIZE_MAX;
  size_t i = 0;
  auto close = [&](size_t end) {
    /* Trailing zeros belong to the next start code. */
    while (end > start && data[end - 1] == 0) --end;
    if (end > start) nals.push_back({data + start, end - start});
  };
  while (i + 3 <= size) {
    // Matching the three-byte form covers both kinds of start code. The extra leading zero of a
    // four-byte code ends up at the tail of the unit before it, where close() trims it.
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) close(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX) {
    /* The last unit runs to the end; its trailing zeros are payload. */
    if (size > start) nals.push_back({data + start, size - start});
  }
  return nals;
}

// H.264 keeps the type in the low five bits, so 0x67 is type 7 (SPS). H.265 keeps it in the six
// bits after the top one, so 0x40 is type 32 (VPS). The unit must not be empty.
unsigned nal_type(H26x codec, const uint8_t *nal) {
  return codec == H26x::kH264 ? nal[0] & 0x1f : (nal[0] >> 1) & 0x3f;
}

namespace {

bool is_vcl(H26x codec, unsigned type) {
  return codec == H26x::kH264 ? type >= 1 && type <= 5 : type <= 31;
}
bool is_parameter_set(H26x codec, unsigned type) {
  return codec == H26x::kH264 ? type == 7 || type == 8 : type >= 32 && type <= 34;
}
bool is_prefix_sei(H26x codec, unsigned type) {
  return codec == H26x::kH264 ? type == 6 : type == 39;
}
size_t nal_header_bytes(H26x codec) { return codec == H26x::kH264 ? 1 : 2; }

void append_with_start_code(std::vector<uint8_t> &out, const uint8_t *nal, size_t size) {
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  out.insert(out.end(), kStart, kStart + 4);
  out.insert(out.end(), nal, nal + size);
}

/* MSB-first bit writer for SEI payloads. */
class BitWriter {
 public:
  void bit(unsigned b) {
    acc_ = uint8_t((acc_ << 1) | (b & 1));
    if (++bits_ == 8) flush();
  }
  void bits(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  // Exp-Golomb code: value + 1 in binary, preceded by one zero for each bit after its first. Value
  // 3 becomes 4, binary 100, and is written as 00100. The 64-bit sum keeps the largest value from
  // wrapping to 0.
  void ue(uint32_t value) {
    const uint64_t v = uint64_t(value) + 1;
    int len = 0;
    while ((v >> len) > 1) ++len;
    bits(0, len);
    for (int i = len; i >= 0; --i) bit(unsigned(v >> i) & 1);
  }
  // Signed values are interleaved onto the unsigned code: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
  void se(int32_t value) {
    ue(value > 0 ? uint32_t(2 * value - 1) : uint32_t(-2 * int64_t(value)));
  }
  /* sei_payload's closing alignment: a one, then zeros to the byte boundary. */
  std::vector<uint8_t> finish_payload() {
    // A payload that already ends on a byte boundary gets no closing bits. The buffer is moved
    // out, so the writer is finished after this call.
    if (bits_) {
      bit(1);
      while (bits_) bit(0);
    }
    return std::move(out_);
  }

 private:
  void flush() {
    out_.push_back(acc_);
    acc_ = 0;
    bits_ = 0;
  }
  std::vector<uint8_t> out_;
  uint8_t acc_ = 0;
  int bits_ = 0;
};

} /* namespace */

std::vector<uint8_t> sei_nal(H26x codec, unsigned payload_type,
                             const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> rbsp;
  // Type and size are each written as a run of 255 bytes plus a final byte below 255. A size of
  // 300 gives 255, 45, and exactly 255 gives 255, 0, because the reader stops only at a byte below
  // 255.
  for (unsigned t = payload_type;; t -= 255) {
    rbsp.push_back(uint8_t(std::min(t, 255u)));
    if (t < 255) break;
  }
  for (size_t s = payload.size();; s -= 255) {
    rbsp.push_back(uint8_t(std::min<size_t>(s, 255)));
    if (s < 255) break;
  }
  rbsp.insert(rbsp.end(), payload.begin(), payload.end());
  rbsp.push_back(0x80); /* rbsp_trailing_bits */

  std::vector<uint8_t> nal = {0, 0, 0, 1};
  if (codec == H26x::kH264) {
    nal.push_back(0x06);
  } else {
    // The second H.265 header byte means layer 0 and temporal id 0, which is stored plus one.
    nal.push_back(39 << 1);
    nal.push_back(0x01);
  }
  int zeros = 0;
  for (uint8_t b : rbsp) {
    // Two zeros followed by a byte of 3 or less could be read as a start code or an escape, so 00
    // 00 01 is written as 00 00 03 01. The sign payload needs this at once, since its first GOP
    // number is all zero bytes.
    if (zeros >= 2 && b <= 3) {
      nal.push_back(0x03); /* emulation prevention */
      zeros = 0;
    }
    nal.push_back(b);
    zeros = b ? 0 : zeros + 1;
  }
  return nal;
}

// With count 0 the H.264 bits are 1 1 0 00, closed to the byte 0xC4. H.265 has no slice group
// field and gives 1 1 0, closed to 0xD0.
std::vector<uint8_t> recovery_point_sei(H26x codec, unsigned recovery_count) {
  BitWriter w;
  if (codec == H26x::kH264) {
    w.ue(recovery_count); /* recovery_frame_cnt */
    w.bit(1);             /* exact_match_flag */
    w.bit(0);             /* broken_link_flag */
    w.bits(0, 2);         /* changing_slice_group_idc */
  } else {
    w.se(int32_t(recovery_count)); /* recovery_poc_cnt */
    w.bit(1);
    w.bit(0);
  }
  return sei_nal(codec, 6, w.finish_payload());
}

EncodedFrame pack_h26x(H26x codec, const std::vector<NalSpan> &nals,
                       const std::vector<std::vector<uint8_t>> &extra_header, uint32_t frame_type) {
  EncodedFrame f;
  f.frame_type = frame_type;
  std::vector<uint8_t> head;
  std::vector<uint8_t> encoder_sei;
  size_t i = 0;
  for (; i < nals.size(); ++i) {
    const NalSpan &nal = nals[i];
    const unsigned type = nal_type(codec, nal.data);
    // Filtering applies only to units ahead of the first slice. From there on each unit is kept
    // whatever its type, in its own chunk.
    if (is_vcl(codec, type)) break;
    if (is_parameter_set(codec, type)) {
      append_with_start_code(head, nal.data, nal.size);
    } else if (is_prefix_sei(codec, type) && nal.size > nal_header_bytes(codec) &&
               nal.data[nal_header_bytes(codec)] == 6) {
      /* The encoder's own recovery point (intra refresh); its version and
       * timing messages are left out. */
      append_with_start_code(encoder_sei, nal.data, nal.size);
    }
  }
  // The final order is parameter sets, extra_header, then the encoder's recovery point, whatever
  // order the encoder gave them in. The entries of extra_header must already carry start codes, as
  // sei_nal makes them.
  for (const auto &sei : extra_header) head.insert(head.end(), sei.begin(), sei.end());
  head.insert(head.end(), encoder_sei.begin(), encoder_sei.end());
  // Taken before the slice is appended, so it is also the offset of the slice's start code. An SPS
  // of 20 bytes and a PPS of 4 give 24 + 2 * 4 = 32.
  f.header_size = int32_t(head.size());
  if (i < nals.size()) {
    append_with_start_code(head, nals[i].data, nals[i].size);
    ++i;
  }
  f.chunks.push_back(std::move(head));
  for (; i < nals.size(); ++i) {
    std::vector<uint8_t> chunk;
    append_with_start_code(chunk, nals[i].data, nals[i].size);
    f.chunks.push_back(std::move(chunk));
  }
  return f;
}

/* ---- H.264 / H.265 frame scheduling --------------------------------------- */

bool H26xEncoder::encode(const Picture &pic, bool force_key, std::vector<EncodedFrame> &out,
                         std::string &error) {
  const bool key = clock_.next(force_key || std::exchange(rebuilt_, false));
  std::vector<NalSpan> nals;
  uint32_t frame_type = 0;
  if (!code_picture(pic, key, nals, frame_type, error)) return false;
  if (nals.empty()) {
    error = "encoder gave no output for a picture";
    return false;
  }
  // The type the encoder reports decides about the header SEI, not the key flag passed to it.
  const bool is_key = is_key_type(frame_type);
  std::vector<std::vector<uint8_t>> extra;
  if (is_key && cfg_.sign) extra.push_back(sei_nal(codec_, 5, signer_.start_gop()));
  if (is_key && cfg_.gdr > 1) extra.push_back(recovery_point_sei(codec_, 0));
  EncodedFrame frame = pack_h26x(codec_, nals, extra, frame_type);
  // The hash runs over the packed frame, so it includes start codes and the sign SEI itself. It
  // has to follow start_gop(), which resets the hash on key frames.
  if (cfg_.sign) signer_.add(frame);
  out.push_back(std::move(frame));
  return true;
}

bool H26xEncoder::reconfigure(const PictureConfig &cfg, std::string &error) {
  // cfg_ must be updated first, because apply_rate_control() takes no settings and works from
  // cfg_. The GOP length goes to the clock separately, which holds its own copy.
  take_running_settings(cfg_, cfg);
  clock_.set_gop_length(cfg.gop_length);
  return apply_rate_control(error);
}

} /* namespace detail */
} /* namespace kelmsim */
