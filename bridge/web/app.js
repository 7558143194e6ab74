// Zolvik phone page: turns the phone's orientation and touches into the bridge's
// messages. The math at the top is pure (node's test runner loads it too); the
// page wiring below it runs only in a browser.
'use strict';

const ZolvikMath = (() => {
  const DEG = Math.PI / 180;

  // Quaternions are [x, y, z, w].
  function mul(a, b) {
    return [
      a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
      a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
      a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
      a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2],
    ];
  }

  function axisAngle(axis, radians) {
    const s = Math.sin(radians / 2);
    return [axis[0] * s, axis[1] * s, axis[2] * s, Math.cos(radians / 2)];
  }

  function normalize(q) {
    const n = Math.hypot(q[0], q[1], q[2], q[3]);
    if (!(n > 0)) return [0, 0, 0, 1];
    return [q[0] / n, q[1] / n, q[2] / n, q[3] / n];
  }

  function rotate(q, v) {
    // v + 2w(u x v) + 2u x (u x v), u the vector part.
    const [x, y, z, w] = q;
    const tx = 2 * (y * v[2] - z * v[1]);
    const ty = 2 * (z * v[0] - x * v[2]);
    const tz = 2 * (x * v[1] - y * v[0]);
    return [
      v[0] + w * tx + (y * tz - z * ty),
      v[1] + w * ty + (z * tx - x * tz),
      v[2] + w * tz + (x * ty - y * tx),
    ];
  }

  // W3C deviceorientation (degrees, intrinsic Z-X'-Y'') to the device's
  // rotation in the earth frame (X east, Y north, Z up). A missing angle
  // (no sensor) counts as 0.
  function quatFromEuler(alpha, beta, gamma) {
    const qz = axisAngle([0, 0, 1], (alpha || 0) * DEG);
    const qx = axisAngle([1, 0, 0], (beta || 0) * DEG);
    const qy = axisAngle([0, 1, 0], (gamma || 0) * DEG);
    return mul(mul(qz, qx), qy);
  }

  // Held like a remote (screen up, top edge forward): earth and device
  // (x, y, z) become the runtime's (x, z, -y), forward being -z.
  function remap(q) {
    return [q[0], q[2], -q[1], q[3]];
  }

  // Heading of the controller's forward direction: the turn about +y that
  // brings -z to it. Pointing straight up or down the forward has no
  // heading, so the turn about y of the whole rotation stands in.
  function yawOf(q) {
    const f = rotate(q, [0, 0, -1]);
    if (Math.hypot(f[0], f[2]) > 1e-6) return Math.atan2(-f[0], -f[2]);
    return 2 * Math.atan2(q[1], q[3]);
  }

  function recenter(q, yaw0) {
    return mul(axisAngle([0, 1, 0], -yaw0), q);
  }

  // One hemisphere, so the same pose always reads the same.
  function canonical(q) {
    const n = normalize(q);
    return n[3] < 0 ? n.map((c) => -c) : n;
  }

  // Device angles to the controller's rotation in the runtime's space.
  function controllerQuat(alpha, beta, gamma, yaw0) {
    return canonical(recenter(remap(quatFromEuler(alpha, beta, gamma)), yaw0 || 0));
  }

  // The shortest turn taking unit vector a to unit vector b.
  function fromTo(a, b) {
    const d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    if (d < -0.999999) return [0, 1, 0, 0]; // opposite: half a turn about y
    const c = [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
    return normalize([c[0], c[1], c[2], 1 + d]);
  }

  // A part of a rotation, from identity (t = 0) to q (t = 1).
  function partial(q, t) {
    const c = canonical(q);
    const angle = 2 * Math.acos(Math.min(1, c[3]));
    const s = Math.hypot(c[0], c[1], c[2]);
    if (s < 1e-9) return [0, 0, 0, 1];
    return axisAngle([c[0] / s, c[1] / s, c[2] / s], angle * t);
  }

  const ARM = {
    shoulderX: 0.18,
    shoulderY: 0, // the user's offset from the usual shoulder height
    // Elbow below and slightly ahead of the shoulder, so the resting hand
    // sits near (±0.2, -0.2, -0.4).
    elbow: [0.02, -0.2, -0.05],
    elbowFollow: 0.3, // share of the pointing the upper arm takes
    forearm: 0.35,
    yMin: -1,
    yMax: 0.45,
  };

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  // Hand position (metres, runtime space, driver's raw frame) for a controller
  // rotation: the forearm points where the controller points; the elbow
  // swings with the pointing direction only, so rolling the phone leaves the
  // hand in place.
  function armModel(q, left, arm) {
    const a = arm || ARM;
    const side = left ? -1 : 1;
    const f = rotate(q, [0, 0, -1]);
    const swing = partial(fromTo([0, 0, -1], f), a.elbowFollow);
    const e = rotate(swing, [side * a.elbow[0], a.elbow[1], a.elbow[2]]);
    return [
      clamp(side * a.shoulderX + e[0] + a.forearm * f[0], -2, 2),
      clamp(a.shoulderY + e[1] + a.forearm * f[1], a.yMin, a.yMax),
      clamp(e[2] + a.forearm * f[2], -2, 2),
    ];
  }

  // The user's settings as the sheet shows them (centimetres, percent), with
  // their allowed ranges. Stored text is read value by value: what is missing
  // or of the wrong kind takes the default, a number out of range the nearest
  // allowed one.
  const SETTINGS = {
    forearmCm: { def: 35, min: 20, max: 50 },
    elbowFollowPct: { def: 30, min: 0, max: 100 },
    shoulderCm: { def: 0, min: -30, max: 30 },
    mirror: { def: false },
    tick: { def: true },
  };

  function readSettings(text) {
    let o = null;
    try { o = JSON.parse(text); } catch (e) { /* not ours */ }
    const out = {};
    for (const [k, d] of Object.entries(SETTINGS)) {
      const v = o && typeof o === 'object' ? o[k] : undefined;
      if (typeof d.def === 'boolean') out[k] = typeof v === 'boolean' ? v : d.def;
      else out[k] = typeof v === 'number' && Number.isFinite(v) ? clamp(Math.round(v), d.min, d.max) : d.def;
    }
    return out;
  }

  function armFor(settings) {
    return Object.assign({}, ARM, {
      forearm: settings.forearmCm / 100,
      elbowFollow: settings.elbowFollowPct / 100,
      shoulderY: settings.shoulderCm / 100,
    });
  }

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

  // "ok RATE UDP DRIVER" from the bridge (DRIVER 0: it knows the runtime
  // cannot load the driver; left out: it does not know); null for anything else.
  function parseReply(text) {
    const m = /^ok (\d+) ([01])(?: ([01]))?$/.exec(String(text).trim());
    return m ? { rate: Number(m[1]), udp: m[2] === '1', driver: m[3] === undefined ? null : m[3] === '1' } : null;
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

  // Trigger value for a finger that went down and then slid dy pixels
  // towards the bottom of the screen: down is fully pulled, sliding down
  // eases off over `travel` pixels, sliding back up pulls again.
  function triggerValue(dy, travel) {
    return clamp(1 - Math.max(0, dy) / travel, 0, 1);
  }

  // Stick from a finger's offset from where it went down; up is +y, and the
  // result stays within the unit circle.
  function stickValue(dx, dy, radius) {
    let x = dx / radius;
    let y = -dy / radius;
    const n = Math.hypot(x, y);
    if (n > 1) { x /= n; y /= n; }
    return [x, y];
  }

  return {
    mul, axisAngle, normalize, rotate, quatFromEuler, remap, yawOf, recenter, canonical,
    controllerQuat, fromTo, partial, armModel, ARM, SETTINGS, readSettings, armFor, formatMessage, formatIdle,
    parseReply, channelRequest, parseAnswer, answerSdp, triggerValue, stickValue,
  };
})();

if (typeof module !== 'undefined' && module.exports) module.exports = ZolvikMath;

if (typeof document !== 'undefined') {
  (() => {
    const M = ZolvikMath;
    const params = new URLSearchParams(location.search);
    const token = params.get('k') || '';
    const forcePost = params.get('transport') === 'post';
    const useChannel = params.get('channel') !== '0' && typeof RTCPeerConnection === 'function';
    const HEARTBEAT_MS = 250; // a still phone stays well inside the bridge's 2 s of silence
    const MIN_GAP_MS = 4; // at most 250 messages a second, under the bridge's 300
    const BUSY_RETRY_MS = 10; // a WebSocket behind on its sending is tried again this soon
    const WS_OPEN_TIMEOUT_MS = 3000;
    const WS_RETRY_MS = [250, 500, 1000]; // back-off while a WebSocket that worked is down
    const ANSWER_TIMEOUT_MS = 3000; // the bridge answers at least once a second while messages arrive
    const CHANNEL_OPEN_MS = 3000; // a data channel not open by then is given up, for now
    const CHANNEL_QUIET_MS = 1000; // an open channel the bridge stopped answering on (up to 5 times a second) is as good as closed
    const CHANNEL_RETRY_MS = [5000, 15000, 30000]; // after a channel failed or closed
    const TAP_MS = 250, TAP_SLOP_PX = 12, TAP_CLICK_MS = 150;
    const SETTINGS_KEY = 'zolvik.settings';

    // One session id per page load: the bridge's stand-in for a connection.
    const session = (() => {
      const abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
      const r = new Uint8Array(16);
      crypto.getRandomValues(r);
      return Array.from(r, (b) => abc[b % abc.length]).join('');
    })();
    let seq = 0; // the last message counter used, over every transport

    const state = {
      left: false,
      trigger: 0, triggerClick: false, grip: 0, menu: false, system: false,
      stickX: 0, stickY: 0, stickClick: false,
    };
    const orient = { alpha: 0, beta: 0, gamma: 0, seen: false };
    let yaw0 = 0;
    let running = false;

    const $ = (sel) => document.querySelector(sel);
    const statusEl = $('#status');
    const startBtn = $('[data-action="start"]');

    // ---- settings ----
    let settings = M.readSettings(null);
    try { settings = M.readSettings(localStorage.getItem(SETTINGS_KEY)); } catch (e) { /* no storage */ }
    let arm = M.armFor(settings);

    // ---- status line ----
    const status = { text: 'not started', rate: null, udp: null, driver: null, error: '' };
    function showStatus() {
      let line = status.text;
      const live = status.text === 'connected';
      if (live) line += ' · ' + carrierName();
      if (live && status.rate !== null) line += ' · ' + status.rate + ' updates/s';
      if (live && status.driver === false) line += ' · driver not registered: see the bridge\'s window';
      else if (live && status.udp === false) line += ' · runtime not running?';
      if (running && !orient.seen) line += ' · no motion sensor yet';
      if (status.error) line = status.error;
      statusEl.textContent = line;
      const warn = !!status.error || (live && (status.udp === false || status.driver === false));
      statusEl.classList.toggle('warn', warn);
      statusEl.classList.toggle('ok', live && !warn);
    }
    function setStatus(text) {
      status.text = text;
      if (text !== 'connected') status.rate = null;
      showStatus();
    }
    function onReply(text) {
      const r = M.parseReply(text);
      if (!r) return;
      status.rate = r.rate;
      status.udp = r.udp;
      status.driver = r.driver;
      status.error = '';
      setStatus('connected');
    }

    // ---- transports ----
    // Each has kind, send(build) (false when it cannot take a message now),
    // final(build) for last words, and close(). build(seq) makes the text at
    // the moment it goes out, so the counter follows the order of sending.
    const stamp = (build) => build(++seq);
    function wsUrl() {
      return 'wss://' + location.host + '/ws?k=' + encodeURIComponent(token);
    }
    function postUrl() {
      return '/u?k=' + encodeURIComponent(token) + '&s=' + session;
    }

    function openPost() {
      // One request in flight keeps the messages in order on one kept-alive
      // connection; a newer state replaces the one waiting behind it.
      let busy = false, waiting = null, closed = false;
      function go(text) {
        busy = true;
        const abort = new AbortController();
        const timer = setTimeout(() => abort.abort(), ANSWER_TIMEOUT_MS);
        fetch(postUrl(), { method: 'POST', body: text, headers: { 'Content-Type': 'text/plain' },
          cache: 'no-store', signal: abort.signal })
          .then((res) => res.text().then((body) => {
            if (closed) return;
            if (res.status === 200) onReply(body);
            else if (res.status === 403) { status.error = 'wrong address key: scan the code again'; showStatus(); }
            else if (res.status === 400) setStatus('message rejected by the bridge');
            else if (res.status !== 429) setStatus('the bridge answered ' + res.status); // 429: one dropped, go on
          }))
          .catch(() => { if (!closed) setStatus('not connected'); })
          .finally(() => {
            clearTimeout(timer);
            busy = false;
            if (waiting !== null && !closed) { const b = waiting; waiting = null; go(stamp(b)); }
          });
      }
      return {
        kind: 'post',
        ready: () => !closed,
        send(build) { if (!closed) { if (busy) waiting = build; else go(stamp(build)); } return true; },
        // Last words that survive the page going away; their counter puts
        // them after any request still on its way.
        final(build) {
          waiting = null; // older than these last words
          if (navigator.sendBeacon) {
            if (navigator.sendBeacon(postUrl(), new Blob([stamp(build)], { type: 'text/plain' }))) return;
            seq--; // refused: that number was never sent
          }
          this.send(build);
        },
        request(text) {
          fetch(postUrl(), { method: 'POST', body: text, headers: { 'Content-Type': 'text/plain' }, cache: 'no-store' })
            .then((res) => res.text()).then((body) => { if (!closed) channelAnswer(body); }, () => {});
        },
        close() { closed = true; waiting = null; },
      };
    }

    // on.opened(), on.failed() (never opened), on.lost() (closed after opening)
    function openWs(on) {
      let ws;
      try { ws = new WebSocket(wsUrl()); } catch (e) { return null; }
      let opened = false, ended = false, lastAnswer = 0;
      const end = (then) => {
        if (ended) return;
        ended = true;
        clearTimeout(openTimer);
        clearInterval(watch);
        try { ws.close(); } catch (e) { /* gone */ }
        if (then) then();
      };
      const openTimer = setTimeout(() => end(on.failed), WS_OPEN_TIMEOUT_MS);
      // An open socket the bridge no longer answers on (its PC asleep, the
      // network gone) is as good as closed.
      const watch = setInterval(() => {
        if (!sending() || channelCarries()) lastAnswer = performance.now(); // no messages here, no answers
        else if (opened && performance.now() - lastAnswer > ANSWER_TIMEOUT_MS) end(on.lost);
      }, 500);
      ws.onopen = () => {
        if (ended) return;
        opened = true;
        lastAnswer = performance.now();
        clearTimeout(openTimer);
        on.opened();
      };
      ws.onmessage = (ev) => {
        if (ended) return;
        lastAnswer = performance.now();
        if (String(ev.data).startsWith('rtc')) channelAnswer(ev.data);
        else onReply(ev.data);
      };
      ws.onerror = () => end(opened ? on.lost : on.failed);
      ws.onclose = () => end(opened ? on.lost : on.failed);
      return {
        kind: 'ws',
        ready: () => opened && !ended && ws.readyState === 1,
        send(build) {
          // Behind on its sending: skip rather than queue, every message carries the whole state.
          if (!opened || ended || ws.readyState !== 1 || ws.bufferedAmount >= 8192) return false;
          ws.send(stamp(build));
          return true;
        },
        final(build) { if (opened && !ended && ws.readyState === 1) ws.send(stamp(build)); },
        // The channel's signalling: the answer comes back as a message.
        request(text) { if (opened && !ended && ws.readyState === 1) ws.send(text); },
        close() { end(null); },
      };
    }

    // ---- the data channel: beside the WebSocket or POST, and carrying the
    // messages while it is open. Unordered and never resent, so a lost
    // message is replaced by the next rather than holding it back; the
    // bridge drops one older than what it already forwarded. ----
    let channel = null, channelTries = 0, channelTimer = null;
    // A channel closing carries nothing more: the connection takes over at once.
    const channelCarries = () => !!(channel && channel.ready());
    function carrier() { return channelCarries() ? channel : transport; }
    function carrierName() {
      const c = carrier();
      return !c ? '' : c.kind === 'channel' ? 'data channel' : c.kind === 'ws' ? 'WebSocket' : 'POST';
    }
    function showCarrier() {
      const c = carrier();
      document.body.dataset.transport = c ? c.kind : '';
      showStatus();
    }
    function closeChannel(retry) {
      clearTimeout(channelTimer);
      channelTimer = null;
      const c = channel;
      channel = null;
      if (c) c.close();
      showCarrier();
      if (retry && running && transport) {
        const delay = CHANNEL_RETRY_MS[Math.min(channelTries++, CHANNEL_RETRY_MS.length - 1)];
        channelTimer = setTimeout(() => { channelTimer = null; openChannel(transport); }, delay);
      }
      changed(true); // the state at once on the connection that carries on
    }
    function openChannel(base) {
      if (!useChannel || !running || channel || transport !== base) return;
      let pc, dc;
      try {
        pc = new RTCPeerConnection({ iceServers: [] });
        dc = pc.createDataChannel('zolvik', { negotiated: true, id: 0, ordered: false, maxRetransmits: 0 });
      } catch (e) { return; }
      let lastAnswer = 0, watch = null;
      const c = {
        kind: 'channel',
        open: false,
        ready: () => c.open && dc.readyState === 'open',
        send(build) {
          if (!c.ready() || dc.bufferedAmount >= 4096) return false;
          try { dc.send(stamp(build)); } catch (e) { return false; }
          return true;
        },
        answer(text) {
          const a = M.parseAnswer(text);
          const mid = (/^a=mid:(\S+)\r?$/m.exec(pc.localDescription ? pc.localDescription.sdp : '') || [])[1];
          if (!a || mid === undefined) { if (channel === c) closeChannel(true); return; }
          pc.setRemoteDescription({ type: 'answer', sdp: M.answerSdp(a, mid, location.hostname) })
            .catch(() => { if (channel === c) closeChannel(true); });
        },
        close() {
          c.open = false;
          clearInterval(watch);
          try { dc.close(); } catch (e) { /* gone */ }
          try { pc.close(); } catch (e) { /* gone */ }
        },
      };
      channel = c;
      channelTimer = setTimeout(() => { if (channel === c && !c.open) closeChannel(true); }, CHANNEL_OPEN_MS);
      dc.onopen = () => {
        if (channel !== c) return;
        clearTimeout(channelTimer);
        c.open = true;
        channelTries = 0;
        lastAnswer = performance.now();
        watch = setInterval(() => {
          if (!sending()) lastAnswer = performance.now();
          else if (performance.now() - lastAnswer > CHANNEL_QUIET_MS && channel === c) closeChannel(true);
        }, 100);
        showCarrier();
        changed(true);
      };
      dc.onmessage = (ev) => { if (channel === c) { lastAnswer = performance.now(); onReply(ev.data); } };
      dc.onclose = () => { if (channel === c) closeChannel(true); };
      pc.createOffer()
        .then((offer) => pc.setLocalDescription(offer).then(() => {
          const request = M.channelRequest(offer.sdp);
          if (channel !== c) return;
          if (!request) { closeChannel(false); return; }
          base.request(request);
        }))
        .catch(() => { if (channel === c) closeChannel(false); });
    }
    function channelAnswer(text) { if (channel) channel.answer(text); }

    // The WebSocket first. One that never opened means this browser (or
    // network) refuses it: POST from then on. One that opened once is tried
    // again whenever it is lost, since the bridge may only be restarting.
    let transport = null, wsWorked = false, retries = 0, retryTimer = null;
    function useTransport(t) {
      if (transport !== t && channel) closeChannel(false); // its session ends with its connection
      transport = t;
      showCarrier();
    }
    function connect(again) {
      clearTimeout(retryTimer);
      retryTimer = null;
      if (!again) setStatus('connecting');
      if (forcePost) { useTransport(openPost()); openChannel(transport); return; }
      const t = openWs({
        opened() {
          if (transport !== t) return;
          wsWorked = true;
          retries = 0;
          setStatus('connected');
          changed(true);
          openChannel(t);
        },
        failed() {
          if (transport !== t) return;
          if (wsWorked) { retryLater(); return; }
          useTransport(openPost());
          setStatus('connecting');
          changed(true);
          openChannel(transport);
        },
        lost() { if (transport === t) retryLater(); },
      });
      if (t) useTransport(t);
      else if (wsWorked) retryLater();
      else { useTransport(openPost()); changed(true); openChannel(transport); }
    }
    function retryLater() {
      useTransport(null);
      setStatus('reconnecting');
      const delay = WS_RETRY_MS[Math.min(retries++, WS_RETRY_MS.length - 1)];
      retryTimer = setTimeout(() => { retryTimer = null; if (running) connect(true); }, delay);
    }
    function disconnect(lastWords) {
      clearTimeout(retryTimer);
      retryTimer = null;
      clearTimeout(channelTimer);
      channelTimer = null;
      channelTries = 0;
      if (transport) {
        if (lastWords) transport.final(lastWords);
        transport.close();
      }
      useTransport(null);
    }

    // ---- sending: on every change, and a heartbeat when nothing changes ----
    let lastKey = '', lastSent = -Infinity, flushQueued = false, force = false, timer = null;
    function current() {
      const quat = M.controllerQuat(orient.alpha, orient.beta, orient.gamma, yaw0);
      return Object.assign({}, state, { quat, pos: M.armModel(quat, state.left, arm) });
    }
    const sending = () => running && document.visibilityState !== 'hidden';
    // Called wherever the state changes; every change made while one event is
    // handled goes out as one message, straight after the handler.
    function changed(now) {
      if (now) force = true;
      if (flushQueued || !sending()) return;
      flushQueued = true;
      queueMicrotask(flush);
    }
    function later(ms) {
      clearTimeout(timer);
      timer = setTimeout(() => { timer = null; flush(); }, ms);
    }
    function flush() {
      flushQueued = false;
      if (!sending()) { clearTimeout(timer); timer = null; return; }
      const s = current();
      const key = M.formatMessage(s, 0);
      const now = performance.now();
      if (key === lastKey && !force && now - lastSent < HEARTBEAT_MS) {
        later(lastSent + HEARTBEAT_MS - now);
        return;
      }
      if (now - lastSent < MIN_GAP_MS) { later(lastSent + MIN_GAP_MS - now); return; }
      const via = carrier();
      if (!via || !via.ready()) { later(HEARTBEAT_MS); return; } // sent when one opens
      if (!via.send((n) => M.formatMessage(s, n))) { later(BUSY_RETRY_MS); return; }
      force = false;
      lastKey = key;
      lastSent = now;
      later(HEARTBEAT_MS);
    }
    function quiet() {
      clearTimeout(timer);
      timer = null;
    }
    const idle = () => (n) => M.formatIdle(state.left, n);

    // ---- orientation ----
    window.addEventListener('deviceorientation', (ev) => {
      if (ev.alpha === null && ev.beta === null && ev.gamma === null) return;
      const a = ev.alpha || 0, b = ev.beta || 0, g = ev.gamma || 0;
      if (!orient.seen) { orient.seen = true; showStatus(); }
      if (a === orient.alpha && b === orient.beta && g === orient.gamma) return;
      orient.alpha = a;
      orient.beta = b;
      orient.gamma = g;
      changed();
    });

    function doRecenter() {
      yaw0 = M.yawOf(M.remap(M.quatFromEuler(orient.alpha, orient.beta, orient.gamma)));
      changed();
    }

    // ---- start / stop ----
    let wakeLock = null;
    function takeWakeLock() {
      if (!('wakeLock' in navigator)) return;
      navigator.wakeLock.request('screen').then((l) => { wakeLock = l; }, () => {});
    }
    async function start() {
      // Started from the tap: iPhone asks for motion access only from one.
      const asks = [];
      for (const E of [window.DeviceOrientationEvent, window.DeviceMotionEvent]) {
        if (E && typeof E.requestPermission === 'function') asks.push(E.requestPermission().catch(() => 'denied'));
      }
      const root = document.documentElement;
      try {
        const fs = root.requestFullscreen ? root.requestFullscreen({ navigationUI: 'hide' }) : null;
        if (fs && fs.then) fs.then(() => screen.orientation && screen.orientation.lock && screen.orientation.lock('portrait'))
          .catch(() => {});
      } catch (e) { /* no full screen here */ }
      takeWakeLock();
      const answers = await Promise.all(asks);
      if (answers.some((a) => a !== 'granted')) {
        status.error = 'motion access denied: allow it in the browser settings, then reload';
        showStatus();
      }
      running = true;
      document.body.classList.add('running');
      startBtn.textContent = 'Stop';
      connect();
      changed(true);
      showStatus();
    }
    function stop() {
      running = false;
      quiet();
      disconnect(idle());
      document.body.classList.remove('running');
      startBtn.textContent = 'Start';
      status.udp = null;
      status.driver = null;
      setStatus('stopped');
      if (wakeLock) { wakeLock.release().catch(() => {}); wakeLock = null; }
    }

    document.addEventListener('visibilitychange', () => {
      if (!running) return;
      if (document.visibilityState === 'hidden') {
        // Nothing stays held while the page is away.
        quiet();
        if (transport) transport.final(idle());
      } else {
        takeWakeLock();
        changed(true);
      }
    });
    window.addEventListener('pagehide', () => {
      if (running && transport) transport.final(idle());
    });

    // ---- controls ----
    const buzz = () => {
      if (settings.tick && navigator.vibrate) try { navigator.vibrate(8); } catch (e) { /* none */ }
    };

    // Pointer handling per control: each finger is captured by the control it
    // went down on, so several controls can be held at once.
    function track(el, { down, move, up }) {
      const fingers = new Map();
      el.addEventListener('pointerdown', (ev) => {
        ev.preventDefault();
        try { el.setPointerCapture(ev.pointerId); } catch (e) { /* already gone */ }
        const f = { x: ev.clientX, y: ev.clientY, t: performance.now() };
        fingers.set(ev.pointerId, f);
        el.classList.add('held');
        if (down) down(f, ev);
        changed();
      });
      el.addEventListener('pointermove', (ev) => {
        const f = fingers.get(ev.pointerId);
        if (f && move) { move(f, ev); changed(); }
      });
      const end = (ev) => {
        const f = fingers.get(ev.pointerId);
        if (!f) return;
        fingers.delete(ev.pointerId);
        if (!fingers.size) el.classList.remove('held');
        if (up) up(f, ev, fingers.size);
        changed();
      };
      el.addEventListener('pointerup', end);
      el.addEventListener('pointercancel', end);
      el.addEventListener('contextmenu', (ev) => ev.preventDefault());
    }

    function hold(name, on, off) {
      const el = $('[data-control="' + name + '"]');
      track(el, { down: () => { on(); buzz(); }, up: (f, ev, left) => { if (!left) off(); } });
    }

    const triggerEl = $('[data-control="trigger"]');
    const triggerFill = triggerEl.querySelector('.fill');
    function setTrigger(v) {
      state.trigger = v;
      state.triggerClick = v >= 1;
      if (triggerFill) triggerFill.style.transform = 'scaleY(' + v + ')';
    }
    track(triggerEl, {
      down: () => { setTrigger(1); buzz(); },
      move: (f, ev) => setTrigger(M.triggerValue(ev.clientY - f.y, Math.max(60, triggerEl.clientHeight * 0.8))),
      up: (f, ev, left) => { if (!left) setTrigger(0); },
    });

    hold('grip', () => { state.grip = 1; }, () => { state.grip = 0; });
    hold('menu', () => { state.menu = true; }, () => { state.menu = false; });
    hold('system', () => { state.system = true; }, () => { state.system = false; });
    hold('stick-click', () => { state.stickClick = true; }, () => { state.stickClick = false; });

    const stickEl = $('[data-control="stick"]');
    const knob = stickEl.querySelector('.knob');
    function setStick(x, y) {
      state.stickX = x;
      state.stickY = y;
      if (knob) knob.style.transform = 'translate(' + (x * 35) + '%, ' + (-y * 35) + '%)';
    }
    let tapTimer = null;
    track(stickEl, {
      down: (f) => { f.moved = 0; },
      move: (f, ev) => {
        const dx = ev.clientX - f.x, dy = ev.clientY - f.y;
        f.moved = Math.max(f.moved, Math.hypot(dx, dy));
        const [x, y] = M.stickValue(dx, dy, Math.max(40, stickEl.clientWidth * 0.35));
        setStick(x, y);
      },
      up: (f) => {
        setStick(0, 0);
        if (performance.now() - f.t < TAP_MS && f.moved < TAP_SLOP_PX) {
          // A tap clicks the stick for a moment, long enough to be seen.
          state.stickClick = true;
          buzz();
          clearTimeout(tapTimer);
          tapTimer = setTimeout(() => { state.stickClick = false; changed(); }, TAP_CLICK_MS);
        }
      },
    });

    function setHand(left) {
      if (state.left === left) return;
      // The bridge releases the old hand when the session switches.
      state.left = left;
      document.querySelectorAll('[data-action="left"], [data-action="right"]').forEach((b) => {
        b.setAttribute('aria-pressed', String((b.dataset.action === 'left') === left));
      });
      document.body.dataset.hand = left ? 'left' : 'right';
      changed();
    }

    // ---- the settings sheet ----
    const sheet = $('#settings');
    const gear = $('[data-action="settings"]');
    function showSettings() {
      for (const input of sheet.querySelectorAll('[name]')) {
        const v = settings[input.name];
        if (input.type === 'checkbox') input.checked = v;
        else input.value = String(v);
        const out = sheet.querySelector('output[for="' + input.id + '"]');
        if (out) out.textContent = v + (input.dataset.unit || '');
      }
      document.body.classList.toggle('mirror', settings.mirror);
    }
    function applySettings(next) {
      settings = M.readSettings(JSON.stringify(next));
      arm = M.armFor(settings);
      try { localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings)); } catch (e) { /* kept for this load */ }
      showSettings();
      changed();
    }
    sheet.addEventListener('input', (ev) => {
      const input = ev.target;
      if (!input.name) return;
      applySettings(Object.assign({}, settings,
        { [input.name]: input.type === 'checkbox' ? input.checked : Number(input.value) }));
    });
    function openSheet(open) {
      sheet.hidden = !open;
      gear.setAttribute('aria-expanded', String(open));
    }

    function onTap(action, fn) {
      $('[data-action="' + action + '"]').addEventListener('click', fn);
    }
    onTap('start', () => { if (running) stop(); else start(); });
    onTap('left', () => setHand(true));
    onTap('right', () => setHand(false));
    onTap('recenter', () => { doRecenter(); buzz(); });
    onTap('settings', () => openSheet(sheet.hidden));
    onTap('settings-done', () => openSheet(false));
    onTap('settings-reset', () => applySettings(M.readSettings(null)));

    showSettings();
    if (!token) status.error = 'no address key in the link: open the address the bridge prints';
    showStatus();
  })();
}
