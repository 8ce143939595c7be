// Short answers to an action (an export written, a request saved, a refusal), shown as toasts
// over the window's corner so they never push the toolbar about. One toast per slot: a new
// answer from the same action replaces the last. Good news fades; a refusal stays until closed.
import { Store } from "./store";

export interface Toast {
  slot: string;
  kind: "ok" | "error";
  text: string;
  testid: string;
  // What a click on the text does (the saved request's list, say); the toast closes.
  open?: () => void;
}

export const kToastMs = 8_000;

export const toasts = new Store<Toast[]>([]);
const timers = new Map<string, ReturnType<typeof setTimeout>>();

export function notify(toast: Toast): void {
  dismiss(toast.slot);
  toasts.set([...toasts.get(), toast]);
  if (toast.kind === "ok")
    timers.set(
      toast.slot,
      setTimeout(() => dismiss(toast.slot), kToastMs),
    );
}

export function dismiss(slot: string): void {
  clearTimeout(timers.get(slot));
  timers.delete(slot);
  const list = toasts.get();
  if (list.some((t) => t.slot === slot)) toasts.set(list.filter((t) => t.slot !== slot));
}
