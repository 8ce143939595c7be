// Where traffic went (sources, one per host) and who sent it (the client catalog).
import { invoke, listen } from "../client";
import type { ClientCatalogEntry as ClientEntry, ClientCatalogUpdate, Source } from "../client/generated";
import { Follow } from "./follow";
import { Store } from "./store";

export type { ClientEntry, Source };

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
    listen(
      "proxy:sources",
      f.on((list) => sources.set(list)),
    ),
    listen(
      "client-catalog:updated",
      f.on((u) => clients.set(apply_catalog_update(clients.get() ?? [], u))),
    ),
  ]);
  const [s, c] = await Promise.all([invoke("get_sources"), invoke("get_client_catalog")]);
  f.loaded(() => {
    sources.set(s);
    clients.set(c);
  });
  return () => offs.forEach((off) => off());
}
