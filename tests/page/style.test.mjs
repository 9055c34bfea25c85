// Computed styles of the key elements against the page's styling table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, until } from './harness.mjs';

const withPage = pageSuite();

const GRADIENT = 'linear-gradient(135deg, rgb(36, 200, 219), rgb(99, 102, 241))';
const FONT = '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif';
const centred = { display: 'flex', alignItems: 'center', justifyContent: 'center' };

// selector → expected computed values (camel-case property names).
const expected = {
  body: { ...centred, backgroundColor: 'rgb(15, 15, 15)', color: 'rgb(224, 224, 224)', fontFamily: FONT,
          minHeight: '640px', marginTop: '0px', paddingTop: '0px' },
  '.card': { backgroundColor: 'rgb(26, 26, 26)', borderTop: '1px solid rgb(42, 42, 42)', borderRadius: '16px',
             padding: '40px', textAlign: 'center', maxWidth: '420px', width: '420px', boxSizing: 'border-box' },
  '.logo': { ...centred, width: '64px', height: '64px', margin: '0px 137px 20px', backgroundImage: GRADIENT,
             borderRadius: '16px', fontSize: '28px', fontWeight: '800', color: 'rgb(15, 15, 15)' },
  '.card h2': { fontSize: '20px', fontWeight: '600', margin: '0px 0px 8px' },
  '#desc': { fontSize: '14px', color: 'rgb(136, 136, 136)', lineHeight: '22.4px' },
  '.items': { margin: '24px 0px', textAlign: 'left' },
  '.item': { display: 'flex', alignItems: 'center', gap: '12px', padding: '10px 0px',
             borderBottom: '1px solid rgb(31, 31, 31)' },
  '.item:last-child': { borderBottomStyle: 'none' },
  '#model-check.done': { borderColor: 'rgb(74, 222, 128)', backgroundColor: 'rgb(26, 46, 26)' },
  '#sidecar-check.loading': { borderColor: 'rgb(36, 200, 219)', animationName: 'pulse', animationDuration: '1s',
                              animationTimingFunction: 'ease', animationIterationCount: 'infinite' },
  '.item-text': { fontSize: '14px' },
  '.item-sub': { fontSize: '12px', color: 'rgb(102, 102, 102)', marginTop: '2px' },
  '#error': { color: 'rgb(255, 107, 107)', fontSize: '13px', marginTop: '12px', wordBreak: 'break-word' },
  '#progress-wrap': { margin: '12px 0px' },
  '.progress-bar': { height: '4px', backgroundColor: 'rgb(42, 42, 42)', borderRadius: '2px', overflow: 'hidden' },
  '#progress-fill': { height: '4px', width: '0px', backgroundColor: 'rgb(36, 200, 219)', borderRadius: '2px',
                      transition: 'width 0.3s' },
  '#progress-text': { fontSize: '12px', color: 'rgb(102, 102, 102)', marginTop: '6px' },
  '#retry': { marginTop: '16px', padding: '10px 24px', borderRadius: '8px', border: '1px solid rgb(58, 58, 58)',
              backgroundColor: 'rgb(34, 34, 34)', color: 'rgb(224, 224, 224)', fontSize: '14px', cursor: 'pointer',
              fontFamily: FONT, transition: 'border-color 0.15s' },
  '.restart-overlay': { ...centred, position: 'fixed', top: '0px', left: '0px', width: '800px', height: '640px',
                        backgroundColor: 'rgba(0, 0, 0, 0.7)', zIndex: '100' },
  '.restart-box': { backgroundColor: 'rgb(26, 26, 26)', border: '1px solid rgb(42, 42, 42)', borderRadius: '16px',
                    padding: '36px 32px', textAlign: 'center', maxWidth: '380px', width: '380px' },
  '.restart-icon': { ...centred, width: '56px', height: '56px', margin: '0px 129px 16px', backgroundImage: GRADIENT,
                     borderRadius: '50%', fontSize: '24px', color: 'rgb(255, 255, 255)' },
  '.restart-box h3': { fontSize: '18px', fontWeight: '600', marginBottom: '8px' },
  '.restart-box p': { fontSize: '14px', color: 'rgb(153, 153, 153)', lineHeight: '22.4px', marginBottom: '20px' },
  '.restart-btn': { padding: '10px 28px', borderRadius: '8px', borderStyle: 'none', backgroundColor: 'rgb(36, 200, 219)',
                    color: 'rgb(15, 15, 15)', fontSize: '14px', fontWeight: '600', cursor: 'pointer', fontFamily: FONT },
};

// A pending check glyph, before any row changes.
const pendingCheck = {
  '#sidecar-check': { ...centred, width: '24px', height: '24px', borderRadius: '50%', border: '2px solid rgb(58, 58, 58)',
                      fontSize: '12px', color: 'rgb(74, 222, 128)', flexShrink: '0', animationName: 'none',
                      backgroundColor: 'rgba(0, 0, 0, 0)' },
};

async function computedAll(page, table) {
  const actual = {};
  for (const entry of Object.entries(table)) actual[entry[0]] = await page.evaluate(computed, entry);
  return actual;
}

function computed([selector, props]) {
  const el = document.querySelector(selector);
  if (!el) return `${selector}: missing`;
  const cs = getComputedStyle(el);
  return Object.fromEntries(Object.keys(props).map((p) => [p, cs[p]]));
}

test('computed styles of the card, the rows, the progress block, the error line and the popup', () =>
  withPage({}, async ({ page }) => {
    assert.deepEqual(await computedAll(page, pendingCheck), pendingCheck);
    // Every element shown: rows in both states, progress, error, Retry, popup.
    await page.evaluate(() => {
      setStatus($('sidecar-check'), $('sidecar-text'), $('sidecar-sub'), 'loading', '', '');
      setStatus($('model-check'), $('model-text'), $('model-sub'), 'done', '', '');
      $('progress-wrap').classList.remove('hidden');
      showError('x');
      showRestartPopup();
    });
    assert.deepEqual(await computedAll(page, expected), expected);
  }));

test('card and popup box take 90% of a narrow window', () =>
  withPage({ viewport: { width: 400, height: 600 } }, async ({ page }) => {
    await page.evaluate(() => showRestartPopup());
    const widths = await page.evaluate(() => ['.card', '.restart-box'].map((s) =>
      document.querySelector(s).getBoundingClientRect().width));
    assert.deepEqual(widths, [360, 360]);
  }));

test('hidden elements are not displayed; the pulse keyframes', () =>
  withPage({}, async ({ page }) => {
    const hidden = await page.evaluate(() => ['progress-wrap', 'error', 'retry'].map((id) =>
      getComputedStyle($(id)).display));
    assert.deepEqual(hidden, ['none', 'none', 'none']);
    const frames = await page.evaluate(() => {
      for (const sheet of document.styleSheets) {
        for (const rule of sheet.cssRules) {
          if (rule instanceof CSSKeyframesRule && rule.name === 'pulse') {
            return [...rule.cssRules].map((f) => [f.keyText, f.style.opacity]);
          }
        }
      }
      return null;
    });
    assert.deepEqual(frames, [['0%, 100%', '1'], ['50%', '0.4']]);
  }));

test('hover: Retry turns #24c8db, Close App fades to 0.85', () =>
  withPage({}, async ({ page }) => {
    await page.evaluate(() => { showError('x'); });
    await page.hover('#retry');
    await until(page, () => getComputedStyle($('retry')).borderColor === 'rgb(36, 200, 219)', undefined,
      'the hover border colour');
    assert.equal(await page.evaluate(() => getComputedStyle($('retry')).color), 'rgb(36, 200, 219)');
    await page.evaluate(() => showRestartPopup());
    await page.hover('.restart-btn');
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.restart-btn')).opacity), '0.85');
  }));
