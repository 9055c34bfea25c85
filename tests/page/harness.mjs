// Shared fixture for the bootstrap page tests: Debian's Chromium through playwright-core, the page
// served from a loopback server, a scripted bridge in place of the native one, the health URL
// intercepted and the page's clock under test control.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { after, before } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_FILE = path.resolve(here, '../../bootstrap/index.html');
export const HEALTH_URL = 'http://127.0.0.1:9379/health';
const CHROMIUM = '/usr/bin/chromium';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  throw new Error(`playwright-core is not installed: run "npm ci" in ${here} (${e.message})`);
}

// Fake time at which every page loads; the clock stays paused there until a test moves it.
const LOAD_TIME = Date.UTC(2030, 0, 1);

export async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: install the chromium package`);
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Serves the page file (read on every request) on an ephemeral loopback port.
export async function startServer() {
  const server = http.createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/index.html') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(fs.readFileSync(PAGE_FILE));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: `${origin}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Health answers.
export const health = {
  refused: (route) => route.abort('connectionrefused'),
  ok: (status = 200) => (route) =>
    route.fulfill({ status, headers: { 'access-control-allow-origin': '*' }, body: 'ok' }),
  hang: () => {},
};

// The scripted bridge. `answer` is a function (serialised into the page, so it may use only its
// parameters) called as answer(cmd, args, n, state), n counting the calls of cmd from 1; it returns
// ok(value), fail(text) for a rejection, boom(text) for a synchronous throw or hang() for a call that
// never settles. `state` is a plain object that tests may change between ticks with setState.
function bridgeScript(answer, state, installNow) {
  return `(() => {
    const ok = (v) => ({ ok: v });
    const fail = (t) => ({ fail: t });
    const boom = (t) => ({ boom: t });
    const hang = () => ({ hang: true });
    const answer = (${answer.toString()});
    const b = window.__bridge = { calls: [], count: {}, state: ${JSON.stringify(state)}, t0: Date.now() };
    function invoke(cmd, args) {
      const n = b.count[cmd] = (b.count[cmd] || 0) + 1;
      b.calls.push({ cmd, args: args === undefined ? '<undefined>' : JSON.parse(JSON.stringify(args)),
                     argc: arguments.length, t: Date.now() - b.t0 });
      const r = answer(cmd, args, n, b.state) || {};
      if ('boom' in r) throw new Error(r.boom);
      if ('fail' in r) return Promise.reject(r.fail);
      if (r.hang) return new Promise(() => {});
      return Promise.resolve(r.ok);
    }
    b.install = () => { window.__ZORLA__ = { invoke }; };
    if (${installNow ? 'true' : 'false'}) b.install();
  })();`;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(page, fn, arg, what = String(fn), timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

// Opens the page with a scripted bridge. Options:
//   answer(cmd, args, n, state)  command script (see bridgeScript)
//   state                        initial state object
//   health                       route handler for the health URL (default: connection refused)
//   bridge                       false to leave the bridge out until installBridge()
export async function openPage(browser, server, { answer = () => ({ hang: true }), state = {},
                                                 health: onHealth = health.refused, bridge = true,
                                                 viewport = { width: 800, height: 640 } } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const t = {
    page, context,
    healthRequests: [],
    onHealth,
    stray: [],
    errors: [],
  };
  page.on('pageerror', (e) => t.errors.push(String(e)));
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url === server.url) return route.continue();
    t.stray.push(url);
    return route.abort();
  });
  await page.route(HEALTH_URL, (route) => {
    t.healthRequests.push(route);
    return t.onHealth(route);
  });
  // Installs the fake clock at the present and jumps it forward to LOAD_TIME, where it stays.
  await page.clock.pauseAt(LOAD_TIME);
  await page.addInitScript({ content: bridgeScript(answer, state, bridge) });
  await page.goto(server.url);

  t.calls = () => page.evaluate(() => window.__bridge.calls);
  t.callsOf = async (cmd) => (await t.calls()).filter((c) => c.cmd === cmd);
  t.waitCalls = (n, cmd) => until(page, ([n, cmd]) =>
    window.__bridge.calls.filter((c) => !cmd || c.cmd === cmd).length >= n, [n, cmd],
    `${n} call(s)${cmd ? ' of ' + cmd : ''}`);
  t.waitHealth = async (n) => {
    const end = Date.now() + 10000;
    while (t.healthRequests.length < n) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${n} health request(s)`);
      await sleep(10);
    }
  };
  t.waitDesc = (text) => until(page, (text) => document.getElementById('desc').textContent === text,
    text, `status line "${text}"`);
  t.setState = (s) => page.evaluate((s) => Object.assign(window.__bridge.state, s), s);
  t.installBridge = () => page.evaluate(() => window.__bridge.install());
  t.runFor = (ms) => page.clock.runFor(ms);
  t.view = () => page.evaluate(readView);
  return t;
}

// Registers the browser and the server for one test file and returns withPage(options, body): the
// body gets an opened page (see openPage); afterwards the page must have thrown nothing and asked
// for nothing beyond itself and the health URL.
export function pageSuite() {
  let browser, server;
  before(async () => {
    browser = await launchBrowser();
    server = await startServer();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return async function withPage(options, body) {
    const t = await openPage(browser, server, options);
    try {
      await body(t);
    } finally {
      await t.context.close();
    }
    assert.deepEqual(t.errors, [], 'uncaught errors in the page');
    assert.deepEqual(t.stray, [], 'requests beyond the page and the health URL');
  };
}

// Everything the user can see, read from the DOM.
function readView() {
  const $ = (id) => document.getElementById(id);
  const shown = (el) => !!el && getComputedStyle(el).display !== 'none';
  const row = (key) => ({
    glyph: $(key + '-check').textContent,
    cls: $(key + '-check').className,
    text: $(key + '-text').textContent,
    sub: $(key + '-sub').textContent,
  });
  const overlay = document.querySelector('.restart-overlay');
  return {
    desc: $('desc').textContent,
    sidecar: row('sidecar'),
    model: row('model'),
    progress: { shown: shown($('progress-wrap')), width: $('progress-fill').style.width,
                text: $('progress-text').textContent },
    error: { shown: shown($('error')), text: $('error').innerText },
    retry: shown($('retry')),
    popup: overlay && {
      last: document.body.lastElementChild === overlay,
      icon: overlay.querySelector('.restart-icon').textContent,
      heading: overlay.querySelector('h3').textContent,
      text: overlay.querySelector('p').innerText,
      lineBreaks: overlay.querySelectorAll('p br').length,
      button: overlay.querySelector('.restart-btn').textContent,
    },
  };
}

// Answers of get_setup_status.
export const status = {
  fresh: { model_exists: false, ready: false, sidecar_exists: false },
  sidecarOnly: { model_exists: false, ready: false, sidecar_exists: true, sidecar_size_mb: 40.0 },
  both: { model_exists: true, model_size_mb: 1.5, ready: true, sidecar_exists: true, sidecar_size_mb: 40.0 },
};

export const MB = 1048576;
export const glyph = { pending: '\u25CB', loading: '\u2022', done: '\u2713' };
