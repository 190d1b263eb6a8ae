// The one page state store: settings, sign-in status, the last dictation state, the last partial
// transcript and the microphone list. Each event replaces one member whole.
import { create } from 'zustand';
import { fetchAuthStatus, fetchMicrophones, fetchSettings, listenEvent } from './shell.js';

let initStarted = false;

export const pageStore = create((set) => ({
  settings: null,
  authStatus: { loggedIn: false },
  dictation: { state: 'idle' },
  partial: '',
  microphones: [],

  // A page that does not draw the dictation passes { dictation: false }: the level events arrive
  // many times a second while the user speaks, and each one costs the page's process a call.
  init: async ({ dictation = true } = {}) => {
    // Set before anything else, so a second call made while the first still waits does nothing.
    if (initStarted) return;
    initStarted = true;

    if (dictation) {
      listenEvent('dictation://state', (payload) => {
        // A partial belongs to the dictation that is listening; left in place it would show the
        // previous dictation's words when the next one starts.
        if (payload?.state === 'listening') set({ dictation: payload });
        else set({ dictation: payload, partial: '' });
      });
      listenEvent('dictation://transcript', (payload) => set({ partial: payload?.partial }));
    }
    listenEvent('auth://status', (payload) => set({ authStatus: payload }));

    const [settings, authStatus] = await Promise.all([
      fetchSettings(),
      fetchAuthStatus().catch(() => ({ loggedIn: false })),
    ]);
    set({ settings, authStatus });

    void pageStore.getState().refreshMicrophones();
  },

  refreshMicrophones: async () => {
    try {
      const microphones = await fetchMicrophones();
      set({ microphones });
    } catch {
      // The list keeps what it had; the pages show no microphone list.
    }
  },
}));
