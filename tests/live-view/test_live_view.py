#!/usr/bin/python3
"""kelm-live-view played by Debian's headless Chromium: the page's own
getStats() figures (frames decoded over a later 5 s window, the picture
size, the time to the first picture), four browsers on one camera stream,
closed browsers noticed and their threads and descriptors given back,
access with and without credentials, and the WHEP resource's HTTP
behaviour.  A first picture at all proves the key-frame request: the
camera's own key frames are 30 s apart."""
import base64
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from programs import PROGRAM, WAIT, ProgramTest, main, program_env  # noqa: E402
from browser import Chromium  # noqa: E402

USER, PASSWORD = "viewer", "s3cret pass"
KEY_FRAMES_APART = ["--framerate", "30", "--keyframe-interval", "900"]
MIN_FRAMES = 120  # in 5 s at 30 fps


def http(method, url, body=None, headers=None):
    """(status, headers, body) of one request (a certificate of the test's
    own is taken as it is)."""
    request = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    context = ssl._create_unverified_context() if url.startswith("https:") else None
    try:
        with urllib.request.urlopen(request, timeout=WAIT, context=context) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def resources(pid):
    """Threads and open descriptors of a process."""
    return (len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd")))


class LiveViewTest(ProgramTest):
    def setUp(self):
        super().setUp()
        self.browsers = []

    def tearDown(self):
        for b in self.browsers:
            b.close()
        super().tearDown()

    def start_server(self, *args, env=None):
        server = self.start([PROGRAM, "--port", "0", *args],
                            env=env or program_env(leak_check=False))
        return server, server.expect(r"^serving (https?://\S+/): ").group(1)

    def stop_server(self, server):
        self.assertClean(server, server.stop())
        self.assertIn("stopped\n", server.stdout)

    def wait_logged(self, server, text):
        """Waits until the server printed `text` on its error output."""
        deadline = time.monotonic() + WAIT
        while not any(text in line for line in list(server.stderr)):
            if time.monotonic() > deadline:
                self.fail(f"not logged: {text!r}\n{server.output()}")
            time.sleep(0.05)

    def open_page(self, url, browser=None):
        if browser is None:
            browser = Chromium()
            self.browsers.append(browser)
        return browser, browser.open(url)

    def summary(self, page):
        return page.evaluate("window.liveView ? liveView.summary() : null")

    def wait_playing(self, page, what, server):
        """The summary once the page has shown its first picture."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            s = self.summary(page)
            if s and s["error"]:
                self.fail(f"{what}: {s['error']}\n{server.output()}")
            if s and s["framesDecoded"] > 0 and s["timeToFirstFrame"] is not None:
                return s
            time.sleep(0.2)
        self.fail(f"{what}: no picture within {WAIT} s: {s}\n{server.output()}")

    def frames_over(self, pages, seconds=5):
        """Frames each page decoded over `seconds`, counted after a settling
        second (the first seconds bring a catch-up burst)."""
        time.sleep(1)
        before = [self.summary(p)["framesDecoded"] for p in pages]
        time.sleep(seconds)
        after = [self.summary(p) for p in pages]
        return [a["framesDecoded"] - b for a, b in zip(after, before)], after


class Playback(LiveViewTest):
    def test_one_viewer_plays_and_ends(self):
        server, url = self.start_server("--width", "1280", "--height", "720", *KEY_FRAMES_APART)
        _, page = self.open_page(url)
        first = self.wait_playing(page, "one viewer", server)
        server.printed(r"^viewer \S+ connected")
        (frames,), (s,) = self.frames_over([page])
        print(f"time to first frame {first['timeToFirstFrame']:.0f} ms after the answer,"
              f" {frames} frames in 5 s, capture to screen {s['delay']} ms")
        self.assertGreaterEqual(frames, MIN_FRAMES, s)
        self.assertEqual((s["width"], s["height"]), (1280, 720))
        # Delay measured and sane: a frame is not shown before it is taken,
        # nor seconds later on loopback.
        self.assertIsNotNone(s["delay"], s)
        self.assertGreater(s["delay"], 0)
        self.assertLess(s["delay"], 2000)

        # DELETE on the resource ends the viewer at once.
        resource = page.evaluate("liveView.resource")
        self.assertRegex(resource, r"/whep/[\w-]+$")
        status = page.evaluate(f"fetch({resource!r}, {{method: 'DELETE'}}).then(r => r.status)")
        self.assertEqual(status, 200)
        server.printed(r"^viewer \S+ left \(ended by its player\)")
        self.assertEqual(http("DELETE", resource)[0], 404)
        self.stop_server(server)
        self.assertRegex(server.output(), r"key frames asked: [1-9]")

    def test_whep_http(self):
        server, url = self.start_server()
        whep = url + "whep"
        # CORS preflight: no credentials asked, the answer's Location readable.
        status, headers, _ = http("OPTIONS", whep, headers={
            "Origin": "http://player.example", "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "content-type, authorization"})
        self.assertEqual(status, 204)
        self.assertEqual(headers["Access-Control-Allow-Origin"], "*")
        self.assertIn("POST", headers["Access-Control-Allow-Methods"])
        self.assertIn("DELETE", headers["Access-Control-Allow-Methods"])
        self.assertIn("Authorization", headers["Access-Control-Allow-Headers"])
        self.assertIn("Content-Type", headers["Access-Control-Allow-Headers"])
        self.assertIn("Location", headers["Access-Control-Expose-Headers"])
        self.assertEqual(headers["Accept-Post"], "application/sdp")
        vp8_only = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
                    "a=rtpmap:96 VP8/90000\r\na=recvonly\r\n")
        sdp = {"Content-Type": "application/sdp"}
        rows = [
            ("text/plain offer", "POST", whep, vp8_only, {"Content-Type": "text/plain"}, 415),
            ("no SDP", "POST", whep, "hello", sdp, 400),
            ("no H.264", "POST", whep, vp8_only, sdp, 406),
            ("GET on /whep", "GET", whep, None, {}, 405),
            ("unknown viewer", "DELETE", whep + "/1-00000000", None, {}, 404),
            ("other path", "GET", url + "x", None, {}, 404),
        ]
        for what, method, target, body, headers, expected in rows:
            with self.subTest(what):
                data = body.encode() if body is not None else None
                self.assertEqual(http(method, target, data, headers)[0], expected)
        status, headers, text = http("GET", url)
        self.assertEqual((status, headers.get_content_type()), (200, "text/html"))
        self.assertNotRegex(text, r"<script[^>]+src=", "the page loads no outside script")
        self.stop_server(server)


class Viewers(LiveViewTest):
    def test_four_browsers_then_closed(self):
        server, url = self.start_server("--width", "640", "--height", "360", "--watchdog", "2",
                                        *KEY_FRAMES_APART)
        pid = server.proc.pid
        # A first viewer that comes and goes makes what lives as long as the
        # process (the DTLS library, the registry's types).
        browser, page = self.open_page(url)
        self.wait_playing(page, "first viewer", server)
        browser.close()
        server.expect(r"^viewer \S+ left \(nothing from the browser for 2 s\)")
        baseline = resources(pid)

        pages = [self.open_page(url)[1] for _ in range(4)]
        for i, p in enumerate(pages):
            self.wait_playing(p, f"browser {i}", server)
        frames, summaries = self.frames_over(pages)
        print(f"4 browsers: {frames} frames in 5 s; server threads/descriptors"
              f" {resources(pid)} with them, {baseline} without")
        for i, (n, s) in enumerate(zip(frames, summaries)):
            self.assertGreaterEqual(n, MIN_FRAMES, f"browser {i}: {s}")
            self.assertEqual((s["width"], s["height"]), (640, 360), f"browser {i}")
        self.assertGreater(resources(pid)[0], baseline[0])

        # Closed browsers say nothing; the watchdog removes them, and their
        # threads and descriptors go with them.
        for b in self.browsers[1:]:
            b.close()
        for _ in range(4):
            server.expect(r"^viewer \S+ left \(nothing from the browser for 2 s\)")
        deadline = time.monotonic() + WAIT
        while resources(pid) > baseline and time.monotonic() < deadline:
            time.sleep(0.2)
        now = resources(pid)
        self.assertLessEqual(now[0], baseline[0], f"threads: {now[0]} now, {baseline[0]} before")
        self.assertLessEqual(now[1], baseline[1], f"descriptors: {now[1]} now, {baseline[1]} before")
        self.browsers = []
        self.stop_server(server)


class Access(LiveViewTest):
    def test_credentials(self):
        cred = os.path.join(self.tmp, "viewer.cred")
        with open(cred, "w") as f:
            f.write(f"# who may watch\n{USER}:{PASSWORD}\n")
        os.chmod(cred, 0o600)
        server, url = self.start_server("--credentials-file", cred, *KEY_FRAMES_APART)
        server.printed(rf'^viewers must log in as "{USER}"')
        port = re.search(r":(\d+)/$", url).group(1)
        whep = url + "whep"
        basic = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        wrong_basic = "Basic " + base64.b64encode(f"{USER}:guess".encode()).decode()
        rows = [
            ("page without credentials", "GET", url, {}, 401),
            ("page, wrong password", "GET", url, {"Authorization": wrong_basic}, 401),
            ("page, right password", "GET", url, {"Authorization": basic}, 200),
            ("offer, wrong bearer token", "POST", whep,
             {"Authorization": "Bearer guess", "Content-Type": "application/sdp"}, 401),
            ("preflight needs no credentials", "OPTIONS", whep, {}, 204),
        ]
        for what, method, target, headers, expected in rows:
            with self.subTest(what):
                status, response_headers, _ = http(method, target, b"" if method == "POST" else None,
                                                   headers)
                self.assertEqual(status, expected)
                if expected == 401:
                    self.assertIn("Basic", response_headers["WWW-Authenticate"])
        self.wait_logged(server, 'failed login from 127.0.0.1 as "viewer"')
        self.wait_logged(server, "failed login from 127.0.0.1 (wrong bearer token)")

        # A browser with a wrong password gets no media; one with the right
        # password plays.
        _, wrong = self.open_page(f"http://{USER}:guess@127.0.0.1:{port}/")
        _, right = self.open_page(f"http://{USER}:{PASSWORD.replace(' ', '%20')}@127.0.0.1:{port}/")
        self.wait_playing(right, "right password", server)
        self.assertIsNone(self.summary(wrong))
        self.assertEqual(len(re.findall(r"^viewer \S+ from", server.output(), re.M)), 2,
                         "one viewer, its offer and answer lines")
        self.stop_server(server)

    def test_https_with_environment_credentials(self):
        cert, key = os.path.join(self.tmp, "cert.pem"), os.path.join(self.tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=WAIT)
        env = program_env(leak_check=False, KELM_LIVE_USER=USER, KELM_LIVE_PASSWORD=PASSWORD)
        server, url = self.start_server("--cert", cert, "--key", key, env=env)
        self.assertTrue(url.startswith("https://127.0.0.1:"), url)
        self.assertNotIn(PASSWORD, " ".join(server.args))
        basic = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        self.assertEqual(http("GET", url)[0], 401)
        self.assertEqual(http("GET", url, headers={"Authorization": basic})[0], 200)
        self.assertEqual(http("GET", url + "clock", headers={"Authorization": f"Bearer {PASSWORD}"})[0],
                         200)
        self.stop_server(server)

    def test_refused_options(self):
        env_user_only = program_env(leak_check=False, KELM_LIVE_USER=USER)
        rows = [
            ("other address without credentials", ["--address", "0.0.0.0"], None),
            ("user without password", [], env_user_only),
            ("not H.264", ["--codec", "h265"], None),
            ("certificate without key", ["--cert", "cert.pem"], None),
            ("watchdog of 0 s", ["--watchdog", "0"], None),
            ("bad gateway address", ["--janus", "localhost"], None),
        ]
        for what, args, env in rows:
            with self.subTest(what):
                program = self.start([PROGRAM, "--port", "0", *args],
                                     env=env or program_env(leak_check=False))
                self.assertClean(program, program.finish(), expected=2)


class OtherMachine(LiveViewTest):
    """A browser in a network namespace of its own, joined to this one by a
    veth pair: neither its address nor the server's is loopback, as for a
    browser on another machine (whether its offer hides its host address
    behind a .local name is the browser's choice; it is printed)."""

    def setUp(self):
        super().setUp()
        tag = os.getpid() % 10000
        self.netns = f"kelm-lv-{tag}"
        self.link = f"klv{tag}"
        net = 16 + tag % 200
        self.server_ip, self.browser_ip = f"10.231.{net}.1", f"10.231.{net}.2"
        steps = [
            ["ip", "netns", "add", self.netns],
            ["ip", "link", "add", self.link + "a", "type", "veth", "peer", "name", self.link + "b"],
            ["ip", "link", "set", self.link + "b", "netns", self.netns],
            ["ip", "addr", "add", self.server_ip + "/30", "dev", self.link + "a"],
            ["ip", "link", "set", self.link + "a", "up"],
            ["ip", "netns", "exec", self.netns, "ip", "addr", "add", self.browser_ip + "/30",
             "dev", self.link + "b"],
            ["ip", "netns", "exec", self.netns, "ip", "link", "set", self.link + "b", "up"],
            ["ip", "netns", "exec", self.netns, "ip", "link", "set", "lo", "up"],
        ]
        for step in steps:
            if subprocess.run(step, capture_output=True, timeout=WAIT).returncode != 0:
                self.cleanup_network()
                self.skipTest(f"cannot make a network namespace ({' '.join(step)})")

    def cleanup_network(self):
        subprocess.run(["ip", "link", "del", self.link + "a"], capture_output=True, timeout=WAIT)
        subprocess.run(["ip", "netns", "del", self.netns], capture_output=True, timeout=WAIT)

    def tearDown(self):
        super().tearDown()
        self.cleanup_network()

    def test_browser_beyond_loopback(self):
        cred = os.path.join(self.tmp, "viewer.cred")
        with open(cred, "w") as f:
            f.write(f"{USER}:{PASSWORD}\n")
        os.chmod(cred, 0o600)
        server, url = self.start_server("--address", self.server_ip, "--credentials-file", cred,
                                        "--width", "640", "--height", "360", *KEY_FRAMES_APART)
        port = re.search(r":(\d+)/$", url).group(1)
        browser = Chromium(prefix=["ip", "netns", "exec", self.netns], reach=self.server_ip)
        self.browsers.append(browser)
        page = browser.open(f"http://{USER}:{PASSWORD.replace(' ', '%20')}@{self.server_ip}:{port}/")
        self.wait_playing(page, "browser in its own network", server)
        server.printed(rf"^viewer \S+ from {re.escape(self.browser_ip)}: offer")
        offer_hides = page.evaluate("liveView.pc.localDescription.sdp.includes('.local ')")
        (frames,), (s,) = self.frames_over([page])
        print(f"browser at {self.browser_ip} (hidden host address: {offer_hides}):"
              f" {frames} frames in 5 s, capture to screen {s['delay']} ms")
        self.assertGreaterEqual(frames, MIN_FRAMES, s)
        self.stop_server(server)


class Gateway(LiveViewTest):
    """Eight browsers through Janus's streaming plug-in, configured as the
    README says (examples/kelm-live-view-janus/, ports of the test's own)."""

    def start_janus(self):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                              "kelm-live-view-janus")
        folder = os.path.join(self.tmp, "janus")
        shutil.copytree(source, folder)
        http_port, rtp_port = free_port(), free_port(socket.SOCK_DGRAM)
        for name, old, new in [("janus.transport.http.jcfg", "port = 8088", f"port = {http_port}"),
                               ("janus.plugin.streaming.jcfg", "port = 5004",
                                f"port = {rtp_port}")]:
            path = os.path.join(folder, name)
            with open(path) as f:
                text = f.read()
            self.assertIn(old, text)
            with open(path, "w") as f:
                f.write(text.replace(old, new))
        janus = self.start(["janus", "-F", folder, "-o", "-L", os.path.join(self.tmp, "janus.log")],
                           env=dict(os.environ))
        janus.expect(r"HTTP webserver started", timeout=WAIT)
        return janus, f"http://127.0.0.1:{http_port}/janus", rtp_port

    def test_eight_browsers_through_janus(self):
        if not shutil.which("janus"):
            self.skipTest("janus is not installed")
        janus, api, rtp_port = self.start_janus()
        server, url = self.start_server("--width", "640", "--height", "360", "--framerate", "30",
                                        "--keyframe-interval", "30",
                                        "--janus", f"127.0.0.1:{rtp_port}")
        server.printed(rf"^sending RTP to the gateway at 127.0.0.1:{rtp_port}")
        page_url = f"{url}?janus={api}&id=1"
        browsers = [Chromium() for _ in range(2)]
        self.browsers += browsers
        pages = [browsers[i % 2].open(page_url) for i in range(8)]
        for i, p in enumerate(pages):
            self.wait_playing(p, f"page {i} through the gateway", janus)
        frames, summaries = self.frames_over(pages)
        print(f"8 pages through the gateway: {frames} frames in 5 s")
        for i, (n, s) in enumerate(zip(frames, summaries)):
            self.assertGreaterEqual(n, MIN_FRAMES, f"page {i}: {s}")
            self.assertEqual((s["width"], s["height"]), (640, 360), f"page {i}")
        # The program serves none of them itself.
        self.assertNotRegex(server.output(), r"(?m)^viewer ")
        self.stop_server(server)


if __name__ == "__main__":
    main()
