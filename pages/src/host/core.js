// Command interface of the window shell: a thin wrapper over the object the shell injects into
// local views before any page script runs. Loaded only inside the shell, on first need.

export function host() {
  const shell = globalThis.window?.__QUILLOR_HOST__;
  if (shell === undefined || shell === null) {
    throw new Error('the window shell interface is missing');
  }
  return shell;
}

// Resolves with the command's JSON answer; rejects with the shell's error text.
export function invoke(command, args) {
  return host().invoke(command, args ?? {});
}
