// The phone's page: turns the phone's orientation and touches into the
// bridge's messages (math.js, protocol.js) over its transports
// (transports.js).
'use strict';

(() => {
  const M = ZolvikMath, P = ZolvikProtocol, T = ZolvikTransports, S = ZolvikSteps;
  const params = new URLSearchParams(location.search);
  const token = params.get('k') || '';
  const forcePost = params.get('transport') === 'post';
  const useChannel = params.get('channel') !== '0' && typeof RTCPeerConnection === 'function';
  const HEARTBEAT_MS = 250; // a still phone stays well inside the bridge's 2 s of silence
  const MIN_GAP_MS = 4; // at most 250 messages a second, under the bridge's 300
  const BUSY_RETRY_MS = 10; // a WebSocket behind on its sending is tried again this soon
  const WS_RETRY_MS = [250, 500, 1000]; // back-off while a WebSocket that worked is down
  const CHANNEL_OPEN_MS = 3000; // a data channel not open by then is given up, for now
  const TAP_MS = 250, TAP_SLOP_PX = 12, TAP_CLICK_MS = 150;
  const SETTINGS_KEY = 'zolvik.settings';

  // One session id per page load: the bridge's stand-in for a connection.
  const session = (() => {
    const abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
    const r = new Uint8Array(16);
    crypto.getRandomValues(r);
    return Array.from(r, (b) => abc[b % abc.length]).join('');
  })();

  // ---- what the PC page is told of this page (steps.js) ----
  const NO_MOTION_MS = 3000; // after Start, no reading by then: no motion sensor
  const steps = S.reporter(() => '/h?k=' + encodeURIComponent(token) + '&s=' + session, !!token);
  let noMotionTimer = null;
  function stepsStarted(on) {
    clearTimeout(noMotionTimer);
    steps.set({ stage: on ? 'started' : 'open' });
    if (!on) return;
    noMotionTimer = setTimeout(() => {
      if (!orient.seen && steps.get('motion') === 'wait') steps.set({ motion: 'none' });
    }, NO_MOTION_MS);
  }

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

  // ---- prediction: the rotation sent is where the phone will be a moment
  // on (math.js). predict=N in the address sets the horizon for this page
  // alone, until the sheet's slider is moved. ----
  let predictUrl = params.has('predict') ? M.readSettings(JSON.stringify({ predictMs: Number(params.get('predict')) })).predictMs : null;
  let readings = null, step = null, horizonMs = null, horizonAt = 0, settleTimer = null;
  const horizonSetting = () => (predictUrl !== null ? predictUrl : settings.predictMs);
  // The horizon in use, eased towards the setting so that a change moves nothing at once.
  function horizon() {
    const now = performance.now();
    horizonMs = horizonMs === null ? horizonSetting() : M.easeHorizon(horizonMs, horizonSetting(), now - horizonAt);
    horizonAt = now;
    return horizonMs;
  }
  function predicted() {
    if (!readings) return M.quatFromEuler(orient.alpha, orient.beta, orient.gamma);
    step = M.predictStep(step, readings, horizon());
    return step.q;
  }
  function addReading(q) {
    readings = M.predictorAdd(readings, q, performance.now());
    clearTimeout(settleTimer);
    settleTimer = setTimeout(settle, M.PREDICT.stillMs);
  }
  // No reading for a while: the phone stands still (an engine may fire only
  // on a change), so the same reading again until the prediction has
  // settled on it, its lead too.
  function settle() {
    settleTimer = null;
    const last = readings && readings[readings.length - 1];
    if (!last || (readings.every((r) => r.q === last.q) && !(step && step.t === last.t && Math.hypot(...step.lead) > 0))) return;
    readings = M.predictorAdd(readings, null, performance.now(), true);
    changed();
    settleTimer = setTimeout(settle, 1000 / 60);
  }

  // ---- status line ----
  const status = { text: 'not started', rate: null, udp: null, driver: null, error: '' };
  function showStatus() {
    let line = status.text;
    const live = status.text === 'connected';
    if (live) line += ' · ' + carrierName();
    if (live && status.rate !== null) line += ' · ' + status.rate + ' updates/s';
    if (live && roundTrip !== null) line += ' · ' + Math.round(roundTrip) + ' ms round trip';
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
  // A new token on the PC: nothing this page sends is taken again.
  let tokenGone = false;
  function onTokenGone() {
    tokenGone = true;
    status.error = 'the token was changed on the PC: open this page again from the new code';
    if (running) stop(null, 'stopped'); else showStatus();
  }
  function onReply(text) {
    if (P.isTokenGone(text)) { onTokenGone(); return; }
    if (onEcho(text)) return;
    if (P.isBye(text)) { if (running) stop(null, 'disconnected from the PC: tap Start to connect again'); return; }
    const r = P.parseReply(text);
    if (!r) return;
    status.rate = r.rate;
    status.udp = r.udp;
    status.driver = r.driver;
    status.error = '';
    setStatus('connected');
  }

  // ---- transports ----
  const count = T.counter();
  const postUrl = () => '/u?k=' + encodeURIComponent(token) + '&s=' + session;
  const wsUrl = () => 'wss://' + location.host + '/ws?k=' + encodeURIComponent(token) + '&s=' + session;
  function openPost() {
    return T.openPost({
      url: postUrl, count, onReply, onAnswer: channelAnswer,
      onStatus(code, body) {
        if (code === 403 && P.isTokenGone(body)) onTokenGone();
        else if (code === 403) { status.error = 'wrong address key: scan the code again'; showStatus(); }
        else if (code === 400) setStatus('message rejected by the bridge');
        else if (code !== 429) setStatus('the bridge answered ' + code); // 429: one dropped, go on
      },
      onFailed() { setStatus('not connected'); },
    });
  }
  function openWs(on) {
    return T.openWs({ url: wsUrl, count, onReply, onAnswer: channelAnswer,
      unanswered: () => !sending() || channelCarries() }, on); // no messages here, no answers
  }

  // ---- the data channel: beside the WebSocket or POST, and carrying the
  // messages while it is open. ----
  let channel = null, channelSchedule = T.channelSchedule(), channelTimer = null; // its tries: transports.js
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
    if (c) {
      const ended = performance.now();
      channelSchedule = T.channelEnded(channelSchedule, { started: c.started, opened: c.opened, ended });
      c.close();
    }
    showCarrier();
    if (retry && running && transport) {
      const next = T.nextChannelTry(channelSchedule);
      channelSchedule = next.schedule;
      channelTimer = setTimeout(() => { channelTimer = null; openChannel(transport); }, next.delay);
    }
    changed(true); // the state at once on the connection that carries on
  }
  function openChannel(base) {
    if (!useChannel || !running || channel || transport !== base) return;
    const c = T.openChannel({
      count, host: location.hostname, onReply,
      unanswered: () => !sending(),
      onRequest: (text) => base.request(text),
      onOpen() {
        clearTimeout(channelTimer);
        showCarrier();
        changed(true);
      },
      onGone(retry) { if (channel === c) closeChannel(retry); },
    });
    if (!c) return;
    channel = c;
    channelTimer = setTimeout(() => { if (channel === c && !c.open) closeChannel(true); }, CHANNEL_OPEN_MS);
  }

  function channelAnswer(text) { if (!onEcho(text) && channel) channel.answer(text); }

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
        steps.set({ link: 'ws-refused' });
        useTransport(openPost());
        setStatus('connecting');
        changed(true);
        openChannel(transport);
      },
      lost() { if (transport === t) retryLater(); },
    });
    if (t) useTransport(t);
    else if (wsWorked) retryLater();
    else { steps.set({ link: 'ws-refused' }); useTransport(openPost()); changed(true); openChannel(transport); }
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
    if (transport) {
      if (lastWords) transport.final(lastWords);
      transport.close();
    }
    useTransport(null);
  }

  // ---- sending: on every change, and a heartbeat when nothing changes ----
  let lastKey = '', lastSent = -Infinity, flushQueued = false, force = false, timer = null;
  function current() {
    const quat = M.controllerFromDevice(predicted(), yaw0);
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
    const key = P.formatMessage(s, 0);
    const now = performance.now();
    if (key === lastKey && !force && now - lastSent < HEARTBEAT_MS) {
      later(lastSent + HEARTBEAT_MS - now);
      return;
    }
    if (now - lastSent < MIN_GAP_MS) { later(lastSent + MIN_GAP_MS - now); return; }
    const via = carrier();
    if (!via || !via.ready()) { later(HEARTBEAT_MS); return; } // sent when one opens
    if (!via.send((n) => P.formatMessage(s, n))) { later(BUSY_RETRY_MS); return; }
    force = false;
    lastKey = key;
    lastSent = now;
    later(HEARTBEAT_MS);
  }
  function quiet() {
    clearTimeout(timer);
    timer = null;
  }
  const idle = () => (n) => P.formatIdle(state.left, n);

  // ---- the round trip: an echo now and then over the transport in use,
  // carrying the last one measured and the prediction, for the PC page ----
  const ECHO_MS = 2000;
  let echoId = 0, echoOut = null, roundTrip = null, echoTimer = null;
  function echoLater(ms) {
    clearTimeout(echoTimer);
    echoTimer = running ? setTimeout(sendEcho, ms) : null;
  }
  function sendEcho() {
    echoLater(ECHO_MS);
    const via = carrier();
    if (!sending() || !via || !via.ready()) return;
    echoOut = { id: ++echoId, at: performance.now() };
    via.request(P.formatEcho(echoId, roundTrip, horizonSetting()));
  }
  function onEcho(text) {
    const id = P.parseEcho(text);
    if (id === null) return false;
    if (echoOut && id === echoOut.id) {
      roundTrip = performance.now() - echoOut.at;
      echoOut = null;
      showStatus();
    }
    return true;
  }

  // ---- orientation ----
  window.addEventListener('deviceorientation', (ev) => {
    if (ev.alpha === null && ev.beta === null && ev.gamma === null) return;
    const a = ev.alpha || 0, b = ev.beta || 0, g = ev.gamma || 0;
    if (!orient.seen) { orient.seen = true; showStatus(); steps.set({ motion: 'ok' }); }
    const same = a === orient.alpha && b === orient.beta && g === orient.gamma;
    addReading(same && readings ? readings[readings.length - 1].q : M.quatFromEuler(a, b, g));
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
    if (tokenGone) { showStatus(); return; }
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
      steps.set({ motion: 'refused' });
    }
    running = true;
    document.body.classList.add('running');
    startBtn.textContent = 'Stop';
    connect();
    changed(true);
    echoLater(500);
    showStatus();
    stepsStarted(true);
  }
  // lastWords: what the bridge is told, if anything; why: the status line.
  function stop(lastWords, why) {
    running = false;
    quiet();
    echoLater(0);
    roundTrip = null;
    disconnect(lastWords);
    document.body.classList.remove('running');
    startBtn.textContent = 'Start';
    status.udp = null;
    status.driver = null;
    setStatus(why);
    stepsStarted(false);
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
      const v = input.name === 'predictMs' ? horizonSetting() : settings[input.name];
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
    if (input.name === 'predictMs') predictUrl = null; // the user's choice now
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
  onTap('start', () => { if (running) stop(idle(), 'stopped'); else start(); });
  onTap('left', () => setHand(true));
  onTap('right', () => setHand(false));
  onTap('recenter', () => { doRecenter(); buzz(); });
  onTap('settings', () => openSheet(sheet.hidden));
  onTap('settings-done', () => openSheet(false));
  onTap('settings-reset', () => { predictUrl = null; applySettings(M.readSettings(null)); });

  showSettings();
  if (!token) status.error = 'no address key in the link: open the address the bridge prints';
  showStatus();
})();
