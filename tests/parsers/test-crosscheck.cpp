/* Our records checked against GStreamer's own parsers: avcC and hvcC in the
 * caps of h264parse / h265parse (avc / hvc1 input), and the av1C caps fields
 * against what av1parse reports for the same stream.  The streams are real
 * encoder output (x264, x265, libaom) of a flat 64x64 picture; x264 and
 * libaom encode while the test runs. */
#include <gst/check/gstharness.h>
#include <gst/codecparsers/gsth264parser.h>
#include <gst/codecparsers/gsth265parser.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <x264.h>

#include <string>

#include "aom-encode.h"
#include "codecdata.h"
#include "parsers-test-util.h"

namespace {

// Runs single key frames through this program's codec data code and through GStreamer, and
// compares the results. The H.264 and H.265 tests build a record from an Annex B frame, then push
// the rest of the frame, with the record as codec_data, through run_parser. The caps that come out
// are held against the expected row and against the caps fields taken from the record, and the
// record's bytes against the SPS as GStreamer's parser library reads it. The AV1 test pushes the
// whole temporal unit without a record. The last test feeds the same kinds of frames to the change
// check.
constexpr int kSize = 64;

/* One key frame from x264 in Annex B: SPS, PPS, SEI, IDR slice. */
Bytes x264_key_frame(const char *profile, int level_idc) {
  x264_param_t param;
  // "zerolatency" turns off lookahead and B-frames, so with one thread the first encode call
  // already returns the picture. With a delay that call would return 0 and the frame would stay
  // empty.
  if (x264_param_default_preset(&param, "veryfast", "zerolatency") < 0) return {};
  param.i_width = kSize;
  param.i_height = kSize;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = 30;
  param.i_fps_den = 1;
  param.i_threads = 1;
  param.i_level_idc = level_idc;
  param.b_annexb = 1;
  // Puts SPS and PPS in front of the key frame itself. Without it they would have to be fetched
  // with a separate x264 call and the frame would hold no parameter sets.
  param.b_repeat_headers = 1;
  param.i_log_level = X264_LOG_NONE;
  // Applied after the preset and the settings above, because it switches off what the profile
  // forbids: for "baseline" that includes the CABAC and 8x8 transform of "veryfast".
  if (x264_param_apply_profile(&param, profile) < 0) return {};
  x264_t *encoder = x264_encoder_open(&param);
  if (!encoder) return {};
  x264_picture_t picture, out;
  x264_picture_alloc(&picture, X264_CSP_I420, kSize, kSize);
  // The stride may be wider than the picture, so whole rows are filled, padding included: 64 rows
  // of luma, 32 rows for each chroma plane.
  for (int plane = 0; plane < 3; ++plane)
    std::memset(picture.img.plane[plane], 0x60,
                size_t(picture.img.i_stride[plane] * (plane ? kSize / 2 : kSize)));
  picture.i_pts = 0;
  Bytes frame;
  x264_nal_t *nals;
  int count;
  // x264 lays the payloads of one call end to end in memory, so a single copy from the first
  // payload over the summed sizes takes in every unit. A result of 0 (delayed) or below 0 (error)
  // leaves the frame empty.
  if (x264_encoder_encode(encoder, &nals, &count, &picture, &out) > 0)
    frame.assign(
        nals[0].p_payload, nals[0].p_payload + [&] {
          int total = 0;
          for (int i = 0; i < count; ++i) total += nals[i].i_payload;
          return total;
        }());
  x264_picture_clean(&picture);
  // The payloads belong to the encoder, so they must have been copied into frame before it is
  // closed.
  x264_encoder_close(encoder);
  return frame;
}

/* One key frame from x265 in Annex B (VPS, SPS, PPS, SEI, IDR slice), read
 * from fixtures/ (made by tools/gen-x265-fixtures.cpp). */
Bytes x265_key_frame(const char *profile) {
  // Without the variable the path is taken relative to the current directory.
  const gchar *root = g_getenv("KELM_TEST_SOURCE_ROOT");
  g_autofree gchar *name = g_strdup_printf("x265-%s.h265", profile);
  g_autofree gchar *path =
      g_build_filename(root ? root : ".", "tests", "parsers", "fixtures", name, NULL);
  g_autofree gchar *contents = NULL;
  gsize length = 0;
  // A missing fixture gives an empty result, which the tests catch with their ASSERT_FALSE on
  // empty().
  if (!g_file_get_contents(path, &contents, &length, NULL)) return {};
  return Bytes(contents, contents + length);
}

/* Annex B from `from` on, rewritten with 4-byte big-endian lengths. */
Bytes annexb_to_lengths(const Bytes &annexb, size_t from) {
  std::vector<std::pair<size_t, size_t>> units; /* payload start, start-code start */
  for (size_t i = from; i + 3 <= annexb.size(); ++i) {
    if (annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 1) {
      // A zero just before 00 00 01 belongs to a 4-byte start code, not to the unit before. For 00
      // 00 00 01 65 at the start, the match is at i = 1, code is 0 and the payload starts at 4.
      // The test i > from comes first, so nothing before from is read.
      const size_t code = (i > from && annexb[i - 1] == 0) ? i - 1 : i;
      units.emplace_back(i + 3, code);
      i += 2;
    }
  }
  Bytes out;
  for (size_t u = 0; u < units.size(); ++u) {
    const size_t begin = units[u].first;
    // A unit ends where the next start code begins; the last one runs to the end of the data.
    const size_t end = u + 1 < units.size() ? units[u + 1].second : annexb.size();
    const size_t n = end - begin;
    // A unit of 300 bytes gets the prefix 00 00 01 2C. The 4-byte width has to agree with the
    // length size stated in the record.
    out.insert(out.end(), {guint8(n >> 24), guint8(n >> 16), guint8(n >> 8), guint8(n)});
    out.insert(out.end(), annexb.begin() + begin, annexb.begin() + end);
  }
  return out;
}

// Copies the bytes, so the buffer does not depend on the vector. The caller owns the returned
// reference; the tests hand it on to run_parser, where the push consumes it.
GstBuffer *wrap(const Bytes &bytes) {
  GstBuffer *buffer = gst_buffer_new_allocate(NULL, bytes.size(), NULL);
  gst_buffer_fill(buffer, 0, bytes.data(), bytes.size());
  return buffer;
}

/* Runs one buffer through a parser under a harness; returns the caps of its
 * output (NULL when it produced none) and the first error it posted. */
struct ParseResult {
  GstCaps *caps = NULL;
  guint caps_events = 0; /* caps the parser sent */
  std::string error;
  ~ParseResult() { gst_clear_caps(&caps); }
};

void run_parser(const char *element, GstCaps *input_caps, const char *output_caps,
                GstBuffer *buffer, ParseResult *result) {
  GstHarness *h = gst_harness_new(element);
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(h->element, bus);
  gst_harness_set_sink_caps_str(h, output_caps);
  gst_harness_set_src_caps(h, gst_caps_ref(input_caps));
  EXPECT_EQ(gst_harness_push(h, buffer), GST_FLOW_OK);
  gst_harness_push_event(h, gst_event_new_eos());
  if (gst_harness_buffers_in_queue(h) > 0) {
    gst_buffer_unref(gst_harness_pull(h));
    result->caps = gst_pad_get_current_caps(h->sinkpad);
  }
  while (GstEvent *event = gst_harness_try_pull_event(h)) {
    result->caps_events += GST_EVENT_TYPE(event) == GST_EVENT_CAPS;
    gst_event_unref(event);
  }
  if (GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    g_autoptr(GError) err = NULL;
    gst_message_parse_error(msg, &err, NULL);
    result->error = err->message;
    gst_message_unref(msg);
  }
  gst_element_set_bus(h->element, NULL);
  gst_object_unref(bus);
  gst_harness_teardown(h);
}

// A missing field becomes "(none)", as a std::string cannot be built from NULL. Two missing fields
// therefore compare equal, so the tests also check the parser's side against known values where
// they have them.
std::string caps_string(const GstStructure *s, const char *field) {
  const gchar *v = gst_structure_get_string(s, field);
  return v ? v : "(none)";
}

/* H.264 level_idc as h264parse names it (1b aside). */
std::string h264_level_name(guint32 idc) {
  // 41 gives "4.1", 13 gives "1.3" and 30 gives plain "3".
  return idc % 10 ? std::to_string(idc / 10) + "." + std::to_string(idc % 10)
                  : std::to_string(idc / 10);
}
/* H.265 general_level_idc (30 x level) as h265parse names it. */
std::string h265_level_name(guint32 idc) {
  // One minor level is 3 units: 93 leaves 3 after division by 30, so minor is 1 and the name is
  // "3.1"; 60 gives "2".
  const guint32 minor = (idc % 30) / 3;
  return minor ? std::to_string(idc / 30) + "." + std::to_string(minor) : std::to_string(idc / 30);
}

/* The first NAL unit of `type` in Annex B, without its start code. */
Bytes first_unit(const Bytes &annexb, guint type, bool h265) {
  for (size_t i = 0; i + 3 < annexb.size(); ++i) {
    if (annexb[i] != 0 || annexb[i + 1] != 0 || annexb[i + 2] != 1) continue;
    const guint8 header = annexb[i + 3];
    // H.264 keeps the type in the low five bits (0x67 is 7, an SPS), H.265 in the six bits above
    // the lowest (0x42 is 33, an SPS).
    if (guint(h265 ? (header >> 1) & 0x3F : header & 0x1F) != type) continue;
    size_t end = i + 3;
    // Stops at 00 00 00 as well as 00 00 01, which leaves out the extra zero of a 4-byte start
    // code. Emulation prevention keeps both patterns out of the payload.
    while (end + 2 < annexb.size() &&
           !(annexb[end] == 0 && annexb[end + 1] == 0 && annexb[end + 2] <= 1))
      ++end;
    // The loop ran out of bytes without meeting a start code, so this is the last unit and the two
    // bytes it could not test belong to it.
    if (end + 2 >= annexb.size()) end = annexb.size();
    return Bytes(annexb.begin() + i + 3, annexb.begin() + end);
  }
  return {};
}

/* The caps fields that codec_data_h26x_set_caps takes from a record. */
GstCaps *caps_of_record(GstBuffer *record, bool is_h264) {
  // The caps start with a media type and no fields, so what a test reads back was put there from
  // the record.
  GstCaps *caps = gst_caps_new_empty_simple(is_h264 ? "video/x-h264" : "video/x-h265");
  codec_data_h26x_set_caps(record, is_h264, caps);
  return caps;
}

// x264_profile is what the encoder is asked for, caps_profile the name expected from h264parse;
// they differ for baseline. level_idc is ten times the level, so 41 is level 4.1.
struct H264Row {
  const char *name;
  const char *x264_profile;
  int level_idc;
  const char *caps_profile;
};

const H264Row kH264Rows[] = {
    {"Baseline13", "baseline", 13, "constrained-baseline"},
    {"Main30", "main", 30, "main"},
    {"High41", "high", 41, "high"},
};

class H264ParseCheck : public ::testing::TestWithParam<H264Row> {};

TEST_P(H264ParseCheck, AvccAcceptedByH264Parse) {
  const H264Row &row = GetParam();
  const Bytes frame = x264_key_frame(row.x264_profile, row.level_idc);
  ASSERT_FALSE(frame.empty());
  guint32 offset = 0, level = 0;
  g_autoptr(GstBuffer) record =
      codec_data_parse_h26x(frame.data(), frame.size(), TRUE, &offset, &level);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(level, guint32(row.level_idc));

  // With stream-format=avc the parser gets SPS and PPS from codec_data. The buffer pushed below
  // starts at offset, behind the parameter sets, so profile, level and size in the output depend
  // on the record being readable.
  g_autoptr(GstCaps) caps =
      gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "avc", "alignment",
                          G_TYPE_STRING, "au", "codec_data", GST_TYPE_BUFFER, record, NULL);
  ParseResult result;
  run_parser("h264parse", caps, "video/x-h264,stream-format=avc,alignment=au",
             wrap(annexb_to_lengths(frame, offset)), &result);
  EXPECT_EQ(result.error, "");
  ASSERT_NE(result.caps, nullptr);
  const GstStructure *s = gst_caps_get_structure(result.caps, 0);
  EXPECT_EQ(caps_string(s, "profile"), row.caps_profile);
  EXPECT_EQ(caps_string(s, "level"), h264_level_name(guint32(row.level_idc)));
  gint width = 0, height = 0;
  EXPECT_TRUE(gst_structure_get_int(s, "width", &width) &&
              gst_structure_get_int(s, "height", &height));
  // 64 is a whole number of 16x16 macroblocks, so the coded size needs no cropping to give this
  // value.
  EXPECT_EQ(width, kSize);
  EXPECT_EQ(height, kSize);

  /* The caps fields of the record are those h264parse gives. */
  g_autoptr(GstCaps) ours = caps_of_record(record, true);
  const GstStructure *o = gst_caps_get_structure(ours, 0);
  EXPECT_EQ(caps_string(o, "profile"), caps_string(s, "profile"));
  EXPECT_EQ(caps_string(o, "level"), caps_string(s, "level"));

  /* High profiles end with the SPS's chroma format and bit depths. */
  const Bytes unit = first_unit(frame, 7, false);
  GstH264NalUnit nalu = {};
  // The unit is described by hand: its data begins at the header byte, so offset stays 0 and
  // header_bytes tells the parser to skip that one byte.
  nalu.type = GST_H264_NAL_SPS;
  nalu.data = const_cast<guint8 *>(unit.data());
  nalu.size = guint(unit.size());
  nalu.header_bytes = 1;
  GstH264SPS sps;
  ASSERT_EQ(gst_h264_parse_sps(&nalu, &sps), GST_H264_PARSER_OK);
  const Bytes bytes = buffer_bytes(record);
  const bool high = sps.profile_idc == 100;
  if (high) {
    const Bytes tail(bytes.end() - 4, bytes.end());
    // The reserved bits above each field are set to one, so 8-bit 4:2:0 gives FD F8 F8. The
    // closing 00 is the count of SPS extension units.
    EXPECT_EQ(tail,
              Bytes({guint8(0xFC | sps.chroma_format_idc), guint8(0xF8 | sps.bit_depth_luma_minus8),
                     guint8(0xF8 | sps.bit_depth_chroma_minus8), 0x00}));
  }
  /* Without extension the record ends with the PPS. */
  const Bytes pps = first_unit(frame, 8, false);
  // Finds the PPS by counting back from the end, past the four extension bytes if there are any,
  // so the test need not walk the record.
  const size_t pps_end = bytes.size() - (high ? 4 : 0);
  EXPECT_EQ(Bytes(bytes.begin() + pps_end - pps.size(), bytes.begin() + pps_end), pps);
  gst_h264_sps_clear(&sps);
}

INSTANTIATE_TEST_SUITE_P(X264, H264ParseCheck, ::testing::ValuesIn(kH264Rows), row_name<H264Row>);

struct H265Row {
  const char *name;
  const char *x265_profile;
  const char *caps_profile;
};

const H265Row kH265Rows[] = {
    {"Main", "main", "main"},
    /* x265 writes this profile as Main with the intra-only constraint flags. */
    {"MainStillPicture", "mainstillpicture", "main-intra"},
};

class H265ParseCheck : public ::testing::TestWithParam<H265Row> {};

TEST_P(H265ParseCheck, HvccAcceptedByH265Parse) {
  const H265Row &row = GetParam();
  const Bytes frame = x265_key_frame(row.x265_profile);
  ASSERT_FALSE(frame.empty());
  guint32 offset = 0, level = 0;
  g_autoptr(GstBuffer) record =
      codec_data_parse_h26x(frame.data(), frame.size(), FALSE, &offset, &level);
  ASSERT_NE(record, nullptr);
  EXPECT_NE(level, 0u);

  g_autoptr(GstCaps) caps =
      gst_caps_new_simple("video/x-h265", "stream-format", G_TYPE_STRING, "hvc1", "alignment",
                          G_TYPE_STRING, "au", "codec_data", GST_TYPE_BUFFER, record, NULL);
  ParseResult result;
  run_parser("h265parse", caps, "video/x-h265,stream-format=hvc1,alignment=au",
             wrap(annexb_to_lengths(frame, offset)), &result);
  EXPECT_EQ(result.error, "");
  ASSERT_NE(result.caps, nullptr);
  const GstStructure *s = gst_caps_get_structure(result.caps, 0);
  EXPECT_EQ(caps_string(s, "profile"), row.caps_profile);
  EXPECT_EQ(caps_string(s, "level"), h265_level_name(level));
  EXPECT_EQ(caps_string(s, "tier"), "main");
  gint width = 0, height = 0;
  EXPECT_TRUE(gst_structure_get_int(s, "width", &width) &&
              gst_structure_get_int(s, "height", &height));
  EXPECT_EQ(width, kSize);
  EXPECT_EQ(height, kSize);

  g_autoptr(GstCaps) ours = caps_of_record(record, false);
  const GstStructure *o = gst_caps_get_structure(ours, 0);
  for (const char *field : {"profile", "level", "tier"})
    EXPECT_EQ(caps_string(o, field), caps_string(s, field)) << field;
  /* The parser keeps the record as it is and sends its caps once (a record
   * that differs from the one it would write makes it send them again). */
  const GValue *passed = gst_structure_get_value(s, "codec_data");
  ASSERT_NE(passed, nullptr);
  EXPECT_EQ(buffer_bytes(gst_value_get_buffer(passed)), buffer_bytes(record));
  EXPECT_EQ(result.caps_events, 1u);

  /* Chroma format, bit depths and temporal layers as the SPS has them. */
  GstH265Parser *parser = gst_h265_parser_new();
  GstH265NalUnit nalu;
  GstH265SPS sps = {};
  bool parsed = false;
  for (guint pos = 0; gst_h265_parser_identify_nalu(parser, frame.data(), pos, frame.size(),
                                                    &nalu) == GST_H265_PARSER_OK;
       pos = nalu.offset + nalu.size) {
    if (nalu.type == GST_H265_NAL_VPS) {
      GstH265VPS vps;
      gst_h265_parser_parse_vps(parser, &nalu, &vps);
    } else if (nalu.type == GST_H265_NAL_SPS) {
      parsed = gst_h265_parser_parse_sps(parser, &nalu, &sps, TRUE) == GST_H265_PARSER_OK;
      break;
    }
  }
  gst_h265_parser_free(parser);
  ASSERT_TRUE(parsed);
  const Bytes bytes = buffer_bytes(record);
  ASSERT_GT(bytes.size(), 22u);
  EXPECT_EQ(bytes[16], 0xFC | sps.chroma_format_idc);
  EXPECT_EQ(bytes[17], 0xF8 | sps.bit_depth_luma_minus8);
  EXPECT_EQ(bytes[18], 0xF8 | sps.bit_depth_chroma_minus8);
  EXPECT_EQ(bytes[21] >> 3 & 7, sps.max_sub_layers_minus1 + 1);
  EXPECT_EQ(bytes[21] >> 2 & 1, sps.temporal_id_nesting_flag);
  EXPECT_EQ(bytes[21] & 3, 3);
}

INSTANTIATE_TEST_SUITE_P(X265, H265ParseCheck, ::testing::ValuesIn(kH265Rows), row_name<H265Row>);

class Av1ParseCheck : public ::testing::TestWithParam<AomConfig> {};

TEST_P(Av1ParseCheck, FieldsMatchAv1Parse) {
  const Bytes tu = aom_encode_key_frame(GetParam());
  ASSERT_FALSE(tu.empty());
  g_autoptr(GstCaps) ours = gst_caps_new_empty_simple("video/x-av1");
  g_autoptr(GError) error = NULL;
  // Fills ours while it builds the record, so both come from the same pass over the temporal unit.
  g_autoptr(GstBuffer) record = codec_data_parse_av1(tu.data(), tu.size(), ours, &error);
  ASSERT_NE(record, nullptr) << error->message;

  // No codec_data is given here, so av1parse has to take its fields from the stream itself and the
  // comparison stays independent of the record.
  g_autoptr(GstCaps) input =
      gst_caps_from_string("video/x-av1,stream-format=obu-stream,alignment=tu");
  ParseResult result;
  run_parser("av1parse", input, "video/x-av1,stream-format=obu-stream,alignment=tu", wrap(tu),
             &result);
  EXPECT_EQ(result.error, "");
  ASSERT_NE(result.caps, nullptr);
  const GstStructure *theirs = gst_caps_get_structure(result.caps, 0);
  const GstStructure *s = gst_caps_get_structure(ours, 0);
  EXPECT_EQ(caps_string(s, "profile"), caps_string(theirs, "profile"));
  guint depth = 0, their_depth = 0;
  ASSERT_TRUE(gst_structure_get_uint(s, "bit-depth-luma", &depth));
  ASSERT_TRUE(gst_structure_get_uint(theirs, "bit-depth-luma", &their_depth));
  EXPECT_EQ(depth, their_depth);
  // Also held against the encoder's setting, since both sides could agree on a wrong depth.
  EXPECT_EQ(depth, GetParam().bit_depth);
  for (const char *field : {"level", "tier"}) {
    // Compared only if av1parse reports the field; otherwise its side would read "(none)" and fail
    // against a value on ours.
    if (gst_structure_has_field(theirs, field)) {
      EXPECT_EQ(caps_string(s, field), caps_string(theirs, field)) << field;
    }
  }
  g_autofree gchar *text = gst_caps_to_string(result.caps);
  // Stored in the test report, so the full caps can be looked up even when the test passes.
  RecordProperty("av1parse_caps", text);

  /* The fields are the same when taken again from the record alone (as on
   * a renegotiation). */
  g_autoptr(GstCaps) again = gst_caps_new_empty_simple("video/x-av1");
  codec_data_av1_set_caps(record, again);
  EXPECT_TRUE(gst_caps_is_equal(again, ours));
}

/* A key frame with the record's own parameter sets is no change; one of
 * another profile or level is. */
TEST(ParameterSetChange, ComparedByteForByte) {
  const Bytes main30 = x264_key_frame("main", 30), high41 = x264_key_frame("high", 41);
  ASSERT_FALSE(main30.empty());
  ASSERT_FALSE(high41.empty());
  guint32 offset = 0, level = 0;
  g_autoptr(GstBuffer) record =
      codec_data_parse_h26x(main30.data(), main30.size(), TRUE, &offset, &level);
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(codec_data_h26x_changed(record, main30.data(), main30.size(), TRUE));
  EXPECT_TRUE(codec_data_h26x_changed(record, high41.data(), high41.size(), TRUE));
  /* A frame without parameter sets (its slice alone) tells nothing. */
  EXPECT_FALSE(
      codec_data_h26x_changed(record, main30.data() + offset, main30.size() - offset, TRUE));

  const Bytes hevc = x265_key_frame("main"), still = x265_key_frame("mainstillpicture");
  ASSERT_FALSE(hevc.empty());
  ASSERT_FALSE(still.empty());
  g_autoptr(GstBuffer) hvcc =
      codec_data_parse_h26x(hevc.data(), hevc.size(), FALSE, &offset, &level);
  ASSERT_NE(hvcc, nullptr);
  EXPECT_FALSE(codec_data_h26x_changed(hvcc, hevc.data(), hevc.size(), FALSE));
  // Both fixtures show the same flat picture at the same size, so the difference has to be found
  // in the parameter sets.
  EXPECT_TRUE(codec_data_h26x_changed(hvcc, still.data(), still.size(), FALSE));
}

// The lambda supplies the test name suffix. GoogleTest needs these to be unique and made of
// letters, digits and underscores, which binds the names in kAomConfigs.
INSTANTIATE_TEST_SUITE_P(Aom, Av1ParseCheck, ::testing::ValuesIn(kAomConfigs),
                         [](const ::testing::TestParamInfo<AomConfig> &info) {
                           return std::string(info.param.name);
                         });

} /* namespace */
