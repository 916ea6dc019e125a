/* Helpers of the stand-in's own tests. */
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "kelm-sim.h"
#include "sim-script.h"

/* Every test starts from the default scenario and ends with every buffer
 * given back and no stream left alive. */
class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override { kelm_sim_reset(); }
  void TearDown() override {
    EXPECT_TRUE(kelm_sim_wait_idle(0, 10 * G_USEC_PER_SEC)) << "buffers or streams left over";
    KelmSimCounters c;
    kelm_sim_get_counters(&c);
    EXPECT_EQ(c.calls_after_free, 0u);
  }
};

/* A channel fed by kelm_sim_queue_frame() only, with a small pool. */
inline void load_scripted_channel(guint pool_size = 3, const char *extra = "") {
  std::string json = "{\"channels\": [{\"number\": 1, \"source\": \"scripted\", \"pool_size\": " +
                     std::to_string(pool_size) + extra + "}]}";
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(kelm_sim_load_scenario(json.c_str(), &error)) << error->message;
}

/* Whether fd becomes readable within timeout_ms (0: readable right now). */
inline bool readable(int fd, int timeout_ms = 0) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

constexpr int kWaitMs = 10000; /* bound of every wait: fail, never hang */

/* A settings map with the given uint32 keys. */
inline KelmMap *settings_with(std::initializer_list<std::pair<const char *, guint32>> keys) {
  KelmMap *map = kelm_map_new();
  for (const auto &[k, v] : keys) kelm_map_set_uint32(map, k, v);
  return map;
}

/* A started stream of channel 1 in the given format. */
inline KelmStream *start_stream(guint32 format, GError **error = nullptr) {
  g_autoptr(KelmMap) settings = settings_with({{"channel", 1}, {"format", format}});
  KelmStream *stream = kelm_stream_new(settings, nullptr, error);
  if (stream && !kelm_stream_start(stream, error)) g_clear_object(&stream);
  return stream;
}

/* Takes the next buffer, waiting on the descriptor (bounded). */
inline KelmBuffer *next_buffer(KelmStream *stream) {
  int fd = kelm_stream_get_fd(stream, nullptr);
  for (int i = 0; i < 100; ++i) {
    if (!readable(fd, kWaitMs)) return nullptr;
    g_autoptr(GError) error = nullptr;
    KelmBuffer *buffer = kelm_stream_get_buffer(stream, &error);
    if (buffer) return buffer;
    if (error->code != KELM_ERROR_NO_BUFFER) return nullptr;
  }
  return nullptr;
}

/* All chunks of a buffer's frame, concatenated; the offsets into *offsets. */
inline std::vector<guint8> frame_bytes(KelmBuffer *buffer, std::vector<gint64> *offsets = nullptr) {
  std::vector<guint8> bytes;
  KelmFrame *frame = kelm_buffer_get_frame(buffer);
  if (!frame) return bytes;
  for (;;) {
    KelmChunk c = kelm_frame_take_chunk(frame, nullptr);
    if (c.status != 0 || c.size == 0) break;
    bytes.insert(bytes.end(), c.data, c.data + c.size);
    if (offsets) offsets->push_back(c.offset);
  }
  return bytes;
}

inline void give_back(KelmStream *stream, KelmBuffer *buffer) {
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(kelm_stream_buffer_unref(stream, &buffer, &error)) << (error ? error->message : "");
  EXPECT_EQ(buffer, nullptr);
}

/* Polls cond every millisecond, for at most kWaitMs. */
template <typename F>
bool wait_for(F cond) {
  return wait_until(cond, kWaitMs);
}
