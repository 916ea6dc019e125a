/* Downstream that holds the element's buffers.  The camera has a handful of
 * buffers per stream and the element wraps them without copying, so a sink
 * that collects buffers (filesink's 64 KiB, a muxer's look-ahead,
 * splitmuxsink's whole GOP, fakesink's last sample, an application or a
 * queue holding them) would leave the camera none to capture into.  Each row
 * runs one such pipeline under a watchdog, with scripted frames or the
 * camera's own encoders, and checks that every frame arrives (file sizes, packet counts, samples), that every library buffer
 * goes back exactly once, and how many frames stayed zero-copy. */
#include <glib/gstdio.h>
#include <gst/app/gstappsink.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "reliability-test.h"

namespace {

/* What reaches the element's source pad: buffers, bytes, and buffers whose
 * memories all lie in the camera's own buffers (zero copy). */
class SourceTally {
 public:
  explicit SourceTally(GstPad *pad) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, this, nullptr);
  }
  guint buffers() const { return buffers_; }
  guint64 bytes() const { return bytes_; }
  guint in_camera() const { return in_camera_; }
  /* Frames the camera had dropped when the last buffer left (after it, a
   * paced camera drops what nobody takes any more). */
  guint dropped() const { return dropped_; }
  void expect(guint buffers) { expected_ = buffers; }

 private:
  static GstPadProbeReturn on_buffer(GstPad *, GstPadProbeInfo *info, gpointer data) {
    auto *self = static_cast<SourceTally *>(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    bool camera = true;
    for (guint i = 0; i < gst_buffer_n_memory(buffer); i++) {
      GstMemory *memory = gst_buffer_peek_memory(buffer, i);
      GstMapInfo map;
      if (!gst_memory_map(memory, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
      camera = camera && kelm_sim_find_pool_buffer(map.data, nullptr, nullptr, nullptr);
      gst_memory_unmap(memory, &map);
    }
    self->bytes_ += gst_buffer_get_size(buffer);
    self->in_camera_ += camera;
    if (++self->buffers_ == self->expected_) self->dropped_ = counters().dropped_frames;
    return GST_PAD_PROBE_OK;
  }
  std::atomic<guint> buffers_{0}, in_camera_{0}, dropped_{0}, expected_{0};
  std::atomic<guint64> bytes_{0};
};

/* A directory of its own per row, removed afterwards. */
class TempDir {
 public:
  TempDir() {
    g_autofree gchar *made = g_dir_make_tmp("kelm-downstream-XXXXXX", nullptr);
    path_ = made ? made : "";
  }
  ~TempDir() {
    for (const std::string &f : files()) g_remove(f.c_str());
    g_rmdir(path_.c_str());
  }
  const std::string &path() const { return path_; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (GDir *dir = g_dir_open(path_.c_str(), 0, nullptr)) {
      while (const gchar *name = g_dir_read_name(dir)) out.push_back(path_ + "/" + name);
      g_dir_close(dir);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

goffset file_size(const std::string &path) {
  GStatBuf st;
  return g_stat(path.c_str(), &st) == 0 ? goffset(st.st_size) : -1;
}

/* Frames of the first video stream of a container as ffprobe reads them
 * from its index (the scripted frames do not decode); -1 when it cannot. */
int packets_in(const std::string &path) {
  const gchar *argv[] = {
      "ffprobe",          "-v",  "quiet",   "-select_streams", "v:0",  "-show_entries",
      "stream=nb_frames", "-of", "csv=p=0", path.c_str(),      nullptr};
  gchar *out = nullptr;
  gint status = -1;
  if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                    nullptr, &out, nullptr, &status, nullptr))
    return -1;
  const int packets = status == 0 && out && *out ? atoi(out) : -1;
  g_free(out);
  return packets;
}

/* ---- Frames ----------------------------------------------------------------- */

/* kCamera: no scripted frames; the camera renders and codes them with its
 * own encoders, at its own pace. */
enum class Content { kJpeg, kH264, kGray8, kAv1Layers, kCamera };

ScriptedFrame small_jpeg(guint i) {
  ScriptedFrame f;
  f.type = KELM_FRAME_TYPE_JPEG;
  f.chunks = {Bytes(900 + i, guint8(i))};
  return f;
}

ScriptedFrame small_h264(guint i) {
  if (i == 0) return h264_key_frame();
  ScriptedFrame f = h264_delta_frame();
  f.chunks[0] = cat({f.chunks[0], Bytes(700, 0x5A)}); /* slice data, no 00 00 runs */
  return f;
}

constexpr int kGrayWidth = 80, kGrayHeight = 60;

ScriptedFrame small_gray8(guint i) {
  ScriptedFrame f;
  f.type = KELM_FRAME_TYPE_YUV;
  f.chunks = {Bytes(kGrayWidth * kGrayHeight, guint8(i))};
  return f;
}

/* Queues `units` frames (AV1: temporal units of two frames, a layer each)
 * with capture times from now on, 1/30 s apart. */
void queue_content(Content content, guint units) {
  const guint64 start = guint64(g_get_monotonic_time());
  for (guint i = 0; i < units; i++) {
    const guint64 time = start + 33333 * (i + 1);
    if (content == Content::kAv1Layers) {
      ScriptedFrame base = i == 0 ? av1_key_frame() : av1_delta_frame();
      base.timestamp = time;
      base.incomplete = true;
      ScriptedFrame enhancement = av1_delta_frame();
      enhancement.timestamp = time;
      queue_frame(base);
      queue_frame(enhancement);
      continue;
    }
    ScriptedFrame f = content == Content::kJpeg   ? small_jpeg(i)
                      : content == Content::kH264 ? small_h264(i)
                                                  : small_gray8(i);
    f.timestamp = time;
    queue_frame(f);
  }
}

/* ---- Rows ----------------------------------------------------------------- */

enum class Output {
  kFileBytes,   /* the one file holds every byte the element pushed */
  kMp4Packets,  /* the files hold one packet per buffer pushed */
  kSinkBuffers, /* the sink named "sink" got every buffer */
  kAppSamples,  /* the application pulled every sample */
};
enum class ZeroCopy { kAll, kNone, kSome };

struct DownstreamRow {
  const char *name;
  const char *scenario_members; /* added to the channel; "" for none */
  Content content;
  const char *source_properties; /* of kelmsrc, besides its name and num-buffers */
  const char *pipeline;          /* after the source and "!"; %s = the directory */
  Output output;
  ZeroCopy zero_copy;
  bool replay = false; /* paced replay source instead of scripted frames */
};

void PrintTo(const DownstreamRow &row, std::ostream *os) { *os << row.name; }

constexpr guint kUnits = 40;

class Downstream : public SimTest, public ::testing::WithParamInterface<DownstreamRow> {};

/* Blocks the queue's output until the whole stream, EOS included, is in it. */
struct QueueHold {
  std::atomic<bool> eos_in{false};
  gulong block = 0;
};

GstPadProbeReturn note_eos(GstPad *, GstPadProbeInfo *info, gpointer data) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS)
    static_cast<QueueHold *>(data)->eos_in = true;
  return GST_PAD_PROBE_OK;
}

/* The application keeps every sample for a second after pulling it. */
guint pull_holding_each_for_a_second(GstElement *appsink, guint expected) {
  std::deque<std::pair<gint64, GstSample *>> held;
  guint pulled = 0;
  const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC * wait_scale();
  while (pulled < expected && g_get_monotonic_time() < deadline) {
    GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(appsink), 100 * GST_MSECOND);
    const gint64 now = g_get_monotonic_time();
    while (!held.empty() && now - held.front().first >= G_USEC_PER_SEC) {
      gst_sample_unref(held.front().second);
      held.pop_front();
    }
    if (!sample) {
      if (gst_app_sink_is_eos(GST_APP_SINK(appsink))) break;
      continue;
    }
    held.emplace_back(now, sample);
    pulled++;
  }
  for (auto &entry : held) gst_sample_unref(entry.second);
  return pulled;
}

TEST_P(Downstream, EveryFrameArrivesAndEveryBufferGoesBack) {
  const DownstreamRow &row = GetParam();
  std::string members = row.scenario_members;
  if (row.replay) {
    load_scenario(R"({"channels": [{"number": 1, "source": "replay", "replay": {"paced": true})" +
                  std::string(*row.scenario_members ? ", " : "") + members + "}]}");
  } else if (row.content == Content::kCamera) {
    load_scenario(R"({"channels": [{"number": 1)" + std::string(*row.scenario_members ? ", " : "") +
                  members + "}]}");
  } else {
    load_scenario(scripted_scenario(members));
  }
  TempDir dir;
  g_autofree gchar *tail = g_strdup_printf(row.pipeline, dir.path().c_str());
  const guint units = kUnits;
  GstElement *pipeline = launch_pipeline("kelmsrc name=src num-buffers=" + std::to_string(units) +
                                         " " + row.source_properties + " ! " + tail);
  ASSERT_NE(pipeline, nullptr);
  Watchdog dog(row.name, 120);

  GstPad *src_pad = gst_element_get_static_pad(child(pipeline, "src"), "src");
  SourceTally tally(src_pad);
  tally.expect(units);
  gst_object_unref(src_pad);

  QueueHold queue_hold;
  if (GstElement *queue = child(pipeline, "hold")) {
    GstPad *in = gst_element_get_static_pad(queue, "sink");
    GstPad *out = gst_element_get_static_pad(queue, "src");
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, note_eos, &queue_hold, nullptr);
    /* Buffers only: the allocation query still passes before the first one. */
    queue_hold.block = gst_pad_add_probe(
        out, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
        [](GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
    gst_object_unref(in);
    gst_object_unref(out);
  }
  PadCounter *sink_counter = nullptr;
  if (GstElement *sink = child(pipeline, "sink")) {
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    sink_counter = new PadCounter(pad);
    gst_object_unref(pad);
  }

  /* A live pipeline prerolls on the first frame, which comes once it plays. */
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  if (!row.replay && row.content != Content::kCamera) queue_content(row.content, units);

  if (GstElement *queue = child(pipeline, "hold")) {
    ASSERT_TRUE(wait_until([&] { return queue_hold.eos_in.load(); }, 30000 * wait_scale()))
        << "the stream never reached the queue's end: " << tally.buffers() << " buffers";
    guint level = 0;
    g_object_get(queue, "current-level-buffers", &level, nullptr);
    EXPECT_GE(level, units - 1) << "the queue did not hold everything";
    GstPad *out = gst_element_get_static_pad(queue, "src");
    gst_pad_remove_probe(out, queue_hold.block);
    gst_object_unref(out);
  }
  guint pulled = 0;
  if (row.output == Output::kAppSamples)
    pulled = pull_holding_each_for_a_second(child(pipeline, "sink"), units);

  {
    g_autoptr(GstBus) bus = gst_element_get_bus(pipeline);
    g_autoptr(GstMessage) end = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND * wait_scale(), GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(end, nullptr) << "no end of stream: " << tally.buffers() << " of " << units
                            << " buffers left the source";
    ASSERT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS)
        << GST_MESSAGE_SRC_NAME(end) << ": " << gst_message_type_get_name(GST_MESSAGE_TYPE(end));
  }
  ASSERT_TRUE(set_state_bounded(pipeline, GST_STATE_NULL));

  EXPECT_EQ(tally.buffers(), units);
  switch (row.output) {
    case Output::kFileBytes: {
      const auto files = dir.files();
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(file_size(files[0]), goffset(tally.bytes()));
      break;
    }
    case Output::kMp4Packets: {
      int packets = 0;
      const auto files = dir.files();
      ASSERT_FALSE(files.empty());
      for (const std::string &f : files) {
        const int n = packets_in(f);
        EXPECT_GE(n, 0) << f;
        packets += n;
      }
      EXPECT_EQ(packets, int(units));
      break;
    }
    case Output::kSinkBuffers:
      ASSERT_NE(sink_counter, nullptr);
      EXPECT_EQ(sink_counter->buffers(), units);
      break;
    case Output::kAppSamples: EXPECT_EQ(pulled, units); break;
  }
  delete sink_counter;
  gst_object_unref(pipeline);

  switch (row.zero_copy) {
    case ZeroCopy::kAll: EXPECT_EQ(tally.in_camera(), units); break;
    case ZeroCopy::kNone: EXPECT_EQ(tally.in_camera(), 0u); break;
    case ZeroCopy::kSome:
      EXPECT_GT(tally.in_camera(), 0u);
      EXPECT_LT(tally.in_camera(), units);
      break;
  }
  /* A camera that renders and codes its frames may also lose one when the
   * machine keeps the element from taking it within a frame period; the
   * scripted and replayed rows show the topology alone. */
  if (row.content != Content::kCamera) {
    EXPECT_EQ(tally.dropped(), 0u) << "the camera ran out of buffers";
  }
  expect_all_given_back(row.name);
}

const DownstreamRow kRows[] = {
    /* Returned at once: zero copy throughout. */
    {"prompt_fakesink", "", Content::kJpeg, "",
     "image/jpeg,width=320,height=240,framerate=30/1 ! fakesink name=sink "
     "enable-last-sample=false",
     Output::kSinkBuffers, ZeroCopy::kAll},
    /* filesink collects 64 KiB before it writes. */
    {"filesink_small_jpeg", "", Content::kJpeg, "",
     "image/jpeg,width=320,height=240,framerate=30/1 ! filesink location=%s/a.mjpeg",
     Output::kFileBytes, ZeroCopy::kSome},
    {"filesink_small_h264", "", Content::kH264, "",
     "video/x-h264,stream-format=avc,alignment=au,width=320,height=240,framerate=30/1 ! "
     "filesink location=%s/a.h264",
     Output::kFileBytes, ZeroCopy::kSome},
    {"filesink_small_gray8", "", Content::kGray8, "",
     "video/x-raw,format=GRAY8,width=80,height=60,framerate=30/1 ! "
     "filesink location=%s/a.gray",
     Output::kFileBytes, ZeroCopy::kSome},
    /* mp4mux keeps two temporal units of two frames each. */
    {"av1_layers_mp4mux", "", Content::kAv1Layers, "layers=true",
     "video/x-av1,width=320,height=240,framerate=30/1 ! mp4mux ! filesink location=%s/a.mp4",
     Output::kMp4Packets, ZeroCopy::kSome},
    /* The same with the camera's own encoder: each unit is two frames only
     * once a buffer per layer is free. */
    {"camera_av1_layers_mp4mux", "", Content::kCamera, "layers=true",
     "video/x-av1,width=320,height=240,framerate=30/1 ! mp4mux ! filesink location=%s/a.mp4",
     Output::kMp4Packets, ZeroCopy::kSome},
    /* Coded frames of a few hundred bytes: filesink holds dozens of them. */
    {"camera_av1_filesink", "", Content::kCamera, "",
     "video/x-av1,width=320,height=240,framerate=30/1 ! filesink location=%s/a.obu",
     Output::kFileBytes, ZeroCopy::kSome},
    /* mp4mux keeps one frame until the next one gives its duration. */
    {"camera_h264_parser_mp4mux", "", Content::kCamera, "",
     "video/x-h264,stream-format=avc,alignment=au,width=320,height=240,framerate=30/1 ! "
     "h264parse ! mp4mux ! filesink location=%s/a.mp4",
     Output::kMp4Packets, ZeroCopy::kAll},
    /* splitmuxsink keeps a whole GOP (here the whole stream) before it muxes. */
    {"splitmuxsink_without_parser", "", Content::kH264, "",
     "video/x-h264,stream-format=avc,alignment=au,width=320,height=240,framerate=30/1 ! "
     "splitmuxsink location=%s/part%%02d.mp4 max-size-time=60000000000",
     Output::kMp4Packets, ZeroCopy::kSome},
    /* A live camera drops frames while the application holds its buffers. */
    {"appsink_holding_each_sample_a_second", R"("framerate": 30.0)", Content::kJpeg, "",
     "image/jpeg,width=160,height=120,framerate=30/1 ! "
     "appsink name=sink sync=false max-buffers=0",
     Output::kAppSamples, ZeroCopy::kSome, true},
    /* One buffer, and the sink keeps the last one: every frame is copied. */
    {"pool_of_one_fakesink_last_sample", R"("pool_size": 1)", Content::kJpeg, "",
     "image/jpeg,width=320,height=240,framerate=30/1 ! fakesink name=sink "
     "enable-last-sample=true",
     Output::kSinkBuffers, ZeroCopy::kNone},
    /* A queue that lets nothing out until the stream has ended. */
    {"queue_holding_everything", "", Content::kJpeg, "",
     "image/jpeg,width=320,height=240,framerate=30/1 ! queue name=hold max-size-buffers=0 "
     "max-size-bytes=0 max-size-time=0 ! fakesink name=sink enable-last-sample=false",
     Output::kSinkBuffers, ZeroCopy::kSome},
};

INSTANTIATE_TEST_SUITE_P(Rows, Downstream, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
