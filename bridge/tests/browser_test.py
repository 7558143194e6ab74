#!/usr/bin/python3
"""The phone page in real browsers, end to end through the bridge.

Starts the bridge, opens its printed address in one browser engine, started
once for the run, plays a phone (touch, device orientation) and checks the
driver datagrams arriving at a UDP receiver on the bridge's --to port. One
table of cases (CASES), each run in a fresh page (engines.py: a context of its
own where the engine has them), each on the engines it names:
  reached   the transport the engine reaches by itself (the data channel where
            it has WebRTC, else the WebSocket, with no console error), the
            orientations, each button, the stick and the trigger
  ws        over the WebSocket: wrong keys refused, orientations, the trigger,
            the page closed while held releases the hand, and the bridge
            refused none of its own requests (its last words neither)
  post      the same with ?transport=post, its requests on kept-alive
            connections
  fallback  the WebSocket blocked in the browser: the page falls back to POST
  restart   the bridge restarted under the page: it returns to its WebSocket
  settings  the arm settings move the hand, and survive a reload
  driverless a bridge that knows the runtime cannot load the driver
Chromium runs every case, each past its certificate warning as a user goes
(then the bridge must have named the refused certificate, once); Firefox ESR
and WebKitGTK run the page's main paths. Where an engine cannot be driven as
a phone (no touch, no DeviceOrientationEvent), engines.py says what it does
instead.

    browser_test.py [--engine chromium|firefox|webkit] [--screenshot PNG] [-- BRIDGE COMMAND...]

The bridge command comes after "--", or from $ZOLVIK_BRIDGE (split like a
shell would); the test appends --state-dir, --port and --to. As root the test
runs itself in a new network namespace whose veth (with a default route, as
WebRTC needs to gather candidates) holds the LAN-like address 10.200.0.1.

Exit status: 0 passed, 1 failed, 2 bad usage, 77 skipped (no such browser).
"""
import argparse
import json
import math
import os
import queue
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engines import ENGINES, WAIT, DevTools, Failure, free_port  # noqa: E402,F401  (DevTools for the others)
from engines import ChromiumPage as Page  # noqa: E402  channel_test and the benchmark drive Chromium

NETNS_ENV = 'ZOLVIK_BROWSER_TEST_NETNS'
LAN_ADDRESS = '10.200.0.1'
PRINTED = re.compile(r'https://(\d{1,3}(?:\.\d{1,3}){3}):(\d+)/\?k=([0-9a-f]{32})\b')

# (alpha, beta, gamma) -> [x, y, z, w] after Recenter at alpha 0.
ORIENTATION_TABLE = [
    ((90, 0, 0), [0, 0.7071, 0, 0.7071]),   # turned left
    ((0, 45, 0), [0.3827, 0, 0, 0.9239]),   # pointing up
    ((0, 0, 30), [0, 0, -0.2588, 0.9659]),  # rolled right
]
TOLERANCE = 0.01


def check(ok, what):
    if not ok:
        raise Failure(what)
    print('  ok: ' + what, flush=True)


# ---------------------------------------------------------------- processes

class Bridge:
    """The bridge under test; keeps its output for the report."""

    def __init__(self, command, state_dir, port, to_port, startup_timeout, env=None):
        self.lines = []
        self.found = queue.Queue()
        self.up = threading.Event()
        self.restart_args = (command, state_dir, port, to_port, startup_timeout, env)
        argv = command + ['--state-dir', state_dir, '--port', str(port), '--to', '127.0.0.1:%d' % to_port]
        print('bridge: ' + ' '.join(shlex.quote(a) for a in argv), flush=True)
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True,
                                     env=dict(os.environ, **env) if env else None)
        threading.Thread(target=self._read, daemon=True).start()
        self.startup_timeout = startup_timeout

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode('utf-8', 'replace').rstrip('\r\n')
            self.lines.append(line)
            if line == 'ready':
                self.up.set()
            for m in PRINTED.finditer(line):
                self.found.put((m.group(1), int(m.group(2)), m.group(3)))
        self.found.put(None)

    def address(self):
        """The first printed address outside 127.0.0.0/8, else 127.0.0.1 (printed last)."""
        deadline = time.monotonic() + self.startup_timeout
        seen = []
        while True:
            try:
                item = self.found.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                item = None
            if item is None:
                break
            seen.append(item)
            if not item[0].startswith('127.'):
                return item
            if item[0] == '127.0.0.1':
                break
        if seen:
            return seen[-1]
        raise Failure('the bridge printed no https://ADDRESS:PORT/?k=TOKEN line')

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def wait_up(self):
        """The moment it printed "ready" (listening), by the monotonic clock."""
        if not self.up.wait(self.startup_timeout):
            raise Failure('the bridge did not say ready')
        return time.monotonic()

    def tail(self, n=30):
        # Wine's server writes where the bridge does: a failed assertion of its
        # own is shown whatever came after it, so that the Windows tests'
        # wine_once_more.sh sees it.
        wine = [l for l in self.lines[:-n] if 'wineserver' in l and 'Assertion' in l]
        return '\n'.join('  bridge| ' + l for l in wine + self.lines[-n:])


class Receiver:
    """The driver's side: every datagram on the --to port, decoded, with its
    arrival time (ms, wall clock: the page's clock for the benchmark)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(('127.0.0.1', 0))
        self.port = self.sock.getsockname()[1]
        self.items = []
        self.times = []
        self.bad = []
        self.cond = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            t = time.time() * 1000.0
            try:
                item = json.loads(data.decode('ascii'))
            except (UnicodeDecodeError, ValueError):
                item = None
            with self.cond:
                if isinstance(item, dict):
                    self.items.append(item)
                    self.times.append(t)
                else:
                    self.bad.append(data)
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.items)

    def since(self, t0):
        """(arrival ms, datagram) for each that came at t0 or later."""
        with self.cond:
            return [(t, d) for t, d in zip(self.times, self.items) if t >= t0]

    def wait_for(self, pred, what, since=0, timeout=WAIT):
        """The first datagram from index `since` on that matches; fails after `timeout`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            i = since
            while True:
                while i < len(self.items):
                    if pred(self.items[i]):
                        return i, self.items[i]
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    last = self.items[-1] if self.items else None
                    raise Failure('%s: no such datagram (%d received, last %s)' % (what, len(self.items), last))
                self.cond.wait(left)


# ---------------------------------------------------------------- the checks

def near(values, expected):
    return (isinstance(values, list) and len(values) == len(expected)
            and all(abs(v - e) <= TOLERANCE for v, e in zip(values, expected)))


def is_right(d):
    return d.get('hand') == 'right'


def released(d):
    return (is_right(d) and d.get('trigger') == 0 and d.get('triggerClick') is False and d.get('grip') == 0
            and d.get('menu') is False and d.get('system') is False and d.get('stickClick') is False
            and d.get('stickX') == 0 and d.get('stickY') == 0)


def save_screenshot(page, path):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, 'wb') as fh:
        fh.write(page.screenshot())
    print('  screenshot: ' + path, flush=True)


def open_past_warning(page, url, warning_shot=None):
    """Navigate and go through the certificate warning the way a user does
    (Chromium; the other engines were told to accept the certificate);
    WARNING_SHOT, if given, keeps a picture of the opened warning."""
    page.navigate(url)
    page.wait_until("!!document.querySelector('#details-button') || !!document.querySelector('[data-action=start]')",
                    'neither the certificate warning nor the page appeared')
    if page.eval("!!document.querySelector('#details-button')"):
        page.tap('#details-button')
        page.wait_until("(() => { const e = document.querySelector('#proceed-link');"
                        " return !!e && e.getBoundingClientRect().height > 0; })()", 'no "Proceed" link')
        if warning_shot:
            save_screenshot(page, warning_shot)
        page.tap('#proceed-link')
        print('  ok: went past the certificate warning', flush=True)
    page.wait_until("document.readyState === 'complete' && !!document.querySelector('[data-action=start]')",
                    'the page did not load after the warning')
    page.loaded()
    if page.engine == 'webkit':
        # WebKitGTK has no DeviceOrientationEvent; the page listens all the same.
        check(page.eval('isSecureContext'), 'the page is a secure context')
    else:
        check(page.eval('isSecureContext && typeof DeviceOrientationEvent === "function"'),
              'the page is a secure context with device orientation')


# (settings changed, (alpha, beta, gamma), hand position in the datagram): the
# arm model with a forearm of F m, elbow share E, shoulder offset S puts the
# right hand at rest at (0.2, -0.2 + S, -0.05 - F); turned 90 degrees left, the
# elbow turns E of that: at E = 0 the hand is at (0.2 - F, -0.2, -0.05).
SETTINGS_TABLE = [
    ({}, (0, 0, 0), [0.2, -0.2, -0.4]),
    ({'forearmCm': 50}, (0, 0, 0), [0.2, -0.2, -0.55]),
    ({'forearmCm': 50, 'shoulderCm': 10}, (0, 0, 0), [0.2, -0.1, -0.55]),
    ({'forearmCm': 35, 'shoulderCm': 0, 'elbowFollowPct': 0}, (90, 0, 0), [-0.15, -0.2, -0.05]),
    ({'elbowFollowPct': 100}, (90, 0, 0), [-0.22, -0.2, -0.02]),
]
# The controls a finger must reach, and the datagram's sign that it did.
CONTROLS = [
    ('[data-control=trigger]', lambda d: d.get('triggerClick') is True),
    ('[data-control=grip]', lambda d: d.get('grip') == 1),
    ('[data-control=menu]', lambda d: d.get('menu') is True),
    ('[data-control=system]', lambda d: d.get('system') is True),
    ('[data-control=stick-click]', lambda d: d.get('stickClick') is True),
]
COUNT_VIBRATE = ('window.__buzz = 0; if (navigator.vibrate) { const v = navigator.vibrate.bind(navigator);'
                 ' navigator.vibrate = (p) => { window.__buzz++; return v(p); }; }')


def set_setting(page, name, value):
    """As the sheet's slider does when the user drags it to VALUE."""
    page.eval('(() => { const e = document.querySelector("#settings [name=%s]");'
              ' if (e.type === "checkbox") e.checked = %s; else e.value = %s;'
              ' e.dispatchEvent(new Event("input", {bubbles: true})); })()'
              % (name, json.dumps(bool(value)), json.dumps(str(value))))


def rects(page):
    return page.eval('(() => { const o = {}; for (const s of %s) { const r = document.querySelector(s)'
                     '.getBoundingClientRect(); o[s] = [r.x, r.y, r.width, r.height]; } return o; })()'
                     % json.dumps([c for c, _ in CONTROLS] + ['[data-control=stick]', '[data-action=recenter]',
                                                             '[data-action=start]']))


def tap_in_sheet(page, selector):
    """A tap on a control of the settings sheet, scrolled to first as a user
    would: on a short screen the sheet scrolls."""
    page.eval('document.querySelector(%s).scrollIntoView({block: "center"})' % json.dumps(selector))
    page.tap(selector)


def settings(page, receiver):
    """The settings sheet: each change moves the hand as the arm model says, at
    once; the settings survive a reload; Reset returns the defaults; the
    mirrored layout keeps every control as large and within reach; the tick
    follows its switch."""
    page.orient(0, 0, 0)
    page.tap('[data-action=recenter]')
    check(page.eval("document.getElementById('settings').hidden"), 'the settings sheet starts closed')
    page.tap('[data-action=settings]')
    page.wait_until("!document.getElementById('settings').hidden", 'the gear did not open the sheet')
    for changes, (a, b, g), pos in SETTINGS_TABLE:
        page.orient(a, b, g)
        for name, value in changes.items():
            set_setting(page, name, value)
        mark = receiver.mark()
        _, d = receiver.wait_for(lambda d: is_right(d) and near(d.get('pos'), pos), '%s at %s: hand at %s' % (
            changes, (a, b, g), pos), mark)
        check(True, 'settings %s, turned (%g, %g, %g): hand at %s' % (changes, a, b, g, d['pos']))

    # Kept over a reload, shown in the sheet, and back to the defaults on Reset.
    set_setting(page, 'forearmCm', 42)
    page.eval('window.__before_reload = true')
    page.reload()
    page.wait_until("!window.__before_reload && document.readyState === 'complete'"
                    " && !!document.querySelector('[data-action=start]')", 'the page did not come back after the reload')
    check(page.eval('document.querySelector("#settings [name=forearmCm]").value') == '42'
          and page.eval('document.querySelector("#settings [name=elbowFollowPct]").value') == '100'
          and page.eval('document.querySelector("#settings output[for=s-forearm]").textContent') == '42 cm',
          'after a reload the sheet shows the settings made before it')
    page.eval(COUNT_VIBRATE)
    page.tap('[data-action=start]')
    page.orient(0, 0, 0)
    page.tap('[data-action=recenter]')
    mark = receiver.mark()
    receiver.wait_for(lambda d: is_right(d) and near(d.get('pos'), [0.2, -0.2, -0.47]),
                      'after a reload: the forearm of 42 cm', mark)
    check(True, 'after a reload the datagrams follow the settings made before it')
    page.tap('[data-action=settings]')
    tap_in_sheet(page, '[data-action=settings-reset]')
    mark = receiver.mark()
    receiver.wait_for(lambda d: is_right(d) and near(d.get('pos'), [0.2, -0.2, -0.4]), 'Reset: the default arm', mark)
    check(page.eval('JSON.parse(localStorage.getItem("zolvik.settings")).forearmCm') == 35,
          'Reset: the default arm, in the datagrams and in storage')
    # A finger dragging the forearm's slider to its right end.
    x, y, w, h = page.eval('(() => { const r = document.querySelector("#s-forearm").getBoundingClientRect();'
                           ' return [r.x, r.y, r.width, r.height]; })()')
    mark = receiver.mark()
    page.touch('touchStart', x + w / 2, y + h / 2)
    for f in (0.6, 0.8, 1.0, 1.1):
        page.touch('touchMove', x + w * f, y + h / 2)
    page.touch('touchEnd')
    receiver.wait_for(lambda d: is_right(d) and near(d.get('pos'), [0.2, -0.2, -0.55]), 'forearm dragged to 50 cm',
                      mark)
    check(True, 'the forearm slider dragged to its end: the hand 50 cm from the elbow')

    # Mirrored: every control as large as before, on the other side, and a touch at its centre works it.
    plain = rects(page)
    tap_in_sheet(page, '#settings [name=mirror]')
    tap_in_sheet(page, '[data-action=settings-done]')
    page.wait_until("document.getElementById('settings').hidden", 'Done did not close the sheet')
    mirrored = rects(page)
    width = page.eval('document.documentElement.clientWidth')
    for sel, (x, y, w, h) in plain.items():
        mx, my, mw, mh = mirrored[sel]
        check(abs(mw - w) < 0.5 and abs(mh - h) < 0.5 and abs(my - y) < 0.5 and abs((mx + mw) - (width - x)) < 1.0,
              'mirrored: %s keeps its size %.0fx%.0f, at x %.0f instead of %.0f' % (sel, w, h, mx, x))
    before_buzz = page.eval('window.__buzz')
    for sel, pressed in CONTROLS:
        cx, cy = page.center(sel)
        mark = receiver.mark()
        page.touch('touchStart', cx, cy)
        i, _ = receiver.wait_for(lambda d: is_right(d) and pressed(d), 'mirrored: %s reached' % sel, mark)
        page.touch('touchEnd')
        receiver.wait_for(lambda d: is_right(d) and not pressed(d), 'mirrored: %s let go' % sel, i)
    check(True, 'mirrored: each control works from a touch at its centre')
    ticks = page.eval('window.__buzz') - before_buzz
    page.tap('[data-action=settings]')
    tap_in_sheet(page, '#settings [name=tick]')
    tap_in_sheet(page, '[data-action=settings-done]')
    page.tap('[data-control=grip]')
    if not page.eval('!!navigator.vibrate'):
        print('  note: no navigator.vibrate in this browser (desktop Firefox, WebKitGTK): the tick not checked')
        return
    check(ticks >= len(CONTROLS) and page.eval('window.__buzz') - before_buzz == ticks,
          'the tick: %d on %d presses, none once switched off' % (ticks, len(CONTROLS)))


# A steady turn made by the page itself, 3 degrees of heading each 16 ms
# (about 190 degrees/s) from 0 to 60, then still; window.__turned when done.
STEADY_TURN = '''
((make) => {
  window.__turned = false;
  let i = 0;
  const timer = setInterval(() => {
    window.dispatchEvent(make(3 * i, 0, 0));
    if (++i > 20) { clearInterval(timer); window.__turned = true; }
  }, 16);
})(%s)
'''


def prediction(c):
    """The prediction: with the sheet's default (35 ms) a steady turn's
    datagrams run ahead of the readings, past the last one, and settle back on
    it once the phone is still; at 0 they never pass it. The rate comes from the
    orientation readings in every engine (Chromium, Firefox ESR and WebKitGTK
    alike: no engine's rotationRate is read, its axes' order differs between
    them)."""
    page, receiver = c.page, c.receiver
    make = getattr(page, 'ORIENTATION_EVENT',
                   "((a, b, g) => new DeviceOrientationEvent('deviceorientation', {alpha: a, beta: b, gamma: g}))")
    heading = lambda d: math.degrees(2 * math.atan2(d['quat'][1], d['quat'][3]))  # noqa: E731
    for horizon, least, most in ((35, 62.0, 75.0), (0, 59.0, 60.05)):
        set_setting(page, 'predictMs', horizon)
        time.sleep(0.4)  # still, and the horizon's change eased in
        mark = receiver.mark()
        page.eval(STEADY_TURN % make)
        page.wait_until('window.__turned', 'the steady turn did not end')
        _, last = receiver.wait_for(lambda d: is_right(d) and abs(heading(d) - 60) < 0.05,
                                    'prediction %d ms: settled on the last reading' % horizon, mark)
        with receiver.cond:
            peak = max(heading(d) for d in receiver.items[mark:] if is_right(d) and 'quat' in d)
        check(least <= peak <= most, 'prediction %d ms: a steady turn to 60 degrees reached %.1f in the datagrams,'
              ' then settled at %.2f' % (horizon, peak, heading(last)))
    set_setting(page, 'predictMs', 35)


def status_line(page):
    return page.eval("document.getElementById('status').textContent")


def restart(page, receiver, bridge):
    """The bridge stopped for 3 s under a running page, then started again: the
    status line never claims a connection it lacks, and the page is back on its
    WebSocket soon after the bridge is up."""
    bridge[0].stop()
    down = time.monotonic()
    seen = []
    while time.monotonic() < down + 3.0:
        seen.append((time.monotonic() - down, status_line(page)))
        time.sleep(0.1)
    # The page learns of the loss when its socket closes: a moment, longer under Wine.
    noticed = next((t for t, line in seen if not line.startswith('connected')), None)
    claimed = [line for t, line in seen if t > 1.0 and line.startswith('connected')]
    off_post = page.eval("document.body.dataset.transport") != 'post'
    check(noticed is not None and noticed <= 1.0 and not claimed and off_post,
          'bridge down 3 s: the page says so after %.2f s (%s), and stays off POST'
          % (noticed or -1, sorted(set(line for t, line in seen if t >= (noticed or 0)))))
    bridge[0] = Bridge(*bridge[0].restart_args)
    up = bridge[0].wait_up()
    mark = receiver.mark()
    page.wait_until("document.body.dataset.transport === 'ws' &&"
                    " document.getElementById('status').textContent.startsWith('connected')",
                    'the page did not return to its WebSocket: %r' % status_line(page))
    back = time.monotonic() - up
    receiver.wait_for(is_right, 'datagrams after the restart', mark)
    check(back <= 2.0, 'bridge up again: the page is back on its WebSocket after %.2f s (%r)'
          % (back, status_line(page)))
    # Stopped: its last words ("idle") take the next number too.
    page.tap('[data-action=start]')
    page.wait_until("window.__sent.length > 0 && / idle [0-9]+$/.test(window.__sent[window.__sent.length - 1])",
                    'Stop sent no idle message')
    check_counter(page)


def check_counter(page):
    """Every message the page sent, on whatever transport, ends with the next
    number of its counter."""
    sent = page.eval('window.__sent')
    seqs = [int(m.rsplit(' ', 1)[1]) for m in sent]
    check(bool(sent) and seqs == list(range(1, len(sent) + 1)),
          'the message counter runs from 1 to %d without a gap or a repeat' % len(sent))


# Records each message the page sends, by any of its ways.
RECORD_SENT = '''
(() => {
  const sent = window.__sent = [];
  // Messages only: a data channel's request is not one, nor is an echo.
  const note = (d) => { if (!/^(rtc|echo) /.test(String(d))) sent.push(String(d)); };
  const wsSend = WebSocket.prototype.send;
  WebSocket.prototype.send = function (d) { note(d); return wsSend.call(this, d); };
  if (window.RTCDataChannel) {
    const dcSend = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (d) { note(d); return dcSend.call(this, d); };
  }
  const post = window.fetch;
  window.fetch = function (url, opts) {
    if (opts && (opts.method === 'PUT' || opts.method === 'POST') && String(url).startsWith('/u?')) note(opts.body);
    return post.apply(this, arguments);
  };
  const beacon = navigator.sendBeacon.bind(navigator);
  navigator.sendBeacon = (url, blob) => { blob.text().then((t) => sent.push(t)); return beacon(url, blob); };
})();
'''


# What each case does once the page is started, in order.

def orientations(c):
    """The orientation table, checked against the datagrams."""
    c.page.orient(0, 0, 0)
    c.page.tap('[data-action=recenter]')
    mark = c.receiver.mark()
    c.receiver.wait_for(lambda d: is_right(d) and near(d.get('quat'), [0, 0, 0, 1]), 'identity after Recenter', mark)
    for (a, b, g), quat in ORIENTATION_TABLE:
        mark = c.receiver.mark()
        c.page.orient(a, b, g)
        _, d = c.receiver.wait_for(lambda d: is_right(d) and near(d.get('quat'), quat),
                                   '(%g, %g, %g) -> %s' % (a, b, g, quat), mark)
        check(True, '(%g, %g, %g) -> quat %s' % (a, b, g, d['quat']))


def buttons(c):
    """Each control pressed and let go, seen in the datagrams both ways."""
    for sel, pressed in CONTROLS:
        x, y = c.page.center(sel)
        mark = c.receiver.mark()
        c.page.touch('touchStart', x, y)
        i, _ = c.receiver.wait_for(lambda d: is_right(d) and pressed(d), '%s pressed' % sel, mark)
        c.page.touch('touchEnd')
        c.receiver.wait_for(lambda d: is_right(d) and not pressed(d), '%s let go' % sel, i)
    check(True, 'each control pressed and let go: ' + ', '.join(sel.split('=')[1][:-1] for sel, _ in CONTROLS))


def stick(c):
    """The pad dragged right, then up (a full deflection is a radius away),
    then let go; a tap clicks it."""
    x, y = c.page.center('[data-control=stick]')
    r = c.page.eval("Math.max(40, document.querySelector('[data-control=stick]').clientWidth * 0.35)")
    mark = c.receiver.mark()
    c.page.touch('touchStart', x, y)
    for (dx, dy), want in (((r, 0), lambda d: d['stickX'] > 0.9 and abs(d['stickY']) < 0.1),
                           ((0, -r), lambda d: d['stickY'] > 0.9 and abs(d['stickX']) < 0.1)):
        c.page.touch('touchMove', x + dx, y + dy)
        mark, d = c.receiver.wait_for(lambda d: is_right(d) and want(d), 'stick dragged by (%g, %g)' % (dx, dy), mark)
        check(True, 'stick dragged by (%+.0f, %+.0f) px: (%s, %s)' % (dx, dy, d['stickX'], d['stickY']))
    c.page.touch('touchEnd')
    mark, d = c.receiver.wait_for(lambda d: is_right(d) and d['stickX'] == 0 and d['stickY'] == 0, 'stick let go',
                                  mark)
    check(d['stickClick'] is False, 'stick let go: centred, no click after a drag')
    c.page.touch('touchStart', x, y)
    c.page.touch('touchEnd')
    mark, _ = c.receiver.wait_for(lambda d: is_right(d) and d['stickClick'] is True, 'stick tapped', mark)
    c.receiver.wait_for(lambda d: is_right(d) and d['stickClick'] is False, 'stick click let go', mark)
    check(True, 'stick tapped: a click, then let go')


def trigger(c):
    """Down is fully pulled and clicked, sliding down eases off, up releases."""
    x, y = c.page.center('[data-control=trigger]')
    mark = c.receiver.mark()
    c.page.touch('touchStart', x, y)
    i, _ = c.receiver.wait_for(lambda d: is_right(d) and d.get('trigger') == 1 and d.get('triggerClick') is True,
                               'trigger touched', mark)
    check(True, 'trigger touched: 1 with triggerClick')
    c.page.touch('touchMove', x, y + 40)
    i, d = c.receiver.wait_for(lambda d: is_right(d) and 0 < d.get('trigger', 0) < 1, 'trigger slid', i)
    check(d.get('triggerClick') is False, 'trigger slid: %s without triggerClick' % d.get('trigger'))
    c.page.touch('touchEnd')
    c.receiver.wait_for(lambda d: is_right(d) and d.get('trigger') == 0 and d.get('triggerClick') is False,
                        'trigger lifted', i)
    check(True, 'trigger lifted: 0')


def screenshot(c):
    if c.screenshot:
        c.page.wait_until("/[1-9][0-9]* updates\\/s/.test(document.getElementById('status').textContent)",
                          'no rate on the status line')
        save_screenshot(c.page, c.screenshot)


def no_errors(c):
    errors = c.page.errors()
    check(not errors, 'no error on the page\'s console%s' % (': %s' % errors if errors else ''))


def closed_held(c):
    """Gone while holding the trigger: the receiver ends with it released,
    the last pose kept; nothing came of the refused messages."""
    x, y = c.page.center('[data-control=trigger]')
    c.page.touch('touchStart', x, y)
    i, held = c.receiver.wait_for(lambda d: is_right(d) and d.get('triggerClick') is True, 'trigger held again',
                                  c.receiver.mark())
    check_counter(c.page)
    c.page.close()
    _, d = c.receiver.wait_for(released, 'released after the page closed', i)
    check(near(d.get('quat'), held['quat']), 'page closed while held: released, last pose kept (%s)' % d.get('quat'))
    with c.receiver.cond:
        stray = [d for d in c.receiver.items if d.get('trigger') == 0.4321]
    check(not stray and not c.receiver.bad, 'no datagram from the refused messages, none malformed')
    time.sleep(0.2)  # the bridge's word on the last ones
    refused = [l for l in c.bridge[0].lines[c.lines_before:] if 'refused' in l and 'token' not in l
               and 'certificate' not in l]
    check(not refused, 'the bridge refused none of the page\'s own requests, its last words neither: %s' % refused)


def kept_alive(c):
    """The page's requests go on kept-alive connections: a browser that opens
    a new one for every request of some kind (WebKitGTK, for every POST) pays
    a TLS handshake each time. Resource Timing shows a new connection's set-up."""
    fresh, total = c.page.eval("(() => { const u = performance.getEntriesByType('resource')"
                               ".filter((e) => e.name.includes('/u?'));"
                               " return [u.filter((e) => e.connectEnd > e.connectStart).length, u.length]; })()")
    check(total >= 4 and fresh <= total / 2, 'most of the page\'s %d requests on kept-alive connections (%d new)'
          % (total, fresh))


def driverless(c):
    c.page.wait_until("document.getElementById('status').textContent.includes('driver not registered')",
                      'no warning that the driver cannot be loaded: %r' % status_line(c.page))
    check(c.page.eval("document.getElementById('status').classList.contains('warn')"),
          'the bridge says the driver cannot be loaded: %r, shown as a warning' % status_line(c.page))


# As a browser whose WebSocket fails before opening (Safari with a self-made
# certificate): it asks for a path the bridge does not serve.
# (Network.setBlockedURLs does not stop WebSockets.)
REFUSE_WEBSOCKET = ('window.WebSocket = class extends WebSocket {'
                    ' constructor(u, p) { super(String(u).replace("/ws?", "/refused-ws?"), p); } };')

def ws_refused_told(c):
    """The page told the bridge that its WebSocket was refused."""
    deadline = time.monotonic() + WAIT
    while not any(': WebSocket refused, sending over POST' in l for l in c.bridge[0].lines[c.lines_before:]):
        check(time.monotonic() < deadline, 'the bridge was not told the WebSocket was refused')
        time.sleep(0.1)
    check(True, 'the bridge was told the WebSocket was refused')


ALL = ('chromium', 'firefox', 'webkit')
# The cases: URL query, the transport the page must reach (None: the best
# the engine has, the data channel where it has WebRTC, else the WebSocket),
# the engines that run it, and its steps. Each a fresh page. Firefox and
# WebKitGTK run the page's main paths; Chromium every case.
CASES = [
    ('reached', '', None, ALL, (orientations, buttons, stick, trigger, no_errors, closed_held)),
    ('ws', '&channel=0', 'ws', ('chromium',), (orientations, trigger, screenshot, closed_held)),
    ('post', '&transport=post&channel=0', 'post', ALL, (orientations, trigger, kept_alive, closed_held)),
    ('fallback', '&channel=0', 'post', ('chromium',), (ws_refused_told,)),
    ('restart', '&channel=0', 'ws', ('chromium',), (lambda c: restart(c.page, c.receiver, c.bridge),)),
    ('settings', '&channel=0', 'ws', ALL, (lambda c: settings(c.page, c.receiver), prediction)),
    # Against a bridge of its own that knows the runtime cannot load the driver.
    ('driverless', '&channel=0', 'ws', ('chromium',), (driverless,)),
]
# The cases that try wrong keys first.
PROBED = ('ws', 'post')


class Case:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def run(browser, engine, receiver, address, token, case, bridge, shot):
    name, query, expected, _, steps = case
    if not expected:
        # Outside a namespace of the test's own (not root) no route may let WebRTC gather candidates.
        expected = ('channel' if engine.has_channel else 'ws') if os.environ.get(NETNS_ENV) else 'ws|channel'
    host, port = address
    url = 'https://%s:%d/?k=%s%s' % (host, port, token, query)
    print('run (%s, %s): %s' % (engine.name, name, url), flush=True)
    page = browser.new_page()
    c = Case(page=page, receiver=receiver, bridge=bridge, screenshot=shot, lines_before=len(bridge[0].lines))
    try:
        if name == 'fallback':
            page.before_scripts(REFUSE_WEBSOCKET)
        page.before_scripts(RECORD_SENT)
        open_past_warning(page, url, shot and re.sub(r'(\.png)?$', '-warning.png', shot, count=1))

        # A wrong or missing key is refused and its message goes nowhere: its
        # trigger value is one the page never sends.
        wrong = token[:-1] + ('0' if token[-1] != '0' else '1')
        probe = 'z1 R 0.4321 0 0.0000 0 0 0.0000 0.0000 0 0.0000 0.0000 0.0000 1.0000 0.2000 -0.2000 -0.4000'
        for key in ((wrong, None) if name in PROBED else ()):
            q = ('k=%s&' % key if key else '') + 's=probeSession1'
            code = page.eval("fetch('/u?%s', {method: 'POST', body: %s}).then(r => r.status)" % (q, json.dumps(probe)))
            check(code == 403, '%s key: POST /u answers 403 (got %s)' % ('wrong' if key else 'missing', code))

        page.eval('window.__sent.length = 0')  # the probes above are not the page's
        start = receiver.mark()
        page.tap('[data-action=start]')
        page.tap('[data-action=right]')
        receiver.wait_for(is_right, 'Start: right-hand datagrams flow', start)
        page.wait_until("%s.includes(document.body.dataset.transport)" % json.dumps(expected.split('|')),
                        'the page is not on its %s transport (it is on %r)' % (
                            expected, page.eval('document.body.dataset.transport')))
        page.wait_until("document.getElementById('status').textContent.includes('connected')",
                        'the status line never says connected: %r' % status_line(page))
        check(True, 'the page is connected over %s: %r' % (expected, status_line(page)))
        # The bridge's first answer (it gives the rate) says whether it can find the driver.
        page.wait_until("document.getElementById('status').textContent.includes('updates/s')",
                        'no answer from the bridge')
        if name != 'driverless':
            check('driver' not in status_line(page), 'the bridge finds the driver registered: no warning about it')
        for step in steps:
            step(c)
    finally:
        page.close()


def certificate_lines(bridge, host, cases, seconds):
    """Chromium refused the certificate in each case until its warning was
    gone past: the bridge says so by name, once per address and minute."""
    said = [l for l in bridge.lines if 'has not accepted the certificate yet' in l]
    check(said and all(host in l for l in said) and len(said) <= 1 + int(seconds // 60),
          'certificate refused in %d cases over %.0f s: %d line(s) saying so: %r' % (cases, seconds, len(said), said[:1]))
    check(not any('not TLS, or a bad record' in l for l in bridge.lines), 'no refusal logged as a bad record')


def report_failure(e, bridge, tmp, log='chromium.log'):
    """What failed, with the ends of the bridge's output and the browser's log."""
    print('FAIL: %s' % e)
    print(bridge.tail())
    try:
        with open(os.path.join(tmp, log), errors='replace') as fh:
            print('\n'.join('  %s| ' % log.split('.')[0] + l for l in fh.read().splitlines()[-15:]))
    except OSError:
        pass


# A phone turning at 60 readings a second by the page's own event, until
# clearInterval(window.__turning).
TURNING = '''
(() => {
  let a = 0;
  window.__turning = setInterval(() => {
    a = (a + 1.5) % 360;
    window.dispatchEvent(new DeviceOrientationEvent('deviceorientation', {alpha: a, beta: 20, gamma: 0}));
  }, 16);
})()
'''


def registered_driver(tmp, wine):
    """A path registry listing a driver folder the runtime could load (its
    manifest, and a library for either platform), as VR_PATHREG_OVERRIDE:
    the bridge then says the driver is there."""
    folder = os.path.join(tmp, 'registered', 'zolvik_controller')
    for platform, name in (('linux64', 'driver_zolvik_controller.so'), ('win64', 'driver_zolvik_controller.dll')):
        os.makedirs(os.path.join(folder, 'bin', platform))
        open(os.path.join(folder, 'bin', platform, name), 'wb').close()
    with open(os.path.join(folder, 'driver.vrdrivermanifest'), 'w') as fh:
        json.dump({'name': 'zolvik_controller', 'directory': '', 'resourceOnly': False}, fh)
    # A Windows program under Wine sees this machine's files on drive Z:.
    seen = (lambda p: 'Z:' + p.replace('/', '\\')) if wine else (lambda p: p)
    registry = os.path.join(tmp, 'registered', 'openvrpaths.vrpath')
    with open(registry, 'w') as fh:
        json.dump({'version': 1, 'external_drivers': [seen(folder)]}, fh)
    return {'VR_PATHREG_OVERRIDE': seen(registry)}


def in_namespace(argv, script=__file__, veth=False, more=''):
    """Re-runs script in a new network namespace (as root) so ports and the
    LAN-like address stay private. With veth the address is on a veth with a
    default route, as Chromium needs to gather candidates for a data channel
    (nothing leaves the namespace)."""
    if os.environ.get(NETNS_ENV) or os.geteuid() != 0 or not shutil.which('unshare'):
        return False
    env = dict(os.environ, **{NETNS_ENV: '1'})
    if veth:
        address = ('ip link add va type veth peer name vb && ip addr add %s/24 dev va && ip link set va up && '
                   'ip link set vb up && ip route add default via 10.200.0.2 dev va' % LAN_ADDRESS)
    else:
        address = 'ip addr add %s/32 dev lo' % LAN_ADDRESS
    setup = 'ip link set lo up && %s%s && exec "$@"' % (address, more)
    r = subprocess.run(['unshare', '-n', '/bin/sh', '-c', setup, 'sh', sys.executable, os.path.abspath(script)]
                       + argv, env=env)
    sys.exit(r.returncode)


def split_bridge_command(argv):
    """(options, bridge command): the command is what follows "--"."""
    if '--' not in argv:
        return argv, []
    cut = argv.index('--')
    return argv[:cut], argv[cut + 1:]


def main():
    argv, bridge_cmd = split_bridge_command(sys.argv[1:])
    ap = argparse.ArgumentParser(description='The phone page in a browser engine, through the bridge.',
                                 usage='%(prog)s [options] [-- BRIDGE COMMAND...]')
    ap.add_argument('--engine', choices=list(ENGINES), default='chromium')
    ap.add_argument('--screenshot', metavar='PNG', help='save a phone-sized picture of the page here')
    ap.add_argument('--chromium', default=os.environ.get('CHROMIUM', '/usr/bin/chromium'))
    ap.add_argument('--startup-timeout', type=float, default=180.0,
                    help='seconds to wait for the printed address (Wine takes a while on a fresh prefix)')
    args = ap.parse_args(argv)

    if not bridge_cmd and os.environ.get('ZOLVIK_BRIDGE'):
        bridge_cmd = shlex.split(os.environ['ZOLVIK_BRIDGE'])
    if not bridge_cmd:
        ap.print_usage(sys.stderr)
        sys.stderr.write('browser_test.py: give the bridge command after "--", or in $ZOLVIK_BRIDGE\n')
        return 2
    engine = ENGINES[args.engine](args.chromium) if args.engine == 'chromium' else ENGINES[args.engine]()
    if not engine.available():
        print('SKIP: %s not found (scripts/deps.sh test installs it)' % args.engine)
        return 77
    in_namespace(sys.argv[1:], veth=True)

    tmp = tempfile.mkdtemp(prefix='zolvik-browser-')
    receiver = Receiver()
    wine = any(os.path.basename(a).startswith('wine') for a in bridge_cmd[:1])
    # In a list, so a run that restarts it leaves the new one for the others and the clean-up.
    bridge = [Bridge(bridge_cmd, os.path.join(tmp, 'state'), free_port(), receiver.port, args.startup_timeout,
                     registered_driver(tmp, wine))]
    browser = driverless = None
    try:
        host, port, token = bridge[0].address()
        if host.startswith('127.'):
            print('note: the bridge printed no LAN address; using %s' % host)
        # Started once; each case gets a fresh page of its own.
        began = time.monotonic()
        browser = engine.start(tmp)
        print('%s started in %.1f s' % (engine.name, time.monotonic() - began), flush=True)
        cases = [c for c in CASES if engine.name in c[3]]
        for case in cases:
            address, token_of, to = (host, port), token, bridge
            if case[0] == 'driverless':
                # No path registry where it is told to look.
                nowhere = {'VR_PATHREG_OVERRIDE': os.path.join(tmp, 'none', 'openvrpaths.vrpath')}
                driverless = [Bridge(bridge_cmd, os.path.join(tmp, 'state-driverless'), free_port(), receiver.port,
                                     args.startup_timeout, nowhere)]
                h, p, token_of = driverless[0].address()
                address, to = (h, p), driverless
            run(browser, engine, receiver, address, token_of, case, to,
                args.screenshot if case[4] and screenshot in case[4] else None)
        if engine.name == 'chromium':
            certificate_lines(bridge[0], host, len(cases), time.monotonic() - began)
        print('PASS (%s, %d cases in %.0f s)' % (engine.name, len(cases), time.monotonic() - began))
        return 0
    except Failure as e:
        report_failure(e, bridge[0], tmp, os.path.basename(getattr(engine, 'log_path', 'chromium.log')))
        return 1
    finally:
        if browser:
            browser.close()
        if driverless:
            driverless[0].stop()
        bridge[0].stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
