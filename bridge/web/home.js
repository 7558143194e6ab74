// The page as an app of its own: an iPhone's browser has no full screen for
// pages, but a page added to the home screen opens without the browser's
// bars. The manifest names this page's address with its token as the app's
// start, so its link carries the token; iPhone and iPad Safari users are
// told how to add it.
'use strict';

(() => {
  const token = new URLSearchParams(location.search).get('k') || '';
  if (token) {
    const link = document.createElement('link');
    link.rel = 'manifest';
    link.href = 'manifest.webmanifest?k=' + encodeURIComponent(token);
    document.head.append(link);
  }
  // iPadOS Safari calls itself a Mac, but one with touch.
  const apple = /iPhone|iPad|iPod/.test(navigator.userAgent) ||
    (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1);
  const standalone = navigator.standalone === true ||
    (window.matchMedia && window.matchMedia('(display-mode: standalone)').matches);
  const hint = document.querySelector('#home-hint');
  if (hint) hint.hidden = !apple || standalone || !token;
  document.documentElement.classList.toggle('standalone', !!standalone);
})();
