// A store connects by listening, then loading what is there; an event that comes while the load is
// out can be newer than its answer, and must not be overwritten by it.
import { afterEach, describe, expect, it } from "vitest";
import { set_shell_client } from "../client/transport";
import { FakeEngine } from "../test/fake_engine";
import { connect_health, recording } from "./health";
import { connect_markers, markers } from "./markers";
import { connect_proxy, proxy } from "./proxy";
import { block_list, connect_tools_enabled, scenarios as rule_scenarios, tools_enabled } from "./rules";
import { connect_scenarios, scenarios } from "./scenarios";
import { connect_saved_filters, saved_filters } from "./saved_filters";
import { connect_sessions, SessionsStore } from "./sessions";
import { clients, connect_sources, sources } from "./sources";

afterEach(() => set_shell_client(undefined));

const client = (value: string) => ({
  kind: "application",
  value,
  displayName: value,
  runtime: "native",
  lastSeenAt: "2026-12-18T09:00:00Z",
});
const session = (name: string, recording = false) => ({
  id: name,
  name,
  createdAt: "2026-01-01T00:00:00Z",
  ...(recording ? { recording: { startedAt: "2026-01-01T00:00:00Z" } } : {}),
});
const shortcut = (accelerator: string) => ({
  enabled: true,
  accelerator,
  defaultAccelerator: accelerator,
  registration: "registered",
});
const sessions_store = new SessionsStore();
const rule = (id: string) => ({
  id,
  name: id,
  enabled: true,
  urlPattern: "*",
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
});

interface Case {
  name: string;
  connect(): Promise<() => void>;
  // The command whose answer is held back, what it then answers (the state before the event),
  // the event sent meanwhile, and what the store shows once both are in.
  load: string;
  stale: unknown;
  event: [string, unknown];
  shown(): unknown;
  expected: unknown;
  others?: Record<string, () => unknown>;
}

const cases: Case[] = [
  {
    name: "the sidebar's clients",
    connect: connect_sources,
    load: "get_client_catalog",
    stale: [client("Firefox")],
    event: ["client-catalog:updated", { entry: client("curl"), removed: [] }],
    shown: () => (clients.get() ?? []).map((c) => c.value),
    expected: ["Firefox", "curl"],
    others: { get_sources: () => [] },
  },
  {
    name: "the sidebar's sources",
    connect: connect_sources,
    load: "get_sources",
    stale: [],
    event: ["proxy:sources", [{ host: "127.0.0.1", requestCount: 1, isSecure: false }]],
    shown: () => (sources.get() ?? []).map((s) => s.host),
    expected: ["127.0.0.1"],
    others: { get_client_catalog: () => [] },
  },
  {
    name: "the proxy's status",
    connect: connect_proxy,
    load: "get_proxy_status",
    stale: { isRunning: false, port: 8888, allowLan: false },
    event: ["proxy:status", { isRunning: true, port: 8888, allowLan: false }],
    shown: () => proxy.get().status?.isRunning,
    expected: true,
  },
  {
    name: "a rule tool's list",
    connect: () => block_list.connect(),
    load: "get_block_rules",
    stale: [],
    event: ["tools:block-rules-updated", [rule("new")]],
    shown: () => block_list.store.get().list.map((r) => r.id),
    expected: ["new"],
  },
  {
    name: "the rule tools' switches",
    connect: connect_tools_enabled,
    load: "get_tools_enabled",
    stale: { blockListEnabled: false },
    event: ["tools:enabled-updated", { blockListEnabled: true }],
    shown: () => tools_enabled.get()?.blockListEnabled,
    expected: true,
    others: { get_workspaces: () => ({ activeId: "w" }), get_scenarios: () => null },
  },
  {
    name: "the saved filters",
    connect: connect_saved_filters,
    load: "get_saved_filters",
    stale: [],
    event: ["saved-filters:updated", [{ id: "f", name: "Gamma", query: "gamma" }]],
    shown: () => saved_filters.get().list.map((f) => f.name),
    expected: ["Gamma"],
  },
  {
    name: "the sessions list",
    connect: () => connect_sessions(sessions_store),
    load: "get_sessions",
    stale: [],
    event: ["sessions:changed", [session("Checkout")]],
    shown: () => sessions_store.get().list.map((x) => x.name),
    expected: ["Checkout"],
  },
  {
    name: "the names of the sessions recording",
    connect: connect_health,
    load: "get_sessions",
    stale: [],
    event: ["sessions:changed", [session("Checkout", true)]],
    shown: () => recording.get(),
    expected: ["Checkout"],
    others: {
      get_health_snapshot: () => ({ revision: 1, checkedAt: 1, activeIssues: [], settings: { enabled: true } }),
    },
  },
  {
    name: "the marker shortcut",
    connect: connect_markers,
    load: "get_marker_shortcut",
    stale: shortcut("shift+alt+super+KeyM"),
    event: ["marker-shortcut:updated", shortcut("control+alt+KeyK")],
    shown: () => markers.get().shortcut?.accelerator,
    expected: "control+alt+KeyK",
    others: { get_request_markers: () => ({ revision: 0, markers: [] }) },
  },
  {
    name: "where the rule tools' rules are used",
    connect: connect_tools_enabled,
    load: "get_scenarios",
    stale: { activeScenarioId: "before" },
    event: ["scenarios:updated", { workspaceId: "w", registry: { activeScenarioId: "after" } }],
    shown: () => rule_scenarios.get()?.activeScenarioId,
    expected: "after",
    others: { get_tools_enabled: () => ({}), get_workspaces: () => ({ activeId: "w" }) },
  },
  {
    name: "the workspace's scenarios",
    connect: connect_scenarios,
    load: "get_scenarios",
    stale: { activeScenarioId: "before" },
    event: ["scenarios:updated", { workspaceId: "w", registry: { activeScenarioId: "after" } }],
    shown: () => scenarios.get().registry?.activeScenarioId,
    expected: "after",
    others: { get_workspaces: () => ({ activeId: "w" }), get_workspace_rules: () => ({}) },
  },
];

// Lets every answer already given run through the stores.
const settled = () => new Promise((r) => setTimeout(r, 0));

describe("a store connecting while the engine changes", () => {
  it.each(cases)("$name keeps an event that came while its load was out", async (c) => {
    // A store may load once for each of its views (the scenarios: the active workspace's and the
    // dialog's); every load out gets the stale answer.
    const answers: ((v: unknown) => void)[] = [];
    const engine = new FakeEngine({ ...c.others, [c.load]: () => new Promise((r) => answers.push(r)) });
    set_shell_client(engine);
    const connected = c.connect();
    await expect.poll(() => engine.called(c.load).length).toBeGreaterThan(0);
    await settled();
    engine.emit(...c.event);
    for (const answer of answers) answer(c.stale);
    const off = await connected;
    await settled();
    expect(c.shown()).toEqual(c.expected);
    off();
  });

  it("takes the answer when no event came meanwhile, and what follows after it", async () => {
    const engine = new FakeEngine({ get_sources: () => [], get_client_catalog: () => [client("Firefox")] });
    set_shell_client(engine);
    const off = await connect_sources();
    expect(clients.get()?.map((c) => c.value)).toEqual(["Firefox"]);
    engine.emit("client-catalog:updated", {
      entry: client("curl"),
      removed: [{ kind: "application", value: "Firefox" }],
    });
    expect(clients.get()?.map((c) => c.value)).toEqual(["curl"]);
    off();
  });
});
