import { useEffect } from 'preact/hooks';
import { pageStore } from '../store.js';
import { reloadWebApp } from '../shell.js';
import { useTranslate } from '../texts.js';
import { LOGO_IMAGE } from './logo.js';
import { PillButton } from './PillButton.jsx';
import { ReloadIcon } from './ReloadIcon.jsx';

// Lies under the hosted web application in the main window; seen while it loads or fails.
export function BackdropView() {
  const t = useTranslate();
  const init = pageStore((s) => s.init);

  useEffect(() => {
    void init({ dictation: false });
  }, [init]);

  return (
    <div class="app-shell">
      <div class="quillor-backdrop">
        <img src={LOGO_IMAGE} alt="" width={48} height={48} />
        <p class="hint">{t('quillor.loading')}</p>
        <PillButton variant="secondary" onClick={() => void reloadWebApp()}>
          <ReloadIcon size={16} /> {t('quillor.reloadButton')}
        </PillButton>
      </div>
    </div>
  );
}
