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
  function armModel(q, left) {
    const side = left ? -1 : 1;
    const f = rotate(q, [0, 0, -1]);
    const swing = partial(fromTo([0, 0, -1], f), ARM.elbowFollow);
    const e = rotate(swing, [side * ARM.elbow[0], ARM.elbow[1], ARM.elbow[2]]);
    return [
      clamp(side * ARM.shoulderX + e[0] + ARM.forearm * f[0], -2, 2),
      clamp(e[1] + ARM.forearm * f[1], ARM.yMin, ARM.yMax),
      clamp(e[2] + ARM.forearm * f[2], -2, 2),
    ];
  }

  // toFixed(4) with no negative zero, within [lo, hi].
  function num(v, lo, hi) {
    const t = clamp(Number.isFinite(v) ? v : 0, lo, hi).toFixed(4);
    return t === '-0.0000' ? '0.0000' : t;
  }

  const flag = (b) => (b ? '1' : '0');

  // z1 HAND TRIGGER TCLICK GRIP MENU SYSTEM SX SY SCLICK QX QY QZ QW PX PY PZ
  function formatMessage(s) {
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
    ].join(' ');
  }

  function formatIdle(left) {
    return 'z1 ' + (left ? 'L' : 'R') + ' idle';
  }

  // "ok RATE UDP" from the bridge; null for anything else.
  function parseReply(text) {
    const m = /^ok (\d+) ([01])$/.exec(String(text).trim());
    return m ? { rate: Number(m[1]), udp: m[2] === '1' } : null;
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
    controllerQuat, fromTo, partial, armModel, ARM, formatMessage, formatIdle, parseReply,
    triggerValue, stickValue,
  };
})();

if (typeof module !== 'undefined' && module.exports) module.exports = ZolvikMath;

if (typeof document !== 'undefined') {
  (() => {
    const M = ZolvikMath;
    const params = new URLSearchParams(location.search);
    const token = params.get('k') || '';
    const forcePost = params.get('transport') === 'post';
    const RATE_HZ = 60;
    const WS_OPEN_TIMEOUT_MS = 3000;
    const TAP_MS = 250, TAP_SLOP_PX = 12, TAP_CLICK_MS = 150;

    // One session id per page load: the bridge's stand-in for a connection.
    const session = (() => {
      const abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
      const r = new Uint8Array(16);
      crypto.getRandomValues(r);
      return Array.from(r, (b) => abc[b % abc.length]).join('');
    })();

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

    // ---- status line ----
    const status = { text: 'not started', rate: null, udp: null, error: '' };
    function showStatus() {
      let line = status.text;
      if (status.rate !== null) line += ' · ' + status.rate + ' updates/s';
      if (status.udp === false) line += ' · runtime not running?';
      if (running && !orient.seen) line += ' · no motion sensor yet';
      if (status.error) line = status.error;
      statusEl.textContent = line;
      statusEl.classList.toggle('warn', status.udp === false || !!status.error);
      statusEl.classList.toggle('ok', status.text === 'connected' && status.udp !== false && !status.error);
    }
    function onReply(text) {
      const r = M.parseReply(text);
      if (!r) return;
      status.text = 'connected';
      status.rate = r.rate;
      status.udp = r.udp;
      status.error = '';
      showStatus();
    }

    // ---- transports ----
    // Each has send(text), close(), and reports through onReply/onDown.
    function wsUrl() {
      return 'wss://' + location.host + '/ws?k=' + encodeURIComponent(token);
    }
    function postUrl() {
      return '/u?k=' + encodeURIComponent(token) + '&s=' + session;
    }

    function openPost() {
      // One request in flight keeps the messages in order on one kept-alive
      // connection; a tick that finds it busy replaces the queued message.
      let busy = false, queued = null, closed = false;
      function go(text) {
        busy = true;
        fetch(postUrl(), { method: 'POST', body: text, headers: { 'Content-Type': 'text/plain' }, cache: 'no-store' })
          .then((res) => res.text().then((body) => {
            if (res.status === 200) onReply(body);
            else if (res.status === 403) { status.error = 'wrong address key: scan the code again'; showStatus(); }
            else if (res.status === 400) { status.text = 'message rejected by the bridge'; showStatus(); }
          }))
          .catch(() => { status.text = 'not connected'; status.rate = null; showStatus(); })
          .finally(() => {
            busy = false;
            if (queued !== null && !closed) { const t = queued; queued = null; go(t); }
          });
      }
      return {
        kind: 'post',
        send(text) { if (closed) return; if (busy) queued = text; else go(text); },
        // Last words that survive the page going away.
        final(text) {
          queued = null; // older than these last words
          if (navigator.sendBeacon && navigator.sendBeacon(postUrl(), new Blob([text], { type: 'text/plain' }))) return;
          this.send(text);
        },
        close() { closed = true; queued = null; },
      };
    }

    function openWs(onFail) {
      let ws;
      try { ws = new WebSocket(wsUrl()); } catch (e) { onFail(); return null; }
      let opened = false, failed = false;
      const fail = () => { if (!failed && !opened) { failed = true; try { ws.close(); } catch (e) { /* gone */ } onFail(); } };
      const timer = setTimeout(fail, WS_OPEN_TIMEOUT_MS);
      const t = {
        kind: 'ws',
        send(text) { if (opened && ws.readyState === 1 && ws.bufferedAmount < 8192) ws.send(text); },
        final(text) { if (opened && ws.readyState === 1) ws.send(text); },
        close() { clearTimeout(timer); failed = true; try { ws.close(); } catch (e) { /* gone */ } },
      };
      ws.onopen = () => { if (failed) return; opened = true; clearTimeout(timer); status.text = 'connected'; showStatus(); };
      ws.onmessage = (ev) => onReply(ev.data);
      ws.onerror = () => fail();
      ws.onclose = () => {
        clearTimeout(timer);
        if (!opened) { fail(); return; }
        if (failed) return;
        failed = true;
        // Lost after working: try the WebSocket again shortly.
        status.text = 'reconnecting'; status.rate = null; showStatus();
        if (transport === t) { transport = null; setTimeout(() => { if (running && !transport) connect(); }, 1000); }
      };
      return t;
    }

    let transport = null;
    function useTransport(t) {
      transport = t;
      document.body.dataset.transport = t ? t.kind : '';
    }
    function connect() {
      if (forcePost) { useTransport(openPost()); return; }
      status.text = 'connecting'; showStatus();
      const ws = openWs(() => {
        // Never opened: this browser (or network) refuses it; POST instead.
        if (transport && transport.kind === 'ws' && running) useTransport(openPost());
      });
      if (ws) useTransport(ws); else useTransport(openPost());
    }

    // ---- sending loop: steady rate, changed or not ----
    let nextTick = 0, tickTimer = null;
    function message() {
      const quat = M.controllerQuat(orient.alpha, orient.beta, orient.gamma, yaw0);
      return M.formatMessage(Object.assign({}, state, { quat, pos: M.armModel(quat, state.left) }));
    }
    function tick() {
      tickTimer = null;
      if (!running) return;
      if (transport) transport.send(message());
      const now = performance.now();
      nextTick = Math.max(nextTick + 1000 / RATE_HZ, now);
      tickTimer = setTimeout(tick, nextTick - now);
    }
    function startLoop() {
      if (tickTimer !== null) return;
      nextTick = performance.now();
      tick();
    }
    function stopLoop() {
      if (tickTimer !== null) clearTimeout(tickTimer);
      tickTimer = null;
    }

    // ---- orientation ----
    window.addEventListener('deviceorientation', (ev) => {
      if (ev.alpha === null && ev.beta === null && ev.gamma === null) return;
      orient.alpha = ev.alpha || 0;
      orient.beta = ev.beta || 0;
      orient.gamma = ev.gamma || 0;
      if (!orient.seen) { orient.seen = true; showStatus(); }
    });

    function doRecenter() {
      yaw0 = M.yawOf(M.remap(M.quatFromEuler(orient.alpha, orient.beta, orient.gamma)));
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
      startLoop();
      showStatus();
    }
    function stop() {
      running = false;
      stopLoop();
      if (transport) { transport.final(M.formatIdle(state.left)); transport.close(); }
      useTransport(null);
      document.body.classList.remove('running');
      startBtn.textContent = 'Start';
      status.text = 'stopped'; status.rate = null; status.udp = null;
      showStatus();
      if (wakeLock) { wakeLock.release().catch(() => {}); wakeLock = null; }
    }

    document.addEventListener('visibilitychange', () => {
      if (!running) return;
      if (document.visibilityState === 'hidden') {
        // Nothing stays held while the page is away.
        stopLoop();
        if (transport) transport.final(M.formatIdle(state.left));
      } else {
        takeWakeLock();
        startLoop();
      }
    });
    window.addEventListener('pagehide', () => {
      if (running && transport) transport.final(M.formatIdle(state.left));
    });

    // ---- controls ----
    const buzz = () => { if (navigator.vibrate) try { navigator.vibrate(8); } catch (e) { /* none */ } };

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
      });
      el.addEventListener('pointermove', (ev) => {
        const f = fingers.get(ev.pointerId);
        if (f && move) move(f, ev);
      });
      const end = (ev) => {
        const f = fingers.get(ev.pointerId);
        if (!f) return;
        fingers.delete(ev.pointerId);
        if (!fingers.size) el.classList.remove('held');
        if (up) up(f, ev, fingers.size);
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
          tapTimer = setTimeout(() => { state.stickClick = false; }, TAP_CLICK_MS);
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
    }

    function onTap(action, fn) {
      $('[data-action="' + action + '"]').addEventListener('click', fn);
    }
    onTap('start', () => { if (running) stop(); else start(); });
    onTap('left', () => setHand(true));
    onTap('right', () => setHand(false));
    onTap('recenter', () => { doRecenter(); buzz(); });

    if (!token) status.error = 'no address key in the link: open the address the bridge prints';
    showStatus();
  })();
}
