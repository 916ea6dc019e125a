/* Frame wrapping: frame references, chunk memories, the chunk loop, the
 * dispatch by format and the JPEG and raw conversions.  The H.264/H.265 and
 * AV1 conversions are in framewrap-codec.cpp. */
#include "framewrap.h"
#include "gstkelmsrc-caps.h"

#include <string.h>

#include <utility>

/* ---- Loans of a stream's buffers ----------------------------------------- */

/* The refusal record is written once, rarely, by whichever thread gives a
 * buffer back; a lock per stream keeps its code and message together.
 *
 * A released frame reference's record is pushed onto `released` by the
 * thread that releases it; the streaming thread takes the whole list at
 * once into `spare` (its own) when that is empty, and new references reuse
 * those records.  Only one thread takes, so the push needs no more than a
 * compare-and-swap. */
struct FrameLoansBox {
  FrameLoans loans;
  GMutex lock;
  FrameRef *released; /* atomic */
  FrameRef *spare;    /* the streaming thread's */
};

static void free_records(FrameRef *record) {
  while (record) {
    FrameRef *next = record->next;
    g_slice_free1(sizeof(FrameRef), record);
    record = next;
  }
}

static void frame_loans_clear(gpointer data) {
  auto *box = static_cast<FrameLoansBox *>(data);
  free_records(box->spare);
  free_records(static_cast<FrameRef *>(g_atomic_pointer_get(&box->released)));
  g_clear_object(&box->loans.stream);
  g_free(box->loans.refusal_message);
  g_mutex_clear(&box->lock);
}

FrameLoans *frame_loans_new(KelmStream *stream) {
  auto *box = g_atomic_rc_box_new0(FrameLoansBox);
  g_mutex_init(&box->lock);
  if (stream) box->loans.stream = static_cast<KelmStream *>(g_object_ref(stream));
  return &box->loans;
}

FrameLoans *frame_loans_ref(FrameLoans *loans) {
  g_atomic_rc_box_acquire(reinterpret_cast<FrameLoansBox *>(loans));
  return loans;
}

void frame_loans_unref(FrameLoans *loans) {
  if (loans)
    g_atomic_rc_box_release_full(reinterpret_cast<FrameLoansBox *>(loans), frame_loans_clear);
}

/* A record for a new frame reference: a spare one, or a new one. */
static FrameRef *frame_loans_take_record(FrameLoans *loans) {
  auto *box = reinterpret_cast<FrameLoansBox *>(loans);
  if (!box->spare)
    box->spare = static_cast<FrameRef *>(g_atomic_pointer_exchange(&box->released, nullptr));
  FrameRef *record = box->spare;
  if (!record) return static_cast<FrameRef *>(g_slice_alloc(sizeof(FrameRef)));
  box->spare = record->next;
  return record;
}

static void frame_loans_put_record(FrameLoans *loans, FrameRef *record) {
  auto *box = reinterpret_cast<FrameLoansBox *>(loans);
  FrameRef *head;
  do {
    head = static_cast<FrameRef *>(g_atomic_pointer_get(&box->released));
    record->next = head;
  } while (!g_atomic_pointer_compare_and_exchange(&box->released, head, record));
}

static void frame_loans_note_refusal(FrameLoans *loans, const GError *error) {
  if (!loans) return;
  auto *box = reinterpret_cast<FrameLoansBox *>(loans);
  {
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&box->lock);
    if (!loans->refusal_message) {
      loans->refusal_code = error ? error->code : 0;
      loans->refusal_message = g_strdup(error ? error->message : "unknown error");
    }
  }
  g_atomic_int_inc(&loans->refused);
}

gint frame_loans_refusal(FrameLoans *loans, gchar **message) {
  auto *box = reinterpret_cast<FrameLoansBox *>(loans);
  g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&box->lock);
  *message = g_strdup(loans->refusal_message);
  return loans->refusal_code;
}

gboolean frame_loans_under_pressure(const FrameLoans *loans, guint depth) {
  if (!loans || depth == 0) return FALSE;
  /* Handing the frame out leaves the camera depth - refused - held free
   * buffers; it needs one to keep capturing. */
  const gint usable = gint(depth) - g_atomic_int_get(&loans->refused);
  return g_atomic_int_get(&loans->held) >= usable;
}

/* Gives the buffer back; a refusal leaves the handle with the caller, who
 * releases it: the buffer is lost to the pool, which the loans count. */
static void give_back(KelmStream *stream, KelmBuffer **buffer, FrameLoans *loans) {
  g_autoptr(GError) error = nullptr;
  if (kelm_stream_buffer_unref(stream, buffer, &error)) return;
  GST_WARNING("stream %u refused a buffer back (%d: %s); releasing the handle",
              kelm_stream_get_id(stream), error ? error->code : 0,
              error ? error->message : "unknown error");
  g_clear_object(buffer);
  frame_loans_note_refusal(loans, error);
}

/* ---- Frame references ---------------------------------------------------- */

FrameRef *frame_ref_new(KelmStream *stream, KelmBuffer *buffer) {
  if (!stream || !buffer) return nullptr;
  auto *ref = static_cast<FrameRef *>(g_slice_alloc0(sizeof(FrameRef)));
  ref->stream = static_cast<KelmStream *>(g_object_ref(stream));
  ref->buffer = buffer;
  g_atomic_ref_count_init(&ref->count);
  return ref;
}

/* A frame reference of the element's running stream, counted in its loans,
 * which also hold the stream for it when it is theirs. */
static FrameRef *frame_ref_new_counted(GstKELMSrcPrivate *priv, KelmBuffer *buffer) {
  FrameLoans *loans = priv->stream_state.loans;
  KelmStream *stream = priv->running.stream;
  if (!loans || !stream || !buffer) return frame_ref_new(stream, buffer);
  FrameRef *ref = frame_loans_take_record(loans);
  ref->stream = loans->stream == stream ? stream : static_cast<KelmStream *>(g_object_ref(stream));
  ref->buffer = buffer;
  g_atomic_ref_count_init(&ref->count);
  ref->loans = frame_loans_ref(loans);
  ref->next = nullptr;
  g_atomic_int_inc(&loans->held);
  return ref;
}

void frame_ref_ref(FrameRef *ref) { g_atomic_ref_count_inc(&ref->count); }

void frame_ref_unref(gpointer data) {
  auto *ref = static_cast<FrameRef *>(data);
  if (!ref) return;
  if (!g_atomic_ref_count_dec(&ref->count)) return;
  /* The last reference: no other thread can reach the record any more. */
  FrameLoans *loans = ref->loans;
  give_back(ref->stream, &ref->buffer, loans);
  if (!loans || loans->stream != ref->stream) g_object_unref(ref->stream);
  if (!loans) {
    g_slice_free1(sizeof(FrameRef), ref);
    return;
  }
  g_atomic_int_add(&loans->held, -1);
  /* The record goes back before the loans can go (and free it with them). */
  frame_loans_put_record(loans, ref);
  frame_loans_unref(loans);
}

/* ---- Chunk memories ------------------------------------------------------ */

gboolean append_frame_memory(GstKELMSrcPrivate *priv, GstBuffer **output, FrameRef **frame_ref,
                             KelmBuffer **buffer, const KelmChunk &chunk, gsize offset, gsize size,
                             gboolean add_reference) {
  g_return_val_if_fail(offset <= chunk.size && size <= chunk.size - offset, FALSE);
  if (!*output) {
    FrameRef *ref = frame_ref_new_counted(priv, *buffer);
    if (!ref) return FALSE;
    *frame_ref = ref;
    *buffer = nullptr;
    *output = gst_buffer_new();
  }
  gst_buffer_append_memory(
      *output, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, chunk.data, chunk.size, offset,
                                      size, *frame_ref, frame_ref_unref));
  if (add_reference) frame_ref_ref(*frame_ref);
  return TRUE;
}

void give_back_kelm_buffer(GstKELMSrcPrivate *priv, KelmBuffer **buffer) {
  if (!*buffer) return;
  if (!priv->running.stream) {
    /* Cannot happen while streaming: buffers come from the running stream. */
    GST_ERROR("no stream to give buffer %p back to", static_cast<void *>(*buffer));
    g_clear_object(buffer);
    return;
  }
  give_back(priv->running.stream, buffer, priv->stream_state.loans);
  *buffer = nullptr;
}

void copy_out_of_camera(GstKELMSrc *self, GstBuffer **buffer) {
  GstBuffer *copy = gst_buffer_copy_deep(*buffer);
  if (!copy) {
    GST_WARNING_OBJECT(self, "could not copy %" GST_PTR_FORMAT, *buffer);
    return;
  }
  gst_buffer_unref(*buffer);
  *buffer = copy;
}

/* ---- The chunk loop ------------------------------------------------------ */

FrameWrap::FrameWrap(GstKELMSrc *self, KelmBuffer *buffer, KelmFrame *frame, KelmSite site)
    : self_(self), buffer_(buffer), frame_(frame), site_(site) {}

FrameWrap::~FrameWrap() {
  /* Only a failed or abandoned conversion gets here with anything held. */
  if (output_) gst_buffer_unref(output_);
  if (initial_held_) frame_ref_unref(ref_);
  give_back_kelm_buffer(self_->priv, &buffer_);
}

gboolean FrameWrap::next(KelmChunk *chunk) {
  g_autoptr(GError) error = nullptr;
  *chunk = kelm_frame_take_chunk(frame_, &error);
  if (chunk->status == KELM_CHUNK_STATUS_ERROR) {
    failed_ = TRUE;
    kelm_src_post_message(self_, site_, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                          GST_RESOURCE_ERROR_READ, error ? error->code : 0, KELM_ERROR_DEBUG,
                          "failed obtaining chunk %u - %s", taken_ + 1,
                          error ? error->message : "unknown error");
    return FALSE;
  }
  if (chunk->size == 0) return FALSE;
  taken_++;
  GST_LOG_OBJECT(self_, "chunk %u: %" G_GSIZE_FORMAT " bytes at %" G_GINT64_FORMAT, taken_,
                 chunk->size, chunk->offset);
  return TRUE;
}

gboolean FrameWrap::begin() {
  if (output_) return TRUE;
  ref_ = frame_ref_new_counted(self_->priv, buffer_);
  if (!ref_) return FALSE;
  buffer_ = nullptr;
  output_ = gst_buffer_new();
  initial_held_ = TRUE;
  return TRUE;
}

gboolean FrameWrap::room_for_memory() {
  if (!tail_.empty()) return FALSE;
  const guint n = gst_buffer_n_memory(output_);
  if (n < gst_buffer_get_max_memory()) return TRUE;
  /* Full: the last memory and every later part become the copied tail.
   * Its bytes stay valid: the other memories hold the library buffer. */
  GstMemory *last = gst_buffer_peek_memory(output_, n - 1);
  GstMapInfo map;
  if (gst_memory_map(last, &map, GST_MAP_READ)) {
    tail_.push_back({map.data, map.size});
    gst_memory_unmap(last, &map);
  }
  gst_buffer_remove_memory(output_, n - 1);
  return FALSE;
}

void FrameWrap::add_to_tail(guint8 *data, gsize size) {
  tail_.push_back({data, size});
  /* The initial reference was meant for this part's memory; the memories
   * already in the buffer hold references of their own. */
  if (initial_held_) {
    frame_ref_unref(ref_);
    initial_held_ = FALSE;
  }
}

GstMemory *FrameWrap::make_memory(const KelmChunk &chunk, gsize offset, gsize size) {
  if (!room_for_memory()) {
    add_to_tail(chunk.data + offset, size);
    return nullptr;
  }
  /* The buffer exists and the callers checked the part: this cannot fail. */
  if (!append_frame_memory(self_->priv, &output_, &ref_, &buffer_, chunk, offset, size,
                           !initial_held_))
    return nullptr;
  initial_held_ = FALSE;
  return gst_buffer_peek_memory(output_, gst_buffer_n_memory(output_) - 1);
}

/* Every part is a memory of its own, an empty one too, in the order the
 * parts were appended. */
gboolean FrameWrap::append(const KelmChunk &chunk, gsize offset) {
  g_return_val_if_fail(offset <= chunk.size, FALSE);
  if (!begin()) return FALSE;
  last_memory_ = make_memory(chunk, offset, chunk.size - offset);
  return TRUE;
}

void FrameWrap::append_part(const KelmChunk &chunk, gsize offset, gsize size) {
  g_return_if_fail(output_ && offset <= chunk.size && size <= chunk.size - offset);
  make_memory(chunk, offset, size);
}

GstBuffer *FrameWrap::finish() {
  if (failed_ || initial_held_) return nullptr;
  if (taken_ == 0) {
    /* The library handed out a frame whose first chunk is already empty. */
    kelm_src_post_message(self_, site_, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                          GST_RESOURCE_ERROR_READ, KELM_NO_DETAILS, nullptr,
                          "the kelm frame holds no data");
    return nullptr;
  }
  if (!tail_.empty()) {
    gsize total = 0;
    for (const Part &part : tail_) total += part.size;
    GST_DEBUG_OBJECT(self_,
                     "frame of more than %u memories: copying %" G_GSIZE_FORMAT
                     " bytes of %" G_GSIZE_FORMAT " parts into one",
                     gst_buffer_get_max_memory(), total, tail_.size());
    GstMemory *memory = gst_allocator_alloc(nullptr, total, nullptr);
    GstMapInfo map;
    if (!memory || !gst_memory_map(memory, &map, GST_MAP_WRITE)) {
      if (memory) gst_memory_unref(memory);
      return nullptr;
    }
    gsize at = 0;
    for (const Part &part : tail_) {
      memcpy(map.data + at, part.data, part.size);
      at += part.size;
    }
    gst_memory_unmap(memory, &map);
    GST_MINI_OBJECT_FLAG_SET(memory, GST_MEMORY_FLAG_READONLY);
    gst_buffer_append_memory(output_, memory);
    tail_.clear();
  }
  return std::exchange(output_, nullptr);
}

/* ---- JPEG and raw video -------------------------------------------------- */

GstBuffer *create_gst_buffer_from_kelm_frame_jpeg(GstKELMSrc *self, KelmBuffer *buffer,
                                                  KelmFrame *frame, guint32 frame_type) {
  FrameWrap wrap(self, buffer, frame, KELM_SITE);
  const gint fd = kelm_buffer_get_fd(buffer);
  if (fd == -1) {
    kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                          GST_RESOURCE_ERROR_OPEN_READ, 0, KELM_ERROR_DEBUG,
                          "failed to get fd for stream from kelm buffer");
    return nullptr;
  }
  KelmChunk chunk;
  while (wrap.next(&chunk)) {
    if (!wrap.append(chunk, 0)) return nullptr;
    /* Page-aligned chunks can be mapped from the descriptor by consumers
     * (not those copied into the tail of a frame of too many chunks). */
    GstMemory *memory = wrap.last_memory();
    if (memory && chunk.offset % page_size == 0) {
      const gint64 pgoffset = chunk.offset / static_cast<gint64>(page_size);
      gst_mini_object_set_qdata(GST_MINI_OBJECT(memory), fd_quark, GINT_TO_POINTER(fd), nullptr);
      gst_mini_object_set_qdata(GST_MINI_OBJECT(memory), pgoffset_quark,
                                reinterpret_cast<gpointer>(static_cast<gintptr>(pgoffset)),
                                nullptr);
    }
  }
  return wrap.finish();
}

GstBuffer *create_gst_buffer_from_kelm_frame_yuv(GstKELMSrc *self, KelmBuffer *buffer,
                                                 KelmFrame *frame, guint32 frame_type) {
  FrameWrap wrap(self, buffer, frame, KELM_SITE);
  /* The planes' layout comes from the chunks. */
  KelmPlaneChunks planes;
  KelmChunk chunk;
  while (wrap.next(&chunk)) {
    if (!wrap.append(chunk, 0)) return nullptr;
    if (planes.count < G_N_ELEMENTS(planes.size)) planes.size[planes.count] = chunk.size;
    planes.count++;
  }
  GstBuffer *out = wrap.finish();
  if (out) out = gst_kelm_src_add_video_meta(self, out, planes);
  return out;
}

/* ---- Dispatch ------------------------------------------------------------ */

using ConvertFunc = GstBuffer *(*)(GstKELMSrc *, KelmBuffer *, KelmFrame *, guint32);

/* The conversion of each stream format. */
struct FormatConversion {
  gint format;
  ConvertFunc convert;
};
static constexpr FormatConversion format_conversions[] = {
    {KELM_FORMAT_H264, create_gst_buffer_from_kelm_frame_h26x},
    {KELM_FORMAT_H265, create_gst_buffer_from_kelm_frame_h26x},
    {KELM_FORMAT_JPEG, create_gst_buffer_from_kelm_frame_jpeg},
    {KELM_FORMAT_YUV, create_gst_buffer_from_kelm_frame_yuv},
    {KELM_FORMAT_AV1, create_gst_buffer_from_kelm_frame_av1},
};

GstBuffer *create_gst_buffer_from_kelm_frame(GstKELMSrc *self, KelmBuffer *buffer, KelmFrame *frame,
                                             guint32 frame_type) {
  GstKELMSrcPrivate *priv = self->priv;
  for (const auto &entry : format_conversions)
    if (entry.format == priv->running.format) return entry.convert(self, buffer, frame, frame_type);
  GST_WARNING_OBJECT(self, "no conversion for format %d", priv->running.format);
  give_back_kelm_buffer(priv, &buffer);
  return nullptr;
}
