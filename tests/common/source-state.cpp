/*
 * Gives tests a direct view of a kelmsrc element's private record through a pointer taken at
 * construction, so the element has to outlive this object. The running stream and its format are
 * touched only under the running part's lock. The stream state and the polled descriptor are
 * accessed without one, so nothing else may be changing them meanwhile.
 */
#include "source-state.h"

#include <utility>

#include "gstkelmsrc-private.h"

SourceState::SourceState(GstElement *element) : priv_(GST_KELM_SRC(element)->priv) {}

bool SourceState::caps_due() const { return priv_->stream_state.caps_due; }

GstCaps *SourceState::pending_caps() const { return priv_->stream_state.pending_caps; }

GstBuffer *SourceState::codec_data() const { return priv_->stream_state.codec_data; }

gint SourceState::width() const { return priv_->stream_state.width; }

gint SourceState::height() const { return priv_->stream_state.height; }

bool SourceState::length_prefixed_avc() const { return priv_->stream_state.length_prefixed_avc; }

bool SourceState::length_prefixed_hvc1() const { return priv_->stream_state.length_prefixed_hvc1; }

KelmMap *SourceState::stream_info() const { return priv_->stream_state.info; }

int SourceState::poll_fd() const { return priv_->wait.fd.fd; }

KelmStream *SourceState::stream() const {
  KelmSrcRunning &running = priv_->running;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&running.lock);
  return running.stream;
}

KelmStream *SourceState::take_stream() {
  KelmSrcRunning &running = priv_->running;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&running.lock);
  // Read and clear happen under one lock, so no other holder of it finds the pointer once the
  // caller has it.
  return std::exchange(running.stream, nullptr);
}

void SourceState::put_stream(KelmStream *stream) {
  KelmSrcRunning &running = priv_->running;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&running.lock);
  // Overwrites whatever pointer is there without releasing it.
  running.stream = stream;
}

void SourceState::set_format(gint format) {
  KelmSrcRunning &running = priv_->running;
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&running.lock);
  running.format = format;
}

void SourceState::set_loans(FrameLoans *loans) { priv_->stream_state.loans = loans; }

void SourceState::forget_record() {
  KelmSrcStreamState &state = priv_->stream_state;
  // Drops the record's reference and leaves NULL, so repeating the call is harmless.
  gst_clear_buffer(&state.codec_data);
  state.level = 0;
  state.tags_pending = TRUE;
}
