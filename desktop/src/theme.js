// Applies the app's appearance ({theme, mode}) to the page root. Runs in the
// page head so the first paint already has the right colours.
(function (root) {
  'use strict';
  var THEMES = ['mono'];
  var MODES = ['system', 'light', 'dark'];
  var KEY = 'zelk.appearance';

  function rootEl() {
    return root.document ? root.document.documentElement : null;
  }

  function get() {
    var el = rootEl();
    var mode = el ? el.getAttribute('data-mode') : null;
    return { theme: 'mono', mode: MODES.indexOf(mode) >= 0 ? mode : 'system' };
  }

  function apply(appearance, options) {
    var persist = !options || options.persist !== false;
    var next = get();
    if (appearance && typeof appearance === 'object' && MODES.indexOf(appearance.mode) >= 0) {
      next.mode = appearance.mode;
    }
    var el = rootEl();
    if (el) {
      el.setAttribute('data-theme', next.theme);
      el.setAttribute('data-mode', next.mode);
    }
    if (persist) {
      try { root.localStorage.setItem(KEY, JSON.stringify(next)); } catch (e) { /* storage may be off */ }
    }
    if (root.document && typeof root.CustomEvent === 'function') {
      root.document.dispatchEvent(new root.CustomEvent('zelk-theme', { detail: { theme: next.theme, mode: next.mode } }));
    }
    return next;
  }

  function start() {
    if (root.__ZELK_APPEARANCE__ && typeof root.__ZELK_APPEARANCE__ === 'object') {
      apply(root.__ZELK_APPEARANCE__, { persist: true });
      return;
    }
    var saved = null;
    try {
      var text = root.localStorage.getItem(KEY);
      if (text) saved = JSON.parse(text);
    } catch (e) { saved = null; }
    if (saved && typeof saved === 'object') apply(saved, { persist: false });
  }

  root.ZelkTheme = { apply: apply, get: get, THEMES: THEMES.slice(), MODES: MODES.slice() };
  start();
})(typeof window !== 'undefined' ? window : globalThis);
