// Network health and capture-session recording, both shown in the status bar and toolbar.
import { invoke, listen } from "../client";
import { Store } from "./store";

interface HealthEvent {
  kind: string;
}

interface HealthSnapshot {
  revision: number;
  checkedAt: number | null;
  activeIssues: HealthEvent[];
  settings?: { enabled?: boolean };
}

export interface HealthState {
  known: boolean;
  revision: number;
  issues: string[];
  enabled: boolean;
}

export const health = new Store<HealthState>({ known: false, revision: -1, issues: [], enabled: true });

function take(s: HealthSnapshot): void {
  if (s.revision < health.get().revision) return;
  health.set({
    known: true,
    revision: s.revision,
    issues: s.activeIssues.map((i) => i.kind),
    enabled: s.settings?.enabled !== false,
  });
}

interface SessionSummary {
  id: string;
  name: string;
  recording?: { startedAt: string; stopsAt?: string };
}

// Names of the capture sessions that are recording live traffic now.
export const recording = new Store<string[]>([]);

function take_sessions(list: SessionSummary[]): void {
  const names = list.filter((s) => s.recording).map((s) => s.name);
  const old = recording.get();
  if (names.length !== old.length || names.some((n, i) => n !== old[i])) recording.set(names);
}

export async function connect_health(): Promise<() => void> {
  const offs = await Promise.all([
    listen("health:changed", (p) => take(p as HealthSnapshot)),
    listen("sessions:changed", (p) => take_sessions(p as SessionSummary[])),
  ]);
  const [h, s] = await Promise.allSettled([invoke("get_health_snapshot"), invoke("get_sessions")]);
  if (h.status === "fulfilled") take(h.value as HealthSnapshot);
  if (s.status === "fulfilled") take_sessions(s.value as SessionSummary[]);
  return () => offs.forEach((off) => off());
}
