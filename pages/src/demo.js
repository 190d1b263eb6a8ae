// Demo backend for the page outside the window shell: an event hub, demo data, an endless
// dictation cycle and a command table answered from the demo data.

export const eventHub = {
  listeners: new Map(),

  on(name, handler) {
    let handlers = this.listeners.get(name);
    if (handlers === undefined) {
      handlers = new Set();
      this.listeners.set(name, handlers);
    }
    handlers.add(handler);
    return () => {
      handlers.delete(handler);
    };
  },

  emit(name, payload) {
    const handlers = this.listeners.get(name);
    if (handlers === undefined) return;
    for (const handler of handlers) handler(payload);
  },
};

export const demoState = {
  settings: {
    hotkey: 'F19',
    mode: 'push',
    language: 'sv',
    style: 'formal',
    stylePerCategory: { ehr: 'formal', email: 'conversational', chat: 'casual' },
    micDeviceId: null,
    liveText: false,
    sounds: true,
    autostart: true,
    ehr: {
      systems: {},
      learnHeadings: ['Kontaktorsak', 'Anamnes', 'Status', 'Bedömning', 'Plan', 'Behandling', 'Diagnos'],
    },
  },
  snippets: [
    { trigger: 'cc', expansion: 'Kontaktorsak: ', label: 'Kontaktorsak' },
    {
      trigger: 'normalstatus',
      expansion:
        'AT: Gott och opåverkat. Hjärta: Regelbunden rytm, inga biljud. Lungor: Vesikulära andningsljud bilateralt.',
      label: 'Normalstatus',
    },
  ],
  wordlist: [
    { term: 'Waran', weight: 5 },
    { term: 'apixaban', weight: 3 },
  ],
  loggedIn: true,
  permStart: Date.now(),
  demoStarted: false,
  captureTimer: null,
};

export const demoSentence = 'patienten söker för smärta i nedre delen av ryggen sedan tre dagar';
const sentenceChars = Array.from(demoSentence);

export const demoSteps = [
  { state: 'idle', ms: 2800 },
  { state: 'listening', ms: 3600 },
  { state: 'transcribing', ms: 1200 },
  { state: 'injected', ms: 900 },
];

const TICK_MS = 100;
const PARTIAL_GROWTH_S = 3.2;

export function demoLevel(t) {
  const level = 0.2 + 0.55 * Math.abs(Math.sin(3.1 * t)) * (0.7 + 0.3 * Math.sin(13.7 * t));
  return Math.min(1, Math.max(0, level));
}

export function startDemoCycle() {
  if (demoState.demoStarted) return;
  demoState.demoStarted = true;

  let step = 0;
  let stepStart = Date.now();
  setInterval(() => {
    const now = Date.now();
    const elapsed = now - stepStart;
    if (elapsed > demoSteps[step].ms) {
      step = (step + 1) % demoSteps.length;
      stepStart = now;
      const { state } = demoSteps[step];
      if (state !== 'listening') eventHub.emit('dictation://state', { state });
      if (state === 'injected') eventHub.emit('dictation://transcript', { partial: '' });
      return;
    }
    if (demoSteps[step].state === 'listening') {
      const t = elapsed / 1000;
      eventHub.emit('dictation://state', { state: 'listening', level: demoLevel(t) });
      const count = Math.floor(sentenceChars.length * Math.min(1, t / PARTIAL_GROWTH_S));
      eventHub.emit('dictation://transcript', { partial: sentenceChars.slice(0, count).join('') });
    }
  }, TICK_MS);
}

const asText = (value) => (value === undefined || value === null ? '' : String(value));
const copyAll = (list) => list.map((item) => ({ ...item }));

const HOTKEY_CONFLICTS = {
  F1: ['macOS: Hjälp'],
  'CmdOrCtrl+Space': ['Spotlight'],
  'Super+Space': ['Spotlight'],
};

function describeHotkey(hotkey) {
  if (hotkey === 'key:7') return 'X';
  if (hotkey.startsWith('mouse:')) {
    const button = hotkey.slice('mouse:'.length);
    return button === '2' ? 'Mittenknapp' : `Musknapp ${button}`;
  }
  if (hotkey.startsWith('key:')) return `Tangent ${hotkey.slice('key:'.length)}`;
  if (hotkey.startsWith('rdevkey:')) return hotkey.slice('rdevkey:'.length);
  return hotkey;
}

function cancelCapture() {
  if (demoState.captureTimer !== null) clearTimeout(demoState.captureTimer);
  demoState.captureTimer = null;
}

const nothing = () => undefined;

const COMMANDS = {
  get_settings: () => ({ ...demoState.settings }),
  set_settings: (args) => {
    demoState.settings = { ...demoState.settings, ...(args.settings ?? {}) };
    return { ...demoState.settings };
  },
  list_microphones: () => [
    { id: 'builtin', name: 'MacBook Pro-mikrofon', default: true },
    { id: 'usb-mv7', name: 'Shure MV7', default: false },
  ],
  get_permission_status: () => {
    const since = Date.now() - demoState.permStart;
    return {
      microphone: since > 2500,
      accessibility: since > 9000,
      inputMonitoring: since > 9000,
    };
  },
  preview_sound: nothing,
  restart_app: nothing,
  start_mic_preview: nothing,
  stop_mic_preview: nothing,
  open_url: (args) => {
    globalThis.window?.open(asText(args.url), '_blank');
  },
  shell_reload_quillor: nothing,
  open_permission_settings: () => null,
  get_auth_status: () =>
    demoState.loggedIn
      ? { loggedIn: true, email: 'demo@vardcentralen.example', org: 'Vårdcentralen Demo' }
      : { loggedIn: false },
  get_profile: () => ({
    firstName: 'Demo',
    lastName: 'Användare',
    email: 'demo@vardcentralen.example',
    healthCenter: 'Vårdcentralen Demo',
    avatarUrl: null,
  }),
  capture_hotkey_conflicts: (args) => {
    const hotkey = asText(args.hotkey);
    const conflicts = Object.hasOwn(HOTKEY_CONFLICTS, hotkey) ? HOTKEY_CONFLICTS[hotkey] : [];
    return { conflicts: [...conflicts] };
  },
  start_hotkey_capture: () => {
    cancelCapture();
    demoState.captureTimer = setTimeout(() => {
      demoState.captureTimer = null;
      eventHub.emit('hotkey://captured', { hotkey: 'key:7', label: 'X' });
    }, 1000);
  },
  cancel_hotkey_capture: () => {
    cancelCapture();
  },
  describe_hotkey: (args) => describeHotkey(asText(args.hotkey)),
  get_snippets: () => copyAll(demoState.snippets),
  put_snippets: (args) => {
    demoState.snippets = copyAll(args.snippets ?? []);
    return copyAll(demoState.snippets);
  },
  get_wordlist: () => copyAll(demoState.wordlist),
  put_wordlist: (args) => {
    demoState.wordlist = copyAll(args.entries ?? []);
    return copyAll(demoState.wordlist);
  },
  ehr_status: () => ({
    windows: [{ ehr: 'cosmic', displayName: 'Cosmic', remote: false }],
    systems: [
      { ehr: 'cosmic', displayName: 'Cosmic', learned: ['Anamnes', 'Status'] },
      { ehr: 'takecare', displayName: 'TakeCare', learned: [] },
      { ehr: 'millennium', displayName: 'Millennium', learned: [] },
      { ehr: 'melior', displayName: 'Melior', learned: [] },
    ],
    learn: null,
  }),
  ehr_learn_start: nothing,
  ehr_learn_skip: nothing,
  ehr_learn_stop: nothing,
  ehr_forget_fields: nothing,
};

// Always answers through the promise, also when no waiting is needed.
export async function mockCommand(name, args) {
  if (!Object.hasOwn(COMMANDS, name)) {
    throw new Error(`Unknown mock command: ${name}`);
  }
  return COMMANDS[name](args ?? {});
}
