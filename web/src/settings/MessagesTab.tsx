// "消息": "绑定" (QR binding, the bots with their switches, push settings, group whitelist and
// history chats) and "记录" (the stored chat messages with their statistics and filters).
// No view here ever shows a bot's application secret: the API does not hand it out.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../lib/api';
import { toast, toastError, useLoad } from '../lib/hooks';
import { formatNumber, localTime } from '../lib/format';
import { settingsApi, type AgentBot, type PushSettings } from './settingsApi';
import { SubTabs, Switch, Pager } from './common';
import { ListState } from '../components/ListState';
import { BOT_SWITCHES, botSwitches, withSwitch, type BotSwitch } from './rules';
import { BotBinding } from './BotBinding';

const SUBTABS = ['绑定', '记录'] as const;
const SWITCH_LABELS: Record<BotSwitch, string> = {
  dm_enabled: '响应私聊',
  group_enabled: '响应群聊',
  group_require_mention: '群聊需要 @',
  echo_reply: '回显回复',
};
const PUSH_LEVELS: [string, string][] = [
  ['all', '全部事件'],
  ['result_only', '仅结果'],
  ['disabled', '关闭'],
];
const RECEIVE_ID_TYPES = ['open_id', 'user_id', 'union_id', 'email', 'chat_id'];

function PushForm(props: { push: PushSettings; onSaved: (p: PushSettings) => void }) {
  const [p, setP] = useState(props.push);
  const [busy, setBusy] = useState(false);
  useEffect(() => setP(props.push), [props.push]);
  const text = (k: keyof PushSettings) => (e: Event) => setP({ ...p, [k]: (e.target as HTMLInputElement).value });
  const save = async () => {
    const p2p = Number(p.p2p_debounce_secs);
    const group = Number(p.group_debounce_secs);
    if (!Number.isInteger(p2p) || !Number.isInteger(group) || p2p < 0 || group < 0) {
      toast('合并等待时间必须是非负整数', 'error');
      return;
    }
    setBusy(true);
    try {
      props.onSaved(await settingsApi.putPush({ ...p, p2p_debounce_secs: p2p, group_debounce_secs: group }));
      toast('推送设置已保存');
    } catch (e) {
      toastError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="sub-card">
      <h4>推送与响应</h4>
      <div class="form-grid">
        <label class="field">
          <span>推送级别</span>
          <select class="input" value={p.push_level} onChange={text('push_level')}>
            {(PUSH_LEVELS.some(([v]) => v === p.push_level)
              ? PUSH_LEVELS
              : [[p.push_level, p.push_level || '（未设置）'] as [string, string], ...PUSH_LEVELS]
            ).map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span>接收 ID 类型</span>
          <select class="input" value={p.receive_id_type} onChange={text('receive_id_type')}>
            {(RECEIVE_ID_TYPES.includes(p.receive_id_type) ? RECEIVE_ID_TYPES : [p.receive_id_type, ...RECEIVE_ID_TYPES]).map((v) => (
              <option key={v} value={v}>
                {v}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span>私聊推送目标</span>
          <input class="input mono" value={p.p2p_receive_id} onInput={text('p2p_receive_id')} />
        </label>
        <label class="field">
          <span>群聊推送目标（chat_id）</span>
          <input class="input mono" value={p.group_chat_id} onInput={text('group_chat_id')} />
        </label>
        <label class="field">
          <span>私聊合并等待（秒）</span>
          <input class="input" inputMode="numeric" value={String(p.p2p_debounce_secs)} onInput={text('p2p_debounce_secs')} />
        </label>
        <label class="field">
          <span>群聊合并等待（秒）</span>
          <input class="input" inputMode="numeric" value={String(p.group_debounce_secs)} onInput={text('group_debounce_secs')} />
        </label>
      </div>
      <div class="row gap wrap">
        <Switch label="响应私聊消息" checked={p.p2p_response_enabled} onChange={(v) => setP({ ...p, p2p_response_enabled: v })} />
        <Switch label="响应群聊消息" checked={p.group_response_enabled} onChange={(v) => setP({ ...p, group_response_enabled: v })} />
        <button class="btn small primary grow-right" disabled={busy} onClick={save}>
          保存推送设置
        </button>
      </div>
    </div>
  );
}

function Whitelist(props: { botId: number }) {
  const state = useLoad(() => settingsApi.whitelist(props.botId), [props.botId]);
  const senders = useLoad(settingsApi.senders);
  const [openId, setOpenId] = useState('');
  const [name, setName] = useState('');
  const rows = state.data ?? [];
  const add = async () => {
    if (!openId.trim()) {
      toast('请输入 open_id', 'error');
      return;
    }
    try {
      await settingsApi.addWhitelist({ bot_id: props.botId, sender_open_id: openId.trim(), sender_name: name.trim() || null });
      setOpenId('');
      setName('');
      state.reload();
    } catch (e) {
      toastError(e);
    }
  };
  const remove = async (id: number) => {
    try {
      await settingsApi.deleteWhitelist(id);
      state.reload();
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <div class="sub-card">
      <h4>群聊白名单</h4>
      <ListState state={state} empty={rows.length === 0} emptyText="白名单为空。" onRetry={state.reload}>
        <ul class="plain-list">
          {rows.map((w) => (
            <li key={w.id} class="row gap">
              <span>{w.sender_name || '—'}</span>
              <span class="mono muted small">{w.sender_open_id}</span>
              <button class="btn small danger grow-right" onClick={() => remove(w.id)}>
                移除
              </button>
            </li>
          ))}
        </ul>
      </ListState>
      <div class="row gap wrap">
        <input
          class="input compact mono"
          list={`senders-${props.botId}`}
          placeholder="open_id"
          value={openId}
          onInput={(e) => {
            const v = (e.target as HTMLInputElement).value;
            setOpenId(v);
            const known = senders.data?.find((s) => s.sender_open_id === v);
            if (known?.sender_nickname && !name) setName(known.sender_nickname);
          }}
        />
        <datalist id={`senders-${props.botId}`}>
          {(senders.data ?? []).map((s) => (
            <option key={s.sender_open_id} value={s.sender_open_id}>
              {s.sender_nickname ?? ''}
            </option>
          ))}
        </datalist>
        <input class="input compact" placeholder="名称（可选）" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <button class="btn small" onClick={add}>
          添加
        </button>
      </div>
    </div>
  );
}

function HistoryChats(props: { botId: number }) {
  const state = useLoad(() => settingsApi.historyChats(props.botId), [props.botId]);
  const [chatId, setChatId] = useState('');
  const [chatName, setChatName] = useState('');
  const rows = state.data ?? [];
  const act = async (fn: () => Promise<unknown>) => {
    try {
      await fn();
      state.reload();
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <div class="sub-card">
      <h4>历史消息拉取</h4>
      <ListState state={state} empty={rows.length === 0} emptyText="没有拉取历史消息的群聊。" onRetry={state.reload}>
        <table class="table">
          <thead>
            <tr>
              <th>群聊</th>
              <th>间隔（秒）</th>
              <th>启用</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {rows.map((c) => (
              <tr key={c.id}>
                <td>
                  {c.chat_name || '—'} <span class="mono muted small">{c.chat_id}</span>
                </td>
                <td>
                  <input
                    class="input compact num"
                    inputMode="numeric"
                    aria-label="拉取间隔"
                    value={String(c.polling_interval_secs)}
                    onChange={(e) => {
                      const v = Number((e.target as HTMLInputElement).value);
                      if (Number.isInteger(v) && v > 0) void act(() => settingsApi.updateHistoryChat(c.id, { polling_interval_secs: v }));
                      else toast('间隔必须是正整数', 'error');
                    }}
                  />
                </td>
                <td>
                  <input
                    type="checkbox"
                    aria-label="启用"
                    checked={c.enabled}
                    onChange={(e) => act(() => settingsApi.updateHistoryChat(c.id, { enabled: (e.target as HTMLInputElement).checked }))}
                  />
                </td>
                <td class="actions">
                  <button class="btn small danger" onClick={() => act(() => settingsApi.deleteHistoryChat(c.id))}>
                    删除
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </ListState>
      <div class="row gap wrap">
        <input class="input compact mono" placeholder="chat_id" value={chatId} onInput={(e) => setChatId((e.target as HTMLInputElement).value)} />
        <input class="input compact" placeholder="群名称（可选）" value={chatName} onInput={(e) => setChatName((e.target as HTMLInputElement).value)} />
        <button
          class="btn small"
          onClick={() => {
            if (!chatId.trim()) {
              toast('请输入 chat_id', 'error');
              return;
            }
            void act(async () => {
              await settingsApi.addHistoryChat({ bot_id: props.botId, chat_id: chatId.trim(), chat_name: chatName.trim() || null });
              setChatId('');
              setChatName('');
            });
          }}
        >
          添加
        </button>
      </div>
    </div>
  );
}

function BotCard(props: { bot: AgentBot; push: PushSettings | undefined; onChanged: () => void; onPush: (p: PushSettings) => void }) {
  const b = props.bot;
  const [config, setConfig] = useState(b.config);
  const [more, setMore] = useState(false);
  useEffect(() => setConfig(b.config), [b.config]);
  const switches = botSwitches(config);
  const toggle = async (key: BotSwitch, value: boolean) => {
    const next = withSwitch(config, key, value);
    try {
      await settingsApi.putBotConfig(b.id, next);
      setConfig(next);
      toast('已保存');
    } catch (e) {
      toastError(e);
    }
  };
  const remove = async () => {
    if (!confirm(`删除机器人“${b.bot_name}”？`)) return;
    try {
      await settingsApi.deleteBot(b.id);
      toast('删除成功');
      props.onChanged();
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <div class="card bot-card" data-bot={b.id}>
      <div class="section-head">
        <h3>{b.bot_name}</h3>
        <span class="pill">{b.domain === 'lark' ? 'Lark' : '飞书'}</span>
        {!b.enabled && <span class="pill">已停用</span>}
        <span class="mono muted small">{b.app_id}</span>
        <span class="grow-right row gap">
          <button class="btn small" onClick={() => setMore(!more)}>
            {more ? '收起' : '白名单与历史'}
          </button>
          <button class="btn small danger" onClick={remove}>
            删除
          </button>
        </span>
      </div>
      <div class="row gap wrap">
        {BOT_SWITCHES.map((k) => (
          <Switch key={k} label={SWITCH_LABELS[k]} checked={switches[k]} onChange={(v) => toggle(k, v)} />
        ))}
      </div>
      {props.push ? <PushForm push={props.push} onSaved={props.onPush} /> : <p class="muted small">推送设置不可用。</p>}
      {more && (
        <>
          <Whitelist botId={b.id} />
          <HistoryChats botId={b.id} />
        </>
      )}
      <p class="muted small">创建于 {localTime(b.created_at) || b.created_at}。新绑定的机器人在服务下次启动后上线。</p>
    </div>
  );
}

function Binding() {
  const bots = useLoad(settingsApi.bots);
  const push = useLoad(settingsApi.pushSettings);
  const list = bots.data ?? [];
  const reload = () => {
    bots.reload();
    push.reload();
  };
  return (
    <>
      <BotBinding onBound={reload} />
      <ListState state={bots} empty={list.length === 0} emptyText="还没有机器人。用上面的扫码绑定添加第一个。" onRetry={reload}>
        {list.map((b) => (
          <BotCard
            key={b.id}
            bot={b}
            push={push.data?.find((p) => p.bot_id === b.id)}
            onChanged={reload}
            onPush={(p) => push.set((push.data ?? []).map((x) => (x.bot_id === p.bot_id ? p : x)))}
          />
        ))}
      </ListState>
    </>
  );
}

const PAGE_SIZE = 20;

function Records() {
  const [chat, setChat] = useState('');
  const [history, setHistory] = useState('');
  const [sender, setSender] = useState('');
  const [page, setPage] = useState(1);
  const stats = useLoad(() => api.messageStats());
  const senders = useLoad(settingsApi.senders);
  const list = useLoad(
    () =>
      settingsApi.historyMessages({
        chat_id: chat.trim() || undefined,
        is_history: history || undefined,
        sender_open_id: sender || undefined,
        page,
        page_size: PAGE_SIZE,
      }),
    [chat, history, sender, page],
  );
  const s = stats.data;
  const rows = list.data?.messages ?? [];
  const pages = Math.max(1, Math.ceil((list.data?.total ?? 0) / PAGE_SIZE));
  const filter = (f: (v: string) => void) => (e: Event) => {
    f((e.target as HTMLInputElement).value);
    setPage(1);
  };
  return (
    <>
      <div class="stat-grid">
        {(
          [
            ['消息总数', s?.total_messages],
            ['已处理', s?.processed],
            ['未处理', s?.unprocessed],
            ['触发任务', s?.triggered_todos],
            ['发送者', s?.unique_senders],
            ['群聊/会话', s?.unique_chats],
            ['近 24 小时', s?.last_24h_messages],
          ] as [string, number | undefined][]
        ).map(([label, v]) => (
          <div class="stat" key={label}>
            <span class="stat-label">{label}</span>
            <span class="stat-value">{v === undefined ? '…' : formatNumber(v)}</span>
          </div>
        ))}
      </div>
      <div class="card">
        <div class="row gap wrap">
          <input class="input compact mono" placeholder="chat_id" value={chat} onChange={filter(setChat)} />
          <select class="input compact" aria-label="消息来源" value={history} onChange={filter(setHistory)}>
            <option value="">全部消息</option>
            <option value="false">实时消息</option>
            <option value="true">历史消息</option>
          </select>
          <select class="input compact" aria-label="发送者" value={sender} onChange={filter(setSender)}>
            <option value="">全部发送者</option>
            {(senders.data ?? []).map((x) => (
              <option key={x.sender_open_id} value={x.sender_open_id}>
                {x.sender_nickname || x.sender_open_id} ({x.count})
              </option>
            ))}
          </select>
          <button
            class="btn small grow-right"
            onClick={() => {
              list.reload();
              stats.reload();
            }}
          >
            刷新
          </button>
        </div>
        <ListState state={list} empty={rows.length === 0} emptyText="没有消息记录。机器人收到的消息会保存在这里。" onRetry={list.reload}>
          <table class="table">
            <thead>
              <tr>
                <th>时间</th>
                <th>发送者</th>
                <th>内容</th>
                <th>会话</th>
                <th>处理</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((m) => (
                <tr key={m.id}>
                  <td class="nowrap" title={m.created_at ?? ''}>
                    {localTime(m.created_at)}
                  </td>
                  <td>{m.sender_nickname || <span class="mono small">{m.sender_open_id}</span>}</td>
                  <td class="msg-content">{m.content ?? <span class="muted">[{m.msg_type}]</span>}</td>
                  <td class="small">
                    {m.chat_type === 'p2p' ? '私聊' : '群聊'} {m.is_history && <span class="pill">历史</span>}
                  </td>
                  <td class="small">{m.processed ? m.processed_todo_id ? `任务 #${m.processed_todo_id}` : '已处理' : <span class="muted">未处理</span>}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <Pager page={page} pages={pages} onPage={setPage} total={<>共 {list.data?.total ?? 0} 条</>} />
        </ListState>
      </div>
    </>
  );
}

export function MessagesTab() {
  const [sub, setSub] = useState<(typeof SUBTABS)[number]>('绑定');
  return (
    <>
      <SubTabs tabs={SUBTABS} value={sub} onChange={setSub} />
      {sub === '绑定' ? <Binding /> : <Records />}
    </>
  );
}
