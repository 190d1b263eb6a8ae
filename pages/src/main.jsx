import { StrictMode } from 'preact/compat';
import { createRoot } from 'preact/compat/client';
import { windowLabel } from './shell.js';
import { BackdropView } from './views/BackdropView.jsx';
import { OverlayView } from './views/OverlayView.jsx';
import './styles.css';

// No local page ever shows the web view's context menu.
document.addEventListener('contextmenu', (event) => event.preventDefault());

windowLabel().then((label) => {
  const kind = label === 'overlay' ? 'overlay' : 'main';
  document.body.setAttribute('data-window', kind);
  const root = document.getElementById('root');
  if (root === null) return;
  createRoot(root).render(<StrictMode>{kind === 'overlay' ? <OverlayView /> : <BackdropView />}</StrictMode>);
});
