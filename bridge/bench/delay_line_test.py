#!/usr/bin/python3
"""delay_line between two namespaces: without loss every UDP datagram crosses,
in order, no sooner than the delay each way; with all lost, none does.

    delay_line_test.py DELAY_LINE

Exit status: 0 passed, 1 failed, 77 skipped (not root, no TUN, no ip)."""
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import delay_path  # noqa: E402

DELAY_MS = 30
COUNT = 20


def sockets(path):
    """A UDP socket on each side: the server's bound on its address, the phone's anywhere."""
    enter = delay_path.enter
    enter(path.path(path.server))
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((path.server_address, 0))
    enter(path.path(path.phone))
    phone = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    enter('/proc/self/fd/%d' % path.home)
    for s in (server, phone):
        s.settimeout(2.0)
    return server, phone


def tally(text):
    """{direction: (passed, dropped)} from what the line printed on stopping."""
    found = re.findall(r'^(\S+): (\d+) passed, (\d+) dropped$', text, re.M)
    return {d: (int(n), int(lost)) for d, n, lost in found}


def main():
    why = delay_path.usable()
    if why:
        print('skipped: ' + why)
        return 77
    path = delay_path.DelayPath(sys.argv[1], subnet='10.202.0')
    try:
        server, phone = sockets(path)
        target = server.getsockname()

        path.start(DELAY_MS, 0)
        for i in range(COUNT):
            sent = time.monotonic()
            phone.sendto(b'%d' % i, target)
            data, source = server.recvfrom(100)
            there = time.monotonic()
            server.sendto(data, source)
            back = phone.recv(100)
            home = time.monotonic()
            assert data == back == b'%d' % i, (i, data, back)
            # A lower bound only: a busy machine may add, never take away.
            assert (there - sent) * 1000 >= DELAY_MS, ('one way', (there - sent) * 1000)
            assert (home - sent) * 1000 >= 2 * DELAY_MS, ('both ways', (home - sent) * 1000)
        print('  ok: %d datagrams each way, none sooner than %d ms' % (COUNT, DELAY_MS))
        counts = tally(path.stop())
        assert all(n >= COUNT and lost == 0 for n, lost in counts.values()), counts

        path.start(DELAY_MS, 100)
        for i in range(COUNT):
            phone.sendto(b'lost', target)
        server.settimeout(10 * DELAY_MS / 1000.0)
        try:
            data = server.recv(100)
            raise AssertionError('a datagram crossed with all lost: %r' % data)
        except socket.timeout:
            pass
        counts = tally(path.stop())
        assert counts['b->a'][0] == 0 and counts['b->a'][1] >= COUNT, counts
        print('  ok: with 100 % loss none crossed')
        return 0
    except AssertionError as e:
        print('FAILED: %s' % (e,))
        return 1
    finally:
        path.close()


if __name__ == '__main__':
    sys.exit(main())
