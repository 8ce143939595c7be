import { afterEach, describe, expect, it, vi } from "vitest";
import { dismiss, kToastMs, notify, toasts } from "./notices";

describe("toasts", () => {
  afterEach(() => {
    vi.useRealTimers();
    for (const t of toasts.get()) dismiss(t.slot);
  });

  it("fade when the news is good, stay when it is a refusal, and replace their own slot's", () => {
    vi.useFakeTimers();
    notify({ slot: "har", kind: "ok", text: "Saved 3 exchanges", testid: "x" });
    notify({ slot: "session", kind: "error", text: "Not saved", testid: "y" });
    // A second answer of the same action takes the first one's place, and its own full time.
    vi.advanceTimersByTime(kToastMs - 1);
    notify({ slot: "har", kind: "ok", text: "Saved 4 exchanges", testid: "x" });
    vi.advanceTimersByTime(kToastMs - 1);
    expect(toasts.get().map((t) => t.text)).toEqual(["Not saved", "Saved 4 exchanges"]);
    vi.advanceTimersByTime(1);
    expect(toasts.get().map((t) => t.text)).toEqual(["Not saved"]);
    vi.advanceTimersByTime(10 * kToastMs);
    expect(toasts.get().map((t) => t.text)).toEqual(["Not saved"]);
  });
});
