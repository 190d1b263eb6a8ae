// Window interface of the window shell: the current window as the shell labelled it.
import { host } from './core.js';

export function getCurrentWindow() {
  const label = host().label;
  if (typeof label !== 'string') {
    throw new Error('the window shell gave no window label');
  }
  return { label };
}
