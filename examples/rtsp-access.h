/* Access control of kelm-rtsp-server: the users and their passwords, an
 * authenticator that asks every request for them, keeps each session to
 * the user who made it, and answers an address that keeps failing ever
 * later. */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <string>
#include <vector>

struct User {
  std::string name;
  std::string password;

  ~User();
};
using Users = std::vector<User>;

/* The largest credentials file read; anything longer is refused unread. */
constexpr gsize kCredentialsFileLimit = 64 * 1024;

/* Reads one "user:password" per line (empty lines and "#" comments
 * skipped) from `path`, which may be a pipe; FALSE with a message for the
 * user when the file is too long, holds a NUL byte, a line of another
 * shape, a user twice, or no user. */
gboolean read_credentials_file(const char *path, Users *out, GError **error);

/* The role that may open the mount point. */
constexpr const char *kViewerRole = "viewer";

/* An authenticator for `users` (Digest), or, with none, one that gives
 * every client the viewer role (TLS without passwords).  Its token carries
 * the user's name. */
GstRTSPAuth *access_auth_new(const Users &users);

/* Keeps `client`'s sessions to the user who made them: a request naming a
 * session of another user is answered 454 (Session Not Found), as for a
 * session that does not exist. */
void access_watch_client(GstRTSPClient *client);

/* Answers still delayed are dropped (their clients are being closed). */
void access_shutdown();
