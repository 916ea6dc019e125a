/* What the tests of kelmsrc share: posted errors, the camera's reset and
 * checks around each test, recorded maps, caps for the sink side and table
 * rows. */
#pragma once

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "kelm-sim.h"
#include "sim-script.h"

#include <glib.h>

/* Defined in the sanitizer build, where GStreamer's tools (not instrumented)
 * cannot load the plug-in. */
#if defined(__SANITIZE_ADDRESS__)
#define KELM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELM_TEST_ASAN 1
#endif
#endif

/* One error message as a test sees it. */
struct PostedError {
  GQuark domain = 0;
  gint code = 0;
  std::string text;
  std::string debug;
  bool has_details = false;
  gint kelm_error_code = -1; /* "kelm-error-code", -1 when absent */
  std::string source;        /* debug text's location part (function name) */
};

/* Collects the error (and warning) messages an element posts, by giving it a
 * bus of its own.  Works for elements inside a GstHarness. */
class ErrorWatch {
 public:
  explicit ErrorWatch(GstElement *element);
  ~ErrorWatch();
  /* Every error posted so far (taken off the bus). */
  std::vector<PostedError> errors();
  std::vector<PostedError> warnings();

 private:
  void drain();
  GstElement *element_;
  GstBus *bus_;
  std::vector<PostedError> errors_, warnings_;
};

/* Resets the simulated camera before each test and checks after each test
 * that no library buffer is still held by anyone. */
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

/* A capture time for scripted frames that share or order capture times
 * (us on CLOCK_MONOTONIC): an hour after the process started, plus offset_us.
 * The element drops frames captured before its last change to PLAYING and
 * takes one from the future as captured now. */
guint64 later_capture_us(guint64 offset_us = 0);

/* Bound of every wait on the element's threads: generous, so that a slow
 * (sanitizer) machine never fails a test, while a hang still ends it. */
constexpr int kBoundMs = 60000;

/* A property set by its serialised value (enum names or nicks, numbers,
 * fractions; NULL for a NULL string). */
struct Prop {
  const char *name;
  const char *value;
};

/* Queues the frame for the scripted source of the channel; fails the test
 * when the stand-in refuses it. */
void queue_frame(const ScriptedFrame &frame, guint channel = 1);

/* The text GstBaseSrc posts when its streaming thread stops on a fatal flow
 * (a failed negotiation, an error). */
bool is_flow_error(const PostedError &e);

/* Caps for a harness's sink side, 640x480 at 30 fps. */
constexpr const char *kJpegCaps = "image/jpeg,width=640,height=480,framerate=30/1";
constexpr const char *kNv12Caps = "video/x-raw,format=NV12,width=640,height=480,framerate=30/1";
constexpr const char *kH264AvcCaps =
    "video/x-h264,stream-format=avc,alignment=au,width=640,height=480,framerate=30/1";
constexpr const char *kH264ByteStreamCaps =
    "video/x-h264,stream-format=byte-stream,alignment=au,width=640,height=480,framerate=30/1";
constexpr const char *kH265Hvc1Caps =
    "video/x-h265,stream-format=hvc1,alignment=au,width=640,height=480,framerate=30/1";
constexpr const char *kH265ByteStreamCaps =
    "video/x-h265,stream-format=byte-stream,alignment=au,width=640,height=480,framerate=30/1";
constexpr const char *kAv1Caps =
    "video/x-av1,stream-format=obu-stream,alignment=tu,width=640,height=480,framerate=30/1";

/* The map recorded for the n-th call of the camera (-1: the last), owned. */
KelmMap *recorded(const char *call, gint n = -1);
/* The map of the n-th kelm_stream_new call (-1: the last), owned. */
KelmMap *stream_map(gint n = -1);

/* Names parameterised cases by the `name` field of their row. */
struct RowName {
  template <typename T>
  std::string operator()(const testing::TestParamInfo<T> &info) const {
    return identifier(info.param.name);
  }
  /* The text with every character but letters and digits made '_'. */
  static std::string identifier(const char *text);
};

/* Rows of the test tables print as their name in failure messages. */
#define PRINT_ROW_AS_NAME(Row) \
  [[maybe_unused]] void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

/* One expected entry of a map the camera recorded. */
struct Key {
  enum Kind { ABSENT, UINT, BOOL, STRING, DOUBLE };
  const char *key;
  Kind kind;
  guint32 u = 0;
  const char *s = nullptr;
  gdouble d = 0.0;
};
inline Key absent(const char *key) { return {key, Key::ABSENT}; }
inline Key u32(const char *key, guint32 v) { return {key, Key::UINT, v}; }
inline Key boolean(const char *key, gboolean v) { return {key, Key::BOOL, guint32(v)}; }
inline Key str(const char *key, const char *v) { return {key, Key::STRING, 0, v}; }
inline Key dbl(const char *key, gdouble v) { return {key, Key::DOUBLE, 0, nullptr, v}; }

/* Checks every expected entry of the map (non-fatal failures, named by key). */
void expect_keys(KelmMap *map, const std::vector<Key> &keys);

/* The camera's call trace while it lives: the CLOCK_MONOTONIC times (ns)
 * of the key-frame requests the library received. */
class KeyFrameCalls {
 public:
  KeyFrameCalls();
  ~KeyFrameCalls();
  KeyFrameCalls(const KeyFrameCalls &) = delete;
  KeyFrameCalls &operator=(const KeyFrameCalls &) = delete;
  std::vector<GstClockTime> times() const;

 private:
  gchar *path_ = nullptr;
};
