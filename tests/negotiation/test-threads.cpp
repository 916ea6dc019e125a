/* Negotiation against application threads: property sets and reads while
 * streams are fixated, and "stream-id" handlers that call back into the
 * element.  Meant for the sanitizer build; every wait is bounded, and a
 * deadlock ends in the test's time-out. */
#include <atomic>
#include <thread>

#include "negotiation-common.h"

namespace {

#define H264 "video/x-h264,stream-format=byte-stream,width=640,height=480,framerate=30/1"

/* Sets and reads properties that the fixation reads and edits, as fast as
 * it can, until told to stop. */
void hammer_properties(GstElement *element, std::atomic<bool> *stop, std::atomic<guint> *rounds) {
  static const guint rotations[] = {0, 90, 180, 270};
  for (guint i = 0; !stop->load(); ++i) {
    g_object_set(element, "bitrate-mode", i % 2 ? 0 : 1, "bitrate-max", 1000 + i % 500,
                 "abr-max-bitrate", 800 + i % 100, "rotation", rotations[i % 4], "compression",
                 i % 100, "crop-width", 320 + i % 64, "crop-height", 240 + i % 64, "square-pixel",
                 i % 2 == 0, nullptr);
    guint compression = 0;
    g_autofree gchar *validated = nullptr;
    g_object_get(element, "compression", &compression, "validated-resolution", &validated, nullptr);
    g_signal_emit_by_name(element, "keyframe");
    rounds->fetch_add(1);
  }
}

/* Runs with no lock of the element held: reading a property takes the
 * object lock, the "keyframe" signal takes stream_lock. */
void on_stream_id_call_back(GstElement *element, guint, guint, guint, gpointer data) {
  guint compression = 0;
  g_object_get(element, "compression", &compression, nullptr);
  g_signal_emit_by_name(element, "keyframe");
  static_cast<std::atomic<guint> *>(data)->fetch_add(1);
}

TEST_F(NegotiationTest, PropertySetsDuringFixations) {
  SourceHarness k(H264, {{"bitrate-mode", "mbr"}}, kNegotiating);
  std::atomic<guint> callbacks{0};
  g_signal_connect(k.element(), "stream-id", G_CALLBACK(on_stream_id_call_back), &callbacks);

  std::atomic<bool> stop{false};
  std::atomic<guint> rounds{0};
  std::thread setter(hammer_properties, k.element(), &stop, &rounds);

  constexpr int kCycles = 40;
  int negotiated = 0;
  for (int i = 0; i < kCycles; ++i) negotiated += i == 0 ? k.play() : k.restart(GST_STATE_READY);
  stop = true;
  setter.join();

  EXPECT_GT(rounds.load(), 0u);
  /* Each cycle either created a stream or failed cleanly; the camera never
   * held more than the element's one stream at a time. */
  EXPECT_EQ(guint(k.stream_ids().size()), callbacks.load());
  EXPECT_GE(negotiated, 1);
  EXPECT_TRUE(live_streams_reach(1));

  /* The element is still sound: a quiet negotiation succeeds and sees the
   * last values set. */
  k.set({{"bitrate-mode", "mbr"},
         {"bitrate-max", "2000"},
         {"rotation", "0"},
         {"crop-width", "640"},
         {"crop-height", "480"}});
  ASSERT_TRUE(k.restart(GST_STATE_READY));
  g_autoptr(KelmMap) map = stream_map();
  expect_keys(map, {u32("bitrate", 2000000), u32("width", 640), u32("height", 480)});
}

} /* namespace */
