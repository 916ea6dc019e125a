"""RTSP on the wire, for the tests that need to see or send what real
clients do not: requests written by hand (digest answers, another client's
session id, pipelined attempts), RTP over the RTSP connection (interleaved
TCP) read packet by packet, the key frames and parameter sets of H.264 and
H.265 found in the payload, and the sender reports' clock.  Every read is
bounded by the socket's time-out."""
import hashlib
import re
import socket
import time

WAIT = 20


def address(url):
    host, port = re.match(r"rtsps?://\[?([^\]/]+?)\]?:(\d+)", url).groups()
    return host, int(port)


def digest_answer(url, method, challenge, user, password):
    """The Authorization value answering a Digest challenge."""
    realm = re.search(r'realm="([^"]*)"', challenge).group(1)
    nonce = re.search(r'nonce="([^"]*)"', challenge).group(1)

    def md5(text):
        return hashlib.md5(text.encode()).hexdigest()
    response = md5(f"{md5(f'{user}:{realm}:{password}')}:{nonce}:{md5(f'{method}:{url}')}")
    return (f'Digest username="{user}", realm="{realm}", nonce="{nonce}", uri="{url}",'
            f' response="{response}"')


class Response:
    def __init__(self, status, headers, body, at):
        self.status, self.headers, self.body, self.at = status, headers, body, at

    def __repr__(self):
        return f"<{self.status} {self.headers}>"


class Packet:
    """One RTP packet, or an RTCP compound packet (rtcp=True), as it came."""

    def __init__(self, channel, data, at):
        self.channel, self.data, self.at = channel, data, at
        self.rtcp = channel % 2 == 1
        if not self.rtcp and len(data) >= 12:
            self.marker = bool(data[1] & 0x80)
            self.seq = int.from_bytes(data[2:4], "big")
            self.ts = int.from_bytes(data[4:8], "big")
            cc = data[0] & 0x0F
            start = 12 + 4 * cc
            if data[0] & 0x10 and len(data) >= start + 4:  # header extension
                start += 4 + 4 * int.from_bytes(data[start + 2:start + 4], "big")
            self.payload = data[start:]

    def sender_report(self):
        """(NTP seconds as a float, RTP time) of the first sender report in
        an RTCP packet, or None."""
        data = self.data
        while len(data) >= 8:
            length = 4 * (int.from_bytes(data[2:4], "big") + 1)
            if data[1] == 200 and len(data) >= 20:
                ntp = int.from_bytes(data[8:12], "big") + int.from_bytes(data[12:16], "big") / 2**32
                return ntp, int.from_bytes(data[16:20], "big")
            data = data[length:]
        return None


# NAL unit types, by codec: (aggregation, fragmentation, key pictures, parameter sets)
NAL = {
    "h264": (lambda b: b[0] & 0x1F, 1, 24, 28, {5}, {7, 8}),
    "h265": (lambda b: (b[0] >> 1) & 0x3F, 2, 48, 49, set(range(16, 22)), {32, 33, 34}),
}


def nal_types(codec, payload):
    """The NAL unit types an RTP payload carries (for a fragment: the
    fragmented unit's type, on its first fragment only)."""
    kind, header, aggregate, fragment, _, _ = NAL[codec]
    if not payload:
        return []
    t = kind(payload)
    if t == aggregate:
        types, i = [], header
        while i + 2 < len(payload):
            size = int.from_bytes(payload[i:i + 2], "big")
            types.append(kind(payload[i + 2:i + 3]))
            i += 2 + size
        return types
    if t == fragment and len(payload) > header:
        fu = payload[header]
        if not fu & 0x80:  # not the first fragment
            return []
        return [fu & 0x1F if codec == "h264" else fu & 0x3F]
    return [t]


class Frame:
    """The packets of one RTP time stamp: a picture."""

    def __init__(self, ts, at):
        self.ts, self.at, self.types, self.complete_at = ts, at, [], None

    def key(self, codec):
        return bool(set(self.types) & NAL[codec][4])

    def parameter_sets(self, codec):
        return NAL[codec][5] <= set(self.types)


class Connection:
    """One RTSP connection, optionally bound to a source address of the
    loopback range (127.0.0.2 is another client than 127.0.0.1)."""

    def __init__(self, url, source=None, timeout=WAIT):
        self.url = url
        self.sock = socket.create_connection(address(url), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.cseq = 0
        self.buffer = b""
        self.packets = []   # interleaved packets read while waiting for answers
        self.closed = False

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, method, url=None, headers=None):
        """Sends a request without waiting for the answer; its CSeq."""
        self.cseq += 1
        lines = [f"{method} {url or self.url} RTSP/1.0", f"CSeq: {self.cseq}"]
        lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        return self.cseq

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            self.closed = True
            raise ConnectionError("the server closed the connection")
        self.buffer += chunk

    def _next(self):
        """The next message: a Response or a Packet."""
        while True:
            if self.buffer[:1] == b"$":
                if len(self.buffer) >= 4:
                    size = int.from_bytes(self.buffer[2:4], "big")
                    if len(self.buffer) >= 4 + size:
                        packet = Packet(self.buffer[1], self.buffer[4:4 + size], time.monotonic())
                        self.buffer = self.buffer[4 + size:]
                        return packet
            elif b"\r\n\r\n" in self.buffer:
                head, _, rest = self.buffer.partition(b"\r\n\r\n")
                lines = head.decode(errors="replace").split("\r\n")
                fields = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
                length = int(fields.get("Content-Length", 0))
                if len(rest) >= length:
                    self.buffer = rest[length:]
                    return Response(int(lines[0].split()[1]), fields,
                                    rest[:length].decode(errors="replace"), time.monotonic())
            self._fill()

    def answer(self):
        """The next answer; packets before it are kept in self.packets."""
        while True:
            message = self._next()
            if isinstance(message, Response):
                return message
            self.packets.append(message)

    def request(self, method, url=None, headers=None):
        self.send(method, url, headers)
        return self.answer()

    def packet(self):
        """The next interleaved packet (kept ones first)."""
        if self.packets:
            return self.packets.pop(0)
        while True:
            message = self._next()
            if isinstance(message, Packet):
                return message


class Viewer(Connection):
    """A client that logs in (Digest, when challenged), sets up the first
    stream of the mount point over the connection and plays it."""

    def __init__(self, url, codec="h264", user=None, password=None, **kwargs):
        super().__init__(url, **kwargs)
        self.codec, self.user, self.password = codec, user, password
        self.challenge = None
        self.session = None

    def authorized(self, method, url=None, headers=None):
        """A request, answered again with credentials when challenged."""
        headers = dict(headers or {})
        if self.challenge and self.user:
            headers["Authorization"] = digest_answer(url or self.url, method, self.challenge,
                                                     self.user, self.password)
        r = self.request(method, url, headers)
        if r.status == 401 and self.user and "WWW-Authenticate" in r.headers:
            self.challenge = r.headers["WWW-Authenticate"]
            headers["Authorization"] = digest_answer(url or self.url, method, self.challenge,
                                                     self.user, self.password)
            r = self.request(method, url, headers)
        return r

    def setup(self):
        """DESCRIBE and SETUP; the SETUP answer (the session in self.session)."""
        r = self.authorized("DESCRIBE", headers={"Accept": "application/sdp"})
        if r.status != 200:
            return r
        base = r.headers.get("Content-Base", self.url)
        control = re.search(r"^a=control:(\S+)", r.body.split("m=video", 1)[1], re.M).group(1)
        self.track = control if control.startswith("rtsp") else base.rstrip("/") + "/" + control
        r = self.authorized("SETUP", self.track,
                            {"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1"})
        if r.status == 200:
            self.session = r.headers["Session"].split(";")[0]
        return r

    def play(self):
        """The PLAY answer; self.play_rtptime is the RTP time it names."""
        r = self.authorized("PLAY", headers={"Session": self.session, "Range": "npt=0-"})
        m = re.search(r"rtptime=(\d+)", r.headers.get("RTP-Info", ""))
        self.play_rtptime = int(m.group(1)) if m else None
        return r

    def frames(self, until=lambda frame: False, timeout=WAIT):
        """Pictures as they come, until `until(frame)` holds for a complete
        one or the time-out passes; the list."""
        deadline = time.monotonic() + timeout
        frames = []
        while time.monotonic() < deadline:
            p = self.packet()
            if p.rtcp or not hasattr(p, "ts"):
                continue
            if not frames or frames[-1].ts != p.ts:
                frames.append(Frame(p.ts, p.at))
            frame = frames[-1]
            frame.types += nal_types(self.codec, p.payload)
            if p.marker:
                frame.complete_at = p.at
                if until(frame):
                    return frames
        raise AssertionError(f"time-out after {len(frames)} pictures")

    def teardown(self):
        return self.authorized("TEARDOWN", headers={"Session": self.session})
