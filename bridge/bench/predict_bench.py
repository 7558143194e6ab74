#!/usr/bin/python3
"""How far the controller trails the hand: the phone page in headless
Chromium, its orientation driven through DevTools along a hand-like path
(single-axis turns of 20-90 degrees in 0.25-0.7 s, up to about 450 degrees/s,
between holds with a 0.1 degree tremor, 60 readings a second, each rounded to
0.1 degree as Chromium hands them over), once with the page's prediction off
(predict=0) and once at each horizon asked for, the datagrams caught by a UDP
receiver standing in for the driver.

    predict_bench.py [--horizons 0,DEFAULT] [--turns 24] [--out DIR] -- BRIDGE COMMAND...

Per run: the shift that best fits the datagrams to the path (the lead, ms:
positive where the datagram shows where the phone will be), the RMS angle
left at that shift, the RMS angle against the phone 30 ms after each datagram
(the runtime showing it a frame or two later), the largest overshoot past a
turn's end, and, for the holds, the datagram-to-datagram jitter and the RMS
angle against the phone. The turns' figures take the datagrams from a turn's
start to 150 ms past its end; the holds' from 200 ms past a turn's end on.
--out writes the table and a stretch of one turn (readings and each run's
datagrams, degrees along the turn) for predict_plot.gp. As root it runs itself
in a new network namespace, like the browser test."""
import argparse
import json
import math
import os
import random
import shutil
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
import browser_test as bt  # noqa: E402
import engines  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_bench  # noqa: E402

DEG = math.pi / 180.0
HZ = 60.0


# ---- the page's rotations (math.js), in Python ----

def mul(a, b):
    return (a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
            a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
            a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
            a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2])


def axis_angle(axis, radians):
    s = math.sin(radians / 2)
    return (axis[0] * s, axis[1] * s, axis[2] * s, math.cos(radians / 2))


def device(alpha, beta, gamma):
    """The device's rotation in the earth frame (W3C angles, Z-X'-Y'')."""
    return mul(mul(axis_angle((0, 0, 1), alpha * DEG), axis_angle((1, 0, 0), beta * DEG)),
               axis_angle((0, 1, 0), gamma * DEG))


def controller(alpha, beta, gamma):
    """The controller's rotation for these angles, no Recenter (yaw0 0)."""
    q = device(alpha, beta, gamma)
    return (q[0], q[2], -q[1], q[3])


def conj(q):
    return (-q[0], -q[1], -q[2], q[3])


def rotvec(q):
    """Axis times angle (degrees) of the shortest turn q."""
    if q[3] < 0:
        q = tuple(-c for c in q)
    s = math.sqrt(q[0] ** 2 + q[1] ** 2 + q[2] ** 2)
    if s < 1e-12:
        return (0.0, 0.0, 0.0)
    k = 2 * math.atan2(s, q[3]) / s / DEG
    return (q[0] * k, q[1] * k, q[2] * k)


def angle(a, b):
    r = rotvec(mul(a, conj(b)))
    return math.sqrt(r[0] ** 2 + r[1] ** 2 + r[2] ** 2)


def rms(values):
    return math.sqrt(sum(v * v for v in values) / len(values)) if values else float('nan')


# ---- the path ----

class Path:
    """Holds and single-axis turns, each turn along a minimum-jerk profile
    (the shape of a quick hand movement), heading and pitch by turns; t in
    ms from the start."""

    def __init__(self, turns, seed):
        rng = random.Random(seed)
        self.segments = []  # (t0, t1, axis 0 heading / 1 pitch, from, to)
        t, pose = 0.0, [10.0, 0.0]
        for i in range(turns):
            hold = rng.uniform(400, 900)
            self.segments.append((t, t + hold, None, None, None))
            t += hold
            axis = i % 2
            size = rng.uniform(20, 90)
            if axis == 1:  # pitch stays within +-60, away from pointing straight up or down
                sign = -1 if pose[1] + size > 60 else 1 if pose[1] - size < -60 else rng.choice((-1, 1))
            else:
                sign = rng.choice((-1, 1))
            duration = max(rng.uniform(250, 700), 1.875 * size / 450.0 * 1000.0)
            self.segments.append((t, t + duration, axis, pose[axis], pose[axis] + sign * size))
            t += duration
            pose[axis] += sign * size
        self.segments.append((t, t + 900, None, None, None))
        self.end = t + 900
        self.tremor = [(rng.uniform(6, 10), rng.uniform(0, 6.3)), (rng.uniform(0.5, 2), rng.uniform(0, 6.3))]

    def angles(self, t):
        """(alpha, beta) at t, with the tremor."""
        pose = [10.0, 0.0]
        for t0, t1, axis, a, b in self.segments:
            if axis is None:
                if t <= t1:
                    break
                continue
            u = min(1.0, max(0.0, (t - t0) / (t1 - t0)))
            pose[axis] = a + (b - a) * (10 * u ** 3 - 15 * u ** 4 + 6 * u ** 5)
            if t <= t1:
                break
        (f1, p1), (f2, p2) = self.tremor
        wobble = 0.1 * math.sin(2 * math.pi * f1 * t / 1000 + p1) * math.sin(2 * math.pi * f2 * t / 1000 + p2)
        return pose[0] + wobble, pose[1] + wobble * 0.5

    def quat(self, t):
        a, b = self.angles(t)
        return controller(a, b, 0)

    def turns(self):
        return [s for s in self.segments if s[2] is not None]

    def in_turn(self, t, turns=None, after=150.0):
        return any(t0 <= t <= t1 + after for t0, t1, _, _, _ in (self.turns() if turns is None else turns))

    def in_hold(self, t, settle=200.0):
        previous_end = None
        for t0, t1, axis, _, _ in self.segments:
            if axis is None and t0 <= t <= t1:
                return previous_end is None or t >= previous_end + settle
            if axis is not None:
                previous_end = t1
        return False


SO_TIMESTAMPNS = getattr(socket, 'SO_TIMESTAMPNS', 35)  # Linux's number; Python names it only from 3.13 on


class Receiver(bt.Receiver):
    """The receiver with each datagram's arrival time from the kernel: this
    process, busy driving the page, may read a few of them late, at once."""

    def _run(self):
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        while True:
            try:
                data, ancillary, _, _ = self.sock.recvmsg(4096, 64)
            except OSError:
                return
            t = time.time() * 1000.0
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanoseconds = struct.unpack('qq', value[:16])
                    t = seconds * 1000.0 + nanoseconds / 1e6
            try:
                item = json.loads(data.decode('ascii'))
            except (UnicodeDecodeError, ValueError):
                item = None
            with self.cond:
                if isinstance(item, dict):
                    self.items.append(item)
                    self.times.append(t)
                self.cond.notify_all()


SENSORS = ('relative-orientation', 'gyroscope')


def sensors_on(page):
    """Chromium's sensors overridden, before the page starts listening."""
    for kind in SENSORS:
        page.call('Emulation.setSensorOverrideEnabled', {'enabled': True, 'type': kind})


def set_sensors(page, path, t, a, b):
    """The orientation sensor at these angles, and the gyroscope at the
    path's rate of turn there (rad/s, the device's axes), as a phone's agree."""
    q = device(a, b, 0)
    page.call('Emulation.setSensorOverrideReadings', {'type': 'relative-orientation', 'reading': {
        'quaternion': {'x': q[0], 'y': q[1], 'z': q[2], 'w': q[3]}}})
    a0, b0 = path.angles(t - 2.0)
    a1, b1 = path.angles(t + 2.0)
    r = rotvec(mul(conj(device(a0, b0, 0)), device(a1, b1, 0)))
    page.call('Emulation.setSensorOverrideReadings', {'type': 'gyroscope', 'reading': {
        'xyz': {'x': r[0] * DEG / 0.004, 'y': r[1] * DEG / 0.004, 'z': r[2] * DEG / 0.004}}})


def drive(page, path, seed):
    """Plays the path to the page at HZ readings a second (never in step with
    Chromium's polling of its sensors), each rounded to 0.1 degree: (start ms,
    [(ms, alpha, beta)])."""
    rng = random.Random(seed)
    sent = []
    start = time.time() * 1000.0
    t0 = time.monotonic()
    next_at = 0.0
    while next_at <= path.end / 1000.0:
        time.sleep(max(0.0, next_at - (time.monotonic() - t0)))
        t = time.time() * 1000.0 - start
        a, b = path.angles(t)
        a, b = round(a, 1), round(b, 1)
        set_sensors(page, path, t, a, b)
        sent.append((t, a, b))
        next_at += 1.0 / HZ * (0.75 + 0.5 * rng.random())
    return start, sent


# A gap between two readings longer than this: this process (not the page)
# fell behind, on a busy machine, and the page saw a jump, not a hand.
DRIVEN_GAP_MS = 40.0


def driven(path, sent):
    """The turns this process drove at its pace throughout (from 50 ms before to 150 ms after)."""
    times = [t for t, _, _ in sent]
    out = []
    for turn in path.turns():
        inside = [t for t in times if turn[0] - 50 <= t <= turn[1] + 150]
        if inside and all(b - a <= DRIVEN_GAP_MS for a, b in zip(inside, inside[1:])):
            out.append(turn)
    return out


def measure(path, datagrams, sent):
    """The figures for one run; datagrams: (ms since the path's start, quat);
    the turns' figures over the turns driven at pace only."""
    turns = driven(path, sent)
    turning = [(t, q) for t, q in datagrams if path.in_turn(t, turns)]
    best = None
    for shift in range(-30, 91):
        e = rms([angle(q, path.quat(t + shift)) for t, q in turning])
        if best is None or e < best[1]:
            best = (shift, e)
    ahead = rms([angle(q, path.quat(t + 30.0)) for t, q in turning])
    overshoot = 0.0
    for t0, t1, _, _, _ in turns:
        start, end = path.quat(t0), path.quat(t1)
        r = rotvec(mul(end, conj(start)))
        n = math.sqrt(sum(c * c for c in r))
        direction = tuple(c / n for c in r)
        for t, q in datagrams:
            if t0 <= t <= t1 + 400:
                past = rotvec(mul(q, conj(end)))
                overshoot = max(overshoot, sum(p * d for p, d in zip(past, direction)))
    holding = [(t, q) for t, q in datagrams if path.in_hold(t)]
    steps = [angle(b[1], a[1]) for a, b in zip(holding, holding[1:]) if b[0] - a[0] < 100]
    return {'lead_ms': best[0], 'rms_at_lead': best[1], 'rms_30ms': ahead, 'overshoot': overshoot,
            'still_jitter': rms(steps), 'still_error': rms([angle(q, path.quat(t)) for t, q in holding]),
            'turn_datagrams': len(turning), 'hold_datagrams': len(holding), 'turns': len(turns),
            'turns_all': len(path.turns())}


def run(browser, receiver, address, token, path, horizon, seed):
    host, port = address
    url = 'https://%s:%d/?k=%s&channel=0&predict=%d' % (host, port, token, horizon)
    page = browser.new_page()
    sensors_on(page)
    bt.open_past_warning(page, url)
    page.tap('[data-action=start]')
    page.wait_until("document.body.dataset.transport === 'ws' && document.getElementById('status')"
                    ".textContent.startsWith('connected')", 'the page did not connect')
    set_sensors(page, path, 0.0, *path.angles(0))
    time.sleep(1.0)
    offset = browser_bench.clock_offset(page)[1]  # the receiver and this process share a clock
    start, sent = drive(page, path, seed)
    time.sleep(0.5)
    got = [(t - start, tuple(d['quat'])) for t, d in receiver.since(start) if 'quat' in d]
    page.close()
    r = measure(path, got, sent)
    r.update(horizon=horizon, readings=len(sent), clock_offset_ms=offset)
    return r, sent, got


def report(r):
    return ('predict=%d: lead %+d ms, RMS at it %.2f deg; against the phone 30 ms on %.2f deg RMS; '
            'overshoot %.2f deg; still: jitter %.3f, error %.3f deg RMS (%d turning, %d still datagrams, '
            '%d readings; %d of %d turns driven at pace)' % (
                r['horizon'], r['lead_ms'], r['rms_at_lead'], r['rms_30ms'], r['overshoot'], r['still_jitter'],
                r['still_error'], r['turn_datagrams'], r['hold_datagrams'], r['readings'], r['turns'],
                r['turns_all']))


def table(results):
    out = ['| Prediction | Lead, ms | RMS at the lead, deg | RMS against the phone 30 ms on, deg '
           '| Overshoot, deg | Still: jitter / error, deg RMS |', '|---|---:|---:|---:|---:|---|']
    for r in results:
        out.append('| %s | %+d | %.2f | %.2f | %.2f | %.3f / %.3f |' % (
            'off' if r['horizon'] == 0 else '%d ms' % r['horizon'], r['lead_ms'], r['rms_at_lead'], r['rms_30ms'],
            r['overshoot'], r['still_jitter'], r['still_error']))
    return '\n'.join(out)


def goals(off, on):
    """The goals for the default against prediction off: (what, met)."""
    return [
        ('lead +20 to +60 ms (%+d)' % on['lead_ms'], 20 <= on['lead_ms'] <= 60),
        ('30 ms on at most 40 %% of off (%.0f %%)' % (100 * on['rms_30ms'] / off['rms_30ms']),
         on['rms_30ms'] <= 0.4 * off['rms_30ms']),
        ('overshoot at most 3 deg (%.2f)' % on['overshoot'], on['overshoot'] <= 3.0),
        ('still jitter at most 1.3 times off (%.2f)' % (on['still_jitter'] / off['still_jitter']),
         on['still_jitter'] <= 1.3 * off['still_jitter']),
        ('still error at most 0.2 deg more than off (%+.3f)' % (on['still_error'] - off['still_error']),
         on['still_error'] <= off['still_error'] + 0.2),
        ('predict=0 does not lead (%+d)' % off['lead_ms'], off['lead_ms'] <= 0),
    ]


def stretch(path, runs, out):
    """One turn of heading driven at pace in every run, as degrees turned from
    its start: the path, and each run's readings and datagrams."""
    paced = [t for t in path.turns() if all(t in driven(path, sent) for _, _, sent in runs)]
    t0, t1, _, a, b = max(paced, key=lambda s: (s[2] == 0, abs(s[4] - s[3])))
    lo, hi = t0 - 150, t1 + 350
    start = path.quat(t0)
    axis = rotvec(mul(path.quat(t1), conj(start)))
    n = math.sqrt(sum(c * c for c in axis))
    axis = tuple(c / n for c in axis)

    def along(q):
        return sum(p * d for p, d in zip(rotvec(mul(q, conj(start))), axis))
    with open(os.path.join(out, 'predict-path.txt'), 'w') as fh:
        for i in range(int(hi - lo) + 1):
            fh.write('%.2f %.3f\n' % (lo + i - t0, along(path.quat(lo + i))))
    for horizon, got, sent in runs:
        with open(os.path.join(out, 'predict-%d-readings.txt' % horizon), 'w') as fh:
            for t, ra, rb in sent:
                if lo <= t <= hi:
                    fh.write('%.2f %.3f\n' % (t - t0, along(controller(ra, rb, 0))))
        with open(os.path.join(out, 'predict-%d.txt' % horizon), 'w') as fh:
            for t, q in got:
                if lo <= t <= hi:
                    fh.write('%.2f %.3f\n' % (t - t0, along(q)))


def main():
    argv, bridge_cmd = bt.split_bridge_command(sys.argv[1:])
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--horizons', default='0,%d' % default_horizon(), help='comma-separated, ms (0: off)')
    ap.add_argument('--turns', type=int, default=24)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--out', help='folder for the table (predict.json) and the plot\'s stretch')
    ap.add_argument('--chromium', default=os.environ.get('CHROMIUM', '/usr/bin/chromium'))
    args = ap.parse_args(argv)
    horizons = [int(h) for h in args.horizons.split(',') if h]
    if not bridge_cmd or 0 not in horizons:
        ap.print_usage(sys.stderr)
        return 2
    if not engines.Chromium(args.chromium).available():
        print('not installed: chromium', file=sys.stderr)
        return 2
    bt.in_namespace(sys.argv[1:], __file__, veth=True)

    path = Path(args.turns, args.seed)
    tmp = tempfile.mkdtemp(prefix='zolvik-predict-bench-')
    receiver = Receiver()
    bridge = bt.Bridge(bridge_cmd, os.path.join(tmp, 'state'), bt.free_port(), receiver.port, 60.0)
    browser = None
    results, runs = [], []
    try:
        host, port, token = bridge.address()
        profile = os.path.join(tmp, 'chromium')
        os.makedirs(profile)
        browser = engines.Chromium(args.chromium).start(profile)
        for horizon in horizons:
            r, sent, got = run(browser, receiver, (host, port), token, path, horizon, args.seed)
            print(report(r), flush=True)
            results.append(r)
            runs.append((horizon, got, sent))
        print()
        print(table(results))
        off = next(r for r in results if r['horizon'] == 0)
        for on in results:
            if on['horizon'] == default_horizon():
                print('\ngoals at the default (%d ms) against off:' % on['horizon'])
                for what, met in goals(off, on):
                    print('  %s: %s' % ('met' if met else 'NOT MET', what))
        if args.out:
            os.makedirs(args.out, exist_ok=True)
            with open(os.path.join(args.out, 'predict.json'), 'w') as fh:
                json.dump(results, fh)
            stretch(path, runs, args.out)
        return 0
    except engines.Failure as e:
        print('FAILED: %s' % e)
        print(bridge.tail())
        return 1
    finally:
        if browser:
            browser.close()
        bridge.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def default_horizon():
    """The page's default, read from math.js."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'web', 'math.js')) as fh:
        for line in fh:
            if line.strip().startswith('predictMs:'):
                return int(line.split('def:')[1].split(',')[0])
    raise SystemExit('no predictMs in math.js')


if __name__ == '__main__':
    sys.exit(main())
