/* kelmsrc served by GStreamer's RTSP server, without a pinned frame rate,
 * read by real clients (Debian's ffmpeg over RTSP/TCP): one and eight at
 * once, H.264 and H.265, with media shared between the clients and with a
 * pipeline per client.  Each client must decode its frames at the size the
 * source negotiated. */
#include <gst/rtsp-server/rtsp-server.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e-test.h"

namespace {

constexpr int kWidth = 320, kHeight = 240;
constexpr int kFrames = 30;
/* Bound of one client, ffmpeg's start-up and connection included. */
constexpr int kClientSeconds = 60;

constexpr const char *kScenario =
    R"({"channels": [{"number": 1, "resolutions": ["320x240"], "max_streams": 8}]})";

struct RtspCase {
  const char *name;
  const char *caps;    /* what the media asks of kelmsrc: no size, no rate */
  const char *payload; /* the payloader */
  bool shared_media;   /* one pipeline for every client */
  int clients;
};
void PrintTo(const RtspCase &c, std::ostream *os) { *os << c.name; }

/* An RTSP server on a port of the system's choice, served from a main loop
 * of its own. */
class Server {
 public:
  Server(const std::string &launch, bool shared) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    server_ = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server_, "127.0.0.1");
    gst_rtsp_server_set_service(server_, "0");
    GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    gst_rtsp_media_factory_set_shared(factory, shared);
    g_autoptr(GstRTSPMountPoints) mounts = gst_rtsp_server_get_mount_points(server_);
    gst_rtsp_mount_points_add_factory(mounts, "/cam", factory);
    source_ = gst_rtsp_server_attach(server_, context_);
    port_ = gst_rtsp_server_get_bound_port(server_);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~Server() {
    /* Clients are gone: close their sessions, then stop serving. */
    g_autoptr(GstRTSPSessionPool) pool = gst_rtsp_server_get_session_pool(server_);
    gst_rtsp_session_pool_cleanup(pool);
    g_main_loop_quit(loop_);
    thread_.join();
    if (source_) {
      GSource *source = g_main_context_find_source_by_id(context_, source_);
      if (source) g_source_destroy(source);
    }
    g_object_unref(server_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  bool serving() const { return source_ != 0 && port_ > 0; }
  std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }

 private:
  GMainContext *context_;
  GMainLoop *loop_;
  GstRTSPServer *server_;
  guint source_ = 0;
  int port_ = 0;
  std::thread thread_;
};

/* One ffmpeg client: decodes kFrames frames and reports each one (showinfo;
 * ffmpeg may report one frame more than it writes). */
struct ClientResult {
  bool ran = false;
  int status = -1;
  int frames_at_size = 0; /* decoded pictures of kWidth x kHeight */
  int frames = 0;         /* decoded pictures of any size */
  std::string log;
};

ClientResult run_client(const std::string &url) {
  ClientResult r;
  const std::string limit = std::to_string(kClientSeconds);
  const std::string frames = std::to_string(kFrames);
  const gchar *argv[] = {
      "timeout",         "-k",  "5",    limit.c_str(), "ffmpeg",    "-hide_banner", "-nostdin",
      "-rtsp_transport", "tcp", "-i",   url.c_str(),   "-frames:v", frames.c_str(), "-vf",
      "showinfo",        "-f",  "null", "-",           nullptr};
  g_autofree gchar *out = nullptr;
  g_autofree gchar *err = nullptr;
  gint wait_status = 0;
  g_autoptr(GError) error = nullptr;
  r.ran = g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                       nullptr, &out, &err, &wait_status, &error);
  if (!r.ran) {
    r.log = error ? error->message : "spawn failed";
    return r;
  }
  r.status = g_spawn_check_wait_status(wait_status, nullptr) ? 0 : wait_status;
  r.log = err ? err : "";
  static const std::regex frame_line(R"(\] n: *\d+ .* s:(\d+)x(\d+) )");
  const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  for (std::sregex_iterator it(r.log.begin(), r.log.end(), frame_line), end; it != end; ++it) {
    ++r.frames;
    if ((*it)[1].str() + "x" + (*it)[2].str() == size) ++r.frames_at_size;
  }
  return r;
}

class Rtsp : public SimTest, public ::testing::WithParamInterface<RtspCase> {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(kelm_sim_load_scenario(kScenario, &error)) << error->message;
  }
};

TEST_P(Rtsp, EveryClientDecodesAtTheCapsSize) {
  const RtspCase &c = GetParam();
  std::vector<ClientResult> results(c.clients);
  {
    Server server(std::string("( kelmsrc ! ") + c.caps + " ! " + c.payload + " name=pay0 pt=96 )",
                  c.shared_media);
    ASSERT_TRUE(server.serving());
    std::vector<std::thread> clients;
    for (int i = 0; i < c.clients; ++i)
      clients.emplace_back([&, i] { results[i] = run_client(server.url()); });
    for (std::thread &t : clients) t.join();
  }
  for (int i = 0; i < c.clients; ++i) {
    const ClientResult &r = results[i];
    ASSERT_TRUE(r.ran) << r.log;
    EXPECT_EQ(r.status, 0) << "client " << i << ":\n" << r.log;
    EXPECT_GE(r.frames, kFrames) << "client " << i << ":\n" << r.log;
    EXPECT_EQ(r.frames_at_size, r.frames) << "client " << i << ":\n" << r.log;
  }
}

constexpr const char *kH264 = "video/x-h264,stream-format=avc,alignment=au";
constexpr const char *kH265 = "video/x-h265,stream-format=hvc1,alignment=au";

const RtspCase rtsp_cases[] = {
    {"h264_shared_1", kH264, "rtph264pay", true, 1},
    {"h264_shared_8", kH264, "rtph264pay", true, 8},
    {"h264_per_client_1", kH264, "rtph264pay", false, 1},
    {"h264_per_client_8", kH264, "rtph264pay", false, 8},
    {"h265_shared_1", kH265, "rtph265pay", true, 1},
    {"h265_shared_8", kH265, "rtph265pay", true, 8},
    {"h265_per_client_1", kH265, "rtph265pay", false, 1},
    {"h265_per_client_8", kH265, "rtph265pay", false, 8},
};

INSTANTIATE_TEST_SUITE_P(Clients, Rtsp, ::testing::ValuesIn(rtsp_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} /* namespace */
