// The page's ways to the bridge: HTTPS requests ("POST"), the WebSocket,
// and the data channel
// beside either. Each has kind, ready(), send(build) (false when it cannot
// take a message now), final(build) for last words, and close(). build(seq)
// makes the text at the moment it goes out, so the counter follows the
// order of sending over every transport.
'use strict';

const ZolvikTransports = ((P) => {
  const ANSWER_TIMEOUT_MS = 3000; // the bridge answers at least once a second while messages arrive

  // The message counter all transports of a page share.
  function counter() {
    let seq = 0; // the last one used
    return {
      stamp: (build) => build(++seq),
      unstamp() { seq--; }, // that number was never sent
    };
  }

  // Requests on their way at once, so a long round trip (or a connection
  // that must be set up first) does not hold the next state back; the
  // bridge drops a state older than one it forwarded, so they may land in
  // any order. Well within the bridge's share of connections per address.
  const POST_IN_FLIGHT = 3;

  // Each state is PUT (the bridge takes POST too): an HTTP library may send
  // a PUT on a kept-alive connection but opens a new one, with a full TLS
  // handshake, for every POST (WebKitGTK's does). ctx: url(), count,
  // onReply(text), onAnswer(text), onStatus(httpStatus, body), onFailed()
  // (no answer at all).
  function openPost(ctx) {
    // A newer state replaces the one waiting for a request to end.
    let inFlight = 0, waiting = null, closed = false;
    function go(text) {
      inFlight++;
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), ANSWER_TIMEOUT_MS);
      fetch(ctx.url(), { method: 'PUT', body: text, headers: { 'Content-Type': 'text/plain' },
        cache: 'no-store', signal: abort.signal })
        .then((res) => res.text().then((body) => {
          if (closed) return;
          if (res.status === 200) ctx.onReply(body);
          else ctx.onStatus(res.status, body);
        }))
        .catch(() => { if (!closed) ctx.onFailed(); })
        .finally(() => {
          clearTimeout(timer);
          inFlight--;
          if (waiting !== null && !closed) { const b = waiting; waiting = null; go(ctx.count.stamp(b)); }
        });
    }
    return {
      kind: 'post',
      ready: () => !closed,
      send(build) {
        if (!closed) { if (inFlight >= POST_IN_FLIGHT) waiting = build; else go(ctx.count.stamp(build)); }
        return true;
      },
      // Last words that survive the page going away; their counter puts
      // them after any request still on its way.
      final(build) {
        waiting = null; // older than these last words
        if (navigator.sendBeacon) {
          if (navigator.sendBeacon(ctx.url(), new Blob([ctx.count.stamp(build)], { type: 'text/plain' }))) return;
          ctx.count.unstamp(); // refused
        }
        this.send(build);
      },
      request(text) {
        fetch(ctx.url(), { method: 'PUT', body: text, headers: { 'Content-Type': 'text/plain' }, cache: 'no-store' })
          .then((res) => res.text()).then((body) => { if (!closed) ctx.onAnswer(body); }, () => {});
      },
      close() { closed = true; waiting = null; },
    };
  }

  const WS_OPEN_TIMEOUT_MS = 3000;

  // ctx: url(), count, onReply(text), onAnswer(text), unanswered() (true
  // while no answers are due here); on.opened(), on.failed() (never
  // opened), on.lost() (closed after opening).
  function openWs(ctx, on) {
    let ws;
    try { ws = new WebSocket(ctx.url()); } catch (e) { return null; }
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
      if (ctx.unanswered()) lastAnswer = performance.now();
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
      if (String(ev.data).startsWith('rtc')) ctx.onAnswer(ev.data);
      else ctx.onReply(ev.data);
    };
    ws.onerror = () => end(opened ? on.lost : on.failed);
    ws.onclose = () => end(opened ? on.lost : on.failed);
    return {
      kind: 'ws',
      ready: () => opened && !ended && ws.readyState === 1,
      send(build) {
        // Behind on its sending: skip rather than queue, every message carries the whole state.
        if (!opened || ended || ws.readyState !== 1 || ws.bufferedAmount >= 8192) return false;
        ws.send(ctx.count.stamp(build));
        return true;
      },
      final(build) { if (opened && !ended && ws.readyState === 1) ws.send(ctx.count.stamp(build)); },
      // The channel's signalling: the answer comes back as a message.
      request(text) { if (opened && !ended && ws.readyState === 1) ws.send(text); },
      close() { end(null); },
    };
  }

  const CHANNEL_QUIET_MS = 1000; // an open channel the bridge stopped answering on (up to 5 times a second) is as good as closed

  // When the page tries its channel again. A path that carried the channel
  // a moment ago is likely back soon (a Wi-Fi hiccup): a page whose channel
  // opened tries again 250 ms after each try ends, for 20 tries (about a
  // minute of tries that wait their 3 s to open). Only a channel that
  // carried the page for 30 s gives them back, so one that opens and goes
  // quiet (a bridge holding its answers back) cannot keep them coming. A
  // try refused at once (an "rtc-" answer) waits twice as long as the one
  // before. Past them, or where no channel ever opened (a firewall), 5 s,
  // 15 s, then every 30 s.
  const CHANNEL_QUICK_MS = 250, CHANNEL_QUICK_TRIES = 20, CHANNEL_SUSTAINED_MS = 30000;
  const CHANNEL_REFUSED_WITHIN_MS = 1000; // a path that is cut leaves a try waiting its 3 s
  const CHANNEL_SLOW_MS = [5000, 15000, 30000];

  function channelSchedule() {
    return { worked: false, quick: CHANNEL_QUICK_TRIES, slow: 0, refused: 0 };
  }

  // The schedule once a try ended: started, opened (null: never) and ended
  // are times in ms on one clock.
  function channelEnded(schedule, attempt) {
    const s = Object.assign({}, schedule);
    const opened = attempt.opened !== null && attempt.opened !== undefined;
    if (opened) s.worked = true;
    if (opened && attempt.ended - attempt.opened >= CHANNEL_SUSTAINED_MS) {
      s.quick = CHANNEL_QUICK_TRIES;
      s.slow = 0;
    }
    s.refused = !opened && attempt.ended - attempt.started < CHANNEL_REFUSED_WITHIN_MS ? s.refused + 1 : 0;
    return s;
  }

  // The wait before the next try: { delay, schedule }.
  function nextChannelTry(schedule) {
    const s = Object.assign({}, schedule);
    if (s.worked && s.quick > 0) {
      s.quick--;
      return { delay: Math.min(CHANNEL_QUICK_MS * 2 ** s.refused, CHANNEL_SLOW_MS[0]), schedule: s };
    }
    return { delay: CHANNEL_SLOW_MS[Math.min(s.slow++, CHANNEL_SLOW_MS.length - 1)], schedule: s };
  }

  // Unordered and never resent, so a lost message is replaced by the next
  // rather than holding it back; the bridge drops one older than what it
  // already forwarded. ctx: count, host (the page's), onReply(text),
  // unanswered(), onRequest(text) (to send over the connection),
  // onOpen(), onGone(retry). null where the browser has no WebRTC.
  function openChannel(ctx) {
    let pc, dc;
    try {
      pc = new RTCPeerConnection({ iceServers: [] });
      dc = pc.createDataChannel('zolvik', { negotiated: true, id: 0, ordered: false, maxRetransmits: 0 });
    } catch (e) { return null; }
    let lastAnswer = 0, watch = null, gone = false;
    const leave = (retry) => { if (!gone) { gone = true; ctx.onGone(retry); } };
    const c = {
      kind: 'channel',
      open: false,
      started: performance.now(), // and when it opened: the schedule of tries reads both
      opened: null,
      ready: () => c.open && dc.readyState === 'open',
      send(build) {
        if (!c.ready() || dc.bufferedAmount >= 4096) return false;
        try { dc.send(ctx.count.stamp(build)); } catch (e) { return false; }
        return true;
      },
      answer(text) {
        const a = P.parseAnswer(text);
        const mid = (/^a=mid:(\S+)\r?$/m.exec(pc.localDescription ? pc.localDescription.sdp : '') || [])[1];
        if (!a || mid === undefined) { leave(true); return; }
        pc.setRemoteDescription({ type: 'answer', sdp: P.answerSdp(a, mid, ctx.host) }).catch(() => leave(true));
      },
      // A text outside the message counter (the echo).
      request(text) {
        if (c.ready()) try { dc.send(text); } catch (e) { /* gone */ }
      },
      close() {
        gone = true;
        c.open = false;
        clearInterval(watch);
        try { dc.close(); } catch (e) { /* gone */ }
        try { pc.close(); } catch (e) { /* gone */ }
      },
    };
    dc.onopen = () => {
      if (gone) return;
      c.open = true;
      lastAnswer = c.opened = performance.now();
      watch = setInterval(() => {
        if (ctx.unanswered()) lastAnswer = performance.now();
        else if (performance.now() - lastAnswer > CHANNEL_QUIET_MS) leave(true);
      }, 100);
      ctx.onOpen();
    };
    dc.onmessage = (ev) => { if (!gone) { lastAnswer = performance.now(); ctx.onReply(ev.data); } };
    dc.onclose = () => leave(true);
    pc.createOffer()
      .then((offer) => pc.setLocalDescription(offer).then(() => {
        if (gone) return;
        const request = P.channelRequest(offer.sdp);
        if (!request) { leave(false); return; }
        ctx.onRequest(request);
      }))
      .catch(() => leave(false));
    return c;
  }

  return { counter, openPost, openWs, openChannel, channelSchedule, channelEnded, nextChannelTry };
})(typeof ZolvikProtocol !== 'undefined' ? ZolvikProtocol : require('./protocol.js'));

if (typeof module !== 'undefined' && module.exports) module.exports = ZolvikTransports;
