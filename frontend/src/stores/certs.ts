// HTTPS interception and the root CA: the SSL host list (from "tools:ssl-hosts-updated"), the hosts
// that pass through, the CA's facts and trust, and certificate sharing for devices with the remote
// devices seen ("proxy:remote-devices").
import { EngineError, invoke, listen, type CommandResult } from "../client";
import type { CaCertificateInfo, CaTrustStatus, RemoteDevice, SslHost, SslTargetType } from "../client/generated";
import { Follow } from "./follow";
import { Store } from "./store";

export type { CaCertificateInfo, RemoteDevice, SslHost, SslTargetType } from "../client/generated";

// ---- SSL hosts -------------------------------------------------------------------------------

export interface SslHostsState {
  hosts: SslHost[] | null;
  // The engine's words for the last refused change, kept until the next one succeeds.
  error: string | null;
}

export const ssl_hosts = new Store<SslHostsState>({ hosts: null, error: null });

// Hosts first, then applications; each by name, so the list keeps its place as entries change.
export function sorted_hosts(list: readonly SslHost[]): SslHost[] {
  return [...list].sort(
    (a, b) =>
      (a.targetType === b.targetType ? 0 : a.targetType === "host" ? -1 : 1) ||
      a.host.localeCompare(b.host) ||
      (a.id < b.id ? -1 : a.id > b.id ? 1 : 0),
  );
}

const take_hosts = (list: SslHost[]) => ssl_hosts.set({ hosts: sorted_hosts(list), error: null });

// A v4 UUID; crypto.randomUUID is missing outside secure contexts.
export function new_id(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The host an exchange went to, without its port: "[::1]:443" gives "::1", "a.test:8443" "a.test".
export function host_without_port(host: string): string {
  const h = host.trim();
  const bracketed = /^\[([^\]]*)\](?::\d+)?$/.exec(h);
  if (bracketed) return bracketed[1]!;
  // More than one colon and no brackets: an IPv6 address without a port.
  if (h.indexOf(":") !== h.lastIndexOf(":")) return h;
  return h.replace(/:\d*$/, "");
}

// Whether the engine would decrypt a host by its enabled host entries: exact, or covered by "*.".
// The engine decides; this only tells the page whether offering the action makes sense.
export function host_covered(list: readonly SslHost[], host: string): boolean {
  const h = host.replace(/\.+$/, "").toLowerCase();
  return list.some((e) => {
    if (!e.enabled || e.targetType !== "host") return false;
    if (e.host === h) return true;
    return e.host.length >= 2 && e.host.startsWith("*.") && (h.endsWith(e.host.slice(1)) || h === e.host.slice(2));
  });
}

export async function connect_ssl_hosts(): Promise<() => void> {
  const f = new Follow();
  const off = await listen(
    "tools:ssl-hosts-updated",
    f.on((list) => take_hosts(list)),
  );
  const list = await invoke("get_ssl_hosts");
  f.loaded(() => take_hosts(list));
  return off;
}

async function change(run: () => Promise<unknown>, command: string): Promise<boolean> {
  try {
    await run();
    // The list itself arrives with "tools:ssl-hosts-updated"; an add of a listed target sends none.
    take_hosts(await invoke("get_ssl_hosts"));
    return true;
  } catch (e) {
    ssl_hosts.update({ error: EngineError.from(command, e).message });
    return false;
  }
}

// Adds an entry; the engine answers the entry that really holds the target (maybe an older one).
export async function add_ssl_host(host: string, targetType: SslTargetType = "host"): Promise<SslHost | null> {
  const now = new Date().toISOString();
  let stored: SslHost | null = null;
  const ok = await change(async () => {
    stored = await invoke("add_ssl_host", {
      host: { id: new_id(), host, targetType, enabled: true, createdAt: now, updatedAt: now },
    });
  }, "add_ssl_host");
  return ok ? stored : null;
}

export function update_ssl_host(
  entry: SslHost,
  patch: Partial<Pick<SslHost, "host" | "enabled" | "targetType">>,
): Promise<boolean> {
  const host = { ...entry, ...patch, updatedAt: new Date().toISOString() };
  return change(() => invoke("update_ssl_host", { host }), "update_ssl_host");
}

export function remove_ssl_host(id: string): Promise<boolean> {
  return change(() => invoke("remove_ssl_host", { id }), "remove_ssl_host");
}

export const dismiss_ssl_error = () => ssl_hosts.update({ error: null });

// ---- TLS pass-through hosts --------------------------------------------------------------------
// No event announces this list: it is read when the page opens and replaced by the answer of a set.

export interface PassthroughState {
  hosts: string[] | null;
  error: string | null;
}

export const passthrough = new Store<PassthroughState>({ hosts: null, error: null });

export async function load_passthrough(): Promise<void> {
  try {
    passthrough.set({ hosts: await invoke("get_tls_passthrough_hosts"), error: null });
  } catch (e) {
    passthrough.update({ error: EngineError.from("get_tls_passthrough_hosts", e).message });
  }
}

// One host a line; blank lines dropped.
export function parse_host_lines(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

export async function set_passthrough(hosts: string[]): Promise<boolean> {
  try {
    passthrough.set({ hosts: await invoke("set_tls_passthrough_hosts", { hosts }), error: null });
    return true;
  } catch (e) {
    passthrough.update({ error: EngineError.from("set_tls_passthrough_hosts", e).message });
    return false;
  }
}

// ---- The root CA ---------------------------------------------------------------------------------

export type CaTrust = CaTrustStatus;
export type CaAction = "install" | "remove" | "removeImported" | "regenerate" | "import" | "simulator";

export interface CaState {
  info: CaCertificateInfo | null;
  trust: CaTrust | null;
  // Per store; null while the platform cannot tell (the engine answers no browser report).
  browsers: { store: string; trusted?: boolean | null }[] | null;
  busy: CaAction | null;
  // Why the facts could not be read, in the engine's words.
  load_error: string | null;
  // What the last action did or why it failed, in the engine's words.
  result: { action: CaAction; ok: boolean; text: string } | null;
}

export const ca = new Store<CaState>({
  info: null,
  trust: null,
  browsers: null,
  busy: null,
  load_error: null,
  result: null,
});

export async function load_ca(): Promise<void> {
  const [info, trust, browsers] = await Promise.allSettled([
    invoke("get_ca_certificate_info"),
    invoke("get_ca_trust_status"),
    invoke("get_browser_trust_status"),
  ]);
  ca.update({
    info: info.status === "fulfilled" ? info.value : ca.get().info,
    trust: trust.status === "fulfilled" ? trust.value : ca.get().trust,
    browsers: browsers.status === "fulfilled" && browsers.value?.stores?.length ? browsers.value.stores : null,
    load_error: info.status === "rejected" ? EngineError.from("get_ca_certificate_info", info.reason).message : null,
  });
}

const kCommands = {
  install: "install_ca_certificate",
  remove: "remove_ca_certificate",
  removeImported: "remove_imported_ca_certificate",
  regenerate: "regenerate_ca_certificate",
  import: "import_ca_certificate",
  simulator: "install_ca_to_ios_simulator",
} as const;

// What an action's command answers.
export type CaAnswer<A extends CaAction> = CommandResult[(typeof kCommands)[A]];

// Runs one CA action; `ok` carries what the page says about a success.
export async function run_ca_action<A extends CaAction>(
  action: A,
  ok: (answer: CaAnswer<A>) => string,
  args?: { certificatePath: string; keyPath?: string | null },
): Promise<boolean> {
  if (ca.get().busy) return false;
  ca.update({ busy: action, result: null });
  const command = kCommands[action];
  try {
    let answer: CaAnswer<CaAction>;
    const which: CaAction = action;
    if (which === "install" || which === "simulator") answer = await invoke(kCommands[which]);
    else {
      // The other actions answer the CA as it now stands.
      const info = which === "import" ? await invoke("import_ca_certificate", args!) : await invoke(kCommands[which]);
      ca.update({ info });
      answer = info;
    }
    ca.update({ busy: null, result: { action, ok: true, text: ok(answer as CaAnswer<A>) } });
    await load_ca();
    return true;
  } catch (e) {
    ca.update({ busy: null, result: { action, ok: false, text: EngineError.from(command, e).message } });
    return false;
  }
}

// ---- Certificate sharing ---------------------------------------------------------------------------
// No event announces the server's state: it is read again after each start and stop, and whenever
// the proxy's state changes (a proxy stop closes sharing too).

export interface SharingState {
  known: boolean;
  port: number | null;
  installUrl: string | null;
  pacUrl: string | null;
  qrSvg: string | null;
  localIp: string | null;
  // The stored LAN flag: the PAC address needs it, and the proxy listens for devices only with it.
  allowLan: boolean;
  busy: boolean;
  error: string | null;
}

export const sharing = new Store<SharingState>({
  known: false,
  port: null,
  installUrl: null,
  pacUrl: null,
  qrSvg: null,
  localIp: null,
  allowLan: false,
  busy: false,
  error: null,
});

export async function read_sharing(port: number | null = sharing.get().port): Promise<void> {
  const installUrl = await invoke("get_cert_server_url");
  const [pacUrl, qrSvg, localIp, allowLan] = await Promise.all([
    invoke("get_pac_url"),
    invoke("generate_cert_qr_code"),
    invoke("get_local_ip"),
    invoke("get_allow_lan"),
  ]);
  // The address names the port; without an address (no LAN IPv4) only a start's answer tells it.
  const from_url = installUrl ? Number(/:(\d+)\/install$/.exec(installUrl)?.[1] ?? NaN) : NaN;
  sharing.update({
    known: true,
    port: Number.isFinite(from_url) ? from_url : installUrl === null && port !== null ? port : null,
    installUrl,
    pacUrl,
    qrSvg,
    localIp,
    allowLan,
  });
}

// Stored at once; a running proxy keeps its address until its next start.
export async function set_allow_lan(allow: boolean): Promise<void> {
  try {
    await invoke("set_allow_lan", { allow });
  } catch (e) {
    sharing.update({ error: EngineError.from("set_allow_lan", e).message });
  }
  await read_sharing();
}

export async function start_sharing(port?: number): Promise<boolean> {
  sharing.update({ busy: true, error: null });
  try {
    const at = await invoke("start_cert_server", port === undefined ? {} : { port });
    await read_sharing(at);
    sharing.update({ busy: false, port: at });
    return true;
  } catch (e) {
    sharing.update({ busy: false, error: EngineError.from("start_cert_server", e).message });
    return false;
  }
}

export async function stop_sharing(): Promise<void> {
  sharing.update({ busy: true, error: null });
  try {
    await invoke("stop_cert_server");
  } catch (e) {
    sharing.update({ error: EngineError.from("stop_cert_server", e).message });
  }
  sharing.update({ busy: false, port: null });
  await read_sharing(null);
}

export async function connect_sharing(): Promise<() => void> {
  const off = await listen("proxy:status", (s) => {
    // A proxy stop closes sharing too, but the engine announces the stop before sharing has
    // closed (and announces nothing after): asking now would still find it running.
    if (!s.isRunning) sharing.update({ port: null, installUrl: null, pacUrl: null, qrSvg: null });
    else void read_sharing().catch(() => {});
  });
  await read_sharing();
  return off;
}

// ---- Remote devices ---------------------------------------------------------------------------------

export const remote_devices = new Store<RemoteDevice[] | null>(null);

const by_last_seen = (list: RemoteDevice[]) =>
  [...list].sort((a, b) => b.lastSeen.localeCompare(a.lastSeen) || a.id.localeCompare(b.id));

export async function connect_remote_devices(): Promise<() => void> {
  const f = new Follow();
  const off = await listen(
    "proxy:remote-devices",
    f.on((list) => remote_devices.set(by_last_seen(list))),
  );
  const list = await invoke("get_remote_devices");
  f.loaded(() => remote_devices.set(by_last_seen(list)));
  return off;
}

export async function clear_remote_devices(): Promise<void> {
  await invoke("clear_remote_devices");
  remote_devices.set([]);
}
