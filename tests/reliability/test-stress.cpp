/* Stress: NULL <-> PLAYING cycles of four elements on four channels at once,
 * and eight threads sending "keyframe" signals, GstForceKeyUnit and
 * UpdateStreamSettings events and property sets while the element streams
 * and changes state.  KELM_STRESS_CYCLES sets the number of cycles (default
 * 50; scripts/stress.sh runs 1000); every state change is bounded by a
 * watchdog, so a deadlock fails the program instead of hanging it. */
#include <gst/video/video.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "reliability-test.h"

namespace {

guint stress_cycles() {
  const char *v = g_getenv("KELM_STRESS_CYCLES");
  const guint n = v && *v ? guint(g_ascii_strtoull(v, nullptr, 10)) : 0;
  return n ? n : 50;
}

/* Scripted channels 1..n, each with the input of its number. */
std::string scripted_channels(guint n) {
  std::string channels, inputs;
  for (guint i = 1; i <= n; i++) {
    const std::string number = std::to_string(i);
    channels += (i > 1 ? ", " : "") + std::string(R"({"number": )") + number + R"(, "input": )" +
                number + R"(, "source": "scripted"})";
    inputs += (i > 1 ? ", " : "") + std::string(R"({"number": )") + number + "}";
  }
  return R"({"channels": [)" + channels + R"(], "inputs": [)" + inputs + "]}";
}

class Stress : public SimTest {};

/* One element's cycles: PLAYING, one frame through, NULL. */
void cycle_channel(guint channel, guint cycles, std::atomic<guint> *completed) {
  GstElement *pipeline =
      launch_pipeline("kelmsrc name=src channel=" + std::to_string(channel) + " ! " + kJpegCaps +
                      " ! fakesink name=sink sync=false async=false");
  if (!pipeline) return;
  GstPad *pad = gst_element_get_static_pad(child(pipeline, "sink"), "sink");
  PadCounter received(pad);
  gst_object_unref(pad);
  for (guint i = 0; i < cycles; i++) {
    if (!set_state_bounded(pipeline, GST_STATE_PLAYING)) {
      ADD_FAILURE() << "channel " << channel << " cycle " << i << ": PLAYING failed";
      break;
    }
    queue_frame(jpeg_frame(), channel);
    if (!received.wait_for(i + 1)) {
      ADD_FAILURE() << "channel " << channel << " cycle " << i << ": no frame; queued "
                    << kelm_sim_queued_frames(channel) << ", dropped " << counters().dropped_frames;
      break;
    }
    if (!set_state_bounded(pipeline, GST_STATE_NULL)) {
      ADD_FAILURE() << "channel " << channel << " cycle " << i << ": NULL failed";
      break;
    }
    completed->fetch_add(1);
  }
  set_state_bounded(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

TEST_F(Stress, FourChannelsCycleNullPlaying) {
  constexpr guint kChannels = 4;
  load_scenario(scripted_channels(kChannels));
  const guint cycles = stress_cycles();
  std::atomic<guint> completed{0};
  std::vector<std::thread> threads;
  for (guint c = 1; c <= kChannels; c++) threads.emplace_back(cycle_channel, c, cycles, &completed);
  for (auto &t : threads) t.join();

  EXPECT_EQ(completed.load(), kChannels * cycles);
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_new"), kChannels * cycles);
  expect_all_given_back("four channels", 0);
  EXPECT_EQ(counters().handed_out, kChannels * cycles);
}

/* ---- Eight threads against a streaming element ---------------------------- */

struct Hammer {
  GstHarness *h;
  ScriptedFrame key; /* an H.264 key frame, fed whenever the queue runs low */
  std::atomic<guint> pulled{0};
};

/* Custom stress callbacks get the thread first, their data second. */
void emit_keyframe(gpointer, gpointer element) { g_signal_emit_by_name(element, "keyframe"); }

void feed(gpointer, gpointer data) {
  auto *hammer = static_cast<Hammer *>(data);
  if (kelm_sim_queued_frames(1) < 2) hammer->key.queue(1);
}

void drain(gpointer, gpointer data) {
  auto *hammer = static_cast<Hammer *>(data);
  while (GstBuffer *b = gst_harness_try_pull(hammer->h)) {
    gst_buffer_unref(b);
    hammer->pulled.fetch_add(1);
  }
  while (GstEvent *e = gst_harness_try_pull_event(hammer->h)) gst_event_unref(e);
}

TEST_F(Stress, EightThreadsWhileStreamingAndChangingState) {
  load_scenario(scripted_scenario());
  /* A maximum bit rate needs a rate control mode that has one. */
  SourceHarness src(kH264ByteStreamCaps, {{"is-shared-stream", "false"}, {"bitrate-mode", "mbr"}});
  Hammer hammer;
  hammer.h = src.harness();
  GstHarness *h = hammer.h;
  hammer.key = h264_key_frame({h264_sei(5)});

  GValue bitrate = G_VALUE_INIT, compression = G_VALUE_INIT;
  g_value_init(&bitrate, G_TYPE_UINT);
  g_value_set_uint(&bitrate, 3000);
  g_value_init(&compression, G_TYPE_UINT);
  g_value_set_uint(&compression, 40);
  constexpr gulong kPause = 100; /* us between one thread's iterations */
  /* The event threads push references of these. */
  g_autoptr(GstEvent) force_key_unit =
      gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 1);
  g_autoptr(GstEvent) update =
      gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                           gst_structure_new("UpdateStreamSettings", "videomaxbitrate", G_TYPE_INT,
                                             2000, "compression", G_TYPE_INT, 35, nullptr));
  GstHarnessThread *threads[] = {
      gst_harness_stress_custom_start(h, nullptr, emit_keyframe, h->element, kPause),
      gst_harness_stress_custom_start(h, nullptr, emit_keyframe, h->element, kPause),
      gst_harness_stress_push_upstream_event_start_full(h, force_key_unit, kPause),
      gst_harness_stress_push_upstream_event_start_full(h, update, kPause),
      gst_harness_stress_property_start_full(h, "bitrate-max", &bitrate, kPause),
      gst_harness_stress_property_start_full(h, "compression", &compression, kPause),
      gst_harness_stress_custom_start(h, nullptr, feed, &hammer, kPause),
      gst_harness_stress_custom_start(h, nullptr, drain, &hammer, kPause),
  };

  const guint cycles = stress_cycles();
  guint streamed = 0;
  for (guint i = 0; i < cycles; i++) {
    const guint streams_before = kelm_sim_call_count("kelm_stream_new");
    ASSERT_TRUE(set_state_bounded(h->element, GST_STATE_PLAYING)) << "cycle " << i;
    const guint before = hammer.pulled.load();
    /* Streaming between the state changes: this cycle's stream started and a
     * frame went through (the drain thread may still pull one left from the
     * cycle before, so a pulled buffer alone proves nothing). */
    if (wait_until([&] {
          return kelm_sim_call_count("kelm_stream_new") > streams_before &&
                 hammer.pulled.load() > before;
        }, 30000 * wait_scale()))
      streamed++;
    ASSERT_TRUE(set_state_bounded(h->element, GST_STATE_NULL)) << "cycle " << i;
  }
  for (GstHarnessThread *t : threads) EXPECT_GT(gst_harness_stress_thread_stop(t), 0u);
  g_value_unset(&bitrate);
  g_value_unset(&compression);
  EXPECT_EQ(streamed, cycles);
  src.teardown();
  expect_all_given_back("eight threads", 0);
  EXPECT_GE(kelm_sim_call_count("kelm_stream_new"), cycles);
}

} /* namespace */
