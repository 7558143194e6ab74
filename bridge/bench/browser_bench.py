#!/usr/bin/python3
"""The phone page in a browser engine against a Release bridge, as a phone
drives it: updates per second for a still and for a turning phone, and the
time from the page's own event to the datagram, for a button and for a turn.

A capturing listener put into the page before its own script records when the
page saw each event (the orientation reading, the finger going down or up).
The time before that is the browser delivering the input (not ours); the time
after it, to the datagram's arrival at a UDP receiver standing in for the
driver, is what the page and the bridge add.

    browser_bench.py [--engines chromium,firefox,webkit] [--transports ws,post] [--out DIR] -- BRIDGE COMMAND...

Each engine is started once (engines.py) and measured over each transport
it has (the data channel needs WebRTC, which Debian's WebKitGTK lacks).
Chromium's readings come from its sensor override; Firefox and WebKitGTK
have none, so the page itself makes the readings at the same pace (the
browser's share before the page's event is then nil). The transport is a
parameter: each is a way the page can be told to send (TRANSPORTS). As root
it runs itself in a new network namespace, like the browser test.

    browser_bench.py --delay-ms 5 --loss 0,3 [--seconds 30] -- BRIDGE COMMAND...

measures a Wi-Fi-like path instead (root): the bridge and the receiver in one
namespace, the browser in another, delay_line between them (delay_path.py),
once per loss figure. For a turning phone, per engine and transport: updates
a second at the receiver, the gaps between datagrams, and the stale bursts
(datagrams held up behind a lost packet, arriving all at once)."""
import argparse
import json
import math
import os
import random
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
import browser_test as bt  # noqa: E402  its bridge wrapper, receiver and certificate-warning walk
import engines  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import delay_path  # noqa: E402

# Datagrams closer together than this came in a burst, held up behind a lost
# packet: the driver shows the older ones for no time at all.
STALE_MS = 2.0

# The URL each transport is opened with, what the page then reports in
# body.dataset.transport, and its name in the tables.
TRANSPORTS = {
    'ws': ('&channel=0', 'ws', 'WebSocket'),
    'post': ('&transport=post&channel=0', 'post', 'POST'),
    'channel': ('', 'channel', 'Data channel'),
    # As an iPhone: its request for the channel over POST.
    'channel-post': ('&transport=post', 'channel', 'Data channel, asked for over POST'),
}

# Before the page's script: record when the page saw each event, on the
# wall clock that the receiver also reads.
SEEN = '''
(() => {
  const seen = window.__seen = [];
  const at = () => performance.timeOrigin + performance.now();
  window.addEventListener('deviceorientation', (e) => seen.push(['turn', at(), e.alpha]), true);
  window.addEventListener('pointerdown', () => seen.push(['down', at()]), true);
  window.addEventListener('pointerup', () => seen.push(['up', at()]), true);
})();
'''


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def summary(values):
    if not values:
        return 'no samples'
    return 'p50 %.2f  p90 %.2f  p99 %.2f  max %.2f ms (n=%d)' % (
        percentile(values, 50), percentile(values, 90), percentile(values, 99), max(values), len(values))


def yaw_degrees(d):
    q = d.get('quat') or [0, 0, 0, 1]
    return math.degrees(2 * math.atan2(q[1], q[3]))


def angle_gap(a, b):
    return abs((a - b + 180.0) % 360.0 - 180.0)


def clock_offset(page, rounds=30):
    """The page's wall clock minus ours, from the evaluation with the shortest round trip."""
    best = None
    for _ in range(rounds):
        t0 = time.time() * 1000.0
        v = page.eval('performance.timeOrigin + performance.now()')
        t1 = time.time() * 1000.0
        if best is None or t1 - t0 < best[0]:
            best = (t1 - t0, v - (t0 + t1) / 2)
    return best


def still(page, receiver, seconds):
    """A phone lying still with the grip held: updates per second, the longest
    gap between datagrams, and how many showed the grip let go (the bridge's
    release after 2 s of silence would)."""
    x, y = page.center('[data-control=grip]')
    t_cmd = time.time() * 1000.0
    page.touch('touchStart', x, y)
    deadline = time.monotonic() + 5.0
    while not any(d.get('grip') == 1 for _, d in receiver.since(t_cmd)):
        if time.monotonic() > deadline:
            raise bt.Failure('the grip held shows in no datagram')
        time.sleep(0.01)
    t0 = time.time() * 1000.0
    time.sleep(seconds)
    got = receiver.since(t0)
    page.touch('touchEnd')
    times = [t0] + [t for t, _ in got]
    gap = max(b - a for a, b in zip(times, times[1:]))
    let_go = sum(1 for _, d in got if d.get('grip') != 1)
    return len(got) / seconds, gap, let_go


# For engines with no sensor to override: the page makes the readings
# itself, on turn()'s pace, each stamped on the page's wall clock as it goes
# out. window.__turn holds [time, heading] per reading; window.__turnDone
# says when it is over.
PAGE_TURN = '''
((n, step, hz, make) => {
  const sent = window.__turn = [];
  window.__turnDone = false;
  let i = 0, next = performance.now(), seed = 1;
  const random = () => (seed = (seed * 16807) %% 2147483647) / 2147483647;
  const tick = () => {
    if (i >= n) { window.__turnDone = true; return; }
    const alpha = Math.round((20 + (i * step) %% 320) * 10) / 10;
    sent.push([performance.timeOrigin + performance.now(), alpha]);
    window.dispatchEvent(make(alpha, 0, 0));
    i++;
    next += 1000 / hz * (0.75 + 0.5 * random());
    setTimeout(tick, Math.max(0, next - performance.now()));
  };
  tick();
})(%d, %r, %r, %s)
'''


def turn(page, seconds, hz=60):
    """A sensor reporting at HZ while the phone turns, each reading a new
    heading: (start ms, end ms, [(command ms, heading)], step)."""
    t_start = time.time() * 1000.0
    n = int(seconds * hz)
    step = max(0.5, round(300.0 / n, 1))  # Chromium rounds the angles it hands the page to 0.1 degree
    if page.engine != 'chromium':
        page.eval(PAGE_TURN % (n, step, float(hz), page.ORIENTATION_EVENT))
        time.sleep(seconds)
        page.wait_until('window.__turnDone', 'the page did not finish turning', timeout=seconds + 15)
        return t_start, time.time() * 1000.0, [tuple(r) for r in page.eval('window.__turn')], step
    sent = []
    period = 1.0 / hz
    rng = random.Random(1)
    next_at = time.monotonic()
    for i in range(n):
        alpha = round(20.0 + (i * step) % 320.0, 1)  # a heading of its own for each reading
        t = time.time() * 1000.0
        page.orient(alpha, 0, 0)
        sent.append((t, alpha))
        # On average HZ, never in step with a timer in the page.
        next_at += period * (0.75 + 0.5 * rng.random())
        time.sleep(max(0.0, next_at - time.monotonic()))
    return t_start, time.time() * 1000.0, sent, step


def turning(page, receiver, seconds, hz=60):
    """Per reading of a turning phone, the time from the command to the page
    seeing it, and from then to its datagram."""
    page.eval('window.__seen.length = 0')
    t_start, t_end, sent, step = turn(page, seconds, hz)
    time.sleep(0.3)
    seen = [s for s in page.eval('window.__seen') if s[0] == 'turn']
    got = receiver.since(t_start)
    delivery, ours = [], []
    j = 0
    for (t_cmd, alpha) in sent:
        # The page's reading of this heading, then the first datagram showing it.
        s = next((s for s in seen if s[1] >= t_cmd - 1 and angle_gap(s[2], alpha) < 0.05), None)
        if s is None:
            continue
        while j < len(got) and got[j][0] < s[1]:
            j += 1
        d = next((t for t, d in got[j:] if angle_gap(yaw_degrees(d), alpha) < step / 3), None)
        if d is None:
            continue
        delivery.append(s[1] - t_cmd)
        ours.append(d - s[1])
    rate = len([1 for t, _ in got if t <= t_end]) / ((t_end - t_start) / 1000.0)
    return rate, delivery, ours, len(sent)


def smoothness(page, receiver, seconds):
    """A turning phone as the driver sees it: updates a second, the gaps
    between datagrams, and how many came in a burst."""
    t_start, t_end, _, _ = turn(page, seconds)
    times = [t for t, _ in receiver.since(t_start) if t <= t_end]
    gaps = [b - a for a, b in zip(times, times[1:])]
    return len(times) / ((t_end - t_start) / 1000.0), gaps, sum(1 for g in gaps if g < STALE_MS)


def presses(page, receiver, count, selector='[data-control=grip]'):
    """COUNT presses and releases of a button: from the command to the page
    seeing the pointer event, and from then to the datagram showing it."""
    x, y = page.center(selector)
    delivery, ours = [], []
    for i in range(count):
        for kind, want, event in (('touchStart', 1, 'down'), ('touchEnd', 0, 'up')):
            page.eval('window.__seen.length = 0')
            t_cmd = time.time() * 1000.0
            page.touch(kind, x, y)
            deadline = time.monotonic() + 2.0
            d = None
            while time.monotonic() < deadline:
                d = next((t for t, g in receiver.since(t_cmd) if g.get('grip') == want), None)
                if d is not None:
                    break
                time.sleep(0.002)
            seen = [s for s in page.eval('window.__seen') if s[0] == event]
            if d is None or not seen:
                continue
            delivery.append(seen[0][1] - t_cmd)
            ours.append(d - seen[0][1])
            time.sleep(0.03 + (i % 7) * 0.003)  # off the beat of a timer
    return delivery, ours


def connect(browser, address, token, transport):
    """A page started over TRANSPORT, the phone lying at heading 10."""
    host, port = address
    query, kind, _ = TRANSPORTS[transport]
    url = 'https://%s:%d/?k=%s%s' % (host, port, token, query)
    page = browser.new_page()
    page.before_scripts(SEEN)
    bt.open_past_warning(page, url)
    page.tap('[data-action=start]')
    page.wait_until("document.body.dataset.transport === %s && document.getElementById('status')"
                    ".textContent.startsWith('connected')" % json.dumps(kind), 'the page did not connect over ' + kind)
    page.orient(10, 0, 0)
    time.sleep(1.0)
    return page


def cpu_seconds(pid):
    with open('/proc/%d/stat' % pid) as fh:
        fields = fh.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def two_phones(chromium, tmp, bridge, receiver, address, token, transport, seconds):
    """Two phones, one a hand, each turning at 60 readings a second: the
    bridge's processor use, in per cent of one core, and the updates a second.
    Two Chromium browsers, so neither is a background tab."""
    browsers = [engines.Chromium(chromium) for _ in range(2)]
    started = []
    try:
        for i, b in enumerate(browsers):
            dir_ = os.path.join(tmp, 'two-%s-%d' % (transport, i))
            os.makedirs(dir_, exist_ok=True)
            started.append(b.start(dir_))
        pages = [connect(b, address, token, transport) for b in started]
        pages[1].tap('[data-action=left]')
        for p in pages:
            p.eval(bt.TURNING)
        time.sleep(1.0)
        t0, c0 = time.time() * 1000.0, cpu_seconds(bridge.proc.pid)
        time.sleep(seconds)
        t1, c1 = time.time() * 1000.0, cpu_seconds(bridge.proc.pid)
        got = [d for t, d in receiver.since(t0) if t <= t1]
        return 100.0 * (c1 - c0) / ((t1 - t0) / 1000.0), len(got) / ((t1 - t0) / 1000.0)
    finally:
        for b in started:
            b.close()


def measure(browser, receiver, address, token, transport, args):
    page = connect(browser, address, token, transport)
    rtt, offset = clock_offset(page)
    result = {'engine': page.engine, 'transport': transport, 'clock_offset_ms': offset, 'clock_rtt_ms': rtt}
    result['still_per_s'], result['still_gap_ms'], result['still_let_go'] = still(page, receiver, args.still_seconds)
    rate, delivery, ours, n = turning(page, receiver, args.seconds)
    result.update(turning_per_s=rate, turn_delivery_ms=delivery, turn_ms=ours, turn_readings=n)
    delivery, ours = presses(page, receiver, args.presses)
    result.update(touch_delivery_ms=delivery, touch_ms=ours, touch_total_ms=[a + b for a, b in zip(delivery, ours)])
    page.close()
    return result


def report(r):
    lines = ['%s, %s: turning %.1f updates/s (%d readings sent); page clock %+.2f ms from ours (read in %.2f ms)'
             % (r['engine'], r['transport'], r['turning_per_s'], r['turn_readings'], r['clock_offset_ms'], r['clock_rtt_ms']),
             '  still, grip held: %.1f updates/s, longest gap %.0f ms, %d datagrams with the grip let go'
             % (r['still_per_s'], r['still_gap_ms'], r['still_let_go']),
             '  turn,  page event -> datagram:   ' + summary(r['turn_ms']),
             '  touch, page event -> datagram:   ' + summary(r['touch_ms']),
             '  turn,  command -> page event:    ' + summary(r['turn_delivery_ms']),
             '  touch, command -> page event:    ' + summary(r['touch_delivery_ms']),
             '  touch, command -> datagram:      ' + summary(r['touch_total_ms'])]
    if 'two_phones_cpu_percent' in r:
        lines.append('  two phones turning: %.0f updates/s in all, the bridge used %.2f %% of one core'
                     % (r['two_phones_per_s'], r['two_phones_cpu_percent']))
    return '\n'.join(lines)


def engine_for(name, args):
    return engines.Chromium(args.chromium) if name == 'chromium' else engines.ENGINES[name]()


def carried(engine, transports):
    """The transports this engine has: the data channel needs WebRTC."""
    return [t for t in transports if engine.has_channel or TRANSPORTS[t][1] != 'channel']


def file_base(out, label, engine, transport):
    # Chromium's keep their names from before the other engines (the plot reads them).
    return os.path.join(out, label + ('' if engine == 'chromium' else engine + '-') + transport)


def table(results):
    """The runs as docs/performance.md shows them."""
    def p(values):
        return '%.2f / %.2f' % (percentile(values, 50), percentile(values, 99)) if values else '-'
    out = ['', '| Engine | Transport | Updates/s still / turning | Turn p50 / p99, ms | Touch p50 / p99, ms '
               '| Touch from the command, p50, ms |', '|---|---|---|---|---|---:|']
    for r in results:
        total = r['touch_total_ms']
        out.append('| %s | %s | %.1f / %.1f | %s | %s | %s |' % (
            r['engine'], TRANSPORTS[r['transport']][2], r['still_per_s'], r['turning_per_s'], p(r['turn_ms']),
            p(r['touch_ms']), '%.2f' % percentile(total, 50) if total else '-'))
    return '\n'.join(out)


def lossy(bridge_cmd, names, transports, losses, args):
    """The page and the bridge on either side of delay_line: per loss figure,
    engine and transport, how smooth the datagrams of a turning phone are."""
    why = delay_path.usable()
    if why:
        print('--delay-ms needs root, ip and /dev/net/tun: ' + why, file=sys.stderr)
        return 2
    line = args.delay_line or os.path.join(os.path.dirname(os.path.abspath(bridge_cmd[0])), 'delay_line')
    tmp = tempfile.mkdtemp(prefix='zolvik-browser-bench-')
    path = delay_path.DelayPath(line)
    bridge = browser = None
    rows, tallies = [], []
    try:
        # This process, and so the receiver and the bridge, on the bridge's side.
        delay_path.enter(path.path(path.server))
        receiver = bt.Receiver()
        bridge = bt.Bridge(bridge_cmd, os.path.join(tmp, 'state'), bt.free_port(), receiver.port, 60.0)
        _, port, token = bridge.address()

        # The browser on the phone's side: its processes started there, and
        # the driver's sockets to it made there.
        def on_phone(host, port, timeout=engines.WAIT):
            delay_path.enter(path.path(path.phone))
            try:
                return socket.create_connection((host, port), timeout)
            finally:
                delay_path.enter(path.path(path.server))
        engines.connect = on_phone
        for loss in losses:
            path.start(args.delay_ms, loss, args.seed)
            for name in names:
                engine = engine_for(name, args)
                engine.prefix = ('ip', 'netns', 'exec', path.phone)
                profile = os.path.join(tmp, '%s-%g' % (name, loss))
                os.makedirs(profile)
                browser = engine.start(profile)
                for transport in carried(engine, transports):
                    page = connect(browser, (path.server_address, port), token, transport)
                    rate, gaps, stale = smoothness(page, receiver, args.seconds)
                    page.close()
                    rows.append((name, transport, loss, rate, gaps, stale))
                    print('%s, %s, %g%% lost each way: %.1f updates/s, gap %s, %d stale-burst'
                          % (name, transport, loss, rate, summary(gaps), stale), flush=True)
                    if args.out:
                        os.makedirs(args.out, exist_ok=True)
                        with open(file_base(args.out, args.label + 'lossy-', name, transport) + '-%g.json' % loss,
                                  'w') as fh:
                            json.dump({'engine': name, 'transport': transport, 'delay_ms': args.delay_ms,
                                       'loss': loss, 'updates_per_s': rate, 'gaps_ms': gaps, 'stale_bursts': stale},
                                      fh)
                browser.close()
                browser = None
            tallies.append('%g%%: %s' % (loss, ', '.join(path.stop().split('\n')).strip(', ')))
    except engines.Failure as e:
        print('FAILED: %s' % e)
        if bridge:
            print(bridge.tail())
        return 1
    finally:
        if browser:
            browser.close()
        if bridge:
            bridge.stop()
        path.close()
        shutil.rmtree(tmp, ignore_errors=True)

    print('\n%g ms each way, a turning phone for %g s (60 readings/s); stale-burst: < %g ms after the one before\n'
          % (args.delay_ms, args.seconds, STALE_MS))
    print('| Engine | Path | Loss each way | Updates/s | Gap p50 / p99 / max, ms | Stale-burst datagrams |')
    print('|---|---|---:|---:|---|---:|')
    for name, transport, loss, rate, gaps, stale in rows:
        gap = ('%.1f / %.1f / %.0f' % (percentile(gaps, 50), percentile(gaps, 99), max(gaps))) if gaps else '-'
        print('| %s | %s | %g %% | %.0f | %s | %d |' % (name, TRANSPORTS[transport][2], loss, rate, gap, stale))
    print('\npackets through the line (a: bridge side, b: phone side): ' + '; '.join(tallies))
    return 0


def main():
    argv, bridge_cmd = bt.split_bridge_command(sys.argv[1:])
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--engines', default='chromium', help='comma-separated, of: ' + ', '.join(engines.ENGINES))
    ap.add_argument('--transports', default='ws,post,channel', help='comma-separated, of: ' + ', '.join(TRANSPORTS))
    ap.add_argument('--seconds', type=float, default=5.0, help='for the turning phone')
    ap.add_argument('--still-seconds', type=float, default=60.0, help='for the still phone')
    ap.add_argument('--presses', type=int, default=100)
    ap.add_argument('--two-phones-seconds', type=float, default=10.0,
                    help="then two phones turning (Chromium): the bridge's processor use (0: not measured)")
    ap.add_argument('--out', help='folder for the samples (TRANSPORT.json, one latency per line in *_ms.txt)')
    ap.add_argument('--label', default='', help='a prefix for the files in --out')
    ap.add_argument('--chromium', default=os.environ.get('CHROMIUM', '/usr/bin/chromium'))
    ap.add_argument('--delay-ms', type=float,
                    help='instead: the page and the bridge in namespaces of their own, this far apart each way '
                         '(root); measures how smooth the datagrams of a turning phone are')
    ap.add_argument('--loss', default='0', help='with --delay-ms: comma-separated percentages lost each way')
    ap.add_argument('--seed', type=int, help='with --delay-ms: for the losses')
    ap.add_argument('--delay-line', help='with --delay-ms: the program (default: delay_line beside the bridge)')
    args = ap.parse_args(argv)
    transports = [t for t in args.transports.split(',') if t]
    names = [e for e in args.engines.split(',') if e]
    if not bridge_cmd or any(t not in TRANSPORTS for t in transports) or any(e not in engines.ENGINES for e in names):
        ap.print_usage(sys.stderr)
        return 2
    missing = [e for e in names if not engine_for(e, args).available()]
    if missing:
        print('not installed: %s (scripts/deps.sh test installs them)' % ', '.join(missing), file=sys.stderr)
        return 2
    if args.delay_ms is not None:
        try:
            losses = [float(x) for x in args.loss.split(',') if x]
        except ValueError:
            losses = None
        if not losses or any(not 0 <= x <= 100 for x in losses):
            ap.error('--loss: comma-separated percentages')
        return lossy(bridge_cmd, names, transports, losses, args)
    bt.in_namespace(sys.argv[1:], __file__, veth=True)

    tmp = tempfile.mkdtemp(prefix='zolvik-browser-bench-')
    receiver = bt.Receiver()
    bridge = bt.Bridge(bridge_cmd, os.path.join(tmp, 'state'), bt.free_port(), receiver.port, 60.0)
    browser = None
    results = []
    try:
        host, port, token = bridge.address()
        for name in names:
            engine = engine_for(name, args)
            profile = os.path.join(tmp, name)
            os.makedirs(profile)
            browser = engine.start(profile)
            for transport in carried(engine, transports):
                r = measure(browser, receiver, (host, port), token, transport, args)
                if args.two_phones_seconds > 0 and name == 'chromium':
                    cpu, rate = two_phones(args.chromium, tmp, bridge, receiver, (host, port), token, transport,
                                           args.two_phones_seconds)
                    r.update(two_phones_cpu_percent=cpu, two_phones_per_s=rate)
                print(report(r), flush=True)
                results.append(r)
                if args.out:
                    os.makedirs(args.out, exist_ok=True)
                    base = file_base(args.out, args.label, name, transport)
                    with open(base + '.json', 'w') as fh:
                        json.dump(r, fh)
                    for key in ('turn_ms', 'touch_ms'):
                        with open('%s_%s.txt' % (base, key), 'w') as fh:
                            fh.write(''.join('%.3f\n' % v for v in sorted(r[key])))
            browser.close()
            browser = None
        print(table(results))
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


if __name__ == '__main__':
    sys.exit(main())
