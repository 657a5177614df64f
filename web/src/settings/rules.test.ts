import { describe, expect, it } from 'vitest';
import { bindFailureText, botSwitches, normalizeRules, planImport, withSwitch } from './rules';

describe('normalizeRules', () => {
  const r = (slash_command: string, todo_id: number | null = 1, enabled = true) => ({ slash_command, todo_id, enabled });
  it.each([
    ['trims and adds the slash', [r('  deploy ')], { rules: [{ slash_command: '/deploy', todo_id: 1, enabled: true }] }],
    ['drops rules with neither command nor todo', [r('  ', null), r('/a', 2)], { rules: [{ slash_command: '/a', todo_id: 2, enabled: true }] }],
    ['keeps a command without todo as todo 0', [r('/b', null, false)], { rules: [{ slash_command: '/b', todo_id: 0, enabled: false }] }],
    ['a duplicate after normalising refuses', [r('/a'), r(' a ')], { error: '存在重复命令: /a' }],
    ['several duplicates joined by 、, each once', [r('/a'), r('/b'), r('a'), r('b'), r('/a')], { error: '存在重复命令: /a、/b' }],
    [
      'empty commands are not duplicates',
      [r('', 1), r('', 2)],
      {
        rules: [
          { slash_command: '', todo_id: 1, enabled: true },
          { slash_command: '', todo_id: 2, enabled: true },
        ],
      },
    ],
  ])('%s', (_name, input, want) => {
    expect(normalizeRules(input)).toEqual(want);
  });
});

describe('planImport', () => {
  const existing = [
    { id: 7, title: '周报', prompt: '写周报' },
    { id: 8, title: '空', prompt: '' },
  ];
  it('marks todos with the same title and prompt as overwriting, others as new', () => {
    const plan = planImport(
      {
        tags: [{ name: '后端', color: '#111111' }, { color: 'x' }],
        todos: [{ title: '周报', prompt: '写周报', status: 'completed', tag_names: ['后端'] }, { title: '周报', prompt: '另一个' }, { title: '空' }],
      },
      existing,
    );
    expect(plan.tags).toEqual([{ name: '后端', color: '#111111' }]);
    expect(plan.rows.map((x) => x.overwrites)).toEqual([7, null, 8]);
    expect(plan.rows[1].todo).toEqual({
      title: '周报',
      prompt: '另一个',
      status: 'pending',
      executor: null,
      scheduler_enabled: false,
      scheduler_config: null,
      tag_names: [],
      workspace: null,
      worktree: null,
    });
  });
  it.each([[{ tags: [] }], [{ todos: [] }], [{ todos: [{ prompt: 'no title' }] }]])('no todos: %j', (doc) => {
    expect(() => planImport(doc, existing)).toThrow('备份文件中没有 Todo 数据');
  });
  it('refuses what is not a document', () => {
    expect(() => planImport('text', existing)).toThrow('备份文件格式不正确');
  });
});

describe('bot switches', () => {
  it.each([
    ['{}', { dm_enabled: true, group_enabled: true, group_require_mention: true, echo_reply: true }],
    ['not json', { dm_enabled: true, group_enabled: true, group_require_mention: true, echo_reply: true }],
    ['[1]', { dm_enabled: true, group_enabled: true, group_require_mention: true, echo_reply: true }],
    ['{"group_enabled":false,"echo_reply":0}', { dm_enabled: true, group_enabled: false, group_require_mention: true, echo_reply: true }],
  ])('%s', (config, want) => {
    expect(botSwitches(config)).toEqual(want);
  });
  it('sets one key and carries the others as stored', () => {
    expect(JSON.parse(withSwitch('{"x":1,"echo_reply":false}', 'dm_enabled', false))).toEqual({ x: 1, echo_reply: false, dm_enabled: false });
    expect(JSON.parse(withSwitch('garbage', 'group_enabled', true))).toEqual({ group_enabled: true });
  });
});

describe('bindFailureText', () => {
  it.each([
    ['access_denied', '用户拒绝了绑定请求'],
    ['expired_token', '二维码已过期，请重新绑定'],
    ['timeout', '绑定超时，请重试'],
    [null, '绑定超时，请重试'],
    ['something_else', '绑定超时，请重试'],
  ])('%s', (error, want) => {
    expect(bindFailureText(error)).toBe(want);
  });
});
