"""The PC page: who may reach it (the key, the Host header, the Origin of a
change; loopback only), and, in headless Chromium beside the phone's page,
what it shows and does: the pairing codes, a phone appearing with its hand,
transport and held buttons, the 3D view turning with it, a disconnect that
releases the hand, Register and Unregister as the command line does them, a
new token, and the problems a user meets.

    pc_page_test.py [--security-only] [--screenshot PNG] -- BRIDGE COMMAND...

The checks of who may reach it run for the Windows build under Wine too
(--security-only); the rest needs the Linux build's speed."""
import argparse
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402
import channel_test as ct  # noqa: E402
from browser_test import Failure, check  # noqa: E402

PC_URL = re.compile(r'PC page .*: (http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/)$')


def expect(ok, what):
    """check() for what fails loudly only."""
    if not ok:
        raise Failure(what)


def pc_url(bridge):
    deadline = time.monotonic() + bridge.startup_timeout
    while time.monotonic() < deadline:
        for line in list(bridge.lines):
            m = PC_URL.search(line)
            if m:
                return m.group(1), int(m.group(2)), m.group(3)
        time.sleep(0.05)
    raise Failure('the bridge printed no PC page address:\n' + bridge.tail())


def request(port, method, path, host=None, origin=None, body=None, address='127.0.0.1', extra=()):
    """(status, headers, body) of one request with exactly these headers."""
    c = http.client.HTTPConnection(address, port, timeout=10)
    c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    c.putheader('Host', host if host is not None else '127.0.0.1:%d' % port)
    if origin is not None:
        c.putheader('Origin', origin)
    for name, value in extra:
        c.putheader(name, value)
    data = (body or '').encode()
    if method == 'POST':
        c.putheader('Content-Length', str(len(data)))
    c.endheaders(data if method == 'POST' else None)
    r = c.getresponse()
    out = (r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    c.close()
    return out


def download_layout(tmp, bridge_cmd, wine):
    """The program copied beside a zolvik_controller/ folder, as the download
    has them, so that Register has a folder of its own to register."""
    download = os.path.join(tmp, 'download')
    os.makedirs(os.path.join(download, 'bin'))
    program = os.path.join(download, 'bin', os.path.basename(bridge_cmd[-1]))
    shutil.copy(bridge_cmd[-1], program)
    folder = os.path.join(download, 'zolvik_controller')
    platform, library = ('win64', 'driver_zolvik_controller.dll') if wine else ('linux64', 'driver_zolvik_controller.so')
    os.makedirs(os.path.join(folder, 'bin', platform))
    open(os.path.join(folder, 'bin', platform, library), 'wb').close()
    with open(os.path.join(folder, 'driver.vrdrivermanifest'), 'w') as fh:
        json.dump({'name': 'zolvik_controller', 'directory': ''}, fh)
    return bridge_cmd[:-1] + [program]


def registry(tmp, wine):
    """A path registry as the runtime leaves it, with no driver of ours yet."""
    path = os.path.join(tmp, 'openvr', 'openvrpaths.vrpath')
    os.makedirs(os.path.dirname(path))
    with open(path, 'w') as fh:
        fh.write('{\n\t"config" : [ "C:\\\\config" ],\n\t"version" : 1\n}\n')
    seen = 'Z:' + path.replace('/', '\\') if wine else path
    return path, {'VR_PATHREG_OVERRIDE': seen}


def read(path):
    with open(path, 'rb') as fh:
        return fh.read()


def security(port, key, token_path, registry_path):
    """403 and nothing changed for every request that fails a check, and for
    a well-formed key of an earlier start the words that say so; no CORS
    header on any reply; nothing on a non-loopback address."""
    before = (read(token_path), read(registry_path))
    own = 'http://127.0.0.1:%d' % port
    page = '/%s/' % key
    act = page + 'act/'
    cases = [
        ('no key', 'GET', '/', None, None),
        ('no key, a file', 'GET', '/pc.js', None, None),
        ('a key of an earlier start', 'GET', '/%s/' % ('0' * 32), None, None, True),
        ('a key of an earlier start, a change', 'POST', '/%s/act/new-token' % ('0' * 32), None, own, True),
        ('a key of an earlier start, a foreign Host', 'GET', '/%s/' % ('0' * 32), 'evil.example', None),
        ('a key one character short', 'GET', '/%s/' % key[:-1], None, None),
        ('a key in capitals', 'GET', '/%s/' % key.upper(), None, None),
        ('a foreign Host', 'GET', page, 'evil.example:%d' % port, None),
        ('127.0.0.1 under another name', 'GET', page + 'state', '127.0.0.1.evil.example:%d' % port, None),
        ('a foreign Host on events', 'GET', page + 'events', 'evil.example', None),
        ('a change without Origin', 'POST', act + 'unregister', None, None),
        ('a change from another origin', 'POST', act + 'unregister', None, 'http://evil.example'),
        ('a change from an opaque origin', 'POST', act + 'new-token', None, 'null'),
        ('a change from the phone page', 'POST', act + 'new-token', None, 'https://127.0.0.1:%d' % port),
        ('a change with a foreign Host', 'POST', act + 'new-token', 'evil.example', 'http://evil.example'),
        ('a change without the key', 'POST', '/act/new-token', None, own),
        ('another method', 'PUT', act + 'new-token', None, own),
    ]
    for name, method, path, host, origin, *stale in cases:
        status, headers, body = request(port, method, path, host, origin)
        expect(status == 403, '%s: got %d, want 403' % (name, status))
        expect((b'from an earlier start of the bridge' in body) == bool(stale), '%s: %r' % (name, body))
        expect(not any(h.startswith('access-control-') for h in headers), '%s: a CORS header' % name)
    # Another site's preflight, on any path: nothing that would let its page read or send.
    preflight = (('Access-Control-Request-Method', 'POST'), ('Access-Control-Request-Headers', 'content-type'))
    for path in ('/', page, page + 'state', act + 'new-token', '/pc.js'):
        status, headers, _ = request(port, 'OPTIONS', path, None, 'http://evil.example', extra=preflight)
        expect(not any(h.startswith('access-control-') for h in headers),
               'a preflight of %s: a CORS header (%d)' % (path, status))
    # A GET changes nothing, even where a POST would.
    status, headers, _ = request(port, 'GET', act + 'new-token')
    expect(status == 404, 'a GET of an action: got %d' % status)
    expect((read(token_path), read(registry_path)) == before, 'a refused request changed the token or the registry')
    for host in ('127.0.0.1:%d' % port, 'localhost:%d' % port):
        status, headers, body = request(port, 'GET', page, host)
        expect(status == 200 and b'Zolvik bridge' in body, 'the page under Host %s: %d' % (host, status))
        expect(not any(h.startswith('access-control-') for h in headers), 'a CORS header on the page')
    try:
        request(port, 'GET', page, address=bt.LAN_ADDRESS)
        raise Failure('the PC page answered on %s' % bt.LAN_ADDRESS)
    except OSError:
        pass
    print('  ok: %d refusals, nothing changed, loopback only' % len(cases), flush=True)


def firewall(port, key, bridge, wine):
    """What the bridge says of the firewall, printed and beside each code.
    Wine answers too little to tell, and the bridge says so; Linux says
    nothing unless it knows. The button's step only on Windows, and only for
    one of this PC's addresses."""
    page = '/%s/' % key
    own = 'http://127.0.0.1:%d' % port
    status, _, body = request(port, 'GET', page + 'state')
    said = {f['address']: f for f in json.loads(body).get('firewall', [])}
    expect(bt.LAN_ADDRESS in said, 'no firewall state for %s: %s' % (bt.LAN_ADDRESS, body[:300]))
    unknown = 'could not tell whether the firewall lets phones in'
    printed = [l for l in bridge.lines if l.startswith('firewall')]
    if wine:
        expect(said[bt.LAN_ADDRESS]['state'] == 'unknown', 'under Wine: %s' % said[bt.LAN_ADDRESS])
        expect(printed == ['firewall: ' + unknown], 'under Wine the bridge printed %s' % printed)
    else:
        expect(said[bt.LAN_ADDRESS]['state'] != 'unknown', 'on Linux: %s' % said[bt.LAN_ADDRESS])
        expect(not any(unknown in l for l in printed), 'on Linux the bridge printed %s' % printed)
    cases = [('another address', '192.0.2.7', "not one of this PC's addresses")]
    if not wine:
        cases.append(('this network\'s address', bt.LAN_ADDRESS, 'only on Windows'))
    for name, address, answer in cases:
        status, _, body = request(port, 'POST', page + 'act/allow-firewall', None, own, body=address)
        expect(status == 400 and json.loads(body)['lines'] == [answer],
               'allow-firewall for %s: %d %s' % (name, status, body))
    print('  ok: the firewall: %s' % said[bt.LAN_ADDRESS]['state'], flush=True)


def pc_tab(devtools, url):
    page = bt.Page(devtools)
    page.call('Emulation.setTouchEmulationEnabled', {'enabled': False})
    page.call('Emulation.setDeviceMetricsOverride', {'width': 1280, 'height': 1000, 'deviceScaleFactor': 1,
                                                     'mobile': False})
    page.call('Page.navigate', {'url': url})
    page.wait_until("document.querySelectorAll('#codes .code svg').length > 0", 'the PC page showed no pairing code')
    page.eval('window.confirm = () => true')  # the user says yes to "Make a new token?"
    return page


def phone_in_list(pc, selector_extra=''):
    return pc.eval("(() => { const li = document.querySelector('#phones li%s'); return li ? "
                   "{hand: li.dataset.hand, transport: li.dataset.transport, id: li.dataset.id, "
                   "grip: li.querySelector('.inputs') ? li.querySelector('.inputs').dataset.grip : null} : null; })()"
                   % selector_extra)


def problems(pc):
    return pc.eval("Array.from(document.querySelectorAll('#problems li')).map((li) => li.dataset.kind)")


def timeline(pc):
    return pc.eval("Array.from(document.querySelectorAll('#timeline li'), (li) => li.textContent)")


def wait_timeline(pc, pattern, what):
    """The PC page's timeline names what happened (newest first)."""
    pc.wait_until("Array.from(document.querySelectorAll('#timeline li')).some((li) => %s.test(li.textContent))"
                  % pattern, '%s is not in the timeline: %s' % (what, timeline(pc)), 5)


def phone_note(pc, note, what, timeout=10):
    """The phone's line on the PC page names what keeps it from moving."""
    pc.wait_until("!!document.querySelector('#phones li [data-note=%s]')" % note,
                  'the PC page does not name %s: %s' % (what, pc.eval("document.querySelector('#phones').textContent")),
                  timeout)


IPHONE_UA = ('Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) '
             'Version/17.5 Mobile/15E148 Safari/604.1')


def home_screen_app(phone, receiver, token):
    """What an iPhone needs to add the page to its home screen: the manifest
    for the token only, with the page's own address as its start, the icon,
    the hint on iPhone Safari; opened as an app from there, the page works."""
    got = phone.eval("Promise.all(['manifest.webmanifest?k=%s', 'manifest.webmanifest?k=%s', 'manifest.webmanifest']"
                     ".map((u) => fetch(u, {cache: 'no-store'}).then((r) => r.text().then((t) => "
                     "[r.status, r.headers.get('content-type'), t]))))" % (token, '0' * 32))
    (status, kind, text), wrong, none = got
    expect(status == 200 and kind == 'application/manifest+json', 'the manifest: %d %s' % (status, kind))
    expect(wrong[0] == 403 and none[0] == 403 and token not in wrong[2] + none[2],
           'the manifest without the token: %d, %d' % (wrong[0], none[0]))
    manifest = json.loads(text)
    check(manifest['start_url'] == '/?k=' + token and manifest['display'] == 'standalone'
          and manifest['orientation'] == 'portrait' and manifest['name'] == 'Zolvik',
          'the manifest starts at the page with its token, standalone, portrait: %s' % text)
    parsed = phone.call('Page.getAppManifest')
    check(not parsed.get('errors') and token in parsed.get('url', ''),
          'Chromium reads the page\'s manifest without errors%s' % (': %s' % parsed if parsed.get('errors') else ''))
    icon = phone.eval("new Promise((ok) => { const i = new Image(); i.onload = () => ok([i.naturalWidth, "
                      "i.naturalHeight]); i.onerror = () => ok(null); "
                      "i.src = document.querySelector('link[rel=apple-touch-icon]').href; })")
    check(icon == [180, 180], 'the home-screen icon is a 180x180 image: %s' % icon)
    for name in ('apple-mobile-web-app-capable', 'mobile-web-app-capable', 'apple-mobile-web-app-status-bar-style',
                 'apple-mobile-web-app-title'):
        check(phone.eval("!!document.querySelector('meta[name=%s]')" % name), 'the page has %s' % name)
    hint = "!document.querySelector('#home-hint').hidden"
    check(not phone.eval(hint), 'no home-screen hint outside iPhone Safari')
    phone.call('Emulation.setUserAgentOverride', {'userAgent': IPHONE_UA, 'platform': 'iPhone'})
    phone.eval('window.__before = true')
    phone.reload()
    phone.wait_until("!window.__before && document.readyState === 'complete'", 'the page did not load as on an iPhone')
    check(phone.eval(hint), 'iPhone Safari is told how to add the page to its home screen')
    # Opened from the home screen: the manifest's start, as an app of its own
    # (which an iPhone's page tells by navigator.standalone; this Chromium
    # does not emulate the display mode).
    standalone = phone.call('Page.addScriptToEvaluateOnNewDocument',
                            {'source': "Object.defineProperty(navigator, 'standalone', {get: () => true})"})
    phone.eval('window.__before = true')
    phone.navigate(phone.eval("new URL(%s, location.href).href" % json.dumps(manifest['start_url'])))
    phone.wait_until("!window.__before && document.readyState === 'complete' && "
                     "!!document.querySelector('[data-action=start]')",
                     'the page did not open from the manifest\'s start')
    check(not phone.eval(hint) and phone.eval("document.documentElement.classList.contains('standalone')"),
          'opened as an app, the page gives no hint')
    mark = receiver.mark()
    phone.tap('[data-action=start]')
    phone.eval("window.dispatchEvent(new DeviceOrientationEvent('deviceorientation', {alpha: 0, beta: 0, gamma: 0}))")
    receiver.wait_for(bt.is_right, 'a datagram from the page opened as an app', mark)
    phone.tap('[data-action=start]')
    phone.call('Page.removeScriptToEvaluateOnNewDocument', standalone)
    phone.call('Emulation.setUserAgentOverride', {'userAgent': ''})
    print('  ok: the manifest (token only, start at the page), icon and iPhone hint; the app drives the hand',
          flush=True)


def act_and_compare(pc, button, cli_args, registry_path, bridge_cmd, env):
    """The page's button and the command line, from the same registry: the
    same bytes after."""
    before = read(registry_path)
    pc.eval("document.querySelector('#act-result').hidden = true")
    pc.eval("document.querySelector('[data-act=%s]').click()" % button)
    pc.wait_until("!document.querySelector('#act-result').hidden", 'no answer to %s' % button)
    by_page = read(registry_path)
    said = pc.eval("document.querySelector('#act-result').textContent")
    with open(registry_path, 'wb') as fh:
        fh.write(before)
    r = subprocess.run(bridge_cmd + cli_args, env=dict(os.environ, **env), capture_output=True, timeout=120)
    by_cli = read(registry_path)
    expect(by_page == by_cli, '%s: the page left\n%s\nthe command line\n%s' % (button, by_page, by_cli))
    expect(by_page != before, '%s changed nothing: %s' % (button, said))
    expect(r.returncode == 0, '%s on the command line failed: %s' % (button, r.stdout + r.stderr))
    print('  ok: %s from the page wrote what %s writes' % (button, ' '.join(cli_args)), flush=True)
    return said


def opener_stub(tmp):
    """An xdg-open first on PATH that writes down its arguments."""
    folder = os.path.join(tmp, 'opener')
    os.makedirs(folder)
    with open(os.path.join(folder, 'xdg-open'), 'w') as fh:
        fh.write('#!/bin/sh\nprintf "%%s\\n" "$@" > %s/argv\n' % folder)
    os.chmod(os.path.join(folder, 'xdg-open'), 0o755)
    return folder, {'PATH': folder + os.pathsep + os.environ.get('PATH', '')}


def check_opened(folder, url, key):
    """--open gave the browser a file, owner-only, that sends it on to the
    page: the key is on no command line."""
    argv = os.path.join(folder, 'argv')
    deadline = time.monotonic() + 10
    while not os.path.exists(argv) and time.monotonic() < deadline:
        time.sleep(0.05)
    expect(os.path.exists(argv), '--open opened nothing')
    opened = read(argv).decode().split('\n')[0]
    expect(key not in read(argv).decode(), 'the key is on the opener\'s command line: %s' % opened)
    expect(os.stat(opened).st_mode & 0o777 == 0o600, 'the opened file is not owner-only')
    expect(('location.replace("%s")' % url).encode() in read(opened), 'the opened file does not send on to %s' % url)
    print('  ok: --open named an owner-only file, not the key', flush=True)
    return opened


def browser_runs(args, tmp, bridge, receiver, pc_address, bridge_cmd, env, registry_path):
    devtools = bt.DevTools(args.chromium, os.path.join(tmp, 'chromium'), os.path.join(tmp, 'chromium.log'))
    try:
        pc = pc_tab(devtools, pc_address)
        pairing = json.loads(pc.eval("fetch('pairing').then((r) => r.text())"))
        first = pairing['addresses'][0]
        check(first['address'] == bt.LAN_ADDRESS, 'the first code is for this network\'s address (%s)' % first['address'])
        printed = [l for l in bridge.lines if l.startswith('certificate SHA-256 fingerprint: ')][0].split(': ')[1]
        check(pc.eval("document.querySelector('#fingerprint').textContent") == printed, 'the fingerprint shown is the one printed')
        check(pc.eval("document.querySelector('#codes .code code').textContent") == first['url'], 'the first address is shown as text')

        # The phone: past the warning (a browser's refusal first), Start.
        phone = bt.Page(devtools)
        bt.open_past_warning(phone, first['url'])
        # Open, not started: on the PC page already, with its address.
        t0 = time.monotonic()
        pc.wait_until("(() => { const li = document.querySelector('#pages li[data-stage=open]');"
                      " return !!li && /page open, not started/.test(li.textContent)"
                      " && /\\d+\\.\\d+\\.\\d+\\.\\d+/.test(li.textContent); })()",
                      'the page opened, not started, is not on the PC page', 5)
        print('  ok: the page open, not started, shown %.2f s after it loaded' % (time.monotonic() - t0), flush=True)
        wait_timeline(pc, '/not accepted the certificate/', 'the refused certificate')
        wait_timeline(pc, '/page opened/', 'the page opened')
        mark = receiver.mark()
        phone.tap('[data-action=start]')
        phone.eval("window.dispatchEvent(new DeviceOrientationEvent('deviceorientation', "
                   "{alpha: 0, beta: 0, gamma: 0}))")
        receiver.wait_for(bt.is_right, 'the phone\'s first datagram', mark)
        t0 = time.monotonic()
        pc.wait_until("!!document.querySelector('#phones li[data-hand=right]')", 'the phone never appeared', 5)
        took = time.monotonic() - t0
        expect(took <= 1.0, 'the phone appeared %.2f s after its first datagram' % took)
        phone.wait_until("document.body.dataset.transport === 'channel'", 'the phone is not on its data channel')
        pc.wait_until("document.querySelector('#phones li').dataset.transport === 'channel'",
                      'the PC page does not say data channel')
        print('  ok: the phone appeared %.2f s after its first datagram, right hand, data channel' % took, flush=True)
        pc.wait_until("document.querySelectorAll('#pages li').length === 0", 'the started page is listed apart')
        check(not pc.eval("!!document.querySelector('#phones li .notes')"), 'a phone that moves has no notes')
        wait_timeline(pc, '/: started/', 'the phone started')
        wait_timeline(pc, '/reached the bridge over data channel/', 'the data channel reached')

        # Held and let go: lit while held.
        x, y = phone.center('[data-control=grip]')
        phone.touch('touchStart', x, y)
        pc.wait_until("(() => { const i = document.querySelector('#phones li .inputs');"
                      " return !!i && i.dataset.grip === '1' && !!i.querySelector('.lit'); })()", 'grip not shown held')
        phone.touch('touchEnd')
        pc.wait_until("document.querySelector('#phones li .inputs').dataset.grip === '0'", 'grip still shown held')
        print('  ok: grip shown held, then let go', flush=True)

        # The phone's echo over its data channel: the round trip on its status
        # line, and on the PC page with the prediction the page uses.
        pc.wait_until("/^\\d+ ms round trip · prediction 35 ms$/.test("
                      "document.querySelector('#phones li .delay').textContent)",
                      'no round trip and prediction on the PC page', 10)
        phone.wait_until("/ · \\d+ ms round trip/.test(document.getElementById('status').textContent)",
                         'no round trip on the phone\'s status line')
        print('  ok: %r on the PC page, %r on the phone' % (
            pc.eval("document.querySelector('#phones li .delay').textContent"),
            phone.eval("document.getElementById('status').textContent")), flush=True)

        # Turning the phone turns the controller in the 3D view.
        for alpha in (90, 200):
            mark = receiver.mark()
            phone.eval("window.dispatchEvent(new DeviceOrientationEvent('deviceorientation', "
                       "{alpha: %d, beta: 30, gamma: 0}))" % alpha)
            _, d = receiver.wait_for(lambda d: bt.is_right(d) and abs(d['quat'][3]) < 0.99, 'a turned datagram', mark)
            want = d['quat'] if d['quat'][3] >= 0 else [-c for c in d['quat']]
            pc.wait_until("(() => { const p = zolvikView.pose('right'); const w = %s;"
                          " return !!p && p.q.every((c, i) => Math.abs(c - w[i]) < 0.01); })()" % json.dumps(want),
                          'the 3D view did not turn to %s' % want)
        print('  ok: the 3D view turned with the phone', flush=True)
        if args.screenshot:
            bt.save_screenshot(pc, args.screenshot)

        # Disconnected from the PC: the hand let go, the page waits for Start.
        mark = receiver.mark()
        x, y = phone.center('[data-control=trigger]')
        phone.touch('touchStart', x, y)
        receiver.wait_for(lambda d: bt.is_right(d) and d['trigger'] == 1, 'trigger held', mark)
        mark = receiver.mark()
        pc.eval("document.querySelector('#phones li button').click()")
        receiver.wait_for(bt.released, 'the hand let go after Disconnect', mark)
        phone.wait_until("/disconnected from the PC/.test(document.querySelector('#status').textContent)",
                         'the phone page does not say it was disconnected from the PC')
        phone.touch('touchEnd')
        check(not phone.eval("document.body.classList.contains('running')"), 'the phone page stopped')
        mark = receiver.mark()
        time.sleep(1.0)
        check(receiver.mark() == mark, 'the phone sends nothing more')
        pc.wait_until("document.querySelectorAll('#phones li').length === 0", 'the phone is still listed')
        pc.wait_until("!!document.querySelector('#pages li[data-stage=open]')", 'the stopped page is not shown open')
        print('  ok: Disconnect let the hand go; the phone page waits for Start', flush=True)

        # The registry, from the page as from the command line.
        pc.wait_until("!document.querySelector('[data-act=register]').disabled", 'Register is not offered')
        said = act_and_compare(pc, 'register', ['--register'], registry_path, bridge_cmd, env)
        check('registered' in said, 'Register says so: %s' % said)
        # Left registered, for Unregister to take away.
        subprocess.run(bridge_cmd + ['--register'], env=dict(os.environ, **env), capture_output=True, timeout=120)
        act_and_compare(pc, 'unregister', ['--unregister'], registry_path, bridge_cmd, env)

        # Problems: the refused certificate (the phone's first visit), a wrong
        # token, and a data channel that UDP never reaches.
        status, _, _ = request_tls(first['url'].replace(first['url'].split('k=')[1], '0' * 32))
        expect(status == 403, 'a wrong token got %d' % status)
        pc.wait_until("(() => { const k = Array.from(document.querySelectorAll('#problems li'),"
                      " (li) => li.dataset.kind); return k.includes('token') && k.includes('certificate'); })()",
                      'the wrong token and the refused certificate are not under Problems: %s' % problems(pc))
        port = pairing['channelPort']
        ct.block_udp(port)
        try:
            phone.call('Page.reload')
            phone.wait_until("document.readyState === 'complete' && !!document.querySelector('[data-action=start]')",
                             'the phone page did not reload')
            phone.tap('[data-action=start]')
            # No reading comes: headless Chromium has no motion sensor.
            phone_note(pc, 'none', 'the missing motion sensor')
            # The page gives up after 3 s and asks again 5 s later: the bridge then knows.
            pc.wait_until("/nothing reached UDP port .* WebSocket/.test((document.querySelector("
                          "'#problems li[data-kind=channel]') || {}).textContent)",
                          'the blocked data channel, and what the phone went on over, under Problems', timeout=30)
        finally:
            ct.unblock_udp()
        print('  ok: a wrong token, the refused certificate and the blocked channel under Problems', flush=True)
        wait_timeline(pc, '/wrong token/', 'the wrong token')
        print('  ok: no motion sensor named for the phone', flush=True)

        # Motion access refused (as an iPhone's page asks on Start), then the
        # page hidden (its screen off).
        phone.tap('[data-action=start]')
        phone.eval("DeviceOrientationEvent.requestPermission = () => Promise.resolve('denied')")
        phone.tap('[data-action=start]')
        phone_note(pc, 'refused', 'the refused motion access')
        check('Settings' in pc.eval("document.querySelector('#phones li [data-note=refused]').textContent"),
              'the refused motion access says where to allow it')
        phone.eval("Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => 'hidden'});"
                   "document.dispatchEvent(new Event('visibilitychange'))")
        phone_note(pc, 'hidden', 'the hidden page')
        phone.eval("delete document.visibilityState; document.dispatchEvent(new Event('visibilitychange'))")
        pc.wait_until("!document.querySelector('#phones li [data-note=hidden]')", 'the page in front again')
        wait_timeline(pc, '/motion access refused/', 'the refused motion access')
        phone.tap('[data-action=start]')
        print('  ok: motion access refused and the hidden page named for the phone', flush=True)

        home_screen_app(phone, receiver, first['url'].split('k=')[1])
        phone.tap('[data-action=start]')  # the app's page, started again for the new token

        # A new token: the codes change at once, the old address is refused,
        # the phone still connected with it is let go and told why.
        old = first['url']
        phone.wait_until("document.body.dataset.transport !== ''", 'the phone is not connected')
        mark = receiver.mark()
        pc.eval("document.querySelector('#new-token').click()")
        pc.wait_until("document.querySelector('#codes .code code').textContent !== %s" % json.dumps(old),
                      'the code did not change with the new token')
        receiver.wait_for(bt.released, 'the hand let go after the new token', mark)
        phone.wait_until("/token was changed on the PC/.test(document.querySelector('#status').textContent)",
                         'the phone page does not say the token was changed')
        check(not phone.eval("document.body.classList.contains('running')"), 'the phone page stopped')
        mark = receiver.mark()
        time.sleep(1.0)
        check(receiver.mark() == mark, 'the phone sends nothing more')
        status, _, _ = request_tls(old)
        expect(status == 403, 'the old token still works: %d' % status)
        new = pc.eval("document.querySelector('#codes .code code').textContent")
        status, _, _ = request_tls(new)
        expect(status == 200, 'the new address: %d' % status)
        print('  ok: a new token changed the codes; the old address is refused', flush=True)

        # Started again: a new key, which the open page learns and says;
        # --keep-pc-key keeps it for the start after.
        _, _, key = pc_url(bridge)
        bridge.stop()
        command, state, port, to_port, timeout, env = bridge.restart_args
        keys = []
        for more in ([], ['--keep-pc-key']):
            again = bt.Bridge(command + more, state, port, to_port, timeout, env)
            try:
                keys.append(pc_url(again)[2])
                if not more:
                    pc.wait_until("/from an earlier start of the bridge/.test(document.querySelector('#link')"
                                  ".textContent)", 'the open PC page does not say its key is old', 15)
            finally:
                again.stop()
        check(keys[0] != key and keys[1] == keys[0], 'a new key at a start, kept with --keep-pc-key: %s' % keys)
    finally:
        devtools.close()


def request_tls(url):
    """(status,) of a phone's POST to the address's bridge with its token."""
    import ssl
    m = re.match(r'https://([\d.]+):(\d+)/\?k=(\w+)', url)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    c = http.client.HTTPSConnection(m.group(1), int(m.group(2)), context=ctx, timeout=10)
    c.request('POST', '/u?k=%s&s=pcPageTest1' % m.group(3), body=b'z1 L idle', headers={'Content-Type': 'text/plain'})
    r = c.getresponse()
    r.read()
    c.close()
    return r.status, None, None


def main():
    argv, bridge_cmd = bt.split_bridge_command(sys.argv[1:])
    ap = argparse.ArgumentParser(usage='%(prog)s [options] -- BRIDGE COMMAND...')
    ap.add_argument('--security-only', action='store_true', help='only who may reach the page (for Wine)')
    ap.add_argument('--screenshot', metavar='PNG')
    ap.add_argument('--chromium', default=os.environ.get('CHROMIUM', '/usr/bin/chromium'))
    ap.add_argument('--startup-timeout', type=float, default=180.0)
    args = ap.parse_args(argv)
    if not bridge_cmd:
        ap.print_usage(sys.stderr)
        return 2
    if not args.security_only and not os.access(args.chromium, os.X_OK):
        print('SKIP: Chromium not found at %s' % args.chromium)
        return 77
    bt.in_namespace(sys.argv[1:], script=__file__, veth=True)

    tmp = tempfile.mkdtemp(prefix='zolvik-pc-page-')
    wine = any(os.path.basename(a).startswith('wine') for a in bridge_cmd[:1])
    command = download_layout(tmp, bridge_cmd, wine)
    registry_path, env = registry(tmp, wine)
    receiver = bt.Receiver()
    opener, opener_env = opener_stub(tmp)
    opens = [] if wine else ['--open']  # Wine's would reach the host's browser
    bridge = bt.Bridge(command + ['--pc-port', str(bt.free_port())] + opens, os.path.join(tmp, 'state'),
                       bt.free_port(), receiver.port, args.startup_timeout, dict(env, **opener_env))
    try:
        bridge.address()
        bridge.wait_up()
        url, port, key = pc_url(bridge)
        check(key not in '\n'.join(l for l in bridge.lines if 'https://' in l), 'the key is in no phone\'s address')
        security(port, key, os.path.join(tmp, 'state', 'token'), registry_path)
        firewall(port, key, bridge, wine)
        opened = check_opened(opener, url, key) if opens else None
        # A second bridge on the same PC page port: it says why there is no
        # PC page, and serves phones all the same.
        second = bt.Bridge(command + ['--pc-port', str(port)], os.path.join(tmp, 'state2'), bt.free_port(),
                           receiver.port, args.startup_timeout, env)
        try:
            second.wait_up()
            said = [l for l in second.lines if l.startswith('no PC page: TCP port %d' % port)]
            check(said and '--pc-port' in said[0], 'a taken PC page port is named, and the bridge goes on: %s'
                  % (said[0] if said else second.tail()))
        finally:
            second.stop()
        if not args.security_only:
            browser_runs(args, tmp, bridge, receiver, url, command, env, registry_path)
        if opened:
            bridge.stop()
            check(not os.path.exists(opened), 'the opened file is removed when the bridge stops')
        print('PASS')
        return 0
    except Failure as e:
        bt.report_failure(e, bridge, tmp)
        return 1
    finally:
        bridge.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
