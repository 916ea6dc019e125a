/* Upstream events and the "keyframe" signal: key-frame requests by format,
 * "UpdateStreamSettings" on shared and non-shared streams, what reached the
 * library (the recorded settings maps, the camera's counters), and what was
 * mirrored into the properties and the next stream.  And what the element
 * tells the application of a camera that stops giving frames. */
#include <gst/video/video-event.h>

#include <algorithm>
#include <thread>

#include "element-test.h"

namespace {

constexpr const char *kSetSettings = "kelm_stream_set_settings";
/* Negotiation fails before a format is chosen (no channel). */
constexpr const char *kNotNegotiated = nullptr;

/* Brings the source to PLAYING: negotiated with `caps`, or, for
 * kNotNegotiated, with failed negotiations (GstBaseSrc tries again at each
 * start of its task) and no stream. */
void start(SourceHarness &source, const char *caps) {
  // The constant is a null pointer, so this compares addresses, not text: any real caps string
  // takes the other branch.
  if (caps == kNotNegotiated) {
    // The count is far above the number of retries to expect, so that no later attempt gets a
    // channel and negotiates after all.
    kelm_sim_fail_call("kelm_channel_get", 0, 1000000, KELM_ERROR_NOT_FOUND, "no channel");
    ASSERT_FALSE(source.play());
  } else {
    ASSERT_TRUE(source.play());
  }
}

/* Errors other than those of a failed negotiation. */
size_t errors_besides_negotiation(SourceHarness &source) {
  // An error counts when its debug text holds neither function name; GStreamer puts the posting
  // function there. The condition is a bool, so n grows by 0 or 1 per error. If either function is
  // renamed, errors of a failed negotiation start to count.
  size_t n = 0;
  for (const PostedError &e : source.errors())
    n += e.debug.find("gst_kelm_src_fixate_new_stream ()") == std::string::npos &&
         e.debug.find("gst_base_src_loop ()") == std::string::npos;
  return n;
}

// The harness pushes from its own sink pad, so the event arrives at the element's source pad as
// from a downstream peer. The event is given away; the result tells whether it was handled.
gboolean push_upstream(SourceHarness &source, GstEvent *event) {
  return gst_harness_push_upstream_event(source.harness(), event);
}

// Field types belong in the text: (int)50 and (uint)50 make different events, and the update cases
// rely on it. The event takes over the structure. A text that does not parse fails the test here,
// but the event is still made, without a structure.
GstEvent *custom(const char *structure) {
  GstStructure *s = gst_structure_from_string(structure, nullptr);
  EXPECT_NE(s, nullptr) << structure;
  return gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s);
}

/* ---- Key frames --------------------------------------------------------------- */

enum class Request { FORCE_KEY_UNIT, RENEW_STREAM, SIGNAL };

// One request on one kind of stream. `accepted` is both the answer expected of an event and, as 1
// or 0, the number of key frames the camera must have been asked for.
struct KeyFrameCase {
  const char *name;
  const char *caps;
  Request request;
  bool accepted;
};

const KeyFrameCase key_frame_cases[] = {
    {"force key unit on H.264", kH264ByteStreamCaps, Request::FORCE_KEY_UNIT, true},
    {"renew stream on H.264", kH264ByteStreamCaps, Request::RENEW_STREAM, true},
    {"signal on H.264", kH264ByteStreamCaps, Request::SIGNAL, true},
    {"force key unit on H.265", kH265ByteStreamCaps, Request::FORCE_KEY_UNIT, true},
    {"signal on AV1", kAv1Caps, Request::SIGNAL, true},
    {"force key unit on JPEG", kJpegCaps, Request::FORCE_KEY_UNIT, false},
    {"renew stream on JPEG", kJpegCaps, Request::RENEW_STREAM, false},
    {"signal on JPEG", kJpegCaps, Request::SIGNAL, false},
    {"force key unit on raw", kNv12Caps, Request::FORCE_KEY_UNIT, false},
    {"signal on raw", kNv12Caps, Request::SIGNAL, false},
    {"force key unit before negotiation", kNotNegotiated, Request::FORCE_KEY_UNIT, false},
    {"renew stream before negotiation", kNotNegotiated, Request::RENEW_STREAM, false},
    {"signal before negotiation", kNotNegotiated, Request::SIGNAL, false},
};

class KeyFrame : public ElementTest, public testing::WithParamInterface<KeyFrameCase> {};

// GoogleTest finds this by the argument's type, so it has to stay in the namespace of
// KeyFrameCase. Failures then print the case's name instead of its bytes.
void PrintTo(const KeyFrameCase &c, std::ostream *os) { *os << c.name; }

TEST_P(KeyFrame, AskedOnlyOfVideoCodecs) {
  const KeyFrameCase &c = GetParam();
  // The harness is given real caps even where no stream is wanted; there the refused channel, not
  // the caps, keeps negotiation from succeeding.
  SourceHarness source(c.caps ? c.caps : kH264ByteStreamCaps);
  start(source, c.caps);

  switch (c.request) {
    case Request::FORCE_KEY_UNIT:
      EXPECT_EQ(push_upstream(source, gst_video_event_new_upstream_force_key_unit(
                                          GST_CLOCK_TIME_NONE, TRUE, 1)),
                c.accepted);
      break;
    case Request::RENEW_STREAM:
      EXPECT_EQ(push_upstream(source, custom("RenewStream")), c.accepted);
      break;
    // The emission hands back no answer here, so for the signal the counters below are the only
    // evidence.
    case Request::SIGNAL: g_signal_emit_by_name(source.element(), "keyframe"); break;
  }
  // Two counts, since they part when the library refuses: the call count takes in refused calls,
  // the camera's counter only requests that got through. KeyFrameRefusedByLibrary sees 2 and 0.
  EXPECT_EQ(counters().key_frame_requests, c.accepted ? 1u : 0u);
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_force_key_frame"), c.accepted ? 1u : 0u);
  EXPECT_EQ(errors_besides_negotiation(source), 0u) << "failures are silent";
}

INSTANTIATE_TEST_SUITE_P(Events, KeyFrame, testing::ValuesIn(key_frame_cases), RowName());

/* A refusal by the library is silent too. */
TEST_F(ElementTest, KeyFrameRefusedByLibrary) {
  SourceHarness source(kH264ByteStreamCaps);
  ASSERT_TRUE(source.play());
  // Set after play, so that the stream is already running. 100 covers both requests below: the
  // event answers FALSE, while the signal has no way to tell.
  kelm_sim_fail_call("kelm_stream_force_key_frame", 0, 100, KELM_ERROR_FAILED, "no");
  EXPECT_FALSE(push_upstream(source, custom("RenewStream")));
  g_signal_emit_by_name(source.element(), "keyframe");
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_force_key_frame"), 2u);
  EXPECT_EQ(counters().key_frame_requests, 0u);
  EXPECT_TRUE(source.errors().empty());
}

/* ---- "UpdateStreamSettings" ----------------------------------------------------- */

struct UpdateCase {
  const char *name;
  const char *caps;
  // Without a stream only the property counts: when it is set, even an event with no known field
  // is refused.
  bool shared;       /* "is-shared-stream" as the stream is created */
  const char *event; /* the event's structure */
  // An event whose fields are all unknown is accepted though there is nothing to do, so true here
  // does not imply a library call; false does mean that none was made.
  bool accepted;
  bool library_called;
  // Empty when no call is expected. The event's bitrate is multiplied by 1000 on the way: 3000
  // gives 3000000, while 5000000 would give 5000000000, beyond the 32 bits of the value, and is
  // sent as 4294967294.
  std::vector<Key> keys;   /* the settings map the library got */
  // Compared as text, enums by their names: t-gdr 2 reads balanced and t-strength 5 reads 40. For
  // refused events these are the values from before, such as compression 30.
  std::vector<Prop> reads; /* properties read afterwards */
};

/* clang-format off */
const UpdateCase update_cases[] = {
    {"shared stream is never changed", kH264ByteStreamCaps, true,
     "UpdateStreamSettings, compression=(int)50", false, false, {}, {{"compression", "30"}}},
    {"no field of the table", kH264ByteStreamCaps, false, "UpdateStreamSettings, foo=(int)1", true, false,
     {}, {}},
    {"every field", kH264ByteStreamCaps, false,
     "UpdateStreamSettings, t-gdr=(int)2, t-gop-mode=(int)1, frame-skip-mode=(int)1, "
     "compression=(int)40, videokeyframeinterval=(int)45, videomaxbitrate=(int)2000, "
     "t-strength=(int)5",
     true, true,
     {u32("trim.gdr", 2), u32("trim.gop_mode", 1), u32("trim.skip_mode", 1),
      u32("compression", 40), u32("gop_length", 45), u32("bitrate", 2000000),
      u32("trim.strength", 5)},
     {{"t-gdr", "balanced"}, {"t-gop-mode", "dynamic"}, {"frame-skip-mode", "empty"},
      {"compression", "40"}, {"keyframe-interval", "45"}, {"bitrate-max", "2000"},
      {"t-strength", "40"}}},
    {"max bitrate in bit/s", kH264ByteStreamCaps, false, "UpdateStreamSettings, videomaxbitrate=(int)3000",
     true, true, {u32("bitrate", 3000000), absent("rc.max_bitrate")}, {{"bitrate-max", "3000"}}},
    /* One below all bits set, as the start sends it; the property reads
     * what was asked. */
    {"max bitrate saturates", kH264ByteStreamCaps, false,
     "UpdateStreamSettings, videomaxbitrate=(int)5000000", true, true,
     {u32("bitrate", 4294967294u)}, {{"bitrate-max", "5000000"}}},
    {"key frame interval on AV1", kAv1Caps, false,
     "UpdateStreamSettings, videokeyframeinterval=(int)60", true, true, {u32("gop_length", 60)},
     {{"keyframe-interval", "60"}}},
    {"t-gdr 4 fails the whole event", kH264ByteStreamCaps, false,
     "UpdateStreamSettings, compression=(int)50, t-gdr=(int)4", false, false, {},
     {{"compression", "30"}, {"t-gdr", "auto"}}},
    {"negative t-gop-mode", kH264ByteStreamCaps, false,
     "UpdateStreamSettings, t-gop-mode=(int)-1, compression=(int)50", false, false, {},
     {{"compression", "30"}}},
    {"frame-skip-mode 2", kH264ByteStreamCaps, false, "UpdateStreamSettings, frame-skip-mode=(int)2",
     false, false, {}, {}},
    /* Every field is held to the range of its property before anything is
     * sent: nothing reaches the library, no property warns. */
    {"compression 101", kH264ByteStreamCaps, false,
     "UpdateStreamSettings, t-gdr=(int)1, compression=(int)101", false, false, {},
     {{"compression", "30"}, {"t-gdr", "auto"}}},
    {"negative compression", kJpegCaps, false, "UpdateStreamSettings, compression=(int)-1",
     false, false, {}, {{"compression", "30"}}},
    {"compression 100", kJpegCaps, false, "UpdateStreamSettings, compression=(int)100", true,
     true, {u32("compression", 100)}, {{"compression", "100"}}},
    {"key frame interval 0", kH264ByteStreamCaps, false,
     "UpdateStreamSettings, videokeyframeinterval=(int)0", false, false, {},
     {{"keyframe-interval", "30"}}},
    {"key frame interval -1", kH264ByteStreamCaps, false,
     "UpdateStreamSettings, compression=(int)50, videokeyframeinterval=(int)-1", false, false,
     {}, {{"keyframe-interval", "30"}, {"compression", "30"}}},
    {"key frame interval at the top", kH265ByteStreamCaps, false,
     "UpdateStreamSettings, videokeyframeinterval=(int)2147483647", true, true,
     {u32("gop_length", 2147483647u)}, {{"keyframe-interval", "2147483647"}}},
    {"negative max bitrate", kH264ByteStreamCaps, false,
     "UpdateStreamSettings, videomaxbitrate=(int)-1", false, false, {}, {{"bitrate-max", "0"}}},
    {"t-strength 12", kH264ByteStreamCaps, false, "UpdateStreamSettings, t-strength=(int)12",
     false, false, {}, {{"t-strength", "off"}}},
    {"t-strength -7", kH264ByteStreamCaps, false, "UpdateStreamSettings, t-strength=(int)-7",
     false, false, {}, {{"t-strength", "off"}}},
    /* The value, not the number in the name: 11 is "100". */
    {"t-strength 11", kH264ByteStreamCaps, false, "UpdateStreamSettings, t-strength=(int)11",
     true, true, {u32("trim.strength", 11)}, {{"t-strength", "100"}}},
    {"negative t-gdr", kH264ByteStreamCaps, false, "UpdateStreamSettings, t-gdr=(int)-1",
     false, false, {}, {{"t-gdr", "auto"}}},
    {"key frame interval on JPEG", kJpegCaps, false,
     "UpdateStreamSettings, compression=(int)50, videokeyframeinterval=(int)60", false, false,
     {}, {{"compression", "30"}, {"keyframe-interval", "30"}}},
    {"key frame interval on raw", kNv12Caps, false,
     "UpdateStreamSettings, videokeyframeinterval=(int)60", false, false, {}, {}},
    {"compression on JPEG", kJpegCaps, false, "UpdateStreamSettings, compression=(int)70", true,
     true, {u32("compression", 70)}, {{"compression", "70"}}},
    {"unsigned field", kH264ByteStreamCaps, false, "UpdateStreamSettings, compression=(uint)50", false,
     false, {}, {{"compression", "30"}}},
    {"string field", kH264ByteStreamCaps, false, "UpdateStreamSettings, compression=(string)50", false,
     false, {}, {{"compression", "30"}}},
    {"bad last field fails the earlier ones", kH264ByteStreamCaps, false,
     "UpdateStreamSettings, t-gdr=(int)1, compression=(int)50, t-strength=(string)high", false,
     false, {}, {{"t-gdr", "auto"}, {"compression", "30"}}},
    {"no stream after a failed negotiation", kNotNegotiated, false,
     "UpdateStreamSettings, compression=(int)50", false, false, {}, {{"compression", "30"}}},
    {"nothing to change before a stream", kNotNegotiated, false,
     "UpdateStreamSettings, foo=(int)1", true, false, {}, {}},
    {"shared property before a stream", kNotNegotiated, true,
     "UpdateStreamSettings, foo=(int)1", false, false, {}, {}},
};
/* clang-format on */

class Update : public ElementTest, public testing::WithParamInterface<UpdateCase> {};

void PrintTo(const UpdateCase &c, std::ostream *os) { *os << c.name; }

/* Counts GObject's warnings (a property refusing a value) while alive. */
class GObjectWarnings {
 public:
  // The handler gets the address of n_, so the object must stay where it is while it lives. It
  // takes the place of GLib's default handler for this domain: the messages are counted, not
  // printed.
  GObjectWarnings()
      : id_(g_log_set_handler("GLib-GObject",
                              GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL), count,
                              &n_)) {}
  ~GObjectWarnings() { g_log_remove_handler("GLib-GObject", id_); }
  guint count_so_far() const { return g_atomic_int_get(&n_); }

 private:
  static void count(const gchar *, GLogLevelFlags, const gchar *, gpointer n) {
    // Atomic because GLib runs the handler on whichever thread logs, which may be a streaming
    // thread.
    g_atomic_int_inc(static_cast<gint *>(n));
  }
  // Declared ahead of id_, hence initialised first: the handler may count from the moment it is
  // installed, and a later zeroing would lose that.
  gint n_ = 0;
  guint id_;
};

// A refused event must leave no trace: no library call, no changed property. An accepted one makes
// a single call for all its fields together, or none when no field is known.
TEST_P(Update, AppliesAllOrNothing) {
  const UpdateCase &c = GetParam();
  SourceHarness source(c.caps ? c.caps : kH264ByteStreamCaps,
                       {{"is-shared-stream", c.shared ? "true" : "false"}});
  start(source, c.caps);

  // Watching starts once the source is up, so that warnings from its start do not count. An
  // out-of-range value handed to a property would show here even if the event's answer were right.
  GObjectWarnings warnings;
  EXPECT_EQ(push_upstream(source, custom(c.event)), c.accepted);
  EXPECT_EQ(warnings.count_so_far(), 0u);
  EXPECT_EQ(kelm_sim_call_count(kSetSettings), c.library_called ? 1u : 0u);
  if (c.library_called) {
    g_autoptr(KelmMap) map = recorded(kSetSettings);
    expect_keys(map, c.keys);
    // Nothing but the listed keys may be sent. Absent keys are expectations, not entries, so they
    // are taken off: the 3000 bitrate case lists bitrate and an absent rc.max_bitrate, which
    // leaves 2 - 1 = 1 entry.
    EXPECT_EQ(kelm_map_size(map),
              c.keys.size() - std::count_if(c.keys.begin(), c.keys.end(),
                                            [](const Key &k) { return k.kind == Key::ABSENT; }));
  }
  for (const Prop &p : c.reads) EXPECT_EQ(source.get(p.name), p.value) << p.name;
  EXPECT_EQ(errors_besides_negotiation(source), 0u) << "failures are silent";
}

INSTANTIATE_TEST_SUITE_P(Events, Update, testing::ValuesIn(update_cases), RowName());

/* A refused settings change leaves the properties alone. */
TEST_F(ElementTest, UpdateRefusedByLibrary) {
  SourceHarness source(kH264ByteStreamCaps, {{"is-shared-stream", "false"}});
  ASSERT_TRUE(source.play());
  kelm_sim_fail_call(kSetSettings, 0, 1, KELM_ERROR_NOT_SUPPORTED, "no");
  EXPECT_FALSE(push_upstream(source, custom("UpdateStreamSettings, compression=(int)50, "
                                            "videomaxbitrate=(int)900")));
  // 30 and 0 are the values from before the event: the properties may change only when the library
  // has agreed.
  EXPECT_EQ(source.get("compression"), "30");
  EXPECT_EQ(source.get("bitrate-max"), "0");
  EXPECT_TRUE(source.errors().empty());
}

/* The applied values go through the properties into `settings`: the next
 * stream starts with them. */
TEST_F(ElementTest, UpdateReachesTheNextStream) {
  // The bitrate mode matters for the restart: with it the maximum goes out under the key bitrate,
  // as the update sent it, and rc.max_bitrate stays out of the map.
  SourceHarness source(kH264ByteStreamCaps,
                       {{"is-shared-stream", "false"}, {"bitrate-mode", "mbr"}});
  ASSERT_TRUE(source.play());
  ASSERT_TRUE(push_upstream(
      source, custom("UpdateStreamSettings, videomaxbitrate=(int)3000, "
                     "videokeyframeinterval=(int)60, compression=(int)45, t-gdr=(int)3")));
  ASSERT_TRUE(source.restart());
  g_autoptr(KelmMap) map = stream_map();
  expect_keys(map, {u32("bitrate", 3000000), absent("rc.max_bitrate"), u32("gop_length", 60),
                    u32("compression", 45), u32("trim.gdr", 3)});
}

/* The flag the stream was created with decides, not the property now. */
TEST_F(ElementTest, UpdateFollowsTheSharingTheStreamWasCreatedWith) {
  const struct {
    const char *name;
    const char *created, *now;
    // The answer while the first stream runs. After the restart it is reversed, as in both rows
    // the property has changed.
    bool accepted;
  } cases[] = {
      {"created shared, property cleared since", "true", "false", false},
      {"created not shared, property set since", "false", "true", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SourceHarness source(kH264ByteStreamCaps, {{"is-shared-stream", c.created}});
    ASSERT_TRUE(source.play());
    source.set("is-shared-stream", c.now);
    // The calls add up over both passes: the first pass ends with an accepted push, so the second
    // starts from 1, not 0.
    const guint calls = kelm_sim_call_count(kSetSettings);
    EXPECT_EQ(push_upstream(source, custom("UpdateStreamSettings, compression=(int)50")),
              c.accepted);
    EXPECT_EQ(kelm_sim_call_count(kSetSettings), calls + (c.accepted ? 1 : 0));
    /* The next stream follows the property. */
    ASSERT_TRUE(source.restart());
    EXPECT_EQ(push_upstream(source, custom("UpdateStreamSettings, compression=(int)60")),
              !c.accepted);
  }
}

/* ---- Everything else goes to the base class --------------------------------- */

struct OtherEventCase {
  const char *name;
  // A function, not an event, as pushing gives the event away: each source needs one of its own.
  // Lambdas without captures convert to this pointer.
  GstEvent *(*make)();
};

// The first two rows come closest to the element's own events: one carries a field that
// UpdateStreamSettings knows under a foreign name, the other has no structure to take a name from.
const OtherEventCase other_events[] = {
    {"custom upstream of another name",
     [] { return custom("SomethingElse, compression=(int)50"); }},
    {"custom upstream without structure",
     [] { return gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, nullptr); }},
    {"reconfigure", [] { return gst_event_new_reconfigure(); }},
    {"latency", [] { return gst_event_new_latency(GST_MSECOND); }},
    {"qos", [] { return gst_event_new_qos(GST_QOS_TYPE_UNDERFLOW, 0.9, 0, GST_SECOND); }},
    {"navigation",
     [] {
       return gst_event_new_navigation(gst_structure_new_empty("application/x-gst-navigation"));
     }},
};

/* The answers of kelmsrc and of a GstBaseSrc subclass that overrides
 * nothing; kelmsrc asks nothing of the library. */
TEST_F(ElementTest, OtherEventsAsPlainBaseSrc) {
  // Not shared, so that an event wrongly taken for a settings update could reach the library and
  // show in the count below.
  SourceHarness source(kH264ByteStreamCaps, {{"is-shared-stream", "false"}});
  ASSERT_TRUE(source.play());

  GstElement *plain = GST_ELEMENT(g_object_new(plain_src_get_type(), nullptr));
  GstHarness *plain_h = gst_harness_new_with_element(plain, nullptr, "src");
  gst_harness_set_sink_caps_str(plain_h, kH264ByteStreamCaps);
  // The harness holds a reference of its own, which keeps the element alive until the teardown.
  gst_object_unref(plain);
  {
    ErrorWatch quiet(plain_h->element); /* its missing fill() is not ours to see */
    gst_harness_play(plain_h);
    for (const OtherEventCase &c : other_events) {
      SCOPED_TRACE(c.name);
      // The expected answer is asked for, not written down, so the test follows whatever the
      // installed GstBaseSrc replies.
      EXPECT_EQ(push_upstream(source, c.make()),
                gst_harness_push_upstream_event(plain_h, c.make()));
    }
    gst_harness_teardown(plain_h);
  }
  EXPECT_EQ(kelm_sim_call_count(kSetSettings), 0u);
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_force_key_frame"), 0u);
  EXPECT_TRUE(source.errors().empty());
}

/* ---- Sent to the element itself --------------------------------------------- */

enum class Route { PAD, ELEMENT };

struct RouteCase {
  const char *name;
  const char *caps;
  const char *event; /* the custom upstream event's structure */
  bool accepted;
  const char *library_call; /* the call it makes once, or NULL for none */
};

const RouteCase route_cases[] = {
    {"renew stream", kH264ByteStreamCaps, "RenewStream", true, "kelm_stream_force_key_frame"},
    {"force key unit", kH264ByteStreamCaps, "GstForceKeyUnit, all-headers=(boolean)true", true,
     "kelm_stream_force_key_frame"},
    {"force key unit on JPEG", kJpegCaps, "GstForceKeyUnit", false, nullptr},
    {"update", kH264ByteStreamCaps, "UpdateStreamSettings, compression=(int)50", true,
     kSetSettings},
    {"update out of range", kH264ByteStreamCaps, "UpdateStreamSettings, compression=(int)500",
     false, nullptr},
    {"another name", kH264ByteStreamCaps, "SomethingElse", false, nullptr},
};

class SentTo : public ElementTest,
               public testing::WithParamInterface<std::tuple<RouteCase, Route>> {};

/* gst_element_send_event on kelmsrc steers it as the same event pushed
 * into its source pad does (GstBaseSrc alone drops custom upstream events
 * sent to the element). */
TEST_P(SentTo, ElementAnswersAsItsPad) {
  const RouteCase &c = std::get<0>(GetParam());
  const Route route = std::get<1>(GetParam());
  SourceHarness source(c.caps, {{"is-shared-stream", "false"}});
  ASSERT_TRUE(source.play());
  GstEvent *event = custom(c.event);
  // Both functions take over the event and only the chosen one runs, so there is nothing to unref
  // afterwards.
  EXPECT_EQ(route == Route::PAD ? push_upstream(source, event)
                                : gst_element_send_event(source.element(), event),
            c.accepted);
  // Both calls are checked in each case, so a key frame request that also changed settings would
  // fail. g_strcmp0 takes a null library_call as different from either name, which makes the
  // expected count 0 for both.
  for (const char *call : {"kelm_stream_force_key_frame", kSetSettings})
    EXPECT_EQ(kelm_sim_call_count(call), g_strcmp0(call, c.library_call) == 0 ? 1u : 0u) << call;
  EXPECT_TRUE(source.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Events, SentTo,
                         testing::Combine(testing::ValuesIn(route_cases),
                                          testing::Values(Route::PAD, Route::ELEMENT)),
                         [](const testing::TestParamInfo<std::tuple<RouteCase, Route>> &info) {
                           // Test names have to be unique and may hold only letters, digits and
                           // underscores. The suffix keeps the two routes of one row apart.
                           return RowName::identifier(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Route::PAD ? "_on_the_pad"
                                                                         : "_on_the_element");
                         });

/* Events of other types sent to the element keep GstBaseSrc's handling:
 * a downstream custom event is queued into the data flow. */
TEST_F(ElementTest, DownstreamEventSentToTheElementStillFlows) {
  SourceHarness source(kJpegCaps);
  ASSERT_TRUE(source.play());
  // GstBaseSrc keeps a serialized event until the streaming thread has a buffer to send, so TRUE
  // says only that the event was accepted, not that it has gone downstream.
  EXPECT_TRUE(gst_element_send_event(
      source.element(),
      gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new_empty("Marker"))));
  // Without a frame the streaming thread would go on waiting, and the marker with it.
  queue_jpeg_frame();
  GstBuffer *buffer = nullptr;
  // The lambda writes to a local by reference, which works because run_bounded either returns
  // after it has finished or ends the process.
  run_bounded("pulling a buffer", [&] { buffer = gst_harness_pull(source.harness()); });
  ASSERT_NE(buffer, nullptr);
  gst_buffer_unref(buffer);
  bool marker = false;
  // The marker goes out ahead of the buffer, so it is already queued. Events of the stream's
  // start, such as caps and segment, lie there too, hence the search to the end. Each pulled event
  // is owned here.
  while (GstEvent *event = gst_harness_try_pull_event(source.harness())) {
    marker = marker || gst_event_has_name(event, "Marker");
    gst_event_unref(event);
  }
  EXPECT_TRUE(marker);
}

/* ---- Stalls -------------------------------------------------------------- */

/* Stall warnings posted so far. */
size_t stall_warnings(SourceHarness &source) {
  size_t n = 0;
  for (const PostedError &w : source.warnings())
    n += w.text.rfind("no frame from the camera for ", 0) == 0 && w.domain == GST_RESOURCE_ERROR &&
         w.code == GST_RESOURCE_ERROR_READ;
  return n;
}

/* The texts of the info messages posted so far (taken off the bus). */
std::vector<std::string> infos(SourceHarness &source) {
  std::vector<std::string> out;
  g_autoptr(GstBus) bus = gst_element_get_bus(source.element());
  while (GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_INFO)) {
    g_autoptr(GError) error = nullptr;
    gst_message_parse_info(message, &error, nullptr);
    out.push_back(error->message);
    gst_message_unref(message);
  }
  return out;
}

/* Waits (bounded) until `done` holds. */
bool wait_until(const std::function<bool()> &done) {
  const gint64 end = g_get_monotonic_time() + kBoundMs * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    g_usleep(20000);
  }
  return true;
}

/* A camera that stops giving frames while PLAYING: one warning, no sooner
 * than a second after the last frame and never repeated while the stall
 * lasts; time spent PAUSED does not count; the next frame ends it with one
 * info message. */
TEST_F(ElementTest, StallIsReportedOnceAndItsEnd) {
  SourceHarness source(kJpegCaps);
  ASSERT_TRUE(source.play());
  queue_jpeg_frame();
  GstBuffer *buffer = source.pull();
  ASSERT_NE(buffer, nullptr);
  gst_buffer_unref(buffer);
  const gint64 last_frame = g_get_monotonic_time();

  ASSERT_TRUE(wait_until([&] { return stall_warnings(source) > 0; })) << "no stall warning";
  EXPECT_GE(g_get_monotonic_time() - last_frame, 900 * 1000) << "a stall reported too soon";
  g_usleep(1500 * 1000); /* the stall goes on */
  EXPECT_EQ(stall_warnings(source), 1u) << "one warning per stall";
  EXPECT_TRUE(infos(source).empty());

  queue_jpeg_frame();
  buffer = source.pull();
  ASSERT_NE(buffer, nullptr);
  gst_buffer_unref(buffer);
  std::vector<std::string> ended;
  ASSERT_TRUE(wait_until([&] {
    for (const std::string &text : infos(source)) ended.push_back(text);
    return !ended.empty();
  }));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].rfind("frames from the camera again after ", 0), 0u) << ended[0];

  /* Paused longer than a second, no frame: nothing is reported until the
   * element waits while PLAYING again. */
  ASSERT_NE(gst_element_set_state(source.element(), GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  g_usleep(1500 * 1000);
  EXPECT_EQ(stall_warnings(source), 1u) << "a pause counted as a stall";
  ASSERT_NE(gst_element_set_state(source.element(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  EXPECT_TRUE(wait_until([&] { return stall_warnings(source) == 2; }))
      << "no warning of the new stall";
}

} /* namespace */
