// Loading the page: document, waiting for the bridge, the health check.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { pageSuite, health, sleep, glyph, PAGE_FILE, HEALTH_URL } from './harness.mjs';

const withPage = pageSuite();

const readyAnswer = (cmd) => (cmd === 'get_setup_status'
  ? ok({ model_exists: true, ready: true, sidecar_exists: true }) : hang());

describe('document', () => {
  test('head, card and initial state before the bridge exists', () =>
    withPage({ bridge: false }, async ({ page, view }) => {
      const doc = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        charset: document.querySelector('meta[charset]').getAttribute('charset'),
        encoding: document.characterSet,
        viewport: document.querySelector('meta[name=viewport]').content,
        title: document.title,
        card: [...document.querySelector('.card').children].map((e) => `${e.tagName.toLowerCase()}#${e.id}.${e.className}`),
        logo: document.querySelector('.logo').textContent,
        heading: document.querySelector('.card h2').textContent,
        rows: [...document.querySelectorAll('.items > .item')].map((r) =>
          [...r.querySelectorAll('.check, .item-text, .item-sub')].map((e) => `${e.className}#${e.id}`)),
        retry: document.getElementById('retry').textContent,
        external: document.querySelectorAll('script[src], link, img, iframe, object, embed').length,
        cards: document.querySelectorAll('body > .card').length,
      }));
      assert.deepEqual(doc, {
        lang: 'en', charset: 'utf-8', encoding: 'UTF-8',
        viewport: 'width=device-width,initial-scale=1', title: 'Zorla Desktop',
        card: ['div#.logo', 'h2#.', 'p#desc.', 'div#.items', 'div#progress-wrap.progress-wrap hidden',
               'div#error.error hidden', 'button#retry.retry hidden'],
        logo: 'Z', heading: 'Zorla Desktop',
        rows: [['check#sidecar-check', 'item-text#sidecar-text', 'item-sub#sidecar-sub'],
               ['check#model-check', 'item-text#model-text', 'item-sub#model-sub']],
        retry: 'Retry', external: 0, cards: 1,
      });
      assert.deepEqual(await view(), {
        desc: 'Checking setup...',
        sidecar: { glyph: glyph.pending, cls: 'check', text: 'AI Runtime', sub: 'Waiting...' },
        model: { glyph: glyph.pending, cls: 'check', text: 'AI Model', sub: 'Waiting...' },
        progress: { shown: false, width: '', text: '0%' },
        error: { shown: false, text: '' },
        retry: false,
        popup: null,
      });
      const missing = await page.evaluate(() => ['$', 'safeInvoke', 'setStatus', 'showProgress', 'showError',
        'hideError', 'downloadWithPolling', 'checkSidecarHealth', 'startSetup', 'waitForInvoke',
        'showRestartPopup'].filter((name) => typeof window[name] !== 'function'));
      assert.deepEqual(missing, [], 'global functions');
    }));

  test('the only URL in the file is the health URL', () => {
    const urls = fs.readFileSync(PAGE_FILE, 'utf8').match(/[a-z][a-z0-9+.-]*:\/\/[^\s'"<>)]*/gi);
    assert.deepEqual([...new Set(urls)], [HEALTH_URL]);
  });
});

describe('waitForInvoke', () => {
  test('checks every 250 ms, without limit, until the bridge holds an invoke function', () =>
    withPage({ bridge: false, answer: readyAnswer }, async (t) => {
      await t.runFor(60000);
      assert.equal(t.healthRequests.length, 0);
      assert.equal((await t.view()).desc, 'Checking setup...');

      // An object without the function is not enough.
      await t.page.evaluate(() => { window.__ZORLA__ = {}; });
      await t.runFor(1100); // now at 61100
      assert.equal(t.healthRequests.length, 0);

      await t.installBridge();
      await t.runFor(149);
      assert.equal(t.healthRequests.length, 0, 'no check between two steps');
      await t.runFor(1); // the step at 61250
      await t.waitDesc('Starting AI runtime...');
      assert.equal(t.healthRequests.length, 1);
      assert.deepEqual((await t.calls()).map((c) => [c.cmd, c.t]), [['get_setup_status', 61250]]);
    }));

  test('a bridge present at load starts setup at once', () =>
    withPage({ answer: readyAnswer }, async (t) => {
      await t.waitDesc('Starting AI runtime...');
      assert.deepEqual((await t.calls()).map((c) => c.t), [0]);
    }));
});

describe('health check', () => {
  for (const code of [200, 204, 299]) {
    test(`status ${code}: sidecar running, no command at all`, () =>
      withPage({ health: health.ok(code), answer: readyAnswer }, async (t) => {
        await t.waitDesc('Starting...');
        await t.runFor(60000);
        const v = await t.view();
        assert.deepEqual(v.sidecar, { glyph: glyph.done, cls: 'check done', text: 'AI Runtime', sub: 'Running' });
        assert.deepEqual(v.model, { glyph: glyph.pending, cls: 'check', text: 'AI Model', sub: 'Waiting...' });
        assert.equal(v.desc, 'Starting...');
        assert.deepEqual(await t.calls(), []);
        assert.equal(t.healthRequests.length, 1);
        assert.equal(t.healthRequests[0].request().method(), 'GET');
      }));
  }

  for (const [name, onHealth] of [['status 404', health.ok(404)], ['status 503', health.ok(503)],
                                  ['connection refused', health.refused]]) {
    test(`${name}: not answered, the status query follows`, () =>
      withPage({ health: onHealth, answer: readyAnswer }, async (t) => {
        await t.waitDesc('Starting AI runtime...');
        assert.deepEqual((await t.calls()).map((c) => [c.cmd, c.args, c.t]), [['get_setup_status', {}, 0]]);
      }));
  }

  test('no answer within 2000 ms: aborted, the status query follows', () =>
    withPage({ health: health.hang, answer: readyAnswer }, async (t) => {
      await t.waitHealth(1);
      await t.runFor(1999);
      await sleep(100);
      assert.deepEqual(await t.calls(), []);
      await t.runFor(1);
      await t.waitDesc('Starting AI runtime...');
      assert.deepEqual((await t.calls()).map((c) => c.t), [2000]);
    }));
});
