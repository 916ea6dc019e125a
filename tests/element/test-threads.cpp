/* The element against application threads: property sets and reads while
 * streams are negotiated and frames delivered, key-frame requests and
 * settings updates while the element starts and stops, key-unit requests
 * while frames answer them, and the channel fetched once by racing
 * readers.  Meant for the sanitizer build; every
 * wait is bounded and a deadlock fails the test instead of hanging it. */
#include <gst/video/video-event.h>

#include <atomic>
#include <thread>

#include "element-test.h"

namespace {

/* Plays, takes up to `n` buffers as they come (a missing one ends the
 * taking) and stops: the number of buffers taken. */
int play_pull_stop(SourceHarness &source, int n) {
  int taken = 0;
  if (source.play()) {
    for (; taken < n; ++taken) {
      GstBuffer *buffer = gst_harness_pull(source.harness());
      if (!buffer) break;
      gst_buffer_unref(buffer);
    }
  }
  source.stop();
  return taken;
}

/* Sets and reads the properties that negotiation and delivery read, as
 * fast as it can, until told to stop. */
void hammer_properties(GstElement *element, const std::atomic<bool> &stop,
                       std::atomic<guint> &rounds) {
  static const char *const resolutions[] = {"vga", "qvga", "720p"};
  for (guint i = 0; !stop.load(); ++i) {
    g_object_set(element, "compression", i % 101, "rotation", (i % 4) * 90, "bitrate-max", i * 977u,
                 "abr-max-bitrate", G_MAXUINT - i, "overlays", i % 2 ? "all" : "none", "resolution",
                 resolutions[i % 3], "square-pixel", i % 2 == 0, "crop-width", 160 + i % 64,
                 "crop-height", 120 + i % 64, "crop-pos-x", i % 32, "crop-pos-y", i % 16, "mirror",
                 i % 3 == 0, "t-strength", gint(i % 12), nullptr);
    guint compression = 0;
    g_autofree gchar *overlays = nullptr;
    g_autofree gchar *validated = nullptr;
    g_object_get(element, "compression", &compression, "overlays", &overlays,
                 "validated-resolution", &validated, nullptr);
    rounds.fetch_add(1);
  }
}

TEST_F(ElementTest, PropertySetsWhileStreaming) {
  SourceHarness source(kJpegOpen);
  std::atomic<bool> stop{false};
  std::atomic<guint> rounds{0};
  constexpr int kCycles = 12;
  int delivered = 0;

  run_bounded("streaming with concurrent property sets", [&] {
    std::thread setter(hammer_properties, source.element(), std::cref(stop), std::ref(rounds));
    for (int i = 0; i < kCycles; ++i) {
      queue_jpeg_frame();
      delivered += play_pull_stop(source, 1);
    }
    stop = true;
    setter.join();
  });

  EXPECT_GT(rounds.load(), 0u);
  EXPECT_GT(delivered, 0);
  EXPECT_TRUE(kelm_sim_wait_idle(0, gint64(kBoundMs) * 1000));
  /* Still sound: a quiet start sees the last values set. */
  source.set({{"compression", "55"}, {"rotation", "0"}, {"resolution", "vga"}});
  const size_t errors = source.errors().size();
  ASSERT_TRUE(source.play()) << source.errors().back().text << " after " << errors;
  g_autoptr(KelmMap) map = stream_map();
  expect_keys(map,
              {u32("compression", 55), u32("rotation", 0), u32("width", 640), u32("height", 480)});
}

/* Key-frame requests and settings updates race with start and stop, which
 * releases the stream under the same lock. */
TEST_F(ElementTest, RequestsWhileStartingAndStopping) {
  /* A mirrored "bitrate-max" needs a mode at the next fixation. */
  SourceHarness source(kH264ByteStreamCaps,
                       {{"is-shared-stream", "false"}, {"bitrate-mode", "mbr"}});
  std::atomic<bool> stop{false};
  std::atomic<guint> rounds{0};
  constexpr int kCycles = 20;
  int negotiated = 0;

  run_bounded("requests during start and stop", [&] {
    std::thread requester([&] {
      for (guint i = 0; !stop.load(); ++i) {
        g_signal_emit_by_name(source.element(), "keyframe");
        GstStructure *s =
            gst_structure_new("UpdateStreamSettings", "compression", G_TYPE_INT, gint(i % 100),
                              "videomaxbitrate", G_TYPE_INT, gint(1000 + i % 500), nullptr);
        gst_harness_push_upstream_event(source.harness(),
                                        gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
        gst_harness_push_upstream_event(
            source.harness(), gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                   gst_structure_new_empty("RenewStream")));
        rounds.fetch_add(1);
      }
    });
    for (int i = 0; i < kCycles; ++i) {
      negotiated += source.play();
      source.stop();
    }
    stop = true;
    requester.join();
  });

  EXPECT_GT(rounds.load(), 0u);
  EXPECT_EQ(negotiated, kCycles);
  EXPECT_TRUE(kelm_sim_wait_idle(0, gint64(kBoundMs) * 1000));
  KelmSimCounters c = counters();
  EXPECT_EQ(c.calls_after_free, 0u) << "a request reached a released stream";
}

/* Key-unit requests with and without a running time, on the pad and on
 * the element, race with frames answering them and with stop, which empties
 * the requests. */
TEST_F(ElementTest, KeyUnitRequestsWhileStreamingAndStopping) {
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(kelm_sim_load_scenario(
      "{\"channels\": [{\"number\": 1, \"resolutions\": [\"320x240\"]}]}", &error))
      << error->message;
  SourceHarness source(
      "video/x-h264,stream-format=avc,alignment=au,width=320,height=240,"
      "framerate=30/1",
      {{"keyframe-interval", "100000"}});
  gst_harness_use_systemclock(source.harness());
  std::atomic<bool> stop{false};
  std::atomic<guint> rounds{0};
  constexpr int kCycles = 8;
  int delivered = 0;

  run_bounded("key-unit requests during streaming, start and stop", [&] {
    std::thread requester([&] {
      for (guint i = 0; !stop.load(); ++i) {
        GstClockTime running_time = GST_CLOCK_TIME_NONE;
        if (i % 3) {
          g_autoptr(GstClock) clock = gst_element_get_clock(source.element());
          if (clock)
            running_time = gst_clock_get_time(clock) - gst_element_get_base_time(source.element()) +
                           (i % 5) * 20 * GST_MSECOND;
        }
        GstEvent *event = gst_video_event_new_upstream_force_key_unit(running_time, i % 2, i);
        if (i % 2)
          gst_element_send_event(source.element(), event);
        else
          gst_harness_push_upstream_event(source.harness(), event);
        rounds.fetch_add(1);
        g_usleep(2000);
      }
    });
    for (int i = 0; i < kCycles; ++i) {
      delivered += play_pull_stop(source, 4);
    }
    stop = true;
    requester.join();
  });

  EXPECT_GT(rounds.load(), 0u);
  EXPECT_GT(delivered, 0);
  EXPECT_TRUE(kelm_sim_wait_idle(0, gint64(kBoundMs) * 1000));
  EXPECT_EQ(counters().calls_after_free, 0u) << "a request reached a released stream";
}

/* Readers of "validated-resolution" and the first negotiation race for the
 * channel object: the library is asked once. */
TEST_F(ElementTest, ChannelFetchedOnceByRacingReaders) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const guint calls = kelm_sim_call_count("kelm_channel_get");
    SourceHarness source(kJpegOpen, {{"resolution", "vga"}});
    std::atomic<bool> go{false};
    run_bounded("racing channel readers", [&] {
      std::vector<std::thread> readers;
      for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
          while (!go.load()) std::this_thread::yield();
          g_autofree gchar *validated = nullptr;
          g_object_get(source.element(), "validated-resolution", &validated, nullptr);
        });
      go = true;
      EXPECT_TRUE(source.play());
      for (std::thread &t : readers) t.join();
    });
    EXPECT_EQ(kelm_sim_call_count("kelm_channel_get"), calls + 1);
  }
}

} /* namespace */
