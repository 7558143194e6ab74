#!/usr/bin/python3
"""The page's data channel in a real browser, end to end through the bridge.
Headless Chromium opens the page past the certificate warning in a network
namespace of the test's own, whose veth (with a default route) lets it gather
ICE candidates. Runs, each with a fresh browser:
  channel   the channel opens, the page says so, its messages become datagrams,
            and the bridge's terminal shows the phone on it
  post      the same with the channel asked for over POST, as an iPhone does
  inband    the same with a channel the page opens in band, not negotiated
  blocked   the UDP port dropped by nftables: the page stays on the WebSocket
            and not one of its messages is lost
  closed    the channel closed under a turning phone: the page carries on over
            the WebSocket, the datagrams never pause for more than 100 ms
  cut       the channel's path cut (nftables) under a turning phone: the page
            is back on the WebSocket within about a second
  hostile   checks signed wrongly or not at all, DTLS from an address that did
            not pass a check and a burst of random datagrams, from another
            address, while a page drives over the channel: nothing answered
            larger than what was sent, the page's channel undisturbed
    channel_test.py [RUN...] [-- BRIDGE COMMAND...]
The bridge command comes after "--", or from $ZOLVIK_BRIDGE.
Exit status: 0 passed, 1 failed, 2 bad usage, 77 skipped (no Chromium, not root).
"""
import argparse
import hashlib
import hmac
import os
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402
from browser_test import Failure, check  # noqa: E402

PAGE_ADDRESS = bt.LAN_ADDRESS  # on the veth: the bridge's address, and the browser's
OTHER_ADDRESS = '10.200.0.3'  # on lo: another device on the network
RUNS = ['channel', 'post', 'inband', 'blocked', 'closed', 'cut', 'hostile']

# As a browser whose data channel is opened in band: the bridge must answer its opening.
IN_BAND = '''
(() => {
  const create = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (label, options) {
    const o = Object.assign({}, options);
    delete o.negotiated;
    delete o.id;
    return create.call(this, label, o);
  };
})();
'''

# Every data channel of the page, closed as if the path had gone.
CLOSE_CHANNELS = '''function () { this.forEach((c) => c.close()); return this.length; }'''


def transport(page):
    return page.eval('document.body.dataset.transport')


def start_page(devtools, receiver, host, port, token, query='', before=None):
    page = bt.Page(devtools)
    page.call('Page.addScriptToEvaluateOnNewDocument', {'source': bt.RECORD_SENT})
    if before:
        page.call('Page.addScriptToEvaluateOnNewDocument', {'source': before})
    bt.open_past_warning(page, 'https://%s:%d/?k=%s%s' % (host, port, token, query))
    mark = receiver.mark()
    page.started = time.monotonic()
    page.tap('[data-action=start]')
    page.tap('[data-action=right]')
    receiver.wait_for(bt.is_right, 'Start: right-hand datagrams flow', mark)
    return page


def channels(page):
    """The page's RTCDataChannel objects, as one remote array. Found by a walk
    of the page's heap, which pauses the page: done before what is timed."""
    proto = page.call('Runtime.evaluate', {'expression': 'RTCDataChannel.prototype'})['result']['objectId']
    return page.call('Runtime.queryObjects', {'prototypeObjectId': proto})['objects']['objectId']


def call_on(page, remote, function):
    return page.call('Runtime.callFunctionOn', {'objectId': remote, 'functionDeclaration': function,
                                                'returnByValue': True})['result'].get('value')


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


def run_channel(page, receiver, bridge, signalled='ws'):
    page.wait_until("document.body.dataset.transport === 'channel'",
                    'the page never went on the data channel (it is on %r)' % transport(page))
    page.wait_until("document.getElementById('status').textContent.includes('data channel')",
                    'the status line does not say data channel: %r' % bt.status_line(page))
    check(True, 'the page is on the data channel: %r' % bt.status_line(page))
    page.wait_until("document.getElementById('status').textContent.includes('updates/s')",
                    'no answer from the bridge over the channel')
    first = page.eval('window.__sent.length')
    mark = receiver.mark()
    for (a, b, g), quat in bt.ORIENTATION_TABLE:
        page.call('DeviceOrientation.setDeviceOrientationOverride', {'alpha': a, 'beta': b, 'gamma': g})
        receiver.wait_for(lambda d: bt.is_right(d) and bt.near(d.get('quat'), quat), 'turn (%g, %g, %g)' % (a, b, g),
                          mark)
    check(all(m.startswith('z1 ') for m in page.eval('window.__sent')[first:]), 'the turns went out as messages')
    if signalled == 'post':
        check(page.eval("performance.getEntriesByType('resource').some((e) => e.name.includes('/u?'))"),
              'the page is on POST beside its channel')
    deadline = time.monotonic() + bt.WAIT
    while not any(' channel' in l and l.startswith('phone R') for l in bridge.lines):
        if time.monotonic() > deadline:
            raise Failure('the terminal never showed the phone on its channel')
        time.sleep(0.1)
    check(True, 'the terminal shows the phone on the channel: %r'
          % next(l for l in bridge.lines if l.startswith('phone R') and ' channel' in l))


def between_beats(page, receiver):
    """The page's message count and the receiver's mark, taken where no
    message is on its way: a still page beats every 250 ms, so 60 ms after a
    beat with nothing sent since, its datagram in by then. (Taken at any
    moment, a beat in flight is counted on one side and not the other.)"""
    page.eval("new Promise((ok) => { const n = window.__sent.length; let seen = n, at = 0; "
              "const t = setInterval(() => { const now = performance.now(); "
              "if (window.__sent.length !== seen) { seen = window.__sent.length; at = now; } "
              "else if (seen > n && now - at >= 60) { clearInterval(t); ok(); } }, 5); })")
    return len(page.eval('window.__sent')), receiver.mark()


def run_blocked(page, receiver, port):
    page.wait_until("document.body.dataset.transport === 'ws' && "
                    "document.getElementById('status').textContent.includes('WebSocket')",
                    'the page is not on its WebSocket (on %r)' % transport(page))
    left = 3.0 - (time.monotonic() - page.started)
    check(left >= 0, 'UDP %d blocked: the page runs on the WebSocket %.1f s after Start' % (port, 3.0 - left))
    time.sleep(max(0.0, left) + 0.5)  # the channel is given up by now
    check(transport(page) == 'ws', 'still on the WebSocket after the channel was given up')
    first, mark = between_beats(page, receiver)
    page.eval(bt.TURNING)
    time.sleep(2.0)
    page.eval('clearInterval(window.__turning)')
    last, end = between_beats(page, receiver)
    sent = page.eval('window.__sent')[first:last]
    with receiver.cond:
        got = receiver.items[mark:end]
    check(len(sent) > 50 and len(got) == len(sent),
          'nothing lost: %d messages sent while turning, %d datagrams' % (len(sent), len(got)))


def gap_bound(wine):
    """The longest gap allowed between a turning page's datagrams. 100 ms is
    the goal, for the native build. Under Wine each socket call goes through
    wineserver, and Wine, Chromium and the test share two processors: gaps of
    85 to 200 ms were seen there on busy machines, against 20 natively. There
    the bound only tells a stall (the page gives a silent channel up after 1 s)
    from a slow emulator."""
    return 500.0 if wine else 100.0


def run_closed(page, receiver, wine):
    page.wait_until("document.body.dataset.transport === 'channel'",
                    'the page never went on the data channel (it is on %r)' % transport(page))
    found = channels(page)
    first, mark = between_beats(page, receiver)
    page.eval(bt.TURNING)
    time.sleep(1.0)
    t0 = time.time() * 1000.0
    closed = call_on(page, found, CLOSE_CHANNELS)
    page.wait_until("document.body.dataset.transport === 'ws'", 'the page did not go back to its WebSocket')
    time.sleep(1.0)
    page.eval('clearInterval(window.__turning)')
    # Back on a new channel within that second, which the browser may move to
    # another of its addresses before it nominates one.
    last, end = between_beats(page, receiver)
    sent = page.eval('window.__sent')[first:last]
    with receiver.cond:
        got = receiver.items[mark:end]
    check(len(got) == len(sent), 'nothing lost across the close and the new channel: %d messages sent, %d datagrams'
          % (len(sent), len(got)))
    # From half a second into the turning (before it, a still phone's 250 ms beat) to a second after the close.
    times = [t for t, _ in receiver.since(t0 - 500.0)]
    around = [t for t in times if t <= t0 + 1000.0]
    worst = max(gaps(around)) if len(around) > 1 else float('inf')
    check(closed >= 1 and worst <= gap_bound(wine),
          'channel closed under a turning phone: back on the WebSocket, longest gap %.1f ms (%d datagrams in 1.5 s)'
          % (worst, len(around)))


def run_cut(page, receiver, port):
    page.wait_until("document.body.dataset.transport === 'channel'",
                    'the page never went on the data channel (it is on %r)' % transport(page))
    page.eval(bt.TURNING)
    time.sleep(1.0)
    t0 = time.time() * 1000.0
    block_udp(port)
    page.wait_until("document.body.dataset.transport === 'ws'", 'the page did not go back to its WebSocket')
    time.sleep(1.0)
    page.eval('clearInterval(window.__turning)')
    times = [t for t, _ in receiver.since(t0 - 500.0) if t <= t0 + 2500.0]
    worst = max(gaps(times)) if len(times) > 1 else float('inf')
    # The bridge answers up to 5 times a second; the page gives up after 1 s without.
    check(worst <= 1500.0, "the channel's path cut under a turning phone: back on the WebSocket, longest gap %.0f ms"
          % worst)


# ---- what another device on the network may send to the channel's port ----

def stun_request(username, password, integrity=True, fingerprint=True, corrupt=False, nominate=True):
    tid = os.urandom(12)
    user = username.encode()
    attrs = struct.pack('!HH', 0x0006, len(user)) + user + b'\0' * (-len(user) % 4)
    attrs += struct.pack('!HHI', 0x0024, 4, 0x6e7f00ff)
    if nominate:
        attrs += struct.pack('!HH', 0x0025, 0)

    def header(length):
        return struct.pack('!HHI', 0x0001, length, 0x2112A442) + tid
    msg = attrs
    if integrity:
        mac = hmac.new(password.encode(), header(len(msg) + 24) + msg, hashlib.sha1).digest()
        if corrupt:
            mac = bytes([mac[0] ^ 1]) + mac[1:]
        msg += struct.pack('!HH', 0x0008, 20) + mac
    if fingerprint:
        crc = zlib.crc32(header(len(msg) + 8) + msg) ^ 0x5354554e
        msg += struct.pack('!HHI', 0x8028, 4, crc)
    return header(len(msg)) + msg


FLOOD = r"""
import os, random, socket, sys, time
rng = random.Random(7)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
s.setblocking(False)
target = (sys.argv[2], int(sys.argv[3]))
sent = answered = 0
def drain():
    global answered
    while True:
        try:
            s.recv(4096)
            answered += 1
        except BlockingIOError:
            return
end = time.monotonic() + 2.0
while sent < 20000 and time.monotonic() < end:
    n = rng.choice((1, 20, 48, 100, 548, 1200))
    first = rng.choice((0, 1, 22, 23, rng.randrange(256)))
    try:
        s.sendto(bytes([first]) + os.urandom(n - 1), target)
        sent += 1
    except BlockingIOError:
        time.sleep(0.001)
    drain()
time.sleep(0.3)
drain()
print(sent, answered)
"""


def bridge_credentials(page):
    """The bridge's ICE user fragment and password, from the page's answer."""
    proto = page.call('Runtime.evaluate', {'expression': 'RTCPeerConnection.prototype'})['result']['objectId']
    found = page.call('Runtime.queryObjects', {'prototypeObjectId': proto})['objects']['objectId']
    sdp = page.call('Runtime.callFunctionOn', {
        'objectId': found, 'returnByValue': True,
        'functionDeclaration': 'function () { const p = this.find((c) => c.remoteDescription);'
                               ' return p ? p.remoteDescription.sdp : ""; }'})['result']['value']
    ufrag = next(l.split(':', 1)[1] for l in sdp.splitlines() if l.startswith('a=ice-ufrag:'))
    pwd = next(l.split(':', 1)[1] for l in sdp.splitlines() if l.startswith('a=ice-pwd:'))
    page_ufrag = next(l.split(':', 1)[1] for l in
                      page.call('Runtime.callFunctionOn', {
                          'objectId': found, 'returnByValue': True,
                          'functionDeclaration': 'function () { return this.find((c) => c.localDescription)'
                                                 '.localDescription.sdp; }'})['result']['value'].splitlines()
                      if l.startswith('a=ice-ufrag:'))
    return ufrag, pwd, page_ufrag


def bridge_memory(bridge):
    try:
        with open('/proc/%d/status' % bridge.proc.pid) as fh:
            return next(int(l.split()[1]) for l in fh if l.startswith('VmRSS:'))
    except (OSError, StopIteration):
        return None  # under Wine the process is Wine's


def run_hostile(page, receiver, bridge, port, wine):
    page.wait_until("document.body.dataset.transport === 'channel'",
                    'the page never went on the data channel (it is on %r)' % transport(page))
    ufrag, pwd, page_ufrag = bridge_credentials(page)
    user = ufrag + ':' + page_ufrag
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((OTHER_ADDRESS, 0))
    s.setblocking(False)
    target = (PAGE_ADDRESS, port)
    replies = []

    def drain():
        while True:
            try:
                replies.append(s.recv(4096))
            except BlockingIOError:
                return

    page.eval(bt.TURNING)
    time.sleep(0.5)
    memory_before = bridge_memory(bridge)
    t0 = time.time() * 1000.0
    hostile = [
        ('no integrity', stun_request(user, pwd, integrity=False)),
        ('wrong integrity', stun_request(user, pwd, corrupt=True)),
        ("another password's integrity", stun_request(user, 'x' * 24)),
        ('an unknown user', stun_request('nobody12:' + page_ufrag, pwd)),
        ('a bad fingerprint', stun_request(user, pwd, fingerprint=False) + b'\x80\x28\x00\x04\0\0\0\0'),
        ('a DTLS ClientHello', bytes([22, 0xfe, 0xfd]) + bytes(10) + b'\x00\x40' + os.urandom(64)),
    ]
    for name, data in hostile:
        s.sendto(data, target)
    time.sleep(0.3)
    drain()
    check(not replies, 'no reply to %s' % ', '.join(n for n, _ in hostile))
    # Bounded in count and time: 20,000 datagrams within about 2 s. From a
    # process of its own, as from another device: in this one the flood would
    # hold the lock the receiver's thread needs to time each datagram.
    flood = subprocess.run([sys.executable, '-c', FLOOD, OTHER_ADDRESS, PAGE_ADDRESS, str(port)],
                           capture_output=True, text=True, timeout=30)
    sent, answered = (int(n) for n in flood.stdout.split())
    replies += [b'?'] * answered
    check(not replies, '%d random datagrams: none answered' % sent)
    # A check signed with the session's own password (as the page's browser
    # checks a second path) is answered, never with more than it was sent.
    request = stun_request(user, pwd, nominate=False)
    s.setblocking(True)
    s.settimeout(2.0)
    s.sendto(request, target)
    try:
        reply = s.recv(4096)
    except socket.timeout:
        reply = b''
    check(0 < len(reply) <= len(request), 'a signed check: answered with %d bytes for %d' % (len(reply), len(request)))
    time.sleep(1.0)
    page.eval('clearInterval(window.__turning)')
    check(transport(page) == 'channel', 'the page is still on its channel')
    times = [t for t, _ in receiver.since(t0)]
    worst = max(gaps(times)) if len(times) > 1 else float('inf')
    bound = gap_bound(wine)
    check(worst <= bound, 'its datagrams kept coming: longest gap %.1f ms over %d (bound %g)' % (worst, len(times), bound))
    memory_after = bridge_memory(bridge)
    if memory_before is not None:
        check(memory_after - memory_before < 4096,
              "the bridge's memory: %d KB before, %d KB after" % (memory_before, memory_after))


def block_udp(port):
    rules = ('table inet zolvik_test {\n chain input {\n  type filter hook input priority 0;\n'
             '  udp dport %d drop\n }\n}\n' % port)
    subprocess.run(['nft', '-f', '-'], input=rules.encode(), check=True)


def unblock_udp():
    subprocess.run(['nft', 'delete', 'table', 'inet', 'zolvik_test'], check=False)


def main():
    argv, bridge_cmd = bt.split_bridge_command(sys.argv[1:])
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('runs', nargs='*', metavar='RUN', help=', '.join(RUNS) + ' (default: all)')
    ap.add_argument('--chromium', default=os.environ.get('CHROMIUM', '/usr/bin/chromium'))
    ap.add_argument('--startup-timeout', type=float, default=180.0)
    args = ap.parse_args(argv)
    args.runs = args.runs or RUNS
    if any(r not in RUNS for r in args.runs):
        ap.error('runs are: ' + ', '.join(RUNS))
    if not bridge_cmd and os.environ.get('ZOLVIK_BRIDGE'):
        bridge_cmd = shlex.split(os.environ['ZOLVIK_BRIDGE'])
    if not bridge_cmd:
        sys.stderr.write('channel_test.py: give the bridge command after "--", or in $ZOLVIK_BRIDGE\n')
        return 2
    if not (os.path.isfile(args.chromium) and os.access(args.chromium, os.X_OK)):
        print('SKIP: Chromium not found at %s' % args.chromium)
        return 77
    if os.geteuid() != 0 or not shutil.which('unshare') or not shutil.which('nft'):
        print('SKIP: needs root, unshare and nft for a network namespace of its own')
        return 77
    bt.in_namespace(sys.argv[1:], __file__, veth=True, more=' && ip addr add %s/32 dev lo' % OTHER_ADDRESS)

    tmp = tempfile.mkdtemp(prefix='zolvik-channel-')
    receiver = bt.Receiver()
    wine = any(os.path.basename(a).startswith('wine') for a in bridge_cmd[:1])
    port = bt.free_port()
    bridge = bt.Bridge(bridge_cmd, os.path.join(tmp, 'state'), port, receiver.port, args.startup_timeout,
                       bt.registered_driver(tmp, wine))
    devtools = None
    try:
        host, port, token = bridge.address()
        bridge.wait_up()
        check(any('UDP %d' % port in l and 'firewall' in l for l in bridge.lines),
              'the bridge asks for UDP %d through the firewall' % port)
        for n, name in enumerate(args.runs):
            print('run (%s)' % name, flush=True)
            devtools = bt.DevTools(args.chromium, os.path.join(tmp, 'chromium%d' % n),
                                   os.path.join(tmp, 'chromium.log'))
            if name == 'blocked':
                block_udp(port)
            try:
                page = start_page(devtools, receiver, host, port, token, '&transport=post' if name == 'post' else '',
                                  IN_BAND if name == 'inband' else None)
                if name in ('channel', 'post', 'inband'):
                    run_channel(page, receiver, bridge, 'post' if name == 'post' else 'ws')
                elif name == 'blocked':
                    run_blocked(page, receiver, port)
                elif name == 'closed':
                    run_closed(page, receiver, wine)
                elif name == 'cut':
                    run_cut(page, receiver, port)
                else:
                    run_hostile(page, receiver, bridge, port, wine)
                bt.check_counter(page)
            finally:
                if name in ('blocked', 'cut'):
                    unblock_udp()
            devtools.close()
            devtools = None
        print('PASS')
        return 0
    except Failure as e:
        bt.report_failure(e, bridge, tmp)
        return 1
    finally:
        if devtools:
            devtools.close()
        bridge.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
