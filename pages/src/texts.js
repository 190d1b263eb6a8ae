// Page texts in Swedish and English, looked up by key; Swedish is the default and the fallback.
import { pageStore } from './store.js';

export const TEXTS = {
  sv: {
    'quillor.reloadButton': 'Ladda om',
    'quillor.loading': 'Laddar Quillor…',
    'overlay.learn': 'Klicka i fältet för {heading}',
    'style.formal': 'Formell',
    'style.formalDesc': 'Mer skiljetecken, perfekt grammatik.',
    'style.conversational': 'Konverserande',
    'style.conversationalDesc': 'Naturlig ton, lättläst.',
    'style.casual': 'Ledig',
    'style.casualDesc': 'Avslappnad ton, färre skiljetecken.',
    'cat.ehr': 'Journalsystem',
    'cat.word_processor': 'Ordbehandlare',
    'cat.email': 'E-post',
    'cat.chat': 'Chatt',
    'cat.browser': 'Webbläsare',
    'cat.other': 'Övrigt',
    'overlay.idle': 'Redo',
    'overlay.listening': 'Lyssnar…',
    'overlay.transcribing': 'Transkriberar…',
    'overlay.injected': 'Klar',
    'overlay.error': 'Fel',
    'overlay.retryHint': 'Håll ned tangenten för att försöka igen',
    'error.not_logged_in':
      'Diktering är inte inloggad. Logga in i Quillor så kopplas den automatiskt.',
    'error.microphone_unavailable':
      'Mikrofonen går inte att använda. Kontrollera mikrofonen och Windows sekretessinställningar.',
    'error.session_timeout': 'Dikteringen tog för lång tid och avbröts.',
    'error.reconnecting': 'Tappade anslutningen, ansluter igen…',
    'error.injection_failed': 'Texten kunde inte skrivas in. Klicka i fältet och försök igen.',
    'error.auth_failed': 'Inloggningen har gått ut. Ladda om Quillor.',
    'error.quota_exceeded': 'Kvoten är slut för den här perioden.',
    'error.provider_unavailable': 'Taligenkänningen är inte tillgänglig just nu.',
    'error.protocol_error': 'Ett tekniskt fel uppstod.',
    'error.internal': 'Ett internt fel uppstod.',
    'error.unknown': 'Något gick fel. Försök igen.',
  },
  en: {
    'quillor.reloadButton': 'Reload',
    'quillor.loading': 'Loading Quillor…',
    'overlay.learn': 'Click the field for {heading}',
    'style.formal': 'Formal',
    'style.formalDesc': 'More punctuation, perfect grammar.',
    'style.conversational': 'Conversational',
    'style.conversationalDesc': 'Natural tone, easy to read.',
    'style.casual': 'Casual',
    'style.casualDesc': 'Relaxed tone, less punctuation.',
    'cat.ehr': 'EHR',
    'cat.word_processor': 'Word processor',
    'cat.email': 'Email',
    'cat.chat': 'Chat',
    'cat.browser': 'Browser',
    'cat.other': 'Other',
    'overlay.idle': 'Ready',
    'overlay.listening': 'Listening…',
    'overlay.transcribing': 'Transcribing…',
    'overlay.injected': 'Done',
    'overlay.error': 'Error',
    'overlay.retryHint': 'Hold the key to try again',
    'error.not_logged_in': 'Dictation is not signed in. Sign in to Quillor and it connects by itself.',
    'error.microphone_unavailable':
      'The microphone cannot be used. Check the microphone and Windows privacy settings.',
    'error.session_timeout': 'The dictation took too long and was cancelled.',
    'error.reconnecting': 'Connection lost, reconnecting…',
    'error.injection_failed': 'The text could not be typed. Click in the field and try again.',
    'error.auth_failed': 'Your session has expired. Reload Quillor.',
    'error.quota_exceeded': 'The quota for this period is used up.',
    'error.provider_unavailable': 'Speech recognition is currently unavailable.',
    'error.protocol_error': 'A technical error occurred.',
    'error.internal': 'An internal error occurred.',
    'error.unknown': 'Something went wrong. Try again.',
  },
};

// Keys may come from outside (error codes of the dictation gateway): only the table's own text
// entries count, never inherited members such as "__proto__" or "toString".
function ownText(table, key) {
  return Object.hasOwn(table, key) && typeof table[key] === 'string' ? table[key] : undefined;
}

function tableOf(lang) {
  return lang === 'en' ? TEXTS.en : TEXTS.sv;
}

export function pageLanguage(language) {
  return language === 'en' ? 'en' : 'sv';
}

export function translate(lang, key, values) {
  let text = ownText(tableOf(lang), key) ?? ownText(TEXTS.sv, key);
  if (text === undefined || values === undefined || values === null) return text;
  for (const [name, value] of Object.entries(values)) {
    const placeholder = `{${name}}`;
    const at = text.indexOf(placeholder);
    // Sliced, not String.replace: a value holding "$&" or "$1" must appear as written.
    if (at >= 0) text = text.slice(0, at) + String(value) + text.slice(at + placeholder.length);
  }
  return text;
}

export function errorText(lang, code) {
  const table = tableOf(lang);
  if (typeof code === 'string') {
    const text = ownText(table, code) ?? ownText(table, `error.${code.toLowerCase()}`);
    if (text !== undefined) return text;
  }
  console.warn('untranslated error', code);
  return ownText(table, 'error.unknown');
}

export function usePageLanguage() {
  return pageStore((state) => pageLanguage(state.settings?.language));
}

export function useTranslate() {
  const lang = usePageLanguage();
  return (key, values) => translate(lang, key, values);
}
