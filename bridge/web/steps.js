// What the page tells the bridge of itself, for the PC page beside it: open
// or started, whether motion readings come, whether it is in front, and
// whether the WebSocket was refused. Sent at load, on each change and every
// few seconds while in front (the bridge forgets a page that stops); the
// last words go by sendBeacon, which outlives the page.
'use strict';

const ZolvikSteps = ((P) => {
  const AGAIN_MS = 10000; // the bridge forgets a page silent for 30 s

  // url(): /h with the token and the page's id. Nothing is sent without a token.
  function reporter(url, hasToken) {
    const r = {
      stage: 'open',
      motion: 'wait',
      view: document.visibilityState === 'hidden' ? 'hidden' : 'shown',
      link: 'ws',
    };
    let timer = null, seq = 0, queued = false, refused = false;
    function send(beacon) {
      clearTimeout(timer);
      timer = null;
      if (!hasToken || refused) return;
      const text = P.formatPage(r, ++seq);
      const beaconed = beacon && navigator.sendBeacon && navigator.sendBeacon(url(), new Blob([text], { type: 'text/plain' }));
      if (!beaconed) {
        // A wrong or old token: the bridge said so once, and is not asked again.
        fetch(url(), { method: 'PUT', body: text, headers: { 'Content-Type': 'text/plain' }, cache: 'no-store',
          keepalive: true }).then((res) => { if (res.status === 403) refused = true; }, () => {});
      }
      if (r.view === 'shown') timer = setTimeout(() => send(false), AGAIN_MS);
    }
    // A change is sent at once; the changes made while one event is handled
    // go as one report.
    function set(patch) {
      let changed = false;
      for (const k of Object.keys(patch)) if (r[k] !== patch[k]) { r[k] = patch[k]; changed = true; }
      if (!changed || queued) return;
      queued = true;
      queueMicrotask(() => { queued = false; send(r.view !== 'shown'); });
    }
    document.addEventListener('visibilitychange', () => {
      set({ view: document.visibilityState === 'hidden' ? 'hidden' : 'shown' });
    });
    window.addEventListener('pagehide', () => set({ view: 'closed' }));
    window.addEventListener('pageshow', (ev) => { if (ev.persisted) set({ view: 'shown' }); }); // back from the cache
    send(false);
    return { set, get: (k) => r[k] };
  }

  return { reporter };
})(typeof ZolvikProtocol !== 'undefined' ? ZolvikProtocol : require('./protocol.js'));

if (typeof module !== 'undefined' && module.exports) module.exports = ZolvikSteps;
