// The built pages in Debian's chromium: outside the shell on the demo backend, and inside a
// fake shell object injected before load.
import assert from 'node:assert/strict';
import { access, mkdir } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.js';
import { fakeHostScript, hostAnswers } from './fakeHost.js';
import { startStaticServer } from './server.js';

const here = dirname(fileURLToPath(import.meta.url));
const dist = process.env.QUILLOR_PAGES_DIST ?? join(here, '..', '..', 'dist');
const shotsDir = process.env.QUILLOR_PAGES_SHOTS ?? join(here, '..', '..', 'test-results', 'shots');
const DEMO_SENTENCE = 'patienten söker för smärta i nedre delen av ryggen sedan tre dagar';
const MODULES = ['core', 'event', 'window'];

let server;
let browser;

before(async () => {
  await access(join(dist, 'index.html')).catch(() => {
    throw new Error(`no built pages in ${dist}: run npm run build first`);
  });
  server = await startStaticServer(dist);
  browser = await launchBrowser();
  await mkdir(shotsDir, { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage({ hash = '', host, overlay = hash === '#/overlay' } = {}) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  if (overlay || host?.label === 'overlay') await page.setViewportSize({ width: 360, height: 64 });
  if (host) await page.addInitScript(fakeHostScript, host);
  await page.goto(`${server.url}/${hash}`);
  await page.waitForSelector('#root > *');
  return { page, errors };
}

const moduleRequests = () =>
  server.requests.filter((path) => MODULES.some((name) => path.startsWith(`/assets/${name}-`)));

// Waits until the element's text is the wanted one; fails with what it shows instead.
async function waitText(page, selector, text) {
  try {
    await page.waitForFunction(
      ([sel, want]) => document.querySelector(sel)?.textContent === want,
      [selector, text],
      { timeout: 15000 },
    );
  } catch {
    const actual = await page.evaluate((sel) => document.querySelector(sel)?.textContent, selector);
    assert.fail(`${selector}: wanted ${JSON.stringify(text)}, shows ${JSON.stringify(actual)}`);
  }
}

async function waitClass(page, want) {
  try {
    await page.waitForFunction((w) => document.querySelector('.overlay-root > *')?.className === w, want, { timeout: 15000 });
  } catch {
    assert.fail(`pill: wanted class ${JSON.stringify(want)}, has ${JSON.stringify(await pillClass(page))}`);
  }
}

const pillClass = (page) => page.evaluate(() => document.querySelector('.overlay-root > *')?.className);
const pillChildren = (page) =>
  page.evaluate(() => [...document.querySelector('.overlay-root > *').children].map((el) => el.getAttribute('class')));
// The browser writes the inline transform back in its own number form ("0.59" for "0.590").
const barScales = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.levelmeter-bar')].map((bar) => Number(/^scaleY\((.*)\)$/.exec(bar.style.transform)?.[1])),
  );

async function emit(page, event, payload) {
  await page.evaluate(([name, value]) => window.__test.emit(name, value), [event, payload]);
}

async function shot(page, name) {
  await page.screenshot({ path: join(shotsDir, `${name}.png`) });
}

const contextMenuSuppressed = (page) =>
  page.evaluate(() => {
    const target = document.querySelector('#root *') ?? document.body;
    return !target.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
  });

describe('outside the shell (demo backend)', () => {
  it('shows the backdrop in Swedish with a working reload button and loads no interface module', async () => {
    const before = moduleRequests().length;
    const { page, errors } = await openPage();
    assert.equal(await page.getAttribute('body', 'data-window'), 'main');
    await waitText(page, '.app-shell > .quillor-backdrop > p.hint', 'Laddar Quillor…');
    const button = page.locator('.quillor-backdrop > button');
    assert.equal(await button.getAttribute('class'), 'pillbtn pillbtn-secondary');
    assert.equal(await button.getAttribute('type'), 'button');
    assert.equal(await button.textContent(), ' Ladda om');
    const icon = await page.evaluate(() => {
      const svg = document.querySelector('.pillbtn svg');
      return [svg.getAttribute('width'), svg.getAttribute('height'), svg.getAttribute('stroke')];
    });
    assert.deepEqual(icon, ['16', '16', 'currentColor']);
    const logo = await page.evaluate(() => {
      const img = document.querySelector('.quillor-backdrop > img');
      return { src: img.getAttribute('src'), alt: img.getAttribute('alt'), w: img.width, h: img.height, ok: img.naturalWidth };
    });
    assert.match(logo.src, /^data:image\/svg\+xml,/);
    assert.deepEqual([logo.alt, logo.w, logo.h], ['', 48, 48]);
    assert.equal(logo.ok, 122);

    await button.click();
    await button.click();
    await waitText(page, '.hint', 'Laddar Quillor…');
    assert.equal(await contextMenuSuppressed(page), true);
    await shot(page, 'backdrop-demo');
    assert.deepEqual(errors, []);
    assert.equal(moduleRequests().length, before);
    await page.close();
  });

  it('runs the demo cycle in the overlay: listening, transcribing, injected, idle', async () => {
    const before = moduleRequests().length;
    const { page, errors } = await openPage({ hash: '#/overlay' });
    assert.equal(await page.getAttribute('body', 'data-window'), 'overlay');
    const body = await page.evaluate(() => {
      const style = getComputedStyle(document.body);
      return [style.backgroundColor, style.overflow];
    });
    assert.deepEqual(body, ['rgba(0, 0, 0, 0)', 'hidden']);
    assert.match(await pillClass(page), /^pill state-idle( pill-faded)?$/);
    await waitText(page, '.pill-label', 'Redo');
    await shot(page, 'pill-demo-idle');

    await page.waitForSelector('.pill.state-listening .levelmeter', { timeout: 15000 });
    assert.deepEqual(await pillChildren(page), ['pill-dot dot-listening', 'levelmeter', 'pill-label']);
    assert.equal(await page.getAttribute('.levelmeter', 'aria-hidden'), 'true');
    const scales = await barScales(page);
    assert.equal(scales.length, 5);
    for (const scale of scales) assert.ok(scale >= 0.18 && scale <= 1, String(scale));
    await page.waitForFunction((sentence) => document.querySelector('.pill-label')?.textContent === sentence, DEMO_SENTENCE, {
      timeout: 15000,
    });
    await shot(page, 'pill-demo-listening');

    await page.waitForSelector('.pill.state-transcribing', { timeout: 15000 });
    await waitText(page, '.pill-label', 'Transkriberar…');
    assert.deepEqual(await pillChildren(page), ['pill-dot dot-transcribing', 'pill-label']);
    await page.waitForSelector('.pill.state-injected', { timeout: 15000 });
    await waitText(page, '.pill-label', 'Klar');
    await page.waitForSelector('.pill.state-idle', { timeout: 15000 });
    await waitText(page, '.pill-label', 'Redo');
    assert.equal(await contextMenuSuppressed(page), true);
    assert.deepEqual(errors, []);
    assert.equal(moduleRequests().length, before);
    await page.close();
  });
});

describe('inside a shell', () => {
  it('loads the three interface modules, preloaded, and shows the English overlay', async () => {
    const { page, errors } = await openPage({ host: { label: 'overlay', answers: hostAnswers() } });
    assert.equal(await page.getAttribute('body', 'data-window'), 'overlay');
    await waitText(page, '.pill-label', 'Ready');
    const preloads = await page.evaluate(() =>
      [...document.querySelectorAll('link[rel=modulepreload]')].map((link) => new URL(link.href).pathname),
    );
    for (const name of MODULES) {
      assert.ok(preloads.some((path) => path.startsWith(`/assets/${name}-`)), `${name} preloaded: ${preloads}`);
    }
    const listened = (await page.evaluate(() => window.__test.listened())).sort();
    assert.deepEqual(listened, ['auth://status', 'dictation://state', 'dictation://transcript', 'ehr://learn']);
    const commands = (await page.evaluate(() => window.__test.calls)).map((call) => call.command);
    assert.deepEqual(commands, ['get_settings', 'get_auth_status', 'list_microphones']);
    assert.equal(await contextMenuSuppressed(page), true);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('draws every dictation state with its texts and classes', async () => {
    const { page, errors } = await openPage({ host: { label: 'overlay', answers: hostAnswers() } });
    await waitText(page, '.pill-label', 'Ready');
    await shot(page, 'pill-idle');

    await emit(page, 'dictation://state', { state: 'listening', level: 0.5 });
    await waitText(page, '.pill-label', 'Listening…');
    assert.equal(await pillClass(page), 'pill state-listening');
    assert.deepEqual(await barScales(page), [0.405, 0.508, 0.59, 0.508, 0.405]);
    await shot(page, 'pill-listening');
    for (const [level, want] of [
      [3, [0.631, 0.836, 1, 0.836, 0.631]],
      [-1, Array(5).fill(0.18)],
      [null, Array(5).fill(0.18)],
      [undefined, Array(5).fill(0.18)],
    ]) {
      await emit(page, 'dictation://state', { state: 'idle' });
      await emit(page, 'dictation://state', level === undefined ? { state: 'listening' } : { state: 'listening', level });
      await page.waitForSelector('.levelmeter');
      assert.deepEqual(await barScales(page), want, String(level));
    }

    await emit(page, 'dictation://state', { state: 'listening', level: 0.6 });
    await emit(page, 'dictation://transcript', { partial: 'abc <b>fet</b> <img src=x onerror="window.__hit=1">' });
    await waitText(page, '.pill-label', 'abc <b>fet</b> <img src=x onerror="window.__hit=1">');
    assert.equal(await page.evaluate(() => document.querySelector('.pill img, .pill b')), null);
    await emit(page, 'dictation://transcript', { partial: 'patienten söker' });
    await waitText(page, '.pill-label', 'patienten söker');
    await shot(page, 'pill-listening-partial');
    await emit(page, 'dictation://transcript', { partial: '' });
    await waitText(page, '.pill-label', 'Listening…');

    await emit(page, 'dictation://transcript', { partial: 'patienten söker' });
    await emit(page, 'dictation://state', { state: 'transcribing' });
    await waitText(page, '.pill-label', 'Transcribing…');
    assert.deepEqual(await pillChildren(page), ['pill-dot dot-transcribing', 'pill-label']);
    await shot(page, 'pill-transcribing');

    await emit(page, 'dictation://state', { state: 'injected' });
    await waitText(page, '.pill-label', 'Done');
    assert.deepEqual(await pillChildren(page), ['pill-dot dot-injected', 'pill-label']);
    await shot(page, 'pill-injected');

    await emit(page, 'dictation://state', { state: 'command', command: 'stryk det' });
    await waitText(page, '.pill-chip', '„stryk det”');
    assert.deepEqual(await pillChildren(page), ['pill-dot dot-command', 'pill-chip']);
    await shot(page, 'pill-command');
    await emit(page, 'dictation://state', { state: 'command' });
    await waitText(page, '.pill-chip', '„”');

    const errorRows = [
      { name: 'not signed in', payload: { message: 'not_logged_in', retryable: false }, text: 'Dictation is not signed in. Sign in to Quillor and it connects by itself.', retry: false },
      { name: 'reconnecting', payload: { message: 'reconnecting', retryable: true }, text: 'Connection lost, reconnecting…', retry: true },
      { name: 'gateway code in capitals', payload: { message: 'QUOTA_EXCEEDED', retryable: false }, text: 'The quota for this period is used up.', retry: false },
      { name: 'built-in member name', payload: { message: '__proto__', retryable: true }, text: 'Something went wrong. Try again.', retry: true },
      { name: 'toString', payload: { message: 'toString' }, text: 'Something went wrong. Try again.', retry: false },
      { name: 'no message', payload: {}, text: 'Error', retry: false },
      { name: 'empty message', payload: { message: '' }, text: 'Error', retry: false },
    ];
    for (const row of errorRows) {
      await emit(page, 'dictation://state', { state: 'error', ...row.payload });
      await waitText(page, '.pill-label', row.text);
      const children = await pillChildren(page);
      assert.deepEqual(children, row.retry ? ['pill-dot dot-error', 'pill-label', 'pill-retry'] : ['pill-dot dot-error', 'pill-label'], row.name);
      if (row.retry) await waitText(page, '.pill-retry', 'Hold the key to try again');
      if (row.name === 'reconnecting') await shot(page, 'pill-error-retry');
      if (row.name === 'not signed in') await shot(page, 'pill-error');
    }

    await emit(page, 'dictation://state', { state: 'paused' });
    await waitText(page, '.pill-label', 'Ready');
    assert.deepEqual(await pillChildren(page), ['pill-dot dot-paused', 'pill-label']);
    assert.equal(await pillClass(page), 'pill state-paused');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('clears the previous dictation partial and keeps live text out of the pill', async () => {
    const { page } = await openPage({ host: { label: 'overlay', answers: hostAnswers() } });
    await waitText(page, '.pill-label', 'Ready');
    await emit(page, 'dictation://state', { state: 'listening', level: 0.2 });
    await emit(page, 'dictation://transcript', { partial: 'förra patientens besvär' });
    await waitText(page, '.pill-label', 'förra patientens besvär');
    await emit(page, 'dictation://state', { state: 'idle' });
    await emit(page, 'dictation://state', { state: 'listening', level: 0 });
    await waitText(page, '.pill-label', 'Listening…');
    await page.close();

    const live = await openPage({ host: { label: 'overlay', answers: hostAnswers({ liveText: true }) } });
    await waitText(live.page, '.pill-label', 'Ready');
    await emit(live.page, 'dictation://state', { state: 'listening', level: 0.2 });
    await emit(live.page, 'dictation://transcript', { partial: 'abc' });
    await waitText(live.page, '.pill-label', 'Listening…');
    await live.page.close();
  });

  it('fades after three seconds of idle and comes back at once', async () => {
    const { page } = await openPage({ host: { label: 'overlay', answers: hostAnswers() } });
    await page.waitForSelector('.pill.pill-faded', { timeout: 15000 });
    assert.equal(await pillClass(page), 'pill state-idle pill-faded');
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.pill')).opacity === '0.4', null, { timeout: 15000 });
    await shot(page, 'pill-idle-faded');
    await emit(page, 'dictation://state', { state: 'idle' });
    assert.equal(await pillClass(page), 'pill state-idle pill-faded');

    await emit(page, 'dictation://state', { state: 'listening', level: 0 });
    assert.equal(await pillClass(page), 'pill state-listening');
    await emit(page, 'dictation://state', { state: 'idle' });
    await waitClass(page, 'pill state-idle');
    await waitClass(page, 'pill state-idle pill-faded');
    await page.close();
  });

  it('shows the learn pill while idle with an active learning run', async () => {
    const { page } = await openPage({ host: { label: 'overlay', answers: hostAnswers() } });
    await waitText(page, '.pill-label', 'Ready');
    await emit(page, 'ehr://learn', { active: true, ehr: 'cosmic', displayName: 'Cosmic', headings: ['Anamnes', 'Status'], index: 1, learned: 1 });
    await waitText(page, '.pill-label', 'Click the field for Status');
    assert.equal(await pillClass(page), 'pill pill-rpa');
    assert.deepEqual(await pillChildren(page), ['pill-dot dot-command', 'pill-label', 'pill-count']);
    await waitText(page, '.pill-count', '2/2');
    await shot(page, 'pill-learn');

    await emit(page, 'dictation://state', { state: 'listening', level: 0.3 });
    await waitText(page, '.pill-label', 'Listening…');
    await emit(page, 'dictation://state', { state: 'idle' });
    await waitText(page, '.pill-label', 'Click the field for Status');
    await emit(page, 'ehr://learn', { active: true, headings: ['A', 'B', 'C', 'D', 'E', 'F', 'G'], index: 2, learned: 2 });
    await waitText(page, '.pill-count', '3/7');
    await emit(page, 'ehr://learn', { active: true, headings: ['A'], index: 5, learned: 0 });
    await waitText(page, '.pill-label', 'Click the field for ');
    await emit(page, 'ehr://learn', { active: false, headings: [], index: 0, learned: 0 });
    await waitText(page, '.pill-label', 'Ready');
    assert.match(await pillClass(page), /^pill state-idle/);
    await page.close();
  });

  it('keeps a long label inside the window, cut with an ellipsis', async () => {
    const { page } = await openPage({ host: { label: 'overlay', answers: hostAnswers() } });
    await emit(page, 'dictation://state', { state: 'listening', level: 0.4 });
    const long = 'patienten söker för smärta i nedre delen av ryggen sedan tre dagar och har tagit värktabletter';
    await emit(page, 'dictation://transcript', { partial: long });
    await waitText(page, '.pill-label', long);
    const box = await page.locator('.pill').boundingBox();
    assert.ok(box.x >= 10 && box.x + box.width <= 350, JSON.stringify(box));
    const cut = await page.evaluate(() => {
      const label = document.querySelector('.pill-label');
      return [label.scrollWidth > label.clientWidth, getComputedStyle(label).textOverflow];
    });
    assert.deepEqual(cut, [true, 'ellipsis']);
    await shot(page, 'pill-long-partial');

    await emit(page, 'dictation://state', { state: 'error', message: 'microphone_unavailable', retryable: true });
    await waitText(page, '.pill-retry', 'Hold the key to try again');
    const errorBox = await page.locator('.pill').boundingBox();
    assert.ok(errorBox.x >= 10 && errorBox.x + errorBox.width <= 350, JSON.stringify(errorBox));
    await shot(page, 'pill-long-error');
    await page.close();
  });

  it('shows the Swedish overlay when the settings cannot be read', async () => {
    const { page } = await openPage({ host: { label: 'overlay', answers: hostAnswers({ settingsFail: true }) } });
    await waitText(page, '.pill-label', 'Redo');
    await emit(page, 'dictation://state', { state: 'error', message: 'session_timeout' });
    await waitText(page, '.pill-label', 'Dikteringen tog för lång tid och avbröts.');
    const commands = (await page.evaluate(() => window.__test.calls)).map((call) => call.command);
    assert.ok(!commands.includes('list_microphones'), commands.join());
    await page.close();
  });

  it('sends one shell_reload_quillor per click from the backdrop', async () => {
    const { page, errors } = await openPage({ host: { label: 'main', answers: hostAnswers() } });
    assert.equal(await page.getAttribute('body', 'data-window'), 'main');
    await waitText(page, '.hint', 'Loading Quillor…');
    await waitText(page, '.pillbtn', ' Reload');
    const reloads = () =>
      page.evaluate(() => window.__test.calls.filter((call) => call.command === 'shell_reload_quillor'));
    await page.click('.pillbtn');
    await page.waitForFunction(() => window.__test.calls.some((call) => call.command === 'shell_reload_quillor'));
    assert.deepEqual(await reloads(), [{ command: 'shell_reload_quillor', args: {} }]);
    await page.click('.pillbtn');
    await page.waitForFunction(
      () => window.__test.calls.filter((call) => call.command === 'shell_reload_quillor').length === 2,
    );
    await waitText(page, '.hint', 'Loading Quillor…');
    // The backdrop draws no dictation: the level events are not delivered to it.
    assert.deepEqual(await page.evaluate(() => window.__test.listened()), ['auth://status']);
    await shot(page, 'backdrop-shell-en');
    assert.equal(await contextMenuSuppressed(page), true);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('gives every label but overlay the backdrop', async () => {
    for (const label of ['quillor', 'Overlay']) {
      const { page } = await openPage({ host: { label, answers: hostAnswers({ language: 'sv' }) } });
      assert.equal(await page.getAttribute('body', 'data-window'), 'main');
      await waitText(page, '.hint', 'Laddar Quillor…');
      await page.close();
    }
  });
});
