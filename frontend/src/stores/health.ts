// Network health and capture-session recording, both shown in the status bar and toolbar.
import { invoke, listen } from "../client";
import type {
  HealthEvent as HealthEventRecord,
  HealthSettings as HealthSettingsRecord,
  HealthSnapshot as HealthSnapshotRecord,
  SessionSummary,
} from "../client/generated";
import { Follow } from "./follow";
import { Store } from "./store";

export type { HealthEventRecord, HealthSettingsRecord, HealthSnapshotRecord };

export interface HealthState {
  known: boolean;
  revision: number;
  issues: string[];
  enabled: boolean;
}

export const health = new Store<HealthState>({ known: false, revision: -1, issues: [], enabled: true });

function take(s: HealthSnapshotRecord): void {
  if (s.revision < health.get().revision) return;
  health.set({
    known: true,
    revision: s.revision,
    issues: s.activeIssues.map((i) => i.kind),
    enabled: s.settings?.enabled !== false,
  });
}

// Names of the capture sessions that are recording live traffic now.
export const recording = new Store<string[]>([]);

function take_sessions(list: SessionSummary[]): void {
  const names = list.filter((s) => s.recording).map((s) => s.name);
  const old = recording.get();
  if (names.length !== old.length || names.some((n, i) => n !== old[i])) recording.set(names);
}

export async function connect_health(): Promise<() => void> {
  const f = new Follow();
  const offs = await Promise.all([listen("health:changed", take), listen("sessions:changed", f.on(take_sessions))]);
  const [h, s] = await Promise.allSettled([invoke("get_health_snapshot"), invoke("get_sessions")]);
  if (h.status === "fulfilled") take(h.value);
  f.loaded(() => s.status === "fulfilled" && take_sessions(s.value));
  return () => offs.forEach((off) => off());
}

// The whole snapshot, for the health settings page: what each check saw, the switches, the events.
export const health_snapshot = new Store<HealthSnapshotRecord | null>(null);

function take_snapshot(s: HealthSnapshotRecord): void {
  const old = health_snapshot.get();
  if (old && s.revision < old.revision) return;
  health_snapshot.set(s);
  take(s);
}

export async function connect_health_snapshot(): Promise<() => void> {
  const off = await listen("health:changed", take_snapshot);
  take_snapshot(await invoke("get_health_snapshot"));
  return off;
}

// One switch; the answer is the new snapshot, and the engine announces it to the other windows.
export async function set_health_setting(key: keyof HealthSettingsRecord, value: boolean): Promise<void> {
  take_snapshot(await invoke("set_health_settings", { key, value }));
}

// Alerts this window was told of, newest first, until the user dismisses them. A recovery takes
// the place of its kind's open alert.
export const health_alerts = new Store<HealthEventRecord[]>([]);
const kAlertsKept = 5;

export function take_alert(e: HealthEventRecord): void {
  const rest = health_alerts.get().filter((a) => a.kind !== e.kind && a.id !== e.id);
  health_alerts.set([e, ...rest].slice(0, kAlertsKept));
}

export const dismiss_alert = (id: string) => health_alerts.set(health_alerts.get().filter((a) => a.id !== id));

export function connect_health_alerts(): Promise<() => void> {
  return listen("health:alert", take_alert);
}
