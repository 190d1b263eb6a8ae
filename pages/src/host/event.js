// Event interface of the window shell. The shell hands each event as { event, id, payload }.
import { host } from './core.js';

// Registers the handler and resolves with the function that removes it again.
export async function listen(event, handler) {
  const shell = host();
  const id = await shell.listen(event, handler);
  return () => shell.unlisten(event, id);
}
