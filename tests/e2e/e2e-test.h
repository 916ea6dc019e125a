/* Helpers of the end-to-end tests: kelmsrc over the simulated camera's
 * generated (paced, really encoded) source, in pipelines built from
 * Debian's own parsers, decoders and muxers.  Every wait is bounded. */
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "test-common.h"

namespace e2e {

/* Upper bound of every single wait: one sample, one bus message. */
constexpr GstClockTime kWait = 20 * GST_SECOND;

/* A gst_parse_launch pipeline, taken to NULL and released on destruction.
 * The application end, when there is one, is an appsink named "sink". */
class Pipeline {
 public:
  Pipeline() = default;
  Pipeline(const Pipeline &) = delete;
  Pipeline &operator=(const Pipeline &) = delete;
  ~Pipeline() { stop(); }

  /* Builds and starts the pipeline; false with `error` on failure. */
  bool launch(const std::string &description, std::string &error);
  void stop();
  /* The named element (the pipeline keeps it; no reference is returned). */
  GstElement *element(const char *name) const;
  /* The next sample of "sink", or null after kWait / at EOS. */
  GstSample *pull() const;
  /* The first ERROR or EOS message on the bus within kWait, or null. */
  GstMessage *wait_end() const;
  GstElement *get() const { return pipeline_; }

 private:
  GstElement *pipeline_ = nullptr;
};

/* The formats with the Debian elements that parse and decode them. */
struct Codec {
  const char *caps;   /* media type and format fields, without size and rate */
  const char *parse;  /* parser, "" for raw */
  const char *decode; /* decoder, "" for raw */
};
constexpr Codec kH264{"video/x-h264,stream-format=avc,alignment=au", "h264parse", "avdec_h264"};
constexpr Codec kH265{"video/x-h265,stream-format=hvc1,alignment=au", "h265parse", "avdec_h265"};
constexpr Codec kAv1{"video/x-av1", "av1parse", "av1dec"};
constexpr Codec kJpeg{"image/jpeg", "jpegparse", "jpegdec"};
constexpr Codec kNv12{"video/x-raw,format=NV12", "", ""};
constexpr Codec kGray8{"video/x-raw,format=GRAY8", "", ""};

/* "<source> ! <caps> ! <parse> ! identity name=feed ! <decode> ! videoconvert
 * ! I420 ! appsink name=sink": what reaches the decoder passes "feed". */
std::string decoding_pipeline(const std::string &source, const std::string &caps, const char *parse,
                              const char *decode);

/* What a test reads from one decoded picture (the appsink caps are always
 * video/x-raw,format=I420). */
struct Picture {
  int width = 0, height = 0;
  int64_t number = -1; /* the scene's frame number, -1 when unreadable */
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  int fps_n = 0, fps_d = 1;
};
/* False when the sample is not a mappable I420 picture. */
bool read_picture(GstSample *sample, Picture &out);

/* Pulls n pictures from "sink" into `out`; false with `error` when one does
 * not come or cannot be read. */
bool pull_pictures(const Pipeline &p, int n, std::vector<Picture> &out, std::string &error);

/* Text for a failure message: the pictures' frame numbers in order. */
std::string numbers_of(const std::vector<Picture> &pictures);
/* True when the pictures show the frames in the order the camera made them:
 * numbers never go back, and the numbers skipped add up to at most
 * `camera_drops` (frames the camera dropped because its buffers were all
 * held: a pipeline slow for a moment, as under a sanitizer, makes a live
 * camera do that).  With `max_irregular`, that many pictures may be
 * unreadable or repeat their predecessor, for coding so coarse that a
 * counter can blur away or the encoder repeats a picture. */
bool in_order(const std::vector<Picture> &pictures, size_t camera_drops, size_t max_irregular = 0);
/* in_order with the drops the camera counted since the test began. */
bool in_order(const std::vector<Picture> &pictures);

/* One buffer as it reached a pad: the delta flag and the size. */
struct SeenBuffer {
  bool delta = false;
  gsize size = 0;
  bool has_parameter_set = false; /* see BufferTap::parameter_set_nal */
};

/* Records every buffer that passes the src pad of an element, on the
 * streaming thread; readable from the test thread at any time. */
class BufferTap {
 public:
  /* With `parameter_set_nal` >= 0, buffers are also searched (as Annex B
   * byte-stream) for a NAL unit of that type; `h265` selects the NAL
   * header layout. */
  BufferTap(GstElement *element, int parameter_set_nal = -1, bool h265 = false);
  ~BufferTap();
  BufferTap(const BufferTap &) = delete;
  BufferTap &operator=(const BufferTap &) = delete;

  std::vector<SeenBuffer> seen() const;
  size_t count() const;

 private:
  static GstPadProbeReturn probe(GstPad *pad, GstPadProbeInfo *info, gpointer self);
  GstPad *pad_;
  gulong id_;
  int nal_;
  bool h265_;
  mutable std::mutex lock_;
  std::vector<SeenBuffer> seen_; /* guarded by lock_ */
};

/* Mean size of the delta buffers in seen[from, to). */
double mean_delta_size(const std::vector<SeenBuffer> &seen, size_t from, size_t to);
/* Median of the PTS differences of consecutive pictures in [from, to). */
GstClockTime median_spacing(const std::vector<Picture> &pictures, size_t from, size_t to);

/* What ffprobe (Debian's ffmpeg) says of the first video stream of a file. */
struct ProbeResult {
  std::string codec; /* codec_name */
  int width = 0, height = 0;
  int frames = -1; /* nb_read_frames (-count_frames) */
};
/* Runs ffprobe with a time limit; false with `error` on failure. */
bool ffprobe(const std::string &path, ProbeResult &out, std::string &error);

/* A fresh directory, removed with its files on destruction. */
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string file(const std::string &name) const;

 private:
  std::string path_;
};

} /* namespace e2e */
