"""zolvik-bridge against a hostile local network, while one phone drives it.

A scripted phone sends 120 messages a second over the WebSocket from start to
end. Meanwhile a second process attacks the bridge's port, each kind on its own
and then all together: connections that finish TLS and send nothing, headers
at one byte a second, 64 KB headers, 1 MB WebSocket frames, 10,000 messages a
second on one connection, 1,000 requests with wrong tokens, plain HTTP, bad TLS
records and silent TCP connections. Checked: every phone message arrives as
one datagram, in order; the bridge's memory stays under a bound; each cause
gets at most one log line a second; a new phone connects once the attack
stops. Figures (latency, peak memory, refusals) are printed, not checked.

Run in a network namespace of its own (CMakeLists.txt does):
    unshare -n bash -c 'ip link set lo up; ip addr add 10.200.0.1/32 dev lo; python3 bridge_stress_test.py'"""
import asyncio
import collections
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

PORT = 8443
RATE = 120                 # the phone's messages a second
MAX_RSS_KB = 96 * 1024     # the bridge's memory bound under attack
PHASE_SECONDS = 5          # each kind of attack on its own; all together twice as long


# --- the attacker (a process of its own, so it does not slow the phone's clock)

def make_tls_context():
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)  # made once: loading trust stores per connection is slow
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    return c


TLS_CONTEXT = make_tls_context()


def tls_context():
    return TLS_CONTEXT


async def hold(host, counts, key, body=None, tls=True, trickle=None, until=0.0):
    """One connection: TLS or not, optionally some bytes or a trickle, then
    waits until the server closes it or the phase ends."""
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(host, PORT, ssl=tls_context() if tls else None), until - time.monotonic())
    except (OSError, asyncio.TimeoutError, ssl.SSLError):
        counts[key + ": not connected (refused or queued until the end)"] += 1
        return
    counts[key + ": connected"] += 1
    try:
        if body:
            writer.write(body)
        for byte in trickle or b"":
            if time.monotonic() > until:
                break
            writer.write(bytes([byte]))
            await writer.drain()
            await asyncio.wait_for(reader.read(1 << 16), 1.0)
            counts[key + ": closed by the bridge"] += 1
            return
    except asyncio.TimeoutError:
        pass
    except (OSError, ssl.SSLError):
        counts[key + ": closed by the bridge"] += 1
        return
    try:
        while True:
            data = await asyncio.wait_for(reader.read(1 << 16), max(0.01, until - time.monotonic()))
            if not data:
                counts[key + ": closed by the bridge"] += 1
                return
            if data.startswith(b"HTTP/1.1 "):
                counts[key + ": answered " + data[9:12].decode()] += 1
    except asyncio.TimeoutError:
        counts[key + ": still open at the end"] += 1
    except (OSError, ssl.SSLError):
        counts[key + ": closed by the bridge"] += 1
    finally:
        writer.close()


async def websocket(host, token):
    reader, writer = await asyncio.open_connection(host, PORT, ssl=tls_context())
    writer.write(("GET /ws?k=%s HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % token).encode())
    await reader.readuntil(b"\r\n\r\n")
    return reader, writer


def frame(payload, opcode=1):
    n = len(payload)
    head = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else bytes([0xFE]) + struct.pack(">H", n)
                                     if n < 65536 else bytes([0xFF]) + struct.pack(">Q", n))
    return head + b"\0\0\0\0" + payload  # a zero mask leaves the payload as it is


async def big_frames(host, token, counts, until):
    for _ in range(5):
        try:
            reader, writer = await websocket(host, token)
            writer.write(frame(b"x" * (1 << 20)))
            await writer.drain()
            while await asyncio.wait_for(reader.read(1 << 16), until - time.monotonic()):
                pass
            counts["1 MB frame: closed by the bridge"] += 1
            writer.close()
        except (OSError, ssl.SSLError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            counts["1 MB frame: other end"] += 1


async def flood(host, token, counts, until):
    """10,000 messages a second on one connection, for the left hand."""
    reader, writer = await websocket(host, token)
    message = frame(b"z1 L 0.5000 0 0.0000 0 0 0.0000 0.0000 0 0.0000 0.0000 0.0000 1.0000 -0.2000 -0.2000 -0.4000")
    start = time.monotonic()
    sent = 0
    while time.monotonic() < until:
        due = int((time.monotonic() - start) * 10000)
        if due > sent:
            writer.write(message * (due - sent))
            sent = due
            await writer.drain()
        await asyncio.sleep(0.005)
    counts["flood: messages sent"] += sent
    writer.close()


async def wrong_tokens(host, counts, count, until):
    """COUNT requests with wrong tokens from 20 clients, each sending one after
    another on a kept-alive connection (and connecting again if the bridge
    closes it), as a scripted guesser would."""
    left = [count]

    async def client():
        while left[0] > 0 and time.monotonic() < until:
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(host, PORT, ssl=tls_context()), max(0.01, until - time.monotonic()))
            except (OSError, asyncio.TimeoutError, ssl.SSLError):
                counts["wrong token: not connected"] += 1
                await asyncio.sleep(0.05)
                continue
            try:
                while left[0] > 0 and time.monotonic() < until:
                    left[0] -= 1
                    writer.write(("POST /u?k=%032x&s=abcdefgh HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nz1 R"
                                  % left[0]).encode())
                    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 5)
                    length = 0
                    for line in head.split(b"\r\n"):
                        if line.lower().startswith(b"content-length:"):
                            length = int(line.split(b":")[1])
                    if length:
                        await reader.readexactly(length)
                    counts["wrong token: answered " + head[9:12].decode()] += 1
                    if b"connection: close" in head.lower():
                        break
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ssl.SSLError):
                counts["wrong token: closed by the bridge"] += 1
            finally:
                writer.close()
    await asyncio.gather(*[client() for _ in range(20)])
    if left[0] > 0:
        counts["wrong token: not sent (phase over)"] += left[0]


async def attack(kind, host, token, seconds, counts):
    until = time.monotonic() + seconds
    big_header = b"GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"a" * 65536 + b"\r\n\r\n"
    plans = {
        "idle TLS": lambda: [hold(host, counts, "idle TLS", until=until) for _ in range(500)],
        "slow headers": lambda: [hold(host, counts, "slow headers", until=until,
                                      trickle=b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 100) for _ in range(200)],
        "64 KB headers": lambda: [hold(host, counts, "64 KB headers", body=big_header, until=until) for _ in range(20)],
        "1 MB frames": lambda: [big_frames(host, token, counts, until)],
        "flood": lambda: [flood(host, token, counts, until)],
        "wrong tokens": lambda: [wrong_tokens(host, counts, 1000, until)],
        "plain HTTP": lambda: [hold(host, counts, "plain HTTP", tls=False, body=b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                                    until=until) for _ in range(50)],
        "bad TLS records": lambda: [hold(host, counts, "bad TLS records", tls=False, until=until,
                                         body=b"\x16\x03\x01\x00\x30" + os.urandom(48)) for _ in range(50)]
                                   + [hold(host, counts, "silent TCP", tls=False, until=until) for _ in range(20)],
    }
    tasks = []
    for name in (plans if kind == "all" else [kind]):
        tasks += plans[name]()
    await asyncio.gather(*tasks, return_exceptions=True)


def attacker_main(kind, host, token, seconds):
    counts = collections.Counter()
    asyncio.run(attack(kind, host, token, seconds, counts))
    print(json.dumps(counts))


# --- the test

class Phone:
    """120 messages a second over the WebSocket; each carries its sequence
    number in x of the position, so every datagram is matched to its message."""

    def __init__(self, e2e, bridge, host):
        self.ws = e2e.WebSocket(PORT, bridge.token, host=host)
        assert self.ws.status == 101, self.ws.status
        self.ws.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # as browsers do
        self.sent = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    @staticmethod
    def message(seq):
        return ("z1 R 1.0000 1 0.5000 1 0 0.2500 -0.5000 1 0.0000 0.7071 0.0000 0.7071 %.4f -0.2000 -0.4000"
                % (seq % 40000 / 10000.0 - 2.0))

    def _run(self):
        start = time.perf_counter()
        seq = 0
        while not self.stop.is_set():
            self.ws.send(self.message(seq))
            self.sent[seq] = time.perf_counter()
            seq += 1
            delay = start + seq / RATE - time.perf_counter()
            if delay > 0:
                time.sleep(delay)


class Collector:
    """Datagrams where the driver would be: the phone's (right hand) with their arrival times."""

    def __init__(self, e2e):
        self.receiver = e2e.Receiver()
        self.receiver.sock.setsockopt(socket.SOL_SOCKET, 33, 32 << 20)  # SO_RCVBUFFORCE (root)
        self.right = []
        self.left = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.receiver.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                data = self.receiver.sock.recv(4096)
            except socket.timeout:
                continue
            now = time.perf_counter()
            d = json.loads(data.decode())
            if d["hand"] == "right":
                self.right.append((round((d["pos"][0] + 2.0) * 10000), now, d["trigger"]))
            else:
                self.left += 1


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def cause_of(line):
    """A log line's cause: its text without addresses, numbers and the held-back count."""
    line = re.sub(r" \(and \d+ more like it in the last second\)$", "", line)
    line = re.sub(r"\d+\.\d+\.\d+\.\d+", "ADDR", line)
    return re.sub(r"-?(0x)?[0-9a-f]*\d[0-9a-f]*", "N", line)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--attack":
        attacker_main(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]))
        return
    import bridge_e2e_test as e2e
    sys.setswitchinterval(0.0005)  # the phone's and the receiver's threads wait less for each other

    class StampedBridge(e2e.Bridge):
        """Keeps when each line came, for the log's rate."""

        def __init__(self):
            self.stamped = []
            super().__init__()

        def _read(self):
            for line in self.proc.stdout:
                self.stamped.append((time.monotonic(), line.rstrip("\n")))
                self.lines.append(line.rstrip("\n"))

    collector = Collector(e2e)
    bridge = StampedBridge()
    stamped = bridge.stamped

    peak = [0]
    watching = threading.Event()

    def watch():
        while not watching.is_set():
            for row in open("/proc/%d/status" % bridge.proc.pid):
                if row.startswith("VmRSS:"):
                    peak[0] = max(peak[0], int(row.split()[1]))
            time.sleep(0.05)
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()

    failures = []
    phone = Phone(e2e, bridge, e2e.LAN)
    phone.thread.start()
    time.sleep(3)  # quiet: the phone alone
    quiet_until = time.perf_counter()
    kinds = ["idle TLS", "slow headers", "64 KB headers", "1 MB frames", "flood", "wrong tokens", "plain HTTP",
             "bad TLS records", "all"]
    results = {}
    for kind in kinds:
        seconds = PHASE_SECONDS * (2 if kind in ("all", "wrong tokens") else 1)
        attacker = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--attack", kind, "127.0.0.1",
                                     bridge.token, str(seconds)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
        if kind == "all":
            # A phone on another address gets in while everything is thrown
            # at the bridge from this one.
            time.sleep(seconds / 2)
            try:
                during = e2e.WebSocket(PORT, bridge.token, host=e2e.LAN)
                if during.status != 101:
                    failures.append("a new phone got %s during the attack" % during.status)
                during.close_abruptly()
            except OSError as e:
                failures.append("a new phone could not connect during the attack: %s" % e)
        out, err = attacker.communicate(timeout=seconds + 60)
        p = subprocess.CompletedProcess(attacker.args, attacker.returncode, out, err)
        if p.returncode != 0:
            failures.append("attacker %s ended with %d: %s" % (kind, p.returncode, p.stderr[-2000:]))
            continue
        results[kind] = json.loads(p.stdout.strip().splitlines()[-1])
    attack_until = time.perf_counter()

    # Once the attack stops, a new phone gets in.
    second = None
    deadline = time.monotonic() + 30
    while second is None and time.monotonic() < deadline:
        try:
            second = e2e.WebSocket(PORT, bridge.token)
        except OSError:
            time.sleep(0.5)
    time.sleep(1)
    phone.stop.set()
    phone.thread.join()
    time.sleep(0.5)
    collector.stop.set()
    collector.thread.join()
    if second is None or second.status != 101:
        failures.append("a new phone could not connect after the attack")
    else:
        second.close_abruptly()
    watching.set()
    watcher.join()
    hwm = 0
    for row in open("/proc/%d/status" % bridge.proc.pid):
        if row.startswith("VmHWM:"):
            hwm = int(row.split()[1])
    bridge.stop()

    # The phone: every message once, in order (the last is its release).
    sent = phone.sent
    got = [seq for seq, _, trigger in collector.right if trigger == 1]
    lost = len(sent) - len(set(got))
    if got != list(range(len(sent))):
        failures.append("phone: %d sent, %d datagrams, %d lost, in order: %s"
                        % (len(sent), len(got), lost, got == sorted(got)))
    latency = {}
    for seq, at, trigger in collector.right:
        if trigger == 1 and seq in sent:
            latency[seq] = (at - sent[seq]) * 1e6
    quiet = [v for s, v in latency.items() if sent[s] < quiet_until]
    loud = [v for s, v in latency.items() if quiet_until <= sent[s] < attack_until]

    # The log: at most one line per cause a second.
    lines = collections.defaultdict(list)
    held = collections.Counter()
    for at, line in stamped:
        if line.startswith(("refused", "rejected", "dropped", "closed", "TLS")):
            lines[cause_of(line)].append(at)
            more = re.search(r"\(and (\d+) more", line)
            held[cause_of(line)] += 1 + (int(more.group(1)) if more else 0)
    for cause, times in lines.items():
        gaps = [b - a for a, b in zip(times, times[1:])]
        if gaps and min(gaps) < 0.9:  # the reader's clock, not the bridge's: some slack
            failures.append("log: two lines within %.2f s for %r" % (min(gaps), cause))
    answered = results.get("wrong tokens", {}).get("wrong token: answered 403", 0)
    if answered != 1000:
        failures.append("wrong tokens: %d of 1000 answered 403" % answered)
    if peak[0] > MAX_RSS_KB or hwm > MAX_RSS_KB:
        failures.append("bridge memory: peak %d kB over the bound %d kB" % (max(peak[0], hwm), MAX_RSS_KB))

    print("phone: %d messages sent at %d/s, %d datagrams, %d lost" % (len(sent), RATE, len(got), lost))
    for name, values in (("quiet", quiet), ("under attack", loud)):
        if values:
            print("latency message -> datagram, %s: p50 %.0f us  p99 %.0f us  max %.0f us  (n=%d)"
                  % (name, percentile(values, 50), percentile(values, 99), max(values), len(values)))
    if quiet and loud:
        print("p99 added by the attack: %.0f us" % (percentile(loud, 99) - percentile(quiet, 99)))
    print("bridge peak RSS: %d kB (VmHWM %d kB)" % (max(peak[0], hwm), hwm))
    print("datagrams for the flooding connection's hand: %d" % collector.left)
    for kind in kinds:
        print("attack %s: %s" % (kind, ", ".join("%s %d" % kv for kv in sorted(results.get(kind, {}).items()))))
    for cause in sorted(lines):
        print("log %-90s lines %3d  refusals %d" % (cause, len(lines[cause]), held[cause]))
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        sys.exit(1)
    print("OK")


if __name__ == "__main__":
    main()
