import { describe, expect, it } from 'vitest';
import { barScales } from '../../src/views/levels.js';

describe('level meter scales', () => {
  it.each([
    { name: 'silence', level: 0, want: ['0.180', '0.180', '0.180', '0.180', '0.180'] },
    { name: 'half', level: 0.5, want: ['0.405', '0.508', '0.590', '0.508', '0.405'] },
    { name: 'full', level: 1, want: ['0.631', '0.836', '1.000', '0.836', '0.631'] },
    { name: 'above full', level: 3, want: ['0.631', '0.836', '1.000', '0.836', '0.631'] },
    { name: 'below silence', level: -1, want: ['0.180', '0.180', '0.180', '0.180', '0.180'] },
  ])('$name', ({ level, want }) => {
    expect(barScales(level)).toEqual(want);
  });

  it('keeps every bar at rest while inactive', () => {
    expect(barScales(1, false)).toEqual(['0.180', '0.180', '0.180', '0.180', '0.180']);
  });
});
