// The settings area; its tabs arrive in a later version.
export function SettingsPlaceholder() {
  return (
    <section class="page">
      <header class="page-head">
        <h2>配置管理</h2>
      </header>
      <div class="empty">
        <p>系统设置、执行器、标签、项目目录、备份、Skills、消息、Session、模板的管理即将在这里提供。</p>
      </div>
    </section>
  );
}
