/* Frame wrapping: one library buffer into one GstBuffer whose memories wrap
 * the frame's chunks where they lie, and the shared holder that gives the
 * library buffer back to its stream when the last of those memories goes.
 *
 * Not installed; included by the element's own files and its unit tests. */
#ifndef FRAMEWRAP_H
#define FRAMEWRAP_H

#include <gst/gst.h>

#include <vector>

#include "gstkelmsrc-private.h"
#include "platform/kelm.h"

/* What the element knows of one stream's buffers: how many are held by
 * frame references (wrapped downstream, or in a unit still being assembled)
 * and how many give-backs the library refused.  Shared, reference-counted,
 * by the element's stream state and every frame reference of the stream, so
 * that it outlives both; its counts change atomically, on whatever thread
 * releases a memory.  It also keeps the stream alive for the frame
 * references of the stream, and the records of released frame references
 * for the next frames. */
struct FrameLoans {
  gint held;              /* library buffers held by frame references */
  gint refused;           /* give-backs refused: buffers lost to the pool */
  gint refusal_code;      /* library code of the first refusal; 0 before one */
  gchar *refusal_message; /* its message (set once), or NULL */
  KelmStream *stream;     /* strong reference, or NULL */
};

/* Loans of stream's buffers (a new reference on stream; NULL: of no
 * stream).  New frame references of the loans are made on one thread at a
 * time (the streaming thread); they may be released on any. */
FrameLoans *frame_loans_new(KelmStream *stream);
FrameLoans *frame_loans_ref(FrameLoans *loans);
void frame_loans_unref(FrameLoans *loans);
/* The first refusal: its library code, and its message in *message
 * (g_free it; NULL before any refusal). */
gint frame_loans_refusal(FrameLoans *loans, gchar **message);

/* Shared, reference-counted holder of one library buffer while memories wrap
 * its chunks.  Every wrapped memory owns one reference and drops it through
 * its destroy notify, on whatever thread releases the memory. */
struct FrameRef {
  KelmStream *stream;    /* a strong reference, or the loans' own stream */
  KelmBuffer *buffer;    /* owned; given back when count reaches 0 */
  gatomicrefcount count; /* starts at 1; changes atomically */
  FrameLoans *loans;     /* counts the buffer while held; NULL = not counted */
  FrameRef *next;        /* released: in the loans' list of spare records */
};

/* NULL when either argument is NULL.  Takes a reference on stream and owns
 * buffer from here on. */
FrameRef *frame_ref_new(KelmStream *stream, KelmBuffer *buffer);
void frame_ref_ref(FrameRef *ref);
/* A GDestroyNotify: the last reference gives the buffer back to its stream
 * (exactly once) and drops the stream.  When the library refuses it, the
 * handle is released all the same and the refusal counted in loans.  NULL
 * does nothing. */
void frame_ref_unref(gpointer ref);

/* Wraps bytes [offset, offset + size) of chunk, one of the library buffer's
 * chunks, as a read-only memory over the whole chunk (maximum size the
 * chunk's size, that offset and size) and appends it to *output.  When
 * *output is NULL, creates it together with *frame_ref, which then owns
 * *buffer (*buffer becomes NULL); the first memory takes over the frame
 * reference's initial reference, so add_reference is FALSE for it and TRUE
 * for every later one.  FALSE, with nothing changed, when the part does
 * not lie in the chunk or the frame reference cannot be made (no stream):
 * the caller still owns *buffer then. */
gboolean append_frame_memory(GstKELMSrcPrivate *priv, GstBuffer **output, FrameRef **frame_ref,
                             KelmBuffer **buffer, const KelmChunk &chunk, gsize offset, gsize size,
                             gboolean add_reference);

/* Gives a library buffer that no frame reference owns back to the element's
 * stream; clears *buffer.  When the library refuses it, the handle is
 * released all the same and the refusal counted in the stream's loans. */
void give_back_kelm_buffer(GstKELMSrcPrivate *priv, KelmBuffer **buffer);

/* Copy on pressure.  TRUE when the buffers that frame references hold
 * (this one included) leave the camera no free buffer of the `depth` it has
 * per stream, less those lost to refused give-backs. */
gboolean frame_loans_under_pressure(const FrameLoans *loans, guint depth);
/* Replaces *buffer by a copy in GStreamer memory (timestamps, flags and
 * metas kept), so that its library buffers go back at once.  The copied
 * memories carry no "fd"/"pgoffset" qdata. */
void copy_out_of_camera(GstKELMSrc *self, GstBuffer **buffer);

/* Sets "codec_data" on caps (taken) to the private codec_data and pushes them
 * as a caps event on the source pad. */
void push_codec_data_caps(GstKELMSrc *self, GstCaps *caps);

/* The per-format conversions behind create_gst_buffer_from_kelm_frame; each
 * takes the library buffer whatever the result. */
GstBuffer *create_gst_buffer_from_kelm_frame_h26x(GstKELMSrc *self, KelmBuffer *buffer,
                                                  KelmFrame *frame, guint32 frame_type);
GstBuffer *create_gst_buffer_from_kelm_frame_jpeg(GstKELMSrc *self, KelmBuffer *buffer,
                                                  KelmFrame *frame, guint32 frame_type);
GstBuffer *create_gst_buffer_from_kelm_frame_yuv(GstKELMSrc *self, KelmBuffer *buffer,
                                                 KelmFrame *frame, guint32 frame_type);
GstBuffer *create_gst_buffer_from_kelm_frame_av1(GstKELMSrc *self, KelmBuffer *buffer,
                                                 KelmFrame *frame, guint32 frame_type);

/* The chunk loop and the ownership rules that every conversion shares.
 *
 *   FrameWrap wrap(self, buffer, frame, KELM_SITE);
 *   KelmChunk chunk;
 *   while (wrap.next(&chunk))
 *     if (!wrap.append(chunk, 0)) return nullptr;
 *   return wrap.finish();
 *
 * Every appended part (a chunk, the rest of a chunk after its header, a
 * kept header unit) is a memory of its own, in the order appended: a memory
 * over its whole chunk, with the part's offset and size in it.
 *
 * Whatever path leaves the conversion, the library buffer goes back exactly
 * once: by the frame reference when memories were made, directly otherwise.
 * A failure to take a chunk is posted from the conversion's site. */
class FrameWrap {
 public:
  FrameWrap(GstKELMSrc *self, KelmBuffer *buffer, KelmFrame *frame, KelmSite site);
  ~FrameWrap();
  FrameWrap(const FrameWrap &) = delete;
  FrameWrap &operator=(const FrameWrap &) = delete;

  /* TRUE with the next chunk; FALSE after the last one or when taking it
   * failed (then failed() is TRUE and the message is posted). */
  gboolean next(KelmChunk *chunk);
  gboolean failed() const { return failed_; }
  /* 1-based number of the chunk last returned by next(). */
  guint chunk_number() const { return taken_; }

  /* Creates the output buffer and the frame reference before the first
   * memory; the call then holds the initial reference until a memory
   * takes it. */
  gboolean begin();
  /* Appends chunk from offset on as a memory (begin() first when needed);
   * last_memory() is then that memory, or NULL when it went into the copied
   * tail (see below). */
  gboolean append(const KelmChunk &chunk, gsize offset);
  /* Appends bytes [offset, offset + size) of chunk as a memory; after
   * begin() only. */
  void append_part(const KelmChunk &chunk, gsize offset, gsize size);
  GstBuffer *output() const { return output_; }
  GstMemory *last_memory() const { return last_memory_; }

  /* The finished buffer, or NULL (library buffer given back) when no chunk
   * was taken or taking one failed. */
  GstBuffer *finish();

 private:
  GstKELMSrc *self_;
  KelmBuffer *buffer_; /* until a frame reference owns it */
  KelmFrame *frame_;
  KelmSite site_; /* the conversion's, for the messages posted here */
  GstBuffer *output_ = nullptr;
  FrameRef *ref_ = nullptr;
  gboolean initial_held_ = FALSE; /* begin() made the reference, no memory took it */
  gboolean failed_ = FALSE;
  guint taken_ = 0;
  GstMemory *last_memory_ = nullptr;

  GstMemory *make_memory(const KelmChunk &chunk, gsize offset, gsize size);

  /* A GstBuffer holds at most gst_buffer_get_max_memory() memories, and
   * appending one more makes GStreamer merge all of them into a copy at
   * once, while avc/hvc1 lengths may still have to be written into them.
   * So a frame of more parts keeps its first memories wrapped and copies
   * the rest into one last memory in finish(), once every byte is final
   * (a memory of GStreamer's, offset 0).  The wrapped memories keep the
   * library buffer alive until then. */
  struct Part {
    guint8 *data;
    gsize size;
  };
  std::vector<Part> tail_;
  gboolean room_for_memory();
  void add_to_tail(guint8 *data, gsize size);
};

#endif /* FRAMEWRAP_H */
