"""Two named network namespaces joined by delay_line: one for the bridge, one
for the phone's browser, each with a TUN device, an address and a default
route through it (Chromium gathers WebRTC candidates only on such an
interface). Root only; the namespaces go away on close, whatever happened."""
import ctypes
import os
import subprocess
import time

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def enter(path):
    """Moves this thread (and what it starts from now on) into the namespace at PATH."""
    fd = os.open(path, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            e = ctypes.get_errno()
            raise OSError(e, 'setns %s: %s' % (path, os.strerror(e)))
    finally:
        os.close(fd)


def usable():
    """Why a delay path cannot be made here, or None."""
    if os.geteuid() != 0:
        return 'not root'
    if not os.path.exists('/dev/net/tun'):
        return 'no /dev/net/tun'
    if subprocess.run(['sh', '-c', 'command -v ip'], stdout=subprocess.DEVNULL).returncode != 0:
        return 'no ip command'
    return None


class DelayPath:
    """The two sides: SERVER holds SERVER_ADDRESS, PHONE holds PHONE_ADDRESS."""

    def __init__(self, delay_line, subnet='10.201.0'):
        tag = '%d-%d' % (os.getpid(), int(time.time() * 1000) % 100000)
        self.server, self.phone = 'zolvik-srv-' + tag, 'zolvik-phn-' + tag
        self.server_address, self.phone_address = subnet + '.1', subnet + '.2'
        self.delay_line = delay_line
        self.proc = None
        self.made = []
        self.home = os.open('/proc/self/ns/net', os.O_RDONLY)
        try:
            for ns, address in ((self.server, self.server_address), (self.phone, self.phone_address)):
                self._ip('netns', 'add', ns)
                self.made.append(ns)
                # IPv4 only: no router solicitations or MLD reports on the line.
                subprocess.run(['ip', 'netns', 'exec', ns, 'sh', '-c',
                                'for k in all default; do echo 1 > /proc/sys/net/ipv6/conf/$k/disable_ipv6; done'],
                               stderr=subprocess.DEVNULL)
                for args in (('link', 'set', 'lo', 'up'), ('tuntap', 'add', 'dev', 'tun0', 'mode', 'tun'),
                             ('addr', 'add', address + '/24', 'dev', 'tun0'), ('link', 'set', 'tun0', 'up'),
                             ('route', 'add', 'default', 'dev', 'tun0')):
                    self._ip('-n', ns, *args)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _ip(*args):
        r = subprocess.run(('ip',) + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            raise RuntimeError('ip %s: %s' % (' '.join(args), r.stdout.decode(errors='replace').strip()))

    @staticmethod
    def _link(ns):
        return subprocess.run(['ip', '-n', ns, '-o', 'link', 'show', 'tun0'], stdout=subprocess.PIPE).stdout.decode()

    def start(self, delay_ms, loss, seed=None):
        """(Re)starts the line: DELAY_MS each way, LOSS percent dropped in each direction."""
        self.stop()
        argv = [self.delay_line, '--a', self.server + ':tun0', '--b', self.phone + ':tun0',
                '--delay-ms', str(delay_ms), '--loss', str(loss)]
        if seed is not None:
            argv += ['--seed', str(seed)]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if line != b'ready\n':
            self.proc.wait()
            raise RuntimeError('delay_line did not start (exit %s)' % self.proc.returncode)
        # The kernel drops what is sent before it has seen the carrier come
        # back, up to a second after the last time it went.
        deadline = time.monotonic() + 5.0
        while not all('state UP' in self._link(ns) for ns in (self.server, self.phone)):
            if time.monotonic() > deadline:
                raise RuntimeError('the TUN devices did not come up')
            time.sleep(0.02)

    def stop(self):
        """Stops the line; its "DIRECTION: N passed, M dropped" lines."""
        if not self.proc:
            return ''
        self.proc.terminate()
        out = self.proc.communicate(timeout=10)[0].decode()
        code, self.proc = self.proc.returncode, None
        if code != 0:
            raise RuntimeError('delay_line ended with %d on SIGTERM' % code)
        return out

    def path(self, ns):
        return '/var/run/netns/' + ns

    def close(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None
        enter('/proc/self/fd/%d' % self.home)
        for ns in self.made:
            subprocess.run(['ip', 'netns', 'del', ns], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.made = []
