/* The encoders' own threads stay on the CPUs of the thread that opened the
 * encoder (libx265 moves its threads onto every CPU of the NUMA node as they
 * start, which would take a camera confined to two cores onto all of them). */
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "camera-test.h"
#include "kelm.h"

namespace {

struct ThreadCase {
  const char *name;
  uint32_t format;
};
void PrintTo(const ThreadCase &c, std::ostream *os) { *os << c.name; }

class EncoderThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(EncoderThreads, StayOnTheOpenersCpus) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
    if (CPU_ISSET(cpu, &all)) first = cpu;
  ASSERT_GE(first, 0);

  /* A thread confined to one CPU opens the encoder and codes a few pictures. */
  std::vector<pid_t> created;
  std::vector<std::string> escaped;
  std::string error;
  std::thread opener([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
      error = "cannot confine the opener";
      return;
    }
    const std::vector<pid_t> before = kelmsim::detail::thread_ids();
    const camtest::PictureConfig cfg = camtest::config(GetParam().format, 640, 480);
    auto enc = kelmsim::make_encoder(cfg, error);
    if (!enc) return;
    kelmsim::Picture pic;
    for (int n = 0; n < 4; ++n) {
      kelmsim::scene_render(cfg, uint64_t(n), pic);
      std::vector<camtest::EncodedFrame> out;
      if (!enc->encode(pic, false, out, error)) return;
    }
    const std::vector<pid_t> after = kelmsim::detail::thread_ids();
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(created));
    for (pid_t tid : created) {
      cpu_set_t cpus;
      if (sched_getaffinity(tid, sizeof cpus, &cpus) == 0 && !CPU_EQUAL(&cpus, &one))
        escaped.push_back(std::to_string(tid) + " on " + std::to_string(CPU_COUNT(&cpus)) +
                          " CPUs");
    }
  });
  opener.join();
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_TRUE(escaped.empty()) << "of " << created.size()
                               << " encoder threads: " << ::testing::PrintToString(escaped);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderThreads,
                         ::testing::Values(ThreadCase{"h264", KELM_FORMAT_H264},
                                           ThreadCase{"h265", KELM_FORMAT_H265},
                                           ThreadCase{"av1", KELM_FORMAT_AV1}),
                         [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
