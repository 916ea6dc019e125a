/* AV1 test input: real encoder output, and a bit writer for sequence headers
 * whose every field a test chooses. */
#pragma once

#include <glib.h>

#include <vector>

/* The first bytes of the first temporal unit of a one-frame 64x64 stream,
 * encoded by Debian's libaom 3.6.0 (realtime usage, speed 10) with
 * tools/gen-av1-fixtures.cpp and pasted here: temporal delimiter 12 00, a
 * 12-byte sequence header OBU (0a 0a ...), then the start of the frame OBU.
 * libaom chose seq_level_idx 0 (level 2.0) for this size in every profile. */
constexpr guint8 kAomProfile0_8bit[] = {
    0x12, 0x00, 0x0a, 0x0a, 0x00, 0x00, 0x00, 0x02, 0xaf, 0xff, 0x9b, 0x5f, 0x20, 0x08,
    0x32, 0x19, 0x10, 0x00, 0x80, 0x00, 0xc1, 0xb4, 0xca, 0x69, 0xce, 0xf9, 0xd5, 0x71,
    0x0f, 0x71, 0xa3, 0x21, 0x1d, 0x37, 0x72, 0x5c, 0xc5, 0xbb, 0xfa, 0x0f, 0x50,
};
constexpr guint8 kAomProfile0_10bit[] = {
    0x12, 0x00, 0x0a, 0x0a, 0x00, 0x00, 0x00, 0x02, 0xaf, 0xff, 0x9b, 0x5f, 0x28, 0x08, 0x32, 0xa3,
    0x0c, 0x10, 0x00, 0x80, 0x00, 0xc3, 0x2e, 0x26, 0xeb, 0x14, 0x14, 0x4d, 0x76, 0xe4, 0x05, 0xd4,
    0xcc, 0x48, 0xf3, 0x7b, 0x16, 0xe2, 0x20, 0xde, 0x9b, 0xa6, 0xb1, 0xa7, 0x0a, 0x20, 0xb2, 0x73,
};
constexpr guint8 kAomProfile1_8bit[] = {
    0x12, 0x00, 0x0a, 0x0a, 0x20, 0x00, 0x00, 0x02, 0xaf, 0xff, 0x9b, 0x5f, 0x20, 0x40,
    0x32, 0x19, 0x10, 0x00, 0x80, 0x00, 0xc1, 0xb4, 0xca, 0x69, 0xce, 0xf9, 0xd5, 0x71,
    0x0f, 0x71, 0xa3, 0x21, 0x2f, 0xbb, 0xcc, 0x49, 0x0e, 0xbd, 0x46, 0x51, 0x1a,
};
constexpr guint8 kAomProfile2_12bit[] = {
    0x12, 0x00, 0x0a, 0x0a, 0x40, 0x00, 0x00, 0x02, 0xaf, 0xff, 0x9b, 0x5f, 0x2c, 0x61, 0x32, 0x42,
    0x10, 0x00, 0x80, 0x80, 0x00, 0x02, 0x00, 0x00, 0x80, 0xc3, 0x2d, 0xd6, 0xdc, 0x8d, 0x8e, 0x93,
    0x55, 0x59, 0x3b, 0x5e, 0xd3, 0x3c, 0xda, 0x53, 0xd9, 0xff, 0x20, 0xab, 0xfd, 0x7a, 0x13, 0xaf,
};
/* Size of the sequence header OBU in each fixture above. */
constexpr gsize kAomSequenceHeaderSize = 12;

/* Fields of a hand-built sequence header (operating point 0 only). */
struct SequenceHeaderFields {
  guint profile = 0;   /* seq_profile */
  guint level_idx = 8; /* seq_level_idx[0] */
  guint tier = 0;      /* seq_tier[0], written for levels above 3.3 */
  bool high_bitdepth = false;
  bool twelve_bit = false;                 /* profile 2 only */
  bool mono_chrome = false;                /* not in profile 1 */
  guint chroma_sample_position = 0;        /* 4:2:0 only */
  gint initial_display_delay_minus_1 = -1; /* -1: none */
};

/* MSB-first bit writer. */
class BitWriter {
 public:
  void put(guint64 value, guint bits) {
    for (guint i = bits; i-- > 0;) {
      if (bit_ == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= guint8(0x80 >> bit_);
      bit_ = (bit_ + 1) % 8;
    }
  }
  /* trailing_bits(): a one, then zeros to the byte boundary. */
  void trailing() {
    put(1, 1);
    while (bit_ != 0) put(0, 1);
  }
  const std::vector<guint8> &bytes() const { return bytes_; }

 private:
  std::vector<guint8> bytes_;
  guint bit_ = 0;
};

/* A sequence header OBU (header, 1-byte leb128 size, payload) for a 64x64
 * stream with the given fields, following the AV1 bitstream syntax. */
inline std::vector<guint8> sequence_header_obu(const SequenceHeaderFields &f) {
  BitWriter w;
  w.put(f.profile, 3);
  w.put(0, 1); /* still_picture */
  w.put(0, 1); /* reduced_still_picture_header */
  w.put(0, 1); /* timing_info_present_flag */
  const bool delay = f.initial_display_delay_minus_1 >= 0;
  w.put(delay, 1); /* initial_display_delay_present_flag */
  w.put(0, 5);     /* operating_points_cnt_minus_1 */
  w.put(0, 12);    /* operating_point_idc[0] */
  w.put(f.level_idx, 5);
  if (f.level_idx > 7) w.put(f.tier, 1);
  if (delay) {
    w.put(1, 1); /* initial_display_delay_present_for_this_op[0] */
    w.put(guint(f.initial_display_delay_minus_1), 4);
  }
  w.put(5, 4);  /* frame_width_bits_minus_1 */
  w.put(5, 4);  /* frame_height_bits_minus_1 */
  w.put(63, 6); /* max_frame_width_minus_1 */
  w.put(63, 6); /* max_frame_height_minus_1 */
  w.put(0, 1);  /* frame_id_numbers_present_flag */
  w.put(0, 1);  /* use_128x128_superblock */
  w.put(1, 1);  /* enable_filter_intra */
  w.put(1, 1);  /* enable_intra_edge_filter */
  w.put(0, 1);  /* enable_interintra_compound */
  w.put(0, 1);  /* enable_masked_compound */
  w.put(0, 1);  /* enable_warped_motion */
  w.put(0, 1);  /* enable_dual_filter */
  w.put(1, 1);  /* enable_order_hint */
  w.put(0, 1);  /* enable_jnt_comp */
  w.put(0, 1);  /* enable_ref_frame_mvs */
  w.put(1, 1);  /* seq_choose_screen_content_tools (SELECT) */
  w.put(1, 1);  /* seq_choose_integer_mv (SELECT) */
  w.put(6, 3);  /* order_hint_bits_minus_1 */
  w.put(0, 1);  /* enable_superres */
  w.put(1, 1);  /* enable_cdef */
  w.put(1, 1);  /* enable_restoration */
  /* color_config() */
  w.put(f.high_bitdepth, 1);
  if (f.profile == 2 && f.high_bitdepth) w.put(f.twelve_bit, 1);
  if (f.profile != 1) w.put(f.mono_chrome, 1);
  w.put(0, 1); /* color_description_present_flag */
  if (f.mono_chrome) {
    w.put(0, 1); /* color_range */
  } else {
    w.put(0, 1); /* color_range */
    bool ssx = true, ssy = true;
    if (f.profile == 1) {
      ssx = ssy = false;
    } else if (f.profile == 2) {
      if (f.high_bitdepth && f.twelve_bit) {
        w.put(1, 1); /* subsampling_x */
        w.put(1, 1); /* subsampling_y */
      } else {
        ssy = false; /* 4:2:2 */
      }
    }
    if (ssx && ssy) w.put(f.chroma_sample_position, 2);
    w.put(0, 1); /* separate_uv_delta_q */
  }
  w.put(0, 1); /* film_grain_params_present */
  w.trailing();

  std::vector<guint8> obu = {0x0A, guint8(w.bytes().size())}; /* type 1, has_size_field */
  obu.insert(obu.end(), w.bytes().begin(), w.bytes().end());
  return obu;
}

/* Temporal delimiter, then the given OBUs. */
inline std::vector<guint8> temporal_unit(std::initializer_list<std::vector<guint8>> obus) {
  std::vector<guint8> tu = {0x12, 0x00};
  for (const auto &obu : obus) tu.insert(tu.end(), obu.begin(), obu.end());
  return tu;
}
