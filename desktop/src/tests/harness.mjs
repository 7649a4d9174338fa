// Shared test plumbing: a static server for the pages under the app's content
// security policy, a browser, a fake native page API and a loader for the
// pure scripts in node.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const SRC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const CSP = "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'";

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

// Evaluates page scripts in a fresh context whose `window` is the given stub.
export function loadScripts(names, window = {}) {
  const context = vm.createContext({ window, console, setTimeout, clearTimeout, Promise, Uint8Array });
  window.btoa = btoa; window.atob = atob;
  window.window = window;
  for (const name of names) vm.runInContext(fs.readFileSync(path.join(SRC, name), 'utf8'), context, { filename: name });
  return window;
}

export async function startServer(extraPages = {}) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const name = decodeURIComponent(url.pathname).replace(/^\/+/, '');
    let body = extraPages[name];
    if (body === undefined) {
      const file = path.join(SRC, name);
      if (!file.startsWith(SRC + path.sep) || name.includes('..') || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
        res.writeHead(404); res.end(); return;
      }
      body = fs.readFileSync(file);
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)] || 'application/octet-stream', 'Content-Security-Policy': CSP });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { base: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

export function launch() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
}

// Installs window.__ZELK__ in every page of the context. `answer(command, args)`
// runs in node; its value resolves the page's invoke, a thrown Error rejects it
// with the error's message as text. Every call is recorded in `calls`.
export async function fakeNative(page, answer, { globals = {} } = {}) {
  const calls = [];
  await page.exposeBinding('__zelkNative', async (_source, command, args) => {
    calls.push({ command, args });
    try {
      const value = await answer(command, args);
      return { ok: true, value: value === undefined ? null : value };
    } catch (err) {
      return { ok: false, error: String(err && err.message !== undefined ? err.message : err) };
    }
  });
  await page.addInitScript((g) => {
    for (const [k, v] of Object.entries(g)) window[k] = v;
    const listeners = {};
    window.__fire = (event, payload) => { for (const h of (listeners[event] || []).slice()) h({ event, payload }); };
    window.__ZELK__ = {
      invoke: (command, args) => window.__zelkNative(command, args || {}).then((r) => (r.ok ? r.value : Promise.reject(r.error))),
      listen: (event, handler) => {
        (listeners[event] = listeners[event] || []).push(handler);
        return Promise.resolve(() => { listeners[event] = listeners[event].filter((h) => h !== handler); });
      },
    };
  }, globals);
  return calls;
}

export const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);

export async function waitFor(predicate, { timeout = 5000, step = 10 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, step));
  }
}

// Objects made inside a vm context have that context's prototypes; compare
// them as plain JSON values.
export const plain = (x) => (x === undefined ? undefined : JSON.parse(JSON.stringify(x)));
