import { afterEach, describe, expect, it, vi } from 'vitest';
import { loadLists } from './lists';
import { store } from './store';
import { todo } from './fixtures.test-support';

describe('the todo list read again', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('an answer that comes after the answer to a later read does not put the older list back', async () => {
    // each read of the todos waits until the test answers it, with the list as the server held it then
    const answers: ((ids: number[]) => void)[] = [];
    vi.stubGlobal('fetch', (url: string) =>
      url === '/xyz/todos'
        ? new Promise<Response>((resolve) => answers.push((ids) => resolve(new Response(JSON.stringify({ code: 0, data: ids.map((id) => todo(id)) })))))
        : Promise.resolve(new Response(JSON.stringify({ code: 0, data: [] }))),
    );
    const earlier = loadLists();
    const later = loadLists();
    // the later read is answered first: todo 2 changed last and is on top
    answers[1]([2, 1]);
    await later;
    answers[0]([1, 2]);
    await earlier;
    expect(store.get().todos.map((t) => t.id)).toEqual([2, 1]);
  });
});
