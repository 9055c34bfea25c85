// Downloads: start, polling, progress, completion, failures and the restart popup.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, health, sleep, status, glyph, MB } from './harness.mjs';

const withPage = pageSuite();

// Answers every command from the page's state object; a state field set to null makes the command
// reject with the text in state.errors[cmd].
const fromState = (cmd, args, n, st) => {
  const key = { get_setup_status: 'status', get_download_progress: 'progress',
                download_setup_file: 'start', restart_app: 'restart' }[cmd];
  if (st.hang && st.hang.includes(cmd)) return hang();
  if (st[key] === null) return fail(st.errors[cmd]);
  return ok(st[key]);
};

function stateFor(over = {}) {
  return {
    status: status.fresh,
    progress: { active: false },
    start: { file_key: 'sidecar', filename: 'litert-sidecar.exe', started: true },
    restart: null,
    errors: { restart_app: 'restart refused' },
    ...over,
  };
}

const count = async (t, cmd) => (await t.callsOf(cmd)).length;

describe('runtime download on a fresh installation', () => {
  test('downloading, progress, completion and the restart popup', () =>
    withPage({ answer: fromState, state: stateFor() }, async (t) => {
      await t.waitDesc('Downloading required files...');
      let v = await t.view();
      assert.deepEqual(v.sidecar, { glyph: glyph.loading, cls: 'check loading', text: 'AI Runtime', sub: 'Downloading...' });
      assert.deepEqual(v.model, { glyph: glyph.pending, cls: 'check', text: 'AI Model', sub: 'Waiting...' });
      assert.equal(v.progress.shown, false);
      assert.deepEqual((await t.calls()).map((c) => [c.cmd, c.args]),
        [['get_setup_status', {}], ['download_setup_file', { fileKey: 'sidecar' }]]);

      await t.runFor(1499);
      assert.equal((await t.calls()).length, 2, 'no poll before 1500 ms');

      await t.setState({ progress: { active: true, downloaded: 12897485, percent: 26, total: 47815066 } });
      await t.runFor(1);
      v = await t.view();
      assert.deepEqual(v.progress, { shown: true, width: '26%', text: '26%' });
      assert.deepEqual(v.sidecar, { glyph: glyph.loading, cls: 'check loading', text: 'AI Runtime', sub: '12.3 / 45.6 MB' });
      assert.deepEqual((await t.calls()).slice(2).map((c) => [c.cmd, c.args, c.t]),
        [['get_download_progress', { fileKey: 'sidecar' }, 1500], ['get_setup_status', {}, 1500]]);

      await t.setState({ status: { ...status.fresh, sidecar_exists: true, sidecar_size_mb: 45.6 },
                         progress: { active: false } });
      await t.runFor(1500);
      v = await t.view();
      assert.deepEqual(v.progress, { shown: true, width: '100%', text: '100%' });
      assert.deepEqual(v.sidecar, { glyph: glyph.done, cls: 'check done', text: 'AI Runtime', sub: 'Installed' });
      assert.deepEqual(v.model, { glyph: glyph.pending, cls: 'check', text: 'AI Model', sub: 'Waiting...' });
      assert.equal(v.desc, 'Setup complete.');
      assert.deepEqual(v.popup, {
        last: true, icon: '\u21BB', heading: 'Setup Complete',
        text: 'The AI runtime has been downloaded successfully.\nPlease close and reopen Zorla Desktop to start using it.',
        lineBreaks: 1, button: 'Close App',
      });

      // The timer has stopped and the model is not downloaded in this run.
      const before = (await t.calls()).length;
      await t.runFor(30000);
      assert.equal((await t.calls()).length, before);
      assert.deepEqual((await t.callsOf('download_setup_file')).map((c) => c.args.fileKey), ['sidecar']);

      // "Close App": restart_app once, without arguments, not retried, its failure not shown.
      await t.page.click('.restart-btn');
      await t.runFor(30000);
      assert.deepEqual((await t.callsOf('restart_app')).map((c) => [c.args, c.argc]), [['<undefined>', 1]]);
      assert.equal((await t.view()).error.shown, false);
      assert.equal(await t.page.locator('.restart-overlay').count(), 1);
    }));

  // The first tick's progress answer and what it shows.
  const progressCases = [
    ['just claimed (0 of 1 byte)', { active: true, downloaded: 0, percent: 0, total: 1 },
     { shown: true, width: '0%', text: '0%' }, '0.0 / 0.0 MB'],
    ['"percent" absent', { active: true, downloaded: 5 * MB, total: 10 * MB },
     { shown: true, width: '0%', text: '0%' }, '5.0 / 10.0 MB'],
    ['exactly one decimal', { active: true, downloaded: 1572864, percent: 1, total: 100 * MB },
     { shown: true, width: '1%', text: '1%' }, '1.5 / 100.0 MB'],
    ['rounded to one decimal', { active: true, downloaded: 1006633, percent: 97, total: 1073731461 },
     { shown: true, width: '97%', text: '97%' }, '1.0 / 1024.0 MB'],
    ['not active yet', { active: false }, { shown: false, width: '', text: '0%' }, 'Downloading...'],
    ['query rejected', null, { shown: false, width: '', text: '0%' }, 'Downloading...'],
  ];
  for (const [name, progress, shows, sub] of progressCases) {
    test(`first poll, progress ${name}`, () =>
      withPage({ answer: fromState, state: stateFor({ progress, errors: { get_download_progress: 'gone' } }) },
      async (t) => {
        await t.waitCalls(1, 'download_setup_file');
        await t.runFor(1500);
        const v = await t.view();
        assert.deepEqual(v.progress, shows);
        assert.deepEqual(v.sidecar, { glyph: glyph.loading, cls: 'check loading', text: 'AI Runtime', sub });
        assert.equal(v.error.shown, false);
      }));
  }

  test('file present while the download is still active: waits for a tick that sees it inactive', () =>
    withPage({ answer: fromState, state: stateFor() }, async (t) => {
      await t.waitCalls(1, 'download_setup_file');
      await t.setState({ status: { ...status.fresh, sidecar_exists: true },
                         progress: { active: true, downloaded: 45 * MB, percent: 100, total: 45 * MB } });
      for (let tick = 1; tick <= 3; tick++) {
        await t.runFor(1500);
        const v = await t.view();
        assert.equal(v.sidecar.cls, 'check loading');
        assert.equal(v.sidecar.sub, '45.0 / 45.0 MB');
        assert.equal(v.desc, 'Downloading required files...');
        assert.equal(v.popup, null);
        assert.equal(await count(t, 'get_download_progress'), 2 * tick, 'asked again when the file is seen');
      }
      await t.setState({ progress: { active: false } });
      await t.runFor(1500);
      const v = await t.view();
      assert.equal(v.sidecar.sub, 'Installed');
      assert.equal(v.desc, 'Setup complete.');
      assert.notEqual(v.popup, null);
    }));

  test('file present and no progress answer at all: installed', () =>
    withPage({ answer: fromState, state: stateFor() }, async (t) => {
      await t.waitCalls(1, 'download_setup_file');
      await t.setState({ status: { ...status.fresh, sidecar_exists: true }, progress: undefined });
      await t.runFor(1500);
      assert.equal((await t.view()).desc, 'Setup complete.');
    }));

  test('only the file of the key counts: a model file does not end a runtime download', () =>
    withPage({ answer: fromState, state: stateFor({ status: { ...status.fresh, model_exists: true } }) },
    async (t) => {
      await t.waitCalls(1, 'download_setup_file');
      await t.runFor(4500);
      const v = await t.view();
      assert.equal(v.sidecar.sub, 'Downloading...');
      assert.equal(v.popup, null);
    }));

  test('failed polls are ignored and the next ticks try again', () =>
    withPage({ answer: fromState,
               state: stateFor({ errors: { get_setup_status: 'busy', get_download_progress: 'busy' } }) },
    async (t) => {
      await t.waitCalls(1, 'download_setup_file');
      await t.setState({ status: null, progress: null });
      await t.runFor(9000);
      let v = await t.view();
      assert.equal(v.error.shown, false);
      assert.equal(v.retry, false);
      assert.equal(v.sidecar.sub, 'Downloading...');
      await t.setState({ status: { ...status.fresh, sidecar_exists: true }, progress: { active: false } });
      await t.runFor(1500);
      v = await t.view();
      assert.equal(v.desc, 'Setup complete.');
      assert.equal(v.error.shown, false);
    }));
});

describe('model download', () => {
  test('runtime present, model missing: model downloaded, then "Download complete. Restarting runtime..."', () =>
    withPage({ answer: fromState, state: stateFor({ status: status.sidecarOnly }) }, async (t) => {
      await t.waitDesc('Downloading required files...');
      await t.waitCalls(1, 'download_setup_file');
      let v = await t.view();
      assert.deepEqual(v.sidecar, { glyph: glyph.done, cls: 'check done', text: 'AI Runtime', sub: 'Installed' });
      assert.deepEqual(v.model, { glyph: glyph.loading, cls: 'check loading', text: 'AI Model', sub: 'Downloading...' });
      assert.deepEqual((await t.callsOf('download_setup_file')).map((c) => c.args), [{ fileKey: 'model' }]);

      // The runtime's presence does not end the model's download.
      await t.setState({ progress: { active: true, downloaded: 1610612736, percent: 50, total: 3221225472 } });
      await t.runFor(1500);
      v = await t.view();
      assert.deepEqual(v.model, { glyph: glyph.loading, cls: 'check loading', text: 'AI Model', sub: '1536.0 / 3072.0 MB' });
      assert.deepEqual(v.progress, { shown: true, width: '50%', text: '50%' });
      assert.deepEqual((await t.callsOf('get_download_progress')).map((c) => c.args), [{ fileKey: 'model' }]);

      await t.setState({ status: { ...status.sidecarOnly, model_exists: true }, progress: { active: false } });
      await t.runFor(1500);
      v = await t.view();
      assert.deepEqual(v.model, { glyph: glyph.done, cls: 'check done', text: 'AI Model', sub: 'Installed' });
      assert.equal(v.desc, 'Download complete. Restarting runtime...');
      assert.deepEqual(v.progress, { shown: true, width: '100%', text: '100%' });
      assert.equal(v.popup, null);

      const before = (await t.calls()).length;
      await t.runFor(60000);
      assert.equal((await t.calls()).length, before, 'nothing further is invoked');
    }));
});

describe('download failures', () => {
  const keys = [['sidecar', status.fresh, 'Runtime download failed: ', 'sidecar'],
                ['model', status.sidecarOnly, 'Model download failed: ', 'model']];

  for (const [key, initial, prefix, row] of keys) {
    test(`${key}: download_setup_file rejected three times`, () =>
      withPage({ answer: fromState,
                 state: stateFor({ status: initial, start: null, errors: { download_setup_file: 'disk full' } }) },
      async (t) => {
        await t.waitCalls(1, 'download_setup_file');
        await t.runFor(2999);
        assert.equal((await t.view()).error.shown, false);
        await t.runFor(1);
        const v = await t.view();
        assert.deepEqual(v.error, { shown: true, text: prefix + 'disk full' });
        assert.equal(v.retry, true);
        assert.deepEqual(v[row], { glyph: glyph.loading, cls: 'check loading', text: v[row].text, sub: 'Downloading...' });
        assert.deepEqual((await t.callsOf('download_setup_file')).map((c) => c.t), [0, 1000, 3000]);
        const polls = await count(t, 'get_setup_status');
        await t.runFor(30000);
        assert.equal(await count(t, 'get_setup_status'), polls, 'polling has stopped');
      }));

    test(`${key}: the 601st tick ends the download with "Download timed out"`, () =>
      withPage({ answer: fromState,
                 // The progress query never settles: the ticks still come, paced by the timer alone.
                 state: stateFor({ status: initial, hang: ['get_download_progress'] }) },
      async (t) => {
        await t.waitCalls(1, 'download_setup_file');
        await t.runFor(600 * 1500);
        assert.equal((await t.view()).error.shown, false);
        assert.equal(await count(t, 'get_download_progress'), 600);
        assert.equal(await count(t, 'get_setup_status'), 601);
        await t.runFor(1499);
        assert.equal((await t.view()).error.shown, false);
        await t.runFor(1);
        const v = await t.view();
        assert.deepEqual(v.error, { shown: true, text: prefix + 'Download timed out' });
        assert.equal(v.retry, true);
        await t.runFor(30000);
        assert.equal(await count(t, 'get_setup_status'), 601, 'the 601st tick polls nothing');
        assert.equal(await count(t, 'get_download_progress'), 600);
      }));
  }

  test('Retry after a failed download: hidden error, button and progress, rows unchanged until the new attempt', () =>
    withPage({ answer: fromState,
               state: stateFor({ start: null, errors: { download_setup_file: 'disk full' },
                                 progress: { active: true, downloaded: 3 * MB, percent: 7, total: 43 * MB } }) },
    async (t) => {
      await t.waitCalls(1, 'download_setup_file');
      await t.runFor(3000);
      let v = await t.view();
      assert.equal(v.error.text, 'Runtime download failed: disk full');
      assert.equal(v.progress.shown, true);

      const polls = await count(t, 'get_setup_status');
      let held;
      t.onHealth = (route) => { held = route; };
      await t.page.click('#retry');
      await t.waitHealth(2);
      v = await t.view();
      assert.equal(v.error.shown, false);
      assert.equal(v.retry, false);
      assert.equal(v.progress.shown, false);
      assert.deepEqual(v.sidecar, { glyph: glyph.loading, cls: 'check loading', text: 'AI Runtime', sub: '3.0 / 43.0 MB' });

      await held.fulfill({ status: 200, headers: { 'access-control-allow-origin': '*' }, body: 'ok' });
      await t.waitDesc('Starting...');
      v = await t.view();
      assert.deepEqual(v.sidecar, { glyph: glyph.done, cls: 'check done', text: 'AI Runtime', sub: 'Running' });
      await sleep(50);
      assert.equal(await count(t, 'get_setup_status'), polls, 'the new attempt invoked nothing');
    }));
});
