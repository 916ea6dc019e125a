/* Access control of kelm-rtsp-server.
 *
 * The server library checks a password only where a request opens the
 * mount point (DESCRIBE, a SETUP without a session); a request that names
 * a session (PLAY, PAUSE, TEARDOWN, GET_PARAMETER, a second SETUP) would
 * pass without one.  Here every request must carry valid credentials: the
 * authenticator's URL check, which the library makes for every request,
 * authenticates it.  A session belongs to the user whose SETUP made it.
 *
 * A wrong password is logged with the peer's address.  After
 * kFreeFailures failures in a row from one address, the answer to each
 * further failure waits (1 s, then twice as long each time, up to 30 s),
 * and a request with credentials that comes from that address meanwhile is
 * refused unchecked, answered at the same time: a client that waits for its
 * answers sees no difference, one that sends many attempts at once gets one
 * of them checked per wait.  The waiting answer is a timer on the client's
 * own main context, so that nobody else waits.
 */
#include "rtsp-access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

namespace {

constexpr const char *kUserField = "kelm.user";
constexpr const char *kSessionUser = "kelm-rtsp-user";
constexpr guint kFreeFailures = 3;
constexpr gint64 kFirstDelay = G_USEC_PER_SEC;
constexpr gint64 kLongestDelay = 30 * G_USEC_PER_SEC;
constexpr gint64 kForgetAfter = 600 * G_USEC_PER_SEC;
constexpr gsize kAddressesKept = 4096;

/* ---- Failed logins by address ------------------------------------------ */

struct Failures {
  guint count = 0;     /* in a row */
  gint64 last = 0;     /* monotonic time of the last one */
  gint64 answer = 0;   /* no answer to this address before (monotonic) */
  guint unchecked = 0; /* refused unchecked since the last log line */
};

/* Answers that wait: sent from the client's own context, dropped when the
 * client closes first. */
struct DelayedAnswer {
  GstRTSPClient *client;
  GstRTSPMessage *message;
  GSource *source;
};

struct Access {
  std::mutex lock;
  std::unordered_map<std::string, Failures> failures;
  std::list<DelayedAnswer *> delayed;
};

Access &access() {
  static Access a;
  return a;
}

using Locker = std::lock_guard<std::mutex>;

/* Called with the lock held: room for one more address. */
void make_room(std::unordered_map<std::string, Failures> &failures, gint64 now) {
  if (failures.size() < kAddressesKept) return;
  for (auto it = failures.begin(); it != failures.end();)
    it = now - it->second.last > kForgetAfter && now >= it->second.answer ? failures.erase(it)
                                                                          : std::next(it);
  if (failures.size() < kAddressesKept) return;
  failures.erase(std::min_element(failures.begin(), failures.end(),
                                  [](auto &a, auto &b) { return a.second.last < b.second.last; }));
}

/* Called with the lock held: a failure from `address`; the time its answer
 * is due (now or later). */
gint64 add_failure(const std::string &address, gint64 now, bool checked) {
  auto &failures = access().failures;
  auto it = failures.find(address);
  if (it == failures.end()) {
    make_room(failures, now);
    it = failures.emplace(address, Failures()).first;
  } else if (now - it->second.last > kForgetAfter) {
    it->second = Failures();
  }
  Failures &f = it->second;
  f.count++;
  f.last = now;
  if (!checked) f.unchecked++;
  if (f.count > kFreeFailures) {
    const guint doublings = MIN(f.count - kFreeFailures - 1, 5u);
    f.answer = MAX(f.answer, now + MIN(kFirstDelay << doublings, kLongestDelay));
  }
  return MAX(f.answer, now);
}

/* ---- Answers ---------------------------------------------------------- */

void free_answer(DelayedAnswer *d) {
  gst_rtsp_message_free(d->message);
  g_source_unref(d->source);
  g_object_unref(d->client);
  delete d;
}

gboolean send_delayed(gpointer data) {
  auto *d = static_cast<DelayedAnswer *>(data);
  {
    Locker locker(access().lock);
    access().delayed.remove(d);
  }
  gst_rtsp_client_send_message(d->client, nullptr, d->message);
  free_answer(d);
  return G_SOURCE_REMOVE;
}

void on_client_closed(GstRTSPClient *client, gpointer) {
  std::list<DelayedAnswer *> dropped;
  {
    Locker locker(access().lock);
    auto &delayed = access().delayed;
    for (auto it = delayed.begin(); it != delayed.end();) {
      if ((*it)->client == client) {
        dropped.push_back(*it);
        it = delayed.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (DelayedAnswer *d : dropped) {
    g_source_destroy(d->source);
    free_answer(d);
  }
}

/* ---- Sessions named by strangers ----------------------------------------
 *
 * The library starts watching a session named in a request before it checks
 * who asks, and when that connection closes it stops the session's media as
 * for a client that vanished without TEARDOWN.  A refused request must not
 * give a stranger that power: the session is let go from its connection
 * again, unless it was made there. */

constexpr const char *kOwnSessions = "kelm-rtsp-own-sessions";

GHashTable *own_sessions(GstRTSPClient *client) {
  auto *own = static_cast<GHashTable *>(g_object_get_data(G_OBJECT(client), kOwnSessions));
  if (!own) {
    own = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    g_object_set_data_full(G_OBJECT(client), kOwnSessions, own,
                           reinterpret_cast<GDestroyNotify>(g_hash_table_unref));
  }
  return own;
}

void let_go_of_foreign_session(GstRTSPContext *ctx) {
  if (!ctx->session || g_hash_table_contains(own_sessions(ctx->client),
                                             gst_rtsp_session_get_sessionid(ctx->session)))
    return;
  gst_rtsp_client_session_filter(
      ctx->client,
      [](GstRTSPClient *, GstRTSPSession *session, gpointer named) {
        return session == named ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
      },
      ctx->session);
}

/* Answers the request 401 with a fresh challenge, at `due` (monotonic). */
void refuse(GstRTSPAuth *auth, GstRTSPContext *ctx, gint64 due) {
  let_go_of_foreign_session(ctx);
  gst_rtsp_message_init_response(ctx->response, GST_RTSP_STS_UNAUTHORIZED,
                                 gst_rtsp_status_as_text(GST_RTSP_STS_UNAUTHORIZED), ctx->request);
  GST_RTSP_AUTH_GET_CLASS(auth)->generate_authenticate_header(auth, ctx);
  const gint64 wait = due - g_get_monotonic_time();
  GSource *current = g_main_current_source();
  if (wait <= 0 || !current) {
    gst_rtsp_client_send_message(ctx->client, ctx->session, ctx->response);
    return;
  }
  auto *d = new DelayedAnswer();
  d->client = GST_RTSP_CLIENT(g_object_ref(ctx->client));
  gst_rtsp_message_copy(ctx->response, &d->message);
  gst_rtsp_message_unset(ctx->response);
  d->source = g_timeout_source_new(guint((wait + 999) / 1000));
  g_source_set_callback(d->source, send_delayed, d, nullptr);
  {
    Locker locker(access().lock);
    access().delayed.push_back(d);
  }
  /* The context that dispatches this request: the client's. */
  g_source_attach(d->source, g_source_get_context(current));
}

/* The user named in an Authorization header, printable and short. */
std::string claimed_user(const char *authorization) {
  const char *start = strstr(authorization, "username=\"");
  if (!start) return "?";
  start += strlen("username=\"");
  const char *end = strchr(start, '"');
  std::string name(start, end ? size_t(end - start) : strlen(start));
  if (name.size() > 64) name = name.substr(0, 64) + "...";
  for (char &c : name)
    if (!g_ascii_isprint(c)) c = '?';
  return name;
}

const char *peer(GstRTSPContext *ctx) {
  return gst_rtsp_connection_get_ip(gst_rtsp_client_get_connection(ctx->client));
}

/* ---- Sessions and their users ------------------------------------------ */

const char *token_user(GstRTSPContext *ctx) {
  const char *user =
      ctx && ctx->token ? gst_rtsp_token_get_string(ctx->token, kUserField) : nullptr;
  return user ? user : "";
}

void on_new_session(GstRTSPClient *client, GstRTSPSession *session, gpointer) {
  g_hash_table_add(own_sessions(client), g_strdup(gst_rtsp_session_get_sessionid(session)));
  g_object_set_data_full(G_OBJECT(session), kSessionUser,
                         g_strdup(token_user(gst_rtsp_context_get_current())), g_free);
}

/* An authenticated request that names a session of another user is
 * answered as one naming no session at all. */
gboolean check_session_user(GstRTSPContext *ctx) {
  if (!ctx->session) return TRUE;
  const char *owner =
      static_cast<const char *>(g_object_get_data(G_OBJECT(ctx->session), kSessionUser));
  if (!owner || g_str_equal(owner, token_user(ctx))) return TRUE;
  g_print("client %s: user \"%s\" refused a session of another user\n", peer(ctx), token_user(ctx));
  let_go_of_foreign_session(ctx);
  gst_rtsp_message_init_response(ctx->response, GST_RTSP_STS_SESSION_NOT_FOUND,
                                 gst_rtsp_status_as_text(GST_RTSP_STS_SESSION_NOT_FOUND),
                                 ctx->request);
  gst_rtsp_client_send_message(ctx->client, nullptr, ctx->response);
  return FALSE;
}

/* ---- The authenticator ------------------------------------------------- */

struct AccessAuth {
  GstRTSPAuth parent;
};
struct AccessAuthClass {
  GstRTSPAuthClass parent_class;
};

GType access_auth_get_type();
G_DEFINE_TYPE(AccessAuth, access_auth, GST_TYPE_RTSP_AUTH)

/* Every request, before the library looks at what it asks. */
gboolean authenticate_request(GstRTSPAuth *auth, GstRTSPContext *ctx) {
  const std::string address = peer(ctx);
  gchar *authorization = nullptr;
  const gboolean answered = gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION,
                                                        &authorization, 0) == GST_RTSP_OK;
  const gint64 now = g_get_monotonic_time();

  if (answered) {
    gint64 due = 0;
    {
      Locker locker(access().lock);
      auto it = access().failures.find(address);
      if (it != access().failures.end() && now < it->second.answer)
        due = add_failure(address, now, false);
    }
    if (due) {
      refuse(auth, ctx, due);
      return FALSE;
    }
  }

  if (!ctx->token) GST_RTSP_AUTH_CLASS(access_auth_parent_class)->authenticate(auth, ctx);
  if (ctx->token) {
    if (answered) {
      Locker locker(access().lock);
      access().failures.erase(address);
    }
    return TRUE;
  }
  if (!answered) {
    /* The first step of Digest: the challenge. */
    refuse(auth, ctx, now);
    return FALSE;
  }

  gint64 due;
  guint count, unchecked;
  {
    Locker locker(access().lock);
    due = add_failure(address, now, true);
    Failures &f = access().failures[address];
    count = f.count;
    unchecked = f.unchecked;
    f.unchecked = 0;
  }
  g_autofree gchar *refused =
      unchecked ? g_strdup_printf(", %u more refused unchecked", unchecked) : g_strdup("");
  g_autofree gchar *wait =
      due > now ? g_strdup_printf("; answers to it wait %.0f s", double(due - now) / G_USEC_PER_SEC)
                : g_strdup("");
  g_print("login failed from %s: user \"%s\" (%u in a row%s%s)\n", address.c_str(),
          claimed_user(authorization).c_str(), count, refused, wait);
  refuse(auth, ctx, due);
  return FALSE;
}

gboolean access_auth_check(GstRTSPAuth *auth, GstRTSPContext *ctx, const gchar *check) {
  if (g_str_equal(check, GST_RTSP_AUTH_CHECK_URL)) {
    g_autoptr(GstRTSPToken) fallback = gst_rtsp_auth_get_default_token(auth);
    /* Without users everyone has the default token. */
    if (!fallback && !authenticate_request(auth, ctx)) return FALSE;
    if (!check_session_user(ctx)) return FALSE;
  }
  return GST_RTSP_AUTH_CLASS(access_auth_parent_class)->check(auth, ctx, check);
}

void access_auth_class_init(AccessAuthClass *klass) {
  GST_RTSP_AUTH_CLASS(klass)->check = access_auth_check;
}

void access_auth_init(AccessAuth *) {}

} /* namespace */

User::~User() { std::fill(password.begin(), password.end(), '\0'); }

gboolean read_credentials_file(const char *path, Users *out, GError **error) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(e), "cannot open %s: %s", path,
                g_strerror(e));
    return FALSE;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)))
    g_printerr("%s: warning: %s can be read by other users (chmod 600 it)\n", g_get_prgname(),
               path);
  std::string contents(kCredentialsFileLimit + 1, '\0');
  gsize length = 0;
  while (length < contents.size()) {
    const ssize_t n = read(fd, &contents[length], contents.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(e), "cannot read %s: %s", path,
                  g_strerror(e));
      return FALSE;
    }
    if (n == 0) break;
    length += gsize(n);
  }
  close(fd);
  auto wipe = [&contents] { std::fill(contents.begin(), contents.end(), '\0'); };
  if (length > kCredentialsFileLimit) {
    wipe();
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                "%s is longer than %" G_GSIZE_FORMAT " KiB: not a credentials file", path,
                kCredentialsFileLimit / 1024);
    return FALSE;
  }
  contents.resize(length);
  if (contents.find('\0') != std::string::npos) {
    wipe();
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                "%s holds a NUL byte: not a credentials file", path);
    return FALSE;
  }

  Users users;
  guint number = 0;
  for (size_t start = 0; start < contents.size(); ++number) {
    size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    g_autofree gchar *line = g_strndup(contents.data() + start, end - start);
    start = end + 1;
    g_strstrip(line);
    if (*line == '\0' || *line == '#') continue;
    const char *colon = strchr(line, ':');
    const bool shaped = colon && colon != line && colon[1] != '\0';
    std::string name = shaped ? std::string(line, size_t(colon - line)) : std::string();
    const bool again = shaped && std::any_of(users.begin(), users.end(),
                                             [&](const User &u) { return u.name == name; });
    if (shaped && !again) {
      users.emplace_back();
      users.back().name = name;
      users.back().password = colon + 1;
    }
    memset(line, 0, strlen(line));
    if (!shaped || again) {
      wipe();
      g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                  again ? "%s: line %u names user \"%s\" a second time"
                        : "%s: line %u is not \"user:password\"",
                  path, number + 1, name.c_str());
      return FALSE;
    }
  }
  wipe();
  if (users.empty()) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "%s holds no line \"user:password\"",
                path);
    return FALSE;
  }
  *out = std::move(users);
  return TRUE;
}

GstRTSPAuth *access_auth_new(const Users &users) {
  GstRTSPAuth *auth = GST_RTSP_AUTH(g_object_new(access_auth_get_type(), nullptr));
  if (users.empty()) {
    g_autoptr(GstRTSPToken) token =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kViewerRole, nullptr);
    gst_rtsp_auth_set_default_token(auth, token);
    return auth;
  }
  gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
  for (const User &u : users) {
    g_autoptr(GstRTSPToken) token =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kViewerRole,
                           kUserField, G_TYPE_STRING, u.name.c_str(), nullptr);
    gst_rtsp_auth_add_digest(auth, u.name.c_str(), u.password.c_str(), token);
  }
  return auth;
}

void access_watch_client(GstRTSPClient *client) {
  g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), nullptr);
  g_signal_connect(client, "closed", G_CALLBACK(on_client_closed), nullptr);
}

void access_shutdown() {
  std::list<DelayedAnswer *> dropped;
  {
    Locker locker(access().lock);
    dropped.swap(access().delayed);
  }
  for (DelayedAnswer *d : dropped) {
    g_source_destroy(d->source);
    free_answer(d);
  }
}
