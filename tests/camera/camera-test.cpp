/*
 * Codes rendered scene pictures, takes the coded bytes apart and decodes them through GStreamer,
 * so that tests can judge both the stream and the picture. encode_run flattens the per-picture
 * lists of encode_units; the byte walkers or decode then take the coded bytes, and patch_mean and
 * corner_class measure the luma that decode returns. No state is kept between calls: each coding
 * run makes its own encoder and each decode its own pipeline. GStreamer must be initialised before
 * decode is called.
 */
#include "camera-test.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <memory>

#include "kelm.h"

namespace camtest {

PictureConfig config(uint32_t format, int width, int height) {
  PictureConfig cfg;
  cfg.format = format;
  cfg.width = width;
  cfg.height = height;
  return cfg;
}

std::vector<std::vector<EncodedFrame>> encode_units(const PictureConfig &cfg, int count,
                                                    const std::set<int> &force_key) {
  std::vector<std::vector<EncodedFrame>> units;
  std::string error;
  auto enc = kelmsim::make_encoder(cfg, error);
  EXPECT_TRUE(enc) << error;
  // EXPECT does not leave the function, and ASSERT cannot be used where a value is returned, so
  // failure is handled by hand: callers get fewer units than count and must check the size before
  // indexing.
  if (!enc) return units;
  kelmsim::Picture pic;
  for (int i = 0; i < count; ++i) {
    kelmsim::scene_render(cfg, uint64_t(i), pic);
    std::vector<EncodedFrame> frames;
    const bool ok = enc->encode(pic, force_key.count(i) > 0, frames, error);
    EXPECT_TRUE(ok) << "picture " << i << ": " << error;
    if (!ok) break;
    units.push_back(std::move(frames));
  }
  return units;
}

std::vector<EncodedFrame> encode_run(const PictureConfig &cfg, int count,
                                     const std::set<int> &force_key) {
  std::vector<EncodedFrame> all;
  for (auto &unit : encode_units(cfg, count, force_key))
    for (auto &f : unit) all.push_back(std::move(f));
  return all;
}

std::vector<uint8_t> concat(const std::vector<EncodedFrame> &frames) {
  std::vector<uint8_t> out;
  for (const auto &f : frames)
    for (const auto &c : f.chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

size_t coded_size(const EncodedFrame &frame) {
  size_t n = 0;
  for (const auto &c : frame.chunks) n += c.size();
  return n;
}

static bool is_4byte_start(const uint8_t *p, size_t left) {
  return left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// Each start code found closes the unit before it. For 00 00 00 01 09 00 00 00 01 41 the match at
// 5 gives {0, 5} and the tail gives {5, 5}. A 3-byte start code does not split and stays inside
// its unit.
std::vector<StartCodeUnit> split_4byte(const uint8_t *data, size_t size) {
  std::vector<StartCodeUnit> units;
  if (!is_4byte_start(data, size)) return units;
  size_t start = 0;
  for (size_t i = 4; i + 4 <= size; ++i) {
    if (is_4byte_start(data + i, size - i)) {
      units.push_back({start, i - start});
      start = i;
    }
  }
  units.push_back({start, size - start});
  return units;
}

size_t count_start_codes(const uint8_t *data, size_t size) {
  size_t n = 0;
  // Adding to i rather than subtracting from size keeps inputs shorter than three bytes from
  // wrapping. A 4-byte start code counts once, at its second byte.
  for (size_t i = 0; i + 3 <= size; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) ++n;
  return n;
}

std::vector<uint8_t> unescape(const uint8_t *data, size_t size) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    // The zero count restarts after a dropped 3, so 00 00 03 00 00 03 01 gives 00 00 00 00 01.
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(data[i]);
    zeros = data[i] ? 0 : zeros + 1;
  }
  return out;
}

bool walk_obus(const std::vector<uint8_t> &bytes, std::vector<Obu> &obus) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    const uint8_t header = bytes[pos];
    if (!(header & 0x02)) return false; /* obu_has_size_field */
    size_t p = pos + 1 + ((header & 0x04) ? 1 : 0);
    uint64_t payload = 0;
    // The size is LEB128, low seven bits first: 96 01 gives 0x16 + (1 << 7) = 150. Stopping after
    // eight bytes keeps payload below 2^56, so the sum checked below cannot wrap.
    for (int i = 0;; ++i) {
      if (p >= bytes.size() || i == 8) return false;
      payload |= uint64_t(bytes[p] & 0x7f) << (7 * i);
      if (!(bytes[p++] & 0x80)) break;
    }
    if (p + payload > bytes.size()) return false;
    obus.push_back({unsigned(header >> 3) & 0x0f, pos, size_t(p + payload - pos)});
    pos = size_t(p + payload);
  }
  return true;
}

namespace {

struct PipelineUnref {
  // An element must be in the NULL state before its last reference goes; setting it also stops the
  // streaming threads.
  void operator()(GstElement *e) const {
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(e);
  }
};

// decode looks the elements up by these names, and JPEG has no parse element. sync=false hands
// pictures over as soon as they are decoded instead of at their timestamps.
const char *pipeline_for(uint32_t format) {
  switch (format) {
    case KELM_FORMAT_H264:
      return "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,"
             "alignment=au ! h264parse name=parse ! avdec_h264 ! appsink name=sink sync=false";
    case KELM_FORMAT_H265:
      return "appsrc name=src format=time caps=video/x-h265,stream-format=byte-stream,"
             "alignment=au ! h265parse name=parse ! avdec_h265 ! appsink name=sink sync=false";
    case KELM_FORMAT_AV1:
      return "appsrc name=src format=time caps=video/x-av1,stream-format=obu-stream,"
             "alignment=tu ! av1parse name=parse ! av1dec ! appsink name=sink sync=false";
    case KELM_FORMAT_JPEG:
      return "appsrc name=src format=time caps=image/jpeg,framerate=30/1 ! jpegdec ! "
             "appsink name=sink sync=false";
    default: return nullptr;
  }
}

} /* namespace */

bool decode(uint32_t format, const std::vector<std::vector<uint8_t>> &units,
            std::vector<DecodedPicture> &out, std::string &error, std::string *parsed_colorimetry) {
  const char *description = pipeline_for(format);
  if (!description) {
    error = "no decoder for the format";
    return false;
  }
  GError *gerror = nullptr;
  std::unique_ptr<GstElement, PipelineUnref> pipeline(gst_parse_launch(description, &gerror));
  // gst_parse_launch can return an element and still set the error, so both are tested; the
  // unique_ptr releases a partly built pipeline.
  if (!pipeline || gerror) {
    error = gerror ? gerror->message : "cannot build the pipeline";
    g_clear_error(&gerror);
    return false;
  }
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline.get()), "src");
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink");
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  for (size_t i = 0; i < units.size(); ++i) {
    GstBuffer *buf = gst_buffer_new_memdup(units[i].data(), units[i].size());
    // Multiplying before dividing keeps rounding from adding up: unit 3 lands at exactly 100 ms.
    GST_BUFFER_PTS(buf) = GST_BUFFER_DTS(buf) = i * GST_SECOND / 30;
    GST_BUFFER_DURATION(buf) = GST_SECOND / 30;
    // The push takes over the buffer's reference, so it is not released here.
    gst_app_src_push_buffer(GST_APP_SRC(src), buf);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus *bus = gst_element_get_bus(pipeline.get());
  for (;;) {
    /* Wait as long as the pipeline works; stop at the end or on an error. */
    GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND);
    // No sample means end of stream, an error or just a second without output; only the first two
    // end the loop.
    if (!sample) {
      if (gst_app_sink_is_eos(GST_APP_SINK(sink))) break;
      GstMessage *msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
      if (msg) {
        gst_message_parse_error(msg, &gerror, nullptr);
        error = gerror ? gerror->message : "pipeline error";
        g_clear_error(&gerror);
        gst_message_unref(msg);
        break;
      }
      continue;
    }
    GstVideoInfo info;
    GstVideoFrame frame;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      DecodedPicture pic;
      gchar *colorimetry = gst_video_colorimetry_to_string(&info.colorimetry);
      pic.colorimetry = colorimetry ? colorimetry : "";
      g_free(colorimetry);
      pic.width = GST_VIDEO_FRAME_WIDTH(&frame);
      pic.height = GST_VIDEO_FRAME_HEIGHT(&frame);
      const auto *y = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
      const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
      // Copy row by row because the stride may exceed the width: with width 4 and stride 8, bytes
      // 0 to 3 and 8 to 11 are kept.
      for (int r = 0; r < pic.height; ++r)
        pic.luma.insert(pic.luma.end(), y + size_t(r) * stride, y + size_t(r) * stride + pic.width);
      gst_video_frame_unmap(&frame);
      out.push_back(std::move(pic));
    }
    gst_sample_unref(sample);
  }
  // Read the caps before returning: the deleter then shuts the pipeline down, and its pads lose
  // their caps.
  if (parsed_colorimetry) {
    parsed_colorimetry->clear();
    if (GstElement *parse = gst_bin_get_by_name(GST_BIN(pipeline.get()), "parse")) {
      GstPad *pad = gst_element_get_static_pad(parse, "src");
      if (GstCaps *caps = gst_pad_get_current_caps(pad)) {
        if (const gchar *c =
                gst_structure_get_string(gst_caps_get_structure(caps, 0), "colorimetry"))
          *parsed_colorimetry = c;
        gst_caps_unref(caps);
      }
      gst_object_unref(pad);
      gst_object_unref(parse);
    }
  }
  gst_object_unref(bus);
  gst_object_unref(src);
  gst_object_unref(sink);
  // Success is judged by error alone and decode never clears it, so the string must be empty on
  // entry.
  return error.empty();
}

double patch_mean(const DecodedPicture &pic, int x, int y, int side) {
  double sum = 0;
  for (int r = 0; r < side; ++r)
    for (int c = 0; c < side; ++c) sum += pic.luma[size_t(y + r) * pic.width + x + c];
  return sum / (side * side);
}

char corner_class(const DecodedPicture &pic, int corner) {
  constexpr int kSide = 8, kInset = 4;
  // Bit 0 of corner picks the right side and bit 1 the bottom: corner 3 of a 320x240 picture is
  // the patch at (308, 228).
  const int x = (corner & 1) ? pic.width - kInset - kSide : kInset;
  const int y = (corner & 2) ? pic.height - kInset - kSide : kInset;
  const double mean = patch_mean(pic, x, y, kSide);
  return mean > 215 ? 'W' : mean < 36 ? 'B' : '-';
}

} /* namespace camtest */
