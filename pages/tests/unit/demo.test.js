import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const START = 1_700_000_000_000;
let demo;

// The demo backend keeps page-wide state: every test loads a fresh copy under fake timers.
beforeEach(async () => {
  vi.useFakeTimers({ now: START });
  vi.resetModules();
  demo = await import('../../src/demo.js');
});

afterEach(() => {
  vi.useRealTimers();
});

function record() {
  const events = [];
  for (const name of ['dictation://state', 'dictation://transcript', 'hotkey://captured']) {
    demo.eventHub.on(name, (payload) => events.push({ at: Date.now() - START, name, payload }));
  }
  return events;
}

describe('demo cycle', () => {
  it('plays idle, listening, transcribing and injected in turn', () => {
    const events = record();
    demo.startDemoCycle();

    vi.advanceTimersByTime(2900);
    expect(events).toEqual([]);

    vi.advanceTimersByTime(100);
    expect(events).toHaveLength(2);
    expect(events[0]).toMatchObject({ at: 3000, name: 'dictation://state' });
    expect(Object.keys(events[0].payload)).toEqual(['state', 'level']);
    expect(events[0].payload.state).toBe('listening');
    expect(events[0].payload.level).toBeCloseTo(0.3668, 4);
    expect(events[1]).toEqual({ at: 3000, name: 'dictation://transcript', payload: { partial: 'pa' } });

    // Listening began on the tick at 2.9 s; it lasts 3.6 s plus one tick.
    vi.advanceTimersByTime(6500 - 3000);
    const partials = events.filter((e) => e.name === 'dictation://transcript').map((e) => e.payload.partial);
    const lengthAt = (seconds) => Array.from(partials[Math.round(seconds * 10) - 1]).length;
    expect(lengthAt(0.1)).toBe(2);
    expect(lengthAt(1.6)).toBe(33);
    expect(lengthAt(3.2)).toBe(66);
    expect(partials.at(-1)).toBe(demo.demoSentence);
    expect(partials).toHaveLength(36);
    for (const event of events.filter((e) => e.name === 'dictation://state')) {
      expect(event.payload.level).toBeGreaterThanOrEqual(0.2);
      expect(event.payload.level).toBeLessThanOrEqual(0.75);
    }

    events.length = 0;
    vi.advanceTimersByTime(100);
    expect(events).toEqual([{ at: 6600, name: 'dictation://state', payload: { state: 'transcribing' } }]);

    events.length = 0;
    vi.advanceTimersByTime(1300);
    expect(events).toEqual([
      { at: 7900, name: 'dictation://state', payload: { state: 'injected' } },
      { at: 7900, name: 'dictation://transcript', payload: { partial: '' } },
    ]);

    events.length = 0;
    vi.advanceTimersByTime(1000);
    expect(events).toEqual([{ at: 8900, name: 'dictation://state', payload: { state: 'idle' } }]);

    // The next cycle's listening begins 2.9 s later, 8.9 s after the first.
    events.length = 0;
    vi.advanceTimersByTime(3000);
    expect(events[0]).toMatchObject({ at: 11900, payload: { state: 'listening' } });
  });

  it('starts one timer however often it is asked', () => {
    const events = record();
    demo.startDemoCycle();
    demo.startDemoCycle();
    vi.advanceTimersByTime(3000);
    demo.startDemoCycle();
    vi.advanceTimersByTime(100);
    expect(events.filter((e) => e.name === 'dictation://state')).toHaveLength(2);
    expect(vi.getTimerCount()).toBe(1);
  });
});

describe('event hub', () => {
  it('calls a handler subscribed twice once, and not after its unsubscribe', () => {
    const handler = vi.fn();
    const off1 = demo.eventHub.on('x', handler);
    demo.eventHub.on('x', handler);
    demo.eventHub.emit('x', 1);
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler).toHaveBeenCalledWith(1);
    off1();
    demo.eventHub.emit('x', 2);
    expect(handler).toHaveBeenCalledTimes(1);
    demo.eventHub.emit('nobody-listens', 3);
  });
});

describe('mockCommand', () => {
  const cmd = (name, args) => demo.mockCommand(name, args);

  it('answers the demo data and keeps changes for the page', async () => {
    const settings = await cmd('get_settings');
    expect(settings).toMatchObject({ hotkey: 'F19', mode: 'push', language: 'sv', liveText: false });
    settings.hotkey = 'changed';
    expect((await cmd('get_settings')).hotkey).toBe('F19');

    const updated = await cmd('set_settings', { settings: { liveText: true } });
    expect(updated.liveText).toBe(true);
    const after = await cmd('get_settings');
    expect(after).toMatchObject({ liveText: true, hotkey: 'F19', style: 'formal' });
    expect(after.ehr.learnHeadings).toHaveLength(7);

    await cmd('set_settings', { settings: { ehr: { systems: {} } } });
    expect((await cmd('get_settings')).ehr).toEqual({ systems: {} });

    expect(await cmd('put_snippets')).toEqual([]);
    expect(await cmd('get_snippets')).toEqual([]);
    expect((await cmd('get_wordlist')).map((e) => e.term)).toEqual(['Waran', 'apixaban']);
    expect(await cmd('put_wordlist', { entries: [{ term: 'T', weight: 1 }] })).toEqual([{ term: 'T', weight: 1 }]);
  });

  it('answers through the promise, also without waiting', async () => {
    let answered = false;
    demo.mockCommand('shell_reload_quillor').then(() => (answered = true));
    expect(answered).toBe(false);
    await Promise.resolve();
    expect(answered).toBe(true);
  });

  it.each([
    ['key:7', 'X'],
    ['key:12', 'Tangent 12'],
    ['mouse:2', 'Mittenknapp'],
    ['mouse:4', 'Musknapp 4'],
    ['rdevkey:ControlRight', 'ControlRight'],
    ['F19', 'F19'],
    [undefined, ''],
  ])('describe_hotkey %j gives %j', async (hotkey, want) => {
    expect(await cmd('describe_hotkey', hotkey === undefined ? {} : { hotkey })).toBe(want);
  });

  it.each([
    ['F1', ['macOS: Hjälp']],
    ['f1', []],
    ['CmdOrCtrl+Space', ['Spotlight']],
    ['Super+Space', ['Spotlight']],
    ['toString', []],
  ])('capture_hotkey_conflicts %j', async (hotkey, conflicts) => {
    expect(await cmd('capture_hotkey_conflicts', { hotkey })).toEqual({ conflicts });
  });

  it('grants the permissions one after another', async () => {
    vi.setSystemTime(START + 2500);
    expect(await cmd('get_permission_status')).toEqual({ microphone: false, accessibility: false, inputMonitoring: false });
    vi.setSystemTime(START + 3000);
    expect(await cmd('get_permission_status')).toEqual({ microphone: true, accessibility: false, inputMonitoring: false });
    vi.setSystemTime(START + 9001);
    expect(await cmd('get_permission_status')).toEqual({ microphone: true, accessibility: true, inputMonitoring: true });
  });

  it('captures a hotkey 1000 ms after the last start, or not at all when cancelled', async () => {
    const events = record();
    await cmd('start_hotkey_capture');
    vi.advanceTimersByTime(600);
    await cmd('start_hotkey_capture');
    vi.advanceTimersByTime(999);
    expect(events).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(events).toEqual([{ at: 1600, name: 'hotkey://captured', payload: { hotkey: 'key:7', label: 'X' } }]);
    expect(demo.demoState.captureTimer).toBeNull();

    await cmd('start_hotkey_capture');
    await cmd('cancel_hotkey_capture');
    vi.advanceTimersByTime(5000);
    expect(events).toHaveLength(1);
  });

  it('answers the fixed demo records', async () => {
    expect(await cmd('list_microphones')).toEqual([
      { id: 'builtin', name: 'MacBook Pro-mikrofon', default: true },
      { id: 'usb-mv7', name: 'Shure MV7', default: false },
    ]);
    expect(await cmd('get_auth_status')).toMatchObject({ loggedIn: true });
    expect(await cmd('get_profile')).toMatchObject({ avatarUrl: null });
    const status = await cmd('ehr_status');
    expect(status.systems.map((s) => s.ehr)).toEqual(['cosmic', 'takecare', 'millennium', 'melior']);
    expect(status.learn).toBeNull();
    expect(await cmd('open_permission_settings')).toBeNull();
    for (const name of ['preview_sound', 'restart_app', 'ehr_learn_start', 'shell_reload_quillor']) {
      expect(await cmd(name)).toBeUndefined();
    }
  });

  it.each(['app_info', 'auth_web_session', 'ehr_get_active', 'ehr_transfer', 'plugin:window|show', '__proto__', 'toString'])(
    'rejects %s',
    async (name) => {
      await expect(cmd(name)).rejects.toThrow(`Unknown mock command: ${name}`);
    },
  );
});
