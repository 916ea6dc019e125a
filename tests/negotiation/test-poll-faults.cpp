/* Failures of the poll set while a stream starts.  GstPoll does not fail on
 * a valid descriptor, and the camera cannot make it, so this program
 * interposes the two GstPoll calls: its own definitions take precedence over
 * libgstreamer's for the element linked into it, and forward to the real
 * ones unless a test armed a failure. */
#include <dlfcn.h>

#include <atomic>

#include "negotiation-common.h"

namespace {

std::atomic<bool> fail_add_fd{false};
std::atomic<bool> fail_ctl_read{false};
std::atomic<int> removed_fds{0};

template <typename Fn>
Fn real(const char *name) {
  Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  g_assert(fn);
  return fn;
}

} /* namespace */

extern "C" gboolean gst_poll_add_fd(GstPoll *set, GstPollFD *fd) {
  static const auto add = real<gboolean (*)(GstPoll *, GstPollFD *)>("gst_poll_add_fd");
  if (fail_add_fd.exchange(false)) return FALSE;
  return add(set, fd);
}

extern "C" gboolean gst_poll_fd_ctl_read(GstPoll *set, GstPollFD *fd, gboolean active) {
  static const auto ctl =
      real<gboolean (*)(GstPoll *, GstPollFD *, gboolean)>("gst_poll_fd_ctl_read");
  if (fail_ctl_read.exchange(false)) return FALSE;
  return ctl(set, fd, active);
}

extern "C" gboolean gst_poll_remove_fd(GstPoll *set, GstPollFD *fd) {
  static const auto remove = real<gboolean (*)(GstPoll *, GstPollFD *)>("gst_poll_remove_fd");
  removed_fds.fetch_add(1);
  return remove(set, fd);
}

namespace {

/* Raw video: no first frame is taken while negotiating. */
#define RAW "video/x-raw,format=NV12,width=640,height=480,framerate=30/1"

struct PollCase {
  const char *name;
  std::atomic<bool> *arm;
  const char *text;
  int removed; /* descriptors taken out of the poll set again */
};
PRINT_ROW_AS_NAME(PollCase)

class PollFaults : public NegotiationTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollFaults, PostedStreamKeptThenReleased) {
  const PollCase &c = GetParam();
  SourceHarness k(RAW, {}, kNegotiating);
  removed_fds = 0;
  c.arm->store(true);
  ASSERT_FALSE(k.play());
  c.arm->store(false);

  const std::vector<PostedError> errors = k.element_errors();
  ASSERT_EQ(errors.size(), 1u);
  expect_error(errors[0], GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, c.text, -1,
               "start_stream");
  EXPECT_EQ(removed_fds.load(), c.removed);
  EXPECT_EQ(k.state().poll_fd(), -1);
  EXPECT_TRUE(k.stream_ids().empty());
  /* Created, not started, kept. */
  KelmSimCounters counters;
  kelm_sim_get_counters(&counters);
  EXPECT_EQ(counters.started_streams, 0u);
  EXPECT_EQ(live_streams(), 1u);

  /* The next negotiation releases it before it creates the next one. */
  ASSERT_TRUE(k.renegotiate());
  EXPECT_EQ(kelm_sim_call_count("kelm_stream_new"), 2u);
  EXPECT_TRUE(live_streams_reach(1)) << "first stream not released";
  EXPECT_EQ(live_streams(), 1u);
  EXPECT_EQ(k.stream_ids().size(), 1u);
}

const PollCase poll_cases[] = {
    {"add_fd", &fail_add_fd, "failed to add fd to fdset", 0},
    {"ctl_read", &fail_ctl_read, "failed to control fd for readability", 1},
};

INSTANTIATE_TEST_SUITE_P(Calls, PollFaults, ::testing::ValuesIn(poll_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
