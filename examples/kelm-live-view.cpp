/* kelm-live-view: the camera in a web browser, over WebRTC.
 *
 * One camera stream (kelmsrc, H.264 in the baseline profile that every
 * browser decodes) runs from the start and goes through a tee to every
 * viewer: a viewer is a branch of its own (queue ! rtph264pay ! webrtcbin)
 * added to the running pipeline when its offer comes, so that joining costs
 * no encoder start-up, and taken out when it leaves.  One HTTP port serves
 *
 *   GET  /            the page that plays the stream (kelm-live-view.html),
 *   GET  /clock       this machine's time and a viewer's RTP-to-capture-time pair,
 *   POST /whep        an SDP offer (WHEP); the answer comes back "201 Created"
 *                     with the viewer's resource in Location,
 *   DELETE /whep/ID   ends that viewer,
 *
 * with the CORS headers a player on another origin needs.
 *
 * Joining: a viewer's branch passes nothing until its connection (ICE and
 * DTLS) is up; then the camera is asked for a key frame (GstForceKeyUnit
 * with all headers, upstream; requests of several viewers, and the
 * browsers' own picture-loss requests, coalesce into one) and the branch
 * passes from that key frame on.
 *
 * Delay: kelmsrc stamps every frame with the camera's capture time (the
 * "timestamp/x-unix" reference timestamp) and RTP time follows the
 * capture's running time, so the RTP and capture times of one frame map
 * every frame's RTP time to its capture time.  GET /clock?viewer=ID gives
 * that pair and this machine's time; the page sets the time it shows a
 * frame (requestVideoFrameCallback gives the frame's RTP time) against the
 * frame's capture time, its clock's offset to this one measured with the
 * same request.
 *
 * ICE: the server's only host candidate is the address the viewer's HTTP
 * request came in on.  Browsers hide their host addresses behind random
 * ".local" names; such a candidate in an offer is taken to be the address
 * the offer came from, the one address of the browser the server knows to
 * reach it.
 *
 * Watchdog: a connected viewer that sends no RTCP for --watchdog seconds
 * (a closed browser, a lost network), or that does not connect within
 * --connect-timeout seconds, is removed.
 *
 * Access, as for kelm-rtsp-server: without credentials the server listens
 * on the loopback address only.  With credentials (a file or the
 * environment, never the command line) every request but the CORS
 * preflight must carry them: HTTP Basic, or the password as a bearer token
 * (what WHEP players send); over HTTPS when --cert and --key are given.
 * Failed logins are logged.
 *
 * Many viewers: --janus HOST:PORT also sends the stream as RTP to a
 * gateway (Janus's streaming plug-in), which serves the browsers.
 *
 * Runs until SIGINT or SIGTERM. */
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video-event.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "camera-options.h"

namespace {

constexpr const char *kLoopback = "127.0.0.1";
constexpr const char *kUserVariable = "KELM_LIVE_USER";
constexpr const char *kPasswordVariable = "KELM_LIVE_PASSWORD";
constexpr const char *kRealm = "kelm-live-view";
constexpr const char *kPageResource = "/org/kelm/live-view/kelm-live-view.html";
/* A key-frame request not answered within this time is sent again. */
constexpr gint64 kKeyFrameRetryUs = G_USEC_PER_SEC;
/* The answer waits this long at most for the server's candidates. */
constexpr guint kGatheringTimeoutMs = 2000;

struct ServerOptions {
  gint port = 8080;
  gchar *address = nullptr;
  gchar *credentials_file = nullptr;
  gchar *cert = nullptr;
  gchar *key = nullptr;
  gboolean no_auth = FALSE;
  gint watchdog = 5;
  gint connect_timeout = 15;
  gint max_viewers = 16;
  gchar *janus = nullptr;

  ~ServerOptions() {
    g_free(address);
    g_free(credentials_file);
    g_free(cert);
    g_free(key);
    g_free(janus);
  }
};

struct LiveView;

/* One browser.  Lives in `LiveView::viewers`; the main thread adds and
 * removes it.  Other threads (webrtcbin's, the streaming threads) reach it
 * through its pad probes, which go before it does, or by its id. */
struct Viewer {
  LiveView *app = nullptr;
  gchar *id = nullptr;
  gchar *peer = nullptr;    /* the browser's address, for the log */
  gchar *profile = nullptr; /* the offer's profile-level-id, which the answer names */
  GstElement *bin = nullptr;
  GstElement *webrtc = nullptr;
  GstPad *tee_pad = nullptr;
  gulong gate_probe = 0;
  gulong feedback_probe = 0;
  SoupServerMessage *pending = nullptr; /* the POST waiting for its answer */
  guint gathering_timeout = 0;
  gint64 created_us = 0;
  gint64 answered_us = 0;
  gboolean connected = FALSE;

  /* Shared with the streaming threads. */
  std::mutex lock;
  gboolean open = FALSE;       /* connected: the gate lets frames through */
  gboolean started = FALSE;    /* a key frame went through the gate */
  gint64 last_feedback_us = 0; /* RTCP from the browser */
  gboolean anchored = FALSE;   /* a frame's RTP time and capture time */
  guint32 anchor_rtp = 0;
  GstClockTime anchor_pts = GST_CLOCK_TIME_NONE;
  guint64 anchor_capture_ns = 0; /* since 1970, the camera's clock */

  ~Viewer() {
    g_free(id);
    g_free(peer);
    g_free(profile);
  }
};

struct KeyFrameRequests {
  std::mutex lock;
  gboolean waiting = FALSE; /* asked, no key frame since */
  gint64 asked_us = 0;
  guint64 asked = 0;     /* requests sent to the camera */
  guint64 coalesced = 0; /* requests answered by one already sent */
};

struct LiveView {
  ServerOptions *options = nullptr;
  Credentials credentials;
  GMainLoop *loop = nullptr;
  GstElement *pipeline = nullptr;
  GstElement *tee = nullptr;
  GstPad *tee_sink = nullptr;
  GHashTable *viewers = nullptr; /* id → Viewer* */
  guint next_id = 1;
  KeyFrameRequests key_frames;
  GBytes *page = nullptr;
};

/* ---- access -------------------------------------------------------- */

/* Compares in a time that does not depend on where the strings differ. */
bool same_secret(const char *a, size_t a_len, const char *b) {
  const size_t b_len = strlen(b);
  unsigned char diff = a_len != b_len;
  for (size_t i = 0; i < b_len; i++)
    diff |= static_cast<unsigned char>(i < a_len ? a[i] : 0) ^ b[i];
  return diff == 0;
}

/* TRUE when the request may go on; otherwise answers 401 (and logs a
 * login that was tried and failed). */
gboolean check_access(LiveView *app, SoupServerMessage *msg) {
  if (!app->credentials.user) return TRUE;
  const char *header =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
  const char *who = soup_server_message_get_remote_host(msg);
  if (header && g_ascii_strncasecmp(header, "Basic ", 6) == 0) {
    gsize len = 0;
    g_autofree guchar *decoded = g_base64_decode(header + 6, &len);
    const char *colon = decoded ? static_cast<const char *>(memchr(decoded, ':', len)) : nullptr;
    if (colon) {
      const char *text = reinterpret_cast<const char *>(decoded);
      const size_t user_len = colon - text;
      const bool ok = same_secret(text, user_len, app->credentials.user) &
                      same_secret(colon + 1, len - user_len - 1, app->credentials.password);
      g_autofree gchar *user = g_strndup(text, MIN(user_len, 64));
      memset(decoded, 0, len);
      if (ok) return TRUE;
      g_printerr("%s: failed login from %s as \"%s\"\n", g_get_prgname(), who, user);
    } else {
      g_printerr("%s: failed login from %s (malformed Basic credentials)\n", g_get_prgname(), who);
    }
  } else if (header && g_ascii_strncasecmp(header, "Bearer ", 7) == 0) {
    const char *token = header + 7;
    if (same_secret(token, strlen(token), app->credentials.password)) return TRUE;
    g_printerr("%s: failed login from %s (wrong bearer token)\n", g_get_prgname(), who);
  } else if (header) {
    g_printerr("%s: failed login from %s (unsupported authorization)\n", g_get_prgname(), who);
  }
  g_autofree gchar *challenge = g_strdup_printf("Basic realm=\"%s\", charset=\"UTF-8\"", kRealm);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "WWW-Authenticate",
                               challenge);
  soup_server_message_set_status(msg, SOUP_STATUS_UNAUTHORIZED, nullptr);
  return FALSE;
}

/* Each request on a connection of its own: libsoup keeps an idle
 * connection whose browser has gone (closed, killed) open for good. */
void close_after_response(SoupServerMessage *msg) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                               "close");
}

void add_cors_headers(SoupServerMessage *msg) {
  SoupMessageHeaders *h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Access-Control-Allow-Origin", "*");
  soup_message_headers_replace(h, "Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  soup_message_headers_replace(h, "Access-Control-Allow-Headers",
                               "Authorization, Content-Type, If-Match");
  soup_message_headers_replace(h, "Access-Control-Expose-Headers", "Location, Accept-Post");
  soup_message_headers_replace(h, "Access-Control-Max-Age", "600");
}

void set_text(SoupServerMessage *msg, guint status, const char *text) {
  soup_server_message_set_status(msg, status, nullptr);
  g_autofree gchar *body = g_strdup_printf("%s\n", text);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, body,
                                   strlen(body));
}

/* ---- key frames ---------------------------------------------------- */

/* Asks the camera for a key frame with its headers, unless a request is
 * out already and not yet answered. */
void request_key_frame(LiveView *app, const char *why) {
  {
    std::lock_guard<std::mutex> guard(app->key_frames.lock);
    const gint64 now = g_get_monotonic_time();
    if (app->key_frames.waiting && now - app->key_frames.asked_us < kKeyFrameRetryUs) {
      app->key_frames.coalesced++;
      return;
    }
    app->key_frames.waiting = TRUE;
    app->key_frames.asked_us = now;
    app->key_frames.asked++;
  }
  GST_INFO("asking for a key frame (%s)", why);
  gst_pad_push_event(app->tee_sink,
                     gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

GstPadProbeReturn on_camera_buffer(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *app = static_cast<LiveView *>(data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
    std::lock_guard<std::mutex> guard(app->key_frames.lock);
    app->key_frames.waiting = FALSE;
  }
  return GST_PAD_PROBE_OK;
}

/* ---- a viewer's branch --------------------------------------------- */

/* Nothing passes before the connection is up; then frames pass from the
 * first key frame on. */
GstPadProbeReturn on_gate(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *v = static_cast<Viewer *>(data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  std::lock_guard<std::mutex> guard(v->lock);
  if (!v->open) return GST_PAD_PROBE_DROP;
  if (!v->started) {
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return GST_PAD_PROBE_DROP;
    v->started = TRUE;
  }
  return GST_PAD_PROBE_OK;
}

/* The camera's constrained baseline with the constraint flags and level the
 * answer named (42c01f for 42e01f, say: the same profile), so that the caps
 * match the transceiver's. */
GstPadProbeReturn on_payload_caps(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *v = static_cast<Viewer *>(data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps *caps = nullptr;
  gst_event_parse_caps(event, &caps);
  GstCaps *named = gst_caps_copy(caps);
  gst_caps_set_simple(named, "profile-level-id", G_TYPE_STRING, v->profile, nullptr);
  GstStructure *s = gst_caps_get_structure(named, 0);
  gst_structure_remove_field(s, "profile");
  GstEvent *replacement = gst_event_new_caps(named);
  gst_caps_unref(named);
  gst_event_unref(event);
  GST_PAD_PROBE_INFO_DATA(info) = replacement;
  return GST_PAD_PROBE_OK;
}

/* The RTP time and the capture time of the first frame sent: as RTP time
 * follows the capture's running time, one pair maps every frame's RTP time
 * to its capture time.  The capture time is read going into the payloader
 * (which does not keep the meta), the RTP time of the same frame coming
 * out. */
GstPadProbeReturn on_frame_to_pay(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *v = static_cast<Viewer *>(data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  g_autoptr(GstCaps) unix_caps = gst_caps_new_empty_simple("timestamp/x-unix");
  GstReferenceTimestampMeta *meta = gst_buffer_get_reference_timestamp_meta(buffer, unix_caps);
  if (!meta || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  std::lock_guard<std::mutex> guard(v->lock);
  v->anchor_pts = GST_BUFFER_PTS(buffer);
  v->anchor_capture_ns = meta->timestamp;
  return GST_PAD_PROBE_REMOVE;
}

GstPadProbeReturn on_rtp_packet(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *v = static_cast<Viewer *>(data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  std::lock_guard<std::mutex> guard(v->lock);
  if (!GST_CLOCK_TIME_IS_VALID(v->anchor_pts) || GST_BUFFER_PTS(buffer) != v->anchor_pts)
    return GST_PAD_PROBE_OK;
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
  v->anchor_rtp = gst_rtp_buffer_get_timestamp(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  v->anchored = TRUE;
  return GST_PAD_PROBE_REMOVE;
}

/* The browser's picture-loss requests come up from the RTP session as
 * force-key-unit events; they join the viewers' requests. */
GstPadProbeReturn on_feedback_event(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *v = static_cast<Viewer *>(data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
  request_key_frame(v->app, "picture loss");
  return GST_PAD_PROBE_DROP;
}

void on_ssrc_active(GstElement *, guint, guint, gpointer data) {
  auto *v = static_cast<Viewer *>(data);
  std::lock_guard<std::mutex> guard(v->lock);
  v->last_feedback_us = g_get_monotonic_time();
}

/* Work for the main thread about the viewer called `id`; it is dropped when
 * the viewer has gone in the meantime. */
struct ViewerTask {
  LiveView *app;
  gchar *id;
  void (*run)(Viewer *);
};

gboolean run_viewer_task(gpointer data) {
  auto *task = static_cast<ViewerTask *>(data);
  auto *v = static_cast<Viewer *>(g_hash_table_lookup(task->app->viewers, task->id));
  if (v) task->run(v);
  g_free(task->id);
  g_free(task);
  return G_SOURCE_REMOVE;
}

void on_main_thread(LiveView *app, const char *id, void (*run)(Viewer *)) {
  auto *task = g_new0(ViewerTask, 1);
  task->app = app;
  task->id = g_strdup(id);
  task->run = run;
  g_main_context_invoke(nullptr, run_viewer_task, task);
}

void on_main_thread(Viewer *v, void (*run)(Viewer *)) { on_main_thread(v->app, v->id, run); }

void remove_viewer(Viewer *v, const char *why);

/* Answers the POST once the answer is set and its candidates gathered, or
 * the gathering took too long.  An answer not made at all ends the viewer
 * through fail_offer(), or the watchdog's --connect-timeout. */
void answer(Viewer *v) {
  if (!v->pending) return;
  GstWebRTCSessionDescription *local = nullptr;
  g_object_get(v->webrtc, "local-description", &local, nullptr);
  if (!local) return; /* the gathering begins with it */
  if (v->gathering_timeout) g_source_remove(v->gathering_timeout);
  v->gathering_timeout = 0;
  SoupServerMessage *msg = v->pending;
  v->pending = nullptr;
  g_autofree gchar *sdp = gst_sdp_message_as_text(local->sdp);
  gst_webrtc_session_description_free(local);
  g_autofree gchar *location = g_strdup_printf("/whep/%s", v->id);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Location", location);
  soup_server_message_set_status(msg, SOUP_STATUS_CREATED, nullptr);
  soup_server_message_set_response(msg, "application/sdp", SOUP_MEMORY_COPY, sdp, strlen(sdp));
  soup_server_message_unpause(msg);
  g_object_unref(msg);
  v->answered_us = g_get_monotonic_time();
  g_print("viewer %s from %s: answered %.0f ms after the offer\n", v->id, v->peer,
          (v->answered_us - v->created_us) / 1e3);
}

void fail_offer(Viewer *v) {
  if (!v->pending) return;
  set_text(v->pending, SOUP_STATUS_BAD_REQUEST, "the offer was refused");
  soup_server_message_unpause(v->pending);
  g_clear_object(&v->pending);
  remove_viewer(v, "offer refused");
}

void on_gathering_state(GstElement *webrtc, GParamSpec *, gpointer data) {
  GstWebRTCICEGatheringState state;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
    on_main_thread(static_cast<Viewer *>(data), answer);
}

void connected(Viewer *v) {
  if (v->connected) return;
  v->connected = TRUE;
  {
    std::lock_guard<std::mutex> guard(v->lock);
    v->open = TRUE;
    v->last_feedback_us = g_get_monotonic_time();
  }
  /* Joined to the camera's stream only now: before, caps on the pad would
   * have taken part in the answer, and every frame would have been lost. */
  v->tee_pad = gst_element_request_pad_simple(v->app->tee, "src_%u");
  GstPad *bin_sink = gst_element_get_static_pad(v->bin, "sink");
  gst_pad_link(v->tee_pad, bin_sink);
  gst_object_unref(bin_sink);
  g_print("viewer %s connected %.0f ms after the answer\n", v->id,
          (g_get_monotonic_time() - v->answered_us) / 1e3);
  request_key_frame(v->app, "viewer joined");
}

void connection_lost(Viewer *v) { remove_viewer(v, "connection failed"); }

void on_connection_state(GstElement *webrtc, GParamSpec *, gpointer data) {
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  auto *v = static_cast<Viewer *>(data);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
    on_main_thread(v, connected);
  else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED)
    on_main_thread(v, connection_lost);
}

/* The answer chain runs on webrtcbin's thread; a failure goes to the main
 * thread by the viewer's id. */
struct Negotiation {
  LiveView *app;
  gchar *id;
  GstElement *webrtc;
};

void free_negotiation(Negotiation *n) {
  gst_object_unref(n->webrtc);
  g_free(n->id);
  g_free(n);
}

void on_answer_created(GstPromise *promise, gpointer data) {
  auto *n = static_cast<Negotiation *>(data);
  const GstStructure *reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription *answer_desc = nullptr;
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED && reply)
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer_desc, nullptr);
  gst_promise_unref(promise);
  if (!answer_desc) {
    on_main_thread(n->app, n->id, fail_offer);
  } else {
    g_signal_emit_by_name(n->webrtc, "set-local-description", answer_desc, nullptr);
    gst_webrtc_session_description_free(answer_desc);
  }
  free_negotiation(n);
}

void on_offer_set(GstPromise *promise, gpointer data) {
  auto *n = static_cast<Negotiation *>(data);
  const GstStructure *reply = gst_promise_get_reply(promise);
  const bool failed = reply && gst_structure_has_field(reply, "error");
  gst_promise_unref(promise);
  if (failed) {
    on_main_thread(n->app, n->id, fail_offer);
    free_negotiation(n);
    return;
  }
  GstPromise *next = gst_promise_new_with_change_func(on_answer_created, n, nullptr);
  g_signal_emit_by_name(n->webrtc, "create-answer", nullptr, next);
}

gboolean on_gathering_timeout(gpointer data) {
  auto *v = static_cast<Viewer *>(data);
  GstWebRTCSessionDescription *local = nullptr;
  g_object_get(v->webrtc, "local-description", &local, nullptr);
  if (!local) return G_SOURCE_CONTINUE; /* the answer is still being made */
  gst_webrtc_session_description_free(local);
  v->gathering_timeout = 0;
  answer(v);
  return G_SOURCE_REMOVE;
}

/* Takes the viewer's branch out of the running pipeline. */
void remove_viewer(Viewer *v, const char *why) {
  LiveView *app = v->app;
  g_hash_table_steal(app->viewers, v->id);
  g_print("viewer %s left (%s)\n", v->id, why);
  if (v->gathering_timeout) g_source_remove(v->gathering_timeout);
  if (v->pending) {
    set_text(v->pending, SOUP_STATUS_INTERNAL_SERVER_ERROR, "the viewer went away");
    soup_server_message_unpause(v->pending);
    g_clear_object(&v->pending);
  }
  if (v->tee_pad) {
    GstPad *bin_sink = gst_element_get_static_pad(v->bin, "sink");
    gst_pad_unlink(v->tee_pad, bin_sink);
    gst_object_unref(bin_sink);
    gst_element_release_request_pad(app->tee, v->tee_pad);
    gst_object_unref(v->tee_pad);
  }
  g_signal_handlers_disconnect_by_data(v->webrtc, v);
  gst_element_set_state(v->bin, GST_STATE_NULL);
  gst_bin_remove(GST_BIN(app->pipeline), v->bin);
  delete v;
}

/* ---- the offer ----------------------------------------------------- */

/* The value of `key` in the offer's "a=fmtp:PT k=v;k=v" for `pt`. */
gchar *fmtp_value(const GstSDPMedia *media, gint pt, const char *key) {
  g_autofree gchar *prefix = g_strdup_printf("%d ", pt);
  for (guint i = 0;; i++) {
    const gchar *fmtp = gst_sdp_media_get_attribute_val_n(media, "fmtp", i);
    if (!fmtp) return nullptr;
    if (!g_str_has_prefix(fmtp, prefix)) continue;
    g_auto(GStrv) pairs = g_strsplit(fmtp + strlen(prefix), ";", -1);
    for (gchar **pair = pairs; *pair; pair++) {
      g_strstrip(*pair);
      const char *eq = strchr(*pair, '=');
      if (eq && static_cast<size_t>(eq - *pair) == strlen(key) &&
          strncmp(*pair, key, eq - *pair) == 0)
        return g_strdup(eq + 1);
    }
  }
}

/* The payload type of the offer's H.264 in packetization mode 1 with a
 * baseline profile (constrained baseline first), its profile-level-id in
 * `profile`; -1 when there is none. */
gint find_h264(const GstSDPMedia *media, gchar **profile) {
  gint best = -1;
  gint best_rank = 0;
  for (guint i = 0;; i++) {
    const gchar *rtpmap = gst_sdp_media_get_attribute_val_n(media, "rtpmap", i);
    if (!rtpmap) break;
    gchar *end = nullptr;
    const gint64 pt = g_ascii_strtoll(rtpmap, &end, 10);
    while (end != rtpmap && g_ascii_isspace(*end)) end++;
    if (end == rtpmap || pt < 0 || pt > 127 || g_ascii_strncasecmp(end, "H264/90000", 10) != 0)
      continue;
    g_autofree gchar *mode = fmtp_value(media, pt, "packetization-mode");
    g_autofree gchar *level_id = fmtp_value(media, pt, "profile-level-id");
    if (g_strcmp0(mode, "1") != 0 || !level_id || strlen(level_id) != 6 ||
        !g_ascii_isxdigit(level_id[0]))
      continue;
    const guint64 plid = g_ascii_strtoull(level_id, nullptr, 16);
    if ((plid >> 16) != 66) continue;               /* baseline */
    const gint rank = ((plid >> 8) & 0x40) ? 2 : 1; /* constraint_set1: constrained */
    if (rank > best_rank) {
      best_rank = rank;
      best = static_cast<gint>(pt);
      g_free(*profile);
      *profile = g_strdup(level_id);
    }
  }
  return best;
}

/* A ".local" host candidate stands for the address the offer came from. */
void resolve_hidden_candidates(GstSDPMessage *sdp, const char *peer) {
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); m++) {
    GstSDPMedia *media = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(sdp, m));
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); a++) {
      const GstSDPAttribute *attr = gst_sdp_media_get_attribute(media, a);
      if (g_strcmp0(attr->key, "candidate") != 0 || !attr->value) continue;
      g_auto(GStrv) f = g_strsplit(attr->value, " ", -1);
      if (g_strv_length(f) < 8 || !g_str_has_suffix(f[4], ".local")) continue;
      g_free(f[4]);
      f[4] = g_strdup(peer);
      g_autofree gchar *value = g_strjoinv(" ", f);
      GstSDPAttribute replacement;
      gst_sdp_attribute_set(&replacement, "candidate", value);
      gst_sdp_media_replace_attribute(media, a, &replacement);
    }
  }
}

/* "::ffff:1.2.3.4" as "1.2.3.4"; other addresses as they are. */
gchar *address_text(GSocketAddress *address) {
  GInetAddress *inet = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address));
  g_autofree gchar *text = g_inet_address_to_string(inet);
  if (g_str_has_prefix(text, "::ffff:") && strchr(text + 7, '.')) return g_strdup(text + 7);
  return g_steal_pointer(&text);
}

const char *kPayloaderProperties = "config-interval=-1 aggregate-mode=zero-latency mtu=1200";

void handle_offer(LiveView *app, SoupServerMessage *msg) {
  const char *type =
      soup_message_headers_get_content_type(soup_server_message_get_request_headers(msg), nullptr);
  if (g_strcmp0(type, "application/sdp") != 0) {
    set_text(msg, SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE, "the offer must be application/sdp");
    return;
  }
  if (g_hash_table_size(app->viewers) >= static_cast<guint>(app->options->max_viewers)) {
    set_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "too many viewers");
    return;
  }
  SoupMessageBody *body = soup_server_message_get_request_body(msg);
  g_autoptr(GBytes) bytes = soup_message_body_flatten(body);
  gsize size = 0;
  const auto *data = static_cast<const guint8 *>(g_bytes_get_data(bytes, &size));
  GstSDPMessage *sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (size < 4 || memcmp(data, "v=0", 3) != 0 ||
      gst_sdp_message_parse_buffer(data, size, sdp) != GST_SDP_OK) {
    gst_sdp_message_free(sdp);
    set_text(msg, SOUP_STATUS_BAD_REQUEST, "the body is no SDP offer");
    return;
  }
  gint pt = -1;
  g_autofree gchar *profile = nullptr;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp) && pt < 0; m++) {
    const GstSDPMedia *media = gst_sdp_message_get_media(sdp, m);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") == 0) pt = find_h264(media, &profile);
  }
  if (pt < 0) {
    gst_sdp_message_free(sdp);
    set_text(msg, SOUP_STATUS_NOT_ACCEPTABLE,
             "the offer has no H.264 (baseline profile, packetization mode 1) video");
    return;
  }
  g_autofree gchar *peer = address_text(soup_server_message_get_remote_address(msg));
  g_autofree gchar *local = address_text(soup_server_message_get_local_address(msg));
  resolve_hidden_candidates(sdp, peer);

  auto *v = new Viewer;
  v->app = app;
  v->id = g_strdup_printf("%u-%08x", app->next_id++, g_random_int());
  v->peer = g_strdup(peer);
  v->profile = g_strdup(profile);
  v->created_us = g_get_monotonic_time();

  g_autofree gchar *branch = g_strdup_printf(
      "queue name=q leaky=downstream max-size-buffers=0 max-size-bytes=0 "
      "max-size-time=%" G_GUINT64_FORMAT " ! rtph264pay name=pay pt=%d %s",
      static_cast<guint64>(2 * GST_SECOND), pt, kPayloaderProperties);
  g_autoptr(GError) error = nullptr;
  v->bin = gst_parse_bin_from_description(branch, FALSE, &error);
  if (!v->bin) {
    g_printerr("%s: %s\n", g_get_prgname(), error->message);
    gst_sdp_message_free(sdp);
    delete v;
    set_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "cannot make the viewer's stream");
    return;
  }
  v->webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  g_object_set(v->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(v->bin), v->webrtc);

  /* The only host candidate: the address the browser reached us on. */
  GstWebRTCICE *ice = nullptr;
  g_object_get(v->webrtc, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  g_signal_emit_by_name(ice, "add-local-ip-address", local, &added);
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  gst_object_unref(ice);

  /* A video transceiver that sends only, H.264 with the offer's payload
   * type, set before the offer is: the pad has no caps to match the offer's
   * m-line by until the branch joins the camera's stream.  The profile is
   * the offer's (see on_payload_caps). */
  g_autofree gchar *pref = g_strdup_printf(
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=%d,"
      "packetization-mode=(string)1",
      pt);
  g_autoptr(GstCaps) pref_caps = gst_caps_from_string(pref);
  GstPadTemplate *templ =
      gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(v->webrtc), "sink_%u");
  GstPad *webrtc_sink = gst_element_request_pad(v->webrtc, templ, "sink_%u", pref_caps);
  GstWebRTCRTPTransceiver *transceiver = nullptr;
  g_object_get(webrtc_sink, "transceiver", &transceiver, nullptr);
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
               "codec-preferences", pref_caps, nullptr);
  gst_object_unref(transceiver);
  GstElement *pay = gst_bin_get_by_name(GST_BIN(v->bin), "pay");
  GstPad *pay_src = gst_element_get_static_pad(pay, "src");
  gst_pad_link(pay_src, webrtc_sink);
  gst_object_unref(webrtc_sink);
  gst_pad_add_probe(pay_src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_payload_caps, v, nullptr);
  gst_pad_add_probe(pay_src, GST_PAD_PROBE_TYPE_BUFFER, on_rtp_packet, v, nullptr);
  GstPad *pay_sink = gst_element_get_static_pad(pay, "sink");
  gst_pad_add_probe(pay_sink, GST_PAD_PROBE_TYPE_BUFFER, on_frame_to_pay, v, nullptr);
  gst_object_unref(pay_sink);
  gst_object_unref(pay_src);
  gst_object_unref(pay);

  GstElement *queue = gst_bin_get_by_name(GST_BIN(v->bin), "q");
  GstPad *queue_sink = gst_element_get_static_pad(queue, "sink");
  v->gate_probe = gst_pad_add_probe(queue_sink, GST_PAD_PROBE_TYPE_BUFFER, on_gate, v, nullptr);
  v->feedback_probe = gst_pad_add_probe(queue_sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                                        on_feedback_event, v, nullptr);
  gst_element_add_pad(v->bin, gst_ghost_pad_new("sink", queue_sink));
  gst_object_unref(queue_sink);
  gst_object_unref(queue);

  GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(v->webrtc), "rtpbin");
  if (rtpbin) {
    /* Sender reports map RTP time to the capture time, not the send time. */
    g_object_set(rtpbin, "rtcp-sync-send-time", FALSE, nullptr);
    g_signal_connect(rtpbin, "on-ssrc-active", G_CALLBACK(on_ssrc_active), v);
    gst_object_unref(rtpbin);
  }
  g_signal_connect(v->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), v);
  g_signal_connect(v->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), v);

  g_hash_table_insert(app->viewers, v->id, v);
  gst_bin_add(GST_BIN(app->pipeline), v->bin);
  gst_element_sync_state_with_parent(v->bin);

  v->pending = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  soup_server_message_pause(msg);
  v->gathering_timeout = g_timeout_add(kGatheringTimeoutMs, on_gathering_timeout, v);

  g_print("viewer %s from %s: offer with H.264 %s as payload type %d\n", v->id, peer, profile, pt);
  GstWebRTCSessionDescription *offer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  auto *n = g_new0(Negotiation, 1);
  n->app = app;
  n->id = g_strdup(v->id);
  n->webrtc = GST_ELEMENT(gst_object_ref(v->webrtc));
  GstPromise *promise = gst_promise_new_with_change_func(on_offer_set, n, nullptr);
  g_signal_emit_by_name(v->webrtc, "set-remote-description", offer, promise);
  gst_webrtc_session_description_free(offer);
}

/* ---- HTTP ---------------------------------------------------------- */

void handle_whep(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *,
                 gpointer data) {
  auto *app = static_cast<LiveView *>(data);
  const char *method = soup_server_message_get_method(msg);
  close_after_response(msg);
  add_cors_headers(msg);
  if (strcmp(method, "OPTIONS") == 0) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Accept-Post",
                                 "application/sdp");
    soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
    return;
  }
  if (!check_access(app, msg)) return;
  if (strcmp(path, "/whep") == 0) {
    if (strcmp(method, "POST") == 0)
      handle_offer(app, msg);
    else
      set_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "POST an SDP offer here");
    return;
  }
  if (!g_str_has_prefix(path, "/whep/")) {
    set_text(msg, SOUP_STATUS_NOT_FOUND, "no such resource");
    return;
  }
  auto *v = static_cast<Viewer *>(g_hash_table_lookup(app->viewers, path + 6));
  if (!v) {
    set_text(msg, SOUP_STATUS_NOT_FOUND, "no such viewer");
  } else if (strcmp(method, "DELETE") == 0) {
    remove_viewer(v, "ended by its player");
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  } else {
    /* Trickled candidates and ICE restarts are not taken. */
    set_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "only DELETE ends a viewer");
  }
}

/* {"server":NOW} and, for ?viewer=ID, "rtp" and "capture" of one frame
 * that viewer got (milliseconds since 1970). */
gchar *clock_reading(LiveView *app, GHashTable *query) {
  const char *id =
      query ? static_cast<const char *>(g_hash_table_lookup(query, "viewer")) : nullptr;
  auto *v = id ? static_cast<Viewer *>(g_hash_table_lookup(app->viewers, id)) : nullptr;
  const double now = g_get_real_time() / 1e3;
  if (v) {
    std::lock_guard<std::mutex> guard(v->lock);
    if (v->anchored)
      return g_strdup_printf("{\"server\":%.3f,\"rtp\":%u,\"capture\":%.3f}", now, v->anchor_rtp,
                             v->anchor_capture_ns / 1e6);
  }
  return g_strdup_printf("{\"server\":%.3f}", now);
}

void handle_page(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *query,
                 gpointer data) {
  auto *app = static_cast<LiveView *>(data);
  const char *method = soup_server_message_get_method(msg);
  close_after_response(msg);
  const bool clock = strcmp(path, "/clock") == 0;
  if (!clock && strcmp(path, "/") != 0 && strcmp(path, "/index.html") != 0) {
    set_text(msg, SOUP_STATUS_NOT_FOUND, "no such page");
    return;
  }
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
    set_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "GET the page");
    return;
  }
  if (clock) add_cors_headers(msg);
  if (!check_access(app, msg)) return;
  SoupMessageHeaders *h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Cache-Control", "no-store");
  if (clock) {
    g_autofree gchar *reading = clock_reading(app, query);
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, reading,
                                     strlen(reading));
    return;
  }
  soup_message_headers_replace(h, "Content-Security-Policy",
                               "default-src 'self'; script-src 'unsafe-inline'; "
                               "style-src 'unsafe-inline'; connect-src *");
  gsize size = 0;
  const void *page = g_bytes_get_data(app->page, &size);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY,
                                   static_cast<const char *>(page), size);
}

/* ---- the camera stream --------------------------------------------- */

gboolean on_watchdog(gpointer data) {
  auto *app = static_cast<LiveView *>(data);
  const gint64 now = g_get_monotonic_time();
  GList *ids = g_hash_table_get_keys(app->viewers);
  for (GList *l = ids; l; l = l->next) {
    auto *v = static_cast<Viewer *>(g_hash_table_lookup(app->viewers, l->data));
    if (!v) continue;
    gint64 last_feedback;
    {
      std::lock_guard<std::mutex> guard(v->lock);
      last_feedback = v->last_feedback_us;
    }
    if (v->connected && now - last_feedback > app->options->watchdog * G_USEC_PER_SEC) {
      g_autofree gchar *why =
          g_strdup_printf("nothing from the browser for %d s", app->options->watchdog);
      remove_viewer(v, why);
    } else if (!v->connected &&
               now - v->created_us > app->options->connect_timeout * G_USEC_PER_SEC) {
      remove_viewer(v, "never connected");
    }
  }
  g_list_free(ids);
  return G_SOURCE_CONTINUE;
}

gboolean on_bus_message(GstBus *, GstMessage *message, gpointer data) {
  auto *app = static_cast<LiveView *>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      /* A viewer's failure ends that viewer; the camera's ends the program. */
      for (GstObject *o = GST_MESSAGE_SRC(message); o; o = GST_OBJECT_PARENT(o)) {
        GHashTableIter iter;
        gpointer value;
        g_hash_table_iter_init(&iter, app->viewers);
        while (g_hash_table_iter_next(&iter, nullptr, &value)) {
          auto *v = static_cast<Viewer *>(value);
          if (GST_OBJECT(v->bin) == o) {
            print_camera_error("viewer failed", message);
            remove_viewer(v, "its stream failed");
            return G_SOURCE_CONTINUE;
          }
        }
      }
      print_camera_error("stream failed", message);
      g_main_loop_quit(app->loop);
      break;
    }
    case GST_MESSAGE_LATENCY: gst_bin_recalculate_latency(GST_BIN(app->pipeline)); break;
    default: break;
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_stop_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_REMOVE;
}

/* "HOST:PORT" of --janus. */
gboolean parse_janus(const char *text, gchar **host, gint *port) {
  const char *colon = strrchr(text, ':');
  if (!colon || colon == text) return FALSE;
  gchar *end = nullptr;
  const gint64 value = g_ascii_strtoll(colon + 1, &end, 10);
  if (*end || value < 1 || value > 65535) return FALSE;
  *host = g_strndup(text, colon - text);
  *port = static_cast<gint>(value);
  return TRUE;
}

void check_options(ServerOptions &o, CameraOptions &camera, bool have_credentials) {
  g_autoptr(GError) error = nullptr;
  if (!camera_options_check(&camera, &error)) usage_error("%s", error->message);
  if (strcmp(camera.codec->name, "h264") != 0)
    usage_error("browsers play H.264 only: --codec must be h264");
  if (o.port < 0 || o.port > 65535)
    usage_error("--port must lie between 0 and 65535, not %d", o.port);
  if (o.watchdog < 1 || o.watchdog > 3600)
    usage_error("--watchdog must lie between 1 and 3600 seconds, not %d", o.watchdog);
  if (o.connect_timeout < 1 || o.connect_timeout > 3600)
    usage_error("--connect-timeout must lie between 1 and 3600 seconds, not %d", o.connect_timeout);
  if (o.max_viewers < 1 || o.max_viewers > 1000)
    usage_error("--max-viewers must lie between 1 and 1000, not %d", o.max_viewers);
  if (!o.cert != !o.key) usage_error("--cert and --key go together");
  if (o.no_auth && have_credentials) usage_error("--no-auth and credentials exclude each other");
  if (o.address && !address_is_loopback(o.address) && !have_credentials && !o.no_auth)
    usage_error(
        "--address %s opens the camera to other machines: give credentials "
        "(--credentials-file, or %s and %s) or, knowingly, --no-auth",
        o.address, kUserVariable, kPasswordVariable);
  if (!o.address) o.address = g_strdup(kLoopback);
  if (o.janus) {
    g_autofree gchar *host = nullptr;
    gint port = 0;
    if (!parse_janus(o.janus, &host, &port))
      usage_error("--janus must be HOST:PORT, not \"%s\"", o.janus);
  }
}

/* kelmsrc ! caps ! tee, and the gateway's branch when asked for. */
GstElement *make_pipeline(LiveView *app, const CameraOptions &camera) {
  g_autofree gchar *source = camera_source_description(&camera, "h264-profile=baseline");
  g_autofree gchar *janus = nullptr;
  if (app->options->janus) {
    g_autofree gchar *host = nullptr;
    gint port = 0;
    parse_janus(app->options->janus, &host, &port);
    janus = g_strdup_printf(
        " t. ! queue leaky=downstream max-size-buffers=0 max-size-bytes=0 "
        "max-size-time=%" G_GUINT64_FORMAT
        " ! rtph264pay pt=96 %s ! udpsink host=%s port=%d sync=false async=false",
        static_cast<guint64>(2 * GST_SECOND), kPayloaderProperties, host, port);
  }
  g_autofree gchar *launch =
      g_strdup_printf("%s ! tee name=t allow-not-linked=true%s", source, janus ? janus : "");
  g_autoptr(GError) error = nullptr;
  /* A missing element gives a partial pipeline and an error. */
  GstElement *pipeline =
      gst_parse_launch_full(launch, nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (!pipeline) {
    g_printerr("%s: cannot make the stream: %s\n", g_get_prgname(), error->message);
    exit(1);
  }
  app->tee = gst_bin_get_by_name(GST_BIN(pipeline), "t");
  app->tee_sink = gst_element_get_static_pad(app->tee, "sink");
  gst_pad_add_probe(app->tee_sink, GST_PAD_PROBE_TYPE_BUFFER, on_camera_buffer, app, nullptr);
  return pipeline;
}

} /* namespace */

int main(int argc, char **argv) {
  ServerOptions o;
  CameraOptions camera;
  const GOptionEntry entries[] = {
      {"port", 'p', 0, G_OPTION_ARG_INT, &o.port, "HTTP port (default 8080; 0: any free port)",
       "PORT"},
      {"address", 'a', 0, G_OPTION_ARG_STRING, &o.address,
       "Address to listen on (default 127.0.0.1; another one needs credentials or --no-auth)",
       "ADDRESS"},
      {"credentials-file", 0, 0, G_OPTION_ARG_FILENAME, &o.credentials_file,
       "File whose first line is user:password (otherwise KELM_LIVE_USER and "
       "KELM_LIVE_PASSWORD, when set)",
       "FILE"},
      {"cert", 0, 0, G_OPTION_ARG_FILENAME, &o.cert, "TLS certificate (PEM): serve https://",
       "FILE"},
      {"key", 0, 0, G_OPTION_ARG_FILENAME, &o.key, "TLS private key (PEM)", "FILE"},
      {"no-auth", 0, 0, G_OPTION_ARG_NONE, &o.no_auth,
       "Let --address serve anyone without a password", nullptr},
      {"watchdog", 0, 0, G_OPTION_ARG_INT, &o.watchdog,
       "Remove a viewer that sends nothing for this long (default 5 s)", "SECONDS"},
      {"connect-timeout", 0, 0, G_OPTION_ARG_INT, &o.connect_timeout,
       "Remove a viewer that does not connect within this time (default 15 s)", "SECONDS"},
      {"max-viewers", 0, 0, G_OPTION_ARG_INT, &o.max_viewers,
       "Viewers served at once (default 16; a gateway serves more)", "N"},
      {"janus", 0, 0, G_OPTION_ARG_STRING, &o.janus,
       "Also send the stream as RTP (H.264, payload type 96) to a gateway at HOST:PORT",
       "HOST:PORT"},
      {},
  };
  parse_program_options(
      entries, &camera,
      "Shows the camera in a web browser over WebRTC: open http://127.0.0.1:8080/.\n"
      "WHEP players POST their offer to /whep.\n\n"
      "Without credentials it listens on 127.0.0.1 only. Credentials come from\n"
      "--credentials-file or the environment (KELM_LIVE_USER, KELM_LIVE_PASSWORD),\n"
      "never from the command line; browsers then log in with HTTP Basic, WHEP\n"
      "players send the password as a bearer token. Runs until SIGINT or SIGTERM.",
      &argc, &argv);

  LiveView app;
  app.options = &o;
  {
    g_autoptr(GError) error = nullptr;
    if (!read_credentials_from(o.credentials_file, kUserVariable, kPasswordVariable,
                               &app.credentials, &error))
      usage_error("%s", error->message);
  }
  check_options(o, camera, app.credentials.user != nullptr);

  app.page = g_resources_lookup_data(kPageResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  app.viewers = g_hash_table_new(g_str_hash, g_str_equal);
  app.loop = g_main_loop_new(nullptr, FALSE);
  app.pipeline = make_pipeline(&app, camera);
  g_autoptr(GstBus) bus = gst_element_get_bus(app.pipeline);
  gst_bus_add_watch(bus, on_bus_message, &app);
  if (gst_element_set_state(app.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    g_printerr("%s: the camera stream does not start\n", g_get_prgname());
    return 1;
  }

  SoupServer *server = soup_server_new("server-header", "kelm-live-view ", nullptr);
  if (o.cert) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GTlsCertificate) cert = g_tls_certificate_new_from_files(o.cert, o.key, &error);
    if (!cert) usage_error("cannot use the certificate: %s", error->message);
    soup_server_set_tls_certificate(server, cert);
  }
  soup_server_add_handler(server, "/whep", handle_whep, &app, nullptr);
  soup_server_add_handler(server, "/", handle_page, &app, nullptr);
  {
    g_autoptr(GInetAddress) inet = g_inet_address_new_from_string(o.address);
    if (!inet) usage_error("--address must be a numeric address, not \"%s\"", o.address);
    g_autoptr(GSocketAddress) address = g_inet_socket_address_new(inet, o.port);
    g_autoptr(GError) error = nullptr;
    if (!soup_server_listen(
            server, address,
            o.cert ? SOUP_SERVER_LISTEN_HTTPS : static_cast<SoupServerListenOptions>(0), &error)) {
      g_printerr("%s: cannot listen on %s port %d: %s\n", g_get_prgname(), o.address, o.port,
                 error->message);
      return 1;
    }
  }
  g_unix_signal_add(SIGINT, on_stop_signal, app.loop);
  g_unix_signal_add(SIGTERM, on_stop_signal, app.loop);
  const guint watchdog = g_timeout_add(500, on_watchdog, &app);

  GSList *uris = soup_server_get_uris(server);
  const gint port = uris ? g_uri_get_port(static_cast<GUri *>(uris->data)) : o.port;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  g_autofree gchar *summary = camera_summary(&camera);
  g_autofree gchar *host =
      strchr(o.address, ':') ? g_strdup_printf("[%s]", o.address) : g_strdup(o.address);
  g_print("serving %s://%s:%d/: %s, one stream shared by all viewers\n", o.cert ? "https" : "http",
          host, port, summary);
  if (app.credentials.user)
    g_print("viewers must log in as \"%s\"%s\n", app.credentials.user,
            o.cert ? "" : " (over plain HTTP: give --cert and --key beyond a trusted network)");
  else if (o.no_auth)
    g_printerr("%s: WARNING: --no-auth: anyone who reaches %s port %d can watch the camera\n",
               g_get_prgname(), o.address, port);
  else
    g_print("no credentials given: listening on the loopback address only\n");
  if (o.janus) g_print("sending RTP to the gateway at %s\n", o.janus);

  g_main_loop_run(app.loop);

  g_source_remove(watchdog);
  soup_server_disconnect(server);
  GList *all = g_hash_table_get_values(app.viewers);
  for (GList *l = all; l; l = l->next) remove_viewer(static_cast<Viewer *>(l->data), "stopping");
  g_list_free(all);
  g_object_unref(server);
  gst_element_set_state(app.pipeline, GST_STATE_NULL);
  {
    std::lock_guard<std::mutex> guard(app.key_frames.lock);
    g_print("key frames asked: %" G_GUINT64_FORMAT ", requests coalesced: %" G_GUINT64_FORMAT "\n",
            app.key_frames.asked, app.key_frames.coalesced);
  }
  gst_object_unref(app.tee_sink);
  gst_object_unref(app.tee);
  gst_object_unref(app.pipeline);
  g_hash_table_destroy(app.viewers);
  g_main_loop_unref(app.loop);
  g_bytes_unref(app.page);
  g_print("stopped\n");
  return 0;
}
