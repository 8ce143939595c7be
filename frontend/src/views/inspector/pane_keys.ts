// The exchange pane's keys: the next and previous tab (the bare brackets only outside a text field),
// and the exchange's URL to the clipboard. They work inside the inspector, on the pane itself (where
// F6 puts the focus) and from the list whose row the pane shows.
import { key_matches } from "../../components/keys";

export const kInspectorKeys = {
  next: ["Control+PageDown", "]"],
  previous: ["Control+PageUp", "["],
  copyUrl: "Control+Shift+C",
} as const;

// What an inspector does for its keys.
export interface PaneTabs {
  // Chooses the tab `by` places on, the focus going onto it when `focus`.
  step(by: number, focus: boolean): void;
  copy_url(): void;
}

type KeyPress = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey" | "target">;

function typing_in(target: EventTarget | null): boolean {
  if (typeof HTMLElement === "undefined" || !(target instanceof HTMLElement)) return false;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target.isContentEditable;
}

export function pane_key(e: KeyPress): "next" | "previous" | "copyUrl" | null {
  const typing = typing_in(e.target);
  // A bare bracket is typed text in a field.
  const allowed = (k: string) => !typing || k.startsWith("Control+");
  if (kInspectorKeys.next.some((k) => allowed(k) && key_matches(e, k))) return "next";
  if (kInspectorKeys.previous.some((k) => allowed(k) && key_matches(e, k))) return "previous";
  if (!typing && key_matches(e, kInspectorKeys.copyUrl)) return "copyUrl";
  return null;
}

// The main window's inspector, while one is drawn: the list and the pane's own box lie outside it.
let live: PaneTabs | null = null;

export function offer_pane_tabs(tabs: PaneTabs): () => void {
  live = tabs;
  return () => {
    if (live === tabs) live = null;
  };
}

// Does what a pane key asks of `tabs` (the main window's inspector unless told); true when the press
// was one, its default then prevented. A pane key with no inspector drawn does nothing else either.
export function run_pane_key(
  e: KeyPress & { preventDefault(): void },
  focus: boolean,
  tabs: PaneTabs | null = live,
): boolean {
  const what = pane_key(e);
  if (!what) return false;
  e.preventDefault();
  if (what === "copyUrl") tabs?.copy_url();
  else tabs?.step(what === "next" ? 1 : -1, focus);
  return true;
}
