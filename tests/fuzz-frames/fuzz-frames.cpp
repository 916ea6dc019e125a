/* Fuzz target of the frame conversions: arbitrary frames (type, header size,
 * chunk split, flags and bytes all from the input) go through the stand-in's
 * scripted source into a started kelmsrc, whose create method this thread
 * calls itself, for H.264 and H.265 (length-prefixed and byte-stream) and AV1.
 *
 * Input: byte 0 picks the stream (see kStreams); then up to four frames:
 *   type        1 byte: an index into the stream's frame types, or a raw type
 *   header size 2 bytes big-endian, 0xFFFF = -1 (unknown)
 *   flags       1 byte: bit 0 AV1 unit incomplete, bits 1-2 AV1 capture time,
 *               bit 3 page-aligned chunks, bits 4-5 failing chunk (1-3),
 *               bit 6 no frame view
 *   chunks      1 byte: count - 1 (mod 8); then per chunk 2 bytes big-endian
 *               size (mod 2049) and that many bytes (fewer at the input's end)
 * The last AV1 frame always completes its unit, so that create never waits.
 *
 * Checked after every input: each output buffer's memories are read-only
 * (unless GstBuffer had to merge more than 16 of them) and hold no more bytes than the frames had;
 * every library buffer handed out went back exactly once, to its own stream; nothing is
 * outstanding; every error message is one of the designed element errors. */
#include <gst/base/gstbasesrc.h>
#include <gst/check/gstharness.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz-common.h"
#include "gstkelmsrc-private.h"
#include "source-state.h"
#include "kelm-sim.h"

extern "C" void gst_plugin_kelm_register(void);

namespace {

struct StreamKind {
  const char *caps;
  const guint32 *types;
  guint n_types;
  bool av1;
};

constexpr guint32 kH264Types[] = {4, 5, 6, 7};
constexpr guint32 kH265Types[] = {12, 13, 14, 15};
constexpr guint32 kAv1Types[] = {22, 23, 24};

/* One element per stream, each on a channel of its own (channel = index + 1). */
constexpr StreamKind kStreams[] = {
    {"video/x-h264,stream-format=avc,alignment=au,width=640,height=480,framerate=30/1", kH264Types,
     G_N_ELEMENTS(kH264Types), false},
    {"video/x-h264,stream-format=byte-stream,alignment=au,width=640,height=480,framerate=30/1",
     kH264Types, G_N_ELEMENTS(kH264Types), false},
    {"video/x-h265,stream-format=hvc1,alignment=au,width=640,height=480,framerate=30/1", kH265Types,
     G_N_ELEMENTS(kH265Types), false},
    {"video/x-h265,stream-format=byte-stream,alignment=au,width=640,height=480,framerate=30/1",
     kH265Types, G_N_ELEMENTS(kH265Types), false},
    {"video/x-av1,stream-format=obu-stream,alignment=tu,width=640,height=480,framerate=30/1",
     kAv1Types, G_N_ELEMENTS(kAv1Types), true},
};
constexpr guint kNumStreams = G_N_ELEMENTS(kStreams);
constexpr guint kMaxFrames = 4;
constexpr guint kMaxChunks = 8;
constexpr gsize kMaxChunkSize = 2048;

/* The element messages a conversion or the acquisition may post. */
const char *const kDesignedErrors[] = {
    "failed obtaining chunk ",
    "Unknown size of H26* header",
    "missing separator sequence in first block",
    "error parsing codec data",
    "Error parsing header NALU",
    "error reading frame from kelm buffer: system error: ",
    "Failed parsing codec data",
    "the kelm frame holds no data",
    "the camera's H.264 stream has level 0: no maximum bit rate for its tags",
    "the camera's H.265 stream has level 0: no maximum bit rate for its tags",
};

struct Element {
  GstHarness *harness = nullptr;
  GstBus *bus = nullptr;
  GstKELMSrc *src = nullptr;
};
Element elements[kNumStreams];

void teardown() {
  for (Element &e : elements) {
    if (!e.harness) continue;
    gst_element_set_bus(e.harness->element, nullptr);
    gst_object_unref(e.bus);
    gst_harness_teardown(e.harness);
    e = Element();
  }
}

void setup() {
  gst_plugin_kelm_register();
  std::string scenario = R"({"channels": [)";
  for (guint i = 0; i < kNumStreams; i++)
    scenario += std::string(i ? ", " : "") + R"({"number": )" + std::to_string(i + 1) +
                R"(, "input": )" + std::to_string(i + 1) +
                R"(, "source": "scripted", "pool_size": 8})";
  /* The stream tags look the input up by the channel's number. */
  scenario += R"(], "inputs": [)";
  for (guint i = 0; i < kNumStreams; i++)
    scenario += std::string(i ? ", " : "") + R"({"number": )" + std::to_string(i + 1) + "}";
  scenario += "]}";
  GError *error = nullptr;
  if (!kelm_sim_load_scenario(scenario.c_str(), &error)) {
    std::fprintf(stderr, "scenario: %s\n", error->message);
    std::abort();
  }
  for (guint i = 0; i < kNumStreams; i++) {
    Element &e = elements[i];
    e.harness = gst_harness_new("kelmsrc");
    e.src = GST_KELM_SRC(e.harness->element);
    g_object_set(e.src, "channel", i + 1, nullptr);
    e.bus = gst_bus_new();
    gst_element_set_bus(e.harness->element, e.bus);
    gst_harness_set_sink_caps_str(e.harness, kStreams[i].caps);
    /* PAUSED: a live source negotiates (creating and starting the stream)
     * and then waits for PLAYING, so create is this thread's alone. */
    FUZZ_CHECK(gst_element_set_state(e.harness->element, GST_STATE_PAUSED) !=
               GST_STATE_CHANGE_FAILURE);
    const SourceState state(e.harness->element);
    for (int ms = 0; ms < 10000 && !state.stream(); ms++) g_usleep(1000);
    FUZZ_CHECK(state.stream() != nullptr);
  }
  /* Let the streaming threads reach their wait for PLAYING. */
  g_usleep(100000);
  std::atexit(teardown);
}

struct Reader {
  const uint8_t *p;
  size_t left;
  bool has(size_t n) const { return left >= n; }
  guint u8() {
    if (!left) return 0;
    left--;
    return *p++;
  }
  guint u16() {
    const guint hi = u8();
    return (hi << 8) | u8();
  }
};

/* Drains what the element sent downstream and posted, and checks the errors. */
void drain(Element &e) {
  while (GstEvent *event = gst_harness_try_pull_event(e.harness)) gst_event_unref(event);
  while (GstMessage *msg = gst_bus_pop(e.bus)) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      GError *err = nullptr;
      gst_message_parse_error(msg, &err, nullptr);
      bool designed = false;
      for (const char *text : kDesignedErrors) designed |= g_str_has_prefix(err->message, text);
      if (!designed) std::fprintf(stderr, "unexpected error: %s\n", err->message);
      FUZZ_CHECK(designed);
      g_error_free(err);
    }
    gst_message_unref(msg);
  }
}

} /* namespace */

std::vector<std::vector<uint8_t>> fuzz_warm_up_inputs() {
  /* An H.264 key frame (SPS, PPS, slice) in avc mode and an AV1 frame. */
  return {{0,    0, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x14, 0,    0, 0, 1, 0x67, 0x42, 0xC0,
           0x1F, 0, 0,    0,    1,    0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1,    0x65, 0x88},
          {4, 0, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x04, 0x12, 0x00, 0x32, 0x00}};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = (setup(), true);
  (void)ready;
  if (size < 1) return 0;
  Reader r{data, size};
  const guint index = r.u8() % kNumStreams;
  const StreamKind &kind = kStreams[index];
  Element &e = elements[index];

  /* Every input starts as after a start: no record, no level, tags due. */
  SourceState(e.harness->element).forget_record();

  /* Frames, with chunk bytes in buffers of their exact size. */
  std::vector<std::vector<guint8>> bytes;
  bytes.reserve(kMaxFrames * kMaxChunks);
  std::vector<KelmSimFrame> frames;
  gsize input_bytes = 0;
  while (frames.size() < kMaxFrames && r.has(5)) {
    KelmSimFrame f;
    memset(&f, 0, sizeof f);
    const guint t = r.u8();
    f.frame_type = t < kind.n_types ? kind.types[t] : (t == 0xFF ? 0 : t);
    const guint hs = r.u16();
    f.header_size = hs == 0xFFFF ? -1 : gint32(hs);
    const guint flags = r.u8();
    f.incomplete = kind.av1 && (flags & 1);
    /* AV1 frames share one of four capture times, all later than now: the
     * element would drop frames captured before its last change to PLAYING. */
    static const guint64 later = guint64(g_get_monotonic_time()) + guint64(3600) * G_USEC_PER_SEC;
    f.timestamp = kind.av1 ? later + ((flags >> 1) & 3) : 0;
    f.page_align = (flags >> 3) & 1;
    f.fail_chunk = (flags >> 4) & 3;
    f.fail_code = KELM_ERROR_IO;
    f.no_frame = (flags >> 6) & 1;
    f.n_chunks = r.u8() % kMaxChunks + 1;
    for (guint c = 0; c < f.n_chunks; c++) {
      gsize n = r.u16() % (kMaxChunkSize + 1);
      if (n > r.left) n = r.left;
      bytes.emplace_back(r.p, r.p + n);
      r.p += n;
      r.left -= n;
      input_bytes += n;
      f.chunks[c].data = bytes.back().empty() ? nullptr : bytes.back().data();
      f.chunks[c].size = n;
    }
    frames.push_back(f);
  }
  if (frames.empty()) return 0;
  frames.back().incomplete = FALSE;

  KelmSimCounters before;
  kelm_sim_get_counters(&before);
  /* Memories the element may make: one per chunk plus one per kept header
   * SEI unit (6 bytes at least).  Beyond GstBuffer's limit of 16 memories
   * GStreamer merges them into one copied, writable memory. */
  gsize memory_bound = 0;
  for (const KelmSimFrame &f : frames) memory_bound += f.n_chunks + MAX(f.header_size, 0) / 6;
  const bool may_merge = memory_bound > gst_buffer_get_max_memory();
  /* KELM_FUZZ_MAX_MEMORIES=N skips inputs that may need more than N memories
   * (a campaign's way around an open finding there; unset: no limit). */
  static const gsize max_memories = [] {
    const char *v = g_getenv("KELM_FUZZ_MAX_MEMORIES");
    return v && *v ? gsize(g_ascii_strtoull(v, nullptr, 10)) : G_MAXSIZE;
  }();
  if (memory_bound > max_memories) return 0;

  /* Chunks are at most 2 KiB: every frame fits a pool buffer. */
  for (const KelmSimFrame &f : frames) FUZZ_CHECK(kelm_sim_queue_frame(index + 1, &f));
  const guint queued = guint(frames.size());

  /* Create until every queued frame was handed out; each call takes at
   * least one, so none waits. */
  for (;;) {
    KelmSimCounters now;
    kelm_sim_get_counters(&now);
    if (now.handed_out - before.handed_out >= queued) break;
    GstBuffer *out = nullptr;
    const GstFlowReturn ret = gst_kelm_src_create(GST_BASE_SRC(e.src), 0, 0, &out);
    FUZZ_CHECK(ret == GST_FLOW_OK || ret == GST_FLOW_ERROR);
    if (ret != GST_FLOW_OK) continue;
    FUZZ_CHECK(out && gst_buffer_n_memory(out) >= 1);
    FUZZ_CHECK(gst_buffer_get_size(out) <= input_bytes);
    for (guint m = 0; m < gst_buffer_n_memory(out); m++)
      FUZZ_CHECK(may_merge || GST_MEMORY_IS_READONLY(gst_buffer_peek_memory(out, m)));
    gst_buffer_unref(out);
  }
  drain(e);

  KelmSimCounters after;
  kelm_sim_get_counters(&after);
  FUZZ_CHECK(after.outstanding == 0);
  FUZZ_CHECK(after.given_back - before.given_back == after.handed_out - before.handed_out);
  FUZZ_CHECK(after.lost == before.lost);
  FUZZ_CHECK(after.double_unrefs == before.double_unrefs);
  FUZZ_CHECK(after.foreign_unrefs == before.foreign_unrefs);
  FUZZ_CHECK(after.calls_after_free == before.calls_after_free);
  return 0;
}
