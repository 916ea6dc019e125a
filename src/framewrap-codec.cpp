/* Frame wrapping of the coded formats: H.264/H.265 (header SEI units kept,
 * parameter sets left out, start codes rewritten into lengths in avc/hvc1
 * mode) and AV1; both build the codec configuration record from the first
 * key frame and mark delta frames. */
#include <cstring>

#include "codecdata.h"
#include "framewrap.h"
#include "headernal.h"

namespace {

constexpr guint8 kStartCode[4] = {0x00, 0x00, 0x00, 0x01};
constexpr gsize kStartCodeSize = sizeof(kStartCode);
/* The sequence header OBU follows the 2-byte temporal delimiter. */
constexpr gsize kAv1SequenceHeaderOffset = 2;

/* Frame types from which a configuration record may be built, and those
 * that mark delta units; everything else leaves the flags alone. */
constexpr guint32 kH26xKeyTypes[] = {4, 5, 12, 13};
constexpr guint32 kH264KeyTypes[] = {4, 5};
constexpr guint32 kH26xDeltaTypes[] = {6, 7, 14, 15};
constexpr guint32 kAv1KeyTypes[] = {22};
constexpr guint32 kAv1DeltaTypes[] = {23, 24};

template <gsize N>
constexpr bool type_in(const guint32 (&set)[N], guint32 type) {
  for (guint32 t : set)
    if (t == type) return true;
  return false;
}

/* Kept header SEI units: user data unregistered (5) and recovery point (6). */
constexpr bool sei_payload_kept(guint8 payload_type) {
  return payload_type == 5 || payload_type == 6;
}

/* A chunk begins a NAL unit when it starts with a 4-byte start code; a chunk
 * shorter than that cannot. */
bool begins_nal_unit(const guint8 *data, gsize size) {
  return size >= kStartCodeSize && memcmp(data, kStartCode, kStartCodeSize) == 0;
}

void write_be32(guint8 *place, guint32 value) {
  place[0] = value >> 24;
  place[1] = value >> 16;
  place[2] = value >> 8;
  place[3] = value;
}

bool header_unit_kept(const HeaderNal &unit) {
  const guint8 *bytes = unit.data + unit.offset;
  if (unit.codec == KELM_FORMAT_H264)
    return unit.type == 6 && unit.size >= 6 && sei_payload_kept(bytes[5]);
  /* H.265 prefix SEI of layer 0, temporal id 0 */
  return unit.type == 39 && unit.size >= 7 && bytes[5] == 0x01 && sei_payload_kept(bytes[6]);
}

/* The configuration record is built from a key frame only; posts the error
 * of a conversion (function) otherwise. */
template <gsize N>
bool record_source_is_key(GstKELMSrc *self, const guint32 (&key_types)[N], guint32 frame_type,
                          const gchar *function) {
  if (type_in(key_types, frame_type)) return true;
  post_kelm_error(self, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, nullptr, KELM_NO_DETAILS,
                  __FILE__, function, __LINE__,
                  "error parsing codec data - first frame is not I-frame, (type: %d)",
                  frame_type);
  return false;
}

/* A copy of the first structure of the source pad's current caps. */
GstCaps *current_caps_copy(GstKELMSrc *self) {
  g_autoptr(GstCaps) current = gst_pad_get_current_caps(GST_BASE_SRC_PAD(self));
  return gst_caps_copy_nth(current, 0);
}

/* The place of the 4-byte start code of the NAL unit being measured, and the
 * bytes counted for it so far (its start code included).  A place is only
 * ever set where 4 bytes of its chunk lie. */
struct PendingLength {
  guint8 *place = nullptr;
  gsize count = 0;

  void start(guint8 *at, gsize bytes) {
    place = at;
    count = bytes;
  }
  void write() {
    if (place) write_be32(place, static_cast<guint32>(count - kStartCodeSize));
    place = nullptr;
  }
};

}  // namespace

void push_codec_data_caps(GstKELMSrc *self, GstCaps *caps) {
  gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, self->priv->stream_state.codec_data, NULL);
  GST_DEBUG_OBJECT(self, "caps with codec data: %" GST_PTR_FORMAT, caps);
  GstEvent *event = gst_event_new_caps(caps);
  gst_caps_unref(caps);
  gst_pad_push_event(GST_BASE_SRC_PAD(self), event);
}

GstBuffer *create_gst_buffer_from_kelm_frame_h26x(GstKELMSrc *self, KelmBuffer *buffer,
                                                  KelmFrame *frame, guint32 frame_type) {
  GstKELMSrcPrivate *priv = self->priv;
  FrameWrap wrap(self, buffer, frame, GST_FUNCTION);
  const gboolean length_prefixed = priv->stream_state.length_prefixed_avc || priv->stream_state.length_prefixed_hvc1;
  const gint32 header_size = kelm_frame_get_header_size(frame);
  /* A header size the first chunk cannot hold is as unknown as -1. */
  const gchar *const function = GST_FUNCTION;
  auto unknown_header_size = [self, function]() {
    post_kelm_error(self, GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, KELM_ERROR_DEBUG, 0,
                    __FILE__, function, __LINE__, "Unknown size of H26* header");
  };
  if (header_size < 0) {
    unknown_header_size();
    return nullptr;
  }

  PendingLength pending;
  KelmChunk chunk;
  while (wrap.next(&chunk)) {
    if (wrap.chunk_number() > 1) {
      if (length_prefixed) {
        if (begins_nal_unit(chunk.data, chunk.size)) {
          pending.write();
          pending.start(chunk.data, chunk.size);
        } else {
          pending.count += chunk.size;
        }
      }
      if (!wrap.append(chunk, 0)) return nullptr;
      continue;
    }

    /* The first chunk: header units, then the first slice from header_size. */
    const gsize header = static_cast<gsize>(header_size);
    if (header > chunk.size) {
      unknown_header_size();
      return nullptr;
    }
    if (length_prefixed) {
      const gsize rest = chunk.size - header;
      /* The slice part needs a whole start code to take its length; when the
       * header fills the chunk the next unit begins in a later chunk. */
      if (!begins_nal_unit(chunk.data, chunk.size) || (rest > 0 && rest < kStartCodeSize)) {
        KELM_ERROR_POST(self, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, nullptr,
                        KELM_NO_DETAILS, "missing separator sequence in first block");
        return nullptr;
      }
      if (rest > 0) pending.start(chunk.data + header, rest);
    }

    if (!priv->stream_state.codec_data) {
      if (!record_source_is_key(self, kH26xKeyTypes, frame_type, function)) return nullptr;
      guint32 codec_data_offset = 0, level = 0;
      priv->stream_state.codec_data =
          codec_data_parse_h26x(chunk.data, chunk.size, type_in(kH264KeyTypes, frame_type),
                                &codec_data_offset, &level);
      if (!priv->stream_state.codec_data) {
        KELM_ERROR_POST(self, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, nullptr,
                        KELM_NO_DETAILS, "error parsing codec data");
        return nullptr;
      }
      priv->stream_state.level = level;
      GST_DEBUG_OBJECT(self, "codec data built, level %u", level);
      push_codec_data_caps(self, current_caps_copy(self));
    }

    /* Header memories come before the chunk's own memory. */
    if (!wrap.begin()) return nullptr;
    HeaderNalIterator iterator;
    HeaderNal unit;
    header_nal_iterator_init(&iterator, chunk.data, header_size, priv->running.format);
    HeaderNalResult result;
    while ((result = header_nal_iterator_next(&iterator, &unit)) == HEADER_NAL_OK) {
      if (!header_unit_kept(unit)) {
        GST_LOG_OBJECT(self, "header unit of type %u left out", unit.type);
        continue;
      }
      if (length_prefixed) write_be32(chunk.data + unit.offset, unit.size - kStartCodeSize);
      wrap.append_extra(chunk, unit.offset, unit.size);
    }
    if (result == HEADER_NAL_ERROR) {
      KELM_ERROR_POST(self, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, nullptr,
                      KELM_NO_DETAILS, "Error parsing header NALU");
      return nullptr;
    }
    if (!wrap.append(chunk, header)) return nullptr;
  }
  if (wrap.failed()) return nullptr;

  if (length_prefixed) pending.write();
  GstBuffer *out = wrap.finish();
  if (out && type_in(kH26xDeltaTypes, frame_type))
    GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DELTA_UNIT);
  return out;
}

GstBuffer *create_gst_buffer_from_kelm_frame_av1(GstKELMSrc *self, KelmBuffer *buffer,
                                                 KelmFrame *frame, guint32 frame_type) {
  GstKELMSrcPrivate *priv = self->priv;
  FrameWrap wrap(self, buffer, frame, GST_FUNCTION);
  KelmChunk chunk;
  while (wrap.next(&chunk)) {
    if (wrap.chunk_number() == 1 && !priv->stream_state.codec_data) {
      if (!record_source_is_key(self, kAv1KeyTypes, frame_type, GST_FUNCTION)) return nullptr;
      GstCaps *caps = current_caps_copy(self);
      g_autoptr(GError) error = nullptr;
      /* A chunk too short for a sequence header is refused here rather than
       * by the parser's argument check. */
      if (chunk.size >= kAv1SequenceHeaderOffset)
        priv->stream_state.codec_data = codec_data_parse_av1(chunk.data, chunk.size, caps, &error);
      if (!priv->stream_state.codec_data) {
        gst_caps_unref(caps);
        KELM_ERROR_POST(self, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, nullptr,
                        KELM_NO_DETAILS, "%s",
                        error ? error->message : "error parsing codec data");
        return nullptr;
      }
      push_codec_data_caps(self, caps);
    }
    if (!wrap.append(chunk, 0)) return nullptr;
  }
  GstBuffer *out = wrap.finish();
  if (out && type_in(kAv1DeltaTypes, frame_type))
    GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DELTA_UNIT);
  return out;
}
