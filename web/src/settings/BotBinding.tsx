// Binding a new chat bot by QR code: registration init, begin (the QR code of its verification
// URL), then one long poll until the user confirms in the app, refuses, or the code expires.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, toastError } from '../lib/hooks';
import { settingsApi } from './settingsApi';
import { bindFailureText } from './rules';

type Phase = { kind: 'idle' } | { kind: 'starting' } | { kind: 'unsupported' } | { kind: 'scanning'; url: string; userCode: string; expireIn: number };

function QrCode(props: { text: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    import('lean-qr').then(
      ({ generate }) => {
        if (!alive || !canvas.current) return;
        try {
          generate(props.text).toCanvas(canvas.current, { pad: 2, on: [0, 0, 0, 255], off: [255, 255, 255, 255] });
        } catch (e) {
          setError(errorText(e));
        }
      },
      (e: unknown) => setError(String(e)),
    );
    return () => {
      alive = false;
    };
  }, [props.text]);
  if (error) return <p class="error-text">{error}</p>;
  return <canvas ref={canvas} class="qr" width={256} height={256} role="img" aria-label="绑定二维码" />;
}

export function BotBinding(props: { onBound: () => void }) {
  const [phase, setPhase] = useState<Phase>({ kind: 'idle' });
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const alive = useRef(true);
  const attempt = useRef(0);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const start = async () => {
    const mine = ++attempt.current;
    const current = () => alive.current && mine === attempt.current;
    setPhase({ kind: 'starting' });
    setResult(null);
    try {
      const init = await settingsApi.feishuInit();
      if (!current()) return;
      if (!init.supported) {
        setPhase({ kind: 'unsupported' });
        return;
      }
      const begin = await settingsApi.feishuBegin();
      if (!current()) return;
      setPhase({ kind: 'scanning', url: begin.qr_url, userCode: begin.user_code, expireIn: begin.expire_in });
      const poll = await settingsApi.feishuPoll({ device_code: begin.device_code, interval: begin.interval, expire_in: begin.expire_in });
      if (!current()) return;
      if (poll.success) {
        setResult({ ok: true, text: `绑定成功！Bot: ${poll.bot_name || 'Feishu Bot'}` });
        props.onBound();
        // the code closes 2 s later; the success line stays
        setTimeout(() => current() && setPhase({ kind: 'idle' }), 2000);
      } else {
        setPhase({ kind: 'idle' });
        setResult({ ok: false, text: bindFailureText(poll.error) });
      }
    } catch (e) {
      if (!current()) return;
      toastError(e);
      setPhase({ kind: 'idle' });
      setResult({ ok: false, text: errorText(e) });
    }
  };
  const cancel = () => {
    attempt.current++;
    setPhase({ kind: 'idle' });
  };

  const busy = phase.kind === 'starting' || (phase.kind === 'scanning' && !result);
  return (
    <div class="card bot-binding">
      <div class="section-head">
        <h3>绑定飞书机器人</h3>
        <span class="muted small">用飞书 App 扫码，自动创建机器人应用，无需填写任何密钥</span>
      </div>
      <div class="row gap">
        <button class="btn primary" disabled={busy} onClick={start}>
          {phase.kind === 'starting' ? '准备中...' : '扫码绑定'}
        </button>
        {phase.kind === 'scanning' && !result && (
          <button class="btn" onClick={cancel}>
            取消
          </button>
        )}
      </div>
      {phase.kind === 'unsupported' && (
        <p class="error-text" role="alert">
          当前环境不支持 client_secret 认证
        </p>
      )}
      {phase.kind === 'scanning' && (
        <div class="qr-box">
          <QrCode text={phase.url} />
          <div class="small">
            <p>请使用飞书 App 扫描二维码，并在手机上确认创建。</p>
            {phase.userCode && (
              <p>
                验证码 <span class="mono">{phase.userCode}</span>
              </p>
            )}
            <p class="muted">二维码 {Math.round(phase.expireIn / 60)} 分钟内有效，等待确认中…</p>
          </div>
        </div>
      )}
      {result && (
        <p class={`bind-result ${result.ok ? 'ok' : 'error-text'}`} role={result.ok ? 'status' : 'alert'}>
          {result.text}
        </p>
      )}
    </div>
  );
}
