import { Component, type ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { useStore } from '../lib/hooks';
import { panelRuns } from '../lib/store';
import { ListPanel, type View } from './ListPanel';
import { CreateTodoDialog } from './CreateTodo';
import { TodoDetail } from './TodoDetail';
import { Dashboard } from './Dashboard';
import { ResultsBoard } from './ResultsBoard';
import { ExecutionPanel } from './ExecutionPanel';
import { LazySettings } from './Settings';
import { Toasts } from './Toasts';

export class ErrorBoundary extends Component<{ children: ComponentChildren }, { failed: boolean }> {
  state = { failed: false };
  componentDidCatch(error: unknown) {
    console.error(error);
    this.setState({ failed: true });
  }
  render() {
    if (this.state.failed) {
      return (
        <div class="error-page">
          <h1>出错了</h1>
          <p>页面发生错误，请稍后重试。</p>
          <button class="btn primary" onClick={() => location.reload()}>
            重试
          </button>
        </div>
      );
    }
    return this.props.children;
  }
}

const NARROW = 768;
const THEME_KEY = 'app_theme';

function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => window.innerWidth < NARROW);
  useEffect(() => {
    const on = () => setNarrow(window.innerWidth < NARROW);
    window.addEventListener('resize', on);
    return () => window.removeEventListener('resize', on);
  }, []);
  return narrow;
}

export function initialTheme(): string {
  const saved = localStorage.getItem(THEME_KEY);
  if (saved === 'dark' || saved === 'light') return saved;
  return window.matchMedia?.('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

export function App() {
  const loading = useStore((s) => s.loading);
  const selectedTodoId = useStore((s) => s.selectedTodoId);
  const hasTasks = useStore((s) => panelRuns(s).length > 0);
  const connected = useStore((s) => s.connected);
  const [view, setView] = useState<View>('dashboard');
  const [creating, setCreating] = useState(false);
  const [theme, setTheme] = useState(initialTheme);
  const [showDetail, setShowDetail] = useState(false);
  const [panelCollapsed, setPanelCollapsed] = useState(() => localStorage.getItem('execution_panel_collapsed') === 'true');
  const narrow = useNarrow();

  useEffect(() => {
    document.documentElement.dataset.theme = theme;
  }, [theme]);

  // The first screen is drawn: the browser test reads this mark.
  useEffect(() => {
    if (!loading) requestAnimationFrame(() => performance.mark('zub:first-screen'));
  }, [loading]);

  const toggleTheme = () => {
    const next = theme === 'dark' ? 'light' : 'dark';
    localStorage.setItem(THEME_KEY, next);
    setTheme(next);
  };
  const togglePanel = () => {
    const next = !panelCollapsed;
    localStorage.setItem('execution_panel_collapsed', String(next));
    setPanelCollapsed(next);
  };

  if (loading) {
    return <div class="loading-page">加载中...</div>;
  }

  const panelHeight = hasTasks ? (panelCollapsed ? 40 : 280) : 0;
  const showList = !narrow || !showDetail;
  const showMain = !narrow || showDetail;

  let main: ComponentChildren;
  if (selectedTodoId !== null) main = <TodoDetail key={selectedTodoId} todoId={selectedTodoId} />;
  else if (view === 'board') main = <ResultsBoard />;
  else if (view === 'settings') main = <LazySettings />;
  else main = <Dashboard />;

  return (
    <div class={`app${narrow ? ' narrow' : ''}${connected ? '' : ' offline'}`} style={{ '--panel-h': `${panelHeight}px` }}>
      <a class="skip-link" href="#main">
        跳到主要内容
      </a>
      {!connected && (
        <div class="conn-bar" role="status">
          连接已断开，正在重连…
        </div>
      )}
      <div class="workspace">
        {showList && (
          <ListPanel
            view={view}
            onView={setView}
            onNew={() => setCreating(true)}
            onOpen={() => setShowDetail(true)}
            theme={theme}
            onTheme={toggleTheme}
            main={!showMain}
          />
        )}
        {showMain && (
          <main class="detail" id="main" tabIndex={-1}>
            {narrow && (
              <button class="back-btn" onClick={() => setShowDetail(false)}>
                ← 返回列表
              </button>
            )}
            {main}
          </main>
        )}
      </div>
      {hasTasks && <ExecutionPanel collapsed={panelCollapsed} onToggle={togglePanel} />}
      {narrow && (
        <button class="fab" aria-label="新建任务" title="新建任务" onClick={() => setCreating(true)} style={{ bottom: `${panelHeight + 20}px` }}>
          +
        </button>
      )}
      {creating && (
        <CreateTodoDialog
          onClose={() => setCreating(false)}
          onCreated={() => {
            setCreating(false);
            setShowDetail(true);
          }}
        />
      )}
      <Toasts />
    </div>
  );
}
