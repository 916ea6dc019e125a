/* Helpers shared by the parser tests. */
#pragma once

#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<guint8>;

/* Concatenation of byte runs. */
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/* Annex B stream: each unit behind a start code of start_code_size (3 or 4). */
inline Bytes annexb(std::initializer_list<Bytes> units, int start_code_size = 4) {
  Bytes out;
  for (const Bytes &unit : units) {
    if (start_code_size == 4) out.push_back(0x00);
    out.insert(out.end(), {0x00, 0x00, 0x01});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

inline Bytes buffer_bytes(GstBuffer *buffer) {
  Bytes out(gst_buffer_get_size(buffer));
  gst_buffer_extract(buffer, 0, out.data(), out.size());
  return out;
}

/* Test row names must be identifiers. */
template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row> &info) {
  return info.param.name;
}

/* Collects the critical warnings logged while it lives instead of letting
 * them abort the test (the test environment makes criticals fatal). */
class CriticalCatcher {
 public:
  CriticalCatcher() {
    previous_ = g_log_set_default_handler(&CriticalCatcher::log, this);
    g_test_log_set_fatal_handler(&CriticalCatcher::not_fatal, nullptr);
  }
  ~CriticalCatcher() {
    g_test_log_set_fatal_handler(nullptr, nullptr);
    g_log_set_default_handler(previous_, nullptr);
  }
  CriticalCatcher(const CriticalCatcher &) = delete;
  CriticalCatcher &operator=(const CriticalCatcher &) = delete;

  const std::vector<std::string> &messages() const { return messages_; }

 private:
  static void log(const gchar *, GLogLevelFlags level, const gchar *message, gpointer self) {
    if (level & G_LOG_LEVEL_CRITICAL)
      static_cast<CriticalCatcher *>(self)->messages_.emplace_back(message);
  }
  static gboolean not_fatal(const gchar *, GLogLevelFlags, const gchar *, gpointer) {
    return FALSE;
  }
  GLogFunc previous_;
  std::vector<std::string> messages_;
};
