// The status query of a setup attempt: its answers, its retries, its failure and Retry.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, health, sleep, status, glyph } from './harness.mjs';

const withPage = pageSuite();

const CHECK_FAILED_TAIL = '\n\nThe app backend may still be initializing. Click Retry to try again.';

describe('status query answers', () => {
  test('"ready" true: both rows installed, nothing downloaded', () =>
    withPage({ state: { status: status.both },
               answer: (cmd, args, n, st) => (cmd === 'get_setup_status' ? ok(st.status) : hang()) },
    async (t) => {
      await t.waitDesc('Starting AI runtime...');
      await t.runFor(60000);
      const v = await t.view();
      assert.deepEqual(v.sidecar, { glyph: glyph.done, cls: 'check done', text: 'AI Runtime', sub: 'Installed' });
      assert.deepEqual(v.model, { glyph: glyph.done, cls: 'check done', text: 'AI Model', sub: 'Installed' });
      assert.equal(v.progress.shown, false);
      assert.deepEqual(await t.calls(), [{ cmd: 'get_setup_status', args: {}, argc: 2, t: 0 }]);
    }));

  test('"ready" false with both files present: both installed, nothing downloaded', () =>
    withPage({ answer: (cmd) => (cmd === 'get_setup_status'
      ? ok({ model_exists: true, ready: false, sidecar_exists: true }) : hang()) },
    async (t) => {
      await t.waitDesc('Download complete. Restarting runtime...');
      await t.runFor(60000);
      const v = await t.view();
      assert.equal(v.sidecar.sub, 'Installed');
      assert.equal(v.model.sub, 'Installed');
      assert.equal(v.popup, null);
      assert.deepEqual((await t.calls()).map((c) => c.cmd), ['get_setup_status']);
    }));
});

describe('retries', () => {
  // Two failures, then an answer: attempts at 0, 1000 and 3000 ms and never earlier.
  for (const how of ['rejects', 'throws']) {
    test(`a call that ${how} twice is tried again after 1000 and 2000 ms`, () =>
      withPage({ state: { how, status: status.both },
                 answer: (cmd, args, n, st) => (cmd !== 'get_setup_status' ? hang()
                   : n > 2 ? ok(st.status) : st.how === 'throws' ? boom('busy') : fail('busy')) },
      async (t) => {
        await t.waitCalls(1);
        const times = async () => (await t.calls()).map((c) => c.t);
        for (const [step, expected] of [[999, [0]], [1, [0, 1000]], [1999, [0, 1000]], [1, [0, 1000, 3000]]]) {
          await t.runFor(step);
          assert.deepEqual(await times(), expected);
        }
        await t.waitDesc('Starting AI runtime...');
        assert.equal((await t.view()).error.shown, false);
      }));
  }

  test('three failures: the error line with two line breaks and Retry, no fourth attempt', () =>
    withPage({ answer: (cmd, args, n) => fail(`backend busy ${n}`) }, async (t) => {
      await t.waitCalls(1);
      await t.runFor(3000);
      await t.runFor(60000);
      const v = await t.view();
      assert.deepEqual(v.error, { shown: true, text: 'Failed to check setup: backend busy 3' + CHECK_FAILED_TAIL });
      assert.equal(v.retry, true);
      assert.equal(v.desc, 'Checking setup...');
      assert.equal(v.progress.shown, false);
      assert.deepEqual((await t.calls()).map((c) => c.t), [0, 1000, 3000]);
      // The message is plain text: shown as two line breaks, not interpreted as markup.
      assert.equal(await t.page.locator('#error br').count(), 2);
    }));

  test('an error text with markup is shown as text', () =>
    withPage({ answer: () => fail('<b>x</b> & y') }, async (t) => {
      await t.waitCalls(1);
      await t.runFor(3000);
      const v = await t.view();
      assert.equal(v.error.text, 'Failed to check setup: <b>x</b> & y' + CHECK_FAILED_TAIL);
      assert.equal(await t.page.locator('#error b').count(), 0);
    }));
});

describe('Retry', () => {
  test('hides the error, the button and the progress block, then starts over with the health check', () =>
    withPage({ state: { up: false, status: status.both },
               answer: (cmd, args, n, st) => (st.up ? ok(st.status) : fail('not yet')) },
    async (t) => {
      await t.waitCalls(1);
      await t.runFor(3000);
      assert.equal((await t.view()).retry, true);
      await t.page.evaluate(() => showProgress(40, '')); // a progress block left from earlier
      assert.equal((await t.view()).progress.text, '40%');

      let held;
      t.onHealth = (route) => { held = route; };
      await t.setState({ up: true });
      await t.page.click('#retry');
      await t.waitHealth(2);
      const during = await t.view();
      assert.equal(during.error.shown, false);
      assert.equal(during.retry, false);
      assert.equal(during.progress.shown, false);
      assert.equal((await t.calls()).length, 3, 'the health check comes first');

      await held.abort('connectionrefused');
      await t.waitDesc('Starting AI runtime...');
      assert.deepEqual((await t.calls()).map((c) => c.t), [0, 1000, 3000, 3000]);
      await sleep(50);
      assert.equal((await t.view()).error.shown, false);
    }));
});
