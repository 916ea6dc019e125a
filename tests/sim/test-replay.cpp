/* The replay source: frames encoded once, padded to a size, handed out in
 * turn without copying once every buffer holds its frame, start codes
 * written back, and the ready time of each buffer. */
#include <cstring>

#include "sim-helpers.h"

namespace {

class Replay : public SimFixture {};

void load_replay(const std::string &replay, guint pool_size = 4, const std::string &extra = "") {
  std::string json = "{\"channels\": [{\"number\": 1, \"source\": \"replay\", \"pool_size\": " +
                     std::to_string(pool_size) + extra + ", \"replay\": " + replay + "}]}";
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(kelm_sim_load_scenario(json.c_str(), &error)) << error->message;
}

KelmStream *replay_stream(guint32 format, guint width = 160, guint height = 90) {
  g_autoptr(KelmMap) settings = settings_with({{"channel", 1},
                                               {"format", format},
                                               {"width", width},
                                               {"height", height},
                                               {"gop_length", 2}});
  g_autoptr(GError) error = nullptr;
  KelmStream *stream = kelm_stream_new(settings, nullptr, &error);
  EXPECT_NE(stream, nullptr) << (error ? error->message : "");
  if (stream && !kelm_stream_start(stream, &error)) g_clear_object(&stream);
  return stream;
}

KelmSimReplayStats replay_stats() {
  KelmSimReplayStats s;
  kelm_sim_get_replay_stats(&s);
  return s;
}

struct PaddedCase {
  const char *name;
  guint32 format;
  gsize frame_size;
  guint32 key_type;
};

class ReplayPadded : public Replay, public ::testing::WithParamInterface<PaddedCase> {};

/* Every frame is exactly the size asked for, the first is a key frame, and
 * the padding keeps the frame's own start: a start code, an SOI marker, a
 * temporal delimiter. */
TEST_P(ReplayPadded, FramesHaveTheSizeAskedFor) {
  const PaddedCase &c = GetParam();
  load_replay("{\"frame_size\": " + std::to_string(c.frame_size) + "}");
  g_autoptr(KelmStream) stream = replay_stream(c.format);
  ASSERT_NE(stream, nullptr);
  for (int i = 0; i < 6; ++i) {
    KelmBuffer *buffer = next_buffer(stream);
    ASSERT_NE(buffer, nullptr);
    KelmFrame *frame = kelm_buffer_get_frame(buffer);
    if (i == 0) {
      EXPECT_EQ(kelm_frame_get_frame_type(frame), c.key_type);
    }
    std::vector<guint8> bytes = frame_bytes(buffer);
    EXPECT_EQ(bytes.size(), c.frame_size) << "frame " << i;
    ASSERT_GE(bytes.size(), 4u);
    if (c.format == KELM_FORMAT_JPEG) {
      EXPECT_EQ(bytes[0], 0xff);
      EXPECT_EQ(bytes[1], 0xd8);
      EXPECT_EQ(bytes[2], 0xff);
      EXPECT_EQ(bytes[3], 0xef); /* APP15 padding follows the start of image */
      EXPECT_EQ(bytes[bytes.size() - 2], 0xff);
      EXPECT_EQ(bytes[bytes.size() - 1], 0xd9);
    } else if (c.format == KELM_FORMAT_AV1) {
      EXPECT_EQ(bytes[0], 0x12);
      EXPECT_EQ(bytes[1], 0x00);
    } else {
      const guint8 start[4] = {0, 0, 0, 1};
      EXPECT_EQ(memcmp(bytes.data(), start, 4), 0);
    }
    give_back(stream, buffer);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ReplayPadded,
    ::testing::Values(PaddedCase{"h264", KELM_FORMAT_H264, 65536, KELM_FRAME_TYPE_H264_IDR},
                      PaddedCase{"h265", KELM_FORMAT_H265, 65536, KELM_FRAME_TYPE_H265_IDR},
                      PaddedCase{"av1", KELM_FORMAT_AV1, 65536, KELM_FRAME_TYPE_AV1_KEY},
                      PaddedCase{"jpeg", KELM_FORMAT_JPEG, 200001, KELM_FRAME_TYPE_JPEG}),
    [](const auto &info) { return std::string(info.param.name); });

/* Once each buffer holds its frame nothing is copied again, even when the
 * consumer rewrote the start codes; the frames come in turn, and the start
 * codes are back every time. */
TEST_F(Replay, CyclesWithoutCopyingAndRestoresStartCodes) {
  load_replay("{\"frame_size\": 32768}", 4);
  g_autoptr(KelmStream) stream = replay_stream(KELM_FORMAT_H264);
  ASSERT_NE(stream, nullptr);
  std::vector<std::vector<guint8>> first;
  for (int i = 0; i < 40; ++i) {
    KelmBuffer *buffer = next_buffer(stream);
    ASSERT_NE(buffer, nullptr);
    KelmFrame *frame = kelm_buffer_get_frame(buffer);
    std::vector<guint8> bytes;
    for (KelmChunk chunk; (chunk = kelm_frame_take_chunk(frame, nullptr)).size;) {
      bytes.insert(bytes.end(), chunk.data, chunk.data + chunk.size);
      /* Rewrite the chunk's start code, as a length-prefixing consumer does. */
      memset(chunk.data, 0xab, 4);
    }
    if (i < 4)
      first.push_back(bytes);
    else
      EXPECT_EQ(bytes, first[i % 4]) << "frame " << i;
    give_back(stream, buffer);
  }
  KelmSimReplayStats s = replay_stats();
  EXPECT_GE(s.delivered, 40u);
  EXPECT_EQ(s.copied, 4u);
  EXPECT_EQ(s.copied_bytes, 4u * 32768);
}

/* A buffer's bytes are found by address, with the time it was made ready:
 * unpaced, the moment it was taken. */
TEST_F(Replay, FindsTheBufferOfAChunk) {
  load_replay("{}", 3);
  g_autoptr(KelmStream) stream = replay_stream(KELM_FORMAT_YUV, 64, 48);
  ASSERT_NE(stream, nullptr);
  KelmBuffer *buffer = next_buffer(stream);
  ASSERT_NE(buffer, nullptr);
  KelmFrame *frame = kelm_buffer_get_frame(buffer);
  KelmChunk chunk = kelm_frame_take_chunk(frame, nullptr);
  ASSERT_GT(chunk.size, 0u);
  EXPECT_EQ(chunk.size, 64u * 48); /* the luma plane */
  guint id = 0, index = 99;
  gint64 ready = 0;
  ASSERT_TRUE(kelm_sim_find_pool_buffer(chunk.data + chunk.size - 1, &id, &index, &ready));
  EXPECT_EQ(id, kelm_stream_get_id(stream));
  EXPECT_LT(index, 3u);
  EXPECT_EQ(ready / 1000, gint64(kelm_frame_get_timestamp(frame)));
  guint8 elsewhere = 0;
  EXPECT_FALSE(kelm_sim_find_pool_buffer(&elsewhere, nullptr, nullptr, nullptr));
  give_back(stream, buffer);
}

/* Unpaced, every free buffer is a frame ready: the descriptor is readable
 * until the consumer holds them all, and again as soon as it gives one back;
 * frames come in turn, each made ready once. */
TEST_F(Replay, UnpacedIsReadyWhileABufferIsFree) {
  load_replay("{\"frames\": 3}", 2);
  g_autoptr(KelmStream) stream = replay_stream(KELM_FORMAT_YUV, 64, 48);
  ASSERT_NE(stream, nullptr);
  const int fd = kelm_stream_get_fd(stream, nullptr);
  std::vector<std::vector<guint8>> seen;
  KelmBuffer *held[2] = {};
  for (int round = 0; round < 3; ++round) {
    for (KelmBuffer *&buffer : held) {
      EXPECT_TRUE(readable(fd)) << "round " << round;
      buffer = kelm_stream_get_buffer(stream, nullptr);
      ASSERT_NE(buffer, nullptr) << "round " << round;
      seen.push_back(frame_bytes(buffer));
    }
    EXPECT_FALSE(readable(fd)) << "round " << round;
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(kelm_stream_get_buffer(stream, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, KELM_ERROR_NO_BUFFER);
    for (KelmBuffer *buffer : held) give_back(stream, buffer);
  }
  for (size_t i = 3; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i % 3]) << "frame " << i;
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(replay_stats().delivered, 6u);
}

/* Paced: about one frame per period, from the source's own thread. */
TEST_F(Replay, PacedDeliversAtTheFrameRate) {
  load_replay("{\"paced\": true}", 4, ", \"framerate\": 100");
  g_autoptr(KelmMap) settings =
      settings_with({{"channel", 1}, {"format", KELM_FORMAT_JPEG}, {"width", 160}, {"height", 90}});
  kelm_map_set_double(settings, "framerate", 100.0);
  g_autoptr(KelmStream) stream = kelm_stream_new(settings, nullptr, nullptr);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(kelm_stream_start(stream, nullptr));
  gint64 start = g_get_monotonic_time();
  for (int i = 0; i < 20; ++i) {
    KelmBuffer *buffer = next_buffer(stream);
    ASSERT_NE(buffer, nullptr);
    give_back(stream, buffer);
  }
  gint64 elapsed = g_get_monotonic_time() - start;
  EXPECT_GE(elapsed, 150 * 1000); /* 19 periods of 10 ms at least, some slack */
  EXPECT_EQ(replay_stats().copied, 4u);
}

TEST_F(Replay, ScenarioRefusesUnknownMembers) {
  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(kelm_sim_load_scenario(
      "{\"channels\": [{\"source\": \"replay\", \"replay\": {\"speed\": 2}}]}", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, KELM_ERROR_INVALID_ARGUMENT);
}

/* A frame larger than a pool buffer is refused when the stream is made. */
TEST_F(Replay, FrameLargerThanABufferIsRefused) {
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(
      kelm_sim_load_scenario("{\"channels\": [{\"source\": \"replay\", \"buffer_size\": 65536,"
                             " \"replay\": {\"frame_size\": 100000}}]}",
                             &error));
  g_autoptr(KelmMap) settings =
      settings_with({{"channel", 1}, {"format", KELM_FORMAT_H264}, {"width", 160}, {"height", 90}});
  g_autoptr(KelmStream) stream = kelm_stream_new(settings, nullptr, &error);
  EXPECT_EQ(stream, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, KELM_ERROR_NOT_SUPPORTED);
}

} /* namespace */
