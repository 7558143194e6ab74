"""zolvik-bridge against what a hostile device on the network may send, and
the ways it can be asked to end.

Each case runs in its own network namespace (see CMakeLists.txt) whose
loopback holds 10.200.0.1 and the other addresses a test attacks from
(10.200.0.2 to 10.200.0.5). Every attack is bounded in count and time."""
import json
import multiprocessing
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_e2e_test import HELD, LAN, TLS, Bridge, Receiver, WebSocket, WithBridge, main, released  # noqa: E402

ATTACKERS = ["10.200.0.%d" % i for i in range(2, 6)]
LEFT = HELD.replace(" R ", " L ")


def tls_connect(host="127.0.0.1", source=None, port=8443, context=TLS):
    raw = socket.create_connection((host, port), timeout=5, source_address=(source, 0) if source else None)
    return context.wrap_socket(raw, server_hostname=host)


def reply_then_close(sock, limit=1.0):
    """Reads until the bridge closes; (what it sent, seconds it took)."""
    start = time.monotonic()
    data = b""
    sock.settimeout(limit)
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                return data, time.monotonic() - start
            data += chunk
    except (socket.timeout, ssl.SSLError, OSError):
        return data, None


def with_seq(text, seq):
    return "%s %d" % (text, seq)


class Hardening(WithBridge, unittest.TestCase):
    def test_refusals_close_the_connection_without_reading_the_body(self):
        t = self.bridge.token
        cases = [
            ("no token, endless body", "POST /u?s=abcdEFGH1234 HTTP/1.1\r\nContent-Length: 1000000000000\r\n", 403),
            ("wrong token", "POST /u?k=%s&s=abcdEFGH1234 HTTP/1.1\r\nContent-Length: 1000000\r\n" % ("0" * 32), 403),
            ("body too large", "POST /u?k=%s&s=abcdEFGH1234 HTTP/1.1\r\nContent-Length: 1025\r\n" % t, 413),
            ("chunked body", "POST /u?k=%s&s=abcdEFGH1234 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" % t, 411),
            ("body on a page file", "GET / HTTP/1.1\r\nContent-Length: 1000000\r\n", 413),
            ("unknown path", "GET /nothing HTTP/1.1\r\n", 404),
            ("body on an unknown path", "GET /nothing HTTP/1.1\r\nContent-Length: 1000000\r\n", 413),
            ("wrong method", "DELETE /u?k=%s&s=abcdEFGH1234 HTTP/1.1\r\nContent-Length: 1000000\r\n" % t, 405),
            ("PUT, body too large", "PUT /u?k=%s&s=abcdEFGH1234 HTTP/1.1\r\nContent-Length: 1000000\r\n" % t, 413),
        ]
        for name, head, status in cases:
            with self.subTest(name):
                s = tls_connect()
                s.sendall((head + "Host: 127.0.0.1:8443\r\n\r\n").encode() + b"x")
                data, took = reply_then_close(s)
                self.assertTrue(data.startswith(b"HTTP/1.1 %d " % status), data[:80])
                self.assertIsNotNone(took, "still open after 1 s")
                s.close()
        self.assertEqual(self.receiver.datagrams(0.2), [])
        # The page itself still keeps its connection alive.
        s = tls_connect()
        for _ in range(2):
            s.sendall(b"GET /phone.js HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n\r\n")
            s.settimeout(3)
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(1)
            length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
            body = b""
            while len(body) < length:
                body += s.recv(length - len(body))
        s.close()

    def test_frames_are_judged_by_their_header(self):
        def rss_kb():
            with open("/proc/%d/status" % self.bridge.proc.pid) as f:
                return int([l for l in f if l.startswith("VmRSS")][0].split()[1])
        ws = WebSocket(8443, self.bridge.token)
        ws.receive()
        before = rss_kb()
        # Announced as 1 GiB, then 1 MB sent: closed at once, nothing allocated.
        ws.sock.sendall(bytes([0x81, 0xFF]) + struct.pack(">Q", 1 << 30) + os.urandom(4))
        try:
            ws.sock.sendall(b"z" * (1 << 20))
        except OSError:
            pass
        _, took = reply_then_close(ws.sock)
        self.assertIsNotNone(took, "a frame announced as 1 GiB did not close the connection")
        self.assertLess(rss_kb() - before, 8 * 1024)
        # A frame within the limit that stops half-way: closed when its payload is late.
        ws = WebSocket(8443, self.bridge.token)
        ws.receive()
        ws.sock.sendall(bytes([0x81, 0xFE]) + struct.pack(">H", 500) + os.urandom(4) + b"z" * 100)
        _, took = reply_then_close(ws.sock, limit=8)
        self.assertIsNotNone(took, "a stalled frame kept its connection over 8 s")
        self.assertGreater(took, 4)
        self.assertIn("closed a WebSocket from 127.0.0.1: a frame of 1073741824 bytes", self.bridge.output())

    def test_dead_websocket_peer_is_dropped_after_30_s(self):
        ws = WebSocket(8443, self.bridge.token)
        ws.receive()
        ws.send(HELD)
        self.receiver.one()
        start = time.monotonic()
        # Never answers the bridge's pings; the connection itself stays up.
        took = None
        while took is None and time.monotonic() - start < 40:
            try:
                ws.receive(timeout=40 - (time.monotonic() - start))
            except EOFError:
                took = time.monotonic() - start
            except (socket.timeout, ssl.SSLError):
                break
        self.assertIsNotNone(took, "still open after 40 s")
        self.assertGreater(took, 25)
        self.assertLess(took, 35)

    def test_tls_below_1_2_is_refused(self):
        old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        old.check_hostname = False
        old.verify_mode = ssl.CERT_NONE
        old.set_ciphers("DEFAULT:@SECLEVEL=0")
        old.minimum_version = ssl.TLSVersion.TLSv1
        old.maximum_version = ssl.TLSVersion.TLSv1_1
        with self.assertRaises((ssl.SSLError, OSError)):
            tls_connect(context=old).close()
        self.assertEqual(tls_connect().version(), "TLSv1.2")

    def test_only_the_bridges_own_page_may_drive(self):
        t = self.bridge.token
        for origin, status in (("https://evil.example", 403), ("https://127.0.0.1:8443", 101),
                               ("http://127.0.0.1:8443", 403), (None, 101)):
            with self.subTest(origin=origin):
                ws = WebSocket(8443, t, origin=origin)
                self.assertEqual(ws.status, status)
                ws.close_abruptly()
                s = tls_connect()
                extra = "Origin: %s\r\n" % origin if origin else ""
                s.sendall(("POST /u?k=%s&s=origin%s HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n%sContent-Length: %d\r\n\r\n%s"
                           % (t, status, extra, len(HELD), HELD)).encode())
                data, _ = reply_then_close(s, limit=2)
                self.assertTrue(data.startswith(b"HTTP/1.1 %d " % (403 if status == 403 else 200)), data[:40])
                s.close()
                # The page's report of itself, for the PC page, likewise.
                s = tls_connect()
                report = "z1 page open wait shown ws 1"
                s.sendall(("PUT /h?k=%s&s=origin%s HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n%sContent-Length: %d\r\n\r\n%s"
                           % (t, status, extra, len(report), report)).encode())
                data, _ = reply_then_close(s, limit=2)
                self.assertTrue(data.startswith(b"HTTP/1.1 %d " % (403 if status == 403 else 200)), data[:40])
                s.close()
        self.assertIn("from another site's page (https://evil.example)", self.bridge.output())

    def test_no_cors_answers_on_any_path(self):
        t = self.bridge.token
        for path in ("/", "/phone.js", "/ws?k=" + t, "/u?k=%s&s=abcdEFGH1234" % t, "/h?k=%s&s=abcdEFGH1234" % t,
                     "/manifest.webmanifest?k=" + t, "/nothing"):
            with self.subTest(path=path):
                s = tls_connect()
                s.sendall(("OPTIONS %s HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nOrigin: https://evil.example\r\n"
                           "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n"
                           "Connection: close\r\n\r\n" % path).encode())
                data, _ = reply_then_close(s, limit=2)
                head = data.split(b"\r\n\r\n")[0].lower()
                self.assertTrue(head.startswith(b"http/1.1 "), data[:80])
                self.assertNotIn(b"access-control-", head)
                s.close()
        self.assertEqual(self.receiver.datagrams(0.2), [])

    def test_failed_upgrade_leaves_no_phone(self):
        # civetweb refuses a key it cannot hold after the token was checked.
        ws = WebSocket(8443, self.bridge.token, key="A" * 70)
        self.assertNotEqual(ws.status, 101)
        ws.close_abruptly()
        time.sleep(1.2)  # the status is printed twice a second
        self.assertNotIn("connected, nothing sent yet", self.bridge.output())

    def test_a_late_message_never_undoes_a_newer_one(self):
        b = self.bridge
        self.assertEqual(b.post(with_seq(HELD, 5))[0], 200)
        self.assertEqual(self.receiver.one()["trigger"], 1)
        self.assertEqual(b.post(with_seq(HELD.replace("1.0000 1", "0.2000 0", 1), 4))[0], 200)
        self.assertEqual(self.receiver.datagrams(0.3), [])
        self.assertEqual(b.post("z1 R idle 7")[0], 200)
        self.assertTrue(released(self.receiver.one()))
        self.assertEqual(b.post(with_seq(HELD, 6))[0], 200)  # sent before the idle, arrived after it
        self.assertEqual(self.receiver.datagrams(0.3), [])
        self.assertEqual(b.post(with_seq(HELD, 8))[0], 200)
        self.assertEqual(self.receiver.one()["trigger"], 1)

    def test_pings_count_against_the_rate(self):
        ws = WebSocket(8443, self.bridge.token)
        ws.receive()
        ws.sock.sendall(b"".join(bytes([0x89, 0x80]) + os.urandom(4) for _ in range(1500)))
        ws.send(HELD)
        self.assertEqual(self.receiver.datagrams(0.3), [])
        self.assertIn("over 300 a second in one session", self.bridge.output())

    def test_one_address_shares_its_limits(self):
        b = self.bridge
        # POST sessions: an address has 8; its silent ones make room.
        for i in range(8):
            self.assertEqual(b.post(HELD, session="live%05d" % i)[0], 200)
        self.assertEqual(b.post(HELD, session="oneMore00")[0], 503)
        self.assertEqual(b.post(HELD, session="fromLan00", host=LAN)[0], 200)
        for i in range(8):
            self.assertEqual(b.post("z1 R idle", session="live%05d" % i)[0], 200)
        self.assertEqual(b.post(HELD, session="oneMore00")[0], 200)
        self.receiver.datagrams(0.2)
        # Messages: 600 a second from one address over all its WebSockets.
        sockets = [WebSocket(8443, b.token) for _ in range(4)]
        for ws in sockets:
            ws.receive()
        frames = []
        for ws in sockets:
            frame = bytearray()
            for _ in range(300):
                mask = os.urandom(4)
                data = HELD.encode()
                frame += bytes([0x81, 0x80 | len(data)]) + mask + bytes(x ^ mask[i % 4] for i, x in enumerate(data))
            frames.append(bytes(frame))
        threads = [threading.Thread(target=ws.sock.sendall, args=(f,)) for ws, f in zip(sockets, frames)]
        start = time.monotonic()
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        took = time.monotonic() - start
        got = len(self.receiver.datagrams(0.5))
        self.assertLessEqual(got, 600 + 600 * took + 5)
        self.assertGreater(got, 0)
        self.assertIn("over 600 a second from one address", b.output())

    def test_two_sessions_on_one_hand(self):
        """A session's end lets go of the hand only when no other session drives it."""
        b = self.bridge
        ends = {
            "close": lambda s: s.close(),
            "idle": lambda s: s.send("z1 R idle"),
            "silence": lambda s: time.sleep(2.4),
            "switch": lambda s: s.send(LEFT),
        }
        for kind, end in ends.items():
            for first in ("websocket", "post"):
                with self.subTest(kind=kind, first=first):
                    ws, post = Sender(b, "websocket"), Sender(b, "post", session=("two%s%s" % (kind, first))[:32])
                    a, other = (ws, post) if first == "websocket" else (post, ws)
                    a.send(HELD)
                    other.start_sending(HELD, every=0.1)
                    time.sleep(0.3)
                    self.receiver.datagrams(0.1)
                    end(a)
                    time.sleep(2.6 if kind != "silence" else 0.2)
                    seen = self.receiver.datagrams(0.1)
                    rights = [d for d in seen if d["hand"] == "right"]
                    self.assertTrue(rights and not any(released(d) for d in rights), "the other's hand was let go")
                    other.stop_sending()
                    self.receiver.datagrams(0.2)
                    other.send("z1 R idle")
                    after = [d for d in self.receiver.datagrams(0.4) if d["hand"] == "right"]
                    self.assertEqual(len(after), 1, after)
                    self.assertTrue(released(after[0]))
                    if kind == "switch":
                        a.send("z1 L idle")
                    ws.close()
                    self.receiver.datagrams(0.3)

    def test_every_way_of_ending_releases(self):
        for sig in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                b = self.bridge if sig == signal.SIGHUP else Bridge()
                ws = WebSocket(8443, b.token)
                ws.send(HELD)
                self.assertEqual(self.receiver.one()["trigger"], 1)
                b.proc.send_signal(sig)
                d = self.receiver.one()
                self.assertTrue(released(d), d)
                self.assertEqual(b.proc.wait(10), 0)
                b.reader.join(5)
                self.assertIn("stopped", b.lines)
        self.bridge = Bridge()  # for tearDown


class Sender:
    """One phone session, over a WebSocket or POST, optionally sending on a timer."""

    def __init__(self, bridge, kind, session="abcdEFGH1234"):
        self.bridge, self.kind, self.session = bridge, kind, session
        self.ws = WebSocket(8443, bridge.token) if kind == "websocket" else None
        if self.ws:
            self.ws.receive()
        self.running = None

    def send(self, text):
        if self.ws:
            self.ws.send(text)
        else:
            self.bridge.post(text, session=self.session)

    def start_sending(self, text, every):
        self.running = threading.Event()
        running = self.running

        def loop():
            while not running.wait(every):
                self.send(text)
        self.thread = threading.Thread(target=loop, daemon=True)
        self.thread.start()

    def stop_sending(self):
        if self.running:
            self.running.set()
            self.thread.join()
            self.running = None

    def close(self):
        self.stop_sending()
        if self.ws:
            self.ws.close_abruptly()
            self.ws = None


def attack_from_many(results, until_wall):
    """Run in a process of its own, so it does not slow the phone's clock:
    from each attacker address 16 connections at a time, until until_wall.
    Half send a POST without the token and a body at a byte every 2 s; half
    send headers that never end."""
    until = time.monotonic() + (until_wall - time.time())
    refused_in_time, refused_late, held = [0], [], [0]
    lock = threading.Lock()

    def attacker(source, index):
        while time.monotonic() < until:
            try:
                s = tls_connect(LAN, source=source)
            except (OSError, ssl.SSLError):
                time.sleep(0.05)
                continue
            try:
                if index % 2:
                    s.sendall(b"POST /u?s=abcdEFGH1234 HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n")
                    data, took = reply_then_close(s)
                    with lock:
                        if data.startswith(b"HTTP/1.1 403") and took is not None:
                            refused_in_time[0] += 1
                        else:
                            refused_late.append("%s: %r after %s" % (source, data[:20], took))
                else:
                    s.sendall(b"GET / HTTP/1.1\r\n")
                    s.settimeout(max(0.1, until - time.monotonic()))
                    with lock:
                        held[0] += 1
                    try:
                        s.recv(1)
                    except (socket.timeout, OSError, ssl.SSLError):
                        pass
            finally:
                s.close()
            time.sleep(0.25)  # a flood of held slots, not a benchmark of handshakes
    threads = [threading.Thread(target=attacker, args=(a, i)) for a in ATTACKERS for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results.put((refused_in_time[0], refused_late, held[0]))


class Flood(unittest.TestCase):
    """Connections without the token from four addresses at once, 16 each,
    each holding its slot as long as the bridge lets it."""

    def test_a_phone_keeps_its_rate_and_gets_back_in(self):
        receiver = Receiver()
        bridge = Bridge()
        try:
            self.flood(bridge, receiver)
        finally:
            bridge.stop()

    def flood(self, bridge, receiver):
        phone = WebSocket(8443, bridge.token, host=LAN)
        phone.receive()
        running = threading.Event()
        sent, arrivals = {}, []

        def drive(ws_holder):
            # Each message's x position is its number, so its datagram tells
            # how long the bridge took with it, whatever the sender's pace.
            i = 0
            while not running.is_set():
                i += 1
                try:
                    ws_holder[0].send(HELD.replace("0.2000 -0.2000", "%.4f -0.2000" % (i / 10000), 1))
                    sent[i] = time.monotonic()
                except OSError:
                    pass
                time.sleep(1 / 60)

        def receive():
            receiver.sock.settimeout(0.2)
            while not running.is_set():
                try:
                    d = json.loads(receiver.sock.recv(4096).decode())
                    arrivals.append((time.monotonic(), round(d["pos"][0] * 10000)))
                except socket.timeout:
                    pass
        holder = [phone]
        threads = [threading.Thread(target=drive, args=(holder,)), threading.Thread(target=receive)]
        for t in threads:
            t.start()
        results = multiprocessing.Queue()
        attack = multiprocessing.Process(target=attack_from_many, args=(results, time.time() + 12))
        attack.start()
        time.sleep(3)
        # The phone's page reloads mid-flood: it was connected, so it gets back in.
        start = time.monotonic()
        holder[0].close_abruptly()
        holder[0] = WebSocket(8443, bridge.token, host=LAN)
        holder[0].receive()
        count = len(arrivals)
        while len(arrivals) == count and time.monotonic() - start < 5:
            time.sleep(0.01)
        back_in = time.monotonic() - start
        refused_in_time, refused_late, held = results.get(timeout=30)
        attack.join(10)
        running.set()
        for t in threads:
            t.join()
        delays = [at - sent[i] for at, i in arrivals if i in sent]
        print("refused in time %d, late %d, held %d; phone back in %.3f s; %d datagrams, each within %.1f ms"
              % (refused_in_time, len(refused_late), held, back_in, len(arrivals), max(delays) * 1000))
        self.assertEqual(refused_late, [])
        self.assertGreater(refused_in_time, 0)
        self.assertLess(back_in, 1.0)
        self.assertLess(max(delays), 0.1)
        self.assertGreater(len(arrivals), 300)


if __name__ == "__main__":
    main(sys.modules[__name__])
