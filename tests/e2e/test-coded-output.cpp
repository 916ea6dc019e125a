/* Coded output judged by GStreamer's and ffmpeg's own consumers, per codec
 * and stream format in one table: parser and decoder with no warning of
 * theirs, decodebin, byte-stream files written by filesink alone, mp4mux
 * with and without a parser, matroskamux; ffprobe counts as many frames as
 * the element sent.  Then the configuration records, field by field against
 * their own parameter sets, before and after a bit-rate and a frame-rate
 * update; and raw pictures with padded rows through videoconvert. */
#include <gst/codecparsers/gsth264parser.h>
#include <gst/codecparsers/gsth265parser.h>
#include <gst/pbutils/pbutils.h>

#include <glib/gstdio.h>

#include <mutex>

#include "e2e-test.h"

namespace {

constexpr int kFrames = 30;
constexpr int kWidth = 320, kHeight = 240;

struct CodedCase {
  const char *name;
  const char *caps; /* media type and format fields */
  const char *parse;
  const char *decode;
  const char *probe_codec; /* ffprobe's codec_name */
  const char *raw_file;    /* byte-stream: name of the file filesink writes, else NULL */
  bool record_in_caps;     /* avc, hvc1, AV1: the muxers take it without a parser */
};

void PrintTo(const CodedCase &c, std::ostream *os) { *os << c.name; }

const CodedCase kCodedCases[] = {
    {"h264_avc", "video/x-h264,stream-format=avc,alignment=au", "h264parse", "avdec_h264", "h264",
     nullptr, true},
    {"h264_bytestream", "video/x-h264,stream-format=byte-stream,alignment=au", "h264parse",
     "avdec_h264", "h264", "kelm.h264", false},
    {"h265_hvc1", "video/x-h265,stream-format=hvc1,alignment=au", "h265parse", "avdec_h265", "hevc",
     nullptr, true},
    {"h265_bytestream", "video/x-h265,stream-format=byte-stream,alignment=au", "h265parse",
     "avdec_h265", "hevc", "kelm.h265", false},
    {"av1", "video/x-av1", "av1parse", "av1dec", "av1", nullptr, true},
};

std::string source(const CodedCase &c, int frames = kFrames) {
  return "kelmsrc name=src keyframe-interval=10 num-buffers=" + std::to_string(frames) + " ! " +
         c.caps + ",width=" + std::to_string(kWidth) + ",height=" + std::to_string(kHeight) +
         ",framerate=30/1";
}

/* Warnings and errors logged by the consumers named (libav logs through the
 * "libav" category), collected while a test runs. */
constexpr const char *kDecoders[] = {"libav", "videodecoder", "av1dec"};
constexpr const char *kDecodersAndParsers[] = {"libav",     "videodecoder", "av1dec",   "h264parse",
                                               "h265parse", "av1parse",     "baseparse"};

class ConsumerWarnings {
 public:
  template <size_t N>
  explicit ConsumerWarnings(const char *const (&categories)[N])
      : categories_(categories, categories + N) {
    for (const char *name : categories_) gst_debug_set_threshold_for_name(name, GST_LEVEL_WARNING);
    gst_debug_add_log_function(log, this, nullptr);
  }
  ~ConsumerWarnings() { gst_debug_remove_log_function_by_data(this); }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }

 private:
  static void log(GstDebugCategory *category, GstDebugLevel level, const gchar *, const gchar *,
                  gint, GObject *, GstDebugMessage *message, gpointer data) {
    if (level > GST_LEVEL_WARNING) return;
    auto *self = static_cast<ConsumerWarnings *>(data);
    const gchar *name = gst_debug_category_get_name(category);
    for (const char *consumer : self->categories_) {
      if (g_strcmp0(name, consumer) != 0) continue;
      std::lock_guard<std::mutex> guard(self->lock_);
      self->messages_.push_back(std::string(name) + ": " + gst_debug_message_get(message));
    }
  }
  const std::vector<const char *> categories_;
  std::mutex lock_;
  std::vector<std::string> messages_;
};

std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &l : lines) out += l + "\n";
  return out;
}

/* Runs the pipeline to EOS; the buffers that passed the element named
 * "out" are counted.  Bus warnings fail the test. */
void run_to_eos(const std::string &description, size_t *counted) {
  e2e::Pipeline p;
  std::string error;
  ASSERT_TRUE(p.launch(description, error)) << error << "\n" << description;
  std::unique_ptr<e2e::BufferTap> tap;
  if (counted) tap = std::make_unique<e2e::BufferTap>(p.element("out"));
  g_autoptr(GstMessage) end = p.wait_end();
  ASSERT_NE(end, nullptr) << "no EOS: " << description;
  if (GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR) {
    g_autoptr(GError) err = nullptr;
    g_autofree gchar *debug = nullptr;
    gst_message_parse_error(end, &err, &debug);
    FAIL() << err->message << " / " << (debug ? debug : "") << "\n" << description;
  }
  GstBus *bus = gst_element_get_bus(p.get());
  while (GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING)) {
    g_autoptr(GError) err = nullptr;
    gst_message_parse_warning(m, &err, nullptr);
    ADD_FAILURE() << "warning: " << err->message << "\n" << description;
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  if (counted) *counted = tap->count();
  p.stop();
}

void expect_probe(const std::string &path, const CodedCase &c) {
  e2e::ProbeResult probe;
  std::string error;
  ASSERT_TRUE(e2e::ffprobe(path, probe, error)) << error;
  EXPECT_EQ(probe.codec, c.probe_codec) << path;
  EXPECT_EQ(probe.width, kWidth) << path;
  EXPECT_EQ(probe.height, kHeight) << path;
  EXPECT_EQ(probe.frames, kFrames) << path;
}

class CodedOutput : public SimTest, public ::testing::WithParamInterface<CodedCase> {};

TEST_P(CodedOutput, ParserAndDecoderWithoutWarning) {
  const CodedCase &c = GetParam();
  ConsumerWarnings warnings(kDecodersAndParsers);
  size_t decoded = 0;
  ASSERT_NO_FATAL_FAILURE(run_to_eos(
      source(c) + " ! " + c.parse + " ! " + c.decode + " ! identity name=out ! fakesink sync=false",
      &decoded));
  EXPECT_EQ(decoded, size_t(kFrames));
  EXPECT_TRUE(warnings.messages().empty()) << joined(warnings.messages());
}

TEST_P(CodedOutput, Decodebin) {
  const CodedCase &c = GetParam();
  size_t decoded = 0;
  ASSERT_NO_FATAL_FAILURE(
      run_to_eos(source(c) + " ! decodebin ! identity name=out ! fakesink sync=false", &decoded));
  EXPECT_EQ(decoded, size_t(kFrames));
}

/* The file muxers and filesink write, read back by ffprobe. */
TEST_P(CodedOutput, FilesHoldEveryFrame) {
  const CodedCase &c = GetParam();
  e2e::TempDir dir;
  struct Recording {
    std::string chain, file;
  };
  std::vector<Recording> recordings = {
      {std::string(c.parse) + " ! mp4mux", "parsed.mp4"},
      {std::string(c.parse) + " ! matroskamux", "parsed.mkv"},
  };
  if (c.record_in_caps) recordings.push_back({"mp4mux", "direct.mp4"});
  if (c.raw_file) recordings.push_back({"", c.raw_file});
  for (const Recording &r : recordings) {
    SCOPED_TRACE(r.file);
    const std::string path = dir.file(r.file);
    ASSERT_NO_FATAL_FAILURE(run_to_eos(source(c) + " ! " +
                                           (r.chain.empty() ? "" : r.chain + " ! ") +
                                           "filesink buffer-mode=unbuffered location=" + path,
                                       nullptr));
    expect_probe(path, c);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CodedOutput, ::testing::ValuesIn(kCodedCases),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Records before and after updates ------------------------------------- */

/* The caps the element sent, as they went. */
class CapsLog {
 public:
  explicit CapsLog(GstElement *element) : pad_(gst_element_get_static_pad(element, "src")) {
    id_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, probe, this, nullptr);
  }
  ~CapsLog() {
    gst_pad_remove_probe(pad_, id_);
    gst_object_unref(pad_);
    for (GstCaps *c : caps_) gst_caps_unref(c);
  }
  std::vector<GstCaps *> caps() {
    std::lock_guard<std::mutex> guard(lock_);
    return caps_;
  }

 private:
  static GstPadProbeReturn probe(GstPad *, GstPadProbeInfo *info, gpointer data) {
    GstEvent *e = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(e) == GST_EVENT_CAPS) {
      GstCaps *caps;
      gst_event_parse_caps(e, &caps);
      auto *self = static_cast<CapsLog *>(data);
      std::lock_guard<std::mutex> guard(self->lock_);
      self->caps_.push_back(gst_caps_ref(caps));
    }
    return GST_PAD_PROBE_OK;
  }
  GstPad *pad_;
  gulong id_;
  std::mutex lock_;
  std::vector<GstCaps *> caps_;
};

std::string caps_field(const GstStructure *s, const char *field) {
  const gchar *v = gst_structure_get_string(s, field);
  return v ? v : "(none)";
}

/* avcC / hvcC checked field by field against the SPS (and VPS) it holds,
 * parsed by GStreamer's codec parsers; the caps' profile and level are
 * those pbutils reads from that SPS. */
void expect_record_matches_its_parameter_sets(const GstStructure *s, bool h264) {
  const GValue *value = gst_structure_get_value(s, "codec_data");
  ASSERT_NE(value, nullptr);
  GstBuffer *record = gst_value_get_buffer(value);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(record, &map, GST_MAP_READ));
  g_autoptr(GstCaps) expected = gst_caps_new_empty_simple(h264 ? "video/x-h264" : "video/x-h265");
  if (h264) {
    GstH264NalParser *parser = gst_h264_nal_parser_new();
    GstH264DecoderConfigRecord *config = nullptr;
    ASSERT_EQ(gst_h264_parser_parse_decoder_config_record(parser, map.data, map.size, &config),
              GST_H264_PARSER_OK);
    ASSERT_GE(config->sps->len, 1u);
    GstH264NalUnit *nalu = &g_array_index(config->sps, GstH264NalUnit, 0);
    GstH264SPS sps;
    ASSERT_EQ(gst_h264_parse_sps(nalu, &sps), GST_H264_PARSER_OK);
    EXPECT_EQ(config->profile_indication, sps.profile_idc);
    EXPECT_EQ(config->level_indication, sps.level_idc);
    if (config->chroma_format_present) {
      EXPECT_EQ(config->chroma_format, sps.chroma_format_idc);
      EXPECT_EQ(config->bit_depth_luma_minus8, sps.bit_depth_luma_minus8);
      EXPECT_EQ(config->bit_depth_chroma_minus8, sps.bit_depth_chroma_minus8);
    } else {
      EXPECT_NE(sps.profile_idc, 100) << "High profile record without chroma format";
    }
    gst_codec_utils_h264_caps_set_level_and_profile(expected, nalu->data + nalu->offset + 1,
                                                    nalu->size - 1);
    gst_h264_sps_clear(&sps);
    gst_h264_decoder_config_record_free(config);
    gst_h264_nal_parser_free(parser);
  } else {
    /* GStreamer 1.22 has no hvcC reader: the arrays are walked here. */
    GstH265Parser *parser = gst_h265_parser_new();
    ASSERT_GT(map.size, 23u);
    const guint8 *r = map.data;
    GstH265SPS sps = {};
    bool have_sps = false;
    gsize at = 23;
    for (guint a = 0; a < r[22] && at + 3 <= map.size; ++a) {
      const guint type = r[at] & 0x3F, count = guint(r[at + 1]) << 8 | r[at + 2];
      at += 3;
      for (guint n = 0; n < count && at + 2 <= map.size; ++n) {
        const gsize length = gsize(r[at]) << 8 | r[at + 1];
        at += 2;
        ASSERT_LE(at + length, map.size);
        GstH265NalUnit nalu = {};
        nalu.type = GstH265NalUnitType(type);
        nalu.data = const_cast<guint8 *>(r + at);
        nalu.size = guint(length);
        nalu.header_bytes = 2;
        nalu.temporal_id_plus1 = 1;
        if (type == GST_H265_NAL_VPS) {
          GstH265VPS vps;
          gst_h265_parser_parse_vps(parser, &nalu, &vps);
        } else if (type == GST_H265_NAL_SPS && !have_sps) {
          have_sps = gst_h265_parser_parse_sps(parser, &nalu, &sps, TRUE) == GST_H265_PARSER_OK;
        }
        at += length;
      }
    }
    EXPECT_EQ(at, map.size) << "arrays and record size disagree";
    ASSERT_TRUE(have_sps);
    EXPECT_EQ(r[1] & 0x1F, sps.profile_tier_level.profile_idc);
    EXPECT_EQ(r[1] >> 5 & 1, sps.profile_tier_level.tier_flag);
    EXPECT_EQ(r[12], sps.profile_tier_level.level_idc);
    EXPECT_EQ(r[16] & 3, sps.chroma_format_idc);
    EXPECT_EQ(r[17] & 7, sps.bit_depth_luma_minus8);
    EXPECT_EQ(r[18] & 7, sps.bit_depth_chroma_minus8);
    EXPECT_EQ(r[21] >> 3 & 7, sps.max_sub_layers_minus1 + 1);
    EXPECT_EQ(r[21] >> 2 & 1, sps.temporal_id_nesting_flag);
    EXPECT_EQ(r[21] & 3, 3); /* 4-byte lengths */
    gst_h265_parser_free(parser);
    gst_codec_utils_h265_caps_set_level_tier_and_profile(expected, map.data + 1, 12);
  }
  gst_buffer_unmap(record, &map);
  const GstStructure *e = gst_caps_get_structure(expected, 0);
  for (const char *field : {"profile", "level", "tier"}) {
    if (gst_structure_has_field(e, field)) {
      EXPECT_EQ(caps_field(s, field), caps_field(e, field)) << field;
    }
  }
}

class RecordUpdates : public SimTest, public ::testing::WithParamInterface<CodedCase> {};

/* A running stream that is not shared gets a new bit rate and then a new
 * frame rate; each caps event carries a record true to its parameter sets,
 * the last one the new frame rate with the record and its fields, and the
 * decoder takes every frame. */
TEST_P(RecordUpdates, RecordsFollowTheParameterSets) {
  const CodedCase &c = GetParam();
  /* Decoders only: av1parse starts over on the new caps and skips the
   * delta units up to the next key frame ("Fail to detect the stream
   * format for TU"); the decoder then takes up from that key frame. */
  ConsumerWarnings warnings(kDecoders);
  e2e::Pipeline p;
  std::string error;
  const std::string description = e2e::decoding_pipeline(
      "kelmsrc name=src is-shared-stream=false keyframe-interval=5 bitrate-mode=mbr "
      "bitrate-max=300",
      "capsfilter name=caps caps=\"" + std::string(c.caps) +
          ",width=320,height=240,framerate=30/1\"",
      c.parse, c.decode);
  ASSERT_TRUE(p.launch(description, error)) << error << "\n" << description;
  CapsLog log(p.element("src"));
  std::vector<e2e::Picture> pictures;
  ASSERT_TRUE(e2e::pull_pictures(p, 10, pictures, error)) << error;

  GstStructure *update =
      gst_structure_new("UpdateStreamSettings", "videomaxbitrate", G_TYPE_INT, 6000, nullptr);
  ASSERT_TRUE(gst_element_send_event(p.element("sink"),
                                     gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, update)));
  ASSERT_TRUE(e2e::pull_pictures(p, 10, pictures, error)) << error;
  g_autoptr(GstCaps) slower =
      gst_caps_from_string((std::string(c.caps) + ",width=320,height=240,framerate=15/1").c_str());
  g_object_set(p.element("caps"), "caps", slower, nullptr);
  ASSERT_TRUE(e2e::pull_pictures(p, 10, pictures, error)) << error;

  const std::vector<GstCaps *> sent = log.caps();
  ASSERT_FALSE(sent.empty());
  const bool h26x = !g_str_has_prefix(c.caps, "video/x-av1");
  for (GstCaps *caps : sent) {
    g_autofree gchar *text = gst_caps_to_string(caps);
    SCOPED_TRACE(text);
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    if (!gst_structure_has_field(s, "codec_data")) continue;
    if (h26x) expect_record_matches_its_parameter_sets(s, g_str_has_prefix(c.caps, "video/x-h264"));
  }
  const GstStructure *last = gst_caps_get_structure(sent.back(), 0);
  gint fps_n = 0, fps_d = 0;
  EXPECT_TRUE(gst_structure_get_fraction(last, "framerate", &fps_n, &fps_d));
  EXPECT_EQ(fps_n * 1, 15 * fps_d);
  EXPECT_TRUE(gst_structure_has_field(last, "codec_data"));
  for (const char *field :
       h26x ? std::vector<const char *>{"profile", "level"}
            : std::vector<const char *>{"profile", "level", "tier", "bit-depth-luma"})
    EXPECT_TRUE(gst_structure_has_field(last, field)) << field;
  EXPECT_TRUE(warnings.messages().empty()) << joined(warnings.messages());
}

const CodedCase kRecordCases[] = {kCodedCases[0], kCodedCases[2], kCodedCases[4]};

INSTANTIATE_TEST_SUITE_P(Formats, RecordUpdates, ::testing::ValuesIn(kRecordCases),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Raw pictures with padded rows ----------------------------------------- */

/* The camera's raw rows are 64 bytes longer than the picture. */
class PaddedRows : public SimTest, public ::testing::WithParamInterface<const char *> {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(kelm_sim_load_scenario(R"({"channels": [{"number": 1, "raw_stride_padding": 64}]})",
                                       &error))
        << error->message;
  }
};

/* videoconvert follows the video meta and the frame counter reads back in
 * order. */
TEST_P(PaddedRows, VideoconvertFollowsTheStride) {
  e2e::Pipeline p;
  std::string error;
  const std::string description = e2e::decoding_pipeline(
      "kelmsrc num-buffers=10",
      std::string("video/x-raw,format=") + GetParam() + ",width=320,height=240,framerate=30/1", "",
      "");
  ASSERT_TRUE(p.launch(description, error)) << error << "\n" << description;
  std::vector<e2e::Picture> pictures;
  ASSERT_TRUE(e2e::pull_pictures(p, 10, pictures, error)) << error;
  for (const auto &picture : pictures) {
    EXPECT_EQ(picture.width, 320);
    EXPECT_EQ(picture.height, 240);
  }
  EXPECT_TRUE(e2e::in_order(pictures)) << "frame numbers: " << e2e::numbers_of(pictures);
}

/* filesink reads no video meta: the file holds the pictures row by row at
 * their own width, as a raw video file must. */
TEST_P(PaddedRows, FilesinkGetsTightRows) {
  e2e::TempDir dir;
  const std::string path = dir.file("kelm.yuv");
  ASSERT_NO_FATAL_FAILURE(
      run_to_eos("kelmsrc num-buffers=5 ! video/x-raw,format=" + std::string(GetParam()) +
                     ",width=320,height=240,framerate=30/1 ! "
                     "filesink buffer-mode=unbuffered location=" +
                     path,
                 nullptr));
  GStatBuf st;
  ASSERT_EQ(g_stat(path.c_str(), &st), 0);
  const bool gray = g_str_equal(GetParam(), "GRAY8");
  EXPECT_EQ(gsize(st.st_size), gsize(5 * 320 * 240 * (gray ? 2 : 3) / 2));
}

INSTANTIATE_TEST_SUITE_P(Formats, PaddedRows, ::testing::Values("NV12", "GRAY8"));

} /* namespace */
