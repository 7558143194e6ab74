"""zolvik-bridge under load, as phones drive it: messages a second handled,
the latency a message gains between reaching the bridge's socket and its
datagram arriving at a receiver (p50/p99, against a bare UDP hop), and the
bridge's processor use at two phones x 120 messages a second.

Run in a network namespace of its own (scripts/bench.sh does):
    unshare -n bash -c 'ip link set lo up; /usr/bin/python3 bridge_bench.py BRIDGE'"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
os.environ.setdefault("ZOLVIK_BRIDGE", sys.argv[1] if len(sys.argv) > 1 else "")
import bridge_e2e_test as e2e  # noqa: E402  the test's WebSocket client and program wrapper

HELD = e2e.HELD
TICKS = os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def latency(ws, receiver, count=3000):
    out = []
    receiver.sock.settimeout(3)
    for i in range(count):
        ws.send(HELD)
        t0 = time.perf_counter()
        receiver.sock.recv(4096)
        out.append((time.perf_counter() - t0) * 1e6)
        time.sleep(0.002)
    return out


def bare_latency(count=3000):
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    b.bind(("127.0.0.1", 0))
    out = []
    for i in range(count):
        a.sendto(b"x" * 180, b.getsockname())
        t0 = time.perf_counter()
        b.recv(4096)
        out.append((time.perf_counter() - t0) * 1e6)
        time.sleep(0.002)
    return out


def throughput(bridge, receiver, phones=2, each=20000):
    sockets = [e2e.WebSocket(bridge.port, bridge.token) for _ in range(phones)]
    for s in sockets:
        s.receive()
    got = [0]
    last = [0.0]
    done = threading.Event()

    def count():
        receiver.sock.settimeout(2)
        try:
            while got[0] < phones * each:
                receiver.sock.recv(4096)
                got[0] += 1
                last[0] = time.perf_counter()
        except socket.timeout:
            pass
        done.set()

    counter = threading.Thread(target=count)
    counter.start()
    start = time.perf_counter()
    cpu0 = cpu_seconds(bridge.proc.pid)
    senders = [threading.Thread(target=lambda s=s, h=h: [s.send(HELD.replace(" R ", h)) for _ in range(each)])
               for s, h in zip(sockets, (" R ", " L "))]
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    done.wait()
    elapsed = last[0] - start
    cpu = cpu_seconds(bridge.proc.pid) - cpu0
    for s in sockets:
        s.close_abruptly()
    return got[0], phones * each, elapsed, cpu


def paced(bridge, receiver, phones=2, rate=120, seconds=10):
    sockets = [e2e.WebSocket(bridge.port, bridge.token) for _ in range(phones)]
    for s in sockets:
        s.receive()
    got = [0]
    stop = threading.Event()

    def count():
        receiver.sock.settimeout(0.5)
        while not stop.is_set():
            try:
                receiver.sock.recv(4096)
                got[0] += 1
            except socket.timeout:
                pass

    counter = threading.Thread(target=count)
    counter.start()
    cpu0 = cpu_seconds(bridge.proc.pid)
    start = time.perf_counter()
    sent = 0
    for tick in range(rate * seconds):
        for s, h in zip(sockets, (" R ", " L ")):
            s.send(HELD.replace(" R ", h))
            sent += 1
        delay = start + (tick + 1) / rate - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
    elapsed = time.perf_counter() - start
    cpu = cpu_seconds(bridge.proc.pid) - cpu0
    time.sleep(0.5)
    stop.set()
    counter.join()
    for s in sockets:
        s.close_abruptly()
    return sent, got[0], elapsed, cpu


def main():
    receiver = e2e.Receiver()
    # A large buffer, so a slow Python reader loses nothing the bridge sent (33: SO_RCVBUFFORCE, root only).
    try:
        receiver.sock.setsockopt(socket.SOL_SOCKET, 33, 32 << 20)
    except OSError:
        receiver.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
    bridge = e2e.Bridge()
    try:
        ws = e2e.WebSocket(bridge.port, bridge.token)
        ws.receive()
        bare = bare_latency()
        lat = latency(ws, receiver)
        ws.close_abruptly()
        receiver.datagrams(wait=0.3)
        print("latency, WebSocket message written -> datagram received, us: p50 %.1f  p99 %.1f  (n=%d)"
              % (percentile(lat, 50), percentile(lat, 99), len(lat)))
        print("bare loopback UDP hop, us:                                   p50 %.1f  p99 %.1f"
              % (percentile(bare, 50), percentile(bare, 99)))
        print("added by the bridge, p50: %.1f us" % (percentile(lat, 50) - percentile(bare, 50)))
        for phones in (1, 2):
            got, sent, elapsed, cpu = throughput(bridge, receiver, phones=phones)
            receiver.datagrams(wait=0.3)
            print("burst, %d phone(s): %d of %d datagrams, %.0f messages/s, bridge cpu %.2f s"
                  % (phones, got, sent, got / elapsed, cpu))
        sent, got, elapsed, cpu = paced(bridge, receiver)
        print("2 phones x 120/s for %.1f s: %d sent, %d datagrams, bridge cpu %.1f%% of one core"
              % (elapsed, sent, got, 100.0 * cpu / elapsed))
    finally:
        bridge.stop()


if __name__ == "__main__":
    main()
