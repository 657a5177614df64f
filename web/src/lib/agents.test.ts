// The page's agent table against the server's: the same agents, names and resume support.
import { describe, expect, it } from 'vitest';
import { AGENTS } from './agents';
import agentsHpp from '../../../src/models/agents.hpp?raw';

const adapters = import.meta.glob<string>('../../../src/adapters/*.hpp', { query: '?raw', import: 'default', eager: true });

// The rows of kAgents: executor text, row name and display name.
function serverAgents(): { executor: string; row: string; label: string }[] {
  const text = agentsHpp.replace(/\s+/g, ' ');
  const table = text.slice(text.indexOf('kAgents = {{'));
  const rows = [...table.matchAll(/\{ExecutorType::\w+, "([^"]*)", "[^"]*", "[^"]*", "([^"]*)", "[^"]*", "([^"]*)"/g)];
  return rows.map((m) => ({ executor: m[1], row: m[2], label: m[3] }));
}

// An adapter resumes when its header (adapters/<row name>.hpp) says so.
function resumes(row: string): boolean {
  const text = adapters[`../../../src/adapters/${row}.hpp`];
  return text !== undefined && /supports_resume\(\) const override \{ return true; \}/.test(text);
}

describe('the agent table', () => {
  const server = serverAgents();
  it('reads the server table', () => expect(server.length).toBeGreaterThanOrEqual(8));
  it('has every agent of the server, in its order, with its display name', () => {
    expect(AGENTS.map((a) => [a.executor, a.label])).toEqual(server.map((a) => [a.executor, a.label]));
  });
  it('offers resuming exactly for the adapters that resume', () => {
    expect(AGENTS.filter((a) => a.resumable).map((a) => a.executor)).toEqual(server.filter((a) => resumes(a.row)).map((a) => a.executor));
  });
});
