#!/usr/bin/python3
"""The phone page in a real browser, end to end through the bridge.

Starts the bridge, opens its printed address in headless Chromium (driven over
the DevTools protocol on a pipe), goes past the certificate warning as a user
would, plays a phone (touch, device orientation) and checks the driver
datagrams arriving at a UDP receiver on the bridge's --to port. Runs once over
the WebSocket, once with ?transport=post, briefly once with the WebSocket
blocked in the browser (the page must fall back to POST by itself), and once
across a restart of the bridge (the page must return to its WebSocket).

    browser_test.py [--screenshot PNG] [-- BRIDGE COMMAND...]

The bridge command comes after "--", or from $ZOLVIK_BRIDGE (split like a
shell would); the test appends --state-dir, --port and --to. As root the test
runs itself in a new network namespace holding the LAN-like address 10.200.0.1.

Exit status: 0 passed, 1 failed, 2 bad usage, 77 skipped (no Chromium).
"""
import argparse
import json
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

NETNS_ENV = 'ZOLVIK_BROWSER_TEST_NETNS'
LAN_ADDRESS = '10.200.0.1'
PRINTED = re.compile(r'https://(\d{1,3}(?:\.\d{1,3}){3}):(\d+)/\?k=([0-9a-f]{32})\b')

# Upper bounds for things that normally take milliseconds; only a hang hits them.
WAIT = 15.0

# (alpha, beta, gamma) -> [x, y, z, w] after Recenter at alpha 0.
ORIENTATION_TABLE = [
    ((90, 0, 0), [0, 0.7071, 0, 0.7071]),   # turned left
    ((0, 45, 0), [0.3827, 0, 0, 0.9239]),   # pointing up
    ((0, 0, 30), [0, 0, -0.2588, 0.9659]),  # rolled right
]
TOLERANCE = 0.01


class Failure(Exception):
    pass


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
        return '\n'.join('  bridge| ' + l for l in self.lines[-n:])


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


class DevTools:
    """Chromium over --remote-debugging-pipe: JSON texts ending in NUL, commands on
    its fd 3, replies and events on its fd 4."""

    def __init__(self, chromium, user_data_dir, log_path):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        # High, inheritable copies; bash moves them to 3 and 4 (dash takes one-digit fds only) (a dup2 onto
        # a new number clears close-on-exec, which a same-number dup2 would not).
        hi_r = _dup_high(to_child_r)
        hi_w = _dup_high(from_child_w)
        os.close(to_child_r)
        os.close(from_child_w)
        flags = ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update', '--disable-sync',
                 '--remote-debugging-pipe', '--user-data-dir=' + user_data_dir, 'about:blank']
        self.log = open(log_path, 'wb')
        self.proc = subprocess.Popen(
            ['/bin/bash', '-c', 'exec "$@" 3<&%d 4>&%d %d<&- %d>&-' % (hi_r, hi_w, hi_r, hi_w), 'sh', chromium] + flags,
            pass_fds=(hi_r, hi_w), stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            start_new_session=True)
        os.close(hi_r)
        os.close(hi_w)
        self.next_id = 0
        self.replies = {}
        self.events = []
        self.cond = threading.Condition()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b''
        while True:
            chunk = os.read(self.from_child, 1 << 16)
            if not chunk:
                break
            buf += chunk
            while b'\0' in buf:
                text, buf = buf.split(b'\0', 1)
                msg = json.loads(text)
                with self.cond:
                    if 'id' in msg:
                        self.replies[msg['id']] = msg
                    else:
                        self.events.append(msg)
                    self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    closed = False

    def send(self, method, params=None, session=None, timeout=WAIT):
        with self.lock:
            self.next_id += 1
            mid = self.next_id
            msg = {'id': mid, 'method': method, 'params': params or {}}
            if session:
                msg['sessionId'] = session
            os.write(self.to_child, json.dumps(msg).encode() + b'\0')
        deadline = time.monotonic() + timeout
        with self.cond:
            while mid not in self.replies:
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    raise Failure('%s: no reply from the browser' % method)
                self.cond.wait(left)
            reply = self.replies.pop(mid)
        if 'error' in reply:
            raise Failure('%s: %s' % (method, reply['error'].get('message')))
        return reply.get('result', {})

    def close(self):
        try:
            self.send('Browser.close', timeout=5)
        except Failure:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.to_child, self.from_child):
            try:
                os.close(fd)
            except OSError:
                pass
        self.log.close()


def _dup_high(fd):
    import fcntl
    return fcntl.fcntl(fd, fcntl.F_DUPFD, 10)


class Page:
    """One tab, emulating a phone."""

    def __init__(self, devtools):
        self.dt = devtools
        self.target = devtools.send('Target.createTarget', {'url': 'about:blank'})['targetId']
        self.session = devtools.send('Target.attachToTarget', {'targetId': self.target, 'flatten': True})['sessionId']
        self.call('Page.enable')
        self.call('Runtime.enable')
        self.call('Emulation.setDeviceMetricsOverride',
                  {'width': 412, 'height': 915, 'deviceScaleFactor': 2, 'mobile': True})
        self.call('Emulation.setTouchEmulationEnabled', {'enabled': True, 'maxTouchPoints': 5})

    def call(self, method, params=None):
        return self.dt.send(method, params, self.session)

    def eval(self, expression):
        r = self.call('Runtime.evaluate', {'expression': expression, 'returnByValue': True, 'awaitPromise': True})
        if 'exceptionDetails' in r:
            raise Failure('page script failed: %s' % r['exceptionDetails'].get('text'))
        return r['result'].get('value')

    def wait_until(self, expression, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            try:
                if self.eval(expression):
                    return
            except Failure:
                pass  # between documents
            if time.monotonic() > deadline:
                raise Failure(what)
            time.sleep(0.05)

    def center(self, selector):
        xy = self.eval('(() => { const e = document.querySelector(%s); if (!e) return null;'
                       ' const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()'
                       % json.dumps(selector))
        if not xy:
            raise Failure('no element ' + selector)
        return xy

    def touch(self, kind, x=0, y=0):
        points = [] if kind in ('touchEnd', 'touchCancel') else [{'x': x, 'y': y, 'id': 1}]
        self.call('Input.dispatchTouchEvent', {'type': kind, 'touchPoints': points})

    def tap(self, selector):
        x, y = self.center(selector)
        self.touch('touchStart', x, y)
        self.touch('touchEnd')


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
    import base64
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, 'wb') as fh:
        fh.write(base64.b64decode(page.call('Page.captureScreenshot', {'format': 'png'})['data']))
    print('  screenshot: ' + path, flush=True)


def open_past_warning(page, url, warning_shot=None):
    """Navigate and go through the certificate warning the way a user does;
    WARNING_SHOT, if given, keeps a picture of the opened warning."""
    page.call('Page.navigate', {'url': url})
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


def settings(page, receiver, devtools):
    """The settings sheet: each change moves the hand as the arm model says, at
    once; the settings survive a reload; Reset returns the defaults; the
    mirrored layout keeps every control as large and within reach; the tick
    follows its switch."""
    page.call('DeviceOrientation.setDeviceOrientationOverride', {'alpha': 0, 'beta': 0, 'gamma': 0})
    page.tap('[data-action=recenter]')
    check(page.eval("document.getElementById('settings').hidden"), 'the settings sheet starts closed')
    page.tap('[data-action=settings]')
    page.wait_until("!document.getElementById('settings').hidden", 'the gear did not open the sheet')
    for changes, (a, b, g), pos in SETTINGS_TABLE:
        page.call('DeviceOrientation.setDeviceOrientationOverride', {'alpha': a, 'beta': b, 'gamma': g})
        for name, value in changes.items():
            set_setting(page, name, value)
        mark = receiver.mark()
        _, d = receiver.wait_for(lambda d: is_right(d) and near(d.get('pos'), pos), '%s at %s: hand at %s' % (
            changes, (a, b, g), pos), mark)
        check(True, 'settings %s, turned (%g, %g, %g): hand at %s' % (changes, a, b, g, d['pos']))

    # Kept over a reload, shown in the sheet, and back to the defaults on Reset.
    set_setting(page, 'forearmCm', 42)
    page.call('Page.reload')
    page.wait_until("document.readyState === 'complete' && !!document.querySelector('[data-action=start]')",
                    'the page did not come back after the reload')
    check(page.eval('document.querySelector("#settings [name=forearmCm]").value') == '42'
          and page.eval('document.querySelector("#settings [name=elbowFollowPct]").value') == '100'
          and page.eval('document.querySelector("#settings output[for=s-forearm]").textContent') == '42 cm',
          'after a reload the sheet shows the settings made before it')
    page.eval(COUNT_VIBRATE)
    page.tap('[data-action=start]')
    page.call('DeviceOrientation.setDeviceOrientationOverride', {'alpha': 0, 'beta': 0, 'gamma': 0})
    page.tap('[data-action=recenter]')
    mark = receiver.mark()
    receiver.wait_for(lambda d: is_right(d) and near(d.get('pos'), [0.2, -0.2, -0.47]),
                      'after a reload: the forearm of 42 cm', mark)
    check(True, 'after a reload the datagrams follow the settings made before it')
    page.tap('[data-action=settings]')
    page.tap('[data-action=settings-reset]')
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
    page.tap('#settings [name=mirror]')
    page.tap('[data-action=settings-done]')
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
    page.tap('#settings [name=tick]')
    page.tap('[data-action=settings-done]')
    page.tap('[data-control=grip]')
    check(ticks >= len(CONTROLS) and page.eval('window.__buzz') - before_buzz == ticks,
          'the tick: %d on %d presses, none once switched off' % (ticks, len(CONTROLS)))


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
  // Messages only: a data channel's request is not one.
  const note = (d) => { if (!String(d).startsWith('rtc')) sent.push(String(d)); };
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


def run(devtools, receiver, address, token, transport, screenshot, bridge):
    host, port = address
    url = 'https://%s:%d/?k=%s' % (host, port, token) + ('&transport=post' if transport == 'post' else '')
    print('run (%s): %s' % (transport, url), flush=True)
    page = Page(devtools)
    if transport == 'fallback':
        # As a browser whose WebSocket fails before opening (Safari with a
        # self-made certificate): it asks for a path the bridge does not serve.
        # (Network.setBlockedURLs does not stop WebSockets.)
        page.call('Page.addScriptToEvaluateOnNewDocument', {'source': (
            'window.WebSocket = class extends WebSocket {'
            ' constructor(u, p) { super(String(u).replace("/ws?", "/refused-ws?"), p); } };')})
    page.call('Page.addScriptToEvaluateOnNewDocument', {'source': RECORD_SENT})
    open_past_warning(page, url, screenshot and re.sub(r'(\.png)?$', '-warning.png', screenshot, count=1))

    # A wrong or missing key is refused and its message goes nowhere: its
    # trigger value is one the page never sends.
    wrong = token[:-1] + ('0' if token[-1] != '0' else '1')
    probe = 'z1 R 0.4321 0 0.0000 0 0 0.0000 0.0000 0 0.0000 0.0000 0.0000 1.0000 0.2000 -0.2000 -0.4000'
    for key in ((wrong, None) if transport in ('ws', 'post') else ()):
        query = ('k=%s&' % key if key else '') + 's=probeSession1'
        code = page.eval("fetch('/u?%s', {method: 'POST', body: %s}).then(r => r.status)" % (query, json.dumps(probe)))
        check(code == 403, '%s key: POST /u answers 403 (got %s)' % ('wrong' if key else 'missing', code))

    page.eval('window.__sent.length = 0')  # the probes above are not the page's
    start = receiver.mark()
    page.tap('[data-action=start]')
    page.tap('[data-action=right]')
    receiver.wait_for(is_right, 'Start: right-hand datagrams flow', start)
    expected_kind = 'post' if transport in ('post', 'fallback') else 'ws'
    page.wait_until("document.body.dataset.transport === %s" % json.dumps(expected_kind),
                    'the page is not on its %s transport (it is on %r)' % (
                        expected_kind, page.eval('document.body.dataset.transport')))
    page.wait_until("document.getElementById('status').textContent.includes('connected')",
                    'the status line never says connected: %r' % page.eval("document.getElementById('status').textContent"))
    check(True, 'the page is connected over %s: %r' % (
        expected_kind, page.eval("document.getElementById('status').textContent")))
    # The bridge's first answer (it gives the rate) says whether it can find the driver.
    page.wait_until("document.getElementById('status').textContent.includes('updates/s')", 'no answer from the bridge')
    if transport != 'driverless':
        check('driver' not in status_line(page), 'the bridge finds the driver registered: no warning about it')
    if transport == 'fallback':
        devtools.send('Target.closeTarget', {'targetId': page.target})
        return
    if transport == 'restart':
        restart(page, receiver, bridge)
        devtools.send('Target.closeTarget', {'targetId': page.target})
        return
    if transport == 'settings':
        settings(page, receiver, devtools)
        devtools.send('Target.closeTarget', {'targetId': page.target})
        return
    if transport == 'driverless':
        page.wait_until("document.getElementById('status').textContent.includes('driver not registered')",
                        'no warning that the driver cannot be loaded: %r' % status_line(page))
        check(page.eval("document.getElementById('status').classList.contains('warn')"),
              'the bridge says the driver cannot be loaded: %r, shown as a warning' % status_line(page))
        devtools.send('Target.closeTarget', {'targetId': page.target})
        return

    page.call('DeviceOrientation.setDeviceOrientationOverride', {'alpha': 0, 'beta': 0, 'gamma': 0})
    page.tap('[data-action=recenter]')
    mark = receiver.mark()
    receiver.wait_for(lambda d: is_right(d) and near(d.get('quat'), [0, 0, 0, 1]), 'identity after Recenter', mark)
    for (a, b, g), quat in ORIENTATION_TABLE:
        mark = receiver.mark()
        page.call('DeviceOrientation.setDeviceOrientationOverride', {'alpha': a, 'beta': b, 'gamma': g})
        _, d = receiver.wait_for(lambda d: is_right(d) and near(d.get('quat'), quat),
                                 '(%g, %g, %g) -> %s' % (a, b, g, quat), mark)
        check(True, '(%g, %g, %g) -> quat %s' % (a, b, g, d['quat']))

    # Trigger: down is fully pulled and clicked, sliding down eases off, up releases.
    x, y = page.center('[data-control=trigger]')
    mark = receiver.mark()
    page.touch('touchStart', x, y)
    i, _ = receiver.wait_for(lambda d: is_right(d) and d.get('trigger') == 1 and d.get('triggerClick') is True,
                             'trigger touched', mark)
    check(True, 'trigger touched: 1 with triggerClick')
    page.touch('touchMove', x, y + 40)
    i, d = receiver.wait_for(lambda d: is_right(d) and 0 < d.get('trigger', 0) < 1, 'trigger slid', i)
    check(d.get('triggerClick') is False, 'trigger slid: %s without triggerClick' % d.get('trigger'))
    page.touch('touchEnd')
    receiver.wait_for(lambda d: is_right(d) and d.get('trigger') == 0 and d.get('triggerClick') is False,
                      'trigger lifted', i)
    check(True, 'trigger lifted: 0')

    if screenshot:
        page.wait_until("/[1-9][0-9]* updates\\/s/.test(document.getElementById('status').textContent)",
                        'no rate on the status line')
        save_screenshot(page, screenshot)

    # Gone while holding the trigger: the receiver ends with it released.
    page.touch('touchStart', x, y)
    i, held = receiver.wait_for(lambda d: is_right(d) and d.get('triggerClick') is True, 'trigger held again',
                                receiver.mark())
    check_counter(page)
    devtools.send('Target.closeTarget', {'targetId': page.target})
    _, d = receiver.wait_for(released, 'released after the page closed', i)
    check(near(d.get('quat'), held['quat']), 'page closed while held: released, last pose kept (%s)' % d.get('quat'))

    with receiver.cond:
        stray = [d for d in receiver.items if d.get('trigger') == 0.4321]
    check(not stray and not receiver.bad, 'no datagram from the refused messages, none malformed')


def report_failure(e, bridge, tmp):
    """What failed, with the ends of the bridge's output and Chromium's log."""
    print('FAIL: %s' % e)
    print(bridge.tail())
    try:
        with open(os.path.join(tmp, 'chromium.log'), errors='replace') as fh:
            print('\n'.join('  chromium| ' + l for l in fh.read().splitlines()[-15:]))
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


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    argv, bridge_cmd = split_bridge_command(sys.argv[1:])
    ap = argparse.ArgumentParser(description='The phone page in headless Chromium, through the bridge.',
                                 usage='%(prog)s [options] [-- BRIDGE COMMAND...]')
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
    if not (os.path.isfile(args.chromium) and os.access(args.chromium, os.X_OK)):
        print('SKIP: Chromium not found at %s (apt-get install chromium, or set $CHROMIUM)' % args.chromium)
        return 77
    in_namespace(sys.argv[1:])

    tmp = tempfile.mkdtemp(prefix='zolvik-browser-')
    receiver = Receiver()
    wine = any(os.path.basename(a).startswith('wine') for a in bridge_cmd[:1])
    # In a list, so a run that restarts it leaves the new one for the others and the clean-up.
    bridge = [Bridge(bridge_cmd, os.path.join(tmp, 'state'), free_port(), receiver.port, args.startup_timeout,
                     registered_driver(tmp, wine))]
    devtools = None
    try:
        host, port, token = bridge[0].address()
        if host.startswith('127.'):
            print('note: the bridge printed no LAN address; using %s' % host)
        transports = ['ws', 'post', 'fallback', 'restart', 'settings']
        for n, transport in enumerate(transports):
            # A fresh browser each run, so each goes through the warning.
            devtools = DevTools(args.chromium, os.path.join(tmp, 'chromium%d' % n), os.path.join(tmp, 'chromium.log'))
            run(devtools, receiver, (host, port), token, transport, args.screenshot if n == 0 else None, bridge)
            devtools.close()
            devtools = None
        # A bridge that knows the runtime cannot load the driver: there is no
        # path registry where it is told to look.
        nowhere = {'VR_PATHREG_OVERRIDE': os.path.join(tmp, 'none', 'openvrpaths.vrpath')}
        driverless = [Bridge(bridge_cmd, os.path.join(tmp, 'state-driverless'), free_port(), receiver.port,
                             args.startup_timeout, nowhere)]
        try:
            h, p, t = driverless[0].address()
            devtools = DevTools(args.chromium, os.path.join(tmp, 'chromium-driverless'),
                                os.path.join(tmp, 'chromium.log'))
            run(devtools, receiver, (h, p), t, 'driverless', None, driverless)
            devtools.close()
            devtools = None
        finally:
            driverless[0].stop()
        print('PASS')
        return 0
    except Failure as e:
        report_failure(e, bridge[0], tmp)
        return 1
    finally:
        if devtools:
            devtools.close()
        bridge[0].stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
