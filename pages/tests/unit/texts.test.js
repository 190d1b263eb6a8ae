import { afterEach, describe, expect, it, vi } from 'vitest';
import { TEXTS, errorText, pageLanguage, translate } from '../../src/texts.js';

afterEach(() => vi.restoreAllMocks());

describe('text tables', () => {
  it('hold the same 32 keys in the same order in both languages', () => {
    expect(Object.keys(TEXTS.sv)).toHaveLength(32);
    expect(Object.keys(TEXTS.en)).toEqual(Object.keys(TEXTS.sv));
    for (const lang of ['sv', 'en']) {
      for (const text of Object.values(TEXTS[lang])) expect(text).not.toMatch(/\.\.\./);
    }
  });
});

describe('pageLanguage', () => {
  it.each([
    ['en', 'en'],
    ['sv', 'sv'],
    ['de', 'sv'],
    ['EN', 'sv'],
    ['en-GB', 'sv'],
    ['', 'sv'],
    [undefined, 'sv'],
    [null, 'sv'],
  ])('%j gives %s', (language, expected) => {
    expect(pageLanguage(language)).toBe(expected);
  });
});

describe('translate', () => {
  it.each([
    { name: 'swedish heading', lang: 'sv', values: { heading: 'Anamnes' }, want: 'Klicka i fältet för Anamnes' },
    { name: 'english heading', lang: 'en', values: { heading: 'Anamnes' }, want: 'Click the field for Anamnes' },
    { name: 'empty heading keeps the space', lang: 'sv', values: { heading: '' }, want: 'Klicka i fältet för ' },
    { name: 'number as decimal text', lang: 'sv', values: { heading: 12 }, want: 'Klicka i fältet för 12' },
    { name: 'unknown placeholder stays', lang: 'sv', values: { other: 'x' }, want: 'Klicka i fältet för {heading}' },
    { name: 'no values', lang: 'en', values: undefined, want: 'Click the field for {heading}' },
    { name: 'replacement patterns are literal', lang: 'en', values: { heading: "$& $' $1" }, want: "Click the field for $& $' $1" },
  ])('$name', ({ lang, values, want }) => {
    expect(translate(lang, 'overlay.learn', values)).toBe(want);
  });

  it('replaces only the first occurrence of a placeholder', () => {
    // The tables hold no text with a repeated placeholder; a second name shows the rule.
    expect(translate('sv', 'overlay.learn', { heading: '{heading}' })).toBe('Klicka i fältet för {heading}');
  });

  it('gives no text for a key neither table holds, inherited members included', () => {
    for (const key of ['missing.key', '__proto__', 'toString', 'constructor']) {
      expect(translate('en', key)).toBeUndefined();
    }
  });
});

describe('errorText', () => {
  const rows = [
    { name: 'own code', code: 'injection_failed', key: 'error.injection_failed', warns: false },
    { name: 'upper-case gateway code', code: 'PROVIDER_UNAVAILABLE', key: 'error.provider_unavailable', warns: false },
    { name: 'code that is a key', code: 'error.internal', key: 'error.internal', warns: false },
    { name: 'unknown names its own text', code: 'unknown', key: 'error.unknown', warns: false },
    { name: 'code without text', code: 'disk_on_fire', key: 'error.unknown', warns: true },
    { name: '__proto__', code: '__proto__', key: 'error.unknown', warns: true },
    { name: 'toString', code: 'toString', key: 'error.unknown', warns: true },
    { name: 'constructor', code: 'constructor', key: 'error.unknown', warns: true },
    { name: 'hasOwnProperty', code: 'hasOwnProperty', key: 'error.unknown', warns: true },
    { name: 'not a text', code: 42, key: 'error.unknown', warns: true },
  ];
  for (const lang of ['sv', 'en']) {
    it.each(rows)(`${lang}: $name`, ({ code, key, warns }) => {
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      expect(errorText(lang, code)).toBe(TEXTS[lang][key]);
      if (warns) expect(warn).toHaveBeenCalledWith('untranslated error', code);
      else expect(warn).not.toHaveBeenCalled();
    });
  }
});
