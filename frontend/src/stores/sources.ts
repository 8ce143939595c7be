// Where traffic went (sources, one per host) and who sent it (the client catalog).
import { invoke, listen } from "../client";
import { Follow } from "./follow";
import { Store } from "./store";

export interface Source {
  host: string;
  requestCount: number;
  isSecure: boolean;
}

export interface ClientEntry {
  kind: "application" | "remoteIp";
  value: string;
  displayName: string;
  icon?: string | null;
  runtime: "native" | "simulator";
  lastSeenAt: string;
}

interface ClientCatalogUpdate {
  entry: ClientEntry;
  removed: { kind: string; value: string }[];
}

// None until the engine has said: an empty list is its answer, never the page's guess.
export const sources = new Store<Source[] | null>(null);
export const clients = new Store<ClientEntry[] | null>(null);

const key = (kind: string, value: string) => `${kind}\u0000${value}`;

export function apply_catalog_update(list: ClientEntry[], u: ClientCatalogUpdate): ClientEntry[] {
  const gone = new Set(u.removed.map((r) => key(r.kind, r.value)));
  gone.add(key(u.entry.kind, u.entry.value));
  const next = list.filter((e) => !gone.has(key(e.kind, e.value)));
  next.push(u.entry);
  return next;
}

export async function connect_sources(): Promise<() => void> {
  const f = new Follow();
  const offs = await Promise.all([
    listen("proxy:sources", f.on((p) => sources.set(p as Source[]))),
    listen("client-catalog:updated", f.on((p) => clients.set(apply_catalog_update(clients.get() ?? [], p as ClientCatalogUpdate)))),
  ]);
  const [s, c] = await Promise.all([invoke("get_sources"), invoke("get_client_catalog")]);
  f.loaded(() => {
    sources.set(s as Source[]);
    clients.set(c as ClientEntry[]);
  });
  return () => offs.forEach((off) => off());
}
