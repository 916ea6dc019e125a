/* What the performance programs share: the frame sizes and formats they
 * measure, the replay scenario of the simulated camera, and real encoder
 * frames taken from it. */
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

#include "kelm-sim.h"

namespace perf {

/* Frame sizes: coded frames are padded up to `bytes`; raw NV12 pictures get
 * it (about) from their geometry. */
struct FrameSize {
  const char *name;
  gsize bytes;
  int raw_width, raw_height; /* NV12: width * height * 3 / 2 bytes */
};
constexpr FrameSize kSizes[] = {
    {"4 KiB", 4096, 64, 42},        /* 4032 bytes */
    {"256 KiB", 262144, 512, 342},  /* 262656 bytes */
    {"4 MiB", 4194304, 2048, 1366}, /* 4196352 bytes */
};
constexpr int kSmallest = 0, kLargest = 2;

/* Geometry of the coded frames before padding: small enough that every
 * frame is below the smallest size. */
constexpr int kCodedWidth = 160, kCodedHeight = 90;

/* The channel every program streams from: one replay channel whose sizes
 * cover the largest raw picture. */
inline std::string replay_scenario(gsize frame_size, bool paced, guint channels = 1) {
  std::string list;
  for (guint n = 1; n <= channels; ++n) {
    if (n > 1) list += ", ";
    list += "{\"number\": " + std::to_string(n) +
            ", \"source\": \"replay\", \"resolutions\": [\"2048x1366\"], \"pool_size\": 5,"
            " \"replay\": {\"frame_size\": " +
            std::to_string(frame_size) + ", \"paced\": " + (paced ? "true" : "false") + "}}";
  }
  /* The element asks for the input of its channel's number. */
  std::string inputs;
  for (guint n = 1; n <= channels; ++n)
    inputs += (n > 1 ? ", {\"number\": " : "{\"number\": ") + std::to_string(n) + "}";
  return "{\"channels\": [" + list + "], \"inputs\": [" + inputs + "]}";
}

inline bool load_scenario(const std::string &json) {
  g_autoptr(GError) error = nullptr;
  if (kelm_sim_load_scenario(json.c_str(), &error)) return true;
  g_printerr("scenario refused: %s\n", error->message);
  return false;
}

/* One frame as the camera hands it out: its type, header size and chunks. */
struct Frame {
  guint32 type = 0;
  gint32 header_size = -1;
  std::vector<std::vector<guint8>> chunks;
  gsize size() const {
    gsize n = 0;
    for (const auto &c : chunks) n += c.size();
    return n;
  }
};

/* The first `count` frames of a replay stream (copied out), of the format
 * at the geometry, with "sign" and the GOP length given; empty on failure. */
inline std::vector<Frame> replay_frames(guint32 format, int width, int height, gsize frame_size,
                                        guint count, bool sign = true, guint gop_length = 1) {
  std::vector<Frame> frames;
  kelm_sim_reset();
  if (!load_scenario(replay_scenario(frame_size, false))) return frames;
  g_autoptr(KelmMap) settings = kelm_map_new();
  kelm_map_set_uint32(settings, "channel", 1);
  kelm_map_set_uint32(settings, "format", format);
  kelm_map_set_uint32(settings, "width", guint32(width));
  kelm_map_set_uint32(settings, "height", guint32(height));
  kelm_map_set_uint32(settings, "gop_length", gop_length);
  kelm_map_set_boolean(settings, "sign", sign);
  g_autoptr(GError) error = nullptr;
  g_autoptr(KelmStream) stream = kelm_stream_new(settings, nullptr, &error);
  if (!stream || !kelm_stream_start(stream, &error)) {
    g_printerr("replay stream: %s\n", error ? error->message : "?");
    return frames;
  }
  while (frames.size() < count) {
    KelmBuffer *buffer = kelm_stream_get_buffer(stream, nullptr); /* unpaced: always ready */
    if (!buffer) break;
    KelmFrame *frame = kelm_buffer_get_frame(buffer);
    Frame f;
    f.type = kelm_frame_get_frame_type(frame);
    f.header_size = kelm_frame_get_header_size(frame);
    for (KelmChunk c; (c = kelm_frame_take_chunk(frame, nullptr)).size;)
      f.chunks.emplace_back(c.data, c.data + c.size);
    frames.push_back(std::move(f));
    kelm_stream_buffer_unref(stream, &buffer, nullptr);
  }
  return frames;
}

} /* namespace perf */
