// The agent programs the server runs, as the page knows them: the executor text the API uses,
// the name shown, and whether a finished run can be continued (its session resumed). This is
// the page's one copy of the server's agent table (src/models/agents.hpp, with each adapter's
// resume support in src/adapters/); agents.test.ts checks that the two agree.

export interface Agent {
  executor: string;
  label: string;
  resumable: boolean;
}

export const AGENTS: readonly Agent[] = [
  { executor: 'joinai', label: 'JoinAI', resumable: true },
  { executor: 'claudecode', label: 'Claude Code', resumable: true },
  { executor: 'codebuddy', label: 'CodeBuddy', resumable: false },
  { executor: 'opencode', label: 'Opencode', resumable: true },
  { executor: 'atomcode', label: 'AtomCode', resumable: false },
  { executor: 'hermes', label: 'Hermes', resumable: false },
  { executor: 'kimi', label: 'Kimi', resumable: true },
  { executor: 'codex', label: 'Codex', resumable: false },
];

export const EXECUTOR_LABELS: Record<string, string> = Object.fromEntries(AGENTS.map((a) => [a.executor, a.label]));

// Executors that can continue an agent session.
export const RESUMABLE_EXECUTORS: ReadonlySet<string> = new Set(AGENTS.filter((a) => a.resumable).map((a) => a.executor));
