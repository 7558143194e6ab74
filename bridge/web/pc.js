// The PC page: pairing, the phones, the 3D view, the driver and what went
// wrong, pushed by the bridge (server-sent events). Every address here is
// relative: the page's own path holds its key.
'use strict';

(() => {
  const $ = (sel) => document.querySelector(sel);
  const el = (tag, props, children) => {
    const e = document.createElement(tag);
    Object.assign(e, props || {});
    for (const c of children || []) e.append(c);
    return e;
  };

  const view = ZolvikView.create($('#view'), THREE);
  window.zolvikView = view;
  if (!view.drawn) $('#view-note').textContent = 'This browser cannot draw 3D (no WebGL): the phones list still shows every update.';

  // ---- pairing ----
  let pairingVersion = 0;
  let firstAddress = '';
  function showPairing(p) {
    pairingVersion = p.version;
    $('#fingerprint').textContent = p.fingerprint;
    document.querySelectorAll('.port').forEach((s) => { s.textContent = String(p.port); });
    const codes = $('#codes');
    codes.textContent = '';
    shownFirewall.clear();
    firstAddress = p.addresses.length ? p.addresses[0].url : '';
    $('#try-address').textContent = firstAddress || 'no network address: is this PC on a network?';
    if (!p.addresses.length) codes.append(el('p', { className: 'hint', textContent: 'This PC has no network address: connect it to the Wi-Fi.' }));
    for (const a of p.addresses) {
      const qr = el('div', { className: 'qr' });
      qr.innerHTML = a.svg; // the bridge's own SVG, made from the address
      const copy = el('button', { type: 'button', textContent: 'Copy' });
      copy.addEventListener('click', () => {
        const done = () => { copy.textContent = 'Copied'; setTimeout(() => { copy.textContent = 'Copy'; }, 1500); };
        if (navigator.clipboard) navigator.clipboard.writeText(a.url).then(done, () => {});
      });
      const card = el('div', { className: 'code' + (a.unlikely ? ' unlikely' : '') }, [
        qr,
        el('div', { className: 'address' }, [el('code', { textContent: a.url }), copy]),
        el('div', { className: 'hint', textContent: a.address + ' · ' + a.adapter }),
      ]);
      card.dataset.address = a.address;
      if (a.unlikely) card.append(el('div', { className: 'tag', textContent: 'a virtual machine, container or VPN adapter: a phone can rarely reach it' }));
      codes.append(card);
    }
  }
  // ---- the firewall, beside each code ----
  const shownFirewall = new Map(); // address → what its card shows, redrawn only when that changes
  function allowFirewall(address, button, out) {
    button.disabled = true;
    out.hidden = false;
    out.classList.remove('bad');
    out.textContent = 'Windows asks for the administrator\'s consent…';
    fetch('act/allow-firewall', { method: 'POST', body: address, headers: { 'Content-Type': 'text/plain' }, cache: 'no-store' })
      .then((r) => r.json())
      .then((j) => { out.textContent = (j.lines || []).join('\n'); out.classList.toggle('bad', !j.ok); },
        () => { out.textContent = 'the bridge did not answer'; out.classList.add('bad'); })
      .then(() => { button.disabled = false; });
  }
  function showFirewall(list) {
    for (const f of list || []) {
      const card = Array.from(document.querySelectorAll('#codes .code')).find((c) => c.dataset.address === f.address);
      if (!card) continue;
      const text = JSON.stringify(f);
      if (shownFirewall.get(f.address) === text) continue;
      shownFirewall.set(f.address, text);
      let box = card.querySelector('.firewall');
      if (!box) {
        box = el('div', { className: 'firewall' });
        card.append(box, el('pre', { className: 'result firewall-result', hidden: true }));
      }
      box.textContent = '';
      box.dataset.state = f.state;
      if (f.state === 'quiet') continue;
      const where = f.category ? 'Firewall, ' + f.category + ' network' + (f.network ? ' “' + f.network + '”' : '') : 'Firewall';
      box.append(el('div', { className: 'what', textContent: where + ': ' + f.what }));
      if (f.ways.length) {
        box.append(el('ul', {}, f.ways.map((w) => el('li', { textContent: w }))));
      }
      if (f.canAllow) {
        const button = el('button', { type: 'button', className: 'allow-firewall', textContent: 'Allow phones through the firewall' });
        button.addEventListener('click', () => allowFirewall(f.address, button, card.querySelector('.firewall-result')));
        box.append(el('p', {}, [button]));
      }
    }
  }

  function loadPairing() {
    fetch('pairing', { cache: 'no-store' }).then((r) => r.json()).then(showPairing, () => {});
  }

  // ---- phones ----
  const HANDS = { right: 'Right', left: 'Left', '': 'no hand yet' };
  const TRANSPORTS = { channel: 'data channel', websocket: 'WebSocket', post: 'POST' };
  function gapsChart(gaps) {
    const c = el('canvas', { className: 'gaps', width: 300, height: 40 });
    const g = c.getContext('2d');
    if (!g || !gaps.length) return c;
    const max = Math.max(50, ...gaps);
    const w = c.width / Math.max(gaps.length, 60);
    gaps.forEach((v, i) => {
      g.fillStyle = v > 100 ? '#ef5f5f' : v > 40 ? '#f0a53a' : '#4cc38a';
      const h = Math.max(1, (v / max) * c.height);
      g.fillRect(i * w, c.height - h, Math.max(1, w - 1), h);
    });
    return c;
  }
  function inputs(s) {
    const lit = (name, on) => el('span', { className: 'in' + (on ? ' lit' : ''), textContent: name });
    const bar = (v) => { const b = el('span', { className: 'bar' }, [el('span')]); b.firstChild.style.width = (v * 100) + '%'; return b; };
    const stick = el('span', { className: 'stick' + (s.stickClick ? ' lit' : '') }, [el('span')]);
    stick.firstChild.style.transform = 'translate(' + (s.stick[0] * 12) + 'px, ' + (-s.stick[1] * 12) + 'px)';
    stick.title = 'stick ' + s.stick[0].toFixed(2) + ', ' + s.stick[1].toFixed(2);
    const box = el('div', { className: 'inputs' }, [
      lit('Trigger', s.triggerClick), bar(s.trigger), lit('Grip', s.grip > 0.45), lit('Menu', s.menu),
      lit('System', s.system), stick,
    ]);
    box.dataset.trigger = String(s.trigger);
    box.dataset.grip = String(s.grip);
    box.dataset.menu = String(s.menu);
    box.dataset.system = String(s.system);
    box.dataset.stickClick = String(s.stickClick);
    return box;
  }
  // What its page measured and uses: the round trip and the prediction.
  function delayText(p) {
    const rtt = p.roundTripMs >= 0 ? p.roundTripMs + ' ms round trip' : 'round trip not measured yet';
    const predict = p.predictMs > 0 ? 'prediction ' + p.predictMs + ' ms' : p.predictMs === 0 ? 'no prediction' : '';
    return predict ? rtt + ' · ' + predict : rtt;
  }
  function showPhones(phones) {
    const list = $('#phones');
    list.textContent = '';
    $('#no-phones').hidden = phones.length > 0;
    for (const p of phones) {
      const off = el('button', { type: 'button', textContent: 'Disconnect' });
      off.addEventListener('click', () => { off.disabled = true; act('disconnect', p.id); });
      const since = p.since < 0 ? 'nothing sent yet' : p.since < 1 ? 'just now' : p.since.toFixed(1) + ' s ago';
      const li = el('li', { className: 'phone' }, [
        el('div', { className: 'top' }, [
          el('span', { className: 'hand', textContent: HANDS[p.hand] }),
          el('span', { textContent: p.address }),
          el('span', { className: 'transport', textContent: TRANSPORTS[p.transport] || p.transport }),
          el('span', { textContent: p.rate + ' updates/s' }),
          el('span', { className: 'delay', textContent: delayText(p) }),
          el('span', { className: 'grow' + (p.since > 0.5 ? ' stale' : ''), textContent: 'last ' + since }),
          off,
        ]),
        gapsChart(p.gaps),
      ]);
      li.dataset.id = p.id;
      li.dataset.hand = p.hand;
      li.dataset.transport = p.transport;
      if (p.inputs) li.append(inputs(p.inputs));
      stepNotes(li, pageSteps.get(p.page));
      list.append(li);
    }
  }

  // ---- each page's steps: what the page said of itself, before Start too ----
  let pageSteps = new Map(); // page id -> its steps, from the last state
  const NOTES = {
    refused: 'motion access refused: on the phone, allow Motion & Orientation access (iPhone: Settings → Safari → Motion & Orientation Access) and reload the page',
    none: 'no motion sensor: this browser gives no motion readings; try another browser (or another phone)',
    hidden: 'page hidden: the phone\'s screen is off or another app is in front',
    ws: 'WebSocket refused, sending over POST: works, a little slower',
  };
  function stepNotes(li, s) {
    if (!s) return;
    const notes = [];
    if (s.motion === 'refused' || s.motion === 'none') notes.push([s.motion, NOTES[s.motion]]);
    if (s.view === 'hidden') notes.push(['hidden', NOTES.hidden]);
    if (s.wsRefused) notes.push(['ws', NOTES.ws]);
    if (!notes.length) return;
    const ul = el('ul', { className: 'notes' });
    for (const [kind, text] of notes) {
      const n = el('li', { className: kind === 'ws' ? '' : 'bad', textContent: text });
      n.dataset.note = kind;
      ul.append(n);
    }
    li.append(ul);
  }
  // Pages open with no session: not started, or started and not through yet.
  function showPages(pages, phones) {
    pageSteps = new Map(pages.map((s) => [s.page, s]));
    const connected = new Set(phones.map((p) => p.page).filter((id) => id));
    const list = $('#pages');
    list.textContent = '';
    for (const s of pages) {
      if (connected.has(s.page)) continue;
      const what = s.stage === 'open' ? 'page open, not started: tap Start on the phone'
        : s.view === 'hidden' ? 'started, sending nothing while hidden' : 'started, not connected yet';
      const li = el('li', { className: 'phone page' }, [
        el('div', { className: 'top' }, [
          el('span', { textContent: s.address }),
          el('span', { className: 'step grow', textContent: what }),
        ]),
      ]);
      li.dataset.page = s.page;
      li.dataset.stage = s.stage;
      stepNotes(li, s);
      list.append(li);
    }
  }
  // Newest first, with how long ago.
  function showTimeline(events) {
    const list = $('#timeline');
    list.textContent = '';
    $('#no-timeline').hidden = events.length > 0;
    for (const e of events) {
      const li = el('li', {}, [
        el('span', { className: 'when', textContent: ago(e.ago) }),
        el('span', { textContent: e.text + (e.count > 1 ? ' (×' + e.count + ')' : '') }),
      ]);
      li.dataset.kind = e.kind;
      list.append(li);
    }
  }

  // ---- driver ----
  function showDriver(d, udp) {
    const u = $('#udp');
    u.textContent = udp.held
      ? 'UDP ' + udp.port + ' is held' + (udp.holders ? ' by ' + udp.holders : '') + ': the runtime is listening'
      : 'Nothing is listening on UDP ' + udp.port + ': is the runtime running?';
    u.className = udp.held ? '' : 'bad';
    const lines = $('#driver-lines');
    lines.textContent = '';
    if (!d.local) lines.append(el('li', { textContent: 'The datagrams go to another PC: its runtime keeps its own registry.' }));
    else for (const line of d.lines) lines.append(el('li', { textContent: line }));
    document.querySelectorAll('[data-act]').forEach((b) => {
      b.disabled = !d.local || (b.dataset.act !== 'unregister' && !d.canRegister);
    });
  }

  // ---- problems ----
  const WHAT = {
    token: 'A phone with a wrong or old token: an old bookmark? Scan the new code.',
    certificate: 'A phone has not accepted the certificate warning yet: on the phone, Advanced → Proceed (Chrome) or Show Details → visit this website (Safari).',
    channel: 'A data channel failed or was cut: the phone went on over its WebSocket or POST. Allow UDP on the bridge\'s port through the firewall, on private networks.',
    origin: 'Another site\'s page tried to drive the controllers: refused.',
    limits: 'One address went over its share (too many connections or messages): refused or dropped.',
  };
  const ago = (s) => s < 60 ? Math.round(s) + ' s ago' : Math.round(s / 60) + ' min ago';
  function showProblems(problems, state) {
    const list = $('#problems');
    list.textContent = '';
    $('#no-problems').hidden = problems.length > 0;
    for (const p of problems) {
      const li = el('li', {}, [
        el('span', { className: 'what', textContent: WHAT[p.kind] || p.kind }),
        el('div', { className: 'hint', textContent: p.count + ' time' + (p.count === 1 ? '' : 's') + ', first ' + ago(p.firstAgo) + ', last ' + ago(p.lastAgo) }),
      ]);
      if (p.line) li.append(el('div', { className: 'hint' }, [el('code', { textContent: p.line })]));
      li.dataset.kind = p.kind;
      list.append(li);
    }
    $('#unreached').hidden = state.reached || state.uptime < state.unreachedAfter;
  }

  // ---- actions ----
  function act(name, body) {
    const out = $('#act-result');
    return fetch('act/' + name, { method: 'POST', body: body || '', headers: { 'Content-Type': 'text/plain' }, cache: 'no-store' })
      .then((r) => r.json())
      .then((j) => {
        if (j.lines) { out.hidden = false; out.textContent = j.lines.join('\n'); out.classList.toggle('bad', !j.ok); }
        return j;
      }, () => { out.hidden = false; out.textContent = 'the bridge did not answer'; out.classList.add('bad'); });
  }
  document.querySelectorAll('[data-act]').forEach((b) => b.addEventListener('click', () => act(b.dataset.act)));
  $('#new-token').addEventListener('click', () => {
    if (!confirm('Make a new token? Phones using the old code stop working until they scan the new one.')) return;
    act('new-token').then(loadPairing);
  });

  // ---- the bridge's push ----
  function onState(s) {
    if (s.pairingVersion !== pairingVersion) loadPairing();
    showPages(s.pages || [], s.phones);
    showPhones(s.phones);
    showTimeline(s.timeline || []);
    showDriver(s.driver, s.udp);
    showProblems(s.problems, s);
    showFirewall(s.firewall);
  }
  function connect() {
    const link = $('#link');
    const events = new EventSource('events');
    events.addEventListener('open', () => { link.textContent = 'connected to the bridge'; link.className = 'ok'; });
    events.addEventListener('state', (ev) => onState(JSON.parse(ev.data)));
    events.addEventListener('pose', (ev) => view.set(JSON.parse(ev.data).hands));
    events.addEventListener('error', () => {
      link.textContent = 'the bridge is not answering: is it still running?';
      link.className = 'bad';
      // A bridge started again has a new key: its refusal says where the page is now.
      fetch('pairing', { cache: 'no-store' }).then((r) => (r.status === 403 ? r.text() : null)).then((t) => {
        if (t) { events.close(); link.textContent = t.trim(); }
      }, () => {});
    });
  }
  loadPairing();
  connect();
})();
