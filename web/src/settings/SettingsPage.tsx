// The settings area ("配置管理"): one tab bar, one tab's content at a time. Loaded on demand.
import { useState } from 'preact/hooks';
import { SystemTab } from './SystemTab';
import { ExecutorsTab } from './ExecutorsTab';
import { TagsTab, ProjectDirsTab } from './ListsTabs';
import { BackupTab } from './BackupTab';
import { SkillsTab } from './SkillsTab';
import { RunningTab } from './RunningTab';
import { MessagesTab } from './MessagesTab';
import { SessionsTab } from './SessionsTab';
import { TemplatesTab } from './TemplatesTab';
import { AboutTab } from './AboutTab';

const TABS = {
  系统设置: SystemTab,
  执行器管理: ExecutorsTab,
  标签管理: TagsTab,
  项目目录: ProjectDirsTab,
  备份与恢复: BackupTab,
  'Skills 管理': SkillsTab,
  运行管理: RunningTab,
  消息: MessagesTab,
  'Session 管理': SessionsTab,
  模板管理: TemplatesTab,
  关于: AboutTab,
} as const;

type TabName = keyof typeof TABS;

export default function SettingsPage() {
  const [tab, setTab] = useState<TabName>('系统设置');
  const Body = TABS[tab];
  return (
    <section class="page settings">
      <header class="page-head">
        <h2>配置管理</h2>
      </header>
      <nav class="settings-tabs" role="tablist" aria-label="配置分类">
        {(Object.keys(TABS) as TabName[]).map((name) => (
          <button key={name} role="tab" aria-selected={name === tab} class={`settings-tab${name === tab ? ' active' : ''}`} onClick={() => setTab(name)}>
            {name}
          </button>
        ))}
      </nav>
      <div class="page-body" role="tabpanel" aria-label={tab}>
        <Body />
      </div>
    </section>
  );
}
