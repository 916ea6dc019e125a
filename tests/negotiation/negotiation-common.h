/* Helpers of the negotiation tests: a kelmsrc under GstHarness on the
 * simulated camera, and checks of the maps the camera received. */
#pragma once

#include <gst/base/gstbasesrc.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "gstkelmsrc-private.h"
#include "test-common.h"

/* Bound of every wait for the streaming thread; generous, so that a slow
 * (sanitizer) machine never fails a test, while a hang still ends. */
constexpr int kNegotiationBoundMs = 60000;

/* Rows of the test tables print as their name in failure messages. */
#define PRINT_ROW_AS_NAME(Row) \
  [[maybe_unused]] void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

/* A property set by its serialised value (enum names or nicks, numbers). */
struct Prop {
  const char *name;
  const char *value;
};

/* The map of the n-th kelm_stream_new call (-1: the last), owned. */
KelmMap *stream_map(gint n = -1);

/* "stream-id" emissions seen by a handler. */
struct StreamIdSignal {
  guint id, width, height;
};

/* Resets the camera and loads a scenario whose channel 1 replays one
 * rendered key frame at the channel's rate: the first negotiation of a
 * coded format takes a real key frame, and the streaming thread then mostly
 * waits. */
class NegotiationTest : public SimTest {
 protected:
  void SetUp() override;
  /* Loads channel 1 with the given extra JSON members, e.g.
   * "\"framerate\": 25.0". */
  void load_channel(const char *members);
};

/* kelmsrc in a harness whose sink side answers caps queries with
 * `sink_caps`. */
class KelmHarness {
 public:
  explicit KelmHarness(const char *sink_caps, std::initializer_list<Prop> props = {});
  ~KelmHarness();
  KelmHarness(const KelmHarness &) = delete;
  KelmHarness &operator=(const KelmHarness &) = delete;

  void set(const char *name, const char *value);
  void set(std::initializer_list<Prop> props);

  /* Takes the element to PLAYING and waits (bounded) until its first
   * negotiation ended: TRUE when the source pad got caps, FALSE when the
   * element reported the failed negotiation. */
  bool play();
  /* Back to READY (stop) and then play() again. */
  bool restart();
  /* After a failed negotiation GstBaseSrc has paused its streaming thread and
   * sent EOS, so the pad takes no caps any more: this calls the fixate slot
   * directly with what GstBaseSrc would offer.  TRUE when it fixated. */
  bool renegotiate();

  /* The source pad's caps (owned), or NULL. */
  GstCaps *caps();
  GstElement *element() const { return h_->element; }
  GstBaseSrc *basesrc() const { return GST_BASE_SRC(h_->element); }
  GstKELMSrcPrivate *priv() const { return GST_KELM_SRC(h_->element)->priv; }
  /* Errors posted so far, in order. */
  std::vector<PostedError> errors();
  /* The element's own errors: everything but GstBaseSrc's flow error. */
  std::vector<PostedError> element_errors();
  const std::vector<StreamIdSignal> &stream_ids() const { return stream_ids_; }

 private:
  bool wait_negotiated();
  size_t flow_errors();

  GstHarness *h_;
  ErrorWatch *watch_;
  std::vector<StreamIdSignal> stream_ids_;
  size_t flow_errors_seen_ = 0;
};

/* The text GstBaseSrc posts when its streaming thread stops on a failed
 * negotiation. */
bool is_flow_error(const PostedError &e);

/* True when the error's debug text names the reporting routine. */
bool reported_by(const PostedError &e, const char *function);

/* Checks one posted error, posted by `function`.  A library failure
 * (kelm_error_code >= 0) has the debug text "KELM Error" and the details
 * field "kelm-error-code"; an own check (-1) has neither. */
void expect_error(const PostedError &e, GQuark domain, gint code, const char *text,
                  gint kelm_error_code, const char *function);

/* Live streams of the camera, once at most `at_most` are alive (bounded). */
bool live_streams_reach(guint at_most);
guint live_streams();
