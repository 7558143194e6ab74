// What the page and the bridge say to each other: the controller's message,
// the bridge's reply, and the data channel's signalling.
'use strict';

const ZolvikProtocol = ((M) => {
  const { canonical, clamp } = M;

  // toFixed(4) with no negative zero, within [lo, hi].
  function num(v, lo, hi) {
    const t = clamp(Number.isFinite(v) ? v : 0, lo, hi).toFixed(4);
    return t === '-0.0000' ? '0.0000' : t;
  }

  const flag = (b) => (b ? '1' : '0');

  // z1 HAND TRIGGER TCLICK GRIP MENU SYSTEM SX SY SCLICK QX QY QZ QW PX PY PZ SEQ
  // SEQ counts the page's messages from 1, so the bridge can drop one that
  // arrives after a newer one.
  function formatMessage(s, seq) {
    const q = canonical(s.quat || [0, 0, 0, 1]);
    const p = s.pos || [0, 0, -0.4];
    return [
      'z1',
      s.left ? 'L' : 'R',
      num(s.trigger, 0, 1),
      flag(s.triggerClick),
      num(s.grip, 0, 1),
      flag(s.menu),
      flag(s.system),
      num(s.stickX, -1, 1),
      num(s.stickY, -1, 1),
      flag(s.stickClick),
      num(q[0], -1, 1), num(q[1], -1, 1), num(q[2], -1, 1), num(q[3], -1, 1),
      num(p[0], -2, 2), num(p[1], -1, 0.45), num(p[2], -2, 2),
      String(seq),
    ].join(' ');
  }

  function formatIdle(left, seq) {
    return 'z1 ' + (left ? 'L' : 'R') + ' idle ' + seq;
  }

  // What the page says of itself for the PC page (POST /h): "z1 page STAGE
  // MOTION VIEW LINK SEQ", each word one of a few the bridge knows; SEQ
  // counts the reports, so one overtaken by a newer is dropped.
  function formatPage(r, seq) {
    return ['z1', 'page', r.stage, r.motion, r.view, r.link, String(seq)].join(' ');
  }

  // "ok RATE UDP DRIVER" from the bridge (DRIVER 0: it knows the runtime
  // cannot load the driver; left out: it does not know); null for anything else.
  function parseReply(text) {
    const m = /^ok (\d+) ([01])(?: ([01]))?$/.exec(String(text).trim());
    return m ? { rate: Number(m[1]), udp: m[2] === '1', driver: m[3] === undefined ? null : m[3] === '1' } : null;
  }

  // The bridge's word that the PC page disconnected this phone: it waits for
  // Start rather than connecting again.
  function isBye(text) {
    return String(text).trim() === 'bye pc';
  }

  // The bridge's word that the PC made a new token: this page's address is
  // dead, so it stops for good and says where to go.
  function isTokenGone(text) {
    return String(text).trim() === 'bye token';
  }

  // The page's echo, to time its round trip: "echo ID RTT PREDICT", the last
  // round trip in whole ms ("-" before the first) and the prediction in use.
  function formatEcho(id, roundTripMs, predictMs) {
    const rtt = roundTripMs === null ? '-' : String(Math.min(99999, Math.max(0, Math.round(roundTripMs))));
    return 'echo ' + id + ' ' + rtt + ' ' + Math.min(60, Math.max(0, Math.round(predictMs)));
  }

  // The bridge's answer to an echo: its number, or null for anything else.
  function parseEcho(text) {
    const m = /^echo ([1-9]\d{0,8})$/.exec(String(text).trim());
    return m ? Number(m[1]) : null;
  }

  // The channel request the page sends over its connection: its ICE user
  // fragment and certificate fingerprint, read from its own offer.
  function channelRequest(offerSdp) {
    const ufrag = /^a=ice-ufrag:(\S+)\r?$/m.exec(offerSdp);
    const fp = /^a=fingerprint:sha-256 (\S+)\r?$/mi.exec(offerSdp);
    return ufrag && fp ? 'rtc ' + ufrag[1] + ' ' + fp[1] : null;
  }

  // "rtc UFRAG PASSWORD FINGERPRINT PORT ADDRESS..." from the bridge; null
  // for its refusal ("rtc- why") or anything else.
  function parseAnswer(text) {
    const f = String(text).trim().split(' ');
    if (f[0] !== 'rtc' || f.length < 6) return null;
    const port = Number(f[4]);
    if (!/^[A-Za-z0-9+/]{4,64}$/.test(f[1]) || !/^[A-Za-z0-9+/]{22,64}$/.test(f[2]) ||
        !/^([0-9A-Fa-f]{2}:){31}[0-9A-Fa-f]{2}$/.test(f[3]) || !(port >= 1 && port <= 65535)) return null;
    const addresses = f.slice(5).filter((a) => /^\d{1,3}(\.\d{1,3}){3}$/.test(a));
    return addresses.length ? { ufrag: f[1], password: f[2], fingerprint: f[3], port, addresses } : null;
  }

  // The bridge's side as SDP: an ICE-lite agent, passive in DTLS, with a host
  // candidate for each address, the one the page was loaded from first.
  function answerSdp(answer, mid, host) {
    const addresses = answer.addresses.slice();
    if (/^\d{1,3}(\.\d{1,3}){3}$/.test(host)) {
      const at = addresses.indexOf(host);
      if (at >= 0) addresses.splice(at, 1);
      addresses.unshift(host);
    }
    const lines = [
      'v=0', 'o=- 1 1 IN IP4 0.0.0.0', 's=-', 't=0 0', 'a=group:BUNDLE ' + mid, 'a=ice-lite',
      'm=application ' + answer.port + ' UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 ' + addresses[0],
      'a=mid:' + mid, 'a=ice-ufrag:' + answer.ufrag, 'a=ice-pwd:' + answer.password,
      'a=fingerprint:sha-256 ' + answer.fingerprint, 'a=setup:passive', 'a=sctp-port:5000',
      'a=max-message-size:1024',
    ];
    addresses.forEach((a, i) => {
      lines.push('a=candidate:' + (i + 1) + ' 1 udp ' + (2130706431 - i) + ' ' + a + ' ' + answer.port + ' typ host');
    });
    lines.push('a=end-of-candidates');
    return lines.join('\r\n') + '\r\n';
  }

  return { formatMessage, formatIdle, formatPage, formatEcho, parseEcho, parseReply, isBye, isTokenGone,
    channelRequest, parseAnswer, answerSdp };
})(typeof ZolvikMath !== 'undefined' ? ZolvikMath : require('./math.js'));

if (typeof module !== 'undefined' && module.exports) module.exports = ZolvikProtocol;
