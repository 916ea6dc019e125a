/* Every encoder lays its frames out as the element expects: frame types,
 * key frames every GOP and on request, header and slice chunks for
 * H.264/H.265, temporal units for AV1, single chunks for JPEG and raw. */
#include <gtest/gtest.h>

#include <cstring>

#include "camera-test.h"
#include "kelm.h"

namespace {

using camtest::encode_units;
using camtest::EncodedFrame;
using kelmsim::PictureConfig;

// One parameter row of FrameLayout. The member defaults describe the plain case, so a row edits
// just the fields it is about; name and format have none and must be set, which row() does.
struct LayoutCase {
  const char *name;
  uint32_t format;
  uint32_t h264_profile = 1;
  bool sign = false;
  // 0 and 1 are treated alike by check_h26x; a recovery point SEI is expected only from 2 upwards.
  uint32_t gdr = 0;
  bool layers = false;
  bool gray = false;
  bool monochrome = false;
};

// Gives the cases one picture size and GOP length. check_single_chunk calls it again to learn the
// size the pictures were coded at, so it must stay a pure function of the case.
PictureConfig config_for(const LayoutCase &c) {
  PictureConfig cfg = camtest::config(c.format, 320, 240);
  // Tied to kExpectedKeys: changing the length here means working out that set again.
  cfg.gop_length = 4;
  cfg.h264_profile = c.h264_profile;
  cfg.sign = c.sign;
  cfg.gdr = c.gdr;
  cfg.layers = c.layers;
  cfg.gray = c.gray;
  cfg.monochrome = c.monochrome;
  return cfg;
}

/* GOP 4 with a key frame forced at picture 6: the GOP restarts there. */
constexpr int kPictures = 12;
const std::set<int> kForced = {6};
// 0 starts the run and 4 is four pictures later; 6 is forced, and counting from there gives 6 + 4
// = 10. If the forced key did not restart the count, 8 would be a key frame instead of 10.
const std::set<int> kExpectedKeys = {0, 4, 6, 10};

bool is_h264(uint32_t f) { return f == KELM_FORMAT_H264; }

// Expects nal to point just past the start code. H.264 keeps the type in the low five bits (0x65
// gives 5), H.265 in the six bits below the top one (0x26 gives 19).
unsigned nal_type_at(uint32_t format, const uint8_t *nal) {
  return is_h264(format) ? nal[0] & 0x1f : (nal[0] >> 1) & 0x3f;
}
bool is_slice(uint32_t format, unsigned type) {
  return is_h264(format) ? type == 1 || type == 5 : type <= 31;
}
// For H.265 this is the prefix SEI; a suffix SEI (40) would land in Header::types but its payload
// would not be looked at.
bool is_sei(uint32_t format, unsigned type) { return type == (is_h264(format) ? 6u : 39u); }

/* What the header of one H.26x frame holds. */
struct Header {
  std::set<unsigned> types;
  std::vector<unsigned> sei_payloads; /* first payload type of each SEI */
  bool sign_uuid = false;
  // Set for H.265 only, when the second NAL header byte is not 0x01, the value for base layer and
  // lowest temporal level.
  bool bad_sei_header = false;
};

// Reads only the first header_size bytes of the chunk, so the slice behind them is not taken for a
// header unit. With header_size 0 there is nothing to split and the result stays empty.
Header parse_header(uint32_t format, const std::vector<uint8_t> &chunk, size_t header_size) {
  Header h;
  // The SEI payload type follows the NAL header, which is one byte in H.264 and two in H.265.
  const size_t nal_header = is_h264(format) ? 1 : 2;
  for (const auto &u : camtest::split_4byte(chunk.data(), header_size)) {
    const uint8_t *nal = chunk.data() + u.offset + 4;
    const unsigned type = nal_type_at(format, nal);
    h.types.insert(type);
    if (!is_sei(format, type)) continue;
    if (!is_h264(format) && nal[1] != 0x01) h.bad_sei_header = true;
    h.sei_payloads.push_back(nal[nal_header]);
    /* payload type 5, size byte, then the UUID */
    if (nal[nal_header] == 5 && u.size >= 4 + nal_header + 2 + 16 &&
        std::memcmp(nal + nal_header + 2, kelmsim::detail::kSignUuid, 16) == 0)
      h.sign_uuid = true;
  }
  return h;
}

class FrameLayout : public ::testing::TestWithParam<LayoutCase> {};

// Checks the frames against the case and the fixed key picture set. A failing ASSERT leaves this
// function at once, so the later pictures go unchecked; the function must return void for that to
// compile.
void check_h26x(const LayoutCase &c, const std::vector<std::vector<EncodedFrame>> &units) {
  const uint32_t f = c.format;
  const uint32_t idr = is_h264(f) ? KELM_FRAME_TYPE_H264_IDR : KELM_FRAME_TYPE_H265_IDR;
  const uint32_t p = is_h264(f) ? KELM_FRAME_TYPE_H264_P : KELM_FRAME_TYPE_H265_P;
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    ASSERT_EQ(units[i].size(), 1u);
    const EncodedFrame &fr = units[i][0];
    const bool key = kExpectedKeys.count(int(i)) > 0;
    EXPECT_EQ(fr.frame_type, key ? idr : p);
    ASSERT_FALSE(fr.chunks.empty());
    const auto &c0 = fr.chunks[0];
    ASSERT_GE(fr.header_size, 0);
    // Leaves room for the 4-byte start code, a NAL byte and at least one more, so the read at
    // header_size + 4 below stays inside the chunk. The sign check before it makes the cast to
    // size_t valid.
    ASSERT_LT(size_t(fr.header_size) + 5, c0.size());
    /* The slice starts at header_size with a 4-byte start code, and the rest
     * of chunk 0 is that one slice. */
    const auto slice = camtest::split_4byte(c0.data() + fr.header_size, c0.size() - fr.header_size);
    ASSERT_EQ(slice.size(), 1u);
    // split_4byte sees only 00 00 00 01, so a second unit begun with 00 00 01 would hide inside
    // the single slice found above; this count includes both forms.
    EXPECT_EQ(camtest::count_start_codes(c0.data() + fr.header_size, c0.size() - fr.header_size),
              1u);
    const unsigned slice_type = nal_type_at(f, c0.data() + fr.header_size + 4);
    EXPECT_TRUE(is_slice(f, slice_type)) << slice_type;
    if (key) {
      /* IDR slices: what the codec configuration record builder stops at. */
      if (is_h264(f)) {
        EXPECT_EQ(slice_type, 5u);
      } else {
        // H.265 has two IDR types: 19 may be followed by leading pictures, 20 may not.
        EXPECT_TRUE(slice_type == 19 || slice_type == 20) << slice_type;
      }
    }
    const Header h = parse_header(f, c0, size_t(fr.header_size));
    if (fr.header_size > 0) {
      /* Every header byte belongs to a 4-byte-start-coded non-slice unit. */
      ASSERT_FALSE(camtest::split_4byte(c0.data(), fr.header_size).empty());
      for (unsigned t : h.types) EXPECT_FALSE(is_slice(f, t)) << t;
    }
    EXPECT_FALSE(h.bad_sei_header);
    if (key) {
      // SPS and PPS for H.264; VPS, SPS and PPS for H.265. They are required at each key frame, so
      // that decoding can start at any of them.
      const std::set<unsigned> sets =
          is_h264(f) ? std::set<unsigned>{7, 8} : std::set<unsigned>{32, 33, 34};
      for (unsigned t : sets) EXPECT_TRUE(h.types.count(t)) << "parameter set " << t;
      // Compared for equality, so a sign SEI in an unsigned stream fails just as a missing one in
      // a signed stream does.
      EXPECT_EQ(h.sign_uuid, c.sign);
      // Payload type 6 is the recovery point SEI.
      const bool recovery = std::count(h.sei_payloads.begin(), h.sei_payloads.end(), 6u) > 0;
      EXPECT_EQ(recovery, c.gdr > 1);
    } else if (c.gdr <= 1) {
      // Without gradual refresh a P frame has no header units: its chunk 0 begins directly with
      // the slice. With gdr above 1 a header is allowed but not demanded here.
      EXPECT_EQ(fr.header_size, 0);
    }
    /* Only the two SEI kinds the element keeps ever appear. */
    for (unsigned payload : h.sei_payloads) EXPECT_TRUE(payload == 5 || payload == 6) << payload;
    if (!c.sign) {
      // Covers P frames as well, which the sign check for key frames above does not reach.
      EXPECT_EQ(std::count(h.sei_payloads.begin(), h.sei_payloads.end(), 5u), 0);
    }
    /* Further chunks: one NAL unit each. */
    for (size_t k = 1; k < fr.chunks.size(); ++k) {
      const auto &ck = fr.chunks[k];
      EXPECT_EQ(camtest::split_4byte(ck.data(), ck.size()).size(), 1u) << "chunk " << k;
      EXPECT_EQ(camtest::count_start_codes(ck.data(), ck.size()), 1u) << "chunk " << k;
    }
  }
}

// Checks the unit's frames one by one, then joins their bytes and walks the OBUs, since the
// delimiter and sequence header rules apply to the temporal unit as a whole.
void check_av1(const LayoutCase &c, const std::vector<std::vector<EncodedFrame>> &units) {
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    const auto &unit = units[i];
    const bool key = kExpectedKeys.count(int(i)) > 0;
    ASSERT_EQ(unit.size(), c.layers ? 2u : 1u);
    for (size_t k = 0; k < unit.size(); ++k) {
      // Only the last frame of a unit may be marked complete; with two layers the flags are false,
      // true.
      EXPECT_EQ(unit[k].complete, k + 1 == unit.size());
      EXPECT_EQ(unit[k].chunks.size(), 1u);
      // In a key unit with layers only the first frame is of key type; the second layer counts as
      // an inter frame.
      EXPECT_EQ(unit[k].frame_type,
                key && k == 0 ? KELM_FRAME_TYPE_AV1_KEY : KELM_FRAME_TYPE_AV1_INTER);
    }
    const auto &first = unit[0].chunks[0];
    ASSERT_GE(first.size(), 3u);
    // 0x12 is an OBU header of type 2 (0x12 >> 3) with the size-field bit set, and the 0x00 after
    // it is that size: an empty temporal delimiter.
    EXPECT_EQ(first[0], 0x12);
    EXPECT_EQ(first[1], 0x00);
    std::vector<camtest::Obu> obus;
    const auto bytes = camtest::concat(unit);
    ASSERT_TRUE(camtest::walk_obus(bytes, obus)) << "OBU without size field or overrun";
    ASSERT_GE(obus.size(), 2u);
    EXPECT_EQ(obus[0].type, 2u); /* temporal delimiter, once per unit */
    EXPECT_EQ(obus[1].type == 1u, key) << "sequence header right after the delimiter";
    size_t delimiters = 0, frames = 0;
    for (const auto &o : obus) {
      delimiters += o.type == 2;
      // A frame is either one OBU of type 6 or a frame header of type 3 followed by tile groups.
      // Counting these two and not the tile groups gives one per frame.
      frames += o.type == 6 || o.type == 3;
    }
    EXPECT_EQ(delimiters, 1u);
    EXPECT_EQ(frames, unit.size());
    /* Every frame of a unit ends at an OBU boundary. */
    size_t end = 0;
    for (const auto &fr : unit) {
      // Running end of the frames within the joined bytes: frames of 100 and 60 bytes need OBUs
      // that end at 100 and at 160.
      end += fr.chunks[0].size();
      EXPECT_TRUE(std::any_of(obus.begin(), obus.end(),
                              [&](const camtest::Obu &o) { return o.offset + o.size == end; }));
    }
  }
}

void check_single_chunk(const LayoutCase &c, const std::vector<std::vector<EncodedFrame>> &units) {
  const PictureConfig cfg = config_for(c);
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    ASSERT_EQ(units[i].size(), 1u);
    const EncodedFrame &fr = units[i][0];
    EXPECT_TRUE(fr.complete);
    if (c.format == KELM_FORMAT_JPEG) {
      EXPECT_EQ(fr.frame_type, KELM_FRAME_TYPE_JPEG);
      EXPECT_TRUE(fr.page_align);
      ASSERT_EQ(fr.chunks.size(), 1u);
      const auto &j = fr.chunks[0];
      // More than four bytes, so the start marker FF D8 and the end marker FF D9 checked next
      // cannot overlap.
      ASSERT_GT(j.size(), 4u);
      EXPECT_TRUE(j[0] == 0xff && j[1] == 0xd8 && j[j.size() - 2] == 0xff &&
                  j[j.size() - 1] == 0xd9);
    } else {
      EXPECT_EQ(fr.frame_type, KELM_FRAME_TYPE_YUV);
      // At 320x240 this is 76800 bytes. NV12 adds interleaved chroma at half the width and height,
      // two bytes per sample pair, hence 38400 in the second chunk; gray has no second chunk.
      const size_t luma = size_t(cfg.width) * cfg.height;
      ASSERT_EQ(fr.chunks.size(), c.gray ? 1u : 2u);
      EXPECT_EQ(fr.chunks[0].size(), luma);
      if (!c.gray) {
        EXPECT_EQ(fr.chunks[1].size(), luma / 2);
      }
      // Reads the picture number back out of the luma, which shows that the chunk holds picture i
      // and not a repeated or skipped one.
      EXPECT_EQ(kelmsim::scene_read_number(fr.chunks[0].data(), cfg.width, cfg.height, cfg.width),
                int64_t(i));
    }
  }
}

// Codes the run once, then hands the units to the checker for the format. JPEG and raw share the
// default branch.
TEST_P(FrameLayout, MatchesTheDeclaredLayout) {
  const LayoutCase &c = GetParam();
  const auto units = encode_units(config_for(c), kPictures, kForced);
  ASSERT_EQ(units.size(), size_t(kPictures));
  switch (c.format) {
    case KELM_FORMAT_H264:
    case KELM_FORMAT_H265: check_h26x(c, units); break;
    case KELM_FORMAT_AV1: check_av1(c, units); break;
    default: check_single_chunk(c, units); break;
  }
}

// Builds a case with the defaults; the overload below applies a lambda to it, so that a table row
// names only its differences.
LayoutCase row(const char *name, uint32_t format) {
  LayoutCase c;
  c.name = name;
  c.format = format;
  return c;
}
template <typename F>
LayoutCase row(const char *name, uint32_t format, F edit) {
  LayoutCase c = row(name, format);
  edit(c);
  return c;
}

// The row's name becomes the test name's suffix, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, FrameLayout,
    ::testing::Values(
        row("h264_baseline", KELM_FORMAT_H264, [](LayoutCase &c) { c.h264_profile = 0; }),
        row("h264_main", KELM_FORMAT_H264),
        row("h264_high_signed", KELM_FORMAT_H264,
            [](LayoutCase &c) {
              c.h264_profile = 2;
              c.sign = true;
            }),
        row("h264_gdr", KELM_FORMAT_H264, [](LayoutCase &c) { c.gdr = 3; }),
        row("h264_signed_gdr_monochrome", KELM_FORMAT_H264,
            [](LayoutCase &c) {
              // Signing and refresh together, so a key frame's header has to carry both SEI kinds.
              c.sign = true;
              c.gdr = 2;
              c.monochrome = true;
            }),
        row("h265", KELM_FORMAT_H265),
        row("h265_signed", KELM_FORMAT_H265, [](LayoutCase &c) { c.sign = true; }),
        row("h265_gdr", KELM_FORMAT_H265, [](LayoutCase &c) { c.gdr = 3; }),
        row("av1", KELM_FORMAT_AV1),
        row("av1_layers", KELM_FORMAT_AV1, [](LayoutCase &c) { c.layers = true; }),
        row("av1_monochrome", KELM_FORMAT_AV1, [](LayoutCase &c) { c.monochrome = true; }),
        row("jpeg", KELM_FORMAT_JPEG),
        row("jpeg_monochrome", KELM_FORMAT_JPEG, [](LayoutCase &c) { c.monochrome = true; }),
        row("raw_nv12", KELM_FORMAT_YUV),
        row("raw_gray8", KELM_FORMAT_YUV, [](LayoutCase &c) { c.gray = true; })),
    [](const auto &info) { return std::string(info.param.name); });

/* The sign SEI of each GOP carries the GOP number and the hash of the
 * previous GOP's coded bytes, so a verifier can chain the GOPs. */
TEST(SignSei, ChainsTheGops) {
  PictureConfig cfg = camtest::config(KELM_FORMAT_H264, 320, 240);
  cfg.gop_length = 3;
  cfg.sign = true;
  const auto frames = camtest::encode_run(cfg, 9);
  ASSERT_EQ(frames.size(), 9u);
  uint64_t hash = 0xcbf29ce484222325ull;
  for (int gop = 0; gop < 3; ++gop) {
    const EncodedFrame &key = frames[size_t(gop) * 3];
    const auto &c0 = key.chunks[0];
    /* Our SEI: 00 00 00 01 06 05 <size> <uuid> <gop> <hash>, emulation
     * prevention bytes removed. */
    const uint8_t *found = nullptr;
    std::vector<uint8_t> rbsp;
    for (const auto &u : camtest::split_4byte(c0.data(), size_t(key.header_size))) {
      const uint8_t *nal = c0.data() + u.offset + 4;
      if (nal[0] != 6 || nal[1] != 5) continue;
      // The size drops the start code and the two bytes skipped. Unescaping must come before any
      // field is read: the first GOP's number is four zero bytes, which are coded with an 03 byte
      // inserted among them.
      rbsp = camtest::unescape(nal + 2, u.size - 6);
      // Size byte, UUID, then 12 bytes: a 4-byte GOP number and an 8-byte hash.
      if (rbsp.size() >= 1 + 16 + 12 &&
          std::memcmp(rbsp.data() + 1, kelmsim::detail::kSignUuid, 16) == 0)
        found = rbsp.data() + 1 + 16;
    }
    ASSERT_NE(found, nullptr) << "GOP " << gop;
    uint32_t number = 0;
    uint64_t previous = 0;
    // Both fields are stored most significant byte first: 00 00 00 02 reads as 2.
    for (int b = 0; b < 4; ++b) number = (number << 8) | found[b];
    for (int b = 0; b < 8; ++b) previous = (previous << 8) | found[4 + b];
    EXPECT_EQ(number, uint32_t(gop));
    // The first GOP has no predecessor and must carry 0; later ones must match the hash left by
    // the previous round.
    EXPECT_EQ(previous, gop == 0 ? 0 : hash) << "GOP " << gop;
    // Restarted for each GOP after the comparison, then run over its three frames as coded,
    // emulation prevention bytes and the key frame's own SEI included. The next round compares
    // against it.
    hash = 0xcbf29ce484222325ull;
    for (int k = 0; k < 3; ++k)
      for (const auto &chunk : frames[size_t(gop) * 3 + k].chunks)
        for (uint8_t byte : chunk) hash = (hash ^ byte) * 0x100000001b3ull;
  }
}

/* gop_length changed on a running encoder takes effect from the next frame. */
struct GopCase {
  const char *name;
  uint32_t format;
};
class GopReconfigure : public ::testing::TestWithParam<GopCase> {};

TEST_P(GopReconfigure, NewGopLengthApplies) {
  PictureConfig cfg = camtest::config(GetParam().format, 320, 240);
  // Longer than the run, so that until the change only picture 0 can be a key frame.
  cfg.gop_length = 100;
  std::string error;
  auto enc = kelmsim::make_encoder(cfg, error);
  ASSERT_TRUE(enc) << error;
  kelmsim::Picture pic;
  std::vector<bool> keys;
  for (int i = 0; i < 12; ++i) {
    // Applied before picture 4 is coded, so that picture is the first the new length can affect.
    if (i == 4) {
      cfg.gop_length = 3;
      ASSERT_TRUE(enc->reconfigure(cfg, error)) << error;
    }
    kelmsim::scene_render(cfg, uint64_t(i), pic);
    std::vector<EncodedFrame> out;
    ASSERT_TRUE(enc->encode(pic, false, out, error)) << error;
    const uint32_t t = out[0].frame_type;
    keys.push_back(t == KELM_FRAME_TYPE_H264_IDR || t == KELM_FRAME_TYPE_H265_IDR ||
                   t == KELM_FRAME_TYPE_AV1_KEY);
  }
  /* Pictures 0 .. 3 since the key frame at 0: 4 >= 3, so 4 is key, then 7, 10. */
  const std::vector<bool> expected = {true,  false, false, false, true, false,
                                      false, true,  false, false, true, false};
  EXPECT_EQ(keys, expected);
}

INSTANTIATE_TEST_SUITE_P(Codecs, GopReconfigure,
                         ::testing::Values(GopCase{"h264", KELM_FORMAT_H264},
                                           GopCase{"h265", KELM_FORMAT_H265},
                                           GopCase{"av1", KELM_FORMAT_AV1}),
                         [](const auto &info) { return std::string(info.param.name); });

/* An encoder keeps the planes it split from a picture's chroma for the next
 * pictures of the same chroma only: a JPEG is that of its own picture,
 * whatever the encoder coded before (a picture of another geometry, or one
 * changed in place without an id). */
TEST(JpegChroma, FollowsEachPicture) {
  const PictureConfig plain = camtest::config(KELM_FORMAT_JPEG, 320, 240);
  PictureConfig mirrored = plain;
  mirrored.mirror = true;
  // Uses EXPECT because an ASSERT cannot stand in a lambda that returns a value. No output gives
  // an empty vector, which cannot equal a real JPEG.
  auto jpeg = [](kelmsim::Encoder &enc, const kelmsim::Picture &pic) {
    std::vector<EncodedFrame> out;
    std::string error;
    EXPECT_TRUE(enc.encode(pic, false, out, error)) << error;
    return out.empty() ? std::vector<uint8_t>() : camtest::concat(out);
  };
  std::string error;
  auto used = kelmsim::make_encoder(plain, error);
  ASSERT_TRUE(used) << error;
  kelmsim::Picture a, b;
  kelmsim::scene_render(plain, 5, a);
  kelmsim::scene_render(mirrored, 5, b);
  // The result is dropped: the call is there to make the encoder hold the chroma of a before it
  // gets b.
  jpeg(*used, a);
  kelmsim::Picture unnamed = b;
  unnamed.chroma_id = 0;
  // The reference: a new encoder has coded nothing before, so its JPEG can depend only on the
  // given picture.
  auto fresh = [&](const kelmsim::Picture &pic) {
    auto enc = kelmsim::make_encoder(plain, error);
    return enc ? jpeg(*enc, pic) : std::vector<uint8_t>();
  };
  EXPECT_TRUE(jpeg(*used, b) == fresh(b));
  /* The same bytes under no id, then the chroma changed in place. */
  EXPECT_TRUE(jpeg(*used, unnamed) == fresh(b));
  // Skips the 320 * 240 luma bytes and overwrites the chroma in the same buffer, leaving chroma_id
  // at 0. Planes reused because the buffer is the same would now show up as wrong bytes.
  std::fill(unnamed.data.begin() + 320 * 240, unnamed.data.end(), uint8_t(90));
  EXPECT_TRUE(jpeg(*used, unnamed) == fresh(unnamed));
  // Shows that the chroma change does alter the JPEG; otherwise the comparison above could pass
  // with stale planes.
  EXPECT_FALSE(fresh(unnamed) == fresh(b));
}

} /* namespace */
