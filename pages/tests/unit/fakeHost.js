// A stand-in for the object the window shell injects into local views.
export function makeFakeHost({ label = 'overlay', answers = {}, holdListens = false } = {}) {
  const listeners = new Map();
  const pendingListens = [];
  let nextId = 1;
  const host = {
    label,
    calls: [],
    unlistens: [],
    invoke(command, args) {
      host.calls.push({ command, args });
      const answer = answers[command];
      if (typeof answer === 'function') return Promise.resolve().then(() => answer(args));
      if (answer instanceof Error) return Promise.reject(answer.message);
      return Promise.resolve(answer);
    },
    listen(event, handler) {
      const id = nextId++;
      const register = () => {
        listeners.set(id, { event, handler });
        return id;
      };
      if (!holdListens) return Promise.resolve(register());
      return new Promise((resolve) => pendingListens.push(() => resolve(register())));
    },
    unlisten(event, id) {
      host.unlistens.push({ event, id });
      listeners.delete(id);
      return Promise.resolve();
    },
    // Test side: what the shell would deliver.
    emit(event, payload) {
      for (const [id, entry] of listeners) {
        if (entry.event === event) entry.handler({ event, id, payload });
      }
    },
    finishListens() {
      for (const finish of pendingListens.splice(0)) finish();
    },
    listenedEvents: () => [...listeners.values()].map((entry) => entry.event),
  };
  return host;
}

// Waits until the interface modules have loaded and every queued answer has been handled: the
// first dynamic import of a test file goes through the module loader and takes real time.
export async function settle() {
  await import('../../src/host/event.js');
  await import('../../src/host/window.js');
  for (let i = 0; i < 10; i += 1) await new Promise((resolve) => setImmediate(resolve));
}
