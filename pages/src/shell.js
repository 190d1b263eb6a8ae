// The page's only way to the rest of the system: commands and events go to the window shell
// when the page runs inside it, and to the demo backend everywhere else.
import { eventHub, mockCommand, startDemoCycle } from './demo.js';

export const inShell =
  typeof window === 'object' &&
  window !== null &&
  window.__QUILLOR_HOST__ !== undefined &&
  window.__QUILLOR_HOST__ !== null;

// Each interface module is fetched once, when it is first needed, and never outside the shell.
let coreModule = null;
let eventModule = null;
let windowModule = null;
const loadCore = () => (coreModule ??= import('./host/core.js'));
const loadEvent = () => (eventModule ??= import('./host/event.js'));
const loadWindow = () => (windowModule ??= import('./host/window.js'));

export async function callCommand(name, args) {
  if (!inShell) {
    startDemoCycle();
    return mockCommand(name, args);
  }
  const core = await loadCore();
  return core.invoke(name, args ?? {});
}

// Returns at once. Unlistening before the shell has finished registering still removes the
// listener: it is dropped as soon as the registration answers.
export function listenEvent(name, handler) {
  if (!inShell) {
    startDemoCycle();
    return eventHub.on(name, handler);
  }
  let cancelled = false;
  let shellUnlisten = null;
  loadEvent()
    .then((events) =>
      events.listen(name, (event) => {
        if (!cancelled) handler(event.payload);
      }),
    )
    .then((unlisten) => {
      if (cancelled) unlisten();
      else shellUnlisten = unlisten;
    });
  return () => {
    cancelled = true;
    if (shellUnlisten !== null) {
      const unlisten = shellUnlisten;
      shellUnlisten = null;
      unlisten();
    }
  };
}

// Outside the shell the address fragment picks the window, so both views can be opened in a
// plain browser.
export async function windowLabel() {
  if (!inShell) {
    return globalThis.location?.hash?.startsWith('#/overlay') ? 'overlay' : 'main';
  }
  // The views subscribe to events right after start-up: fetch that module alongside.
  loadEvent().catch(() => {});
  try {
    const windows = await loadWindow();
    return windows.getCurrentWindow().label;
  } catch {
    return 'main';
  }
}

export const fetchSettings = () => callCommand('get_settings');
export const fetchAuthStatus = () => callCommand('get_auth_status');
export const fetchMicrophones = () => callCommand('list_microphones');
export const reloadWebApp = () => callCommand('shell_reload_quillor');
