#!/usr/bin/python3
"""kelm-rtsp-server through real clients: ffmpeg over TCP and rtspsrc with
Debian's decoders, one and eight at a time, H.264 and H.265, one stream
shared or one per client; connect/leave cycles; digest authentication;
rtsps; the options it refuses."""
import os
import time
import re
import signal
import subprocess
import threading

from programs import (PROGRAM, WAIT, ProgramTest, RtspClient, client_env, ffmpeg_decode,
                      ffmpeg_result, main, program_env)
from rtsp_wire import Connection, Viewer, digest_answer

FRAMES = 15           # pictures every client must decode
SIZE = (320, 240)
USER, PASSWORD = "viewer", "s3cret pass"


class ServerTest(ProgramTest):
    def start_server(self, *args, env=None):
        server = self.start([PROGRAM, "--port", "0", "--width", SIZE[0], "--height", SIZE[1],
                             *args], env=env)
        return server, server.expect(r"^serving (rtsps?://\S+): ").group(1)

    def credentials_file(self, text, name="credentials"):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)
        return path

    def certificate(self, name):
        """A throw-away certificate and its key: (cert, key)."""
        cert, key = (os.path.join(self.tmp, f"{name}-{part}.pem") for part in ("cert", "key"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=WAIT)
        return cert, key

    def stop_server(self, server, sig=signal.SIGTERM):
        self.assertClean(server, server.stop(sig))
        self.assertIn("stopped\n", server.stdout)

    def assertDecodes(self, clients, what, server=None):
        for i, client in enumerate(clients):
            ok = client.wait_frames(FRAMES)
            self.assertTrue(ok, f"{what}, client {i}: {client.frames} pictures,"
                                f" {getattr(client, 'error', '')}\n{server.output() if server else ''}")
            self.assertEqual(client.size, SIZE, f"{what}, client {i}")

    def assertFfmpegDecodes(self, procs, what, server=None):
        for i, proc in enumerate(procs):
            status, frames, size, err = ffmpeg_result(proc)
            self.assertEqual((status, frames, size), (0, FRAMES, "%dx%d" % SIZE),
                             f"{what}, ffmpeg client {i}: {err}\n{server.output() if server else ''}")


class Clients(ServerTest):
    ROWS = [(codec, mode, n) for codec in ("h264", "h265") for mode in ("shared", "per-client")
            for n in (1, 8)]

    def test_clients_decode(self):
        for codec, mode, n in self.ROWS:
            what = f"{codec} {mode} {n} clients"
            with self.subTest(what):
                args = ["--codec", codec] + (["--per-client"] if mode == "per-client" else [])
                server, url = self.start_server(*args)
                procs = [ffmpeg_decode(url, FRAMES) for _ in range(n)]
                self.assertFfmpegDecodes(procs, what, server)
                # One stream per client: the camera gives eight streams at most,
                # so the next clients wait until these are gone.
                for _ in range(n):
                    server.expect(r"^client \S+ left")
                clients = [RtspClient(url, codec).start() for _ in range(n)]
                try:
                    self.assertDecodes(clients, what, server)
                finally:
                    for client in clients:
                        client.stop()
                self.stop_server(server)


def count_open(pid):
    return (len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task")))


class Cycles(ServerTest):
    CYCLES = 30

    def cycle(self, url):
        client = RtspClient(url, "h264", protocols="tcp").start()
        try:
            self.assertTrue(client.wait_frames(1), getattr(client, "error", ""))
        finally:
            client.stop()

    def settled(self, server, baseline=None):
        """Descriptors and threads once the server has let go of the last
        client: pooled threads take a moment to end.  Without a baseline,
        the first counts that hold for half a second."""
        deadline = time.monotonic() + WAIT
        last = None
        while True:
            now = count_open(server.proc.pid)
            if baseline and now[0] <= baseline[0] and now[1] <= baseline[1]:
                return now
            if not baseline and now == last:
                return now
            if time.monotonic() > deadline:
                return now
            last = now
            time.sleep(0.5)

    def test_connect_leave_cycles_leak_nothing(self):
        for mode in ("shared", "per-client"):
            with self.subTest(mode):
                server, url = self.start_server(*(["--per-client"] if mode == "per-client" else []))
                for _ in range(3):
                    self.cycle(url)
                baseline = self.settled(server)
                for _ in range(self.CYCLES):
                    self.cycle(url)
                after = self.settled(server, baseline)
                print(f"{mode}: descriptors, threads before {baseline}, after {self.CYCLES} cycles {after}")
                self.assertLessEqual(after[0], baseline[0], "descriptors (before, after)")
                self.assertLessEqual(after[1], baseline[1], "threads")
                self.stop_server(server)


def first_picture(url, timeout=WAIT):
    """ffmpeg's first decoded picture from url: (key, seconds after the
    start of what it received, "WxH"), its stderr."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-rtsp_transport", "tcp",
                          "-i", url, "-frames:v", "1", "-vf", "showinfo", "-f", "null", "-"],
                         capture_output=True, text=True, timeout=timeout, env=client_env())
    m = re.search(r"\] n: *0 .*?pts_time:(\S+) .*? s:(\d+x\d+) .*?iskey:(\d)", out.stderr)
    return (m and (m.group(3) == "1", float(m.group(1)), m.group(2))), out.stderr


class Join(ServerTest):
    """A viewer that joins a running shared stream gets a key frame asked for
    at its PLAY rather than the camera's next one.  Judged in the camera's
    own time (RTP time stamps), each viewer joining right after a key frame
    of the camera's own: the key frame it gets must come before the camera's
    next one would, and carry the parameter sets."""
    FPS = 30
    CLIENTS = ("wire", "ffmpeg")

    def natural_key(self, watcher, interval):
        """The next key frame of the camera's own that the watcher sees: a
        whole interval after the one before."""
        last = []

        def natural(frame):
            if not frame.key("h264"):
                return False
            whole = bool(last) and frame.ts - last[0] >= (interval - 0.5) * 90000 // self.FPS
            last[:] = [frame.ts]
            return whole
        return watcher.frames(natural, timeout=2 * WAIT + interval / self.FPS)[-1]

    def test_first_picture_is_a_key_frame_asked_for(self):
        for interval in (30, 300):
            server, url = self.start_server("--framerate", self.FPS, "--keyframe-interval", interval)
            frame_ticks = 90000 // self.FPS
            with Viewer(url) as watcher:
                self.assertEqual(watcher.setup().status, 200)
                self.assertEqual(watcher.play().status, 200)
                for client in self.CLIENTS:
                    with self.subTest(interval=interval, client=client):
                        if client == "wire":
                            joiner = Viewer(url)
                            self.assertEqual(joiner.setup().status, 200)
                        natural = self.natural_key(watcher, interval)
                        if client == "wire":
                            with joiner:
                                self.assertEqual(joiner.play().status, 200)
                                frames = joiner.frames(lambda f: f.key("h264"))
                            key = frames[-1]
                            self.assertTrue(key.parameter_sets("h264"), key.types)
                            self.assertGreaterEqual(key.ts, joiner.play_rtptime)
                            self.assertLess(key.ts - natural.ts, (interval - 0.5) * frame_ticks,
                                            f"{len(frames) - 1} pictures before the key frame")
                        else:
                            picture, log = first_picture(url)
                            self.assertIsNotNone(picture, log)
                            key, seconds, size = picture
                            self.assertTrue(key, log)
                            self.assertEqual(size, "%dx%d" % SIZE)
                            self.assertLess(seconds, interval / self.FPS / 2, log)
            self.stop_server(server)

    def test_joins_at_once_share_a_key_frame(self):
        """Eight viewers that start together get their pictures from one key
        frame or two, not eight: the camera, at five frames a second, has a
        frame time of 200 ms for the requests to come together in."""
        server, url = self.start_server("--framerate", 5, "--keyframe-interval", 300)
        with Viewer(url) as watcher:
            self.assertEqual(watcher.setup().status, 200)
            self.assertEqual(watcher.play().status, 200)
            watcher.frames(lambda f: f.key("h264"))
            joiners = [Viewer(url) for _ in range(8)]
            try:
                for j in joiners:
                    self.assertEqual(j.setup().status, 200)
                for j in joiners:
                    j.send("PLAY", headers={"Session": j.session, "Range": "npt=0-"})
                for j in joiners:
                    self.assertEqual(j.answer().status, 200)
                keys = {j.frames(lambda f: f.key("h264"))[-1].ts for j in joiners}
            finally:
                for j in joiners:
                    j.close()
            self.assertLessEqual(len(keys), 2, sorted(keys))
        self.stop_server(server)


class Reconnects(ServerTest):
    """A viewer that comes as the one before leaves is served (the shared
    media is being unprepared then): 40 in a row with no gap and with 10 ms,
    each leaving after PLAY or as rtspsrc does, and 40 with no gap leaving
    after DESCRIBE only, where the next one's lookup of the media races with
    its unpreparing most closely."""
    COUNT = 40

    def visit(self, url, how):
        if how == "rtspsrc":
            client = RtspClient(url, "h264", protocols="tcp").start()
            try:
                return "decoded" if client.wait_frames(1) else getattr(client, "error", "")
            finally:
                client.stop()
        with Viewer(url) as v:
            if how == "describe":
                return v.request("DESCRIBE", headers={"Accept": "application/sdp"}).status
            r = v.setup()
            if r.status != 200:
                return r.status
            r = v.play()
            if r.status == 200:
                v.frames(lambda f: True)
            return r.status

    def test_quick_reconnects_are_served(self):
        server, url = self.start_server()
        for how, ok in (("describe", 200), ("play", 200), ("rtspsrc", "decoded")):
            for gap in (0, 0.01) if how != "describe" else (0,):
                with self.subTest(how=how, gap=gap):
                    results = []
                    for _ in range(self.COUNT if how != "rtspsrc" else self.COUNT // 2):
                        results.append(self.visit(url, how))
                        time.sleep(gap)
                    self.assertEqual([r for r in results if r != ok], [])
        # Stopped while one viewer watches and others keep coming and
        # going: each is closed on its own thread, as its requests are read.
        stopping = threading.Event()

        def come_and_go():
            while not stopping.is_set():
                try:
                    self.visit(url, "describe")
                except (OSError, ValueError):
                    pass
        with Viewer(url) as watcher:
            self.assertEqual(watcher.setup().status, 200)
            self.assertEqual(watcher.play().status, 200)
            visitors = [threading.Thread(target=come_and_go) for _ in range(2)]
            for v in visitors:
                v.start()
            try:
                time.sleep(0.2)
                self.stop_server(server)
            finally:
                stopping.set()
                for v in visitors:
                    v.join()


def rtsp_request(url, method, headers=None, sock=None):
    """One request on a connection of its own, or on `sock`: (status, headers, body)."""
    c = sock or Connection(url)
    try:
        r = c.request(method, headers=headers)
        return r.status, r.headers, r.body
    finally:
        if not sock:
            c.close()


class Access(ServerTest):
    def test_digest_authentication(self):
        sources = {
            "environment": ([], program_env(KELM_RTSP_USER=USER, KELM_RTSP_PASSWORD=PASSWORD)),
            "file": (["--credentials-file",
                      self.credentials_file(f"# camera viewer\n{USER}:{PASSWORD}\n")], None),
        }
        for source, (args, env) in sources.items():
            with self.subTest(source):
                server, url = self.start_server(*args, env=env)
                server.expect(f'log in as "{USER}"')
                for name, user, password, expected in [
                        ("wrong password", USER, "wrong", 401),
                        ("wrong user", "intruder", PASSWORD, 401),
                        ("right ones", USER, PASSWORD, 200)]:
                    # The challenge holds for the connection it was given on.
                    with Connection(url) as sock:
                        status, fields, body = rtsp_request(url, "DESCRIBE", sock=sock)
                        self.assertEqual(status, 401, "no credentials")
                        self.assertNotIn("m=video", body)
                        challenge = fields.get("WWW-Authenticate", "")
                        self.assertTrue(challenge.startswith("Digest "), challenge)
                        status, _, body = rtsp_request(url, "DESCRIBE", {
                            "Authorization": digest_answer(url, "DESCRIBE", challenge, user, password)},
                            sock=sock)
                    self.assertEqual(status, expected, name)
                    self.assertEqual("m=video" in body, expected == 200, name)
                for name, user, password in [("none", "", ""), ("wrong password", USER, "wrong"),
                                             ("wrong user", "intruder", PASSWORD)]:
                    login = f"{user}:{password}@" if user else ""
                    status, frames, _, err = ffmpeg_result(
                        ffmpeg_decode(url.replace("rtsp://", f"rtsp://{login}"), FRAMES))
                    self.assertNotEqual(status, 0, name)
                    self.assertEqual(frames, 0, name)
                    self.assertIn("401", err, name)
                login = f"{USER}:{PASSWORD.replace(' ', '%20')}@"
                self.assertFfmpegDecodes(
                    [ffmpeg_decode(url.replace("rtsp://", f"rtsp://{login}"), FRAMES)], source)
                client = RtspClient(url, "h264", user_id=USER, user_pw=PASSWORD).start()
                try:
                    self.assertDecodes([client], source)
                    # Stopped while a client watches.
                    self.stop_server(server, signal.SIGINT)
                finally:
                    client.stop()

    def test_sessions_keep_to_their_users(self):
        """A request that names another client's session is refused, whatever
        it asks: without credentials 401, as another user 454 (as for a
        session that does not exist).  The owner's stream goes on after the
        stranger has left, and the owner still ends it."""
        path = self.credentials_file(f"{USER}:{PASSWORD}\nother:other pass\n")
        server, url = self.start_server("--credentials-file", path)
        server.expect("one of 2 users")
        strangers = {"no credentials": ({}, 401),
                     "other user": ({"user": "other", "password": "other pass"}, 454)}
        with Viewer(url, user=USER, password=PASSWORD) as owner:
            self.assertEqual(owner.setup().status, 200)
            self.assertEqual(owner.play().status, 200)
            owner.frames(lambda f: True)
            for stranger, (login, expected) in strangers.items():
                for method in ("SETUP", "PLAY", "PAUSE", "TEARDOWN", "GET_PARAMETER", "OPTIONS",
                               "DESCRIBE"):
                    with self.subTest(stranger=stranger, method=method):
                        headers = {"Session": owner.session}
                        if method == "SETUP":
                            headers["Transport"] = "RTP/AVP/TCP;unicast;interleaved=2-3"
                        with Viewer(url, **login) as s:
                            r = s.authorized(method, owner.track if method == "SETUP" else None,
                                             headers)
                        self.assertEqual(r.status, expected, r)
                        server.expect(r"^client \S+ left")
                        # A second's pictures after the stranger's leaving.
                        owner.frames(lambda f, n=[0]: (n.__setitem__(0, n[0] + 1), n[0] > 30)[1])
            self.assertEqual(owner.teardown().status, 200)
        self.stop_server(server)

    def test_failed_logins_logged_and_slowed(self):
        """Failed logins are logged with the peer's address.  After three in a
        row from one address the answer to the next waits a second, and an
        attempt sent meanwhile is refused unchecked, the right password too;
        another address is served at once; once the answer came, the right
        password is accepted."""
        server, url = self.start_server(
            "--credentials-file", self.credentials_file(f"{USER}:{PASSWORD}\n"))
        with Connection(url) as c:
            challenge = c.request("OPTIONS").headers["WWW-Authenticate"]

            def attempt(password):
                return {"Authorization": digest_answer(url, "OPTIONS", challenge, USER, password)}
            for n in (1, 2, 3):
                self.assertEqual(c.request("OPTIONS", headers=attempt("wrong")).status, 401)
                server.expect(rf'^login failed from 127\.0\.0\.1: user "{USER}" \({n} in a row\)$')
            sent = time.monotonic()
            c.send("OPTIONS", headers=attempt("wrong"))
            c.send("OPTIONS", headers=attempt(PASSWORD))
            with Viewer(url, user=USER, password=PASSWORD, source="127.0.0.2") as other:
                self.assertEqual(other.authorized("OPTIONS").status, 200)
                served = time.monotonic()
            fourth, fifth = c.answer(), c.answer()
            self.assertEqual((fourth.status, fifth.status), (401, 401))
            self.assertGreaterEqual(fourth.at - sent, 1.0)
            self.assertLess(served, fourth.at, "the other address waited")
            server.expect(rf'^login failed from 127\.0\.0\.1: user "{USER}" \(4 in a row;'
                          r" answers to it wait 1 s\)$")
            challenge = fifth.headers["WWW-Authenticate"]
            self.assertEqual(c.request("OPTIONS", headers=attempt(PASSWORD)).status, 200)
        self.stop_server(server)
        self.assertNotIn("127.0.0.2", "".join(l for l in server.stdout if "login failed" in l))

    def test_rtsps(self):
        cert, key = self.certificate("server")
        # LeakSanitizer's own tracer crashes (signal 11) at the exit of a
        # process that streamed over GnuTLS; the address and undefined
        # behaviour checks stay on.
        server, url = self.start_server(
            "--cert", cert, "--key", key, "--credentials-file",
            self.credentials_file(f"{USER}:{PASSWORD}\n"), env=program_env(leak_check=False))
        self.assertTrue(url.startswith("rtsps://"), url)
        login = f"{USER}:{PASSWORD.replace(' ', '%20')}@"
        self.assertFfmpegDecodes(
            [ffmpeg_decode(url.replace("rtsps://", f"rtsps://{login}"), FRAMES)], "ffmpeg rtsps")
        # The throw-away certificate is signed by nobody: accept it as it is.
        client = RtspClient(url, "h264", user_id=USER, user_pw=PASSWORD,
                            tls_validation_flags=0).start()
        try:
            self.assertDecodes([client], "rtspsrc rtsps")
        finally:
            client.stop()
        status, frames, _, _ = ffmpeg_result(ffmpeg_decode(
            url.replace("rtsps://", f"rtsp://{login}"), FRAMES, timeout=5))
        self.assertEqual(frames, 0, "plain RTSP to the TLS port")
        self.stop_server(server)


class Options(ServerTest):
    def test_loopback_without_credentials(self):
        for args, prefix in [([], "rtsp://127.0.0.1:"), (["--address", "::1"], "rtsp://[::1]:")]:
            with self.subTest(prefix):
                server, url = self.start_server(*args)
                self.assertTrue(url.startswith(prefix), url)
                server.expect("loopback address only")
                self.stop_server(server, signal.SIGINT)

    def test_no_auth_warns(self):
        server, url = self.start_server("--address", "0.0.0.0", "--no-auth")
        self.stop_server(server)
        self.assertRegex("".join(server.stderr), r"WARNING: --no-auth: anyone")

    def test_refused(self):
        refused = {
            "address without credentials": (["--address", "0.0.0.0"], {}, "give credentials"),
            "host name without credentials": (["--address", "localhost"], {}, "give credentials"),
            "unknown option": (["--frame-rate", "30"], {}, "Unknown option"),
            "codec": (["--codec", "vp8"], {}, "--codec must be"),
            "port": (["--port", "70000"], {}, "--port must lie"),
            "odd width": (["--width", "641"], {}, "must be even"),
            "width not a number": (["--width", "wide"], {}, "Cannot parse integer"),
            "cert without key": (["--cert", "/nonexistent.pem"], {}, "go together"),
            "unreadable certificate": (["--cert", "/nonexistent.pem", "--key", "/nonexistent.pem"],
                                       {}, "cannot use the certificate"),
            "missing credentials file": (["--credentials-file", "/nonexistent"], {},
                                         "/nonexistent"),
            "user without password": ([], {"KELM_RTSP_USER": USER}, "must be set together"),
            "no-auth with credentials": (["--no-auth"], {"KELM_RTSP_USER": USER,
                                                         "KELM_RTSP_PASSWORD": PASSWORD},
                                         "exclude each other"),
            "leftover argument": (["rtsp://x"], {}, "unexpected argument"),
        }
        self.assertRefused(refused, 2)

    def assertRefused(self, refused, status, leak_check=True):
        for name, (args, env, message) in refused.items():
            with self.subTest(name):
                program = self.start([PROGRAM, "--port", "0", *args],
                                     env=program_env(leak_check=leak_check, **env))
                self.assertClean(program, program.finish(), status)
                self.assertIn(message, "".join(program.stderr))
                self.assertEqual(program.stdout, [], "it must not start serving")

    def test_refused_files(self):
        """Credentials files that are none, a certificate with another's key."""
        huge = self.credentials_file(f"{USER}:{'x' * 65536}\n", "huge")
        cert, key = self.certificate("one")
        _, other_key = self.certificate("two")
        refused = {
            "endless credentials file": (["--credentials-file", "/dev/zero"], {},
                                         "longer than 64 KiB"),
            "huge credentials file": (["--credentials-file", huge], {}, "longer than 64 KiB"),
            "NUL byte": (["--credentials-file", self.credentials_file("a:b\0c\n", "nul")], {},
                         "holds a NUL byte"),
            "line of another shape": (["--credentials-file",
                                       self.credentials_file(f"{USER}:{PASSWORD}\nnobody\n", "shape")],
                                      {}, 'line 2 is not "user:password"'),
            "user twice": (["--credentials-file",
                            self.credentials_file(f"{USER}:a\n# again\n{USER}:b\n", "twice")], {},
                           f'line 3 names user "{USER}" a second time'),
        }
        self.assertRefused(refused, 2)
        # LeakSanitizer's tracer crashes at the exit of a process that made
        # a TLS handshake (see test_rtsps).
        self.assertRefused({"certificate with another key": (
            ["--cert", cert, "--key", other_key], {}, "do not work together")}, 2, leak_check=False)

    def test_refused_by_the_camera(self):
        """Settings the camera does not give stop the server before it says
        it serves."""
        self.assertRefused({
            "size": (["--width", "4000", "--height", "3000"], {},
                     "cannot serve H.264 4000x3000 from channel 1"),
            "channel": (["--channel", "99"], {}, "channel 99 does not exist"),
        }, 1)

    def test_port_in_use(self):
        server, url = self.start_server()
        port = url.split(":")[2].split("/")[0]
        second = self.start([PROGRAM, "--port", port])
        self.assertClean(second, second.finish(), 1)
        self.assertIn(f"cannot listen on 127.0.0.1 port {port}", "".join(second.stderr))
        self.stop_server(server)

    def test_help(self):
        program = self.start([PROGRAM, "--help"])
        self.assertClean(program, program.finish())
        self.assertIn("--credentials-file", "".join(program.stdout))


if __name__ == "__main__":
    main()
