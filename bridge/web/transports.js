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
  // onReply(text), onAnswer(text), onStatus(httpStatus), onFailed() (no
  // answer at all).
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
          else ctx.onStatus(res.status);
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
      lastAnswer = performance.now();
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

  return { counter, openPost, openWs, openChannel };
})(typeof ZolvikProtocol !== 'undefined' ? ZolvikProtocol : require('./protocol.js'));

if (typeof module !== 'undefined' && module.exports) module.exports = ZolvikTransports;
