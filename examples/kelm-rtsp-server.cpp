/* kelm-rtsp-server: serves the camera over RTSP with GStreamer's RTSP server
 * library, as H.264 or H.265 at one mount point, either one stream shared by
 * all clients or one per client.
 *
 * Access: with credentials (from a file or the environment, never from the
 * command line, where every user of the machine can read them in the process
 * list) clients must pass digest authentication; without, the server listens
 * on the loopback address only.  --address widens that only together with
 * credentials, or with --no-auth, which says loudly what it does.  Given a
 * certificate and key the server speaks RTSP over TLS (rtsps://).
 *
 * Runs until SIGINT or SIGTERM; then it disconnects the clients and exits 0. */
#include <gst/gst.h>
#include <gio/gio.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <glib-unix.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera-options.h"

namespace {

constexpr const char *kLoopback = "127.0.0.1";
constexpr const char *kUserVariable = "KELM_RTSP_USER";
constexpr const char *kPasswordVariable = "KELM_RTSP_PASSWORD";
constexpr const char *kViewerRole = "viewer";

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

struct Credentials {
  gchar *user = nullptr;
  gchar *password = nullptr;

  ~Credentials() {
    g_free(user);
    if (password) memset(password, 0, strlen(password));
    g_free(password);
  }
  bool given() const { return user != nullptr; }
};

/* Reads "user:password" from the first line of `path` that is neither
 * empty nor a comment. */
gboolean read_credentials_file(const char *path, Credentials *out, GError **error) {
  g_autofree gchar *contents = nullptr;
  if (!g_file_get_contents(path, &contents, nullptr, error)) return FALSE;
  struct stat st;
  if (stat(path, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)))
    g_printerr("%s: warning: %s can be read by other users (chmod 600 it)\n", g_get_prgname(),
               path);
  g_auto(GStrv) lines = g_strsplit(contents, "\n", -1);
  for (gchar **line = lines; *line; line++) {
    g_strstrip(*line);
    if (**line == '\0' || **line == '#') continue;
    const char *colon = strchr(*line, ':');
    if (!colon || colon == *line || colon[1] == '\0') break;
    out->user = g_strndup(*line, colon - *line);
    out->password = g_strdup(colon + 1);
    memset(*line, 0, strlen(*line));
    return TRUE;
  }
  g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "%s holds no line \"user:password\"", path);
  return FALSE;
}

gboolean read_credentials(const ServerOptions &o, Credentials *out, GError **error) {
  if (o.credentials_file) return read_credentials_file(o.credentials_file, out, error);
  const char *user = g_getenv(kUserVariable);
  const char *password = g_getenv(kPasswordVariable);
  if (!user && !password) return TRUE;
  if (!user || !*user || !password || !*password) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "%s and %s must be set together, and not empty", kUserVariable, kPasswordVariable);
    return FALSE;
  }
  out->user = g_strdup(user);
  out->password = g_strdup(password);
  return TRUE;
}

void on_client_closed(GstRTSPClient *, gpointer ip) {
  g_print("client %s left\n", static_cast<const char *>(ip));
}

void on_client_connected(GstRTSPServer *, GstRTSPClient *client, gpointer) {
  const char *ip = gst_rtsp_connection_get_ip(gst_rtsp_client_get_connection(client));
  g_print("client %s connected\n", ip);
  g_signal_connect_data(
      client, "closed", G_CALLBACK(on_client_closed), g_strdup(ip),
      reinterpret_cast<GClosureNotify>(+[](gpointer data, GClosure *) { g_free(data); }),
      static_cast<GConnectFlags>(0));
}

/* The media's own bus watch belongs to the server library; the error is
 * seen on its way there, on the thread that posts it. */
void on_media_error(GstBus *, GstMessage *message, gpointer) {
  print_camera_error("stream failed", message);
}

void on_media_configure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer) {
  g_autoptr(GstElement) element = gst_rtsp_media_get_element(media);
  g_autoptr(GstObject) pipeline = gst_object_get_parent(GST_OBJECT(element));
  if (!pipeline) return;
  g_autoptr(GstBus) bus = gst_element_get_bus(GST_ELEMENT(pipeline));
  gst_bus_enable_sync_message_emission(bus);
  g_signal_connect(bus, "sync-message::error", G_CALLBACK(on_media_error), nullptr);
}

GstRTSPFilterResult remove_client(GstRTSPServer *, GstRTSPClient *, gpointer) {
  return GST_RTSP_FILTER_REMOVE;
}

gboolean on_stop_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_REMOVE;
}

/* 127.0.0.1, ::1 and the rest of 127/8; names count as reaching further. */
bool is_loopback(const char *address) {
  g_autoptr(GInetAddress) inet = g_inet_address_new_from_string(address);
  return inet && g_inet_address_get_is_loopback(inet);
}

/* Everything the server checks before it opens a port; exits 2 on a
 * mistake of the caller. */
void check_options(ServerOptions &o, CameraOptions &camera, const Credentials &credentials) {
  g_autoptr(GError) error = nullptr;
  if (!camera_options_check(&camera, &error)) usage_error("%s", error->message);
  if (o.port < 0 || o.port > 65535)
    usage_error("--port must lie between 0 and 65535, not %d", o.port);
  if (!o.mount) o.mount = g_strdup("/kelm");
  if (o.mount[0] != '/' || strpbrk(o.mount, " ?#"))
    usage_error("--mount must start with / and hold no space, ? or #, not \"%s\"", o.mount);
  if (!o.cert != !o.key) usage_error("--cert and --key go together");
  if (o.no_auth && credentials.given()) usage_error("--no-auth and credentials exclude each other");
  if (o.address && !is_loopback(o.address) && !credentials.given() && !o.no_auth)
    usage_error(
        "--address %s opens the camera to other machines: give credentials "
        "(--credentials-file, or %s and %s) or, knowingly, --no-auth",
        o.address, kUserVariable, kPasswordVariable);
  if (!o.address) o.address = g_strdup(kLoopback);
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
       "File whose first line is user:password (otherwise KELM_RTSP_USER and "
       "KELM_RTSP_PASSWORD, when set)",
       "FILE"},
      {"cert", 0, 0, G_OPTION_ARG_FILENAME, &o.cert, "TLS certificate (PEM): serve rtsps://",
       "FILE"},
      {"key", 0, 0, G_OPTION_ARG_FILENAME, &o.key, "TLS private key (PEM)", "FILE"},
      {"no-auth", 0, 0, G_OPTION_ARG_NONE, &o.no_auth,
       "Let --address serve anyone without a password", nullptr},
      {},
  };
  g_autofree GOptionEntry *camera_entries = camera_option_entries(&camera);
  g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
  g_option_context_set_summary(
      context,
      "Serves the camera over RTSP.\n\n"
      "Without credentials it listens on 127.0.0.1 only. Credentials come from\n"
      "--credentials-file or the environment (KELM_RTSP_USER, KELM_RTSP_PASSWORD),\n"
      "never from the command line; clients then pass digest authentication.\n"
      "Runs until SIGINT or SIGTERM.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_option_context_add_main_entries(context, camera_entries, nullptr);
  g_option_context_add_group(context, gst_init_get_option_group());
  parse_command_line(context, &argc, &argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  Credentials credentials;
  {
    g_autoptr(GError) error = nullptr;
    if (!read_credentials(o, &credentials, &error)) usage_error("%s", error->message);
  }
  check_options(o, camera, credentials);

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  g_autoptr(GstRTSPServer) server = gst_rtsp_server_new();
  g_autofree gchar *service = g_strdup_printf("%d", o.port);
  gst_rtsp_server_set_address(server, o.address);
  gst_rtsp_server_set_service(server, service);

  GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
  g_autofree gchar *source = camera_source_description(&camera, nullptr);
  g_autofree gchar *launch =
      g_strdup_printf("( %s ! %s name=pay0 pt=96 config-interval=-1 )", source, camera.codec->pay);
  gst_rtsp_media_factory_set_launch(factory, launch);
  gst_rtsp_media_factory_set_shared(factory, !o.per_client);
  g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), nullptr);

  /* Access control: digest authentication for the one user, or none; TLS
   * when a certificate is given.  With an authenticator in place, only
   * tokens carrying the viewer role may open the mount point. */
  if (credentials.given() || o.cert) {
    g_autoptr(GstRTSPAuth) auth = gst_rtsp_auth_new();
    g_autoptr(GstRTSPToken) token =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kViewerRole, nullptr);
    if (credentials.given()) {
      gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
      gst_rtsp_auth_add_digest(auth, credentials.user, credentials.password, token);
    } else {
      gst_rtsp_auth_set_default_token(auth, token);
    }
    if (o.cert) {
      g_autoptr(GError) error = nullptr;
      g_autoptr(GTlsCertificate) cert = g_tls_certificate_new_from_files(o.cert, o.key, &error);
      if (!cert) usage_error("cannot use the certificate: %s", error->message);
      gst_rtsp_auth_set_tls_certificate(auth, cert);
    }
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
  if (credentials.given())
    g_print("clients must log in as \"%s\" (digest authentication)\n", credentials.user);
  else if (o.no_auth)
    g_printerr("%s: WARNING: --no-auth: anyone who reaches %s port %d can watch the camera\n",
               g_get_prgname(), o.address, gst_rtsp_server_get_bound_port(server));
  else
    g_print("no credentials given: listening on the loopback address only\n");

  g_main_loop_run(loop);

  g_source_remove(server_source);
  gst_rtsp_server_client_filter(server, remove_client, nullptr);
  g_print("stopped\n");
  return 0;
}
