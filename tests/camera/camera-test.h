/* Helpers of the picture-pipeline tests: coding a run of scene pictures,
 * walking the coded bytes, and decoding them with the system's decoders. */
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "encoder.h"

namespace camtest {

using kelmsim::EncodedFrame;
using kelmsim::PictureConfig;

/* A configuration of the format at the delivered size, defaults otherwise. */
PictureConfig config(uint32_t format, int width, int height);

/* Codes pictures 0 .. count-1 of the scene; pictures whose index is in
 * `force_key` are coded with force_key.  Fails the test on any error. */
std::vector<EncodedFrame> encode_run(const PictureConfig &cfg, int count,
                                     const std::set<int> &force_key = {});

/* Frames grouped by picture: one vector per temporal unit (several frames
 * per unit only with AV1 layers). */
std::vector<std::vector<EncodedFrame>> encode_units(const PictureConfig &cfg, int count,
                                                    const std::set<int> &force_key = {});

/* All chunks of the frames one after another. */
std::vector<uint8_t> concat(const std::vector<EncodedFrame> &frames);
size_t coded_size(const EncodedFrame &frame);

/* A unit found between 4-byte start codes: offset of its start code, size
 * including the start code. */
struct StartCodeUnit {
  size_t offset, size;
};
/* Splits bytes at 00 00 00 01 only; empty when the bytes do not begin with
 * one. */
std::vector<StartCodeUnit> split_4byte(const uint8_t *data, size_t size);
/* Number of 00 00 01 sequences (3- or 4-byte start codes) in the bytes. */
size_t count_start_codes(const uint8_t *data, size_t size);

/* NAL unit payload with its emulation prevention bytes removed. */
std::vector<uint8_t> unescape(const uint8_t *data, size_t size);

/* One AV1 OBU as found by walking size fields. */
struct Obu {
  unsigned type;
  size_t offset, size; /* whole OBU, header included */
};
/* Walks OBUs; false when an OBU lacks its size field or overruns the bytes. */
bool walk_obus(const std::vector<uint8_t> &bytes, std::vector<Obu> &obus);

/* A decoded picture's luma. */
struct DecodedPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> luma; /* tightly packed */
  std::string colorimetry;   /* of the decoder's caps, e.g. "bt709" */
};
/* Decodes one coded access/temporal unit per element of `units` through
 * appsrc ! <parser> ! <decoder> ! appsink.  `error` tells what failed.
 * `parsed_colorimetry`, when given, receives the colorimetry the parser found
 * in the stream ("" when the stream carries none, or for JPEG). */
bool decode(uint32_t format, const std::vector<std::vector<uint8_t>> &units,
            std::vector<DecodedPicture> &out, std::string &error,
            std::string *parsed_colorimetry = nullptr);

/* Mean luma of a square patch of `side` pixels with top-left (x, y). */
double patch_mean(const DecodedPicture &pic, int x, int y, int side);
/* 'W' (white marker), 'B' (black marker) or '-' (scene) for a corner patch:
 * corner 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right. */
char corner_class(const DecodedPicture &pic, int corner);

} /* namespace camtest */
