// Traffic sessions kept on disk: the list (replaced whole by "sessions:changed"), the entries of the
// session the user opened (its snapshot, then "sessions:entries" as the recorder writes), and the
// notice of a recording that ended by itself. Changed only by those events and commands' answers.
import { EngineError, invoke, listen } from "../client";
import type {
  CreateSessionInput,
  RecordingStoppedEvent,
  RecordSessionInput,
  SessionEntriesEvent,
  SessionRequestSummary,
  SessionSummary,
} from "../client/generated";
import { parse_timestamp } from "../components/format";
import { Follow } from "./follow";
import { Store } from "./store";
import type { RequestSummaryIn, Row } from "./traffic";

export interface SessionsState {
  known: boolean;
  list: SessionSummary[];
  listError: string | null;
  // The session whose entries are shown, and those entries by ascending sequence.
  open: string | null;
  entries: SessionRequestSummary[];
  entriesLoading: boolean;
  entriesError: string | null;
  // The last recording that ended, with its reason, until the user dismisses it.
  stopped: RecordingStoppedEvent | null;
}

const kEmpty: SessionsState = {
  known: false,
  list: [],
  listError: null,
  open: null,
  entries: [],
  entriesLoading: false,
  entriesError: null,
  stopped: null,
};

type Invoke = typeof invoke;

// The engine lists sessions newest first (creation time as text, then the id, both descending).
export function in_list_order(list: SessionSummary[]): SessionSummary[] {
  return [...list].sort((a, b) =>
    a.createdAt !== b.createdAt ? (a.createdAt < b.createdAt ? 1 : -1) : a.id < b.id ? 1 : a.id > b.id ? -1 : 0,
  );
}

// Entries by sequence, with `changes` applied: an id already there is replaced in place, a new one
// goes to its sequence's place (almost always the end), removed ids leave.
export function merge_entries(
  entries: SessionRequestSummary[],
  upserted: SessionRequestSummary[],
  removed: string[] = [],
): SessionRequestSummary[] {
  if (upserted.length === 0 && removed.length === 0) return entries;
  const gone = new Set(removed);
  const out = gone.size ? entries.filter((e) => !gone.has(e.id)) : [...entries];
  const at = new Map(out.map((e, i) => [e.id, i]));
  let sorted = true;
  for (const e of upserted) {
    if (gone.has(e.id)) continue;
    const i = at.get(e.id);
    if (i !== undefined) {
      out[i] = e;
      continue;
    }
    if (out.length && out[out.length - 1]!.sequence > e.sequence) sorted = false;
    at.set(e.id, out.length);
    out.push(e);
  }
  if (!sorted) out.sort((a, b) => a.sequence - b.sequence);
  return out;
}

// A stored exchange as the inspector and the entry lists read it.
// The engine leaves an absent size, query or failure out of the record, so each reads as null here.
export function stored_row(s: RequestSummaryIn, seq: number): Row {
  return {
    id: s.id,
    seq,
    method: s.method,
    url: s.displayUrl ?? s.url,
    host: s.host,
    path: s.path,
    query: s.query ?? "",
    scheme: s.displayScheme ?? s.scheme,
    status: s.status,
    contentType: s.contentType,
    requestSize: s.requestSize ?? null,
    responseSize: s.responseSize ?? null,
    duration: s.duration,
    timestamp: parse_timestamp(s.timestamp),
    client: s.client,
    requestStatus: s.requestStatus,
    failed: s.failure !== null && s.failure !== undefined,
  };
}

export class SessionsStore extends Store<SessionsState> {
  private generation = 0;
  // Entry events that arrive while the open session's snapshot is being read.
  private held: SessionEntriesEvent[] | null = null;

  constructor(private readonly call: Invoke = invoke) {
    super(kEmpty);
  }

  take_list(list: SessionSummary[]): void {
    const s = this.get();
    const open = s.open !== null && list.some((x) => x.id === s.open) ? s.open : null;
    this.set({
      ...s,
      known: true,
      list: in_list_order(list),
      listError: null,
      ...(open === s.open ? {} : { open: null, entries: [], entriesError: null, entriesLoading: false }),
    });
  }

  // One session as a command answered it.
  take_one(summary: SessionSummary): void {
    const s = this.get();
    this.set({ ...s, list: in_list_order([...s.list.filter((x) => x.id !== summary.id), summary]) });
  }

  take_entries(ev: SessionEntriesEvent): void {
    const s = this.get();
    if (ev.sessionId !== s.open) return;
    if (this.held) {
      // A reset may fall before or after the snapshot being read: read it again.
      if (ev.reset) void this.open(s.open);
      else this.held.push(ev);
      return;
    }
    this.set({ ...s, entries: ev.reset ? [] : merge_entries(s.entries, ev.upserted, ev.removedIds) });
  }

  take_stopped(ev: RecordingStoppedEvent): void {
    this.update({ stopped: ev });
  }

  dismiss_stopped(): void {
    this.update({ stopped: null });
  }

  async load(): Promise<void> {
    try {
      this.take_list(await this.call("get_sessions"));
    } catch (e) {
      this.update({ known: true, listError: EngineError.from("get_sessions", e).message });
    }
  }

  async open(id: string | null): Promise<void> {
    const gen = ++this.generation;
    if (id === null) {
      this.held = null;
      this.update({ open: null, entries: [], entriesLoading: false, entriesError: null });
      return;
    }
    const same = this.get().open === id;
    this.held = [];
    this.update({ open: id, entries: same ? this.get().entries : [], entriesLoading: true, entriesError: null });
    let entries: SessionRequestSummary[];
    try {
      entries = await this.call("get_session_requests", { sessionId: id });
    } catch (e) {
      if (gen !== this.generation) return;
      this.held = null;
      this.update({ entriesLoading: false, entriesError: EngineError.from("get_session_requests", e).message });
      return;
    }
    if (gen !== this.generation) return;
    const held = this.held ?? [];
    this.held = null;
    let merged = merge_entries(
      [],
      [...entries].sort((a, b) => a.sequence - b.sequence),
    );
    for (const ev of held) merged = merge_entries(merged, ev.upserted, ev.removedIds);
    this.update({ entries: merged, entriesLoading: false });
  }

  // The commands below answer the engine's words on refusal (thrown as EngineError) so each view
  // can show them where the user acted.
  async create(input: CreateSessionInput): Promise<SessionSummary> {
    const summary = await this.call("create_session", { input });
    this.take_one(summary);
    return summary;
  }

  async rename(id: string, name: string): Promise<SessionSummary> {
    const summary = await this.call("rename_session", { id, name });
    this.take_one(summary);
    return summary;
  }

  async remove(id: string): Promise<void> {
    await this.call("delete_session", { id });
    const s = this.get();
    if (s.open === id) void this.open(null);
    this.update({ list: this.get().list.filter((x) => x.id !== id) });
  }

  async record(id: string, input: RecordSessionInput): Promise<SessionSummary> {
    const summary = await this.call("start_session_recording", { id, input });
    this.take_one(summary);
    // With Replace the session was emptied first.
    if (input.replace && this.get().open === id) void this.open(id);
    return summary;
  }

  async stop(id: string): Promise<SessionSummary> {
    const summary = await this.call("stop_session_recording", { id });
    this.take_one(summary);
    return summary;
  }

  async export_har(id: string, path: string, sanitize: boolean): Promise<number> {
    return (await this.call("export_session_har", { id, path, options: { sanitize } })).entryCount;
  }
}

export const sessions = new SessionsStore();

export async function connect_sessions(store: SessionsStore = sessions): Promise<() => void> {
  const f = new Follow();
  const offs = await Promise.all([
    listen(
      "sessions:changed",
      f.on((list) => store.take_list(list)),
    ),
    listen("sessions:entries", (ev) => store.take_entries(ev)),
    listen("sessions:recording-stopped", (ev) => store.take_stopped(ev)),
  ]);
  // The load takes its answer itself; a list that came meanwhile goes on top of it.
  await store.load();
  f.loaded(() => {});
  const open = store.get().open;
  if (open) void store.open(open);
  return () => offs.forEach((off) => off());
}
