/* kelm-rtsp-server: serves the camera over RTSP with GStreamer's RTSP server
 * library, as H.264 or H.265 at one mount point, either one stream shared by
 * all clients or one per client.
 *
 * Access: with credentials (from a file or the environment, never from the
 * command line, where every user of the machine can read them in the process
 * list) clients must pass digest authentication on every request, and a
 * session belongs to its user (rtsp-access.cpp); without, the server listens
 * on the loopback address only.  --address widens that only together with
 * credentials, or with --no-auth, which says loudly what it does.  Given a
 * certificate and key the server speaks RTSP over TLS (rtsps://).  The
 * certificate and the camera settings are tried before the server says it
 * serves.  A viewer that starts playing gets a key frame at once.
 *
 * Runs until SIGINT or SIGTERM; then it disconnects the clients and exits 0. */
#include <gst/gst.h>
#include <gio/gio.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <glib-unix.h>

#include <gst/video/video-event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "camera-options.h"
#include "rtsp-access.h"

namespace {

constexpr const char *kLoopback = "127.0.0.1";
constexpr const char *kUserVariable = "KELM_RTSP_USER";
constexpr const char *kPasswordVariable = "KELM_RTSP_PASSWORD";

struct ServerOptions {
  gint port = 8554;
  gchar *address = nullptr;
  gchar *mount = nullptr;
  gboolean per_client = FALSE;
  gchar *credentials_file = nullptr;
  gchar *cert = nullptr;
  gchar *key = nullptr;
  gboolean no_auth = FALSE;

  ~ServerOptions() {
    g_free(address);
    g_free(mount);
    g_free(credentials_file);
    g_free(cert);
    g_free(key);
  }
};

/* Users from the credentials file or the environment; none: no passwords. */
gboolean read_users(const ServerOptions &o, Users *out, GError **error) {
  if (o.credentials_file) return read_credentials_file(o.credentials_file, out, error);
  Credentials from_environment;
  if (!read_credentials_from(nullptr, kUserVariable, kPasswordVariable, &from_environment, error))
    return FALSE;
  if (!from_environment.given()) return TRUE;
  out->emplace_back();
  out->back().name = from_environment.user;
  out->back().password = from_environment.password;
  return TRUE;
}

/* ---- A key frame for every viewer that starts ----------------------------
 *
 * A viewer that joins a running stream can show nothing before the next key
 * frame, which the camera gives every keyframe-interval frames only.  So
 * when a viewer starts playing, the camera is asked for one at once, with
 * its parameter sets (an upstream force-key-unit event into the media's
 * pipeline, from the payloader toward kelmsrc).  Requests coalesce: while
 * one is on its way, viewers that start share its key frame; the next
 * request goes out only after a key frame has passed the payloader.  The
 * first frame of a stream is a key frame, so a new stream asks nothing. */

struct JoinKeyFrames {
  std::atomic<bool> on_its_way{true};
  GstPad *pad = nullptr; /* the payloader's sink pad */
};

void join_key_frames_clear(gpointer data) {
  auto *j = static_cast<JoinKeyFrames *>(data);
  gst_clear_object(&j->pad);
  j->~JoinKeyFrames();
}

GQuark join_key_frames_quark() {
  static GQuark quark = g_quark_from_static_string("kelm-rtsp-join-key-frames");
  return quark;
}

GstPadProbeReturn on_payloader_input(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *j = static_cast<JoinKeyFrames *>(data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) j->on_its_way = false;
  return GST_PAD_PROBE_OK;
}

void watch_key_frames(GstRTSPMedia *media, GstElement *element) {
  g_autoptr(GstElement) payloader = gst_bin_get_by_name(GST_BIN(element), "pay0");
  if (!payloader) return;
  auto *j = new (g_atomic_rc_box_new0(JoinKeyFrames)) JoinKeyFrames();
  j->pad = gst_element_get_static_pad(payloader, "sink");
  gst_pad_add_probe(
      j->pad, GST_PAD_PROBE_TYPE_BUFFER, on_payloader_input, g_atomic_rc_box_acquire(j),
      [](gpointer data) { g_atomic_rc_box_release_full(data, join_key_frames_clear); });
  g_object_set_qdata_full(G_OBJECT(media), join_key_frames_quark(), j, [](gpointer data) {
    g_atomic_rc_box_release_full(data, join_key_frames_clear);
  });
}

/* Emitted once PLAY has started the viewer's transports. */
void on_play_request(GstRTSPClient *, GstRTSPContext *ctx, gpointer) {
  if (!ctx->sessmedia) return;
  GstRTSPMedia *media = gst_rtsp_session_media_get_media(ctx->sessmedia);
  auto *j =
      static_cast<JoinKeyFrames *>(g_object_get_qdata(G_OBJECT(media), join_key_frames_quark()));
  if (!j || j->on_its_way.exchange(true)) return;
  if (!gst_pad_push_event(
          j->pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0)))
    /* Refused: the stream's own next key frame serves. */
    g_printerr("%s: the camera gives no key frame on request\n", g_get_prgname());
}

/* ---- Clients and media --------------------------------------------------- */

/* The server library keeps a shared media in its factory's cache until the
 * media has finished unpreparing, and a client that finds it there
 * meanwhile is refused (503).  Two guards keep a viewer that arrives as
 * the last one leaves from that:
 *  - A media that starts unpreparing leaves the cache at once: the cache key
 *    carries a generation that each such media moves on, so that the next
 *    client builds a new media.
 *  - A client about to look the media up (DESCRIBE, or SETUP without a
 *    session) holds the running shared media prepared first, until its
 *    request is answered: otherwise the last viewer's leaving could
 *    unprepare it between the client's lookup, which found it, and the
 *    client's own prepare, which then fails.  The hold is taken before the
 *    lookup, so either it holds a media that stays, or the media was
 *    already winding down and the lookup builds a new one. */
struct SharedMedia {
  std::mutex lock;
  GstRTSPMedia *running = nullptr; /* prepared, not winding down (a reference) */
  std::atomic<guint> generation{0};
};

SharedMedia &shared_media() {
  static SharedMedia m;
  return m;
}

/* The media's signals come with its state lock held: nothing here calls
 * the media while holding `lock`. */
void on_media_prepared(GstRTSPMedia *media, gpointer) {
  SharedMedia &m = shared_media();
  std::lock_guard<std::mutex> guard(m.lock);
  if (m.running) g_object_unref(m.running);
  m.running = GST_RTSP_MEDIA(g_object_ref(media));
}

void on_media_target_state(GstRTSPMedia *media, GstState state, gpointer) {
  if (state != GST_STATE_NULL) return;
  SharedMedia &m = shared_media();
  std::lock_guard<std::mutex> guard(m.lock);
  m.generation++;
  if (m.running == media) g_clear_object(&m.running);
}

/* Given up once the request that took it is answered (or its client's
 * context goes first). */
void release_media(gpointer media) {
  gst_rtsp_media_unprepare(GST_RTSP_MEDIA(media));
  g_object_unref(media);
}

GstRTSPStatusCode hold_running_media(GstRTSPClient *, GstRTSPContext *ctx, gpointer) {
  /* A SETUP in a session has its media already. */
  if (ctx->session) return GST_RTSP_STS_OK;
  SharedMedia &m = shared_media();
  GstRTSPMedia *media;
  {
    std::lock_guard<std::mutex> guard(m.lock);
    media = m.running ? GST_RTSP_MEDIA(g_object_ref(m.running)) : nullptr;
  }
  if (!media) return GST_RTSP_STS_OK;
  /* Fails, holding nothing, when the media started winding down meanwhile. */
  if (!gst_rtsp_media_prepare(media, nullptr)) {
    g_object_unref(media);
    return GST_RTSP_STS_OK;
  }
  /* The client's context answers the request before it runs anything else. */
  GSource *current = g_main_current_source();
  GSource *source = g_idle_source_new();
  g_source_set_callback(
      source, [](gpointer) { return G_SOURCE_REMOVE; }, media, release_media);
  g_source_attach(source, current ? g_source_get_context(current) : nullptr);
  g_source_unref(source);
  return GST_RTSP_STS_OK;
}

struct ServerFactory {
  GstRTSPMediaFactory parent;
};
struct ServerFactoryClass {
  GstRTSPMediaFactoryClass parent_class;
};

GType server_factory_get_type();
G_DEFINE_TYPE(ServerFactory, server_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

gchar *server_factory_gen_key(GstRTSPMediaFactory *factory, const GstRTSPUrl *url) {
  g_autofree gchar *key =
      GST_RTSP_MEDIA_FACTORY_CLASS(server_factory_parent_class)->gen_key(factory, url);
  return key ? g_strdup_printf("%s#%u", key, shared_media().generation.load()) : nullptr;
}

void server_factory_class_init(ServerFactoryClass *klass) {
  GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = server_factory_gen_key;
}

void server_factory_init(ServerFactory *) {}

/* Sender reports tie RTP time to the wall clock at the capture time of the
 * pictures (their time stamps), not at the moment they pass the RTP
 * session, so that a client reads from them when a picture was taken. */
struct ServerMedia {
  GstRTSPMedia parent;
};
struct ServerMediaClass {
  GstRTSPMediaClass parent_class;
};

GType server_media_get_type();
G_DEFINE_TYPE(ServerMedia, server_media, GST_TYPE_RTSP_MEDIA)

gboolean server_media_setup_rtpbin(GstRTSPMedia *media, GstElement *rtpbin) {
  g_object_set(rtpbin, "rtcp-sync-send-time", FALSE, nullptr);
  auto setup = GST_RTSP_MEDIA_CLASS(server_media_parent_class)->setup_rtpbin;
  return setup ? setup(media, rtpbin) : TRUE;
}

void server_media_class_init(ServerMediaClass *klass) {
  GST_RTSP_MEDIA_CLASS(klass)->setup_rtpbin = server_media_setup_rtpbin;
}

void server_media_init(ServerMedia *) {}

void on_client_closed(GstRTSPClient *, gpointer ip) {
  g_print("client %s left\n", static_cast<const char *>(ip));
}

void on_client_connected(GstRTSPServer *, GstRTSPClient *client, gpointer) {
  GstRTSPConnection *connection = gst_rtsp_client_get_connection(client);
  const char *ip = gst_rtsp_connection_get_ip(connection);
  /* Packets go out as they are written: with Nagle's algorithm the first
   * picture after PLAY waited for the client's delayed acknowledgement of
   * the answer (40 ms on Linux), and so did every small packet after one
   * not yet acknowledged. */
  if (GSocket *socket = gst_rtsp_connection_get_write_socket(connection))
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
  g_print("client %s connected\n", ip);
  g_signal_connect_data(
      client, "closed", G_CALLBACK(on_client_closed), g_strdup(ip),
      reinterpret_cast<GClosureNotify>(+[](gpointer data, GClosure *) { g_free(data); }),
      static_cast<GConnectFlags>(0));
  g_signal_connect(client, "play-request", G_CALLBACK(on_play_request), nullptr);
  g_signal_connect(client, "pre-describe-request", G_CALLBACK(hold_running_media), nullptr);
  g_signal_connect(client, "pre-setup-request", G_CALLBACK(hold_running_media), nullptr);
  access_watch_client(client);
}

/* The media's own bus watch belongs to the server library; the error is
 * seen on its way there, on the thread that posts it. */
void on_media_error(GstBus *, GstMessage *message, gpointer) {
  print_camera_error("stream failed", message);
}

void on_media_configure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer) {
  g_autoptr(GstElement) element = gst_rtsp_media_get_element(media);
  watch_key_frames(media, element);
  g_signal_connect(media, "target-state", G_CALLBACK(on_media_target_state), nullptr);
  if (gst_rtsp_media_is_shared(media))
    g_signal_connect(media, "prepared", G_CALLBACK(on_media_prepared), nullptr);
  g_autoptr(GstObject) pipeline = gst_object_get_parent(GST_OBJECT(element));
  if (!pipeline) return;
  g_autoptr(GstBus) bus = gst_element_get_bus(GST_ELEMENT(pipeline));
  gst_bus_enable_sync_message_emission(bus);
  g_signal_connect(bus, "sync-message::error", G_CALLBACK(on_media_error), nullptr);
}

/* ---- Stopping ------------------------------------------------------------
 *
 * A client's connection is read on its own thread, and closing it from
 * another one races with a read under way (GIO then reads a stream already
 * gone).  So each client is closed on its own thread: the thread pool notes
 * the main context it gives a client, and the server, stopping, hands each
 * client's close to that context and waits until every client has left. */

struct ServerThreadPool {
  GstRTSPThreadPool parent;
};
struct ServerThreadPoolClass {
  GstRTSPThreadPoolClass parent_class;
};

GType server_thread_pool_get_type();
G_DEFINE_TYPE(ServerThreadPool, server_thread_pool, GST_TYPE_RTSP_THREAD_POOL)

GQuark client_context_quark() {
  static GQuark quark = g_quark_from_static_string("kelm-rtsp-client-context");
  return quark;
}

GstRTSPThread *server_thread_pool_get_thread(GstRTSPThreadPool *pool, GstRTSPThreadType type,
                                             GstRTSPContext *ctx) {
  GstRTSPThread *thread =
      GST_RTSP_THREAD_POOL_CLASS(server_thread_pool_parent_class)->get_thread(pool, type, ctx);
  if (thread && type == GST_RTSP_THREAD_TYPE_CLIENT && ctx && ctx->client)
    g_object_set_qdata_full(G_OBJECT(ctx->client), client_context_quark(),
                            g_main_context_ref(thread->context),
                            reinterpret_cast<GDestroyNotify>(g_main_context_unref));
  return thread;
}

void server_thread_pool_class_init(ServerThreadPoolClass *klass) {
  GST_RTSP_THREAD_POOL_CLASS(klass)->get_thread = server_thread_pool_get_thread;
}

void server_thread_pool_init(ServerThreadPool *) {}

GstRTSPFilterResult close_on_own_thread(GstRTSPServer *, GstRTSPClient *client, gpointer) {
  auto *context =
      static_cast<GMainContext *>(g_object_get_qdata(G_OBJECT(client), client_context_quark()));
  if (!context) return GST_RTSP_FILTER_REMOVE; /* not yet attached: nothing reads */
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer c) {
        gst_rtsp_client_close(GST_RTSP_CLIENT(c));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(client), g_object_unref);
  return GST_RTSP_FILTER_KEEP;
}

/* Closes every client and waits (10 s at most) until the server let go of
 * them all. */
void close_clients(GstRTSPServer *server) {
  gst_rtsp_server_client_filter(server, close_on_own_thread, nullptr);
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  for (;;) {
    GList *left = gst_rtsp_server_client_filter(server, nullptr, nullptr);
    const bool none = left == nullptr;
    g_list_free_full(left, g_object_unref);
    if (none || g_get_monotonic_time() > deadline) return;
    /* The server lets go of a closed client on its main context. */
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10000);
  }
}

gboolean on_stop_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_REMOVE;
}

/* Everything the server checks before it opens a port; exits 2 on a
 * mistake of the caller. */
void check_options(ServerOptions &o, CameraOptions &camera, const Users &users) {
  g_autoptr(GError) error = nullptr;
  if (!camera_options_check(&camera, &error)) usage_error("%s", error->message);
  if (o.port < 0 || o.port > 65535)
    usage_error("--port must lie between 0 and 65535, not %d", o.port);
  if (!o.mount) o.mount = g_strdup("/kelm");
  if (o.mount[0] != '/' || strpbrk(o.mount, " ?#"))
    usage_error("--mount must start with / and hold no space, ? or #, not \"%s\"", o.mount);
  if (!o.cert != !o.key) usage_error("--cert and --key go together");
  if (o.no_auth && !users.empty()) usage_error("--no-auth and credentials exclude each other");
  if (o.address && !address_is_loopback(o.address) && !!users.empty() && !o.no_auth)
    usage_error(
        "--address %s opens the camera to other machines: give credentials "
        "(--credentials-file, or %s and %s) or, knowingly, --no-auth",
        o.address, kUserVariable, kPasswordVariable);
  if (!o.address) o.address = g_strdup(kLoopback);
}

/* The camera gives one frame with the stream's settings, or the reason it
 * does not; exits 1 then, before the server says it serves. */
void check_camera(const CameraOptions &camera) {
  g_autofree gchar *source = camera_source_description(&camera, "num-buffers=1");
  g_autofree gchar *description = g_strdup_printf("%s ! fakesink", source);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GstElement) pipeline = gst_parse_launch(description, &error);
  g_autofree gchar *summary = camera_summary(&camera);
  if (!pipeline) {
    g_printerr("%s: cannot serve %s: %s\n", g_get_prgname(), summary, error->message);
    exit(1);
  }
  g_autoptr(GstBus) bus = gst_element_get_bus(pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  g_autoptr(GstMessage) message = gst_bus_timed_pop_filtered(
      bus, 20 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) return;
  if (!message) {
    g_printerr("%s: cannot serve %s: the camera gave no frame within 20 s\n", g_get_prgname(),
               summary);
    exit(1);
  }
  g_autoptr(GError) failure = nullptr;
  g_autofree gchar *debug = nullptr;
  gst_message_parse_error(message, &failure, &debug);
  /* "not-negotiated": the channel offers no such stream. */
  const char *reason = debug ? strstr(debug, "reason ") : nullptr;
  g_autofree gchar *what = g_strdup_printf("cannot serve %s", summary);
  if (reason)
    g_printerr("%s: %s: the camera refuses it (%s)\n", g_get_prgname(), what, reason + 7);
  else
    print_camera_error(what, message);
  exit(1);
}

/* A TLS handshake with itself over a socket pair: the certificate and the
 * key belong together, and clients can connect.  FALSE with the reason. */
gboolean check_certificate(GTlsCertificate *cert, GError **error) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "socketpair: %s",
                g_strerror(errno));
    return FALSE;
  }
  g_autoptr(GSocket) server_socket = g_socket_new_from_fd(fds[0], error);
  g_autoptr(GSocket) client_socket = server_socket ? g_socket_new_from_fd(fds[1], error) : nullptr;
  if (!client_socket) {
    if (!server_socket) close(fds[0]);
    close(fds[1]);
    return FALSE;
  }
  g_socket_set_timeout(server_socket, 10);
  g_socket_set_timeout(client_socket, 10);
  g_autoptr(GSocketConnection) server_stream =
      g_socket_connection_factory_create_connection(server_socket);
  g_autoptr(GSocketConnection) client_stream =
      g_socket_connection_factory_create_connection(client_socket);
  g_autoptr(GIOStream) server =
      g_tls_server_connection_new(G_IO_STREAM(server_stream), cert, error);
  if (!server) return FALSE;
  g_autoptr(GIOStream) client =
      g_tls_client_connection_new(G_IO_STREAM(client_stream), nullptr, error);
  if (!client) return FALSE;
  /* Whoever signed it: only the pair is checked here. */
  g_signal_connect(client, "accept-certificate",
                   G_CALLBACK(+[](GTlsConnection *, GTlsCertificate *, GTlsCertificateFlags,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_autoptr(GError) server_error = nullptr;
  gboolean server_done = FALSE;
  std::thread server_side([&] {
    server_done = g_tls_connection_handshake(G_TLS_CONNECTION(server), nullptr, &server_error);
    if (!server_done) g_socket_shutdown(server_socket, TRUE, TRUE, nullptr);
  });
  g_autoptr(GError) client_error = nullptr;
  const gboolean client_done =
      g_tls_connection_handshake(G_TLS_CONNECTION(client), nullptr, &client_error);
  if (!client_done) g_socket_shutdown(client_socket, TRUE, TRUE, nullptr);
  server_side.join();
  if (server_done && client_done) return TRUE;
  GError **reason = client_error ? &client_error : &server_error;
  g_propagate_error(error, static_cast<GError *>(g_steal_pointer(reason)));
  return FALSE;
}

} /* namespace */

int main(int argc, char **argv) {
  ServerOptions o;
  CameraOptions camera;
  const GOptionEntry entries[] = {
      {"port", 'p', 0, G_OPTION_ARG_INT, &o.port, "TCP port (default 8554; 0: any free port)",
       "PORT"},
      {"address", 'a', 0, G_OPTION_ARG_STRING, &o.address,
       "Address to listen on (default 127.0.0.1; another one needs credentials or --no-auth)",
       "ADDRESS"},
      {"mount", 'm', 0, G_OPTION_ARG_STRING, &o.mount, "Mount point (default /kelm)", "PATH"},
      {"per-client", 0, 0, G_OPTION_ARG_NONE, &o.per_client,
       "One camera stream per client (default: one shared by all)", nullptr},
      {"credentials-file", 0, 0, G_OPTION_ARG_FILENAME, &o.credentials_file,
       "File of user:password lines, 64 KiB at most (otherwise KELM_RTSP_USER and "
       "KELM_RTSP_PASSWORD, when set)",
       "FILE"},
      {"cert", 0, 0, G_OPTION_ARG_FILENAME, &o.cert, "TLS certificate (PEM): serve rtsps://",
       "FILE"},
      {"key", 0, 0, G_OPTION_ARG_FILENAME, &o.key, "TLS private key (PEM)", "FILE"},
      {"no-auth", 0, 0, G_OPTION_ARG_NONE, &o.no_auth,
       "Let --address serve anyone without a password", nullptr},
      {},
  };
  parse_program_options(
      entries, &camera,
      "Serves the camera over RTSP.\n\n"
      "Without credentials it listens on 127.0.0.1 only. Credentials come from\n"
      "--credentials-file or the environment (KELM_RTSP_USER, KELM_RTSP_PASSWORD),\n"
      "never from the command line; clients then pass digest authentication.\n"
      "Runs until SIGINT or SIGTERM.",
      &argc, &argv);

  Users users;
  {
    g_autoptr(GError) error = nullptr;
    if (!read_users(o, &users, &error)) usage_error("%s", error->message);
  }
  check_options(o, camera, users);

  /* A certificate that cannot serve, or a stream the camera refuses, fail
   * here rather than at every client. */
  g_autoptr(GTlsCertificate) cert = nullptr;
  if (o.cert) {
    g_autoptr(GError) error = nullptr;
    cert = g_tls_certificate_new_from_files(o.cert, o.key, &error);
    if (!cert) usage_error("cannot use the certificate: %s", error->message);
    if (!check_certificate(cert, &error))
      usage_error("--cert %s and --key %s do not work together: %s", o.cert, o.key, error->message);
  }
  check_camera(camera);

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  g_autoptr(GstRTSPServer) server = gst_rtsp_server_new();
  {
    g_autoptr(GstRTSPThreadPool) pool =
        GST_RTSP_THREAD_POOL(g_object_new(server_thread_pool_get_type(), nullptr));
    gst_rtsp_server_set_thread_pool(server, pool);
  }
  g_autofree gchar *service = g_strdup_printf("%d", o.port);
  gst_rtsp_server_set_address(server, o.address);
  gst_rtsp_server_set_service(server, service);

  GstRTSPMediaFactory *factory =
      GST_RTSP_MEDIA_FACTORY(g_object_new(server_factory_get_type(), nullptr));
  g_autofree gchar *source = camera_source_description(&camera, nullptr);
  g_autofree gchar *launch =
      g_strdup_printf("( %s ! %s name=pay0 pt=96 config-interval=-1 )", source, camera.codec->pay);
  gst_rtsp_media_factory_set_launch(factory, launch);
  gst_rtsp_media_factory_set_media_gtype(factory, server_media_get_type());
  gst_rtsp_media_factory_set_shared(factory, !o.per_client);
  g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), nullptr);

  /* Access control: digest authentication for the users given, or none;
   * TLS when a certificate is given.  With an authenticator in place, only
   * tokens carrying the viewer role may open the mount point. */
  if (!users.empty() || cert) {
    g_autoptr(GstRTSPAuth) auth = access_auth_new(users);
    if (cert) gst_rtsp_auth_set_tls_certificate(auth, cert);
    gst_rtsp_media_factory_add_role(factory, kViewerRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                    G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                    G_TYPE_BOOLEAN, TRUE, nullptr);
    gst_rtsp_server_set_auth(server, auth);
  }
  /* Over TLS the media goes inside the encrypted connection, never beside
   * it over plain UDP. */
  if (o.cert) gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_TCP);

  g_autoptr(GstRTSPMountPoints) mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, o.mount, factory);
  g_signal_connect(server, "client-connected", G_CALLBACK(on_client_connected), nullptr);

  /* From here on SIGINT and SIGTERM stop the server; they are caught before
   * the server says it serves. */
  g_unix_signal_add(SIGINT, on_stop_signal, loop);
  g_unix_signal_add(SIGTERM, on_stop_signal, loop);
  guint server_source = gst_rtsp_server_attach(server, nullptr);
  if (server_source == 0) {
    g_printerr("%s: cannot listen on %s port %d\n", g_get_prgname(), o.address, o.port);
    return 1;
  }

  g_autofree gchar *summary = camera_summary(&camera);
  /* An IPv6 address goes in brackets in a URL. */
  g_autofree gchar *host =
      strchr(o.address, ':') ? g_strdup_printf("[%s]", o.address) : g_strdup(o.address);
  g_print("serving %s://%s:%d%s: %s, %s\n", o.cert ? "rtsps" : "rtsp", host,
          gst_rtsp_server_get_bound_port(server), o.mount, summary,
          o.per_client ? "one stream per client" : "one stream shared by all clients");
  if (users.size() == 1)
    g_print("clients must log in as \"%s\" (digest authentication)\n", users[0].name.c_str());
  else if (!users.empty())
    g_print("clients must log in as one of %zu users (digest authentication)\n", users.size());
  else if (o.no_auth)
    g_printerr("%s: WARNING: --no-auth: anyone who reaches %s port %d can watch the camera\n",
               g_get_prgname(), o.address, gst_rtsp_server_get_bound_port(server));
  else
    g_print("no credentials given: listening on the loopback address only\n");

  g_main_loop_run(loop);

  g_source_remove(server_source);
  close_clients(server);
  access_shutdown();
  {
    SharedMedia &m = shared_media();
    std::lock_guard<std::mutex> guard(m.lock);
    g_clear_object(&m.running);
  }
  g_print("stopped\n");
  return 0;
}
