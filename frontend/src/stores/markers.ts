// Request markers: numbered dividers after the newest request at the moment they were dropped.
import { EngineError, invoke, listen } from "../client";
import type { MarkerShortcutState, RequestMarker, RequestMarkersSnapshot } from "../client/generated";
import { Follow } from "./follow";
import { Store } from "./store";

export type { RequestMarker };

export interface MarkersState extends RequestMarkersSnapshot {
  error: string | null;
  shortcut: MarkerShortcutState | null;
}

export const markers = new Store<MarkersState>({ revision: -1, markers: [], error: null, shortcut: null });

// An answer and an event may cross; the higher revision is the newer list.
function take(s: RequestMarkersSnapshot): void {
  if (s.revision < markers.get().revision) return;
  markers.update({ revision: s.revision, markers: s.markers });
}

export async function connect_markers(): Promise<() => void> {
  const f = new Follow();
  const offs = await Promise.all([
    listen("request-markers:updated", take),
    listen(
      "marker-shortcut:updated",
      f.on((shortcut) => markers.update({ shortcut })),
    ),
  ]);
  take(await invoke("get_request_markers"));
  try {
    const shortcut = await invoke("get_marker_shortcut");
    f.loaded(() => markers.update({ shortcut }));
  } catch {
    // A host without the desktop shell has no global shortcut; the marker key still works.
    f.loaded(() => {});
  }
  return () => offs.forEach((off) => off());
}

export async function add_marker(): Promise<void> {
  try {
    take(await invoke("add_request_marker"));
    markers.update({ error: null });
  } catch (e) {
    markers.update({ error: EngineError.from("add_request_marker", e).message });
  }
}

export async function remove_marker(id: string): Promise<void> {
  try {
    take(await invoke("remove_request_marker", { id }));
    markers.update({ error: null });
  } catch (e) {
    markers.update({ error: EngineError.from("remove_request_marker", e).message });
  }
}
