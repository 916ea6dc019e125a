/*
 * Gives the element tests a camera with scripted channels, a way to feed it, a guard against
 * deadlocks and a bare source to compare with. The fixture loads the scenario first, as frames are
 * queued to its channels by number. The guard runs work on a detached thread and ends the whole
 * process when time is up. The bare source is registered on first use and borrows the pad template
 * of GstKELMSrc, which must be registered by then.
 */
#include "element-test.h"

#include <stdio.h>
#include <unistd.h>

#include <future>
#include <thread>

void ElementTest::SetUp() {
  SimTest::SetUp();
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(
      kelm_sim_load_scenario("{\"channels\": [{\"number\": 1, \"source\": \"scripted\"},"
                             "                {\"number\": 3, \"source\": \"scripted\"}]}",
                             &error))
      << error->message;
}

void queue_jpeg_frame(guint channel) {
  const ScriptedFrame jpeg(
      {{0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0xff, 0xd9}},
      KELM_FRAME_TYPE_JPEG);
  ASSERT_TRUE(jpeg.queue(channel));
}

void run_bounded(const char *what, std::function<void()> work, int bound_ms) {
  // Shared with the detached thread: the promise lives until both sides have let go of it,
  // whichever ends first.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([work = std::move(work), done] {
    work();
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::milliseconds(bound_ms)) == std::future_status::ready) return;
  ADD_FAILURE() << what << " did not finish within " << bound_ms << " ms (deadlock?)";
  fprintf(stderr, "%s: giving up, the element's threads are stuck\n", what);
  fflush(stderr);
  // _exit runs no exit handlers or static destructors, which could block on the stuck threads.
  _exit(1);
}

/* ---- A GstBaseSrc subclass that overrides nothing ----------------------- */

namespace {

struct PlainSrc {
  GstBaseSrc parent;
};
struct PlainSrcClass {
  GstBaseSrcClass parent_class;
};

void plain_src_class_init(gpointer klass, gpointer) {
  /* The same pad template, so that caps answers compare. */
  GstElementClass *kelm_class = GST_ELEMENT_CLASS(g_type_class_ref(g_type_from_name("GstKELMSrc")));
  gst_element_class_add_pad_template(GST_ELEMENT_CLASS(klass),
                                     gst_element_class_get_pad_template(kelm_class, "src"));
  g_type_class_unref(kelm_class);
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "plain", "Source", "plain",
                                        "tests");
}

void plain_src_init(GTypeInstance *instance, gpointer) {
  gst_base_src_set_format(GST_BASE_SRC(instance), GST_FORMAT_TIME);
  gst_base_src_set_live(GST_BASE_SRC(instance), TRUE);
}

} /* namespace */

GType plain_src_get_type() {
  static gsize type = 0;
  // One thread registers the type while others wait; a second registration under the same name
  // would fail.
  if (g_once_init_enter(&type)) {
    const GType t = g_type_register_static_simple(GST_TYPE_BASE_SRC, "TestPlainSrc",
                                                  sizeof(PlainSrcClass), plain_src_class_init,
                                                  sizeof(PlainSrc), plain_src_init, GTypeFlags(0));
    g_once_init_leave(&type, t);
  }
  return type;
}
