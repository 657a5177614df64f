// "关于": the server's version answer.
import { settingsApi } from './settingsApi';
import { ListState } from '../components/ListState';
import { useLoad } from '../lib/hooks';

export function AboutTab() {
  const state = useLoad(settingsApi.version);
  const v = state.data;
  return (
    <ListState state={state} empty={false} emptyText="" onRetry={state.reload}>
      {v && (
        <div class="card about">
          <h3>zub</h3>
          <p>个人 AI 待办服务：管理任务，交给编程智能体执行，并实时查看过程与结果。</p>
          <dl class="about-list">
            <dt>版本</dt>
            <dd class="mono" data-testid="version">
              {v.version}
            </dd>
            {v.git_describe && (
              <>
                <dt>构建</dt>
                <dd class="mono">{v.git_describe}</dd>
              </>
            )}
            {v.git_sha && (
              <>
                <dt>提交</dt>
                <dd class="mono">{v.git_sha}</dd>
              </>
            )}
          </dl>
        </div>
      )}
    </ListState>
  );
}
