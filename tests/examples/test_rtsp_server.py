#!/usr/bin/python3
"""kelm-rtsp-server through real clients: ffmpeg over TCP and rtspsrc with
Debian's decoders, one and eight at a time, H.264 and H.265, one stream
shared or one per client; connect/leave cycles; digest authentication;
rtsps; the options it refuses."""
import hashlib
import os
import time
import re
import signal
import socket
import subprocess

from programs import (PROGRAM, WAIT, ProgramTest, RtspClient, ffmpeg_decode, ffmpeg_result,
                      main, program_env)

FRAMES = 15           # pictures every client must decode
SIZE = (320, 240)
USER, PASSWORD = "viewer", "s3cret pass"


class ServerTest(ProgramTest):
    def start_server(self, *args, env=None):
        server = self.start([PROGRAM, "--port", "0", "--width", SIZE[0], "--height", SIZE[1],
                             *args], env=env)
        return server, server.expect(r"^serving (rtsps?://\S+): ").group(1)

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


def address(url):
    host, port = re.match(r"rtsps?://([^:/]+):(\d+)", url).groups()
    return host, int(port)


def rtsp_request(url, method, headers=None, sock=None):
    """One RTSP request on a plain connection: (status, headers, body)."""
    own = sock is None
    sock = sock or socket.create_connection(address(url), timeout=WAIT)
    try:
        rtsp_request.cseq = getattr(rtsp_request, "cseq", 0) + 1
        lines = [f"{method} {url} RTSP/1.0", f"CSeq: {rtsp_request.cseq}"]
        lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        head = head.decode()
        status = int(head.split()[1])
        fields = dict(line.split(": ", 1) for line in head.split("\r\n")[1:] if ": " in line)
        length = int(fields.get("Content-Length", 0))
        while len(body) < length:
            body += sock.recv(4096)
        return status, fields, body.decode()
    finally:
        if own:
            sock.close()


def digest(url, method, challenge, user, password):
    realm = re.search(r'realm="([^"]*)"', challenge).group(1)
    nonce = re.search(r'nonce="([^"]*)"', challenge).group(1)

    def md5(text):
        return hashlib.md5(text.encode()).hexdigest()
    response = md5(f"{md5(f'{user}:{realm}:{password}')}:{nonce}:{md5(f'{method}:{url}')}")
    return (f'Digest username="{user}", realm="{realm}", nonce="{nonce}", uri="{url}",'
            f' response="{response}"')


class Access(ServerTest):
    def credentials_file(self, text):
        path = os.path.join(self.tmp, "credentials")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)
        return path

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
                    with socket.create_connection(address(url), timeout=WAIT) as sock:
                        status, fields, body = rtsp_request(url, "DESCRIBE", sock=sock)
                        self.assertEqual(status, 401, "no credentials")
                        self.assertNotIn("m=video", body)
                        challenge = fields.get("WWW-Authenticate", "")
                        self.assertTrue(challenge.startswith("Digest "), challenge)
                        status, _, body = rtsp_request(url, "DESCRIBE", {
                            "Authorization": digest(url, "DESCRIBE", challenge, user, password)},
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

    def test_rtsps(self):
        cert, key = (os.path.join(self.tmp, name) for name in ("cert.pem", "key.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=WAIT)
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
        for name, (args, env, message) in refused.items():
            with self.subTest(name):
                program = self.start([PROGRAM, "--port", "0", *args], env=program_env(**env))
                self.assertClean(program, program.finish(), 2)
                self.assertIn(message, "".join(program.stderr))
                self.assertEqual(program.stdout, [], "it must not start serving")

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
