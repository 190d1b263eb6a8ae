import { useEffect, useState } from 'preact/hooks';
import { pageStore } from '../store.js';
import { listenEvent } from '../shell.js';
import { errorText, usePageLanguage, useTranslate } from '../texts.js';
import { LevelMeter } from './LevelMeter.jsx';

const FADE_AFTER_MS = 3000;

const STATE_TEXT_KEYS = {
  listening: 'overlay.listening',
  transcribing: 'overlay.transcribing',
  injected: 'overlay.injected',
};

function stateText(t, lang, dictation) {
  const { state } = dictation;
  if (Object.hasOwn(STATE_TEXT_KEYS, state)) return t(STATE_TEXT_KEYS[state]);
  if (state === 'command') return dictation.command ?? '';
  if (state === 'error') {
    const { message } = dictation;
    return message !== undefined && message !== null && message !== ''
      ? errorText(lang, message)
      : t('overlay.error');
  }
  return t('overlay.idle');
}

function LearnPill({ t, learn }) {
  const headings = Array.isArray(learn.headings) ? learn.headings : [];
  const { index } = learn;
  const heading = Number.isInteger(index) && index >= 0 && index < headings.length ? headings[index] : '';
  return (
    <div class="pill pill-rpa">
      <span class="pill-dot dot-command" />
      <span class="pill-label">{t('overlay.learn', { heading })}</span>
      <span class="pill-count">{`${index + 1}/${headings.length}`}</span>
    </div>
  );
}

// The overlay only draws: the dictation controller shows and hides its window.
export function OverlayView() {
  const dictation = pageStore((s) => s.dictation);
  const partial = pageStore((s) => s.partial);
  const liveText = pageStore((s) => s.settings?.liveText === true);
  const init = pageStore((s) => s.init);
  const t = useTranslate();
  const lang = usePageLanguage();
  const [faded, setFaded] = useState(false);
  const [learn, setLearn] = useState(null);

  useEffect(() => {
    void init();
  }, [init]);

  useEffect(() => listenEvent('ehr://learn', (payload) => setLearn(payload)), []);

  const { state } = dictation;
  useEffect(() => {
    if (state !== 'idle') {
      setFaded(false);
      return undefined;
    }
    const timer = setTimeout(() => setFaded(true), FADE_AFTER_MS);
    return () => clearTimeout(timer);
  }, [state]);

  if (state === 'idle' && learn?.active === true) {
    return (
      <div class="overlay-root">
        <LearnPill t={t} learn={learn} />
      </div>
    );
  }

  // Fading belongs to idle alone; deriving it here also spares one faded frame of the next state.
  const fadedNow = faded && state === 'idle';
  const level = state === 'listening' ? (dictation.level ?? 0) : 0;
  const text = stateText(t, lang, dictation);
  const showPartial = state === 'listening' && !liveText && partial !== '';

  return (
    <div class="overlay-root">
      <div class={`pill state-${state}${fadedNow ? ' pill-faded' : ''}`}>
        <span class={`pill-dot dot-${state}`} />
        {state === 'listening' && <LevelMeter level={level} />}
        {state === 'command' ? (
          <span class="pill-chip">{`„${text}”`}</span>
        ) : (
          <span class="pill-label">{showPartial ? partial : text}</span>
        )}
        {state === 'error' && dictation.retryable === true && (
          <span class="pill-retry">{t('overlay.retryHint')}</span>
        )}
      </div>
    </div>
  );
}
