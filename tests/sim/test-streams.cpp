/* Streams: refusals, information, running-stream changes, lifetime, the
 * generated source, fault injection and the recording of maps. */
#include <thread>

#include "sim-helpers.h"

namespace {

// Checks which stream settings the simulated camera accepts, what a stream then reports, and how
// it delivers frames and ends. A typical test loads a scenario, makes a stream from a map, starts
// it, and gives back each buffer it takes before it reads the camera's own records. Those records
// (counters, call counts, recorded maps) and the planned faults are shared by the whole process,
// not kept per stream, so they are read once the calls in question are over, and a reset starts
// them afresh.
class Streams : public SimFixture {};

/* Each row adds keys to {channel 1} and names the refusal code (0 = made). */
struct NewCase {
  const char *name;
  // A plain function pointer: lambdas without captures convert to it, so a row can edit the map
  // but holds no state.
  void (*edit)(KelmMap *);
  gint code;
};

/* clang-format off */
const NewCase new_cases[] = {
    {"defaults", [](KelmMap *) {}, 0},
    {"raw_gray", [](KelmMap *m) { kelm_map_set_uint32(m, "format", 3); kelm_map_set_string(m, "subformat", "Y800"); }, 0},
    {"unknown_keys_ignored", [](KelmMap *m) { kelm_map_set_string(m, "vendor.thing", "x"); kelm_map_set_uint32(m, "buffer.access", 257); }, 0},
    {"listed_size_rotated", [](KelmMap *m) { kelm_map_set_uint32(m, "width", 1280); kelm_map_set_uint32(m, "height", 720); kelm_map_set_uint32(m, "rotation", 90); }, 0},
    {"unknown_format", [](KelmMap *m) { kelm_map_set_uint32(m, "format", 4); }, KELM_ERROR_NOT_SUPPORTED},
    {"unknown_subformat", [](KelmMap *m) { kelm_map_set_uint32(m, "format", 3); kelm_map_set_string(m, "subformat", "RGB"); }, KELM_ERROR_NOT_SUPPORTED},
    {"size_too_large", [](KelmMap *m) { kelm_map_set_uint32(m, "width", 3840); kelm_map_set_uint32(m, "height", 2160); }, KELM_ERROR_NOT_SUPPORTED},
    {"odd_size", [](KelmMap *m) { kelm_map_set_uint32(m, "width", 641); kelm_map_set_uint32(m, "height", 480); }, KELM_ERROR_NOT_SUPPORTED},
    {"width_alone", [](KelmMap *m) { kelm_map_set_uint32(m, "width", 640); }, KELM_ERROR_INVALID_ARGUMENT},
    {"bad_rotation", [](KelmMap *m) { kelm_map_set_uint32(m, "rotation", 45); }, KELM_ERROR_NOT_SUPPORTED},
    {"crop_outside", [](KelmMap *m) { kelm_map_set_uint32(m, "crop.x", 1800); kelm_map_set_uint32(m, "crop.width", 640); }, KELM_ERROR_NOT_SUPPORTED},
    {"framerate_too_high", [](KelmMap *m) { kelm_map_set_double(m, "framerate", 60.0); }, KELM_ERROR_NOT_SUPPORTED},
    {"wrong_type", [](KelmMap *m) { kelm_map_set_string(m, "width", "640"); }, KELM_ERROR_INVALID_ARGUMENT},
    {"compression_range", [](KelmMap *m) { kelm_map_set_uint32(m, "compression", 101); }, KELM_ERROR_INVALID_ARGUMENT},
    {"unknown_channel", [](KelmMap *m) { kelm_map_set_uint32(m, "channel", 5); }, KELM_ERROR_NOT_FOUND},
};
/* clang-format on */

class StreamNew : public Streams, public ::testing::WithParamInterface<NewCase> {};

// The codes separate three kinds of refusal. A malformed or incomplete request is an invalid
// argument: a width without a height, a text where a number belongs, compression 101. A
// well-formed value the channel cannot serve is not supported: an odd width, a rotation of 45, a
// crop that reaches 1800 + 640 = 2440. A channel that does not exist is not found.
TEST_P(StreamNew, RefusesWithProperCode) {
  /* A scripted channel: refusals come from the settings, not the encoders. */
  load_scripted_channel(2);
  // The edit works on a map that already names channel 1, so a row can override as well as add:
  // unknown_channel replaces the 1 by 5.
  g_autoptr(KelmMap) settings = settings_with({{"channel", 1}});
  GetParam().edit(settings);
  g_autoptr(GError) error = nullptr;
  g_autoptr(KelmStream) stream = kelm_stream_new(settings, nullptr, &error);
  if (GetParam().code == 0) {
    EXPECT_NE(stream, nullptr) << error->message;
  } else {
    EXPECT_EQ(stream, nullptr);
    ASSERT_NE(error, nullptr);
    // Codes are plain numbers that repeat from one error domain to another, so the domain is
    // checked first.
    EXPECT_EQ(error->domain, KELM_ERROR);
    EXPECT_EQ(error->code, GetParam().code) << error->message;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamNew, ::testing::ValuesIn(new_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Streams, TooManyStreamsOnAChannelIsBusy) {
  load_scripted_channel(1, ", \"max_streams\": 2");
  g_autoptr(KelmMap) settings = settings_with({{"channel", 1}});
  g_autoptr(KelmStream) a = kelm_stream_new(settings, nullptr, nullptr);
  // Neither stream is started: a stream takes its place when it is made, not when it runs.
  g_autoptr(KelmStream) b = kelm_stream_new(settings, nullptr, nullptr);
  ASSERT_TRUE(a && b);
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(kelm_stream_new(settings, nullptr, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, KELM_ERROR_BUSY);
  g_clear_object(&a); /* a stream gone frees its place */
  g_autoptr(KelmStream) c = kelm_stream_new(settings, nullptr, nullptr);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(counters().live_streams, 2u);
}

/* Delivered size is swapped on a quarter turn; absent keys take the
 * channel's first resolution, its frame rate and its profile's rotation. */
TEST_F(Streams, InfoDescribesTheDeliveredPicture) {
  ASSERT_TRUE(kelm_sim_load_scenario(R"({"channels": [{"number": 1, "source": "scripted",
      "framerate": 25.0, "profiles": {"default": {"rotation": 270}}}]})",
                                     nullptr));
  // The expected size is the one after rotation. The defaults row takes 1920x1080 from the channel
  // and 270 from the profile, which gives 1080x1920; 640x480 at 90 gives 480x640; a half turn
  // leaves 1920x1080 as it is.
  struct Row {
    const char *name;
    void (*edit)(KelmMap *);
    guint32 width, height, rotation;
    double framerate;
    gboolean mirror;
  } rows[] = {
      {"defaults", [](KelmMap *) {}, 1080, 1920, 270, 25.0, FALSE},
      {"rotation_0",
       [](KelmMap *m) {
         // An explicit 0 counts as given and overrides the profile's 270; it is not treated as an
         // absent key.
         kelm_map_set_uint32(m, "rotation", 0);
         kelm_map_set_uint32(m, "width", 640);
         kelm_map_set_uint32(m, "height", 480);
       },
       640, 480, 0, 25.0, FALSE},
      {"rotation_90_mirror_rate",
       [](KelmMap *m) {
         kelm_map_set_uint32(m, "rotation", 90);
         kelm_map_set_uint32(m, "width", 640);
         kelm_map_set_uint32(m, "height", 480);
         kelm_map_set_boolean(m, "horizontal_flip", TRUE);
         kelm_map_set_double(m, "framerate", 12.5);
       },
       480, 640, 90, 12.5, TRUE},
      {"rotation_180", [](KelmMap *m) { kelm_map_set_uint32(m, "rotation", 180); }, 1920, 1080, 180,
       25.0, FALSE},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    g_autoptr(KelmMap) settings = settings_with({{"channel", 1}, {"format", KELM_FORMAT_H264}});
    r.edit(settings);
    g_autoptr(GError) error = nullptr;
    g_autoptr(KelmStream) stream = kelm_stream_new(settings, nullptr, &error);
    ASSERT_NE(stream, nullptr) << error->message;
    ASSERT_TRUE(kelm_stream_start(stream, &error));
    g_autoptr(KelmMap) info = kelm_stream_get_info(stream, &error);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(kelm_map_get_uint32(info, "width", 0), r.width);
    EXPECT_EQ(kelm_map_get_uint32(info, "height", 0), r.height);
    // The fallback is a value no row expects, here 1 and below the opposite of r.mirror, so a key
    // missing from the info fails instead of matching by chance.
    EXPECT_EQ(kelm_map_get_uint32(info, "rotation", 1), r.rotation);
    EXPECT_DOUBLE_EQ(kelm_map_get_double(info, "framerate", 0), r.framerate);
    EXPECT_EQ(kelm_map_get_boolean(info, "horizontal_flip", !r.mirror), r.mirror);
  }
}

TEST_F(Streams, RunningChangesOnlyOnDynamicStreams) {
  load_scripted_channel(1);
  // Both maps start out equal and only the dynamic keys differ, so a different answer to the same
  // update comes from those keys.
  g_autoptr(KelmMap) shared_settings = settings_with({{"channel", 1}});
  g_autoptr(KelmMap) own_settings = settings_with({{"channel", 1}});
  for (const char *k : {"dynamic.bitrate", "dynamic.compression", "dynamic.force",
                        "dynamic.framerate", "dynamic.gop", "dynamic.trimflow"})
    kelm_map_set_boolean(own_settings, k, TRUE);
  g_autoptr(KelmStream) shared = kelm_stream_new(shared_settings, nullptr, nullptr);
  g_autoptr(KelmStream) own = kelm_stream_new(own_settings, nullptr, nullptr);
  ASSERT_TRUE(shared && own);
  ASSERT_TRUE(kelm_stream_start(own, nullptr));

  // An empty update asks for no change and passes on both streams. Compression 200 gets two codes
  // because the permission is checked before the range: the shared stream may not change
  // compression at all, while the other may, but not to 200. A size is refused on both.
  struct Row {
    const char *name;
    void (*edit)(KelmMap *);
    gint shared_code, own_code; /* 0 = accepted */
  } rows[] = {
      {"empty", [](KelmMap *) {}, 0, 0},
      {"bitrate", [](KelmMap *m) { kelm_map_set_uint32(m, "bitrate", 2000000); },
       KELM_ERROR_NOT_SUPPORTED, 0},
      {"compression_and_gop",
       [](KelmMap *m) {
         kelm_map_set_uint32(m, "compression", 50);
         kelm_map_set_uint32(m, "gop_length", 60);
       },
       KELM_ERROR_NOT_SUPPORTED, 0},
      {"trim", [](KelmMap *m) { kelm_map_set_uint32(m, "trim.gdr", 2); }, KELM_ERROR_NOT_SUPPORTED,
       0},
      {"framerate", [](KelmMap *m) { kelm_map_set_double(m, "framerate", 10.0); },
       KELM_ERROR_NOT_SUPPORTED, 0},
      {"compression_range", [](KelmMap *m) { kelm_map_set_uint32(m, "compression", 200); },
       KELM_ERROR_NOT_SUPPORTED, KELM_ERROR_INVALID_ARGUMENT},
      {"size_cannot_change", [](KelmMap *m) { kelm_map_set_uint32(m, "width", 640); },
       KELM_ERROR_NOT_SUPPORTED, KELM_ERROR_NOT_SUPPORTED},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    g_autoptr(KelmMap) update = kelm_map_new();
    r.edit(update);
    // Both streams get the same update in turn. The pairs copy the bare pointers and take no
    // reference, so the two autoptrs above remain the owners.
    for (auto [stream, code] : {std::pair{shared, r.shared_code}, std::pair{own, r.own_code}}) {
      g_autoptr(GError) error = nullptr;
      EXPECT_EQ(kelm_stream_set_settings(stream, update, &error), code == 0);
      EXPECT_EQ(error ? error->code : 0, code);
    }
  }
  // The 10.0 was accepted in the framerate row, and the two updates refused after it have not
  // disturbed it.
  g_autoptr(KelmMap) info = kelm_stream_get_info(own, nullptr);
  EXPECT_DOUBLE_EQ(kelm_map_get_double(info, "framerate", 0), 10.0);
  // Index -1 is the latest call. It is the refused width, so a map is recorded even when its call
  // fails.
  g_autoptr(KelmMap) last = kelm_sim_recorded_map("kelm_stream_set_settings", -1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(kelm_map_get_uint32(last, "width", 0), 640u);
}

/* The last reference stops the producer and frees the stream, even with a
 * buffer still held; giving that buffer back afterwards is a call after
 * free, counted, and harms nothing. */
TEST_F(Streams, LastUnrefStopsAndFrees) {
  ASSERT_TRUE(kelm_sim_load_scenario(
      R"({"channels": [{"number": 1, "pool_size": 2, "framerate": 100.0, "resolutions": ["64x48"]}]})",
      nullptr));
  KelmStream *stream = start_stream(KELM_FORMAT_YUV);
  ASSERT_NE(stream, nullptr);
  KelmBuffer *buffer = next_buffer(stream);
  ASSERT_NE(buffer, nullptr);
  {
    // The lookup hands out a reference of its own. The block drops it before the unref below,
    // which would otherwise not be the last.
    g_autoptr(KelmStream) last = kelm_sim_last_stream(1);
    EXPECT_EQ(last, stream);
  }
  EXPECT_EQ(counters().live_streams, 1u);
  g_object_unref(stream); /* no thread of the camera keeps it alive */
  // Read straight after the unref, with no waiting: the stop and the release are complete when it
  // returns. The held buffer has moved from outstanding to lost.
  KelmSimCounters c = counters();
  EXPECT_EQ(c.live_streams, 0u);
  EXPECT_EQ(c.lost, 1u) << "the held buffer went with its pool";
  EXPECT_EQ(c.outstanding, 0u);
  EXPECT_EQ(kelm_sim_last_stream(1), nullptr);

  g_autoptr(GError) error = nullptr;
  // The stream is gone and its pointer serves only as an address here. The refused call leaves
  // buffer set, which the unref below relies on.
  EXPECT_FALSE(kelm_stream_buffer_unref(stream, &buffer, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(counters().calls_after_free, 1u);
  g_object_unref(buffer); /* the detached handle itself */
  kelm_sim_reset();       /* the fixture checks calls_after_free */
}

/* Capture times are monotonic microseconds, custom times UNIX microseconds,
 * both of the moment the picture is captured; key frames are counted. */
TEST_F(Streams, GeneratedFramesCarryTheirTimes) {
  ASSERT_TRUE(kelm_sim_load_scenario(
      R"({"channels": [{"number": 1, "pool_size": 3, "framerate": 100.0, "resolutions": ["64x48"]}]})",
      nullptr));
  g_autoptr(KelmStream) stream = start_stream(KELM_FORMAT_YUV);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(kelm_stream_force_key_frame(stream, nullptr));
  guint64 last = 0;
  for (int i = 0; i < 3; ++i) {
    guint64 before_real = guint64(g_get_real_time());
    KelmBuffer *buffer = next_buffer(stream);
    ASSERT_NE(buffer, nullptr);
    guint64 now = guint64(g_get_monotonic_time());
    KelmFrame *frame = kelm_buffer_get_frame(buffer);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(kelm_frame_get_frame_type(frame), guint32(KELM_FRAME_TYPE_YUV));
    guint64 ts = kelm_frame_get_timestamp(frame);
    EXPECT_LE(ts, now);
    EXPECT_GT(ts, last);
    last = ts;
    EXPECT_LE(kelm_frame_get_custom_timestamp(frame), guint64(g_get_real_time()));
    // A frame may have been made before before_real was read, since the pool fills ahead, so the
    // lower bound allows an hour. That is still enough to tell UNIX time from monotonic time.
    // Adding on the left keeps the unsigned values from wrapping.
    EXPECT_GT(kelm_frame_get_custom_timestamp(frame) + guint64(3600) * G_USEC_PER_SEC, before_real);
    // 64 x 48 = 3072 bytes of luma and half as many of chroma, 4608 in all.
    EXPECT_EQ(frame_bytes(buffer).size(), 64u * 48 * 3 / 2);
    give_back(stream, buffer);
  }
  EXPECT_EQ(counters().key_frame_requests, 1u);
}

/* The camera captures on a grid of frame times: however long a frame took
 * to make, and whatever was dropped, capture times lie whole frame periods
 * apart, so that a slow key frame shows as no gap in the timestamps. */
TEST_F(Streams, CaptureTimesLieOnTheFrameGrid) {
  ASSERT_TRUE(kelm_sim_load_scenario(
      R"({"channels": [{"number": 1, "pool_size": 3, "framerate": 100.0, "resolutions": ["64x48"]}]})",
      nullptr));
  g_autoptr(KelmStream) stream = start_stream(KELM_FORMAT_H264);
  ASSERT_NE(stream, nullptr);
  constexpr gint64 kPeriodUs = 10000;
  gint64 first = -1, last = -1;
  for (int i = 0; i < 20; ++i) {
    KelmBuffer *buffer = next_buffer(stream);
    ASSERT_NE(buffer, nullptr);
    const gint64 ts = gint64(kelm_frame_get_timestamp(kelm_buffer_get_frame(buffer)));
    give_back(stream, buffer);
    if (first < 0) first = ts;
    ASSERT_GT(ts, last);
    last = ts;
    /* Microseconds are truncated from the nanosecond grid: 1 us either way. */
    const gint64 off_grid = (ts - first + kPeriodUs / 2) % kPeriodUs - kPeriodUs / 2;
    EXPECT_LE(std::abs(off_grid), 1) << "frame " << i << " at " << ts - first << " us";
  }
}

/* A started stream of layered AV1 (two frames per temporal unit) from a
 * 320x240 channel with three buffers at `framerate` ("30.0"). */
KelmStream *start_layered_av1(const char *framerate) {
  const std::string scenario =
      std::string(R"({"channels": [{"number": 1, "pool_size": 3, "framerate": )") + framerate +
      R"(, "resolutions": ["320x240"]}]})";
  if (!kelm_sim_load_scenario(scenario.c_str(), nullptr)) return nullptr;
  g_autoptr(KelmMap) settings = settings_with({{"channel", 1}, {"format", KELM_FORMAT_AV1}});
  kelm_map_set_boolean(settings, "layers", TRUE);
  KelmStream *stream = kelm_stream_new(settings, nullptr, nullptr);
  if (stream && !kelm_stream_start(stream, nullptr)) g_clear_object(&stream);
  return stream;
}

/* An AV1 temporal unit with layers takes a buffer per layer.  With one
 * buffer free the camera delivers the first layer and its second waits for
 * a buffer given back: the unit arrives whole, never a part of it that
 * leaves the decoder without its reference. */
TEST_F(Streams, LayeredUnitWaitsForABufferPerLayer) {
  g_autoptr(KelmStream) stream = start_layered_av1("30.0");
  ASSERT_NE(stream, nullptr);
  auto time_of = [](KelmBuffer *b) { return kelm_frame_get_timestamp(kelm_buffer_get_frame(b)); };

  /* The first unit: two buffers held, one left. */
  KelmBuffer *base = next_buffer(stream);
  ASSERT_NE(base, nullptr);
  EXPECT_FALSE(kelm_buffer_is_complete(base));
  EXPECT_EQ(kelm_frame_get_frame_type(kelm_buffer_get_frame(base)), guint32(KELM_FRAME_TYPE_AV1_KEY));
  KelmBuffer *top = next_buffer(stream);
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(kelm_buffer_is_complete(top));
  EXPECT_EQ(time_of(top), time_of(base));

  /* The next unit's first layer takes the last buffer... */
  KelmBuffer *next_base = next_buffer(stream);
  ASSERT_NE(next_base, nullptr);
  EXPECT_FALSE(kelm_buffer_is_complete(next_base));
  EXPECT_GT(time_of(next_base), time_of(base));
  /* ...and its second one comes when a buffer does. */
  give_back(stream, base);
  KelmBuffer *next_top = next_buffer(stream);
  ASSERT_NE(next_top, nullptr);
  EXPECT_TRUE(kelm_buffer_is_complete(next_top));
  EXPECT_EQ(time_of(next_top), time_of(next_base));
  for (KelmBuffer *b : {top, next_base, next_top}) give_back(stream, b);
}

/* A key-frame request is answered by the first picture captured after it,
 * also by a camera behind its captures: here it waits for a buffer for a
 * unit's second layer (every buffer held) over several frame times, and
 * is asked for a key frame just before it gets buffers again, when the
 * pictures it codes next were captured before the request. */
TEST_F(Streams, KeyFrameRequestAnsweredByAPictureCapturedAfterIt) {
  g_autoptr(KelmStream) stream = start_layered_av1("10.0");
  ASSERT_NE(stream, nullptr);
  auto time_of = [](KelmBuffer *b) {
    return gint64(kelm_frame_get_timestamp(kelm_buffer_get_frame(b)));
  };
  auto key = [](KelmBuffer *b) {
    return kelm_frame_get_frame_type(kelm_buffer_get_frame(b)) == guint32(KELM_FRAME_TYPE_AV1_KEY);
  };
  /* The first unit and the next one's first layer hold every buffer. */
  std::vector<KelmBuffer *> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(next_buffer(stream));
    ASSERT_NE(held.back(), nullptr);
  }
  g_usleep(250000); /* two and a half frame times */
  const gint64 asked = g_get_monotonic_time();
  ASSERT_TRUE(kelm_stream_force_key_frame(stream, nullptr));
  for (KelmBuffer *b : held) give_back(stream, b);

  std::string seen;
  bool before = false; /* a unit captured before the request came after it */
  for (int i = 0; i < 40; ++i) {
    KelmBuffer *b = next_buffer(stream);
    ASSERT_NE(b, nullptr) << seen;
    const gint64 t = time_of(b);
    const bool k = key(b);
    give_back(stream, b);
    seen += std::to_string(t - asked) + (k ? "K " : " ");
    if (i > 0 && t < asked) before = true;
    if (t >= asked) {
      EXPECT_TRUE(k) << "the first picture captured after the request is no key frame; "
                     << seen;
      break;
    }
    EXPECT_FALSE(k) << "a picture captured before the request answered it; " << seen;
  }
  /* On a busy machine the camera may not have held pictures from before the
   * request: then the rule was judged on an easier case only. */
  if (!before) GTEST_SKIP() << "the camera coded nothing captured before the request; " << seen;
}

/* Faults: the next call, the n-th call, n calls in a row; counted calls. */
TEST_F(Streams, FaultInjectionNextNthAndRun) {
  // The first `skip` calls pass, the next `count` fail and the rest pass again. With skip 1 and
  // count 3, of the calls 0 to 5 those numbered 1, 2 and 3 fail.
  struct Row {
    const char *name;
    guint skip, count;
    std::vector<bool> fails; /* of six consecutive calls */
  } rows[] = {
      {"next", 0, 1, {true, false, false, false, false, false}},
      {"third", 2, 1, {false, false, true, false, false, false}},
      {"three_in_a_row_after_one", 1, 3, {false, true, true, true, false, false}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    kelm_sim_reset();
    kelm_sim_fail_call("kelm_channel_get", r.skip, r.count, KELM_ERROR_ACCESS_DENIED,
                       "held elsewhere");
    for (size_t i = 0; i < r.fails.size(); ++i) {
      g_autoptr(GError) error = nullptr;
      g_autoptr(KelmChannel) ch = kelm_channel_get(1, &error);
      EXPECT_EQ(ch == nullptr, r.fails[i]) << "call " << i;
      if (r.fails[i]) {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, KELM_ERROR_ACCESS_DENIED);
        EXPECT_STREQ(error->message, "held elsewhere");
      }
    }
    // Failed calls count too, so the total is six in each row.
    EXPECT_EQ(kelm_sim_call_count("kelm_channel_get"), r.fails.size());
    EXPECT_EQ(kelm_sim_recorded_number("kelm_channel_get", -1), 1);
  }
}

/* Calls that answer plain values fail their own way. */
TEST_F(Streams, FaultsOnStreamCalls) {
  load_scripted_channel(2);
  g_autoptr(KelmStream) stream = start_stream(KELM_FORMAT_YUV);
  ASSERT_NE(stream, nullptr);
  kelm_sim_fail_call("kelm_stream_get_fd", 0, 1, KELM_ERROR_IO, "no fd");
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(kelm_stream_get_fd(stream, &error), -1);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, KELM_ERROR_IO);
  EXPECT_GE(kelm_stream_get_fd(stream, nullptr), 0);

  // The frame is queued before the fault is set. The failed call must not use it up, because
  // next_buffer takes the same frame afterwards.
  ASSERT_TRUE(ScriptedFrame({{1, 2, 3}}, KELM_FRAME_TYPE_YUV).queue());
  kelm_sim_fail_call("kelm_stream_get_buffer", 0, 1, KELM_ERROR_IN_USE, "busy");
  g_clear_error(&error);
  EXPECT_EQ(kelm_stream_get_buffer(stream, &error), nullptr);
  EXPECT_EQ(error->code, KELM_ERROR_IN_USE);
  KelmBuffer *buffer = next_buffer(stream);
  ASSERT_NE(buffer, nullptr);
  // This call has no error argument, so the fault carries neither code nor message and shows only
  // as a null frame.
  kelm_sim_fail_call("kelm_buffer_get_frame", 0, 1, 0, nullptr);
  EXPECT_EQ(kelm_buffer_get_frame(buffer), nullptr);
  kelm_sim_fail_call("kelm_frame_take_chunk", 0, 1, KELM_ERROR_IO, "chunk");
  g_clear_error(&error);
  // A chunk is returned by value and cannot be null, so its status carries the failure.
  EXPECT_EQ(kelm_frame_take_chunk(kelm_buffer_get_frame(buffer), &error).status,
            KELM_CHUNK_STATUS_ERROR);
  EXPECT_EQ(error->code, KELM_ERROR_IO);
  give_back(stream, buffer);
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_buffer_unref"), 1u);
}

TEST_F(Streams, CreationMapsAreRecordedAsPassed) {
  load_scripted_channel(2);
  g_autoptr(KelmMap) settings = settings_with({{"channel", 1}, {"format", KELM_FORMAT_JPEG}});
  kelm_map_set_string(settings, "overlays", "all");
  kelm_map_set_double(settings, "framerate", 15.0);
  g_autoptr(KelmStream) stream = kelm_stream_new(settings, nullptr, nullptr);
  ASSERT_NE(stream, nullptr);
  kelm_map_set_uint32(settings, "changed_after", 1); /* the recording is a copy */
  kelm_map_remove(settings, "changed_after");
  g_autoptr(KelmMap) first = kelm_sim_recorded_map("kelm_stream_new", 0);
  ASSERT_NE(first, nullptr);
  g_autofree gchar *a = kelm_map_to_string(first);
  g_autofree gchar *b = kelm_map_to_string(settings);
  // The text form lists keys in sorted order, so equal maps give equal texts whatever order they
  // were filled in.
  EXPECT_STREQ(a, b);
  EXPECT_EQ(kelm_sim_recorded_map("kelm_stream_new", 1), nullptr);
}

/* Recordings keep the last KELM_SIM_RECORDED maps of a call, still numbered
 * from the reset: memory stays bounded however long a test runs. */
TEST_F(Streams, RecordingsAreBounded) {
  // With room for one stream, each pass depends on the previous stream being freed at the end of
  // its scope; one left alive would make the next creation fail as busy.
  load_scripted_channel(2, ", \"max_streams\": 1");
  g_autoptr(KelmMap) settings = settings_with({{"channel", 1}, {"format", KELM_FORMAT_JPEG}});
  // Ten more than are kept, so maps 0 to 9 are dropped and number 10 becomes the oldest.
  const guint total = KELM_SIM_RECORDED + 10;
  for (guint i = 0; i < total; i++) {
    // Marks each map with its own number, so the one found at index 10 can be recognised by its
    // 10. The remainder keeps the value within the range accepted for compression.
    kelm_map_set_uint32(settings, "compression", i % 100);
    g_autoptr(KelmStream) stream = kelm_stream_new(settings, nullptr, nullptr);
    ASSERT_NE(stream, nullptr);
  }
  EXPECT_EQ(kelm_sim_recorded_map("kelm_stream_new", 0), nullptr) << "the oldest went";
  EXPECT_EQ(kelm_sim_recorded_map("kelm_stream_new", 9), nullptr);
  g_autoptr(KelmMap) oldest = kelm_sim_recorded_map("kelm_stream_new", 10);
  ASSERT_NE(oldest, nullptr);
  EXPECT_EQ(kelm_map_get_uint32(oldest, "compression", 0), 10u);
  g_autoptr(KelmMap) last = kelm_sim_recorded_map("kelm_stream_new", -1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(kelm_map_get_uint32(last, "compression", 0), (total - 1) % 100);
  EXPECT_EQ(kelm_sim_recorded_map("kelm_stream_new", gint(total)), nullptr);
}

/* Streams made and dropped from several threads at once, with buffers
 * moving: counters end balanced (the sanitizer build checks the rest). */
TEST_F(Streams, ConcurrentStreamsStayBalanced) {
  ASSERT_TRUE(kelm_sim_load_scenario(
      R"({"channels": [{"number": 1, "pool_size": 2, "framerate": 200.0, "resolutions": ["32x16"]}]})",
      nullptr));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 5; ++i) {
        g_autoptr(KelmStream) stream = start_stream(KELM_FORMAT_YUV);
        // In a thread, a failed ASSERT leaves only this lambda. The other threads go on, and the
        // totals below then fall short of 4 x 5 = 20.
        ASSERT_NE(stream, nullptr);
        KelmBuffer *buffer = next_buffer(stream);
        ASSERT_NE(buffer, nullptr);
        give_back(stream, buffer);
      }
    });
  // The counters are final only once all threads have ended, and destroying a thread that was not
  // joined would terminate the program.
  for (auto &t : threads) t.join();
  KelmSimCounters c = counters();
  EXPECT_EQ(c.live_streams, 0u);
  EXPECT_EQ(c.handed_out, 20u);
  EXPECT_EQ(c.given_back, 20u);
  EXPECT_EQ(c.started_streams, 20u);
}

} /* namespace */
