// Installed before any page script, as the window shell does: the frozen host object, plus a
// test-side handle (window.__test) that records command calls and delivers events.
export function fakeHostScript({ label, answers }) {
  const listeners = new Map();
  let nextId = 1;
  const calls = [];
  window.__test = {
    calls,
    emit(event, payload) {
      for (const [id, entry] of listeners) {
        if (entry.event === event) entry.handler({ event, id, payload });
      }
    },
    listened: () => [...listeners.values()].map((entry) => entry.event),
  };
  window.__QUILLOR_HOST__ = Object.freeze({
    label,
    invoke(command, args) {
      calls.push({ command, args });
      if (!Object.hasOwn(answers, command)) return Promise.reject(`Command ${command} not allowed by ACL`);
      const answer = answers[command];
      if (answer && typeof answer === 'object' && 'reject' in answer) return Promise.reject(answer.reject);
      return Promise.resolve(answer);
    },
    listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten(event, id) {
      listeners.delete(id);
      return Promise.resolve();
    },
  });
}

export function hostAnswers({ language = 'en', liveText = false, settingsFail = false } = {}) {
  return {
    get_settings: settingsFail ? { reject: 'settings broke' } : { language, liveText },
    get_auth_status: { loggedIn: true, email: 'x@y.example' },
    list_microphones: [],
    shell_reload_quillor: null,
  };
}
