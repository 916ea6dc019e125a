/* Helpers of the element tests: kelmsrc under a GstHarness on the simulated
 * camera, what the camera recorded, and bounded waits. */
#pragma once

#include <gst/check/gstharness.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include <functional>
#include <string>
#include <vector>

#include "test-common.h"

/* Bound of every wait on the element's threads: generous, so that a slow
 * (sanitizer) machine never fails a test, while a hang still ends it. */
constexpr int kBoundMs = 60000;

/* Caps for the harness's sink side (more in test-common.h). */
constexpr const char *kJpegOpen = "image/jpeg";

/* Resets the camera and loads channels 1 and 3, which deliver only the
 * frames a test queues: after negotiation the streaming thread just waits,
 * and the element stays as negotiated. */
class ElementTest : public SimTest {
 protected:
  void SetUp() override;
};

/* A property set by its serialised value (enum nicks, numbers, fractions). */
struct Prop {
  const char *name;
  const char *value;
};

/* kelmsrc in a harness whose sink side accepts `sink_caps`. */
class Source {
 public:
  explicit Source(const char *sink_caps, std::vector<Prop> props = {});
  ~Source();
  Source(const Source &) = delete;
  Source &operator=(const Source &) = delete;

  GstElement *element() const { return h_->element; }
  GstHarness *harness() const { return h_; }
  GstPad *srcpad() const;
  /* The caps agreed on: the pad's, or those of a coded stream that wait
   * for its first key frame (owned). */
  GstCaps *negotiated_caps();

  void set(const char *name, const char *value);
  void set(const std::vector<Prop> &props);
  /* The property's value as text: the nick of an enum, otherwise the
   * serialised value ("NULL" for a NULL string). */
  std::string get(const char *name);

  /* To PLAYING; waits (bounded) for the first negotiation to end: true when
   * the source pad got caps, false when the element posted an error. */
  bool play();
  /* To NULL (stop) and play() again. */
  bool restart();
  void stop();

  /* Errors posted so far, in order. */
  std::vector<PostedError> errors();

 private:
  GstHarness *h_;
  ErrorWatch *watch_;
  std::vector<PostedError> errors_;
};

/* Text of a property value, as Source::get gives it. */
std::string value_text(const GValue *value);

/* The map recorded for the n-th call of the camera (-1: the last), owned. */
KelmMap *recorded(const char *call, gint n = -1);
/* The map of the last stream created. */
KelmMap *last_stream_map();

/* Queues one JPEG frame for the scripted source of a channel. */
void queue_jpeg_frame(guint channel = 1);

/* Runs `work` on a thread of its own and waits up to bound_ms for it.  A
 * deadlock cannot be cleaned up: the test binary then fails and exits at
 * once instead of hanging. */
void run_bounded(const char *what, std::function<void()> work, int bound_ms = kBoundMs);

KelmSimCounters counters();

/* Names parameterised cases by the `name` field of their row. */
struct RowName {
  template <typename T>
  std::string operator()(const testing::TestParamInfo<T> &info) const {
    return identifier(info.param.name);
  }
  static std::string identifier(const char *text);
};

/* A live TIME-format GstBaseSrc subclass with kelmsrc's pad template that
 * overrides nothing: the base class's answers to compare with. */
GType plain_src_get_type();
