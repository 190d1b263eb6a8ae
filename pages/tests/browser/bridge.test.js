// The web app's bridge script (config/bridge.js) in Debian's chromium on a page of its own
// origin, with the desktop's command path and the session route stubbed inside the page and the
// page's clock faked.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browser.js';

const here = dirname(fileURLToPath(import.meta.url));
const bridgeSource = await readFile(join(here, '..', '..', '..', 'config', 'bridge.js'), 'utf8');

// A blank page on 127.0.0.1; every path answers it.
async function startBlankServer() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><html><head><title>app</title></head><body><p>app</p></body></html>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

// Runs in the page before the bridge: records every fetch and answers the desktop's commands
// and the session route from window.__stub.
function stubScript() {
  const stub = { calls: [], session: { status: 200, body: '{"loggedIn":true,"email":"a@b.se"}' }, answers: {}, posted: [] };
  window.__stub = stub;
  window.fetch = (url, init = {}) => {
    const text = String(url);
    const call = { url: text, method: init.method ?? 'GET', body: init.body ?? null };
    stub.calls.push(call);
    if (text.startsWith('quillor-ipc://localhost/')) {
      const command = decodeURIComponent(text.slice('quillor-ipc://localhost/'.length));
      call.command = command;
      call.args = JSON.parse(init.body);
      const answer = stub.answers[command] ?? { status: 200, body: 'null' };
      return Promise.resolve(new Response(answer.body, { status: answer.status }));
    }
    if (text.startsWith('/api/dictate/activate?brief=1')) {
      return Promise.resolve(new Response(stub.session.body, { status: stub.session.status }));
    }
    return Promise.resolve(new Response(null, { status: 204 }));
  };
  window.addEventListener('message', (event) => {
    if (event.data && event.data.source === 'quillor-extension') stub.posted.push(event.data);
  });
}

let app;
let other;
let browser;

before(async () => {
  app = await startBlankServer();
  other = await startBlankServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await app?.close();
  await other?.close();
});

async function openApp({ origin = app.url, at = app.url, session } = {}) {
  const page = await browser.context.newPage();
  await page.clock.install({ time: new Date('2026-03-01T08:00:00Z') });
  await page.addInitScript(stubScript);
  if (session) await page.addInitScript((s) => { window.__stub.session = s; }, session);
  await page.addInitScript(bridgeSource.replace('__QUILLOR_ORIGIN__', JSON.stringify(origin)));
  await page.goto(`${at}/`);
  return page;
}

// Polls the page until `read` (evaluated there) is truthy; fails after the deadline.
async function until(page, read, arg, what) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const value = await page.evaluate(read, arg);
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`never: ${what}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

const commandCalls = (page, command) =>
  page.evaluate((c) => window.__stub.calls.filter((call) => call.command === c), command);

const posted = (page) => page.evaluate(() => window.__stub.posted);

describe('window messages', () => {
  it('answers only well-formed requests of the web app, as the desktop answered them', async () => {
    const page = await openApp();
    await page.evaluate(() => {
      window.__stub.answers.ehr_get_active = { status: 200, body: '{"ehr":"cosmic","displayName":"Cosmic"}' };
      const send = (data) => window.postMessage(data, '*');
      send({ source: 'quillor-web', requestId: 7, type: 'GET_ACTIVE_EHR' });
      send({ source: 'someone-else', requestId: 'x', type: 'GET_ACTIVE_EHR' });
      send({ requestId: 'y', type: 'GET_ACTIVE_EHR' });
      send({ source: 'quillor-web', requestId: 'z', type: 'SOMETHING_ELSE' });
      send({ source: 'quillor-web', requestId: 'good', type: 'GET_ACTIVE_EHR', preferredEhr: 'cosmic' });
    });
    await until(page, () => window.__stub.posted.some((m) => m.requestId === 'good'), null, 'an answer');
    const answers = (await posted(page)).filter((m) => m.type !== 'EXTENSION_READY');
    assert.deepEqual(answers, [
      {
        requestId: 'good', type: 'GET_ACTIVE_EHR_RESPONSE', ehr: 'cosmic', displayName: 'Cosmic',
        tabId: null, url: null, title: null, source: 'quillor-extension', version: 1, bridge: 'quillor-dictate',
      },
    ]);
    assert.deepEqual((await commandCalls(page, 'ehr_get_active')).map((c) => c.args), [{ preferredEhr: 'cosmic' }]);
    await page.close();
  });

  it('a refused lookup answers null', async () => {
    const page = await openApp();
    await page.evaluate(() => {
      window.__stub.answers.ehr_get_active = { status: 400, body: '"not allowed from this window"' };
      window.postMessage({ source: 'quillor-web', requestId: 'r', type: 'GET_ACTIVE_EHR', preferredEhr: 5 }, '*');
    });
    await until(page, () => window.__stub.posted.some((m) => m.requestId === 'r'), null, 'an answer');
    const answer = (await posted(page)).find((m) => m.requestId === 'r');
    assert.equal(answer.ehr, null);
    assert.equal(answer.displayName, null);
    assert.deepEqual((await commandCalls(page, 'ehr_get_active')).map((c) => c.args), [{ preferredEhr: null }]);
    await page.close();
  });

  it('TRANSFER_NOTE fills a missing payload and target, and reports a refusal as its text', async () => {
    const cases = [
      { name: 'nothing given', message: {}, args: { targetEhr: '', payload: {} } },
      { name: 'target null', message: { targetEhr: null, payload: { markdown: 'x' } }, args: { targetEhr: '', payload: { markdown: 'x' } } },
      { name: 'target given', message: { targetEhr: 'takecare' }, args: { targetEhr: 'takecare', payload: {} } },
    ];
    const page = await openApp();
    await page.evaluate(() => {
      window.__stub.answers.ehr_transfer = { status: 400, body: '"not allowed from this window"' };
    });
    for (const [i, row] of cases.entries()) {
      await page.evaluate(
        ([m, id]) => window.postMessage({ source: 'quillor-web', requestId: id, type: 'TRANSFER_NOTE', ...m }, '*'),
        [row.message, `t${i}`],
      );
      await until(page, (id) => window.__stub.posted.some((m) => m.requestId === id), `t${i}`, row.name);
      const calls = await commandCalls(page, 'ehr_transfer');
      assert.deepEqual(calls[i].args, row.args, row.name);
      const answer = (await posted(page)).find((m) => m.requestId === `t${i}`);
      assert.deepEqual(answer, {
        requestId: `t${i}`, type: 'TRANSFER_NOTE_RESPONSE', success: false, error: 'not allowed from this window',
        source: 'quillor-extension', version: 1, bridge: 'quillor-dictate',
      }, row.name);
    }
    await page.close();
  });

  it('copies a transfer result', async () => {
    const page = await openApp();
    await page.evaluate(() => {
      window.__stub.answers.ehr_transfer = { status: 200, body: '{"success":true,"error":null,"details":{"Anamnes":{"ok":true,"reason":null}}}' };
      window.postMessage({ source: 'quillor-web', requestId: 'ok', type: 'TRANSFER_NOTE', targetEhr: 'cosmic', payload: {} }, '*');
    });
    await until(page, () => window.__stub.posted.some((m) => m.requestId === 'ok'), null, 'an answer');
    const answer = (await posted(page)).find((m) => m.requestId === 'ok');
    assert.equal(answer.success, true);
    assert.equal(answer.error, null);
    assert.deepEqual(answer.details, { Anamnes: { ok: true, reason: null } });
    await page.close();
  });

  it('announces readiness once the document is parsed', async () => {
    const page = await openApp();
    await until(page, () => window.__stub.posted.length > 0, null, 'EXTENSION_READY');
    const ready = (await posted(page)).filter((m) => m.type === 'EXTENSION_READY');
    assert.deepEqual(ready, [{ type: 'EXTENSION_READY', source: 'quillor-extension', version: 1, bridge: 'quillor-dictate' }]);
    await page.close();
  });
});

describe('session report', () => {
  const reports = (page) => commandCalls(page, 'auth_web_session');

  it('reports at start, at most once per 10 s on focus, and again after a history change', async () => {
    const page = await openApp();
    await until(page, async () => true, null, 'load');
    await until(page, () => window.__stub.calls.some((c) => c.command === 'auth_web_session'), null, 'the first report');
    assert.deepEqual((await reports(page)).map((c) => c.args), [{ loggedIn: true, email: 'a@b.se' }]);

    await page.clock.runFor(10001);
    for (let i = 0; i < 3; i++) {
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.clock.runFor(3000);
    }
    await until(page, () => window.__stub.calls.filter((c) => c.command === 'auth_web_session').length >= 2, null, 'a focus report');
    assert.equal((await reports(page)).length, 2);

    // 11 s after the second report started (the focus events took 9 s of it).
    await page.clock.runFor(2000);
    await page.evaluate(() => history.pushState({}, '', '/next'));
    await page.clock.runFor(1);
    await until(page, () => window.__stub.calls.filter((c) => c.command === 'auth_web_session').length >= 3, null, 'a history report');
    assert.equal((await reports(page)).length, 3);
    await page.close();
  });

  it('reports only a boolean loggedIn from a good answer', async () => {
    const cases = [
      { name: 'loggedIn a string', session: { status: 200, body: '{"loggedIn":"yes"}' }, want: [] },
      { name: 'signed out', session: { status: 200, body: '{"loggedIn":false}' }, want: [{ loggedIn: false, email: null }] },
      { name: 'email not a string', session: { status: 200, body: '{"loggedIn":true,"email":5}' }, want: [{ loggedIn: true, email: null }] },
      { name: 'not found', session: { status: 404, body: '{"loggedIn":false}' }, want: [] },
      { name: 'not JSON', session: { status: 200, body: '<html>sign in</html>' }, want: [] },
    ];
    for (const row of cases) {
      const page = await openApp({ session: row.session });
      // The session GET, then (for a report) the command: wait for the GET's outcome to settle
      // by asking again after the interval, which starts a second GET only once the first ended.
      await until(page, () => window.__stub.calls.some((c) => c.url.startsWith('/api/dictate/activate?brief=1')), null, row.name);
      await page.clock.runFor(10001);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await until(page, () => window.__stub.calls.filter((c) => c.url.startsWith('/api/dictate/activate?brief=1')).length >= 2, null, row.name);
      const got = (await reports(page)).map((c) => c.args);
      assert.deepEqual(got, row.want.length ? [...row.want, ...row.want] : [], row.name);
      await page.close();
    }
  });
});

describe('device confirmation', () => {
  it('sends only a code of 4 to 20 upper-case letters, digits or dashes', async () => {
    const cases = [
      { code: 'ABCD-1234', sent: true },
      { code: 'abcd-1234', sent: false },
      { code: 'ABC', sent: false },
      { code: 'A'.repeat(21), sent: false },
      { code: 'A'.repeat(20), sent: true },
      { code: 1234, sent: false },
    ];
    const page = await openApp();
    for (const row of cases) {
      const before = await page.evaluate(() => window.__stub.calls.filter((c) => c.method === 'POST' && c.url === '/api/dictate/activate').length);
      await page.evaluate((code) => window.quillorDesktop.__activate(code), row.code);
      const posts = await page.evaluate(() => window.__stub.calls.filter((c) => c.method === 'POST' && c.url === '/api/dictate/activate'));
      assert.equal(posts.length - before, row.sent ? 1 : 0, String(row.code));
      if (row.sent) assert.deepEqual(JSON.parse(posts.at(-1).body), { code: row.code });
    }
    await page.close();
  });
});

describe('another origin', () => {
  it('has no desktop object and answers nothing', async () => {
    const page = await openApp({ origin: app.url, at: other.url });
    assert.equal(await page.evaluate(() => 'quillorDesktop' in window), false);
    await page.evaluate(() => {
      window.postMessage({ source: 'quillor-web', requestId: 'a', type: 'GET_ACTIVE_EHR' }, '*');
      window.postMessage({ source: 'quillor-web', requestId: 'b', type: 'TRANSFER_NOTE' }, '*');
    });
    // A message the page posts itself after those arrives after any answer to them would have
    // started; the bridge makes no command call at all.
    await page.evaluate(() => new Promise((resolve) => {
      window.addEventListener('message', (e) => { if (e.data === 'done') resolve(); });
      window.postMessage('done', '*');
    }));
    assert.deepEqual(await page.evaluate(() => window.__stub.calls), []);
    assert.deepEqual(await posted(page), []);
    await page.close();
  });
});

describe('the page around the bridge', () => {
  it('a fetch wrapper that the page installs later sees no command call', async () => {
    const page = await openApp();
    await until(page, () => window.__stub.calls.some((c) => c.command === 'auth_web_session'), null, 'the first report');
    await page.evaluate(async () => {
      window.__seenByWrapper = [];
      const wrapped = window.fetch;
      window.fetch = (url, init) => {
        window.__seenByWrapper.push({ url: String(url), body: init && init.body });
        return wrapped(url, init);
      };
      await window.quillorDesktop.invoke('ehr_transfer', { targetEhr: 'cosmic', payload: { note: 'secret' } });
      window.postMessage({ source: 'quillor-web', requestId: 'n', type: 'TRANSFER_NOTE', payload: { note: 'secret' } }, '*');
    });
    await until(page, () => window.__stub.calls.filter((c) => c.command === 'ehr_transfer').length === 2, null, 'both transfers');
    assert.deepEqual(await page.evaluate(() => window.__seenByWrapper), []);
    await page.close();
  });

  it('a callback serves only the event it listens to', async () => {
    const page = await openApp();
    const seen = await page.evaluate(async () => {
      const got = [];
      window.quillorDesktop.listen('settings://changed', (payload) => got.push(payload));
      const listen = window.__stub.calls.find((c) => c.command === 'plugin:event|listen');
      const handler = listen.args.handler;
      // A delivery for another event under this callback's number (a listener of an older
      // document) is dropped; the event it listens to arrives.
      window.__QUILLOR_IPC_EVENT__(handler, JSON.stringify({ event: 'auth://status', id: 1, payload: 'wrong' }));
      window.__QUILLOR_IPC_EVENT__(handler, JSON.stringify({ event: 'settings://changed', id: 2, payload: 'right' }));
      return got;
    });
    assert.deepEqual(seen, ['right']);
    await page.close();
  });
});
