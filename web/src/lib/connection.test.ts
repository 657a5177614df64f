import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { onConnection } from './connection';
import { store } from './store';

describe('the connection as the page shows it', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('a stream opened again within a second shows no bar; one that stays away does', () => {
    const seen: boolean[] = [];
    const unsubscribe = store.subscribe(() => seen.push(store.get().connected));
    onConnection(true);
    onConnection(false);
    vi.advanceTimersByTime(400);
    onConnection(true);
    vi.advanceTimersByTime(2000);
    expect(store.get().connected).toBe(true);
    expect(seen).not.toContain(false);

    onConnection(false);
    vi.advanceTimersByTime(1100);
    expect(store.get().connected).toBe(false);
    onConnection(true);
    expect(store.get().connected).toBe(true);
    unsubscribe();
  });
});
