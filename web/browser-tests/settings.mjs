// Browser tests of the settings area ("配置管理"), registered into the main runner. The chat-bot
// binding runs against the fake open platform, whose switches script the registration's ending.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { assert, eventually, openPage, sleep } from './harness.mjs';

async function openSettings(p, tab) {
  await p.getByRole('button', { name: '配置管理' }).click();
  await p.getByRole('tablist', { name: '配置分类' }).waitFor();
  if (tab) await p.getByRole('tab', { name: tab, exact: true }).click();
}

function writeSkill(home, agentFolder, name, frontMatter, extra = {}) {
  const dir = path.join(home, agentFolder, 'skills', name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'SKILL.md'), `---\n${frontMatter}\n---\n\n# ${name}\n\n使用说明。\n`);
  for (const [file, text] of Object.entries(extra)) fs.writeFileSync(path.join(dir, file), text);
}

export function addSettingsTests({ r, server, platform, browser, setPage, shot }) {
  const open = async (opts) => {
    const p = await openPage(browser(), server, opts);
    p.on('dialog', (d) => d.accept());
    setPage(p);
    return p;
  };

  r.test('settings: a chunk of its own; a duplicate slash command refuses the save', async () => {
    const t = await server.api('POST', '/xyz/todos', { title: '部署任务', prompt: '', tag_ids: [] });
    const p = await open();
    const before = p.requests.filter((u) => u.includes('/assets/SettingsPage-')).length;
    assert(before === 0, 'the settings chunk came with the first screen');
    await openSettings(p);
    await p.getByRole('button', { name: '保存配置' }).waitFor();
    assert(
      p.requests.some((u) => u.includes('/assets/SettingsPage-')),
      'the settings chunk was loaded on opening',
    );
    await shot(p, 'settings-system');
    for (const cmd of ['/a', ' a ']) {
      await p.getByRole('button', { name: '添加命令' }).click();
      const row = p.locator('.rule-row').last();
      await row.getByLabel('命令').fill(cmd);
      await row.getByLabel('任务').selectOption(String(t.id));
    }
    await p.getByRole('button', { name: '保存配置' }).click();
    await p.locator('[role=alert]', { hasText: '存在重复命令: /a' }).first().waitFor();
    assert((await server.api('GET', '/xyz/config')).slash_command_rules.length === 0, 'the refused rules reached the server');
    await p.locator('.rule-row').last().getByLabel('命令').fill('deploy');
    await p.getByRole('button', { name: '保存配置' }).click();
    await p.getByText('配置已保存').waitFor();
    const rules = (await server.api('GET', '/xyz/config')).slash_command_rules;
    assert(
      JSON.stringify(rules.map((x) => [x.slash_command, x.todo_id])) ===
        JSON.stringify([
          ['/a', t.id],
          ['/deploy', t.id],
        ]),
      `stored rules ${JSON.stringify(rules)}`,
    );
    assert(p.errors.length === 0, `page errors: ${p.errors}`);
    await p.context().close();
  });

  r.test('settings: an executor test shows its answer; "关于" shows the version', async () => {
    const p = await open();
    await openSettings(p, '执行器管理');
    const card = p.locator('.executor-card[data-executor=claude_code]');
    await card.getByRole('button', { name: '检测' }).click();
    await card.getByTestId('detect-answer').filter({ hasText: '已找到' }).waitFor();
    await card.getByRole('button', { name: '测试' }).click();
    const answer = card.getByTestId('test-answer');
    await answer.waitFor({ timeout: 30000 });
    const text = await answer.textContent();
    assert(text.includes('测试通过') && text.includes('"result":"done"'), `test answer: ${text}`);
    await shot(p, 'settings-executors');
    await p.getByRole('tab', { name: '关于' }).click();
    const version = (await server.api('GET', '/xyz/version')).version;
    await p.getByTestId('version').filter({ hasText: version }).waitFor();
    await shot(p, 'settings-about');
    await p.context().close();
  });

  r.test('settings: an empty tag name shows the server\'s "Tag name is required"; tags made and deleted', async () => {
    const p = await open();
    await openSettings(p, '标签管理');
    await p.getByRole('button', { name: '创建', exact: true }).click();
    await p.locator('.toast-error', { hasText: 'Tag name is required' }).waitFor();
    await p.locator('input[name=tag-name]').fill('设置页标签');
    await p.getByRole('button', { name: '创建', exact: true }).click();
    await p.locator('.page-body .tag', { hasText: '设置页标签' }).waitFor();
    await p.locator('.chip', { hasText: '设置页标签' }).waitFor(); // the list panel's filter row follows
    await shot(p, 'settings-tags');
    await p.locator('tr', { hasText: '设置页标签' }).getByRole('button', { name: '删除' }).click();
    await p.locator('tr', { hasText: '设置页标签' }).waitFor({ state: 'detached' });
    assert(!(await server.api('GET', '/xyz/tags')).some((t) => t.name === '设置页标签'), 'tag still stored');
    await p.context().close();
  });

  r.test('settings: export all, import marks new and overwriting todos, merge restores them', async () => {
    const keep = await server.api('POST', '/xyz/todos', { title: '备份保留', prompt: '保留的提示词', tag_ids: [] });
    const gone = await server.api('POST', '/xyz/todos', { title: '备份删除后恢复', prompt: '会被删除', tag_ids: [] });
    const p = await open();
    await openSettings(p, '备份与恢复');
    const [download] = await Promise.all([p.waitForEvent('download'), p.getByRole('button', { name: '导出全部' }).click()]);
    const name = download.suggestedFilename();
    assert(/^quonlist-backup-\d{8}-\d{6}\.yaml$/.test(name), `file name ${name}`);
    const file = path.join(server.home, name);
    await download.saveAs(file);
    const text = fs.readFileSync(file, 'utf8');
    assert(text.includes('备份删除后恢复') && text.includes('todos:'), `backup text:\n${text.slice(0, 300)}`);

    // a file without todos is refused in the browser
    const empty = path.join(server.home, 'empty.yaml');
    fs.writeFileSync(empty, "version: '1.0'\ntags: []\ntodos: []\n");
    await p.getByLabel('备份文件').setInputFiles(empty);
    await p.locator('[role=alert]', { hasText: '备份文件中没有 Todo 数据' }).first().waitFor();

    await server.api('DELETE', `/xyz/todos/${gone.id}`);
    await server.api('PUT', `/xyz/todos/${keep.id}`, { title: keep.title, prompt: keep.prompt, status: 'failed' });
    await p.reload();
    await openSettings(p, '备份与恢复');
    await p.getByLabel('备份文件').setInputFiles(file);
    const rowOf = (title) => p.locator('.import-row', { hasText: title });
    await rowOf('备份删除后恢复').locator('.mark-new').waitFor();
    await rowOf('备份保留')
      .locator('.mark-overwrite', { hasText: `#${keep.id}` })
      .waitFor();
    await shot(p, 'settings-backup-import');
    const before = (await server.api('GET', '/xyz/todos')).length;
    await Promise.all([p.waitForEvent('load', { timeout: 15000 }), p.getByRole('button', { name: '导入所选' }).click()]);
    const after = await server.api('GET', '/xyz/todos');
    assert(after.length === before + 1, `todos ${before} -> ${after.length}`);
    const kept = after.filter((x) => x.title === '备份保留');
    assert(kept.length === 1 && kept[0].id === keep.id, 'the overwritten todo was duplicated');
    assert(kept[0].status === 'pending', `overwritten status ${kept[0].status}`);
    assert(
      after.some((x) => x.title === '备份删除后恢复' && x.prompt === '会被删除'),
      'the deleted todo came back',
    );
    await p.getByText('我的任务').first().waitFor();
    await p.context().close();
  });

  r.test('settings: database backup now, listed, deleted', async () => {
    const p = await open();
    await openSettings(p, '备份与恢复');
    await p.getByRole('button', { name: '立即备份' }).click();
    await p.getByText('备份成功').first().waitFor();
    const row = p.locator('.backup-file').first();
    await row.waitFor();
    const fileName = (await row.locator('td').first().textContent()).trim();
    assert(/\.db$/.test(fileName), fileName);
    const href = await row.getByRole('link', { name: '下载' }).getAttribute('href');
    assert(href === `/xyz/backup/database/file?filename=${encodeURIComponent(fileName)}`, href);
    await shot(p, 'settings-backup');
    await row.getByRole('button', { name: '删除' }).click();
    await eventually(async () => (await p.locator('.backup-file', { hasText: fileName }).count()) === 0, { what: 'file gone from the list' });
    await p.context().close();
  });

  r.test('settings: the sessions tab lists and opens a fixture session', async () => {
    const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');
    execFileSync('python3', [path.join(root, 'bench/session_fixture.py'), server.home, '--projects', '2', '--sessions', '3', '--kb', '40'], {
      stdio: 'ignore',
    });
    const p = await open();
    await openSettings(p, 'Session 管理');
    const rows = p.locator('.session-row');
    await rows.first().waitFor({ timeout: 20000 });
    const count = await rows.count();
    assert(count >= 6, `listed ${count} sessions`);
    await shot(p, 'settings-sessions');
    await rows.first().click();
    const dialog = p.getByRole('dialog', { name: '会话详情' });
    await dialog.locator('.msg').first().waitFor();
    assert((await dialog.locator('.msg').count()) > 3, 'messages shown');
    await shot(p, 'settings-session-detail');
    await dialog.locator('.modal-foot').getByRole('button', { name: '关闭' }).click();
    await p.getByPlaceholder('搜索会话（提示词、项目、ID）').fill('zzzz-no-such-session');
    await p.getByText('没有找到会话').waitFor();
    await p.context().close();
  });

  r.test('settings: the skills tab lists, compares and syncs fixture skills', async () => {
    writeSkill(server.home, '.claude', 'alpha', 'name: alpha\ndescription: 代码审查助手\nversion: 1.2', { 'notes.txt': 'x' });
    writeSkill(server.home, '.codex', 'beta', 'name: beta\ndescription: 发布检查');
    const p = await open();
    await openSettings(p, 'Skills 管理');
    const claude = p.locator('.skills-card[data-executor=claudecode]');
    await claude.locator('.skill-row', { hasText: 'alpha' }).waitFor();
    await claude.getByRole('button', { name: 'alpha' }).click();
    await p.getByRole('dialog', { name: 'alpha' }).locator('.skill-md', { hasText: '使用说明' }).waitFor();
    await p.getByRole('dialog', { name: 'alpha' }).getByLabel('关闭').click();
    await shot(p, 'settings-skills');
    await p.getByRole('tab', { name: '对比分析' }).click();
    await p.locator('.compare-row', { hasText: 'alpha' }).waitFor();
    await p.locator('.compare-row', { hasText: 'beta' }).waitFor();
    await shot(p, 'settings-skills-compare');
    await p.getByRole('tab', { name: '同步管理' }).click();
    await p.locator('select[name=sync-source]').selectOption('claudecode');
    await p.locator('select[name=sync-skill]').selectOption('alpha');
    await p.locator('label.check', { hasText: 'Codex' }).locator('input').check();
    await p.getByRole('button', { name: '同步', exact: true }).click();
    await p.locator('.sync-answer', { hasText: 'alpha' }).waitFor();
    assert(fs.existsSync(path.join(server.home, '.codex/skills/alpha/SKILL.md')), 'the skill reached Codex');
    await p.getByRole('tab', { name: '对比分析' }).click();
    const row = p.locator('.compare-row', { hasText: 'alpha' });
    await eventually(async () => (await row.locator('td.ok').count()) === 2, { what: 'alpha present for two agents' });
    await p.getByRole('tab', { name: '调用追踪' }).click();
    await p.getByText('还没有调用记录').waitFor();
    await p.context().close();
  });

  r.test('settings: running executions force-failed together', async () => {
    const a = await server.api('POST', '/xyz/todos', { title: '运行管理一', prompt: '[[fake:scenario=sleep;ms=120000]]', tag_ids: [] });
    const b = await server.api('POST', '/xyz/todos', { title: '运行管理二', prompt: '[[fake:scenario=sleep;ms=120000]]', tag_ids: [] });
    await server.api('POST', '/xyz/execute', { todo_id: a.id, message: a.prompt, executor: null });
    await server.api('POST', '/xyz/execute', { todo_id: b.id, message: b.prompt, executor: null });
    const p = await open();
    await openSettings(p, '运行管理');
    await eventually(async () => (await p.locator('.running-row').count()) === 2, { what: 'two running records' });
    await shot(p, 'settings-running');
    await p.getByLabel('全选').check();
    await p.getByRole('button', { name: /强制停止所选/ }).click();
    await p.getByText('已停止 2 个任务').waitFor();
    await p.getByText('没有正在运行的执行。').waitFor();
    await p.context().close();
  });

  r.test('settings: QR binding against the fake platform reaches "绑定成功！Bot: …"; a time-out shows "绑定超时，请重试"', async () => {
    await platform.set('poll_pending', '4'); // four pending answers while the user scans
    const p = await open();
    await openSettings(p, '消息');
    await p.getByText('还没有机器人').waitFor();
    const polled = p.waitForResponse((res) => res.url().endsWith('/xyz/agent-bots/feishu/poll'), { timeout: 60000 });
    await p.getByRole('button', { name: '扫码绑定' }).click();
    const qr = p.getByRole('img', { name: '绑定二维码' });
    await qr.waitFor();
    // the code is drawn: dark and light modules on the canvas
    await eventually(
      () =>
        qr.evaluate((c) => {
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          let dark = 0;
          for (let i = 0; i < d.length; i += 4) if (d[i] < 100) dark++;
          return dark > 50 && dark < d.length / 4 - 50;
        }),
      { what: 'QR modules drawn', timeout: 5000 },
    );
    await shot(p, 'settings-bot-qr');
    await p.getByText('绑定成功！Bot: Fake Bot').waitFor({ timeout: 30000 });
    const pollText = await (await polled).text();
    const poll = JSON.parse(pollText).data;
    assert(poll.success && poll.app_id === 'cli_new' && poll.app_secret === null, `poll answer ${pollText}`);
    await p.locator('.bot-card', { hasText: 'Fake Bot' }).waitFor();
    await qr.waitFor({ state: 'detached', timeout: 5000 });
    // a switch sends the stored settings with that one key changed
    const card = p.locator('.bot-card', { hasText: 'Fake Bot' });
    await card.getByText('回显回复').click();
    await p.getByText('已保存').first().waitFor();
    const bot = (await server.api('GET', '/xyz/agent-bots')).find((b) => b.bot_name === 'Fake Bot');
    assert(JSON.parse(bot.config).echo_reply === false, `config ${bot.config}`);
    await shot(p, 'settings-bots');
    // the application secret reaches neither a screen nor an answer the page read
    assert(!pollText.includes('sec_new') && !JSON.stringify(bot).includes('sec_new'), 'an answer carries the secret');
    assert(!(await p.content()).includes('sec_new'), 'the page shows the secret');

    await platform.set('poll', 'forever');
    await platform.set('expire_in', '2');
    await p.getByRole('button', { name: '扫码绑定' }).click();
    await p.getByText('绑定超时，请重试').waitFor({ timeout: 30000 });
    await platform.set('poll', 'access_denied');
    await p.getByRole('button', { name: '扫码绑定' }).click();
    await p.getByText('用户拒绝了绑定请求').waitFor({ timeout: 30000 });
    await platform.set('poll', '');
    await platform.set('expire_in', '');
    await platform.set('init', 'missing');
    await p.getByRole('button', { name: '扫码绑定' }).click();
    await p.getByText('当前环境不支持 client_secret 认证').waitFor();
    await platform.set('init', '');
    await p.context().close();
  });

  r.test('settings screens: dark theme and 700 px', async () => {
    const p = await open({ theme: 'dark' });
    for (const [tab, name] of [
      ['系统设置', 'system'],
      ['备份与恢复', 'backup'],
      ['模板管理', 'templates'],
      ['标签管理', 'tags'],
    ]) {
      await openSettings(p, tab);
      if (tab === '模板管理') await p.getByRole('tab', { name: '系统模板' }).click();
      await p.locator('.page-body .card').first().waitFor();
      await sleep(200);
      await shot(p, `settings-${name}-dark`);
    }
    await p.context().close();
    const n = await open({ width: 700, height: 900 });
    await n.getByRole('button', { name: '配置管理' }).click();
    await n.getByRole('tablist', { name: '配置分类' }).waitFor();
    await n.getByRole('button', { name: '保存配置' }).waitFor();
    await shot(n, 'settings-narrow-700');
    await n.context().close();
  });
}
