#!/usr/bin/python3
"""Two phones on the bridge for a long while, with faults.

One headless Chromium, two pages: the left hand holding its grip, the right
its trigger, both turning at 60 readings a second, on the data channel. Every
few minutes (spread evenly over shorter runs), in turn: the channel's UDP path
is cut and healed (nftables), one phone's connection is reset (ss -K), a page
is reloaded, and the bridge is stopped and started again. All the while a
client with a wrong token and a few slow ones (headers a byte a second) keep
trying, from another address. The driver's side is a listener on UDP 9999.

Once a second it records the bridge's resident memory, open descriptors and
threads, datagrams per hand, the longest gap in that second and each page's
transport, into soak.csv; soak.txt sums it up. Goals, each failing the run:
  - memory, descriptors and threads flat once the first minutes are past
  - no button left held: after a phone goes away, its hand is released and
    nothing pressed comes for it until it is back; a hand's last datagram,
    once its page is closed, has nothing held
  - both phones back on the data channel within 2 s of each heal
  - nothing from the wrong token forwarded

    soak.py [--minutes M] [--out DIR] [--plot PNG] [-- BRIDGE COMMAND...]

The bridge command comes after "--", or from $ZOLVIK_BRIDGE. Root only (it
runs itself in a network namespace of its own), Linux, with Chromium, nft and
ss. Exit status: 0 goals met, 1 a goal failed, 2 bad usage, 77 skipped.
"""
import argparse
import csv
import json
import os
import shlex
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests'))
import browser_test as bt  # noqa: E402  Chromium over its pipe, the bridge, the certificate warning
import channel_test as ct  # noqa: E402  the UDP path cut with nftables
from bridge_hardening_test import tls_connect  # noqa: E402

DRIVER_PORT = 9999
OTHER_ADDRESS = ct.OTHER_ADDRESS  # the wrong-token and slow clients: another device
HANDS = ('left', 'right')
HOLDS = {'left': '[data-control=grip]', 'right': '[data-control=trigger]'}
FAULTS = ('cut', 'drop', 'reload', 'restart')
HEAL_GOAL_S = 2.0
HEAL_WAIT_S = 45.0  # beyond the page's longest wait between channel attempts (30 s)
LEAVE_WAIT_S = 3.0  # the bridge releases at a session's end, at the latest after 2 s of silence
SLOW_CLIENTS = 4
# How long each cut of the UDP path lasts, in turn: a blip, roaming between
# access points, a longer loss.
CUT_SECONDS = (2, 5, 10, 30)
# Growth is looked for within each of the bridge's runs this long (s), after its first minutes.
LIFETIME_MIN_S = 300
LIFETIME_SETTLE_S = 120
# Its trigger value is one the pages never send: a datagram with it came from the wrong token.
PROBE = 'z1 R 0.4321 0 0.0000 0 0 0.0000 0.0000 0 0.0000 0.0000 0.0000 1.0000 0.2000 -0.2000 -0.4000'

# Counts the page's WebSocket openings, to tell which phone a reset hit.
COUNT_SOCKETS = '''
(() => {
  window.__sockets = 0;
  const Ws = window.WebSocket;
  window.WebSocket = class extends Ws { constructor(u, p) { super(u, p); window.__sockets++; } };
})();
'''


def held(d):
    """Anything pressed, pulled or pushed off centre."""
    return bool(d.get('trigger') or d.get('triggerClick') or d.get('grip') or d.get('menu') or d.get('system')
                or d.get('stickClick') or d.get('stickX') or d.get('stickY'))


class Hand:
    def __init__(self):
        self.count = 0  # this second
        self.total = 0
        self.last_t = None
        self.gap = 0.0  # the longest in this second, s
        self.last = None
        self.away = None  # while its phone is gone: {'since', 'why', 'need', 'released'}


class Driver:
    """The driver's side: every datagram on UDP 9999, by hand, with the checks
    on what comes for a hand whose phone has gone."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.bind(('127.0.0.1', DRIVER_PORT))
        self.lock = threading.Lock()
        self.hands = {h: Hand() for h in HANDS}
        self.gaps = []  # (start, end, hand) of each gap over 100 ms, monotonic s
        self.violations = []
        self.probes = 0
        self.bad = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            t = time.monotonic()
            try:
                d = json.loads(data.decode('ascii'))
            except (UnicodeDecodeError, ValueError):
                d = None
            with self.lock:
                if not isinstance(d, dict):
                    self.bad += 1
                    continue
                if d.get('trigger') == 0.4321:
                    self.probes += 1
                h = self.hands['left' if d.get('hand') == 'left' else 'right']
                if h.last_t is not None:
                    gap = t - h.last_t
                    h.gap = max(h.gap, gap)
                    if gap > 0.1:
                        self.gaps.append((h.last_t, t, d.get('hand')))
                h.last_t = t
                h.count += 1
                h.total += 1
                h.last = d
                a = h.away
                if a is not None:
                    if not held(d):
                        if a['released'] is None:
                            a['released'] = t
                    elif a['released'] is not None:
                        self.violations.append('%s: pressed %.2f s after its release (%s)'
                                               % (d.get('hand'), t - a['released'], a['why']))
                        a['released'] = None  # one report for each time it is left held
                    else:
                        a['need'] = True

    def second(self, now):
        """Per hand: datagrams since the last call, the longest gap in that time."""
        out = {}
        with self.lock:
            for name, h in self.hands.items():
                open_gap = now - h.last_t if h.last_t is not None else 0.0
                out[name] = (h.count, max(h.gap, open_gap if h.count == 0 else 0.0))
                h.count = 0
                h.gap = 0.0
        return out

    def leave(self, hand, why):
        with self.lock:
            h = self.hands[hand]
            h.away = {'since': time.monotonic(), 'why': why, 'need': bool(h.last and held(h.last)),
                      'released': None}

    def released(self, hand):
        with self.lock:
            a = self.hands[hand].away
            return a is None or not a['need'] or a['released'] is not None

    def wait_released(self, hands, timeout=LEAVE_WAIT_S):
        deadline = time.monotonic() + timeout
        while not all(self.released(h) for h in hands) and time.monotonic() < deadline:
            time.sleep(0.02)

    def back(self, hand):
        """Its phone is back: a hand that was held and never released is a fault."""
        with self.lock:
            h = self.hands[hand]
            a, h.away = h.away, None
            if a and a['need'] and a['released'] is None:
                self.violations.append('%s: left held after its phone went away (%s; last datagram %.2f s later)'
                                       % (hand, a['why'], (h.last_t or a['since']) - a['since']))

    def totals(self):
        with self.lock:
            return {n: h.total for n, h in self.hands.items()}

    def last(self, hand):
        with self.lock:
            return self.hands[hand].last


# ------------------------------------------------------------ the bridge process

def proc_figures(pid):
    """(resident KB, open descriptors, threads) of a Linux process, or Nones."""
    try:
        with open('/proc/%d/status' % pid) as fh:
            status = dict(l.split(':', 1) for l in fh if ':' in l)
        fds = len(os.listdir('/proc/%d/fd' % pid))
        return int(status['VmRSS'].split()[0]), fds, int(status['Threads'])
    except (OSError, KeyError, ValueError):
        return None, None, None


# ------------------------------------------------------------ clients that keep trying

class Pests:
    """From another address, for the whole run: a client guessing tokens (a
    few requests a second) and SLOW_CLIENTS sending headers a byte a second."""

    def __init__(self, host, port, token):
        self.host, self.port = host, port
        self.wrong = token[:-1] + ('0' if token[-1] != '0' else '1')
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.refused = 0  # 403s to the wrong token, this second
        self.answers = {}  # every status the wrong token got, over the run
        self.cut = 0  # slow clients the bridge closed, this second
        self.cut_after = []  # seconds each was held
        self.threads = [threading.Thread(target=self._guess, daemon=True)]
        self.threads += [threading.Thread(target=self._slow, args=(i,), daemon=True) for i in range(SLOW_CLIENTS)]
        for t in self.threads:
            t.start()

    def second(self):
        with self.lock:
            out = (self.refused, self.cut)
            self.refused = self.cut = 0
        return out

    def _guess(self):
        n = 0
        while not self.stop.wait(0.2):
            n += 1
            if n % 2:
                body = PROBE.encode()
                req = ('POST /u?k=%s&s=soakGuesser0001 HTTP/1.1\r\nHost: %s:%d\r\nContent-Length: %d\r\n\r\n'
                       % (self.wrong, self.host, self.port, len(body))).encode() + body
            else:
                req = ('GET /ws?k=%s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
                       'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n'
                       % (self.wrong, self.host, self.port)).encode()
            try:
                s = tls_connect(self.host, OTHER_ADDRESS, self.port)
                try:
                    s.sendall(req)
                    s.settimeout(5)
                    line = s.recv(4096).split(b'\r\n', 1)[0].decode('ascii', 'replace')
                finally:
                    s.close()
            except (OSError, ssl.SSLError):
                line = 'no answer'  # while the bridge restarts
            code = line.split(' ')[1] if line.startswith('HTTP/') else line or 'closed unanswered'
            with self.lock:
                self.answers[code] = self.answers.get(code, 0) + 1
                if code == '403':
                    self.refused += 1

    def _slow(self, i):
        header = b'X-Slow-%d: ' % i + b'a' * 10000
        while not self.stop.is_set():
            try:
                s = tls_connect(self.host, OTHER_ADDRESS, self.port)
            except (OSError, ssl.SSLError):
                self.stop.wait(0.5)
                continue
            began = time.monotonic()
            try:
                s.sendall(b'GET /?k=%s HTTP/1.1\r\nHost: %s\r\n' % (self.wrong.encode(), self.host.encode()))
                s.settimeout(1.0)
                for b in header:
                    if self.stop.is_set():
                        break
                    s.sendall(bytes([b]))
                    try:
                        if not s.recv(4096):
                            break
                        break  # answered (400): the bridge is done with it
                    except socket.timeout:
                        pass
            except (OSError, ssl.SSLError):
                pass
            finally:
                s.close()
            if not self.stop.is_set():
                with self.lock:
                    self.cut += 1
                    self.cut_after.append(time.monotonic() - began)

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(10)


# ------------------------------------------------------------ the phones

class Phone:
    def __init__(self, devtools, hand, url):
        self.hand = hand
        self.url = url
        self.page = bt.Page(devtools, new_window=True)
        self.down = False
        for script in (bt.RECORD_SENT, COUNT_SOCKETS):
            self.page.call('Page.addScriptToEvaluateOnNewDocument', {'source': script})
        bt.open_past_warning(self.page, url)

    def start(self):
        """Start, its hand, turning, its button held; when Start was tapped."""
        p = self.page
        if self.down:
            p.touch('touchEnd')  # the finger still down from before a reload
            self.down = False
        p.tap('[data-action=start]')
        started = time.monotonic()
        p.tap('[data-action=%s]' % self.hand)
        p.eval(bt.TURNING)
        x, y = p.center(HOLDS[self.hand])
        p.touch('touchStart', x, y)
        self.down = True
        return started

    def transport(self):
        try:
            return self.page.eval('document.body.dataset.transport') or ''
        except bt.Failure:
            return ''

    def sockets(self):
        try:
            return self.page.eval('window.__sockets') or 0
        except bt.Failure:
            return 0

    def reload(self):
        self.page.call('Page.reload')
        self.page.wait_until("document.readyState === 'complete' && !!document.querySelector('[data-action=start]')",
                             'the %s page did not come back after its reload' % self.hand)


# ------------------------------------------------------------ the run

class Soak:
    def __init__(self, args, bridge_cmd, tmp):
        self.args = args
        self.tmp = tmp
        self.driver = Driver()
        self.bridge_env = bt.registered_driver(tmp, False)
        self.port = bt.free_port()
        self.bridges = [bt.Bridge(bridge_cmd, os.path.join(tmp, 'state'), self.port, DRIVER_PORT,
                                  args.startup_timeout, self.bridge_env)]
        self.events = []  # (t, text)
        self.heals = []  # (t, fault, seconds to both on the channel, or None)
        self.rows = []
        self.lock = threading.Lock()
        self.t0 = None
        self.done = threading.Event()

    @property
    def bridge(self):
        return self.bridges[-1]

    def note(self, text, fault=None):
        """FAULT: the kind of fault this line starts."""
        t = time.monotonic() - self.t0
        with self.lock:
            self.events.append((t, text, fault))
        print('%7.1f s  %s' % (t, text), flush=True)

    def sample(self, phones, pests):
        """Once a second, on the second, until the run is over."""
        n = 0
        while not self.done.is_set():
            n += 1
            wait = self.t0 + n - time.monotonic()
            if wait > 0 and self.done.wait(wait):
                break
            now = time.monotonic()
            rss, fds, threads = proc_figures(self.bridge.proc.pid)
            hands = self.driver.second(now)
            refused, cut = pests.second()
            ways = [p.transport() for p in phones]
            with self.lock:
                events = [e for e in self.events if n - 1 <= e[0] < n]
                self.rows.append({
                    't_s': n, 'rss_kb': rss, 'fds': fds, 'threads': threads,
                    'left_per_s': hands['left'][0], 'right_per_s': hands['right'][0],
                    'left_gap_ms': round(hands['left'][1] * 1000), 'right_gap_ms': round(hands['right'][1] * 1000),
                    'left_transport': ways[0], 'right_transport': ways[1],
                    'wrong_token_403': refused, 'slow_cut': cut,
                    'fault': next((FAULTS.index(f) + 1 for _, _, f in events if f), 0),
                    'events': '; '.join(e for _, e, _ in events)})

    def heal_check(self, phones, fault, since):
        """Seconds from SINCE (the heal) until both pages are on the data channel."""
        deadline = since + HEAL_WAIT_S
        took = None
        while time.monotonic() < deadline:
            if all(p.transport() == 'channel' for p in phones):
                took = time.monotonic() - since
                break
            time.sleep(0.05)
        self.heals.append((since - self.t0, fault, took))
        self.note('%s healed: both on the data channel %s' % (
            fault, 'after %.2f s' % took if took is not None else 'not within %.0f s (%s)' % (
                HEAL_WAIT_S, ', '.join('%s on %r' % (p.hand, p.transport()) for p in phones))))

    def fault(self, kind, k, phones):
        if kind == 'cut':
            cut_s = CUT_SECONDS[k % len(CUT_SECONDS)]
            ct.block_udp(self.port)
            self.note('cut: UDP %d dropped for %.0f s' % (self.port, cut_s), kind)
            time.sleep(cut_s)
            ways = [p.transport() for p in phones]
            ct.unblock_udp()
            self.note('cut healed (the pages were on %s)' % ', '.join(ways))
            self.heal_check(phones, 'cut %d s' % cut_s, time.monotonic())
        elif kind == 'drop':
            before = [p.sockets() for p in phones]
            listed = subprocess.run(['ss', '-Htn', 'state', 'established', '( sport = :%d )' % self.port,
                                     'dst', bt.LAN_ADDRESS], capture_output=True, text=True).stdout.split()
            peers = sorted(a.rsplit(':', 1)[1] for a in listed if a.startswith(bt.LAN_ADDRESS + ':')
                           and not a.endswith(':%d' % self.port))
            if peers:
                peer = peers[k % len(peers)]
                subprocess.run(['ss', '-K', '-tn', 'state', 'established',
                                '( sport = :%d and dport = :%s )' % (self.port, peer)], capture_output=True)
            at = time.monotonic()
            # Healed at once: timed from the reset, once the page it hit has opened a new WebSocket.
            hit = []
            while not hit and time.monotonic() < at + bt.WAIT:
                hit = [p.hand for p, b in zip(phones, before) if p.sockets() > b]
                time.sleep(0.02)
            self.note('drop: reset 1 of %d phone connections (%s)' % (len(peers), ', '.join(hit) or 'no page reopened'),
                      kind)
            self.heal_check(phones, kind, at)
        elif kind == 'reload':
            phone = phones[k % 2]
            self.driver.leave(phone.hand, 'its page reloaded')
            self.note('reload: the %s page, its button held' % phone.hand, kind)
            phone.reload()
            self.driver.wait_released([phone.hand])
            self.driver.back(phone.hand)
            self.heal_check(phones, kind, phone.start())
        elif kind == 'restart':
            for h in HANDS:
                self.driver.leave(h, 'the bridge stopped')
            self.note('restart: the bridge stopped', kind)
            self.bridge.stop()
            self.driver.wait_released(HANDS, 1.0)
            for h in HANDS:
                self.driver.back(h)
            time.sleep(1.0)
            self.bridges.append(bt.Bridge(*self.bridge.restart_args))
            up = self.bridge.wait_up()
            self.note('restart: the bridge is up again')
            self.heal_check(phones, kind, up)

    def run(self):
        args = self.args
        total = args.minutes * 60.0
        settle = min(600.0, max(20.0, 0.15 * total))
        cycles = max(1, int(round(total / 600.0)))
        plan = [FAULTS[i % len(FAULTS)] for i in range(cycles * len(FAULTS))]
        every = (total - settle) / len(plan)

        _, port, token = self.bridge.address()
        host = bt.LAN_ADDRESS  # the veth's: the browser gathers its candidates there
        self.bridge.wait_up()
        url = 'https://%s:%d/?k=%s' % (host, port, token)
        devtools = bt.DevTools(args.chromium, os.path.join(self.tmp, 'chromium'), os.path.join(self.tmp, 'chromium.log'))
        pests = None
        try:
            phones = [Phone(devtools, h, url) for h in HANDS]
            for p in phones:
                p.start()
            self.t0 = time.monotonic()
            for p in phones:
                p.page.wait_until("document.body.dataset.transport === 'channel'",
                                  'the %s page never went on the data channel' % p.hand)
            pests = Pests(host, port, token)
            sampler = threading.Thread(target=self.sample, args=(phones, pests), daemon=True)
            sampler.start()
            self.note('both phones on the data channel; %d faults from %.0f s, every %.0f s' % (
                len(plan), settle, every))
            for k, kind in enumerate(plan):
                at = self.t0 + settle + k * every
                time.sleep(max(0.0, at - time.monotonic()))
                if self.bridge.proc.poll() is not None:
                    raise bt.Failure('the bridge ended by itself (status %s)' % self.bridge.proc.returncode)
                self.fault(kind, k // len(FAULTS), phones)
            time.sleep(max(0.0, self.t0 + total - time.monotonic()))
            if self.bridge.proc.poll() is not None:
                raise bt.Failure('the bridge ended by itself (status %s)' % self.bridge.proc.returncode)
            # Both phones gone, their buttons held: each hand's last datagram has nothing held.
            self.done.set()
            sampler.join(5)
            pests.close()
            for p in phones:
                self.driver.leave(p.hand, 'its page closed')
                devtools.send('Target.closeTarget', {'targetId': p.page.target})
            self.driver.wait_released(HANDS)
            for h in HANDS:
                self.driver.back(h)
                last = self.driver.last(h)
                if last is None or held(last):
                    self.driver.violations.append('%s: its last datagram, after its page closed, has %s held'
                                                  % (h, 'something' if last else 'no datagram at all:'))
        finally:
            self.done.set()
            if pests:
                pests.close()
            devtools.close()
        return pests, settle, plan


# ------------------------------------------------------------ the summary

def median(xs):
    return statistics.median(xs) if xs else None


def flat(rows, key, settle, allowance):
    """(ok, text): the last third of the run after SETTLE against its first third."""
    after = [r[key] for r in rows if r['t_s'] > settle and r[key] is not None]
    if len(after) < 6:
        return False, '%s: too few samples' % key
    third = len(after) // 3
    first, last = after[:third], after[-third:]
    m1, m3 = median(first), median(last)
    limit = allowance(m1)
    ok = m3 - m1 <= limit and max(last) - max(first) <= 2 * limit
    return ok, '%s: median %g in the first third after %.0f s, %g in the last (+%g, allowed %g); max %g, %g' % (
        key, m1, settle, m3, m3 - m1, limit, max(first), max(last))


def summarize(soak, pests, settle, plan, command):
    rows = soak.rows
    d = soak.driver
    lines = ['soak of %.1f minutes: %s' % (soak.args.minutes, command),
             'faults: %d (%s), the first at %.0f s' % (
                 len(plan), ', '.join('%d %s' % (plan.count(f), f) for f in FAULTS), settle)]
    goals = []
    for key, allowance in (('rss_kb', lambda m: max(1024.0, 0.05 * m)), ('fds', lambda m: 4),
                           ('threads', lambda m: 2)):
        ok, text = flat(rows, key, settle, allowance)
        goals.append((ok, 'flat ' + text))
    # A restart starts the figures over, so growth is also looked for within
    # each of the bridge's runs long enough to show it.
    for i, run in enumerate(lifetimes(rows)):
        if len(run) >= LIFETIME_MIN_S:
            for key, allowance in (('rss_kb', lambda m: max(1024.0, 0.05 * m)), ('fds', lambda m: 4),
                                   ('threads', lambda m: 2)):
                ok, text = flat(run, key, run[0]['t_s'] + LIFETIME_SETTLE_S, allowance)
                goals.append((ok, 'flat within the bridge\'s run %d (%d to %d s): %s' % (
                    i + 1, run[0]['t_s'], run[-1]['t_s'], text)))
    rss = [r['rss_kb'] for r in rows if r['rss_kb']]
    if rss:
        lines.append('resident memory: %d KB at first, %d KB at most, %d KB at the end' % (rss[0], max(rss), rss[-1]))
    for key in ('fds', 'threads'):
        vals = [r[key] for r in rows if r[key] is not None]
        if vals:
            lines.append('%s: %d to %d, %d at the end' % (key, min(vals), max(vals), vals[-1]))
    goals.append((not d.violations, 'no button left held%s' % (
        '' if not d.violations else ': ' + '; '.join(d.violations))))
    late = [(t, f, s) for t, f, s in soak.heals if s is None or s > HEAL_GOAL_S]
    goals.append((len(soak.heals) == len(plan) and not late,
                  'back on the data channel within %.0f s of each heal: %s' % (
                      HEAL_GOAL_S, ', '.join('%s %s' % (f, '%.2f s' % s if s is not None else 'never')
                                             for _, f, s in soak.heals))))
    goals.append((d.probes == 0 and d.bad == 0, 'nothing from the wrong token forwarded (%d such datagrams, '
                                                '%d malformed)' % (d.probes, d.bad)))
    totals = d.totals()
    for h in HANDS:
        rates = [r['%s_per_s' % h] for r in rows if r['t_s'] > settle]
        quiet = quiet_gaps(d.gaps, soak, h)
        lines.append('%s hand: %d datagrams, %s a second (median), longest gap %.0f ms (%.0f ms away from faults)'
                     % (h, totals[h], median(rates), max([g[1] - g[0] for g in d.gaps if g[2] == h] + [0]) * 1000,
                        quiet * 1000))
    on = sum(1 for r in rows if r['left_transport'] == 'channel' and r['right_transport'] == 'channel')
    lines.append('both on the data channel %d of %d seconds' % (on, len(rows)))
    if pests:
        cuts = sorted(pests.cut_after)
        lines.append('wrong token: %s; slow clients cut %d times%s' % (
            ', '.join('%s %d' % kv for kv in sorted(pests.answers.items())), len(cuts),
            ', after %.1f s (median), %.1f s at most' % (median(cuts), cuts[-1]) if cuts else ''))
    restarts = [r['rss_kb'] for r, nxt in zip(rows, rows[1:]) if nxt['fault'] == FAULTS.index('restart') + 1]
    if restarts:
        lines.append('resident memory just before each restart: %s KB' % ', '.join(str(v) for v in restarts))
    lines += ['goal %s: %s' % ('met' if ok else 'NOT MET', text) for ok, text in goals]
    return all(ok for ok, _ in goals), lines


def lifetimes(rows):
    """The rows of each of the bridge's processes (the second of a restart in none)."""
    runs = [[]]
    for r in rows:
        if r['fault'] == FAULTS.index('restart') + 1:
            runs.append([])
        else:
            runs[-1].append(r)
    return runs


def quiet_gaps(gaps, soak, hand):
    """The longest gap of HAND that overlaps no fault (a fault's window: from
    its start until 2 s after its heal)."""
    windows = []
    starts = [t for t, _, f in soak.events if f]
    for (t, _, s), begin in zip(soak.heals, starts):
        windows.append((soak.t0 + begin, soak.t0 + t + (s or HEAL_WAIT_S) + 2.0))
    longest = 0.0
    for a, b, h in gaps:
        if h == hand and not any(a < w1 and b > w0 for w0, w1 in windows):
            longest = max(longest, b - a)
    return longest


def write_csv(rows, path):
    with open(path, 'w', newline='') as fh:
        w = csv.DictWriter(fh, fieldnames=list(rows[0].keys()) if rows else ['t_s'])
        w.writeheader()
        w.writerows(rows)


def main():
    argv, bridge_cmd = bt.split_bridge_command(sys.argv[1:])
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0],
                                 usage='%(prog)s [options] [-- BRIDGE COMMAND...]')
    ap.add_argument('--minutes', type=float, default=60.0)
    ap.add_argument('--out', help='folder for soak.csv and soak.txt (default: the current one)', default='.')
    ap.add_argument('--plot', metavar='PNG', help='draw the figures with gnuplot (soak_plot.gp)')
    ap.add_argument('--chromium', default=os.environ.get('CHROMIUM', '/usr/bin/chromium'))
    ap.add_argument('--startup-timeout', type=float, default=60.0)
    args = ap.parse_args(argv)
    if args.minutes < 1.5:
        ap.error('--minutes: at least 1.5, so that there is time to settle and for every fault')
    if not bridge_cmd and os.environ.get('ZOLVIK_BRIDGE'):
        bridge_cmd = shlex.split(os.environ['ZOLVIK_BRIDGE'])
    if not bridge_cmd:
        sys.stderr.write('soak.py: give the bridge command after "--", or in $ZOLVIK_BRIDGE\n')
        return 2
    if any(os.path.basename(a).startswith('wine') for a in bridge_cmd[:1]):
        print('SKIP: the figures are read from /proc: a native Linux bridge only')
        return 77
    if not (os.path.isfile(args.chromium) and os.access(args.chromium, os.X_OK)):
        print('SKIP: Chromium not found at %s' % args.chromium)
        return 77
    if os.geteuid() != 0 or not all(shutil.which(t) for t in ('unshare', 'nft', 'ss')):
        print('SKIP: needs root, unshare, nft and ss for a network namespace of its own')
        return 77
    out = os.path.abspath(args.out)
    plot = os.path.abspath(args.plot) if args.plot else None
    bt.in_namespace(sys.argv[1:], __file__, veth=True, more=' && ip addr add %s/32 dev lo' % OTHER_ADDRESS)

    os.makedirs(out, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix='zolvik-soak-')
    soak = Soak(args, bridge_cmd, tmp)
    command = ' '.join(shlex.quote(a) for a in [os.path.basename(__file__)] + sys.argv[1:])
    try:
        pests, settle, plan = soak.run()
    except bt.Failure as e:
        bt.report_failure(e, soak.bridge, tmp)
        return 1
    finally:
        for b in soak.bridges:
            b.stop()
        write_csv(soak.rows, os.path.join(out, 'soak.csv'))
    ok, lines = summarize(soak, pests, settle, plan, command)
    with open(os.path.join(out, 'soak.txt'), 'w') as fh:
        fh.write('\n'.join(lines + ['', 'events (s from the start):'] +
                           ['%7.1f  %s' % e[:2] for e in soak.events]) + '\n')
    print('\n'.join(lines))
    if plot:
        subprocess.run(['gnuplot', '-e', "csv='%s'; output='%s'" % (os.path.join(out, 'soak.csv'), plot),
                        os.path.join(HERE, 'soak_plot.gp')], check=False)
    if not ok:
        print(soak.bridge.tail())
    shutil.rmtree(tmp, ignore_errors=True)
    print('PASS' if ok else 'FAIL')
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
