// @vitest-environment jsdom
import { cleanup, render } from "@testing-library/react";
import { useEffect, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Dialog } from "./Dialog";

afterEach(cleanup);

// A dialog that opens when an answer comes (an update React draws after the current task, as a
// file pick's answer is), over a dialog already open.
function Stacked({ close_behind, close_front }: { close_behind(): void; close_front(): void }) {
  const [front, set_front] = useState(false);
  useEffect(() => void Promise.resolve().then(() => set_front(true)), []);
  return (
    <Dialog title="Behind" onClose={close_behind} testid="behind">
      <button type="button">in the dialog behind</button>
      {front && (
        <Dialog title="Front" onClose={close_front} testid="front">
          <button type="button">in the front dialog</button>
        </Dialog>
      )}
    </Dialog>
  );
}

describe("a dialog over another", () => {
  it("takes an Escape pressed the moment it is drawn, and the one behind stays", async () => {
    const close_behind = vi.fn();
    const close_front = vi.fn();
    // The key goes in as soon as the front dialog is in the page, before React's effects of that
    // drawing have had a turn.
    const pressed = new Promise<string>((resolve) => {
      const watch = new MutationObserver(() => {
        if (!document.querySelector('[data-testid="front"]')) return;
        watch.disconnect();
        const at = document.activeElement ?? document.body;
        at.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
        resolve(at.textContent ?? "");
      });
      watch.observe(document.body, { childList: true, subtree: true });
    });
    render(<Stacked close_behind={close_behind} close_front={close_front} />);
    expect(await pressed).toBe("in the front dialog");
    expect(close_front).toHaveBeenCalledTimes(1);
    expect(close_behind).not.toHaveBeenCalled();
  });
});
