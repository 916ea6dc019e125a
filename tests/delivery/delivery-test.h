/* Helpers of the frame delivery and frame wrapping tests: bytes of buffers,
 * hand-built H.264/H.265 units and the scripted frames made of them, and
 * scenarios (the harness is common/source-harness.h). */
#pragma once

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "source-harness.h"
#include "test-common.h"

Bytes cat(std::initializer_list<Bytes> parts);
/* 00 00 00 01 followed by the unit. */
Bytes sc(const Bytes &unit);
/* The unit preceded by its length as 4 bytes big-endian (avc / hvc1 form). */
Bytes lp(const Bytes &unit);
Bytes memory_bytes(GstMemory *memory);
Bytes buffer_bytes(GstBuffer *buffer);
std::vector<Bytes> memories_of(GstBuffer *buffer);
std::string hex(const Bytes &bytes);

/* ---- Hand-built units (valid-looking, no 00 00 runs) -------------------- */

/* SPS with level_idc `level`: 11 bytes, profile 66. */
Bytes h264_sps(guint8 level = 31);
Bytes h264_pps();
/* SEI whose first payload has type `payload_type`. */
Bytes h264_sei(guint8 payload_type);
Bytes h264_idr_slice();
Bytes h264_p_slice();

/* VPS whose general_level_idc (byte 17) is `level`: 20 bytes. */
Bytes h265_vps(guint8 level = 93);
Bytes h265_sps();
Bytes h265_pps();
/* Prefix SEI (type 39) with the given second header byte and payload type. */
Bytes h265_sei(guint8 second_byte, guint8 payload_type);
Bytes h265_idr_slice();
Bytes h265_p_slice();

/* ---- Scripted frames ------------------------------------------------------- */

/* Key frames: the parameter sets, the given further header units, then the
 * slice; header_size covers everything before the slice. */
ScriptedFrame h264_key_frame(std::vector<Bytes> extra_header = {}, Bytes slice = h264_idr_slice(),
                             guint8 level = 31);
ScriptedFrame h265_key_frame(std::vector<Bytes> extra_header = {}, guint8 level = 93);

/* A scenario whose channels (1 and those listed) deliver scripted frames. */
std::string scripted_scenario(const std::string &extra_channel_members = "");
void load_scenario(const std::string &json);
