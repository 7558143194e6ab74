"""The three browser engines phones run, each driven the way it allows, behind
one Page: Chromium (Blink) over the DevTools protocol on a pipe, Firefox ESR
(Gecko) over WebDriver BiDi, WebKitGTK's MiniBrowser over WebKitWebDriver
under Xvfb. All from Debian; Python's standard library only.

A Browser is started once and hands out a fresh Page per case, in a context
of its own where the engine has them (Chromium's browser contexts, Firefox's
user contexts: no storage, no certificate decision shared between cases).

Where an engine cannot be driven as a phone, the Page says how it does it
instead:
- touch: Chromium and Firefox take touch input; WebKitGTK's driver has none,
  so a finger is its mouse (pointer events with pointerType "mouse").
- orientation: Chromium's sensor override; Firefox builds a
  DeviceOrientationEvent in the page; WebKitGTK has no DeviceOrientationEvent
  at all, so a plain Event('deviceorientation') with alpha, beta and gamma set
  on it.
- the certificate: Chromium goes through its warning as a user does (the
  test's walk); Firefox and WebKitGTK accept it by the session's
  acceptInsecureCerts.
- scripts before the page's own: WebKitGTK's driver cannot add them, so they
  run right after each load, before the test taps anything (what they wrap,
  the page looks up only when it sends).
"""
import base64
import http.client
import json
import os
import queue
import socket
import struct
import subprocess
import threading
import time

# Upper bounds for things that normally take milliseconds; only a hang hits them.
WAIT = 15.0


class Failure(Exception):
    pass


# How a driver reaches its browser's own port, and what its processes are
# started under: the benchmark's delay path puts the browser in another
# network namespace (a launcher like "ip netns exec NS" and a connect that
# makes its socket there).
def connect(host, port, timeout=WAIT):
    return socket.create_connection((host, port), timeout)


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


# Before the page's own script: the errors its console shows, as the page
# sees them (uncaught, unhandled, console.error).
RECORD_ERRORS = '''
(() => {
  const errors = window.__errors = [];
  window.addEventListener('error', (e) => errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => errors.push('unhandled rejection: ' + String(e.reason)));
  const error = console.error;
  console.error = function (...a) { errors.push(a.map(String).join(' ')); return error.apply(this, a); };
})();
'''


class Page:
    """One tab as a phone: what every engine's page offers the tests."""

    engine = None
    closed = False

    def eval(self, expression):
        raise NotImplementedError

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

    def tap(self, selector):
        x, y = self.center(selector)
        self.touch('touchStart', x, y)
        self.touch('touchEnd')

    def loaded(self):
        """After a navigation or reload has completed."""

    def errors(self):
        """The page's console errors and uncaught exceptions so far."""
        return (self.eval('window.__errors || []') or []) + self.logged_errors()

    def logged_errors(self):
        """What the engine itself reported, where it tells."""
        return []

    def close(self):
        if not self.closed:
            self.closed = True
            self.end()


# ---------------------------------------------------------------- Chromium

def _dup_high(fd):
    import fcntl
    return fcntl.fcntl(fd, fcntl.F_DUPFD, 10)


class DevTools:
    """Chromium over --remote-debugging-pipe: JSON texts ending in NUL, commands on
    its fd 3, replies and events on its fd 4."""

    def __init__(self, chromium, user_data_dir, log_path, prefix=()):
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
            ['/bin/bash', '-c', 'exec "$@" 3<&%d 4>&%d %d<&- %d>&-' % (hi_r, hi_w, hi_r, hi_w), 'sh']
            + list(prefix) + [chromium] + flags,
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


class ChromiumPage(Page):
    """One tab emulating a phone (a mobile viewport, touch); in a browser
    context of its own when given one. Pages that must all run at once each
    take a window of their own (new_window): of the tabs of one window, only
    the one in front is visible and gets input."""

    engine = 'chromium'

    def __init__(self, devtools, context=None, new_window=False):
        self.dt = devtools
        self.context = context
        params = {'url': 'about:blank'}
        if context:
            params['browserContextId'] = context
        if new_window:
            params['newWindow'] = True
        self.target = devtools.send('Target.createTarget', params)['targetId']
        self.session = devtools.send('Target.attachToTarget', {'targetId': self.target, 'flatten': True})['sessionId']
        self.call('Page.enable')
        self.call('Runtime.enable')
        self.call('Emulation.setDeviceMetricsOverride',
                  {'width': 412, 'height': 915, 'deviceScaleFactor': 2, 'mobile': True})
        self.call('Emulation.setTouchEmulationEnabled', {'enabled': True, 'maxTouchPoints': 5})
        self.before_scripts(RECORD_ERRORS)

    def call(self, method, params=None):
        return self.dt.send(method, params, self.session)

    def eval(self, expression):
        r = self.call('Runtime.evaluate', {'expression': expression, 'returnByValue': True, 'awaitPromise': True})
        if 'exceptionDetails' in r:
            raise Failure('page script failed: %s' % r['exceptionDetails'].get('text'))
        return r['result'].get('value')

    def touch(self, kind, x=0, y=0):
        points = [] if kind in ('touchEnd', 'touchCancel') else [{'x': x, 'y': y, 'id': 1}]
        self.call('Input.dispatchTouchEvent', {'type': kind, 'touchPoints': points})

    def orient(self, alpha, beta, gamma):
        self.call('DeviceOrientation.setDeviceOrientationOverride', {'alpha': alpha, 'beta': beta, 'gamma': gamma})

    def before_scripts(self, source):
        self.call('Page.addScriptToEvaluateOnNewDocument', {'source': source})

    def navigate(self, url):
        self.call('Page.navigate', {'url': url})

    def reload(self):
        self.call('Page.reload')
        self.wait_until("document.readyState === 'complete'", 'the page did not come back after the reload')

    def screenshot(self):
        return base64.b64decode(self.call('Page.captureScreenshot', {'format': 'png'})['data'])

    def logged_errors(self):
        with self.dt.cond:
            events = [e for e in self.dt.events if e.get('sessionId') == self.session]
        out = []
        for e in events:
            p = e.get('params', {})
            if e['method'] == 'Runtime.exceptionThrown':
                out.append(p['exceptionDetails'].get('exception', {}).get('description')
                           or p['exceptionDetails'].get('text'))
        return out

    def end(self):
        self.dt.send('Target.closeTarget', {'targetId': self.target})
        if self.context:
            self.dt.send('Target.disposeBrowserContext', {'browserContextId': self.context})


class Chromium:
    """Headless Chromium; a browser context per page, so each page meets the
    certificate warning as a first visit does."""

    name = 'chromium'
    has_channel = True
    has_orientation_event = True  # DeviceOrientationEvent, constructible

    def __init__(self, binary='/usr/bin/chromium'):
        self.binary = binary

    prefix = ()  # a launcher the browser's processes start under

    def available(self):
        return os.path.isfile(self.binary) and os.access(self.binary, os.X_OK)

    def start(self, tmp):
        self.log_path = os.path.join(tmp, 'chromium.log')
        self.devtools = DevTools(self.binary, os.path.join(tmp, 'chromium-profile'), self.log_path, self.prefix)
        return self

    def new_page(self):
        context = self.devtools.send('Target.createBrowserContext', {'disposeOnDetach': True})['browserContextId']
        return ChromiumPage(self.devtools, context)

    def close(self):
        self.devtools.close()


# ---------------------------------------------------------------- Firefox

class WebSocketClient:
    """Enough of a WebSocket client for WebDriver BiDi: text messages, either
    way; pings answered."""

    def __init__(self, host, port, path, timeout=WAIT):
        self.sock = connect(host, port, timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(('GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
                           'Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n'
                           % (path, host, port, key)).encode())
        self.buf = b''
        while b'\r\n\r\n' not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Failure('the WebSocket to %s:%d closed during its handshake' % (host, port))
            self.buf += chunk
        head, self.buf = self.buf.split(b'\r\n\r\n', 1)
        if b' 101 ' not in head.split(b'\r\n', 1)[0]:
            raise Failure('no WebSocket at %s:%d%s: %r' % (host, port, path, head[:80]))
        self.sock.settimeout(None)
        self.lock = threading.Lock()

    def _take(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _frame(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack('!BB', 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            head = struct.pack('!BBH', 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack('!BBQ', 0x80 | opcode, 0x80 | 127, n)
        key = int.from_bytes((mask * (n // 4 + 1))[:n], 'big')
        body = (int.from_bytes(payload, 'big') ^ key).to_bytes(n, 'big') if n else b''
        with self.lock:
            self.sock.sendall(head + mask + body)

    def send(self, text):
        self._frame(1, text.encode())

    def recv(self):
        """The next text message, or None once closed."""
        message = b''
        try:
            while True:
                b0, b1 = self._take(2)
                n = b1 & 0x7f
                if n == 126:
                    n = struct.unpack('!H', self._take(2))[0]
                elif n == 127:
                    n = struct.unpack('!Q', self._take(8))[0]
                payload = self._take(n)  # a server does not mask
                opcode = b0 & 0x0f
                if opcode == 8:
                    return None
                if opcode == 9:
                    self._frame(10, payload)
                    continue
                if opcode in (0, 1, 2):
                    message += payload
                    if b0 & 0x80:
                        return message.decode('utf-8')
        except (EOFError, OSError):
            return None

    def close(self):
        try:
            self._frame(8, b'')
        except OSError:
            pass
        self.sock.close()


def from_remote(v):
    """A WebDriver BiDi remote value as Python's (what returnByValue gives in Chromium)."""
    t = v.get('type')
    if t in ('undefined', 'null'):
        return None
    if t == 'number':
        n = v['value']
        return float(n.replace('Infinity', 'inf')) if isinstance(n, str) and n != '-0' else (0 if n == '-0' else n)
    if t in ('string', 'boolean'):
        return v['value']
    if t == 'bigint':
        return int(v['value'])
    if t in ('array', 'set'):
        return [from_remote(x) for x in v.get('value', [])]
    if t in ('object', 'map'):
        return {k if isinstance(k, str) else str(from_remote(k)): from_remote(x) for k, x in v.get('value', [])}
    return {'type': t}


class Bidi:
    """WebDriver BiDi: commands and their results, events kept in order."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.replies = {}
        self.events = []
        self.closed = False
        self.cond = threading.Condition()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            text = self.ws.recv()
            if text is None:
                break
            msg = json.loads(text)
            with self.cond:
                if msg.get('id') is not None:
                    self.replies[msg['id']] = msg
                else:
                    self.events.append(msg)
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def send(self, method, params=None, timeout=WAIT):
        with self.lock:
            self.next_id += 1
            mid = self.next_id
            self.ws.send(json.dumps({'id': mid, 'method': method, 'params': params or {}}))
        deadline = time.monotonic() + timeout
        with self.cond:
            while mid not in self.replies:
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    raise Failure('%s: no reply from the browser' % method)
                self.cond.wait(left)
            reply = self.replies.pop(mid)
        if reply.get('type') == 'error':
            raise Failure('%s: %s: %s' % (method, reply.get('error'), reply.get('message')))
        return reply.get('result', {})


# Firefox as a test drives it: nothing fetched from elsewhere, no first-run pages.
FIREFOX_PREFS = {
    'browser.shell.checkDefaultBrowser': False,
    'browser.startup.homepage_override.mstone': 'ignore',
    'browser.aboutwelcome.enabled': False,
    'datareporting.policy.dataSubmissionEnabled': False,
    'toolkit.telemetry.reportingpolicy.firstRun': False,
    'app.update.disabledForTesting': True,
    'app.normandy.enabled': False,
    'messaging-system.rsexperimentloader.enabled': False,
    'network.captive-portal-service.enabled': False,
    'network.connectivity-service.enabled': False,
    'browser.safebrowsing.update.enabled': False,
    'extensions.update.enabled': False,
    'services.settings.server': 'data:,',
    'dom.disable_open_during_load': False,
    'fullscreen.transition-duration.enter': '0 0',
    'fullscreen.transition-duration.leave': '0 0',
}


class FirefoxPage(Page):
    engine = 'firefox'

    def __init__(self, browser):
        self.bidi = browser.bidi
        self.user_context = self.bidi.send('browser.createUserContext')['userContext']
        self.context = self.bidi.send('browsingContext.create',
                                      {'type': 'tab', 'userContext': self.user_context})['context']
        self.bidi.send('browsingContext.setViewport', {'context': self.context,
                                                       'viewport': {'width': 412, 'height': 915},
                                                       'devicePixelRatio': 2})
        self.before_scripts(RECORD_ERRORS)

    def eval(self, expression):
        r = self.bidi.send('script.evaluate', {'expression': expression, 'target': {'context': self.context},
                                               'awaitPromise': True, 'resultOwnership': 'none'})
        if r.get('type') == 'exception':
            raise Failure('page script failed: %s' % r['exceptionDetails'].get('text'))
        return from_remote(r['result'])

    def touch(self, kind, x=0, y=0):
        if kind == 'touchStart':
            steps = [{'type': 'pointerMove', 'x': int(round(x)), 'y': int(round(y))},
                     {'type': 'pointerDown', 'button': 0}]
        elif kind == 'touchMove':
            steps = [{'type': 'pointerMove', 'x': int(round(x)), 'y': int(round(y)), 'duration': 0}]
        else:
            steps = [{'type': 'pointerUp', 'button': 0}]
        self.bidi.send('input.performActions', {'context': self.context, 'actions': [
            {'type': 'pointer', 'id': 'finger', 'parameters': {'pointerType': 'touch'}, 'actions': steps}]})

    # The reading, made in the page (no sensor to override).
    ORIENTATION_EVENT = "((a, b, g) => new DeviceOrientationEvent('deviceorientation', {alpha: a, beta: b, gamma: g}))"

    def orient(self, alpha, beta, gamma):
        self.eval('window.dispatchEvent(%s(%r, %r, %r))' % (self.ORIENTATION_EVENT, float(alpha), float(beta),
                                                              float(gamma)))

    def before_scripts(self, source):
        self.bidi.send('script.addPreloadScript', {'functionDeclaration': '() => {\n%s\n}' % source,
                                                   'contexts': [self.context]})

    def navigate(self, url):
        self.bidi.send('browsingContext.navigate', {'context': self.context, 'url': url, 'wait': 'complete'})

    def reload(self):
        self.bidi.send('browsingContext.reload', {'context': self.context, 'wait': 'complete'})

    def screenshot(self):
        return base64.b64decode(self.bidi.send('browsingContext.captureScreenshot', {'context': self.context})['data'])

    def logged_errors(self):
        with self.bidi.cond:
            return ['%s: %s' % (e['params'].get('type'), e['params'].get('text')) for e in self.bidi.events
                    if e.get('method') == 'log.entryAdded' and e['params'].get('level') == 'error'
                    and e['params'].get('type') == 'javascript'
                    and e['params'].get('source', {}).get('context') == self.context]

    def end(self):
        self.bidi.send('browsingContext.close', {'context': self.context})
        self.bidi.send('browser.removeUserContext', {'userContext': self.user_context})


class Firefox:
    """Firefox ESR, headless, over its built-in WebDriver BiDi; a user context
    per page."""

    name = 'firefox'
    has_channel = True
    has_orientation_event = True

    def __init__(self, binary='/usr/bin/firefox-esr'):
        self.binary = binary

    prefix = ()  # a launcher the browser's processes start under

    def available(self):
        return os.path.isfile(self.binary) and os.access(self.binary, os.X_OK)

    def start(self, tmp):
        profile = os.path.join(tmp, 'firefox-profile')
        os.makedirs(profile, exist_ok=True)
        with open(os.path.join(profile, 'user.js'), 'w') as fh:
            for k, v in FIREFOX_PREFS.items():
                fh.write('user_pref(%s, %s);\n' % (json.dumps(k), json.dumps(v)))
        self.log_path = os.path.join(tmp, 'firefox.log')
        self.log = open(self.log_path, 'wb')
        self.proc = subprocess.Popen(list(self.prefix) + [self.binary, '--headless', '--no-remote', '--remote-debugging-port=0',
                                      '--profile', profile, 'about:blank'],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.PIPE,
                                     start_new_session=True)
        found = queue.Queue()

        def read():
            for line in self.proc.stderr:
                self.log.write(line)
                self.log.flush()
                text = line.decode('utf-8', 'replace')
                if text.startswith('WebDriver BiDi listening on ws://'):
                    found.put(text.split('ws://', 1)[1].strip())
            found.put(None)
        threading.Thread(target=read, daemon=True).start()
        try:
            where = found.get(timeout=60)
        except queue.Empty:
            where = None
        if not where:
            self.close()
            raise Failure('Firefox did not start its WebDriver BiDi server (see %s)' % self.log_path)
        host, port = where.rsplit(':', 1)
        self.bidi = Bidi(WebSocketClient(host, int(port), '/session'))
        self.bidi.send('session.new', {'capabilities': {'alwaysMatch': {'acceptInsecureCerts': True}}})
        self.bidi.send('session.subscribe', {'events': ['log.entryAdded']})
        return self

    def new_page(self):
        return FirefoxPage(self)

    def close(self):
        bidi = getattr(self, 'bidi', None)
        if bidi:
            try:
                bidi.send('browser.close', timeout=5)
            except Failure:
                pass
            bidi.ws.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


# ---------------------------------------------------------------- WebKitGTK

MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'

# A script run as the page's (global scope, its value awaited), as
# Runtime.evaluate does in Chromium.
WEBDRIVER_EVAL = '''
const [source, done] = arguments;
let value;
try { value = (0, eval)(source); } catch (e) { done({error: String(e)}); return; }
Promise.resolve(value).then((v) => done({value: v === undefined ? null : v}), (e) => done({error: String(e)}));
'''


class WebKitPage(Page):
    engine = 'webkit'

    def __init__(self, browser):
        self.browser = browser
        # Run after each load: errors during the page's own start are not seen.
        self.scripts = [RECORD_ERRORS]

    def wd(self, method, path, body=None):
        return self.browser.wd(method, path, body)

    def eval(self, expression):
        r = self.wd('POST', '/execute/async', {'script': WEBDRIVER_EVAL, 'args': [expression]})
        if not isinstance(r, dict) or 'error' in r:
            raise Failure('page script failed: %s' % (r.get('error') if isinstance(r, dict) else r))
        return r.get('value')

    def touch(self, kind, x=0, y=0):
        if kind in ('touchStart', 'touchMove'):
            # A finger may slide off the screen; a mouse must stay in the window.
            w, h = self.eval('[innerWidth, innerHeight]')
            x, y = min(max(x, 0), w - 1), min(max(y, 0), h - 1)
        if kind == 'touchStart':
            steps = [{'type': 'pointerMove', 'x': int(round(x)), 'y': int(round(y)), 'origin': 'viewport'},
                     {'type': 'pointerDown', 'button': 0}]
        elif kind == 'touchMove':
            steps = [{'type': 'pointerMove', 'x': int(round(x)), 'y': int(round(y)), 'origin': 'viewport',
                      'duration': 0}]
        else:
            steps = [{'type': 'pointerUp', 'button': 0}]
        # No touch in WebKitGTK's driver: the finger is a mouse.
        self.wd('POST', '/actions', {'actions': [
            {'type': 'pointer', 'id': 'finger', 'parameters': {'pointerType': 'mouse'}, 'actions': steps}]})

    # No DeviceOrientationEvent in WebKitGTK: the event a handler reads, by hand.
    ORIENTATION_EVENT = ("((a, b, g) => Object.assign(new Event('deviceorientation'),"
                         " {alpha: a, beta: b, gamma: g, absolute: false}))")

    def orient(self, alpha, beta, gamma):
        self.eval('window.dispatchEvent(%s(%r, %r, %r))' % (self.ORIENTATION_EVENT, float(alpha), float(beta),
                                                              float(gamma)))

    def before_scripts(self, source):
        self.scripts.append(source)

    def loaded(self):
        for source in self.scripts:
            self.eval(source)

    def navigate(self, url):
        self.wd('POST', '/url', {'url': url})

    def reload(self):
        self.wd('POST', '/refresh', {})
        self.loaded()

    def screenshot(self):
        return base64.b64decode(self.wd('GET', '/screenshot'))

    def end(self):
        # One window for the whole session: the next page starts from a blank one, its storage cleared.
        try:
            self.eval('try { localStorage.clear(); } catch (e) {}')
        except Failure:
            pass
        self.wd('POST', '/url', {'url': 'about:blank'})


class WebKit:
    """WebKitGTK's MiniBrowser, driven by WebKitWebDriver on an Xvfb display
    of its own; one session, its one window reused page after page."""

    name = 'webkit'
    has_channel = False  # Debian's WebKitGTK is built without WebRTC
    has_orientation_event = False

    def __init__(self, driver='/usr/bin/WebKitWebDriver', minibrowser=MINIBROWSER, xvfb='/usr/bin/Xvfb'):
        self.driver, self.minibrowser, self.xvfb = driver, minibrowser, xvfb
        self.procs = []

    prefix = ()  # a launcher the browser's processes start under

    def available(self):
        return all(os.path.isfile(p) and os.access(p, os.X_OK) for p in (self.driver, self.minibrowser, self.xvfb))

    def start(self, tmp):
        self.log_path = os.path.join(tmp, 'webkit.log')
        self.log = open(self.log_path, 'wb')
        r, w = os.pipe()
        xvfb = subprocess.Popen(list(self.prefix) + [self.xvfb, '-displayfd', str(w), '-screen', '0', '1024x1000x24', '-nolisten', 'tcp'],
                                pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                start_new_session=True)
        self.procs.append(xvfb)
        os.close(w)
        display = b''
        deadline = time.monotonic() + 30
        while not display.endswith(b'\n') and time.monotonic() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            display += chunk
        os.close(r)
        if not display.strip():
            self.close()
            raise Failure('Xvfb did not start (see %s)' % self.log_path)
        port = free_port()
        env = dict(os.environ, DISPLAY=':' + display.decode().strip())
        # 127.0.0.1 rather than its default of every loopback address, which
        # fails where IPv6 is off (the benchmark's delay path).
        self.procs.append(subprocess.Popen(list(self.prefix) + [self.driver, '--host=127.0.0.1', '--port=%d' % port],
                                           stdin=subprocess.DEVNULL,
                                           stdout=self.log, stderr=self.log, env=env, start_new_session=True))
        self.port = port
        deadline = time.monotonic() + 30
        while True:
            try:
                self.request('GET', '/status')
                break
            except (OSError, Failure):
                if time.monotonic() > deadline:
                    self.close()
                    raise Failure('WebKitWebDriver did not answer (see %s)' % self.log_path)
                time.sleep(0.1)
        caps = {'acceptInsecureCerts': True, 'webkitgtk:browserOptions': {
            'binary': self.minibrowser,
            'args': ['--automation']}}
        self.session = self.request('POST', '/session', {'capabilities': {'alwaysMatch': caps}},
                                    timeout=60)['sessionId']
        # MiniBrowser's window is at least 447 px wide: as narrow as it goes.
        self.wd('POST', '/window/rect', {'width': 447, 'height': 915})
        return self

    def request(self, method, path, body=None, timeout=WAIT):
        conn = http.client.HTTPConnection('127.0.0.1', self.port, timeout=timeout)
        conn.sock = connect('127.0.0.1', self.port, timeout)
        try:
            conn.request(method, path, body=json.dumps(body) if body is not None else None,
                         headers={'Content-Type': 'application/json'} if body is not None else {})
            res = conn.getresponse()
            data = res.read()
        finally:
            conn.close()
        try:
            reply = json.loads(data or b'{}')
        except ValueError:
            reply = {}
        if res.status >= 400:
            v = reply.get('value') or {}
            raise Failure('%s %s: %s: %s' % (method, path.split('/')[-1], v.get('error', res.status),
                                              v.get('message', '')))
        return reply.get('value')

    def wd(self, method, path, body=None):
        return self.request(method, '/session/%s%s' % (self.session, path), body)

    def new_page(self):
        return WebKitPage(self)

    def close(self):
        if getattr(self, 'session', None):
            try:
                self.request('DELETE', '/session/' + self.session, timeout=10)
            except (OSError, Failure):
                pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.log.close()


ENGINES = {'chromium': Chromium, 'firefox': Firefox, 'webkit': WebKit}
