#!/usr/bin/python3
"""A stand-in for zolvik-bridge, for working on the page and its browser test.

HTTPS with a throwaway self-signed certificate (made by the openssl command),
the page's files from bridge/web/, the WebSocket /ws and POST /u with the
bridge's message rules, sessions and releases. Same options as the bridge:
--port N, --to HOST:PORT, --state-dir DIR; prints https://ADDRESS:PORT/?k=TOKEN
per IPv4 address. Not a bridge: one thread per connection, no limits.
"""
import argparse
import base64
import hashlib
import hmac
import http.server
import os
import re
import secrets
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'web')
TYPES = {'.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
         '.css': 'text/css; charset=utf-8', '.png': 'image/png', '.svg': 'image/svg+xml'}

NUM = r'-?[0-9]{1,3}(?:\.[0-9]{1,6})?'
MESSAGE = re.compile(r'z1 ([LR]) (%s) ([01]) (%s) ([01]) ([01]) (%s) (%s) ([01])((?: %s){7})' % (NUM, NUM, NUM, NUM, NUM))
IDLE = re.compile(r'z1 ([LR]) idle')
SESSION = re.compile(r'[A-Za-z0-9]{8,32}')


def parse(body):
    """('idle', left) or ('pose', state) or None for anything malformed."""
    if len(body) > 200:
        return None
    try:
        text = body.decode('ascii')
    except UnicodeDecodeError:
        return None
    m = IDLE.fullmatch(text)
    if m:
        return ('idle', m.group(1) == 'L')
    m = MESSAGE.fullmatch(text)
    if not m:
        return None
    g = m.groups()
    q_p = [float(v) for v in g[9].split()]
    s = {'left': g[0] == 'L', 'trigger': float(g[1]), 'triggerClick': g[2] == '1', 'grip': float(g[3]),
         'menu': g[4] == '1', 'system': g[5] == '1', 'stickX': float(g[6]), 'stickY': float(g[7]),
         'stickClick': g[8] == '1', 'quat': q_p[:4], 'pos': q_p[4:]}
    ok = (0 <= s['trigger'] <= 1 and 0 <= s['grip'] <= 1 and abs(s['stickX']) <= 1 and abs(s['stickY']) <= 1
          and all(abs(v) <= 1 for v in s['quat']) and 0.81 <= sum(v * v for v in s['quat']) <= 1.21
          and all(abs(v) <= 2 for v in s['pos']))
    return ('pose', s) if ok else None


def datagram(s):
    """The driver's datagram, in the datagram writer's order and form."""
    f = lambda v: repr(float(v))
    b = lambda v: 'true' if v else 'false'
    return ('{"hand":"%s","trigger":%s,"triggerClick":%s,"grip":%s,"menu":%s,"system":%s,"stickX":%s,'
            '"stickY":%s,"stickClick":%s,"pos":[%s],"quat":[%s]}' % (
                'left' if s['left'] else 'right', f(s['trigger']), b(s['triggerClick']), f(s['grip']),
                b(s['menu']), b(s['system']), f(s['stickX']), f(s['stickY']), b(s['stickClick']),
                ','.join(map(f, s['pos'])), ','.join(map(f, s['quat'])))).encode()


def released(s):
    r = dict(s, trigger=0.0, triggerClick=False, grip=0.0, menu=False, system=False,
             stickX=0.0, stickY=0.0, stickClick=False)
    return r


class Bridge:
    def __init__(self, to):
        self.to = to
        self.out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.lock = threading.Lock()
        self.sessions = {}  # id -> {'last': state or None, 'seen': time, 'times': [...]}

    def send(self, s):
        self.out.sendto(datagram(s), self.to)

    def release(self, sess):
        if sess['last'] is not None:
            self.send(released(sess['last']))
            sess['last'] = None

    def handle(self, sid, kind, value):
        with self.lock:
            now = time.monotonic()
            sess = self.sessions.setdefault(sid, {'last': None, 'seen': now, 'times': []})
            sess['seen'] = now
            if kind == 'idle':
                if sess['last'] is not None and sess['last']['left'] == value:
                    self.release(sess)
            else:
                if sess['last'] is not None and sess['last']['left'] != value['left']:
                    self.release(sess)
                self.send(value)
                sess['last'] = value
                sess['times'].append(now)
            sess['times'] = [t for t in sess['times'] if now - t <= 1.0]
            return len(sess['times'])

    def rate(self, sid):
        with self.lock:
            now = time.monotonic()
            sess = self.sessions.get(sid)
            return sum(1 for t in sess['times'] if now - t <= 1.0) if sess else 0

    def end(self, sid):
        with self.lock:
            sess = self.sessions.pop(sid, None)
            if sess:
                self.release(sess)

    def watchdog(self):
        while True:
            time.sleep(0.1)
            with self.lock:
                now = time.monotonic()
                for sess in self.sessions.values():
                    if sess['last'] is not None and now - sess['seen'] > 2.0:
                        self.release(sess)

    def udp_held(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind(('0.0.0.0', self.to[1]))
            return False
        except OSError:
            return True
        finally:
            probe.close()


def make_handler(bridge, token):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'
        disable_nagle_algorithm = True  # headers and body go in separate writes

        def setup(self):
            self.request.settimeout(30)
            try:
                self.request.do_handshake()
            except (OSError, ssl.SSLError):
                self.request.close()
                raise
            super().setup()

        def log_message(self, fmt, *args):
            pass

        def reply(self, code, body, ctype='text/plain; charset=utf-8'):
            self.send_response(code)
            self.send_header('Content-Type', ctype)
            self.send_header('Content-Length', str(len(body)))
            self.send_header('Cache-Control', 'no-store')
            self.end_headers()
            if self.command != 'HEAD':
                self.wfile.write(body)

        def token_ok(self, query):
            k = (urllib.parse.parse_qs(query).get('k') or [''])[0]
            if hmac.compare_digest(k.encode(), token.encode()):
                return True
            sys.stderr.write('stub: wrong token from %s\n' % self.client_address[0])
            self.reply(403, b'forbidden\n')
            return False

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            path = url.path
            if path == '/ws':
                if self.token_ok(url.query):
                    self.websocket()
                return
            name = {'/': 'index.html'}.get(path, path.lstrip('/'))
            files = sorted(os.listdir(WEB))
            if name not in files:  # only the page's own files, by exact name
                return self.reply(404, b'not found\n')
            with open(os.path.join(WEB, name), 'rb') as fh:
                body = fh.read()
            self.reply(200, body, TYPES.get(os.path.splitext(name)[1], 'application/octet-stream'))

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            length = int(self.headers.get('Content-Length') or 0)
            body = self.rfile.read(min(length, 4096)) if length else b''
            if url.path != '/u':
                return self.reply(404, b'not found\n')
            if not self.token_ok(url.query):
                return
            q = urllib.parse.parse_qs(url.query)
            sid = (q.get('s') or [''])[0]
            msg = parse(body) if length <= 200 else None
            if not SESSION.fullmatch(sid) or msg is None:
                return self.reply(400, b'bad message\n')
            rate = bridge.handle(sid, *msg)
            self.reply(200, ('ok %d %d' % (rate, 1 if bridge.udp_held() else 0)).encode())

        def websocket(self):
            key = self.headers.get('Sec-WebSocket-Key', '')
            if self.headers.get('Upgrade', '').lower() != 'websocket' or not key:
                return self.reply(400, b'not a websocket\n')
            accept = base64.b64encode(hashlib.sha1((key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').encode()).digest())
            self.send_response(101)
            self.send_header('Upgrade', 'websocket')
            self.send_header('Connection', 'Upgrade')
            self.send_header('Sec-WebSocket-Accept', accept.decode())
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
            self.request.settimeout(None)
            sid = 'ws' + secrets.token_hex(8)
            out = threading.Lock()
            done = threading.Event()

            def send(op, payload):
                with out:
                    head = bytes([0x80 | op, len(payload)]) if len(payload) < 126 else \
                        bytes([0x80 | op, 126]) + struct.pack('>H', len(payload))
                    self.wfile.write(head + payload)
                    self.wfile.flush()

            def ticker():
                while not done.wait(1.0):
                    try:
                        send(1, ('ok %d %d' % (bridge.rate(sid), 1 if bridge.udp_held() else 0)).encode())
                    except OSError:
                        return

            threading.Thread(target=ticker, daemon=True).start()
            try:
                while True:
                    head = self.rfile.read(2)
                    if len(head) < 2:
                        break
                    op, n = head[0] & 0x0F, head[1] & 0x7F
                    if n == 126:
                        n = struct.unpack('>H', self.rfile.read(2))[0]
                    elif n == 127:
                        n = struct.unpack('>Q', self.rfile.read(8))[0]
                    mask = self.rfile.read(4) if head[1] & 0x80 else b'\0\0\0\0'
                    data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(min(n, 4096))))
                    if op == 8:
                        send(8, b'')
                        break
                    if op == 9:
                        send(10, data)
                    elif op == 1:
                        msg = parse(data)
                        if msg is not None:
                            bridge.handle(sid, *msg)
            except OSError:
                pass
            finally:
                done.set()
                bridge.end(sid)

    return Handler


def addresses():
    out = subprocess.run(['ip', '-4', '-o', 'addr', 'show'], capture_output=True, text=True).stdout
    found = re.findall(r'inet (\d+\.\d+\.\d+\.\d+)/', out)
    return [a for a in found if not a.startswith('127.')]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--port', type=int, default=8443)
    ap.add_argument('--to', default='127.0.0.1:9999')
    ap.add_argument('--state-dir', required=True)
    args = ap.parse_args()
    host, _, port = args.to.rpartition(':')
    bridge = Bridge((host, int(port)))
    addrs = addresses()

    os.makedirs(args.state_dir, exist_ok=True)
    pem = os.path.join(args.state_dir, 'stub.pem')
    san = ','.join(['IP:127.0.0.1', 'DNS:localhost'] + ['IP:' + a for a in addrs])
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                    '-keyout', pem, '-out', pem + '.crt', '-days', '825', '-subj', '/CN=zolvik stub',
                    '-addext', 'subjectAltName=' + san, '-addext', 'extendedKeyUsage=serverAuth'],
                   check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pem + '.crt', pem)
    token = secrets.token_hex(16)

    server = http.server.ThreadingHTTPServer(('0.0.0.0', args.port), make_handler(bridge, token))
    server.daemon_threads = True
    # A browser that has not accepted the certificate yet hangs up mid-handshake: one line, no trace.
    server.handle_error = lambda request, address: sys.stderr.write(
        'stub: %s: %s\n' % (address[0], sys.exc_info()[1]))
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=bridge.watchdog, daemon=True).start()
    for a in addrs + ['127.0.0.1']:
        print('https://%s:%d/?k=%s' % (a, args.port, token), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == '__main__':
    main()
