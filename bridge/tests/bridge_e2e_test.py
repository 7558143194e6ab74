"""zolvik-bridge as a user runs it: HTTPS, WebSocket and POST in, datagrams out.

Each case runs in its own network namespace (see CMakeLists.txt), where the
loopback interface also holds 10.200.0.1, a LAN-like address."""
import base64
import hashlib
import http.client
import json
import os
import shlex
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# The program, or a command that runs it ("wine zolvik-bridge.exe"), split like a shell would.
BRIDGE = shlex.split(os.environ.get("ZOLVIK_BRIDGE", "zolvik-bridge"))
LAN = "10.200.0.1"
HELD = "z1 R 1.0000 1 0.5000 1 0 0.2500 -0.5000 1 0.0000 0.7071 0.0000 0.7071 0.2000 -0.2000 -0.4000"
TLS = ssl.create_default_context()
TLS.check_hostname = False
TLS.verify_mode = ssl.CERT_NONE


class Bridge:
    """The program, started headless; its printed lines are kept."""

    def __init__(self, *args, port=8443, to_port=9999):
        self.dir = tempfile.mkdtemp(prefix="bridge-e2e-", dir=os.environ.get("TEST_TMPDIR"))
        self.port = port
        self.proc = subprocess.Popen(
            BRIDGE + ["--port", str(port), "--to", "127.0.0.1:%d" % to_port, "--state-dir", self.dir + "/state"]
            + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("bridge ended before ready:\n" + "".join(self.lines))
            self.lines.append(line.rstrip("\n"))
            if line == "ready\n":
                break
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.urls = [l for l in self.lines if l.startswith("https://")]
        self.token = self.urls[0].split("?k=")[1]

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def output(self):
        time.sleep(0.3)
        return "\n".join(self.lines)

    def stop(self):
        """Ends it as Ctrl-C would; it must stop cleanly (a sanitizer report would not)."""
        self.proc.send_signal(signal.SIGINT)
        code = self.proc.wait(10)
        self.reader.join(5)
        if code != 0 or "Sanitizer" in "\n".join(self.lines):
            raise AssertionError("bridge ended with %d:\n%s" % (code, "\n".join(self.lines)))

    def post(self, body, token=None, session="abcdEFGH1234", host="127.0.0.1"):
        c = http.client.HTTPSConnection(host, self.port, context=TLS, timeout=5)
        query = "/u?s=%s" % session if token == "" else "/u?k=%s&s=%s" % (token or self.token, session)
        c.request("POST", query, body=body, headers={"Content-Type": "text/plain"})
        r = c.getresponse()
        result = (r.status, r.read().decode())
        c.close()
        return result

    def get(self, path):
        c = http.client.HTTPSConnection("127.0.0.1", self.port, context=TLS, timeout=5)
        c.request("GET", path)
        r = c.getresponse()
        result = (r.status, r.getheader("Content-Type"), r.read())
        c.close()
        return result


class WebSocket:
    """Just enough of RFC 6455 for text frames, over TLS."""

    def __init__(self, port, token, host="127.0.0.1", origin=None, key=None):
        raw = socket.create_connection((host, port), timeout=5)
        self.sock = TLS.wrap_socket(raw, server_hostname=host)
        key = key or base64.b64encode(os.urandom(16)).decode()
        origin = "Origin: %s\r\n" % origin if origin else ""
        self.sock.sendall(("GET /ws?k=%s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s\r\n" % (token, host, port, key, origin))
                          .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                break
            head += chunk
        self.status = int(head.split(b" ")[1].rstrip(b":")) if head else 0
        self.buffer = b""

    def send(self, text, opcode=1):
        data = text.encode() if isinstance(text, str) else text
        mask = os.urandom(4)
        n = len(data)
        header = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else bytes([0xFE]) + struct.pack(">H", n))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def receive(self, timeout=3):
        self.sock.settimeout(timeout)

        def need(count):
            while len(self.buffer) < count:
                chunk = self.sock.recv(4096)
                if not chunk:
                    raise EOFError
                self.buffer += chunk
        need(2)
        n = self.buffer[1] & 0x7F
        offset = 2
        if n == 126:
            need(4)
            n = struct.unpack(">H", self.buffer[2:4])[0]
            offset = 4
        need(offset + n)
        opcode, payload = self.buffer[0] & 0x0F, self.buffer[offset:offset + n]
        self.buffer = self.buffer[offset + n:]
        return opcode, payload.decode(errors="replace")

    def close_abruptly(self):
        self.sock.close()


class Receiver:
    """A UDP receiver where the driver would be."""

    def __init__(self, port=9999):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))

    def datagrams(self, wait=0.5):
        out = []
        self.sock.settimeout(wait)
        try:
            while True:
                out.append(json.loads(self.sock.recv(4096).decode()))
        except socket.timeout:
            return out

    def one(self, wait=3):
        self.sock.settimeout(wait)
        return json.loads(self.sock.recv(4096).decode())


def released(datagram):
    return (datagram["trigger"] == 0 and datagram["grip"] == 0 and datagram["stickX"] == 0
            and datagram["stickY"] == 0 and not any(datagram[k] for k in
                                                     ("triggerClick", "menu", "system", "stickClick")))


def refuse_certificate(host, port):
    """Refuses the bridge's self-made certificate with a fatal alert, as a
    browser does before its warning is passed; then reads what the bridge
    sent until it closes (closing with bytes unread would reset the
    connection, and the alert might never be read)."""
    sock = socket.create_connection((host, port), timeout=5)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ssl.create_default_context().wrap_bio(incoming, outgoing, server_hostname=host)
    refused = False
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            pass
        except ssl.SSLCertVerificationError:
            refused = True
        sock.sendall(outgoing.read())  # the alert, when refused
        data = b"" if refused else sock.recv(65536)
        if not data:
            break
        incoming.write(data)
    while sock.recv(65536):
        pass
    sock.close()
    assert refused, "the certificate was accepted"


class WithBridge:
    """Each case with a receiver where the driver would be and a bridge started afresh."""

    def setUp(self):
        self.receiver = Receiver()
        self.bridge = Bridge()

    def tearDown(self):
        self.bridge.stop()

    def run(self, result=None):
        """A failed case shows what its bridge printed. Under Wine that holds
        what Wine's server wrote too, as the bridge started it: a failed
        assertion there (which wine_once_more.sh looks for) leaves a bridge
        that is ready but unreachable, and would go unseen."""
        before = len(result.failures) + len(result.errors) if result else 0
        super().run(result)
        bridge = getattr(self, "bridge", None)
        if result and len(result.failures) + len(result.errors) > before and bridge:
            print("=== the bridge printed:\n" + "\n".join(bridge.lines), file=sys.stderr, flush=True)


class BridgeTest(WithBridge, unittest.TestCase):

    def test_prints_addresses_and_fingerprint(self):
        b = self.bridge
        self.assertEqual(b.urls, ["https://%s:8443/?k=%s" % (a, b.token) for a in (LAN, "127.0.0.1")])
        self.assertRegex(b.token, "^[0-9a-f]{32}$")
        der = ssl.PEM_cert_to_DER_cert(ssl.get_server_certificate((LAN, 8443)))
        fingerprint = ":".join("%02X" % x for x in hashlib.sha256(der).digest())
        self.assertIn("certificate SHA-256 fingerprint: " + fingerprint, b.lines)
        # Python's own reading of the certificate.
        with open(b.dir + "/cert.pem", "wb") as f:
            f.write(ssl.DER_cert_to_PEM_cert(der).encode())
        san = ssl._ssl._test_decode_cert(b.dir + "/cert.pem")["subjectAltName"]
        self.assertEqual(sorted(san), sorted([("IP Address", LAN), ("IP Address", "127.0.0.1"),
                                              ("DNS", "localhost")]))
        self.assertEqual(b.get("/")[:2], (200, "text/html; charset=utf-8"))
        self.assertEqual(b.get("/index.html")[2], b.get("/")[2])
        self.assertEqual(b.get("/nothing")[0], 404)
        self.assertEqual(b.get("/../CMakeLists.txt")[0], 404)

    def test_post_and_websocket_become_datagrams(self):
        self.assertEqual(self.bridge.post(HELD, host=LAN), (200, "ok 0 1 1"))
        d = self.receiver.one()
        self.assertEqual(d, {"hand": "right", "trigger": 1, "triggerClick": True, "grip": 0.5, "menu": True,
                             "system": False, "stickX": 0.25, "stickY": -0.5, "stickClick": True,
                             "pos": [0.2, -0.2, -0.4], "quat": [0, 0.7071, 0, 0.7071]})
        ws = WebSocket(8443, self.bridge.token, host=LAN)
        self.assertEqual(ws.status, 101)
        self.assertEqual(ws.receive(), (1, "ok 0 1 1"))  # on open
        for i in range(5):
            ws.send(HELD.replace(" R ", " L ").replace("0.2000 -0.2000", "-0.%d000 -0.2000" % (i + 1)))
        got = [self.receiver.one() for _ in range(5)]
        self.assertEqual([g["hand"] for g in got], ["left"] * 5)
        self.assertEqual([g["pos"][0] for g in got], [-0.1, -0.2, -0.3, -0.4, -0.5])
        time.sleep(1.1)
        ws.send(HELD.replace(" R ", " L "))
        self.receiver.one()
        opcode, reply = ws.receive()
        self.assertEqual(reply, "ok 5 1 1")

    def test_wrong_token_is_refused_and_sends_nothing(self):
        wrong = "0" * 32 if self.bridge.token != "0" * 32 else "1" * 32
        for token in (wrong, "", self.bridge.token[:-1]):
            self.assertEqual(self.bridge.post(HELD, token=token)[0], 403)
        refused = WebSocket(8443, wrong)
        self.assertEqual(refused.status, 403)
        refused.close_abruptly()
        self.assertEqual(self.receiver.datagrams(), [])
        self.assertIn("refused a POST from 127.0.0.1: wrong token", self.bridge.output())
        self.assertIn("refused a WebSocket from 127.0.0.1: wrong token", self.bridge.output())

        # A new token from the PC page ends what was opened with the old one:
        # both hands let go, nothing more forwarded, each page told why.
        ws = WebSocket(8443, self.bridge.token)
        self.assertEqual(ws.receive(), (1, "ok 0 1 1"))
        ws.send(HELD)
        self.assertEqual(self.bridge.post(HELD.replace(" R ", " L "))[0], 200)
        self.assertEqual(sorted(d["hand"] for d in self.receiver.datagrams()), ["left", "right"])
        pc = [l for l in self.bridge.lines if l.startswith("PC page")][0].split(": ")[1]
        c = http.client.HTTPConnection("127.0.0.1", int(pc.split(":")[2].split("/")[0]), timeout=5)
        c.request("POST", pc[pc.index("/", 7):] + "act/new-token", body=b"", headers={"Origin": pc[:pc.index("/", 7)]})
        self.assertEqual(c.getresponse().status, 200)
        c.close()
        let_go = self.receiver.datagrams()
        self.assertEqual(sorted(d["hand"] for d in let_go), ["left", "right"])
        self.assertTrue(all(released(d) for d in let_go), let_go)
        for _ in range(10):
            try:
                ws.send(HELD)
            except OSError:
                break  # closed after its answer
        self.assertEqual(ws.receive(), (1, "bye token"))
        self.assertEqual(self.bridge.post(HELD.replace(" R ", " L ")), (403, "bye token"))
        self.assertEqual(self.bridge.post(HELD, session="aNewPostSession"), (403, "bye token"))
        self.assertEqual(WebSocket(8443, self.bridge.token).status, 403)
        self.assertEqual(self.receiver.datagrams(), [])
        self.assertIn("ended 2 phone sessions opened with the old token", self.bridge.output())
        self.assertEqual(self.bridge.post(HELD, token=wrong), (403, "Forbidden\n"))

    def test_letting_go_releases_the_hand_once(self):
        ws = WebSocket(8443, self.bridge.token)
        ws.send(HELD)
        self.assertEqual(self.receiver.one()["trigger"], 1)
        ws.close_abruptly()
        d = self.receiver.one()
        self.assertTrue(released(d), d)
        self.assertEqual((d["hand"], d["pos"], d["quat"]), ("right", [0.2, -0.2, -0.4], [0, 0.7071, 0, 0.7071]))
        # idle over POST, then silence.
        self.assertEqual(self.bridge.post(HELD.replace(" R ", " L "))[0], 200)
        self.receiver.one()
        self.assertEqual(self.bridge.post("z1 L idle")[0], 200)
        self.assertTrue(released(self.receiver.one()))
        self.assertEqual(self.bridge.post(HELD, session="another1")[0], 200)
        self.receiver.one()
        d = self.receiver.one(wait=3.5)  # 2 s without a message
        self.assertTrue(released(d) and d["hand"] == "right", d)
        self.assertEqual(self.receiver.datagrams(), [])

    def test_malformed_messages_are_refused_and_serving_goes_on(self):
        ws = WebSocket(8443, self.bridge.token)
        ws.receive()
        bad = ["", "z1 R", HELD + " ", HELD.replace("1.0000", "1e0"), HELD.replace("0.5000", "1.5000"),
               "x" * 300, "z1 R idl\u00e9", HELD[:-1] + "\n"]
        for text in bad:
            ws.send(text)
            self.assertEqual(self.bridge.post(text)[0], 400, text)
        ws.send(b"\x00\xff" + HELD.encode(), opcode=2)  # binary
        self.assertEqual(self.receiver.datagrams(), [])
        ws.send(HELD)  # the same connection still works
        self.assertEqual(self.receiver.one()["trigger"], 1)
        self.assertEqual(self.bridge.post(HELD)[0], 200)
        self.assertEqual(self.receiver.one()["trigger"], 1)
        out = self.bridge.output()
        self.assertIn("rejected a message from 127.0.0.1: bad number", out)
        self.assertIn("not a whole text frame", out)

    def test_the_page_puts_its_states_on_one_connection(self):
        # PUTs one after another on one kept-alive connection, as the page
        # sends them (an HTTP library opens a new connection for each POST).
        c = http.client.HTTPSConnection(LAN, 8443, context=TLS, timeout=5)
        for n in (1, 2):
            c.request("PUT", "/u?k=%s&s=abcdEFGH1234" % self.bridge.token, body=HELD + " %d" % n,
                      headers={"Content-Type": "text/plain", "Origin": "https://%s:8443" % LAN})
            r = c.getresponse()
            self.assertEqual((r.status, r.getheader("Connection"), r.read()), (200, None, b"ok 0 1 1"))
            self.assertEqual(self.receiver.one()["trigger"], 1)
        c.close()

    def test_tls_sessions_resume_from_tickets(self):
        # A new connection resumes its TLS session from the bridge's ticket,
        # without the key exchange; one from another bridge's ticket does not.
        tls12 = ssl.create_default_context()
        tls12.check_hostname, tls12.verify_mode = False, ssl.CERT_NONE
        tls12.maximum_version = ssl.TLSVersion.TLSv1_2
        session = None
        for _ in range(3):
            with tls12.wrap_socket(socket.create_connection(("127.0.0.1", 8443)), session=session) as s:
                self.assertEqual(s.session_reused, session is not None)
                self.assertTrue(s.session.has_ticket)
                session = s.session
        other = Bridge(port=8453)  # its PC page on 8454, beside the first one's on 8444
        try:
            with tls12.wrap_socket(socket.create_connection(("127.0.0.1", 8453)), session=session) as s:
                self.assertFalse(s.session_reused)
        finally:
            other.stop()

    def test_a_refused_certificate_is_named_once_a_minute_per_address(self):
        for host in (LAN, "127.0.0.1", LAN, "127.0.0.1", LAN):
            refuse_certificate(host, 8443)
        time.sleep(1.1)  # past the log's own limit of a line a second
        refuse_certificate(LAN, 8443)
        said = [l for l in self.bridge.output().splitlines() if "has not accepted the certificate yet" in l]
        self.assertEqual(sorted(said), sorted(
            "refused a connection from %s: the browser has not accepted the certificate yet (TLS alert unknown_ca);"
            " on the phone, go past its warning" % a for a in (LAN, "127.0.0.1")), said)
        self.assertNotIn("bad record", self.bridge.output())
        # The page still opens.
        self.assertEqual(self.bridge.get("/")[0], 200)


class ErrorTest(unittest.TestCase):
    def run_bridge(self, *args):
        state = tempfile.mkdtemp(prefix="bridge-err-", dir=os.environ.get("TEST_TMPDIR"))
        p = subprocess.run(BRIDGE + ["--state-dir", state + "/s"] + list(args), capture_output=True, text=True,
                           timeout=20)
        return p.returncode, p.stderr

    def test_errors(self):
        taken = socket.socket()
        taken.bind(("0.0.0.0", 8555))
        taken.listen()
        code, err = self.run_bridge("--port", "8555")
        self.assertEqual(code, 1)
        self.assertIn("TCP port 8555", err)
        self.assertIn("--port N", err)
        for args in (["--port", "0"], ["--port"], ["--to", ":9999"], ["--bogus"], ["--to", "127.0.0.1:99999"]):
            code, err = self.run_bridge(*args)
            self.assertEqual(code, 2, args)
            self.assertIn("usage: zolvik-bridge", err)
        blocker = tempfile.NamedTemporaryFile(dir=os.environ.get("TEST_TMPDIR"))
        p = subprocess.run(BRIDGE + ["--state-dir", blocker.name + "/state"], capture_output=True, text=True,
                           timeout=20)
        self.assertEqual(p.returncode, 1)
        self.assertIn("state folder", p.stderr)


def main(module):
    """--list names every case, one a line (the build registers each as a test
    of its own); otherwise runs the cases named."""
    if sys.argv[1:] == ["--list"]:
        for test in unittest.TestLoader().loadTestsFromModule(module):
            for case in test:
                print(case.id().split(".", 1)[1])
    else:
        unittest.main(module=module, argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)


if __name__ == "__main__":
    main(sys.modules[__name__])
