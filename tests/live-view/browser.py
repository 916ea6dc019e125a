"""Debian's headless Chromium driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: JSON messages ending in NUL on descriptors 3 and
4), so that no driver and no WebSocket library is needed.  The browser
reaches loopback only and keeps its profile in a fresh directory."""
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

WAIT = 20  # seconds, the bound of every single wait

CHROMIUM = shutil.which("chromium")


def chromium_args(profile, reach):
    args = [CHROMIUM, "--headless=new", "--disable-gpu", "--no-first-run",
            "--autoplay-policy=no-user-gesture-required",
            "--disable-background-networking",
            f"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE {reach}",
            "--disable-features=Translate,MediaRouter,OptimizationHints",
            "--disable-component-update", "--disable-default-apps", "--disable-sync",
            "--mute-audio", "--window-size=1024,720",
            # Pages in tabs other than the first play as the first does.
            "--disable-background-media-suspend", "--disable-renderer-backgrounding",
            "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows",
            "--remote-debugging-pipe", f"--user-data-dir={profile}",
            "about:blank"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    return args


class Chromium:
    """One browser process.  open() gives a Page."""

    def __init__(self, prefix=(), reach="127.0.0.1"):
        """`prefix`: a command that runs the browser (ip netns exec NAME);
        `reach`: the one address it may resolve and reach."""
        self.profile = tempfile.mkdtemp(prefix="kelm-chromium-")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def wire():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.proc = subprocess.Popen([*prefix, *chromium_args(self.profile, reach)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     preexec_fn=wire, pass_fds=(3, 4))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._next_id = 1
        self._replies = {}
        self._cond = threading.Condition()
        self._closed = False
        self._stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = os.read(self._from_browser, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buf += chunk
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                message = json.loads(raw)
                if "id" in message:
                    with self._cond:
                        self._replies[message["id"]] = message
                        self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def _read_stderr(self):
        try:
            for line in self.proc.stderr:
                self._stderr.append(line.decode(errors="replace"))
                del self._stderr[:-40]
        except (OSError, ValueError):
            pass  # closed by close()

    def stderr(self):
        return "".join(self._stderr)

    def send(self, method, session=None, timeout=WAIT, **params):
        with self._cond:
            ident = self._next_id
            self._next_id += 1
        message = {"id": ident, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self._cond:
            while ident not in self._replies:
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    raise AssertionError(f"Chromium gave no answer to {method}\n{self.stderr()}")
                self._cond.wait(left)
            reply = self._replies.pop(ident)
        if "error" in reply:
            raise AssertionError(f"{method}: {reply['error']}")
        return reply["result"]

    def open(self, url):
        target = self.send("Target.createTarget", url=url, newWindow=True)["targetId"]
        session = self.send("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        return Page(self, target, session)

    def close(self):
        """Ends the browser at once, as a crash or a killed window would:
        the page says goodbye to nobody."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=WAIT)
        self.proc.stderr.close()
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    def __init__(self, browser, target, session):
        self.browser = browser
        self.target = target
        self.session = session

    def evaluate(self, expression, timeout=WAIT):
        """The value of a JavaScript expression (promises awaited)."""
        result = self.browser.send("Runtime.evaluate", session=self.session, timeout=timeout,
                                   expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def screenshot(self, path):
        import base64
        data = self.browser.send("Page.captureScreenshot", session=self.session, format="png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data["data"]))

    def close(self):
        self.browser.send("Target.closeTarget", targetId=self.target)
