/* Codec configuration records for the caps field "codec_data": avcC and hvcC
 * built from the parameter sets at the start of the first key frame, av1C from
 * the sequence header of the first AV1 temporal unit.  The input is camera
 * data and is never trusted: every read is bounded by its size, every write
 * by the record's size. */
#include "codecdata.h"

#include <gst/codecparsers/gstav1parser.h>
#include <gst/codecparsers/gsth264parser.h>
#include <gst/codecparsers/gsth265parser.h>
#include <gst/base/gstbytereader.h>
#include <gst/pbutils/pbutils.h>

#include <array>
#include <cstring>
#include <memory>
#include <utility>

/* A GLib precondition failure that quotes `text` as the failed condition.
 * Used where the condition tested is broader than the text, and everywhere
 * else in this file so that every message names the plain function. */
#define CODEC_DATA_CHECK(cond, text, val)                     \
  G_STMT_START {                                              \
    if (G_UNLIKELY(!(cond))) {                                \
      g_return_if_fail_warning(G_LOG_DOMAIN, __func__, text); \
      return val;                                             \
    }                                                         \
  }                                                           \
  G_STMT_END

GQuark codec_data_error_quark(void) {
  return g_quark_from_static_string("g-codecdata-error-quark");
}

gint remove_emulation_prevention_bytes(guint8 *bytes, gint length) {
  if (length <= 0) return 0;
  CODEC_DATA_CHECK(bytes != NULL, "bytes != NULL", 0);

  gint read = 0, written = 0;
  while (read < length) {
    if (length - read >= 3 && bytes[read] == 0x00 && bytes[read + 1] == 0x00 &&
        bytes[read + 2] == 0x03) {
      bytes[written++] = 0x00;
      bytes[written++] = 0x00;
      read += 3;
      continue;
    }
    bytes[written++] = bytes[read++];
  }
  return written;
}

namespace {

/* Writes a record front to back and never past its end; `full()` tells
 * whether exactly the computed size was written. */
class RecordWriter {
 public:
  RecordWriter(guint8 *data, gsize size) : data_(data), size_(size) {}

  void u8(guint8 value) { bytes(&value, 1); }
  void u16(guint16 value) {
    const guint8 be[] = {guint8(value >> 8), guint8(value)};
    bytes(be, sizeof(be));
  }
  void bytes(const guint8 *src, gsize n) {
    if (overrun_ || n > size_ - pos_) {
      overrun_ = true;
      return;
    }
    std::memcpy(data_ + pos_, src, n);
    pos_ += n;
  }
  bool full() const { return !overrun_ && pos_ == size_; }

 private:
  guint8 *data_;
  gsize size_;
  gsize pos_ = 0;
  bool overrun_ = false;
};

/* A record buffer mapped for writing for the lifetime of this object. */
class MappedRecord {
 public:
  explicit MappedRecord(gsize size) : buffer_(gst_buffer_new_allocate(NULL, size, NULL)) {
    if (buffer_ && !gst_buffer_map(buffer_, &map_, GST_MAP_WRITE)) gst_clear_buffer(&buffer_);
  }
  ~MappedRecord() {
    if (buffer_) {
      gst_buffer_unmap(buffer_, &map_);
      gst_buffer_unref(buffer_);
    }
  }
  MappedRecord(const MappedRecord &) = delete;
  MappedRecord &operator=(const MappedRecord &) = delete;

  bool ok() const { return buffer_ != NULL; }
  guint8 *data() { return map_.data; }
  gsize size() const { return map_.size; }
  /* Unmaps the record and hands it to the caller. */
  GstBuffer *release() {
    gst_buffer_unmap(buffer_, &map_);
    return std::exchange(buffer_, nullptr);
  }

 private:
  GstBuffer *buffer_;
  GstMapInfo map_ = GST_MAP_INFO_INIT;
};

/* --- H.264 / H.265 ------------------------------------------------------ */

/* What a NAL unit means to the scan. */
enum class NalRole : guint8 { kOther, kVps, kSps, kPps, kSlice };

/* NAL unit type to role.  H.264: SPS 7, PPS 8, the first slice is a non-IDR
 * (1) or IDR (5) slice. */
constexpr std::array<NalRole, 32> make_h264_roles() {
  std::array<NalRole, 32> roles{};
  roles[7] = NalRole::kSps;
  roles[8] = NalRole::kPps;
  roles[1] = NalRole::kSlice;
  roles[5] = NalRole::kSlice;
  return roles;
}
/* H.265: VPS 32, SPS 33, PPS 34; the first slice is TRAIL_R (1) or an
 * intra random access point: BLA (16-18), IDR (19, 20) or CRA (21). */
constexpr std::array<NalRole, 64> make_h265_roles() {
  std::array<NalRole, 64> roles{};
  roles[32] = NalRole::kVps;
  roles[33] = NalRole::kSps;
  roles[34] = NalRole::kPps;
  roles[1] = NalRole::kSlice;
  for (guint type = 16; type <= 21; ++type) roles[type] = NalRole::kSlice;
  return roles;
}
constexpr auto kH264Roles = make_h264_roles();
constexpr auto kH265Roles = make_h265_roles();

/* The tables hold this many units of each kind; further ones are left out of
 * the record. */
constexpr guint kMaxParameterSets = 8;
/* Record lengths are 16-bit: a longer parameter set cannot be described. */
constexpr gsize kMaxParameterSetLength = G_MAXUINT16;

struct ParameterSet {
  gsize offset; /* of the NAL header byte in the scanned data */
  gsize length; /* up to the next start code */
};

struct ParameterSetTable {
  std::array<ParameterSet, kMaxParameterSets> entries;
  guint count = 0;
};

/* Indexed by kind: VPS, SPS, PPS. */
enum SetKind { kVps, kSps, kPps, kSetKinds };

struct ParameterSets {
  std::array<ParameterSetTable, kSetKinds> tables;
  gsize total_length = 0; /* of the units in the tables */
  gsize slice_offset = 0; /* of the first slice's 00 00 01 */
};

/* Per codec: how to read a NAL header and which record to write. */
struct H26xSyntax {
  NalRole (*role)(guint8 header);
  bool needs_vps;
  gsize fixed_size;       /* record bytes besides the units and their lengths */
  gsize profile_bytes;    /* bytes of the unescaped first SPS/VPS needed */
  SetKind profile_source; /* the unit the profile and level come from */
  gsize level_byte;       /* offset of the level in it */
};

constexpr H26xSyntax kH264Syntax = {
    [](guint8 header) { return kH264Roles[header & 0x1F]; }, false, 7, 4, kSps, 3};
constexpr H26xSyntax kH265Syntax = {
    [](guint8 header) { return kH265Roles[(header >> 1) & 0x3F]; }, true, 32, 18, kVps, 17};

bool start_code_at(const guint8 *data, gsize p) {
  return data[p] == 0x00 && data[p + 1] == 0x00 && data[p + 2] == 0x01;
}

/* Scans data up to the first slice and records the parameter sets before it.
 * FALSE when there is no slice, a kind is missing, or a unit is too long. */
bool scan_parameter_sets(const guint8 *data, gsize size, const H26xSyntax &syntax,
                         ParameterSets *sets) {
  ParameterSet *open = nullptr;
  for (gsize p = 0; size >= 3 && p <= size - 3;) {
    if (!start_code_at(data, p)) {
      if (open) open->length++;
      ++p;
      continue;
    }
    if (p + 3 >= size) return false; /* no NAL header byte */

    if (open) {
      /* The zero before a 4-byte start code is not part of the unit. */
      if (p > 0 && data[p - 1] == 0x00 && open->length > 0) open->length--;
      if (open->length > kMaxParameterSetLength) return false;
      sets->total_length += open->length;
      open = nullptr;
    }

    const NalRole role = syntax.role(data[p + 3]);
    if (role == NalRole::kSlice) {
      sets->slice_offset = p;
      for (guint kind = syntax.needs_vps ? kVps : kSps; kind < kSetKinds; ++kind)
        if (sets->tables[kind].count == 0) return false;
      return true;
    }
    if (role != NalRole::kOther) {
      ParameterSetTable &table = sets->tables[role == NalRole::kVps   ? kVps
                                              : role == NalRole::kSps ? kSps
                                                                      : kPps];
      if (table.count < kMaxParameterSets) {
        open = &table.entries[table.count++];
        *open = {p + 3, 0};
      }
    }
    /* The header byte is examined next: it is never 00 for a parameter set,
     * so it counts as the unit's first byte. */
    p += 3;
  }
  return false;
}

void write_units(RecordWriter &writer, const guint8 *data, const ParameterSetTable &table) {
  for (guint i = 0; i < table.count; ++i) {
    writer.u16(guint16(table.entries[i].length));
    writer.bytes(data + table.entries[i].offset, table.entries[i].length);
  }
}

/* What the records take from the first SPS besides its first bytes.  The
 * defaults are those of a stream whose SPS GStreamer's parser cannot read:
 * 4:2:0, 8 bits, one temporal layer. */
struct SpsFields {
  guint8 chroma_format_idc = 1;
  guint8 bit_depth_luma_minus8 = 0;
  guint8 bit_depth_chroma_minus8 = 0;
  guint8 max_sub_layers_minus1 = 0;    /* H.265 */
  guint8 temporal_id_nesting_flag = 0; /* H.265 */
};

/* H.264 profiles whose avcC carries the chroma format and bit depths. */
constexpr bool avcc_has_extension(guint8 profile_idc) {
  return profile_idc == 100 || profile_idc == 110 || profile_idc == 122 || profile_idc == 144;
}
constexpr gsize kAvccExtensionSize = 4;

SpsFields h264_sps_fields(const guint8 *unit, gsize length) {
  SpsFields fields;
  GstH264NalUnit nalu = {};
  nalu.type = GST_H264_NAL_SPS;
  nalu.data = const_cast<guint8 *>(unit);
  nalu.size = guint(length);
  nalu.header_bytes = 1;
  nalu.valid = TRUE;
  GstH264SPS sps;
  if (gst_h264_parse_sps(&nalu, &sps) == GST_H264_PARSER_OK) {
    fields.chroma_format_idc = sps.chroma_format_idc;
    fields.bit_depth_luma_minus8 = sps.bit_depth_luma_minus8;
    fields.bit_depth_chroma_minus8 = sps.bit_depth_chroma_minus8;
    gst_h264_sps_clear(&sps);
  }
  return fields;
}

struct H265ParserFree {
  void operator()(GstH265Parser *parser) const { gst_h265_parser_free(parser); }
};

GstH265NalUnit h265_unit(const guint8 *unit, gsize length, GstH265NalUnitType type) {
  GstH265NalUnit nalu = {};
  nalu.type = type;
  nalu.data = const_cast<guint8 *>(unit);
  nalu.size = guint(length);
  nalu.header_bytes = 2;
  nalu.temporal_id_plus1 = 1;
  nalu.valid = TRUE;
  return nalu;
}

/* vps: the first VPS (the SPS refers to it), may be NULL. */
SpsFields h265_sps_fields(const guint8 *vps_unit, gsize vps_length, const guint8 *unit,
                          gsize length) {
  SpsFields fields;
  /* The byte after the 2-byte NAL header holds sps_video_parameter_set_id
   * (4 bits), sps_max_sub_layers_minus1 (3) and sps_temporal_id_nesting_flag
   * (1); no emulation prevention can reach it. */
  if (length > 2) {
    fields.max_sub_layers_minus1 = (unit[2] >> 1) & 0x07;
    fields.temporal_id_nesting_flag = unit[2] & 0x01;
  }
  std::unique_ptr<GstH265Parser, H265ParserFree> parser(gst_h265_parser_new());
  if (!parser) return fields;
  GstH265VPS vps;
  GstH265NalUnit vps_nalu = h265_unit(vps_unit, vps_length, GST_H265_NAL_VPS);
  if (vps_unit) gst_h265_parser_parse_vps(parser.get(), &vps_nalu, &vps);
  GstH265SPS sps;
  GstH265NalUnit nalu = h265_unit(unit, length, GST_H265_NAL_SPS);
  if (gst_h265_parser_parse_sps(parser.get(), &nalu, &sps, FALSE) == GST_H265_PARSER_OK) {
    fields.chroma_format_idc = sps.chroma_format_idc;
    fields.bit_depth_luma_minus8 = sps.bit_depth_luma_minus8;
    fields.bit_depth_chroma_minus8 = sps.bit_depth_chroma_minus8;
    fields.max_sub_layers_minus1 = sps.max_sub_layers_minus1;
    fields.temporal_id_nesting_flag = sps.temporal_id_nesting_flag;
  }
  return fields;
}

/* avcC with 4-byte lengths.  profile: the unescaped first SPS (>= 4 bytes). */
void write_avcc(RecordWriter &writer, const guint8 *data, const ParameterSets &sets,
                const guint8 *profile, const SpsFields &fields) {
  const ParameterSetTable &sps = sets.tables[kSps], &pps = sets.tables[kPps];
  writer.u8(1);                 /* configurationVersion */
  writer.bytes(profile + 1, 3); /* profile_idc, constraint flags, level_idc */
  writer.u8(0xFF);              /* lengthSizeMinusOne 3 */
  writer.u8(guint8(0xE0 | sps.count));
  write_units(writer, data, sps);
  writer.u8(guint8(pps.count));
  write_units(writer, data, pps);
  if (avcc_has_extension(profile[1])) {
    writer.u8(guint8(0xFC | (fields.chroma_format_idc & 0x03)));
    writer.u8(guint8(0xF8 | (fields.bit_depth_luma_minus8 & 0x07)));
    writer.u8(guint8(0xF8 | (fields.bit_depth_chroma_minus8 & 0x07)));
    writer.u8(0); /* numOfSequenceParameterSetExt */
  }
}

/* hvcC with 4-byte lengths and no frame-rate or segmentation information.
 * profile: the unescaped first VPS (>= 18 bytes). */
void write_hvcc(RecordWriter &writer, const guint8 *data, const ParameterSets &sets,
                const guint8 *profile, const SpsFields &fields) {
  writer.u8(1);                  /* configurationVersion */
  writer.bytes(profile + 6, 12); /* general profile, compatibility, constraints, level */
  const guint8 fixed[] = {
      0xF0, 0x00, /* min_spatial_segmentation_idc 0 */
      0xFC,       /* parallelismType 0 */
      guint8(0xFC | (fields.chroma_format_idc & 0x03)),
      guint8(0xF8 | (fields.bit_depth_luma_minus8 & 0x07)),
      guint8(0xF8 | (fields.bit_depth_chroma_minus8 & 0x07)), 0x00, 0x00, /* avgFrameRate */
      /* constantFrameRate 0, numTemporalLayers, temporalIdNested,
       * lengthSizeMinusOne 3 */
      guint8(((fields.max_sub_layers_minus1 + 1) & 0x07) << 3 |
             (fields.temporal_id_nesting_flag & 0x01) << 2 | 0x03),
      3, /* numOfArrays */
  };
  writer.bytes(fixed, sizeof(fixed));
  /* array_completeness 0 and the NAL unit type of each array.  The record
   * holds every parameter set and the stream none (hvc1), but GStreamer's
   * H.265 parser writes 0 and sends its caps a second time, with its own
   * record, for one that differs from it. */
  constexpr guint8 kArrayHeaders[kSetKinds] = {0x20, 0x21, 0x22};
  for (guint kind = kVps; kind < kSetKinds; ++kind) {
    writer.u8(kArrayHeaders[kind]);
    writer.u16(guint16(sets.tables[kind].count));
    write_units(writer, data, sets.tables[kind]);
  }
}

/* A 16-bit big-endian field, read byte by byte (GStreamer's inline reader
 * loads it unaligned). */
bool read_u16(GstByteReader *reader, guint16 *value) {
  const guint8 *bytes;
  if (!gst_byte_reader_get_data(reader, 2, &bytes)) return false;
  *value = guint16(bytes[0] << 8 | bytes[1]);
  return true;
}

/* TRUE when the units of one record array (count, then each unit with its
 * 16-bit length) are those of table, byte for byte. */
bool array_matches(GstByteReader *reader, guint count, const guint8 *data,
                   const ParameterSetTable &table) {
  if (count != table.count) return false;
  for (guint i = 0; i < count; ++i) {
    guint16 length;
    const guint8 *unit;
    if (!read_u16(reader, &length) || !gst_byte_reader_get_data(reader, length, &unit))
      return false;
    if (length != table.entries[i].length ||
        std::memcmp(unit, data + table.entries[i].offset, length) != 0)
      return false;
  }
  return true;
}

bool avcc_matches(GstByteReader *reader, const guint8 *data, const ParameterSets &sets) {
  guint8 count;
  if (!gst_byte_reader_skip(reader, 5) || !gst_byte_reader_get_uint8(reader, &count) ||
      !array_matches(reader, count & 0x1F, data, sets.tables[kSps]))
    return false;
  return gst_byte_reader_get_uint8(reader, &count) &&
         array_matches(reader, count, data, sets.tables[kPps]);
}

bool hvcc_matches(GstByteReader *reader, const guint8 *data, const ParameterSets &sets) {
  guint8 arrays;
  if (!gst_byte_reader_skip(reader, 22) || !gst_byte_reader_get_uint8(reader, &arrays) ||
      arrays != kSetKinds)
    return false;
  for (guint kind = kVps; kind < kSetKinds; ++kind) {
    guint8 type;
    guint16 count;
    if (!gst_byte_reader_get_uint8(reader, &type) || (type & 0x3F) != 32 + kind ||
        !read_u16(reader, &count) || !array_matches(reader, count, data, sets.tables[kind]))
      return false;
  }
  return true;
}

} /* namespace */

GstBuffer *codec_data_parse_h26x(const guint8 *data, gsize size, gboolean is_h264,
                                 guint32 *codec_data_offset, guint32 *level) {
  CODEC_DATA_CHECK(data != NULL, "data != NULL", NULL);
  CODEC_DATA_CHECK(size != 0, "size != 0", NULL);
  CODEC_DATA_CHECK(codec_data_offset != NULL, "codec_data_offset != NULL", NULL);

  *codec_data_offset = 0;
  if (level) *level = 0;

  const H26xSyntax &syntax = is_h264 ? kH264Syntax : kH265Syntax;
  ParameterSets sets;
  if (!scan_parameter_sets(data, size, syntax, &sets)) return NULL;
  /* The offset is reported in 32 bits (only inputs of 4 GiB could overflow). */
  if (guint64(sets.slice_offset - 1) > G_MAXUINT32) return NULL;

  /* Profile and level are read from an unescaped copy; the record carries
   * the units as they stand. */
  const ParameterSet &source = sets.tables[syntax.profile_source].entries[0];
  g_autofree guint8 *profile =
      static_cast<guint8 *>(g_memdup2(data + source.offset, source.length));
  const gint profile_length = remove_emulation_prevention_bytes(profile, gint(source.length));
  if (profile_length < 0 || gsize(profile_length) < syntax.profile_bytes) return NULL;

  const ParameterSet &first_sps = sets.tables[kSps].entries[0];
  SpsFields fields;
  if (is_h264) {
    fields = h264_sps_fields(data + first_sps.offset, first_sps.length);
  } else {
    const ParameterSet &first_vps = sets.tables[kVps].entries[0];
    fields = h265_sps_fields(data + first_vps.offset, first_vps.length, data + first_sps.offset,
                             first_sps.length);
  }

  gsize record_size = syntax.fixed_size + sets.total_length;
  for (const ParameterSetTable &table : sets.tables) record_size += 2 * table.count;
  if (is_h264 && avcc_has_extension(profile[1])) record_size += kAvccExtensionSize;

  MappedRecord record(record_size);
  if (!record.ok()) return NULL;
  RecordWriter writer(record.data(), record.size());
  if (is_h264)
    write_avcc(writer, data, sets, profile, fields);
  else
    write_hvcc(writer, data, sets, profile, fields);
  if (!writer.full()) return NULL;

  *codec_data_offset = guint32(sets.slice_offset - 1);
  if (level) *level = profile[syntax.level_byte];
  return record.release();
}

gboolean codec_data_h26x_changed(GstBuffer *record, const guint8 *data, gsize size,
                                 gboolean is_h264) {
  CODEC_DATA_CHECK(record != NULL, "record != NULL", FALSE);
  CODEC_DATA_CHECK(data != NULL, "data != NULL", FALSE);

  ParameterSets sets;
  if (!scan_parameter_sets(data, size, is_h264 ? kH264Syntax : kH265Syntax, &sets)) return FALSE;
  GstMapInfo map;
  if (!gst_buffer_map(record, &map, GST_MAP_READ)) return FALSE;
  GstByteReader reader;
  gst_byte_reader_init(&reader, map.data, guint(map.size));
  const bool same = is_h264 ? avcc_matches(&reader, data, sets) : hvcc_matches(&reader, data, sets);
  gst_buffer_unmap(record, &map);
  return !same;
}

void codec_data_h26x_set_caps(GstBuffer *record, gboolean is_h264, GstCaps *caps) {
  CODEC_DATA_CHECK(record != NULL, "record != NULL", );
  CODEC_DATA_CHECK(caps != NULL, "caps != NULL", );
  GstMapInfo map;
  if (!gst_buffer_map(record, &map, GST_MAP_READ)) return;
  /* avcC bytes 1-3 are profile_idc, the constraint flags and level_idc as
   * they open the SPS; hvcC bytes 1-12 are the general profile_tier_level. */
  if (is_h264 && map.size >= 4)
    gst_codec_utils_h264_caps_set_level_and_profile(caps, map.data + 1, 3);
  else if (!is_h264 && map.size >= 13)
    gst_codec_utils_h265_caps_set_level_tier_and_profile(caps, map.data + 1, 12);
  gst_buffer_unmap(record, &map);
}

/* --- AV1 ---------------------------------------------------------------- */

/* The temporal delimiter OBU (2 bytes) comes first and is skipped unread. */
#define OBU_SEQUENCE_HEADER_OFFSET 2

/* Level names for seq_level_idx on GStreamer releases whose pbutils lack
 * gst_codec_utils_av1_get_level.  The wrapper parameter makes the library's
 * own declaration (an exact match on guint8) win overload resolution in
 * av1_level_name wherever the headers declare it, with no version to guess. */
namespace av1_level_fallback {

struct SeqLevelIdx {
  SeqLevelIdx(guint8 v) : value(v) {} /* NOLINT: implicit on purpose */
  guint8 value;
};

/* seq_level_idx = (major - 2) * 4 + minor, for levels 2.0 to 7.3. */
constexpr const gchar *kLevelNames[] = {
    "2.0", "2.1", "2.2", "2.3", "3.0", "3.1", "3.2", "3.3", "4.0", "4.1", "4.2", "4.3",
    "5.0", "5.1", "5.2", "5.3", "6.0", "6.1", "6.2", "6.3", "7.0", "7.1", "7.2", "7.3",
};

[[maybe_unused]] static const gchar *gst_codec_utils_av1_get_level(SeqLevelIdx idx) {
  return idx.value < G_N_ELEMENTS(kLevelNames) ? kLevelNames[idx.value] : NULL;
}

} /* namespace av1_level_fallback */

static const gchar *av1_level_name(guint8 seq_level_idx) {
  using namespace av1_level_fallback;
  return gst_codec_utils_av1_get_level(seq_level_idx);
}

namespace {

struct Av1ParserFree {
  void operator()(GstAV1Parser *parser) const { gst_av1_parser_free(parser); }
};
using Av1Parser = std::unique_ptr<GstAV1Parser, Av1ParserFree>;

/* Caps names of seq_profile 0, 1 and 2. */
constexpr const gchar *kAv1ProfileNames[] = {"main", "high", "professional"};

guint av1_bit_depth(guint profile, bool high_bitdepth, bool twelve_bit) {
  if (profile == 2 && high_bitdepth) return twelve_bit ? 12 : 10;
  return high_bitdepth ? 10 : 8;
}

/* Sets "profile", "level", "tier" and "bit-depth-luma" from record bytes 1
 * and 2; nothing when the profile has no name or the level is unknown. */
void set_av1_caps(GstCaps *caps, guint8 profile_level, guint8 flags) {
  const guint profile = profile_level >> 5;
  if (profile >= G_N_ELEMENTS(kAv1ProfileNames)) return;
  const gchar *level = av1_level_name(profile_level & 0x1F);
  if (!level) return;

  gst_caps_set_simple(caps, "profile", G_TYPE_STRING, kAv1ProfileNames[profile], NULL);
  gst_caps_set_simple(caps, "level", G_TYPE_STRING, level, NULL);
  gst_caps_set_simple(caps, "tier", G_TYPE_STRING, (flags & 0x80) ? "high" : "main", NULL);
  gst_caps_set_simple(caps, "bit-depth-luma", G_TYPE_UINT,
                      av1_bit_depth(profile, flags & 0x40, flags & 0x20), NULL);
}

} /* namespace */

GstBuffer *codec_data_parse_av1(const guint8 *data, gsize size, GstCaps *caps, GError **error) {
  CODEC_DATA_CHECK(data != NULL, "data != NULL", NULL);
  CODEC_DATA_CHECK(size != 0, "size != 0", NULL);
  CODEC_DATA_CHECK(caps != NULL, "caps != NULL", NULL);
  /* A NULL location is allowed, as everywhere in GLib: the error is dropped. */
  CODEC_DATA_CHECK(error == NULL || *error == NULL, "*error == NULL", NULL);
  CODEC_DATA_CHECK(size >= OBU_SEQUENCE_HEADER_OFFSET, "size >= OBU_SEQUENCE_HEADER_OFFSET", NULL);

  Av1Parser parser(gst_av1_parser_new());
  g_assert_nonnull(parser);

  const guint8 *obu_data = data + OBU_SEQUENCE_HEADER_OFFSET;
  const gsize obu_space = size - OBU_SEQUENCE_HEADER_OFFSET;
  GstAV1OBU obu;
  guint32 consumed = 0;
  /* The parser takes 32-bit sizes; a sequence header is far smaller. */
  const guint32 space = guint32(MIN(obu_space, gsize(G_MAXUINT32)));
  if (gst_av1_parser_identify_one_obu(parser.get(), obu_data, space, &obu, &consumed) !=
          GST_AV1_PARSER_OK ||
      consumed > space) {
    g_set_error(error, CODEC_DATA_ERROR, 0,
                "Failed parsing codec data: Identifying obu failed with error.");
    return NULL;
  }
  if (obu.obu_type != GST_AV1_OBU_SEQUENCE_HEADER) {
    g_set_error(error, CODEC_DATA_ERROR, 0, "Failed parsing codec data: Unexpected obu type %d.",
                int(obu.obu_type));
    return NULL;
  }
  GstAV1SequenceHeaderOBU seq;
  const GstAV1ParserResult result =
      gst_av1_parser_parse_sequence_header_obu(parser.get(), &obu, &seq);
  if (result != GST_AV1_PARSER_OK) {
    g_set_error(error, CODEC_DATA_ERROR, 0,
                "Failed parsing codec data: Parsing obu sequence header failed with error: %d",
                int(result));
    return NULL;
  }

  const gsize record_size = 4 + gsize(consumed);
  GstBuffer *buffer = gst_buffer_new_allocate(NULL, record_size, NULL);
  if (!buffer) {
    g_set_error(error, CODEC_DATA_ERROR, 0,
                "Failed parsing codec data: failed allocating codec data buffer (%d bytes)",
                int(record_size));
    return NULL;
  }
  g_autoptr(GstBuffer) record = buffer;
  GstMapInfo map;
  if (!gst_buffer_map(record, &map, GST_MAP_WRITE)) {
    g_set_error(error, CODEC_DATA_ERROR, 0,
                "Failed parsing codec data: failed to map codec data buffer");
    return NULL;
  }

  const GstAV1OperatingPoint &op = seq.operating_points[0];
  const GstAV1ColorConfig &color = seq.color_config;
  map.data[0] = 0x81; /* marker, version 1 */
  map.data[1] = guint8((guint(seq.seq_profile) << 5) | op.seq_level_idx);
  map.data[2] = guint8((op.seq_tier ? 0x80 : 0) | (color.high_bitdepth ? 0x40 : 0) |
                       (color.twelve_bit ? 0x20 : 0) | (color.mono_chrome ? 0x10 : 0) |
                       ((color.subsampling_x & 1) << 3) | ((color.subsampling_y & 1) << 2) |
                       (guint(color.chroma_sample_position) & 3));
  map.data[3] = 0;
  /* initial_presentation_delay is left absent: the binding counts it in
   * samples (temporal units), the sequence header's initial display delay
   * in decoded frames, and the two differ whenever a unit holds more than
   * one frame. */
  set_av1_caps(caps, map.data[1], map.data[2]);
  std::memcpy(map.data + 4, obu_data, consumed); /* configOBUs */
  gst_buffer_unmap(record, &map);

  return static_cast<GstBuffer *>(g_steal_pointer(&record));
}

void codec_data_av1_set_caps(GstBuffer *record, GstCaps *caps) {
  CODEC_DATA_CHECK(record != NULL, "record != NULL", );
  CODEC_DATA_CHECK(caps != NULL, "caps != NULL", );
  guint8 bytes[3];
  if (gst_buffer_extract(record, 0, bytes, sizeof(bytes)) != sizeof(bytes) || bytes[0] != 0x81)
    return;
  set_av1_caps(caps, bytes[1], bytes[2]);
}
