// Request markers: numbered dividers after the newest request at the moment they were dropped.
import { EngineError, invoke, listen } from "../client";
import { Follow } from "./follow";
import { Store } from "./store";

export interface RequestMarker {
  id: string;
  number: number;
  afterRequestId: string;
  createdAt: string;
}

export interface MarkersSnapshot {
  revision: number;
  markers: RequestMarker[];
}

export interface MarkerShortcut {
  enabled: boolean;
  accelerator: string;
  defaultAccelerator: string;
  registration: "disabled" | "registered" | "unavailable";
}

export interface MarkersState extends MarkersSnapshot {
  error: string | null;
  shortcut: MarkerShortcut | null;
}

export const markers = new Store<MarkersState>({ revision: -1, markers: [], error: null, shortcut: null });

// An answer and an event may cross; the higher revision is the newer list.
function take(s: MarkersSnapshot): void {
  if (s.revision < markers.get().revision) return;
  markers.update({ revision: s.revision, markers: s.markers });
}

export async function connect_markers(): Promise<() => void> {
  const f = new Follow();
  const offs = await Promise.all([
    listen("request-markers:updated", (p) => take(p as MarkersSnapshot)),
    listen("marker-shortcut:updated", f.on((p) => markers.update({ shortcut: p as MarkerShortcut }))),
  ]);
  take((await invoke("get_request_markers")) as MarkersSnapshot);
  try {
    const shortcut = (await invoke("get_marker_shortcut")) as MarkerShortcut;
    f.loaded(() => markers.update({ shortcut }));
  } catch {
    // A host without the desktop shell has no global shortcut; the marker key still works.
    f.loaded(() => {});
  }
  return () => offs.forEach((off) => off());
}

export async function add_marker(): Promise<void> {
  try {
    take((await invoke("add_request_marker")) as MarkersSnapshot);
    markers.update({ error: null });
  } catch (e) {
    markers.update({ error: EngineError.from("add_request_marker", e).message });
  }
}

export async function remove_marker(id: string): Promise<void> {
  try {
    const r = (await invoke("remove_request_marker", { id })) as MarkersSnapshot | null;
    if (r && typeof r === "object" && "revision" in r) take(r);
    markers.update({ error: null });
  } catch (e) {
    markers.update({ error: EngineError.from("remove_request_marker", e).message });
  }
}
