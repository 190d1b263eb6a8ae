import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeFakeHost, settle } from './fakeHost.js';

const SETTINGS = { language: 'en', liveText: false };
const STATUS = { loggedIn: true, email: 'a@b.example' };
const MICS = [{ id: 'm1', name: 'm1', default: true }];

// Each test gets a fresh page: new modules, the fake shell installed before they load.
async function loadPage(hostOptions) {
  vi.resetModules();
  const host = makeFakeHost(hostOptions);
  globalThis.window = { __QUILLOR_HOST__: host };
  const store = await import('../../src/store.js');
  const shell = await import('../../src/shell.js');
  return { host, pageStore: store.pageStore, shell };
}

const answers = (overrides = {}) => ({
  get_settings: SETTINGS,
  get_auth_status: STATUS,
  list_microphones: MICS,
  ...overrides,
});

afterEach(() => {
  delete globalThis.window;
});

describe('pageStore', () => {
  it('starts with the initial page state', async () => {
    const { pageStore } = await loadPage({ answers: answers() });
    const state = pageStore.getState();
    expect(state.settings).toBeNull();
    expect(state.authStatus).toEqual({ loggedIn: false });
    expect(state.dictation).toEqual({ state: 'idle' });
    expect(state.partial).toBe('');
    expect(state.microphones).toEqual([]);
  });

  it('init twice makes one set of subscriptions and one of each fetch', async () => {
    const { host, pageStore } = await loadPage({ answers: answers() });
    const first = pageStore.getState().init();
    const second = pageStore.getState().init();
    await Promise.all([first, second]);
    await settle();
    expect(host.listenedEvents()).toEqual(['dictation://state', 'dictation://transcript', 'auth://status']);
    expect(host.calls.map((call) => call.command)).toEqual(['get_settings', 'get_auth_status', 'list_microphones']);
    for (const call of host.calls) expect(call.args).toEqual({});
    const state = pageStore.getState();
    expect(state.settings).toEqual(SETTINGS);
    expect(state.authStatus).toEqual(STATUS);
    expect(state.microphones).toEqual(MICS);
  });

  it('a page that does not draw the dictation listens to the sign-in status alone', async () => {
    const { host, pageStore } = await loadPage({ answers: answers() });
    await pageStore.getState().init({ dictation: false });
    await settle();
    expect(host.listenedEvents()).toEqual(['auth://status']);
    expect(host.calls.map((call) => call.command)).toEqual(['get_settings', 'get_auth_status', 'list_microphones']);
    host.emit('dictation://state', { state: 'listening', level: 0.3 });
    expect(pageStore.getState().dictation).toEqual({ state: 'idle' });
  });

  it('counts a failed sign-in status as signed out and goes on', async () => {
    const { host, pageStore } = await loadPage({ answers: answers({ get_auth_status: new Error('no') }) });
    await pageStore.getState().init();
    await settle();
    const state = pageStore.getState();
    expect(state.settings).toEqual(SETTINGS);
    expect(state.authStatus).toEqual({ loggedIn: false });
    expect(state.microphones).toEqual(MICS);
    expect(host.calls.map((call) => call.command)).toContain('list_microphones');
  });

  it('rejects when the settings fail, keeps the subscriptions and never tries again', async () => {
    const { host, pageStore } = await loadPage({ answers: answers({ get_settings: new Error('broken settings') }) });
    await expect(pageStore.getState().init()).rejects.toBe('broken settings');
    await settle();
    const state = pageStore.getState();
    expect(state.settings).toBeNull();
    expect(state.authStatus).toEqual({ loggedIn: false });
    expect(host.calls.map((call) => call.command)).not.toContain('list_microphones');

    host.emit('dictation://state', { state: 'listening', level: 0.3 });
    expect(pageStore.getState().dictation).toEqual({ state: 'listening', level: 0.3 });

    await pageStore.getState().init();
    await settle();
    expect(host.calls.filter((call) => call.command === 'get_settings')).toHaveLength(1);
  });

  it('keeps the microphone list when listing fails', async () => {
    const { pageStore } = await loadPage({ answers: answers({ list_microphones: new Error('no audio') }) });
    await pageStore.getState().init();
    await settle();
    expect(pageStore.getState().microphones).toEqual([]);
    await expect(pageStore.getState().refreshMicrophones()).resolves.toBeUndefined();
  });

  it('lets the fetched status replace a status event that came while fetching', async () => {
    let answerSettings;
    const { host, pageStore } = await loadPage({
      answers: answers({ get_settings: () => new Promise((resolve) => (answerSettings = resolve)) }),
    });
    const done = pageStore.getState().init();
    await settle();
    host.emit('auth://status', { loggedIn: false, email: '' });
    expect(pageStore.getState().authStatus).toEqual({ loggedIn: false, email: '' });
    answerSettings(SETTINGS);
    await done;
    expect(pageStore.getState().authStatus).toEqual(STATUS);
  });

  it('follows the events, replacing members whole', async () => {
    const { host, pageStore } = await loadPage({ answers: answers() });
    await pageStore.getState().init();
    await settle();
    const seen = [];
    pageStore.subscribe((state) => seen.push(state));

    host.emit('dictation://state', { state: 'listening', level: 0.5 });
    host.emit('dictation://transcript', { partial: 'patienten' });
    expect(pageStore.getState().partial).toBe('patienten');
    host.emit('dictation://state', { state: 'listening', level: 0.7 });
    expect(pageStore.getState().partial).toBe('patienten');

    host.emit('dictation://state', { state: 'transcribing' });
    expect(pageStore.getState().dictation).toEqual({ state: 'transcribing' });
    expect(pageStore.getState().partial).toBe('');
    expect(seen).toHaveLength(4);

    host.emit('dictation://transcript', { partial: '' });
    expect(pageStore.getState().partial).toBe('');
    host.emit('auth://status', { loggedIn: false, email: '' });
    expect(pageStore.getState().authStatus).toEqual({ loggedIn: false, email: '' });
  });

  it('clears the last partial with every state other than listening', async () => {
    for (const state of ['idle', 'transcribing', 'injected', 'command', 'error', 'something-new']) {
      const { host, pageStore } = await loadPage({ answers: answers() });
      await pageStore.getState().init();
      await settle();
      host.emit('dictation://transcript', { partial: 'förra diktatet' });
      host.emit('dictation://state', { state });
      expect(pageStore.getState().partial, state).toBe('');
      host.emit('dictation://state', { state: 'listening', level: 0 });
      expect(pageStore.getState().partial, state).toBe('');
    }
  });
});

describe('listenEvent inside the shell', () => {
  it('hands the handler the payload and unlistens through the shell', async () => {
    const { host, shell } = await loadPage();
    const handler = vi.fn();
    const unlisten = shell.listenEvent('ehr://learn', handler);
    await settle();
    host.emit('ehr://learn', { active: true });
    expect(handler).toHaveBeenCalledWith({ active: true });
    unlisten();
    expect(host.unlistens).toEqual([{ event: 'ehr://learn', id: 1 }]);
    host.emit('ehr://learn', { active: false });
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it('removes a listener cancelled before the shell finished registering it', async () => {
    const { host, shell } = await loadPage({ holdListens: true });
    const handler = vi.fn();
    const unlisten = shell.listenEvent('dictation://state', handler);
    await settle();
    unlisten();
    expect(host.unlistens).toEqual([]);
    host.finishListens();
    await settle();
    expect(host.unlistens).toEqual([{ event: 'dictation://state', id: 1 }]);
    host.emit('dictation://state', { state: 'listening' });
    expect(handler).not.toHaveBeenCalled();
  });
});

describe('commands and window label inside the shell', () => {
  it('sends an empty arguments object and passes the shell error on', async () => {
    const { host, shell } = await loadPage({ answers: { shell_reload_quillor: null, nope: new Error('Command nope not allowed by ACL') } });
    await expect(shell.reloadWebApp()).resolves.toBeNull();
    expect(host.calls).toEqual([{ command: 'shell_reload_quillor', args: {} }]);
    await expect(shell.callCommand('nope')).rejects.toBe('Command nope not allowed by ACL');
  });

  it.each([
    ['overlay', 'overlay'],
    ['main', 'main'],
    ['quillor', 'quillor'],
    [null, 'main'],
  ])('label %j reads as %s', async (label, want) => {
    const { shell } = await loadPage({ label });
    await expect(shell.windowLabel()).resolves.toBe(want);
  });
});

describe('outside the shell', () => {
  beforeEach(() => vi.resetModules());

  it.each([
    ['#/overlay', 'overlay'],
    ['#/overlay/more', 'overlay'],
    ['#overlay', 'main'],
    ['#/Overlay', 'main'],
    ['', 'main'],
  ])('hash %j picks %s', async (hash, want) => {
    globalThis.window = {};
    globalThis.location = { hash };
    try {
      const shell = await import('../../src/shell.js');
      expect(shell.inShell).toBe(false);
      await expect(shell.windowLabel()).resolves.toBe(want);
    } finally {
      delete globalThis.location;
    }
  });

  it('answers commands from the demo backend', async () => {
    const shell = await import('../../src/shell.js');
    expect(shell.inShell).toBe(false);
    await expect(shell.fetchMicrophones()).resolves.toHaveLength(2);
    await expect(shell.callCommand('app_info')).rejects.toThrow('Unknown mock command: app_info');
  });
});
