/* Lifetime of output buffers under every release order.  Each row names who
 * drops the last reference of the element's output buffers (the streaming
 * thread, a queue's thread, the application after the pipeline reached NULL
 * or after the element was finalized), in which form it holds them, and what
 * happens meanwhile; the stand-in's accounting then tells whether every
 * library buffer went back to its stream exactly once. */
#include <mutex>
#include <string>
#include <vector>

#include "reliability-test.h"

namespace {

enum class Releaser { kStreaming, kQueue, kAppAfterNull, kAppAfterFinalize };
enum class Meanwhile {
  kPlayingToNull,     /* the final NULL comes while create waits */
  kPausedReadyPaused, /* stop and start in between (a new stream) */
  kFlush,             /* flush-start / flush-stop sent to the source */
  kRenegotiate,       /* downstream asks for another frame rate */
  kAv1UnlockByNull,   /* an AV1 unit cut short by the final NULL */
  kAv1UnlockByFlush,  /* an AV1 unit cut short by a flush */
};
enum class Format { kJpeg, kH264Avc, kAv1 };

struct LifecycleRow {
  const char *name;
  Releaser releaser;
  Hold hold;
  Meanwhile meanwhile;
  Format format;
};

void PrintTo(const LifecycleRow &row, std::ostream *os) { *os << row.name; }

constexpr guint kPerPhase = 2; /* the application holds at most 2 per phase (pool of 5) */

std::string caps_of(Format format, const char *framerate = "30/1") {
  std::string caps = format == Format::kJpeg      ? kJpegCaps
                     : format == Format::kH264Avc ? kH264AvcCaps
                                                  : kAv1Caps;
  caps.replace(caps.find("30/1"), 4, framerate);
  return caps;
}

bool app_releases(Releaser r) {
  return r == Releaser::kAppAfterNull || r == Releaser::kAppAfterFinalize;
}

/* Replaces each buffer crossing the pad by its held form; the element that
 * owns the pad then drops that form on its own thread. */
GstPadProbeReturn to_held_form(GstPad *, GstPadProbeInfo *info, gpointer hold) {
  info->data = hold_buffer(GST_PAD_PROBE_INFO_BUFFER(info), *static_cast<Hold *>(hold));
  return GST_PAD_PROBE_OK;
}

class Lifecycle : public SimTest, public ::testing::WithParamInterface<LifecycleRow> {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    /* The stand-in hands each scripted frame to the first started stream of
     * the channel that has a free buffer, and a stream the element released
     * lives on, started, in the buffers the application holds.  When the
     * application holds every buffer of such a stream (a pool of 2), the
     * frames after a restart reach the new stream. */
    const LifecycleRow &row = GetParam();
    const bool old_stream_held =
        app_releases(row.releaser) && row.meanwhile == Meanwhile::kPausedReadyPaused;
    load_scenario(scripted_scenario(old_stream_held ? R"("pool_size": 2)" : ""));
  }
  void TearDown() override {
    release_held();
    if (pipeline_) {
      set_state_bounded(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
    SimTest::TearDown();
  }

  /* `n` frames of the row's format; the first a key frame when `key`. */
  void queue_frames(guint n, bool key) {
    for (guint i = 0; i < n; i++) {
      const bool first_key = key && i == 0;
      switch (GetParam().format) {
        case Format::kJpeg: queue_frame(jpeg_frame()); break;
        case Format::kH264Avc:
          queue_frame(first_key ? h264_key_frame({h264_sei(5)}) : h264_delta_frame());
          break;
        case Format::kAv1: queue_frame(first_key ? av1_key_frame() : av1_delta_frame()); break;
      }
    }
  }

  /* Waits until `total` buffers reached the sink. */
  void receive(guint total) {
    ASSERT_TRUE(sink_counter_->wait_for(total))
        << "buffers at the sink: " << sink_counter_->buffers();
  }

  /* The application's side: each buffer reaching the sink is taken, in its
   * held form, off the streaming thread and kept until the row releases it. */
  static GstPadProbeReturn capture(GstPad *, GstPadProbeInfo *info, gpointer data) {
    auto *self = static_cast<Lifecycle *>(data);
    GstBuffer *held =
        hold_buffer(gst_buffer_ref(GST_PAD_PROBE_INFO_BUFFER(info)), self->GetParam().hold);
    std::lock_guard<std::mutex> guard(self->held_lock_);
    self->held_.push_back(held);
    return GST_PAD_PROBE_DROP;
  }
  void release_held() {
    std::vector<GstBuffer *> held;
    {
      std::lock_guard<std::mutex> guard(held_lock_);
      held.swap(held_);
    }
    for (GstBuffer *b : held) gst_buffer_unref(b);
  }

  /* Library buffers the application's held forms keep: a deep copy keeps
   * none, nor does a frame the element copied because the application held
   * all the camera could spare. */
  guint held_library_buffers() {
    std::lock_guard<std::mutex> guard(held_lock_);
    guint n = 0;
    for (GstBuffer *b : held_) {
      GstMapInfo map;
      GstMemory *memory = gst_buffer_peek_memory(b, 0);
      if (!gst_memory_map(memory, &map, GST_MAP_READ)) continue;
      n += kelm_sim_find_pool_buffer(map.data, nullptr, nullptr, nullptr);
      gst_memory_unmap(memory, &map);
    }
    return n;
  }

  void flush() {
    Watchdog dog("flush of kelmsrc");
    GstElement *src = child(pipeline_, "src");
    EXPECT_TRUE(gst_element_send_event(src, gst_event_new_flush_start()));
    EXPECT_TRUE(gst_element_send_event(src, gst_event_new_flush_stop(TRUE)));
  }

  GstElement *pipeline_ = nullptr;
  PadCounter *src_counter_ = nullptr, *sink_counter_ = nullptr;
  std::mutex held_lock_;
  std::vector<GstBuffer *> held_; /* guarded by held_lock_ */
};

TEST_P(Lifecycle, EveryLibraryBufferGoesBackOnce) {
  const LifecycleRow &row = GetParam();
  const char *tail = nullptr;
  switch (row.releaser) {
    case Releaser::kStreaming: tail = "fakesink name=sink sync=false async=false"; break;
    case Releaser::kQueue: tail = "queue ! fakesink name=sink sync=false async=false"; break;
    default: tail = "fakesink name=sink sync=false async=false"; break;
  }
  pipeline_ = launch_pipeline(
      "kelmsrc name=src is-shared-stream=false ! capsfilter name=filter "
      "caps=\"" +
      caps_of(row.format) + "\" ! " + tail);
  ASSERT_NE(pipeline_, nullptr);
  GstElement *src = child(pipeline_, "src");
  bool finalized = false;
  g_object_weak_ref(
      G_OBJECT(src), [](gpointer flag, GObject *) { *static_cast<bool *>(flag) = true; },
      &finalized);

  GstPad *src_pad = gst_element_get_static_pad(src, "src");
  GstPad *sink_pad = gst_element_get_static_pad(child(pipeline_, "sink"), "sink");
  PadCounter src_counter(src_pad), sink_counter(sink_pad);
  src_counter_ = &src_counter;
  sink_counter_ = &sink_counter;
  Hold hold = row.hold;
  if (app_releases(row.releaser))
    gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_BUFFER, capture, this, nullptr);
  else
    gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_BUFFER, to_held_form, &hold, nullptr);
  gst_object_unref(src_pad);
  gst_object_unref(sink_pad);

  ASSERT_TRUE(set_state_bounded(pipeline_, GST_STATE_PLAYING));
  queue_frames(kPerPhase, true);
  receive(kPerPhase);
  guint expected = kPerPhase;

  switch (row.meanwhile) {
    case Meanwhile::kPlayingToNull: break;
    case Meanwhile::kPausedReadyPaused:
      ASSERT_TRUE(set_state_bounded(pipeline_, GST_STATE_PAUSED));
      ASSERT_TRUE(set_state_bounded(pipeline_, GST_STATE_READY));
      ASSERT_TRUE(set_state_bounded(pipeline_, GST_STATE_PAUSED));
      ASSERT_TRUE(set_state_bounded(pipeline_, GST_STATE_PLAYING));
      /* Scripted frames go to the stream started last: until the new one
       * runs, they would reach the old stream, which the application's
       * memories keep alive with a free buffer. */
      ASSERT_TRUE(wait_until([] { return kelm_sim_call_count("kelm_stream_start") >= 2; },
                             30000 * wait_scale()));
      queue_frames(kPerPhase, true); /* stop dropped the codec data: a key frame again */
      receive(expected += kPerPhase);
      EXPECT_EQ(kelm_sim_call_count("kelm_stream_new"), 2u);
      break;
    case Meanwhile::kFlush:
      flush();
      queue_frames(kPerPhase, false);
      receive(expected += kPerPhase);
      break;
    case Meanwhile::kRenegotiate: {
      g_autoptr(GstCaps) caps = gst_caps_from_string(caps_of(row.format, "15/1").c_str());
      g_object_set(child(pipeline_, "filter"), "caps", caps, nullptr);
      queue_frames(kPerPhase, false);
      receive(expected += kPerPhase);
      g_autoptr(KelmMap) sent = kelm_sim_recorded_map("kelm_stream_set_settings", -1);
      ASSERT_NE(sent, nullptr) << "the new frame rate never reached the stream";
      EXPECT_DOUBLE_EQ(kelm_map_get_double(sent, "framerate", 0.0), 15.0);
      EXPECT_EQ(kelm_sim_call_count("kelm_stream_new"), 1u);
      break;
    }
    case Meanwhile::kAv1UnlockByNull:
    case Meanwhile::kAv1UnlockByFlush: {
      /* The first frame of a unit whose rest never comes: create takes it and
       * waits for the next one. */
      const guint before = counters().handed_out;
      ScriptedFrame partial = av1_delta_frame();
      partial.incomplete = true;
      partial.timestamp = later_capture_us(4242);
      queue_frame(partial);
      ASSERT_TRUE(
          wait_until([&] { return counters().handed_out == before + 1; }, 30000 * wait_scale()));
      if (row.meanwhile == Meanwhile::kAv1UnlockByFlush) {
        flush();
        /* The partial unit went back; the next frame is delivered alone. */
        EXPECT_TRUE(wait_until([&] { return counters().outstanding == held_library_buffers(); },
                               30000 * wait_scale()));
        queue_frames(1, false);
        receive(expected += 1);
      }
      break;
    }
  }

  /* The end: NULL with create waiting, then the last references go. */
  ASSERT_TRUE(set_state_bounded(pipeline_, GST_STATE_NULL));
  /* No partial AV1 unit, nor anything else unexpected, reached the sink. */
  EXPECT_EQ(src_counter.buffers(), expected);
  if (row.releaser == Releaser::kStreaming) {
    EXPECT_EQ(sink_counter.last_thread(), src_counter.last_thread());
  } else if (row.releaser == Releaser::kQueue) {
    EXPECT_NE(sink_counter.last_thread(), src_counter.last_thread());
  }

  if (row.releaser == Releaser::kAppAfterNull) {
    EXPECT_EQ(counters().outstanding, held_library_buffers())
        << "buffers held by the application went back early";
    release_held();
  }
  gst_object_unref(pipeline_);
  pipeline_ = nullptr;
  EXPECT_TRUE(finalized) << "kelmsrc outlived its pipeline";
  if (row.releaser == Releaser::kAppAfterFinalize) {
    /* The element is gone; its stream lives on in the held memories. */
    const KelmSimCounters c = counters();
    EXPECT_EQ(c.outstanding, held_library_buffers());
    if (held_library_buffers() > 0) {
      EXPECT_GE(c.live_streams, 1u);
    }
    release_held();
  }
  expect_all_given_back(row.name, 0);
  EXPECT_GE(counters().handed_out, expected);
}

using R = Releaser;
using M = Meanwhile;
using F = Format;

const LifecycleRow kRows[] = {
    {"streaming_ref_playing_to_null", R::kStreaming, Hold::kRef, M::kPlayingToNull, F::kJpeg},
    {"streaming_shallow_copy_flush", R::kStreaming, Hold::kShallowCopy, M::kFlush, F::kJpeg},
    {"streaming_share_renegotiate", R::kStreaming, Hold::kShare, M::kRenegotiate, F::kJpeg},
    {"streaming_deep_copy_ready_paused", R::kStreaming, Hold::kDeepCopy, M::kPausedReadyPaused,
     F::kJpeg},
    {"streaming_ref_av1_unlock_by_null", R::kStreaming, Hold::kRef, M::kAv1UnlockByNull, F::kAv1},
    {"queue_ref_flush", R::kQueue, Hold::kRef, M::kFlush, F::kJpeg},
    {"queue_shallow_copy_playing_to_null", R::kQueue, Hold::kShallowCopy, M::kPlayingToNull,
     F::kH264Avc},
    {"queue_share_ready_paused", R::kQueue, Hold::kShare, M::kPausedReadyPaused, F::kH264Avc},
    {"queue_deep_copy_renegotiate", R::kQueue, Hold::kDeepCopy, M::kRenegotiate, F::kJpeg},
    {"queue_share_av1_unlock_by_flush", R::kQueue, Hold::kShare, M::kAv1UnlockByFlush, F::kAv1},
    {"app_after_null_ref_playing_to_null", R::kAppAfterNull, Hold::kRef, M::kPlayingToNull,
     F::kJpeg},
    {"app_after_null_shallow_copy_ready_paused", R::kAppAfterNull, Hold::kShallowCopy,
     M::kPausedReadyPaused, F::kJpeg},
    {"app_after_null_share_flush", R::kAppAfterNull, Hold::kShare, M::kFlush, F::kH264Avc},
    {"app_after_null_deep_copy_renegotiate", R::kAppAfterNull, Hold::kDeepCopy, M::kRenegotiate,
     F::kJpeg},
    {"app_after_null_ref_av1_unlock_by_flush", R::kAppAfterNull, Hold::kRef, M::kAv1UnlockByFlush,
     F::kAv1},
    {"app_after_finalize_ref_playing_to_null", R::kAppAfterFinalize, Hold::kRef, M::kPlayingToNull,
     F::kH264Avc},
    {"app_after_finalize_shallow_copy_flush", R::kAppAfterFinalize, Hold::kShallowCopy, M::kFlush,
     F::kJpeg},
    {"app_after_finalize_share_ready_paused", R::kAppAfterFinalize, Hold::kShare,
     M::kPausedReadyPaused, F::kJpeg},
    {"app_after_finalize_share_renegotiate", R::kAppAfterFinalize, Hold::kShare, M::kRenegotiate,
     F::kH264Avc},
    {"app_after_finalize_deep_copy_playing_to_null", R::kAppAfterFinalize, Hold::kDeepCopy,
     M::kPlayingToNull, F::kJpeg},
    {"app_after_finalize_shallow_copy_av1_unlock_by_null", R::kAppAfterFinalize, Hold::kShallowCopy,
     M::kAv1UnlockByNull, F::kAv1},
};

INSTANTIATE_TEST_SUITE_P(Rows, Lifecycle, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
