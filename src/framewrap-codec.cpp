/* Frame wrapping of the coded formats: H.264/H.265 (header SEI units kept;
 * parameter sets kept in byte-stream mode and left out in avc/hvc1 mode,
 * where start codes are rewritten into lengths) and AV1; both build the
 * codec configuration record from the first key frame and mark delta
 * frames, and H.264/H.265 rebuild it when a key frame brings other
 * parameter sets.
 *
 * The start codes are rewritten in the camera's own buffer: this element
 * must be its only reader. */
#include <cstring>

#include "codecdata.h"
#include "framewrap.h"
#include "gstkelmsrc-caps.h"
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

/* Parameter sets: H.264 SPS 7 and PPS 8; H.265 VPS 32, SPS 33, PPS 34. */
bool is_parameter_set(const HeaderNal &unit) {
  if (unit.codec == KELM_FORMAT_H264) return unit.type == 7 || unit.type == 8;
  return unit.type >= 32 && unit.type <= 34;
}

/* Byte-stream carries its parameter sets in band, in front of the key
 * frames that bring them; avc and hvc1 carry them in the record only. */
bool header_unit_kept(const HeaderNal &unit, gboolean length_prefixed) {
  const guint8 *bytes = unit.data + unit.offset;
  if (!length_prefixed && is_parameter_set(unit)) return true;
  if (unit.codec == KELM_FORMAT_H264)
    return unit.type == 6 && unit.size >= 6 && sei_payload_kept(bytes[5]);
  /* H.265 prefix SEI of layer 0, temporal id 0 */
  return unit.type == 39 && unit.size >= 7 && bytes[5] == 0x01 && sei_payload_kept(bytes[6]);
}

/* The configuration record is built from a key frame only; posts the error
 * of a conversion (from its site) otherwise. */
template <gsize N>
bool record_source_is_key(GstKELMSrc *self, const guint32 (&key_types)[N], guint32 frame_type,
                          KelmSite site) {
  if (type_in(key_types, frame_type)) return true;
  kelm_src_post_message(
      self, site, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, KELM_NO_DETAILS,
      nullptr, "error parsing codec data - first frame is not I-frame, (type: %d)", frame_type);
  return false;
}

/* A copy of the first structure of the source pad's current caps; empty
 * caps while there are none, or while new caps wait for the record (the
 * negotiation sends those). */
GstCaps *current_caps_copy(GstKELMSrc *self) {
  if (self->priv->stream_state.caps_due) return gst_caps_new_empty();
  g_autoptr(GstCaps) current = gst_pad_get_current_caps(GST_BASE_SRC_PAD(self));
  return current ? gst_caps_copy_nth(current, 0) : gst_caps_new_empty();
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

} /* namespace */

/* The parameter-set units of a header (the first header_size bytes of
 * data), each with its start code, one after the other. */
static GBytes *header_parameter_sets(const guint8 *data, gsize header_size, gint format) {
  GByteArray *sets = g_byte_array_new();
  HeaderNalIterator iterator;
  HeaderNal unit;
  header_nal_iterator_init(&iterator, data, guint32(header_size), format);
  while (header_nal_iterator_next(&iterator, &unit) == HEADER_NAL_OK)
    if (is_parameter_set(unit)) g_byte_array_append(sets, data + unit.offset, unit.size);
  return g_byte_array_free_to_bytes(sets);
}

/* What the one walk over a frame's header finds: the units the output
 * keeps, in header order, and whether the header brings, byte for byte and
 * in order, the parameter sets the record was last found to hold (then it
 * need not be parsed again).  Every unit is more than a start code, so a
 * header of n bytes keeps at most n / 5 units: the list is bounded by the
 * frame itself. */
struct HeaderScan {
  struct Unit {
    guint32 offset, size;
  };
  /* The units in order: in place for a usual header, so that a frame costs
   * no allocation, and in a heap block that doubles as a longer header
   * needs it, for this frame only. */
  class UnitList {
   public:
    UnitList() = default;
    UnitList(const UnitList &) = delete;
    UnitList &operator=(const UnitList &) = delete;
    ~UnitList() {
      if (units_ != in_place_) g_free(units_);
    }
    void push_back(const Unit &unit) {
      if (n_ == capacity_) grow();
      units_[n_++] = unit;
    }
    const Unit *begin() const { return units_; }
    const Unit *end() const { return units_ + n_; }

   private:
    static constexpr gsize kInPlace = 16;
    Unit in_place_[kInPlace];
    Unit *units_ = in_place_;
    gsize n_ = 0, capacity_ = kInPlace;

    void grow() {
      Unit *more = g_new(Unit, capacity_ * 2);
      memcpy(more, units_, n_ * sizeof(Unit));
      if (units_ != in_place_) g_free(units_);
      units_ = more;
      capacity_ *= 2;
    }
  };
  UnitList kept;
  bool sets_unchanged = false; /* always false without known sets */
  HeaderNalResult result = HEADER_NAL_END;
};

/* Walks the header (the first header_size bytes of data); known: the
 * record's parameter sets, or NULL. */
static void scan_header(const guint8 *data, gsize header_size, gint format,
                        gboolean length_prefixed, GBytes *known, HeaderScan *scan) {
  gsize known_size = 0;
  const auto *bytes =
      known ? static_cast<const guint8 *>(g_bytes_get_data(known, &known_size)) : nullptr;
  bool same = known != nullptr;
  gsize at = 0;
  HeaderNalIterator iterator;
  HeaderNal unit;
  header_nal_iterator_init(&iterator, data, guint32(header_size), format);
  while ((scan->result = header_nal_iterator_next(&iterator, &unit)) == HEADER_NAL_OK) {
    if (same && is_parameter_set(unit)) {
      if (unit.size > known_size - at || memcmp(bytes + at, data + unit.offset, unit.size) != 0)
        same = false;
      at += unit.size;
    }
    if (header_unit_kept(unit, length_prefixed)) scan->kept.push_back({unit.offset, unit.size});
  }
  scan->sets_unchanged = same && scan->result == HEADER_NAL_END && at == known_size;
}

/* H.264/H.265: builds the record from a key frame's first chunk (its header
 * the first header_size bytes) while there is none, and builds it again
 * when a later key frame brings other parameter sets; then the caps (and
 * with a new level the stream tags) are sent again before this frame.
 * FALSE after posting an error. */
static gboolean update_h26x_record(GstKELMSrc *self, const KelmChunk &chunk, gsize header_size,
                                   guint32 frame_type, const HeaderScan &scan, KelmSite site) {
  KelmSrcStreamState &state = self->priv->stream_state;
  const gint format = self->priv->running.format;
  const gboolean key = type_in(kH26xKeyTypes, frame_type);
  const gboolean is_h264 = type_in(kH264KeyTypes, frame_type);
  if (state.codec_data) {
    if (!key || scan.sets_unchanged) return TRUE;
    if (!codec_data_h26x_changed(state.codec_data, chunk.data, chunk.size, is_h264)) {
      g_bytes_unref(state.record_sets);
      state.record_sets = header_parameter_sets(chunk.data, header_size, format);
      return TRUE;
    }
  } else if (!record_source_is_key(self, kH26xKeyTypes, frame_type, site)) {
    return FALSE;
  }

  guint32 codec_data_offset = 0, level = 0;
  GstBuffer *record =
      codec_data_parse_h26x(chunk.data, chunk.size, is_h264, &codec_data_offset, &level);
  if (!record) {
    if (state.codec_data) {
      /* The stream goes on with the parameter sets it had. */
      GST_WARNING_OBJECT(self, "new parameter sets unreadable, record kept");
      return TRUE;
    }
    kelm_src_post_message(self, site, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                          GST_RESOURCE_ERROR_READ, KELM_NO_DETAILS, nullptr,
                          "error parsing codec data");
    return FALSE;
  }
  const gboolean first = state.codec_data == nullptr;
  /* hvcC byte 1: general_profile_space (2 bits), general_tier_flag, ... */
  guint8 profile_byte = 0;
  gst_buffer_extract(record, 1, &profile_byte, 1);
  const gboolean high_tier = !is_h264 && (profile_byte & 0x20) != 0;
  gst_clear_buffer(&state.codec_data);
  state.codec_data = record;
  g_bytes_unref(state.record_sets);
  state.record_sets = header_parameter_sets(chunk.data, header_size, format);
  if (!first && (level != state.level || high_tier != state.high_tier)) state.tags_pending = TRUE;
  state.level = level;
  state.high_tier = high_tier;
  GST_DEBUG_OBJECT(self, "codec data %s, level %u", first ? "built" : "rebuilt", level);
  gst_kelm_src_caps_refresh(self);
  return TRUE;
}

void push_codec_data_caps(GstKELMSrc *self, GstCaps *caps) {
  gst_kelm_src_caps_add_stream_fields(self, caps);
  GST_DEBUG_OBJECT(self, "caps with codec data: %" GST_PTR_FORMAT, caps);
  GstEvent *event = gst_event_new_caps(caps);
  gst_caps_unref(caps);
  gst_pad_push_event(GST_BASE_SRC_PAD(self), event);
  gst_kelm_src_caps_sent(self);
}

GstBuffer *create_gst_buffer_from_kelm_frame_h26x(GstKELMSrc *self, KelmBuffer *buffer,
                                                  KelmFrame *frame, guint32 frame_type) {
  GstKELMSrcPrivate *priv = self->priv;
  FrameWrap wrap(self, buffer, frame, KELM_SITE);
  const gboolean length_prefixed =
      priv->stream_state.length_prefixed_avc || priv->stream_state.length_prefixed_hvc1;
  const gint32 header_size = kelm_frame_get_header_size(frame);
  /* A header size the first chunk cannot hold is as unknown as -1. */
  auto unknown_header_size = [self](KelmSite site) {
    kelm_src_post_message(self, site, GST_MESSAGE_ERROR, GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE,
                          0, KELM_ERROR_DEBUG, "Unknown size of H26* header");
  };
  if (header_size < 0) {
    unknown_header_size(KELM_SITE);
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
      unknown_header_size(KELM_SITE);
      return nullptr;
    }
    if (length_prefixed) {
      const gsize rest = chunk.size - header;
      /* The slice part needs a whole start code to take its length; when the
       * header fills the chunk the next unit begins in a later chunk. */
      if (!begins_nal_unit(chunk.data, chunk.size) || (rest > 0 && rest < kStartCodeSize)) {
        kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                              GST_RESOURCE_ERROR_READ, KELM_NO_DETAILS, nullptr,
                              "missing separator sequence in first block");
        return nullptr;
      }
      if (rest > 0) pending.start(chunk.data + header, rest);
    }

    /* One walk over the header finds the units kept and tells whether the
     * record still holds; a key frame's parameter sets are compared with
     * the record's only. */
    HeaderScan scan;
    const gboolean key = type_in(kH26xKeyTypes, frame_type);
    scan_header(chunk.data, header, priv->running.format, length_prefixed,
                key ? priv->stream_state.record_sets : nullptr, &scan);
    if (!update_h26x_record(self, chunk, header, frame_type, scan, KELM_SITE)) return nullptr;
    if (scan.result == HEADER_NAL_ERROR) {
      kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                            GST_RESOURCE_ERROR_READ, KELM_NO_DETAILS, nullptr,
                            "Error parsing header NALU");
      return nullptr;
    }

    /* Header units come before the rest of the chunk; their start codes
     * become lengths only now, after the record was read. */
    if (!wrap.begin()) return nullptr;
    for (const HeaderScan::Unit &unit : scan.kept) {
      if (length_prefixed) write_be32(chunk.data + unit.offset, unit.size - kStartCodeSize);
      wrap.append_part(chunk, unit.offset, unit.size);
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
  FrameWrap wrap(self, buffer, frame, KELM_SITE);
  KelmChunk chunk;
  while (wrap.next(&chunk)) {
    if (wrap.chunk_number() == 1 && !priv->stream_state.codec_data) {
      if (!record_source_is_key(self, kAv1KeyTypes, frame_type, KELM_SITE)) return nullptr;
      GstCaps *caps = current_caps_copy(self);
      g_autoptr(GError) error = nullptr;
      /* A chunk too short for a sequence header is refused here rather than
       * by the parser's argument check. */
      if (chunk.size >= kAv1SequenceHeaderOffset)
        priv->stream_state.codec_data = codec_data_parse_av1(chunk.data, chunk.size, caps, &error);
      if (!priv->stream_state.codec_data) {
        gst_caps_unref(caps);
        kelm_src_post_message(self, KELM_SITE, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
                              GST_RESOURCE_ERROR_READ, KELM_NO_DETAILS, nullptr, "%s",
                              error ? error->message : "error parsing codec data");
        return nullptr;
      }
      if (gst_caps_is_empty(caps))
        gst_caps_unref(caps); /* not negotiated yet */
      else
        push_codec_data_caps(self, caps);
    }
    if (!wrap.append(chunk, 0)) return nullptr;
  }
  GstBuffer *out = wrap.finish();
  if (out && type_in(kAv1DeltaTypes, frame_type))
    GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DELTA_UNIT);
  return out;
}
