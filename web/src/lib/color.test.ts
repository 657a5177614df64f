import { describe, expect, it } from 'vitest';
import { contrast, luminance, tagStyle, textOn } from './color';

describe('text on a tag colour', () => {
  // the preset colours of the tag form, greys around the black/white crossover, and odd input
  it.each(['#1c7ed6', '#2f9e44', '#e03131', '#f08c00', '#ae3ec9', '#868e96', '#777777', '#757575', '#ffd43b', '#0ca678', '#000', '#fff', '#4c6ef5'])(
    '%s gets text of at least 4.5:1',
    (c) => {
      const text = textOn(c);
      expect(contrast(luminance(c)!, luminance(text)!)).toBeGreaterThanOrEqual(4.5);
    },
  );

  it.each([
    ['not a colour', 'red'],
    ['empty', ''],
    ['absent', null],
  ])('%s falls back to a grey chip', (_name, c) => {
    expect(tagStyle(c)).toEqual({ '--tag-color': '#868e96', '--tag-text': textOn('#868e96') });
  });
});
